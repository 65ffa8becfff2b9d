// "virtio-serial-device": byte-stream ports over virtqueues, with a control channel on which device and driver
// announce ports, names, consoles and open state. Port types derive from "virtio-serial-port", fill the class
// hooks and call the port operations below. Main loop, under the big lock.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/async/timer.h"
#include "hw/virtio/virtio.h"

namespace zova {

inline constexpr char TYPE_VIRTIO_SERIAL[] = "virtio-serial-device";
inline constexpr char TYPE_VIRTIO_SERIAL_BUS[] = "virtio-serial-bus";
inline constexpr char TYPE_VIRTIO_SERIAL_PORT[] = "virtio-serial-port";
inline constexpr uint32_t VIRTIO_CONSOLE_BAD_ID = UINT32_MAX;

struct VirtIOSerial;
struct VirtIOSerialPostLoad;

struct VirtIOSerialBus : Bus {
    VirtIOSerial* vser = nullptr;
    uint32_t max_nr_ports = 0;
};

struct VirtIOSerialPort : Device {
    VirtIOSerial* vser = nullptr;
    VirtQueue* ivq = nullptr;  ///< Host to guest.
    VirtQueue* ovq = nullptr;  ///< Guest to host.
    std::optional<std::string> name;
    uint32_t id = VIRTIO_CONSOLE_BAD_ID;
    /// A guest buffer chain that was only partly delivered, and where delivery stopped.
    VirtQueueElement* elem = nullptr;
    uint32_t iov_idx = 0;
    uint64_t iov_offset = 0;
    BottomHalfPtr bh;
    bool guest_connected = false;
    bool host_connected = false;
    bool throttled = false;
};

struct VirtIOSerialPortClass : DeviceClass {
    bool is_console = false;
    void (*realize)(VirtIOSerialPort* port, Error** errp) = nullptr;
    void (*unrealize)(VirtIOSerialPort* port) = nullptr;
    void (*set_guest_connected)(VirtIOSerialPort* port, int guest_connected) = nullptr;
    void (*enable_backend)(VirtIOSerialPort* port, bool enable) = nullptr;
    void (*guest_ready)(VirtIOSerialPort* port) = nullptr;
    void (*guest_writable)(VirtIOSerialPort* port) = nullptr;
    /// Guest data for the host; returns how much was taken. Required.
    ssize_t (*have_data)(VirtIOSerialPort* port, const uint8_t* buf, ssize_t len) = nullptr;
};

inline constexpr ObjectCast<VirtIOSerialPort> VIRTIO_SERIAL_PORT{TYPE_VIRTIO_SERIAL_PORT};
inline constexpr ClassOf<VirtIOSerialPortClass> VIRTIO_SERIAL_PORT_GET_CLASS{TYPE_VIRTIO_SERIAL_PORT};

struct VirtIOSerial : VirtIODevice {
    VirtQueue* c_ivq = nullptr;
    VirtQueue* c_ovq = nullptr;
    std::vector<VirtQueue*> ivqs;
    std::vector<VirtQueue*> ovqs;
    VirtIOSerialBus bus;
    std::vector<VirtIOSerialPort*> ports;  ///< In plug order.
    std::vector<uint32_t> ports_map;       ///< Bit id % 32 of word id / 32 for each id in use.
    std::unique_ptr<VirtIOSerialPostLoad> post_load;
    uint32_t max_nr_ports = 31;
    uint64_t host_features = 0;

    VirtIOSerial();
    ~VirtIOSerial();
};

inline constexpr ObjectCast<VirtIOSerial> VIRTIO_SERIAL{TYPE_VIRTIO_SERIAL};

/// Connects the host side: the guest is told the port is open.
int virtio_serial_open(VirtIOSerialPort* port);
int virtio_serial_close(VirtIOSerialPort* port);
/// Copies what the guest's receive buffers hold of `buf`, and returns that count.
ssize_t virtio_serial_write(VirtIOSerialPort* port, const uint8_t* buf, size_t size);
/// How much the guest can take now, up to 4096.
size_t virtio_serial_guest_ready(VirtIOSerialPort* port);
/// While throttled, the guest's data waits in its queue.
void virtio_serial_throttle_port(VirtIOSerialPort* port, bool throttle);

}  // namespace zova
