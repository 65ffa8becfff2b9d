// The zcow2 consistency check: recounts every reference the image makes, compares with the stored refcounts,
// and repairs leaks, wrong counts, broken refcount structures and wrong copied flags on request.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/util/error_report.h"
#include "host/block/formats/zcow2/zcow2.h"

namespace zova {
namespace {

using RefTable = std::vector<uint8_t>;

// Bytes needed for `entries` packed refcounts, rounded up to whole clusters so the array can be
// cut into refcount blocks. With 16-bit counts (order 4), 100 entries take 200 bytes, which
// 65536-byte clusters round up to 65536.
size_t refcount_array_byte_size(const Zcow2State* s, uint64_t entries) {
    // Keeps the shift below from overflowing: even with 64-bit counts (order 6) the result stays
    // under 2^61.
    assert(entries < (uint64_t{1} << (64 - 9)));
    return align_up<size_t>(div_round_up<size_t>(size_t(entries) << s->refcount_order, 8), size_t(s->cluster_size));
}

// Sets the number of clusters the computed table covers. The byte size moves in whole clusters, so
// small growth often changes only `*size`.
int realloc_refcount_array(const Zcow2State* s, RefTable* array, int64_t* size, int64_t new_size) {
    assert(new_size > 0);
    const size_t new_bytes = refcount_array_byte_size(s, uint64_t(new_size));
    if (new_bytes != array->size()) {
        array->resize(new_bytes, 0);
    }
    // Entries of the old size past its end are zero already.
    *size = new_size;
    return 0;
}

// Counts the references made by one L2 table. Damage found goes into `res` and the walk continues;
// a negative return means the check itself could not go on. `flags` switches on the allocation
// statistics, and `active` tells whether the table belongs to the current L1 table or to a
// snapshot.
int check_refcounts_l2(BlockNode* bs, BdrvCheckResult* res, RefTable* rt, int64_t* nb_clusters, int64_t l2_offset,
                       int flags, int fix, bool active) {
    Zcow2State* s = zcow2_state(bs);
    const size_t l2_size_bytes = size_t(s->l2_size) * l2_entry_size(s);
    // As with an L1 table, what lies beyond the end of the file reads as zeros, unallocated entries: only the part
    // inside is read.
    const int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return int(file_len);
    }
    size_t in_file = l2_size_bytes;
    if (l2_offset >= 0) {
        in_file = size_t(std::clamp<int64_t>(file_len - l2_offset, 0, int64_t(l2_size_bytes)));
    }
    if (!in_file) {
        return 0;
    }
    AlignedBuffer l2_table = zcow2_blockalign(bs, l2_size_bytes);
    if (!l2_table) {
        res->check_errors++;
        return -ENOMEM;
    }
    auto* l2 = reinterpret_cast<uint64_t*>(l2_table.get());
    memset(l2, 0, l2_size_bytes);
    int ret = zcow2_pread(bs->file, l2_offset, int64_t(in_file), l2);
    if (ret < 0) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l2\n");
        res->check_errors++;
        return ret;
    }
    uint64_t next_contiguous_offset = 0;
    for (int i = 0; i < s->l2_size; i++) {
        uint64_t l2_entry = get_l2_entry(s, l2, i);
        const uint64_t l2_bitmap = get_l2_bitmap(s, l2, i);
        const Zcow2ClusterType type = zcow2_get_cluster_type(bs, l2_entry);
        // Reserved bits are only reported; the entry is still walked, so the clusters it refers to
        // are counted.
        if (type != ZCOW2_CLUSTER_COMPRESSED && (l2_entry & L2E_STD_RESERVED_MASK)) {
            fprintf(stderr, "ERROR found l2 entry with reserved bits set: %lx\n", l2_entry);
            res->corruptions++;
        }
        switch (type) {
        case ZCOW2_CLUSTER_COMPRESSED: {
            if (l2_entry & OFLAG_COPIED) {
                fprintf(stderr, "ERROR: coffset=0x%lx: copied flag must never be set for compressed clusters\n",
                        l2_entry & s->cluster_offset_mask);
                l2_entry &= ~OFLAG_COPIED;
                res->corruptions++;
            }
            if (has_data_file(bs)) {
                fprintf(stderr, "ERROR compressed cluster %d with data file, entry=0x%lx\n", i, l2_entry);
                res->corruptions++;
                break;
            }
            if (l2_bitmap) {
                fprintf(stderr, "ERROR compressed cluster %d with non-zero subcluster allocation bitmap, entry=0x%lx\n",
                        i, l2_entry);
                res->corruptions++;
                break;
            }
            uint64_t coffset = 0;
            int csize = 0;
            zcow2_parse_compressed_l2_entry(bs, l2_entry, &coffset, &csize);
            // Compressed data is counted by byte range, not by cluster. With 65536-byte clusters,
            // 1000 bytes at 65000 raise clusters 0 and 1, and a cluster shared by several
            // compressed pieces gets one count from each.
            ret = zcow2_inc_computed_refcounts(bs, res, rt, nb_clusters, int64_t(coffset), csize);
            if (ret < 0) {
                return ret;
            }
            if (flags) {
                res->bfi.allocated_clusters++;
                res->bfi.compressed_clusters++;
                res->bfi.fragmented_clusters++;
            }
            break;
        }
        case ZCOW2_CLUSTER_ZERO_ALLOC:
        case ZCOW2_CLUSTER_NORMAL: {
            const uint64_t offset = l2_entry & L2E_OFFSET_MASK;
            // The upper half of the bitmap marks subclusters that read as zeros, the lower half
            // those that are allocated. The same bit in both is a contradiction:
            // 0x0000000800000008 yields 8 here.
            if ((l2_bitmap >> 32) & l2_bitmap) {
                res->corruptions++;
                fprintf(stderr, "ERROR offset=%lx: Allocated cluster has corrupted subcluster allocation bitmap\n",
                        offset);
            }
            if (offset_into_cluster(s, int64_t(offset))) {
                // Decides whether a misaligned entry can be repaired. One that holds data is only
                // reported, since dropping its offset would lose the data; one that reads as zeros
                // loses nothing.
                const bool contains_data =
                    has_subclusters(s) ? (l2_bitmap & L2_BITMAP_ALL_ALLOC) != 0 : !(l2_entry & OFLAG_ZERO);
                res->corruptions++;
                if (contains_data) {
                    fprintf(stderr, "ERROR offset=%lx: Data cluster is not properly aligned; L2 entry corrupted.\n",
                            offset);
                } else {
                    fprintf(stderr,
                            "%s offset=%lx: Preallocated cluster is not properly aligned; L2 entry corrupted.\n",
                            (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR", offset);
                    if (fix & BDRV_FIX_ERRORS) {
                        // Converts the entry number into an index of 64-bit words, as entries with
                        // a bitmap take two. For entry 5, 16-byte entries give word 10 and byte 80
                        // of the table, 8-byte entries give word 5 and byte 40.
                        const int idx = i * int(l2_entry_size(s) / 8);
                        const uint64_t l2e_offset = uint64_t(l2_offset) + uint64_t(idx) * 8;
                        const int ign = active ? ZCOW2_OL_ACTIVE_L2 : ZCOW2_OL_INACTIVE_L2;
                        // The repaired entry refers to no cluster but still reads as zeros:
                        // through the zero flag, or with subclusters through the zero half of the
                        // bitmap, which is kept.
                        l2_entry = has_subclusters(s) ? 0 : OFLAG_ZERO;
                        set_l2_entry(s, l2, i, l2_entry);
                        if (has_subclusters(s)) {
                            set_l2_bitmap(s, l2, i, l2_bitmap & L2_BITMAP_ALL_ZEROES);
                        }
                        ret = zcow2_pre_write_overlap_check(bs, ign, int64_t(l2e_offset), int64_t(l2_entry_size(s)),
                                                            false);
                        if (ret < 0) {
                            fprintf(stderr, "ERROR: Overlap check failed\n");
                            res->check_errors++;
                            return ret;
                        }
                        ret = zcow2_pwrite_sync(bs->file, int64_t(l2e_offset), int64_t(l2_entry_size(s)), &l2[idx]);
                        if (ret < 0) {
                            fprintf(stderr, "ERROR: Failed to overwrite L2 table entry: %s\n", strerror(-ret));
                            res->check_errors++;
                        } else {
                            res->corruptions--;
                            res->corruptions_fixed++;
                            // Leaves the switch, so the cluster is neither put in the statistics
                            // nor counted: the entry no longer refers to it. After a failed write
                            // the old entry is still in the file, and its old offset is counted
                            // below.
                            break;
                        }
                    }
                }
            }
            if (flags) {
                res->bfi.allocated_clusters++;
                // A cluster is fragmented if it doesn't directly follow the previous allocated one
                // in this table. The first one has no predecessor and never counts.
                if (next_contiguous_offset && offset != next_contiguous_offset) {
                    res->bfi.fragmented_clusters++;
                }
                next_contiguous_offset = offset + s->cluster_size;
            }
            // With an external data file the offset refers to that file, whose clusters have no
            // refcounts in this image.
            if (!has_data_file(bs)) {
                ret = zcow2_inc_computed_refcounts(bs, res, rt, nb_clusters, int64_t(offset), s->cluster_size);
                if (ret < 0) {
                    return ret;
                }
            }
            break;
        }
        case ZCOW2_CLUSTER_ZERO_PLAIN: break;
        case ZCOW2_CLUSTER_UNALLOCATED:
            if (l2_bitmap & L2_BITMAP_ALL_ALLOC) {
                res->corruptions++;
                fprintf(stderr, "ERROR: Unallocated cluster has non-zero subcluster allocation map\n");
            }
            break;
        }
    }
    return 0;
}

// Counts the clusters of one L1 table and of each L2 table it names, then descends into those
// tables. An L2 table shared with a snapshot is reached once from each L1 table and so ends up
// with a count above one.
int check_refcounts_l1(BlockNode* bs, BdrvCheckResult* res, RefTable* rt, int64_t* nb_clusters, int64_t l1_table_offset,
                       int l1_size, int flags, int fix, bool active) {
    Zcow2State* s = zcow2_state(bs);
    if (!l1_size) {
        return 0;
    }
    // The whole declared size is counted, even where part of the table lies beyond the end of the
    // file.
    int ret = zcow2_inc_computed_refcounts(bs, res, rt, nb_clusters, l1_table_offset, int64_t(l1_size) * L1E_SIZE);
    if (ret < 0) {
        return ret;
    }
    // Beyond the end of the file the table reads as zeros, entries that refer to nothing: only the part inside the
    // file is read and walked, so that a snapshot's table of millions of entries named past the end of a small image
    // costs nothing.
    const int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return int(file_len);
    }
    int64_t entries = l1_size;
    if (l1_table_offset >= 0) {
        // Rounds up so that an entry cut by the end of the file is still examined. With 20 bytes
        // left, (20 + 7) / 8 gives 3 entries; a table starting well past the end gives a negative
        // number, which the clamp turns into 0.
        entries =
            std::clamp<int64_t>((file_len - l1_table_offset + int64_t(L1E_SIZE) - 1) / int64_t(L1E_SIZE), 0, l1_size);
    }
    if (!entries) {
        return 0;
    }
    std::vector<uint8_t> l1(static_cast<size_t>(entries) * L1E_SIZE);
    ret = zcow2_pread(bs->file, l1_table_offset, int64_t(l1.size()), l1.data());
    if (ret < 0) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l1\n");
        res->check_errors++;
        return ret;
    }
    for (int i = 0; i < int(entries); i++) {
        const uint64_t entry = load_be<uint64_t>(l1.data() + 8 * i);
        if (!entry) {
            continue;
        }
        if (entry & L1E_RESERVED_MASK) {
            fprintf(stderr, "ERROR found L1 entry with reserved bits set: %lx\n", entry);
            res->corruptions++;
        }
        const uint64_t l2_offset = entry & L1E_OFFSET_MASK;
        if (!l2_offset) {
            // Only the copied flag is set: there is no table to examine.
            fprintf(stderr, "ERROR found L1 entry without an L2 table: %lx\n", entry);
            res->corruptions++;
            continue;
        }
        ret = zcow2_inc_computed_refcounts(bs, res, rt, nb_clusters, int64_t(l2_offset), s->cluster_size);
        if (ret < 0) {
            return ret;
        }
        // A misaligned table is reported but still walked at the offset given.
        if (offset_into_cluster(s, int64_t(l2_offset))) {
            fprintf(stderr, "ERROR l2_offset=%lx: Table is not cluster aligned; L1 entry corrupted\n", l2_offset);
            res->corruptions++;
        }
        ret = check_refcounts_l2(bs, res, rt, nb_clusters, int64_t(l2_offset), flags, fix, active);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Checks that the copied flag is set exactly where the stored refcount is 1, for active L2 tables
// and for their data clusters. The comparison uses the stored refcounts, so any repair of those
// has to be finished before this runs.
int check_oflag_copied(BlockNode* bs, BdrvCheckResult* res, int fix) {
    Zcow2State* s = zcow2_state(bs);
    const size_t l2_bytes = size_t(s->l2_size) * l2_entry_size(s);
    AlignedBuffer l2_table = zcow2_blockalign(bs, l2_bytes);
    if (!l2_table) {
        return -ENOMEM;
    }
    auto* l2 = reinterpret_cast<uint64_t*>(l2_table.get());
    // Narrows `fix` to a yes or no. Repair of errors is enough by itself; repair of leaks alone is
    // enough only if nothing is left open in `res`, since flags derived from doubtful refcounts
    // could be wrong themselves.
    if (!(fix & BDRV_FIX_ERRORS) &&
        !((fix & BDRV_FIX_LEAKS) && !res->check_errors && !res->corruptions && !res->leaks)) {
        fix = 0;
    } else {
        fix = BDRV_FIX_ERRORS;
    }
    for (int i = 0; i < s->l1_size; i++) {
        uint64_t l1_entry = s->l1_table[i];
        const uint64_t l2_offset = l1_entry & L1E_OFFSET_MASK;
        if (!l2_offset) {
            continue;
        }
        uint64_t refcount = 0;
        int ret = zcow2_get_refcount(bs, int64_t(l2_offset >> s->cluster_bits), &refcount);
        // Without a refcount the flag can't be judged, so this L2 table and its entries are passed
        // over.
        if (ret < 0) {
            continue;
        }
        if ((refcount == 1) != ((l1_entry & OFLAG_COPIED) != 0)) {
            res->corruptions++;
            fprintf(stderr, "%s OFLAG_COPIED L2 cluster: l1_index=%d l1_entry=%lx refcount=%lu\n",
                    fix & BDRV_FIX_ERRORS ? "Repairing" : "ERROR", i, l1_entry, refcount);
            if (fix & BDRV_FIX_ERRORS) {
                // The loaded L1 table is changed first, because zcow2_write_l1_entry is given only
                // the index.
                s->l1_table[i] = refcount == 1 ? l1_entry | OFLAG_COPIED : l1_entry & ~OFLAG_COPIED;
                ret = zcow2_write_l1_entry(bs, i);
                if (ret < 0) {
                    res->check_errors++;
                    return ret;
                }
                // The finding was booked as open above and moves to the fixed ones only now that
                // the write succeeded.
                res->corruptions--;
                res->corruptions_fixed++;
            }
        }
        ret = zcow2_pread(bs->file, int64_t(l2_offset), int64_t(l2_bytes), l2);
        if (ret < 0) {
            fprintf(stderr, "ERROR: Could not read L2 table: %s\n", strerror(-ret));
            res->check_errors++;
            return ret;
        }
        int l2_dirty = 0;
        for (int j = 0; j < s->l2_size; j++) {
            const uint64_t l2_entry = get_l2_entry(s, l2, j);
            const Zcow2ClusterType type = zcow2_get_cluster_type(bs, l2_entry);
            if (type != ZCOW2_CLUSTER_NORMAL && type != ZCOW2_CLUSTER_ZERO_ALLOC) {
                continue;
            }
            // Clusters in an external data file have no refcount here and are treated as having
            // exactly one reference, so their copied flag must be set.
            uint64_t data_refcount = 1;
            if (!has_data_file(bs)) {
                ret = zcow2_get_refcount(bs, int64_t((l2_entry & L2E_OFFSET_MASK) >> s->cluster_bits), &data_refcount);
                if (ret < 0) {
                    continue;
                }
            }
            if ((data_refcount == 1) != ((l2_entry & OFLAG_COPIED) != 0)) {
                res->corruptions++;
                fprintf(stderr, "%s OFLAG_COPIED data cluster: l2_entry=%lx refcount=%lu\n",
                        fix & BDRV_FIX_ERRORS ? "Repairing" : "ERROR", l2_entry, data_refcount);
                if (fix & BDRV_FIX_ERRORS) {
                    set_l2_entry(s, l2, j, data_refcount == 1 ? l2_entry | OFLAG_COPIED : l2_entry & ~OFLAG_COPIED);
                    l2_dirty++;
                }
            }
        }
        // All corrected flags of a table go out in one write, and only then move from open to
        // fixed. Three wrong flags add 3 to the corruptions, and the write turns them into 3
        // fixed.
        if (l2_dirty > 0) {
            ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L2, int64_t(l2_offset), s->cluster_size, false);
            if (ret < 0) {
                fprintf(stderr, "ERROR: Could not write L2 table; metadata overlap check failed: %s\n", strerror(-ret));
                res->check_errors++;
                return ret;
            }
            ret = zcow2_pwrite(bs->file, int64_t(l2_offset), s->cluster_size, l2);
            if (ret < 0) {
                fprintf(stderr, "ERROR: Could not write L2 table: %s\n", strerror(-ret));
                res->check_errors++;
                return ret;
            }
            res->corruptions -= l2_dirty;
            res->corruptions_fixed += l2_dirty;
        }
    }
    return 0;
}

// Counts the refcount blocks themselves. Damage that can't be repaired in place sets `*rebuild`,
// which asks the caller for a whole new refcount structure.
int check_refblocks(BlockNode* bs, BdrvCheckResult* res, int fix, bool* rebuild, RefTable* rt, int64_t* nb_clusters) {
    Zcow2State* s = zcow2_state(bs);
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        const uint64_t offset = s->refcount_table[i] & REFT_OFFSET_MASK;
        const int64_t cluster = int64_t(offset >> s->cluster_bits);
        if (s->refcount_table[i] & REFT_RESERVED_MASK) {
            fprintf(stderr, "ERROR refcount table entry %ld has reserved bits set\n", long(i));
            res->corruptions++;
            *rebuild = true;
            continue;
        }
        if (offset_into_cluster(s, int64_t(offset))) {
            fprintf(stderr, "ERROR refcount block %ld is not cluster aligned; refcount table entry corrupted\n",
                    long(i));
            res->corruptions++;
            *rebuild = true;
            continue;
        }
        // The stored table names a block past the clusters known so far. Under repair the file is
        // grown to take it in; otherwise it is only reported and not counted.
        if (cluster >= *nb_clusters) {
            res->corruptions++;
            fprintf(stderr, "%s refcount block %ld is outside image\n", fix & BDRV_FIX_ERRORS ? "Repairing" : "ERROR",
                    long(i));
            if (fix & BDRV_FIX_ERRORS) {
                LocalError local_err;
                int ret = 0;
                // Keeps the new file length, offset plus one cluster, from exceeding the largest
                // signed offset.
                if (offset > INT64_MAX - uint64_t(s->cluster_size)) {
                    ret = -EINVAL;
                } else {
                    ret = bdrv_co_truncate(bs->file, int64_t(offset) + s->cluster_size, false,
                                           PreallocMode::PREALLOC_MODE_OFF, 0, local_err.out());
                }
                int64_t size = 0;
                if (ret >= 0) {
                    size = bdrv_getlength(bs->file->bs);
                    ret = size < 0 ? int(size) : 0;
                }
                if (ret >= 0) {
                    const int64_t old_nb = *nb_clusters;
                    // The computed table must cover the grown file before the new block can be
                    // counted in it.
                    realloc_refcount_array(s, rt, nb_clusters, int64_t(size_to_clusters(s, uint64_t(size))));
                    assert(*nb_clusters >= old_nb);
                }
                // A truncate that reports success may still leave the file too short, so the
                // cluster is compared with the new size as well.
                if (ret < 0 || cluster >= *nb_clusters) {
                    fprintf(stderr, "ERROR could not resize image: %s\n", strerror(ret < 0 ? -ret : EINVAL));
                    *rebuild = true;
                    continue;
                }
                res->corruptions--;
                res->corruptions_fixed++;
                // The cluster lay beyond the computed table until now, so nothing else had counted
                // it and the test for a count of 1 below isn't needed.
                const int r = zcow2_inc_computed_refcounts(bs, res, rt, nb_clusters, int64_t(offset), s->cluster_size);
                if (r < 0) {
                    return r;
                }
                continue;
            }
            continue;
        }
        if (offset != 0) {
            int ret = zcow2_inc_computed_refcounts(bs, res, rt, nb_clusters, int64_t(offset), s->cluster_size);
            if (ret < 0) {
                return ret;
            }
            // The block has just been counted, so any value but 1 means something else claims the
            // same cluster or the range was refused. Updating refcounts in such a block could
            // damage the other user.
            if (s->get_refcount(rt->data(), uint64_t(cluster)) != 1) {
                fprintf(stderr, "ERROR refcount block %ld refcount=%lu\n", long(i),
                        s->get_refcount(rt->data(), uint64_t(cluster)));
                res->corruptions++;
                *rebuild = true;
            }
        }
    }
    return 0;
}

// Builds the computed refcounts from all that the image refers to: header, active tables,
// snapshots, snapshot table, refcount table, encryption header, bitmaps and refcount blocks. The
// blocks come last, so that one overlapping any earlier structure shows up with a count above 1.
int calculate_refcounts(BlockNode* bs, BdrvCheckResult* res, int fix, bool* rebuild, RefTable* rt,
                        int64_t* nb_clusters) {
    Zcow2State* s = zcow2_state(bs);
    // A table handed in with content keeps its size; the caller must have zeroed it, or old counts
    // would be added to the new ones.
    if (rt->empty()) {
        realloc_refcount_array(s, rt, nb_clusters, std::max<int64_t>(*nb_clusters, 1));
    }
    int ret = zcow2_inc_computed_refcounts(bs, res, rt, nb_clusters, 0, s->cluster_size);
    if (ret < 0) {
        return ret;
    }
    // The only call that collects allocation statistics, so clusters reachable from snapshots
    // aren't included in them.
    ret = check_refcounts_l1(bs, res, rt, nb_clusters, int64_t(s->l1_table_offset), s->l1_size, 1, fix, true);
    if (ret < 0) {
        return ret;
    }
    if (has_data_file(bs) && s->nb_snapshots) {
        fprintf(stderr, "ERROR %d snapshots in image with data file\n", int(s->nb_snapshots));
        res->corruptions++;
    }
    for (const Zcow2SnapshotEntry& sn : s->snapshots) {
        if (offset_into_cluster(s, int64_t(sn.l1_table_offset))) {
            fprintf(stderr,
                    "ERROR snapshot %s (%s) l1_offset=%#lx: L1 table is not cluster aligned; snapshot table entry "
                    "corrupted\n",
                    sn.id_str.c_str(), sn.name.c_str(), sn.l1_table_offset);
            res->corruptions++;
            // A snapshot with an unusable L1 table is skipped. What only it refers to stays
            // uncounted and can later show up as leaked.
            continue;
        }
        // Bounds the size before it is narrowed to int and used for a walk.
        if (sn.l1_size > ZCOW_MAX_L1_SIZE / L1E_SIZE) {
            fprintf(stderr,
                    "ERROR snapshot %s (%s) l1_size=%#x: L1 table is too large; snapshot table entry corrupted\n",
                    sn.id_str.c_str(), sn.name.c_str(), sn.l1_size);
            res->corruptions++;
            continue;
        }
        ret = check_refcounts_l1(bs, res, rt, nb_clusters, int64_t(sn.l1_table_offset), int(sn.l1_size), 0, fix, false);
        if (ret < 0) {
            return ret;
        }
    }
    ret = zcow2_inc_computed_refcounts(bs, res, rt, nb_clusters, int64_t(s->snapshots_offset), s->snapshots_size);
    if (ret < 0) {
        return ret;
    }
    ret = zcow2_inc_computed_refcounts(bs, res, rt, nb_clusters, int64_t(s->refcount_table_offset),
                                       int64_t(s->refcount_table_size) * 8);
    if (ret < 0) {
        return ret;
    }
    if (s->crypto_header.length) {
        ret = zcow2_inc_computed_refcounts(bs, res, rt, nb_clusters, int64_t(s->crypto_header.offset),
                                           int64_t(s->crypto_header.length));
        if (ret < 0) {
            return ret;
        }
    }
    ret = zcow2_check_bitmaps_refcounts(bs, res, rt, nb_clusters);
    if (ret < 0) {
        return ret;
    }
    return check_refblocks(bs, res, fix, rebuild, rt, nb_clusters);
}

// Compares stored with computed refcounts cluster by cluster. A stored count that is too high is a
// leak, one that is too low a corruption: stored 2 against 1 reference wastes space, stored 1
// against 2 could free or overwrite a cluster still in use. Only what stays unrepaired is added to
// `leaks` or `corruptions`.
void compare_refcounts(BlockNode* bs, BdrvCheckResult* res, int fix, bool* rebuild, int64_t* highest_cluster,
                       RefTable* rt, int64_t nb_clusters) {
    Zcow2State* s = zcow2_state(bs);
    for (int64_t i = 0; i < nb_clusters; i++) {
        uint64_t refcount1 = 0;
        const int ret = zcow2_get_refcount(bs, i, &refcount1);
        if (ret < 0) {
            fprintf(stderr, "Can't get refcount for cluster %ld: %s\n", i, strerror(-ret));
            res->check_errors++;
            continue;
        }
        const uint64_t refcount2 = s->get_refcount(rt->data(), uint64_t(i));
        // The loop runs upwards, so the last assignment leaves the highest cluster that either
        // side considers used.
        if (refcount1 > 0 || refcount2 > 0) {
            *highest_cluster = i;
        }
        if (refcount1 != refcount2) {
            int* num_fixed = nullptr;
            // The counts differ, so the cluster is in use while the stored refcounts call it free
            // and an allocation could hand it out again. This is not repaired in place but left to
            // a rebuild, and is still counted as a corruption below.
            if (refcount1 == 0) {
                *rebuild = true;
            } else if (refcount1 > refcount2 && (fix & BDRV_FIX_LEAKS)) {
                num_fixed = &res->leaks_fixed;
            } else if (refcount1 < refcount2 && (fix & BDRV_FIX_ERRORS)) {
                num_fixed = &res->corruptions_fixed;
            }
            fprintf(stderr, "%s cluster %ld refcount=%lu reference=%lu\n",
                    num_fixed               ? "Repairing"
                    : refcount1 < refcount2 ? "ERROR"
                                            : "Leaked",
                    i, refcount1, refcount2);
            if (num_fixed) {
                // Changes the stored count by the difference in one step: stored 3 against 1
                // reference is lowered by 2.
                const int r = update_refcount(bs, i << s->cluster_bits, 1, refcount_diff(refcount1, refcount2),
                                              refcount1 > refcount2, ZCOW2_DISCARD_ALWAYS);
                if (r >= 0) {
                    (*num_fixed)++;
                    // A failed update falls through instead and is counted as an open finding.
                    continue;
                }
            }
            if (refcount1 < refcount2) {
                res->corruptions++;
            } else {
                res->leaks++;
            }
        }
    }
}

/// Takes `count` free clusters of the computed table at or after `*first_free_cluster`, growing the table at
/// its end when there are not enough.
int64_t alloc_computed_clusters(BlockNode* bs, RefTable* rt, int64_t* nb_clusters, const int64_t* first_free_cluster,
                                int64_t count) {
    Zcow2State* s = zcow2_state(bs);
    int64_t contiguous = 0;
    int64_t cluster = *first_free_cluster;
    for (; cluster < *nb_clusters && contiguous < count; cluster++) {
        // A used cluster starts the run over, so the loop ends either with `count` free clusters
        // in a row or with the free run at the very end of the table.
        contiguous = s->get_refcount(rt->data(), uint64_t(cluster)) ? 0 : contiguous + 1;
    }
    if (contiguous < count) {
        // The free clusters at the end of the table continue past it.
        realloc_refcount_array(s, rt, nb_clusters, *nb_clusters + count - contiguous);
        cluster = *nb_clusters;
    }
    const int64_t start = cluster - count;
    for (int64_t i = start; i < cluster; i++) {
        // Marking the clusters as used at once keeps the next search from handing them out again.
        s->set_refcount(rt->data(), uint64_t(i), 1);
    }
    return start << s->cluster_bits;
}

/// Writes the refcount blocks of the clusters in [first_cluster, end_cluster) whose computed refcount is not
/// zero, taking clusters of the computed table for blocks that the new table does not place yet.
int rebuild_refcounts_write_refblocks(BlockNode* bs, RefTable* rt, int64_t* nb_clusters, int64_t first_cluster,
                                      int64_t end_cluster, std::vector<uint64_t>* reftable, bool* reftable_size_changed,
                                      Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    const int64_t first_free_cluster = 0;
    const int64_t entries_per_cluster = s->cluster_size / 8;
    for (int64_t cluster = first_cluster; cluster < end_cluster; cluster++) {
        if (!s->get_refcount(rt->data(), uint64_t(cluster))) {
            // Stretches without any reference get no refcount block of their own; the table entry
            // stays 0.
            continue;
        }
        const uint64_t index = uint64_t(cluster) >> s->refcount_block_bits;
        if (index >= reftable->size()) {
            // The table grows by whole clusters of entries: with 65536-byte clusters that is 8192
            // entries at a time, so index 0 already makes it 8192 long. The caller learns of it
            // because the table may now need a bigger place.
            reftable->resize(align_up<uint64_t>(index + 1, uint64_t(entries_per_cluster)), 0);
            *reftable_size_changed = true;
        }
        if (!(*reftable)[index]) {
            // The search starts at the first cluster this block describes. Blocks for lower
            // clusters may already be on disk, and a cluster taken there would be missing from
            // them.
            const int64_t search = std::max<int64_t>(first_free_cluster, int64_t(index << s->refcount_block_bits));
            const int64_t offset = alloc_computed_clusters(bs, rt, nb_clusters, &search, 1);
            if (offset < 0) {
                error_set_msg(errp, "ERROR allocating refblock");
                return int(offset);
            }
            (*reftable)[index] = uint64_t(offset);
            // The new block may itself lie past the range, so the range is extended until the
            // block's own cluster is described too.
            if ((offset >> s->cluster_bits) >= end_cluster) {
                end_cluster = (offset >> s->cluster_bits) + 1;
            }
        }
        const uint64_t block_offset = (*reftable)[index];
        int r = zcow2_pre_write_overlap_check(bs, 0, int64_t(block_offset), s->cluster_size, false);
        if (r >= 0) {
            // Refcount blocks are plain slices of the computed table, one cluster each: with
            // 65536-byte clusters, block 2 starts at byte 131072. What lies past the end of the
            // table is written as zeros.
            const size_t start = refcount_array_byte_size(s, index << s->refcount_block_bits);
            std::vector<uint8_t> block(static_cast<size_t>(s->cluster_size), 0);
            const size_t avail = rt->size() > start ? std::min(rt->size() - start, block.size()) : 0;
            memcpy(block.data(), rt->data() + start, avail);
            r = zcow2_pwrite(bs->file, int64_t(block_offset), s->cluster_size, block.data());
        }
        if (r < 0) {
            error_set_errno_msg(errp, -r, "ERROR writing refblock");
            return r;
        }
        // Jumps to the last cluster of this block, since the block has been written as a whole.
        // With 32768 entries per block, block 0 sets 32767 and the loop goes on at 32768.
        cluster = int64_t((index + 1) << s->refcount_block_bits) - 1;
    }
    return 0;
}

// Writes a complete new refcount structure from the computed table, into clusters that table shows
// as free. The header is switched over last, so until then the image still names the old
// structure. The old structure is not released here, nor are the stored counts compared again; the
// caller does that.
int rebuild_refcount_structure(BlockNode* bs, BdrvCheckResult* res, RefTable* rt, int64_t* nb_clusters, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    // Cached blocks belong to the old structure. Left in the cache, they could be written later
    // over clusters that now hold something else, or be mistaken for new ones.
    int ret = zcow2_cache_empty(bs, s->refcount_block_cache.get());
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "ERROR emptying the refcount block cache");
        return ret;
    }
    std::vector<uint64_t> reftable;
    uint64_t reftable_offset = 0;
    bool changed = false;
    ret = rebuild_refcounts_write_refblocks(bs, rt, nb_clusters, 0, *nb_clusters, &reftable, &changed, errp);
    if (ret < 0) {
        res->check_errors++;
        return ret;
    }
    // The table starts empty and cluster 0, the header, is always counted, so the first pass must
    // have grown it.
    assert(changed);
    uint64_t reftable_clusters = 0;
    // Placing the table changes the refcounts it describes: its own clusters need entries, perhaps
    // in new blocks, which can make the table larger again. The loop repeats until writing the
    // blocks for the table's clusters no longer grows it.
    for (;;) {
        reftable_clusters = size_to_clusters(s, reftable.size() * 8);
        const int64_t search = 0;
        const int64_t offset = alloc_computed_clusters(bs, rt, nb_clusters, &search, int64_t(reftable_clusters));
        if (offset < 0) {
            error_set_msg(errp, "ERROR allocating reftable");
            res->check_errors++;
            return int(offset);
        }
        reftable_offset = uint64_t(offset);
        changed = false;
        // The table may have been placed in a range whose blocks are already written, so the
        // blocks covering its clusters are written again with the new counts.
        ret = rebuild_refcounts_write_refblocks(bs, rt, nb_clusters, offset >> s->cluster_bits,
                                                (offset >> s->cluster_bits) + int64_t(reftable_clusters), &reftable,
                                                &changed, errp);
        if (ret < 0) {
            res->check_errors++;
            return ret;
        }
        if (!changed) {
            break;
        }
        // The table grew and needs a bigger place; the old one is left as a leak for the repair of leaks.
    }
    const size_t table_bytes = size_t(reftable_clusters) * size_t(s->cluster_size);
    // Fills the table up to whole clusters, the unit in which the header states its size.
    reftable.resize(table_bytes / 8, 0);
    const std::vector<uint8_t> raw = zcow2_table_to_disk(reftable);
    assert(table_bytes < INT_MAX);
    ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(reftable_offset), int64_t(table_bytes), false);
    if (ret >= 0) {
        ret = zcow2_pwrite(bs->file, int64_t(reftable_offset), int64_t(table_bytes), raw.data());
    }
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "ERROR writing reftable");
        res->check_errors++;
        return ret;
    }
    uint8_t fields[12];
    // The offset (8 bytes) and the size in clusters (4 bytes) are adjacent in the header and go
    // out in a single 12-byte write, so the two change together.
    store_be<uint64_t>(fields, reftable_offset);
    store_be<uint32_t>(fields + 8, uint32_t(reftable_clusters));
    ret = zcow2_pwrite_sync(bs->file, offsetof(Zcow2Header, refcount_table_offset), 12, fields);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "ERROR setting reftable");
        res->check_errors++;
        return ret;
    }
    // The loaded state follows only after the header write succeeded; from here on refcount
    // lookups use the new table.
    s->refcount_table = std::move(reftable);
    s->refcount_table_offset = reftable_offset;
    s->refcount_table_size = uint32_t(s->refcount_table.size());
    unsigned last = s->refcount_table_size ? s->refcount_table_size - 1 : 0;
    // Finds the last entry in use. The index is 0 if no entry beyond the first is set.
    while (last > 0 && !s->refcount_table[last]) {
        last--;
    }
    s->max_refcount_table_index = last;
    return 0;
}

}  // namespace

// Adds one reference to every cluster touched by the byte range, growing the table as needed. A
// range far outside the file is booked as a corruption and returns 0, so the caller carries on
// with the next reference. An empty range counts nothing.
int zcow2_inc_computed_refcounts(BlockNode* bs, BdrvCheckResult* res, std::vector<uint8_t>* refcount_table,
                                 int64_t* refcount_table_size, int64_t offset, int64_t size) {
    Zcow2State* s = zcow2_state(bs);
    if (size <= 0) {
        return 0;
    }
    const int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return int(file_len);
    }
    // A range may end up to one cluster beyond the end of the file. An offset from the image above the largest file
    // offset (a snapshot's table, which the open does not read) is as far beyond it.
    if (offset < 0 || offset > INT64_MAX - size || offset + size - file_len >= s->cluster_size) {
        fprintf(stderr,
                "ERROR: counting reference for region exceeding the end of the file by one cluster or more: offset "
                "0x%lx size 0x%lx\n",
                offset, size);
        res->corruptions++;
        return 0;
    }
    const int64_t start = start_of_cluster(s, offset);
    // The last byte decides, not the end of the range; otherwise a range ending exactly on a
    // cluster boundary would count one cluster too many.
    const int64_t last = start_of_cluster(s, offset + size - 1);
    for (int64_t cluster_offset = start; cluster_offset <= last; cluster_offset += s->cluster_size) {
        const int64_t k = cluster_offset >> s->cluster_bits;
        if (k >= *refcount_table_size) {
            realloc_refcount_array(s, refcount_table, refcount_table_size, k + 1);
        }
        const uint64_t refcount = s->get_refcount(refcount_table->data(), uint64_t(k));
        // A count at the widest value the image can store is left there and reported, as one more
        // would wrap around.
        if (refcount == s->refcount_max) {
            fprintf(stderr, "ERROR: overflow cluster offset=0x%lx\n", cluster_offset);
            fprintf(stderr,
                    "Use zova-img amend to increase the refcount entry width or zova-img convert to create a clean "
                    "copy if the image cannot be opened for writing\n");
            res->corruptions++;
            continue;
        }
        s->set_refcount(refcount_table->data(), uint64_t(k), refcount + 1);
    }
    return 0;
}

// Runs the refcount part of the check: compute, compare without changes, repair by rebuild or in
// place, then check the copied flags. The first comparison only finds out whether single counts
// can be corrected or the whole structure has to be rebuilt.
int zcow2_check_refcounts(BlockNode* bs, BdrvCheckResult* res, int fix) {
    Zcow2State* s = zcow2_state(bs);
    const int64_t size = bdrv_getlength(bs->file->bs);
    if (size < 0) {
        res->check_errors++;
        return int(size);
    }
    int64_t nb_clusters = int64_t(size_to_clusters(s, uint64_t(size)));
    if (nb_clusters > INT_MAX) {
        res->check_errors++;
        return -EFBIG;
    }
    res->bfi.total_clusters = size_to_clusters(s, uint64_t(bs->total_sectors) * BDRV_SECTOR_SIZE);
    RefTable refcount_table;
    bool rebuild = false;
    int64_t highest_cluster = 0;
    int ret = calculate_refcounts(bs, res, fix, &rebuild, &refcount_table, &nb_clusters);
    if (ret < 0) {
        return ret;
    }
    // Keeps the findings of the calculation alone, so that a second comparison can start from them
    // without counting each difference twice.
    BdrvCheckResult pre_compare_res = *res;
    compare_refcounts(bs, res, 0, &rebuild, &highest_cluster, &refcount_table, nb_clusters);
    if (rebuild && (fix & BDRV_FIX_ERRORS)) {
        BdrvCheckResult old_res = *res;
        int fresh_leaks = 0;
        LocalError local_err;
        fprintf(stderr, "Rebuilding refcount structure\n");
        ret = rebuild_refcount_structure(bs, res, &refcount_table, &nb_clusters, local_err.out());
        if (ret < 0) {
            error_report_and_free(local_err.release());
            return ret;
        }
        res->corruptions = 0;
        res->leaks = 0;
        rebuild = false;
        // The table keeps its size, which the rebuild may have grown, but every count starts again
        // from zero.
        refcount_table.assign(refcount_table.size(), 0);
        // Recounts the image with the new structure in place, reporting only, so that what is
        // still wrong can be told from what the rebuild settled.
        ret = calculate_refcounts(bs, res, 0, &rebuild, &refcount_table, &nb_clusters);
        if (ret < 0) {
            return ret;
        }
        if (fix & BDRV_FIX_LEAKS) {
            // This comparison releases the clusters of the old structure, which nothing refers to
            // any more. These leaks were made by the rebuild, so its results are set aside and
            // only the leaks it could not repair are carried over.
            BdrvCheckResult saved_res = *res;
            *res = BdrvCheckResult{};
            compare_refcounts(bs, res, BDRV_FIX_LEAKS, &rebuild, &highest_cluster, &refcount_table, nb_clusters);
            if (rebuild) {
                fprintf(stderr, "ERROR rebuilt refcount structure is still broken\n");
            }
            fresh_leaks = res->leaks;
            *res = saved_res;
        }
        // What disappeared between the two counts is booked as fixed: 5 corruptions before and 1
        // after gives 4.
        if (res->corruptions < old_res.corruptions) {
            res->corruptions_fixed += old_res.corruptions - res->corruptions;
        }
        if (res->leaks < old_res.leaks) {
            res->leaks_fixed += old_res.leaks - res->leaks;
        }
        res->leaks += fresh_leaks;
    } else if (fix) {
        // Reached when a rebuild is needed but only leaks may be repaired. Correcting single
        // counts inside a broken structure is refused.
        if (rebuild) {
            fprintf(stderr, "ERROR need to rebuild refcount structures\n");
            res->check_errors++;
            return -EIO;
        }
        if (res->leaks || res->corruptions) {
            *res = pre_compare_res;
            compare_refcounts(bs, res, fix, &rebuild, &highest_cluster, &refcount_table, nb_clusters);
        }
    }
    ret = check_oflag_copied(bs, res, fix);
    if (ret < 0) {
        return ret;
    }
    // The end of the highest used cluster: with cluster 9 and 65536-byte clusters, 655360.
    res->image_end_offset = (highest_cluster + 1) * s->cluster_size;
    return 0;
}

// Runs the whole check: snapshot table, refcounts and copied flags, then the rewrite of the
// snapshot table. The caller must hold the lock the name refers to. `result` is filled in on
// failure too, with what was found up to then.
int zcow2_co_check_locked(BlockNode* bs, BdrvCheckResult* result, int fix) {
    *result = BdrvCheckResult{};
    // The check reads the tables from the file, so what the caches hold must be there first.
    Zcow2State* s = zcow2_state(bs);
    if (s->l2_table_cache && s->refcount_block_cache && node_is_writable(bs)) {
        const int r = zcow2_write_caches(bs);
        if (r < 0) {
            result->check_errors++;
            return r;
        }
    }
    // Kept apart from `result` because the rewrite at the end still changes it. Each path adds it
    // exactly once, so nothing is counted twice.
    BdrvCheckResult snapshot_res;
    // Comes first because the refcount calculation walks the snapshots listed in the state.
    int ret = zcow2_check_read_snapshot_table(bs, &snapshot_res, fix);
    auto add = [](BdrvCheckResult* out, const BdrvCheckResult& in) {
        out->corruptions += in.corruptions;
        out->leaks += in.leaks;
        out->check_errors += in.check_errors;
        out->corruptions_fixed += in.corruptions_fixed;
        out->leaks_fixed += in.leaks_fixed;
    };
    if (ret < 0) {
        add(result, snapshot_res);
        return ret;
    }
    BdrvCheckResult refcount_res;
    ret = zcow2_check_refcounts(bs, &refcount_res, fix);
    add(result, refcount_res);
    result->image_end_offset = refcount_res.image_end_offset;
    result->bfi = refcount_res.bfi;
    if (ret < 0) {
        add(result, snapshot_res);
        return ret;
    }
    // The snapshot table is written back only after the refcounts have been checked and repaired.
    ret = zcow2_check_rewrite_snapshot_table(bs, &snapshot_res, fix);
    add(result, snapshot_res);
    if (ret < 0) {
        return ret;
    }
    // The image is marked clean and consistent only if repair was requested and no error or
    // corruption is left. Remaining leaks don't prevent it, since they waste space but endanger no
    // data.
    if (fix && result->check_errors == 0 && result->corruptions == 0) {
        ret = zcow2_mark_clean(bs);
        if (ret < 0) {
            return ret;
        }
        return zcow2_mark_consistent(bs);
    }
    return ret;
}

}  // namespace zova
