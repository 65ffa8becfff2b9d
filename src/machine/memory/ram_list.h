// What the files that make RAM blocks share with the one that keeps their list.

#pragma once

#include <memory>
#include <optional>

#include "machine/memory/ram_block.h"

namespace zova {

/// The size in whole pages of `page_size`, or nothing, with an error, when no block could be that large.
std::optional<uint64_t> ram_size_round_up(uint64_t size, uint64_t page_size, const MemoryRegion* mr, Error** errp);

/// Gives a block its RAM addresses, and anonymous memory unless it has some, and publishes it.
RAMBlock* ram_block_add(std::unique_ptr<RAMBlock> block, Error** errp);

// What the machine's "mem-merge" and "dump-guest-core" options ask of fresh memory.
void ram_advise_mergeable(void* host, size_t length);
void ram_advise_dump(void* host, size_t length);

}  // namespace zova
