// The request handlers of both dialects: connection set-up, walks and attributes, opening, creating, reading,
// writing and listing, the namespace requests and extended attributes. Each runs as its request's coroutine,
// unpacks its body at offset 7 and ends with pdu_complete().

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
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

// One trace point for each request and, for those that report a result, one for the reply. The
// arguments are matched to the format by position, so the handlers cast at the call, such as
// `int(fid)` for %d or `(unsigned long)off` for %lu; a change to a format here has to be followed
// at its call.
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
ZOVA_TRACE_EVENT(v9fs_open, "tag %d id %d fid %d mode %d");
ZOVA_TRACE_EVENT(v9fs_open_return, "tag %u id %u qid={type %d version %d path %lu} iounit %d");
ZOVA_TRACE_EVENT(v9fs_lcreate, "tag %d id %d dfid %d flags %d mode %d gid %u");
ZOVA_TRACE_EVENT(v9fs_lcreate_return, "tag %u id %u qid={type %d version %d path %lu} iounit %d");
ZOVA_TRACE_EVENT(v9fs_create, "tag %d id %d fid %d name %s perm %d mode %d");
ZOVA_TRACE_EVENT(v9fs_create_return, "tag %u id %u qid={type %d version %d path %lu} iounit %d");
ZOVA_TRACE_EVENT(v9fs_read, "tag %d id %d fid %d off %lu max_count %u");
ZOVA_TRACE_EVENT(v9fs_read_return, "tag %d id %d count %d err %ld");
ZOVA_TRACE_EVENT(v9fs_write, "tag %d id %d fid %d off %lu count %u nvec %d");
ZOVA_TRACE_EVENT(v9fs_write_return, "tag %d id %d total %d err %ld");
ZOVA_TRACE_EVENT(v9fs_readdir, "tag %d id %d fid %d offset %lu max_count %u");
ZOVA_TRACE_EVENT(v9fs_readdir_return, "tag %d id %d count %u retval %ld");
ZOVA_TRACE_EVENT(v9fs_fsync, "tag %d id %d fid %d datasync %d");
ZOVA_TRACE_EVENT(v9fs_lock, "tag %d id %d fid %d type %d start %lu length %lu");
ZOVA_TRACE_EVENT(v9fs_lock_return, "tag %d id %d status %d");
ZOVA_TRACE_EVENT(v9fs_getlock, "tag %d id %d fid %d type %d start %lu length %lu");
ZOVA_TRACE_EVENT(v9fs_getlock_return, "tag %d id %d type %d start %lu length %lu proc_id %u");
ZOVA_TRACE_EVENT(v9fs_mkdir, "tag %u id %u fid %d name %s mode %d gid %u");
ZOVA_TRACE_EVENT(v9fs_mkdir_return, "tag %u id %u qid={type %d version %d path %lu} err %d");
ZOVA_TRACE_EVENT(v9fs_mknod, "tag %d id %d fid %d mode %d major %d minor %d");
ZOVA_TRACE_EVENT(v9fs_mknod_return, "tag %u id %u qid={type %d version %d path %lu}");
ZOVA_TRACE_EVENT(v9fs_symlink, "tag %d id %d fid %d name %s symname %s gid %u");
ZOVA_TRACE_EVENT(v9fs_symlink_return, "tag %u id %u qid={type %d version %d path %lu}");
ZOVA_TRACE_EVENT(v9fs_link, "tag %d id %d dfid %d oldfid %d name %s");
ZOVA_TRACE_EVENT(v9fs_xattrwalk, "tag %d id %d fid %d newfid %d name %s");
ZOVA_TRACE_EVENT(v9fs_xattrwalk_return, "tag %d id %d size %ld");
ZOVA_TRACE_EVENT(v9fs_xattrcreate, "tag %d id %d fid %d name %s size %ld flags %d");

constexpr uint32_t P9_LOCK_FLAGS_BLOCK = 1;
// The lock type that means "unlocked". v9fs_getlock() answers with it for whatever range was asked
// about.
constexpr uint8_t P9_LOCK_TYPE_UNLCK = 2;
// The upper bound of an attribute value that v9fs_xattrcreate() accepts. A size of exactly 65536
// still passes, 65537 gets -E2BIG.
constexpr int P9_XATTR_SIZE_MAX = 65536;
// The protocol's own bit for removing a directory. It is not the host's AT_REMOVEDIR, so
// v9fs_unlinkat() translates it instead of passing the flags on.
constexpr uint32_t P9_DOTL_AT_REMOVEDIR = 0x200;

// True for an empty name or one with a slash, as a name has to be exactly one path component. "."
// and ".." pass here because a walk needs them; the handlers that create, rename or unlink turn
// those two away on their own. The pointer must not be null, since it is read at once.
bool name_is_illegal(const char* name) { return !*name || strchr(name, '/') != nullptr; }

// Inode numbers are unique only within one device, so both numbers have to match before two stats
// count as the same file. v9fs_walk() uses this to recognise the root of the export.
bool same_stat_id(const struct stat* a, const struct stat* b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/// The rename write lock, on path-name exports.
void v9fs_path_write_lock(V9fsState* s) {
    if (s->ctx.export_flags & FS_EXPORT_PATHNAMES) {
        zova_co_rwlock_wrlock(&s->rename_lock);
    }
}

// Tests the same export flag as v9fs_path_write_lock(), so that the lock is released exactly when
// it was taken. The flag therefore must not change between the two calls.
void v9fs_path_unlock(V9fsState* s) {
    if (s->ctx.export_flags & FS_EXPORT_PATHNAMES) {
        zova_co_rwlock_unlock(&s->rename_lock);
    }
}

// The common ending of handlers that hold one fid. `err` is either a negative errno or the full
// length of the reply with its 7 header bytes, so an empty successful reply is 7. The fid goes
// first because put_fid() still works with the request that pdu_complete() ends. The result of
// put_fid() is not passed on; v9fs_clunk() is the handler that reports it.
void complete_put(V9fsPDU* pdu, V9fsFidState* fidp, ssize_t err) {
    if (fidp) {
        put_fid(pdu, fidp);
    }
    pdu_complete(pdu, err);
}

// ---- version, attach, walk and attributes ----

void v9fs_version(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    V9fsString version;
    // The header takes 7 bytes: 4 of size, 1 of message type and 2 of tag. The offset is not
    // advanced here, so the reply body is packed at the same place the request body was read from.
    size_t offset = 7;
    uint32_t msize;
    ssize_t err = pdu_unmarshal(pdu, offset, "ds", &msize, &version);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    // Kept as a signed number from here on. A request for 0xFFFFFFFF becomes -1, which the minimum
    // check below then refuses along with the sizes that are merely too small.
    s->msize = int32_t(msize);
    trace_v9fs_version(pdu->tag, pdu->id, s->msize, version.data);

    // Version negotiation begins a new session, and fid numbers from the old one mean nothing in
    // it. It happens before the version text is judged, so even a version that ends up as
    // "unknown" has lost its fids.
    v9fs_clunk_all_fids(pdu);

    if (!strcmp(version.data, "9P2000.u")) {
        s->proto_version = V9FS_PROTO_2000U;
    } else if (!strcmp(version.data, "9P2000.L")) {
        s->proto_version = V9FS_PROTO_2000L;
    } else {
        // A dialect that is not spoken is no error in 9P: the client gets a normal reply with the
        // version "unknown" and may try again. The size checks are jumped over and proto_version
        // keeps its old value.
        v9fs_string_sprintf(&version, "unknown");
        goto marshal;
    }
    if (s->msize < int32_t(P9_MIN_MSIZE)) {
        err = -EMSGSIZE;
        error_report_msg("9pfs: Client requested msize < minimum msize (4096) supported by this server.");
        goto out;
    }
    if (s->msize <= 8192 && !(s->ctx.export_flags & FS_EXPORT_NO_PERF_WARN)) {
        // Static, so the warning comes once per process and not once per connection. A size of
        // exactly 8192 still warns.
        static bool printed;
        warn_report_once_cond(&printed,
                              "9p: degraded performance: a reasonable high msize should be chosen on client/guest "
                              "side (chosen msize is <= 8192). See docs/user/9p.md#msize for details.");
    }
marshal:
    // From here `err` counts reply bytes. The body is 4 bytes of msize plus a string of 2 length
    // bytes and its text, so for "9P2000.L" it is 4 + 2 + 8 = 14, and adding the offset gives a
    // message of 21 bytes.
    err = pdu_marshal(pdu, offset, "ds", uint32_t(s->msize), &version);
    if (err < 0) {
        goto out;
    }
    err += ssize_t(offset);
    trace_v9fs_version_return(pdu->tag, pdu->id, s->msize, version.data);
out:
    pdu_complete(pdu, err);
    v9fs_string_free(&version);
}

// Binds a new fid to the root of the export. The other fids descend from this one by walks, which
// is also how its uid spreads to them. Once alloc_fid() has succeeded, a failure needs two steps:
// v9fs_fid_detach() takes the number out of the table, and the put at `out` gives up this
// request's own hold.
void v9fs_attach(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    size_t offset = 7;
    uint32_t fid, afid, n_uname;
    V9fsString uname, aname;
    V9fsFidState* fidp;
    V9fsQID qid;
    struct stat stbuf;
    ssize_t err = pdu_unmarshal(pdu, offset, "ddssd", &fid, &afid, &uname, &aname, &n_uname);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_attach(pdu->tag, pdu->id, int(fid), int(afid), uname.data, aname.data);

    // No fid comes back when one cannot be set up under this number, and the request fails with
    // -EINVAL. There is nothing to put in that case, hence the jump past the put.
    fidp = alloc_fid(s, fid);
    if (!fidp) {
        err = -EINVAL;
        goto out_nofid;
    }
    // The numeric user id is stored for later: v9fs_walk() copies it to the fids it makes, and the
    // mkdir and mknod calls hand it on as the owner of the new entry.
    fidp->uid = n_uname;
    err = v9fs_co_name_to_path(pdu, nullptr, "/", &fidp->path);
    if (err < 0) {
        err = -EINVAL;
        v9fs_fid_detach(s, fid);
        goto out;
    }
    err = v9fs_co_lstat(pdu, &fidp->path, &stbuf);
    if (err < 0) {
        err = -EINVAL;
        v9fs_fid_detach(s, fid);
        goto out;
    }
    err = qid_from_stat(pdu, &stbuf, &qid);
    if (err < 0) {
        err = -EINVAL;
        v9fs_fid_detach(s, fid);
        goto out;
    }
    // The export cannot move with the machine while a guest has it mounted.
    if (!s->migration_blocker) {
        error_set_msg(&s->migration_blocker,
                      "Migration is disabled when ZediVO export path '%s' is mounted in the guest using mount_tag "
                      "'%s'",
                      s->ctx.share_path.empty() ? "NULL" : s->ctx.share_path.c_str(), s->tag.c_str());
        LocalError blocked;
        err = run_control_hooks.migration_blocker_add(s->migration_blocker, blocked.out());
        if (err < 0) {
            // The blocker was refused, so it is destroyed and the pointer cleared. Left set, it
            // would make the next attach believe the blocker was in place.
            error_destroy(s->migration_blocker);
            s->migration_blocker = nullptr;
            v9fs_fid_detach(s, fid);
            blocked.report();
            goto out;
        }
        s->root_fid = fid;
    }
    err = pdu_marshal(pdu, offset, "Q", &qid);
    if (err < 0) {
        v9fs_fid_detach(s, fid);
        goto out;
    }
    err += ssize_t(offset);
    // The stat of the root is kept for v9fs_walk(), which compares against it to stop ".." from
    // leaving the export. It is stored only after the reply has been packed, so a failed attach
    // leaves the old value.
    s->root_st = stbuf;
    trace_v9fs_attach_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path);
out:
    put_fid(pdu, fidp);
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&uname);
    v9fs_string_free(&aname);
}

// Text for the walk trace only, in the form "[0] = {...}, [1] = {...}". It is built on the heap,
// which is why the caller first asks whether that trace point is enabled. With n of 0 the text is
// empty.
std::string qids_text(const V9fsQID* qids, int n) {
    std::string text;
    for (int i = 0; i < n; i++) {
        char* one = g_strdup_printf("%s[%d] = {type %d version %d path %lu}", i ? ", " : "", i, qids[i].type,
                                    int(qids[i].version), (unsigned long)qids[i].path);
        text += one;
        g_free(one);
    }
    return text;
}

// Resolves up to P9_MAXWELEM names from `fid` and lets `newfid` stand for the result. It runs in
// two passes: a worker thread does the file system calls and fills `pathes` and `stbufs`, then the
// coroutine goes over the same names to make qids and choose the final path. Zero names is a valid
// walk that just clones the fid.
void v9fs_walk(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    size_t offset = 7;
    uint32_t fid, newfid;
    uint16_t nwnames;
    V9fsString* wnames = nullptr;
    V9fsQID* qids = nullptr;
    struct stat* stbufs = nullptr;
    V9fsPath* pathes = nullptr;
    V9fsFidState* fidp = nullptr;
    V9fsFidState* newfidp = nullptr;
    V9fsPath dpath, path;
    struct stat fidst, stbuf;
    V9fsQID qid;
    int nwalked = 0;
    int any_err = 0;
    int err = int(pdu_unmarshal(pdu, offset, "ddw", &fid, &newfid, &nwnames));
    // The paths are initialised before the first exit that frees them. The early return just below
    // leaves without freeing, as nothing has been put into them yet.
    v9fs_path_init(&dpath);
    v9fs_path_init(&path);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    offset += size_t(err);
    trace_v9fs_walk(pdu->tag, pdu->id, int(fid), int(newfid), nwnames);
    // The count comes from the client and sizes four arrays, so it is checked before they are
    // allocated.
    if (nwnames > P9_MAXWELEM) {
        err = -EINVAL;
        goto out_nofid;
    }
    if (nwnames) {
        v9fs_string_array_new(&wnames, nwnames);
        qids = g_new0(V9fsQID, nwnames);
        stbufs = g_new0(struct stat, nwnames);
        v9fs_path_array_new(&pathes, nwnames);
        // The names are strings of varying length, so each can only be found by adding up the
        // bytes the ones before it took. All are unpacked and checked before the fid is looked up,
        // so one bad name fails the walk as a whole.
        for (int i = 0; i < nwnames; i++) {
            err = int(pdu_unmarshal(pdu, offset, "s", &wnames[i]));
            if (err < 0) {
                goto out_nofid;
            }
            if (name_is_illegal(wnames[i].data)) {
                err = -ENOENT;
                goto out_nofid;
            }
            offset += size_t(err);
        }
    }
    fidp = get_fid(pdu, fid);
    if (!fidp) {
        err = -ENOENT;
        goto out_nofid;
    }
    // `dpath` is the directory the next name is looked up in and `path` is the result of the walk
    // so far. Both are copies, so the worker does not read the fid's own path, which a rename may
    // rewrite meanwhile.
    v9fs_path_copy(&dpath, &fidp->path);
    v9fs_path_copy(&path, &fidp->path);

    // All the names in one hop: each hop costs two thread switches.
    {
        const FileOperations* ops = s->ops;
        FsContext* ctx = &s->ctx;
        // Runs off the coroutine's thread and captures by reference; the locals stay valid since
        // the coroutine waits here for the end. On return, `nwalked` is the number of names
        // resolved, `err` the last failure and `any_err` a mark that something failed: or-ing in a
        // negative errno keeps the value negative.
        v9fs_co_run_in_worker([&] {
            nwalked = 0;
            // Cancellation is looked at again before the next file system call, as a long walk on
            // a slow disk could otherwise go on well after the client flushed it.
            if (pdu->cancelled) {
                any_err |= err = -EINTR;
                return;
            }
            if (ops->lstat(ctx, &dpath, &fidst) < 0) {
                any_err |= err = -errno;
                return;
            }
            stbuf = fidst;
            for (; nwalked < nwnames; nwalked++) {
                if (pdu->cancelled) {
                    any_err |= err = -EINTR;
                    break;
                }
                // At the root ".." is skipped, so the position stays where it is. Walking "..",
                // "etc" from the root leaves `dpath` and `stbuf` alone for the first name and
                // looks up "etc" in the root for the second. The entries of `pathes` and `stbufs`
                // for a skipped name stay zeroed.
                if (!same_stat_id(&s->root_st, &stbuf) || strcmp("..", wnames[nwalked].data) != 0) {
                    if (ops->name_to_path(ctx, &dpath, wnames[nwalked].data, &pathes[nwalked]) < 0) {
                        any_err |= err = -errno;
                        break;
                    }
                    if (pdu->cancelled) {
                        any_err |= err = -EINTR;
                        break;
                    }
                    if (ops->lstat(ctx, &pathes[nwalked], &stbuf) < 0) {
                        any_err |= err = -errno;
                        break;
                    }
                    stbufs[nwalked] = stbuf;
                    // Step down: the next name is looked up below this one. `stbuf` was set by the
                    // lstat above, so the root test of the next round looks at the new position
                    // too.
                    v9fs_path_copy(&dpath, &pathes[nwalked]);
                }
            }
        });
    }
    // Without a single resolved name there is no partial result, so the error itself is the reply.
    // An interrupted walk fails as a whole even if some names were resolved, since its client no
    // longer wants the answer.
    if ((err < 0 && !nwalked) || err == -EINTR) {
        goto out;
    }
    {
        // The qid of the starting point. It is needed if the first name is ".." at the root, where
        // the loop below takes over the qid at hand without making a new one.
        const int qerr = qid_from_stat(pdu, &fidst, &qid);
        any_err |= qerr;
        if (qerr < 0 && !nwalked) {
            err = qerr;
            goto out;
        }
    }
    // Back to the start for the second pass. It has to see the same sequence of stats as the
    // worker did, or the root test would come out differently and pick an entry the worker never
    // filled.
    stbuf = fidst;
    v9fs_path_copy(&dpath, &fidp->path);
    v9fs_path_copy(&path, &fidp->path);
    {
        int name_idx = 0;
        for (; name_idx < nwalked; name_idx++) {
            // The same test as in the worker, and the two must stay alike. For a skipped ".."
            // neither path nor qid changes, so the reply repeats the qid of the root for that
            // name.
            if (!same_stat_id(&s->root_st, &stbuf) || strcmp("..", wnames[name_idx].data) != 0) {
                stbuf = stbufs[name_idx];
                const int qerr = qid_from_stat(pdu, &stbuf, &qid);
                if (qerr < 0) {
                    any_err |= err = qerr;
                    break;
                }
                v9fs_path_copy(&path, &pathes[name_idx]);
                v9fs_path_copy(&dpath, &path);
            }
            qids[name_idx] = qid;
        }
        if (any_err < 0) {
            if (!name_idx) {
                // The last error is the reply.
                goto out;
            }
            // A partial walk: the qids that were found, and neither fid changes.
            goto send_replies;
        }
        // Moving a fid onto itself: allowed only while it is not open, because an open descriptor
        // would go on pointing at the old file. The path is replaced under the rename lock, as
        // other requests may be using this fid.
        if (fid == newfid) {
            if (fidp->fid_type != P9_FID_NONE) {
                err = -EINVAL;
                goto out;
            }
            v9fs_path_write_lock(s);
            v9fs_path_copy(&fidp->path, &path);
            v9fs_path_unlock(s);
        } else {
            // A number already in use makes the request fail. The new fid inherits the user and
            // the path but not the open state, so it has to be opened on its own. It is made only
            // after a complete walk.
            newfidp = alloc_fid(s, newfid);
            if (!newfidp) {
                err = -EINVAL;
                goto out;
            }
            newfidp->uid = fidp->uid;
            v9fs_path_copy(&newfidp->path, &path);
        }
    send_replies:
        // The reply is a 2-byte count and 13 bytes per qid: three names give 7 + 2 + 39 = 48
        // bytes. `name_idx` and not `nwnames` is sent, and a count lower than asked for is how the
        // client learns that the walk stopped early.
        err = int(pdu_marshal(pdu, 7, "w", name_idx));
        if (err < 0) {
            goto out;
        }
        offset = 7 + size_t(err);
        for (int i = 0; i < name_idx; i++) {
            err = int(pdu_marshal(pdu, offset, "Q", &qids[i]));
            if (err < 0) {
                goto out;
            }
            offset += size_t(err);
        }
        err = int(offset);
        if (trace_v9fs_walk_return_enabled()) {
            trace_v9fs_walk_return(pdu->tag, pdu->id, name_idx, qids_text(qids, name_idx).c_str());
        }
    }
out:
    put_fid(pdu, fidp);
    if (newfidp) {
        put_fid(pdu, newfidp);
    }
out_nofid:
    v9fs_path_free(&dpath);
    v9fs_path_free(&path);
    pdu_complete(pdu, err);
    v9fs_string_array_free(&wnames);
    g_free(qids);
    g_free(stbufs);
    v9fs_path_array_free(&pathes);
}

// Takes the number out of the table first, so no later request can find the fid, and then gives up
// the table's share of it. The result of put_fid() is passed on, since the last put of an
// attribute fid may write the attribute and fail.
void v9fs_clunk(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid;
    ssize_t err = pdu_unmarshal(pdu, 7, "d", &fid);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_clunk(pdu->tag, pdu->id, int(fid));
    V9fsFidState* fidp = v9fs_fid_detach(s, fid);
    if (!fidp) {
        pdu_complete(pdu, -ENOENT);
        return;
    }
    // It lives on while a running request holds it.
    fidp->ref++;
    err = put_fid(pdu, fidp);
    pdu_complete(pdu, err ? err : 7);
}

// Deletes the file behind the fid and clunks the fid. By the protocol the clunk happens whether or
// not the delete worked, so each exit after the lookup goes through `out_err`. A successful reply
// has no body, hence 7.
void v9fs_remove(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid;
    ssize_t err = pdu_unmarshal(pdu, 7, "d", &fid);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_remove(pdu->tag, pdu->id, int(fid));
    V9fsFidState* fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -EINVAL);
        return;
    }
    // Works by path, so an export without FS_EXPORT_PATHNAMES cannot do it. The fid is still
    // dropped on this path.
    if (!(s->ctx.export_flags & FS_EXPORT_PATHNAMES)) {
        err = -EOPNOTSUPP;
        goto out_err;
    }
    // Its fids keep their descriptors: a removed file cannot be opened again.
    err = v9fs_pin_fids_of_path(pdu, &fidp->path);
    if (err < 0) {
        goto out_err;
    }
    err = v9fs_co_remove(pdu, &fidp->path);
    if (!err) {
        err = 7;
    }
out_err:
    // A failed remove clunks the fid all the same.
    v9fs_fid_detach(s, fidp->fid);
    put_fid(pdu, fidp);
    pdu_complete(pdu, err);
}

// The attributes of a file in the older record form, which carries the file's name. The fid knows
// only its path, so the name is cut from it. v9fs_getattr() is the counterpart with the newer
// record.
void v9fs_stat(V9fsPDU* pdu) {
    uint32_t fid;
    V9fsStat v9stat;
    struct stat stbuf;
    ssize_t err = pdu_unmarshal(pdu, 7, "d", &fid);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_stat(pdu->tag, pdu->id, int(fid));
    V9fsFidState* fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -ENOENT);
        return;
    }
    err = v9fs_co_lstat(pdu, &fidp->path, &stbuf);
    if (err < 0) {
        goto out;
    }
    {
        // g_path_get_basename() returns a new string that the caller frees, so it goes as soon as
        // the record has been made, before the result is looked at.
        char* basename = g_path_get_basename(fidp->path.data);
        err = v9stat_from_stat(pdu, &fidp->path, basename, &stbuf, &v9stat);
        g_free(basename);
    }
    if (err < 0) {
        goto out;
    }
    // A 16-bit zero goes out before the record; v9fs_wstat() reads the field at the same place
    // into `unused`. The record owns strings, so from here each way out frees it.
    err = pdu_marshal(pdu, 7, "wS", 0, &v9stat);
    if (err < 0) {
        v9fs_stat_free(&v9stat);
        goto out;
    }
    trace_v9fs_stat_return(pdu->tag, pdu->id, int(v9stat.mode), int(v9stat.atime), int(v9stat.mtime),
                           long(v9stat.length));
    err += 7;
    v9fs_stat_free(&v9stat);
out:
    complete_put(pdu, fidp, err);
}

// True when each field tested holds its "leave alone" value: all bits set for a number, zero
// length for a string. One differing field is enough for false, for instance an mtime of 0, which
// asks for the epoch.
bool v9fs_request_cancelled_nothing(const V9fsStat* v9stat) {
    return v9stat->type == UINT16_MAX && v9stat->dev == UINT32_MAX && v9stat->qid.type == UINT8_MAX &&
           v9stat->qid.version == UINT32_MAX && v9stat->qid.path == UINT64_MAX && v9stat->mode == UINT32_MAX &&
           v9stat->atime == UINT32_MAX && v9stat->mtime == UINT32_MAX && v9stat->length == UINT64_MAX &&
           !v9stat->name.size && !v9stat->uid.size && !v9stat->gid.size && !v9stat->muid.size &&
           v9stat->n_uid == UINT32_MAX && v9stat->n_gid == UINT32_MAX && v9stat->n_muid == UINT32_MAX;
}

// Applies the fields of the record that are not marked "leave alone", in a fixed order: mode,
// times, owner, name, length. There is no rollback: if the rename fails, the new mode, times and
// owner stay although the client sees an error.
void v9fs_wstat(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid;
    uint16_t unused;
    V9fsStat v9stat;
    struct stat stbuf;
    V9fsFidState* fidp = nullptr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dwS", &fid, &unused, &v9stat);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_wstat(pdu->tag, pdu->id, int(fid), int(v9stat.mode), int(v9stat.atime), int(v9stat.mtime));
    fidp = get_fid(pdu, fid);
    if (!fidp) {
        err = -EINVAL;
        goto out_nofid;
    }
    // A record that changes nothing is a request to sync the file.
    if (v9fs_request_cancelled_nothing(&v9stat)) {
        err = v9fs_co_fsync(pdu, fidp, 0);
        goto out;
    }
    if (v9stat.mode != UINT32_MAX) {
        err = v9fs_co_lstat(pdu, &fidp->path, &stbuf);
        if (err < 0) {
            goto out;
        }
        // The file type sits in the same word as the permissions. The host's mode is converted to
        // protocol form to compare like with like: a record with the directory bit for a plain
        // file is refused, one that differs only in permissions goes on to chmod.
        const uint32_t v9_mode = v9mode_from_host(stbuf.st_mode);
        if ((v9stat.mode & P9_STAT_MODE_TYPE_BITS) != (v9_mode & P9_STAT_MODE_TYPE_BITS)) {
            // Attempting to change the type.
            err = -EIO;
            goto out;
        }
        err = v9fs_co_chmod(pdu, &fidp->path, host_mode_from_v9mode(v9stat.mode, &v9stat.extension));
        if (err < 0) {
            goto out;
        }
    }
    // One call sets both times, so a time that was not sent has to be marked UTIME_OMIT; a zero in
    // its place would set it to 1970. The record counts in seconds, hence nanoseconds of 0.
    if (v9stat.mtime != UINT32_MAX || v9stat.atime != UINT32_MAX) {
        struct timespec times[2];
        if (v9stat.atime != UINT32_MAX) {
            times[0] = {time_t(v9stat.atime), 0};
        } else {
            times[0] = {0, UTIME_OMIT};
        }
        if (v9stat.mtime != UINT32_MAX) {
            times[1] = {time_t(v9stat.mtime), 0};
        } else {
            times[1] = {0, UTIME_OMIT};
        }
        err = v9fs_co_utimensat(pdu, &fidp->path, times);
        if (err < 0) {
            goto out;
        }
    }
    // One of the two ids may still be UINT32_MAX here. As a uid or gid that is -1, which chown
    // takes as "keep", so the pair can be passed on unfiltered.
    if (v9stat.n_gid != UINT32_MAX || v9stat.n_uid != UINT32_MAX) {
        err = v9fs_co_chown(pdu, &fidp->path, v9stat.n_uid, v9stat.n_gid);
        if (err < 0) {
            goto out;
        }
    }
    if (v9stat.name.size != 0) {
        // v9fs_rename_fid() rewrites the paths of other fids and leaves the locking to its
        // callers. P9_NOFID asks for a new name within the same directory.
        v9fs_path_write_lock(s);
        err = v9fs_rename_fid(pdu, fidp, P9_NOFID, &v9stat.name);
        v9fs_path_unlock(s);
        if (err < 0) {
            goto out;
        }
    }
    if (v9stat.length != UINT64_MAX) {
        // Uses the path after the rename, which v9fs_rename_fid() has already written into the
        // fid, so the truncate finds the file under its new name.
        err = v9fs_co_truncate(pdu, &fidp->path, off_t(v9stat.length));
        if (err < 0) {
            goto out;
        }
    }
    err = 7;
out:
    put_fid(pdu, fidp);
out_nofid:
    v9fs_stat_free(&v9stat);
    pdu_complete(pdu, err);
}

// Attributes in the newer record form. `st_result_mask` tells the client which fields are valid,
// which is how a field can be missing without failing the request. The symbolic link itself is
// described and not its target, as the stat is an lstat.
void v9fs_getattr(V9fsPDU* pdu) {
    uint32_t fid;
    uint64_t request_mask;
    V9fsStatL v9stat_dotl;
    struct stat stbuf;
    ssize_t retval = pdu_unmarshal(pdu, 7, "dq", &fid, &request_mask);
    if (retval < 0) {
        pdu_complete(pdu, retval);
        return;
    }
    trace_v9fs_getattr(pdu->tag, pdu->id, int(fid), (unsigned long)request_mask);
    V9fsFidState* fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -ENOENT);
        return;
    }
    retval = v9fs_co_lstat(pdu, &fidp->path, &stbuf);
    if (retval < 0) {
        goto out;
    }
    retval = v9stat_l_from_stat(pdu, &stbuf, &v9stat_dotl);
    if (retval < 0) {
        goto out;
    }
    // The generation only when asked, as it may cost an ioctl.
    if (request_mask & 0x1000) {
        retval = v9fs_co_get_inode_generation(pdu, &fidp->path, stbuf.st_mode, &v9stat_dotl);
        switch (retval) {
        // The bit is set only after the generation was really read, so the client does not take an
        // unfilled field for a value.
        case 0: v9stat_dotl.st_result_mask |= 0x1000; break;
        case -EINTR: goto out;
        default:
            // Other errors are not the guest's business.
            break;
        }
    }
    retval = pdu_marshal(pdu, 7, "A", &v9stat_dotl);
    if (retval < 0) {
        goto out;
    }
    retval += 7;
    trace_v9fs_getattr_return(pdu->tag, pdu->id, (unsigned long)v9stat_dotl.st_result_mask, v9stat_dotl.st_mode,
                              v9stat_dotl.st_uid, v9stat_dotl.st_gid);
out:
    complete_put(pdu, fidp, retval);
}

// Bits of `valid` in a setattr request, saying which fields count. The plain time bits mean "touch
// this time"; the two _SET bits add "use the value sent and not the current time". P9_ATTR_MASK
// covers bits 0 to 6, 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127, and so leaves the _SET bits out.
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
    P9_ATTR_MASK = 127,
};

// Applies mode, times, owner and size in that order and stops at the first failure, with the
// earlier changes left in place. A `valid` without a known bit changes nothing and succeeds.
void v9fs_setattr(V9fsPDU* pdu) {
    uint32_t fid;
    V9fsIattr v9iattr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dI", &fid, &v9iattr);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_setattr(pdu->tag, pdu->id, int(fid), int(v9iattr.valid), int(v9iattr.mode), int(v9iattr.uid),
                       int(v9iattr.gid), long(v9iattr.size), long(v9iattr.atime_sec), long(v9iattr.mtime_sec));
    V9fsFidState* fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -EINVAL);
        return;
    }
    if (v9iattr.valid & P9_ATTR_MODE) {
        err = v9fs_co_chmod(pdu, &fidp->path, v9iattr.mode);
        if (err < 0) {
            goto out;
        }
    }
    if (v9iattr.valid & (P9_ATTR_ATIME | P9_ATTR_MTIME)) {
        struct timespec times[2];
        // Three cases for each time: both bits set takes the client's seconds and nanoseconds, the
        // plain bit alone takes the host's clock through UTIME_NOW, and no plain bit leaves the
        // time as it is. A _SET bit without its plain bit has no effect.
        if (v9iattr.valid & P9_ATTR_ATIME) {
            if (v9iattr.valid & P9_ATTR_ATIME_SET) {
                times[0] = {time_t(v9iattr.atime_sec), long(v9iattr.atime_nsec)};
            } else {
                times[0] = {0, UTIME_NOW};
            }
        } else {
            times[0] = {0, UTIME_OMIT};
        }
        if (v9iattr.valid & P9_ATTR_MTIME) {
            if (v9iattr.valid & P9_ATTR_MTIME_SET) {
                times[1] = {time_t(v9iattr.mtime_sec), long(v9iattr.mtime_nsec)};
            } else {
                times[1] = {0, UTIME_NOW};
            }
        } else {
            times[1] = {0, UTIME_OMIT};
        }
        err = v9fs_co_utimensat(pdu, &fidp->path, times);
        if (err < 0) {
            goto out;
        }
    }
    // A chown that changes nothing still updates the change time, which is what a ctime-only request wants.
    if ((v9iattr.valid & (P9_ATTR_UID | P9_ATTR_GID)) || (v9iattr.valid & P9_ATTR_MASK) == P9_ATTR_CTIME) {
        // An id that was not sent becomes -1, which chown leaves unchanged. A ctime-only request
        // thus ends as chown(-1, -1).
        const uid_t uid = v9iattr.valid & P9_ATTR_UID ? uid_t(v9iattr.uid) : uid_t(-1);
        const gid_t gid = v9iattr.valid & P9_ATTR_GID ? gid_t(v9iattr.gid) : gid_t(-1);
        err = v9fs_co_chown(pdu, &fidp->path, uid, gid);
        if (err < 0) {
            goto out;
        }
    }
    if (v9iattr.valid & P9_ATTR_SIZE) {
        err = v9fs_co_truncate(pdu, &fidp->path, off_t(v9iattr.size));
        if (err < 0) {
            goto out;
        }
    }
    err = 7;
    trace_v9fs_setattr_return(pdu->tag, pdu->id);
out:
    complete_put(pdu, fidp, err);
}

// File system totals, rescaled to a larger block size. The counts are divided by the same factor
// the block size is multiplied with, so their product stays the same up to rounding down.
void v9fs_statfs(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid;
    struct statfs stbuf;
    ssize_t retval = pdu_unmarshal(pdu, 7, "d", &fid);
    if (retval < 0) {
        pdu_complete(pdu, retval);
        return;
    }
    V9fsFidState* fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -ENOENT);
        return;
    }
    retval = v9fs_co_statfs(pdu, &fidp->path, &stbuf);
    if (retval < 0) {
        goto out;
    }
    {
        // Blocks are counted in units that fit a message, so the client's I/O sizes follow them.
        const int32_t bsize = int32_t(stbuf.f_bsize);
        // How many host blocks fit into the data part of one message. With 100000 bytes left after
        // the header and 4096-byte blocks the factor is 24, so the client sees blocks of 98304
        // bytes and 1000 host blocks become 41. A host block size of 0 is not divided by but gives
        // a factor of 1.
        int32_t bsize_factor = bsize > 0 ? int32_t((s->msize - int32_t(P9_IOHDRSZ)) / bsize) : 1;
        // A host block larger than a message gives 0, which would report a block size of 0 and
        // then divide by zero below.
        if (!bsize_factor) {
            bsize_factor = 1;
        }
        const uint32_t f_type = uint32_t(stbuf.f_type);
        const uint32_t f_bsize = uint32_t(bsize) * uint32_t(bsize_factor);
        const uint64_t f_blocks = uint64_t(stbuf.f_blocks) / uint64_t(bsize_factor);
        const uint64_t f_bfree = uint64_t(stbuf.f_bfree) / uint64_t(bsize_factor);
        const uint64_t f_bavail = uint64_t(stbuf.f_bavail) / uint64_t(bsize_factor);
        const uint64_t f_files = uint64_t(stbuf.f_files);
        const uint64_t f_ffree = uint64_t(stbuf.f_ffree);
        int fsid_val[2];
        memcpy(fsid_val, &stbuf.f_fsid, sizeof(fsid_val));
        // The two halves are signed ints and go through uint32_t first: a negative low half would
        // otherwise be sign-extended and overwrite the upper 32 bits.
        const uint64_t fsid = uint64_t(uint32_t(fsid_val[0])) | (uint64_t(uint32_t(fsid_val[1])) << 32);
        const uint32_t f_namelen = uint32_t(stbuf.f_namelen);
        retval = pdu_marshal(pdu, 7, "ddqqqqqqd", f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, fsid,
                             f_namelen);
        if (retval >= 0) {
            retval += 7;
        }
    }
out:
    complete_put(pdu, fidp, retval);
}

// Sends the target text of a symbolic link. The string is filled by the read of the link, so it is
// freed after the packing, whether that worked or not; a failed read goes straight to the end.
void v9fs_readlink(V9fsPDU* pdu) {
    uint32_t fid;
    V9fsString target;
    ssize_t err = pdu_unmarshal(pdu, 7, "d", &fid);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_readlink(pdu->tag, pdu->id, int(fid));
    V9fsFidState* fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -ENOENT);
        return;
    }
    err = v9fs_co_readlink(pdu, &fidp->path, &target);
    if (err < 0) {
        goto out;
    }
    err = pdu_marshal(pdu, 7, "s", &target);
    if (err < 0) {
        v9fs_string_free(&target);
        goto out;
    }
    err += 7;
    trace_v9fs_readlink_return(pdu->tag, pdu->id, target.data);
    v9fs_string_free(&target);
out:
    complete_put(pdu, fidp, err);
}

// ---- open, create, read, write and directories ----

void v9fs_open(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid;
    int32_t mode = 0;
    V9fsQID qid;
    struct stat stbuf;
    V9fsFidState* fidp;
    ssize_t err;
    // The open mode is 32 bits wide in 9P2000.L and one byte in the older form. Reading the wrong
    // width would run past the field or cut it short. The value's meaning differs as well, which
    // is why the conversion to host flags branches again below.
    if (s->proto_version == V9FS_PROTO_2000L) {
        err = pdu_unmarshal(pdu, 7, "dd", &fid, &mode);
    } else {
        uint8_t modebyte;
        err = pdu_unmarshal(pdu, 7, "db", &fid, &modebyte);
        mode = modebyte;
    }
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_open(pdu->tag, pdu->id, int(fid), mode);
    fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -ENOENT);
        return;
    }
    // A fid is opened at most once. A second open would replace the descriptor or stream that the
    // fid already holds.
    if (fidp->fid_type != P9_FID_NONE) {
        err = -EINVAL;
        goto out;
    }
    err = v9fs_co_lstat(pdu, &fidp->path, &stbuf);
    if (err < 0) {
        goto out;
    }
    err = qid_from_stat(pdu, &stbuf, &qid);
    if (err < 0) {
        goto out;
    }
    if (S_ISDIR(stbuf.st_mode)) {
        err = v9fs_co_opendir(pdu, fidp);
        if (err < 0) {
            goto out;
        }
        fidp->fid_type = P9_FID_DIR;
        // For a directory the iounit is 0, which in 9P means that no particular size is promised.
        err = pdu_marshal(pdu, 7, "Qd", &qid, 0);
        if (err < 0) {
            goto out;
        }
        err += 7;
    } else {
        int flags =
            s->proto_version == V9FS_PROTO_2000L ? host_flags_for_lopen(mode) : host_flags_from_omode(int8_t(mode));
        // On a read-only export anything that may change the file is refused before the host is
        // asked. O_TRUNC is tested by itself since it empties a file even when combined with
        // O_RDONLY.
        if (is_ro_export(&s->ctx)) {
            if ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR || (flags & O_TRUNC) ||
                (flags & O_APPEND)) {
                err = -EROFS;
                goto out;
            }
        }
        err = v9fs_co_open(pdu, fidp, flags);
        if (err < 0) {
            goto out;
        }
        fidp->fid_type = P9_FID_FILE;
        // Kept so that the file can be opened again the same way if its descriptor has to be given
        // up in between.
        fidp->open_flags = flags;
        if (flags & O_EXCL) {
            // An exclusive create cannot be redone by a reopen.
            fidp->flags |= FID_NON_RECLAIMABLE;
        }
        const int32_t iounit = iounit_for_path(pdu, &fidp->path);
        err = pdu_marshal(pdu, 7, "Qd", &qid, iounit);
        if (err < 0) {
            goto out;
        }
        err += 7;
        trace_v9fs_open_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path, iounit);
        goto out;
    }
    trace_v9fs_open_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path, 0);
out:
    complete_put(pdu, fidp, err);
}

/// The checks of a name for a new entry.
int check_new_name(const V9fsString* name) {
    if (name_is_illegal(name->data)) {
        return -ENOENT;
    }
    if (!strcmp(".", name->data) || !strcmp("..", name->data)) {
        return -EEXIST;
    }
    return 0;
}

// Creates a regular file in the directory of the fid and opens it in one step. Afterwards the same
// fid stands for the new file and no longer for the directory, so it has to be unopened to begin
// with.
void v9fs_lcreate(V9fsPDU* pdu) {
    uint32_t dfid, flags, mode, gid;
    V9fsString name;
    V9fsQID qid;
    struct stat stbuf;
    V9fsFidState* fidp = nullptr;
    int32_t iounit;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsddd", &dfid, &name, &flags, &mode, &gid);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_lcreate(pdu->tag, pdu->id, int(dfid), int(flags), int(mode), gid);
    err = check_new_name(&name);
    if (err < 0) {
        goto out_nofid;
    }
    fidp = get_fid(pdu, dfid);
    if (!fidp) {
        err = -ENOENT;
        goto out_nofid;
    }
    if (fidp->fid_type != P9_FID_NONE) {
        err = -EINVAL;
        goto out;
    }
    flags = uint32_t(host_flags_for_lopen(int(flags)));
    // O_CREAT is added for this call only. The flags stored in open_flags below are taken without
    // this addition, as a later reopen is of a file that exists.
    err = v9fs_co_open2(pdu, fidp, &name, gid, int(flags) | O_CREAT, int(mode), &stbuf);
    if (err < 0) {
        goto out;
    }
    fidp->fid_type = P9_FID_FILE;
    fidp->open_flags = int(flags);
    // A reopen with O_EXCL would find the file and fail, so the descriptor must not be given up to
    // save on open files.
    if (flags & O_EXCL) {
        fidp->flags |= FID_NON_RECLAIMABLE;
    }
    iounit = iounit_for_path(pdu, &fidp->path);
    err = qid_from_stat(pdu, &stbuf, &qid);
    if (err < 0) {
        goto out;
    }
    err = pdu_marshal(pdu, 7, "Qd", &qid, iounit);
    if (err < 0) {
        goto out;
    }
    err += 7;
    trace_v9fs_lcreate_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path, iounit);
out:
    put_fid(pdu, fidp);
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
}

/// The fid's path becomes `name` inside it, under the rename lock.
int v9fs_fid_enter(V9fsPDU* pdu, V9fsFidState* fidp, V9fsString* name) {
    V9fsPath path;
    v9fs_path_init(&path);
    const int err = v9fs_co_name_to_path(pdu, &fidp->path, name->data, &path);
    if (!err) {
        v9fs_path_write_lock(pdu->s);
        v9fs_path_copy(&fidp->path, &path);
        v9fs_path_unlock(pdu->s);
    }
    v9fs_path_free(&path);
    return err;
}

// The older create, where one request makes each kind of entry and the bits of `perm` choose
// which. They are tested in a fixed order and the first match wins. `extension` means something
// else in each branch: a link target, a fid number or a device description. Directories and
// regular files end up open; for the other kinds the fid moves to the new entry but stays
// unopened.
void v9fs_create(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid, perm;
    uint8_t mode;
    V9fsString name, extension;
    V9fsQID qid;
    struct stat stbuf;
    V9fsFidState* fidp = nullptr;
    int32_t iounit = 0;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsdbs", &fid, &name, &perm, &mode, &extension);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_create(pdu->tag, pdu->id, int(fid), name.data, int(perm), mode);
    err = check_new_name(&name);
    if (err < 0) {
        goto out_nofid;
    }
    fidp = get_fid(pdu, fid);
    if (!fidp) {
        err = -EINVAL;
        goto out_nofid;
    }
    if (fidp->fid_type != P9_FID_NONE) {
        err = -EINVAL;
        goto out;
    }
    if (perm & P9_STAT_MODE_DIR) {
        // This form of create carries no group, so gid_t(-1) is passed. Only the nine permission
        // bits are taken from `perm`, as its high bits hold the protocol's type flags.
        err = v9fs_co_mkdir(pdu, fidp, &name, perm & 0777, fidp->uid, gid_t(-1), &stbuf);
        if (err < 0) {
            goto out;
        }
        err = v9fs_fid_enter(pdu, fidp, &name);
        if (err < 0) {
            goto out;
        }
        // A create also opens, so the fid is first moved onto the new directory and then opened
        // there. Opening before the move would open the parent.
        err = v9fs_co_opendir(pdu, fidp);
        if (err < 0) {
            goto out;
        }
        fidp->fid_type = P9_FID_DIR;
    } else if (perm & P9_STAT_MODE_SYMLINK) {
        err = v9fs_co_symlink(pdu, fidp, &name, extension.data, gid_t(-1), &stbuf);
        if (err < 0) {
            goto out;
        }
        err = v9fs_fid_enter(pdu, fidp, &name);
        if (err < 0) {
            goto out;
        }
    } else if (perm & P9_STAT_MODE_LINK) {
        // For a hard link the extension is the number of the fid to link to, in decimal text. That
        // fid is held only for the link call and put back before the result is checked, so that
        // both outcomes release it.
        const int32_t ofid = atoi(extension.data);
        V9fsFidState* ofidp = get_fid(pdu, uint32_t(ofid));
        if (!ofidp) {
            err = -EINVAL;
            goto out;
        }
        err = v9fs_co_link(pdu, ofidp, fidp, &name);
        put_fid(pdu, ofidp);
        if (err < 0) {
            goto out;
        }
        err = v9fs_fid_enter(pdu, fidp, &name);
        if (err < 0) {
            fidp->fid_type = P9_FID_NONE;
            goto out;
        }
        // The link call returns no stat, unlike the other create calls here, so one is fetched for
        // the qid of the reply.
        err = v9fs_co_lstat(pdu, &fidp->path, &stbuf);
        if (err < 0) {
            fidp->fid_type = P9_FID_NONE;
            goto out;
        }
    } else if (perm & P9_STAT_MODE_DEVICE) {
        char ctype;
        uint32_t major, minor;
        // sscanf() need not set errno when the text does not match, so it is cleared first; an old
        // value would otherwise be reported as the cause.
        errno = 0;
        // The extension of a device looks like "c 4 64": type character, major and minor number.
        // All three have to be found. A missing text is read as an empty one, which gives no
        // match.
        if (sscanf(extension.data ? extension.data : "", "%c %u %u", &ctype, &major, &minor) != 3) {
            // Whatever the parse left behind; a text it could not read at all is the guest's mistake.
            err = errno ? -errno : -EINVAL;
            goto out;
        }
        mode_t nmode = perm & 0777;
        switch (ctype) {
        case 'c': nmode |= S_IFCHR; break;
        case 'b': nmode |= S_IFBLK; break;
        default: err = -EIO; goto out;
        }
        // The type bits were added above from the character, so "b 8 1" with permissions 0644
        // becomes S_IFBLK | 0644 with device 8:1. Another character ends in -EIO before anything
        // is made.
        err = v9fs_co_mknod(pdu, fidp, &name, fidp->uid, gid_t(-1), makedev(major, minor), nmode, &stbuf);
        if (err < 0) {
            goto out;
        }
        err = v9fs_fid_enter(pdu, fidp, &name);
        if (err < 0) {
            goto out;
        }
    } else if (perm & P9_STAT_MODE_NAMED_PIPE) {
        // A pipe has no device number, hence the 0; the same goes for the socket below.
        err = v9fs_co_mknod(pdu, fidp, &name, fidp->uid, gid_t(-1), 0, S_IFIFO | (perm & 0777), &stbuf);
        if (err < 0) {
            goto out;
        }
        err = v9fs_fid_enter(pdu, fidp, &name);
        if (err < 0) {
            goto out;
        }
    } else if (perm & P9_STAT_MODE_SOCKET) {
        err = v9fs_co_mknod(pdu, fidp, &name, fidp->uid, gid_t(-1), 0, S_IFSOCK | (perm & 0777), &stbuf);
        if (err < 0) {
            goto out;
        }
        err = v9fs_fid_enter(pdu, fidp, &name);
        if (err < 0) {
            goto out;
        }
    } else {
        const int flags = host_flags_from_omode(int8_t(mode));
        // No type bit was set, so this is a regular file. Creating and opening are one call, and
        // v9fs_fid_enter() is not needed here as the call works on the fid itself.
        err = v9fs_co_open2(pdu, fidp, &name, gid_t(-1), flags | O_CREAT, int(perm), &stbuf);
        if (err < 0) {
            goto out;
        }
        fidp->fid_type = P9_FID_FILE;
        fidp->open_flags = flags;
        if (flags & O_EXCL) {
            fidp->flags |= FID_NON_RECLAIMABLE;
        }
    }
    iounit = iounit_for_path(pdu, &fidp->path);
    err = qid_from_stat(pdu, &stbuf, &qid);
    if (err < 0) {
        goto out;
    }
    err = pdu_marshal(pdu, 7, "Qd", &qid, iounit);
    if (err < 0) {
        goto out;
    }
    err += 7;
    trace_v9fs_create_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path, iounit);
out:
    put_fid(pdu, fidp);
out_nofid:
    (void)s;
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
    v9fs_string_free(&extension);
}

/// The part of the transport's buffers from `skip` on, at most `size` bytes.
std::vector<iovec> iov_window(iovec* iov, unsigned niov, size_t skip, size_t size) {
    std::vector<iovec> window;
    for (unsigned i = 0; i < niov && size; i++) {
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        const size_t len = std::min(iov[i].iov_len - skip, size);
        window.push_back({static_cast<uint8_t*>(iov[i].iov_base) + skip, len});
        size -= len;
        skip = 0;
    }
    return window;
}

// Reads from the copy of the value held in the fid, with no access to the file. The count is cut
// to what is left: a value of 10 bytes read at offset 6 gives 4, so the message has 7 + 4 + 4 = 15
// bytes. An offset at or past the end gives 0 bytes and no error, which is how the client sees the
// end.
int v9fs_xattr_fid_read(V9fsPDU* pdu, V9fsFidState* fidp, uint64_t off, uint32_t max_count) {
    V9fsXattr* xattr = &fidp->xattr;
    uint64_t read_count = off <= xattr->len ? xattr->len - off : 0;
    if (read_count > max_count) {
        read_count = max_count;
    }
    ssize_t err = pdu_marshal(pdu, 7, "d", uint32_t(read_count));
    if (err < 0) {
        return int(err);
    }
    iovec* iov;
    unsigned niov;
    // Data starts at byte 11, after the 7 header bytes and the 4-byte count. It is copied straight
    // into the transport's buffers behind the count already packed there.
    pdu->s->transport->init_in_iov_from_pdu(pdu, &iov, &niov, 11 + read_count);
    if (read_count) {
        err = v9fs_iov_from_buf(iov, niov, 11, static_cast<uint8_t*>(xattr->value) + off, read_count);
        if (err < 0) {
            return int(err);
        }
    }
    return int(7 + 4 + read_count);
}

// Collects a part of the value in memory; the file changes only when v9fs_xattr_fid_finish() runs.
// `len` is the size announced at creation and the size of the buffer, so the cut to `len - off` is
// what keeps the copy inside it: 5 bytes at offset 8 of a 10-byte value store 2, and the reply
// says 2.
int v9fs_xattr_fid_write(V9fsPDU* pdu, V9fsFidState* fidp, uint64_t off, uint32_t count, const iovec* sg, int cnt) {
    V9fsXattr* xattr = &fidp->xattr;
    if (off > xattr->len) {
        return -ENOSPC;
    }
    uint64_t write_count = xattr->len - off;
    if (write_count > count) {
        write_count = count;
    }
    const ssize_t err = pdu_marshal(pdu, 7, "d", uint32_t(write_count));
    if (err < 0) {
        return int(err);
    }
    // Compared with `len` at the end to tell whether the whole value has arrived. It is added up
    // before the loop, which counts write_count down to 0.
    xattr->copied_len += write_count;
    // Counts what was written, not where: a client that writes a range twice leaves a hole.
    for (int i = 0; i < cnt && write_count; i++) {
        const size_t to_copy = std::min<uint64_t>(sg[i].iov_len, write_count);
        memcpy(static_cast<uint8_t*>(xattr->value) + off, sg[i].iov_base, to_copy);
        off += to_copy;
        write_count -= to_copy;
    }
    return int(7 + err);
}

/// 9P2000.u directory reads: stat records of the entries, as many as fit.
int v9fs_do_readdir_with_stat(V9fsPDU* pdu, V9fsFidState* fidp, uint32_t max_count) {
    V9fsPath path;
    V9fsStat v9stat;
    int count = 0;
    struct stat stbuf;
    struct dirent* dent;
    int err = 0;
    off_t saved_dir_pos = v9fs_co_telldir(pdu, fidp);
    if (saved_dir_pos < 0) {
        return int(saved_dir_pos);
    }
    v9fs_path_init(&path);
    for (;;) {
        // Taken anew for each entry. The `break` exits leave the loop with the lock held, and it
        // is released once after the loop; the exits that return release it themselves.
        v9fs_readdir_lock(&fidp->dir_lock);
        err = v9fs_co_readdir(pdu, fidp, &dent);
        // A null entry with no error is the end of the directory.
        if (err || !dent) {
            break;
        }
        err = v9fs_co_name_to_path(pdu, &fidp->path, dent->d_name, &path);
        if (err < 0) {
            break;
        }
        err = v9fs_co_lstat(pdu, &path, &stbuf);
        if (err < 0) {
            break;
        }
        err = v9stat_from_stat(pdu, &path, dent->d_name, &stbuf, &v9stat);
        if (err < 0) {
            break;
        }
        // The size in the record does not count its own 2-byte field, hence the + 2. With 100
        // bytes packed and a size of 60, the entry needs room up to 162; with a limit of 160 it is
        // put back and 100 is returned. Records are not split between replies.
        if (uint32_t(count + v9stat.size + 2) > max_count) {
            v9fs_readdir_unlock(&fidp->dir_lock);
            // Ran out of room: the entry comes first in the next read.
            v9fs_co_seekdir(pdu, fidp, saved_dir_pos);
            v9fs_stat_free(&v9stat);
            v9fs_path_free(&path);
            return count;
        }
        const ssize_t len = pdu_marshal(pdu, size_t(11 + count), "S", &v9stat);
        v9fs_readdir_unlock(&fidp->dir_lock);
        if (len < 0) {
            v9fs_co_seekdir(pdu, fidp, saved_dir_pos);
            v9fs_stat_free(&v9stat);
            v9fs_path_free(&path);
            return int(len);
        }
        count += int(len);
        v9fs_stat_free(&v9stat);
        v9fs_path_free(&path);
        // The host gives each entry the position of the one after it. It is taken over only now
        // that the entry is in the reply.
        saved_dir_pos = off_t(dent->d_off);
    }
    v9fs_readdir_unlock(&fidp->dir_lock);
    v9fs_path_free(&path);
    if (err < 0) {
        return err;
    }
    return count;
}

// Reads from whatever the fid was opened as: a directory, a file or an attribute value. The data
// is put at byte 11 of the reply first and the count is packed at byte 7 afterwards, when it is
// known. The reply's length is then 4 for the count, 7 for the header and the data.
void v9fs_read(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid, max_count;
    uint64_t off;
    int32_t count = 0;
    ssize_t err = pdu_unmarshal(pdu, 7, "dqd", &fid, &off, &max_count);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_read(pdu->tag, pdu->id, int(fid), (unsigned long)off, max_count);
    V9fsFidState* fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -EINVAL);
        return;
    }
    if (fidp->fid_type == P9_FID_DIR) {
        if (s->proto_version != V9FS_PROTO_2000U) {
            static bool printed;
            warn_report_once_cond(&printed, "9p: bad client: T_read request on directory only expected with 9P2000.u "
                                            "protocol version");
            err = -EOPNOTSUPP;
            goto out;
        }
        // Directory reads go on from the stream's own position. Offset 0 is the one value acted
        // on, and it starts the listing over.
        if (off == 0) {
            v9fs_co_rewinddir(pdu, fidp);
        }
        count = v9fs_do_readdir_with_stat(pdu, fidp, max_count);
        if (count < 0) {
            err = count;
            goto out;
        }
        err = pdu_marshal(pdu, 7, "d", count);
        if (err < 0) {
            goto out;
        }
        err += 7 + count;
    } else if (fidp->fid_type == P9_FID_FILE) {
        iovec* iov;
        unsigned niov;
        // The host reads straight into the reply's buffers, which saves a copy through memory of
        // the device. The window leaves out the first 11 bytes, where header and count go.
        s->transport->init_in_iov_from_pdu(pdu, &iov, &niov, 11 + size_t(max_count));
        std::vector<iovec> window = iov_window(iov, niov, 11, max_count);
        size_t window_size = iov_total_length(window);
        if (window_size < max_count && !window_size && max_count) {
            // The reply buffers end inside the header: there is nowhere to read into.
            err = -ENOBUFS;
            goto out;
        }
        // A host read may return less than asked for, so it is repeated for the rest. If 8192
        // bytes are wanted and the first call gives 4096, the second starts 4096 bytes into the
        // window and at the raised offset. A result of 0 is the end of the file and ends the loop
        // with a short count. With a max_count of 0 the window is empty and the reply is a count
        // of 0.
        do {
            std::vector<iovec> rest =
                iov_window(window.data(), unsigned(window.size()), size_t(count), window_size - size_t(count));
            if (rest.empty()) {
                break;
            }
            // A signal can interrupt the call without anyone having flushed the request, so it is
            // tried again unless the request was cancelled.
            do {
                err = v9fs_co_preadv(pdu, fidp, rest.data(), int(rest.size()), int64_t(off));
            } while (err == -EINTR && !pdu->cancelled);
            // An error after some bytes were read still fails the whole request, and the client
            // does not learn of the part that worked.
            if (err < 0) {
                goto out;
            }
            count += int32_t(err);
            off += uint64_t(err);
        } while (uint32_t(count) < max_count && err > 0);
        err = pdu_marshal(pdu, 7, "d", count);
        if (err < 0) {
            goto out;
        }
        err += 7 + count;
    } else if (fidp->fid_type == P9_FID_XATTR) {
        err = v9fs_xattr_fid_read(pdu, fidp, off, max_count);
    } else {
        err = -EINVAL;
    }
    trace_v9fs_read_return(pdu->tag, pdu->id, count, long(err));
out:
    complete_put(pdu, fidp, err);
}

// The mirror image of v9fs_read(): data goes from the request's buffers straight to the file, and
// the reply is just the count written. Attribute fids collect the data in memory instead, and an
// open directory is refused.
void v9fs_write(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid, count;
    uint64_t off;
    int32_t total = 0;
    iovec* iov;
    unsigned niov;
    ssize_t err = pdu_unmarshal(pdu, 7, "dqd", &fid, &off, &count);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    // The data begins at byte 23 of the request: 7 of header, 4 of fid, 8 of offset and 4 of
    // count.
    s->transport->init_out_iov_from_pdu(pdu, &iov, &niov, 23 + size_t(count));
    std::vector<iovec> data = iov_window(iov, niov, 23, count);
    trace_v9fs_write(pdu->tag, pdu->id, int(fid), (unsigned long)off, count, int(data.size()));
    V9fsFidState* fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -EINVAL);
        return;
    }
    if (fidp->fid_type == P9_FID_FILE) {
        // The fid says "file" but there is no host descriptor behind it to write to.
        if (fidp->fs.fd == -1) {
            err = -EINVAL;
            goto out;
        }
    } else if (fidp->fid_type == P9_FID_XATTR) {
        err = v9fs_xattr_fid_write(pdu, fidp, off, count, data.data(), int(data.size()));
        goto out;
    } else {
        err = -EINVAL;
        goto out;
    }
    {
        const size_t data_size = iov_total_length(data);
        // Repeats after a short write, with `total` as the position in the data and `off` as the
        // position in the file, both moved by the same amount. A write of 0 bytes ends the loop,
        // so a host that takes nothing more cannot keep it running; the reply then has the smaller
        // total.
        do {
            std::vector<iovec> rest =
                iov_window(data.data(), unsigned(data.size()), size_t(total), data_size - size_t(total));
            if (rest.empty()) {
                break;
            }
            do {
                err = v9fs_co_pwritev(pdu, fidp, rest.data(), int(rest.size()), int64_t(off));
            } while (err == -EINTR && !pdu->cancelled);
            if (err < 0) {
                goto out;
            }
            off += uint64_t(err);
            total += int32_t(err);
        } while (uint32_t(total) < count && err > 0);
    }
    err = pdu_marshal(pdu, 7, "d", total);
    if (err < 0) {
        goto out;
    }
    err += 7;
    trace_v9fs_write_return(pdu->tag, pdu->id, total, long(err));
out:
    complete_put(pdu, fidp, err);
}

// The 9P2000.L listing. A worker collects the entries as a linked list in a single hop, limited by
// max_count, and the coroutine packs them from byte 11 on. The list belongs to this handler
// afterwards and is freed before the result is checked, so a failure while packing does not leak
// it.
void v9fs_readdir(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid, max_count;
    uint64_t initial_offset;
    ssize_t retval = pdu_unmarshal(pdu, 7, "dqd", &fid, &initial_offset, &max_count);
    if (retval < 0) {
        pdu_complete(pdu, retval);
        return;
    }
    trace_v9fs_readdir(pdu->tag, pdu->id, int(fid), (unsigned long)initial_offset, max_count);
    // The reply has 11 bytes before its entries, so with an msize of 8192 at most 8181 can follow.
    // A client that asks for more gets the lower limit and a warning, not an error. The arithmetic
    // is done in 64 bits so that a small msize gives 0 and does not wrap around.
    if (int64_t(max_count) > int64_t(s->msize) - 11) {
        max_count = uint32_t(std::max<int64_t>(int64_t(s->msize) - 11, 0));
        static bool printed;
        warn_report_once_cond(&printed, "9p: bad client: T_readdir with count > msize - 11");
    }
    V9fsFidState* fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -EINVAL);
        return;
    }
    V9fsDirEntry* entries = nullptr;
    int32_t count = 0;
    if (fidp->fid_type != P9_FID_DIR || !fidp->fs.dir.stream) {
        retval = -EINVAL;
        goto out;
    }
    if (s->proto_version != V9FS_PROTO_2000L) {
        static bool printed;
        warn_report_once_cond(&printed, "9p: bad client: T_readdir request only expected with 9P2000.L protocol "
                                        "version");
        retval = -EOPNOTSUPP;
        goto out;
    }
    // The last argument asks for a stat of each entry. It is set only for exports that remap inode
    // numbers across devices, since the directory entry by itself does not name its device.
    retval = v9fs_co_readdir_many(pdu, fidp, &entries, off_t(initial_offset), int32_t(max_count),
                                  (s->ctx.export_flags & FS_MULTIDEVS_REMAP) != 0);
    if (retval >= 0) {
        for (V9fsDirEntry* e = entries; e; e = e->next) {
            V9fsQID qid;
            if (s->ctx.export_flags & FS_MULTIDEVS_REMAP) {
                const int err = qid_from_stat(pdu, e->st, &qid);
                if (err < 0) {
                    retval = err;
                    break;
                }
            } else {
                // No stat per entry: the host's inode number is the qid's path.
                qid = V9fsQID{0, 0, uint64_t(e->dent->d_ino)};
            }
            V9fsString name;
            v9fs_string_sprintf(&name, "%s", e->dent->d_name);
            // An entry takes 13 bytes of qid, 8 of offset, 1 of type and 2 plus the length of its
            // name, so "abc" needs 27. The client sends the offset of the last entry it got as the
            // start of its next request.
            const ssize_t len = pdu_marshal(pdu, size_t(11 + count), "Qqbs", &qid, uint64_t(e->dent->d_off),
                                            int(e->dent->d_type), &name);
            v9fs_string_free(&name);
            if (len < 0) {
                retval = len;
                break;
            }
            count += int32_t(len);
        }
    }
    while (entries) {
        V9fsDirEntry* next = entries->next;
        // A node owns its entry and its stat. The stat may be absent, which g_free() accepts.
        g_free(entries->dent);
        g_free(entries->st);
        g_free(entries);
        entries = next;
    }
    if (retval < 0) {
        goto out;
    }
    retval = pdu_marshal(pdu, 7, "d", count);
    if (retval < 0) {
        goto out;
    }
    retval = 7 + 4 + count;
    trace_v9fs_readdir_return(pdu->tag, pdu->id, uint32_t(count), long(retval));
out:
    complete_put(pdu, fidp, retval);
}

// Flushes the file of the fid. A `datasync` other than 0 asks for the data without the metadata
// that is not needed to read it back. The reply has no body.
void v9fs_fsync(V9fsPDU* pdu) {
    uint32_t fid;
    int32_t datasync;
    ssize_t err = pdu_unmarshal(pdu, 7, "dd", &fid, &datasync);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_fsync(pdu->tag, pdu->id, int(fid), datasync);
    V9fsFidState* fidp = get_fid(pdu, fid);
    if (!fidp) {
        pdu_complete(pdu, -ENOENT);
        return;
    }
    err = v9fs_co_fsync(pdu, fidp, datasync);
    complete_put(pdu, fidp, err ? err : 7);
}

// Checks the request and the fid and then reports the lock as granted, with status 0. Type, range
// and owner are unpacked and traced but have no effect on the host. Locks between processes of the
// guest are thus left to the guest itself.
void v9fs_lock(V9fsPDU* pdu) {
    uint32_t fid, flags, proc_id;
    uint8_t type;
    uint64_t start, length;
    V9fsString client_id;
    struct stat stbuf;
    V9fsFidState* fidp = nullptr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dbdqqds", &fid, &type, &flags, &start, &length, &proc_id, &client_id);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_lock(pdu->tag, pdu->id, int(fid), type, (unsigned long)start, (unsigned long)length);
    // Only the blocking flag is known.
    if (flags & ~P9_LOCK_FLAGS_BLOCK) {
        err = -EINVAL;
        goto out_nofid;
    }
    fidp = get_fid(pdu, fid);
    if (!fidp) {
        err = -ENOENT;
        goto out_nofid;
    }
    // The stat is not used. It makes the request fail for a fid whose file cannot be reached.
    err = v9fs_co_fstat(pdu, fidp, &stbuf);
    if (err < 0) {
        goto out;
    }
    err = pdu_marshal(pdu, 7, "b", 0);
    if (err < 0) {
        goto out;
    }
    err += 7;
    trace_v9fs_lock_return(pdu->tag, pdu->id, 0);
out:
    put_fid(pdu, fidp);
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&client_id);
}

// Answers a query about a lock by sending the range, process and client id back with the type
// changed to "unlocked". As in v9fs_lock(), the stat only tests the fid. The client id is part of
// the reply, so it is freed at the very end.
void v9fs_getlock(V9fsPDU* pdu) {
    uint32_t fid, proc_id;
    uint8_t type;
    uint64_t start, length;
    V9fsString client_id;
    struct stat stbuf;
    V9fsFidState* fidp = nullptr;
    ssize_t err = pdu_unmarshal(pdu, 7, "dbqqds", &fid, &type, &start, &length, &proc_id, &client_id);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_getlock(pdu->tag, pdu->id, int(fid), type, (unsigned long)start, (unsigned long)length);
    fidp = get_fid(pdu, fid);
    if (!fidp) {
        err = -ENOENT;
        goto out_nofid;
    }
    err = v9fs_co_fstat(pdu, fidp, &stbuf);
    if (err < 0) {
        goto out;
    }
    // No host lock is ever taken, so every range is free.
    err = pdu_marshal(pdu, 7, "bqqds", int(P9_LOCK_TYPE_UNLCK), start, length, proc_id, &client_id);
    if (err < 0) {
        goto out;
    }
    err += 7;
    trace_v9fs_getlock_return(pdu->tag, pdu->id, P9_LOCK_TYPE_UNLCK, (unsigned long)start, (unsigned long)length,
                              proc_id);
out:
    put_fid(pdu, fidp);
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&client_id);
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

// Makes a device node, pipe or socket, with the type in `mode`. The device number is built from
// the two parts for each type, even where the host has no use for it. As in v9fs_mkdir(), the fid
// stays on the parent directory.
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

// `name` is the new entry and `symname` the text it points to. Only the name has to be a single
// component; the target is stored text and may hold slashes or lead nowhere.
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

// Makes a hard link to the file of `oldfid` in the directory of `dfid`. The directory is looked up
// first and the file second, and the labels undo this in reverse, so a missing file puts back the
// directory alone.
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

/// The names of renames: "." and ".." are directories.
int check_rename_name(const V9fsString* name) {
    if (name_is_illegal(name->data)) {
        return -ENOENT;
    }
    if (!strcmp(".", name->data) || !strcmp("..", name->data)) {
        return -EISDIR;
    }
    return 0;
}

// Moves the entry of a fid into another directory. The heavy part is v9fs_rename_fid(), shared
// with v9fs_wstat(); this handler adds the checks and the lock. The fid must not be open, and
// P9_NOFID as the directory keeps the entry where it is.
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

/// Rewrites every fid below `old_path` to lie below `new_path`.
void v9fs_fix_fid_paths(V9fsState* s, V9fsPath* old_path, V9fsPath* new_path) {
    for (auto& [number, tfidp] : s->fids) {
        if (v9fs_path_is_ancestor(old_path, &tfidp->path)) {
            v9fs_path_replace_prefix(&tfidp->path, new_path, strlen(old_path->data));
        }
    }
}

// A rename given by two directories and two names, with no fid for the entry itself. The lock
// covers the whole span from looking up the fids to rewriting the paths, so that no request sees
// the file moved but the paths still old.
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
        // No new directory given means the same one. The extra reference lets the end put both
        // pointers without having to know that they are equal.
        olddirfidp->ref++;
        newdirfidp = olddirfidp;
    }
    err = v9fs_co_renameat(pdu, &olddirfidp->path, &old_name, &newdirfidp->path, &new_name);
    if (err < 0) {
        goto out;
    }
    // Comes after the host's rename, so a rename that failed leaves the fids as they are. Exports
    // without path names keep nothing that would need rewriting.
    if (s->ctx.export_flags & FS_EXPORT_PATHNAMES) {
        V9fsPath oldpath, newpath;
        v9fs_path_init(&oldpath);
        v9fs_path_init(&newpath);
        err = v9fs_co_name_to_path(pdu, &olddirfidp->path, old_name.data, &oldpath);
        if (!err) {
            err = v9fs_co_name_to_path(pdu, &newdirfidp->path, new_name.data, &newpath);
        }
        if (!err) {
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
    // Either pointer may still be null here, depending on which lookup failed. The unlock belongs
    // to `out` and not to `out_err`, because the exits before the lock was taken go to the latter.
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

// Removes a name from a directory, a file or a directory according to the flag. The errnos for the
// dots are those the host's own rmdir gives: -EINVAL for "." and -ENOTEMPTY for "..".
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
    // Unknown bits are refused rather than ignored, so the single flag left is the one translated
    // for the host below.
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

// ---- extended attributes ----

void v9fs_xattrwalk(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid, newfid;
    V9fsString name;
    V9fsFidState* file_fidp = nullptr;
    V9fsFidState* xattr_fidp = nullptr;
    int64_t size;
    ssize_t err = pdu_unmarshal(pdu, 7, "dds", &fid, &newfid, &name);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_xattrwalk(pdu->tag, pdu->id, int(fid), int(newfid), name.data);
    file_fidp = get_fid(pdu, fid);
    if (!file_fidp) {
        err = -ENOENT;
        goto out_nofid;
    }
    xattr_fidp = alloc_fid(s, newfid);
    if (!xattr_fidp) {
        err = -EINVAL;
        goto out;
    }
    v9fs_path_copy(&xattr_fidp->path, &file_fidp->path);
    if (!name.size) {
        // The list of all the names.
        size = v9fs_co_llistxattr(pdu, &xattr_fidp->path, nullptr, 0);
    } else {
        size = v9fs_co_lgetxattr(pdu, &xattr_fidp->path, &name, nullptr, 0);
    }
    if (size < 0) {
        err = size;
        // The fid was made for the result alone, so a failure takes its number out of the table
        // again and the client can use it for another try. The put at `out` then releases it.
        v9fs_fid_detach(s, xattr_fidp->fid);
        goto out;
    }
    xattr_fidp->fs.xattr = &xattr_fidp->xattr;
    xattr_fidp->fid_type = P9_FID_XATTR;
    xattr_fidp->xattr.len = uint64_t(size);
    // Tells v9fs_xattr_fid_finish() that this value was read and must not be written back to the
    // file when the fid goes.
    xattr_fidp->xattr.xattrwalk_fid = true;
    // g_malloc0() returns null for a size of 0. The reads cope with this, since an empty value has
    // nothing to copy.
    xattr_fidp->xattr.value = g_malloc0(size_t(size));
    if (size) {
        err = !name.size ? v9fs_co_llistxattr(pdu, &xattr_fidp->path, xattr_fidp->xattr.value, size_t(size))
                         : v9fs_co_lgetxattr(pdu, &xattr_fidp->path, &name, xattr_fidp->xattr.value, size_t(size));
        if (err < 0) {
            v9fs_fid_detach(s, xattr_fidp->fid);
            goto out;
        }
    }
    err = pdu_marshal(pdu, 7, "q", uint64_t(size));
    if (err < 0) {
        goto out;
    }
    err += 7;
    trace_v9fs_xattrwalk_return(pdu->tag, pdu->id, long(size));
out:
    put_fid(pdu, file_fidp);
    if (xattr_fidp) {
        put_fid(pdu, xattr_fidp);
    }
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
}

// Begins the setting of an attribute. Nothing is written to the file yet: the fid is turned into a
// buffer of the announced size, v9fs_write() fills it, and v9fs_xattr_fid_finish() applies it. An
// announced size of 0 means that the attribute is to be removed.
void v9fs_xattrcreate(V9fsPDU* pdu) {
    uint32_t fid, flags;
    uint64_t size;
    V9fsString name;
    V9fsFidState* file_fidp = nullptr;
    V9fsFidState* xattr_fidp;
    int p9_flags = 0;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsqd", &fid, &name, &size, &flags);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_xattrcreate(pdu->tag, pdu->id, int(fid), name.data, long(size), int(flags));
    if (flags & ~uint32_t(XATTR_CREATE | XATTR_REPLACE)) {
        err = -EINVAL;
        goto out_nofid;
    }
    if (flags & 1) {
        p9_flags |= XATTR_CREATE;
    }
    if (flags & 2) {
        p9_flags |= XATTR_REPLACE;
    }
    // Checked before the allocation below, since the size comes from the client and g_malloc0()
    // ends the process when it cannot get the memory.
    if (size > P9_XATTR_SIZE_MAX) {
        err = -E2BIG;
        goto out_nofid;
    }
    file_fidp = get_fid(pdu, fid);
    if (!file_fidp) {
        err = -EINVAL;
        goto out_nofid;
    }
    if (file_fidp->fid_type != P9_FID_NONE) {
        err = -EINVAL;
        goto out_put_fid;
    }
    // The fid collects the value, which its clunk applies.
    xattr_fidp = file_fidp;
    xattr_fidp->fid_type = P9_FID_XATTR;
    xattr_fidp->fs.xattr = &xattr_fidp->xattr;
    // The count starts at 0 and has to reach `len` before the value is applied. The buffer is
    // zeroed and exactly `len` long, which the bounds in v9fs_xattr_fid_write() rely on.
    xattr_fidp->xattr.copied_len = 0;
    xattr_fidp->xattr.xattrwalk_fid = false;
    xattr_fidp->xattr.len = size;
    xattr_fidp->xattr.flags = p9_flags;
    v9fs_string_init(&xattr_fidp->xattr.name);
    // The fid outlives this request while `name` is freed at its end, so the fid gets a string of
    // its own.
    v9fs_string_copy(&xattr_fidp->xattr.name, &name);
    xattr_fidp->xattr.value = g_malloc0(size_t(size));
    err = 7;
out_put_fid:
    put_fid(pdu, file_fidp);
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
}

// Indexed by the message type of the request. Entries not set here stay null, which means "no such
// request". P9_TLOPEN and P9_TOPEN share v9fs_open(), which tells the dialects apart itself. As
// the table is built at compile time, a type above P9_TWSTAT would stop the build and not write
// past the end.
constexpr auto make_table() {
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

constexpr auto pdu_handlers = make_table();

}  // namespace

// The id is a byte from the client and may lie past the table, so the size is tested first. The
// caller has to expect null both for that and for a gap in the table.
V9fsHandler v9fs_handler_for(uint8_t id) { return id < pdu_handlers.size() ? pdu_handlers[id] : nullptr; }

// Renames the entry of a fid and brings the other fids' paths up to date. The caller holds the
// rename lock, as both v9fs_wstat() and v9fs_rename() do. With a directory fid the entry moves
// there; with P9_NOFID it stays in its directory and just gets the new name. Returns 0 or a
// negative errno, and the stored paths change only after the host's rename has worked.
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
        // The parent directory is the path up to the last slash: for "./a/b" the slash is at index
        // 3, and the first 3 characters give "./a". A path without a slash lies in ".".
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

// Ends an attribute fid: applies a value collected by writes, if there is one, and frees the
// memory. The result becomes the answer to the clunk, so this is where the client learns whether
// setting the attribute worked.
int v9fs_xattr_fid_finish(V9fsPDU* pdu, V9fsFidState* fidp) {
    int retval = 0;
    if (fidp->xattr.xattrwalk_fid) {
        // A walk fid only held a copy.
        goto free_value;
    }
    if (fidp->xattr.len != fidp->xattr.copied_len) {
        // Written only partly: dropped.
        retval = -EINVAL;
        goto free_out;
    }
    // A complete value of length 0 removes the attribute. The client announced that length in
    // v9fs_xattrcreate(), so an empty value is not stored but taken as a removal.
    if (fidp->xattr.len) {
        retval = v9fs_co_lsetxattr(pdu, &fidp->path, &fidp->xattr.name, fidp->xattr.value, fidp->xattr.len,
                                   fidp->xattr.flags);
    } else {
        retval = v9fs_co_lremovexattr(pdu, &fidp->path, &fidp->xattr.name);
    }
free_out:
    // Only fids from v9fs_xattrcreate() were given a name, which is why walk fids jump past this
    // line.
    v9fs_string_free(&fidp->xattr.name);
free_value:
    g_free(fidp->xattr.value);
    // Cleared so that the fid does not keep a pointer to freed memory.
    fidp->xattr.value = nullptr;
    return retval;
}

}  // namespace zova
