// The names of a node (what users see, what opens it exactly, the options that reopen it), relative backing
// file names, opening the backing file, and walks over backing chains.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/async/big_lock.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/json.h"
#include "host/block/core/block.h"

namespace zova {
namespace {

/// Copies the options of `bs` that change what it presents. True when one other than "driver" and
/// "filename" was copied.
bool append_strong_runtime_options(ZDict* d, BlockNode* bs) {
    bool found_any = false;
    const auto copy = [&](const char* name) {
        const size_t len = strlen(name);
        if (len && name[len - 1] == '.') {
            for (const ZDictEntry& entry : *bs->options) {
                if (entry.key.compare(0, len, name) == 0) {
                    zdict_put_value(d, entry.key, entry.value);
                    found_any = true;
                }
            }
        } else if (ZObject* value = zdict_lookup(bs->options.get(), name)) {
            zdict_put_value(d, name, Ref<ZObject>(value));
            if (strcmp(name, "driver") != 0 && strcmp(name, "filename") != 0) {
                found_any = true;
            }
        }
    };
    if (bs->options) {
        copy("driver");
        copy("filename");
        if (const char* const* names = bs->drv->strong_runtime_opts) {
            for (; *names; names++) {
                assert(**names);
                copy(*names);
            }
        }
    }
    if (!zdict_has_key(d, "driver")) {
        zdict_put_string(d, "driver", bs->drv->format_name);
    }
    return found_any;
}

/// The canonical form of a host path, or empty when the host cannot give one.
std::string canonical_path(const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) {
        return {};
    }
    return buf;
}

/// Whether the image `filename` is already open above `bs` in the chain now being opened.
bool backing_file_loops(BlockNode* bs, const std::string& filename) {
    const std::string wanted = canonical_path(filename);
    for (BlockNode* node = bs; node; node = node->inherits_from) {
        const std::string& name = node->exact_filename.empty() ? node->filename : node->exact_filename;
        if (name.empty()) {
            continue;
        }
        if (name == filename) {
            return true;
        }
        if (!wanted.empty() && canonical_path(name) == wanted) {
            return true;
        }
    }
    return false;
}

/// Whether an image may choose `name` by itself to open its backing file: an image format, or the host file
/// driver, which reads the named file as it is. A name no driver has fails the open as it would anyway.
bool backing_driver_is_image(const char* name) {
    const BlockDriver* drv = bdrv_find_format(name);
    return !drv || drv->is_format || strcmp(drv->format_name, "file") == 0;
}

/// Checks the backing file name that `bs` stores, which the open takes as its file name, against what the
/// caller's `options` for the backing node leave to it. The image is outside input: a protocol prefix, or the
/// options of a "json:" name, could otherwise have it open a host folder, a device or a network peer in place
/// of an image or a plain file. What the caller names is theirs to choose.
bool stored_backing_name_allowed(BlockNode* bs, ZDict* options, Error** errp) {
    const char* name = bs->backing_file.c_str();
    if (!path_has_protocol(name)) {
        return true;
    }
    if (strncmp(name, "json:", 5) == 0) {
        Ref<ZDict> json = zobject_to<ZDict>(zobject_parse_json(name + 5, nullptr));
        if (!json) {
            return true;  // the open reports what is wrong with it
        }
        zdict_flatten(json.get());
        for (const ZDictEntry& entry : *json) {
            const std::string& key = entry.key;
            const bool names_driver = key == "driver" || (key.size() > 7 && key.ends_with(".driver"));
            const char* driver = names_driver ? zdict_get_string_opt(json.get(), key.c_str()) : nullptr;
            if (driver && !zdict_has_key(options, key.c_str()) && !backing_driver_is_image(driver)) {
                error_set_msg(errp,
                              "Could not open backing file: Backing file options name the driver '%s', which "
                              "is not an image format",
                              driver);
                return false;
            }
        }
        return true;
    }
    // The prefix picks the driver of the node that takes the name: the backing node when the caller made it a
    // protocol node, else its file.
    const char* driver = zdict_get_string_opt(options, "driver");
    if (zdict_has_key(options, "file.driver") || (driver && !backing_driver_is_image(driver))) {
        return true;
    }
    const BlockDriver* drv = bdrv_find_protocol(name, true, nullptr);
    if (!drv || strcmp(drv->format_name, "file") == 0) {
        return true;
    }
    const std::string protocol(name, strchr(name, ':'));
    error_set_msg(errp,
                  "Could not open backing file: Backing file '%s' names the protocol '%s', which an image may "
                  "not choose",
                  name, protocol.c_str());
    return false;
}

}  // namespace

bool bdrv_backing_overridden(BlockNode* bs) {
    if (bs->backing) {
        return bs->backing->bs->filename != bs->auto_backing_file;
    }
    return !bs->auto_backing_file.empty();
}

unsigned bdrv_backing_role(const BlockNode* bs) {
    return bs->drv && bs->drv->is_filter ? BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY : BDRV_CHILD_COW;
}

void bdrv_refresh_filename(BlockNode* bs) {
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return;
    }
    for (BdrvChild* c : bs->children) {
        bdrv_refresh_filename(c->bs);
    }
    if (bs->implicit) {
        assert(bs->children.size() == 1);
        BlockNode* child = bs->children.front()->bs;
        bs->exact_filename = child->exact_filename;
        bs->filename = child->filename;
        bs->full_open_options = child->full_open_options;
        return;
    }
    bool backing_overridden = bdrv_backing_overridden(bs);
    if (bs->open_flags & BDRV_O_NO_IO) {
        // Nothing is read through such a node, so it counts as whatever the image says.
        backing_overridden = false;
    }
    Ref<ZDict> opts = zdict_create();
    bool generate_json_filename = append_strong_runtime_options(opts.get(), bs);
    generate_json_filename |= backing_overridden;

    if (drv->bdrv_gather_child_options) {
        drv->bdrv_gather_child_options(bs, opts.get(), backing_overridden);
    } else {
        for (BdrvChild* c : bs->children) {
            if (c == bs->backing && !backing_overridden) {
                continue;
            }
            if (c->bs->full_open_options) {
                zdict_put_value(opts.get(), c->name, c->bs->full_open_options);
            }
        }
        if (backing_overridden && !bs->backing) {
            zdict_put_null(opts.get(), "backing");
        }
    }
    bs->full_open_options = opts;

    BdrvChild* primary = bdrv_primary_child(bs);
    if (drv->bdrv_refresh_filename) {
        bs->exact_filename.clear();
        drv->bdrv_refresh_filename(bs);
    } else if (primary) {
        bs->exact_filename.clear();
        if (!primary->bs->exact_filename.empty() && primary->bs->drv && primary->bs->drv->bdrv_file_open &&
            !drv->is_filter && !generate_json_filename) {
            bs->exact_filename = primary->bs->exact_filename;
        }
    }
    if (!bs->exact_filename.empty()) {
        bs->filename = bs->exact_filename;
    } else {
        std::string json = "json:" + zobject_to_json_string(bs->full_open_options.get());
        if (json.size() > BDRV_FILENAME_MAX) {
            json.resize(BDRV_FILENAME_MAX);
            json.replace(BDRV_FILENAME_MAX - 3, 3, "...");
        }
        bs->filename = std::move(json);
    }
}

std::string bdrv_dirname(BlockNode* bs, Error** errp) {
    if (!bs->drv) {
        error_set_msg(errp, "Node '%s' is ejected", bs->node_name.c_str());
        return {};
    }
    if (bs->drv->bdrv_dirname) {
        return bs->drv->bdrv_dirname(bs, errp);
    }
    if (BlockNode* primary = bdrv_primary_bs(bs)) {
        return bdrv_dirname(primary, errp);
    }
    bdrv_refresh_filename(bs);
    if (!bs->exact_filename.empty()) {
        return path_combine(bs->exact_filename.c_str(), "");
    }
    error_set_msg(errp, "Cannot generate a base directory for %s nodes", bs->drv->format_name);
    return {};
}

std::string path_combine(const char* base_path, const char* filename) {
    if (path_is_absolute(filename)) {
        return filename;
    }
    size_t prefix_len = 0;
    if (const char* slash = strrchr(base_path, '/')) {
        prefix_len = static_cast<size_t>(slash - base_path) + 1;
    }
    if (path_has_protocol(base_path)) {
        const size_t colon = static_cast<size_t>(strchr(base_path, ':') - base_path);
        if (colon + 1 > prefix_len) {
            prefix_len = colon + 1;
        }
    }
    return std::string(base_path, prefix_len) + filename;
}

std::string bdrv_make_absolute_filename(BlockNode* relative_to, const char* filename, Error** errp) {
    if (!filename || !*filename) {
        return {};
    }
    if (path_has_protocol(filename) || path_is_absolute(filename)) {
        return filename;
    }
    LocalError err;
    std::string dir = bdrv_dirname(relative_to, err.out());
    if (err) {
        err.forward(errp);
        return {};
    }
    return dir + filename;
}

std::string bdrv_get_full_backing_filename(BlockNode* bs, Error** errp) {
    return bdrv_make_absolute_filename(bs, bs->backing_file.c_str(), errp);
}

std::string bdrv_get_full_backing_filename_from_filename(const char* backed, const char* backing, Error** errp) {
    if (!backing || !*backing) {
        return {};
    }
    if (path_has_protocol(backing) || path_is_absolute(backing)) {
        return backing;
    }
    if (!backed || !*backed || strncmp(backed, "json:", 5) == 0) {
        error_set_msg(errp, "Cannot use relative backing file names for '%s'", backed ? backed : "");
        return {};
    }
    return path_combine(backed, backing);
}

void bdrv_parse_filename_strip_prefix(const char* filename, const char* prefix, ZDict* options) {
    const size_t len = strlen(prefix);
    if (strncmp(filename, prefix, len) != 0) {
        return;
    }
    const char* rest = filename + len;
    if (path_has_protocol(rest)) {
        // Keeps the colon from being read as a protocol prefix again.
        assert(!path_is_absolute(rest));
        zdict_put_string(options, "filename", std::string("./") + rest);
    } else {
        zdict_put_string(options, "filename", rest);
    }
}

int bdrv_open_backing_file(BlockNode* bs, ZDict* parent_options, const char* bdref_key, Error** errp) {
    assert(zova_in_main_thread());
    if (bs->backing) {
        return 0;
    }
    Ref<ZDict> local_options;
    if (!parent_options) {
        local_options = zdict_create();
        parent_options = local_options.get();
    }
    bs->open_flags &= ~BDRV_O_NO_BACKING;
    const std::string key = bdref_key;
    Ref<ZDict> options = zdict_extract_prefixed(parent_options, key + ".");
    const char* reference_text = zdict_get_string_opt(parent_options, bdref_key);
    const std::string reference = reference_text ? reference_text : "";
    const bool has_reference = reference_text != nullptr;

    std::string backing_filename;
    bool implicit_backing = false;
    if (has_reference || zdict_has_key(options.get(), "file.filename")) {
        // Named by the caller, not by the image.
    } else if (bs->backing_file.empty() && zdict_size(options.get()) == 0) {
        return 0;
    } else {
        implicit_backing = zdict_size(options.get()) == 0 && bs->auto_backing_file == bs->backing_file;
        LocalError err;
        backing_filename = bdrv_get_full_backing_filename(bs, err.out());
        if (err) {
            err.forward(errp);
            return -EINVAL;
        }
    }
    if (!bs->drv || !bs->drv->supports_backing) {
        error_set_msg(errp, "Driver doesn't support backing files");
        return -EINVAL;
    }
    // An image that names itself, or one above it in this chain, would be opened for ever.
    if (!backing_filename.empty() && backing_file_loops(bs, backing_filename)) {
        bs->open_flags |= BDRV_O_NO_BACKING;
        error_set_msg(errp, "Could not open backing file: Backing file '%s' is already open above it in the chain",
                      backing_filename.c_str());
        return -ELOOP;
    }
    const bool stored_format = !has_reference && !bs->backing_format.empty() && !zdict_has_key(options.get(), "driver");
    if (stored_format) {
        // The image is outside input: the format it names for its backing file may only say how to read that
        // file, never open a host directory, a device or a network peer in its place. The host file driver is
        // what an image over a plain file node stores, and reads the named file as raw would.
        const BlockDriver* backing_drv = bdrv_find_format(bs->backing_format.c_str());
        if (backing_drv && !backing_drv->is_format && strcmp(backing_drv->format_name, "file") != 0) {
            bs->open_flags |= BDRV_O_NO_BACKING;
            error_set_msg(errp, "Could not open backing file: Backing format '%s' is not an image format",
                          bs->backing_format.c_str());
            return -EINVAL;
        }
    }
    if (!backing_filename.empty() && !stored_backing_name_allowed(bs, options.get(), errp)) {
        bs->open_flags |= BDRV_O_NO_BACKING;
        return -EINVAL;
    }
    if (stored_format) {
        zdict_put_string(options.get(), "driver", bs->backing_format);
    }
    LocalError err;
    BlockNode* backing_hd = bdrv_open_inherit(backing_filename.empty() ? nullptr : backing_filename.c_str(),
                                              has_reference ? reference.c_str() : nullptr, std::move(options), 0, bs,
                                              &child_of_node, bdrv_backing_role(bs), err.out());
    if (!backing_hd) {
        bs->open_flags |= BDRV_O_NO_BACKING;
        error_set_msg(errp, "Could not open backing file: %s", err.message());
        return -EINVAL;
    }
    if (implicit_backing) {
        bdrv_refresh_filename(backing_hd);
        bs->auto_backing_file = backing_hd->filename;
    }
    const int ret = bdrv_set_backing_hd(bs, backing_hd, errp);
    bdrv_unref(backing_hd);
    if (ret == 0) {
        zdict_remove(parent_options, bdref_key);
    }
    return ret;
}

BlockNode* bdrv_backing_chain_next(BlockNode* bs) {
    BdrvChild* cow = bdrv_cow_child(bdrv_skip_filters(bs));
    return cow ? bdrv_skip_filters(cow->bs) : nullptr;
}

BlockNode* bdrv_find_backing_image(BlockNode* bs, const char* backing_file) {
    if (!bs || !bs->drv || !backing_file) {
        return nullptr;
    }
    const bool is_protocol = path_has_protocol(backing_file);
    bool refreshed = false;
    for (BlockNode* curr = bdrv_skip_filters(bs); curr && bdrv_cow_child(curr);) {
        BlockNode* next = bdrv_backing_chain_next(curr);
        if (bdrv_backing_overridden(curr)) {
            // The image's own name says nothing: compare with what is open.
            if (!refreshed) {
                bdrv_refresh_filename(next);
                refreshed = true;
            }
            if (next->filename == backing_file) {
                return next;
            }
        } else if (is_protocol || path_has_protocol(curr->backing_file.c_str())) {
            if (curr->backing_file == backing_file || bdrv_get_full_backing_filename(curr, nullptr) == backing_file) {
                return next;
            }
        } else {
            const std::string wanted = canonical_path(bdrv_make_absolute_filename(curr, backing_file, nullptr));
            const std::string have = canonical_path(bdrv_get_full_backing_filename(curr, nullptr));
            if (!wanted.empty() && !have.empty() && wanted == have) {
                return next;
            }
        }
        curr = next;
    }
    return nullptr;
}

BlockNode* bdrv_find_overlay(BlockNode* active, BlockNode* bs) {
    active = bdrv_skip_filters(active);
    bs = bs ? bdrv_skip_filters(bs) : nullptr;
    while (active) {
        BlockNode* next = bdrv_backing_chain_next(active);
        if (next == bs) {
            return active;
        }
        active = next;
    }
    return nullptr;
}

BlockNode* bdrv_find_base(BlockNode* bs) { return bdrv_find_overlay(bs, nullptr); }

int bdrv_change_backing_file(BlockNode* bs, const char* backing_file, const char* backing_fmt, bool require) {
    assert(zova_in_main_thread());
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // A format without a file, or a file without the format it needs.
    if (backing_fmt && !backing_file) {
        return -EINVAL;
    }
    if (require && backing_file && !backing_fmt) {
        return -EINVAL;
    }
    if (!drv->bdrv_change_backing_file) {
        return -ENOTSUP;
    }
    // The driver rewrites its image with requests, which need a coroutine.
    int ret = 0;
    bdrv_poll_co(bs, [&] { ret = drv->bdrv_change_backing_file(bs, backing_file, backing_fmt); });
    if (ret == 0) {
        bs->backing_file = std::string(backing_file ? backing_file : "").substr(0, BDRV_FILENAME_MAX);
        bs->auto_backing_file = bs->backing_file;
        bs->backing_format = std::string(backing_fmt ? backing_fmt : "").substr(0, BDRV_FORMAT_NAME_MAX);
    }
    return ret;
}

}  // namespace zova
