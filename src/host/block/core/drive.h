// Legacy drives: a "drive" option set (-drive, the short options, the default drives and drive_add) becomes a
// named backend with a DriveInfo that boards find by interface, bus and unit. Main thread only.

#pragma once

#include "host/block/core/block_backend.h"

namespace zova {

struct ZovaOpts;
struct ZovaOptsGroup;

/// The interfaces a drive may be for, in the order of their names.
enum DriveInterfaceType {
    IF_NONE,
    IF_IDE,
    IF_SCSI,
    IF_FLOPPY,
    IF_PFLASH,
    IF_MTD,
    IF_SD,
    IF_VIRTIO,
    IF_XEN,
    IF_COUNT,
};

/// One legacy drive, owned by its backend.
struct DriveInfo {
    DriveInterfaceType type = IF_NONE;
    int bus = 0;
    int unit = 0;
    int auto_del = 0;  ///< The backend goes with its device.
    bool is_default = false;
    int media_cd = 0;
    ZovaOpts* opts = nullptr;  ///< What the drive was made from; destroyed with the drive.
};

extern ZovaOptsGroup zova_drive_opts;

const char* block_if_name(DriveInterfaceType type);

/// Makes the drive that `all_opts` describes. Null with an error, or without one when help was printed.
DriveInfo* drive_new(ZovaOpts* all_opts, DriveInterfaceType block_default_type, Error** errp);
/// A new "drive" set for an interface (or -1), an index (negative for none), a file (or null) and more text.
ZovaOpts* drive_add(int type, int index, const char* file, const char* optstr);
DriveInfo* drive_get(DriveInterfaceType type, int bus, int unit);
DriveInfo* drive_get_by_index(DriveInterfaceType type, int index);
/// The highest bus of a drive of that interface, or -1.
int drive_get_max_bus(DriveInterfaceType type);
/// Reports the drives no device took, and then ends the program if there were any.
void drive_check_orphaned();
/// For boards, before any drive of that interface exists.
void override_max_devs(DriveInterfaceType type, int max_devs);
/// The backend goes when its device does; jobs on it are cancelled.
void blockdev_mark_auto_del(BlockBackend* blk);
void blockdev_auto_del(BlockBackend* blk);
/// Frees what drive_new() made; for the backend that owns it.
void drive_info_delete(DriveInfo* dinfo);
/// BlockdevOnError for the text of a read or write error option, or -1 with an error.
int parse_block_error_action(const char* text, bool is_read, Error** errp);

}  // namespace zova
