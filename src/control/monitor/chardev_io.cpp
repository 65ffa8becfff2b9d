// Monitors on character devices: how a monitor's output, input and connection events pass through its front
// end, and the creation of monitors from their options.

#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/protocol_stdout.h"
#include "base/zapi/opts_visitor.h"
#include "base/zapi/zobject_visitor.h"
#include "control/monitor/hmp_monitor.h"
#include "control/monitor/zmp.h"
#include "host/chardev/char_fd.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_io.h"
#include "schema/control.h"

namespace zova {
namespace {

// Puts monitors on character devices. monitor_init finds the device, settles the mode and calls
// one of the two creators. Each creator binds a front end to the device, moves the adapter that
// holds it into a new monitor, and installs handlers that carry the monitor as their argument.
// From then on input and connection events reach the monitor through those handlers, while the
// monitor writes and waits for output through the adapter. The monitor must exist before its
// handlers are installed, and the front end is detached when the adapter is destroyed.
class ChardevMonitorIo : public MonitorIo {
public:
    ~ChardevMonitorIo() override { zova_chr_fe_deinit(&fe, false); }

    int write(std::span<const uint8_t> bytes) override {
        // The front end takes an int length, so a longer span is offered only up to INT32_MAX
        // bytes instead of being cast to a negative number.
        return zova_chr_fe_write(&fe, bytes.data(), int(std::min<size_t>(bytes.size(), INT32_MAX)));
    }
    unsigned add_out_watch(Callback<bool()> ready) override {
        // The monitor keeps at most one watch.
        ready_ = ready;
        // Hang-up is watched as well, so that a peer that goes away also wakes a monitor that
        // waits to write.
        return zova_chr_fe_add_watch(&fe, GIOCondition(G_IO_OUT | G_IO_HUP), hook<output_ready>, this);
    }
    void accept_input() override { zova_chr_fe_accept_input(&fe); }
    int get_msgfd() override { return zova_chr_fe_get_msgfd(&fe); }

    CharFrontEnd fe;

private:
    // The result goes back to GLib unchanged: by its convention true keeps the watch and false
    // removes it.
    static gboolean output_ready(void*, GIOCondition, ChardevMonitorIo* self) { return self->ready_(); }

    Callback<bool()> ready_;
};

// Any event without a case of its own reaches the monitor as a break, which includes values added
// to CharEvent later.
MonitorChrEvent monitor_event(CharEvent event) {
    switch (event) {
    case CHAR_EVENT_OPENED: return MonitorChrEvent::Opened;
    case CHAR_EVENT_CLOSED: return MonitorChrEvent::Closed;
    case CHAR_EVENT_MUX_IN: return MonitorChrEvent::MuxIn;
    case CHAR_EVENT_MUX_OUT: return MonitorChrEvent::MuxOut;
    default: return MonitorChrEvent::Break;
    }
}

int can_take_input(Monitor* s) { return monitor_can_take_input(s); }

void zmp_read(MonitorZmp* s, const uint8_t* buf, int size) { monitor_read_input(s, {buf, size_t(size)}); }

void zmp_event(MonitorZmp* s, CharEvent event) { monitor_connection_event(s, monitor_event(event)); }

void hmp_read(MonitorHmp* s, const uint8_t* buf, int size) { monitor_read_input(s, {buf, size_t(size)}); }

void hmp_event(MonitorHmp* s, CharEvent event) { monitor_connection_event(s, monitor_event(event)); }

std::unique_ptr<ChardevMonitorIo> bind(Chardev* chr, Error** errp) {
    // The front end is initialised inside the heap object, so its address stays the same when
    // ownership of the adapter later moves to the monitor.
    auto io = std::make_unique<ChardevMonitorIo>();
    if (!zova_chr_fe_init(&io->fe, chr, errp)) {
        return nullptr;
    }
    return io;
}

}  // namespace

bool monitor_zmp_create(Chardev* chr, bool pretty, Error** errp) {
    std::unique_ptr<ChardevMonitorIo> io = bind(chr, errp);
    if (!io) {
        return false;
    }
    zova_chr_fe_set_echo(&io->fe, true);
    if (zova_chr_is_stdio(chr)) {
        set_stdout_carries_zmp();
    }
    // Taken before the move below empties `io`. The pointer stays good because only the ownership
    // moves, not the object.
    CharFrontEnd* fe = &io->fe;
    // A device that can be served from another main context gets the monitor's own thread, which is what lets
    // out-of-band requests overtake the ones waiting for the main loop.
    const bool use_io_thread = zova_chr_has_feature(chr, ZOVA_CHAR_FEATURE_GCONTEXT);
    MonitorZmp* mon = monitor_zmp_new(std::move(io), pretty, use_io_thread);
    if (!use_io_thread) {
        zova_chr_fe_set_handlers(fe, {can_take_input, mon}, {zmp_read, mon}, {zmp_event, mon}, nullptr, nullptr, true);
        monitor_list_add(mon);
        return true;
    }
    // The watch goes before the handlers are installed for the other context, so that the device
    // is not still served from the old one.
    zova_chr_remove_fd_watch(chr);
    // The lambda captures both pointers by value, so it does not depend on this frame.
    monitor_iothread_run(
        [mon, fe] {
            zova_chr_fe_set_handlers(fe, {can_take_input, mon}, {zmp_read, mon}, {zmp_event, mon}, nullptr,
                                     monitor_iothread_context(), true);
            monitor_list_add(mon);
        },
        "monitor_zmp_setup_handlers_bh");
    return true;
}

bool monitor_hmp_create(Chardev* chr, bool line_editing, Error** errp) {
    std::unique_ptr<ChardevMonitorIo> io = bind(chr, errp);
    if (!io) {
        return false;
    }
    CharFrontEnd* fe = &io->fe;
    MonitorHmp* mon = monitor_hmp_create_on(std::move(io), line_editing);
    zova_chr_fe_set_handlers(fe, {can_take_input, mon}, {hmp_read, mon}, {hmp_event, mon}, nullptr, nullptr, true);
    return true;
}

int monitor_init(MonitorOptions* options, bool allow_hmp, Error** errp) {
    Chardev* chr = zova_chr_find(options->chardev);
    if (!chr) {
        error_set_msg(errp, "chardev \"%s\" not found", options->chardev.c_str());
        return -1;
    }
    if (!options->mode) {
        // The default is written into the caller's options, so `mode` has a value when it is
        // dereferenced below.
        options->mode = allow_hmp ? MONITOR_MODE_READLINE : MONITOR_MODE_CONTROL;
    }
    bool created = false;
    if (*options->mode == MONITOR_MODE_CONTROL) {
        created = monitor_zmp_create(chr, options->pretty.value_or(false), errp);
    } else if (!allow_hmp) {
        error_set_msg(errp, "Only ZMP is supported");
    } else if (options->pretty.value_or(false)) {
        error_set_msg(errp, "'pretty' is not compatible with HMP monitors");
    } else {
        created = monitor_hmp_create(chr, true, errp);
    }
    // Each failing branch has already stored its own message in errp.
    return created ? 0 : -1;
}

int monitor_init_from_opts(ZovaOpts* opts, Error** errp) {
    std::optional<MonitorOptions> options = zapi_read<MonitorOptions>(opts_visitor_new(opts), errp);
    if (!options) {
        return -1;
    }
    return monitor_init(&*options, true, errp);
}

}  // namespace zova
