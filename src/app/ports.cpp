// Ports and monitors on character devices.

#include "app/ports.h"

#include "app/machine_options.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/util/strings.h"
#include "control/monitor/monitor.h"
#include "host/chardev/char.h"
#include "hw/usb/usb.h"
#include "machine/board/machine.h"

namespace zova {
namespace {

// Queues the ports named on the command line and opens them in later start-up steps. While options
// are read, ports_add stores a port's kind, text and source location; ports_open and
// ports_add_usb_devices then pick their kinds out of that one queue. Opened serial and parallel
// devices go into lists whose index is the port number, so serial_hd and parallel_hd give null
// until ports_open has run. Monitors bypass the queue: monitor_parse writes their option sets at
// once, and startup.cpp creates the monitors before it calls ports_open.
constexpr int MAX_PARALLEL_PORTS = 3;

struct PortConfig {
    PortKind kind;
    const char* text;
    Loc loc;
};

std::vector<PortConfig>& port_configs() {
    static NeverDestroyed<std::vector<PortConfig>> configs;
    return *configs;
}

std::vector<Chardev*>& serial_hds() {
    static NeverDestroyed<std::vector<Chardev*>> list;
    return *list;
}

std::vector<Chardev*>& parallel_hds() {
    static NeverDestroyed<std::vector<Chardev*>> list;
    return *list;
}

// Counts the monitors given as "chardev:ID" too, so the numbers in labels can skip: after
// "-monitor chardev:x", a "-zmp stdio" gets compat_monitor1.
int monitor_count;

// The text "none" succeeds without adding an entry and uses up no number: after "-serial none
// -serial stdio", stdio is serial0.
int serial_config_open(const char* text) {
    if (!strcmp(text, "none")) {
        return 0;
    }
    const std::string label = string_printf("serial%zu", serial_hds().size());
    Chardev* chr = zova_chr_new_mux_mon(label.c_str(), text, nullptr);
    if (!chr) {
        error_report_msg("could not connect serial device to character backend '%s'", text);
        return -1;
    }
    serial_hds().push_back(chr);
    return 0;
}

int parallel_config_open(const char* text) {
    if (!strcmp(text, "none")) {
        return 0;
    }
    // Comes after the test for "none", so only ports that were really opened count, and the fourth
    // of them ends the program.
    if (parallel_hds().size() == MAX_PARALLEL_PORTS) {
        error_report_fatal("too many parallel ports");
    }
    const std::string label = string_printf("parallel%zu", parallel_hds().size());
    Chardev* chr = zova_chr_new_mux_mon(label.c_str(), text, nullptr);
    if (!chr) {
        error_report_msg("could not connect parallel device to character backend '%s'", text);
        return -1;
    }
    parallel_hds().push_back(chr);
    return 0;
}

int debugcon_config_open(const char* text) {
    if (!zova_chr_new_mux_mon("debugcon", text, nullptr)) {
        error_report_fatal("invalid character backend '%s'", text);
    }
    // The device that the option names is not one that this system has; asking for it gives its error.
    ZovaOptsGroup* devices = zova_opts_list_lookup("device");
    LocalError err;
    ZovaOpts* opts = devices ? zova_opts_create(devices, "debugcon", true, err.out()) : nullptr;
    if (!opts) {
        error_report_fatal("already have a debugcon device");
    }
    // ports_open runs before startup.cpp creates the command-line devices, so this set is in the
    // "device" group by then.
    zova_opt_set_text(opts, "driver", "isa-debugcon", &error_abort);
    zova_opt_set_text(opts, "chardev", "debugcon", &error_abort);
    return 0;
}

int usb_config_open(const char* text) {
    // The machine is asked first, so without USB no device is created.
    if (!machine_usb(current_machine) || !usb_legacy_device_create(text)) {
        error_report_msg("could not add USB device '%s'", text);
        return -1;
    }
    return 0;
}

void monitor_option(const char* text, const char* mode, bool pretty) { monitor_parse(text, mode, pretty); }

const CommandLineOption options[] = {
    {"serial", [](const char* text) { ports_add(PortKind::Serial, text); }},
    {"parallel", [](const char* text) { ports_add(PortKind::Parallel, text); }},
    {"debugcon", [](const char* text) { ports_add(PortKind::DebugConsole, text); }},
    {"usbdevice",
     [](const char* text) {
         // Has to happen while options are read: the machine's options are applied well before the
         // queued device is created.
         machine_options_set("usb", "on");
         ports_add(PortKind::Usb, text);
     }},
    {"monitor",
     [](const char* text) {
         // "-monitor none" (or any text that begins so) only drops the default monitor.
         if (strncmp(text, "none", 4) != 0) {
             monitor_option(text, "readline", false);
         }
     }},
    {"zmp", [](const char* text) { monitor_option(text, "control", false); }},
    {"zmp-pretty", [](const char* text) { monitor_option(text, "control", true); }},
};

void open_ports_of(PortKind kind, int (*open)(const char* text)) {
    for (const PortConfig& config : port_configs()) {
        if (config.kind != kind) {
            continue;
        }
        // Lets an error from open point to the option that queued the port, although that option
        // was read long ago.
        LocScope location(config.loc);
        if (open(config.text) < 0) {
            exit(EXIT_FAILURE);
        }
    }
}

}  // namespace

void ports_add(PortKind kind, const char* text) {
    PortConfig config{kind, text, {}};
    loc_save_current(&config.loc);
    port_configs().push_back(config);
}

void monitor_parse(const char* text, const char* mode, bool pretty) {
    std::string label;
    const char* id = nullptr;
    if (string_skip_prefix(text, "chardev:", &id)) {
        label = std::string(id).substr(0, 31);
    } else {
        label = string_printf("compat_monitor%d", monitor_count);
        if (!zova_chr_parse_compat(label.c_str(), text, true)) {
            error_report_fatal("parse error: %s", text);
        }
    }
    ZovaOpts* opts = zova_opts_create(&mon_opts, label.c_str(), true, &error_fatal);
    zova_opt_set_text(opts, "mode", mode, &error_abort);
    zova_opt_set_text(opts, "chardev", label, &error_abort);
    if (!strcmp(mode, "control")) {
        zova_opt_set_bool(opts, "pretty", pretty, &error_abort);
    } else {
        // The handlers ask for pretty output only together with "control"; in other modes it would
        // be dropped silently.
        assert(!pretty);
    }
    monitor_count++;
}

// Null for a negative number or one past the last port: with two ports open, 0 and 1 give a device
// and 2 gives null.
Chardev* serial_hd(int i) { return i >= 0 && static_cast<size_t>(i) < serial_hds().size() ? serial_hds()[i] : nullptr; }

int serial_max_hds() { return static_cast<int>(serial_hds().size()); }

Chardev* parallel_hd(int i) {
    return i >= 0 && static_cast<size_t>(i) < parallel_hds().size() ? parallel_hds()[i] : nullptr;
}

// Goes by kind, so all serial ports open before the first parallel one, whatever their order on
// the command line.
void ports_open() {
    open_ports_of(PortKind::Serial, serial_config_open);
    open_ports_of(PortKind::Parallel, parallel_config_open);
    open_ports_of(PortKind::DebugConsole, debugcon_config_open);
}

// Separate from ports_open because it needs the board, which startup.cpp initializes in between.
void ports_add_usb_devices() { open_ports_of(PortKind::Usb, usb_config_open); }

}  // namespace zova
