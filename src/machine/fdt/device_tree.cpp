// Device trees, through libfdt.

#include "machine/fdt/device_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <libfdt.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "base/hmp/hmp.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/random.h"
#include "base/util/unique_fd.h"
#include "machine/board/machine.h"
#include "schema/machine.h"

namespace zova {
namespace {

// Builds, loads, searches, edits and dumps flattened device trees, each held in the byte buffer of
// a DeviceTree. A tree starts empty, from a file or from the host's /proc/device-tree, and is
// opened with spare room so that later edits can grow it in place. The editing functions take node
// paths and look the offset up afresh on each call, because libfdt moves data when it edits and
// older offsets and property pointers go stale. Most of them end the program on a libfdt error,
// while the searches report through errp. One phandle counter serves all trees.
constexpr int FDT_MAX_SIZE = 0x100000;
constexpr char SYSFS_DT_BASEDIR[] = "/proc/device-tree";

// Never returns, so callers go on to use an offset or pointer after their check without another
// branch.
[[noreturn, gnu::format(printf, 1, 2)]] void fdt_fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    error_report_msg_v(format, args);
    va_end(args);
    exit(EXIT_FAILURE);
}

// The offset holds only until the tree next changes, so callers pass it straight into the libfdt
// call that needs it.
int findnode_nofail(DeviceTree* fdt, const char* node_path) {
    const int offset = fdt_path_offset(fdt->data(), node_path);
    if (offset < 0) {
        fdt_fatal("%s Couldn't find node %s: %s", "findnode_nofail", node_path, fdt_strerror(offset));
    }
    return offset;
}

void read_fstree(DeviceTree* fdt, const std::string& dirname) {
    const size_t root_len = strlen(SYSFS_DT_BASEDIR);
    if (dirname.compare(0, root_len, SYSFS_DT_BASEDIR) != 0) {
        fdt_fatal("%s: %s must be searched within %s", __func__, dirname.c_str(), SYSFS_DT_BASEDIR);
    }
    // The part after the base directory is the node's path: "/proc/device-tree/cpus/cpu@0" becomes
    // "/cpus/cpu@0", and the base itself becomes "/".
    const std::string parent_node = dirname.size() == root_len ? "/" : dirname.substr(root_len);
    DIR* dir = opendir(dirname.c_str());
    if (!dir) {
        fdt_fatal("%s cannot open %s", __func__, dirname.c_str());
    }
    while (const dirent* entry = readdir(dir)) {
        // Following these two entries would make the recursion revisit the same directories
        // without end.
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) {
            continue;
        }
        const std::string path = dirname + "/" + entry->d_name;
        struct stat st;
        // lstat does not follow links, so a symbolic link is neither a regular file nor a
        // directory here and is passed over.
        if (lstat(path.c_str(), &st) < 0) {
            fdt_fatal("%s cannot lstat %s", __func__, path.c_str());
        }
        if (S_ISREG(st.st_mode)) {
            gchar* contents = nullptr;
            gsize length = 0;
            if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
                fdt_fatal("%s not able to extract info from %s", __func__, path.c_str());
            }
            // Each file holds the raw bytes of one property, already in the tree's big-endian
            // form, so they are stored unconverted.
            zova_fdt_setprop(fdt, parent_node.c_str(), entry->d_name, contents, static_cast<int>(length));
            g_free(contents);
        } else if (S_ISDIR(st.st_mode)) {
            // The root's path is dropped before joining, or its children would get paths such as
            // "//cpus".
            const std::string node = (parent_node == "/" ? "" : parent_node) + "/" + entry->d_name;
            // The node has to exist before the recursion, whose property writes look it up by path
            // and exit if it is missing.
            zova_fdt_add_subnode(fdt, node.c_str());
            read_fstree(fdt, path);
        }
    }
    closedir(dir);
}

// Zero means that no starting value has been chosen yet.
uint32_t next_phandle;

}  // namespace

// Makes a tree with nothing but an empty root node. libfdt's sequential writer demands this order
// of steps, and each runs only if the one before it succeeded, so `ret` keeps the first error.
DeviceTree create_device_tree() {
    DeviceTree fdt;
    fdt.blob.assign(FDT_MAX_SIZE, 0);
    void* blob = fdt.data();
    int ret = fdt_create(blob, FDT_MAX_SIZE);
    if (ret >= 0) {
        ret = fdt_finish_reservemap(blob);
    }
    if (ret >= 0) {
        ret = fdt_begin_node(blob, "");
    }
    if (ret >= 0) {
        ret = fdt_end_node(blob);
    }
    if (ret >= 0) {
        ret = fdt_finish(blob);
    }
    if (ret < 0) {
        fdt_fatal("%s Couldn't create dt: %s", __func__, fdt_strerror(ret));
    }
    // Finishing the tree shrinks its recorded size to what is used. Opening it in place sets the
    // size back to the whole buffer, without which later insertions would fail for lack of space.
    ret = fdt_open_into(blob, blob, FDT_MAX_SIZE);
    if (ret) {
        fdt_fatal("%s: Unable to copy device tree into memory: %s", __func__, fdt_strerror(ret));
    }
    return fdt;
}

// Unlike the other two sources, a bad file does not end the program: the reason is reported and
// the caller gets nullopt.
std::optional<DeviceTree> load_device_tree(const char* filename) {
    gchar* contents = nullptr;
    gsize length = 0;
    struct stat st;
    if (stat(filename, &st) < 0) {
        error_report_msg("Unable to get size of device tree file '%s'", filename);
        return std::nullopt;
    }
    // Keeps the doubled buffer size within an int, which fdt_open_into takes: at the limit, 2 *
    // (1073731823 + 10000) is 2147483646, one below INT_MAX.
    if (st.st_size > INT_MAX / 2 - 10000) {
        error_report_msg("Device tree file '%s' is too large", filename);
        return std::nullopt;
    }
    if (!g_file_get_contents(filename, &contents, &length, nullptr)) {
        error_report_msg("Unable to open device tree file '%s'", filename);
        return std::nullopt;
    }
    // Room for the board to add to the tree.
    const size_t dt_size = 2 * (length + 10000);
    DeviceTree fdt;
    // A file of 5000 bytes gets a buffer of 30000, zero beyond the copied contents.
    fdt.blob.assign(dt_size, 0);
    memcpy(fdt.data(), contents, length);
    g_free(contents);
    // The header's sizes and offsets are checked against the file before anything follows them.
    if (length < sizeof(fdt_header) || fdt_check_header(fdt.data()) != 0 || fdt_totalsize(fdt.data()) > length) {
        // Follows the order of the tests above, so the last arm is the case where the header
        // claims more bytes than the file has, which is also reported as truncation.
        error_report_msg("Device tree file loaded into memory is invalid: %s",
                         length < sizeof(fdt_header)         ? fdt_strerror(-FDT_ERR_TRUNCATED)
                         : fdt_check_header(fdt.data()) != 0 ? fdt_strerror(fdt_check_header(fdt.data()))
                                                             : fdt_strerror(-FDT_ERR_TRUNCATED));
        return std::nullopt;
    }
    const int ret = fdt_open_into(fdt.data(), fdt.data(), static_cast<int>(dt_size));
    if (ret) {
        error_report_msg("%s: Unable to copy device tree into memory: %s", "load_device_tree", fdt_strerror(ret));
        return std::nullopt;
    }
    if (fdt_check_header(fdt.data()) != 0) {
        error_report_msg("Device tree file loaded into memory is invalid: %s", filename);
        return std::nullopt;
    }
    return fdt;
}

// The copy has to fit into FDT_MAX_SIZE, 1 MiB. A larger host tree ends the program when a
// property or node no longer fits.
DeviceTree load_device_tree_from_sysfs() {
    DeviceTree fdt = create_device_tree();
    read_fstree(&fdt, SYSFS_DT_BASEDIR);
    if (fdt_check_header(fdt.data())) {
        fdt_fatal("%s host device tree extracted into memory is invalid", __func__);
    }
    return fdt;
}

namespace {

/// Grows the path buffer until the path fits, as libfdt reports.
int get_path(DeviceTree* fdt, int offset, std::string* path, size_t* size) {
    int ret;
    do {
        // The caller keeps `size` between calls, so later paths start from the grown buffer.
        // "/soc/serial@10000000" needs 21 bytes with its terminator: 16 is refused and 32 fits.
        path->assign(*size, '\0');
        ret = fdt_get_path(fdt->data(), offset, path->data(), static_cast<int>(*size));
        if (ret == -FDT_ERR_NOSPACE) {
            *size += 16;
        }
    } while (ret == -FDT_ERR_NOSPACE);
    if (ret == 0) {
        // The string was filled to the buffer's size with zero bytes, which are cut off here.
        path->resize(strlen(path->c_str()));
    }
    return ret;
}

}  // namespace

// Paths come in tree order. No match gives an empty list, which is distinct from the nullopt of an
// error.
std::optional<std::vector<std::string>> zova_fdt_node_unit_path(DeviceTree* fdt, const char* name, Error** errp) {
    std::vector<std::string> paths;
    size_t size = 16;
    int offset = 0, ret = 0;
    const size_t name_len = strlen(name);
    // The walk ends when it leaves the root.
    int depth = 0;
    for (; offset >= 0 && depth >= 0; offset = fdt_next_node(fdt->data(), offset, &depth)) {
        int len;
        const char* iter_name = fdt_get_name(fdt->data(), offset, &len);
        if (!iter_name) {
            // libfdt leaves the negative error code in `len` when there is no name; moving it to
            // `offset` lets the check after the loop report it.
            offset = len;
            break;
        }
        // "cpu" matches "cpu" and "cpu@0" but not "cpus". The index is in bounds, because the
        // comparison before it has matched that many characters.
        if (!strcmp(iter_name, name) || (!strncmp(iter_name, name, name_len) && iter_name[name_len] == '@')) {
            std::string path;
            ret = get_path(fdt, offset, &path, &size);
            if (ret) {
                break;
            }
            paths.push_back(std::move(path));
        }
    }
    // Leaving the root with a negative depth, or running out of nodes, is a normal end. Other
    // negative offsets are errors, and one from get_path is already in `ret`.
    if (ret == 0 && depth >= 0 && offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        ret = offset;
    }
    if (ret) {
        error_set_msg(errp, "%s: abort parsing dt for %s node units: %s", __func__, name, fdt_strerror(ret));
        return std::nullopt;
    }
    return paths;
}

// A null name accepts any node with the compatible string. A given name must equal the whole node
// name, unit address included, so "cpu" does not find "cpu@0" here.
std::optional<std::vector<std::string>> zova_fdt_node_path(DeviceTree* fdt, const char* name, const char* compatible,
                                                           Error** errp) {
    std::vector<std::string> paths;
    size_t size = 16;
    int ret = 0;
    // Starting from -1 includes the root in the search; each later search begins after the node
    // just seen.
    int offset = fdt_node_offset_by_compatible(fdt->data(), -1, compatible);
    while (offset >= 0) {
        int len;
        const char* iter_name = fdt_get_name(fdt->data(), offset, &len);
        if (!iter_name) {
            offset = len;
            break;
        }
        if (!name || !strcmp(iter_name, name)) {
            std::string path;
            ret = get_path(fdt, offset, &path, &size);
            if (ret) {
                break;
            }
            paths.push_back(std::move(path));
        }
        offset = fdt_node_offset_by_compatible(fdt->data(), offset, compatible);
    }
    if (ret == 0 && offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        ret = offset;
    }
    if (ret) {
        error_set_msg(errp, "%s: abort parsing dt for %s/%s: %s", __func__, text_or(name), compatible,
                      fdt_strerror(ret));
        return std::nullopt;
    }
    return paths;
}

// The bytes are stored as given, so numbers must already be big-endian. A missing node or a full
// tree ends the program, which means that a returned value is never negative.
int zova_fdt_setprop(DeviceTree* fdt, const char* node_path, const char* property, const void* value, int size) {
    const int r = fdt_setprop(fdt->data(), findnode_nofail(fdt, node_path), property, value, size);
    if (r < 0) {
        fdt_fatal("%s: Couldn't set %s/%s: %s", __func__, node_path, property, fdt_strerror(r));
    }
    return r;
}

int zova_fdt_setprop_cell(DeviceTree* fdt, const char* node_path, const char* property, uint32_t value) {
    const int r = fdt_setprop_cell(fdt->data(), findnode_nofail(fdt, node_path), property, value);
    if (r < 0) {
        fdt_fatal("%s: Couldn't set %s/%s = %#08x: %s", __func__, node_path, property, value, fdt_strerror(r));
    }
    return r;
}

int zova_fdt_setprop_u64(DeviceTree* fdt, const char* node_path, const char* property, uint64_t value) {
    // The eight bytes go in with the high half first, which a reader sees as two cells.
    const fdt64_t big = cpu_to_fdt64(value);
    return zova_fdt_setprop(fdt, node_path, property, &big, sizeof(big));
}

int zova_fdt_setprop_string(DeviceTree* fdt, const char* node_path, const char* property, const char* text) {
    const int r = fdt_setprop_string(fdt->data(), findnode_nofail(fdt, node_path), property, text);
    if (r < 0) {
        fdt_fatal("%s: Couldn't set %s/%s = %s: %s", __func__, node_path, property, text, fdt_strerror(r));
    }
    return r;
}

int zova_fdt_setprop_strings(DeviceTree* fdt, const char* node_path, const char* property,
                             std::span<const char* const> texts) {
    std::string all;
    for (const char* text : texts) {
        // Each string keeps its terminator, as string lists in a device tree require: "a" and "bc"
        // give 2 + 3 = 5 bytes.
        all.append(text);
        all.push_back('\0');
    }
    return zova_fdt_setprop(fdt, node_path, property, all.data(), static_cast<int>(all.size()));
}

int zova_fdt_setprop_sized_cells(DeviceTree* fdt, const char* node_path, const char* property,
                                 std::span<const SizedCell> values) {
    std::vector<fdt32_t> cells;
    for (const SizedCell& value : values) {
        if (value.cells == 2) {
            // High word first: 0x140000000 in two cells becomes 0x1, 0x40000000.
            cells.push_back(cpu_to_fdt32(value.value >> 32));
        } else if (value.cells != 1 || value.value > UINT32_MAX) {
            // Only one or two cells are supported, and a single cell must hold the whole value.
            // The tree is still untouched at this point.
            return -1;
        }
        cells.push_back(cpu_to_fdt32(static_cast<uint32_t>(value.value)));
    }
    return zova_fdt_setprop(fdt, node_path, property, cells.data(), static_cast<int>(cells.size() * 4));
}

// A missing node ends the program, while a missing property gives null and sets errp. The result
// points into the tree's buffer, so it must be used before the next edit.
const void* zova_fdt_getprop(DeviceTree* fdt, const char* node_path, const char* property, int* lenp, Error** errp) {
    int len;
    // libfdt returns its error code through the length, which the message below needs even if the
    // caller does not want it.
    if (!lenp) {
        lenp = &len;
    }
    const void* r = fdt_getprop(fdt->data(), findnode_nofail(fdt, node_path), property, lenp);
    if (!r) {
        error_set_msg(errp, "%s: Couldn't get %s/%s: %s", __func__, node_path, property, fdt_strerror(*lenp));
    }
    return r;
}

// Zero is returned both for a failure and for a cell that holds 0. Callers tell them apart by errp
// or by a negative length: libfdt's code if the property is missing, -EINVAL if it is not four
// bytes long.
uint32_t zova_fdt_getprop_cell(DeviceTree* fdt, const char* node_path, const char* property, int* lenp, Error** errp) {
    int len;
    if (!lenp) {
        lenp = &len;
    }
    const auto* p = static_cast<const fdt32_t*>(zova_fdt_getprop(fdt, node_path, property, lenp, errp));
    if (!p) {
        return 0;
    }
    if (*lenp != 4) {
        error_set_msg(errp, "%s: %s/%s not 4 bytes long (not a cell?)", __func__, node_path, property);
        *lenp = -EINVAL;
        return 0;
    }
    return fdt32_to_cpu(*p);
}

uint32_t zova_fdt_get_phandle(DeviceTree* fdt, const char* path) {
    const uint32_t r = fdt_get_phandle(fdt->data(), findnode_nofail(fdt, path));
    if (r == 0) {
        fdt_fatal("%s: Couldn't get phandle for %s: %s", __func__, path, fdt_strerror(0));
    }
    return r;
}

// The target must have been given its phandle beforehand, since looking up one that is absent ends
// the program.
int zova_fdt_setprop_node_phandle(DeviceTree* fdt, const char* node_path, const char* property, const char* target) {
    return zova_fdt_setprop_cell(fdt, node_path, property, zova_fdt_get_phandle(fdt, target));
}

uint32_t zova_fdt_next_phandle(DeviceTree*) {
    // The machine is consulted only until a start has been picked. Without one from the machine,
    // the calls return 0x8000, 0x8001 and so on, whichever tree is passed.
    if (!next_phandle) {
        next_phandle = current_machine ? machine_phandle_start(current_machine) : 0;
    }
    if (!next_phandle) {
        // The first phandle that is clear of those of any tree a board is likely to load.
        next_phandle = 0x8000;
    }
    return next_phandle++;
}

// The node is overwritten with no-op tags and not cut out, so the offsets of other nodes stay as
// they were.
int zova_fdt_nop_node(DeviceTree* fdt, const char* node_path) {
    const int r = fdt_nop_node(fdt->data(), findnode_nofail(fdt, node_path));
    if (r < 0) {
        fdt_fatal("%s: Couldn't nop node %s: %s", __func__, node_path, fdt_strerror(r));
    }
    return r;
}

// Only the last component is created. The parent must exist, and a node that is already there is a
// fatal error.
int zova_fdt_add_subnode(DeviceTree* fdt, const char* name) {
    const char* slash = strrchr(name, '/');
    if (!slash) {
        return -1;
    }
    // "/soc/uart@1000" splits into "/soc" and "uart@1000". For "/chosen" the parent part is empty
    // and stands for the root.
    const std::string parent(name, slash);
    const int parent_offset = findnode_nofail(fdt, parent.empty() ? "/" : parent.c_str());
    const int r = fdt_add_subnode(fdt->data(), parent_offset, slash + 1);
    if (r < 0) {
        fdt_fatal("%s: Failed to create subnode %s: %s", __func__, name, fdt_strerror(r));
    }
    return r;
}

// Creates whichever nodes along the path are missing, reuses those that exist, and returns the
// offset of the last one.
int zova_fdt_add_path(DeviceTree* fdt, const char* path) {
    if (*path != '/') {
        return -1;
    }
    int parent = 0;
    const char* p = path;
    while (parent >= 0 && *p == '/') {
        const char* name = p + 1;
        const char* next = strchr(name, '/');
        const int len = next ? static_cast<int>(next - name) : static_cast<int>(strlen(name));
        // An empty component ends the walk: "/" returns 0, the root's offset, and "/a/" returns
        // that of "a".
        if (len == 0) {
            break;
        }
        int child = fdt_subnode_offset_namelen(fdt->data(), parent, name, len);
        if (child < 0 && child != -FDT_ERR_NOTFOUND) {
            fdt_fatal("%s: Unexpected error in finding subnode %.*s: %s", __func__, len, name, fdt_strerror(child));
        }
        if (child == -FDT_ERR_NOTFOUND) {
            child = fdt_add_subnode_namelen(fdt->data(), parent, name, len);
            if (child < 0) {
                fdt_fatal("%s: Failed to create subnode %.*s: %s", __func__, len, name, fdt_strerror(child));
            }
        }
        parent = child;
        // Now at the next slash, which continues the loop, or at the terminator, which ends it.
        p = name + len;
    }
    return parent;
}

namespace {

/// Writes the tree into the file that `filename` names, which stays what it is: a device, a pipe or a link is written
/// through, never replaced by a new file. 0, or -1 with errno.
int write_tree(const char* filename, const DeviceTree* fdt, uint32_t size) {
    const UniqueFd fd(zova_open_plain(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        return -1;
    }
    // A partial write counts as a failure.
    return zova_write_all(fd.get(), fdt->data(), size) == static_cast<ssize_t>(size) ? 0 : -1;
}

}  // namespace

// Returns only if the machine asks for no dump; otherwise the program ends here, with success or
// failure. The tree should therefore be complete before the call.
void zova_fdt_dumpdtb(DeviceTree* fdt, int size) {
    if (!current_machine || current_machine->dumpdtb.empty()) {
        return;
    }
    const char* dumpdtb = current_machine->dumpdtb.c_str();
    if (write_tree(dumpdtb, fdt, static_cast<uint32_t>(size)) == 0) {
        info_report_msg("dtb dumped to %s. Exiting.", dumpdtb);
        exit(EXIT_SUCCESS);
    }
    fdt_fatal("%s: Failed dumping dtb to %s", __func__, dumpdtb);
}

void zova_fdt_refresh_rng_seeds(DeviceTree* fdt) {
    void* blob = fdt->data();
    int depth = 0;
    // Starts at the node after the root, so properties of the root itself are not visited.
    for (int node = fdt_next_node(blob, 0, &depth); node >= 0 && depth >= 0; node = fdt_next_node(blob, node, &depth)) {
        for (int prop = fdt_first_property_offset(blob, node); prop >= 0; prop = fdt_next_property_offset(blob, prop)) {
            const char* name;
            int len;
            const void* data = fdt_getprop_by_offset(blob, prop, &name, &len);
            if (data && !strcmp(name, "rng-seed")) {
                // The new bytes replace the old ones at the same length inside the tree's own
                // buffer. Nothing moves, so the offsets of both loops stay valid.
                zova_guest_random_bytes_fatal(
                    std::span(static_cast<uint8_t*>(const_cast<void*>(data)), static_cast<size_t>(len)));
            }
        }
    }
}

// The monitor's form of the dump: it takes the tree stored in the machine, reports through errp
// and lets the program run on.
void zmp_dumpdtb(const std::string& filename, Error** errp) {
    DeviceTree* fdt = current_machine ? current_machine->fdt.get() : nullptr;
    if (!fdt) {
        error_set_msg(errp, "This machine doesn't have a FDT");
        return;
    }
    // The header's total counts the spare room that opening the tree added, so the file may be
    // larger than the tree's contents.
    const uint32_t size = fdt_totalsize(fdt->data());
    assert(size > 0);
    if (write_tree(filename.c_str(), fdt, size) < 0) {
        error_set_msg(errp, "Error saving FDT to file %s: %s", filename.c_str(), strerror(errno));
    }
}

namespace {

void hmp_dumpdtb(Monitor* mon, const ZDict* args) {
    const char* filename = zdict_get_string(args, "filename");
    Error* err = nullptr;
    zmp_dumpdtb(filename, &err);
    if (!hmp_report_error(mon, err)) {
        monitor_print_fmt(mon, "dtb dumped to %s\n", filename);
    }
}

const HmpRegistration fdt_commands{{"dumpdtb", hmp_dumpdtb}};

}  // namespace
}  // namespace zova
