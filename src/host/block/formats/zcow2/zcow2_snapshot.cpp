// Internal snapshots of zcow2 images: the snapshot table, its checks, and creating, reverting to, deleting,
// listing and temporarily loading snapshots.

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/async/lock_guard.h"
#include "base/util/error_report.h"
#include "base/util/scope_guard.h"
#include "host/block/formats/zcow2/zcow2.h"

namespace zova {
namespace {

// Keeps the snapshot table of a zcow2 image in step between disk and `s->snapshots`. Each entry
// names a private copy of an L1 table, and the clusters under it are shared with the active image
// through refcounts. Creating, deleting and reverting therefore combine a table or L1 write with
// refcount changes, ordered so that a failure midway does not leave an entry pointing at clusters
// already given up. A table change goes through zcow2_write_snapshots, which builds a whole new
// table and then switches the image header to it. The check runs in two steps that share one
// result: the read step must come first, and the rewrite step repairs what the read step counted
// but could not mend by itself.
constexpr uint32_t ZCOW2_MAX_SNAPSHOT_EXTRA_DATA = 1024;
constexpr uint64_t ZCOW2_MAX_SNAPSHOT_TABLE_SIZE = 64 * MiB;

// Fixed part of a table entry, big-endian on disk. It is followed by `extra_data_size` bytes of
// extra data, then the id and the name, which carry lengths instead of terminators. Entries start
// at multiples of 8 bytes.
struct Zcow2SnapshotHeader {
    be64 l1_table_offset;
    be32 l1_size;
    be16 id_str_size;
    be16 name_size;
    be32 date_sec;
    be32 date_nsec;
    be64 vm_clock_nsec;
    be32 vm_state_size;
    be32 extra_data_size;
};
// The struct is read from and copied to disk as raw bytes, so padding or a new field would shift
// everything behind it. The check of the table's extent also uses 40 as the smallest entry size.
static_assert(sizeof(Zcow2SnapshotHeader) == 40);

// Known part of the extra data. Older or shorter entries may hold just a prefix of it, so a reader
// has to look at `extra_data_size` before it uses a field; the writer here puts out all 24 bytes.
struct Zcow2SnapshotExtraData {
    be64 vm_state_size_large;
    be64 disk_size;
    be64 icount;
};
static_assert(sizeof(Zcow2SnapshotExtraData) == 24);

// A null `id` or `name` matches everything, so passing one of them searches by that alone and
// passing both demands that one entry match both. With two nulls the first entry matches. Where
// several entries fit, the lowest index wins; -1 means none.
int find_snapshot_by_id_and_name(const Zcow2State* s, const char* id, const char* name) {
    for (size_t i = 0; i < s->snapshots.size(); i++) {
        const Zcow2SnapshotEntry& sn = s->snapshots[i];
        if ((!id || sn.id_str == id) && (!name || sn.name == name)) {
            return int(i);
        }
    }
    return -1;
}

/// Whether the L1 table that `sn` names may be used: inside the image, and not the active table, which a
/// snapshot can share only when its table entry is damaged.
int check_snapshot_l1_table(BlockNode* bs, const Zcow2SnapshotEntry& sn, Error** errp) {
    const int ret = zcow2_validate_table(bs, sn.l1_table_offset, sn.l1_size, L1E_SIZE, int64_t(ZCOW_MAX_L1_SIZE),
                                         "Snapshot L1 table", errp);
    if (ret < 0) {
        return ret;
    }
    // Reverting writes over the active table and deleting frees the snapshot's table. If both were
    // the same clusters, either step would destroy the mapping in use, so the image is reported as
    // corrupt and the operation stops before changing anything.
    if (sn.l1_table_offset == zcow2_state(bs)->l1_table_offset) {
        error_set_msg(errp, "Snapshot L1 table is the active L1 table");
        zcow2_signal_corruption(bs, false, -1, -1, "Snapshot L1 table is the active L1 table");
        return -EIO;
    }
    return 0;
}

}  // namespace

// Two nulls give -1 here, whereas the helper below would then return the first entry.
int zcow2_snapshot_index(const Zcow2State* s, const char* id, const char* name) {
    if (!id && !name) {
        return -1;
    }
    return find_snapshot_by_id_and_name(s, id, name);
}

// Reads `s->nb_snapshots` entries from `s->snapshots_offset`; both must be set beforehand. The
// entries gather in a local vector and reach `s->snapshots` at the very end, so a failure leaves
// that list empty rather than half filled. With `repair`, oversized parts are cut off and counted
// through the two pointers, which may be null without it.
int zcow2_do_read_snapshots(BlockNode* bs, bool repair, int* nb_clusters_reduced, int* extra_data_dropped,
                            Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    s->snapshots.clear();
    if (!s->nb_snapshots) {
        s->snapshots_size = 0;
        return 0;
    }
    uint64_t offset = s->snapshots_offset;
    // Length the table has with oversized extra data cut down, while `offset` follows the bytes
    // really on disk. The two part ways once `repair` has shortened an entry.
    uint64_t table_length = 0;
    std::vector<Zcow2SnapshotEntry> entries;
    entries.reserve(s->nb_snapshots);
    int ret = 0;
    auto read_failed = [&] {
        error_set_errno_msg(errp, -ret, "Failed to read snapshot table");
        return ret;
    };
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        // Remembered so that a dropped entry can be taken out of the table's size again, padding
        // included.
        const uint64_t entry_start = align_up<uint64_t>(offset, 8);
        offset = entry_start;
        table_length = align_up<uint64_t>(table_length, 8);
        Zcow2SnapshotHeader h;
        ret = zcow2_pread(bs->file, int64_t(offset), sizeof h, &h);
        if (ret < 0) {
            return read_failed();
        }
        offset += sizeof h;
        Zcow2SnapshotEntry sn;
        sn.l1_table_offset = h.l1_table_offset;
        sn.l1_size = h.l1_size;
        sn.vm_state_size = h.vm_state_size;
        sn.date_sec = h.date_sec;
        sn.date_nsec = h.date_nsec;
        sn.vm_clock_nsec = h.vm_clock_nsec;
        sn.extra_data_size = h.extra_data_size;
        const uint32_t id_str_size = h.id_str_size;
        const uint32_t name_size = h.name_size;
        // Kept apart from `sn.extra_data_size`, which may be cut below: the id and name lie behind
        // the full on-disk length. With 3000 bytes on disk, 1024 are kept, yet `offset` must still
        // move on by 3000.
        const uint32_t on_disk_extra = sn.extra_data_size;
        if (sn.extra_data_size > ZCOW2_MAX_SNAPSHOT_EXTRA_DATA) {
            if (!repair) {
                error_set_msg(errp, "Too much extra metadata in snapshot table entry %i", int(i));
                error_append_hint(errp, "You can force-remove this extra metadata with zova-img check -r all\n");
                return -EFBIG;
            }
            fprintf(stderr, "Discarding too much extra metadata in snapshot table entry %i (%u > %u)\n", int(i),
                    sn.extra_data_size, ZCOW2_MAX_SNAPSHOT_EXTRA_DATA);
            (*extra_data_dropped)++;
            sn.extra_data_size = ZCOW2_MAX_SNAPSHOT_EXTRA_DATA;
        }
        {
            Zcow2SnapshotExtraData extra{};
            // Reads no more than the entry has, so missing fields stay zero and get a fallback
            // below. An entry with 16 bytes supplies the VM state size and disk size, and its
            // icount becomes UINT64_MAX.
            const uint32_t known = std::min<uint32_t>(sn.extra_data_size, sizeof extra);
            ret = zcow2_pread(bs->file, int64_t(offset), known, &extra);
            if (ret < 0) {
                return read_failed();
            }
            if (known >= 8) {
                sn.vm_state_size = extra.vm_state_size_large;
            }
            // An entry that does not record a disk size is taken to have the present one, so that
            // reverting to it does not resize the image.
            sn.disk_size = known >= 16 ? uint64_t(extra.disk_size) : uint64_t(bs->total_sectors * BDRV_SECTOR_SIZE);
            sn.icount = known >= 24 ? uint64_t(extra.icount) : UINT64_MAX;
            // Bytes past the known 24 are carried along unread, so that rewriting the table does
            // not lose them. After a cut to 1024 bytes, 1000 of them are kept here.
            if (sn.extra_data_size > sizeof extra) {
                sn.unknown_extra_data.resize(sn.extra_data_size - sizeof extra);
                ret = zcow2_pread(bs->file, int64_t(offset + sizeof extra), int64_t(sn.unknown_extra_data.size()),
                                  sn.unknown_extra_data.data());
                if (ret < 0) {
                    return read_failed();
                }
            }
            offset += on_disk_extra;
        }
        sn.id_str.resize(id_str_size);
        ret = zcow2_pread(bs->file, int64_t(offset), id_str_size, sn.id_str.data());
        if (ret < 0) {
            return read_failed();
        }
        offset += id_str_size;
        sn.name.resize(name_size);
        ret = zcow2_pread(bs->file, int64_t(offset), name_size, sn.name.data());
        if (ret < 0) {
            return read_failed();
        }
        offset += name_size;
        table_length += sizeof h + sn.extra_data_size + id_str_size + name_size;
        if (!repair) {
            // Nothing is shortened without `repair`, so both ways of measuring the table have to
            // agree.
            assert(table_length == offset - s->snapshots_offset);
        }
        // The second test matters for repairs, where the on-disk extent can be far larger than
        // `table_length`; it also has to fit the int `snapshots_size`.
        if (table_length > ZCOW2_MAX_SNAPSHOT_TABLE_SIZE || offset - s->snapshots_offset > INT_MAX) {
            if (!repair) {
                error_set_msg(errp, "Snapshot table is too big");
                error_append_hint(errp,
                                  "You can force-remove all %u overhanging snapshots with zova-img check -r all\n",
                                  s->nb_snapshots - i);
                return -EFBIG;
            }
            // The entry that crosses the limit goes, and so do those behind it. With 8 entries and
            // the limit crossed at index 5, 3 are discarded and indexes 0 to 4 stay.
            fprintf(stderr, "Discarding %u overhanging snapshots (snapshot table is too big)\n", s->nb_snapshots - i);
            *nb_clusters_reduced += int(s->nb_snapshots - i);
            s->nb_snapshots = i;
            // The size stored below then ends with the last entry kept.
            offset = entry_start;
            break;
        }
        entries.push_back(std::move(sn));
    }
    assert(offset - s->snapshots_offset <= INT_MAX);
    s->snapshots_size = int(offset - s->snapshots_offset);
    s->snapshots = std::move(entries);
    return 0;
}

// Strict reading: an oversized table or entry is an error, and since nothing is repaired the
// counters are not touched and can be null.
int zcow2_load_snapshot_table(BlockNode* bs, Error** errp) {
    return zcow2_do_read_snapshots(bs, false, nullptr, nullptr, errp);
}

// Writes `s->snapshots` to newly allocated clusters and then points the header at them. Until that
// header write the old table stays intact and in force, so an earlier failure costs nothing but
// the new clusters, which are freed again. Callers change `s->snapshots` first and must undo their
// change when this fails.
int zcow2_write_snapshots(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    uint64_t offset = 0;
    // This pass must size entries just as the one below writes them. An id "1" and a name "base"
    // take 40 + 24 + 1 + 4 = 69 bytes, and the next entry starts at 72.
    for (const Zcow2SnapshotEntry& sn : s->snapshots) {
        offset = align_up<uint64_t>(offset, 8);
        offset += sizeof(Zcow2SnapshotHeader) + std::max<uint64_t>(sizeof(Zcow2SnapshotExtraData), sn.extra_data_size) +
                  sn.id_str.size() + sn.name.size();
        if (offset > ZCOW2_MAX_SNAPSHOT_TABLE_SIZE) {
            return -EFBIG;
        }
    }
    const uint64_t snapshots_size = offset;
    const int64_t snapshots_offset = zcow2_alloc_clusters(bs, snapshots_size);
    if (snapshots_offset < 0) {
        return int(snapshots_offset);
    }
    // Gives the new clusters back on each error return until it is dismissed.
    ScopeGuard free_new([&] {
        if (snapshots_offset > 0) {
            zcow2_free_clusters(bs, snapshots_offset, int64_t(snapshots_size), ZCOW2_DISCARD_ALWAYS);
        }
    });
    // Makes the allocation itself stable before anything refers to the new clusters.
    int ret = bdrv_co_flush(bs);
    if (ret < 0) {
        return ret;
    }
    ret = zcow2_pre_write_overlap_check(bs, 0, snapshots_offset, int64_t(snapshots_size), false);
    if (ret < 0) {
        return ret;
    }
    {
        // Zero-filled, so the padding between entries is written as zeros.
        std::vector<uint8_t> table(static_cast<size_t>(snapshots_size), 0);
        offset = 0;
        for (const Zcow2SnapshotEntry& sn : s->snapshots) {
            offset = align_up<uint64_t>(offset, 8);
            Zcow2SnapshotHeader h{};
            h.l1_table_offset = sn.l1_table_offset;
            h.l1_size = sn.l1_size;
            // The 32-bit field cannot hold 4 GiB or more: a state of 5 GiB is stored as 0 here,
            // and the full value goes into the extra data, which the reader prefers.
            h.vm_state_size = sn.vm_state_size <= 0xffffffff ? uint32_t(sn.vm_state_size) : 0;
            h.date_sec = sn.date_sec;
            h.date_nsec = sn.date_nsec;
            h.vm_clock_nsec = sn.vm_clock_nsec;
            // Entries that came with less than 24 bytes of extra data grow to the full known part.
            // This is how a rewrite completes the entries that the check reports as incomplete.
            const uint32_t extra_size = std::max<uint32_t>(sizeof(Zcow2SnapshotExtraData), sn.extra_data_size);
            h.extra_data_size = extra_size;
            assert(sn.id_str.size() <= UINT16_MAX && sn.name.size() <= UINT16_MAX);
            h.id_str_size = uint16_t(sn.id_str.size());
            h.name_size = uint16_t(sn.name.size());
            memcpy(table.data() + offset, &h, sizeof h);
            offset += sizeof h;
            Zcow2SnapshotExtraData extra;
            extra.vm_state_size_large = sn.vm_state_size;
            extra.disk_size = sn.disk_size;
            extra.icount = sn.icount;
            memcpy(table.data() + offset, &extra, sizeof extra);
            offset += sizeof extra;
            if (!sn.unknown_extra_data.empty() && sn.extra_data_size > sizeof extra) {
                memcpy(table.data() + offset, sn.unknown_extra_data.data(), sn.extra_data_size - sizeof extra);
                offset += sn.extra_data_size - sizeof extra;
            }
            memcpy(table.data() + offset, sn.id_str.data(), sn.id_str.size());
            offset += sn.id_str.size();
            memcpy(table.data() + offset, sn.name.data(), sn.name.size());
            offset += sn.name.size();
        }
        if (snapshots_size) {
            ret = zcow2_pwrite(bs->file, snapshots_offset, int64_t(snapshots_size), table.data());
            if (ret < 0) {
                return ret;
            }
        }
    }
    // The table has to be stable before the header names it; otherwise a crash could leave the
    // header pointing at clusters without a table in them.
    ret = bdrv_co_flush(bs->file->bs);
    if (ret < 0) {
        return ret;
    }
    {
        // Count and offset sit next to each other in the header and go out in one write, so that
        // they change together: 4 bytes of count, then 8 of offset.
        uint8_t fields[12];
        store_be<uint32_t>(fields, uint32_t(s->snapshots.size()));
        store_be<uint64_t>(fields + 4, uint64_t(snapshots_offset));
        ret = zcow2_pwrite_sync(bs->file, offsetof(Zcow2Header, nb_snapshots), 12, fields);
        if (ret < 0) {
            return ret;
        }
    }
    // From here on the header refers to the new table, so the new clusters must stay and the old
    // ones can go.
    free_new.dismiss();
    zcow2_free_clusters(bs, int64_t(s->snapshots_offset), s->snapshots_size, ZCOW2_DISCARD_SNAPSHOT);
    s->snapshots_offset = uint64_t(snapshots_offset);
    s->snapshots_size = int(snapshots_size);
    s->nb_snapshots = uint32_t(s->snapshots.size());
    return 0;
}

// Copies the active L1 table into clusters of its own, takes a reference on what it maps and adds
// an entry to the table. An empty id in `sn_info` is filled in for the caller. Ids must be unique,
// while names may repeat.
int zcow2_snapshot_create(Zcow2State* s, SnapshotRecord* sn_info) {
    BlockNode* bs = s->bs;
    if (s->snapshots.size() >= ZCOW_MAX_SNAPSHOTS) {
        return -EFBIG;
    }
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    if (sn_info->id_str.empty()) {
        uint64_t max_id = 0;
        for (const Zcow2SnapshotEntry& e : s->snapshots) {
            // Text that does not start with a number counts as 0. Ids "1", "3" and "x" give "4" as
            // the next id.
            const uint64_t id = strtoull(e.id_str.c_str(), nullptr, 10);
            max_id = std::max(max_id, id);
        }
        char id[32];
        snprintf(id, sizeof id, "%lu", max_id + 1);
        sn_info->id_str = id;
    }
    if (zcow2_snapshot_index(s, sn_info->id_str.c_str(), nullptr) >= 0) {
        return -EEXIST;
    }
    Zcow2SnapshotEntry sn;
    sn.id_str = sn_info->id_str;
    sn.name = sn_info->name;
    sn.disk_size = uint64_t(bs->total_sectors * BDRV_SECTOR_SIZE);
    sn.vm_state_size = sn_info->vm_state_size;
    sn.date_sec = sn_info->date_sec;
    sn.date_nsec = sn_info->date_nsec;
    sn.vm_clock_nsec = sn_info->vm_clock_nsec;
    sn.icount = sn_info->icount;
    sn.extra_data_size = sizeof(Zcow2SnapshotExtraData);

    const int64_t l1_table_offset = zcow2_alloc_clusters(bs, uint64_t(s->l1_size) * L1E_SIZE);
    if (l1_table_offset < 0) {
        return int(l1_table_offset);
    }
    sn.l1_table_offset = uint64_t(l1_table_offset);
    sn.l1_size = uint32_t(s->l1_size);
    // Taken from the table in memory and converted to disk byte order, not read back from the
    // file.
    const std::vector<uint8_t> l1 = zcow2_table_to_disk({s->l1_table.data(), size_t(s->l1_size)});
    int ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(sn.l1_table_offset), int64_t(l1.size()), false);
    if (ret < 0) {
        return ret;
    }
    if (!l1.empty()) {
        ret = zcow2_pwrite(bs->file, int64_t(sn.l1_table_offset), int64_t(l1.size()), l1.data());
        if (ret < 0) {
            return ret;
        }
    }
    // The references are added before the entry is written. If this succeeds and a later step does
    // not, clusters are counted too high, which wastes space but cannot free data still in use.
    ret = zcow2_update_snapshot_refcount(bs, int64_t(s->l1_table_offset), s->l1_size, 1);
    if (ret < 0) {
        return ret;
    }
    // zcow2_write_snapshots works from this list, so the entry has to be in it already and is
    // taken out again on failure. `sn` is moved from here, which is why the code below uses
    // `sn_info`.
    s->snapshots.push_back(std::move(sn));
    ret = zcow2_write_snapshots(bs);
    if (ret < 0) {
        s->snapshots.pop_back();
        return ret;
    }
    // The saved VM state now lives only in the snapshot.
    if (sn_info->vm_state_size) {
        const uint64_t vm_state = uint64_t(zcow2_vm_state_offset(s));
        // Whole clusters are dropped: with 64 KiB clusters, 100000 bytes of state become 131072.
        const uint64_t length = align_up<uint64_t>(sn_info->vm_state_size, uint64_t(s->cluster_size));
        zcow2_cluster_discard(bs, vm_state, length, ZCOW2_DISCARD_NEVER, false);
    }
    return 0;
}

// Makes the snapshot's mapping the active one by overwriting the active L1 table with a copy of
// the snapshot's; the snapshot itself remains. Steps after the first size change are not rolled
// back when a later one fails.
int zcow2_snapshot_goto(Zcow2State* s, const char* snapshot_id, Error** errp) {
    BlockNode* bs = s->bs;
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    // An id takes precedence over a name: "5" finds the snapshot with id "5" even if an earlier
    // one is named "5".
    int snapshot_index = find_snapshot_by_id_and_name(s, snapshot_id, nullptr);
    if (snapshot_index < 0) {
        snapshot_index = find_snapshot_by_id_and_name(s, nullptr, snapshot_id);
        if (snapshot_index < 0) {
            return -ENOENT;
        }
    }
    // A copy, so that it stays valid whatever the calls below do to the vector.
    const Zcow2SnapshotEntry sn = s->snapshots[size_t(snapshot_index)];
    int ret = check_snapshot_l1_table(bs, sn, errp);
    if (ret < 0) {
        return ret;
    }
    if (sn.disk_size != uint64_t(bs->total_sectors * BDRV_SECTOR_SIZE)) {
        ret = zcow2_co_truncate(zcow2_state(bs), int64_t(sn.disk_size), true, PreallocMode::PREALLOC_MODE_OFF, 0, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // The active table must have room for each entry of the snapshot's table.
    ret = zcow2_grow_l1_table(bs, sn.l1_size, true);
    if (ret < 0) {
        return ret;
    }
    const int cur_l1_size = s->l1_size;
    // Sized for the active table and zeroed, so entries beyond the snapshot's become unallocated.
    // With 4 active entries and 2 in the snapshot, the last 2 are written as 0.
    std::vector<uint8_t> raw(static_cast<size_t>(cur_l1_size) * L1E_SIZE, 0);
    if (sn.l1_size) {
        ret = zcow2_pread(bs->file, int64_t(sn.l1_table_offset), int64_t(sn.l1_size) * 8, raw.data());
        if (ret < 0) {
            return ret;
        }
    }
    // The snapshot's clusters gain their reference before the old active ones lose theirs. In the
    // opposite order a cluster used by both could drop to zero in between.
    ret = zcow2_update_snapshot_refcount(bs, int64_t(sn.l1_table_offset), int(sn.l1_size), 1);
    if (ret < 0) {
        return ret;
    }
    ret =
        zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L1, int64_t(s->l1_table_offset), int64_t(raw.size()), false);
    if (ret < 0) {
        return ret;
    }
    ret = zcow2_pwrite_sync(bs->file, int64_t(s->l1_table_offset), int64_t(raw.size()), raw.data());
    if (ret < 0) {
        return ret;
    }
    // While this runs, `s->l1_table` still holds the old mapping, although the disk already has
    // the new one. The copy in memory is replaced right after, even if the call failed, because it
    // has to match what was written to disk.
    ret = zcow2_update_snapshot_refcount(bs, int64_t(s->l1_table_offset), s->l1_size, -1);
    zcow2_table_from_disk(raw, {s->l1_table.data(), size_t(cur_l1_size)});
    if (ret < 0) {
        return ret;
    }
    return zcow2_update_snapshot_refcount(bs, int64_t(s->l1_table_offset), s->l1_size, 0);
}

// Finds the entry by id, name or both. The table without the entry is written first, and the
// references and the L1 copy are released afterwards: stopping in between leaks clusters, while
// the other order could leave a listed snapshot whose clusters have been reused.
int zcow2_snapshot_delete(Zcow2State* s, const char* snapshot_id, const char* name, Error** errp) {
    BlockNode* bs = s->bs;
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    const int snapshot_index = find_snapshot_by_id_and_name(s, snapshot_id, name);
    if (snapshot_index < 0) {
        error_set_msg(errp, "Can't find the snapshot");
        return -ENOENT;
    }
    const Zcow2SnapshotEntry sn = s->snapshots[size_t(snapshot_index)];
    int ret = check_snapshot_l1_table(bs, sn, errp);
    if (ret < 0) {
        return ret;
    }
    s->snapshots.erase(s->snapshots.begin() + snapshot_index);
    ret = zcow2_write_snapshots(bs);
    if (ret < 0) {
        // The entry stays where it was, so that the next table write keeps it.
        s->snapshots.insert(s->snapshots.begin() + snapshot_index, sn);
        error_set_errno_msg(errp, -ret, "Failed to remove snapshot from snapshot list");
        return ret;
    }
    ret = zcow2_update_snapshot_refcount(bs, int64_t(sn.l1_table_offset), int(sn.l1_size), -1);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to free the cluster and L1 table");
        return ret;
    }
    // The walk above needs the snapshot's L1 table, so its clusters are freed after it.
    zcow2_free_clusters(bs, int64_t(sn.l1_table_offset), int64_t(sn.l1_size) * 8, ZCOW2_DISCARD_SNAPSHOT);
    ret = zcow2_update_snapshot_refcount(bs, int64_t(s->l1_table_offset), s->l1_size, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to update snapshot status in disk");
        return ret;
    }
    return 0;
}

// Replaces the contents of `list` with the snapshots in table order and returns their number. Ids
// are cut to 127 bytes and names to 255.
int zcow2_snapshot_list(Zcow2State* s, std::vector<SnapshotRecord>* list) {
    BlockNode* bs = s->bs;
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    list->clear();
    for (const Zcow2SnapshotEntry& sn : s->snapshots) {
        SnapshotRecord r;
        r.id_str = sn.id_str.substr(0, 127);
        r.name = sn.name.substr(0, 255);
        r.vm_state_size = sn.vm_state_size;
        r.date_sec = sn.date_sec;
        r.date_nsec = sn.date_nsec;
        r.vm_clock_nsec = sn.vm_clock_nsec;
        r.icount = sn.icount;
        list->push_back(std::move(r));
    }
    return int(list->size());
}

// Puts the snapshot's L1 table in place of the active one in memory alone, so reads show the
// snapshot while the file stays unchanged. This is why the node must be read-only: a write would
// go through the snapshot's own table.
int zcow2_snapshot_load_tmp(Zcow2State* s, const char* snapshot_id, const char* name, Error** errp) {
    BlockNode* bs = s->bs;
    assert(bdrv_is_read_only(bs));
    const int snapshot_index = find_snapshot_by_id_and_name(s, snapshot_id, name);
    if (snapshot_index < 0) {
        error_set_msg(errp, "Can't find snapshot");
        return -ENOENT;
    }
    const Zcow2SnapshotEntry& sn = s->snapshots[size_t(snapshot_index)];
    int ret = zcow2_validate_table(bs, sn.l1_table_offset, sn.l1_size, L1E_SIZE, int64_t(ZCOW_MAX_L1_SIZE),
                                   "Snapshot L1 table", errp);
    if (ret < 0) {
        return ret;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(sn.l1_size) * 8);
    ret = zcow2_pread(bs->file, int64_t(sn.l1_table_offset), int64_t(raw.size()), raw.data());
    if (ret < 0) {
        error_set_msg(errp, "Failed to read l1 table for snapshot");
        return ret;
    }
    // Changed after the read has succeeded, so a failure leaves the active mapping in place.
    s->l1_size = int(sn.l1_size);
    s->l1_table_offset = sn.l1_table_offset;
    s->l1_table.assign(sn.l1_size, 0);
    zcow2_table_from_disk(raw, {s->l1_table.data(), size_t(sn.l1_size)});
    return 0;
}

// First step of the check: reads count and offset afresh from the header, then loads the table,
// repairing while loading if asked. On a failed validation or load the state is left describing an
// image without snapshots.
int zcow2_check_read_snapshot_table(BlockNode* bs, BdrvCheckResult* result, int fix) {
    Zcow2State* s = zcow2_state(bs);
    *result = BdrvCheckResult{};
    uint8_t fields[12];
    int ret = zcow2_pread(bs->file, offsetof(Zcow2Header, nb_snapshots), 12, fields);
    if (ret < 0) {
        result->check_errors++;
        fprintf(stderr, "ERROR failed to read the snapshot table pointer from the image header: %s\n", strerror(-ret));
        return ret;
    }
    s->nb_snapshots = load_be<uint32_t>(fields);
    s->snapshots_offset = load_be<uint64_t>(fields + 4);
    int nb_clusters_reduced = 0;
    int extra_data_dropped = 0;
    // Cut before validation, since a table with too many entries would otherwise be refused and
    // could not be repaired.
    if (s->nb_snapshots > ZCOW_MAX_SNAPSHOTS && (fix & BDRV_FIX_ERRORS)) {
        fprintf(stderr, "Discarding %u overhanging snapshots\n", s->nb_snapshots - ZCOW_MAX_SNAPSHOTS);
        nb_clusters_reduced += int(s->nb_snapshots - ZCOW_MAX_SNAPSHOTS);
        s->nb_snapshots = ZCOW_MAX_SNAPSHOTS;
    }
    LocalError local_err;
    ret = zcow2_validate_table(bs, s->snapshots_offset, s->nb_snapshots, 40, int64_t(ZCOW_MAX_SNAPSHOTS) * 40,
                               "snapshot table", local_err.out());
    if (ret < 0) {
        result->check_errors++;
        fprintf(stderr, "ERROR %s\n", local_err.message());
        if (s->nb_snapshots > ZCOW_MAX_SNAPSHOTS) {
            fprintf(stderr, "You can force-remove all %u overhanging snapshots with zova-img check -r all\n",
                    s->nb_snapshots - ZCOW_MAX_SNAPSHOTS);
        }
        s->snapshots_offset = 0;
        s->nb_snapshots = 0;
        s->snapshots.clear();
        s->snapshots_size = 0;
        return ret;
    }
    {
        // The table is read with the lock released, and the guard takes it again at the end of the
        // block.
        UnlockGuard unlocked(s->lock);
        ret = zcow2_do_read_snapshots(bs, (fix & BDRV_FIX_ERRORS) != 0, &nb_clusters_reduced, &extra_data_dropped,
                                      local_err.out());
    }
    result->corruptions += nb_clusters_reduced + extra_data_dropped;
    if (ret < 0) {
        result->check_errors++;
        fprintf(stderr, "ERROR failed to read the snapshot table: %s\n", local_err.message());
        s->snapshots_offset = 0;
        s->nb_snapshots = 0;
        s->snapshots_size = 0;
        return ret;
    }
    // Surplus entries are at the end, so lowering the count in the header is enough to remove
    // them. If 3 were discarded and 1 entry had its extra data cut, corruptions go from 4 to 1
    // here, with 3 fixed; the last one waits for the rewrite.
    if (nb_clusters_reduced) {
        uint8_t count[4];
        store_be<uint32_t>(count, s->nb_snapshots);
        ret = zcow2_pwrite_sync(bs->file, offsetof(Zcow2Header, nb_snapshots), 4, count);
        if (ret < 0) {
            result->check_errors++;
            fprintf(stderr, "ERROR failed to update the snapshot count in the image header: %s\n", strerror(-ret));
            return ret;
        }
        result->corruptions_fixed += nb_clusters_reduced;
        result->corruptions -= nb_clusters_reduced;
    }
    for (size_t i = 0; i < s->snapshots.size(); i++) {
        // From version 3 on an entry must record both the large VM state size and the disk size, 8
        // bytes each.
        if (s->zcow_version >= 3 && s->snapshots[i].extra_data_size < 16) {
            result->corruptions++;
            fprintf(stderr, "%s snapshot table entry %i is incomplete\n", fix & BDRV_FIX_ERRORS ? "Repairing" : "ERROR",
                    int(i));
        }
    }
    return 0;
}

// Second step of the check, called with the result of the first. Writing the table anew stores the
// shortened extra data and pads short entries, so whatever was still counted as corrupt is then
// moved to fixed.
int zcow2_check_rewrite_snapshot_table(BlockNode* bs, BdrvCheckResult* result, int fix) {
    Zcow2State* s = zcow2_state(bs);
    if (result->corruptions && (fix & BDRV_FIX_ERRORS)) {
        int ret = 0;
        {
            UnlockGuard unlocked(s->lock);
            ret = zcow2_write_snapshots(bs);
        }
        if (ret < 0) {
            result->check_errors++;
            fprintf(stderr, "ERROR failed to update snapshot table: %s\n", strerror(-ret));
            return ret;
        }
        result->corruptions_fixed += result->corruptions;
        result->corruptions = 0;
    }
    return 0;
}

}  // namespace zova
