// What the request handlers share: name checks, the rename lock of path-name exports and completion.

#pragma once

#include "hw/9pfs/9p.h"

namespace zova {

constexpr uint32_t P9_XATTR_SIZE_MAX = 65536;

/// Empty, or holding '/'.
bool name_is_illegal(const char* name);
/// For a new entry: -ENOENT, -EEXIST for "." and "..", or 0.
int check_new_name(const V9fsString* name);
/// For a rename: -ENOENT, -EISDIR for "." and "..", or 0.
int check_rename_name(const V9fsString* name);

/// The rename lock for writing, on path-name exports only.
void v9fs_path_write_lock(V9fsState* s);
void v9fs_path_unlock(V9fsState* s);

/// Holds the rename lock for writing until the scope ends. The lock is a coroutine lock, so the scope may yield.
class [[nodiscard]] PathWriteLockGuard {
public:
    explicit PathWriteLockGuard(V9fsState* s) : s_(s) { v9fs_path_write_lock(s_); }
    PathWriteLockGuard(const PathWriteLockGuard&) = delete;
    PathWriteLockGuard& operator=(const PathWriteLockGuard&) = delete;
    ~PathWriteLockGuard() { v9fs_path_unlock(s_); }

private:
    V9fsState* s_;
};

/// Drops the fid, if any, and completes the request.
void complete_put(V9fsPDU* pdu, V9fsFidState* fidp, ssize_t err);

/// Whether the fids on `old_path` or below it may follow it to `new_path`: 0, -ENAMETOOLONG when a path would pass
/// a path's 16-bit size, or -ENOSPC when they would pass the connection's bytes of fid paths together.
int v9fs_renamed_paths_check(V9fsState* s, V9fsPath* old_path, V9fsPath* new_path);
/// Rewrites every fid on `old_path` or below it to lie below `new_path`.
void v9fs_fix_fid_paths(V9fsState* s, V9fsPath* old_path, V9fsPath* new_path);

int v9fs_xattr_fid_read(V9fsPDU* pdu, V9fsFidState* fidp, uint64_t off, uint32_t max_count);
int v9fs_xattr_fid_write(V9fsPDU* pdu, V9fsFidState* fidp, uint64_t off, uint32_t count, const iovec* sg, int cnt);

// The handlers, grouped as the files that hold them.
void v9fs_version(V9fsPDU* pdu);
void v9fs_attach(V9fsPDU* pdu);
void v9fs_walk(V9fsPDU* pdu);
void v9fs_clunk(V9fsPDU* pdu);
void v9fs_remove(V9fsPDU* pdu);
void v9fs_stat(V9fsPDU* pdu);
void v9fs_wstat(V9fsPDU* pdu);
void v9fs_getattr(V9fsPDU* pdu);
void v9fs_setattr(V9fsPDU* pdu);
void v9fs_statfs(V9fsPDU* pdu);
void v9fs_readlink(V9fsPDU* pdu);
void v9fs_open(V9fsPDU* pdu);
void v9fs_lcreate(V9fsPDU* pdu);
void v9fs_create(V9fsPDU* pdu);
void v9fs_read(V9fsPDU* pdu);
void v9fs_write(V9fsPDU* pdu);
void v9fs_readdir(V9fsPDU* pdu);
void v9fs_fsync(V9fsPDU* pdu);
void v9fs_lock(V9fsPDU* pdu);
void v9fs_getlock(V9fsPDU* pdu);
void v9fs_mkdir(V9fsPDU* pdu);
void v9fs_mknod(V9fsPDU* pdu);
void v9fs_symlink(V9fsPDU* pdu);
void v9fs_link(V9fsPDU* pdu);
void v9fs_rename(V9fsPDU* pdu);
void v9fs_renameat(V9fsPDU* pdu);
void v9fs_unlinkat(V9fsPDU* pdu);
void v9fs_xattrwalk(V9fsPDU* pdu);
void v9fs_xattrcreate(V9fsPDU* pdu);

}  // namespace zova
