// The 9P server core: the request pool, dispatch by message type, completion and error replies, Tflush, the
// fid table with its reclaim of idle descriptors, and the realize, unrealize and reset of a server.

#include "hw/9pfs/9p.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib.h>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/coroutine.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "hw/9pfs/coth.h"
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(v9fs_rcancel, "tag %d id %d");
ZOVA_TRACE_EVENT(v9fs_rerror, "tag %d id %d err %d");
ZOVA_TRACE_EVENT(v9fs_flush, "tag %d id %d flush_tag %d");

/// The limits come from the process's descriptor limit, once.
struct OpenFdLimits {
    OpenFdLimits() {
        rlimit rlim;
        if (getrlimit(RLIMIT_NOFILE, &rlim) < 0) {
            error_report_msg("Failed to get the resource limit");
            exit(1);
        }
        const int limit = rlim.rlim_cur > INT32_MAX ? INT32_MAX : int(rlim.rlim_cur);
        open_fd_hw = limit - std::min(400, limit / 3);
        open_fd_rc = limit / 2;
    }
};

void v9fs_op_not_supported(V9fsPDU* pdu) { pdu_complete(pdu, -EOPNOTSUPP); }

void v9fs_fs_readonly(V9fsPDU* pdu) { pdu_complete(pdu, -EROFS); }

bool is_ro_request(uint8_t id) {
    switch (id) {
    case P9_TSTATFS:
    case P9_TLOPEN:
    case P9_TREADLINK:
    case P9_TGETATTR:
    case P9_TXATTRWALK:
    case P9_TREADDIR:
    case P9_TFSYNC:
    case P9_TLOCK:
    case P9_TGETLOCK:
    case P9_TVERSION:
    case P9_TAUTH:
    case P9_TATTACH:
    case P9_TFLUSH:
    case P9_TWALK:
    case P9_TOPEN:
    case P9_TREAD:
    case P9_TCLUNK:
    case P9_TSTAT: return true;
    default: return false;
    }
}

int free_fid(V9fsPDU* pdu, V9fsFidState* fidp) {
    int retval = 0;
    if (fidp->fid_type == P9_FID_FILE) {
        if (fidp->fs.fd != -1) {
            retval = v9fs_co_close(pdu, &fidp->fs);
        }
    } else if (fidp->fid_type == P9_FID_DIR) {
        if (fidp->fs.dir.stream) {
            retval = v9fs_co_closedir(pdu, &fidp->fs);
        }
    } else if (fidp->fid_type == P9_FID_XATTR) {
        retval = v9fs_xattr_fid_finish(pdu, fidp);
    }
    assert(pdu->s->fid_path_bytes >= fidp->path.size);
    pdu->s->fid_path_bytes -= fidp->path.size;
    v9fs_path_free(&fidp->path);
    delete fidp;
    return retval;
}

}  // namespace

int open_fd_hw;
int open_fd_rc;
int total_open_fd;

namespace {
const OpenFdLimits open_fd_limits;
}

bool is_ro_export(const FsContext* ctx) { return ctx->export_flags & FS_EXPORT_RDONLY; }

// ---- requests ----

V9fsPDU* pdu_alloc(V9fsState* s) {
    if (s->free_list.empty()) {
        return nullptr;
    }
    V9fsPDU* pdu = s->free_list.front();
    s->free_list.remove(pdu);
    s->active_list.push_front(pdu);
    pdu->session = s->session;
    return pdu;
}

void pdu_free(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    // A flushed request is freed by its flush; one that a reset cancelled, when it ends.
    assert(!pdu->cancelled || pdu->orphaned);
    pdu->cancelled = false;
    pdu->orphaned = false;
    s->active_list.remove(pdu);
    s->free_list.push_front(pdu);
}

ssize_t pdu_marshal(V9fsPDU* pdu, size_t offset, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const ssize_t ret = pdu->s->transport->pdu_vmarshal(pdu, offset, fmt, ap);
    va_end(ap);
    return ret;
}

ssize_t pdu_unmarshal(V9fsPDU* pdu, size_t offset, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const ssize_t ret = pdu->s->transport->pdu_vunmarshal(pdu, offset, fmt, ap);
    va_end(ap);
    return ret;
}

namespace {

/// Turns an error into the protocol's error reply: Rlerror with the number under 9P2000.L, else Rerror with
/// the text and the number. The reply's length, or a negative result when it does not fit.
ssize_t pdu_marshal_error(V9fsPDU* pdu, int err, int8_t* id) {
    V9fsState* s = pdu->s;
    ssize_t len = 7;
    if (s->proto_version != V9FS_PROTO_2000L) {
        ScopedV9fsString str;
        v9fs_string_sprintf(str.get(), "%s", strerror(err));
        const ssize_t ret = pdu_marshal(pdu, size_t(len), "s", str.get());
        if (ret < 0) {
            return ret;
        }
        len += ret;
        *id = int8_t(P9_RERROR);
    }
    const ssize_t ret = pdu_marshal(pdu, size_t(len), "d", err);
    if (ret < 0) {
        return ret;
    }
    len += ret;
    if (s->proto_version == V9FS_PROTO_2000L) {
        *id = int8_t(P9_RLERROR);
    }
    trace_v9fs_rerror(pdu->tag, pdu->id, err);
    return len;
}

/// Writes the header of the reply, turning a negative `len` into an error reply first. A reply that does not
/// fit is left as it was.
void pdu_finish_reply(V9fsPDU* pdu, ssize_t len) {
    int8_t id = int8_t(pdu->id + 1);
    if (pdu->cancelled && len == -EINTR) {
        // A flushed request that stopped for it gets no reply at all.
        pdu->size = 0;
        trace_v9fs_rcancel(pdu->tag, pdu->id);
        return;
    }
    if (len < 0) {
        len = pdu_marshal_error(pdu, int(-len), &id);
        if (len < 0) {
            return;
        }
    }
    if (pdu_marshal(pdu, 0, "dbw", uint32_t(len), int(uint8_t(id)), int(pdu->tag)) < 0) {
        return;
    }
    pdu->size = uint32_t(len);
    pdu->id = uint8_t(id);
}

}  // namespace

void pdu_complete(V9fsPDU* pdu, ssize_t len) {
    if (pdu->orphaned) {
        trace_v9fs_rcancel(pdu->tag, pdu->id);
        pdu->s->transport->release(pdu);
    } else {
        pdu_finish_reply(pdu, len);
        pdu->s->transport->push_and_notify(pdu);
    }
    // Whoever waits for this request (a flush) frees it; otherwise it is free now.
    if (!zova_co_queue_wake_next(&pdu->complete, nullptr)) {
        pdu_free(pdu);
    }
}

void pdu_submit(V9fsPDU* pdu, const P9MsgHeader* hdr) {
    V9fsState* s = pdu->s;
    pdu->size = GUINT32_FROM_LE(hdr->size_le);
    pdu->id = hdr->id;
    pdu->tag = GUINT16_FROM_LE(hdr->tag_le);

    V9fsHandler handler = v9fs_handler_for(pdu->id);
    if (!handler) {
        handler = v9fs_op_not_supported;
    } else if (is_ro_export(&s->ctx) && !is_ro_request(pdu->id)) {
        handler = v9fs_fs_readonly;
    }
    ZovaCoroutine* co = zova_coroutine_new([handler, pdu] { handler(pdu); });
    zova_coroutine_run(co);
}

void v9fs_flush(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint16_t tag;
    const ssize_t err = pdu_unmarshal(pdu, 7, "w", &tag);
    if (err < 0) {
        pdu_complete(pdu, err);
        return;
    }
    trace_v9fs_flush(pdu->tag, pdu->id, tag);
    if (pdu->tag == tag) {
        // Once: a guest can send such flushes as fast as it likes.
        static bool printed;
        warn_report_once_cond(&printed, "the guest sent a self-referencing 9P flush request");
    } else {
        V9fsPDU* cancel_pdu = nullptr;
        for (V9fsPDU* p : s->active_list) {
            // A request of the session before a reset is not this session's to flush.
            if (p->tag == tag && !p->orphaned) {
                cancel_pdu = p;
                break;
            }
        }
        if (cancel_pdu) {
            cancel_pdu->cancelled = true;
            // Wait for the flushed request to finish.
            zova_co_queue_wait(&cancel_pdu->complete);
            if (!zova_co_queue_wake_next(&cancel_pdu->complete, nullptr)) {
                cancel_pdu->cancelled = false;
                pdu_free(cancel_pdu);
            }
        }
    }
    pdu_complete(pdu, 7);
}

// ---- fids ----

void v9fs_unblock_migration(V9fsState* s) {
    if (s->migration_blocker) {
        run_control_hooks.migration_blocker_remove(s->migration_blocker);
        error_destroy(s->migration_blocker);
        s->migration_blocker = nullptr;
    }
}

void v9fs_readdir_lock(V9fsDirLock* dir) {
    if (dir->proto_version == V9FS_PROTO_2000U) {
        zova_co_mutex_lock(&dir->co_mutex);
    } else {
        dir->mutex.lock();
    }
}

void v9fs_readdir_unlock(V9fsDirLock* dir) {
    if (dir->proto_version == V9FS_PROTO_2000U) {
        zova_co_mutex_unlock(&dir->co_mutex);
    } else {
        dir->mutex.unlock();
    }
}

V9fsFidState* alloc_fid(V9fsPDU* pdu, uint32_t fid) {
    V9fsState* s = pdu->s;
    if (!v9fs_in_session(pdu) || s->fids.count(fid) || s->fids.size() >= MAX_FIDS) {
        return nullptr;
    }
    auto* f = new V9fsFidState;
    f->fid = fid;
    f->fid_type = P9_FID_NONE;
    f->ref = 1;
    f->flags |= FID_REFERENCED;
    f->dir_lock.proto_version = s->proto_version;
    f->session = s->session;
    s->fids[fid] = f;
    return f;
}

bool v9fs_fid_path_fits(const V9fsState* s, size_t old_size, size_t new_size) {
    return new_size <= old_size || s->fid_path_bytes + (new_size - old_size) <= MAX_FID_PATH_BYTES;
}

void v9fs_fid_set_path(V9fsState* s, V9fsFidState* fidp, const V9fsPath* path) {
    s->fid_path_bytes = s->fid_path_bytes - fidp->path.size + path->size;
    v9fs_path_copy(&fidp->path, path);
}

int alloc_fid_error(const V9fsPDU* pdu, uint32_t fid) {
    if (!v9fs_in_session(pdu)) {
        return -EINTR;
    }
    return pdu->s->fids.count(fid) ? -EINVAL : -ENFILE;
}

int v9fs_fid_reopen(V9fsPDU* pdu, V9fsFidState* f) {
    int err = 1;
    if (f->fid_type == P9_FID_FILE) {
        if (f->fs.fd == -1) {
            do {
                // A reopen never truncates again.
                err = v9fs_co_open(pdu, f, f->open_flags & ~O_TRUNC);
            } while (err == -EINTR && !pdu->cancelled);
        }
    } else if (f->fid_type == P9_FID_DIR) {
        if (!f->fs.dir.stream) {
            do {
                err = v9fs_co_opendir(pdu, f);
            } while (err == -EINTR && !pdu->cancelled);
        }
    }
    return err;
}

V9fsFidState* get_fid(V9fsPDU* pdu, uint32_t fid) {
    V9fsState* s = pdu->s;
    if (!v9fs_in_session(pdu)) {
        return nullptr;
    }
    const auto found = s->fids.find(fid);
    if (found == s->fids.end()) {
        return nullptr;
    }
    V9fsFidState* f = found->second;
    assert(!f->clunked);
    // First a reference, so that a reclaim pass during the reopen cannot take the fid.
    f->ref++;
    if (v9fs_fid_reopen(pdu, f) < 0) {
        f->ref--;
        return nullptr;
    }
    f->flags |= FID_REFERENCED;
    return f;
}

V9fsFidState* v9fs_fid_detach(V9fsPDU* pdu, uint32_t fid) {
    V9fsState* s = pdu->s;
    if (!v9fs_in_session(pdu)) {
        return nullptr;
    }
    const auto found = s->fids.find(fid);
    if (found == s->fids.end()) {
        return nullptr;
    }
    V9fsFidState* fidp = found->second;
    s->fids.erase(found);
    fidp->clunked = true;
    return fidp;
}

int put_fid(V9fsPDU* pdu, V9fsFidState* fidp) {
    assert(fidp->ref);
    fidp->ref--;
    if (!fidp->ref && fidp->clunked) {
        V9fsState* s = pdu->s;
        // The root of a session before a reset, which an orphaned request held, is not the root of this one.
        if (fidp->fid == s->root_fid && fidp->session == s->session) {
            v9fs_unblock_migration(s);
        }
        return free_fid(pdu, fidp);
    }
    return 0;
}

void v9fs_reclaim_open_fids(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    V9fsFidState* reclaim_list = nullptr;
    int reclaim_count = 0;
    for (auto& [number, f] : s->fids) {
        if (f->ref || (f->flags & FID_NON_RECLAIMABLE)) {
            continue;
        }
        // Recently used: spared this pass, and taken on a later one if it stays idle.
        if (f->flags & FID_REFERENCED) {
            f->flags &= ~FID_REFERENCED;
            continue;
        }
        if (f->fid_type == P9_FID_FILE && f->fs.fd != -1) {
            f->fs_reclaim.fd = f->fs.fd;
            f->fs.fd = -1;
        } else if (f->fid_type == P9_FID_DIR && f->fs.dir.stream) {
            f->fs_reclaim.dir.stream = f->fs.dir.stream;
            f->fs.dir.stream = nullptr;
        } else {
            continue;
        }
        f->ref++;
        f->rclm_lst = reclaim_list;
        reclaim_list = f;
        if (++reclaim_count >= open_fd_rc) {
            break;
        }
    }
    while (reclaim_list) {
        V9fsFidState* f = reclaim_list;
        reclaim_list = f->rclm_lst;
        if (f->fid_type == P9_FID_FILE) {
            v9fs_co_close(pdu, &f->fs_reclaim);
        } else if (f->fid_type == P9_FID_DIR) {
            v9fs_co_closedir(pdu, &f->fs_reclaim);
        }
        // It may have been clunked meanwhile; then this frees it.
        put_fid(pdu, f);
    }
}

int v9fs_pin_fids_of_path(V9fsPDU* pdu, V9fsPath* path) {
    V9fsState* s = pdu->s;
    if (!v9fs_in_session(pdu)) {
        return -EINTR;
    }
    std::vector<V9fsFidState*> pinned;
    // Collected first: the reopens yield, and the table may change meanwhile.
    for (auto& [number, fidp] : s->fids) {
        if (fidp->path.size == path->size && !memcmp(fidp->path.data, path->data, path->size)) {
            fidp->ref++;
            fidp->flags |= FID_NON_RECLAIMABLE;
            pinned.push_back(fidp);
        }
    }
    int err = 0;
    size_t i = 0;
    for (; i < pinned.size(); i++) {
        err = v9fs_fid_reopen(pdu, pinned[i]);
        if (err < 0) {
            break;
        }
    }
    for (V9fsFidState* fidp : pinned) {
        put_fid(pdu, fidp);
    }
    return err;
}

void v9fs_clunk_all_fids(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    std::vector<V9fsFidState*> all;
    for (auto& [number, fidp] : s->fids) {
        all.push_back(fidp);
    }
    s->fids.clear();
    for (V9fsFidState* fidp : all) {
        fidp->ref++;
        fidp->clunked = true;
        put_fid(pdu, fidp);
    }
}

// ---- the device ----

namespace {

/// Connects the server to its fsdev and checks the export's root; false, with `errp` set, on the first failure.
bool v9fs_device_setup(V9fsState* s, Error** errp) {
    ScopedV9fsPath path;
    struct stat stat;
    FsDriverEntry* fse = zova_fsdev_find(s->fsconf.fsdev_id.empty() ? nullptr : s->fsconf.fsdev_id.c_str());
    if (!fse) {
        error_set_msg(errp, "9pfs device couldn't find fsdev with the id = %s",
                      s->fsconf.fsdev_id.empty() ? "NULL" : s->fsconf.fsdev_id.c_str());
        return false;
    }
    if (s->fsconf.tag.empty()) {
        error_set_msg(errp, "fsdev with id %s needs mount_tag arguments", s->fsconf.fsdev_id.c_str());
        return false;
    }
    s->ctx.export_flags = fse->export_flags;
    s->ctx.share_path = fse->path;
    s->ctx.ext_ops.get_inode_generation = nullptr;
    if (s->fsconf.tag.size() > MAX_TAG_LEN) {
        error_set_msg(errp, "mount tag '%s' (%d bytes) is longer than maximum (%d bytes)", s->fsconf.tag.c_str(),
                      int(s->fsconf.tag.size()), int(MAX_TAG_LEN));
        return false;
    }
    s->tag = s->fsconf.tag;
    s->ctx.uid = -1;
    s->ops = fse->ops;
    s->ctx.fmode = fse->fmode;
    s->ctx.dmode = fse->dmode;
    s->fids.clear();
    s->xattr_bytes = 0;

    LocalError err;
    if (s->ops->init(&s->ctx, err.out()) < 0) {
        error_forward_prefixed(errp, err.release(), "cannot initialize fsdev '%s': ", s->fsconf.fsdev_id.c_str());
        return false;
    }
    // The root is named directly: no request is running yet.
    if (s->ops->name_to_path(&s->ctx, nullptr, "/", path.get()) < 0) {
        error_set_msg(errp, "error in converting name to path %s", strerror(errno));
        return false;
    }
    if (s->ops->lstat(&s->ctx, path.get(), &stat)) {
        error_set_msg(errp, "share path %s does not exist", fse->path.c_str());
        return false;
    }
    if (!S_ISDIR(stat.st_mode)) {
        error_set_msg(errp, "share path %s is not a directory", fse->path.c_str());
        return false;
    }
    s->dev_id = stat.st_dev;
    s->qpd_table.clear();
    s->qpp_table.clear();
    s->qpf_table.clear();
    s->qid_tables_ready = true;
    s->qp_ndevices = 0;
    s->qp_affix_next = 1;
    s->qp_fullpath_next = 1;
    s->ctx.fst = &fse->fst;
    fsdev_throttle_init(s->ctx.fst);
    return true;
}

/// Drops every fid of the current session in a coroutine of its own, as a request would, and waits for it: the
/// files and directories that the fids have open are closed on the driver's side.
void drop_all_fids(V9fsState* s) {
    struct DropData {
        V9fsPDU pdu;
        bool done = false;
    } data;
    data.pdu.s = s;
    data.pdu.session = s->session;
    ZovaCoroutine* co = zova_coroutine_new([&data] {
        v9fs_clunk_all_fids(&data.pdu);
        data.done = true;
    });
    zova_coroutine_run(co);
    aio_wait_while(zova_get_aio_context(), [&data] { return !data.done; });
}

}  // namespace

int v9fs_device_realize_common(V9fsState* s, const V9fsTransport* t, Error** errp) {
    assert(!s->transport);
    s->transport = t;
    while (s->free_list.pop_front()) {
    }
    while (s->active_list.pop_front()) {
    }
    for (int i = 0; i < MAX_REQ; i++) {
        s->free_list.push_front(&s->pdus[i]);
        s->pdus[i].s = s;
        s->pdus[i].idx = uint32_t(i);
    }

    if (!v9fs_device_setup(s, errp)) {
        v9fs_device_unrealize_common(s);
        return -1;
    }
    return 0;
}

void v9fs_device_unrealize_common(V9fsState* s) {
    // Requests that a reset orphaned may still run, on the state that goes now.
    aio_wait_while(zova_get_aio_context(), [s] { return !s->active_list.empty(); });
    // A server that goes while the guest has its export mounted still has fids, with their records and open
    // files: they go now, while the driver can still close them.
    if (!s->fids.empty()) {
        drop_all_fids(s);
    }
    // An export that the guest still had mounted blocked migration; the server that blocked it is gone.
    v9fs_unblock_migration(s);
    if (s->ops && s->ops->cleanup) {
        s->ops->cleanup(&s->ctx);
    }
    if (s->ctx.fst) {
        fsdev_throttle_cleanup(s->ctx.fst);
        s->ctx.fst = nullptr;
    }
    s->fids.clear();
    s->xattr_bytes = 0;
    s->tag.clear();
    if (s->qid_tables_ready) {
        s->qpd_table.clear();
        s->qpp_table.clear();
        s->qpf_table.clear();
        s->qid_tables_ready = false;
    }
    s->ctx.share_path.clear();
    s->ops = nullptr;
    s->transport = nullptr;
}

void v9fs_orphan_requests(V9fsState* s) {
    for (V9fsPDU* pdu : s->active_list) {
        pdu->cancelled = true;
        pdu->orphaned = true;
    }
}

void v9fs_reset(V9fsState* s) {
    // A request in flight may wait in a host call that never returns (a file system or a proxy helper that does
    // not answer), so the reset does not wait for the requests: it flushes them, and they end without a reply.
    // The fids that they hold go when they end.
    v9fs_orphan_requests(s);
    s->session++;
    drop_all_fids(s);
    // Nothing is mounted now, though an orphaned request may still hold the root fid of the session before.
    v9fs_unblock_migration(s);
}

}  // namespace zova
