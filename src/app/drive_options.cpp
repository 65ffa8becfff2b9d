// The drive options of the command line.

#include "app/drive_options.h"

#include <cstdlib>

#include "app/default_devices.h"
#include "base/options/command_line.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "host/block/core/drive.h"
#include "machine/board/machine.h"
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

// Turns the drive options into drives in two stages. While the command line is read, the short
// forms and -drive only record option sets; drive_options_create_drives() later makes a drive from
// each recorded set and then adds the default CD-ROM, floppy and SD card where their places are
// free. It needs current_machine, whose class gives the default interface. Any failure ends the
// program.
bool snapshot_all;

void add_drive(int type, int index, const char* file, const char* optstr) {
    if (!drive_add(type, index, file, optstr)) {
        exit(EXIT_FAILURE);
    }
}

/// The machine's own interface for drives that name none.
constexpr int DEFAULT_INTERFACE = -1;

// -hdc and -cdrom both mean index 2 of the default interface, which is also the place of the
// default CD-ROM, so either one keeps that default from being added.
const CommandLineOption options[] = {
    {"drive", &zova_drive_opts},
    {"fda", [](const char* file) { add_drive(IF_FLOPPY, 0, file, ""); }},
    {"fdb", [](const char* file) { add_drive(IF_FLOPPY, 1, file, ""); }},
    {"hda", [](const char* file) { add_drive(DEFAULT_INTERFACE, 0, file, "media=disk"); }},
    {"hdb", [](const char* file) { add_drive(DEFAULT_INTERFACE, 1, file, "media=disk"); }},
    {"hdc", [](const char* file) { add_drive(DEFAULT_INTERFACE, 2, file, "media=disk"); }},
    {"hdd", [](const char* file) { add_drive(DEFAULT_INTERFACE, 3, file, "media=disk"); }},
    {"cdrom", [](const char* file) { add_drive(DEFAULT_INTERFACE, 2, file, "media=cdrom"); }},
    {"mtdblock", [](const char* file) { add_drive(IF_MTD, -1, file, ""); }},
    {"pflash", [](const char* file) { add_drive(IF_PFLASH, -1, file, ""); }},
    {"sd", [](const char* file) { add_drive(IF_SD, -1, file, ""); }},
    {"snapshot",
     [](const char*) {
         // Only noted here and applied when the drives are made, so -snapshot also covers drives
         // that come before it on the command line.
         snapshot_all = true;
         run_control_hooks.replay_add_blocker("-snapshot");
     }},
};

DriveInterfaceType default_interface() {
    return static_cast<DriveInterfaceType>(MACHINE_GET_CLASS(current_machine)->block_default_type);
}

void create_drive(ZovaOpts* opts, DriveInterfaceType type) {
    LocalError err;
    DriveInfo* dinfo = drive_new(opts, type, err.out());
    // Looked at before the null test below: null with an error is a failure, null without one is a
    // successful exit.
    if (err) {
        err.report();
        exit(EXIT_FAILURE);
    }
    if (!dinfo) {
        // It printed the help that was asked for.
        exit(EXIT_SUCCESS);
    }
}

/// A drive the machine gets unless one is there already.
void default_drive(DefaultDevice kind, DriveInterfaceType type, int index, const char* optstr) {
    // Two separate reasons to do without: the default was dropped, or a drive of the user's
    // already sits at this index.
    if (!want_default(kind) || drive_get_by_index(type, index)) {
        return;
    }
    ZovaOpts* opts = drive_add(type, index, nullptr, optstr);
    if (!opts) {
        exit(EXIT_FAILURE);
    }
    if (snapshot_all) {
        // No lookup is needed first, unlike for the user's drives: the set is new, and the option
        // strings passed in have no "snapshot" key.
        zova_opt_set_text(opts, "snapshot", "on", &error_abort);
    }
    LocalError err;
    DriveInfo* dinfo = drive_new(opts, type, err.out());
    // Null is always a failure here, since these fixed options never ask for help.
    if (!dinfo) {
        err.report();
        exit(EXIT_FAILURE);
    }
    dinfo->is_default = true;
}

}  // namespace

void drive_options_create_drives() {
    const MachineClass* mc = MACHINE_GET_CLASS(current_machine);
    // Comes before any drive is made, so that they are all placed by the board's units per bus.
    // Zero in either field leaves the block layer's own value.
    if (mc->block_default_type && mc->units_per_default_bus) {
        override_max_devs(default_interface(), mc->units_per_default_bus);
    }
    // Static so that the lambda below can read it without a capture. It is assigned on its own
    // line because an initialiser would run only on the first call.
    static DriveInterfaceType type;
    type = default_interface();
    zova_opts_foreach(
        &zova_drive_opts,
        [](ZovaOpts* opts, Error**) {
            // A drive's own setting wins: snapshot=off stays off under -snapshot.
            if (snapshot_all && !zova_opt_find(opts, "snapshot")) {
                zova_opt_set_text(opts, "snapshot", "on", &error_abort);
            }
            create_drive(opts, type);
            return 0;
        },
        &error_fatal);
    // After the loop, so that drive_get_by_index() sees the user's drives.
    default_drive(DefaultDevice::Cdrom, type, 2, "media=cdrom");
    default_drive(DefaultDevice::Floppy, IF_FLOPPY, 0, "");
    default_drive(DefaultDevice::SdCard, IF_SD, 0, "");
}

}  // namespace zova
