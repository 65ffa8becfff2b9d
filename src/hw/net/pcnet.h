// The core of the AMD PCnet (Lance family) controllers: the CSR and BCR files behind RAP, the initialisation
// block, the descriptor rings in the three software styles, the address PROM and the poll timer. A bus wrapper
// owns the core, gives it an interrupt line, DMA hooks and a NIC, and maps the regions that call
// hook<pcnet_ioport_read> and hook<pcnet_ioport_write>. Everything runs under the big lock.

#pragma once

#include <array>
#include <cstdint>

#include "base/async/timer.h"
#include "base/util/callback.h"
#include "host/net/net.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct VMStateDescription;

struct PCNetState {
    NICState* nic = nullptr;
    NICConfig conf;
    Timer poll_timer;
    int32_t rap = 0;
    int32_t isr = 0;
    int32_t lnkst = 0;
    uint32_t rdra = 0;
    uint32_t tdra = 0;
    std::array<uint8_t, 16> prom{};
    uint16_t csr[128] = {};
    uint16_t bcr[32] = {};
    int32_t xmit_pos = 0;
    uint64_t timer = 0;
    MemoryRegion mmio;
    std::array<uint8_t, 4096> buffer{};
    IRQ* irq = nullptr;
    /// Guest memory, as the bus reaches it; `bswap` is the chip's byte-swap mode, which a bus may ignore.
    Callback<void(uint64_t addr, uint8_t* buf, int len, int bswap)> phys_mem_read;
    Callback<void(uint64_t addr, const uint8_t* buf, int len, int bswap)> phys_mem_write;
    int32_t tx_busy = 0;
    int32_t looptest = 0;
};

/// Creates the poll timer and the NIC, builds the PROM and brings the link up. `owner` is the device.
void pcnet_common_init(PCNetState* s, Object* owner, const NetClientInfo* info);
void pcnet_common_cleanup(PCNetState* s);
/// The register ports and the PROM, for both of a wrapper's regions.
uint64_t pcnet_ioport_read(PCNetState* s, hwaddr addr, unsigned size);
void pcnet_ioport_write(PCNetState* s, hwaddr addr, uint64_t data, unsigned size);
/// The reset of the whole chip, BCRs included.
void pcnet_hard_reset(PCNetState* s);
ssize_t pcnet_receive(NetClientState* nc, const uint8_t* buf, size_t size);
void pcnet_set_link_status(NetClientState* nc);

extern const VMStateDescription vmstate_pcnet;

}  // namespace zova
