// Amending zcow2 images: the version, the refcount width, lazy refcounts and the data file settings, with the
// rebuild of the refcount structures in a new width.

#include <cerrno>
#include <cstring>

#include "base/options/opts.h"
#include "base/util/scope_guard.h"
#include "base/zapi/enum.h"
#include "host/block/formats/luks.h"
#include "host/block/formats/zcow2/zcow2.h"
#include "host/crypto/block.h"
#include "schema/block_create.h"

namespace zova {
namespace {

using Zcow2SetRefcountFn = Zcow2SetRefcountFunc;

enum Zcow2AmendOperation {
    ZCOW2_NO_OPERATION,
    ZCOW2_UPGRADING,
    ZCOW2_UPDATING_ENCRYPTION,
    ZCOW2_CHANGING_REFCOUNT_ORDER,
    ZCOW2_DOWNGRADING,
};

/// Progress over the operations of one amendment, projected from the work done so far.
struct Zcow2AmendProgress {
    BlockDriverAmendStatusCB original_status_cb;
    Zcow2AmendOperation current_operation = ZCOW2_NO_OPERATION;
    Zcow2AmendOperation last_operation = ZCOW2_NO_OPERATION;
    int total_operations = 0;
    int operations_completed = 0;
    int64_t offset_completed = 0;
    int64_t last_work_size = 0;
};

void zcow2_amend_helper_cb(BlockNode* bs, int64_t operation_offset, int64_t operation_work_size,
                           Zcow2AmendProgress* info) {
    if (info->current_operation != info->last_operation) {
        if (info->last_operation != ZCOW2_NO_OPERATION) {
            info->offset_completed += info->last_work_size;
            info->operations_completed++;
        }
        info->last_operation = info->current_operation;
    }
    assert(info->total_operations > 0);
    assert(info->operations_completed < info->total_operations);
    info->last_work_size = operation_work_size;
    const int64_t current_work_size = info->offset_completed + operation_work_size;
    // Each operation still to come is taken to be as large as this one.
    const int64_t projected_work_size = current_work_size * (info->total_operations - info->operations_completed - 1) /
                                        (info->operations_completed + 1);
    if (info->original_status_cb) {
        info->original_status_cb(bs, info->offset_completed + operation_offset,
                                 current_work_size + projected_work_size);
    }
}

void report(BlockNode* bs, Zcow2AmendProgress* info, int64_t offset, int64_t total) {
    if (info) {
        zcow2_amend_helper_cb(bs, offset, total, info);
    }
}

/// One pass over the old refcount structures that produces blocks of the new width.
struct RefcountWalk {
    std::vector<uint64_t>* new_reftable;
    uint8_t* refblock;  ///< Null in the allocation passes.
    uint64_t new_refblock_size;
    int new_refcount_bits;
    Zcow2SetRefcountFn new_set_refcount;
    bool* allocated;
    bool flush;  ///< The writing pass, else an allocation pass.
    Zcow2AmendProgress* progress;
    int index;  ///< Of this walk among `total` walks.
    int total;
};

/// The allocation pass: a block that is not all zero gets a cluster, and the new table an entry for it.
int alloc_refblock(BlockNode* bs, RefcountWalk* w, uint64_t index, bool empty, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    if (empty) {
        return 0;
    }
    if (index >= w->new_reftable->size()) {
        const uint64_t entries = align_up<uint64_t>(index + 1, uint64_t(s->cluster_size) / 8);
        if (entries > ZCOW2_MAX_REFTABLE_ENTRIES) {
            error_set_msg(errp, "This operation would make the refcount table grow beyond the maximum size "
                                "supported by ZOVA, aborting");
            return -ENOTSUP;
        }
        w->new_reftable->resize(entries, 0);
    }
    if (!(*w->new_reftable)[index]) {
        const int64_t offset = zcow2_alloc_clusters(bs, uint64_t(s->cluster_size));
        if (offset < 0) {
            error_set_errno_msg(errp, int(-offset), "Failed to allocate refblock");
            return int(offset);
        }
        (*w->new_reftable)[index] = uint64_t(offset);
        *w->allocated = true;
    }
    return 0;
}

/// The writing pass: each block goes to the cluster that the allocation pass gave it.
int flush_refblock(BlockNode* bs, RefcountWalk* w, uint64_t index, bool empty, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t offset = index < w->new_reftable->size() ? (*w->new_reftable)[index] : 0;
    if (!offset) {
        assert(empty);
        return 0;
    }
    int ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(offset), s->cluster_size, false);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Overlap check failed");
        return ret;
    }
    ret = zcow2_pwrite(bs->file, int64_t(offset), s->cluster_size, w->refblock);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to write refblock");
    }
    return ret;
}

int handle_new_refblock(BlockNode* bs, RefcountWalk* w, uint64_t index, bool empty, Error** errp) {
    return w->flush ? flush_refblock(bs, w, index, empty, errp) : alloc_refblock(bs, w, index, empty, errp);
}

int walk_over_reftable(BlockNode* bs, RefcountWalk* w, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    uint64_t new_index = 0;
    uint64_t entry_in_block = 0;
    bool block_empty = true;
    auto next_entry = [&](uint64_t cluster, uint64_t refcount) -> int {
        if (entry_in_block == w->new_refblock_size) {
            const int ret = handle_new_refblock(bs, w, new_index, block_empty, errp);
            if (ret < 0) {
                return ret;
            }
            new_index++;
            entry_in_block = 0;
            block_empty = true;
            if (w->refblock) {
                memset(w->refblock, 0, s->cluster_size);
            }
        }
        if (w->new_refcount_bits < 64 && (refcount >> w->new_refcount_bits)) {
            error_set_msg(errp,
                          "Cannot decrease refcount entry width to %i bits: Cluster at offset %#lx has a "
                          "refcount of %lu",
                          w->new_refcount_bits, cluster << s->cluster_bits, refcount);
            return -EINVAL;
        }
        if (w->refblock) {
            w->new_set_refcount(w->refblock, entry_in_block, refcount);
        }
        block_empty = block_empty && refcount == 0;
        entry_in_block++;
        return 0;
    };
    if (w->refblock) {
        memset(w->refblock, 0, s->cluster_size);
    }
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        report(bs, w->progress, int64_t(w->index) * s->refcount_table_size + i,
               int64_t(w->total) * s->refcount_table_size);
        const uint64_t offset = s->refcount_table[i] & REFT_OFFSET_MASK;
        const uint64_t first_cluster = uint64_t(i) << s->refcount_block_bits;
        if (offset) {
            if (offset_into_cluster(s, int64_t(offset))) {
                zcow2_signal_corruption(bs, true, -1, -1, "Refblock offset %#lx unaligned (reftable index: %#lx)",
                                        offset, uint64_t(i));
                error_set_msg(errp, "Image is corrupt (unaligned refblock offset)");
                return -EIO;
            }
            void* block = nullptr;
            int ret = zcow2_cache_get(bs, s->refcount_block_cache.get(), offset, &block);
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "Failed to retrieve refblock");
                return ret;
            }
            for (int j = 0; j < s->refcount_block_size; j++) {
                ret = next_entry(first_cluster + uint64_t(j), s->get_refcount(block, uint64_t(j)));
                if (ret < 0) {
                    zcow2_cache_put(s->refcount_block_cache.get(), &block);
                    return ret;
                }
            }
            zcow2_cache_put(s->refcount_block_cache.get(), &block);
        } else {
            for (int j = 0; j < s->refcount_block_size; j++) {
                const int ret = next_entry(first_cluster + uint64_t(j), 0);
                if (ret < 0) {
                    return ret;
                }
            }
        }
    }
    const int ret = handle_new_refblock(bs, w, new_index, block_empty, errp);
    report(bs, w->progress, int64_t(w->index + 1) * s->refcount_table_size, int64_t(w->total) * s->refcount_table_size);
    return ret;
}

}  // namespace

int change_refcount_order(BlockNode* bs, int refcount_order, Zcow2AmendProgress* progress, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    assert(s->zcow_version >= 3);
    assert(refcount_order >= 0 && refcount_order <= 6);
    AlignedBuffer refblock = zcow2_blockalign(bs, size_t(s->cluster_size));
    if (!refblock) {
        error_set_msg(errp, "Failed to allocate a refcount block buffer");
        return -ENOMEM;
    }
    Zcow2State probe;
    zcow2_set_refcount_order(&probe, refcount_order);
    const uint64_t new_refblock_size = uint64_t{1} << (s->cluster_bits - (refcount_order - 3));
    std::vector<uint64_t> new_reftable;
    uint64_t new_reftable_offset = 0;
    uint64_t new_reftable_clusters_bytes = 0;
    // A failed step frees the new refcount blocks and table.
    ScopeGuard free_new([&] {
        for (uint64_t offset : new_reftable) {
            if (offset) {
                zcow2_free_clusters(bs, int64_t(offset), s->cluster_size, ZCOW2_DISCARD_OTHER);
            }
        }
        if (new_reftable_offset) {
            zcow2_free_clusters(bs, int64_t(new_reftable_offset), int64_t(new_reftable_clusters_bytes),
                                ZCOW2_DISCARD_OTHER);
        }
    });
    bool allocated = false;
    int ret = 0;
    int walk_index = 0;
    // Each allocation changes refcounts that the next pass reads, so passes repeat until none allocates.
    do {
        allocated = false;
        RefcountWalk w{&new_reftable, nullptr, new_refblock_size, 1 << refcount_order, probe.set_refcount,
                       &allocated,    false,   progress,          walk_index,          std::max(walk_index + 2, 3)};
        walk_index++;
        ret = walk_over_reftable(bs, &w, errp);
        if (ret < 0) {
            return ret;
        }
        if (allocated) {
            if (new_reftable_offset) {
                zcow2_free_clusters(bs, int64_t(new_reftable_offset), int64_t(new_reftable_clusters_bytes),
                                    ZCOW2_DISCARD_NEVER);
                new_reftable_offset = 0;
            }
            new_reftable_clusters_bytes = new_reftable.size() * 8;
            const int64_t offset = zcow2_alloc_clusters(bs, new_reftable_clusters_bytes);
            if (offset < 0) {
                ret = int(offset);
                error_set_errno_msg(errp, -ret, "Failed to allocate the new reftable");
                return ret;
            }
            new_reftable_offset = uint64_t(offset);
        }
    } while (allocated);
    {
        RefcountWalk w{&new_reftable, refblock.get(), new_refblock_size, 1 << refcount_order, probe.set_refcount,
                       &allocated,    true,           progress,          walk_index,          walk_index + 1};
        ret = walk_over_reftable(bs, &w, errp);
        if (ret < 0) {
            return ret;
        }
        assert(!allocated);
    }
    {
        const std::vector<uint8_t> raw = zcow2_table_to_disk(new_reftable);
        ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(new_reftable_offset), int64_t(raw.size()), false);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Overlap check failed");
            return ret;
        }
        ret = zcow2_pwrite(bs->file, int64_t(new_reftable_offset), int64_t(raw.size()), raw.data());
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to write the new reftable");
            return ret;
        }
    }
    ret = zcow2_cache_flush(bs, s->refcount_block_cache.get());
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to flush the refblock cache");
        return ret;
    }
    {
        const int old_order = s->refcount_order;
        const uint32_t old_size = s->refcount_table_size;
        const uint64_t old_offset = s->refcount_table_offset;
        s->refcount_order = refcount_order;
        s->refcount_table_size = uint32_t(new_reftable.size());
        s->refcount_table_offset = new_reftable_offset;
        ret = zcow2_update_header(bs);
        if (ret < 0) {
            s->refcount_order = old_order;
            s->refcount_table_size = old_size;
            s->refcount_table_offset = old_offset;
            error_set_errno_msg(errp, -ret, "Failed to update the zcow2 header");
            return ret;
        }
        free_new.dismiss();
        // The old blocks are in the cache in the old width: forget them before the switch.
        zcow2_cache_empty(bs, s->refcount_block_cache.get());
        std::vector<uint64_t> old_reftable = std::move(s->refcount_table);
        s->refcount_table = std::move(new_reftable);
        unsigned last = s->refcount_table_size ? s->refcount_table_size - 1 : 0;
        while (last > 0 && !(s->refcount_table[last] & REFT_OFFSET_MASK)) {
            last--;
        }
        s->max_refcount_table_index = last;
        s->refcount_bits = 1 << refcount_order;
        s->refcount_max = (uint64_t{1} << (s->refcount_bits - 1)) - 1 + (uint64_t{1} << (s->refcount_bits - 1));
        s->refcount_block_bits = s->cluster_bits - (refcount_order - 3);
        s->refcount_block_size = 1 << s->refcount_block_bits;
        zcow2_set_refcount_order(s, refcount_order);
        s->free_cluster_index = 0;
        for (uint32_t i = 0; i < old_size; i++) {
            const uint64_t offset = old_reftable[i] & REFT_OFFSET_MASK;
            if (offset) {
                zcow2_free_clusters(bs, int64_t(offset), s->cluster_size, ZCOW2_DISCARD_OTHER);
            }
        }
        zcow2_free_clusters(bs, int64_t(old_offset), int64_t(old_size) * 8, ZCOW2_DISCARD_OTHER);
    }
    return 0;
}

int zcow2_change_refcount_order(BlockNode* bs, int refcount_order, Error** errp) {
    return change_refcount_order(bs, refcount_order, nullptr, errp);
}

namespace {

constexpr ZovaOptDesc zcow2_amend_opt_descs[] = {
    {"encrypt.state", ZOVA_OPT_STR, "Select new state of affected keyslots (active/inactive)"},
    {"encrypt.keyslot", ZOVA_OPT_NUMBER, "Select a single keyslot to modify explicitly"},
    {"encrypt.old-secret", ZOVA_OPT_STR, "Select all keyslots that match this password"},
    {"encrypt.new-secret", ZOVA_OPT_STR, "New secret to set in the matching keyslots. Empty string to erase"},
    {"encrypt.iter-time", ZOVA_OPT_NUMBER, "Time to spend in PBKDF in milliseconds"},
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {"compat", ZOVA_OPT_STR, "Compatibility level (v2 [0.10] or v3 [1.1])"},
    {BLOCK_OPT_BACKING_FILE, ZOVA_OPT_STR, "File name of a base image"},
    {BLOCK_OPT_BACKING_FMT, ZOVA_OPT_STR, "Image format of the base image"},
    {"data_file", ZOVA_OPT_STR, "File name of an external data file"},
    {"data_file_raw", ZOVA_OPT_BOOL, "The external data file must stay valid as a raw image"},
    {"lazy_refcounts", ZOVA_OPT_BOOL, "Postpone refcount updates", "off"},
    {"refcount_bits", ZOVA_OPT_NUMBER, "Width of a reference count entry in bits", "16"},
};

bool same_name(const std::optional<std::string>& stored, const char* given) {
    return given ? stored && *stored == given : !stored;
}

int zcow2_downgrade(BlockNode* bs, Zcow2AmendProgress* progress, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    if (s->refcount_order != 4) {
        error_set_msg(errp, "compat=0.10 requires refcount_bits=16");
        return -ENOTSUP;
    }
    if (has_data_file(bs)) {
        error_set_msg(errp, "Cannot downgrade an image with a data file");
        return -ENOTSUP;
    }
    for (const Zcow2SnapshotEntry& sn : s->snapshots) {
        if (sn.vm_state_size > UINT32_MAX || sn.disk_size != uint64_t(bs->total_sectors * BDRV_SECTOR_SIZE)) {
            error_set_msg(errp, "Internal snapshots prevent downgrade of image");
            return -ENOTSUP;
        }
    }
    if (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY) {
        const int ret = zcow2_mark_clean(bs);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to make the image clean");
            return ret;
        }
    }
    if (s->incompatible_features) {
        error_set_msg(errp, "Cannot downgrade an image with incompatible features 0x%lx set", s->incompatible_features);
        return -ENOTSUP;
    }
    s->compatible_features = 0;
    s->autoclear_features = 0;
    report(bs, progress, 0, 1);
    int ret = zcow2_expand_zero_clusters(bs);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to turn zero into data clusters");
        return ret;
    }
    report(bs, progress, 1, 1);
    s->zcow_version = 2;
    ret = zcow2_update_header(bs);
    if (ret < 0) {
        s->zcow_version = 3;
        error_set_errno_msg(errp, -ret, "Failed to update the image header");
    }
    return ret;
}

int zcow2_upgrade(BlockNode* bs, Zcow2AmendProgress* progress, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    report(bs, progress, 0, 2);
    bool need_snapshot_update = false;
    for (const Zcow2SnapshotEntry& sn : s->snapshots) {
        if (sn.extra_data_size < 16) {
            need_snapshot_update = true;
        }
    }
    if (need_snapshot_update) {
        const int ret = zcow2_write_snapshots(bs);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to update the snapshot table");
            return ret;
        }
    }
    report(bs, progress, 1, 2);
    s->zcow_version = 3;
    const int ret = zcow2_update_header(bs);
    if (ret < 0) {
        s->zcow_version = 2;
        error_set_errno_msg(errp, -ret, "Failed to update the image header");
        return ret;
    }
    report(bs, progress, 2, 2);
    return 0;
}

}  // namespace

constinit ZovaOptsGroup zcow2_amend_opts{.name = "zcow2-amend-opts", .desc = zcow2_amend_opt_descs};

int zcow2_co_amend_options(BlockNode* bs, ZovaOpts* opts, BlockDriverAmendStatusCB status_cb, bool force,
                           Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    int new_version = s->zcow_version;
    bool lazy_refcounts = s->use_lazy_refcounts;
    bool data_file_raw = data_file_is_raw(bs);
    int refcount_bits = s->refcount_bits;
    uint64_t new_size = 0;
    const char* backing_file = nullptr;
    const char* backing_format = nullptr;
    const char* data_file = nullptr;
    bool encryption_update = false;
    for (const ZovaOptDesc& desc : zcow2_amend_opt_descs) {
        if (!zova_opt_find(opts, desc.name)) {
            continue;
        }
        const std::string_view name = desc.name;
        if (name == "compat") {
            const char* compat = zova_opt_value(opts, "compat");
            if (!strcmp(compat, "0.10") || !strcmp(compat, "v2")) {
                new_version = 2;
            } else if (!strcmp(compat, "1.1") || !strcmp(compat, "v3")) {
                new_version = 3;
            } else {
                error_set_msg(errp, "Unknown compatibility level %s", compat);
                return -EINVAL;
            }
        } else if (name == BLOCK_OPT_SIZE) {
            new_size = zova_opt_size_value(opts, BLOCK_OPT_SIZE, 0);
        } else if (name == BLOCK_OPT_BACKING_FILE) {
            backing_file = zova_opt_value(opts, BLOCK_OPT_BACKING_FILE);
        } else if (name == BLOCK_OPT_BACKING_FMT) {
            backing_format = zova_opt_value(opts, BLOCK_OPT_BACKING_FMT);
        } else if (name.starts_with("encrypt.")) {
            if (!s->crypto) {
                error_set_msg(errp, "Can't amend encryption options - encryption not present");
                return -EINVAL;
            }
            if (s->crypt_method_header != ZCOW_CRYPT_LUKS) {
                error_set_msg(errp, "Only LUKS encryption options can be amended");
                return -ENOTSUP;
            }
            encryption_update = true;
        } else if (name == "lazy_refcounts") {
            lazy_refcounts = zova_opt_bool_value(opts, "lazy_refcounts", false);
        } else if (name == "refcount_bits") {
            const uint64_t bits = zova_opt_number_value(opts, "refcount_bits", 16);
            if (bits > 64 || bits == 0 || (bits & (bits - 1))) {
                error_set_msg(errp, "Refcount width must be a power of two and may not exceed 64 bits");
                return -EINVAL;
            }
            refcount_bits = int(bits);
        } else if (name == "data_file") {
            data_file = zova_opt_value(opts, "data_file");
            if (!has_data_file(bs)) {
                error_set_msg(errp, "data-file can only be set for images that use an external data file");
                return -EINVAL;
            }
        } else if (name == "data_file_raw") {
            const bool raw = zova_opt_bool_value(opts, "data_file_raw", false);
            if (raw && !data_file_is_raw(bs)) {
                error_set_msg(errp, "data-file-raw cannot be set on existing images");
                return -EINVAL;
            }
            data_file_raw = raw;
        }
    }
    Zcow2AmendProgress progress;
    progress.original_status_cb = status_cb;
    progress.total_operations =
        (new_version != s->zcow_version) + (refcount_bits != s->refcount_bits) + (encryption_update ? 1 : 0);
    int ret = 0;
    if (new_version > s->zcow_version) {
        progress.current_operation = ZCOW2_UPGRADING;
        ret = zcow2_upgrade(bs, &progress, errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (encryption_update) {
        Ref<ZDict> crypto_opts = zcow2_extract_crypto_opts(opts, "luks");
        const std::optional<ZCryptoBlockAmendOptions> amend = block_crypto_parse_amend_options(crypto_opts.get(), errp);
        if (!amend) {
            return -EINVAL;
        }
        progress.current_operation = ZCOW2_UPDATING_ENCRYPTION;
        ret = zcrypto_block_amend_options(s->crypto, hook<zcow2_crypto_hdr_read_func>,
                                          hook<zcow2_crypto_hdr_write_func>, bs, *amend, force, errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (refcount_bits != s->refcount_bits) {
        if (new_version < 3) {
            error_set_msg(errp, "Refcount widths other than 16 bits require compatibility level 1.1 or above (use "
                                "compat=1.1 or greater)");
            return -EINVAL;
        }
        progress.current_operation = ZCOW2_CHANGING_REFCOUNT_ORDER;
        ret = change_refcount_order(bs, __builtin_ctz(unsigned(refcount_bits)), &progress, errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (data_file_raw) {
        s->autoclear_features |= ZCOW2_AUTOCLEAR_DATA_FILE_RAW;
    } else {
        s->autoclear_features &= ~ZCOW2_AUTOCLEAR_DATA_FILE_RAW;
    }
    if (data_file) {
        s->image_data_file = *data_file ? std::optional<std::string>(data_file) : std::nullopt;
    }
    ret = zcow2_update_header(bs);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to update the image header");
        return ret;
    }
    if ((backing_file && !same_name(s->image_backing_file, backing_file)) ||
        (backing_format && !same_name(s->image_backing_format, backing_format))) {
        error_set_msg(errp, "Cannot amend the backing file");
        error_append_hint(errp, "You can use 'zova-img rebase' instead.\n");
        return -EINVAL;
    }
    if (s->use_lazy_refcounts != lazy_refcounts) {
        if (lazy_refcounts) {
            if (new_version < 3) {
                error_set_msg(errp, "Lazy refcounts only supported with compatibility level 1.1 and above (use "
                                    "compat=1.1 or greater)");
                return -EINVAL;
            }
            s->compatible_features |= ZCOW2_COMPAT_LAZY_REFCOUNTS;
            ret = zcow2_update_header(bs);
            if (ret < 0) {
                s->compatible_features &= ~ZCOW2_COMPAT_LAZY_REFCOUNTS;
                error_set_errno_msg(errp, -ret, "Failed to update the image header");
                return ret;
            }
            s->use_lazy_refcounts = true;
        } else {
            ret = zcow2_mark_clean(bs);
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "Failed to make the image clean");
                return ret;
            }
            s->compatible_features &= ~ZCOW2_COMPAT_LAZY_REFCOUNTS;
            ret = zcow2_update_header(bs);
            if (ret < 0) {
                s->compatible_features |= ZCOW2_COMPAT_LAZY_REFCOUNTS;
                error_set_errno_msg(errp, -ret, "Failed to update the image header");
                return ret;
            }
            s->use_lazy_refcounts = false;
        }
    }
    if (new_size) {
        ret = zcow2_co_truncate(zcow2_state(bs), int64_t(new_size), true, PreallocMode::PREALLOC_MODE_OFF, 0, errp);
        if (ret < 0) {
            return ret;
        }
        bs->total_sectors = int64_t(new_size) / BDRV_SECTOR_SIZE;
    }
    if (new_version < s->zcow_version) {
        progress.current_operation = ZCOW2_DOWNGRADING;
        ret = zcow2_downgrade(bs, &progress, errp);
    }
    return ret;
}

}  // namespace zova

namespace zova {

int zcow2_amend_options(Zcow2State* s, ZovaOpts* opts, BlockDriverAmendStatusCB status_cb, bool force, Error** errp) {
    BlockNode* bs = s->bs;
    // The caller has drained the node; amendment takes no lock of its own.
    int ret = 0;
    bdrv_poll_co(bs, [&] { ret = zcow2_co_amend_options(bs, opts, status_cb, force, errp); });
    return ret;
}

}  // namespace zova

namespace zova {

int zcow2_co_amend(Zcow2State* s, const BlockdevAmendOptions& opts, bool force, Error** errp) {
    BlockNode* bs = s->bs;
    const auto* z = opts.u.get_if<BlockdevAmendOptionsZcow2>();
    if (!z || !z->encrypt) {
        return 0;
    }
    if (!s->crypto) {
        error_set_msg(errp, "image is not encrypted, can't amend");
        return -ENOTSUP;
    }
    if (z->encrypt->format != ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_LUKS) {
        error_set_msg(errp, "Amend can't be used to change the zcow2 encryption format");
        return -ENOTSUP;
    }
    if (s->crypt_method_header != ZCOW_CRYPT_LUKS) {
        error_set_msg(errp, "Only LUKS encryption options can be amended for zcow2 with blockdev-amend");
        return -ENOTSUP;
    }
    return zcrypto_block_amend_options(s->crypto, hook<zcow2_crypto_hdr_read_func>, hook<zcow2_crypto_hdr_write_func>,
                                       bs, *z->encrypt, force, errp);
}

}  // namespace zova
