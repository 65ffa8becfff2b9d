// Internal snapshots of the whole machine: every disk that can keeps a snapshot under one name, and one of them
// also keeps the machine's state, as a migration stream in its VM-state area. Main thread, under the big lock.

#pragma once

#include <string>
#include <vector>

namespace zova {

struct Error;
struct ZOVAFile;

/// Without `name` the snapshot is named after the local time. Without `devices` every disk that can takes part,
/// and without `vmstate` the first of them keeps the machine's state. The guest is stopped meanwhile.
bool save_snapshot(const char* name, bool overwrite, const char* vmstate, bool has_devices,
                   const std::vector<std::string>& devices, Error** errp);
/// Reverts the disks and loads the machine's state. A failure after the disks were reverted leaves them so, and
/// the caller decides whether the guest goes on.
bool load_snapshot(const char* name, const char* vmstate, bool has_devices, const std::vector<std::string>& devices,
                   Error** errp);
bool snapshot_delete_all(const char* name, bool has_devices, const std::vector<std::string>& devices, Error** errp);

/// Writes a whole migration stream for a snapshot. Returns 0 or a negative errno, with an error.
int zova_savevm_state(ZOVAFile* f, Error** errp);

}  // namespace zova
