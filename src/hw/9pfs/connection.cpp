// The requests that set up a connection, walk, end fids and read or change attributes, in both dialects,
// and the table of handlers by message type. Each handler runs as its request's coroutine, unpacks its body
// at offset 7 and ends with pdu_complete().

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <glib.h>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/iovec.h"
#include "base/util/scope_guard.h"
#include "hw/9pfs/9p.h"
#include "hw/9pfs/coth.h"
#include "hw/9pfs/handlers.h"
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

// The plain events fire once a request's numbers are unpacked; a return event, for the requests
// that have one, fires after the reply was packed. A request that fails therefore leaves only the
// first of the two in the trace.
ZOVA_TRACE_EVENT(v9fs_version, "tag %d id %d msize %d version %s");
ZOVA_TRACE_EVENT(v9fs_version_return, "tag %d id %d msize %d version %s");
ZOVA_TRACE_EVENT(v9fs_attach, "tag %u id %u fid %d afid %d uname %s aname %s");
ZOVA_TRACE_EVENT(v9fs_attach_return, "tag %d id %d type %d version %d path %lu");
ZOVA_TRACE_EVENT(v9fs_walk, "tag %d id %d fid %d newfid %d nwnames %d");
ZOVA_TRACE_EVENT(v9fs_walk_return, "tag %d id %d nwnames %d qids %s");
ZOVA_TRACE_EVENT(v9fs_clunk, "tag %d id %d fid %d");
ZOVA_TRACE_EVENT(v9fs_remove, "tag %d id %d fid %d");
ZOVA_TRACE_EVENT(v9fs_stat, "tag %d id %d fid %d");
ZOVA_TRACE_EVENT(v9fs_stat_return, "tag %d id %d stat={mode %d atime %d mtime %d length %ld}");
ZOVA_TRACE_EVENT(v9fs_wstat, "tag %u id %u fid %d stat={mode %d atime %d mtime %d}");
ZOVA_TRACE_EVENT(v9fs_getattr, "tag %d id %d fid %d request_mask %lu");
ZOVA_TRACE_EVENT(v9fs_getattr_return, "tag %d id %d getattr={result_mask %lu mode %u uid %u gid %u}");
ZOVA_TRACE_EVENT(v9fs_setattr,
                 "tag %u id %u fid %d iattr={valid %d mode %d uid %d gid %d size %ld atime=%ld mtime=%ld }");
ZOVA_TRACE_EVENT(v9fs_setattr_return, "tag %u id %u");
ZOVA_TRACE_EVENT(v9fs_readlink, "tag %d id %d fid %d");
ZOVA_TRACE_EVENT(v9fs_readlink_return, "tag %d id %d name %s");

// Inode numbers are unique only within one device, so both must match. The walk uses this to tell
// whether it stands at the root of the export.
bool same_stat_id(const struct stat* a, const struct stat* b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

}  // namespace

// An empty name or one with a slash is refused, since either would name something other than one
// entry of a directory. "." and ".." pass: the walk handles ".." at the root itself, and
// `check_rename_name` turns both away.
bool name_is_illegal(const char* name) { return !*name || strchr(name, '/') != nullptr; }

// Does nothing on a driver without path names, where no path is rewritten under this lock.
// `v9fs_path_unlock` tests the same flag, so the flag must not change between the two calls or the
// lock would be left held or released without an owner.
void v9fs_path_write_lock(V9fsState* s) {
    if (s->ctx.export_flags & FS_EXPORT_PATHNAMES) {
        zova_co_rwlock_wrlock(&s->rename_lock);
    }
}

void v9fs_path_unlock(V9fsState* s) {
    if (s->ctx.export_flags & FS_EXPORT_PATHNAMES) {
        zova_co_rwlock_unlock(&s->rename_lock);
    }
}

// The fid is put while the request is still running, as `put_fid` takes the request too, and only
// then is the request completed. The result of the put is dropped: `err` alone decides the reply.
void complete_put(V9fsPDU* pdu, V9fsFidState* fidp, ssize_t err) {
    if (fidp) {
        put_fid(pdu, fidp);
    }
    pdu_complete(pdu, err);
}

/// The names of renames: "." and ".." are directories.
int check_rename_name(const V9fsString* name) {
    // Order matters for the error: "" and "a/b" give -ENOENT here, while ".." has no slash, passes
    // this test and gives -EISDIR below.
    if (name_is_illegal(name->data)) {
        return -ENOENT;
    }
    if (!strcmp(".", name->data) || !strcmp("..", name->data)) {
        return -EISDIR;
    }
    return 0;
}

// ---- version, attach, walk and attributes ----

namespace {

// Packs the size and the version string behind the 7-byte header. The result counts that header,
// since `pdu_complete` takes the length of the whole reply; the other replies here add 7 for the
// same reason.
ssize_t version_marshal(V9fsPDU* pdu, int32_t msize, V9fsString* version) {
    const ssize_t len = pdu_marshal(pdu, 7, "ds", uint32_t(msize), version);
    if (len < 0) {
        return len;
    }
    trace_v9fs_version_return(pdu->tag, pdu->id, msize, version->data);
    return len + 7;
}

/// Settles the dialect: one this server does not speak is answered "unknown". The session takes the client's
/// msize only once it is accepted, so that the limits that follow from it stay sane.
ssize_t version_reply(V9fsPDU* pdu, int32_t msize, V9fsString* version) {
    V9fsState* s = pdu->s;
    // Its clunks may have waited on the host across a reset: the dialect is the next session's to settle.
    if (!v9fs_in_session(pdu)) {
        return -EINTR;
    }
    if (!strcmp(version->data, "9P2000.u")) {
        s->proto_version = V9FS_PROTO_2000U;
    } else if (!strcmp(version->data, "9P2000.L")) {
        s->proto_version = V9FS_PROTO_2000L;
    } else {
        // An unknown dialect is a successful reply, not an error. It echoes the client's own msize
        // and leaves the server's dialect and msize as they were.
        v9fs_string_sprintf(version, "unknown");
        return version_marshal(pdu, msize, version);
    }
    // The comparison is signed, so a size of 2^31 or more on the wire is refused too: 0xffffffff
    // arrives here as -1, which is below 4096.
    if (msize < int32_t(P9_MIN_MSIZE)) {
        // Once: a guest can send such versions as fast as it likes.
        static bool printed;
        error_report_once_cond(&printed,
                               "9pfs: Client requested msize < minimum msize (4096) supported by this server.");
        return -EMSGSIZE;
    }
    s->msize = msize;
    // The flag is static, so the warning is printed once for the process and not once for each
    // connection. 8192 itself still warns.
    if (s->msize <= 8192 && !(s->ctx.export_flags & FS_EXPORT_NO_PERF_WARN)) {
        static bool printed;
        warn_report_once_cond(&printed,
                              "9p: degraded performance: a reasonable high msize should be chosen on client/guest "
                              "side (chosen msize is <= 8192). See docs/user/9p.md#msize for details.");
    }
    return version_marshal(pdu, s->msize, version);
}

// Makes the fid, points it at the root of the export, and replies the root's qid. A good reply is
// 20 bytes long: the header and a 13-byte qid.
ssize_t attach_request(V9fsPDU* pdu, uint32_t fid, uint32_t n_uname) {
    V9fsState* s = pdu->s;
    // Holds a reference until the function returns, so `fidp` stays usable even after `refuse` has
    // taken the fid out of the table.
    const FidRef fidp(pdu, alloc_fid(pdu, fid));
    if (!fidp) {
        return alloc_fid_error(pdu, fid);
    }
    // A failed attach leaves no fid behind.
    const auto refuse = [&](ssize_t err) {
        v9fs_fid_detach(pdu, fid);
        return err;
    };
    fidp->uid = n_uname;
    struct stat stbuf;
    V9fsQID qid;
    ScopedV9fsPath root;
    // A null parent with the name "/" asks the driver for its root. The driver's own error is
    // replaced by -EINVAL, here and for the lstat below.
    if (v9fs_co_name_to_path(pdu, nullptr, "/", root.get()) < 0) {
        return refuse(-EINVAL);
    }
    // Asked before the path is set, because `v9fs_fid_set_path` counts the bytes but returns
    // nothing and so cannot refuse.
    if (!v9fs_fid_path_fits(s, fidp->path.size, root.get()->size)) {
        return refuse(-ENFILE);
    }
    v9fs_fid_set_path(s, fidp.get(), root.get());
    // The qid is made from `stbuf`, so it may be computed only after the lstat has succeeded; the
    // short-circuit keeps that order.
    if (v9fs_co_lstat(pdu, &fidp->path, &stbuf) < 0 || qid_from_stat(pdu, &stbuf, &qid) < 0) {
        return refuse(-EINVAL);
    }
    // Nor is the root of the session that a reset started during the lstat this request's to settle.
    if (!v9fs_in_session(pdu)) {
        // Returns without `refuse`: a request of an ended session detaches no fid, so the call
        // would have nothing to do.
        return -EINTR;
    }
    // The export cannot move with the machine while a guest has it mounted.
    if (!s->migration_blocker) {
        error_set_msg(&s->migration_blocker,
                      "Migration is disabled when ZediVO export path '%s' is mounted in the guest using mount_tag "
                      "'%s'",
                      s->ctx.share_path.empty() ? "NULL" : s->ctx.share_path.c_str(), s->tag.c_str());
        LocalError blocked;
        const int err = run_control_hooks.migration_blocker_add(s->migration_blocker, blocked.out());
        if (err < 0) {
            // The pointer must go back to null after the destroy; otherwise the next attach would
            // take the export for blocked already and would skip the registration.
            error_destroy(s->migration_blocker);
            s->migration_blocker = nullptr;
            v9fs_fid_detach(pdu, fid);
            blocked.report();
            return err;
        }
        s->root_fid = fid;
    }
    const ssize_t len = pdu_marshal(pdu, 7, "Q", &qid);
    if (len < 0) {
        return refuse(len);
    }
    // Set after the reply was packed, so a refused attach does not change the root. `walk_request`
    // compares against this record to keep ".." from climbing out of the export.
    s->root_st = stbuf;
    trace_v9fs_attach_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path);
    return len + 7;
}

}  // namespace

// The body is unpacked before anything is touched, so a malformed request leaves the fids of the
// connection alone.
void v9fs_version(V9fsPDU* pdu) {
    ScopedV9fsString version;
    uint32_t msize;
    const ssize_t err = pdu_unmarshal(pdu, 7, "ds", &msize, version.get());
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_version(pdu->tag, pdu->id, int32_t(msize), version.str.data);
    // A version request begins the conversation afresh, so every fid ends first. This happens
    // before the version is judged: a client that gets "unknown" or -EMSGSIZE has lost its fids as
    // well.
    v9fs_clunk_all_fids(pdu);
    pdu_complete(pdu, version_reply(pdu, int32_t(msize), version.get()));
}

// `afid`, `uname` and `aname` are only traced. The numeric user becomes the fid's uid, and the fid
// starts at the root of the export whatever `aname` says.
void v9fs_attach(V9fsPDU* pdu) {
    uint32_t fid, afid, n_uname;
    ScopedV9fsString uname, aname;
    ssize_t err = pdu_unmarshal(pdu, 7, "ddssd", &fid, &afid, uname.get(), aname.get(), &n_uname);
    if (err >= 0) {
        trace_v9fs_attach(pdu->tag, pdu->id, int(fid), int(afid), uname.str.data, aname.str.data);
        err = attach_request(pdu, fid, n_uname);
    }
    pdu_complete(pdu, err);
}

namespace {

// For two qids the text has the form "[0] = {type 128 version 1 path 5}, [1] = {...}"; with none
// it is empty.
std::string qids_text(const V9fsQID* qids, int n) {
    std::string text;
    for (int i = 0; i < n; i++) {
        text += string_printf("%s[%d] = {type %d version %d path %lu}", i ? ", " : "", i, qids[i].type,
                              int(qids[i].version), (unsigned long)qids[i].path);
    }
    return text;
}

}  // namespace

namespace {

/// Replies the qids of the names walked.
ssize_t walk_reply(V9fsPDU* pdu, const V9fsQID* qids, int nqids) {
    ssize_t len = pdu_marshal(pdu, 7, "w", nqids);
    if (len < 0) {
        return len;
    }
    // The qids follow the 16-bit count, so the first starts at offset 9. Each takes 13 bytes: a
    // walk of three names replies 9 + 3 * 13 = 48 bytes.
    size_t offset = 7 + size_t(len);
    for (int i = 0; i < nqids; i++) {
        len = pdu_marshal(pdu, offset, "Q", &qids[i]);
        if (len < 0) {
            return len;
        }
        offset += size_t(len);
    }
    // The text is built only when someone traces, as it costs an allocation and formatting for
    // each qid.
    if (trace_v9fs_walk_return_enabled()) {
        trace_v9fs_walk_return(pdu->tag, pdu->id, nqids, qids_text(qids, nqids).c_str());
    }
    return ssize_t(offset);
}

/// The names start at `offset`.
ssize_t walk_request(V9fsPDU* pdu, uint32_t fid, uint32_t newfid, uint16_t nwnames, size_t offset) {
    V9fsState* s = pdu->s;
    // Checked before the arrays are sized by it, so a request allocates room for at most 16 names.
    // Zero names are allowed: the walk then clones the fid.
    if (nwnames > P9_MAXWELEM) {
        return -EINVAL;
    }
    // The arrays own their strings and paths, so the many early returns below need no cleanup.
    // Both keep one slot for each name, filled or not.
    const auto wnames = std::make_unique<ScopedV9fsString[]>(nwnames);
    std::vector<V9fsQID> qids(nwnames);
    std::vector<struct stat> stbufs(nwnames);
    const auto pathes = std::make_unique<ScopedV9fsPath[]>(nwnames);
    // All names are unpacked and checked before the fid is looked up or the host is asked, so one
    // bad name fails the whole walk instead of cutting it short.
    for (int i = 0; i < nwnames; i++) {
        const ssize_t len = pdu_unmarshal(pdu, offset, "s", wnames[i].get());
        if (len < 0) {
            return len;
        }
        if (name_is_illegal(wnames[i].str.data)) {
            return -ENOENT;
        }
        offset += size_t(len);
    }
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -ENOENT;
    }
    ScopedV9fsPath dpath, path;
    // The worker moves `dpath` forward name by name. It gets a copy, so the fid's own path stays
    // as it is until the whole walk is known to have succeeded.
    v9fs_path_copy(dpath.get(), &fidp->path);
    v9fs_path_copy(path.get(), &fidp->path);

    // All the names in one hop: each hop costs two thread switches.
    struct stat fidst, stbuf;
    int nwalked = 0;
    // Gathers every error by OR. A negative value has its sign bit set and keeps it through an OR,
    // so the result is negative exactly when some step failed, while `err` holds the latest
    // failure.
    int any_err = 0;
    int err = 0;
    {
        const FileOperations* ops = s->ops;
        FsContext* ctx = &s->ctx;
        // The lambda captures locals by reference. They outlive it, as this coroutine waits for
        // the worker to finish before it reads `nwalked`, `err` and the arrays.
        v9fs_co_run_in_worker([&] {
            nwalked = 0;
            if (pdu->cancelled) {
                any_err |= err = -EINTR;
                return;
            }
            if (ops->lstat(ctx, dpath.get(), &fidst) < 0) {
                // `errno` belongs to the thread that made the call, so it is turned into `err`
                // here on the worker; the main thread would read its own.
                any_err |= err = -errno;
                return;
            }
            stbuf = fidst;
            // `stbuf` and `dpath` describe the node reached so far, and `nwalked` counts the names
            // done. Cancellation is looked at before each host call, so that a flush need not wait
            // for all sixteen names.
            for (; nwalked < nwnames; nwalked++) {
                if (pdu->cancelled) {
                    any_err |= err = -EINTR;
                    break;
                }
                // ".." at the root stays at the root. The name counts as walked, but its slots in
                // `stbufs` and `pathes` stay unfilled: for "..", "a" from the root, slot 0 is
                // empty and slot 1 holds the entry "a".
                if (!same_stat_id(&s->root_st, &stbuf) || strcmp("..", wnames[nwalked].str.data) != 0) {
                    if (ops->name_to_path(ctx, dpath.get(), wnames[nwalked].str.data, pathes[nwalked].get()) < 0) {
                        any_err |= err = -errno;
                        break;
                    }
                    if (pdu->cancelled) {
                        any_err |= err = -EINTR;
                        break;
                    }
                    if (ops->lstat(ctx, pathes[nwalked].get(), &stbuf) < 0) {
                        any_err |= err = -errno;
                        break;
                    }
                    stbufs[nwalked] = stbuf;
                    v9fs_path_copy(dpath.get(), pathes[nwalked].get());
                }
            }
        });
    }
    // An error on the first name is the reply, and so is a cancellation at any point. Otherwise
    // the walk is partial: for "a", "b", "c" with "b" missing, `nwalked` is 1 and the qid of "a"
    // is still replied.
    if ((err < 0 && !nwalked) || err == -EINTR) {
        return err;
    }
    V9fsQID qid;
    // The starting node's qid stands for a leading ".." at the root, which has no record of its
    // own.
    const int qerr = qid_from_stat(pdu, &fidst, &qid);
    any_err |= qerr;
    if (qerr < 0 && !nwalked) {
        return qerr;
    }
    // Replays the walk from the start to make the qids. That happens here and not on the worker,
    // because the qid tables have no lock and belong to the main loop.
    stbuf = fidst;
    v9fs_path_copy(dpath.get(), &fidp->path);
    v9fs_path_copy(path.get(), &fidp->path);
    int name_idx = 0;
    for (; name_idx < nwalked; name_idx++) {
        // This must be the same test as on the worker, with `stbuf` advanced in the same way;
        // otherwise the loop would read a slot that the worker left unfilled.
        if (!same_stat_id(&s->root_st, &stbuf) || strcmp("..", wnames[name_idx].str.data) != 0) {
            stbuf = stbufs[name_idx];
            const int step_err = qid_from_stat(pdu, &stbuf, &qid);
            // A qid that cannot be made shortens the walk like a missing file: `name_idx` stays at
            // the number of qids already stored, even if the worker got further.
            if (step_err < 0) {
                any_err |= err = step_err;
                break;
            }
            v9fs_path_copy(path.get(), pathes[name_idx].get());
            v9fs_path_copy(dpath.get(), path.get());
        }
        // For ".." at the root `qid` was not remade, so the name gets the qid of the node where
        // the walk already stood.
        qids[name_idx] = qid;
    }
    if (any_err < 0 && !name_idx) {
        // The last error is the reply.
        return err;
    }
    // A partial walk replies the qids that were found, and neither fid changes.
    if (any_err >= 0) {
        // The fid itself moves. Its type is read here, after the worker, because another request
        // may have opened it meanwhile, and an open fid must keep the path that its descriptor was
        // opened by.
        if (fid == newfid) {
            if (fidp->fid_type != P9_FID_NONE) {
                return -EINVAL;
            }
            if (!v9fs_fid_path_fits(s, fidp->path.size, path.get()->size)) {
                return -ENFILE;
            }
            // The fid is already known to other requests, so its path changes under the write
            // lock. The fid made in the other branch is this request's own and gets its path
            // without it.
            const PathWriteLockGuard lock(s);
            v9fs_fid_set_path(s, fidp.get(), path.get());
        } else {
            // The old size is 0, since a fid not yet made holds no path bytes. Asking before
            // `alloc_fid` means that a refusal has no new fid to take back.
            if (!v9fs_fid_path_fits(s, 0, path.get()->size)) {
                return -ENFILE;
            }
            const FidRef newfidp(pdu, alloc_fid(pdu, newfid));
            if (!newfidp) {
                return alloc_fid_error(pdu, newfid);
            }
            // The new fid acts for the same user as the one it was walked from.
            newfidp->uid = fidp->uid;
            v9fs_fid_set_path(s, newfidp.get(), path.get());
        }
    }
    // `name_idx` is how many qids are valid, which may be less than `nwnames`. For a clone it is
    // 0, and the reply is just the count.
    return walk_reply(pdu, qids.data(), name_idx);
}

}  // namespace

void v9fs_walk(V9fsPDU* pdu) {
    uint32_t fid, newfid;
    uint16_t nwnames;
    const ssize_t err = pdu_unmarshal(pdu, 7, "ddw", &fid, &newfid, &nwnames);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_walk(pdu->tag, pdu->id, int(fid), int(newfid), nwnames);
    // `err` is the number of body bytes unpacked, 4 + 4 + 2 = 10 here, so the names start at
    // offset 17.
    pdu_complete(pdu, walk_request(pdu, fid, newfid, nwnames, 7 + size_t(err)));
}

void v9fs_clunk(V9fsPDU* pdu) {
    uint32_t fid;
    ssize_t err = pdu_unmarshal(pdu, 7, "d", &fid);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_clunk(pdu->tag, pdu->id, int(fid));
    // Once detached, the number no longer finds the fid, so later requests cannot take new
    // references to it.
    V9fsFidState* fidp = v9fs_fid_detach(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -ENOENT);
        return;
    }
    // It lives on while a running request holds it.
    fidp->ref++;
    // Drops the reference just taken. If that was the last one, the fid is ended here, and an
    // error from ending it becomes the reply. Success is 7, a header without a body.
    err = put_fid(pdu, fidp);
    pdu_complete(pdu, err ? err : 7);
}

namespace {

ssize_t remove_request(V9fsPDU* pdu, uint32_t fid) {
    V9fsState* s = pdu->s;
    // Declared before the guard below, so it is destroyed after it: the fid is detached while this
    // reference still keeps `fidp` alive for the guard to read.
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -EINVAL;
    }
    // A failed remove clunks the fid all the same.
    const ScopeGuard clunk([&] { v9fs_fid_detach(pdu, fidp->fid); });
    // Without path names there is nothing to find the other fids of the file by. The guard is
    // already set, so this refusal clunks the fid too.
    if (!(s->ctx.export_flags & FS_EXPORT_PATHNAMES)) {
        return -EOPNOTSUPP;
    }
    // Its fids keep their descriptors: a removed file cannot be opened again.
    const int err = v9fs_pin_fids_of_path(pdu, &fidp->path);
    if (err < 0) {
        return err;
    }
    const int removed = v9fs_co_remove(pdu, &fidp->path);
    return removed ? removed : 7;
}

ssize_t stat_request(V9fsPDU* pdu, uint32_t fid) {
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -ENOENT;
    }
    struct stat stbuf;
    const int err = v9fs_co_lstat(pdu, &fidp->path, &stbuf);
    if (err < 0) {
        return err;
    }
    // The name is the last element of the path, on a driver that has paths; a node handle is no text.
    g_autofree char* basename =
        pdu->s->ctx.export_flags & FS_EXPORT_PATHNAMES ? g_path_get_basename(fidp->path.data) : g_strdup("");
    V9fsStat v9stat;
    const int made = v9stat_from_stat(pdu, &fidp->path, basename, &stbuf, &v9stat);
    if (made < 0) {
        return made;
    }
    // Set once the conversion has succeeded; from here on the strings in the record are freed on
    // each way out, after they were packed.
    const ScopeGuard free_stat([&] { v9fs_stat_free(&v9stat); });
    // The 16-bit word ahead of the record is sent as 0. `v9fs_wstat` unpacks a word in the same
    // place and ignores it.
    const ssize_t len = pdu_marshal(pdu, 7, "wS", 0, &v9stat);
    if (len < 0) {
        return len;
    }
    trace_v9fs_stat_return(pdu->tag, pdu->id, int(v9stat.mode), int(v9stat.atime), int(v9stat.mtime),
                           long(v9stat.length));
    return len + 7;
}

}  // namespace

void v9fs_remove(V9fsPDU* pdu) {
    uint32_t fid;
    ssize_t err = pdu_unmarshal(pdu, 7, "d", &fid);
    if (err >= 0) {
        trace_v9fs_remove(pdu->tag, pdu->id, int(fid));
        // The work sits in a helper so that its fid reference is dropped on return, before
        // `pdu_complete` ends the request. The other handlers built this way rely on the same
        // order.
        err = remove_request(pdu, fid);
    }
    pdu_complete(pdu, err);
}

void v9fs_stat(V9fsPDU* pdu) {
    uint32_t fid;
    ssize_t err = pdu_unmarshal(pdu, 7, "d", &fid);
    if (err >= 0) {
        trace_v9fs_stat(pdu->tag, pdu->id, int(fid));
        err = stat_request(pdu, fid);
    }
    pdu_complete(pdu, err);
}

namespace {

// True when each field tested holds its "leave alone" value: all ones for a number, empty for a
// string. One real value, such as an `mtime` of 100, makes it false. The extension is not looked
// at.
bool v9fs_request_cancelled_nothing(const V9fsStat* v9stat) {
    return v9stat->type == UINT16_MAX && v9stat->dev == UINT32_MAX && v9stat->qid.type == UINT8_MAX &&
           v9stat->qid.version == UINT32_MAX && v9stat->qid.path == UINT64_MAX && v9stat->mode == UINT32_MAX &&
           v9stat->atime == UINT32_MAX && v9stat->mtime == UINT32_MAX && v9stat->length == UINT64_MAX &&
           !v9stat->name.size && !v9stat->uid.size && !v9stat->gid.size && !v9stat->muid.size &&
           v9stat->n_uid == UINT32_MAX && v9stat->n_gid == UINT32_MAX && v9stat->n_muid == UINT32_MAX;
}

/// A time of a stat record, or none when the field is all ones.
timespec wstat_time(uint32_t seconds) {
    // UTIME_OMIT makes utimensat leave that time as it is. With `atime` all ones and `mtime` 100
    // the pair is {0, UTIME_OMIT}, {100, 0}: only the modification time changes.
    return seconds != UINT32_MAX ? timespec{time_t(seconds), 0} : timespec{0, UTIME_OMIT};
}

// Applies the changes one at a time: mode, times, owner, name, length. The first failure ends the
// request with its error, and the changes made before it stay.
ssize_t wstat_request(V9fsPDU* pdu, uint32_t fid, V9fsStat* v9stat) {
    V9fsState* s = pdu->s;
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -EINVAL;
    }
    // A record that changes nothing is a request to sync the file. Its success is an Rwstat: a bare 0 would
    // complete the request with an empty reply.
    if (v9fs_request_cancelled_nothing(v9stat)) {
        // The sync works on the host state of an open fid, so a fid that was only walked to has
        // nothing to sync.
        if (!v9fs_fid_is_open(fidp.get())) {
            return -EINVAL;
        }
        const int err = v9fs_co_fsync(pdu, fidp.get(), 0);
        return err < 0 ? err : 7;
    }
    int err;
    if (v9stat->mode != UINT32_MAX) {
        struct stat stbuf;
        err = v9fs_co_lstat(pdu, &fidp->path, &stbuf);
        if (err < 0) {
            return err;
        }
        const uint32_t v9_mode = v9mode_from_host(stbuf.st_mode);
        // Only the type bits are compared, so permissions, setuid, setgid and sticky may change.
        // Asking for 0x800001ed on a regular file gives 0x80000000 against 0 and is refused.
        if ((v9stat->mode & P9_STAT_MODE_TYPE_BITS) != (v9_mode & P9_STAT_MODE_TYPE_BITS)) {
            // Attempting to change the type.
            return -EIO;
        }
        err = v9fs_co_chmod(pdu, &fidp->path, host_mode_from_v9mode(v9stat->mode, &v9stat->extension));
        if (err < 0) {
            return err;
        }
    }
    if (v9stat->mtime != UINT32_MAX || v9stat->atime != UINT32_MAX) {
        // utimensat expects the access time first and the modification time second.
        const timespec times[2] = {wstat_time(v9stat->atime), wstat_time(v9stat->mtime)};
        err = v9fs_co_utimensat(pdu, &fidp->path, times);
        if (err < 0) {
            return err;
        }
    }
    if (v9stat->n_gid != UINT32_MAX || v9stat->n_uid != UINT32_MAX) {
        // All ones converts to the id -1, which chown takes as "leave unchanged", so a record may
        // set just one of the two.
        err = v9fs_co_chown(pdu, &fidp->path, v9stat->n_uid, v9stat->n_gid);
        if (err < 0) {
            return err;
        }
    }
    if (v9stat->name.size != 0) {
        // The new name is the guest's: it must stay in its directory.
        err = check_rename_name(&v9stat->name);
        if (err < 0) {
            return err;
        }
        // A driver of node handles has no paths to cut up and rewrite.
        if (!(s->ctx.export_flags & FS_EXPORT_PATHNAMES)) {
            return -EOPNOTSUPP;
        }
        // Held across the whole rename, as it rewrites paths that other requests use, and released
        // at the end of this block, before the truncate.
        const PathWriteLockGuard lock(s);
        // P9_NOFID says that no new directory is given: only the last element of the path changes.
        err = v9fs_rename_fid(pdu, fidp.get(), P9_NOFID, &v9stat->name);
        if (err < 0) {
            return err;
        }
    }
    if (v9stat->length != UINT64_MAX) {
        err = v9fs_co_truncate(pdu, &fidp->path, off_t(v9stat->length));
        if (err < 0) {
            return err;
        }
    }
    return 7;
}

}  // namespace

void v9fs_wstat(V9fsPDU* pdu) {
    uint32_t fid;
    uint16_t unused;
    V9fsStat v9stat;
    ssize_t err = pdu_unmarshal(pdu, 7, "dwS", &fid, &unused, &v9stat);
    if (err >= 0) {
        trace_v9fs_wstat(pdu->tag, pdu->id, int(fid), int(v9stat.mode), int(v9stat.atime), int(v9stat.mtime));
        err = wstat_request(pdu, fid, &v9stat);
    }
    // Runs on failure too, since a body that breaks off midway may already have filled some
    // strings of the record.
    v9fs_stat_free(&v9stat);
    pdu_complete(pdu, err);
}

namespace {

ssize_t getattr_request(V9fsPDU* pdu, uint32_t fid, uint64_t request_mask) {
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -ENOENT;
    }
    struct stat stbuf;
    int err = v9fs_co_lstat(pdu, &fidp->path, &stbuf);
    if (err < 0) {
        return err;
    }
    V9fsStatL v9stat_dotl;
    // The reply is filled from the lstat whatever `request_mask` asks for; the mask is consulted
    // only for the generation.
    err = v9stat_l_from_stat(pdu, &stbuf, &v9stat_dotl);
    if (err < 0) {
        return err;
    }
    // The generation only when asked, as it may cost an ioctl.
    if (request_mask & 0x1000) {
        err = v9fs_co_get_inode_generation(pdu, &fidp->path, stbuf.st_mode, &v9stat_dotl);
        switch (err) {
        // The bit tells the client that the generation field is valid. After an error other than
        // -EINTR it is not added here, and the other attributes are still sent.
        case 0: v9stat_dotl.st_result_mask |= 0x1000; break;
        case -EINTR: return err;
        default:
            // Other errors are not the guest's business.
            break;
        }
    }
    const ssize_t len = pdu_marshal(pdu, 7, "A", &v9stat_dotl);
    if (len < 0) {
        return len;
    }
    trace_v9fs_getattr_return(pdu->tag, pdu->id, (unsigned long)v9stat_dotl.st_result_mask, v9stat_dotl.st_mode,
                              v9stat_dotl.st_uid, v9stat_dotl.st_gid);
    return len + 7;
}

}  // namespace

void v9fs_getattr(V9fsPDU* pdu) {
    uint32_t fid;
    uint64_t request_mask;
    ssize_t err = pdu_unmarshal(pdu, 7, "dq", &fid, &request_mask);
    if (err >= 0) {
        trace_v9fs_getattr(pdu->tag, pdu->id, int(fid), (unsigned long)request_mask);
        err = getattr_request(pdu, fid, request_mask);
    }
    pdu_complete(pdu, err);
}

enum : uint32_t {
    P9_ATTR_MODE = 1 << 0,
    P9_ATTR_UID = 1 << 1,
    P9_ATTR_GID = 1 << 2,
    P9_ATTR_SIZE = 1 << 3,
    P9_ATTR_ATIME = 1 << 4,
    P9_ATTR_MTIME = 1 << 5,
    P9_ATTR_CTIME = 1 << 6,
    P9_ATTR_ATIME_SET = 1 << 7,
    P9_ATTR_MTIME_SET = 1 << 8,
    // Covers bits 0 to 6, the attributes themselves, and leaves out the two _SET bits, which only
    // say where a time comes from.
    P9_ATTR_MASK = 127,
};

namespace {

/// A time of a set-attributes request: the one given, the present time, or none.
timespec setattr_time(uint32_t valid, uint32_t change, uint32_t given, uint64_t sec, uint64_t nsec) {
    // `change` says whether to touch the time, `given` whether the client supplies it. For the
    // access time, 16 alone means now, 16 + 128 = 144 means the time sent, and 128 without 16
    // changes nothing.
    if (!(valid & change)) {
        return {0, UTIME_OMIT};
    }
    if (valid & given) {
        return {time_t(sec), long(nsec)};
    }
    return {0, UTIME_NOW};
}

ssize_t setattr_request(V9fsPDU* pdu, uint32_t fid, const V9fsIattr& v9iattr) {
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -EINVAL;
    }
    int err;
    if (v9iattr.valid & P9_ATTR_MODE) {
        err = v9fs_co_chmod(pdu, &fidp->path, v9iattr.mode);
        if (err < 0) {
            return err;
        }
    }
    if (v9iattr.valid & (P9_ATTR_ATIME | P9_ATTR_MTIME)) {
        const timespec times[2] = {
            setattr_time(v9iattr.valid, P9_ATTR_ATIME, P9_ATTR_ATIME_SET, v9iattr.atime_sec, v9iattr.atime_nsec),
            setattr_time(v9iattr.valid, P9_ATTR_MTIME, P9_ATTR_MTIME_SET, v9iattr.mtime_sec, v9iattr.mtime_nsec),
        };
        err = v9fs_co_utimensat(pdu, &fidp->path, times);
        if (err < 0) {
            return err;
        }
    }
    // A chown that changes nothing still updates the change time, which is what a ctime-only request wants.
    if ((v9iattr.valid & (P9_ATTR_UID | P9_ATTR_GID)) || (v9iattr.valid & P9_ATTR_MASK) == P9_ATTR_CTIME) {
        // An id that was not asked for becomes -1, which chown leaves unchanged. A `valid` of 64,
        // the change time alone, passes -1 for both. With 80 no chown is made, as the utimensat
        // above already updates the change time.
        const uid_t uid = v9iattr.valid & P9_ATTR_UID ? uid_t(v9iattr.uid) : uid_t(-1);
        const gid_t gid = v9iattr.valid & P9_ATTR_GID ? gid_t(v9iattr.gid) : gid_t(-1);
        err = v9fs_co_chown(pdu, &fidp->path, uid, gid);
        if (err < 0) {
            return err;
        }
    }
    if (v9iattr.valid & P9_ATTR_SIZE) {
        err = v9fs_co_truncate(pdu, &fidp->path, off_t(v9iattr.size));
        if (err < 0) {
            return err;
        }
    }
    trace_v9fs_setattr_return(pdu->tag, pdu->id);
    return 7;
}

}  // namespace

void v9fs_setattr(V9fsPDU* pdu) {
    uint32_t fid;
    V9fsIattr v9iattr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dI", &fid, &v9iattr);
    if (err >= 0) {
        trace_v9fs_setattr(pdu->tag, pdu->id, int(fid), int(v9iattr.valid), int(v9iattr.mode), int(v9iattr.uid),
                           int(v9iattr.gid), long(v9iattr.size), long(v9iattr.atime_sec), long(v9iattr.mtime_sec));
        err = setattr_request(pdu, fid, v9iattr);
    }
    pdu_complete(pdu, err);
}

namespace {

ssize_t statfs_request(V9fsPDU* pdu, uint32_t fid) {
    V9fsState* s = pdu->s;
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -ENOENT;
    }
    // A driver may leave fields alone (synth does): none of this stack goes to the guest.
    struct statfs stbuf {};
    const int err = v9fs_co_statfs(pdu, &fidp->path, &stbuf);
    if (err < 0) {
        return err;
    }
    // Blocks are counted in units that fit a message, so the client's I/O sizes follow them.
    const int32_t bsize = int32_t(stbuf.f_bsize);
    // With an msize of 131072 and 4096-byte blocks the factor is (131072 - 24) / 4096 = 31, so the
    // client sees blocks of 126976 bytes. A block size of 0 or less skips the division.
    int32_t bsize_factor = bsize > 0 ? int32_t((s->msize - int32_t(P9_IOHDRSZ)) / bsize) : 1;
    // A host block larger than a message's payload gives 0: with an msize of 4096, 4072 / 4096.
    // The factor must be at least 1, since the counts below are divided by it.
    if (!bsize_factor) {
        bsize_factor = 1;
    }
    const uint32_t f_type = uint32_t(stbuf.f_type);
    const uint32_t f_bsize = uint32_t(bsize) * uint32_t(bsize_factor);
    // Counts shrink by the factor by which the block grew, so the total stays the same up to
    // rounding down: 1000 host blocks become 32. The file counts below are not in blocks and stay
    // unscaled.
    const uint64_t f_blocks = uint64_t(stbuf.f_blocks) / uint64_t(bsize_factor);
    const uint64_t f_bfree = uint64_t(stbuf.f_bfree) / uint64_t(bsize_factor);
    const uint64_t f_bavail = uint64_t(stbuf.f_bavail) / uint64_t(bsize_factor);
    const uint64_t f_files = uint64_t(stbuf.f_files);
    const uint64_t f_ffree = uint64_t(stbuf.f_ffree);
    int fsid_val[2];
    memcpy(fsid_val, &stbuf.f_fsid, sizeof(fsid_val));
    // The first word goes to the low half. Each is made unsigned before it is widened, or a
    // negative low word would fill the high half with ones: {-1, 2} must give 0x2ffffffff.
    const uint64_t fsid = uint64_t(uint32_t(fsid_val[0])) | (uint64_t(uint32_t(fsid_val[1])) << 32);
    const uint32_t f_namelen = uint32_t(stbuf.f_namelen);
    // The arguments are variadic, so each must already have the width its format letter reads, 32
    // bits for "d" and 64 for "q"; hence the casts above.
    const ssize_t len = pdu_marshal(pdu, 7, "ddqqqqqqd", f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree,
                                    fsid, f_namelen);
    return len < 0 ? len : len + 7;
}

ssize_t readlink_request(V9fsPDU* pdu, uint32_t fid) {
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -ENOENT;
    }
    ScopedV9fsString target;
    const int err = v9fs_co_readlink(pdu, &fidp->path, target.get());
    if (err < 0) {
        return err;
    }
    const ssize_t len = pdu_marshal(pdu, 7, "s", target.get());
    if (len < 0) {
        return len;
    }
    trace_v9fs_readlink_return(pdu->tag, pdu->id, target.str.data);
    return len + 7;
}

}  // namespace

void v9fs_statfs(V9fsPDU* pdu) {
    uint32_t fid;
    ssize_t err = pdu_unmarshal(pdu, 7, "d", &fid);
    if (err >= 0) {
        err = statfs_request(pdu, fid);
    }
    pdu_complete(pdu, err);
}

void v9fs_readlink(V9fsPDU* pdu) {
    uint32_t fid;
    ssize_t err = pdu_unmarshal(pdu, 7, "d", &fid);
    if (err >= 0) {
        trace_v9fs_readlink(pdu->tag, pdu->id, int(fid));
        err = readlink_request(pdu, fid);
    }
    pdu_complete(pdu, err);
}

namespace {

constexpr auto make_table() {
    // The braces set every slot to null, and only request types with a handler are filled in
    // below. P9_TAUTH and the reply types stay null. The last index is P9_TWSTAT, 126.
    std::array<V9fsHandler, P9_TWSTAT + 1> t{};
    t[P9_TREADDIR] = v9fs_readdir;
    t[P9_TSTATFS] = v9fs_statfs;
    t[P9_TGETATTR] = v9fs_getattr;
    t[P9_TSETATTR] = v9fs_setattr;
    t[P9_TXATTRWALK] = v9fs_xattrwalk;
    t[P9_TXATTRCREATE] = v9fs_xattrcreate;
    t[P9_TMKNOD] = v9fs_mknod;
    t[P9_TRENAME] = v9fs_rename;
    t[P9_TLOCK] = v9fs_lock;
    t[P9_TGETLOCK] = v9fs_getlock;
    t[P9_TRENAMEAT] = v9fs_renameat;
    t[P9_TREADLINK] = v9fs_readlink;
    t[P9_TUNLINKAT] = v9fs_unlinkat;
    t[P9_TMKDIR] = v9fs_mkdir;
    t[P9_TVERSION] = v9fs_version;
    // Both dialects' open requests share one handler, which also serves P9_TOPEN below.
    t[P9_TLOPEN] = v9fs_open;
    t[P9_TATTACH] = v9fs_attach;
    t[P9_TSTAT] = v9fs_stat;
    t[P9_TWALK] = v9fs_walk;
    t[P9_TCLUNK] = v9fs_clunk;
    t[P9_TFSYNC] = v9fs_fsync;
    t[P9_TOPEN] = v9fs_open;
    t[P9_TREAD] = v9fs_read;
    t[P9_TFLUSH] = v9fs_flush;
    t[P9_TLINK] = v9fs_link;
    t[P9_TSYMLINK] = v9fs_symlink;
    t[P9_TCREATE] = v9fs_create;
    t[P9_TLCREATE] = v9fs_lcreate;
    t[P9_TWRITE] = v9fs_write;
    t[P9_TWSTAT] = v9fs_wstat;
    t[P9_TREMOVE] = v9fs_remove;
    return t;
}

// Built at compile time, so the table is ready before any code runs and cannot change afterwards.
constexpr auto pdu_handlers = make_table();

}  // namespace

// `id` comes from the message header and may be up to 255, while the table ends at 126. Both an id
// past the end and an empty slot give null, which the caller has to check before calling.
V9fsHandler v9fs_handler_for(uint8_t id) { return id < pdu_handlers.size() ? pdu_handlers[id] : nullptr; }

}  // namespace zova
