// Extended attributes of the local driver: the tables that map a guest attribute name to the host under each
// security model, their dispatch, and helpers that reach a name inside a directory without following links.

#pragma once

#include <sys/types.h>

#include "host/fsdev/file_ops.h"

namespace zova {

extern const XattrOperations* const mapped_xattr_ops[];
extern const XattrOperations* const passthrough_xattr_ops[];
extern const XattrOperations* const none_xattr_ops[];

ssize_t xattr_get(FsContext* ctx, const char* path, const char* name, void* value, size_t size);
ssize_t xattr_list(FsContext* ctx, const char* path, void* value, size_t size);
int xattr_set(FsContext* ctx, const char* path, const char* name, void* value, size_t size, int flags);
int xattr_remove(FsContext* ctx, const char* path, const char* name);

ssize_t getxattrat_nofollow(int dirfd, const char* filename, const char* name, void* value, size_t size);
ssize_t listxattrat_nofollow(int dirfd, const char* filename, char* list, size_t size);
int setxattrat_nofollow(int dirfd, const char* filename, const char* name, const void* value, size_t size, int flags);
ssize_t removexattrat_nofollow(int dirfd, const char* filename, const char* name);
int mknodat_compat(int dirfd, const char* filename, mode_t mode, dev_t dev);

/// The local driver's walk, for the attribute calls: a descriptor of `path` below the export root, or -1.
int local_open_nofollow(FsContext* ctx, const char* path, int flags, mode_t mode);
int local_opendir_nofollow(FsContext* ctx, const char* path);

}  // namespace zova
