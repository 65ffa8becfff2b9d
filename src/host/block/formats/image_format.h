// What the image-format drivers other than zcow2 share: the migration blocker that a format without
// migration support registers while a node is open, the limits and reopen check of the simple formats,
// and the creation of an image from an option set through the schema-based creation.

#pragma once

#include <optional>

#include <span>

#include "base/util/callback.h"
#include "base/zobject/flat_dict.h"
#include "host/block/core/block_int.h"
#include "schema/block_create.h"

namespace zova {

struct BlockBackend;

/// Registers "The <format> format used by node '<name>' does not support live migration" and keeps it in
/// `*blocker`: 0, or a negative errno with `*blocker` left empty. `format` is the driver's name unless
/// given. Main thread.
int image_format_block_migration(BlockNode* bs, Error** blocker, Error** errp, const char* format = nullptr);
/// Removes and frees what image_format_block_migration() registered; nothing when `*blocker` is empty.
void image_format_unblock_migration(Error** blocker);

/// The length that the driver's open set in `total_sectors`, for drivers whose disk size is in the header
/// rather than the file's length; -EFBIG for a count whose bytes a signed 64-bit length cannot hold.
int64_t image_format_getlength(BlockNode* bs);

/// Whether a table whose place and size come from the image's header lies within the image file: 0 when its
/// `bytes` bytes at `offset` end at or before the file's end, -EIO when they would end past it (a damaged image,
/// which fails as a failed read of the table does, before the table is allocated and read), or the negative errno
/// of the file's length.
int image_format_check_table(BdrvChild* file, uint64_t offset, uint64_t bytes);

/// The reopen check of a format that keeps nothing that a reopen would change: every reopen is accepted.
int image_format_reopen_prepare(BlockReopenState* state, BlockReopenQueue* queue, Error** errp);

/// Creation from an option set: the options of `group` become a dictionary (with `renames` applied; a
/// clash of two spellings is -EINVAL), the file is created with its protocol driver and opened read-write
/// and resizable as a protocol node (failure -EIO), and the schema record for `driver`, with "file" naming
/// that node, is read from the dictionary into `*create` (failure -EINVAL). `adjust` may change the
/// dictionary before it is read. On success `*file` holds the node.
int image_format_create_options(const char* driver, const char* filename, ZovaOpts* opts, const ZovaOptsGroup* group,
                                std::span<const ZDictRename> renames, Callback<void(ZDict*)> adjust,
                                std::optional<BlockdevCreateOptions>* create, Ref<BlockNode>* file, Error** errp);

/// A backend that writes a new image: it takes write and resize on `bs`, shares everything and may write
/// beyond the end of the file. Null with -EPERM's error on failure.
BlockBackend* image_format_create_backend(BlockNode* bs, Error** errp);
/// Opens the file that `file` names and makes the backend that writes the new image into it, in `*blk`. 0, or
/// -EIO when the file does not open and -EPERM when the backend cannot take it, with the error set.
int image_format_create_open(const BlockdevRef& file, BlockBackend** blk, Error** errp);

}  // namespace zova
