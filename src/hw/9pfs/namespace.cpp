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

constexpr uint32_t P9_DOTL_AT_REMOVEDIR = 0x200;

ZOVA_TRACE_EVENT(v9fs_mkdir, "tag %u id %u fid %d name %s mode %d gid %u");
ZOVA_TRACE_EVENT(v9fs_mkdir_return, "tag %u id %u qid={type %d version %d path %lu} err %d");
ZOVA_TRACE_EVENT(v9fs_mknod, "tag %d id %d fid %d mode %d major %d minor %d");
ZOVA_TRACE_EVENT(v9fs_mknod_return, "tag %u id %u qid={type %d version %d path %lu}");
ZOVA_TRACE_EVENT(v9fs_symlink, "tag %d id %d fid %d name %s symname %s gid %u");
ZOVA_TRACE_EVENT(v9fs_symlink_return, "tag %u id %u qid={type %d version %d path %lu}");
ZOVA_TRACE_EVENT(v9fs_link, "tag %d id %d dfid %d oldfid %d name %s");

}  // namespace

/// Rewrites every fid below `old_path` to lie below `new_path`.
bool v9fs_renamed_paths_fit(V9fsState* s, V9fsPath* old_path, V9fsPath* new_path) {
    const size_t old_len = strlen(old_path->data), new_len = strlen(new_path->data);
    if (new_len <= old_len) {
        return true;
    }
    for (auto& [number, tfidp] : s->fids) {
        if (v9fs_path_is_ancestor(old_path, &tfidp->path) && tfidp->path.size + (new_len - old_len) > UINT16_MAX) {
            return false;
        }
    }
    return true;
}

void v9fs_fix_fid_paths(V9fsState* s, V9fsPath* old_path, V9fsPath* new_path) {
    for (auto& [number, tfidp] : s->fids) {
        if (v9fs_path_is_ancestor(old_path, &tfidp->path)) {
            v9fs_path_replace_prefix(&tfidp->path, new_path, strlen(old_path->data));
        }
    }
}

// ---- the namespace ----

void v9fs_mkdir(V9fsPDU* pdu) {
    uint32_t fid, mode, gid;
    V9fsString name;
    V9fsQID qid;
    struct stat stbuf;
    V9fsFidState* fidp = nullptr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsdd", &fid, &name, &mode, &gid);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_mkdir(pdu->tag, pdu->id, int(fid), name.data, int(mode), gid);
    err = check_new_name(&name);
    if (err < 0) {
        goto out_nofid;
    }
    fidp = get_fid(pdu, fid);
    if (!fidp) {
        err = -ENOENT;
        goto out_nofid;
    }
    err = v9fs_co_mkdir(pdu, fidp, &name, mode, fidp->uid, gid, &stbuf);
    if (err < 0) {
        goto out;
    }
    err = qid_from_stat(pdu, &stbuf, &qid);
    if (err < 0) {
        goto out;
    }
    err = pdu_marshal(pdu, 7, "Q", &qid);
    if (err < 0) {
        goto out;
    }
    err += 7;
    trace_v9fs_mkdir_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path, int(err));
out:
    put_fid(pdu, fidp);
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
}

void v9fs_mknod(V9fsPDU* pdu) {
    uint32_t fid, mode, major, minor, gid;
    V9fsString name;
    V9fsQID qid;
    struct stat stbuf;
    V9fsFidState* fidp = nullptr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsdddd", &fid, &name, &mode, &major, &minor, &gid);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_mknod(pdu->tag, pdu->id, int(fid), int(mode), int(major), int(minor));
    err = check_new_name(&name);
    if (err < 0) {
        goto out_nofid;
    }
    fidp = get_fid(pdu, fid);
    if (!fidp) {
        err = -ENOENT;
        goto out_nofid;
    }
    err = v9fs_co_mknod(pdu, fidp, &name, fidp->uid, gid, makedev(major, minor), mode, &stbuf);
    if (err < 0) {
        goto out;
    }
    err = qid_from_stat(pdu, &stbuf, &qid);
    if (err < 0) {
        goto out;
    }
    err = pdu_marshal(pdu, 7, "Q", &qid);
    if (err < 0) {
        goto out;
    }
    err += 7;
    trace_v9fs_mknod_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path);
out:
    put_fid(pdu, fidp);
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
}

void v9fs_symlink(V9fsPDU* pdu) {
    uint32_t dfid, gid;
    V9fsString name, symname;
    V9fsQID qid;
    struct stat stbuf;
    V9fsFidState* dfidp = nullptr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dssd", &dfid, &name, &symname, &gid);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_symlink(pdu->tag, pdu->id, int(dfid), name.data, symname.data, gid);
    err = check_new_name(&name);
    if (err < 0) {
        goto out_nofid;
    }
    dfidp = get_fid(pdu, dfid);
    if (!dfidp) {
        err = -EINVAL;
        goto out_nofid;
    }
    err = v9fs_co_symlink(pdu, dfidp, &name, symname.data, gid, &stbuf);
    if (err < 0) {
        goto out;
    }
    err = qid_from_stat(pdu, &stbuf, &qid);
    if (err < 0) {
        goto out;
    }
    err = pdu_marshal(pdu, 7, "Q", &qid);
    if (err < 0) {
        goto out;
    }
    err += 7;
    trace_v9fs_symlink_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path);
out:
    put_fid(pdu, dfidp);
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
    v9fs_string_free(&symname);
}

void v9fs_link(V9fsPDU* pdu) {
    uint32_t dfid, oldfid;
    V9fsString name;
    V9fsFidState* dfidp = nullptr;
    V9fsFidState* oldfidp = nullptr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dds", &dfid, &oldfid, &name);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_link(pdu->tag, pdu->id, int(dfid), int(oldfid), name.data);
    err = check_new_name(&name);
    if (err < 0) {
        goto out_nofid;
    }
    dfidp = get_fid(pdu, dfid);
    if (!dfidp) {
        err = -ENOENT;
        goto out_nofid;
    }
    oldfidp = get_fid(pdu, oldfid);
    if (!oldfidp) {
        err = -ENOENT;
        goto out;
    }
    err = v9fs_co_link(pdu, oldfidp, dfidp, &name);
    if (!err) {
        err = 7;
    }
    put_fid(pdu, oldfidp);
out:
    put_fid(pdu, dfidp);
out_nofid:
    v9fs_string_free(&name);
    pdu_complete(pdu, err);
}

void v9fs_rename(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid, newdirfid;
    V9fsString name;
    V9fsFidState* fidp = nullptr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dds", &fid, &newdirfid, &name);
    if (err < 0) {
        goto out_nofid;
    }
    err = check_rename_name(&name);
    if (err < 0) {
        goto out_nofid;
    }
    fidp = get_fid(pdu, fid);
    if (!fidp) {
        err = -ENOENT;
        goto out_nofid;
    }
    if (fidp->fid_type != P9_FID_NONE) {
        err = -EINVAL;
        goto out;
    }
    // A driver of node handles has no paths to rewrite.
    if (!(s->ctx.export_flags & FS_EXPORT_PATHNAMES)) {
        err = -EOPNOTSUPP;
        goto out;
    }
    v9fs_path_write_lock(s);
    err = v9fs_rename_fid(pdu, fidp, newdirfid, &name);
    v9fs_path_unlock(s);
    if (!err) {
        err = 7;
    }
out:
    put_fid(pdu, fidp);
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
}

void v9fs_renameat(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t olddirfid, newdirfid;
    V9fsString old_name, new_name;
    V9fsFidState* olddirfidp = nullptr;
    V9fsFidState* newdirfidp = nullptr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsds", &olddirfid, &old_name, &newdirfid, &new_name);
    if (err < 0) {
        goto out_err;
    }
    err = check_rename_name(&old_name);
    if (err == 0) {
        err = check_rename_name(&new_name);
    }
    if (err < 0) {
        goto out_err;
    }
    v9fs_path_write_lock(s);
    olddirfidp = get_fid(pdu, olddirfid);
    if (!olddirfidp) {
        err = -ENOENT;
        goto out;
    }
    if (newdirfid != P9_NOFID) {
        newdirfidp = get_fid(pdu, newdirfid);
        if (!newdirfidp) {
            err = -ENOENT;
            goto out;
        }
    } else {
        olddirfidp->ref++;
        newdirfidp = olddirfidp;
    }
    {
        V9fsPath oldpath, newpath;
        v9fs_path_init(&oldpath);
        v9fs_path_init(&newpath);
        if (s->ctx.export_flags & FS_EXPORT_PATHNAMES) {
            // Named first, so that a rename whose fids could not follow it is refused before it is made.
            err = v9fs_co_name_to_path(pdu, &olddirfidp->path, old_name.data, &oldpath);
            if (!err) {
                err = v9fs_co_name_to_path(pdu, &newdirfidp->path, new_name.data, &newpath);
            }
            if (!err && !v9fs_renamed_paths_fit(s, &oldpath, &newpath)) {
                err = -ENAMETOOLONG;
            }
        }
        if (!err) {
            err = v9fs_co_renameat(pdu, &olddirfidp->path, &old_name, &newdirfidp->path, &new_name);
        }
        if (!err && (s->ctx.export_flags & FS_EXPORT_PATHNAMES)) {
            v9fs_fix_fid_paths(s, &oldpath, &newpath);
        }
        v9fs_path_free(&oldpath);
        v9fs_path_free(&newpath);
        if (err < 0) {
            goto out;
        }
    }
    err = 7;
out:
    if (olddirfidp) {
        put_fid(pdu, olddirfidp);
    }
    if (newdirfidp) {
        put_fid(pdu, newdirfidp);
    }
    v9fs_path_unlock(s);
out_err:
    pdu_complete(pdu, err);
    v9fs_string_free(&old_name);
    v9fs_string_free(&new_name);
}

void v9fs_unlinkat(V9fsPDU* pdu) {
    uint32_t dfid, flags;
    V9fsString name;
    V9fsFidState* dfidp = nullptr;
    V9fsPath path;
    v9fs_path_init(&path);
    ssize_t err = pdu_unmarshal(pdu, 7, "dsd", &dfid, &name, &flags);
    if (err < 0) {
        goto out_nofid;
    }
    if (name_is_illegal(name.data)) {
        err = -ENOENT;
        goto out_nofid;
    }
    if (!strcmp(".", name.data)) {
        err = -EINVAL;
        goto out_nofid;
    }
    if (!strcmp("..", name.data)) {
        err = -ENOTEMPTY;
        goto out_nofid;
    }
    if (flags & ~P9_DOTL_AT_REMOVEDIR) {
        err = -EINVAL;
        goto out_nofid;
    }
    dfidp = get_fid(pdu, dfid);
    if (!dfidp) {
        err = -EINVAL;
        goto out_nofid;
    }
    err = v9fs_co_name_to_path(pdu, &dfidp->path, name.data, &path);
    if (err < 0) {
        goto out_err;
    }
    // Its fids keep their descriptors: an unlinked file cannot be opened again.
    err = v9fs_pin_fids_of_path(pdu, &path);
    if (err < 0) {
        goto out_err;
    }
    err = v9fs_co_unlinkat(pdu, &dfidp->path, &name, flags & P9_DOTL_AT_REMOVEDIR ? AT_REMOVEDIR : 0);
    if (!err) {
        err = 7;
    }
out_err:
    put_fid(pdu, dfidp);
out_nofid:
    v9fs_path_free(&path);
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
}

int v9fs_rename_fid(V9fsPDU* pdu, V9fsFidState* fidp, uint32_t newdirfid, V9fsString* name) {
    V9fsState* s = pdu->s;
    V9fsPath new_path, old_path;
    v9fs_path_init(&new_path);
    v9fs_path_init(&old_path);
    V9fsFidState* dirfidp = nullptr;
    int err = 0;
    if (newdirfid != P9_NOFID) {
        dirfidp = get_fid(pdu, newdirfid);
        if (!dirfidp) {
            return -ENOENT;
        }
        if (fidp->fid_type != P9_FID_NONE) {
            err = -EINVAL;
            goto out;
        }
        err = v9fs_co_name_to_path(pdu, &dirfidp->path, name->data, &new_path);
        if (err < 0) {
            goto out;
        }
    } else {
        V9fsPath dir_path;
        v9fs_path_init(&dir_path);
        const char* slash = strrchr(fidp->path.data, '/');
        if (slash) {
            v9fs_path_sprintf(&dir_path, "%.*s", int(slash - fidp->path.data), fidp->path.data);
        } else {
            v9fs_path_sprintf(&dir_path, ".");
        }
        err = v9fs_co_name_to_path(pdu, &dir_path, name->data, &new_path);
        v9fs_path_free(&dir_path);
        if (err < 0) {
            goto out;
        }
    }
    if (!v9fs_renamed_paths_fit(s, &fidp->path, &new_path)) {
        err = -ENAMETOOLONG;
        goto out;
    }
    err = v9fs_co_rename(pdu, &fidp->path, &new_path);
    if (err < 0) {
        goto out;
    }
    // Every fid on the renamed entry or below it, this one included, follows it.
    v9fs_path_copy(&old_path, &fidp->path);
    v9fs_fix_fid_paths(s, &old_path, &new_path);
out:
    if (dirfidp) {
        put_fid(pdu, dirfidp);
    }
    v9fs_path_free(&new_path);
    v9fs_path_free(&old_path);
    return err;
}

}  // namespace zova
