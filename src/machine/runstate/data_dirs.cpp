// Data directories.

#include "machine/runstate/data_dirs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/never_destroyed.h"
#include "base/util/process.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(load_file, "name %s location %s");

constexpr size_t MAX_DATA_DIRS = 16;

constinit NeverDestroyed<std::vector<std::string>> data_dirs;

}  // namespace

void data_dir_add(std::string directory) {
    if (data_dirs->size() < MAX_DATA_DIRS && std::ranges::find(*data_dirs, directory) == data_dirs->end()) {
        data_dirs->push_back(std::move(directory));
    }
}

void data_dirs_add_builtin() {
    data_dir_add(get_relocated_path("/usr/local/share/zova-firmware"));
    data_dir_add(get_relocated_path("/usr/local/share/zova"));
}

void data_dirs_print() {
    for (const std::string& directory : *data_dirs) {
        puts(directory.c_str());
    }
}

std::optional<std::string> find_data_file(DataFileKind kind, std::string_view name) {
    const std::string file(name);
    std::vector<std::string> candidates{file};
    for (const std::string& directory : *data_dirs) {
        candidates.push_back(directory + (kind == DataFileKind::Keymap ? "/keymaps/" : "/") + file);
    }
    for (std::string& path : candidates) {
        if (access(path.c_str(), R_OK) == 0) {
            trace_load_file(file, path);
            return std::move(path);
        }
    }
    return std::nullopt;
}

}  // namespace zova
