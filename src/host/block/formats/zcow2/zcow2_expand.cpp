// zcow2: turning zero clusters into allocated clusters full of zeroes, in the active L1 table and in every
// snapshot's, which a downgrade to version 2 needs, since that version has no zero flag.

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/block/formats/zcow2/zcow2.h"

namespace zova {
namespace {

/// Turns the zero clusters that one L1 table reaches into allocated clusters full of zeroes.
int expand_zero_clusters_in_l1(BlockNode* bs, std::vector<uint64_t>& l1_table, bool active) {
    Zcow2State* s = zcow2_state(bs);
    const size_t l2_bytes = size_t(s->l2_size) * l2_entry_size(s);
    // The buffer serves the snapshot pass, where a slice is read into it and written back from it.
    // The active pass gets its slices from the L2 cache and leaves this buffer unused.
    AlignedBuffer inactive_l2 = zcow2_blockalign(bs, l2_bytes);
    if (!inactive_l2) {
        return -ENOMEM;
    }
    for (size_t i = 0; i < l1_table.size(); i++) {
        const uint64_t l2_offset = l1_table[i] & L1E_OFFSET_MASK;
        if (!l2_offset) {
            continue;
        }
        if (offset_into_cluster(s, int64_t(l2_offset))) {
            zcow2_signal_corruption(bs, true, -1, -1, "L2 table offset %#lx unaligned (L1 index: %#x)", l2_offset,
                                    unsigned(i));
            return -EIO;
        }
        uint64_t l2_refcount = 0;
        // The reference count of the L2 cluster tells how many L1 tables share this L2 table. A
        // data cluster allocated below becomes reachable from as many tables, so its own count has
        // to match.
        int ret = zcow2_get_refcount(bs, int64_t(l2_offset >> s->cluster_bits), &l2_refcount);
        if (ret < 0) {
            return ret;
        }
        const int slice_bytes = s->l2_slice_size * int(l2_entry_size(s));
        // With 65536-byte clusters, 8-byte entries and 512 entries in a slice, a slice takes 4096
        // bytes and a table has 16 slices.
        const int n_slices = s->cluster_size / slice_bytes;
        for (int slice = 0; slice < n_slices; slice++) {
            uint64_t* l2 = nullptr;
            const uint64_t slice_offset = l2_offset + uint64_t(slice) * uint64_t(slice_bytes);
            if (active) {
                ret = zcow2_cache_get_as(bs, s->l2_table_cache.get(), slice_offset, &l2);
            } else {
                l2 = reinterpret_cast<uint64_t*>(inactive_l2.get());
                ret = zcow2_pread(bs->file, int64_t(slice_offset), slice_bytes, l2);
            }
            if (ret < 0) {
                return ret;
            }
            bool changed = false;
            for (int j = 0; j < s->l2_slice_size; j++) {
                const uint64_t entry = get_l2_entry(s, l2, j);
                const Zcow2ClusterType type = zcow2_get_cluster_type(bs, entry);
                // Entries of other types stay as they are. A later visit to a table that two
                // snapshots share thus finds nothing left to convert.
                if (type != ZCOW2_CLUSTER_ZERO_PLAIN && type != ZCOW2_CLUSTER_ZERO_ALLOC) {
                    continue;
                }
                if (type == ZCOW2_CLUSTER_ZERO_PLAIN && !bs->backing) {
                    // Unallocated reads as zeroes too when nothing lies below.
                    set_l2_entry(s, l2, j, 0);
                    changed = true;
                    continue;
                }
                int64_t offset = int64_t(entry & L2E_OFFSET_MASK);
                if (type == ZCOW2_CLUSTER_ZERO_PLAIN) {
                    offset = zcow2_alloc_clusters(bs, uint64_t(s->cluster_size));
                    if (offset < 0) {
                        ret = int(offset);
                        break;
                    }
                    // The new cluster starts with one reference, so l2_refcount - 1 more are
                    // added: a table shared by three L1 tables adds 2 and ends at 3.
                    if (l2_refcount > 1) {
                        ret = zcow2_update_cluster_refcount(bs, offset >> s->cluster_bits, l2_refcount - 1, false,
                                                            ZCOW2_DISCARD_OTHER);
                        if (ret < 0) {
                            // The L2 entry does not point to the cluster yet, so it has to be
                            // given back here or it would leak.
                            zcow2_free_clusters(bs, offset, s->cluster_size, ZCOW2_DISCARD_OTHER);
                            break;
                        }
                    }
                }
                // For a zero cluster that already has a host cluster, the offset comes straight
                // from the image and has not been checked before.
                if (offset_into_cluster(s, offset)) {
                    zcow2_signal_corruption(bs, true, -1, -1,
                                            "Cluster allocation offset %#lx unaligned (L2 offset: %#lx, L2 index: "
                                            "%#x)",
                                            uint64_t(offset), l2_offset, unsigned(j));
                    ret = -EIO;
                    break;
                }
                ret = zcow2_pre_write_overlap_check(bs, 0, offset, s->cluster_size, true);
                if (ret >= 0) {
                    ret = bdrv_co_pwrite_zeroes(s->data_file, offset, s->cluster_size, 0);
                }
                // A refused overlap check and a failed write both end here. A cluster allocated
                // just above is given back, but one that was there before is left alone, because
                // the L2 entry still refers to it.
                if (ret < 0) {
                    if (type == ZCOW2_CLUSTER_ZERO_PLAIN) {
                        zcow2_free_clusters(bs, offset, s->cluster_size, ZCOW2_DISCARD_ALWAYS);
                    }
                    break;
                }
                // The new entry carries no zero flag. OFLAG_COPIED is set when the L2 table has a
                // single reference; behind a shared table the cluster is shared as well, and the
                // flag stays off.
                set_l2_entry(s, l2, j, uint64_t(offset) | (l2_refcount == 1 ? OFLAG_COPIED : 0));
                changed = true;
            }
            // This part also runs after a break: the cached slice must be put back, and entries
            // already changed in it must be marked dirty, because they point to clusters that are
            // now allocated.
            if (active) {
                if (changed) {
                    zcow2_cache_entry_mark_dirty(s->l2_table_cache.get(), l2);
                    zcow2_cache_depends_on_flush(s->l2_table_cache.get());
                }
                zcow2_cache_put_as(s->l2_table_cache.get(), &l2);
            } else if (changed && ret >= 0) {
                // The slice is part of an L2 table itself, so both L2 classes are left out of the
                // check; otherwise it would refuse this very write.
                ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_INACTIVE_L2 | ZCOW2_OL_ACTIVE_L2,
                                                    int64_t(slice_offset), slice_bytes, false);
                if (ret >= 0) {
                    ret = zcow2_pwrite(bs->file, int64_t(slice_offset), slice_bytes, l2);
                }
            }
            if (ret < 0) {
                return ret;
            }
        }
    }
    return 0;
}

}  // namespace

int zcow2_expand_zero_clusters(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    assert(!has_subclusters(s));
    // A copy of the L1 entries is enough, since the pass changes L2 tables and leaves the L1
    // entries alone.
    std::vector<uint64_t> active(s->l1_table.begin(), s->l1_table.begin() + s->l1_size);
    int ret = expand_zero_clusters_in_l1(bs, active, true);
    if (ret < 0) {
        return ret;
    }
    // Snapshots may share L2 tables with the active image, and are changed in the file directly.
    ret = zcow2_cache_empty(bs, s->l2_table_cache.get());
    if (ret < 0) {
        return ret;
    }
    for (const Zcow2SnapshotEntry& sn : s->snapshots) {
        LocalError err;
        // The offset and size come from the image, so they are checked before the size is used for
        // an allocation.
        ret = zcow2_validate_table(bs, sn.l1_table_offset, sn.l1_size, L1E_SIZE, int64_t(ZCOW_MAX_L1_SIZE),
                                   "Snapshot L1 table", err.out());
        if (ret < 0) {
            error_report_and_free(err.release());
            return ret;
        }
        std::vector<uint8_t> raw(static_cast<size_t>(sn.l1_size) * 8);
        ret = zcow2_pread(bs->file, int64_t(sn.l1_table_offset), int64_t(raw.size()), raw.data());
        if (ret < 0) {
            return ret;
        }
        std::vector<uint64_t> l1(sn.l1_size);
        zcow2_table_from_disk(raw, {l1.data(), size_t(sn.l1_size)});
        ret = expand_zero_clusters_in_l1(bs, l1, false);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

}  // namespace zova
