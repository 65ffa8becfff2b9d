// Default devices.

#include "app/default_devices.h"

#include <span>

#include "app/display_options.h"
#include "app/ports.h"
#include "base/util/error_report.h"
#include "base/util/process.h"
#include "base/util/strings.h"
#include "machine/board/machine.h"
#include "machine/device_add/device_options.h"
#include "machine/runstate/settings.h"

namespace zova {
namespace {

using enum DefaultDevice;

// Keeps one bit mask, `dropped`, of the default devices that are not wanted. Options clear the way
// first, through default_devices_note_option(); add_default_devices() then adds what the -device
// drivers, the board and the switched-off defaults rule out, and asks for a serial port, a
// parallel port and a monitor where these are still wanted. Bits are set and never cleared, so the
// order of the options does not matter, but want_default() may still change from true to false
// until add_default_devices() has run.
struct Replacement {
    std::string_view name;
    DefaultDevice replaces;
};

constexpr Replacement replacing_options[] = {
    {"serial", Serial},      {"parallel", Parallel}, {"monitor", Monitor}, {"mon", Monitor}, {"zmp", Monitor},
    {"zmp-pretty", Monitor}, {"netdev", Net},        {"nic", Net},         {"net", Net},     {"vga", Vga},
};

// Names must match exactly, case included. The hard disk drivers ide-hd and scsi-hd drop the
// default CD-ROM too, not just the CD drivers.
constexpr Replacement replacing_drivers[] = {
    {"isa-serial", Serial}, {"isa-parallel", Parallel}, {"isa-fdc", Floppy},    {"floppy", Floppy}, {"ide-cd", Cdrom},
    {"ide-hd", Cdrom},      {"scsi-cd", Cdrom},         {"scsi-hd", Cdrom},     {"VGA", Vga},       {"isa-vga", Vga},
    {"cirrus-vga", Vga},    {"isa-cirrus-vga", Vga},    {"vmware-svga", Vga},   {"qxl-vga", Vga},   {"virtio-vga", Vga},
    {"ati-vga", Vga},       {"vhost-user-vga", Vga},    {"virtio-vga-gl", Vga},
};

/// A bit for each default that is not wanted.
unsigned dropped;

// The enum value is the bit number: Monitor is 2, so a true condition sets bit 2 (value 4). A
// false one ORs in 0 and leaves an earlier drop in place.
void drop_if(bool condition, DefaultDevice device) { dropped |= condition << static_cast<int>(device); }

void drop_replaced(std::span<const Replacement> table, std::string_view name) {
    for (const Replacement& row : table) {
        drop_if(row.name == name, row.replaces);
    }
}

void drop_replaced_by_devices() {
    // Taken before the drivers are looked at, so that the test after the loop is true only if a
    // -device took the place of the card. If an option had dropped it before, vga_type is left
    // alone.
    const bool wanted_vga = want_default(Vga);
    for (const std::string_view driver : device_options_drivers()) {
        drop_replaced(replacing_drivers, driver);
    }
    if (wanted_vga && !want_default(Vga)) {
        system_settings().vga_type = VgaType::Device;
        // Keeps warn_if_vga_unused() quiet, which would otherwise take the card for an unused
        // -vga.
        system_settings().vga_type_created = true;
    }
}

void drop_refused_by_board(const MachineClass* mc) {
    drop_if(mc->no_serial, Serial);
    drop_if(mc->no_parallel, Parallel);
    drop_if(mc->no_floppy, Floppy);
    drop_if(mc->no_cdrom, Cdrom);
    drop_if(mc->no_sdcard, SdCard);
}

void add_terminal_consoles() {
    if (process_is_daemonized() && (want_default(Serial) || want_default(Parallel) || want_default(Monitor))) {
        error_report_fatal("-nographic cannot be used with -daemonize");
    }
    if (want_default(Parallel)) {
        ports_add(PortKind::Parallel, "null");
    }
    if (want_default(Serial)) {
        // Serial port and monitor share the terminal if both are wanted; if just one is, it has
        // stdio to itself.
        ports_add(PortKind::Serial, want_default(Monitor) ? "mon:stdio" : "stdio");
    } else if (want_default(Monitor)) {
        monitor_parse("stdio", "readline", false);
    }
}

void add_display_consoles() {
    // Text consoles of 80 x 24 cells, which a VNC client can switch to.
    constexpr const char* CONSOLE = "vc:80Cx24C";
    if (want_default(Serial)) {
        ports_add(PortKind::Serial, CONSOLE);
    }
    if (want_default(Parallel)) {
        ports_add(PortKind::Parallel, CONSOLE);
    }
    if (want_default(Monitor)) {
        monitor_parse(CONSOLE, "readline", false);
    }
}

}  // namespace

bool want_default(DefaultDevice device) { return !(dropped >> static_cast<int>(device) & 1); }

void default_devices_note_option(std::string_view name, const char* argument) {
    drop_replaced(replacing_options, name);
    // With "-serial mon:stdio" the port carries a monitor already, so the default one goes as
    // well. The name is tested first, so the argument is read for these two options only.
    drop_if((name == "serial" || name == "parallel") && string_skip_prefix(argument, "mon:"), Monitor);
}

void add_default_devices() {
    drop_replaced_by_devices();
    drop_refused_by_board(MACHINE_GET_CLASS(current_machine));
    if (!defaults_are_on()) {
        // Has to follow drop_replaced_by_devices(): with all bits set before it, no driver could
        // be seen to replace the card.
        dropped = ~0u;
    }
    if (display_is_terminal()) {
        add_terminal_consoles();
    } else {
        add_display_consoles();
    }
}

}  // namespace zova
