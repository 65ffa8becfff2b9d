// The TPM physical-presence memory and its memory-clear request.

#include "hw/tpm/tpm_ppi.h"

#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_listener.h"
#include "machine/memory/ram_discard_manager.h"

namespace zova {
namespace {

// At a TPM reset, a request bit that the guest left in the shared page decides whether guest RAM
// is wiped. A short-lived memory listener first gathers the RAM blocks into a list, and the wipe
// then works from that list alone.
ZOVA_TRACE_EVENT(tpm_ppi_memset, "memset: %p %zu");

struct RamBlockToClear {
    MemoryRegion* mr;
    hwaddr offset;  ///< In the region.
    uint64_t size;
};

/// Gathers the guest RAM of the system address space; device memory and non-volatile memory are not RAM.
struct RamCollector {
    // Must stay the first member: ram_collector_region_add() casts the listener's address back to
    // the collector.
    MemoryListener listener;
    std::vector<RamBlockToClear> blocks;
};

void ram_collector_add(RamCollector* c, const MemoryRegionSection& section) {
    c->blocks.push_back({section.mr, section.offset_within_region, uint64_t(section.size)});
}

void ram_collector_region_add(MemoryListener* listener, const MemoryRegionSection& section) {
    auto* c = reinterpret_cast<RamCollector*>(listener);
    if (!memory_region_is_ram(section.mr) || memory_region_is_device_ram(section.mr) || section.mr->nonvolatile ||
        section.nonvolatile) {
        return;
    }
    // Parts of such a region may be discarded, so only the populated ones are gathered and the
    // wipe leaves the rest untouched.
    if (section.mr->rdm) {
        ram_discard_manager_replay_populated(section.mr->rdm, section, [c](const MemoryRegionSection& part) {
            ram_collector_add(c, part);
            return 0;
        });
        return;
    }
    ram_collector_add(c, section);
}

}  // namespace

void tpm_ppi_init(TPMPPI* tpmppi, MemoryRegion* m, hwaddr addr, Object* obj) {
    const size_t page = zova_real_host_page_size();
    // Rounded up to whole host pages: with 4096-byte pages, 0x400 becomes 4096, though the region
    // still exposes only 0x400.
    const size_t size = (TPM_PPI_ADDR_SIZE + page - 1) / page * page;
    tpmppi->buf.reset(static_cast<uint8_t*>(zova_memalign(page, size)));
    // Aligned allocations come uninitialised; zeroing keeps the request bit clear until the guest
    // sets it.
    memset(tpmppi->buf.get(), 0, size);
    memory_region_init_ram_device_ptr(&tpmppi->ram, obj, "tpm-ppi", TPM_PPI_ADDR_SIZE, tpmppi->buf.get());
    vmstate_register_ram_region(&tpmppi->ram, obj);
    memory_region_attach_subregion(m, addr, &tpmppi->ram);
}

void tpm_ppi_reset_memory(TPMPPI* tpmppi) {
    if (!tpmppi->buf || !(tpmppi->buf[TPM_PPI_MOVV_OFFSET] & 1)) {
        return;
    }
    RamCollector collector{.listener = {.region_add = ram_collector_region_add, .name = "tpm-ppi"}};
    // Registering replays the existing regions through region_add, so the list is complete before
    // the listener is removed.
    memory_listener_register(&collector.listener, &system_address_space);
    memory_listener_remove(&collector.listener);
    for (const RamBlockToClear& block : collector.blocks) {
        uint8_t* host = memory_region_get_ram_ptr(block.mr) + block.offset;
        trace_tpm_ppi_memset(static_cast<void*>(host), size_t(block.size));
        memset(host, 0, block.size);
        // The memset bypasses dirty tracking, so migration would otherwise miss the cleared pages.
        memory_region_set_dirty(block.mr, block.offset, block.size);
    }
}

}  // namespace zova
