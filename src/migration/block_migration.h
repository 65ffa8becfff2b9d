// Block migration: the contents of every writable disk travel in the live section "block", so that source and
// destination need no shared storage. The figures below are for query-migrate; any thread may ask.

#pragma once

#include <cstdint>

namespace zova {

/// Registers the section; once, at start-up.
void blk_mig_init();
bool blk_mig_active();
/// Active, and some disk has not been read once yet.
bool blk_mig_bulk_active();
uint64_t blk_mig_bytes_transferred();
uint64_t blk_mig_bytes_remaining();
uint64_t blk_mig_bytes_total();

}  // namespace zova
