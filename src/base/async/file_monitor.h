// Watches host directories for changes to their files. Events are delivered by the main loop.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/util/callback.h"

namespace zova {

struct Error;
struct ZovaFileMonitor;

/// A rename is a deletion and then a creation. Ignored means that the directory itself has gone.
enum class ZovaFileMonitorEvent { Created, Modified, Deleted, Attributes, Ignored };

/// `filename` is empty for the directory itself. A callback must not add or remove watches of its monitor.
using ZovaFileMonitorHandler = Callback<void(int64_t watch_id, ZovaFileMonitorEvent event, const char* filename)>;

/// No event is delivered afterwards.
void zova_file_monitor_free(ZovaFileMonitor* monitor);

struct ZovaFileMonitorDeleter {
    void operator()(ZovaFileMonitor* monitor) const { zova_file_monitor_free(monitor); }
};
using ZovaFileMonitorPtr = std::unique_ptr<ZovaFileMonitor, ZovaFileMonitorDeleter>;

ZovaFileMonitorPtr zova_file_monitor_new(Error** errp);

/// Watches one file of a directory, or all of them. Returns the watch's id, or -1. Any thread may call these.
int64_t zova_file_monitor_add_watch(ZovaFileMonitor* monitor, const std::string& directory,
                                    std::optional<std::string> filename, ZovaFileMonitorHandler handler, Error** errp);
void zova_file_monitor_remove_watch(ZovaFileMonitor* monitor, const std::string& directory, int64_t watch_id);

}  // namespace zova
