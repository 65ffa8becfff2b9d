// The bridge from request coroutines to worker threads: each wrapper checks for cancellation, takes the rename
// lock as the export needs, runs the driver's call on a thread-pool worker while the coroutine waits, and
// returns 0, a count, or a negative errno.

#pragma once

#include "base/util/callback.h"
#include "hw/9pfs/9p.h"

namespace zova {

/// Runs `work` on a worker of the main loop's pool while the calling coroutine waits; the coroutine goes on
/// in the main thread afterwards. The work of one call runs on one worker, from start to end.
void v9fs_co_run_in_worker_impl(Callback<void()> work);

template <class F>
void v9fs_co_run_in_worker(F&& work) {
    v9fs_co_run_in_worker_impl([&work] { work(); });
}

int v9fs_co_readdir_many(V9fsPDU* pdu, V9fsFidState* fidp, std::vector<V9fsDirEntry>* entries, off_t offset,
                         int32_t maxsize, bool dostat);
int v9fs_co_readdir(V9fsPDU* pdu, V9fsFidState* fidp, struct dirent** dent);
off_t v9fs_co_telldir(V9fsPDU* pdu, V9fsFidState* fidp);
void v9fs_co_seekdir(V9fsPDU* pdu, V9fsFidState* fidp, off_t offset);
void v9fs_co_rewinddir(V9fsPDU* pdu, V9fsFidState* fidp);
int v9fs_co_statfs(V9fsPDU* pdu, V9fsPath* path, struct statfs* stbuf);
int v9fs_co_readlink(V9fsPDU* pdu, V9fsPath* path, V9fsString* buf);
int v9fs_co_mknod(V9fsPDU* pdu, V9fsFidState* fidp, V9fsString* name, uid_t uid, gid_t gid, dev_t dev, mode_t mode,
                  struct stat* stbuf);
int v9fs_co_remove(V9fsPDU* pdu, V9fsPath* path);
int v9fs_co_unlinkat(V9fsPDU* pdu, V9fsPath* path, V9fsString* name, int flags);
int v9fs_co_rename(V9fsPDU* pdu, V9fsPath* oldpath, V9fsPath* newpath);
int v9fs_co_renameat(V9fsPDU* pdu, V9fsPath* olddirpath, V9fsString* oldname, V9fsPath* newdirpath,
                     V9fsString* newname);
int v9fs_co_utimensat(V9fsPDU* pdu, V9fsPath* path, const struct timespec times[2]);
int v9fs_co_chown(V9fsPDU* pdu, V9fsPath* path, uid_t uid, gid_t gid);
int v9fs_co_truncate(V9fsPDU* pdu, V9fsPath* path, off_t size);
int v9fs_co_link(V9fsPDU* pdu, V9fsFidState* oldfid, V9fsFidState* newdirfid, V9fsString* name);
int v9fs_co_fstat(V9fsPDU* pdu, V9fsFidState* fidp, struct stat* stbuf);
int v9fs_co_opendir(V9fsPDU* pdu, V9fsFidState* fidp);
int v9fs_co_open(V9fsPDU* pdu, V9fsFidState* fidp, int flags);
int v9fs_co_open2(V9fsPDU* pdu, V9fsFidState* fidp, V9fsString* name, gid_t gid, int flags, int mode,
                  struct stat* stbuf);
int v9fs_co_lsetxattr(V9fsPDU* pdu, V9fsPath* path, V9fsString* xattr_name, void* value, size_t size, int flags);
int v9fs_co_closedir(V9fsPDU* pdu, V9fsFidOpenState* fs);
int v9fs_co_close(V9fsPDU* pdu, V9fsFidOpenState* fs);
int v9fs_co_fsync(V9fsPDU* pdu, V9fsFidState* fidp, int datasync);
int v9fs_co_symlink(V9fsPDU* pdu, V9fsFidState* dfidp, V9fsString* name, const char* oldpath, gid_t gid,
                    struct stat* stbuf);
int v9fs_co_lremovexattr(V9fsPDU* pdu, V9fsPath* path, V9fsString* xattr_name);
int v9fs_co_mkdir(V9fsPDU* pdu, V9fsFidState* fidp, V9fsString* name, mode_t mode, uid_t uid, gid_t gid,
                  struct stat* stbuf);
int v9fs_co_lstat(V9fsPDU* pdu, V9fsPath* path, struct stat* stbuf);
int v9fs_co_chmod(V9fsPDU* pdu, V9fsPath* path, mode_t mode);
int v9fs_co_llistxattr(V9fsPDU* pdu, V9fsPath* path, void* value, size_t size);
int v9fs_co_lgetxattr(V9fsPDU* pdu, V9fsPath* path, V9fsString* xattr_name, void* value, size_t size);
int v9fs_co_name_to_path(V9fsPDU* pdu, V9fsPath* dirpath, const char* name, V9fsPath* path);
int v9fs_name_to_path_direct(V9fsState* s, V9fsPath* dirpath, const char* name, V9fsPath* path);
ssize_t v9fs_co_pwritev(V9fsPDU* pdu, V9fsFidState* fidp, iovec* iov, int iovcnt, int64_t offset);
ssize_t v9fs_co_preadv(V9fsPDU* pdu, V9fsFidState* fidp, iovec* iov, int iovcnt, int64_t offset);
int v9fs_co_get_inode_generation(V9fsPDU* pdu, V9fsPath* path, mode_t st_mode, V9fsStatL* v9stat);

}  // namespace zova
