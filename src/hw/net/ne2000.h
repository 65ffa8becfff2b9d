// The DP8390-compatible core of the NE2000 cards: the paged registers, the remote DMA between the data port and
// the 48 KiB station memory, the receive ring and the address PROM. A bus wrapper owns the core, gives it an
// interrupt line and a NIC, and maps the region that ne2000_setup_io makes. Runs under the big lock.

#pragma once

#include <array>
#include <cstdint>

#include "host/net/net.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct VMStateDescription;

inline constexpr uint32_t NE2000_PMEM_SIZE = 32 * 1024;
inline constexpr uint32_t NE2000_PMEM_START = 16 * 1024;
inline constexpr uint32_t NE2000_PMEM_END = NE2000_PMEM_SIZE + NE2000_PMEM_START;
inline constexpr uint32_t NE2000_MEM_SIZE = NE2000_PMEM_END;

struct NE2000State {
    MemoryRegion io;
    uint8_t cmd = 0;
    uint32_t start = 0;
    uint32_t stop = 0;
    uint8_t boundary = 0;
    uint8_t tsr = 0;
    uint8_t tpsr = 0;
    uint16_t tcnt = 0;
    uint16_t rcnt = 0;
    uint32_t rsar = 0;
    uint8_t rsr = 0;
    uint8_t rxcr = 0;
    uint8_t isr = 0;
    uint8_t dcfg = 0;
    uint8_t imr = 0;
    std::array<uint8_t, 6> phys{};
    uint8_t curpag = 0;
    std::array<uint8_t, 8> mult{};
    IRQ* irq = nullptr;
    NICState* nic = nullptr;
    NICConfig c;
    std::array<uint8_t, NE2000_MEM_SIZE> mem{};
};

/// The register window, the data port and the reset port, over `s`, `size` bytes long and owned by `owner`.
void ne2000_setup_io(NE2000State* s, Object* owner, unsigned size);
/// The chip reset: raises the reset status and rebuilds the address PROM from the configured MAC.
void ne2000_reset(NE2000State* s);
/// A received frame, for the wrapper's net client.
ssize_t ne2000_receive(NetClientState* nc, const uint8_t* buf, size_t size);

extern const NetClientInfo net_ne2000_info;
extern const VMStateDescription vmstate_ne2000;

}  // namespace zova
