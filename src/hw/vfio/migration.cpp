// Migration of assigned devices whose host driver offers the migration region: the device's state, driven by
// the guest's run state and the migration's progress, and its opaque data framed by tags in one live section.
//
// The save handlers run in the migration thread, which takes the global lock only to map the region's windows;
// everything else runs under the global lock.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/async/big_lock.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "base/zapi/enum.h"
#include "hw/vfio/vfio_common.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/state_change.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"
#include "schema/migration_fwd.h"
#include "schema/run_state_fwd.h"

namespace zova {
namespace {

// Each frames a part of the section in the stream; their values are what peers expect.
constexpr uint64_t VFIO_MIG_TAG_END = 0xFFFFFFFFEF100001ULL;
// A saved device reads as SETUP END, then passes of DATA, a 64-bit size and that many bytes,
// closed by END, and last CONFIG, the model's payload and END. Several DATA frames may precede one
// END. The loader dispatches on these tags.
constexpr uint64_t VFIO_MIG_TAG_CONFIG = 0xFFFFFFFFEF100002ULL;
constexpr uint64_t VFIO_MIG_TAG_SETUP = 0xFFFFFFFFEF100003ULL;
constexpr uint64_t VFIO_MIG_TAG_DATA = 0xFFFFFFFFEF100004ULL;

/// The most data that passes through memory of our own at once on the slow path.
constexpr uint64_t VFIO_MIG_BOUNCE_MAX = uint64_t{1} << 20;

ZOVA_TRACE_EVENT(vfio_migration_probe, " (%s) Region %d");
ZOVA_TRACE_EVENT(vfio_migration_set_state, " (%s) state %d");
ZOVA_TRACE_EVENT(vfio_vmstate_change, " (%s) running %d reason %s device state %d");
ZOVA_TRACE_EVENT(vfio_migration_state_notifier, " (%s) state %s");
ZOVA_TRACE_EVENT(vfio_save_setup, " (%s)");
ZOVA_TRACE_EVENT(vfio_save_cleanup, " (%s)");
ZOVA_TRACE_EVENT(vfio_save_buffer, " (%s) Offset 0x%" PRIx64 " size 0x%" PRIx64 " pending 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_update_pending, " (%s) pending 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_save_device_config_state, " (%s)");
ZOVA_TRACE_EVENT(vfio_save_pending, " (%s) precopy 0x%" PRIx64 " postcopy 0x%" PRIx64 " compatible 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_save_iterate, " (%s) data_size %d");
ZOVA_TRACE_EVENT(vfio_save_complete_precopy, " (%s)");
ZOVA_TRACE_EVENT(vfio_load_device_config_state, " (%s)");
ZOVA_TRACE_EVENT(vfio_load_state, " (%s) data 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_load_state_device_data, " (%s) Offset 0x%" PRIx64 " size 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_load_cleanup, " (%s)");

const char* name_of(VFIODevice* vbasedev) { return vbasedev->name.c_str(); }

/// The descriptor offset of a field of the region's head.
off_t header_offset(VFIORegion* region, size_t field) { return region->fd_offset + off_t(field); }

/// Moves `count` bytes at the descriptor offset `off` in naturally aligned pieces of up to 8 bytes, as the
/// host driver expects its registers to be accessed. 0 or a negative errno.
int vfio_mig_rw(VFIODevice* vbasedev, uint8_t* buf, size_t count, off_t off, bool is_write) {
    while (count) {
        // Seven bytes at offset 0x1004 go as 4 bytes at 0x1004, 2 at 0x1008 and 1 at 0x100a: the
        // largest piece that both the remaining count and the alignment allow is chosen afresh in
        // each round.
        const size_t bytes = count >= 8 && !(off % 8)   ? 8
                             : count >= 4 && !(off % 4) ? 4
                             : count >= 2 && !(off % 2) ? 2
                                                        : 1;
        const ssize_t ret = is_write ? vfio_syscalls.pwrite(vbasedev->fd, buf, bytes, off)
                                     : vfio_syscalls.pread(vbasedev->fd, buf, bytes, off);
        if (ret != ssize_t(bytes)) {
            // A short transfer sets no errno, so it is reported as EINVAL.
            const int err = ret < 0 ? errno : EINVAL;
            error_report_msg("vfio_mig_%s %d byte %s: failed at offset 0x%" PRIx64 ", err: %s",
                             is_write ? "write" : "read", int(bytes), name_of(vbasedev), uint64_t(off), strerror(err));
            return -err;
        }
        count -= bytes;
        off += off_t(bytes);
        buf += bytes;
    }
    return 0;
}

template <class T>
int vfio_mig_read(VFIODevice* vbasedev, T* value, off_t off) {
    return vfio_mig_rw(vbasedev, reinterpret_cast<uint8_t*>(value), sizeof(T), off, false);
}
// The access width follows from T, so the argument's type must be that of the field: a 64-bit
// count for `data_size`, a 32-bit word for `device_state`.
template <class T>
int vfio_mig_write(VFIODevice* vbasedev, T value, off_t off) {
    return vfio_mig_rw(vbasedev, reinterpret_cast<uint8_t*>(&value), sizeof(T), off, true);
}

// Reads the device's state, keeps the bits in `mask` and adds those in `value`. With RUNNING as 1,
// SAVING as 2 and RESUMING as 4, a running device given the full mask and SAVING goes from 1 to 3;
// with ~RUNNING and SAVING it goes from 3 to 2. Returns 0 or a negative errno.
int vfio_migration_set_state(VFIODevice* vbasedev, uint32_t mask, uint32_t value) {
    VFIOMigration* migration = vbasedev->migration;
    const off_t off = header_offset(&migration->region, offsetof(VfioDeviceMigrationInfo, device_state));
    uint32_t device_state;
    if (const int ret = vfio_mig_read(vbasedev, &device_state, off)) {
        return ret;
    }
    device_state = (device_state & mask) | value;
    // Combinations the interface does not allow, such as saving while resuming, are refused before
    // the device sees them.
    if (!vfio_device_state_valid(device_state)) {
        return -EINVAL;
    }
    if (const int ret = vfio_mig_write(vbasedev, device_state, off)) {
        // A device that cannot say what it is, or says it failed, cannot be trusted with the guest's state.
        if (vfio_mig_read(vbasedev, &device_state, off) || device_state == VFIO_DEVICE_STATE_ERROR) {
            hardware_error("%s: Device in error state 0x%x", name_of(vbasedev), device_state);
        }
        return ret;
    }
    // The cached copy changes after the device has accepted the write, so it does not run ahead of
    // the device.
    migration->device_state = device_state;
    trace_vfio_migration_set_state(name_of(vbasedev), int(device_state));
    return 0;
}

/// Where the next `size` bytes of the data window at `offset` lie: the length that can be moved in one piece,
/// and the host address of a mapped window holding it, or null for the slow path. 0 when the offset lies
/// outside the region.
uint64_t vfio_mig_data_section(VFIORegion* region, uint64_t offset, uint64_t size, uint8_t** host) {
    *host = nullptr;
    if (offset >= region->size) {
        return 0;
    }
    // Starts at the region's end and is pulled in to the nearest window. With one window of 0x4000
    // bytes at 0x4000 in a region of 0x10000, 0x8000 bytes at 0x1000 split into 0x3000 on the slow
    // path, 0x4000 through the window and 0x1000 on the slow path.
    uint64_t limit = region->size;
    for (const auto& mmap : region->mmaps) {
        const uint64_t start = uint64_t(mmap->offset);
        if (offset >= start && offset < start + mmap->size) {
            // A window that exists but is not mapped still bounds the piece, which then takes the
            // slow path.
            if (mmap->mmap) {
                *host = static_cast<uint8_t*>(mmap->mmap) + (offset - start);
            }
            limit = start + mmap->size;
            break;
        }
        if (start > offset) {
            limit = std::min(limit, start);
        }
    }
    return std::min(size, limit - offset);
}

/// Copies the window's data, `size` bytes at `offset`, to the stream or from it.
int vfio_mig_transfer(VFIODevice* vbasedev, ZOVAFile* f, uint64_t offset, uint64_t size, bool load,
                      const char* caller) {
    VFIORegion* region = &vbasedev->migration->region;
    while (size) {
        uint8_t* host;
        uint64_t section = vfio_mig_data_section(region, offset, size, &host);
        // A length of 0 would make no progress, so it ends the transfer instead of looping for
        // ever.
        if (!section) {
            return -EINVAL;
        }
        if (host) {
            // A stream error is not looked at on this path: it stays in the stream, and the
            // callers on both sides check zova_file_last_error after the transfer.
            if (load) {
                zova_file_get_buffer(f, {host, section});
            } else {
                zova_file_put_buffer(f, {host, section});
            }
        } else {
            // The sizes come from the device and the stream: the bounce buffer is bounded, and a large section
            // passes through it in pieces.
            section = std::min(section, VFIO_MIG_BOUNCE_MAX);
            const std::unique_ptr<uint8_t[]> owned(new (std::nothrow) uint8_t[section]);
            uint8_t* buf = owned.get();
            if (!buf) {
                error_report_msg("%s: Error allocating buffer ", caller);
                return -ENOMEM;
            }
            int ret = 0;
            if (load) {
                // What a short stream did not give must not reach the device.
                if (zova_file_get_buffer(f, {buf, section}) != section) {
                    const int err = zova_file_last_error(f);
                    return err ? err : -EIO;
                }
                ret = vfio_mig_rw(vbasedev, buf, section, region->fd_offset + off_t(offset), true);
            } else {
                ret = vfio_mig_rw(vbasedev, buf, section, region->fd_offset + off_t(offset), false);
                if (!ret) {
                    zova_file_put_buffer(f, {buf, section});
                }
            }
            if (ret) {
                return ret;
            }
        }
        offset += section;
        size -= section;
    }
    return 0;
}

// Refreshes the cached count that the save handlers steer by. A failed read leaves 0 there, so a
// stale figure is not taken for data still to come.
int vfio_update_pending(VFIODevice* vbasedev) {
    VFIOMigration* migration = vbasedev->migration;
    uint64_t pending_bytes = 0;
    const int ret = vfio_mig_read(vbasedev, &pending_bytes,
                                  header_offset(&migration->region, offsetof(VfioDeviceMigrationInfo, pending_bytes)));
    migration->pending_bytes = ret ? 0 : pending_bytes;
    trace_vfio_update_pending(name_of(vbasedev), migration->pending_bytes);
    return ret;
}

// Writes one frame's size and data; the caller has already written the DATA tag. A size of 0 gives
// a frame with no bytes, which the loader accepts.
int vfio_save_buffer(ZOVAFile* f, VFIODevice* vbasedev, uint64_t* size) {
    VFIORegion* region = &vbasedev->migration->region;
    // The offset is read before the size: reading `data_offset` is what makes the device put its
    // next data in place, and `data_size` then counts that data.
    uint64_t data_offset = 0, data_size = 0;
    int ret =
        vfio_mig_read(vbasedev, &data_offset, header_offset(region, offsetof(VfioDeviceMigrationInfo, data_offset)));
    if (!ret) {
        ret = vfio_mig_read(vbasedev, &data_size, header_offset(region, offsetof(VfioDeviceMigrationInfo, data_size)));
    }
    if (ret) {
        return ret;
    }
    trace_vfio_save_buffer(name_of(vbasedev), data_offset, data_size, vbasedev->migration->pending_bytes);
    zova_file_put_be64(f, data_size);
    if ((ret = vfio_mig_transfer(vbasedev, f, data_offset, data_size, false, "vfio_save_buffer"))) {
        return ret;
    }
    ret = zova_file_last_error(f);
    if (!ret && size) {
        *size = data_size;
    }
    return ret;
}

// ---- Saving ----

/// The migration thread calls it: the window regions change the memory topology, which needs the lock.
int vfio_migration_mmap(VFIORegion* region) {
    // The load side arrives with the lock already held, the migration thread without it, so it is
    // taken just where it is missing.
    if (zova_mutex_iothread_locked()) {
        return vfio_region_mmap(region);
    }
    BigLockGuard lock;
    return vfio_region_mmap(region);
}

int vfio_save_setup(VFIODevice* vbasedev, ZOVAFile* f) {
    VFIOMigration* migration = vbasedev->migration;
    trace_vfio_save_setup(name_of(vbasedev));
    zova_file_put_be64(f, VFIO_MIG_TAG_SETUP);
    if (!migration->region.mmaps.empty()) {
        // Failing to map does not fail the migration: pieces without a host address go through
        // vfio_mig_rw.
        if (const int ret = vfio_migration_mmap(&migration->region)) {
            error_report_msg("%s: Failed to mmap VFIO migration region: %s", name_of(vbasedev), strerror(-ret));
            error_report_msg("%s: Falling back to slow path", name_of(vbasedev));
        }
    }
    // The full mask keeps the running bit, so the guest goes on while the device begins to save: 1
    // becomes 3.
    if (const int ret = vfio_migration_set_state(vbasedev, VFIO_DEVICE_STATE_MASK, VFIO_DEVICE_STATE_SAVING)) {
        error_report_msg("%s: Failed to set state SAVING", name_of(vbasedev));
        return ret;
    }
    zova_file_put_be64(f, VFIO_MIG_TAG_END);
    return zova_file_last_error(f);
}

// Undoes the mapping made in vfio_save_setup; the region itself stays set up for a later
// migration.
void vfio_save_cleanup(VFIODevice* vbasedev) {
    VFIOMigration* migration = vbasedev->migration;
    if (!migration->region.mmaps.empty()) {
        vfio_region_unmap_all(&migration->region);
    }
    trace_vfio_save_cleanup(name_of(vbasedev));
}

// Adds to the totals in `pending` and leaves them alone when the device cannot be read. The whole
// count goes to `precopy_only`, as none of it can be fetched after the destination starts.
void vfio_save_pending(VFIODevice* vbasedev, ZOVAFile*, uint64_t, SaveVMPending* pending) {
    if (vfio_update_pending(vbasedev)) {
        return;
    }
    pending->precopy_only += vbasedev->migration->pending_bytes;
    trace_vfio_save_pending(name_of(vbasedev), pending->precopy_only, pending->postcopy_only, pending->compatible);
}

// One pass of the live phase. Returns 1 when the device has nothing more for now, 0 when it may
// have more, or a negative errno.
int vfio_save_iterate(VFIODevice* vbasedev, ZOVAFile* f) {
    VFIOMigration* migration = vbasedev->migration;
    zova_file_put_be64(f, VFIO_MIG_TAG_DATA);
    // A count left by vfio_save_pending is used as it is; the device is asked again just when that
    // count is 0.
    if (migration->pending_bytes == 0) {
        if (const int ret = vfio_update_pending(vbasedev)) {
            return ret;
        }
        if (migration->pending_bytes == 0) {
            // Nothing more before the device stops.
            zova_file_put_be64(f, 0);
            // The DATA tag is already out, so the zero size written before this completes an empty
            // frame: DATA, 0, END.
            zova_file_put_be64(f, VFIO_MIG_TAG_END);
            trace_vfio_save_iterate(name_of(vbasedev), 0);
            return 1;
        }
    }
    uint64_t data_size = 0;
    if (const int ret = vfio_save_buffer(f, vbasedev, &data_size)) {
        error_report_msg("%s: vfio_save_buffer failed %s", name_of(vbasedev), strerror(-ret));
        return ret;
    }
    zova_file_put_be64(f, VFIO_MIG_TAG_END);
    if (const int ret = zova_file_last_error(f)) {
        return ret;
    }
    // Read again on the next pass: the device may have more by then.
    migration->pending_bytes = 0;
    trace_vfio_save_iterate(name_of(vbasedev), int(data_size));
    return 0;
}

// Stops the device and drains what is left. The state goes from running and saving, 3, to saving
// alone, 2, and at the end to stopped, 0.
int vfio_save_complete_precopy(VFIODevice* vbasedev, ZOVAFile* f) {
    VFIOMigration* migration = vbasedev->migration;
    int ret = vfio_migration_set_state(vbasedev, ~VFIO_DEVICE_STATE_RUNNING, VFIO_DEVICE_STATE_SAVING);
    if (ret) {
        error_report_msg("%s: Failed to set state STOP and SAVING", name_of(vbasedev));
        return ret;
    }
    if ((ret = vfio_update_pending(vbasedev))) {
        return ret;
    }
    // The count is read again after each buffer, so data that the device produces while draining
    // is saved too.
    while (migration->pending_bytes > 0) {
        zova_file_put_be64(f, VFIO_MIG_TAG_DATA);
        uint64_t data_size = 0;
        if ((ret = vfio_save_buffer(f, vbasedev, &data_size))) {
            error_report_msg("%s: Failed to save buffer", name_of(vbasedev));
            return ret;
        }
        // A device that reports pending data but hands out none would keep the loop going without
        // end. The empty frame already written is valid for the loader.
        if (data_size == 0) {
            break;
        }
        if ((ret = vfio_update_pending(vbasedev))) {
            return ret;
        }
    }
    // One END closes the whole run of DATA frames; the loader keeps reading tags until it meets
    // it.
    zova_file_put_be64(f, VFIO_MIG_TAG_END);
    if ((ret = zova_file_last_error(f))) {
        return ret;
    }
    if ((ret = vfio_migration_set_state(vbasedev, ~VFIO_DEVICE_STATE_SAVING, 0))) {
        error_report_msg("%s: Failed to set state STOPPED", name_of(vbasedev));
        return ret;
    }
    trace_vfio_save_complete_precopy(name_of(vbasedev));
    return 0;
}

void vfio_save_state(VFIODevice* vbasedev, ZOVAFile* f) {
    // The model's own configuration, after the device's data.
    zova_file_put_be64(f, VFIO_MIG_TAG_CONFIG);
    if (vbasedev->ops && vbasedev->ops->save_config) {
        vbasedev->ops->save_config(vbasedev, f);
    }
    zova_file_put_be64(f, VFIO_MIG_TAG_END);
    trace_vfio_save_device_config_state(name_of(vbasedev));
    // The handler returns nothing, so a failure is passed on through the stream's error.
    if (const int ret = zova_file_last_error(f)) {
        error_report_msg("%s: Failed to save device config space", name_of(vbasedev));
        zova_file_set_error(f, ret);
    }
}

// ---- Loading ----

int vfio_load_setup(VFIODevice* vbasedev, ZOVAFile*) {
    VFIORegion* region = &vbasedev->migration->region;
    if (!region->mmaps.empty()) {
        if (const int ret = vfio_migration_mmap(region)) {
            error_report_msg("%s: Failed to mmap VFIO migration region %d: %s", name_of(vbasedev), region->nr,
                             strerror(-ret));
            error_report_msg("%s: Falling back to slow path", name_of(vbasedev));
        }
    }
    // The inverted mask drops the old state bits, unlike in vfio_save_setup: a running device goes
    // from 1 to 4, resuming alone, since resuming may not be combined with the others.
    const int ret = vfio_migration_set_state(vbasedev, ~VFIO_DEVICE_STATE_MASK, VFIO_DEVICE_STATE_RESUMING);
    if (ret) {
        error_report_msg("%s: Failed to set state RESUMING", name_of(vbasedev));
        if (!region->mmaps.empty()) {
            vfio_region_unmap_all(region);
        }
    }
    return ret;
}

int vfio_load_cleanup(VFIODevice* vbasedev) {
    VFIORegion* region = &vbasedev->migration->region;
    if (!region->mmaps.empty()) {
        vfio_region_unmap_all(region);
    }
    trace_vfio_load_cleanup(name_of(vbasedev));
    return 0;
}

// Called with the CONFIG tag already read. `load_config` must consume exactly what `save_config`
// wrote, or the word read after it is not the END that the check expects.
int vfio_load_device_config_state(ZOVAFile* f, VFIODevice* vbasedev) {
    if (vbasedev->ops && vbasedev->ops->load_config) {
        if (const int ret = vbasedev->ops->load_config(vbasedev, f)) {
            error_report_msg("%s: Failed to load device config space", name_of(vbasedev));
            return ret;
        }
    }
    const uint64_t data = zova_file_get_be64(f);
    if (data != VFIO_MIG_TAG_END) {
        error_report_msg("%s: Failed loading device config space, end flag incorrect 0x%" PRIx64, name_of(vbasedev),
                         data);
        return -EINVAL;
    }
    trace_vfio_load_device_config_state(name_of(vbasedev));
    return zova_file_last_error(f);
}

/// Hands `data_size` bytes of the stream to the device, as much at a time as its data window takes.
int vfio_load_buffer(ZOVAFile* f, VFIODevice* vbasedev, uint64_t data_size) {
    VFIORegion* region = &vbasedev->migration->region;
    while (data_size) {
        // Asked anew in each round, as the device decides where the next piece goes.
        uint64_t data_offset = 0;
        if (const int ret = vfio_mig_read(vbasedev, &data_offset,
                                          header_offset(region, offsetof(VfioDeviceMigrationInfo, data_offset)))) {
            return ret;
        }
        // Also guards the subtraction below, which would wrap for an offset past the end.
        if (data_offset >= region->size) {
            return -EINVAL;
        }
        // The destination's window may be smaller than the source's: the rest goes in the next round.
        const uint64_t report_size = std::min<uint64_t>(data_size, region->size - data_offset);
        // With 0x300000 bytes to load and 0x100000 of room behind the offset, the loop makes three
        // rounds of 0x100000.
        trace_vfio_load_state_device_data(name_of(vbasedev), data_offset, report_size);
        if (const int ret = vfio_mig_transfer(vbasedev, f, data_offset, report_size, true, "vfio_load_buffer")) {
            return ret;
        }
        // Checked before the size is written, because that write tells the device to take the data
        // in: bytes from a broken stream must not be announced.
        if (const int ret = zova_file_last_error(f)) {
            return ret;
        }
        if (const int ret = vfio_mig_write(vbasedev, report_size,
                                           header_offset(region, offsetof(VfioDeviceMigrationInfo, data_size)))) {
            return ret;
        }
        data_size -= report_size;
    }
    return 0;
}

// Reads one section, tag by tag, up to its END. Setup, the live passes, the final drain and the
// configuration each end in one, so the handler is entered again for the next section.
int vfio_load_state(VFIODevice* vbasedev, ZOVAFile* f, int) {
    uint64_t data = zova_file_get_be64(f);
    int ret = zova_file_last_error(f);
    if (ret) {
        return ret;
    }
    while (data != VFIO_MIG_TAG_END) {
        trace_vfio_load_state(name_of(vbasedev), data);
        switch (data) {
        // Returns at once, as vfio_load_device_config_state has already read the closing END.
        case VFIO_MIG_TAG_CONFIG: return vfio_load_device_config_state(f, vbasedev);
        case VFIO_MIG_TAG_SETUP:
            data = zova_file_get_be64(f);
            if (data == VFIO_MIG_TAG_END) {
                return 0;
            }
            error_report_msg("%s: SETUP STATE: EOS not found 0x%" PRIx64, name_of(vbasedev), data);
            return -EINVAL;
        case VFIO_MIG_TAG_DATA:
            // A size of 0 comes from a pass with nothing to save; there is no data to hand over
            // and the next tag follows directly.
            if (const uint64_t data_size = zova_file_get_be64(f)) {
                if ((ret = vfio_load_buffer(f, vbasedev, data_size)) < 0) {
                    return ret;
                }
            }
            break;
        default: error_report_msg("%s: Unknown tag 0x%" PRIx64, name_of(vbasedev), data); return -EINVAL;
        }
        data = zova_file_get_be64(f);
        // A failed read gives no real tag, so the error is looked at before the value is.
        if ((ret = zova_file_last_error(f))) {
            return ret;
        }
    }
    return ret;
}

constexpr SaveVMHandlers savevm_vfio_handlers{
    .save_state = hook<vfio_save_state>,
    .save_cleanup = hook<vfio_save_cleanup>,
    .save_live_complete_precopy = hook<vfio_save_complete_precopy>,
    .save_live_iterate = hook<vfio_save_iterate>,
    .save_setup = hook<vfio_save_setup>,
    .save_live_pending = hook<vfio_save_pending>,
    .load_state = hook<vfio_load_state>,
    .load_setup = hook<vfio_load_setup>,
    .load_cleanup = hook<vfio_load_cleanup>,
};

// ---- Run state and migration progress ----

void vfio_vmstate_change(VFIODevice* vbasedev, bool running, RunState state) {
    VFIOMigration* migration = vbasedev->migration;
    // A repeated notice for the same state would write to the device for nothing.
    if (running == migration->vm_running) {
        return;
    }
    uint32_t mask, value;
    if (running) {
        mask = ~VFIO_DEVICE_STATE_MASK;
        value = VFIO_DEVICE_STATE_RUNNING;
    } else {
        // A snapshot saves the device's state right after the guest stops.
        mask = ~VFIO_DEVICE_STATE_RUNNING;
        value = state == RUN_STATE_SAVE_VM ? VFIO_DEVICE_STATE_SAVING : 0;
    }
    if (const int ret = vfio_migration_set_state(vbasedev, mask, value)) {
        error_report_msg("%s: Failed to set device state 0x%x", name_of(vbasedev),
                         (migration->device_state & mask) | value);
        // The guest's change of state cannot be refused from here, so the error goes to the
        // migration stream instead.
        run_control_hooks.migration_set_stream_error(ret);
    }
    migration->vm_running = running;
    trace_vfio_vmstate_change(name_of(vbasedev), running, zapi_enum_lookup(zapi_enum_table(state), int(state)),
                              int(migration->device_state));
}

void vfio_migration_state_notifier(VFIODevice* vbasedev) {
    const int status = run_control_hooks.migration_status();
    trace_vfio_migration_state_notifier(name_of(vbasedev),
                                        zapi_enum_lookup(zapi_enum_table(MigrationStatus{}), status));
    switch (MigrationStatus(status)) {
    case MIGRATION_STATUS_CANCELLING:
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_FAILED:
        // An aborted migration puts the device back to plain running: a saving device goes from 3
        // to 1.
        if (vfio_migration_set_state(vbasedev, ~(VFIO_DEVICE_STATE_SAVING | VFIO_DEVICE_STATE_RESUMING),
                                     VFIO_DEVICE_STATE_RUNNING)) {
            error_report_msg("%s: Failed to set state RUNNING", name_of(vbasedev));
        }
        break;
    default: break;
    }
}

// The state is attached to `vbasedev` once the region is known to be usable; before that a failure
// frees it here, and after that vfio_migration_finalize does. The probe relies on this to tell
// from the result alone whether to block migration.
int vfio_migration_init(VFIODevice* vbasedev, VfioRegionInfoBuffer* info) {
    if (!vbasedev->ops || !vbasedev->ops->get_object) {
        return -EINVAL;
    }
    Object* obj = vbasedev->ops->get_object(vbasedev);
    if (!obj) {
        return -EINVAL;
    }
    auto* migration = new VFIOMigration;
    migration->vbasedev = vbasedev;
    migration->device_state = VFIO_DEVICE_STATE_RUNNING;
    migration->vm_running = runstate_running();
    const int index = int(info->info()->index);
    int ret = vfio_region_setup(obj, vbasedev, &migration->region, index, "migration");
    if (ret) {
        error_report_msg("%s: Failed to setup VFIO migration region %d: %s", name_of(vbasedev), index, strerror(-ret));
    } else if (!migration->region.size) {
        error_report_msg("%s: Invalid zero-sized VFIO migration region %d", name_of(vbasedev), index);
        ret = -EINVAL;
    }
    if (ret) {
        vfio_region_exit(&migration->region);
        vfio_region_finalize(&migration->region);
        delete migration;
        return ret;
    }
    vbasedev->migration = migration;

    const auto get_id = VMSTATE_IF_GET_CLASS(obj)->get_id;
    const std::string oid = get_id ? get_id(obj) : "";
    char id[256] = {};
    // The name in the stream must be the same on both sides: an object with the id "0000:00:02.0"
    // gives "0000:00:02.0/vfio", one without an id gives "vfio".
    snprintf(id, sizeof(id), oid.empty() ? "%svfio" : "%s/vfio", oid.c_str());
    register_savevm_live(id, VMSTATE_INSTANCE_ID_ANY, 1, &savevm_vfio_handlers, vbasedev);
    migration->vm_state =
        zdev_add_vm_change_state_handler(DEVICE(obj), VMStateChangeHandler(vfio_vmstate_change, vbasedev));
    migration->migration_state.bind<vfio_migration_state_notifier>(vbasedev);
    run_control_hooks.migration_state_notifier_add(&migration->migration_state);
    return 0;
}

}  // namespace

int vfio_migration_probe(VFIODevice* vbasedev, Error** errp) {
    VFIOContainer* container = vbasedev->group->container;
    VfioRegionInfoBuffer info;
    // The tests run left to right, so the device's regions are searched just when migration is
    // enabled and the container can track dirty pages. A device that fails one of them can still
    // be used, but blocks migration.
    if (vbasedev->enable_migration && container->dirty_pages_supported &&
        vfio_get_dev_region(vbasedev, VFIO_REGION_TYPE_MIGRATION, VFIO_REGION_SUBTYPE_MIGRATION, &info) == 0 &&
        vfio_migration_init(vbasedev, &info) == 0) {
        trace_vfio_migration_probe(name_of(vbasedev), int(info.info()->index));
        return 0;
    }
    error_set_msg(&vbasedev->migration_blocker, "VFIO device doesn't support migration");
    const int ret = run_control_hooks.migration_blocker_add(vbasedev->migration_blocker, errp);
    // The blocker was not accepted; clearing the pointer keeps vfio_migration_finalize from
    // removing it later.
    if (ret < 0) {
        error_destroy(vbasedev->migration_blocker);
        vbasedev->migration_blocker = nullptr;
    }
    return ret;
}

void vfio_migration_finalize(VFIODevice* vbasedev) {
    if (VFIOMigration* migration = vbasedev->migration) {
        // The notifier and handlers go first, since they reach `vbasedev->migration`, which is
        // deleted below.
        run_control_hooks.migration_state_notifier_remove(&migration->migration_state);
        vm_state_change_handler_remove(migration->vm_state);
        vmstate_unregister_by_id(vbasedev->ops->get_object(vbasedev), "vfio", vbasedev);
        vfio_region_exit(&migration->region);
        vfio_region_finalize(&migration->region);
        delete migration;
        vbasedev->migration = nullptr;
    }
    if (vbasedev->migration_blocker) {
        // The blocker is registered by its pointer, so it is taken out before the error is
        // destroyed.
        run_control_hooks.migration_blocker_remove(vbasedev->migration_blocker);
        error_destroy(vbasedev->migration_blocker);
        vbasedev->migration_blocker = nullptr;
    }
}

}  // namespace zova
