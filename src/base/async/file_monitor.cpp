// The file monitor, on inotify.

#include "base/async/file_monitor.h"

#include <glib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "base/async/main_loop.h"
#include "base/async/mutex.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/unique_fd.h"

namespace zova {

// Turns inotify records into calls of the handlers registered for a directory or for one name in
// it. Adding a watch registers the directory with the kernel and files the handler under inotify's
// id; when the descriptor is readable, the main loop has the records read and matched by that id
// and by name. One lock covers directories and descriptor and is held while handlers run. The read
// handler is installed with the first directory and removed with the last. Freeing closes the
// descriptor at once but leaves the memory to an idle callback.
struct ZovaFileMonitorWatch {
    int64_t id;
    std::optional<std::string> filename;
    ZovaFileMonitorHandler handler;
};

struct ZovaFileMonitorDir {
    std::string path;
    // Not counted down on removal, so an old id does not soon come to mean a newer watch in this
    // directory.
    uint32_t next_watch = 0;
    std::vector<ZovaFileMonitorWatch> watches;
};

struct ZovaFileMonitor {
    ZovaMutex lock;
    UniqueFd inotify;
    /// By inotify's id, which several spellings of one path share.
    std::map<int, ZovaFileMonitorDir> directories;
};

namespace {

constexpr uint32_t WATCHED_EVENTS = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;
// A watch id holds the directory's id above the 32 bits of the watch's own number: directory 3 and
// watch 5 give 3 * 2^32 + 5 = 12884901893.
constexpr int DIRECTORY_ID_SHIFT = 32;

ZOVA_TRACE_EVENT(zova_file_monitor_new, "monitor %p fd %d");
ZOVA_TRACE_EVENT(zova_file_monitor_enable_watch, "monitor %p dir '%s' id %d");
ZOVA_TRACE_EVENT(zova_file_monitor_disable_watch, "monitor %p dir '%s' id %d");
ZOVA_TRACE_EVENT(zova_file_monitor_add_watch, "monitor %p dir '%s' file '%s' handler %p id %ld");
ZOVA_TRACE_EVENT(zova_file_monitor_remove_watch, "monitor %p dir '%s' id %ld");
ZOVA_TRACE_EVENT(zova_file_monitor_event, "monitor %p dir '%s' file '%s' mask 0x%x id %d");
ZOVA_TRACE_EVENT(zova_file_monitor_dispatch, "monitor %p dir '%s' file '%s' event %d handler %p id %ld");

std::optional<ZovaFileMonitorEvent> event_of(uint32_t mask) {
    constexpr std::pair<uint32_t, ZovaFileMonitorEvent> events[] = {
        {IN_CREATE | IN_MOVED_TO, ZovaFileMonitorEvent::Created},
        {IN_MODIFY, ZovaFileMonitorEvent::Modified},
        {IN_DELETE | IN_MOVED_FROM, ZovaFileMonitorEvent::Deleted},
        {IN_ATTRIB, ZovaFileMonitorEvent::Attributes},
        {IN_IGNORED, ZovaFileMonitorEvent::Ignored},
    };
    // The first row that shares a bit with the mask decides, and extra bits such as IN_ISDIR do
    // not matter. A rename inside a watched directory thus arrives as Deleted for the old name and
    // Created for the new one.
    for (const auto& [bits, event] : events) {
        if (mask & bits) {
            return event;
        }
    }
    return std::nullopt;
}

void dispatch_record(ZovaFileMonitor* monitor, const inotify_event& record) {
    const auto found = monitor->directories.find(record.wd);
    const auto event = event_of(record.mask);
    // Records may still be queued for a directory that has been removed, and a queue overflow
    // comes with the id -1; neither is found.
    if (found == monitor->directories.end() || !event) {
        return;
    }
    const ZovaFileMonitorDir& directory = found->second;
    // Events on the directory itself carry no name and are passed on with an empty one.
    const char* name = record.len ? record.name : "";
    trace_zova_file_monitor_event(monitor, directory.path, name, record.mask, record.wd);
    for (const ZovaFileMonitorWatch& watch : directory.watches) {
        if (!watch.filename || *watch.filename == name) {
            trace_zova_file_monitor_dispatch(monitor, directory.path, name, *event, &watch.handler, watch.id);
            // Runs under the lock and within a walk of the watches, so a handler must not add or
            // remove watches of this monitor.
            watch.handler(watch.id, *event, name);
        }
    }
}

void zova_file_monitor_watch(ZovaFileMonitor* monitor) {
    LockGuard guard(monitor->lock);
    // The monitor may have been freed, and the descriptor closed, while this call waited for the
    // lock.
    if (!monitor->inotify) {
        return;
    }
    alignas(inotify_event) char buffer[4096];
    const ssize_t length = read(monitor->inotify.get(), buffer, sizeof buffer);
    if (length < 0 && errno != EAGAIN) {
        error_report_msg("Failure monitoring inotify FD '%s',disabling events", strerror(errno));
    }
    // After a failed read the length is -1 and nothing runs. The kernel returns whole records, and
    // len includes the padding after the name: a 16-byte header with a len of 16 advances by 32.
    for (ssize_t offset = 0; offset < length;) {
        const auto& record = *reinterpret_cast<const inotify_event*>(buffer + offset);
        dispatch_record(monitor, record);
        offset += sizeof record + record.len;
    }
}

gboolean zova_file_monitor_free_idle(gpointer monitor) {
    delete static_cast<ZovaFileMonitor*>(monitor);
    return G_SOURCE_REMOVE;
}

}  // namespace

ZovaFileMonitorPtr zova_file_monitor_new(Error** errp) {
    UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) {
        error_set_errno_msg(errp, errno, "Unable to initialize inotify");
        return nullptr;
    }
    ZovaFileMonitorPtr monitor(new ZovaFileMonitor{.inotify = std::move(inotify)});
    trace_zova_file_monitor_new(monitor.get(), monitor->inotify.get());
    return monitor;
}

void zova_file_monitor_free(ZovaFileMonitor* monitor) {
    {
        LockGuard guard(monitor->lock);
        // Must precede the close, after which the descriptor's number could be given to another
        // file.
        main_loop_set_fd_handler(monitor->inotify.get(), nullptr, nullptr);
        monitor->inotify.reset();
    }
    // The main loop may be on its way into the read handler.
    g_idle_add(zova_file_monitor_free_idle, monitor);
}

int64_t zova_file_monitor_add_watch(ZovaFileMonitor* monitor, const std::string& directory,
                                    std::optional<std::string> filename, ZovaFileMonitorHandler handler, Error** errp) {
    LockGuard guard(monitor->lock);
    const int directory_id = inotify_add_watch(monitor->inotify.get(), directory.c_str(), WATCHED_EVENTS);
    if (directory_id < 0) {
        error_set_errno_msg(errp, errno, "Unable to watch '%s'", directory.c_str());
        return -1;
    }
    if (monitor->directories.empty()) {
        // The lock is held, so a read handler that starts at once waits until the directory has
        // been filed.
        main_loop_set_fd_handler(monitor->inotify.get(), {zova_file_monitor_watch, monitor}, nullptr);
    }
    // For a directory that it already watches, inotify returns the same id. The new watch then
    // joins the existing entry, which keeps the path it was first given.
    const auto [entry, is_new] = monitor->directories.try_emplace(directory_id, ZovaFileMonitorDir{.path = directory});
    if (is_new) {
        trace_zova_file_monitor_enable_watch(monitor, directory, directory_id);
    }

    const int64_t id = int64_t{directory_id} << DIRECTORY_ID_SHIFT | entry->second.next_watch++;
    trace_zova_file_monitor_add_watch(monitor, directory, filename ? filename->c_str() : "<none>", &handler, id);
    entry->second.watches.push_back({id, std::move(filename), handler});
    return id;
}

void zova_file_monitor_remove_watch(ZovaFileMonitor* monitor, const std::string& directory, int64_t watch_id) {
    LockGuard guard(monitor->lock);
    trace_zova_file_monitor_remove_watch(monitor, directory, watch_id);
    // The shift recovers the directory's id, so the path serves only for tracing. The -1 of a
    // failed add stays -1 and is not found.
    const auto found = monitor->directories.find(watch_id >> DIRECTORY_ID_SHIFT);
    if (found == monitor->directories.end()) {
        return;
    }
    std::erase_if(found->second.watches, [=](const ZovaFileMonitorWatch& watch) { return watch.id == watch_id; });
    if (!found->second.watches.empty()) {
        return;
    }
    inotify_rm_watch(monitor->inotify.get(), found->first);
    trace_zova_file_monitor_disable_watch(monitor, directory, found->first);
    // Comes after the calls above, which still read the id from this entry.
    monitor->directories.erase(found);
    if (monitor->directories.empty()) {
        main_loop_set_fd_handler(monitor->inotify.get(), nullptr, nullptr);
    }
}

}  // namespace zova
