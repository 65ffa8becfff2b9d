// What the tests of the SoC DMA controllers share: the SoC device fixture with a block of guest RAM that the
// controller moves data in, and helpers to fill and inspect it.

#pragma once

#include <cstring>
#include <memory>

#include "base/async/rcu.h"
#include "base/zom/property.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/support/host_ram.h"

namespace zova {

class SocDmaTest : public SocTimerTest {
protected:
    static constexpr uint64_t RAM_SIZE = 0x100000;

    SocDmaTest() : host_ram(RAM_SIZE), ram(host_ram.data()) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_ptr(&ram_region, nullptr, "dma-test-ram", RAM_SIZE, ram);
    }
    // The controller goes first, and with it its links to the RAM; the views of an address space hold the RAM
    // until a grace period ends, which the drop waits for.
    ~SocDmaTest() override {
        drop_device();
        rcu_drain_callbacks();
        object_unparent(&ram_region);
    }

    void poke32(uint64_t addr, uint32_t value) { std::memcpy(ram + addr, &value, 4); }
    uint32_t peek32(uint64_t addr) const {
        uint32_t value;
        std::memcpy(&value, ram + addr, 4);
        return value;
    }
    /// Fills `words` words from `addr` with a pattern that names each word's address.
    void pattern(uint64_t addr, unsigned words) {
        for (unsigned i = 0; i < words; i++) {
            poke32(addr + 4 * i, 0xa5000000u | uint32_t(addr + 4 * i));
        }
    }

    HostRam host_ram;
    uint8_t* ram;
    MemoryRegion ram_region;
};

}  // namespace zova
