// The map changes that a device's DMA may set off within one pass of its work.

#pragma once

#include <cstdint>

#include "machine/memory/memory_region.h"

namespace zova {

/// Counts the renderings of the memory map since one pass of a device's work began: one register write, one
/// timer or bottom half. A transfer whose every word lands in a device that changes the map (a flash switching its
/// mode) would otherwise hold the machine for minutes; a device whose budget is spent stops where it is and goes
/// on from its timer or bottom half, as a slow target holds up a real engine. Moves within RAM never spend it.
class MemoryMapBudget {
public:
    static constexpr uint64_t DEFAULT_CHANGES = 256;

    explicit MemoryMapBudget(uint64_t changes = DEFAULT_CHANGES) : start_(memory_map_generation()), changes_(changes) {}

    bool spent() const { return memory_map_generation() - start_ >= changes_; }

private:
    uint64_t start_;
    uint64_t changes_;
};

}  // namespace zova
