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

struct VirtioSerial;
struct VirtioSerialPostLoad;

struct VirtioSerialBus : Bus {
    VirtioSerial* vser = nullptr;
    uint32_t max_nr_ports = 0;
};

struct VirtioSerialPort : Device {
    VirtioSerial* vser = nullptr;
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

struct VirtioSerialPortClass : DeviceClass {
    bool is_console = false;
    void (*realize)(VirtioSerialPort* port, Error** errp) = nullptr;
    void (*unrealize)(VirtioSerialPort* port) = nullptr;
    void (*set_guest_connected)(VirtioSerialPort* port, int guest_connected) = nullptr;
    void (*enable_backend)(VirtioSerialPort* port, bool enable) = nullptr;
    void (*guest_ready)(VirtioSerialPort* port) = nullptr;
    void (*guest_writable)(VirtioSerialPort* port) = nullptr;
    /// Guest data for the host; returns how much was taken. Required.
    ssize_t (*have_data)(VirtioSerialPort* port, const uint8_t* buf, ssize_t len) = nullptr;
};

inline constexpr ObjectCast<VirtioSerialPort> VIRTIO_SERIAL_PORT{TYPE_VIRTIO_SERIAL_PORT};
inline constexpr ClassOf<VirtioSerialPortClass> VIRTIO_SERIAL_PORT_GET_CLASS{TYPE_VIRTIO_SERIAL_PORT};

struct VirtioSerial : VirtIODevice {
    VirtQueue* c_ivq = nullptr;
    VirtQueue* c_ovq = nullptr;
    std::vector<VirtQueue*> ivqs;
    std::vector<VirtQueue*> ovqs;
    VirtioSerialBus bus;
    std::vector<VirtioSerialPort*> ports;  ///< In plug order.
    std::vector<uint32_t> ports_map;       ///< Bit id % 32 of word id / 32 for each id in use.
    std::unique_ptr<VirtioSerialPostLoad> post_load;
    uint32_t max_nr_ports = 31;
    uint64_t host_features = 0;

    VirtioSerial();
    ~VirtioSerial();
};

inline constexpr ObjectCast<VirtioSerial> VIRTIO_SERIAL{TYPE_VIRTIO_SERIAL};
inline constexpr ObjectCast<VirtioSerialBus> VIRTIO_SERIAL_BUS{TYPE_VIRTIO_SERIAL_BUS};

/// Connects the host side: the guest is told the port is open.
int virtio_serial_open(VirtioSerialPort* port);
int virtio_serial_close(VirtioSerialPort* port);
/// Copies what the guest's receive buffers hold of `buf`, and returns that count.
ssize_t virtio_serial_write(VirtioSerialPort* port, const uint8_t* buf, size_t size);
/// How much the guest can take now, up to 4096.
size_t virtio_serial_guest_ready(VirtioSerialPort* port);
/// While throttled, the guest's data waits in its queue.
void virtio_serial_throttle_port(VirtioSerialPort* port, bool throttle);

}  // namespace zova
