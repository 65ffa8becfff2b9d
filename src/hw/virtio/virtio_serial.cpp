// "virtio-serial-device", its "virtio-serial-bus" and the "virtio-serial-port" base: port numbering, the control
// channel, the data queues of each port, and the ports' state in a migration.

#include "hw/virtio/virtio_serial.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/clock.h"
#include "base/hmp/monitor.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/util/log.h"
#include "base/vmstate/stream.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"
#include "machine/runstate/runstate.h"

namespace zova {

// Carries a guest's console and port traffic over virtqueues: back ends open, write to and
// throttle their ports through the public functions at the end, and the queue handlers move the
// guest's data and control messages. A port gets its id in its realize, and the plug handler then
// ties it to its queue pair and announces it to the guest. Output flows from a port's ovq to the
// class's have_data; when the back end throttles, the unfinished element stays in the port until a
// bottom half resumes it. Whatever drops a port's output must release that held element as well as
// the queue. After a migration, changed connection states are reported by a timer.
struct VirtioSerialPostLoad {
    struct Entry {
        VirtioSerialPort* port;
        bool host_connected;
    };
    std::vector<Entry> connected;
    Timer timer;
};

// Defined here, where VirtioSerialPostLoad is complete, because the unique_ptr that holds it
// cannot be destroyed with an incomplete type.
VirtioSerial::VirtioSerial() = default;
VirtioSerial::~VirtioSerial() = default;

namespace {

constexpr uint16_t VIRTIO_ID_CONSOLE = 3;
constexpr unsigned VIRTIO_CONSOLE_F_MULTIPORT = 1;
constexpr unsigned VIRTIO_CONSOLE_F_EMERG_WRITE = 2;
// Ports take a queue pair apiece and the control channel takes one more, so n ports need 2 * (n +
// 1) queues, which must not exceed VIRTIO_QUEUE_MAX.
constexpr uint32_t MAX_PORTS_LIMIT = VIRTIO_QUEUE_MAX / 2 - 1;
// Upper bound on what virtio_serial_guest_ready reports, which also bounds how much of the ring it
// has to walk.
constexpr size_t GUEST_READY_LIMIT = 4096;

// These values travel in the ring, so they are fixed by the virtio console interface. PORT_OPEN
// goes both ways: the guest sends it for its end of the port and the host for its own.
enum : uint16_t {
    VIRTIO_CONSOLE_DEVICE_READY = 0,
    VIRTIO_CONSOLE_PORT_ADD = 1,
    VIRTIO_CONSOLE_PORT_REMOVE = 2,
    VIRTIO_CONSOLE_PORT_READY = 3,
    VIRTIO_CONSOLE_CONSOLE_PORT = 4,
    VIRTIO_CONSOLE_PORT_OPEN = 6,
    VIRTIO_CONSOLE_PORT_NAME = 7,
};

ZOVA_TRACE_EVENT(virtio_serial_throttle_port, "port %u, throttle %d");
ZOVA_TRACE_EVENT(virtio_serial_send_control_event, "port %u, event %u, value %u");
ZOVA_TRACE_EVENT(virtio_serial_handle_control_message, "event %u, value %u");
ZOVA_TRACE_EVENT(virtio_serial_handle_control_message_port, "port %u");

/// Control messages, in the ring's byte order.
struct VirtIOConsoleControl {
    uint32_t id;
    uint16_t event;
    uint16_t value;
};
static_assert(sizeof(VirtIOConsoleControl) == 8);

// emerg_wr must stay last: without the emergency-write feature the space ends at its offset, 8
// bytes instead of 12.
struct [[gnu::packed]] VirtIOConsoleConfig {
    uint16_t cols;
    uint16_t rows;
    uint32_t max_nr_ports;
    uint32_t emerg_wr;
};
static_assert(sizeof(VirtIOConsoleConfig) == 12);

/// Every realized device, for the check that port names are unique.
std::vector<VirtioSerial*>& all_devices() {
    // Allocated once and not freed, so the list outlives the destructors of other static objects.
    static auto* list = new std::vector<VirtioSerial*>;
    return *list;
}

VirtioSerialPortClass* port_class(VirtioSerialPort* port) { return VIRTIO_SERIAL_PORT_GET_CLASS(port); }

// The bad id marks a port that has not been numbered yet, so looking it up gives null instead of
// matching such a port.
VirtioSerialPort* find_port_by_id(VirtioSerial* vser, uint32_t id) {
    if (id == VIRTIO_CONSOLE_BAD_ID) {
        return nullptr;
    }
    for (VirtioSerialPort* port : vser->ports) {
        if (port->id == id) {
            return port;
        }
    }
    return nullptr;
}

// Both directions of a port match. The control queues belong to no port and give null.
VirtioSerialPort* find_port_by_vq(VirtioSerial* vser, VirtQueue* vq) {
    for (VirtioSerialPort* port : vser->ports) {
        if (port->ivq == vq || port->ovq == vq) {
            return port;
        }
    }
    return nullptr;
}

// Searches the ports of every realized device, because a name must be unique across devices and
// not just on one bus. Ports without a name never match.
VirtioSerialPort* find_port_by_name(const std::string& name) {
    for (VirtioSerial* vser : all_devices()) {
        for (VirtioSerialPort* port : vser->ports) {
            if (port->name && *port->name == name) {
                return port;
            }
        }
    }
    return nullptr;
}

// Asks what the driver accepted, not what the device offers: a driver without this feature sends
// no open message, so callers must not wait for one.
bool use_multiport(VirtioSerial* vser) { return virtio_vdev_has_feature(vser, VIRTIO_CONSOLE_F_MULTIPORT); }

/// Returns every element that is in the queue unread.
void discard_vq_data(VirtQueue* vq, VirtIODevice* vdev) {
    if (!virtio_queue_ready(vq)) {
        return;
    }
    // At most a ring's worth at a time, as in a flush.
    const int limit = virtio_queue_get_num(vdev, virtio_get_queue_index(vq));
    int taken = 0;
    for (; taken < limit; taken++) {
        VirtQueueElement* elem = virtqueue_pop(vq, sizeof(VirtQueueElement));
        if (!elem) {
            break;
        }
        // A length of 0 says that nothing was written into the element. The guest still gets its
        // buffer back and can use it again.
        virtqueue_push(vq, elem, 0);
        virtqueue_element_free(elem);
    }
    virtio_notify(vdev, vq);
    // Buffers left over after a full ring's worth would otherwise sit there until the guest's next
    // kick, so the queue is made to run again later.
    if (taken == limit && !virtio_queue_empty(vq)) {
        virtio_queue_notify_later(vdev, vq);
    }
}

// Gives up the partly consumed element of a throttled port, and does nothing if there is none. It
// is detached, not pushed, so it is not completed to the guest. Clearing port->elem is also how a
// flush in progress learns that its element has gone.
void discard_throttle_data(VirtioSerialPort* port) {
    if (port->elem) {
        virtqueue_detach_element(port->ovq, port->elem, 0);
        virtqueue_element_free(std::exchange(port->elem, nullptr));
    }
}

// Puts one message into one buffer that the guest has posted on the control input queue. Nothing
// is kept for a retry: with the queue not set up, or no buffer posted, the message is dropped and
// the result is 0.
size_t send_control_msg(VirtioSerial* vser, const void* buf, size_t len) {
    VirtQueue* vq = vser->c_ivq;
    if (!virtio_queue_ready(vq)) {
        return 0;
    }
    VirtQueueElement* elem = virtqueue_pop(vq, sizeof(VirtQueueElement));
    if (!elem) {
        return 0;
    }
    // A buffer too short for the message takes what fits, and the guest is told of that much.
    const size_t written = iov_from_buf_full(std::span(elem->in_segments, elem->in_num), 0, buf, len);
    virtqueue_push(vq, elem, unsigned(written));
    virtio_notify(vser, vq);
    virtqueue_element_free(elem);
    return len;
}

size_t send_control_event(VirtioSerial* vser, uint32_t port_id, uint16_t event, uint16_t value) {
    trace_virtio_serial_send_control_event(port_id, event, value);
    // All three fields go out in the byte order the device uses with this guest, so callers pass
    // host-order values.
    const VirtIOConsoleControl cpkt{virtio_tswap(static_cast<VirtIODevice*>(vser), port_id),
                                    virtio_tswap(static_cast<VirtIODevice*>(vser), event),
                                    virtio_tswap(static_cast<VirtIODevice*>(vser), value)};
    return send_control_msg(vser, &cpkt, sizeof(cpkt));
}

// Feeds the guest's output to the back end segment by segment and completes an element once all
// its segments are delivered. The position is kept in the port (elem, iov_idx, iov_offset), so a
// throttled flush can stop in mid-segment and a later call continues from there. The queue must be
// ready, which both callers check first.
void do_flush_queued_data(VirtioSerialPort* port, VirtQueue* vq, VirtIODevice* vdev) {
    assert(port);
    assert(virtio_queue_ready(vq));
    VirtioSerialPortClass* vsc = port_class(port);
    // A guest that refills the ring as fast as a back end that never throttles takes it would keep one flush
    // going for ever: a flush takes at most a ring's worth and leaves the rest to a later one.
    const int limit = virtio_queue_get_num(vdev, virtio_get_queue_index(vq));
    int taken = 0;
    while (!port->throttled) {
        // An element held over from a throttled flush is finished before a new one is popped,
        // which keeps the byte order. It does not count towards the limit: with a ring of 128, a
        // flush may complete the held one and 128 more.
        if (!port->elem) {
            if (taken == limit) {
                if (!virtio_queue_empty(vq)) {
                    virtio_queue_notify_later(vdev, vq);
                }
                break;
            }
            taken++;
            port->elem = virtqueue_pop(vq, sizeof(VirtQueueElement));
            if (!port->elem) {
                break;
            }
            port->iov_idx = 0;
            port->iov_offset = 0;
        }
        for (unsigned i = port->iov_idx; i < port->elem->out_num; i++) {
            const iovec& segment = port->elem->out_segments[i];
            // iov_offset is non-zero only for the segment being resumed, so the back end is
            // offered just the part it has not taken.
            const size_t buf_size = segment.iov_len - size_t(port->iov_offset);
            const ssize_t ret = vsc->have_data(port, static_cast<const uint8_t*>(segment.iov_base) + port->iov_offset,
                                               ssize_t(buf_size));
            if (!port->elem) {
                // Closed from inside have_data.
                return;
            }
            // The returned count matters only when the back end has throttled the port. Otherwise
            // the whole segment counts as consumed, whatever have_data returned.
            if (port->throttled) {
                // With segments of 100 and 50 bytes, a back end that takes 30 of the second and
                // throttles leaves iov_idx 1 and iov_offset 30, and the next flush offers the last
                // 20. The offset is added to, not set, because the segment may itself have been
                // resumed.
                port->iov_idx = i;
                if (ret > 0) {
                    port->iov_offset += uint64_t(ret);
                }
                break;
            }
            // The next segment starts at its beginning; an offset left over from a resumed one
            // would skip data.
            port->iov_offset = 0;
        }
        // The element stays in port->elem and is not pushed: the guest must not reuse the buffer
        // while part of it is still to be delivered.
        if (port->throttled) {
            break;
        }
        virtqueue_push(vq, port->elem, 0);
        virtqueue_element_free(std::exchange(port->elem, nullptr));
    }
    virtio_notify(vdev, vq);
}

// Entry for the bottom half, which may run after the guest has reset the device or the queue. A
// queue that is not ready is therefore passed over here, before the assertion in
// do_flush_queued_data.
void flush_queued_data(VirtioSerialPort* port) {
    assert(port);
    if (!virtio_queue_ready(port->ovq)) {
        return;
    }
    do_flush_queued_data(port, port->ovq, port->vser);
}

void flush_queued_data_bh(VirtioSerialPort* port) { flush_queued_data(port); }

// ---- Control channel ----

// What the driver gets wrong here is a guest error: a driver can send such messages as fast as it likes.
void handle_control_message(VirtioSerial* vser, const uint8_t* buf, size_t len) {
    if (len < sizeof(VirtIOConsoleControl)) {
        // Too short to hold a message.
        return;
    }
    VirtIOConsoleControl cpkt;
    memcpy(&cpkt, buf, sizeof(cpkt));
    auto* vdev = static_cast<VirtIODevice*>(vser);
    const uint32_t id = virtio_tswap(vdev, cpkt.id);
    const uint16_t event = virtio_tswap(vdev, cpkt.event);
    const uint16_t value = virtio_tswap(vdev, cpkt.value);
    trace_virtio_serial_handle_control_message(event, value);

    if (event == VIRTIO_CONSOLE_DEVICE_READY) {
        if (!value) {
            log_guest_error("virtio-serial-bus: Guest failure in adding device %s\n", vser->bus.name.c_str());
            return;
        }
        // The guest is ready: tell it of every port we have.
        for (VirtioSerialPort* port : vser->ports) {
            send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_ADD, 1);
        }
        return;
    }
    VirtioSerialPort* port = find_port_by_id(vser, id);
    if (!port) {
        log_guest_error("virtio-serial-bus: Unexpected port id %u for device %s\n", id, vser->bus.name.c_str());
        return;
    }
    trace_virtio_serial_handle_control_message_port(port->id);
    VirtioSerialPortClass* vsc = port_class(port);
    switch (event) {
    // The guest has set the port up, so it is now told what it needs about it: that it is a
    // console, its name, and that the host end is open. The class hook runs last, after these
    // messages have been queued.
    case VIRTIO_CONSOLE_PORT_READY:
        if (!value) {
            log_guest_error("virtio-serial-bus: Guest failure in adding port %u for device %s\n", port->id,
                            vser->bus.name.c_str());
            break;
        }
        if (vsc->is_console) {
            send_control_event(vser, port->id, VIRTIO_CONSOLE_CONSOLE_PORT, 1);
        }
        if (port->name) {
            const VirtIOConsoleControl header{virtio_tswap(vdev, port->id),
                                              virtio_tswap(vdev, uint16_t(VIRTIO_CONSOLE_PORT_NAME)),
                                              virtio_tswap(vdev, uint16_t(1))};
            // The name follows the header directly and the vector's zero fill ends it: the name
            // "com" gives 8 + 3 + 1 = 12 bytes.
            std::vector<uint8_t> msg(sizeof(header) + port->name->size() + 1, 0);
            memcpy(msg.data(), &header, sizeof(header));
            memcpy(msg.data() + sizeof(header), port->name->data(), port->name->size());
            send_control_msg(vser, msg.data(), msg.size());
        }
        // Only an open host end is reported. A port that opens later sends its own event from
        // virtio_serial_open.
        if (port->host_connected) {
            send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, 1);
        }
        if (vsc->guest_ready) {
            vsc->guest_ready(port);
        }
        break;
    case VIRTIO_CONSOLE_PORT_OPEN:
        // The flag is set before the hook runs, so a back end that writes from inside the hook
        // already finds the guest connected.
        port->guest_connected = value != 0;
        if (vsc->set_guest_connected) {
            vsc->set_guest_connected(port, value);
        }
        break;
    default: break;
    }
}

// Buffers posted here just wait in the ring until send_control_msg takes one, so a kick needs no
// work.
void control_in(VirtIODevice*, VirtQueue*) {}

void control_out(VirtIODevice* vdev, VirtQueue* vq) {
    VirtioSerial* vser = VIRTIO_SERIAL(vdev);
    VirtQueueRun run(vdev, vq);
    while (VirtQueueElement* elem = run.pop(sizeof(VirtQueueElement))) {
        // Only the 8-byte header is ever read, whatever the size of the guest's chain.
        const std::span<const iovec> out(elem->out_segments, elem->out_num);
        const size_t len = iov_total_length(out);
        uint8_t header[sizeof(VirtIOConsoleControl)] = {};
        // The true chain length is passed on with the header, so a chain of 5 bytes is dropped as
        // too short although the local array is padded with zeros.
        iov_to_buf_full(out, 0, header, std::min(len, sizeof(header)));
        handle_control_message(vser, header, len);
        virtqueue_push(vq, elem, 0);
        virtqueue_element_free(elem);
    }
    virtio_notify(vdev, vq);
}

// ---- Data queues ----

void handle_output(VirtIODevice* vdev, VirtQueue* vq) {
    VirtioSerial* vser = VIRTIO_SERIAL(vdev);
    VirtioSerialPort* port = find_port_by_vq(vser, vq);
    // With nobody on the host end the output is thrown away and the buffers are returned, so a
    // guest that writes to a closed port does not run out of them.
    if (!port || !port->host_connected) {
        discard_vq_data(vq, vdev);
        return;
    }
    // A queue whose rings are not all set yet has nothing to flush.
    if (!port->throttled && virtio_queue_ready(vq)) {
        do_flush_queued_data(port, vq, vdev);
    }
}

// The guest has posted input buffers. The back end hears of it only when both ends are open, the
// same condition under which virtio_serial_write accepts data.
void handle_input(VirtIODevice* vdev, VirtQueue* vq) {
    VirtioSerial* vser = VIRTIO_SERIAL(vdev);
    VirtioSerialPort* port = find_port_by_vq(vser, vq);
    if (port && port->host_connected && port->guest_connected && port_class(port)->guest_writable) {
        port_class(port)->guest_writable(port);
    }
}

// ---- Device hooks ----

uint64_t get_features(VirtioSerial* vser, uint64_t features, Error**) {
    features |= vser->host_features;
    // With a single port there is nothing to number, so the control channel's feature is not added
    // and port 0 works without open messages.
    if (vser->bus.max_nr_ports > 1) {
        features |= uint64_t(1) << VIRTIO_CONSOLE_F_MULTIPORT;
    }
    return features;
}

void get_config(VirtioSerial* vser, uint8_t* config_data) {
    VirtIOConsoleConfig config{};
    config.max_nr_ports = virtio_tswap(static_cast<VirtIODevice*>(vser), vser->max_nr_ports);
    // Copies only the size chosen at realize: 8 bytes without emergency write, so the caller's
    // buffer is not overrun. cols and rows read as 0.
    memcpy(config_data, &config, vser->config.size());
}

void set_config(VirtioSerial* vser, const uint8_t* config_data) {
    VirtIOConsoleConfig config{};
    memcpy(&config, config_data, vser->config.size());
    if (!virtio_has_feature(vser->host_features, VIRTIO_CONSOLE_F_EMERG_WRITE) || !config.emerg_wr) {
        return;
    }
    // A later short write of the space must not count as a second character.
    const uint32_t cleared = 0;
    memcpy(vser->config.data() + offsetof(VirtIOConsoleConfig, emerg_wr), &cleared, sizeof(cleared));
    // The character is the first byte of the field as it lies in memory: a little-endian write of
    // 0x41 is stored as 41 00 00 00 and gives 0x41.
    const uint8_t byte = reinterpret_cast<const uint8_t*>(&config)[offsetof(VirtIOConsoleConfig, emerg_wr)];
    for (VirtioSerialPort* port : vser->ports) {
        // Only the first console with an open host end gets the character. It goes straight to
        // have_data, past the queues, so it works before the driver has set up any ring.
        if (port_class(port)->is_console && port->host_connected) {
            port_class(port)->have_data(port, &byte, 1);
            break;
        }
    }
}

// Puts the guest's side of the ports back to closed and drops held output. The hook runs just for
// ports that were open, so a second reset in a row does not report the same closing twice. The
// host's side is left as it is.
void guest_reset(VirtioSerial* vser) {
    for (VirtioSerialPort* port : vser->ports) {
        discard_throttle_data(port);
        if (port->guest_connected) {
            port->guest_connected = false;
            if (port_class(port)->set_guest_connected) {
                port_class(port)->set_guest_connected(port, false);
            }
        }
    }
}

void set_status(VirtioSerial* vser, uint8_t status) {
    VirtioSerialPort* port = find_port_by_id(vser, 0);
    // Applies to port 0 alone, which is the one port that a driver without multiport knows of.
    if (port && !use_multiport(vser) && (status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        // Such a driver never says that it opened the port.
        port->guest_connected = true;
    }
    if (!(status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        guest_reset(vser);
    }
    // Runs on every status change, so back ends follow the machine's running state as well as the
    // driver's.
    for (VirtioSerialPort* p : vser->ports) {
        if (port_class(p)->enable_backend) {
            port_class(p)->enable_backend(p, vser->vm_running);
        }
    }
}

void serial_reset(VirtioSerial* vser) { guest_reset(vser); }

/// The rest of a throttled port's output belongs to the ring being reset: it goes with it, so that unthrottling
/// gives nothing of the old ring back into the one set up after it.
void serial_queue_reset(VirtioSerial* vser, uint32_t n) {
    const VirtQueue* vq = virtio_get_queue(vser, int(n));
    for (VirtioSerialPort* port : vser->ports) {
        if (port->ovq == vq) {
            discard_throttle_data(port);
        }
    }
}

void post_load_timer(VirtioSerial* vser) {
    // Taking the state out first leaves vser->post_load empty, which marks the report as done, and
    // frees the state when this function returns.
    std::unique_ptr<VirtioSerialPostLoad> state = std::move(vser->post_load);
    if (!state) {
        return;
    }
    for (const auto& [port, host_connected] : state->connected) {
        // The entry holds what the source host told the guest and the port holds the state on this
        // side. If the source was open and this side is closed, the guest is sent PORT_OPEN with
        // 0; if they agree, nothing is sent.
        if (host_connected != port->host_connected) {
            // The host side changed while the state travelled.
            send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, port->host_connected);
        }
        // load_device sets only the flag, so the back end on this side learns here whether the
        // guest has the port open.
        if (port_class(port)->set_guest_connected) {
            port_class(port)->set_guest_connected(port, port->guest_connected);
        }
    }
}

/// A load whose ports the timer has not reported yet.
void drop_post_load(VirtioSerial* vser) { vser->post_load.reset(); }

// Writes the configuration, the id map, and then one record for each port. load_device reads the
// same fields in the same order and width, so the two must change together, along with the version
// number.
void save_device(VirtioSerial* vser, ZOVAFile* f) {
    VirtIOConsoleConfig config{};
    get_config(vser, reinterpret_cast<uint8_t*>(&config));
    zova_file_put_be16(f, config.cols);
    zova_file_put_be16(f, config.rows);
    zova_file_put_be32(f, config.max_nr_ports);
    for (uint32_t word : vser->ports_map) {
        zova_file_put_be32(f, word);
    }
    zova_file_put_be32(f, uint32_t(vser->ports.size()));
    for (VirtioSerialPort* port : vser->ports) {
        zova_file_put_be32(f, port->id);
        zova_file_put_byte(f, port->guest_connected);
        zova_file_put_byte(f, port->host_connected);
        // This word tells the loader whether a half-delivered element and the position inside it
        // follow.
        zova_file_put_be32(f, port->elem ? 1 : 0);
        if (port->elem) {
            zova_file_put_be32(f, port->iov_idx);
            zova_file_put_be64(f, port->iov_offset);
            zova_put_virtqueue_element(vser, f, port->elem);
        }
    }
}

// Restores the ports from the stream. They must already have been created with the same ids; the
// stream only fills in their state. Reports to the guest and the back ends are left to a timer,
// which is armed only after every record has been read without error.
int load_device(VirtioSerial* vser, ZOVAFile* f, int) {
    // The configuration is read only to move past it: this side keeps its own values.
    zova_file_get_be16(f);
    zova_file_get_be16(f);
    zova_file_get_be32(f);
    for (uint32_t word : vser->ports_map) {
        if (zova_file_get_be32(f) != word) {
            // The two sides do not have the same ports.
            return -EINVAL;
        }
    }
    const uint32_t nr_active_ports = zova_file_get_be32(f);
    // The count comes from the stream, so it is checked against this device's limit before it
    // controls the loop.
    if (nr_active_ports > vser->max_nr_ports) {
        return -EINVAL;
    }
    if (!nr_active_ports) {
        return 0;
    }
    auto state = std::make_unique<VirtioSerialPostLoad>();
    for (uint32_t i = 0; i < nr_active_ports; i++) {
        const uint32_t id = zova_file_get_be32(f);
        VirtioSerialPort* port = find_port_by_id(vser, id);
        if (!port) {
            return -EINVAL;
        }
        port->guest_connected = zova_file_get_byte(f) != 0;
        // The source's host state goes into the list and not into the port, whose own flag says
        // whether this side's back end is open.
        state->connected.push_back({port, zova_file_get_byte(f) != 0});
        if (zova_file_get_be32(f)) {
            const uint32_t iov_idx = zova_file_get_be32(f);
            const uint64_t iov_offset = zova_file_get_be64(f);
            VirtQueueElement* elem = zova_get_virtqueue_element(vser, f, sizeof(VirtQueueElement));
            if (!elem) {
                return -EINVAL;
            }
            // The next flush resumes inside the element: the place must lie in it.
            if (iov_idx >= elem->out_num || iov_offset > elem->out_segments[iov_idx].iov_len) {
                virtqueue_element_free(elem);
                return -EINVAL;
            }
            // Releases an element the port may still hold, which the assignment below would
            // otherwise leak.
            discard_throttle_data(port);
            port->elem = elem;
            port->iov_idx = iov_idx;
            port->iov_offset = iov_offset;
            // Unthrottling schedules the bottom half, so the restored element is offered to the
            // back end again. A back end that is still busy throttles once more.
            virtio_serial_throttle_port(port, false);
        }
    }
    VirtioSerialPostLoad* s = state.get();
    drop_post_load(vser);
    vser->post_load = std::move(state);
    // The timer is part of the heap object, and moving the unique_ptr does not move that object,
    // so the pointer taken above still holds. The virtual clock stands still while the machine is
    // stopped, which delays the report until the guest runs.
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {post_load_timer, vser});
    timer_arm(&s->timer, 1);
    return 0;
}

// One bit for each id, 32 to a word: id 37 is bit 5 of word 1. The id must be below max_nr_ports,
// or the index leaves the map.
void mark_port_added(VirtioSerial* vser, uint32_t port_id) { vser->ports_map[port_id / 32] |= 1u << (port_id % 32); }

/// The lowest id free in the map, or VIRTIO_CONSOLE_BAD_ID.
uint32_t find_free_port_id(VirtioSerial* vser) {
    for (size_t i = 0; i < vser->ports_map.size(); i++) {
        const uint32_t free_bits = ~vser->ports_map[i];
        if (free_bits) {
            // The lowest clear bit of the first word that has one: a word 0 of 0x7 gives id 3, and
            // a full word 0 with an empty word 1 gives 32.
            const uint32_t id = uint32_t(i * 32 + unsigned(std::countr_zero(free_bits)));
            // The last word can have bits beyond the port count. With 31 ports all taken, bit 31
            // is still clear, and the id 31 it gives must be refused.
            return id < vser->max_nr_ports ? id : VIRTIO_CONSOLE_BAD_ID;
        }
    }
    return VIRTIO_CONSOLE_BAD_ID;
}

// Completes the hotplug of a port whose realize has settled its id and checked it against
// max_nr_ports, so the id can index the queue tables. Until this runs the port is in no list and
// has no queues.
void virtser_port_device_plug(Object* hotplug_dev, Device* dev, Error**) {
    auto* vser = static_cast<VirtioSerial*>(hotplug_dev);
    auto* port = static_cast<VirtioSerialPort*>(dev);
    vser->ports.push_back(port);
    port->ivq = vser->ivqs[port->id];
    port->ovq = vser->ovqs[port->id];
    mark_port_added(vser, port->id);
    // If the guest has not posted control buffers yet this message is lost, and the answer to
    // DEVICE_READY announces the port instead.
    send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_ADD, 1);
    virtio_notify_config(vser);
}

// Checks the port count, then creates the bus and the queues for the maximum number of ports, so
// that plugging a port later only has to pick its pair. Both checks come before anything is set
// up, so a failure has nothing to undo.
void virtio_serial_device_realize(VirtioSerial* vser, Error** errp) {
    if (!vser->max_nr_ports) {
        error_set_msg(errp, "Maximum number of serial ports not specified");
        return;
    }
    if (vser->max_nr_ports > MAX_PORTS_LIMIT) {
        error_set_msg(errp, "maximum ports supported: %u", MAX_PORTS_LIMIT);
        return;
    }
    const size_t config_size = virtio_has_feature(vser->host_features, VIRTIO_CONSOLE_F_EMERG_WRITE)
                                   ? sizeof(VirtIOConsoleConfig)
                                   : offsetof(VirtIOConsoleConfig, emerg_wr);
    virtio_init(vser, VIRTIO_ID_CONSOLE, config_size);
    zbus_init(&vser->bus, TYPE_VIRTIO_SERIAL_BUS, vser, vser->bus_name);
    zbus_set_hotplug_handler(&vser->bus, vser);
    // Ports reach their device through this pointer when they are realized on the bus.
    vser->bus.vser = vser;
    vser->bus.max_nr_ports = vser->max_nr_ports;
    vser->ivqs.assign(vser->max_nr_ports, nullptr);
    vser->ovqs.assign(vser->max_nr_ports, nullptr);
    // Port 0 sits before the control queues, for drivers that know of one port only.
    vser->ivqs[0] = virtio_add_queue(vser, 128, handle_input);
    vser->ovqs[0] = virtio_add_queue(vser, 128, handle_output);
    vser->c_ivq = virtio_add_queue(vser, 32, control_in);
    vser->c_ovq = virtio_add_queue(vser, 32, control_out);
    // The order of creation fixes the queue numbers the guest uses: port 0 has 0 and 1, control
    // has 2 and 3, and port i from 1 on has 2i + 2 and 2i + 3, so port 1 has 4 and 5.
    for (uint32_t i = 1; i < vser->max_nr_ports; i++) {
        vser->ivqs[i] = virtio_add_queue(vser, 128, handle_input);
        vser->ovqs[i] = virtio_add_queue(vser, 128, handle_output);
    }
    // Rounded up to whole words: 31 ports need 1 word and 33 need 2.
    vser->ports_map.assign((vser->max_nr_ports + 31) / 32, 0);
    // Id 0 is kept for a console, as old guests expect it there.
    mark_port_added(vser, 0);
    vser->post_load.reset();
    all_devices().insert(all_devices().begin(), vser);
}

void virtio_serial_device_unrealize(VirtioSerial* vser) {
    // The device leaves the list first, so that name checks no longer walk through it while it is
    // taken apart.
    std::erase(all_devices(), vser);
    for (int n = virtio_get_num_queues(vser) - 1; n >= 0; n--) {
        virtio_del_queue(vser, n);
    }
    vser->ivqs.clear();
    vser->ovqs.clear();
    vser->ports_map.clear();
    drop_post_load(vser);
    zbus_set_hotplug_handler(&vser->bus, nullptr);
    virtio_cleanup(vser);
}

constexpr VMStateField virtio_serial_fields[] = {VMSTATE_VIRTIO_DEVICE(VirtioSerial)};
// The contents of the stream are written and read by the save and load hooks set in the class.
// This description gives the section's name and version, and a change to their layout has to be
// reflected here.
constexpr VMStateDescription virtio_serial_vmstate{
    .name = "virtio-console", .version_id = 3, .minimum_version_id = 3, .fields = virtio_serial_fields};

// The default of 31 ports gives 64 queues, counting the control pair, and fits one word of the id
// map.
constexpr Property virtio_serial_properties[] = {
    PROPERTY(VirtioSerial, max_nr_ports, "max_ports", 31),
    PROPERTY_BIT(VirtioSerial, host_features, "emergency-write", VIRTIO_CONSOLE_F_EMERG_WRITE, true),
};

void virtio_serial_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &virtio_serial_vmstate;
    vdc->categories |= DEVICE_CATEGORY_INPUT;
    device_class_set_props(vdc, virtio_serial_properties);
    vdc->realize = hook<virtio_serial_device_realize>;
    vdc->unrealize = hook<virtio_serial_device_unrealize>;
    vdc->get_features = hook<get_features>;
    vdc->get_config = hook<get_config>;
    vdc->set_config = hook<set_config>;
    vdc->set_status = hook<set_status>;
    vdc->reset = hook<serial_reset>;
    vdc->queue_reset = hook<serial_queue_reset>;
    vdc->save = hook<save_device>;
    vdc->load = hook<load_device>;
    HotplugHandlerClass* hc = HOTPLUG_HANDLER_CLASS(vdc);
    // Plugging is handled by the device, not the bus, because the device owns the queue tables and
    // the id map.
    hc->plug = virtser_port_device_plug;
    hc->unplug = zdev_simple_unplug_cb;
}

const TypeRegistration<VirtioSerial> virtio_serial_type{{
    .name = TYPE_VIRTIO_SERIAL,
    .parent = TYPE_VIRTIO_DEVICE,
    .class_init = hook<virtio_serial_class_init>,
    .interfaces = {TYPE_HOTPLUG_HANDLER},
}};

// ---- The bus and the port base ----

void virtser_bus_dev_print(VirtioSerialPort* port, Monitor* mon, int indent) {
    monitor_print_fmt(mon, "%*sport %d, guest %s, host %s, throttle %s\n", indent, "", int(port->id),
                      port->guest_connected ? "on" : "off", port->host_connected ? "on" : "off",
                      port->throttled ? "on" : "off");
}

void virtser_bus_class_init(BusClass* k) { k->print_dev = hook<virtser_bus_dev_print>; }

const TypeRegistration<VirtioSerialBus> virtser_bus_type{{
    .name = TYPE_VIRTIO_SERIAL_BUS,
    .parent = TYPE_BUS,
    .class_init = hook<virtser_bus_class_init>,
}};

// Settles the port's id and checks it and the name before the class's own realize runs. The port
// is not in vser->ports yet, so the duplicate checks cannot find the port itself. The plug handler
// adds it afterwards.
void virtser_port_device_realize(VirtioSerialPort* port, Error** errp) {
    VirtioSerialPortClass* vsc = port_class(port);
    auto* bus = VIRTIO_SERIAL_BUS(port->parent_bus);
    port->vser = bus->vser;
    assert(vsc->have_data);
    // The first console without a number takes id 0, where old guests look for it.
    const bool plugging_port0 = vsc->is_console && !find_port_by_id(port->vser, 0);
    // A port without a number passes this check, since the lookup gives null for the bad id.
    if (find_port_by_id(port->vser, port->id)) {
        error_set_msg(errp, "virtio-serial-bus: A port already exists at id %u", port->id);
        return;
    }
    if (port->name && find_port_by_name(*port->name)) {
        error_set_msg(errp, "virtio-serial-bus: A port already exists by name %s", port->name->c_str());
        return;
    }
    if (port->id == VIRTIO_CONSOLE_BAD_ID) {
        if (plugging_port0) {
            port->id = 0;
        } else {
            // Id 0 is marked as used from the start, so this never hands it out. A non-console
            // port gets it only by asking for it by number.
            port->id = find_free_port_id(port->vser);
            if (port->id == VIRTIO_CONSOLE_BAD_ID) {
                error_set_msg(errp, "virtio-serial-bus: Maximum port limit for this device reached");
                return;
            }
        }
    }
    const uint32_t max_nr_ports = port->vser->max_nr_ports;
    // Catches a number given by the user: with 31 ports the highest allowed is 30. Ids picked
    // above are already in range.
    if (port->id >= max_nr_ports) {
        error_set_msg(errp, "virtio-serial-bus: Out-of-range port id specified, max. allowed: %u", max_nr_ports - 1);
        return;
    }
    // Runs once the id is final, so the class can rely on it. If it fails, the error is passed on
    // and no bottom half has been created.
    if (vsc->realize) {
        LocalError err;
        vsc->realize(port, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    port->bh = main_loop_bh_create({flush_queued_data_bh, port}, "flush_queued_data_bh");
    port->elem = nullptr;
}

// Undoes the plug and the realize. The bottom half goes first, so no flush can run on a port being
// taken apart, and the queued output is returned while the port still has its queue. The class's
// unrealize comes last, when the port is no longer in the device's list.
void remove_port(VirtioSerialPort* port) {
    VirtioSerialPortClass* vsc = port_class(port);
    VirtioSerial* vser = port->vser;
    port->bh.reset();
    // Id 0 stays kept for a console.
    if (port->id) {
        vser->ports_map[port->id / 32] &= ~(1u << (port->id % 32));
    }
    assert(std::find(vser->ports.begin(), vser->ports.end(), port) != vser->ports.end());
    discard_throttle_data(port);
    discard_vq_data(port->ovq, vser);
    send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_REMOVE, 1);
    // A load's report, which waits for the machine to run, has nothing more to tell of a port that went first.
    if (vser->post_load) {
        std::erase_if(vser->post_load->connected, [&](const VirtioSerialPostLoad::Entry& e) { return e.port == port; });
    }
    std::erase(vser->ports, port);
    if (vsc->unrealize) {
        vsc->unrealize(port);
    }
}

constexpr Property virtser_port_properties[] = {
    PROPERTY(VirtioSerialPort, id, "nr", VIRTIO_CONSOLE_BAD_ID),
    PROPERTY(VirtioSerialPort, name, "name"),
};

void virtser_port_class_init(VirtioSerialPortClass* k) {
    k->categories |= DEVICE_CATEGORY_INPUT;
    k->bus_type = TYPE_VIRTIO_SERIAL_BUS;
    k->DeviceClass::realize = hook<virtser_port_device_realize>;
    k->DeviceClass::unrealize = hook<remove_port>;
    device_class_set_props(k, virtser_port_properties);
}

const TypeRegistration<VirtioSerialPort, VirtioSerialPortClass> virtser_port_type{{
    .name = TYPE_VIRTIO_SERIAL_PORT,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<virtser_port_class_init>,
}};

}  // namespace

// Opens the host end. Opening an open port does nothing, so the guest is not sent a second
// PORT_OPEN.
int virtio_serial_open(VirtioSerialPort* port) {
    if (port->host_connected) {
        return 0;
    }
    port->host_connected = true;
    send_control_event(port->vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, 1);
    return 0;
}

// May be called from inside have_data: dropping the held element clears port->elem, which makes
// the running flush return at once. The host flag is cleared first, so output that arrives from
// now on is discarded by handle_output.
int virtio_serial_close(VirtioSerialPort* port) {
    port->host_connected = false;
    // What the guest sent while open is not kept for the next connection.
    port->throttled = false;
    discard_throttle_data(port);
    discard_vq_data(port->ovq, port->vser);
    send_control_event(port->vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, 0);
    return 0;
}

// Copies host data into the guest's posted input buffers and returns how many bytes were placed.
// That may be less than size, and the caller keeps the rest. 10 bytes into buffers of 4 are placed
// as 4, 4 and 2; with only two such buffers the result is 8.
ssize_t virtio_serial_write(VirtioSerialPort* port, const uint8_t* buf, size_t size) {
    if (!port || !port->host_connected || !port->guest_connected) {
        return 0;
    }
    VirtQueue* vq = port->ivq;
    if (!virtio_queue_ready(vq)) {
        return 0;
    }
    // A guest that refills the ring from another CPU with buffers that take nothing would keep one write going for
    // ever: it takes at most a ring's worth, and leaves unsaid what did not fit, as when the guest offers too little.
    const int limit = virtio_queue_get_num(port->vser, virtio_get_queue_index(vq));
    size_t offset = 0;
    for (int taken = 0; offset < size && taken < limit; taken++) {
        VirtQueueElement* elem = virtqueue_pop(vq, sizeof(VirtQueueElement));
        if (!elem) {
            break;
        }
        const size_t len =
            iov_from_buf_full(std::span(elem->in_segments, elem->in_num), 0, buf + offset, size - offset);
        offset += len;
        virtqueue_push(vq, elem, unsigned(len));
        virtqueue_element_free(elem);
    }
    // One notification after the loop covers all the buffers filled by this write.
    virtio_notify(port->vser, vq);
    return ssize_t(offset);
}

// Tells a back end how many bytes the guest can take now, from 0 up to GUEST_READY_LIMIT. It only
// measures the posted buffers and pops none.
size_t virtio_serial_guest_ready(VirtioSerialPort* port) {
    VirtioSerial* vser = port->vser;
    VirtQueue* vq = port->ivq;
    if (!virtio_queue_ready(vq) || !(vser->status & VIRTIO_CONFIG_S_DRIVER_OK) || virtio_queue_empty(vq)) {
        return 0;
    }
    // Only a multiport driver announces that it opened the port. For others the running driver
    // checked above is enough.
    if (use_multiport(vser) && !port->guest_connected) {
        return 0;
    }
    unsigned bytes = 0;
    virtqueue_get_avail_bytes(vq, &bytes, nullptr, GUEST_READY_LIMIT, 0);
    // The cap is applied to the result too, so callers can size a buffer by GUEST_READY_LIMIT.
    return std::min<size_t>(bytes, GUEST_READY_LIMIT);
}

void virtio_serial_throttle_port(VirtioSerialPort* port, bool throttle) {
    if (!port) {
        return;
    }
    trace_virtio_serial_throttle_port(port->id, throttle);
    port->throttled = throttle;
    if (!throttle) {
        // The flush runs later from the main loop and not in the caller's stack, so a back end can
        // unthrottle from inside have_data without starting a nested flush.
        bh_schedule(port->bh);
    }
}

}  // namespace zova
