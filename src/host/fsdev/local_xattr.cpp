// Extended attributes of the local driver. The security model picks a table that decides, by the prefix of an
// attribute's name, whether it reaches the host as it is, renamed below "user.zedivo.", refused or hidden.

#include "host/fsdev/local_xattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <glib.h>

#include "base/util/format.h"
#include "base/util/unique_fd.h"

namespace zova {
namespace {

// Names under which the mapped model keeps ACLs on the host. Each is the guest's name with the 12
// characters of "user.zedivo." put in front, so skipping 12 characters gives the guest's name
// back. As named arrays with static storage they can serve as template arguments of MappedAcl,
// which a string literal cannot.
constexpr char MAP_ACL_ACCESS[] = "user.zedivo.system.posix_acl_access";
constexpr char MAP_ACL_DEFAULT[] = "user.zedivo.system.posix_acl_default";
constexpr char ACL_ACCESS[] = "system.posix_acl_access";
constexpr char ACL_DEFAULT[] = "system.posix_acl_default";

// The xattr calls take a path and no directory descriptor, so the descriptor is reached through
// procfs: descriptor 7 and "f" give "/proc/self/fd/7/f". The kernel resolves that to the directory
// already open, even if it has been renamed since. This needs /proc to be mounted.
std::string proc_name(int dirfd, const char* filename) { return string_printf("/proc/self/fd/%d/%s", dirfd, filename); }

/// Runs `call` on the directory of `path` and its last element; -1, with errno set, when the directory does not
/// open. Closing the directory keeps the call's errno.
template <class Call>
auto with_parent(FsContext* ctx, const char* path, Call call) -> decltype(call(0, "")) {
    // "a/b/c" splits into "a/b" and "c", and a bare "c" into "." and "c". Both strings are freed
    // on return, so `call` must not keep the filename, nor the descriptor, which closes then too.
    g_autofree char* dirpath = g_path_get_dirname(path);
    g_autofree char* filename = g_path_get_basename(path);
    const UniqueFd dirfd(local_opendir_nofollow(ctx, dirpath));
    if (!dirfd) {
        return -1;
    }
    return call(dirfd.get(), filename);
}

// The name reaches the host unchanged here and in the two helpers below; any renaming or refusal
// has to happen before the call.
ssize_t local_getxattr_nofollow(FsContext* ctx, const char* path, const char* name, void* value, size_t size) {
    return with_parent(ctx, path, [&](int dirfd, const char* filename) {
        return getxattrat_nofollow(dirfd, filename, name, value, size);
    });
}

ssize_t local_setxattr_nofollow(FsContext* ctx, const char* path, const char* name, void* value, size_t size,
                                int flags) {
    return with_parent(ctx, path, [&](int dirfd, const char* filename) {
        return ssize_t(setxattrat_nofollow(dirfd, filename, name, value, size, flags));
    });
}

ssize_t local_removexattr_nofollow(FsContext* ctx, const char* path, const char* name) {
    return with_parent(ctx, path,
                       [&](int dirfd, const char* filename) { return removexattrat_nofollow(dirfd, filename, name); });
}

/// Lists `text` with its NUL: the length, or -1 with ERANGE when it does not fit.
ssize_t list_name(const char* text, void* value, size_t size) {
    // The terminating NUL counts, since a list is a run of NUL-terminated names: "user.a" takes 7
    // bytes. A null `value` only asks for that length, whatever `size` says.
    const size_t len = strlen(text) + 1;
    if (!value) {
        return ssize_t(len);
    }
    if (size < len) {
        errno = ERANGE;
        return -1;
    }
    memcpy(value, text, len);
    return ssize_t(len);
}

// Passthrough: the guest's names are the host's.

ssize_t pt_getxattr(FsContext* ctx, const char* path, const char* name, void* value, size_t size) {
    return local_getxattr_nofollow(ctx, path, name, value, size);
}
// Listing functions touch no file: xattr_list has already read the name from the host, and they
// only decide what the guest sees of it.
ssize_t pt_listxattr(FsContext*, const char*, char* name, void* value, size_t size) {
    return list_name(name, value, size);
}
int pt_setxattr(FsContext* ctx, const char* path, const char* name, void* value, size_t size, int flags) {
    return int(local_setxattr_nofollow(ctx, path, name, value, size, flags));
}
int pt_removexattr(FsContext* ctx, const char* path, const char* name) {
    return int(local_removexattr_nofollow(ctx, path, name));
}

// Refused: ACLs under the none model.

ssize_t notsup_getxattr(FsContext*, const char*, const char*, void*, size_t) {
    errno = EOPNOTSUPP;
    return -1;
}
// Returning 0 adds nothing to the list and so hides the name. A -1 here would make xattr_list fail
// as a whole, losing the other names as well.
ssize_t notsup_listxattr(FsContext*, const char*, char*, void*, size_t) { return 0; }
int notsup_setxattr(FsContext*, const char*, const char*, void*, size_t, int) {
    errno = EOPNOTSUPP;
    return -1;
}
int notsup_removexattr(FsContext*, const char*, const char*) {
    errno = EOPNOTSUPP;
    return -1;
}

// Mapped user names: those of the stored credentials are the server's own.

bool is_zedivo_name(const char* name) { return !strncmp(name, "user.zedivo.", 12); }

// A reserved name reads as an attribute that does not exist, while setting or removing it below
// gives EACCES. The ACLs stored under this prefix are reached by their "system." names, through
// MappedAcl.
ssize_t mp_user_getxattr(FsContext* ctx, const char* path, const char* name, void* value, size_t size) {
    if (is_zedivo_name(name)) {
        errno = ENODATA;
        return -1;
    }
    return local_getxattr_nofollow(ctx, path, name, value, size);
}

ssize_t mp_user_listxattr(FsContext*, const char*, char* name, void* value, size_t size) {
    // A stored ACL carries a "user." name on the host, so it is this function that meets it in a
    // listing. The test has to come before the one for reserved names, which would hide it.
    // "user.zedivo.system.posix_acl_access" is listed from its 13th character on, as
    // "system.posix_acl_access".
    if (!strncmp(name, "user.zedivo.system.posix_acl_", 29)) {
        return list_name(name + 12, value, size);
    }
    if (is_zedivo_name(name)) {
        return 0;
    }
    return list_name(name, value, size);
}

int mp_user_setxattr(FsContext* ctx, const char* path, const char* name, void* value, size_t size, int flags) {
    if (is_zedivo_name(name)) {
        errno = EACCES;
        return -1;
    }
    return int(local_setxattr_nofollow(ctx, path, name, value, size, flags));
}

int mp_user_removexattr(FsContext* ctx, const char* path, const char* name) {
    if (is_zedivo_name(name)) {
        errno = EACCES;
        return -1;
    }
    return int(local_removexattr_nofollow(ctx, path, name));
}

// Mapped ACLs, kept under "user.zedivo." names.

template <const char* Host, const char* Guest>
struct MappedAcl {
    static ssize_t get(FsContext* ctx, const char* path, const char*, void* value, size_t size) {
        return local_getxattr_nofollow(ctx, path, Host, value, size);
    }
    static ssize_t list(FsContext*, const char*, char*, void* value, size_t size) {
        return list_name(Guest, value, size);
    }
    static int set(FsContext* ctx, const char* path, const char*, void* value, size_t size, int flags) {
        return int(local_setxattr_nofollow(ctx, path, Host, value, size, flags));
    }
    static int remove(FsContext* ctx, const char* path, const char*) {
        const ssize_t ret = local_removexattr_nofollow(ctx, path, Host);
        // Only ENODATA is turned into success; other errors, such as a parent directory that does
        // not open, still reach the caller.
        if (ret == -1 && errno == ENODATA) {
            // Removing an ACL that is not there succeeds.
            errno = 0;
            return 0;
        }
        return int(ret);
    }
};

using MappedAccess = MappedAcl<MAP_ACL_ACCESS, ACL_ACCESS>;
using MappedDefault = MappedAcl<MAP_ACL_DEFAULT, ACL_DEFAULT>;

// The first field is the prefix that get_xattr_operations compares with an attribute's name; the
// rest are the get, list, set and remove handlers, in that order.
constexpr XattrOperations passthrough_user_xattr{"user.", pt_getxattr, pt_listxattr, pt_setxattr, pt_removexattr};
constexpr XattrOperations passthrough_acl_xattr{"system.posix_acl_", pt_getxattr, pt_listxattr, pt_setxattr,
                                                pt_removexattr};
constexpr XattrOperations none_acl_xattr{"system.posix_acl_", notsup_getxattr, notsup_listxattr, notsup_setxattr,
                                         notsup_removexattr};
constexpr XattrOperations mapped_user_xattr{"user.", mp_user_getxattr, mp_user_listxattr, mp_user_setxattr,
                                            mp_user_removexattr};
constexpr XattrOperations mapped_pacl_xattr{ACL_ACCESS, MappedAccess::get, MappedAccess::list, MappedAccess::set,
                                            MappedAccess::remove};
constexpr XattrOperations mapped_dacl_xattr{ACL_DEFAULT, MappedDefault::get, MappedDefault::list, MappedDefault::set,
                                            MappedDefault::remove};

// The first entry whose prefix starts `name` wins. With no match the result is null:
// "security.capability" matches no entry of the three tables below, so xattr_get, xattr_set and
// xattr_remove refuse it and xattr_list leaves it out.
const XattrOperations* get_xattr_operations(const XattrOperations* const* h, const char* name) {
    for (; *h; h++) {
        if (!strncmp(name, (*h)->name, strlen((*h)->name))) {
            return *h;
        }
    }
    return nullptr;
}

}  // namespace

// The closing nullptr is what ends the search in get_xattr_operations, so it must stay last in
// each table.
const XattrOperations* const mapped_xattr_ops[] = {&mapped_user_xattr, &mapped_pacl_xattr, &mapped_dacl_xattr, nullptr};
const XattrOperations* const passthrough_xattr_ops[] = {&passthrough_user_xattr, &passthrough_acl_xattr, nullptr};
// User attributes behave as in passthrough; only the ACL entry differs.
const XattrOperations* const none_xattr_ops[] = {&passthrough_user_xattr, &none_acl_xattr, nullptr};

ssize_t xattr_get(FsContext* ctx, const char* path, const char* name, void* value, size_t size) {
    const XattrOperations* xops = get_xattr_operations(ctx->xattr_ops, name);
    if (!xops) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return xops->getxattr(ctx, path, name, value, size);
}

// With a null `value` it returns the bytes needed, otherwise it fills the buffer and returns the
// bytes used. If the host lists "user.a" and "user.zedivo.x", the mapped table yields 7: the first
// name with its NUL, and 0 for the hidden one.
ssize_t xattr_list(FsContext* ctx, const char* path, void* value, size_t vsize) {
    return with_parent(ctx, path, [&](int dirfd, const char* filename) -> ssize_t {
        // The first call only measures. A negative result is passed on with its errno, and 0 means
        // there are no attributes.
        ssize_t xattr_len = listxattrat_nofollow(dirfd, filename, nullptr, 0);
        if (xattr_len <= 0) {
            return xattr_len;
        }
        std::vector<char> orig_list(static_cast<size_t>(xattr_len));
        // The list may change between the two calls. If it grew past the buffer, this call fails;
        // if it shrank, the new length bounds the loop below, so the unused tail is not read as
        // names.
        xattr_len = listxattrat_nofollow(dirfd, filename, orig_list.data(), orig_list.size());
        if (xattr_len < 0) {
            return -1;
        }
        // Each name the host lists goes through the operations of its prefix, which rename or hide it.
        size_t size = 0;
        char* pos = static_cast<char*>(value);
        const char* end = orig_list.data() + xattr_len;
        for (char* name = orig_list.data(); name < end; name += strlen(name) + 1) {
            const XattrOperations* xops = get_xattr_operations(ctx->xattr_ops, name);
            if (!xops) {
                continue;
            }
            // Size queries are handled apart because `pos` is null then and must not be advanced.
            if (!value) {
                size += size_t(xops->listxattr(ctx, path, name, nullptr, 0));
                continue;
            }
            // `vsize` is the room left, not the full buffer. A handler never places more than it
            // is given, so the subtraction below cannot wrap; a name that does not fit ends the
            // listing with ERANGE.
            const ssize_t placed = xops->listxattr(ctx, path, name, pos, vsize);
            if (placed < 0) {
                return -1;
            }
            pos += placed;
            vsize -= size_t(placed);
            size += size_t(placed);
        }
        return ssize_t(size);
    });
}

int xattr_set(FsContext* ctx, const char* path, const char* name, void* value, size_t size, int flags) {
    const XattrOperations* xops = get_xattr_operations(ctx->xattr_ops, name);
    if (!xops) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return xops->setxattr(ctx, path, name, value, size, flags);
}

int xattr_remove(FsContext* ctx, const char* path, const char* name) {
    const XattrOperations* xops = get_xattr_operations(ctx->xattr_ops, name);
    if (!xops) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return xops->removexattr(ctx, path, name);
}

// The l-variants of the calls, here and in the three functions below, act on a symbolic link
// itself when `filename` is one, instead of following it.
ssize_t getxattrat_nofollow(int dirfd, const char* filename, const char* name, void* value, size_t size) {
    return ssize_t(int(lgetxattr(proc_name(dirfd, filename).c_str(), name, value, size)));
}

ssize_t listxattrat_nofollow(int dirfd, const char* filename, char* list, size_t size) {
    return ssize_t(int(llistxattr(proc_name(dirfd, filename).c_str(), list, size)));
}

int setxattrat_nofollow(int dirfd, const char* filename, const char* name, const void* value, size_t size, int flags) {
    return lsetxattr(proc_name(dirfd, filename).c_str(), name, value, size, flags);
}

ssize_t removexattrat_nofollow(int dirfd, const char* filename, const char* name) {
    return ssize_t(lremovexattr(proc_name(dirfd, filename).c_str(), name));
}

// mknodat takes a directory descriptor itself, so no path through /proc is needed here.
int mknodat_compat(int dirfd, const char* filename, mode_t mode, dev_t dev) {
    return mknodat(dirfd, filename, mode, dev);
}

}  // namespace zova
