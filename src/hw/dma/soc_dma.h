// A small engine for SoC DMA controllers that transfer in bursts on a timer: it spreads the controller's clock
// over the channels with a request, and moves bytes itself between registered RAM and device FIFOs, calling
// the controller's own routine otherwise. The controller owns it. Big lock.

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/async/timer.h"
#include "base/util/callback.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct SocDma;
struct SocDmaChannel;

/// Moves `len` bytes between a device FIFO and `buf`.
using SocDmaIoFn = Callback<void(uint8_t* buf, int len)>;
/// A transfer routine, or the controller's set-up before each transfer.
using SocDmaChannelFn = Callback<void(SocDmaChannel* ch)>;

enum SocDmaAccessType { soc_dma_access_const = 0, soc_dma_access_linear = 1, soc_dma_access_other = 2 };
enum SocDmaPortType { soc_dma_port_mem = 0, soc_dma_port_fifo = 1, soc_dma_port_other = 2 };

struct SocDmaChannel {
    SocDma* dma = nullptr;
    int num = 0;
    Timer timer;
    int enable = 0;
    int update = 0;
    /// Set by the controller's set-up routine before each transfer.
    int bytes = 0;
    /// Port 0 is the source, port 1 the destination.
    SocDmaAccessType type[2] = {};
    hwaddr vaddr[2] = {};
    uint8_t* paddr[2] = {};
    uint8_t* paddr_end[2] = {};  ///< The end of the RAM that a memory port resolved to.
    SocDmaIoFn io_fn[2] = {};
    int running = 0;
    /// The engine's own copy for the ports as resolved, or the controller's routine.
    SocDmaChannelFn transfer_fn;
};

struct SocDmaPortEntry {
    SocDmaPortType type = soc_dma_port_other;
    hwaddr addr = 0;
    struct {
        uint8_t* base = nullptr;
        uint64_t size = 0;
    } mem;
    struct {
        SocDmaIoFn fn;
        int out = 0;
    } fifo;
};

struct SocDma {
    uint64_t drqbmp = 0;
    int64_t freq = 0;
    /// The controller's routines, made with its own state; a channel is known to it by its `num`.
    SocDmaChannelFn transfer_fn;
    SocDmaChannelFn setup_fn;
    std::unique_ptr<SocDmaChannel[]> ch;

    int chnum = 0;
    uint64_t ch_enable_mask = 0;
    int64_t channel_freq = 0;
    int enabled_count = 0;
    std::vector<SocDmaPortEntry> memmap;
};

std::unique_ptr<SocDma> soc_dma_new(int n);
void soc_dma_clear(SocDma* dma);
/// A range that overlaps registered RAM or covers a FIFO ends the program.
void soc_dma_port_add_mem(SocDma* dma, uint8_t* phys_base, hwaddr virt_base, uint64_t size);
/// `out` is 0 for a source, 1 for a destination; a collision ends the program.
void soc_dma_port_add_fifo(SocDma* dma, hwaddr virt_base, SocDmaIoFn fn, int out);
void soc_dma_request(SocDmaChannel* ch, int level);
/// Resolves the ports again after the controller changed the addresses or access types.
void soc_dma_channel_refresh(SocDmaChannel* ch);
/// For setup_fn, once it has set bytes and before it relies on update: a fast path whose RAM ports cannot hold
/// the whole transfer gives the channel back to the controller's routine, and update becomes 0.
void soc_dma_channel_check_bytes(SocDmaChannel* ch);

}  // namespace zova
