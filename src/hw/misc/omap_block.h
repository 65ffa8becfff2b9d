// How the plain records of the OMAP blocks are owned. The SoC, a board or a test holds each through a
// `std::unique_ptr` whose deleter is the block's free function; that takes back what the block registered and
// retires its regions. Big lock.

#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "base/async/rcu.h"
#include "machine/memory/memory_region.h"

namespace zova {

/// The deleter that calls `Free`, a block's free function.
template <auto Free>
struct OmapBlockFree {
    template <class T>
    void operator()(T* block) const {
        Free(block);
    }
};

/// Takes the regions of `block` out of the memory tree now. After a grace period, when no flat view can reach them
/// any more, releases them and deletes the record.
template <class T>
void omap_block_retire(T* block, std::initializer_list<MemoryRegion*> regions) {
    std::vector<MemoryRegion*> owned(regions);
    for (MemoryRegion* mr : owned) {
        if (mr->klass && mr->container) {
            memory_region_del_subregion(mr->container, mr);
        }
    }
    call_rcu([block, owned = std::move(owned)] {
        for (MemoryRegion* mr : owned) {
            memory_region_release(mr);
        }
        delete block;
    });
}

}  // namespace zova
