// The wrappers through which the server calls its file-system driver: each runs the driver's call on a worker
// thread while the request's coroutine waits, and returns a negative errno on failure.

#include "hw/9pfs/coth.h"

#include <cerrno>
#include <cstring>

#include <glib.h>

#include "base/async/aio_context.h"
#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "base/async/thread_pool.h"

namespace zova {
namespace {

enum class RenameLock { None, Read, Write };

/// The rename lock for the duration of a wrapper, on path-name exports only.
class PathLock {
public:
    PathLock(V9fsState* s, RenameLock kind) : s_(s) {
        if (kind == RenameLock::None || !(s->ctx.export_flags & FS_EXPORT_PATHNAMES)) {
            return;
        }
        held_ = true;
        if (kind == RenameLock::Read) {
            zova_co_rwlock_rdlock(&s->rename_lock);
        } else {
            zova_co_rwlock_wrlock(&s->rename_lock);
        }
    }
    ~PathLock() {
        if (held_) {
            zova_co_rwlock_unlock(&s_->rename_lock);
        }
    }
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;

private:
    V9fsState* s_;
    bool held_ = false;
};

/// A negative result becomes -errno of the worker, taken right after the call.
template <class T>
T errno_result(T ret) {
    return ret < 0 ? T(-errno) : ret;
}

/// Runs `call` on a worker under the lock, and turns a failure into -errno.
/// Runs `call` on a worker, whether or not the request was cancelled: for what releases host resources.
template <class Call>
auto hop_always(V9fsPDU* pdu, RenameLock lock, Call call) -> decltype(call()) {
    using R = decltype(call());
    PathLock guard(pdu->s, lock);
    R err = 0;
    v9fs_co_run_in_worker([&] { err = errno_result(call()); });
    return err;
}

template <class Call>
auto hop(V9fsPDU* pdu, RenameLock lock, Call call) -> decltype(call()) {
    using R = decltype(call());
    if (pdu->cancelled) {
        return R(-EINTR);
    }
    return hop_always(pdu, lock, call);
}

/// Takes the count of one more descriptor for an open that is about to be made, or refuses it with -EMFILE. Past
/// the high-water mark idle descriptors are reclaimed, in a second pass when the first only cleared the marks of
/// recent use; when the files that hold the rest cannot be reopened or are in use, the open is refused rather than
/// take the descriptors that the rest of the process keeps. An open that fails gives the count back.
int reserve_open(V9fsPDU* pdu) {
    for (int pass = 0; pass < 2 && total_open_fd >= open_fd_hw; pass++) {
        v9fs_reclaim_open_fids(pdu);
    }
    if (total_open_fd >= open_fd_hw) {
        return -EMFILE;
    }
    total_open_fd++;
    return 0;
}

}  // namespace

namespace {

/// The job, on a worker.
int v9fs_worker_enter(Callback<void()> work) {
    work();
    return 0;
}

/// Its completion, in the main thread: the coroutine goes on.
void v9fs_worker_done(ZovaCoroutine* co, int) { aio_co_resume(co); }

/// In the main loop, once the coroutine has yielded.
void co_run_in_worker_bh(Callback<void()> work, ZovaCoroutine* co) {
    thread_pool_submit(
        aio_context_thread_pool(zova_get_aio_context()), [work] { return v9fs_worker_enter(work); },
        [co](int ret) { v9fs_worker_done(co, ret); });
}

}  // namespace

void v9fs_co_run_in_worker_impl(Callback<void()> work) {
    ZovaCoroutine* self = zova_coroutine_self();
    aio_bh_schedule_once(
        zova_get_aio_context(), [work, self] { co_run_in_worker_bh(work, self); }, "co_run_in_worker_bh");
    zova_coroutine_yield();
}

int v9fs_co_readdir(V9fsPDU* pdu, V9fsFidState* fidp, struct dirent** dent) {
    V9fsState* s = pdu->s;
    if (pdu->cancelled) {
        return -EINTR;
    }
    int err = 0;
    v9fs_co_run_in_worker([&] {
        errno = 0;
        struct dirent* entry = s->ops->readdir(&s->ctx, &fidp->fs);
        if (!entry && errno) {
            err = -errno;
        } else {
            *dent = entry;
            err = 0;
        }
    });
    return err;
}

int v9fs_co_readdir_many(V9fsPDU* pdu, V9fsFidState* fidp, std::vector<V9fsDirEntry>* entries, off_t offset,
                         int32_t maxsize, bool dostat) {
    V9fsState* s = pdu->s;
    if (pdu->cancelled) {
        return -EINTR;
    }
    int err = 0;
    int32_t size = 0;
    v9fs_co_run_in_worker([&] {
        V9fsPath path;
        struct stat stbuf;
        v9fs_readdir_lock(&fidp->dir_lock);
        if (offset == 0) {
            s->ops->rewinddir(&s->ctx, &fidp->fs);
        } else {
            s->ops->seekdir(&s->ctx, &fidp->fs, offset);
        }
        off_t saved_dir_pos = s->ops->telldir(&s->ctx, &fidp->fs);
        if (saved_dir_pos < 0) {
            err = -errno;
            v9fs_readdir_unlock(&fidp->dir_lock);
            return;
        }
        for (;;) {
            if (pdu->cancelled) {
                err = -EINTR;
                break;
            }
            errno = 0;
            struct dirent* dent = s->ops->readdir(&s->ctx, &fidp->fs);
            if (!dent) {
                err = errno ? -errno : 0;
                break;
            }
            // qid, offset, type and the counted name
            const int32_t entry_size = int32_t(24 + strlen(dent->d_name));
            if (size + entry_size > maxsize) {
                break;
            }
            V9fsDirEntry& e = entries->emplace_back();
            const size_t dlen =
                dent->d_reclen ? dent->d_reclen : offsetof(struct dirent, d_name) + strlen(dent->d_name) + 1;
            memcpy(&e.dent, dent, std::min(dlen, sizeof(struct dirent)));
            memcpy(e.dent.d_name, dent->d_name, std::min(strlen(dent->d_name) + 1, sizeof(dent->d_name)));
            if (dostat) {
                v9fs_path_init(&path);
                err = s->ops->name_to_path(&s->ctx, &fidp->path, dent->d_name, &path);
                if (!err) {
                    err = s->ops->lstat(&s->ctx, &path, &stbuf);
                }
                if (err < 0) {
                    err = -errno;
                    v9fs_path_free(&path);
                    break;
                }
                e.st = stbuf;
                v9fs_path_free(&path);
            }
            size += entry_size;
            saved_dir_pos = off_t(dent->d_off);
        }
        // The stream stands after the last entry taken, also after an error.
        s->ops->seekdir(&s->ctx, &fidp->fs, saved_dir_pos);
        v9fs_readdir_unlock(&fidp->dir_lock);
    });
    return err < 0 ? err : size;
}

off_t v9fs_co_telldir(V9fsPDU* pdu, V9fsFidState* fidp) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::None, [&] { return s->ops->telldir(&s->ctx, &fidp->fs); });
}

void v9fs_co_seekdir(V9fsPDU* pdu, V9fsFidState* fidp, off_t offset) {
    V9fsState* s = pdu->s;
    if (pdu->cancelled) {
        return;
    }
    v9fs_co_run_in_worker([&] { s->ops->seekdir(&s->ctx, &fidp->fs, offset); });
}

void v9fs_co_rewinddir(V9fsPDU* pdu, V9fsFidState* fidp) {
    V9fsState* s = pdu->s;
    if (pdu->cancelled) {
        return;
    }
    v9fs_co_run_in_worker([&] { s->ops->rewinddir(&s->ctx, &fidp->fs); });
}

namespace {

/// Stats what was just made in `dir` as `name`: 0, or -1 with errno as the failure left it.
int stat_made_entry(V9fsState* s, V9fsPath* dir, const char* name, struct stat* stbuf) {
    V9fsPath path;
    v9fs_path_init(&path);
    int err = v9fs_name_to_path_direct(s, dir, name, &path);
    if (!err) {
        err = s->ops->lstat(&s->ctx, &path, stbuf);
    }
    const int saved = errno;
    v9fs_path_free(&path);
    errno = saved;
    return err < 0 ? -1 : 0;
}

}  // namespace

int v9fs_co_mkdir(V9fsPDU* pdu, V9fsFidState* fidp, V9fsString* name, mode_t mode, uid_t uid, gid_t gid,
                  struct stat* stbuf) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] {
        FsCred cred;
        cred_init(&cred);
        cred.fc_mode = mode;
        cred.fc_uid = uid;
        cred.fc_gid = gid;
        const int err = s->ops->mkdir(&s->ctx, &fidp->path, name->data, &cred);
        if (err < 0) {
            return -1;
        }
        return stat_made_entry(s, &fidp->path, name->data, stbuf);
    });
}

int v9fs_co_mknod(V9fsPDU* pdu, V9fsFidState* fidp, V9fsString* name, uid_t uid, gid_t gid, dev_t dev, mode_t mode,
                  struct stat* stbuf) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] {
        FsCred cred;
        cred_init(&cred);
        cred.fc_uid = uid;
        cred.fc_gid = gid;
        cred.fc_mode = mode;
        cred.fc_rdev = dev;
        const int err = s->ops->mknod(&s->ctx, &fidp->path, name->data, &cred);
        if (err < 0) {
            return -1;
        }
        return stat_made_entry(s, &fidp->path, name->data, stbuf);
    });
}

int v9fs_co_symlink(V9fsPDU* pdu, V9fsFidState* dfidp, V9fsString* name, const char* oldpath, gid_t gid,
                    struct stat* stbuf) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] {
        FsCred cred;
        cred_init(&cred);
        cred.fc_uid = dfidp->uid;
        cred.fc_gid = gid;
        cred.fc_mode = 0777;
        const int err = s->ops->symlink(&s->ctx, oldpath, &dfidp->path, name->data, &cred);
        if (err < 0) {
            return -1;
        }
        return stat_made_entry(s, &dfidp->path, name->data, stbuf);
    });
}

int v9fs_co_open2(V9fsPDU* pdu, V9fsFidState* fidp, V9fsString* name, gid_t gid, int flags, int mode,
                  struct stat* stbuf) {
    V9fsState* s = pdu->s;
    if (const int err = reserve_open(pdu); err < 0) {
        return err;
    }
    V9fsPath path;
    v9fs_path_init(&path);
    // The fid takes the new file's path here, on the main thread and under the rename lock: the main thread reads
    // fids' paths without the lock (a walk copies its fid's), so a worker that replaced it could free the text that
    // a walk of the same fid is copying.
    PathLock guard(s, RenameLock::Write);
    const int err = hop(pdu, RenameLock::None, [&] {
        FsCred cred;
        cred_init(&cred);
        cred.fc_mode = mode & 07777;
        cred.fc_uid = fidp->uid;
        cred.fc_gid = gid;
        const int fd = s->ops->open2(&s->ctx, &fidp->path, name->data, flags, &cred, &fidp->fs);
        if (fd < 0) {
            return -1;
        }
        int ret = v9fs_name_to_path_direct(s, &fidp->path, name->data, &path);
        if (!ret) {
            ret = s->ops->lstat(&s->ctx, &path, stbuf);
        }
        if (ret < 0) {
            const int saved = errno;
            s->ops->close(&s->ctx, &fidp->fs);
            fidp->fs.fd = -1;
            errno = saved;
            return -1;
        }
        return 0;
    });
    if (!err) {
        v9fs_fid_set_path(s, fidp, &path);
    }
    v9fs_path_free(&path);
    if (err) {
        total_open_fd--;
    }
    return err;
}

int v9fs_co_open(V9fsPDU* pdu, V9fsFidState* fidp, int flags) {
    V9fsState* s = pdu->s;
    if (pdu->cancelled) {
        return -EINTR;
    }
    int err = reserve_open(pdu);
    if (err < 0) {
        return err;
    }
    {
        PathLock guard(s, RenameLock::Read);
        v9fs_co_run_in_worker([&] {
            errno = 0;
            err = s->ops->open(&s->ctx, &fidp->path, flags, &fidp->fs);
            if (err == -1) {
                err = errno ? -errno : 0;
            }
        });
    }
    if (err < 0) {
        total_open_fd--;
        return err;
    }
    return 0;
}

int v9fs_co_opendir(V9fsPDU* pdu, V9fsFidState* fidp) {
    V9fsState* s = pdu->s;
    if (const int err = reserve_open(pdu); err < 0) {
        return err;
    }
    const int err = hop(pdu, RenameLock::Read, [&] { return s->ops->opendir(&s->ctx, &fidp->path, &fidp->fs); });
    if (err) {
        total_open_fd--;
    }
    return err;
}

int v9fs_co_close(V9fsPDU* pdu, V9fsFidOpenState* fs) {
    V9fsState* s = pdu->s;
    // The fid goes whatever the close returns: a cancelled request closes too, or the descriptor would leak.
    const int err = hop_always(pdu, RenameLock::None, [&] { return s->ops->close(&s->ctx, fs); });
    if (!err) {
        total_open_fd--;
    }
    return err;
}

int v9fs_co_closedir(V9fsPDU* pdu, V9fsFidOpenState* fs) {
    V9fsState* s = pdu->s;
    const int err = hop_always(pdu, RenameLock::None, [&] { return s->ops->closedir(&s->ctx, fs); });
    if (!err) {
        total_open_fd--;
    }
    return err;
}

int v9fs_co_fstat(V9fsPDU* pdu, V9fsFidState* fidp, struct stat* stbuf) {
    V9fsState* s = pdu->s;
    int err = hop(pdu, RenameLock::None, [&] { return s->ops->fstat(&s->ctx, fidp->fid_type, &fidp->fs, stbuf); });
    // A driver that cannot stat a descriptor: the path will do, unless the file is gone.
    if (err == -EOPNOTSUPP) {
        err = v9fs_co_lstat(pdu, &fidp->path, stbuf);
        if (err == -ENOENT) {
            err = 0;
        }
    }
    return err;
}

int v9fs_co_lstat(V9fsPDU* pdu, V9fsPath* path, struct stat* stbuf) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] { return s->ops->lstat(&s->ctx, path, stbuf); });
}

int v9fs_co_statfs(V9fsPDU* pdu, V9fsPath* path, struct statfs* stbuf) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] { return s->ops->statfs(&s->ctx, path, stbuf); });
}

int v9fs_co_readlink(V9fsPDU* pdu, V9fsPath* path, V9fsString* buf) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&]() -> int {
        size_t bufsz = 4096;
        for (;;) {
            char* data = static_cast<char*>(g_malloc(bufsz));
            const ssize_t len = s->ops->readlink(&s->ctx, path, data, bufsz);
            if (len < 0) {
                const int saved = errno;
                g_free(data);
                buf->data = nullptr;
                buf->size = 0;
                errno = saved;
                return -1;
            }
            if (size_t(len) == bufsz) {
                g_free(data);
                // No reply can carry a target of 64 KiB: a longer one (a mapped link is a host file the guest
                // can fill) is not read into memory.
                if (bufsz > UINT16_MAX) {
                    errno = ENAMETOOLONG;
                    return -1;
                }
                // Perhaps cut short: try again with room to spare.
                bufsz *= 2;
                continue;
            }
            data[len] = 0;
            g_free(buf->data);
            buf->data = data;
            buf->size = uint16_t(len);
            return int(len);
        }
    });
}

int v9fs_co_chmod(V9fsPDU* pdu, V9fsPath* path, mode_t mode) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] {
        FsCred cred;
        cred_init(&cred);
        cred.fc_mode = mode;
        return s->ops->chmod(&s->ctx, path, &cred);
    });
}

int v9fs_co_chown(V9fsPDU* pdu, V9fsPath* path, uid_t uid, gid_t gid) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] {
        FsCred cred;
        cred_init(&cred);
        cred.fc_uid = uid;
        cred.fc_gid = gid;
        return s->ops->chown(&s->ctx, path, &cred);
    });
}

int v9fs_co_utimensat(V9fsPDU* pdu, V9fsPath* path, const struct timespec times[2]) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] { return s->ops->utimensat(&s->ctx, path, times); });
}

int v9fs_co_truncate(V9fsPDU* pdu, V9fsPath* path, off_t size) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] { return s->ops->truncate(&s->ctx, path, size); });
}

int v9fs_co_fsync(V9fsPDU* pdu, V9fsFidState* fidp, int datasync) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::None, [&] { return s->ops->fsync(&s->ctx, fidp->fid_type, &fidp->fs, datasync); });
}

int v9fs_co_link(V9fsPDU* pdu, V9fsFidState* oldfid, V9fsFidState* newdirfid, V9fsString* name) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read,
               [&] { return s->ops->link(&s->ctx, &oldfid->path, &newdirfid->path, name->data); });
}

int v9fs_co_remove(V9fsPDU* pdu, V9fsPath* path) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] { return s->ops->remove(&s->ctx, path->data); });
}

int v9fs_co_unlinkat(V9fsPDU* pdu, V9fsPath* path, V9fsString* name, int flags) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] { return s->ops->unlinkat(&s->ctx, path, name->data, flags); });
}

int v9fs_co_rename(V9fsPDU* pdu, V9fsPath* oldpath, V9fsPath* newpath) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::None, [&] { return s->ops->rename(&s->ctx, oldpath->data, newpath->data); });
}

int v9fs_co_renameat(V9fsPDU* pdu, V9fsPath* olddirpath, V9fsString* oldname, V9fsPath* newdirpath,
                     V9fsString* newname) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::None,
               [&] { return s->ops->renameat(&s->ctx, olddirpath, oldname->data, newdirpath, newname->data); });
}

ssize_t v9fs_co_pwritev(V9fsPDU* pdu, V9fsFidState* fidp, iovec* iov, int iovcnt, int64_t offset) {
    V9fsState* s = pdu->s;
    if (pdu->cancelled) {
        return -EINTR;
    }
    fsdev_co_throttle_request(s->ctx.fst, true, iov, iovcnt);
    return hop(pdu, RenameLock::None, [&] { return s->ops->pwritev(&s->ctx, &fidp->fs, iov, iovcnt, offset); });
}

ssize_t v9fs_co_preadv(V9fsPDU* pdu, V9fsFidState* fidp, iovec* iov, int iovcnt, int64_t offset) {
    V9fsState* s = pdu->s;
    if (pdu->cancelled) {
        return -EINTR;
    }
    fsdev_co_throttle_request(s->ctx.fst, false, iov, iovcnt);
    return hop(pdu, RenameLock::None, [&] { return s->ops->preadv(&s->ctx, &fidp->fs, iov, iovcnt, offset); });
}

int v9fs_co_get_inode_generation(V9fsPDU* pdu, V9fsPath* path, mode_t st_mode, V9fsStatL* v9stat) {
    V9fsState* s = pdu->s;
    if (!s->ctx.ext_ops.get_inode_generation) {
        return 0;
    }
    return hop(pdu, RenameLock::Read,
               [&] { return s->ctx.ext_ops.get_inode_generation(&s->ctx, path, st_mode, &v9stat->st_gen); });
}

int v9fs_co_llistxattr(V9fsPDU* pdu, V9fsPath* path, void* value, size_t size) {
    V9fsState* s = pdu->s;
    return int(hop(pdu, RenameLock::Read, [&] { return s->ops->llistxattr(&s->ctx, path, value, size); }));
}

int v9fs_co_lgetxattr(V9fsPDU* pdu, V9fsPath* path, V9fsString* xattr_name, void* value, size_t size) {
    V9fsState* s = pdu->s;
    return int(
        hop(pdu, RenameLock::Read, [&] { return s->ops->lgetxattr(&s->ctx, path, xattr_name->data, value, size); }));
}

int v9fs_co_lsetxattr(V9fsPDU* pdu, V9fsPath* path, V9fsString* xattr_name, void* value, size_t size, int flags) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read,
               [&] { return s->ops->lsetxattr(&s->ctx, path, xattr_name->data, value, size, flags); });
}

int v9fs_co_lremovexattr(V9fsPDU* pdu, V9fsPath* path, V9fsString* xattr_name) {
    V9fsState* s = pdu->s;
    return hop(pdu, RenameLock::Read, [&] { return s->ops->lremovexattr(&s->ctx, path, xattr_name->data); });
}

int v9fs_name_to_path_direct(V9fsState* s, V9fsPath* dirpath, const char* name, V9fsPath* path) {
    const int err = s->ops->name_to_path(&s->ctx, dirpath, name, path);
    return err < 0 ? -errno : err;
}

int v9fs_co_name_to_path(V9fsPDU* pdu, V9fsPath* dirpath, const char* name, V9fsPath* path) {
    V9fsState* s = pdu->s;
    if (s->ctx.export_flags & FS_EXPORT_PATHNAMES) {
        // Only text work: no hop.
        return v9fs_name_to_path_direct(s, dirpath, name, path);
    }
    return hop(pdu, RenameLock::None, [&] { return s->ops->name_to_path(&s->ctx, dirpath, name, path); });
}

}  // namespace zova
