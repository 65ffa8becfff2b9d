// The monitor's commands for removable drives (trays and media), and for the I/O limits and latency histograms
// of a drive.

#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "base/util/throttle.h"
#include "base/zobject/zdict.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/throttle_groups.h"
#include "machine/device_add/device_add.h"
#include "schema/block.h"
#include "schema/block_ops.h"
#include "schema/block_throttle.h"

namespace zova {
namespace {

/// The backend of the device name or of the device id, of which there must be exactly one.
BlockBackend* zmp_get_blk(const char* name, const char* id, Error** errp) {
    if (!name == !id) {
        error_set_msg(errp, "Need exactly one of 'device' and 'id'");
        return nullptr;
    }
    if (id) {
        return blk_by_zdev_id(id, errp);
    }
    BlockBackend* blk = blk_by_name(name);
    if (!blk) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", name);
    }
    return blk;
}

const char* opt_c_str(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

int do_open_tray(const char* name, const char* id, bool force, Error** errp) {
    const char* shown = name ? name : id;
    BlockBackend* blk = zmp_get_blk(name, id, errp);
    if (!blk) {
        return -ENODEV;
    }
    if (!blk_dev_has_removable_media(blk)) {
        error_set_msg(errp, "Device '%s' is not removable", shown);
        return -ENOTSUP;
    }
    if (!blk_dev_reports_tray(blk)) {
        error_set_msg(errp, "Device '%s' does not have a tray", shown);
        return -ENOSYS;
    }
    if (blk_dev_tray_is_open(blk)) {
        return 0;
    }
    const bool locked = blk_dev_is_medium_locked(blk);
    if (locked) {
        blk_dev_eject_request(blk, force);
    }
    if (!locked || force) {
        blk_dev_change_media_cb(blk, false, &error_abort);
        return 0;
    }
    error_set_msg(errp, "Device '%s' is locked and force was not specified, wait for tray to open and try again",
                  shown);
    return -EINPROGRESS;
}

void blockdev_remove_medium(const char* name, const char* id, Error** errp) {
    const char* shown = name ? name : id;
    BlockBackend* blk = zmp_get_blk(name, id, errp);
    if (!blk) {
        return;
    }
    // A backend that no device uses has nothing to check.
    const bool has_device = blk_get_attached_dev(blk) != nullptr;
    if (has_device) {
        if (!blk_dev_has_removable_media(blk)) {
            error_set_msg(errp, "Device '%s' is not removable", shown);
            return;
        }
        if (blk_dev_reports_tray(blk) && !blk_dev_tray_is_open(blk)) {
            error_set_msg(errp, "Tray of device '%s' is not open", shown);
            return;
        }
    }
    BlockNode* bs = blk_root_bs(blk);
    if (!bs) {
        return;
    }
    AioContextGuard guard(bdrv_get_aio_context(bs));
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_EJECT, errp)) {
        return;
    }
    blk_remove_bs(blk);
    if (!blk_dev_reports_tray(blk)) {
        // A device without tray sees the medium go at once.
        blk_dev_change_media_cb(blk, false, &error_abort);
    }
}

void zmp_blockdev_insert_anon_medium(BlockBackend* blk, BlockNode* bs, Error** errp) {
    if (blk_get_attached_dev(blk)) {
        if (!blk_dev_has_removable_media(blk)) {
            error_set_msg(errp, "Device is not removable");
            return;
        }
        if (blk_dev_reports_tray(blk) && !blk_dev_tray_is_open(blk)) {
            error_set_msg(errp, "Tray of the device is not open");
            return;
        }
    }
    if (blk_root_bs(blk)) {
        error_set_msg(errp, "There already is a medium in the device");
        return;
    }
    if (blk_insert_bs(blk, bs, errp) < 0) {
        return;
    }
    if (!blk_dev_reports_tray(blk)) {
        // A device without tray has its medium at once.
        LocalError err;
        blk_dev_change_media_cb(blk, true, err.out());
        if (err) {
            err.forward(errp);
            blk_remove_bs(blk);
        }
    }
}

}  // namespace

BlockBackend* blk_by_zdev_id(const char* id, Error** errp) {
    Device* dev = find_device_state(id, errp);
    if (!dev) {
        return nullptr;
    }
    BlockBackend* blk = blk_by_dev(dev);
    if (!blk) {
        error_set_msg(errp, "Device does not have a block device backend");
    }
    return blk;
}

void zmp_blockdev_open_tray(const std::optional<std::string>& device, const std::optional<std::string>& id,
                            std::optional<bool> force, Error** errp) {
    LocalError err;
    const int ret = do_open_tray(opt_c_str(device), opt_c_str(id), force.value_or(false), err.out());
    // Without a tray, and while the guest is asked to let go, the command has done what it could.
    if (ret == -ENOSYS || ret == -EINPROGRESS) {
        err.reset();
    }
    err.forward(errp);
}

void zmp_blockdev_close_tray(const std::optional<std::string>& device, const std::optional<std::string>& id,
                             Error** errp) {
    const char* name = opt_c_str(device);
    const char* dev_id = opt_c_str(id);
    BlockBackend* blk = zmp_get_blk(name, dev_id, errp);
    if (!blk) {
        return;
    }
    if (!blk_dev_has_removable_media(blk)) {
        error_set_msg(errp, "Device '%s' is not removable", name ? name : dev_id);
        return;
    }
    if (!blk_dev_reports_tray(blk) || !blk_dev_tray_is_open(blk)) {
        return;
    }
    blk_dev_change_media_cb(blk, true, errp);
}

void zmp_blockdev_remove_medium(const std::string& id, Error** errp) {
    blockdev_remove_medium(nullptr, id.c_str(), errp);
}

void zmp_blockdev_insert_medium(const std::string& id, const std::string& node_name, Error** errp) {
    BlockBackend* blk = zmp_get_blk(nullptr, id.c_str(), errp);
    if (!blk) {
        return;
    }
    BlockNode* bs = bdrv_find_node(node_name.c_str());
    if (!bs) {
        error_set_msg(errp, "Node '%s' not found", node_name.c_str());
        return;
    }
    if (bdrv_has_blk(bs)) {
        error_set_msg(errp, "Node '%s' is already in use", node_name.c_str());
        return;
    }
    zmp_blockdev_insert_anon_medium(blk, bs, errp);
}

void zmp_blockdev_change_medium(const std::optional<std::string>& device, const std::optional<std::string>& id,
                                const std::string& filename, const std::optional<std::string>& format,
                                std::optional<bool> force, std::optional<BlockdevChangeReadOnlyMode> read_only_mode,
                                Error** errp) {
    const char* name = opt_c_str(device);
    const char* dev_id = opt_c_str(id);
    BlockBackend* blk = zmp_get_blk(name, dev_id, errp);
    if (!blk) {
        return;
    }
    if (blk_root_bs(blk)) {
        blk_update_root_state(blk);
    }
    int bdrv_flags = blk_get_open_flags_from_root_state(blk);
    bdrv_flags &= ~(BDRV_O_TEMPORARY | BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING | BDRV_O_PROTOCOL | BDRV_O_AUTO_RDONLY);
    switch (read_only_mode.value_or(BlockdevChangeReadOnlyMode::BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN)) {
    case BlockdevChangeReadOnlyMode::BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_ONLY: bdrv_flags &= ~BDRV_O_RDWR; break;
    case BlockdevChangeReadOnlyMode::BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_WRITE: bdrv_flags |= BDRV_O_RDWR; break;
    default: break;
    }
    Ref<ZDict> options = zdict_create();
    zdict_put_string(options.get(), "detect-zeroes", blk_get_detect_zeroes_from_root_state(blk) ? "on" : "off");
    if (format) {
        zdict_put_string(options.get(), "driver", *format);
    }
    BlockNode* medium_bs = bdrv_open(filename.c_str(), nullptr, std::move(options), bdrv_flags, errp);
    if (!medium_bs) {
        return;
    }
    LocalError err;
    const int ret = do_open_tray(name, dev_id, force.value_or(false), err.out());
    if (ret && ret != -ENOSYS) {
        err.forward(errp);
    } else {
        err.reset();
        blockdev_remove_medium(name, dev_id, err.out());
        if (!err) {
            zmp_blockdev_insert_anon_medium(blk, medium_bs, err.out());
        }
        if (!err) {
            zmp_blockdev_close_tray(device, id, err.out());
        }
        err.forward(errp);
    }
    // The backend holds the node if it took it.
    bdrv_unref(medium_bs);
}

void zmp_eject(const std::optional<std::string>& device, const std::optional<std::string>& id,
               std::optional<bool> force, Error** errp) {
    LocalError err;
    const int ret = do_open_tray(opt_c_str(device), opt_c_str(id), force.value_or(false), err.out());
    if (ret && ret != -ENOSYS) {
        err.forward(errp);
        return;
    }
    err.reset();
    blockdev_remove_medium(opt_c_str(device), opt_c_str(id), errp);
}

void zmp_block_set_io_throttle(const BlockIOThrottle& arg, Error** errp) {
    BlockBackend* blk = zmp_get_blk(opt_c_str(arg.device), opt_c_str(arg.id), errp);
    if (!blk) {
        return;
    }
    AioContextGuard guard(blk_get_aio_context(blk));
    if (!blk_root_bs(blk)) {
        error_set_msg(errp, "Device has no medium");
        return;
    }
    ThrottleConfig cfg;
    throttle_config_reset(&cfg);
    const struct {
        BucketType type;
        int64_t avg;
        const std::optional<int64_t>& max;
        const std::optional<int64_t>& max_length;
    } buckets[] = {
        {THROTTLE_BPS_TOTAL, arg.bps, arg.bps_max, arg.bps_max_length},
        {THROTTLE_BPS_READ, arg.bps_rd, arg.bps_rd_max, arg.bps_rd_max_length},
        {THROTTLE_BPS_WRITE, arg.bps_wr, arg.bps_wr_max, arg.bps_wr_max_length},
        {THROTTLE_OPS_TOTAL, arg.iops, arg.iops_max, arg.iops_max_length},
        {THROTTLE_OPS_READ, arg.iops_rd, arg.iops_rd_max, arg.iops_rd_max_length},
        {THROTTLE_OPS_WRITE, arg.iops_wr, arg.iops_wr_max, arg.iops_wr_max_length},
    };
    for (const auto& b : buckets) {
        LeakyBucket& bucket = cfg.buckets[b.type];
        bucket.avg = static_cast<uint64_t>(b.avg);
        if (b.max) {
            bucket.max = static_cast<uint64_t>(*b.max);
        }
        if (b.max_length) {
            bucket.burst_length = static_cast<uint64_t>(*b.max_length);
        }
    }
    if (arg.iops_size) {
        cfg.op_size = static_cast<uint64_t>(*arg.iops_size);
    }
    if (!throttle_is_valid(&cfg, errp)) {
        return;
    }
    ThrottleGroupMember* tgm = blk_get_throttle_member(blk);
    if (throttle_enabled_check(&cfg)) {
        if (!tgm->throttle_state) {
            const char* group = arg.group ? arg.group->c_str() : arg.device ? arg.device->c_str() : arg.id->c_str();
            blk_io_limits_enable(blk, group);
        } else if (arg.group) {
            blk_io_limits_update_group(blk, arg.group->c_str());
        }
        blk_set_io_limits(blk, &cfg);
    } else if (tgm->throttle_state) {
        blk_io_limits_disable(blk);
    }
}

void zmp_block_latency_histogram_set(const std::string& id, const std::optional<std::vector<uint64_t>>& boundaries,
                                     const std::optional<std::vector<uint64_t>>& boundaries_read,
                                     const std::optional<std::vector<uint64_t>>& boundaries_write,
                                     const std::optional<std::vector<uint64_t>>& boundaries_flush, Error** errp) {
    BlockBackend* blk = zmp_get_blk(nullptr, id.c_str(), errp);
    if (!blk) {
        return;
    }
    BlockAcctStats* stats = blk_get_stats(blk);
    if (!boundaries && !boundaries_read && !boundaries_write && !boundaries_flush) {
        block_latency_histograms_clear(stats);
        return;
    }
    const struct {
        const std::optional<std::vector<uint64_t>>& own;
        BlockAcctType type;
        const char* name;
    } kinds[] = {
        {boundaries_read, BLOCK_IO_READ, "read"},
        {boundaries_write, BLOCK_IO_WRITE, "write"},
        {boundaries_flush, BLOCK_IO_FLUSH, "flush"},
    };
    for (const auto& kind : kinds) {
        if (!kind.own && !boundaries) {
            continue;
        }
        if (block_latency_histogram_set(stats, kind.type, kind.own ? kind.own : boundaries) < 0) {
            error_set_msg(errp, "Device '%s' set %s boundaries fail", id.c_str(), kind.name);
            return;
        }
    }
}

}  // namespace zova
