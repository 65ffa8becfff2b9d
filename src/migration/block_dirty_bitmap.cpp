// The "dirty-bitmap" section: named dirty bitmaps of block nodes announced at set-up and sent, in chunks of 1 KiB of
// serialized bits, while the source guest is stopped. Names travel only when they change from the last record, and
// block-bitmap-mapping can rename nodes and bitmaps on the way.

#include "migration/block_dirty_bitmap.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/big_lock.h"
#include "base/async/coroutine.h"
#include "base/async/mutex.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/strings.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "host/block/commands/blockdev.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/dirty_bitmap.h"
#include "machine/runstate/runstate.h"
#include "migration/migration.h"
#include "schema/migration.h"

namespace zova {
namespace {

// Registers the savevm handlers that carry dirty bitmaps from one machine to another. On the
// sending side, set-up lists the bitmaps, marks them busy and writes a START record for each; the
// bulk phase writes BITS records, and completion writes the rest followed by a COMPLETE record for
// each bitmap. On the receiving side, dirty_bitmap_load reads records until EOS and creates, fills
// and finishes the bitmaps. Both sides remember the last node and bitmap, so records must be read
// in the order they were written. dirty_bitmap_do_save_cleanup and cancel_incoming_locked undo the
// two sides.
ZOVA_TRACE_EVENT(dirty_bitmap_save_iterate, "in postcopy %d");
ZOVA_TRACE_EVENT(dirty_bitmap_save_complete_enter, "");
ZOVA_TRACE_EVENT(dirty_bitmap_save_complete_finish, "");
ZOVA_TRACE_EVENT(dirty_bitmap_save_pending, "pending %" PRIu64 " max: %" PRIu64);
ZOVA_TRACE_EVENT(send_bitmap_header_enter, "");
ZOVA_TRACE_EVENT(send_bitmap_bits,
                 "flags: 0x%x, start_sector: %" PRIu64 ", nr_sectors: %" PRIu32 ", data_size: %" PRIu64);
ZOVA_TRACE_EVENT(dirty_bitmap_load_enter, "");
ZOVA_TRACE_EVENT(dirty_bitmap_load_header, "flags 0x%x");
ZOVA_TRACE_EVENT(dirty_bitmap_load_bits_enter, "chunk %" PRIu64 " %" PRIu32);
ZOVA_TRACE_EVENT(dirty_bitmap_load_bits_zeroes, "");
ZOVA_TRACE_EVENT(dirty_bitmap_load_complete, "");
ZOVA_TRACE_EVENT(dirty_bitmap_load_success, "");

constexpr uint32_t CHUNK_SIZE = 1 << 10;  ///< Serialized bytes of bits in one record.
// Upper limit on the buffer size a stream may ask for, 10240 bytes. The sender's own chunks stay
// well below it: 1024 bytes of bits, a size that padding leaves unchanged.
constexpr uint64_t BITS_MAX_BUFFER = 10 * CHUNK_SIZE;
constexpr size_t SECTOR = 512;

// Bits of the byte that opens each record. START, COMPLETE and BITS say what to do, the two name
// bits say which strings follow, ZEROES qualifies BITS, and EOS ends the section. EXTRA_FLAGS
// means that the flags go on in further bytes, so it cannot serve as an ordinary flag.
enum : uint8_t {
    DIRTY_BITMAP_MIG_FLAG_EOS = 0x01,
    DIRTY_BITMAP_MIG_FLAG_ZEROES = 0x02,
    DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME = 0x04,
    DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME = 0x08,
    DIRTY_BITMAP_MIG_FLAG_START = 0x10,
    DIRTY_BITMAP_MIG_FLAG_COMPLETE = 0x20,
    DIRTY_BITMAP_MIG_FLAG_BITS = 0x40,
    DIRTY_BITMAP_MIG_EXTRA_FLAGS = 0x80,
};

// The reserved mask covers bits 3 to 7. Bit 2 (0x04) is in neither group, so a stream that sets it
// is accepted and the bit has no effect.
enum : uint8_t {
    DIRTY_BITMAP_MIG_START_FLAG_ENABLED = 0x01,
    DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT = 0x02,
    DIRTY_BITMAP_MIG_START_FLAG_RESERVED_MASK = 0xf8,
};

constexpr size_t MAX_NODE_NAME = 31;  ///< Longest node name, without the terminator.
constexpr size_t MAX_ALIAS = 255;

// Alias maps: node name (sending) or node alias (receiving) to the other name and the bitmaps' map.
struct AliasMapInnerNode {
    std::string string;
    // Keyed like the outer map, by bitmap name when sending and by bitmap alias when receiving.
    // The value is the whole mapping entry, so its transform stays at hand.
    std::map<std::string, BitmapMigrationBitmapAlias> subtree;
};
using AliasMap = std::map<std::string, AliasMapInnerNode>;

// Builds the map for one direction and returns null, with errp set, at the first entry that breaks
// a rule. For node 'n0' with alias 'disk', sending needs 'n0' -> 'disk' and receiving 'disk' ->
// 'n0'. Length limits are checked in both directions, but duplicates only among the keys: two
// nodes sharing one alias pass when sending and fail when receiving.
std::unique_ptr<AliasMap> construct_alias_map(const std::vector<BitmapMigrationNodeAlias>& mapping, bool name_to_alias,
                                              Error** errp) {
    auto map = std::make_unique<AliasMap>();
    for (const BitmapMigrationNodeAlias& node : mapping) {
        if (!id_wellformed(node.alias)) {
            error_set_msg(errp, "The node alias '%s' is not well-formed", node.alias.c_str());
            return nullptr;
        }
        if (node.alias.size() > MAX_ALIAS) {
            error_set_msg(errp, "The node alias '%s' is longer than %u bytes", node.alias.c_str(), unsigned(MAX_ALIAS));
            return nullptr;
        }
        if (node.node_name.size() > MAX_NODE_NAME) {
            error_set_msg(errp, "The node name '%s' is longer than %zu bytes", node.node_name.c_str(), MAX_NODE_NAME);
            return nullptr;
        }
        const std::string& key = name_to_alias ? node.node_name : node.alias;
        if (map->count(key)) {
            if (name_to_alias) {
                error_set_msg(errp, "The node name '%s' is mapped twice", node.node_name.c_str());
            } else {
                error_set_msg(errp, "The node alias '%s' is used twice", node.alias.c_str());
            }
            return nullptr;
        }
        AliasMapInnerNode inner{.string = name_to_alias ? node.alias : node.node_name, .subtree = {}};
        for (const BitmapMigrationBitmapAlias& bitmap : node.bitmaps) {
            if (bitmap.alias.size() > MAX_ALIAS) {
                error_set_msg(errp, "The bitmap alias '%s' is longer than %u bytes", bitmap.alias.c_str(),
                              unsigned(MAX_ALIAS));
                return nullptr;
            }
            if (bitmap.name.size() > BDRV_BITMAP_MAX_NAME_SIZE) {
                error_set_msg(errp, "The bitmap name '%s' is longer than %d bytes", bitmap.name.c_str(),
                              int(BDRV_BITMAP_MAX_NAME_SIZE));
                return nullptr;
            }
            const std::string& bitmap_key = name_to_alias ? bitmap.name : bitmap.alias;
            if (inner.subtree.count(bitmap_key)) {
                if (name_to_alias) {
                    error_set_msg(errp, "The bitmap '%s'/'%s' is mapped twice", node.node_name.c_str(),
                                  bitmap.name.c_str());
                } else {
                    error_set_msg(errp, "The bitmap alias '%s'/'%s' is used twice", node.alias.c_str(),
                                  bitmap.alias.c_str());
                }
                return nullptr;
            }
            inner.subtree.emplace(bitmap_key, bitmap);
        }
        map->emplace(key, std::move(inner));
    }
    return map;
}

// Unset and empty differ: without a mapping the real names are used, while an empty one yields an
// empty map, in which no node is found and no bitmap is sent.
const std::optional<std::vector<BitmapMigrationNodeAlias>>& block_bitmap_mapping() {
    return migrate_get_current()->parameters.block_bitmap_mapping;
}

// Sending.

struct SaveBitmapState {
    BlockNode* bs = nullptr;  ///< Referenced.
    std::string node_alias;
    std::string bitmap_alias;
    BdrvDirtyBitmap* bitmap = nullptr;
    uint64_t total_sectors = 0;
    uint64_t sectors_per_chunk = 0;
    uint8_t flags = 0;  ///< The start flags.
    // First sector not yet sent; it moves from 0 to total_sectors, the node's length at set-up.
    uint64_t cur_sector = 0;
    bool bulk_completed = false;
};

// prev_bs and prev_bitmap mirror what the receiver remembers from the last record. They are only
// compared, never followed, so they may outlive what they point to.
struct DBMSaveState {
    std::vector<std::unique_ptr<SaveBitmapState>> dbms_list;
    BlockNode* prev_bs = nullptr;
    BdrvDirtyBitmap* prev_bitmap = nullptr;
    bool bulk_completed = false;
    bool no_bitmaps = false;
};

// Receiving.

struct LoadBitmapState {
    BlockNode* bs = nullptr;
    BdrvDirtyBitmap* bitmap = nullptr;
    bool migrated = false;
    // From the START flags. The bitmap itself is created disabled, so this is what
    // dirty_bitmap_mig_before_vm_start goes by.
    bool enabled = false;
};

// The stream's current position: names, node and bitmap stay in force for records that leave them
// out, also across calls of dirty_bitmap_load. Nothing here resets `cancelled` or
// `before_vm_start_handled` once they are set.
struct DBMLoadState {
    uint32_t flags = 0;
    std::string node_alias;
    std::string bitmap_alias;
    std::string bitmap_name;
    BlockNode* bs = nullptr;
    BdrvDirtyBitmap* bitmap = nullptr;
    const BitmapMigrationBitmapAlias* bmap_inner = nullptr;
    bool before_vm_start_handled = false;
    bool cancelled = false;
    /// Newest first.
    std::vector<LoadBitmapState> bitmaps;
    std::unique_ptr<AliasMap> alias_map;
    ZovaMutex lock;
};

struct DBMState {
    DBMSaveState save;
    DBMLoadState load;
};

// Created on first use and never destroyed, so handlers and threads still running at process exit
// do not find it gone.
DBMState& dbm_state() {
    static DBMState* const state = new DBMState;
    return *state;
}

// Starts each record with its flags and any names that changed. For bitmaps a and b of one node,
// the START of a has flags 0x10 | 0x08 | 0x04 = 0x1c and both names; the START of b has 0x14 and
// only the bitmap's. A COMPLETE for b straight after would be a bare 0x20. Writing the names is
// thus tied to updating prev_bs and prev_bitmap.
void send_bitmap_header(ZOVAFile* f, DBMSaveState* s, SaveBitmapState* dbms, uint8_t additional_flags) {
    BlockNode* bs = dbms->bs;
    BdrvDirtyBitmap* bitmap = dbms->bitmap;
    uint8_t flags = additional_flags;
    trace_send_bitmap_header_enter();
    if (bs != s->prev_bs) {
        s->prev_bs = bs;
        flags |= DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME;
    }
    if (bitmap != s->prev_bitmap) {
        s->prev_bitmap = bitmap;
        flags |= DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME;
    }
    zova_file_put_byte(f, flags);
    // Node first, then bitmap: dirty_bitmap_load_header reads them in this order and needs the
    // node to look up the bitmap.
    if (flags & DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME) {
        zova_put_counted_string(f, dbms->node_alias);
    }
    if (flags & DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME) {
        zova_put_counted_string(f, dbms->bitmap_alias);
    }
}

void send_bitmap_start(ZOVAFile* f, DBMSaveState* s, SaveBitmapState* dbms) {
    send_bitmap_header(f, s, dbms, DIRTY_BITMAP_MIG_FLAG_START);
    zova_file_put_be32(f, bdrv_dirty_bitmap_granularity(dbms->bitmap));
    zova_file_put_byte(f, dbms->flags);
}

void send_bitmap_complete(ZOVAFile* f, DBMSaveState* s, SaveBitmapState* dbms) {
    send_bitmap_header(f, s, dbms, DIRTY_BITMAP_MIG_FLAG_COMPLETE);
}

/// The buffer a range of bits takes, padded to 32 bytes as the receiver expects.
uint64_t padded_size(uint64_t size) { return (size + 31) & ~uint64_t{31}; }

void send_bitmap_bits(ZOVAFile* f, DBMSaveState* s, SaveBitmapState* dbms, uint64_t start_sector, uint32_t nr_sectors) {
    const uint64_t unaligned =
        bdrv_dirty_bitmap_serialization_size(dbms->bitmap, start_sector * SECTOR, uint64_t(nr_sectors) * SECTOR);
    // For example, 1000 bytes of bits become 1024, 1024 stay as they are, and 33 become 64. The
    // receiver's size check relies on this padding being under 32 bytes.
    const uint64_t buf_size = padded_size(unaligned);
    std::vector<uint8_t> buf(buf_size, 0);
    bdrv_dirty_bitmap_serialize_part(dbms->bitmap, buf, start_sector * SECTOR, uint64_t(nr_sectors) * SECTOR);
    // The padding starts out zero, so it cannot make an empty chunk look as if it had bits. A zero
    // chunk is sent as just its range, without size or data.
    const bool zeroes = std::all_of(buf.begin(), buf.end(), [](uint8_t byte) { return byte == 0; });
    uint8_t flags = DIRTY_BITMAP_MIG_FLAG_BITS;
    if (zeroes) {
        flags |= DIRTY_BITMAP_MIG_FLAG_ZEROES;
    }
    trace_send_bitmap_bits(flags, start_sector, nr_sectors, buf_size);
    send_bitmap_header(f, s, dbms, flags);
    zova_file_put_be64(f, start_sector);
    zova_file_put_be32(f, nr_sectors);
    if (zeroes) {
        // It costs nothing to send, so it should not wait in the buffer.
        zova_fflush(f);
    } else {
        zova_file_put_be64(f, buf_size);
        zova_file_put_buffer(f, buf);
    }
}

// Undoes add_bitmaps_to_list for each listed bitmap. Clearing the list makes a further call do
// nothing, which matters as completion, the cleanup handler and cancellation can all come here.
void dirty_bitmap_do_save_cleanup(DBMSaveState* s) {
    for (std::unique_ptr<SaveBitmapState>& dbms : s->dbms_list) {
        // Before bdrv_unref, which could drop the last reference to the node and take the bitmap
        // with it.
        bdrv_dirty_bitmap_set_busy(dbms->bitmap, false);
        bdrv_unref(dbms->bs);
    }
    s->dbms_list.clear();
}

/// Adds the named bitmaps of `bs`, known as `bs_name`. Returns 0, or -1 with the reason reported.
int add_bitmaps_to_list(DBMSaveState* s, BlockNode* bs, const char* bs_name, const AliasMap* alias_map, Error** errp) {
    BdrvDirtyBitmap* bitmap = nullptr;
    for (BdrvDirtyBitmap* candidate = bdrv_dirty_bitmap_first(bs); candidate;
         candidate = bdrv_dirty_bitmap_next(candidate)) {
        if (bdrv_dirty_bitmap_name(candidate)) {
            bitmap = candidate;
            break;
        }
    }
    // Only a node with at least one named bitmap has to meet the naming rules below; the others
    // are skipped without an error.
    if (!bitmap) {
        return 0;
    }
    if (!bs_name || !*bs_name) {
        error_set_msg(errp, "Bitmap '%s' in unnamed node can't be migrated", bdrv_dirty_bitmap_name(bitmap));
        return -1;
    }
    std::string node_alias = bs_name;
    const AliasMapInnerNode* inner = nullptr;
    if (alias_map) {
        const auto found = alias_map->find(bs_name);
        if (found == alias_map->end()) {
            // Not mentioned in the mapping: its bitmaps stay here.
            return 0;
        }
        inner = &found->second;
        node_alias = inner->string;
    }
    // Tested on the alias, not the node name, so a mapping can give a node with a generated name
    // one that travels.
    if (node_alias[0] == '#') {
        error_set_msg(errp, "Bitmap '%s' in a node with auto-generated name '%s' can't be migrated",
                      bdrv_dirty_bitmap_name(bitmap), node_alias.c_str());
        return -1;
    }
    for (; bitmap; bitmap = bdrv_dirty_bitmap_next(bitmap)) {
        const char* name = bdrv_dirty_bitmap_name(bitmap);
        if (!name) {
            continue;
        }
        if (bdrv_dirty_bitmap_check(bitmap, DIRTY_BITMAP_CHECK_DEFAULT, errp)) {
            return -1;
        }
        std::string bitmap_alias;
        const BitmapMigrationBitmapAlias* mapping = nullptr;
        if (inner) {
            const auto found = inner->subtree.find(name);
            if (found == inner->subtree.end()) {
                continue;
            }
            mapping = &found->second;
            bitmap_alias = mapping->alias;
        } else {
            if (strlen(name) > MAX_ALIAS) {
                error_set_msg(errp, "Cannot migrate bitmap '%s' on node '%s': Name is longer than %u bytes", name,
                              bs_name, unsigned(MAX_ALIAS));
                return -1;
            }
            bitmap_alias = name;
        }
        auto dbms = std::make_unique<SaveBitmapState>();
        bdrv_ref(bs);
        dbms->bs = bs;
        dbms->node_alias = node_alias;
        dbms->bitmap_alias = std::move(bitmap_alias);
        dbms->bitmap = bitmap;
        dbms->total_sectors = uint64_t(bdrv_nb_sectors(bs));
        // The node range that CHUNK_SIZE bytes of bits describe. With a granularity of 65536, 8192
        // bits cover 512 MiB, or 8192 * 65536 / 512 = 1048576 sectors.
        dbms->sectors_per_chunk = uint64_t(CHUNK_SIZE) * 8 * bdrv_dirty_bitmap_granularity(bitmap) / SECTOR;
        assert(dbms->sectors_per_chunk != 0);
        if (bdrv_dirty_bitmap_enabled(bitmap)) {
            dbms->flags |= DIRTY_BITMAP_MIG_START_FLAG_ENABLED;
        }
        const bool persistent = mapping && mapping->transform && mapping->transform->persistent
                                    ? *mapping->transform->persistent
                                    : bdrv_dirty_bitmap_get_persistence(bitmap);
        if (persistent) {
            dbms->flags |= DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT;
        }
        // Marked busy just before it joins the list, so each listed bitmap is one that
        // dirty_bitmap_do_save_cleanup has to release, even if a later one fails.
        bdrv_dirty_bitmap_set_busy(bitmap, true);
        s->dbms_list.push_back(std::move(dbms));
    }
    return 0;
}

/// Finds the bitmaps to send. Returns 0 or -1.
int init_dirty_bitmap_migration(DBMSaveState* s) {
    s->bulk_completed = false;
    // Forgetting the last names makes the first record of a new migration carry both; the new
    // receiver knows neither.
    s->prev_bs = nullptr;
    s->prev_bitmap = nullptr;
    s->no_bitmaps = false;
    std::unique_ptr<AliasMap> alias_map;
    LocalError err;
    if (const auto& mapping = block_bitmap_mapping()) {
        alias_map = construct_alias_map(*mapping, true, err.out());
        if (!alias_map) {
            err.report();
            return -1;
        }
    }
    std::vector<BlockNode*> handled;
    // Bitmaps added before the failure are already busy and referenced, so they are let go here
    // too.
    const auto fail = [&] {
        err.report();
        dirty_bitmap_do_save_cleanup(s);
        return -1;
    };
    if (!alias_map) {
        // Without a mapping, bitmaps of a backend's node travel under the backend's name.
        for (BlockBackend* blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
            const char* name = blk_name(blk);
            BlockNode* bs = blk_root_bs(blk);
            if (!name || !*name || !bs) {
                continue;
            }
            // A filter without named bitmaps is passed over, so the bitmaps of the node beneath
            // still go by the backend's name. A filter that has some stops the walk; it is not
            // taken here, and the loop over all nodes picks it up under its node name.
            while (bs && bs->drv && bs->drv->is_filter && !bdrv_has_named_bitmaps(bs)) {
                bs = bdrv_filter_bs(bs);
            }
            if (bs && bs->drv && !bs->drv->is_filter) {
                if (add_bitmaps_to_list(s, bs, name, nullptr, err.out())) {
                    return fail();
                }
                handled.push_back(bs);
            }
        }
    }
    for (BlockNode* bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        // Nodes already listed under a backend's name must not be added again under their node
        // name. With a mapping `handled` is empty and each node is looked up.
        if (std::find(handled.begin(), handled.end(), bs) != handled.end()) {
            continue;
        }
        if (add_bitmaps_to_list(s, bs, bdrv_get_node_name(bs), alias_map.get(), err.out())) {
            return fail();
        }
    }
    for (std::unique_ptr<SaveBitmapState>& dbms : s->dbms_list) {
        // The destination gets them; storing them here at close would be stale.
        bdrv_dirty_bitmap_skip_store(dbms->bitmap, true);
    }
    if (s->dbms_list.empty()) {
        s->no_bitmaps = true;
    }
    return 0;
}

/// Sends the next chunk of each bitmap, all of them, or until the stream's budget is used up.
void dirty_bitmap_bulk_phase(ZOVAFile* f, DBMSaveState* s, bool limit) {
    for (std::unique_ptr<SaveBitmapState>& dbms : s->dbms_list) {
        while (!dbms->bulk_completed) {
            // The last chunk may be shorter. A node of 2500000 sectors with chunks of 1048576 goes
            // out as 1048576, 1048576 and 402848.
            const uint32_t nr_sectors =
                uint32_t(std::min(dbms->total_sectors - dbms->cur_sector, dbms->sectors_per_chunk));
            send_bitmap_bits(f, s, dbms.get(), dbms->cur_sector, nr_sectors);
            dbms->cur_sector += nr_sectors;
            if (dbms->cur_sector >= dbms->total_sectors) {
                dbms->bulk_completed = true;
            }
            // Tested after a chunk has gone out, so each limited call makes progress. A bitmap
            // left half sent goes on from cur_sector in the next call.
            if (limit && zova_file_rate_limit(f)) {
                return;
            }
        }
    }
    s->bulk_completed = true;
}

bool dirty_bitmap_is_active(void*) {
    return migrate_capability(MIGRATION_CAPABILITY_DIRTY_BITMAPS) && !dbm_state().save.no_bitmaps;
}

/// Only in postcopy: nothing is sent before it, so a snapshot of a stopped machine would iterate for ever; the
/// completion sends the bits.
bool dirty_bitmap_is_active_iterate(void* opaque) { return dirty_bitmap_is_active(opaque) && migration_in_postcopy(); }

bool dirty_bitmap_has_postcopy(void*) { return true; }

void dirty_bitmap_save_cleanup(void*) {
    DBMSaveState* s = &dbm_state().save;
    dirty_bitmap_do_save_cleanup(s);
    // The next migration looks for bitmaps again.
    s->no_bitmaps = false;
}

// Sends bits only in postcopy. Before that it writes a bare EOS, as the reader of the section
// keeps going until it sees one. The result is nonzero once all bits are out.
int dirty_bitmap_save_iterate(void*, ZOVAFile* f) {
    DBMSaveState* s = &dbm_state().save;
    const bool postcopy = migration_in_postcopy();
    trace_dirty_bitmap_save_iterate(postcopy);
    if (postcopy && !s->bulk_completed) {
        dirty_bitmap_bulk_phase(f, s, true);
    }
    zova_file_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    return s->bulk_completed;
}

int dirty_bitmap_save_complete(void*, ZOVAFile* f) {
    DBMSaveState* s = &dbm_state().save;
    trace_dirty_bitmap_save_complete_enter();
    if (!s->bulk_completed) {
        dirty_bitmap_bulk_phase(f, s, false);
    }
    // COMPLETE may come only after the last bits of its bitmap: the receiver accepts no BITS for a
    // bitmap it has finished.
    for (std::unique_ptr<SaveBitmapState>& dbms : s->dbms_list) {
        send_bitmap_complete(f, s, dbms.get());
    }
    zova_file_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    trace_dirty_bitmap_save_complete_finish();
    dirty_bitmap_do_save_cleanup(s);
    return 0;
}

void dirty_bitmap_save_pending(void*, ZOVAFile*, uint64_t max_size, SaveVMPending* pending) {
    DBMSaveState* s = &dbm_state().save;
    uint64_t bytes = 0;
    {
        BigLockGuard guard;
        for (std::unique_ptr<SaveBitmapState>& dbms : s->dbms_list) {
            if (dbms->bulk_completed) {
                continue;
            }
            const uint64_t gran = bdrv_dirty_bitmap_granularity(dbms->bitmap);
            const uint64_t sectors = dbms->total_sectors - dbms->cur_sector;
            bytes += (sectors * SECTOR + gran - 1) / gran;
        }
    }
    trace_dirty_bitmap_save_pending(bytes, max_size);
    pending->postcopy_only += bytes;
}

int dirty_bitmap_save_setup(void*, ZOVAFile* f) {
    DBMSaveState* s = &dbm_state().save;
    {
        BigLockGuard guard;
        if (init_dirty_bitmap_migration(s) < 0) {
            return -1;
        }
    }
    for (std::unique_ptr<SaveBitmapState>& dbms : s->dbms_list) {
        send_bitmap_start(f, s, dbms.get());
    }
    zova_file_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    return 0;
}

// Loading.

/// Deletes what arrived of every bitmap; later records are read but change nothing. Under the load lock.
void cancel_incoming_locked(DBMLoadState* s) {
    if (s->cancelled) {
        return;
    }
    // Cancelling leaves the stream readable: the load functions go on taking their fields from it
    // but skip the work, so the sections after this one still line up.
    s->cancelled = true;
    s->bs = nullptr;
    s->bitmap = nullptr;
    for (LoadBitmapState& b : s->bitmaps) {
        // Once the guest runs, completed bitmaps have left the list, so this cannot delete one
        // that the guest is already using.
        assert(!(b.migrated && s->before_vm_start_handled));
        // An unfinished bitmap is held in one of two ways, by a successor if it was enabled on the
        // source and by the busy mark if not. That hold is undone before the release.
        if (bdrv_dirty_bitmap_has_successor(b.bitmap)) {
            bdrv_reclaim_dirty_bitmap(b.bitmap, nullptr);
        } else {
            bdrv_dirty_bitmap_set_busy(b.bitmap, false);
        }
        bdrv_release_dirty_bitmap(b.bitmap);
    }
    s->bitmaps.clear();
}

/// Bytes of the node the bitmap covers, for the range checks.
bool bits_range_ok(const BdrvDirtyBitmap* bitmap, uint64_t start, uint64_t bytes) {
    const uint64_t size = uint64_t(bdrv_dirty_bitmap_size(bitmap));
    const uint64_t gran = bdrv_dirty_bitmap_granularity(bitmap);
    const uint64_t unit = bdrv_dirty_bitmap_serialization_align(bitmap);
    if (bytes == 0) {
        return start <= size;
    }
    // `start >= size` is tested first so that `size - start` cannot wrap, and the subtraction
    // avoids a sum of start and bytes that could overflow.
    if (start >= size || bytes > size - start || start % unit != 0) {
        return false;
    }
    // A range ends on a unit, or in the last granule of the bitmap.
    const uint64_t granules = (size + gran - 1) / gran;
    // A 200 KiB bitmap of 64 KiB granules has 4 of them. A range from 0 over all 204800 bytes ends
    // in granule 204799 / 65536 = 3, the last, and passes even if 204800 is not a multiple of the
    // unit.
    return bytes % unit == 0 || (start + bytes - 1) / gran == granules - 1;
}

/// Whether the current bitmap is one that this load started and has not completed. Bits and completion go to no
/// other: the destination's own bitmaps, and those that a job or an export holds, are not the stream's to change.
/// Cancels when it is not.
bool dirty_bitmap_load_owns_current(DBMLoadState* s) {
    for (const LoadBitmapState& b : s->bitmaps) {
        // A finished bitmap fails this test too, as its entry is marked migrated or already
        // erased, so a second COMPLETE or late bits cancel the load.
        if (b.bitmap == s->bitmap && !b.migrated) {
            return true;
        }
    }
    error_report_msg("Error: dirty bitmap '%s' of block device '%s' did not come with the migration",
                     bdrv_dirty_bitmap_name(s->bitmap), s->node_alias.c_str());
    cancel_incoming_locked(s);
    return false;
}

int dirty_bitmap_load_start(ZOVAFile* f, DBMLoadState* s) {
    // Both fields are read before anything is decided, so that a cancelled load stays in step with
    // the stream.
    const uint32_t granularity = zova_file_get_be32(f);
    const uint8_t flags = zova_file_get_byte(f);
    if (s->cancelled) {
        return 0;
    }
    if (s->bitmap) {
        error_report_msg("Bitmap with the same name ('%s') already exists on destination",
                         bdrv_dirty_bitmap_name(s->bitmap));
        return -EINVAL;
    }
    // A stream could ask for any granularity: only those a bitmap can have are taken.
    if (granularity < SECTOR || !std::has_single_bit(granularity)) {
        error_report_msg("Migrated bitmap granularity %" PRIu32 " is not a power of two of at least 512", granularity);
        return -EINVAL;
    }
    // Checked before the bitmap is made: a load that fails leaves the node's bitmaps as they were.
    if (flags & DIRTY_BITMAP_MIG_START_FLAG_RESERVED_MASK) {
        error_report_msg("Unknown flags in migrated dirty bitmap header: %x", flags);
        return -EINVAL;
    }
    LocalError err;
    s->bitmap = bdrv_create_dirty_bitmap(s->bs, granularity, s->bitmap_name.c_str(), err.out());
    if (!s->bitmap) {
        err.report();
        return -EINVAL;
    }
    const bool persistent = s->bmap_inner && s->bmap_inner->transform && s->bmap_inner->transform->persistent
                                ? *s->bmap_inner->transform->persistent
                                : (flags & DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT) != 0;
    if (persistent) {
        bdrv_dirty_bitmap_set_persistence(s->bitmap, true);
    }
    bdrv_disable_dirty_bitmap(s->bitmap);
    if (flags & DIRTY_BITMAP_MIG_START_FLAG_ENABLED) {
        // Writes from now on go into a successor, merged in when the bits are complete.
        if (bdrv_dirty_bitmap_create_successor(s->bitmap, err.out()) < 0) {
            err.report();
            // Not yet in s->bitmaps, so cancel_incoming_locked would miss it; it is released here
            // and the pointer cleared.
            bdrv_release_dirty_bitmap(std::exchange(s->bitmap, nullptr));
            return -EINVAL;
        }
    } else {
        bdrv_dirty_bitmap_set_busy(s->bitmap, true);
    }
    // From here on the load owns the bitmap: BITS and COMPLETE are accepted for it, and cancelling
    // deletes it.
    s->bitmaps.insert(s->bitmaps.begin(),
                      LoadBitmapState{.bs = s->bs,
                                      .bitmap = s->bitmap,
                                      .migrated = false,
                                      .enabled = (flags & DIRTY_BITMAP_MIG_START_FLAG_ENABLED) != 0});
    return 0;
}

void dirty_bitmap_load_complete(DBMLoadState* s) {
    trace_dirty_bitmap_load_complete();
    if (s->cancelled || !s->bitmap || !dirty_bitmap_load_owns_current(s)) {
        return;
    }
    // The bits have to be finished before the successor's writes are merged in.
    bdrv_dirty_bitmap_deserialize_finish(s->bitmap);
    if (bdrv_dirty_bitmap_has_successor(s->bitmap)) {
        bdrv_reclaim_dirty_bitmap(s->bitmap, nullptr);
    } else {
        bdrv_dirty_bitmap_set_busy(s->bitmap, false);
    }
    for (auto it = s->bitmaps.begin(); it != s->bitmaps.end(); ++it) {
        if (it->bitmap == s->bitmap) {
            it->migrated = true;
            // Before the guest starts, the entry stays for dirty_bitmap_mig_before_vm_start to
            // enable. Afterwards nothing needs it, and leaving it would trip the assertion in
            // cancel_incoming_locked. The erase invalidates `it`, hence the break.
            if (s->before_vm_start_handled) {
                s->bitmaps.erase(it);
            }
            break;
        }
    }
}

int dirty_bitmap_load_bits(ZOVAFile* f, DBMLoadState* s) {
    const uint64_t first_sector = zova_file_get_be64(f);
    const uint32_t nr_sectors = zova_file_get_be32(f);
    // This product can wrap for a huge first_sector; range_ok tests the sector number first, so a
    // wrapped value is never used.
    const uint64_t first_byte = first_sector * SECTOR;
    const uint64_t nr_bytes = uint64_t(nr_sectors) * SECTOR;
    trace_dirty_bitmap_load_bits_enter(first_sector, nr_sectors);
    // s->bitmap is null after a cancellation, so the test allows for that. The result is acted on
    // only once the whole record has been read and ownership checked.
    const bool range_ok =
        first_sector <= UINT64_MAX / SECTOR && s->bitmap && bits_range_ok(s->bitmap, first_byte, nr_bytes);
    if (s->flags & DIRTY_BITMAP_MIG_FLAG_ZEROES) {
        trace_dirty_bitmap_load_bits_zeroes();
        if (s->cancelled || (s->bitmap && !dirty_bitmap_load_owns_current(s))) {
            return 0;
        }
        if (!range_ok) {
            error_report_msg("Migrated bitmap range is outside of bitmap '%s' or unaligned", s->bitmap_name.c_str());
            return -EINVAL;
        }
        bdrv_dirty_bitmap_deserialize_zeroes(s->bitmap, first_byte, nr_bytes, false);
        return 0;
    }
    const uint64_t buf_size = zova_file_get_be64(f);
    // Checked before the allocation, which would otherwise be as large as the stream says. It
    // fails even a cancelled load, which still has to read the data to reach the next record.
    if (buf_size > BITS_MAX_BUFFER) {
        error_report_msg("Bitmap migration stream buffer allocation request is too large");
        return -EIO;
    }
    std::vector<uint8_t> buf(buf_size);
    if (zova_file_get_buffer(f, buf) != buf_size) {
        error_report_msg("Failed to read bitmap bits");
        return -EIO;
    }
    if (s->cancelled || (s->bitmap && !dirty_bitmap_load_owns_current(s))) {
        return 0;
    }
    if (!range_ok) {
        error_report_msg("Migrated bitmap range is outside of bitmap '%s' or unaligned", s->bitmap_name.c_str());
        return -EINVAL;
    }
    const uint64_t needed = bdrv_dirty_bitmap_serialization_size(s->bitmap, first_byte, nr_bytes);
    // For 1000 needed bytes, sizes from 1000 to 1024 pass. Too small a buffer would be read past
    // its end. A mismatch cancels the bitmaps but returns 0, so the rest of the migration goes on,
    // unlike the range errors above.
    if (buf_size < needed || buf_size > padded_size(needed)) {
        error_report_msg("Migrated bitmap granularity doesn't match the destination bitmap '%s' granularity",
                         bdrv_dirty_bitmap_name(s->bitmap));
        cancel_incoming_locked(s);
        return 0;
    }
    bdrv_dirty_bitmap_deserialize_part(s->bitmap, buf, first_byte, nr_bytes, false);
    return 0;
}

/// Reads the flags and the names of a record. Returns 0 or a negative errno.
int dirty_bitmap_load_header(ZOVAFile* f, DBMLoadState* s) {
    uint32_t flags = zova_file_get_byte(f);
    // The flags may come in two or four bytes; only the last one counts.
    if (flags & DIRTY_BITMAP_MIG_EXTRA_FLAGS) {
        // The two bytes 0x80 0x10 and the four bytes 0x80 0x80 0x00 0x10 both come out as 0x10.
        flags = zova_file_get_byte(f);
        if (flags & DIRTY_BITMAP_MIG_EXTRA_FLAGS) {
            flags = zova_file_get_be16(f) & 0xff;
        }
    }
    s->flags = flags;
    trace_dirty_bitmap_load_header(flags);
    if (flags & DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME) {
        s->node_alias = zova_get_counted_string(f);
        if (zova_file_last_error(f)) {
            error_report_msg("Unable to read node alias string");
            return -EINVAL;
        }
        if (!s->cancelled) {
            const char* node_name = s->node_alias.c_str();
            LocalError err;
            s->bmap_inner = nullptr;
            if (s->alias_map) {
                const auto found = s->alias_map->find(s->node_alias);
                if (found == s->alias_map->end()) {
                    error_report_msg("Error: Unknown node alias '%s'", s->node_alias.c_str());
                    cancel_incoming_locked(s);
                    node_name = nullptr;
                } else {
                    node_name = found->second.string.c_str();
                }
            }
            if (node_name) {
                // The name goes in twice because it may be that of a backend or of a node, as the
                // sender uses either.
                s->bs = bdrv_lookup_bs(node_name, node_name, err.out());
                if (!s->bs) {
                    err.report();
                    cancel_incoming_locked(s);
                }
            }
        }
    } else if (!s->bs && !s->cancelled && (flags & ~uint32_t(DIRTY_BITMAP_MIG_FLAG_EOS))) {
        error_report_msg("Error: block device name is not set");
        cancel_incoming_locked(s);
    }
    assert(s->alias_map || !s->bmap_inner);
    if (flags & DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME) {
        s->bitmap_alias = zova_get_counted_string(f);
        if (zova_file_last_error(f)) {
            error_report_msg("Unable to read bitmap alias string");
            return -EINVAL;
        }
        if (!s->cancelled) {
            const char* bitmap_name = s->bitmap_alias.c_str();
            if (s->alias_map) {
                const AliasMapInnerNode& inner = s->alias_map->at(s->node_alias);
                const auto found = inner.subtree.find(s->bitmap_alias);
                if (found == inner.subtree.end()) {
                    error_report_msg("Error: Unknown bitmap alias '%s' on node '%s' (alias '%s')",
                                     s->bitmap_alias.c_str(), bdrv_get_node_name(s->bs), s->node_alias.c_str());
                    cancel_incoming_locked(s);
                    bitmap_name = nullptr;
                } else {
                    s->bmap_inner = &found->second;
                    bitmap_name = found->second.name.c_str();
                }
            }
            if (bitmap_name) {
                // Cut to the longest name a bitmap can have, so lookup and creation use the same
                // string.
                s->bitmap_name = std::string(bitmap_name).substr(0, BDRV_BITMAP_MAX_NAME_SIZE);
                s->bitmap = bdrv_find_dirty_bitmap(s->bs, s->bitmap_name.c_str());
                // START records bring bitmaps that do not exist yet.
                if (!s->bitmap && !(flags & DIRTY_BITMAP_MIG_FLAG_START)) {
                    error_report_msg("Error: unknown dirty bitmap '%s' for block device '%s'", s->bitmap_name.c_str(),
                                     s->node_alias.c_str());
                    cancel_incoming_locked(s);
                }
            }
        }
    } else if (!s->bitmap && !s->cancelled && (flags & ~uint32_t(DIRTY_BITMAP_MIG_FLAG_EOS))) {
        error_report_msg("Error: block device name is not set");
        cancel_incoming_locked(s);
    }
    return 0;
}

int dirty_bitmap_load(ZOVAFile* f, void*, int version_id) {
    DBMLoadState* s = &dbm_state().load;
    trace_dirty_bitmap_load_enter();
    if (version_id != 1) {
        LockGuard guard(s->lock);
        cancel_incoming_locked(s);
        return -EINVAL;
    }
    if (const auto& mapping = block_bitmap_mapping()) {
        LocalError err;
        s->alias_map = construct_alias_map(*mapping, false, err.out());
        if (!s->alias_map) {
            err.report();
            return -EINVAL;
        }
    } else {
        s->alias_map.reset();
    }
    for (;;) {
        // The postcopy listen thread loads while the main loop may start the guest, so a record is read under
        // the lock. The incoming coroutine instead yields inside reads, which no thread lock may span; the main
        // loop's before-start step runs only after its load, so it needs none.
        std::optional<LockGuard<ZovaMutex>> guard;
        if (!zova_in_coroutine()) {
            guard.emplace(s->lock);
        }
        int ret = dirty_bitmap_load_header(f, s);
        // START is tested first, then COMPLETE, then BITS, so a record performs one action even if
        // several bits are set. EOS may share a byte with an action; it is looked at after the
        // action is done.
        if (ret == 0) {
            if (s->flags & DIRTY_BITMAP_MIG_FLAG_START) {
                ret = dirty_bitmap_load_start(f, s);
            } else if (s->flags & DIRTY_BITMAP_MIG_FLAG_COMPLETE) {
                dirty_bitmap_load_complete(s);
            } else if (s->flags & DIRTY_BITMAP_MIG_FLAG_BITS) {
                ret = dirty_bitmap_load_bits(f, s);
            } else if (!(s->flags & DIRTY_BITMAP_MIG_FLAG_EOS)) {
                // Every record a sender writes does something or ends the section. One that does neither is
                // damage: taken as nothing, a run of zero bytes would be read on for as long as it lasts, and a
                // snapshot's state area has no end to stop it.
                error_report_msg("Migrated dirty bitmap record has no action: flags 0x%x", s->flags);
                ret = -EINVAL;
            }
        }
        // The record functions do not check their fixed-size reads one by one; a stream that broke
        // off shows here, before the next record is tried.
        if (ret == 0) {
            ret = zova_file_last_error(f);
        }
        if (ret) {
            cancel_incoming_locked(s);
            return ret;
        }
        if (s->flags & DIRTY_BITMAP_MIG_FLAG_EOS) {
            break;
        }
    }
    trace_dirty_bitmap_load_success();
    return 0;
}

// Precopy and postcopy share one completion function: without postcopy no bits have gone out
// before it, so it sends all of them.
constexpr SaveVMHandlers savevm_dirty_bitmap_handlers = {
    .save_cleanup = dirty_bitmap_save_cleanup,
    .save_live_complete_postcopy = dirty_bitmap_save_complete,
    .save_live_complete_precopy = dirty_bitmap_save_complete,
    .is_active = dirty_bitmap_is_active,
    .has_postcopy = dirty_bitmap_has_postcopy,
    .is_active_iterate = dirty_bitmap_is_active_iterate,
    .save_live_iterate = dirty_bitmap_save_iterate,
    .save_setup = dirty_bitmap_save_setup,
    .save_live_pending = dirty_bitmap_save_pending,
    .load_state = [](void* opaque, ZOVAFile* f, int version_id) { return dirty_bitmap_load(f, opaque, version_id); },
};

}  // namespace

void dirty_bitmap_mig_before_vm_start() {
    DBMLoadState* s = &dbm_state().load;
    LockGuard guard(s->lock);
    assert(!s->before_vm_start_handled);
    std::vector<LoadBitmapState> kept;
    for (LoadBitmapState& b : s->bitmaps) {
        // A finished bitmap can record guest writes itself. One still arriving gets them in its
        // successor, and COMPLETE merges that in later.
        if (b.enabled) {
            if (b.migrated) {
                bdrv_enable_dirty_bitmap(b.bitmap);
            } else {
                bdrv_dirty_bitmap_enable_successor(b.bitmap);
            }
        }
        // Finished bitmaps now belong to the guest and leave the list, beyond the reach of a
        // cancellation; the others stay until they complete.
        if (!b.migrated) {
            kept.push_back(b);
        }
    }
    s->bitmaps = std::move(kept);
    s->before_vm_start_handled = true;
}

void dirty_bitmap_mig_cancel_incoming() {
    DBMLoadState* s = &dbm_state().load;
    LockGuard guard(s->lock);
    cancel_incoming_locked(s);
}

void dirty_bitmap_mig_cancel_outgoing() { dirty_bitmap_do_save_cleanup(&dbm_state().save); }

// Both directions are built and thrown away, since each finds only the duplicates among its own
// keys. Two nodes with the alias 'disk' pass the first and fail the second.
bool dirty_bitmap_check_alias_map(const std::vector<BitmapMigrationNodeAlias>& mapping, Error** errp) {
    return construct_alias_map(mapping, true, errp) && construct_alias_map(mapping, false, errp);
}

void dirty_bitmap_migration_init() {
    // Version 1 is the one that dirty_bitmap_load accepts. The handlers get at the state through
    // dbm_state(), not through the pointer given here.
    register_savevm_live("dirty-bitmap", 0, 1, &savevm_dirty_bitmap_handlers, &dbm_state());
}

}  // namespace zova
