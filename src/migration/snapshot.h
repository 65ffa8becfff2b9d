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

/// Jobs that run save_snapshot (replacing nothing), load_snapshot and snapshot_delete_all over `devices`, named
/// nodes, in the main loop. They stay concluded until dismissed.
void snapshot_save_job_start(const std::string& job_id, const std::string& tag, const std::string& vmstate,
                             const std::vector<std::string>& devices, Error** errp);
void snapshot_load_job_start(const std::string& job_id, const std::string& tag, const std::string& vmstate,
                             const std::vector<std::string>& devices, Error** errp);
void snapshot_delete_job_start(const std::string& job_id, const std::string& tag,
                               const std::vector<std::string>& devices, Error** errp);

/// Writes a whole migration stream for a snapshot. Returns 0 or a negative errno, with an error.
int zova_savevm_state(ZOVAFile* f, Error** errp);

}  // namespace zova
