// "virtserialport" and "virtconsole": virtio-serial ports joined to a character device. The generic port
// throttles the guest while the back end is busy and follows its open and close; the console is always open and
// drops what the back end cannot take.

#include <glib.h>

#include <algorithm>
#include <climits>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "host/chardev/char.h"
#include "host/chardev/char_prop.h"
#include "hw/virtio/virtio_serial.h"
#include "machine/device/properties.h"
#include "schema/char.h"

namespace zova {
namespace {

// Moves bytes between a virtio-serial port and its character device. Guest data arrives in
// flush_buf; host data comes through chr_can_read and chr_read, and back-end events through
// chr_event. The functions share the watch id: flush_buf throttles the port and arms a watch, and
// chr_write_unblocked clears it and lifts the throttle. virtconsole derives from virtserialport
// and inherits its hooks, so behaviour parts wherever is_console is tested.
constexpr char TYPE_VIRTIO_CONSOLE_SERIAL_PORT[] = "virtserialport";

ZOVA_TRACE_EVENT(virtio_console_chr_read, "port %u, size %d");
ZOVA_TRACE_EVENT(virtio_console_chr_event, "port %u, event %d");
ZOVA_TRACE_EVENT(virtio_console_flush_buf, "port %u, in_len %zu, out_len %zd");

struct VirtioConsole : VirtioSerialPort {
    CharFrontEnd chr;
    // GLib source id of the pending wait for the back end to take data again; 0 means none. At
    // most one is armed at a time.
    guint watch = 0;
};

bool is_console(VirtioConsole* vcon) { return VIRTIO_SERIAL_PORT_GET_CLASS(vcon)->is_console; }

void remove_watch(VirtioConsole* vcon) {
    if (vcon->watch) {
        // The id is zeroed with the source, because GLib ids must not be removed twice.
        g_source_remove(vcon->watch);
        vcon->watch = 0;
    }
}

gboolean chr_write_unblocked(void*, GIOCondition, VirtioConsole* vcon) {
    // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten here. This comes
    // before the throttle is lifted: if that leads back into flush_buf, a new watch can be armed.
    vcon->watch = 0;
    virtio_serial_throttle_port(vcon, false);
    return G_SOURCE_REMOVE;
}

ssize_t flush_buf(VirtioConsole* vcon, const uint8_t* buf, ssize_t len) {
    if (!zova_chr_fe_backend_connected(&vcon->chr)) {
        // No back end: the data goes nowhere, as it would on an unplugged line.
        return len;
    }
    // A segment can be up to 4 GiB, and the character device takes an int: it goes in pieces.
    ssize_t ret = 0;
    while (ret < len) {
        // For a segment of 4294967296 bytes the pieces are 2147483647, 2147483647 and 2.
        const int piece = int(std::min<ssize_t>(len - ret, INT_MAX));
        const int written = zova_chr_fe_write(&vcon->chr, buf + ret, piece);
        if (written <= 0) {
            // A failure after some progress reports the progress; a failure on the first piece
            // keeps the error, which is traced and then turned into 0 below.
            ret = ret ? ret : written;
            break;
        }
        ret += written;
        // A short write means the back end is full for now, so trying the rest at once would gain
        // nothing.
        if (written < piece) {
            break;
        }
    }
    trace_virtio_console_flush_buf(vcon->id, size_t(len), ret);
    if (ret < len) {
        if (ret < 0) {
            ret = 0;
        }
        // A console never waits: what the back end did not take is lost.
        if (!is_console(vcon)) {
            virtio_serial_throttle_port(vcon, true);
            // Arming a second watch would overwrite the id of the first, which could then no
            // longer be removed.
            if (!vcon->watch) {
                // G_IO_HUP is included so that a hang-up also lifts the throttle instead of
                // leaving the port waiting for room.
                vcon->watch = zova_chr_fe_add_watch(&vcon->chr, GIOCondition(G_IO_OUT | G_IO_HUP),
                                                    hook<chr_write_unblocked>, vcon);
            }
        }
    }
    return ret;
}

void set_guest_connected(VirtioConsole* vcon, int guest_connected) {
    if (!is_console(vcon)) {
        zova_chr_fe_set_open(&vcon->chr, guest_connected);
    }
    // The port's number hides the device's own id.
    if (const std::string& dev_id = vcon->Device::id; !dev_id.empty()) {
        zapi_event_emit_vserport_change(dev_id, guest_connected != 0);
    }
}

void guest_writable(VirtioConsole* vcon) { zova_chr_fe_accept_input(&vcon->chr); }

// The answer bounds the size that chr_read is then given; 0 holds the input back until
// guest_writable asks for it again.
int chr_can_read(VirtioConsole* s) { return int(virtio_serial_guest_ready(s)); }

void chr_read(VirtioConsole* vcon, const uint8_t* buf, int size) {
    trace_virtio_console_chr_read(vcon->id, size);
    virtio_serial_write(vcon, buf, size_t(size));
}

void chr_event(VirtioConsole* vcon, CharEvent event) {
    trace_virtio_console_chr_event(vcon->id, int(event));
    switch (event) {
    case CHAR_EVENT_OPENED: virtio_serial_open(vcon); break;
    case CHAR_EVENT_CLOSED:
        // The wait belongs to a back end that has just closed, so it goes before the port is
        // closed.
        remove_watch(vcon);
        virtio_serial_close(vcon);
        break;
    default: break;
    }
}

int chr_be_change(VirtioConsole* vcon) {
    if (is_console(vcon)) {
        zova_chr_fe_set_handlers(&vcon->chr, {chr_can_read, vcon}, {chr_read, vcon}, nullptr, {chr_be_change, vcon},
                                 nullptr, true);
    } else {
        zova_chr_fe_set_handlers(&vcon->chr, {chr_can_read, vcon}, {chr_read, vcon}, {chr_event, vcon},
                                 {chr_be_change, vcon}, nullptr, false);
    }
    // A pending watch was made on the previous back end. It is made anew on the current one, or a
    // throttled port would wait for a wake-up that cannot come.
    if (vcon->watch) {
        g_source_remove(vcon->watch);
        vcon->watch =
            zova_chr_fe_add_watch(&vcon->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<chr_write_unblocked>, vcon);
    }
    return 0;
}

void enable_backend(VirtioConsole* vcon, bool enable) {
    if (!zova_chr_fe_backend_connected(&vcon->chr)) {
        return;
    }
    if (enable) {
        if (is_console(vcon)) {
            zova_chr_fe_set_handlers(&vcon->chr, {chr_can_read, vcon}, {chr_read, vcon}, nullptr, {chr_be_change, vcon},
                                     nullptr, false);
        } else {
            zova_chr_fe_set_handlers(&vcon->chr, {chr_can_read, vcon}, {chr_read, vcon}, {chr_event, vcon},
                                     {chr_be_change, vcon}, nullptr, false);
        }
        return;
    }
    // Clearing the handlers stops input and events from reaching the port until it is enabled
    // again.
    zova_chr_fe_set_handlers(&vcon->chr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
}

void virtconsole_realize(VirtioConsole* vcon, Error** errp) {
    if (vcon->id == 0 && !is_console(vcon)) {
        error_set_msg(errp, "Port number 0 on virtio-serial devices reserved for virtconsole devices for backward "
                            "compatibility.");
        return;
    }
    // A missing back end is no error: the port exists without handlers, and flush_buf reports its
    // data as taken.
    if (!zova_chr_fe_backend_connected(&vcon->chr)) {
        return;
    }
    // A console's data flows whether or not anyone is at the other end.
    if (is_console(vcon)) {
        zova_chr_fe_set_handlers(&vcon->chr, {chr_can_read, vcon}, {chr_read, vcon}, nullptr, {chr_be_change, vcon},
                                 nullptr, true);
        // The console registers no event handler, so chr_event cannot open it later; it is opened
        // here.
        virtio_serial_open(vcon);
    } else {
        zova_chr_fe_set_handlers(&vcon->chr, {chr_can_read, vcon}, {chr_read, vcon}, {chr_event, vcon},
                                 {chr_be_change, vcon}, nullptr, false);
    }
}

// The watch holds a plain pointer to the port, so it must not outlive it.
void virtconsole_unrealize(VirtioConsole* vcon) { remove_watch(vcon); }

constexpr Property virtserialport_properties[] = {PROPERTY(VirtioConsole, chr, "chardev")};

void virtserialport_class_init(VirtioSerialPortClass* k) {
    device_class_set_props(k, virtserialport_properties);
    k->realize = hook<virtconsole_realize>;
    k->unrealize = hook<virtconsole_unrealize>;
    k->set_guest_connected = hook<set_guest_connected>;
    k->enable_backend = hook<enable_backend>;
    k->guest_writable = hook<guest_writable>;
    k->have_data = hook<flush_buf>;
}

const TypeRegistration<VirtioConsole, VirtioSerialPortClass> virtserialport_type{{
    .name = TYPE_VIRTIO_CONSOLE_SERIAL_PORT,
    .parent = TYPE_VIRTIO_SERIAL_PORT,
    .class_init = hook<virtserialport_class_init>,
}};

void virtconsole_class_init(VirtioSerialPortClass* k) { k->is_console = true; }

const TypeRegistration<VirtioConsole> virtconsole_type{{
    .name = "virtconsole",
    .parent = TYPE_VIRTIO_CONSOLE_SERIAL_PORT,
    .class_init = hook<virtconsole_class_init>,
}};

}  // namespace
}  // namespace zova
