// Flattened device trees, as boards build them for the guest and as they are loaded from files. Almost every
// builder ends the program on a failure: the board cannot go on with a broken tree. Main thread only.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zova {

struct Error;

/// One tree in one owned buffer, whose whole size libfdt may fill.
struct DeviceTree {
    std::vector<uint8_t> blob;

    void* data() { return blob.data(); }
    const void* data() const { return blob.data(); }
    int size() const { return static_cast<int>(blob.size()); }
};

/// An empty tree of 1 MiB.
DeviceTree create_device_tree();
/// Prints an error and returns nothing when the file cannot be read or holds no valid tree.
std::optional<DeviceTree> load_device_tree(const char* filename);
/// The host's own tree.
DeviceTree load_device_tree_from_sysfs();

/// The paths of the nodes called `name`, or `name@...`. Nothing on a parse error.
std::optional<std::vector<std::string>> zova_fdt_node_unit_path(DeviceTree* fdt, const char* name, Error** errp);
/// The paths of the nodes compatible with `compatible`, and called `name` if that is not null.
std::optional<std::vector<std::string>> zova_fdt_node_path(DeviceTree* fdt, const char* name, const char* compatible,
                                                           Error** errp);

int zova_fdt_setprop(DeviceTree* fdt, const char* node_path, const char* property, const void* value, int size);
int zova_fdt_setprop_cell(DeviceTree* fdt, const char* node_path, const char* property, uint32_t value);
int zova_fdt_setprop_u64(DeviceTree* fdt, const char* node_path, const char* property, uint64_t value);
int zova_fdt_setprop_string(DeviceTree* fdt, const char* node_path, const char* property, const char* text);
int zova_fdt_setprop_strings(DeviceTree* fdt, const char* node_path, const char* property,
                             std::span<const char* const> texts);

struct SizedCell {
    int cells;  ///< 1 or 2
    uint64_t value;
};
/// -1, with nothing set, when a value does not fit its cells.
int zova_fdt_setprop_sized_cells(DeviceTree* fdt, const char* node_path, const char* property,
                                 std::span<const SizedCell> values);

/// Null when absent; `lenp` then holds libfdt's error.
const void* zova_fdt_getprop(DeviceTree* fdt, const char* node_path, const char* property, int* lenp, Error** errp);
uint32_t zova_fdt_getprop_cell(DeviceTree* fdt, const char* node_path, const char* property, int* lenp, Error** errp);
uint32_t zova_fdt_get_phandle(DeviceTree* fdt, const char* path);
int zova_fdt_setprop_node_phandle(DeviceTree* fdt, const char* node_path, const char* property, const char* target);
uint32_t zova_fdt_next_phandle(DeviceTree* fdt);
int zova_fdt_nop_node(DeviceTree* fdt, const char* node_path);
/// The offset of the new node, or -1 for a path without "/".
int zova_fdt_add_subnode(DeviceTree* fdt, const char* name);
/// Creates what is missing of an absolute path, and returns the offset of its last node, or -1.
int zova_fdt_add_path(DeviceTree* fdt, const char* path);

/// Writes the tree to the machine's "dumpdtb" file, if it names one, and ends the program.
void zova_fdt_dumpdtb(DeviceTree* fdt, int size);
/// Gives every "rng-seed" property fresh random bytes.
void zova_fdt_refresh_rng_seeds(DeviceTree* fdt);

}  // namespace zova
