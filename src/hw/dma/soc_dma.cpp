// The SoC DMA engine: channel timers paced by the controller's clock shared among the channels that request,
// and fast paths between registered RAM and device FIFOs.

#include "hw/dma/soc_dma.h"
#include "base/util/error_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zova {
namespace {

/// The shared bounce buffer of FIFO-to-FIFO transfers.
std::vector<uint8_t>& fifo_buffer() {
    // Allocated on first use and never freed, so no destructor runs on it at exit. All controllers
    // share it, and its contents last only for one transfer.
    static std::vector<uint8_t>* buffer = new std::vector<uint8_t>;
    return *buffer;
}

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

void transfer_mem2mem(SocDmaChannel* ch) {
    // A guest may point both ends into the same memory, overlapping.
    memmove(ch->paddr[1], ch->paddr[0], size_t(ch->bytes));
    // The pointers move on with each transfer, so the next one continues where this one ended.
    ch->paddr[0] += ch->bytes;
    ch->paddr[1] += ch->bytes;
}

// The destination's handler takes the bytes straight from RAM, with no copy in between. Only the
// RAM side advances; the FIFO has a fixed address.
void transfer_mem2fifo(SocDmaChannel* ch) {
    ch->io_fn[1](ch->paddr[0], ch->bytes);
    ch->paddr[0] += ch->bytes;
}

void transfer_fifo2mem(SocDmaChannel* ch) {
    ch->io_fn[0](ch->paddr[1], ch->bytes);
    ch->paddr[1] += ch->bytes;
}

void transfer_fifo2fifo(SocDmaChannel* ch) {
    std::vector<uint8_t>& buf = fifo_buffer();
    if (buf.size() < size_t(ch->bytes)) {
        buf.resize(size_t(ch->bytes));
    }
    // The source handler fills the buffer before the destination handler empties it. The buffer
    // only grows between transfers, to the largest count seen.
    ch->io_fn[0](buf.data(), ch->bytes);
    ch->io_fn[1](buf.data(), ch->bytes);
}

/// The entry at or below the address.
size_t soc_dma_lookup(SocDma* dma, hwaddr addr) {
    // Needs memmap in ascending address order. It returns 0 for an empty map and also when every
    // entry lies above the address, so callers test for an empty map first and check the entry
    // they get.
    size_t lo = 0;
    size_t hi = dma->memmap.size();
    while (hi > 1) {
        hi /= 2;
        if (dma->memmap[lo + hi].addr <= addr) {
            lo += hi;
        }
    }
    return lo;
}

// Classifies one port of a channel by its guest address. On success it also fills in what the fast
// path uses: io_fn for a FIFO, paddr and paddr_end for RAM.
SocDmaPortType soc_dma_ch_update_type(SocDmaChannel* ch, int port) {
    SocDma* dma = ch->dma;
    if (dma->memmap.empty()) {
        return soc_dma_port_other;
    }
    size_t i = soc_dma_lookup(dma, ch->vaddr[port]);
    const SocDmaPortEntry* entry = &dma->memmap[i];
    if (entry->type == soc_dma_port_fifo) {
        // An input and an output FIFO may share one address, so entries for the other direction
        // are stepped over.
        while (i < dma->memmap.size() && dma->memmap[i].type == soc_dma_port_fifo && dma->memmap[i].fifo.out != port) {
            i++;
        }
        if (i >= dma->memmap.size()) {
            return soc_dma_port_other;
        }
        entry = &dma->memmap[i];
        // The walk may have moved on to a different address or to RAM, so the entry is checked in
        // full. A FIFO port must also stay at a constant address.
        if (entry->type != soc_dma_port_fifo || entry->addr != ch->vaddr[port] || entry->fifo.out != port ||
            ch->type[port] != soc_dma_access_const) {
            return soc_dma_port_other;
        }
        ch->io_fn[port] = entry->fifo.fn;
        return soc_dma_port_fifo;
    }
    if (entry->type == soc_dma_port_mem) {
        if (entry->addr > ch->vaddr[port] || entry->addr + entry->mem.size <= ch->vaddr[port]) {
            return soc_dma_port_other;
        }
        // RAM is copied in bulk only when the port walks it linearly: a constant address repeats one element,
        // which the controller's own routine does.
        if (ch->type[port] != soc_dma_access_linear) {
            return soc_dma_port_other;
        }
        // For RAM mapped at 0x10000000 with size 0x8000, address 0x10001000 gives base + 0x1000,
        // and paddr_end, one past the last byte, leaves room for 0x7000 bytes.
        ch->paddr[port] = entry->mem.base + (ch->vaddr[port] - entry->addr);
        ch->paddr_end[port] = entry->mem.base + entry->mem.size;
        return soc_dma_port_mem;
    }
    return soc_dma_port_other;
}

void soc_dma_ch_schedule(SocDmaChannel* ch, int64_t delay_ns) { timer_arm_ns(&ch->timer, now_ns() + delay_ns); }

/// How long a transfer of `bytes` takes at the channel's share of the clock; a stopped clock paces at one
/// byte per nanosecond rather than dividing by zero.
int64_t soc_dma_delay(const SocDma* dma, int64_t bytes) {
    // The division rounds down: at a share of 4, 64 bytes take 16 ns and 3 bytes take 0, which is
    // why soc_dma_run_channel enforces a minimum.
    return dma->channel_freq > 0 ? bytes / dma->channel_freq : bytes;
}

bool soc_dma_fast_path_fits(const SocDmaChannel* ch) {
    // The chosen transfer function tells which ends are RAM. Only those have a limit to check, so
    // the controller's own routine always passes.
    const bool src_mem =
        ch->transfer_fn == SocDmaChannelFn(transfer_mem2mem) || ch->transfer_fn == SocDmaChannelFn(transfer_mem2fifo);
    const bool dst_mem =
        ch->transfer_fn == SocDmaChannelFn(transfer_mem2mem) || ch->transfer_fn == SocDmaChannelFn(transfer_fifo2mem);
    const auto fits = [ch](int port) {
        return ch->bytes >= 0 && size_t(ch->paddr_end[port] - ch->paddr[port]) >= size_t(ch->bytes);
    };
    return (!src_mem || fits(0)) && (!dst_mem || fits(1));
}

// Does one transfer and arms the timer for the next while the channel stays enabled. It is both
// the timer's callback and the direct start from soc_dma_request.
void soc_dma_run_channel(SocDmaChannel* ch) {
    SocDma* dma = ch->dma;
    // While this is set, soc_dma_request arms the timer instead of calling back into this
    // function.
    ch->running = 1;
    // Runs before the check below, so that a count or transfer function it sets is the one
    // checked.
    dma->setup_fn(ch);
    // A controller that did not check the count itself: what would run past the RAM is not moved at all.
    if (ch->transfer_fn && !soc_dma_fast_path_fits(ch)) {
        ch->bytes = 0;
    }
    // A channel whose ports were never resolved goes through the controller's routine.
    (ch->transfer_fn ? ch->transfer_fn : dma->transfer_fn)(ch);
    ch->running = 0;
    // Tested after the transfer, since a handler may have disabled the channel meanwhile.
    if (ch->enable) {
        // Never re-armed for the same instant: a transfer of nothing still waits a nanosecond.
        soc_dma_ch_schedule(ch, std::max<int64_t>(soc_dma_delay(dma, ch->bytes), 1));
    }
    // Cleared only now, because the delay above is worked out from it.
    ch->bytes = 0;
}

[[noreturn]] void collision(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Overlapping registrations end the program rather than leave an address with two meanings.
void collision(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    error_vprint_fmt(format, ap);
    va_end(ap);
    error_print_fmt("\n");
    exit(-1);
}

}  // namespace

// Picks the transfer function from the two port types. A fast path needs both ends resolved;
// otherwise the controller's routine is used and `update` is 0. Addresses or access types changed
// afterwards take effect only when this is called again.
void soc_dma_channel_refresh(SocDmaChannel* ch) {
    const SocDmaPortType src = soc_dma_ch_update_type(ch, 0);
    if (src == soc_dma_port_other) {
        ch->update = 0;
        ch->transfer_fn = ch->dma->transfer_fn;
        return;
    }
    const SocDmaPortType dst = soc_dma_ch_update_type(ch, 1);
    if (src == soc_dma_port_mem && dst == soc_dma_port_mem) {
        ch->transfer_fn = transfer_mem2mem;
    } else if (src == soc_dma_port_mem && dst == soc_dma_port_fifo) {
        ch->transfer_fn = transfer_mem2fifo;
    } else if (src == soc_dma_port_fifo && dst == soc_dma_port_mem) {
        ch->transfer_fn = transfer_fifo2mem;
    } else if (src == soc_dma_port_fifo && dst == soc_dma_port_fifo) {
        ch->transfer_fn = transfer_fifo2fifo;
    } else {
        ch->transfer_fn = ch->dma->transfer_fn;
    }
    ch->update = (dst != soc_dma_port_other);
}

// Lets a controller hand a count that would run past RAM to its own routine. Without this call
// soc_dma_run_channel moves nothing for such a count. It needs bytes and the resolved pointers to
// be current.
void soc_dma_channel_check_bytes(SocDmaChannel* ch) {
    if (ch->transfer_fn && ch->transfer_fn != ch->dma->transfer_fn && !soc_dma_fast_path_fits(ch)) {
        ch->transfer_fn = ch->dma->transfer_fn;
        ch->update = 0;
    }
}

// Turns a channel's request on or off. `level` must be 0 or 1, since the difference from `enable`
// is added to the count of enabled channels.
void soc_dma_request(SocDmaChannel* ch, int level) {
    SocDma* dma = ch->dma;
    dma->enabled_count += level - ch->enable;
    if (level) {
        dma->ch_enable_mask |= 1ull << ch->num;
    } else {
        dma->ch_enable_mask &= ~(1ull << ch->num);
    }
    if (level == ch->enable) {
        return;
    }
    // The clock is split evenly: a freq of 12 with three channels enabled gives each 4. With none
    // enabled the old share stays, which avoids a division by zero. Timers already armed keep
    // their deadlines.
    if (dma->enabled_count) {
        dma->channel_freq = dma->freq / dma->enabled_count;
    }
    ch->enable = level;
    if (!ch->enable) {
        timer_cancel(&ch->timer);
    } else if (!ch->running) {
        soc_dma_run_channel(ch);
    } else {
        soc_dma_ch_schedule(ch, soc_dma_delay(dma, 1));
    }
}

// Resets only the shared bookkeeping, not each channel's `enable` or timer. The caller must bring
// those in line, or a later disable would take the count from 0 to -1.
void soc_dma_clear(SocDma* dma) {
    dma->drqbmp = 0;
    dma->ch_enable_mask = 0;
    dma->enabled_count = 0;
}

// Builds the controller with n idle channels. Its setup_fn is called on every transfer, so the
// caller must have set it before the first request.
std::unique_ptr<SocDma> soc_dma_new(int n) {
    auto dma = std::make_unique<SocDma>();
    dma->chnum = n;
    dma->ch = std::make_unique<SocDmaChannel[]>(size_t(n));
    for (int i = 0; i < n; i++) {
        SocDmaChannel* ch = &dma->ch[size_t(i)];
        // Channels and their timers hold plain pointers into these allocations. Moving the
        // returned unique_ptr is harmless, but the channel array must not be reallocated.
        ch->dma = dma.get();
        ch->num = i;
        timer_setup(&ch->timer, ZovaClockType::Virtual, SCALE_NS, {soc_dma_run_channel, ch});
    }
    soc_dma_clear(dma.get());
    fifo_buffer().clear();
    return dma;
}

void soc_dma_port_add_fifo(SocDma* dma, hwaddr virt_base, SocDmaIoFn fn, int out) {
    size_t i = 0;
    if (!dma->memmap.empty()) {
        i = soc_dma_lookup(dma, virt_base);
        const SocDmaPortEntry& entry = dma->memmap[i];
        if (entry.type == soc_dma_port_mem) {
            if (entry.addr <= virt_base && entry.addr + entry.mem.size > virt_base) {
                collision("%s: FIFO at %lx collides with RAM region at %lx-%lx", "soc_dma_port_add_fifo",
                          uint64_t(virt_base), uint64_t(entry.addr), uint64_t(entry.addr + (entry.mem.size - 1)));
            }
        }
        if (entry.addr <= virt_base) {
            for (size_t j = i; j < dma->memmap.size() && dma->memmap[j].addr == virt_base; j++) {
                if (dma->memmap[j].type == soc_dma_port_fifo && dma->memmap[j].fifo.out == out) {
                    collision("%s: FIFO at %lx collides FIFO at %lx", "soc_dma_port_add_fifo", uint64_t(virt_base),
                              uint64_t(dma->memmap[j].addr));
                }
            }
            // Steps past every entry at or below the new address, so the insert keeps the map
            // sorted: adding 0x2000 to 0x1000, 0x2000, 0x2000 goes in at index 3.
            i++;
            while (i < dma->memmap.size() && dma->memmap[i].addr <= virt_base) {
                i++;
            }
        }
    }
    SocDmaPortEntry entry;
    entry.type = soc_dma_port_fifo;
    entry.addr = virt_base;
    entry.fifo.fn = fn;
    entry.fifo.out = out;
    dma->memmap.insert(dma->memmap.begin() + ptrdiff_t(i), entry);
}

void soc_dma_port_add_mem(SocDma* dma, uint8_t* phys_base, hwaddr virt_base, uint64_t size) {
    size_t i = 0;
    if (!dma->memmap.empty()) {
        i = soc_dma_lookup(dma, virt_base);
        const SocDmaPortEntry& entry = dma->memmap[i];
        if (entry.type == soc_dma_port_mem) {
            // Ranges are half open, and either start lying inside the other range is an overlap.
            // RAM at 0x1000 of size 0x1000 collides with a new region at 0x1800, but not with one
            // at 0x2000.
            if ((entry.addr >= virt_base && entry.addr < virt_base + size) ||
                (entry.addr <= virt_base && entry.addr + entry.mem.size > virt_base)) {
                collision("%s: RAM at %lx-%lx collides with RAM region at %lx-%lx", "soc_dma_port_add_mem",
                          uint64_t(virt_base), uint64_t(virt_base + size - 1), uint64_t(entry.addr),
                          uint64_t(entry.addr + entry.mem.size - 1));
            }
        } else if (entry.addr >= virt_base && entry.addr < virt_base + size) {
            collision("%s: RAM at %lx-%lx collides with FIFO at %lx", "soc_dma_port_add_mem", uint64_t(virt_base),
                      uint64_t(virt_base + size - 1), uint64_t(entry.addr));
        }
        // A following entry may start inside the new range too.
        if (i + 1 < dma->memmap.size()) {
            const SocDmaPortEntry& next = dma->memmap[i + 1];
            if (next.addr >= virt_base && next.addr < virt_base + size) {
                if (next.type == soc_dma_port_mem) {
                    collision("%s: RAM at %lx-%lx collides with RAM region at %lx-%lx", "soc_dma_port_add_mem",
                              uint64_t(virt_base), uint64_t(virt_base + size - 1), uint64_t(next.addr),
                              uint64_t(next.addr + next.mem.size - 1));
                }
                collision("%s: RAM at %lx-%lx collides with FIFO at %lx", "soc_dma_port_add_mem", uint64_t(virt_base),
                          uint64_t(virt_base + size - 1), uint64_t(next.addr));
            }
        }
        // The new region goes after an entry at or below it, and before one that lies above.
        if (entry.addr <= virt_base) {
            i++;
        }
    }
    SocDmaPortEntry entry;
    entry.type = soc_dma_port_mem;
    entry.addr = virt_base;
    // The pointer is kept as it is, so the memory must stay in place for as long as the controller
    // may copy through it.
    entry.mem.base = phys_base;
    entry.mem.size = size;
    dma->memmap.insert(dma->memmap.begin() + ptrdiff_t(i), entry);
}

}  // namespace zova
