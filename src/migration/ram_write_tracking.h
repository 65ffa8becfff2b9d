// Write tracking of guest RAM for background snapshots: every writable block is write-protected through a
// userfault descriptor, so that a page is saved before the guest changes it. Start and stop run with the guest
// stopped; the migration thread polls the faults and lifts the protection page by page.

#pragma once

#include <cstdint>

namespace zova {

struct RAMBlock;

/// Whether the host kernel reports write-protect faults.
bool ram_write_tracking_supported();
/// Whether every writable block can be write-protected.
bool ram_write_tracking_usable();
/// Touches every page, so that the protection covers memory that exists. Guest stopped.
void ram_write_tracking_populate();
/// Protects every writable block. Returns 0, or -1 with everything as it was. Guest stopped.
int ram_write_tracking_start();
void ram_write_tracking_stop();

/// One pending write fault, without waiting: the block and the byte offset of its page.
bool ram_write_tracking_poll_fault(RAMBlock** block, uint64_t* offset);
/// Lifts the protection of a range that was saved, which wakes the guest's writer. Returns 0 or negative.
int ram_write_tracking_unprotect(RAMBlock* block, uint64_t offset, uint64_t length);

}  // namespace zova
