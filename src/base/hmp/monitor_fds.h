// File descriptors that clients have passed in over a monitor's socket: single ones kept by the monitor under a name,
// and process-wide numbered sets, which are opened as "/dev/fdset/N". Safe from any thread.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/hmp/monitor.h"

namespace zova {

struct AddfdInfo;
struct Error;

/// Takes the descriptor called `name` from `mon`; the caller then owns it. -1 with an error if there is none.
int monitor_get_fd(Monitor* mon, const char* name, Error** errp);

/// The descriptor that `text` gives by number or, when `mon` is not null, by name. -1 with an error.
int monitor_fd_param(Monitor* mon, const char* text, Error** errp);

/// Puts `fd` into the given set, or into a new one with the lowest free id. On success the set owns it.
std::optional<AddfdInfo> monitor_fdset_add_fd(int fd, std::optional<int64_t> fdset_id,
                                              const std::optional<std::string>& opaque, Error** errp);

/// A duplicate of the set's descriptor that has the access mode of `open_flags`, or -1 with errno set.
int monitor_fdset_dup_descriptor(int64_t fdset_id, int open_flags);

/// The set that handed out `dup_fd`, or -1.
int64_t monitor_fdset_find_dup(int dup_fd);

/// Forgets a duplicate, which the caller is about to close.
void monitor_fdset_remove_dup(int dup_fd);

/// Monitors report their connections: once the last has closed, nobody can ask for the idle sets any more.
void monitor_connection_opened();
void monitor_connection_closed();
int monitor_connection_count_get();

/// Closes what the sets no longer need: descriptors that remove-fd gave up and, once nobody is connected, those of
/// sets without duplicates. Nothing is closed unless the machine runs.
void monitor_fdsets_release_idle();

/// Sets give up their descriptors only while the machine runs. The monitor's start-up fills this in.
extern bool (*monitor_fdsets_machine_running)();

}  // namespace zova
