// The 9P2000.L requests that make, link, rename and remove directory entries, and the renaming of a fid that
// keeps every fid below it on the same object.

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib.h>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "hw/9pfs/9p.h"
#include "hw/9pfs/coth.h"
#include "hw/9pfs/handlers.h"
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

// Carries out directory changes for the guest in two layers: a handler unmarshals the message and
// passes the arguments to a request function, whose result goes to pdu_complete as a reply length
// or a negative errno. Mkdir, mknod and symlink share one template that checks the name, holds the
// directory's fid, makes the entry and marshals its qid. Renames work on state shared by the whole
// connection, the paths stored in its fids, so they run under the path write lock. Where the
// export works by path names, their order is fixed: check that the longer paths fit, rename on the
// host, then rewrite the fids.
constexpr uint32_t P9_DOTL_AT_REMOVEDIR = 0x200;

ZOVA_TRACE_EVENT(v9fs_mkdir, "tag %u id %u fid %d name %s mode %d gid %u");
ZOVA_TRACE_EVENT(v9fs_mkdir_return, "tag %u id %u qid={type %d version %d path %lu} err %d");
ZOVA_TRACE_EVENT(v9fs_mknod, "tag %d id %d fid %d mode %d major %d minor %d");
ZOVA_TRACE_EVENT(v9fs_mknod_return, "tag %u id %u qid={type %d version %d path %lu}");
ZOVA_TRACE_EVENT(v9fs_symlink, "tag %d id %d fid %d name %s symname %s gid %u");
ZOVA_TRACE_EVENT(v9fs_symlink_return, "tag %u id %u qid={type %d version %d path %lu}");
ZOVA_TRACE_EVENT(v9fs_link, "tag %d id %d dfid %d oldfid %d name %s");

}  // namespace

// Tells whether the fids could take their new paths, and changes nothing, so it can run before the
// host is touched. Returns 0, -ENAMETOOLONG when one path would grow too long, or -ENOSPC when all
// of them together would.
int v9fs_renamed_paths_check(V9fsState* s, V9fsPath* old_path, V9fsPath* new_path) {
    const size_t old_len = strlen(old_path->data), new_len = strlen(new_path->data);
    // A name that does not grow cannot break either limit. Returning here also keeps the unsigned
    // new_len - old_len below from wrapping.
    if (new_len <= old_len) {
        return 0;
    }
    uint64_t moved = 0;
    for (auto& [number, tfidp] : s->fids) {
        if (!v9fs_path_is_ancestor(old_path, &tfidp->path)) {
            continue;
        }
        // The limit is the largest value of a 16-bit length. Renaming a/b to a/long adds 3 bytes
        // to each path under a/b, however deep it lies.
        if (tfidp->path.size + (new_len - old_len) > UINT16_MAX) {
            return -ENAMETOOLONG;
        }
        // The loop counts the fids first, because the connection's limit applies to their sum:
        // four fids growing by 3 bytes ask for 12.
        moved++;
    }
    // Each fid that follows grows by as much: together they must stay within the connection's bytes of fid paths.
    return v9fs_fid_path_fits(s, 0, moved * (new_len - old_len)) ? 0 : -ENOSPC;
}

// Swaps the old prefix for the new one in each fid on or below the renamed entry: from a/b to x, a
// fid at a/b/c moves to x/c. It returns no error, so v9fs_renamed_paths_check has to pass
// beforehand. old_path must not be the path inside a fid, since the loop rewrites those while
// still comparing with it.
void v9fs_fix_fid_paths(V9fsState* s, V9fsPath* old_path, V9fsPath* new_path) {
    for (auto& [number, tfidp] : s->fids) {
        if (v9fs_path_is_ancestor(old_path, &tfidp->path)) {
            ScopedV9fsPath moved;
            v9fs_path_copy(moved.get(), &tfidp->path);
            v9fs_path_replace_prefix(moved.get(), new_path, strlen(old_path->data));
            // The new path is built in a scratch copy and handed over whole, so the fid's own path
            // is not edited in place.
            v9fs_fid_set_path(s, tfidp, moved.get());
        }
    }
}

// ---- the namespace ----

namespace {

/// Replies the qid of a new entry: the reply's length, or the error.
ssize_t reply_new_qid(V9fsPDU* pdu, const struct stat* stbuf, V9fsQID* qid) {
    const ssize_t err = qid_from_stat(pdu, stbuf, qid);
    if (err < 0) {
        return err;
    }
    // The body starts after the 7-byte header of size, type and tag. A qid takes 13 bytes on the
    // wire, so a full reply is 20 bytes long.
    const ssize_t len = pdu_marshal(pdu, 7, "Q", qid);
    return len < 0 ? len : len + 7;
}

/// A request that makes an entry `name` in the directory of `fid` and replies its qid: `make(fid, stbuf)` makes
/// it, and `trace(qid, len)` tells of the reply. A fid that is not there is `no_fid`.
template <class Make, class Trace>
ssize_t new_entry_request(V9fsPDU* pdu, uint32_t fid, V9fsString* name, int no_fid, Make make, Trace trace) {
    // The name is checked before the fid is looked up, so a bad name decides the error even when
    // the fid is unknown too.
    const ssize_t err = check_new_name(name);
    if (err < 0) {
        return err;
    }
    // The reference lasts until return, which keeps the directory's fid alive while make runs its
    // host call.
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return no_fid;
    }
    struct stat stbuf;
    const int made = make(fidp.get(), &stbuf);
    if (made < 0) {
        return made;
    }
    V9fsQID qid;
    const ssize_t len = reply_new_qid(pdu, &stbuf, &qid);
    if (len >= 0) {
        trace(qid, len);
    }
    return len;
}

// The new directory's owner is the uid of the parent's fid, while the group comes from the request
// itself.
ssize_t mkdir_request(V9fsPDU* pdu, uint32_t fid, V9fsString* name, uint32_t mode, uint32_t gid) {
    return new_entry_request(
        pdu, fid, name, -ENOENT,
        [&](V9fsFidState* dir, struct stat* stbuf) {
            return v9fs_co_mkdir(pdu, dir, name, mode, dir->uid, gid, stbuf);
        },
        [&](const V9fsQID& qid, ssize_t len) {
            trace_v9fs_mkdir_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path, int(len));
        });
}

// Works as mkdir_request does, with the two device numbers joined by makedev into the single dev_t
// that the host call takes.
ssize_t mknod_request(V9fsPDU* pdu, uint32_t fid, V9fsString* name, uint32_t mode, uint32_t major, uint32_t minor,
                      uint32_t gid) {
    return new_entry_request(
        pdu, fid, name, -ENOENT,
        [&](V9fsFidState* dir, struct stat* stbuf) {
            return v9fs_co_mknod(pdu, dir, name, dir->uid, gid, makedev(major, minor), mode, stbuf);
        },
        [&](const V9fsQID& qid, ssize_t) {
            trace_v9fs_mknod_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path);
        });
}

// Here an unknown directory fid gives -EINVAL, where mkdir and mknod give -ENOENT. The name check
// covers the link's own name; symname is the target's text and is passed on as it came.
ssize_t symlink_request(V9fsPDU* pdu, uint32_t dfid, V9fsString* name, V9fsString* symname, uint32_t gid) {
    return new_entry_request(
        pdu, dfid, name, -EINVAL,
        [&](V9fsFidState* dir, struct stat* stbuf) {
            return v9fs_co_symlink(pdu, dir, name, symname->data, gid, stbuf);
        },
        [&](const V9fsQID& qid, ssize_t) {
            trace_v9fs_symlink_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path);
        });
}

// Needs two fids at once, the directory and the existing file, and holds both until the link is
// made. It does not use new_entry_request because its reply carries no qid.
ssize_t link_request(V9fsPDU* pdu, uint32_t dfid, uint32_t oldfid, V9fsString* name) {
    const ssize_t err = check_new_name(name);
    if (err < 0) {
        return err;
    }
    const FidRef dfidp(pdu, get_fid(pdu, dfid));
    if (!dfidp) {
        return -ENOENT;
    }
    const FidRef oldfidp(pdu, get_fid(pdu, oldfid));
    if (!oldfidp) {
        return -ENOENT;
    }
    const int linked = v9fs_co_link(pdu, oldfidp.get(), dfidp.get(), name);
    // A reply with no body is just the header, hence 7.
    return linked ? linked : 7;
}

ssize_t rename_request(V9fsPDU* pdu, uint32_t fid, uint32_t newdirfid, V9fsString* name) {
    V9fsState* s = pdu->s;
    const ssize_t err = check_rename_name(name);
    if (err < 0) {
        return err;
    }
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -ENOENT;
    }
    // A fid that is already open as a file, a directory or anything else cannot be renamed through
    // this request.
    if (fidp->fid_type != P9_FID_NONE) {
        return -EINVAL;
    }
    // A driver of node handles has no paths to rewrite.
    if (!(s->ctx.export_flags & FS_EXPORT_PATHNAMES)) {
        return -EOPNOTSUPP;
    }
    // Held over both the host rename and the rewriting of the fids, so that another holder of this
    // lock cannot find the entry under its new name and the fids still on the old one.
    const PathWriteLockGuard lock(s);
    const int renamed = v9fs_rename_fid(pdu, fidp.get(), newdirfid, name);
    return renamed ? renamed : 7;
}

/// Runs under the rename lock, and drops its fids before the lock goes.
ssize_t renameat_locked(V9fsPDU* pdu, uint32_t olddirfid, V9fsString* old_name, uint32_t newdirfid,
                        V9fsString* new_name) {
    V9fsState* s = pdu->s;
    const FidRef olddirfidp(pdu, get_fid(pdu, olddirfid));
    if (!olddirfidp) {
        return -ENOENT;
    }
    V9fsFidState* newdir = nullptr;
    // P9_NOFID as the new directory means a rename within the old one.
    if (newdirfid != P9_NOFID) {
        newdir = get_fid(pdu, newdirfid);
        if (!newdir) {
            return -ENOENT;
        }
    } else {
        // The same directory, under a reference of its own.
        olddirfidp->ref++;
        newdir = olddirfidp.get();
    }
    // Both FidRefs drop a reference at return. The extra count taken in the same-directory case
    // pays for this one; without it the single reference from get_fid would be dropped twice.
    const FidRef newdirfidp(pdu, newdir);
    ScopedV9fsPath oldpath, newpath;
    int err = 0;
    // Without path names both paths stay empty, and the rename goes by directory and name alone
    // with no fid to rewrite. That is why this request works for such drivers while rename_request
    // refuses them.
    if (s->ctx.export_flags & FS_EXPORT_PATHNAMES) {
        // Named first, so that a rename whose fids could not follow it is refused before it is made.
        err = v9fs_co_name_to_path(pdu, &olddirfidp->path, old_name->data, oldpath.get());
        if (!err) {
            err = v9fs_co_name_to_path(pdu, &newdirfidp->path, new_name->data, newpath.get());
        }
        if (!err) {
            err = v9fs_renamed_paths_check(s, oldpath.get(), newpath.get());
        }
    }
    if (!err) {
        err = v9fs_co_renameat(pdu, &olddirfidp->path, old_name, &newdirfidp->path, new_name);
    }
    if (err < 0) {
        return err;
    }
    // Tests the same flag as above, because oldpath and newpath were filled under that condition.
    if (!err && (s->ctx.export_flags & FS_EXPORT_PATHNAMES)) {
        v9fs_fix_fid_paths(s, oldpath.get(), newpath.get());
    }
    return 7;
}

ssize_t renameat_request(V9fsPDU* pdu, uint32_t olddirfid, V9fsString* old_name, uint32_t newdirfid,
                         V9fsString* new_name) {
    ssize_t err = check_rename_name(old_name);
    if (err == 0) {
        err = check_rename_name(new_name);
    }
    if (err < 0) {
        return err;
    }
    // Both names are checked before the lock is taken, so a bad one is turned away without
    // waiting. The fids are looked up inside it.
    const PathWriteLockGuard lock(pdu->s);
    return renameat_locked(pdu, olddirfid, old_name, newdirfid, new_name);
}

ssize_t unlinkat_request(V9fsPDU* pdu, uint32_t dfid, V9fsString* name, uint32_t flags) {
    // The error depends on the name: an illegal one is reported as not found, while "." and ".."
    // get the errors that rmdir gives for them on Linux.
    if (name_is_illegal(name->data)) {
        return -ENOENT;
    }
    if (!strcmp(".", name->data)) {
        return -EINVAL;
    }
    if (!strcmp("..", name->data)) {
        return -ENOTEMPTY;
    }
    // Any bit besides the remove-directory one is refused, so flags of 0x201 give -EINVAL.
    if (flags & ~P9_DOTL_AT_REMOVEDIR) {
        return -EINVAL;
    }
    const FidRef dfidp(pdu, get_fid(pdu, dfid));
    if (!dfidp) {
        return -EINVAL;
    }
    ScopedV9fsPath path;
    int err = v9fs_co_name_to_path(pdu, &dfidp->path, name->data, path.get());
    if (err < 0) {
        return err;
    }
    // Its fids keep their descriptors: an unlinked file cannot be opened again.
    err = v9fs_pin_fids_of_path(pdu, path.get());
    // A failure to pin stops the request while the entry is still in place.
    if (err < 0) {
        return err;
    }
    // The protocol's flag is translated, not passed through, since the host's AT_REMOVEDIR is a
    // constant of its own.
    err = v9fs_co_unlinkat(pdu, &dfidp->path, name, flags & P9_DOTL_AT_REMOVEDIR ? AT_REMOVEDIR : 0);
    return err ? err : 7;
}

}  // namespace

// The format letters follow the order of the fields on the wire, d for 32 bits and s for a string,
// and the pointers must keep to that order. A message that does not unmarshal skips the request,
// and its error still reaches pdu_complete, which is called once on either path.
void v9fs_mkdir(V9fsPDU* pdu) {
    uint32_t fid, mode, gid;
    ScopedV9fsString name;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsdd", &fid, name.get(), &mode, &gid);
    if (err >= 0) {
        trace_v9fs_mkdir(pdu->tag, pdu->id, int(fid), name.str.data, int(mode), gid);
        err = mkdir_request(pdu, fid, name.get(), mode, gid);
    }
    pdu_complete(pdu, err);
}

void v9fs_mknod(V9fsPDU* pdu) {
    uint32_t fid, mode, major, minor, gid;
    ScopedV9fsString name;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsdddd", &fid, name.get(), &mode, &major, &minor, &gid);
    if (err >= 0) {
        trace_v9fs_mknod(pdu->tag, pdu->id, int(fid), int(mode), int(major), int(minor));
        err = mknod_request(pdu, fid, name.get(), mode, major, minor, gid);
    }
    pdu_complete(pdu, err);
}

// The link's name comes before its target on the wire, and both strings are released when the
// handler returns.
void v9fs_symlink(V9fsPDU* pdu) {
    uint32_t dfid, gid;
    ScopedV9fsString name, symname;
    ssize_t err = pdu_unmarshal(pdu, 7, "dssd", &dfid, name.get(), symname.get(), &gid);
    if (err >= 0) {
        trace_v9fs_symlink(pdu->tag, pdu->id, int(dfid), name.str.data, symname.str.data, gid);
        err = symlink_request(pdu, dfid, name.get(), symname.get(), gid);
    }
    pdu_complete(pdu, err);
}

// The directory's fid comes first in the message, though v9fs_co_link takes the existing file
// first.
void v9fs_link(V9fsPDU* pdu) {
    uint32_t dfid, oldfid;
    ScopedV9fsString name;
    ssize_t err = pdu_unmarshal(pdu, 7, "dds", &dfid, &oldfid, name.get());
    if (err >= 0) {
        trace_v9fs_link(pdu->tag, pdu->id, int(dfid), int(oldfid), name.str.data);
        err = link_request(pdu, dfid, oldfid, name.get());
    }
    pdu_complete(pdu, err);
}

void v9fs_rename(V9fsPDU* pdu) {
    uint32_t fid, newdirfid;
    ScopedV9fsString name;
    ssize_t err = pdu_unmarshal(pdu, 7, "dds", &fid, &newdirfid, name.get());
    if (err >= 0) {
        err = rename_request(pdu, fid, newdirfid, name.get());
    }
    pdu_complete(pdu, err);
}

void v9fs_renameat(V9fsPDU* pdu) {
    uint32_t olddirfid, newdirfid;
    ScopedV9fsString old_name, new_name;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsds", &olddirfid, old_name.get(), &newdirfid, new_name.get());
    if (err >= 0) {
        err = renameat_request(pdu, olddirfid, old_name.get(), newdirfid, new_name.get());
    }
    pdu_complete(pdu, err);
}

void v9fs_unlinkat(V9fsPDU* pdu) {
    uint32_t dfid, flags;
    ScopedV9fsString name;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsd", &dfid, name.get(), &flags);
    if (err >= 0) {
        err = unlinkat_request(pdu, dfid, name.get(), flags);
    }
    pdu_complete(pdu, err);
}

// Renames the entry of fidp into the directory of newdirfid, or within its own directory for
// P9_NOFID. rename_request calls it with the path write lock held, and another caller needs the
// same, since it reads and rewrites the paths of all fids.
int v9fs_rename_fid(V9fsPDU* pdu, V9fsFidState* fidp, uint32_t newdirfid, V9fsString* name) {
    V9fsState* s = pdu->s;
    ScopedV9fsPath new_path;
    int err = 0;
    // The new directory's fid, when one is named, is held until the fids have followed the rename.
    const FidRef dirfidp(pdu, newdirfid != P9_NOFID ? get_fid(pdu, newdirfid) : nullptr);
    if (newdirfid != P9_NOFID) {
        if (!dirfidp) {
            return -ENOENT;
        }
        if (fidp->fid_type != P9_FID_NONE) {
            return -EINVAL;
        }
        err = v9fs_co_name_to_path(pdu, &dirfidp->path, name->data, new_path.get());
    } else {
        // The entry's own directory, from its path.
        ScopedV9fsPath dir_path;
        // Cuts the path at its last slash: for a/b/c the slash is at offset 3, so the directory is
        // a/b. A path with no slash lies directly in the export's root, written as ".".
        const char* slash = strrchr(fidp->path.data, '/');
        if (slash) {
            v9fs_path_sprintf(dir_path.get(), "%.*s", int(slash - fidp->path.data), fidp->path.data);
        } else {
            v9fs_path_sprintf(dir_path.get(), ".");
        }
        err = v9fs_co_name_to_path(pdu, dir_path.get(), name->data, new_path.get());
    }
    if (err < 0) {
        return err;
    }
    // This must come before the host rename, as a refusal afterwards would leave fids naming an
    // entry that has moved.
    if (const int checked = v9fs_renamed_paths_check(s, &fidp->path, new_path.get()); checked < 0) {
        return checked;
    }
    err = v9fs_co_rename(pdu, &fidp->path, new_path.get());
    if (err < 0) {
        return err;
    }
    // Every fid on the renamed entry or below it, this one included, follows it.
    ScopedV9fsPath old_path;
    // A copy is needed because the loop rewrites fidp->path as well. Compared with that path
    // directly, the fids visited after this one would no longer match the old name.
    v9fs_path_copy(old_path.get(), &fidp->path);
    v9fs_fix_fid_paths(s, old_path.get(), new_path.get());
    return err;
}

}  // namespace zova
