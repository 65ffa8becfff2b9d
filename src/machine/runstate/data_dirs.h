// The directories in which firmware and keyboard maps are looked up: those of -L, then the installed ones.

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zova {

enum class DataFileKind { Firmware, Keymap };

void data_dir_add(std::string directory);
void data_dirs_add_builtin();
void data_dirs_print();

/// `name` itself if that is readable, else the first readable file of that name in the directories.
std::optional<std::string> find_data_file(DataFileKind kind, std::string_view name);

}  // namespace zova
