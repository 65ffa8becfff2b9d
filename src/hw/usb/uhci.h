// The UHCI controller shared between its register file and its frame-list walk: the state of the PCI function, and
// the queues of packets that devices answer later. Everything runs under the big lock.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/async/bottom_half.h"
#include "base/async/timer.h"
#include "base/util/owning_list.h"
#include "hw/pci/pci.h"
#include "hw/usb/usb.h"
#include "machine/memory/memory_region.h"

namespace zova {

// Ties pending transfers together: UHCIState owns the endpoint queues and a queue owns its
// packets, while the pointers back up are raw and own nothing, so packets have to be gone before
// their queue is. uhci_process_frame walks one frame, starting transfers and collecting answered
// ones; late answers arrive through uhci_packet_complete, and the release functions cancel
// whatever is still queued.
struct UHCIState;
struct UHCIEndpointQueue;

inline constexpr int UHCI_NUM_PORTS = 2;
inline constexpr int64_t UHCI_FRAME_NS = 1000000;

struct UHCIPacket {
    USBPacket packet;
    uint8_t inline_buf[64] = {};
    std::unique_ptr<uint8_t[]> buffer;
    // Points into the packet itself for up to 64 bytes and at buffer for more, so a UHCIPacket has
    // to stay at the address where it was built.
    uint8_t* data = inline_buf;
    UHCIEndpointQueue* queue = nullptr;
    ListLink next;
    // Address of the TD without flag bits, ready to compare with link_addr() of a link.
    uint32_t td_link = 0;
    uint8_t completed = 0;
};

struct UHCIEndpointQueue {
    UHCIState* uhci = nullptr;
    // The link word as the walk found it, flag bits included; 0 when the walk was in no queue.
    uint32_t qh_link = 0;
    uint32_t queue_token = 0;
    USBEndpoint* endpoint = nullptr;
    ListLink next;
    OwningList<UHCIPacket, &UHCIPacket::next> packets;
    int ttl = 0;
};

struct UHCIPort {
    USBPort port;
    uint16_t ctrl = 0;
};

struct UHCIVariant {
    const char* name;
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t revision;
    uint8_t irq_pin;
    void (*realize)(PCIDevice* dev, Error** errp);
    bool unplug;
    bool notuser;
};

struct UHCIState : PCIDevice {
    MemoryRegion io_region;
    USBBus bus;
    uint16_t cmd = 0;
    uint16_t status = 0;
    uint16_t intr = 0;
    uint16_t frnum = 0;
    uint32_t fl_base_addr = 0;
    uint8_t sof_timing = 0;
    uint8_t status2 = 0;
    int64_t expire_time = 0;
    Timer frame_timer;
    BottomHalfPtr frame_bh;
    uint32_t frame_byte_count = 0;
    uint32_t bandwidth = 1280;
    // While set, the walk finishes answered packets but hands no new TD to a device, and the
    // bandwidth limit is ignored.
    bool collect_only = false;
    UHCIPort ports[UHCI_NUM_PORTS];
    IRQ* irq = nullptr;
    // Causes gathered by the walk and by queue filling: bit 0 for a TD with IOC, bit 1 for a short
    // IN transfer.
    uint32_t pending_int_mask = 0;
    OwningList<UHCIEndpointQueue, &UHCIEndpointQueue::next> queues;
    uint8_t num_ports_vmstate = 0;
    std::string masterbus;
    uint32_t firstport = 0;
    uint32_t maxframes = 128;
};

struct UHCIClass : PCIDeviceClass {
    UHCIVariant info{};
};

// Status bits
inline constexpr uint16_t UHCI_STS_USBINT = 1 << 0;
inline constexpr uint16_t UHCI_STS_USBERR = 1 << 1;
inline constexpr uint16_t UHCI_STS_RD = 1 << 2;
inline constexpr uint16_t UHCI_STS_HSERR = 1 << 3;
inline constexpr uint16_t UHCI_STS_HCPERR = 1 << 4;
inline constexpr uint16_t UHCI_STS_HCHALTED = 1 << 5;

inline constexpr uint16_t UHCI_CMD_RS = 1 << 0;

// Port bits
inline constexpr uint16_t UHCI_PORT_CCS = 1 << 0;
inline constexpr uint16_t UHCI_PORT_CSC = 1 << 1;
inline constexpr uint16_t UHCI_PORT_EN = 1 << 2;
inline constexpr uint16_t UHCI_PORT_ENC = 1 << 3;
inline constexpr uint16_t UHCI_PORT_RD = 1 << 6;
inline constexpr uint16_t UHCI_PORT_LSDA = 1 << 8;
inline constexpr uint16_t UHCI_PORT_RESET = 1 << 9;
inline constexpr uint16_t UHCI_PORT_SUSPEND = 1 << 12;

void uhci_eval_irq(UHCIState* s);
void uhci_process_frame(UHCIState* s);
void uhci_packet_complete(USBPort* port, USBPacket* packet);
void uhci_release_queue(UHCIEndpointQueue* queue, const char* reason);
void uhci_release_all_queues(UHCIState* s, const char* reason);
void uhci_release_device_queues(UHCIState* s, USBDevice* dev);

}  // namespace zova
