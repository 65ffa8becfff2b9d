// Dirty bitmaps of block nodes moving with a migration, as the live section "dirty-bitmap": announced at set-up,
// their bits sent while the source guest is stopped, created and filled on the destination and enabled when its
// guest starts.

#pragma once

#include <optional>
#include <vector>

namespace zova {

struct BitmapMigrationNodeAlias;
struct Error;

/// Registers the section; once, at start-up.
void dirty_bitmap_migration_init();
/// Right before the destination guest starts: enables the bitmaps that were enabled on the source.
void dirty_bitmap_mig_before_vm_start();
/// A load failed: deletes every bitmap that did not arrive whole.
void dirty_bitmap_mig_cancel_incoming();
/// Releases what the source holds.
void dirty_bitmap_mig_cancel_outgoing();
/// Whether a block-bitmap-mapping is valid in both directions.
bool dirty_bitmap_check_alias_map(const std::vector<BitmapMigrationNodeAlias>& mapping, Error** errp);

}  // namespace zova
