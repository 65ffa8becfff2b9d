// The monitor's views of the block layer: the drives with their media, the statistics of drives and nodes, and
// the descriptions of images with their internal snapshots.

#include <cerrno>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/util/throttle.h"
#include "host/block/commands/blockdev.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/block/core/snapshot.h"
#include "host/block/core/throttle_groups.h"
#include "schema/block_core.h"
#include "schema/block_info.h"

namespace zova {
namespace {

/// Copies what the group of a throttled backend is limited to.
void fill_throttle_info(BlockBackend* blk, BlockDeviceInfo* info) {
    // A backend outside any throttle group has no state; its limits in `info` are then left as
    // they were.
    ThrottleGroupMember* tgm = blk_get_throttle_member(blk);
    if (!tgm->throttle_state) {
        return;
    }
    ThrottleConfig cfg;
    throttle_group_read_config(tgm, &cfg);
    // Each row ties a bucket to the three fields that report it, so one loop serves all six. The
    // pointers lead into `*info`, and a new limit needs only a new row.
    const struct {
        BucketType type;
        int64_t* avg;
        std::optional<int64_t>* max;
        std::optional<int64_t>* max_length;
    } buckets[] = {
        {THROTTLE_BPS_TOTAL, &info->bps, &info->bps_max, &info->bps_max_length},
        {THROTTLE_BPS_READ, &info->bps_rd, &info->bps_rd_max, &info->bps_rd_max_length},
        {THROTTLE_BPS_WRITE, &info->bps_wr, &info->bps_wr_max, &info->bps_wr_max_length},
        {THROTTLE_OPS_TOTAL, &info->iops, &info->iops_max, &info->iops_max_length},
        {THROTTLE_OPS_READ, &info->iops_rd, &info->iops_rd_max, &info->iops_rd_max_length},
        {THROTTLE_OPS_WRITE, &info->iops_wr, &info->iops_wr_max, &info->iops_wr_max_length},
    };
    for (const auto& b : buckets) {
        const LeakyBucket& bucket = cfg.buckets[b.type];
        *b.avg = static_cast<int64_t>(bucket.avg);
        // The average is reported even when it is zero, but a burst limit only when one is set. An
        // average of 1000 with a maximum of 0 gives bps 1000 and leaves bps_max and bps_max_length
        // empty.
        if (bucket.max) {
            *b.max = static_cast<int64_t>(bucket.max);
            *b.max_length = static_cast<int64_t>(bucket.burst_length);
        }
    }
    // Zero means that no operation size is configured, so the field stays empty.
    if (cfg.op_size) {
        info->iops_size = static_cast<int64_t>(cfg.op_size);
    }
    info->group = throttle_group_name_of(tgm);
}

// Adds the counters of a backend to `ds` and leaves wr_highest_offset alone, which
// bdrv_query_node_stats has already filled in the same structure.
void fill_device_stats(BlockAcctStats* stats, BlockDeviceStats* ds) {
    ds->rd_bytes = static_cast<int64_t>(stats->byte_count[BLOCK_IO_READ]);
    ds->wr_bytes = static_cast<int64_t>(stats->byte_count[BLOCK_IO_WRITE]);
    ds->unmap_bytes = static_cast<int64_t>(stats->byte_count[BLOCK_IO_UNMAP]);
    ds->rd_operations = static_cast<int64_t>(stats->op_count[BLOCK_IO_READ]);
    ds->wr_operations = static_cast<int64_t>(stats->op_count[BLOCK_IO_WRITE]);
    ds->flush_operations = static_cast<int64_t>(stats->op_count[BLOCK_IO_FLUSH]);
    ds->unmap_operations = static_cast<int64_t>(stats->op_count[BLOCK_IO_UNMAP]);
    ds->failed_rd_operations = static_cast<int64_t>(stats->failed_count[BLOCK_IO_READ]);
    ds->failed_wr_operations = static_cast<int64_t>(stats->failed_count[BLOCK_IO_WRITE]);
    ds->failed_flush_operations = static_cast<int64_t>(stats->failed_count[BLOCK_IO_FLUSH]);
    ds->failed_unmap_operations = static_cast<int64_t>(stats->failed_count[BLOCK_IO_UNMAP]);
    ds->invalid_rd_operations = static_cast<int64_t>(stats->invalid_count[BLOCK_IO_READ]);
    ds->invalid_wr_operations = static_cast<int64_t>(stats->invalid_count[BLOCK_IO_WRITE]);
    ds->invalid_flush_operations = static_cast<int64_t>(stats->invalid_count[BLOCK_IO_FLUSH]);
    ds->invalid_unmap_operations = static_cast<int64_t>(stats->invalid_count[BLOCK_IO_UNMAP]);
    ds->rd_merged = static_cast<int64_t>(stats->merged_count[BLOCK_IO_READ]);
    ds->wr_merged = static_cast<int64_t>(stats->merged_count[BLOCK_IO_WRITE]);
    ds->unmap_merged = static_cast<int64_t>(stats->merged_count[BLOCK_IO_UNMAP]);
    ds->rd_total_time_ns = static_cast<int64_t>(stats->latency_total_ns[BLOCK_IO_READ]);
    ds->wr_total_time_ns = static_cast<int64_t>(stats->latency_total_ns[BLOCK_IO_WRITE]);
    ds->flush_total_time_ns = static_cast<int64_t>(stats->latency_total_ns[BLOCK_IO_FLUSH]);
    ds->unmap_total_time_ns = static_cast<int64_t>(stats->latency_total_ns[BLOCK_IO_UNMAP]);
    // Without any access so far there is no moment to count from, so the idle time stays empty.
    if (stats->last_access_ns > 0) {
        ds->idle_time_ns = block_acct_idle_time_ns(stats);
    }
    ds->account_invalid = stats->account_invalid;
    ds->account_failed = stats->account_failed;
    // Passing null yields the first interval, and passing an interval yields the one after it,
    // until null ends the walk.
    for (BlockAcctTimedStats* ts = block_acct_interval_next(stats, nullptr); ts;
         ts = block_acct_interval_next(stats, ts)) {
        BlockDeviceTimedStats dev;
        dev.interval_length = ts->interval_length;
        {
            // The latencies are read under the lock that protects them, so the nine values of an
            // interval belong together. The block ends before the queue depths are asked for,
            // which happens without this lock.
            LockGuard guard(stats->lock);
            TimedAverage* rd = &ts->latency[BLOCK_IO_READ];
            TimedAverage* wr = &ts->latency[BLOCK_IO_WRITE];
            TimedAverage* fl = &ts->latency[BLOCK_IO_FLUSH];
            dev.min_rd_latency_ns = static_cast<int64_t>(timed_average_min(rd));
            dev.max_rd_latency_ns = static_cast<int64_t>(timed_average_max(rd));
            dev.avg_rd_latency_ns = static_cast<int64_t>(timed_average_avg(rd));
            dev.min_wr_latency_ns = static_cast<int64_t>(timed_average_min(wr));
            dev.max_wr_latency_ns = static_cast<int64_t>(timed_average_max(wr));
            dev.avg_wr_latency_ns = static_cast<int64_t>(timed_average_avg(wr));
            dev.min_flush_latency_ns = static_cast<int64_t>(timed_average_min(fl));
            dev.max_flush_latency_ns = static_cast<int64_t>(timed_average_max(fl));
            dev.avg_flush_latency_ns = static_cast<int64_t>(timed_average_avg(fl));
        }
        dev.avg_rd_queue_depth = block_acct_queue_depth(ts, BLOCK_IO_READ);
        dev.avg_wr_queue_depth = block_acct_queue_depth(ts, BLOCK_IO_WRITE);
        // Putting each at the front reverses the order: intervals walked as A, B, C are reported
        // as C, B, A.
        ds->timed_stats.insert(ds->timed_stats.begin(), dev);
    }
    // Taken again for the histograms and held to the end, so that boundaries and bins are copied
    // as a matching pair.
    LockGuard guard(stats->lock);
    const auto histogram = [&](BlockAcctType type, std::optional<BlockLatencyHistogramInfo>* out) {
        const BlockLatencyHistogram& hist = stats->histograms[type];
        // No bins means that no histogram is set up for this type; the field is left empty instead
        // of showing an empty histogram.
        if (!hist.bins.empty()) {
            *out = BlockLatencyHistogramInfo{hist.boundaries, hist.bins};
        }
    };
    histogram(BLOCK_IO_READ, &ds->rd_latency_histogram);
    histogram(BLOCK_IO_WRITE, &ds->wr_latency_histogram);
    histogram(BLOCK_IO_FLUSH, &ds->flush_latency_histogram);
}

// Describes a node and, by calling itself, the nodes below it. With `blk_level` it passes over
// implicit filters and follows the backing chain too; without it, the node is taken exactly as
// given. The caller holds the context.
BlockStats bdrv_query_node_stats(BlockNode* bs, bool blk_level) {
    BlockStats s;
    // A drive without a medium has no node and gets an empty record, which zmp_query_blockstats
    // then completes with the device's data.
    if (!bs) {
        return s;
    }
    if (blk_level) {
        bs = bdrv_skip_implicit_filters(bs);
    }
    if (!bs->node_name.empty()) {
        s.node_name = bs->node_name;
    }
    s.stats.wr_highest_offset = static_cast<int64_t>(bs->wr_highest_offset.load());
    // A driver may offer the callback and still return null; the field is then left out.
    if (bs->drv && bs->drv->bdrv_get_specific_stats) {
        if (std::unique_ptr<BlockStatsSpecific> specific = bs->drv->bdrv_get_specific_stats(bs)) {
            s.driver_specific = std::move(*specific);
        }
    }
    // Despite its name, this is a child of `bs`: the one whose statistics go into `s.parent`. The
    // primary child serves if it carries data or is filtered; otherwise the loop looks for a
    // substitute.
    BdrvChild* parent_child = bdrv_primary_child(bs);
    if (!parent_child || !(parent_child->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED))) {
        // The only child with data, if there is just one.
        parent_child = nullptr;
        for (BdrvChild* c : bs->children) {
            if (c->role & BDRV_CHILD_DATA) {
                // A second data child makes the choice ambiguous, so none is reported. One data
                // child beside a metadata child gives the data child; two data children give
                // nothing.
                if (parent_child) {
                    parent_child = nullptr;
                    break;
                }
                parent_child = c;
            }
        }
    }
    if (parent_child) {
        s.parent = bdrv_query_node_stats(parent_child->bs, blk_level);
    }
    // Only the drive view nests the backing chain. In the node view each node gets an entry of its
    // own from the caller's walk.
    if (blk_level) {
        if (BlockNode* backing = bdrv_filter_or_cow_bs(bs)) {
            s.backing = bdrv_query_node_stats(backing, blk_level);
        }
    }
    return s;
}

}  // namespace

// Turns a stored record into the form the monitor reports; it cannot fail.
SnapshotInfo bdrv_snapshot_info(const SnapshotRecord& sn) {
    SnapshotInfo info;
    info.id = sn.id_str;
    info.name = sn.name;
    info.vm_state_size = static_cast<int64_t>(sn.vm_state_size);
    info.date_sec = sn.date_sec;
    info.date_nsec = sn.date_nsec;
    // The clock is one count of nanoseconds, split here into seconds and the rest: 2,500,000,000
    // becomes 2 and 500,000,000.
    info.vm_clock_sec = static_cast<int64_t>(sn.vm_clock_nsec / 1'000'000'000);
    info.vm_clock_nsec = static_cast<int64_t>(sn.vm_clock_nsec % 1'000'000'000);
    // The largest value marks a snapshot without an instruction count; cast to a signed number it
    // would show up as -1.
    if (sn.icount != UINT64_MAX) {
        info.icount = static_cast<int64_t>(sn.icount);
    }
    return info;
}

// Appends to `list` without clearing it, and touches it only on success. Returns 0 or the negative
// errno, which lets a caller tell harmless causes from real ones.
int bdrv_query_snapshot_info_list(BlockNode* bs, std::vector<SnapshotInfo>* list, Error** errp) {
    std::vector<SnapshotRecord> records;
    const int count = bdrv_snapshot_list(bs, &records);
    if (count < 0) {
        const char* dev = bdrv_get_device_name(bs);
        // Two causes get a plain sentence of their own; any other carries the errno text, with the
        // sign turned.
        switch (count) {
        case -ENOMEDIUM: error_set_msg(errp, "Device '%s' is not inserted", dev); break;
        case -ENOTSUP: error_set_msg(errp, "Device '%s' does not support internal snapshots", dev); break;
        default: error_set_errno_msg(errp, -count, "Can't list snapshots of device '%s'", dev); break;
        }
        return count;
    }
    for (const SnapshotRecord& sn : records) {
        list->push_back(bdrv_snapshot_info(sn));
    }
    return 0;
}

// Describes a single image; bdrv_block_device_info links the results into a chain. On false,
// `info` may be partly filled and should be dropped.
bool bdrv_query_image_info(BlockNode* bs, ImageInfo* info, Error** errp) {
    AioContextGuard guard(bdrv_get_aio_context(bs));
    const int64_t size = bdrv_getlength(bs);
    if (size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-size), "Can't get image size '%s'", bs->exact_filename.c_str());
        return false;
    }
    // The name is built from the node's present state, so it has to be refreshed before it is
    // copied.
    bdrv_refresh_filename(bs);
    info->filename = bs->filename;
    info->format = bdrv_get_format_name(bs);
    info->virtual_size = size;
    // Not every image can tell its allocated size. A negative answer only leaves the field empty
    // and does not fail the query.
    const int64_t actual = bdrv_get_allocated_file_size(bs);
    if (actual >= 0) {
        info->actual_size = actual;
    }
    if (bs->encrypted) {
        info->encrypted = true;
    }
    BlockDriverInfo bdi;
    // A driver without this information is no error either. A cluster size of 0 is left out, while
    // the dirty flag is reported whenever the call succeeds.
    if (bdrv_get_info(bs, &bdi) >= 0) {
        if (bdi.cluster_size) {
            info->cluster_size = bdi.cluster_size;
        }
        info->dirty_flag = bdi.is_dirty;
    }
    // Here a failure does end the query, unlike above; a null result without an error merely means
    // there is nothing to add.
    if (bs->drv->bdrv_get_specific_info) {
        LocalError err;
        std::unique_ptr<ImageInfoSpecific> specific = bs->drv->bdrv_get_specific_info(bs, err.out());
        if (err) {
            err.forward(errp);
            return false;
        }
        if (specific) {
            info->format_specific = std::move(*specific);
        }
    }
    // The recorded name and the full one are reported side by side, since the first may be
    // relative to the image. If no full name can be formed, that field stays empty.
    if (!bs->backing_file.empty()) {
        info->backing_filename = bdrv_get_backing_filename(bs);
        const std::string full = bdrv_get_full_backing_filename(bs, nullptr);
        if (!full.empty()) {
            info->full_backing_filename = full;
        }
        if (!bs->backing_format.empty()) {
            info->backing_filename_format = bs->backing_format;
        }
    }
    std::vector<SnapshotInfo> snapshots;
    // A local error keeps the two tolerated causes out of `errp`, where they would make a
    // successful query look failed.
    LocalError err;
    const int ret = bdrv_query_snapshot_info_list(bs, &snapshots, err.out());
    // No medium or no support for internal snapshots counts as having none: the list is still
    // empty and the field is left out.
    if (ret < 0 && ret != -ENOMEDIUM && ret != -ENOTSUP) {
        err.forward(errp);
        return false;
    }
    if (!snapshots.empty()) {
        info->snapshots = std::move(snapshots);
    }
    return true;
}

// Describes a node in use, with its image and, unless `flat`, the images below it. `blk` is null
// when nodes are listed without a backend; the throttle limits are then skipped.
std::optional<BlockDeviceInfo> bdrv_block_device_info(BlockBackend* blk, BlockNode* bs, bool flat, Error** errp) {
    // Must come first, because the format name below and bdrv_query_image_info both read through
    // the driver.
    if (!bs->drv) {
        error_set_msg(errp, "Block device %s is ejected", bs->node_name.c_str());
        return std::nullopt;
    }
    bdrv_refresh_filename(bs);
    BlockDeviceInfo info;
    info.file = bs->filename;
    info.ro = bdrv_is_read_only(bs);
    info.drv = bs->drv->format_name;
    info.encrypted = bs->encrypted;
    if (!bs->node_name.empty()) {
        info.node_name = bs->node_name;
    }
    // The write cache setting belongs to the backend, so a node seen without one is reported as
    // writeback.
    info.cache.writeback = blk ? blk_enable_write_cache(blk) : true;
    const int flags = bdrv_get_flags(bs);
    info.cache.direct = (flags & BDRV_O_NOCACHE) != 0;
    info.cache.no_flush = (flags & BDRV_O_NO_FLUSH) != 0;
    // Only a copy-on-write child counts as a backing file here; what a filter passes through does
    // not.
    if (BdrvChild* cow = bdrv_cow_child(bs)) {
        info.backing_file = cow->bs->filename;
    }
    if (bdrv_has_dirty_bitmaps(bs)) {
        info.dirty_bitmaps = bdrv_query_dirty_bitmaps(bs);
    }
    info.detect_zeroes = static_cast<BlockdevDetectZeroesOptions>(bs->detect_zeroes);
    info.write_threshold = static_cast<int64_t>(bs->write_threshold_offset);
    if (blk) {
        fill_throttle_info(blk, &info);
    }
    if (!bdrv_query_image_info(bs, &info.image, errp)) {
        return std::nullopt;
    }
    if (flat) {
        return info;
    }
    // Down the chain of filtered and backing children.
    ImageInfo* image = &info.image;
    BlockNode* node = bs;
    // For top over mid over base the loop runs twice: the depth rises by 2, and base ends up in
    // image.backing_image.backing_image.
    while (node->drv && bdrv_filter_or_cow_child(node)) {
        info.backing_file_depth++;
        node = bdrv_filter_or_cow_bs(node);
        // For a drive, implicit filters are passed over and not counted; a listing of nodes shows
        // them.
        if (blk) {
            node = bdrv_skip_implicit_filters(node);
        }
        ImageInfo& next = image->backing_image.emplace();
        if (!bdrv_query_image_info(node, &next, errp)) {
            return std::nullopt;
        }
        image = &next;
    }
    return info;
}

// Gives all nodes or none: an error at one node drops those already gathered. The walk must run in
// the main thread.
std::optional<std::vector<BlockDeviceInfo>> bdrv_named_nodes_list(bool flat, Error** errp) {
    assert(zova_in_main_thread());
    std::vector<BlockDeviceInfo> list;
    for (BlockNode* bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        auto info = bdrv_block_device_info(nullptr, bs, flat, errp);
        if (!info) {
            return std::nullopt;
        }
        // Newest first.
        list.insert(list.begin(), std::move(*info));
    }
    return list;
}

// The monitor gets an empty list on failure, so `errp` is what tells an error from having no
// nodes.
std::vector<BlockDeviceInfo> zmp_query_named_block_nodes(std::optional<bool> flat, Error** errp) {
    return bdrv_named_nodes_list(flat.value_or(false), errp).value_or(std::vector<BlockDeviceInfo>{});
}

// One entry for each backend that has a name or a device. Others are skipped, since the user could
// not refer to them.
std::vector<BlockInfo> zmp_query_block(Error** errp) {
    std::vector<BlockInfo> list;
    for (BlockBackend* blk : blk_all()) {
        if (!*blk_name(blk) && !blk_get_attached_dev(blk)) {
            continue;
        }
        BlockInfo info;
        BlockNode* bs = blk_root_bs(blk);
        // The node below implicit filters is shown, as that is the one the user configured. Null
        // means that the drive is empty.
        if (bs) {
            bs = bdrv_skip_implicit_filters(bs);
        }
        info.device = blk_name(blk);
        info.type = "unknown";
        info.locked = blk_dev_is_medium_locked(blk);
        info.removable = blk_dev_has_removable_media(blk);
        const std::string dev_id = blk_attached_dev_id(blk);
        if (!dev_id.empty()) {
            info.zdev = dev_id;
        }
        // Tray and I/O status are filled only where the device or backend supports them, so an
        // absent field differs from a closed tray.
        if (blk_dev_reports_tray(blk)) {
            info.tray_open = blk_dev_tray_is_open(blk);
        }
        if (blk_iostatus_is_enabled(blk)) {
            info.io_status = blk_iostatus(blk);
        }
        // An empty drive still gets its entry, just without `inserted`.
        if (bs && bs->drv) {
            auto inserted = bdrv_block_device_info(blk, bs, false, errp);
            // One failing drive fails the whole query, and the entries gathered before it are
            // dropped.
            if (!inserted) {
                return {};
            }
            info.inserted = std::move(*inserted);
        }
        list.push_back(std::move(info));
    }
    return list;
}

// Lists either every node or the backends that zmp_query_block shows. Node entries carry no device
// counters, because those are kept by the backend. No error is reported from here, so the last
// parameter has no name.
std::vector<BlockStats> zmp_query_blockstats(std::optional<bool> query_nodes, Error**) {
    std::vector<BlockStats> list;
    if (query_nodes.value_or(false)) {
        for (BlockNode* bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
            // Nodes may run in different contexts, so each is locked for its own turn only.
            AioContextGuard guard(bdrv_get_aio_context(bs));
            list.push_back(bdrv_query_node_stats(bs, false));
        }
        return list;
    }
    for (BlockBackend* blk : blk_all()) {
        if (!*blk_name(blk) && !blk_get_attached_dev(blk)) {
            continue;
        }
        // Covers both the walk through the nodes and the reading of the device counters.
        AioContextGuard guard(blk_get_aio_context(blk));
        BlockStats s = bdrv_query_node_stats(blk_root_bs(blk), true);
        s.device = blk_name(blk);
        const std::string dev_id = blk_attached_dev_id(blk);
        if (!dev_id.empty()) {
            s.zdev = dev_id;
        }
        // Comes after the node query because that returns a whole new record; filling the counters
        // first would lose them. An empty drive gets its counters too.
        fill_device_stats(blk_get_stats(blk), &s.stats);
        list.push_back(std::move(s));
    }
    return list;
}

}  // namespace zova
