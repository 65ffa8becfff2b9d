// Process-wide descriptor sets, which clients fill with add-fd and which files named "/dev/fdset/N" open.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <iterator>
#include <string>
#include <vector>

#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "schema/misc.h"

namespace zova {
namespace {

struct MonitorFdSetEntry {
    int fd = -1;
    /// The descriptor is closed as soon as the set may let it go.
    bool remove_requested = false;
    std::optional<std::string> client_note;
};

struct MonitorFdSet {
    int64_t set_id = 0;
    /// Newest first.
    std::vector<MonitorFdSetEntry> entries;
    /// The duplicates that opens of the set have handed out, newest first.
    std::vector<MonitorFdSetEntry> dup_entries;
};

/// Ordered by ascending id.
constinit NeverDestroyed<std::vector<MonitorFdSet>> monitor_fdsets;
constinit ZovaMutex monitor_fdsets_lock;
constinit std::atomic<int> monitor_connection_count{0};

using SetIterator = std::vector<MonitorFdSet>::iterator;

SetIterator find_set(int64_t set_id) {
    for (auto set = monitor_fdsets->begin(); set != monitor_fdsets->end() && set->set_id <= set_id; ++set) {
        if (set->set_id == set_id) {
            return set;
        }
    }
    return monitor_fdsets->end();
}

/// Closes what the set no longer needs and, once it holds nothing, removes it. Returns the set that follows.
SetIterator monitor_fdset_release(SetIterator set) {
    if (monitor_fdsets_machine_running()) {
        const bool idle = set->dup_entries.empty() && monitor_connection_count.load() == 0;
        std::erase_if(set->entries, [idle](const MonitorFdSetEntry& entry) {
            if (!entry.remove_requested && !idle) {
                return false;
            }
            close(entry.fd);
            return true;
        });
    }
    if (set->entries.empty() && set->dup_entries.empty()) {
        return monitor_fdsets->erase(set);
    }
    return std::next(set);
}

void release_idle_locked() {
    for (auto set = monitor_fdsets->begin(); set != monitor_fdsets->end();) {
        set = monitor_fdset_release(set);
    }
}

/// The id for a new set: the first one missing from the run that starts at 0.
int64_t lowest_free_id() {
    int64_t id = 0;
    for (const MonitorFdSet& set : *monitor_fdsets) {
        if (set.set_id != id) {
            break;
        }
        ++id;
    }
    return id;
}

}  // namespace

bool (*monitor_fdsets_machine_running)() = [] { return true; };

void monitor_connection_opened() { monitor_connection_count.fetch_add(1); }

void monitor_connection_closed() {
    monitor_connection_count.fetch_sub(1);
    monitor_fdsets_release_idle();
}

int monitor_connection_count_get() { return monitor_connection_count.load(); }

void monitor_fdsets_release_idle() {
    LockGuard guard(monitor_fdsets_lock);
    release_idle_locked();
}

std::optional<AddfdInfo> monitor_fdset_add_fd(int fd, std::optional<int64_t> fdset_id,
                                              const std::optional<std::string>& opaque, Error** errp) {
    LockGuard guard(monitor_fdsets_lock);
    auto set = fdset_id ? find_set(*fdset_id) : monitor_fdsets->end();
    if (set == monitor_fdsets->end()) {
        if (fdset_id && *fdset_id < 0) {
            error_set_msg(errp, "Parameter '%s' expects %s", "fdset-id", "a non-negative value");
            return std::nullopt;
        }
        const int64_t id = fdset_id ? *fdset_id : lowest_free_id();
        auto place = monitor_fdsets->begin();
        while (place != monitor_fdsets->end() && place->set_id < id) {
            ++place;
        }
        set = monitor_fdsets->insert(place, MonitorFdSet{.set_id = id});
    }
    set->entries.insert(set->entries.begin(), MonitorFdSetEntry{.fd = fd, .client_note = opaque});
    return AddfdInfo{.fdset_id = set->set_id, .fd = fd};
}

void zmp_remove_fd(int64_t fdset_id, std::optional<int64_t> fd, Error** errp) {
    {
        LockGuard guard(monitor_fdsets_lock);
        const auto set = find_set(fdset_id);
        if (set != monitor_fdsets->end()) {
            bool found = false;
            for (MonitorFdSetEntry& entry : set->entries) {
                if (!fd || entry.fd == *fd) {
                    entry.remove_requested = true;
                    found = true;
                }
            }
            if (found) {
                monitor_fdset_release(set);
                return;
            }
        }
    }
    const std::string name = fd ? string_printf("fdset-id:%" PRId64 ", fd:%" PRId64, fdset_id, *fd)
                                : string_printf("fdset-id:%" PRId64, fdset_id);
    error_set_msg(errp, "File descriptor named '%s' not found", name.c_str());
}

std::vector<FdsetInfo> zmp_query_fdsets(Error**) {
    LockGuard guard(monitor_fdsets_lock);
    std::vector<FdsetInfo> result;
    for (auto set = monitor_fdsets->rbegin(); set != monitor_fdsets->rend(); ++set) {
        FdsetInfo& info = result.emplace_back(FdsetInfo{.fdset_id = set->set_id});
        for (auto entry = set->entries.rbegin(); entry != set->entries.rend(); ++entry) {
            info.fds.push_back(FdsetFdInfo{.fd = entry->fd, .opaque = entry->client_note});
        }
    }
    return result;
}

int monitor_fdset_dup_descriptor(int64_t fdset_id, int open_flags) {
    LockGuard guard(monitor_fdsets_lock);
    const auto set = find_set(fdset_id);
    if (set == monitor_fdsets->end()) {
        errno = ENOENT;
        return -1;
    }
    for (const MonitorFdSetEntry& entry : set->entries) {
        // A descriptor that remove-fd has given up stays only until the set may close it.
        if (entry.remove_requested) {
            continue;
        }
        const int flags = fcntl(entry.fd, F_GETFL);
        if (flags < 0) {
            return -1;
        }
        if ((flags & O_ACCMODE) != (open_flags & O_ACCMODE)) {
            continue;
        }
        const int dup_fd = zova_dup_flags(entry.fd, open_flags);
        if (dup_fd < 0) {
            return -1;
        }
        set->dup_entries.insert(set->dup_entries.begin(), MonitorFdSetEntry{.fd = dup_fd});
        return dup_fd;
    }
    errno = EACCES;
    return -1;
}

int64_t monitor_fdset_find_dup(int dup_fd) {
    LockGuard guard(monitor_fdsets_lock);
    for (const MonitorFdSet& set : *monitor_fdsets) {
        for (const MonitorFdSetEntry& entry : set.dup_entries) {
            if (entry.fd == dup_fd) {
                return set.set_id;
            }
        }
    }
    return -1;
}

void monitor_fdset_remove_dup(int dup_fd) {
    LockGuard guard(monitor_fdsets_lock);
    for (auto set = monitor_fdsets->begin(); set != monitor_fdsets->end(); ++set) {
        if (std::erase_if(set->dup_entries, [dup_fd](const MonitorFdSetEntry& entry) { return entry.fd == dup_fd; })) {
            if (set->dup_entries.empty()) {
                monitor_fdset_release(set);
            }
            return;
        }
    }
}

}  // namespace zova
