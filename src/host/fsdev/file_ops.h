// What the 9P server asks of a file-system driver: the operation table in its fixed slot order, the
// per-export context, the driver's file handle (V9fsPath), credentials and a fid's open state.
//
// Every slot runs on a thread-pool worker, several at once even for one export: a driver keeps no per-call
// state in its context. A failing slot returns a negative value with errno set (a few proxy slots return the
// negated errno itself) and keeps that errno across its own clean-up.

#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>

namespace zova {

struct Error;
struct FsDriverEntry;
struct FsThrottle;
struct ZovaOpts;

enum : uint32_t {
    FS_EXPORT_WRITEOUT = 0x1,   ///< Write-back of each written range starts at once.
    FS_EXPORT_PATHNAMES = 0x2,  ///< Paths are names, so renames must rewrite the paths of fids.
    FS_SM_PASSTHROUGH = 0x4,
    FS_SM_MAPPED_XATTR = 0x8,
    FS_SM_NONE = 0x10,
    FS_SM_MAPPED_FILE = 0x20,
    FS_EXPORT_RDONLY = 0x40,
    FS_PROXY_SOCK_FD = 0x80,
    FS_PROXY_SOCK_NAME = 0x100,
    FS_MULTIDEVS_REMAP = 0x200,
    FS_MULTIDEVS_FORBID = 0x400,
    FS_EXPORT_NO_PERF_WARN = 0x800,
    FS_SM_MASK = 0x3c,
};

/// The driver's handle of a file. Path-name drivers keep a NUL-terminated text whose size counts the NUL.
struct V9fsPath {
    uint16_t size = 0;
    char* data = nullptr;
};

/// A field of all ones is not given.
struct FsCred {
    uint32_t fc_uid = 0;
    uint32_t fc_gid = 0;
    uint32_t fc_mode = 0;
    uint64_t fc_rdev = 0;
};

struct V9fsXattr;
struct V9fsDir;

/// A host directory stream, or the driver's own.
struct V9fsDirStream {
    DIR* stream = nullptr;
};

/// One fid's open file: a descriptor, a directory stream, an extended attribute, or a driver's private state.
struct V9fsFidOpenState {
    int fd = -1;
    V9fsDirStream dir;
    V9fsXattr* xattr = nullptr;
    void* private_data = nullptr;
};

struct FsContext;

struct ExtendedOps {
    /// 0, or -1 with errno.
    int (*get_inode_generation)(FsContext* ctx, V9fsPath* path, mode_t st_mode, uint64_t* st_gen) = nullptr;
};

struct XattrOperations {
    const char* name = nullptr;
    ssize_t (*getxattr)(FsContext* ctx, const char* path, const char* name, void* value, size_t size) = nullptr;
    ssize_t (*listxattr)(FsContext* ctx, const char* path, char* name, void* value, size_t size) = nullptr;
    int (*setxattr)(FsContext* ctx, const char* path, const char* name, void* value, size_t size, int flags) = nullptr;
    int (*removexattr)(FsContext* ctx, const char* path, const char* name) = nullptr;
};

struct FsContext {
    int uid = -1;
    std::string share_path;
    uint32_t export_flags = 0;
    const XattrOperations* const* xattr_ops = nullptr;  ///< Ends with a null entry.
    ExtendedOps ext_ops;
    FsThrottle* fst = nullptr;
    void* driver_data = nullptr;
    mode_t fmode = 0;
    mode_t dmode = 0;
};

/// The slots, in the order that the contract fixes. Only `parse_opts`, `cleanup` and `setuid` may be empty.
struct FileOperations {
    int (*parse_opts)(ZovaOpts* opts, FsDriverEntry* fse, Error** errp);
    int (*init)(FsContext* ctx, Error** errp);
    void (*cleanup)(FsContext* ctx);
    int (*lstat)(FsContext* ctx, V9fsPath* path, struct stat* stbuf);
    ssize_t (*readlink)(FsContext* ctx, V9fsPath* path, char* buf, size_t bufsz);
    int (*chmod)(FsContext* ctx, V9fsPath* path, FsCred* credp);
    int (*chown)(FsContext* ctx, V9fsPath* path, FsCred* credp);
    int (*mknod)(FsContext* ctx, V9fsPath* dir, const char* name, FsCred* credp);
    int (*utimensat)(FsContext* ctx, V9fsPath* path, const struct timespec* times);
    int (*remove)(FsContext* ctx, const char* path);
    int (*symlink)(FsContext* ctx, const char* target, V9fsPath* dir, const char* name, FsCred* credp);
    int (*link)(FsContext* ctx, V9fsPath* oldpath, V9fsPath* dir, const char* name);
    int (*setuid)(FsContext* ctx, uid_t uid);
    int (*close)(FsContext* ctx, V9fsFidOpenState* fs);
    int (*closedir)(FsContext* ctx, V9fsFidOpenState* fs);
    int (*opendir)(FsContext* ctx, V9fsPath* path, V9fsFidOpenState* fs);
    int (*open)(FsContext* ctx, V9fsPath* path, int flags, V9fsFidOpenState* fs);
    int (*open2)(FsContext* ctx, V9fsPath* dir, const char* name, int flags, FsCred* credp, V9fsFidOpenState* fs);
    void (*rewinddir)(FsContext* ctx, V9fsFidOpenState* fs);
    off_t (*telldir)(FsContext* ctx, V9fsFidOpenState* fs);
    struct dirent* (*readdir)(FsContext* ctx, V9fsFidOpenState* fs);
    void (*seekdir)(FsContext* ctx, V9fsFidOpenState* fs, off_t off);
    ssize_t (*preadv)(FsContext* ctx, V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset);
    ssize_t (*pwritev)(FsContext* ctx, V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset);
    int (*mkdir)(FsContext* ctx, V9fsPath* dir, const char* name, FsCred* credp);
    int (*fstat)(FsContext* ctx, int fid_type, V9fsFidOpenState* fs, struct stat* stbuf);
    int (*rename)(FsContext* ctx, const char* oldpath, const char* newpath);
    int (*truncate)(FsContext* ctx, V9fsPath* path, off_t size);
    int (*fsync)(FsContext* ctx, int fid_type, V9fsFidOpenState* fs, int datasync);
    int (*statfs)(FsContext* ctx, V9fsPath* path, struct statfs* stbuf);
    ssize_t (*lgetxattr)(FsContext* ctx, V9fsPath* path, const char* name, void* value, size_t size);
    ssize_t (*llistxattr)(FsContext* ctx, V9fsPath* path, void* value, size_t size);
    int (*lsetxattr)(FsContext* ctx, V9fsPath* path, const char* name, void* value, size_t size, int flags);
    int (*lremovexattr)(FsContext* ctx, V9fsPath* path, const char* name);
    int (*name_to_path)(FsContext* ctx, V9fsPath* dir, const char* name, V9fsPath* target);
    int (*renameat)(FsContext* ctx, V9fsPath* olddir, const char* old_name, V9fsPath* newdir, const char* new_name);
    int (*unlinkat)(FsContext* ctx, V9fsPath* dir, const char* name, int flags);
};

/// The fid types that fsync and fstat are told.
enum : int { P9_FID_NONE = 0, P9_FID_FILE = 1, P9_FID_DIR = 2, P9_FID_XATTR = 3 };

// Paths. A path's size counts its terminating zero.
void v9fs_path_init(V9fsPath* path);
void v9fs_path_free(V9fsPath* path);

/// A path that frees itself when it goes out of scope.
struct ScopedV9fsPath {
    V9fsPath path;

    ScopedV9fsPath() = default;
    ScopedV9fsPath(const ScopedV9fsPath&) = delete;
    ScopedV9fsPath& operator=(const ScopedV9fsPath&) = delete;
    ~ScopedV9fsPath() { v9fs_path_free(&path); }

    V9fsPath* get() { return &path; }
};
[[gnu::format(printf, 2, 3)]] void v9fs_path_sprintf(V9fsPath* path, const char* fmt, ...);
void v9fs_path_copy(V9fsPath* dst, const V9fsPath* src);
/// Whether `s1` is `s2` or a directory above it.
bool v9fs_path_is_ancestor(const V9fsPath* s1, const V9fsPath* s2);
/// `path` becomes `str` followed by what comes after its first `len` bytes.
void v9fs_path_replace_prefix(V9fsPath* path, const V9fsPath* str, size_t len);
void v9fs_path_array_new(V9fsPath** slot, size_t n);
void v9fs_path_array_free(V9fsPath** slot);

/// Every field not given.
void cred_init(FsCred* credp);

extern const FileOperations local_ops;
extern const FileOperations synth_ops;
extern const FileOperations proxy_ops;

}  // namespace zova
