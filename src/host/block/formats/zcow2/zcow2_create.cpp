// Creating zcow2 images, resizing them with the preallocation modes, emptying them, and changing the backing
// file that the header names.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/lock_guard.h"
#include "base/options/opts.h"
#include "base/util/error_report.h"
#include "base/util/scope_guard.h"
#include "base/zapi/enum.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/zdict.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/block/formats/luks.h"
#include "host/block/formats/zcow2/zcow2.h"
#include "host/crypto/block.h"
#include "schema/block_create.h"
#include "schema/block_info.h"

namespace zova {
namespace {

std::string create_parent_desc(BdrvChild*) { return "zcow2 image creation"; }
// Image creation runs in the main loop's context.
const BdrvChildClass zcow2_create_parent{.get_parent_desc = create_parent_desc,
                                         .get_parent_aio_context = [](BdrvChild*) { return zova_get_aio_context(); }};

BlockNode* open_ref(const BlockdevRef& ref, Error** errp) { return bdrv_open_blockdev_ref(ref, errp); }

/// Links preallocated clusters over [offset, new_length) without writing guest data.
int preallocate_co(BlockNode* bs, uint64_t offset, uint64_t new_length, PreallocMode mode, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    assert(offset <= new_length);
    uint64_t bytes = new_length - offset;
    uint64_t host_offset = 0;
    unsigned cur_bytes = 0;
    std::unique_ptr<Zcow2L2Meta> meta;
    // Whatever is still queued when a step fails is released unmapped.
    ScopeGuard release_meta([&] { zcow2_handle_l2meta(bs, &meta, false); });
    int ret = 0;
    while (bytes) {
        cur_bytes = unsigned(std::min<uint64_t>(bytes, align_down<uint64_t>(INT_MAX, uint64_t(s->cluster_size))));
        ret = zcow2_alloc_host_offset(bs, offset, &cur_bytes, &host_offset, &meta);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Allocating clusters failed");
            return ret;
        }
        // No guest data is written; copy-on-write still keeps what lies around the range.
        for (Zcow2L2Meta* m = meta.get(); m; m = m->next.get()) {
            m->prealloc = true;
        }
        ret = zcow2_handle_l2meta(bs, &meta, true);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Mapping clusters failed");
            return ret;
        }
        bytes -= cur_bytes;
        offset += cur_bytes;
    }
    {
        const int64_t file_length = bdrv_getlength(s->data_file->bs);
        if (file_length < 0) {
            ret = int(file_length);
            error_set_errno_msg(errp, -ret, "Could not get file size");
            return ret;
        }
        if (host_offset + cur_bytes > uint64_t(file_length)) {
            ret = bdrv_co_truncate(
                s->data_file, int64_t(host_offset + cur_bytes), false,
                mode == PreallocMode::PREALLOC_MODE_METADATA ? PreallocMode::PREALLOC_MODE_OFF : mode, 0, errp);
            if (ret < 0) {
                return ret;
            }
        }
    }
    return 0;
}

/// Allocates and links the data clusters of [old_length, offset) behind everything in the file, with
/// refcount structures built for them first. A zeroing resize of the file that succeeds consumes
/// BDRV_REQ_WRITE_ZEROES from `flags`.
int preallocate_data_clusters(BlockNode* bs, int64_t old_length, int64_t offset, PreallocMode prealloc,
                              BdrvReqFlags* flags, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    const int64_t c = s->cluster_size;
    const int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        error_set_errno_msg(errp, int(-file_length), "Failed to inquire current file length");
        return int(file_length);
    }
    int64_t old_file_end = 0;
    const int64_t last_cluster = zcow2_get_last_cluster(bs, file_length);
    if (last_cluster >= 0) {
        old_file_end = (last_cluster + 1) * c;
    } else {
        old_file_end = align_up(file_length, c);
    }
    const uint64_t nb_new_data_clusters = uint64_t((align_up(offset, c) - align_down(old_length, c)) / c);
    const uint64_t entries_per_l2 = uint64_t(c) / l2_entry_size(s);
    const uint64_t nb_new_l2_tables = div_round_up(nb_new_data_clusters, entries_per_l2);
    const int64_t allocation_start =
        zcow2_refcount_area(bs, uint64_t(old_file_end), nb_new_data_clusters + nb_new_l2_tables + 1, true, 0, 0);
    if (allocation_start < 0) {
        error_set_errno_msg(errp, int(-allocation_start), "Failed to resize refcount structures");
        return int(allocation_start);
    }
    const int64_t clusters_allocated =
        zcow2_alloc_clusters_at(bs, uint64_t(allocation_start), int64_t(nb_new_data_clusters));
    if (clusters_allocated < 0) {
        error_set_errno_msg(errp, int(-clusters_allocated), "Failed to allocate data clusters");
        return int(clusters_allocated);
    }
    assert(uint64_t(clusters_allocated) == nb_new_data_clusters);
    const int64_t new_file_size = allocation_start + int64_t(nb_new_data_clusters) * c;
    bool zeroed = false;
    int ret = -ENOTSUP;
    if (*flags & BDRV_REQ_WRITE_ZEROES) {
        ret = bdrv_co_truncate(bs->file, new_file_size, false, prealloc, BDRV_REQ_WRITE_ZEROES, nullptr);
        if (ret >= 0) {
            *flags &= ~BDRV_REQ_WRITE_ZEROES;
            zeroed = true;
        }
    }
    if (ret < 0) {
        LocalError local_err;
        ret = bdrv_co_truncate(bs->file, new_file_size, false, prealloc, 0, local_err.out());
        if (ret < 0) {
            error_forward_prefixed(errp, local_err.release(), "Failed to resize underlying file: ");
            zcow2_free_clusters(bs, allocation_start, int64_t(nb_new_data_clusters) * c, ZCOW2_DISCARD_OTHER);
            return ret;
        }
    }
    // Link the clusters in runs that end at L2 slice boundaries.
    uint64_t guest_offset = uint64_t(old_length);
    uint64_t host_offset = uint64_t(allocation_start);
    while (nb_new_data_clusters && guest_offset < uint64_t(offset)) {
        const uint64_t slice_clusters = uint64_t(s->l2_slice_size - offset_to_l2_slice_index(s, int64_t(guest_offset)));
        const uint64_t remaining =
            size_to_clusters(s, uint64_t(offset) - uint64_t(start_of_cluster(s, int64_t(guest_offset))));
        const int nb_clusters = int(std::min({slice_clusters, remaining, uint64_t(INT_MAX)}));
        Zcow2L2Meta meta;
        meta.offset = uint64_t(start_of_cluster(s, int64_t(guest_offset)));
        meta.alloc_offset = host_offset;
        meta.nb_clusters = nb_clusters;
        meta.cow_start = {0, uint32_t(offset_into_cluster(s, int64_t(guest_offset)))};
        meta.cow_end = {uint32_t(nb_clusters) << s->cluster_bits, 0};
        // Without the zeroing resize the new subclusters must read as the file does, not as the backing file.
        meta.prealloc = !zeroed;
        ret = zcow2_alloc_cluster_link_l2(bs, &meta);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to update L2 tables");
            zcow2_free_clusters(bs, int64_t(host_offset), new_file_size - int64_t(host_offset), ZCOW2_DISCARD_OTHER);
            return ret;
        }
        guest_offset += uint64_t(nb_clusters) * uint64_t(c) - uint64_t(offset_into_cluster(s, int64_t(guest_offset)));
        host_offset += uint64_t(nb_clusters) * uint64_t(c);
    }
    return 0;
}

const char* prealloc_name(PreallocMode mode) {
    switch (mode) {
    case PreallocMode::PREALLOC_MODE_OFF: return "off";
    case PreallocMode::PREALLOC_MODE_METADATA: return "metadata";
    case PreallocMode::PREALLOC_MODE_FALLOC: return "falloc";
    case PreallocMode::PREALLOC_MODE_FULL: return "full";
    }
    return "?";
}

int zcow2_set_up_encryption(BlockNode* bs, const ZCryptoBlockCreateOptions& options, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    switch (options.format) {
    case ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_LUKS: s->crypt_method_header = ZCOW_CRYPT_LUKS; break;
    case ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_ZCOW: s->crypt_method_header = ZCOW_CRYPT_AES; break;
    default: error_set_msg(errp, "Crypto format not supported in zcow2"); return -EINVAL;
    }
    ZCryptoBlock* crypto = zcrypto_block_create(options, "encrypt.", hook<zcow2_crypto_hdr_init_func>,
                                                hook<zcow2_crypto_hdr_write_func>, bs, errp);
    if (!crypto) {
        return -EINVAL;
    }
    const int ret = zcow2_update_header(bs);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not write encryption header");
    }
    zcrypto_block_free(crypto);
    return ret;
}

/// Writes the emptied image's tables: an L1 table of zeros behind one refcount table and one refcount
/// block that count the header, themselves and the L1 table.
int make_empty_tables(BlockNode* bs, uint64_t l1_clusters) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t c = uint64_t(s->cluster_size);
    bdrv_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
    int ret = bdrv_co_pwrite_zeroes(bs->file, int64_t(s->l1_table_offset), int64_t(l1_clusters * c), 0);
    if (ret < 0) {
        return ret;
    }
    std::fill(s->l1_table.begin(), s->l1_table.end(), 0);
    bdrv_debug_event(bs->file->bs, BLKDBG_EMPTY_IMAGE_PREPARE);
    ret = bdrv_co_pwrite_zeroes(bs->file, int64_t(c), int64_t((2 + l1_clusters) * c), 0);
    if (ret < 0) {
        return ret;
    }
    {
        bdrv_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
        bdrv_debug_event(bs->file->bs, BLKDBG_REFTABLE_UPDATE);
        uint8_t fields[20];
        store_be<uint64_t>(fields, 3 * c);
        store_be<uint64_t>(fields + 8, c);
        store_be<uint32_t>(fields + 16, 1);
        ret = zcow2_pwrite_sync(bs->file, offsetof(Zcow2Header, l1_table_offset), 20, fields);
        if (ret < 0) {
            return ret;
        }
    }
    s->l1_table_offset = 3 * c;
    s->refcount_table.assign(c / 8, 0);
    s->refcount_table_offset = c;
    s->refcount_table_size = uint32_t(c / 8);
    s->max_refcount_table_index = 0;
    {
        bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC);
        uint8_t entry[8];
        store_be<uint64_t>(entry, 2 * c);
        ret = zcow2_pwrite_sync(bs->file, int64_t(c), 8, entry);
        if (ret < 0) {
            return ret;
        }
    }
    s->refcount_table[0] = 2 * c;
    s->free_cluster_index = 0;
    s->free_byte_offset = 0;
    {
        const int64_t offset = zcow2_alloc_clusters(bs, 3 * c + uint64_t(s->l1_size) * 8);
        if (offset < 0) {
            return int(offset);
        }
        if (offset > 0) {
            error_report_fatal("First cluster in emptied image is in use");
        }
    }
    return 0;
}

}  // namespace

int zcow2_co_truncate(Zcow2State* s, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                      Error** errp) {
    BlockNode* bs = s->bs;
    if (prealloc != PreallocMode::PREALLOC_MODE_OFF && prealloc != PreallocMode::PREALLOC_MODE_METADATA &&
        prealloc != PreallocMode::PREALLOC_MODE_FALLOC && prealloc != PreallocMode::PREALLOC_MODE_FULL) {
        error_set_msg(errp, "Unsupported preallocation mode '%s'", prealloc_name(prealloc));
        return -ENOTSUP;
    }
    if (!is_aligned(offset, BDRV_SECTOR_SIZE)) {
        error_set_msg(errp, "The new size must be a multiple of %u", unsigned(BDRV_SECTOR_SIZE));
        return -EINVAL;
    }
    LockGuard guard(s->lock);
    const int64_t old_length = bs->total_sectors * BDRV_SECTOR_SIZE;
    const int64_t new_l1_size = size_to_l1(s, offset);
    int ret = 0;
    uint8_t size_be[8];
    if (s->zcow_version < 3 && s->nb_snapshots) {
        error_set_msg(errp, "Can't resize a v2 image which has snapshots");
        ret = -ENOTSUP;
        return ret;
    }
    ret = zcow2_truncate_bitmaps_check(bs, errp);
    if (ret < 0) {
        return ret;
    }
    if (new_l1_size > INT_MAX) {
        error_set_msg(errp, "Image is too big");
        ret = -EFBIG;
        return ret;
    }
    if (offset < old_length) {
        if (prealloc != PreallocMode::PREALLOC_MODE_OFF) {
            error_set_msg(errp, "Preallocation can't be used for shrinking an image");
            ret = -EINVAL;
            return ret;
        }
        ret = zcow2_cluster_discard(bs, uint64_t(align_up(offset, int64_t(s->cluster_size))),
                                    uint64_t(old_length - align_up(offset, int64_t(s->cluster_size))),
                                    ZCOW2_DISCARD_ALWAYS, true);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to discard cropped clusters");
            return ret;
        }
        ret = zcow2_shrink_l1_table(bs, uint64_t(new_l1_size));
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to reduce the number of L2 tables");
            return ret;
        }
        ret = zcow2_shrink_reftable(bs);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to discard unused refblocks");
            return ret;
        }
        const int64_t file_length = bdrv_getlength(bs->file->bs);
        if (file_length < 0) {
            ret = int(file_length);
            error_set_errno_msg(errp, -ret, "Failed to inquire current file length");
            return ret;
        }
        const int64_t last_cluster = zcow2_get_last_cluster(bs, file_length);
        if (last_cluster < 0) {
            ret = int(last_cluster);
            error_set_errno_msg(errp, -ret, "Failed to find the last cluster");
            return ret;
        }
        if ((last_cluster + 1) * s->cluster_size < file_length) {
            LocalError local_err;
            if (bdrv_co_truncate(bs->file, (last_cluster + 1) * s->cluster_size, false, PreallocMode::PREALLOC_MODE_OFF,
                                 0, local_err.out()) < 0) {
                warn_report_msg("Failed to truncate the tail of the image: %s", local_err.message());
            }
        }
    } else {
        ret = zcow2_grow_l1_table(bs, uint64_t(new_l1_size), true);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to grow the L1 table");
            return ret;
        }
        if (data_file_is_raw(bs) && prealloc == PreallocMode::PREALLOC_MODE_OFF) {
            // The raw data file must stay fully mapped.
            prealloc = PreallocMode::PREALLOC_MODE_METADATA;
        }
    }

    switch (prealloc) {
    case PreallocMode::PREALLOC_MODE_OFF:
        if (has_data_file(bs)) {
            ret = bdrv_co_truncate(s->data_file, offset, exact, prealloc, 0, errp);
            if (ret < 0) {
                return ret;
            }
        }
        break;
    case PreallocMode::PREALLOC_MODE_METADATA:
        ret = preallocate_co(bs, uint64_t(old_length), uint64_t(offset), prealloc, errp);
        if (ret < 0) {
            return ret;
        }
        break;
    case PreallocMode::PREALLOC_MODE_FALLOC:
    case PreallocMode::PREALLOC_MODE_FULL:
        if (has_data_file(bs)) {
            ret = preallocate_co(bs, uint64_t(old_length), uint64_t(offset), prealloc, errp);
            if (ret < 0) {
                return ret;
            }
            break;
        }
        ret = preallocate_data_clusters(bs, old_length, offset, prealloc, &flags, errp);
        if (ret < 0) {
            return ret;
        }
        break;
    }

    if ((flags & BDRV_REQ_WRITE_ZEROES) && offset > old_length) {
        const uint64_t zero_start = align_up(uint64_t(old_length), uint64_t(s->subcluster_size));
        if (uint64_t(offset) > zero_start) {
            ret = zcow2_subcluster_zeroize(bs, zero_start, uint64_t(offset) - zero_start, 0);
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "Failed to zero out new clusters");
                return ret;
            }
        }
        if (zero_start > uint64_t(old_length)) {
            const int64_t len = int64_t(std::min(zero_start, uint64_t(offset))) - old_length;
            std::vector<uint8_t> zeros(static_cast<size_t>(len), 0);
            ZovaIovec ziov(zeros.data(), zeros.size());
            {
                UnlockGuard unlocked(s->lock);
                ret = zcow2_co_pwritev_part(bs, old_length, len, &ziov, 0, 0);
            }
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "Failed to zero out the new area");
                return ret;
            }
        }
    }
    if (prealloc != PreallocMode::PREALLOC_MODE_OFF) {
        ret = zcow2_write_caches(bs);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to flush the preallocated area to disk");
            return ret;
        }
    }
    bs->total_sectors = offset / BDRV_SECTOR_SIZE;
    store_be<uint64_t>(size_be, uint64_t(offset));
    ret = zcow2_pwrite_sync(bs->file, offsetof(Zcow2Header, size), 8, size_be);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to update the image size");
        return ret;
    }
    s->l1_vm_state_index = int(new_l1_size);
    {
        // The caches follow the new disk size.
        Ref<ZDict> options = bs->options ? zdict_copy_shallow(bs->options.get()) : zdict_create();
        return zcow2_apply_runtime_options(bs, options.get(), s->flags, errp);
    }
}

int zcow2_co_create(const BlockdevCreateOptionsZcow2& opts, Error** errp) {
    Ref<BlockNode> bs = Ref<BlockNode>::adopt(open_ref(opts.file, errp));
    if (!bs) {
        return -EIO;
    }
    Ref<BlockNode> data_bs;
    Ref<BlockNode> image;
    BdrvChild* child = nullptr;
    // The edge goes before the nodes that it and the image hold.
    ScopeGuard release([&] {
        if (child) {
            bdrv_root_unref_child(child);
        }
    });
    int ret = -EINVAL;
    int version = 3;
    uint64_t cluster_size = opts.cluster_size.value_or(65536);
    const bool extended_l2 = opts.extended_l2.value_or(false);
    PreallocMode prealloc = opts.preallocation.value_or(PreallocMode::PREALLOC_MODE_OFF);
    const bool lazy_refcounts = opts.lazy_refcounts.value_or(false);
    const int64_t refcount_bits = opts.refcount_bits.value_or(16);
    int refcount_order = 0;
    if (opts.size % BDRV_SECTOR_SIZE) {
        error_set_msg(errp, "Image size must be a multiple of %u bytes", unsigned(BDRV_SECTOR_SIZE));
        return ret;
    }
    if (opts.version && *opts.version == BlockdevZcow2Version::BLOCKDEV_ZCOW2_VERSION_V2) {
        version = 2;
    }
    if (version < 3 && extended_l2) {
        error_set_msg(errp, "Extended L2 entries are only supported with compatibility level 1.1 and above (use "
                            "version=v3 or greater)");
        return ret;
    }
    if (!validate_cluster_size(cluster_size, extended_l2, errp)) {
        return ret;
    }
    if (opts.backing_file && prealloc != PreallocMode::PREALLOC_MODE_OFF && !extended_l2) {
        error_set_msg(errp, "Backing file and preallocation can only be used at the same time if extended_l2 is on");
        return ret;
    }
    if (opts.backing_fmt && !opts.backing_file) {
        error_set_msg(errp, "Backing format cannot be used without backing file");
        return ret;
    }
    if (version < 3 && lazy_refcounts) {
        error_set_msg(errp, "Lazy refcounts only supported with compatibility level 1.1 and above (use version=v3 or "
                            "greater)");
        return ret;
    }
    if (refcount_bits > 64 || refcount_bits <= 0 || (refcount_bits & (refcount_bits - 1))) {
        error_set_msg(errp, "Refcount width must be a power of two and may not exceed 64 bits");
        return ret;
    }
    if (version < 3 && refcount_bits != 16) {
        error_set_msg(errp, "Different refcount widths than 16 bits require compatibility level 1.1 or above (use "
                            "version=v3 or greater)");
        return ret;
    }
    refcount_order = __builtin_ctzll(uint64_t(refcount_bits));
    if (opts.data_file_raw.value_or(false) && !opts.data_file) {
        error_set_msg(errp, "data-file-raw requires data-file");
        return ret;
    }
    if (opts.data_file_raw.value_or(false) && opts.backing_file) {
        error_set_msg(errp, "Backing file and data-file-raw cannot be used at the same time");
        return ret;
    }
    if (opts.data_file_raw.value_or(false) && prealloc == PreallocMode::PREALLOC_MODE_OFF) {
        // A raw data file must be mapped 1:1.
        prealloc = PreallocMode::PREALLOC_MODE_METADATA;
    }
    if (opts.data_file) {
        if (version < 3) {
            error_set_msg(errp, "External data files are only supported with compatibility level 1.1 and above (use "
                                "version=v3 or greater)");
            return ret;
        }
        data_bs = Ref<BlockNode>::adopt(open_ref(*opts.data_file, errp));
        if (!data_bs) {
            ret = -EIO;
            return ret;
        }
    }
    if (opts.compression_type && *opts.compression_type != Zcow2CompressionType::ZCOW2_COMPRESSION_TYPE_ZLIB) {
        error_set_msg(errp, version < 3 ? "Non-zlib compression type is only supported with compatibility level 1.1 "
                                          "and above (use version=v3 or greater)"
                                        : "Unknown compression type");
        return ret;
    }
    bdrv_ref(bs.get());
    child = bdrv_root_attach_child(bs.get(), "image", &zcow2_create_parent, BDRV_CHILD_IMAGE,
                                   BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, nullptr,
                                   errp);
    if (!child) {
        ret = -EPERM;
        return ret;
    }
    {
        const size_t c = size_t(cluster_size);
        std::vector<uint8_t> first(c, 0);
        Zcow2Header header{};
        header.magic = ZCOW_MAGIC;
        header.version = uint32_t(version);
        header.cluster_bits = uint32_t(__builtin_ctzll(cluster_size));
        header.size = 0;
        header.l1_table_offset = 0;
        header.l1_size = 0;
        header.refcount_table_offset = cluster_size;
        header.refcount_table_clusters = 1;
        header.refcount_order = uint32_t(refcount_order);
        header.header_length = uint32_t(sizeof(Zcow2Header));
        header.compression_type = static_cast<uint8_t>(ZCOW2_COMPRESSION_TYPE_ZLIB);
        header.crypt_method = ZCOW_CRYPT_NONE;
        uint64_t incompatible = 0;
        uint64_t compatible = 0;
        uint64_t autoclear = 0;
        if (lazy_refcounts) {
            compatible |= ZCOW2_COMPAT_LAZY_REFCOUNTS;
        }
        if (data_bs) {
            incompatible |= ZCOW2_INCOMPAT_DATA_FILE;
        }
        if (opts.data_file_raw.value_or(false)) {
            autoclear |= ZCOW2_AUTOCLEAR_DATA_FILE_RAW;
        }
        if (extended_l2) {
            incompatible |= ZCOW2_INCOMPAT_EXTL2;
        }
        header.incompatible_features = incompatible;
        header.compatible_features = compatible;
        header.autoclear_features = autoclear;
        memcpy(first.data(), &header, sizeof header);
        ZovaIovec ziov(first.data(), c);
        ret = bdrv_co_pwritev(child, 0, int64_t(c), &ziov, 0);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Could not write zcow2 header");
            return ret;
        }
        std::vector<uint8_t> tables(2 * c, 0);
        store_be<uint64_t>(tables.data(), 2 * cluster_size);
        ZovaIovec tiov(tables.data(), tables.size());
        ret = bdrv_co_pwritev(child, int64_t(c), int64_t(tables.size()), &tiov, 0);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Could not write refcount table");
            return ret;
        }
    }
    bdrv_root_unref_child(child);
    child = nullptr;

    {
        Ref<ZDict> options = zdict_create();
        zdict_put_string(options.get(), "driver", "zcow2");
        zdict_put_string(options.get(), "file", bs->node_name);
        if (data_bs) {
            zdict_put_string(options.get(), "data-file", data_bs->node_name);
        }
        image = Ref<BlockNode>::adopt(
            bdrv_open(nullptr, nullptr, std::move(options), BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_NO_FLUSH, errp));
        if (!image) {
            ret = -EIO;
            return ret;
        }
    }
    {
        Zcow2State* s = zcow2_state(image.get());
        LockGuard guard(s->lock);
        const int64_t offset = zcow2_alloc_clusters(image.get(), 3 * cluster_size);
        if (offset < 0) {
            ret = int(offset);
            error_set_errno_msg(errp, -ret, "Could not allocate clusters for zcow2 header and refcount table");
            return ret;
        }
        if (offset != 0) {
            error_report_fatal("Huh, first cluster in empty image is already in use?");
        }
        if (data_bs) {
            s->image_data_file = data_bs->filename;
        }
        ret = zcow2_update_header(image.get());
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Could not update zcow2 header");
            return ret;
        }
    }
    {
        LocalError local_err;
        ret = zcow2_co_truncate(zcow2_state(image.get()), int64_t(opts.size), false, prealloc, 0, local_err.out());
        if (ret < 0) {
            error_forward_prefixed(errp, local_err.release(), "Could not resize image: ");
            return ret;
        }
    }
    if (opts.backing_file) {
        Zcow2State* s = zcow2_state(image.get());
        const char* fmt = nullptr;
        std::string fmt_name;
        if (opts.backing_fmt) {
            fmt_name = zapi_enum_name(*opts.backing_fmt);
            fmt = fmt_name.c_str();
        }
        {
            LockGuard guard(s->lock);
            ret = zcow2_change_backing_file(zcow2_state(image.get()), opts.backing_file->c_str(), fmt);
        }
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Could not assign backing file '%s' with format '%s'",
                                opts.backing_file->c_str(), fmt ? fmt : "");
            return ret;
        }
    }
    if (opts.encrypt) {
        Zcow2State* s = zcow2_state(image.get());
        {
            LockGuard guard(s->lock);
            ret = zcow2_set_up_encryption(image.get(), *opts.encrypt, errp);
        }
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int zcow2_change_backing_file(Zcow2State* s, const char* backing_file, const char* backing_fmt) {
    BlockNode* bs = s->bs;
    if (backing_file && data_file_is_raw(bs)) {
        return -EINVAL;
    }
    if (backing_file && strlen(backing_file) > 1023) {
        return -EINVAL;
    }
    const std::optional<std::string> old_file = s->image_backing_file;
    const std::optional<std::string> old_format = s->image_backing_format;
    s->image_backing_file = backing_file ? std::optional<std::string>(backing_file) : std::nullopt;
    s->image_backing_format =
        backing_file && backing_fmt ? std::optional<std::string>(std::string(backing_fmt).substr(0, 15)) : std::nullopt;
    const int ret = zcow2_update_header(bs);
    if (ret < 0) {
        // A refused name must not reach a later header rewrite.
        s->image_backing_file = old_file;
        s->image_backing_format = old_format;
    }
    return ret;
}

int zcow2_make_empty(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t c = uint64_t(s->cluster_size);
    const uint64_t l1_clusters = div_round_up(uint64_t(s->l1_size), c / 8);
    const bool fast = s->zcow_version >= 3 && s->snapshots.empty() && s->nb_bitmaps == 0 &&
                      s->crypt_method_header != ZCOW_CRYPT_LUKS && !has_data_file(bs) &&
                      3 + l1_clusters <= uint64_t(s->refcount_block_size);
    if (!fast) {
        const uint64_t step = align_down<uint64_t>(INT_MAX, c);
        const uint64_t end = uint64_t(bs->total_sectors * BDRV_SECTOR_SIZE);
        for (uint64_t offset = 0; offset < end; offset += step) {
            const int ret =
                zcow2_cluster_discard(bs, offset, std::min(step, end - offset), ZCOW2_DISCARD_SNAPSHOT, true);
            if (ret < 0) {
                return ret;
            }
        }
        return 0;
    }
    int ret = zcow2_cache_empty(bs, s->l2_table_cache.get());
    if (ret >= 0) {
        ret = zcow2_cache_empty(bs, s->refcount_block_cache.get());
    }
    if (ret >= 0) {
        ret = zcow2_mark_dirty(bs);
    }
    if (ret < 0) {
        return ret;
    }
    ret = make_empty_tables(bs, l1_clusters);
    if (ret < 0) {
        // The refcounts on disk and in memory no longer agree: the node must not be used any more.
        zcow2_detach_driver(bs);
        return ret;
    }
    ret = zcow2_mark_clean(bs);
    if (ret < 0) {
        return ret;
    }
    {
        LocalError local_err;
        ret = bdrv_co_truncate(bs->file, int64_t((3 + l1_clusters) * c), false, PreallocMode::PREALLOC_MODE_OFF, 0,
                               local_err.out());
        if (ret < 0) {
            error_report_msg("%s", local_err.message());
        }
    }
    return ret;
}

}  // namespace zova

namespace zova {
namespace {

constexpr ZovaOptDesc zcow2_create_opt_descs[] = {
    {"encryption", ZOVA_OPT_BOOL, "Encrypt the image with format 'aes'. (Deprecated in favor of encrypt.format=aes)"},
    {"encrypt.format", ZOVA_OPT_STR, "Encrypt the image, format choices: 'aes', 'luks'"},
    {"encrypt.key-secret", ZOVA_OPT_STR, "ID of secret providing zcow AES key or LUKS passphrase"},
    {"encrypt.cipher-alg", ZOVA_OPT_STR, "Name of encryption cipher algorithm"},
    {"encrypt.cipher-mode", ZOVA_OPT_STR, "Name of encryption cipher mode"},
    {"encrypt.ivgen-alg", ZOVA_OPT_STR, "Name of IV generator algorithm"},
    {"encrypt.ivgen-hash-alg", ZOVA_OPT_STR, "Name of IV generator hash algorithm"},
    {"encrypt.hash-alg", ZOVA_OPT_STR, "Name of encryption hash algorithm"},
    {"encrypt.iter-time", ZOVA_OPT_NUMBER, "Time to spend in PBKDF in milliseconds"},
    {BLOCK_OPT_CLUSTER_SIZE, ZOVA_OPT_SIZE, "zcow2 cluster size", "65536"},
    {"extended_l2", ZOVA_OPT_BOOL, "Extended L2 tables", "off"},
    {BLOCK_OPT_PREALLOC, ZOVA_OPT_STR, "Preallocation mode (allowed values: off, metadata, falloc, full)"},
    {"compression_type", ZOVA_OPT_STR, "Compression method used for image cluster compression", "zlib"},
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {"compat", ZOVA_OPT_STR, "Compatibility level (v2 [0.10] or v3 [1.1])"},
    {BLOCK_OPT_BACKING_FILE, ZOVA_OPT_STR, "File name of a base image"},
    {BLOCK_OPT_BACKING_FMT, ZOVA_OPT_STR, "Image format of the base image"},
    {"data_file", ZOVA_OPT_STR, "File name of an external data file"},
    {"data_file_raw", ZOVA_OPT_BOOL, "The external data file must stay valid as a raw image"},
    {"lazy_refcounts", ZOVA_OPT_BOOL, "Postpone refcount updates", "off"},
    {"refcount_bits", ZOVA_OPT_NUMBER, "Width of a reference count entry in bits", "16"},
};

/// The option names of the older creation interface that differ from the schema's.
constexpr ZDictRename zcow2_create_renames[] = {
    {BLOCK_OPT_BACKING_FILE, "backing-file"}, {BLOCK_OPT_BACKING_FMT, "backing-fmt"},
    {BLOCK_OPT_CLUSTER_SIZE, "cluster-size"}, {"lazy_refcounts", "lazy-refcounts"},
    {"extended_l2", "extended-l2"},           {"refcount_bits", "refcount-bits"},
    {"encryption", "encrypt.format"},         {"compat", "version"},
    {"data_file_raw", "data-file-raw"},       {"compression_type", "compression-type"},
};

/// Creates `filename` with its protocol driver and opens it to be written and resized; null with the error on
/// failure.
BlockNode* create_and_open_file(const char* filename, ZovaOpts* opts, Error** errp) {
    if (bdrv_create_file(filename, opts, errp) < 0) {
        return nullptr;
    }
    return bdrv_open(filename, nullptr, nullptr, BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, errp);
}

bool read_refcount_bits(ZovaOpts* opts, int version, int* order, Error** errp) {
    const uint64_t bits = zova_opt_take_number(opts, "refcount_bits", 16);
    if (bits > 64 || bits == 0 || (bits & (bits - 1))) {
        error_set_msg(errp, "Refcount width must be a power of two and may not exceed 64 bits");
        return false;
    }
    if (version < 3 && bits != 16) {
        error_set_msg(errp, "Different refcount widths than 16 bits require compatibility level 1.1 or above (use "
                            "compat=1.1 or greater)");
        return false;
    }
    *order = __builtin_ctzll(bits);
    return true;
}

/// Bytes of metadata and data of a fully allocated disk of `size` bytes.
uint64_t preallocated_size(uint64_t size, size_t cluster_size, int refcount_order, bool extended_l2) {
    const uint64_t c = cluster_size;
    const uint64_t e = extended_l2 ? 16 : 8;
    const uint64_t aligned = align_up(size, c);
    uint64_t meta = c;
    const uint64_t l2_entries = align_up(aligned / c, c / e);
    meta += l2_entries * e;
    const uint64_t l1_entries = align_up(l2_entries * e / c, c / 8);
    meta += l1_entries * 8;
    meta += uint64_t(zcow2_refcount_metadata_size(int64_t((meta + aligned) / c), c, refcount_order, false, nullptr));
    return meta + aligned;
}

}  // namespace

constinit ZovaOptsGroup zcow2_create_opts{.name = "zcow2-create-opts", .desc = zcow2_create_opt_descs};

Ref<ZDict> zcow2_extract_crypto_opts(const ZovaOpts* opts, const char* format) {
    Ref<ZDict> all = zova_opts_to_dict(opts);
    Ref<ZDict> crypto = zdict_extract_prefixed(all.get(), "encrypt.");
    zdict_put_string(crypto.get(), "format", format);
    return crypto;
}

int zcow2_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    // The image's own options leave the set; the protocol driver creates the file from what remains.
    Ref<ZDict> dict = zova_opts_to_dict_filtered(opts, nullptr, &zcow2_create_opts, true);
    ZDict* d = dict.get();
    // The legacy names of the formats: "aes" is the crypto layer's "zcow".
    if (const char* encryption = zdict_get_string_opt(d, "encryption")) {
        if (!strcmp(encryption, "on")) {
            zdict_put_string(d, "encryption", "zcow");
        } else if (!strcmp(encryption, "off")) {
            zdict_remove(d, "encryption");
        }
    }
    if (const char* format = zdict_get_string_opt(d, "encrypt.format"); format && !strcmp(format, "aes")) {
        zdict_put_string(d, "encrypt.format", "zcow");
    }
    if (const char* compat = zdict_get_string_opt(d, "compat")) {
        if (!strcmp(compat, "0.10")) {
            zdict_put_string(d, "compat", "v2");
        } else if (!strcmp(compat, "1.1")) {
            zdict_put_string(d, "compat", "v3");
        }
    }
    if (!zdict_rename_keys(d, zcow2_create_renames, errp)) {
        return -EINVAL;
    }
    Ref<BlockNode> bs = Ref<BlockNode>::adopt(create_and_open_file(filename, opts, errp));
    if (!bs) {
        return -EIO;
    }
    Ref<BlockNode> data_bs;
    int ret = -EIO;
    if (const char* data_file = zdict_get_string_opt(d, "data_file")) {
        data_bs = Ref<BlockNode>::adopt(create_and_open_file(data_file, opts, errp));
        if (data_bs) {
            zdict_remove(d, "data_file");
            zdict_put_string(d, "data-file", data_bs->node_name);
        }
    }
    if (!zdict_has_key(d, "data_file")) {
        zdict_put_string(d, "driver", "zcow2");
        zdict_put_string(d, "file", bs->node_name);
        std::optional<BlockdevCreateOptions> create =
            zapi_read<BlockdevCreateOptions>(zdict_stringify_scalars(d, errp), errp);
        if (create) {
            BlockdevCreateOptionsZcow2& zcow2 = *create->u.get_if<BlockdevCreateOptionsZcow2>();
            // Creation needs whole sectors; an option set may name any size.
            zcow2.size = align_up(zcow2.size, uint64_t(BDRV_SECTOR_SIZE));
            ret = zcow2_co_create(zcow2, errp);
        } else {
            ret = -EINVAL;
        }
    }
    // What a failed creation made goes again; a failure to delete is only reported.
    if (ret < 0) {
        for (BlockNode* node : {bs.get(), data_bs.get()}) {
            if (node) {
                bdrv_co_delete_file_noerr(node);
            }
        }
    }
    return ret;
}

std::unique_ptr<BlockMeasureInfo> zcow2_measure(ZovaOpts* opts, BlockNode* in_bs, Error** errp) {
    const bool extended_l2 = zova_opt_take_bool(opts, "extended_l2", false);
    const uint64_t cluster_size = zova_opt_take_size(opts, BLOCK_OPT_CLUSTER_SIZE, 65536);
    if (!validate_cluster_size(cluster_size, extended_l2, errp)) {
        return nullptr;
    }
    int version = 3;
    const std::optional<std::string> compat = zova_opt_take_value(opts, "compat");
    if (compat) {
        if (*compat == "0.10") {
            version = 2;
        } else if (*compat != "1.1") {
            error_set_msg(errp, "Invalid compatibility level: '%s'", compat->c_str());
            return nullptr;
        }
    }
    int refcount_order = 4;
    if (!read_refcount_bits(opts, version, &refcount_order, errp)) {
        return nullptr;
    }
    PreallocMode prealloc = PreallocMode::PREALLOC_MODE_OFF;
    if (const std::optional<std::string> mode = zova_opt_take_value(opts, BLOCK_OPT_PREALLOC)) {
        const auto parsed = zapi_enum_parse<PreallocMode>(mode->c_str(), errp);
        if (!parsed) {
            return nullptr;
        }
        prealloc = *parsed;
    }
    const bool has_backing_file = zova_opt_take_value(opts, BLOCK_OPT_BACKING_FILE).has_value();
    uint64_t luks_payload_size = 0;
    if (const std::optional<std::string> format = zova_opt_take_value(opts, "encrypt.format")) {
        if (*format == "luks") {
            // The header's size follows from the cipher and the key slots that the options choose.
            Ref<ZDict> crypto_opts = zcow2_extract_crypto_opts(opts, "luks");
            const std::optional<ZCryptoBlockCreateOptions> create =
                block_crypto_parse_create_options(crypto_opts.get(), errp);
            size_t header_size = 0;
            if (!create || !zcrypto_block_calculate_payload_offset(*create, "encrypt.", &header_size, errp)) {
                return nullptr;
            }
            luks_payload_size = align_up<uint64_t>(header_size, cluster_size);
        }
    }
    uint64_t virtual_size = align_up(zova_opt_take_size(opts, BLOCK_OPT_SIZE, 0), cluster_size);
    const uint64_t e = extended_l2 ? 16 : 8;
    const uint64_t l2_tables = div_round_up(virtual_size / cluster_size, cluster_size / e);
    if (l2_tables * 8 > ZCOW_MAX_L1_SIZE) {
        error_set_msg(errp, "The image size is too large (try using a larger cluster size)");
        return nullptr;
    }
    uint64_t required = 0;
    if (in_bs) {
        const int64_t ssize = bdrv_getlength(in_bs);
        if (ssize < 0) {
            error_set_errno_msg(errp, int(-ssize), "Unable to get image virtual_size");
            return nullptr;
        }
        virtual_size = align_up(uint64_t(ssize), cluster_size);
        if (has_backing_file) {
            // What the new backing file holds is unknown: every cluster may need writing.
            required = virtual_size;
        } else {
            // Only what the source chain holds as data needs clusters; zero ranges need none.
            for (int64_t offset = 0; offset < ssize;) {
                int64_t pnum = 0;
                const int ret =
                    bdrv_block_status_above(in_bs, nullptr, offset, ssize - offset, &pnum, nullptr, nullptr);
                if (ret < 0) {
                    error_set_errno_msg(errp, -ret, "Unable to get block status");
                    return nullptr;
                }
                if (!(ret & BDRV_BLOCK_ZERO) &&
                    (ret & (BDRV_BLOCK_DATA | BDRV_BLOCK_ALLOCATED)) == (BDRV_BLOCK_DATA | BDRV_BLOCK_ALLOCATED)) {
                    // A run that ends inside a cluster takes the whole cluster.
                    pnum = int64_t(align_up(uint64_t(offset + pnum), cluster_size)) - offset;
                    required += uint64_t(offset) % cluster_size + uint64_t(pnum);
                }
                offset += pnum;
            }
        }
    }
    if (prealloc == PreallocMode::PREALLOC_MODE_FULL || prealloc == PreallocMode::PREALLOC_MODE_FALLOC) {
        required = virtual_size;
    }
    auto info = std::make_unique<BlockMeasureInfo>();
    info->fully_allocated =
        int64_t(luks_payload_size + preallocated_size(virtual_size, cluster_size, refcount_order, extended_l2));
    info->required = info->fully_allocated - int64_t(virtual_size) + int64_t(required);
    if (version >= 3 && in_bs && bdrv_supports_persistent_dirty_bitmap(in_bs)) {
        info->bitmaps = int64_t(zcow2_measure_bitmaps(in_bs, cluster_size));
    }
    return info;
}

}  // namespace zova
