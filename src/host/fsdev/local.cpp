// The "local" file-system driver: a host directory, reached only through descriptors below its root and never
// following a host symbolic link, under one of four security models that decide where the guest's owners,
// modes and device numbers live.

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glib.h>

#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/unique_fd.h"
#include "host/fsdev/fsdev.h"
#include "host/fsdev/local_xattr.h"

namespace zova {
namespace {

constexpr char VIRTFS_META_DIR[] = ".zedivo_metadata";
constexpr char VIRTFS_META_ROOT_FILE[] = ".zedivo_metadata_root";

// The trailing underscores keep these names apart from the macros in linux/magic.h, which would
// otherwise be expanded inside the declarations. The first value is shared by ext2, ext3 and ext4.
constexpr uint32_t EXT2_SUPER_MAGIC_ = 0xEF53;
constexpr uint32_t REISERFS_SUPER_MAGIC_ = 0x52654973;
constexpr uint32_t XFS_SUPER_MAGIC_ = 0x58465342;
constexpr uint32_t BTRFS_SUPER_MAGIC_ = 0x9123683E;

// Per-export state, owned by the context from a successful local_init until local_cleanup. The
// descriptor is the root of every path walk, so no operation may close it.
struct LocalData {
    int mountfd = -1;
};

int local_mountfd(FsContext* ctx) { return static_cast<LocalData*>(ctx->driver_data)->mountfd; }

/// Keeps errno across a clean-up call.
void close_preserve_errno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

// Used to take back a new entry after a later step failed. Its own result is ignored, and the
// caller still reports the error that caused the roll-back.
void unlinkat_preserve_errno(int dirfd, const char* path, int flags) {
    const int saved = errno;
    unlinkat(dirfd, path, flags);
    errno = saved;
}

// Opens a directory only as a starting point for further *at calls: a path-only descriptor needs
// no read permission on it. If the name is a symbolic link, O_NOFOLLOW together with O_DIRECTORY
// makes the open fail.
int openat_dir(int dirfd, const char* name) {
    return openat(dirfd, name, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_PATH | O_CLOEXEC);
}

bool is_file_or_directory(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// O_NOCTTY keeps a terminal from becoming the server's controlling one, and O_NONBLOCK keeps the
// open from hanging on a FIFO. The mode matters only when the flags include O_CREAT.
int openat_with_flags(int dirfd, const char* name, int flags, mode_t mode) {
    flags |= O_CLOEXEC;
    int fd = openat(dirfd, name, flags | O_NOCTTY | O_NONBLOCK, mode);
    if (fd == -1 && errno == EPERM && (flags & O_NOATIME)) {
        // Only the owner may ask for no access-time updates.
        fd = openat(dirfd, name, (flags & ~O_NOATIME) | O_NOCTTY | O_NONBLOCK, mode);
    }
    return fd;
}

// A device node or FIFO in the export would be the host's own device: only regular files and directories are
// opened. What the name is gets settled on a path-only descriptor, and that very inode is then opened, so that the
// name cannot be swapped for a device in between.
int openat_file(int dirfd, const char* name, int flags, mode_t mode) {
    int fd;
    // A path-only open does no I/O on the object, so types are not checked here and a symbolic
    // link itself can be returned. Callers that cannot accept a link, such as fchmodat_nofollow,
    // have to look at the result.
    if (flags & O_PATH) {
        fd = openat_with_flags(dirfd, name, flags | O_NOFOLLOW, mode);
    } else {
        const int probe = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (probe == -1) {
            // Only "nothing there, and creation wanted" goes on to create; every other probe
            // failure is returned with its errno untouched.
            if (errno != ENOENT || !(flags & O_CREAT)) {
                return -1;
            }
            // Nothing there: what the open creates is a regular file, unless something else appeared meanwhile.
            fd = openat_with_flags(dirfd, name, flags | O_NOFOLLOW, mode);
        } else {
            struct stat st;
            int err = 0;
            if (fstat(probe, &st) == -1) {
                err = errno;
            } else if (S_ISLNK(st.st_mode)) {
                err = flags & O_DIRECTORY ? ENOTDIR : ELOOP;  // as the open would have refused it
            } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
                err = ENXIO;
            } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
                // The reopen below strips O_CREAT and O_EXCL, so an exclusive create of an
                // existing name has to be refused here.
                err = EEXIST;
            }
            if (err) {
                close(probe);
                errno = err;
                return -1;
            }
            char proc_path[64];
            snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", probe);
            // The /proc entry is itself a link to the probed inode, so O_NOFOLLOW must be dropped
            // or the open would fail with ELOOP. Nothing can be created through it, hence the mode
            // of 0. O_TRUNC stays in the flags and takes effect here.
            fd = openat_with_flags(AT_FDCWD, proc_path, flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), 0);
            const int saved = errno;
            close(probe);
            errno = saved;
        }
        // This matters most on the creating branch, where another process may have put a FIFO or
        // device under the name after the probe found nothing.
        if (fd != -1 && !is_file_or_directory(fd)) {
            close(fd);
            errno = ENXIO;
            return -1;
        }
    }
    if (fd == -1) {
        return -1;
    }
    if (!(flags & O_PATH)) {
        const int saved = errno;
        // The descriptor was opened non-blocking so that a FIFO does not hang the open.
        fcntl(fd, F_SETFL, flags);
        errno = saved;
    }
    return fd;
}

// Tells whether a guest must not see or use this name. Under the other models both names are
// ordinary files, so the test depends on the export's flags.
bool is_metadata_name(FsContext* ctx, const char* name) {
    return (ctx->export_flags & FS_SM_MAPPED_FILE) &&
           (!strcmp(name, VIRTFS_META_DIR) || !strcmp(name, VIRTFS_META_ROOT_FILE));
}

// Splits a path into parent and last element, as copies freed with the object: "./a/b" gives "./a"
// and "b". The root "." gives "." for both, and that is why the metadata functions test for the
// name ".".
struct PathParts {
    char* dirpath;
    char* name;
    explicit PathParts(const char* path) : dirpath(g_path_get_dirname(path)), name(g_path_get_basename(path)) {}
    ~PathParts() {
        g_free(dirpath);
        g_free(name);
    }
    PathParts(const PathParts&) = delete;
    PathParts& operator=(const PathParts&) = delete;
};

// ---- mapped-file metadata ----

FILE* local_fopenat(int dirfd, const char* name, const char* mode) {
    // Only the first letter of the mode counts: "r" opens an existing file, while anything else
    // creates or empties it. A writer must therefore have read the old values before.
    const int flags = mode[0] == 'r' ? O_RDONLY : O_WRONLY | O_TRUNC | O_CREAT;
    // A metadata file is ours alone.
    UniqueFd fd(openat_file(dirfd, name, flags, flags & O_CREAT ? 0666 : 0));
    if (!fd) {
        return nullptr;
    }
    FILE* fp = fdopen(fd.get(), mode);
    if (fp) {
        // The stream owns the descriptor now.
        (void)fd.release();
    }
    return fp;
}

/// The metadata file of `name` in `dirfd`: in its metadata directory, or the root's own file.
FILE* open_metadata(int dirfd, const char* name, const char* mode, bool make_dir) {
    // The root's parent lies outside the export, so its values cannot sit in a folder beside it
    // and go into a file of their own inside the root.
    if (!strcmp(name, ".")) {
        return local_fopenat(dirfd, VIRTFS_META_ROOT_FILE, mode);
    }
    if (make_dir && mkdirat(dirfd, VIRTFS_META_DIR, 0700) < 0 && errno != EEXIST) {
        return nullptr;
    }
    const UniqueFd map_dirfd(openat_dir(dirfd, VIRTFS_META_DIR));
    if (!map_dirfd) {
        return nullptr;
    }
    return local_fopenat(map_dirfd.get(), name, mode);
}

// Here -1 means "nothing stored". The fields are wider than the 32-bit ids they carry, and the
// text form is signed: uid 4294967294 is written as -2, and the cast to uid_t on reading makes it
// 4294967294 again.
struct MappedValues {
    int64_t uid = -1, gid = -1, mode = -1, rdev = -1;
};

// Reads "key=decimal" lines in whatever order they come; a later line for the same key wins and
// unknown lines are skipped. The offsets step over the key and its '=', as in "zedivo.uid=1000",
// where the digits start at index 11. The caller passes four cleared flags, in the order uid, gid,
// mode, rdev.
void read_metadata(FILE* fp, MappedValues* v, bool* seen) {
    char buf[100];
    while (fgets(buf, sizeof(buf), fp)) {
        if (!strncmp(buf, "zedivo.uid", 10)) {
            v->uid = atoi(buf + 11);
            seen[0] = true;
        } else if (!strncmp(buf, "zedivo.gid", 10)) {
            v->gid = atoi(buf + 11);
            seen[1] = true;
        } else if (!strncmp(buf, "zedivo.mode", 11)) {
            v->mode = atoi(buf + 12);
            seen[2] = true;
        } else if (!strncmp(buf, "zedivo.rdev", 11)) {
            v->rdev = atoi(buf + 12);
            seen[3] = true;
        }
    }
}

// Puts the stored values over a stat result. When there is no metadata file, or a key is absent,
// the host's own value stays, so files placed in the directory by the host still show up sensibly.
void local_mapped_file_attr(int dirfd, const char* name, struct stat* stbuf) {
    FILE* fp = open_metadata(dirfd, name, "r", false);
    if (!fp) {
        return;
    }
    MappedValues v;
    bool seen[4] = {};
    read_metadata(fp, &v, seen);
    fclose(fp);
    if (seen[0]) {
        stbuf->st_uid = uid_t(v.uid);
    }
    if (seen[1]) {
        stbuf->st_gid = gid_t(v.gid);
    }
    if (seen[2]) {
        stbuf->st_mode = mode_t(v.mode);
    }
    if (seen[3]) {
        stbuf->st_rdev = dev_t(v.rdev);
    }
}

// Merges the given credentials into the entry's metadata file. Fields holding the all-ones value
// mean "leave as it is", so a chown keeps the stored mode and a chmod keeps the stored owner. The
// file is rewritten in place and not replaced, which keeps the metadata shared between hard links,
// as local_link sets it up.
int local_set_mapped_file_attrat(int dirfd, const char* name, FsCred* credp) {
    MappedValues v;
    UniqueFd map_dirfd;
    FILE* fp;
    if (!strcmp(name, ".")) {
        fp = local_fopenat(dirfd, VIRTFS_META_ROOT_FILE, "r");
        // A missing file just means that nothing has been stored yet; any other error stops here,
        // before the write below could lose values that exist but could not be read.
        if (!fp && errno != ENOENT) {
            return -1;
        }
    } else {
        if (mkdirat(dirfd, VIRTFS_META_DIR, 0700) < 0 && errno != EEXIST) {
            return -1;
        }
        map_dirfd = UniqueFd(openat_dir(dirfd, VIRTFS_META_DIR));
        if (!map_dirfd) {
            return -1;
        }
        fp = local_fopenat(map_dirfd.get(), name, "r");
        if (!fp && errno != ENOENT) {
            return -1;
        }
    }
    // This has to come before the open for writing, which empties the file.
    if (fp) {
        bool seen[4] = {};
        read_metadata(fp, &v, seen);
        fclose(fp);
    }
    // The folder descriptor is set only for entries other than the root, so it also tells which of
    // the two file names to use.
    const int target_dir = map_dirfd ? map_dirfd.get() : dirfd;
    fp = local_fopenat(target_dir, map_dirfd ? name : VIRTFS_META_ROOT_FILE, "w");
    map_dirfd.reset();
    if (!fp) {
        return -1;
    }
    // A metadata file that another host user owns keeps its mode; the values are written all the same.
    if (fchmod(fileno(fp), S_IRUSR | S_IWUSR) < 0) {
        errno = 0;
    }
    if (credp->fc_uid != UINT32_MAX) {
        v.uid = int32_t(credp->fc_uid);
    }
    if (credp->fc_gid != UINT32_MAX) {
        v.gid = int32_t(credp->fc_gid);
    }
    if (credp->fc_mode != UINT32_MAX) {
        v.mode = int32_t(credp->fc_mode);
    }
    if (credp->fc_rdev != UINT64_MAX) {
        v.rdev = int32_t(credp->fc_rdev);
    }
    // Values never stored stay out of the file, so that a later stat keeps showing the host's.
    // Numbers are decimal: a regular file with mode 0644 is written as zedivo.mode=33188, which is
    // 0100644.
    if (v.uid != -1) {
        fprintf(fp, "zedivo.uid=%d\n", int(v.uid));
    }
    if (v.gid != -1) {
        fprintf(fp, "zedivo.gid=%d\n", int(v.gid));
    }
    if (v.mode != -1) {
        fprintf(fp, "zedivo.mode=%d\n", int(v.mode));
    }
    if (v.rdev != -1) {
        fprintf(fp, "zedivo.rdev=%d\n", int(v.rdev));
    }
    // The text is still buffered until this call, so a full disk may first show up here.
    if (fclose(fp) != 0) {
        return -1;
    }
    return 0;
}

// ---- mapped-xattr metadata ----

int local_set_xattrat(int dirfd, const char* path, FsCred* credp) {
    if (credp->fc_uid != UINT32_MAX) {
        const uint32_t v = GUINT32_TO_LE(credp->fc_uid);
        if (setxattrat_nofollow(dirfd, path, "user.zedivo.uid", &v, sizeof(v), 0) < 0) {
            return -1;
        }
    }
    if (credp->fc_gid != UINT32_MAX) {
        const uint32_t v = GUINT32_TO_LE(credp->fc_gid);
        if (setxattrat_nofollow(dirfd, path, "user.zedivo.gid", &v, sizeof(v), 0) < 0) {
            return -1;
        }
    }
    if (credp->fc_mode != UINT32_MAX) {
        const uint32_t v = GUINT32_TO_LE(credp->fc_mode);
        if (setxattrat_nofollow(dirfd, path, "user.zedivo.mode", &v, sizeof(v), 0) < 0) {
            return -1;
        }
    }
    if (credp->fc_rdev != UINT64_MAX) {
        const uint64_t v = GUINT64_TO_LE(credp->fc_rdev);
        if (setxattrat_nofollow(dirfd, path, "user.zedivo.rdev", &v, sizeof(v), 0) < 0) {
            return -1;
        }
    }
    return 0;
}

// Each lookup stands alone: an attribute that is missing or cannot be read leaves the host's value
// in the stat result. The stored mode replaces st_mode entirely, type bits included, which is how
// a plain host file appears as a link or a device.
void local_mapped_xattr_attr(int dirfd, const char* name, struct stat* stbuf) {
    uint32_t v32;
    uint64_t v64;
    if (getxattrat_nofollow(dirfd, name, "user.zedivo.uid", &v32, sizeof(v32)) > 0) {
        stbuf->st_uid = GUINT32_FROM_LE(v32);
    }
    if (getxattrat_nofollow(dirfd, name, "user.zedivo.gid", &v32, sizeof(v32)) > 0) {
        stbuf->st_gid = GUINT32_FROM_LE(v32);
    }
    if (getxattrat_nofollow(dirfd, name, "user.zedivo.mode", &v32, sizeof(v32)) > 0) {
        stbuf->st_mode = GUINT32_FROM_LE(v32);
    }
    if (getxattrat_nofollow(dirfd, name, "user.zedivo.rdev", &v64, sizeof(v64)) > 0) {
        stbuf->st_rdev = GUINT64_FROM_LE(v64);
    }
}

/// chmod of a name that is not a symbolic link, without following one.
int fchmodat_nofollow(int dirfd, const char* name, mode_t mode) {
    struct stat stbuf;
    if (fstatat(dirfd, name, &stbuf, AT_SYMLINK_NOFOLLOW) < 0) {
        return -1;
    }
    if (S_ISLNK(stbuf.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    // Holds the inode itself, so that the check below and the chmod concern the same object even
    // if the name is replaced meanwhile.
    const UniqueFd fd(openat_file(dirfd, name, O_RDONLY | O_PATH | O_NOFOLLOW, 0));
    if (!fd) {
        return -1;
    }
    if (fstat(fd.get(), &stbuf) < 0) {
        return -1;
    }
    if (S_ISLNK(stbuf.st_mode)) {
        // A link that appeared in between.
        errno = ELOOP;
        return -1;
    }
    // fchmod does not work on a path-only descriptor, so the change goes through its /proc link,
    // which leads to exactly the inode that was checked.
    return chmod(string_printf("/proc/self/fd/%d", fd.get()).c_str(), mode);
}

// Gives a new entry the guest's owner and mode on the host itself. The owner goes first because
// changing it can clear the set-user-ID and set-group-ID bits, which the chmod then puts back. The
// mask drops the type bits: 0100755 becomes 0755.
int local_set_cred_passthrough(FsContext* fs_ctx, int dirfd, const char* name, FsCred* credp) {
    if (fchownat(dirfd, name, credp->fc_uid, credp->fc_gid, AT_SYMLINK_NOFOLLOW) < 0) {
        // Without privileges, under none, the file simply keeps the server's identity.
        if (fs_ctx->export_flags & FS_SM_NONE) {
            errno = 0;
        } else {
            return -1;
        }
    }
    return fchmodat_nofollow(dirfd, name, credp->fc_mode & 07777);
}

bool is_mapped(FsContext* ctx) { return ctx->export_flags & (FS_SM_MAPPED_XATTR | FS_SM_MAPPED_FILE); }

// To be called only under a mapped model, since whatever is not mapped-xattr is treated as
// mapped-file.
int store_mapped_cred(FsContext* ctx, int dirfd, const char* name, FsCred* credp) {
    if (ctx->export_flags & FS_SM_MAPPED_XATTR) {
        return local_set_xattrat(dirfd, name, credp);
    }
    return local_set_mapped_file_attrat(dirfd, name, credp);
}

// ---- the slots ----

int local_lstat(FsContext* fs_ctx, V9fsPath* fs_path, struct stat* stbuf) {
    PathParts parts(fs_path->data);
    const UniqueFd dirfd(local_opendir_nofollow(fs_ctx, parts.dirpath));
    if (!dirfd) {
        return -1;
    }
    int err = fstatat(dirfd.get(), parts.name, stbuf, AT_SYMLINK_NOFOLLOW);
    if (err == 0) {
        if (fs_ctx->export_flags & FS_SM_MAPPED_XATTR) {
            local_mapped_xattr_attr(dirfd.get(), parts.name, stbuf);
        } else if (fs_ctx->export_flags & FS_SM_MAPPED_FILE) {
            local_mapped_file_attr(dirfd.get(), parts.name, stbuf);
        }
    }
    return err;
}

// Under the mapped models a guest link is a regular file with the target as its content, as
// local_symlink wrote it, so it is read like a file. The result is a byte count in both branches;
// no terminator is added to the buffer.
ssize_t local_readlink(FsContext* fs_ctx, V9fsPath* fs_path, char* buf, size_t bufsz) {
    if (is_mapped(fs_ctx)) {
        const UniqueFd fd(local_open_nofollow(fs_ctx, fs_path->data, O_RDONLY, 0));
        if (!fd) {
            return -1;
        }
        ssize_t tsize;
        do {
            tsize = read(fd.get(), buf, bufsz);
        } while (tsize == -1 && errno == EINTR);
        return tsize;
    }
    PathParts parts(fs_path->data);
    const UniqueFd dirfd(local_opendir_nofollow(fs_ctx, parts.dirpath));
    if (!dirfd) {
        return -1;
    }
    return readlinkat(dirfd.get(), parts.name, buf, bufsz);
}

int local_close(FsContext*, V9fsFidOpenState* fs) { return close(fs->fd); }

int local_closedir(FsContext*, V9fsFidOpenState* fs) { return closedir(fs->dir.stream); }

// Passes no creation mode, because creating a file goes through local_open2. The descriptor in the
// state belongs to the open file until local_close.
int local_open(FsContext* ctx, V9fsPath* fs_path, int flags, V9fsFidOpenState* fs) {
    const int fd = local_open_nofollow(ctx, fs_path->data, flags, 0);
    if (fd == -1) {
        return -1;
    }
    fs->fd = fd;
    return fs->fd;
}

int local_opendir(FsContext* ctx, V9fsPath* fs_path, V9fsFidOpenState* fs) {
    const int dirfd = local_opendir_nofollow(ctx, fs_path->data);
    if (dirfd == -1) {
        return -1;
    }
    // On success the stream owns the descriptor and closedir releases both, so it is closed by
    // hand only when this call fails.
    DIR* stream = fdopendir(dirfd);
    if (!stream) {
        close_preserve_errno(dirfd);
        return -1;
    }
    fs->dir.stream = stream;
    return 0;
}

void local_rewinddir(FsContext*, V9fsFidOpenState* fs) { rewinddir(fs->dir.stream); }

off_t local_telldir(FsContext*, V9fsFidOpenState* fs) { return telldir(fs->dir.stream); }

// The host's entry type is hidden under the mapped models, since a guest link or device is a
// regular file here; DT_UNKNOWN makes the reader ask stat instead. The names of the metadata are
// skipped, and the loop goes on to the next real entry.
struct dirent* local_readdir(FsContext* ctx, V9fsFidOpenState* fs) {
    for (;;) {
        struct dirent* entry = readdir(fs->dir.stream);
        if (!entry) {
            return nullptr;
        }
        if (ctx->export_flags & FS_SM_MAPPED_XATTR) {
            entry->d_type = DT_UNKNOWN;
        } else if (ctx->export_flags & FS_SM_MAPPED_FILE) {
            if (is_metadata_name(ctx, entry->d_name)) {
                continue;
            }
            entry->d_type = DT_UNKNOWN;
        }
        return entry;
    }
}

// The offset has to come from local_telldir on the same stream; it is a position cookie, not an
// index.
void local_seekdir(FsContext*, V9fsFidOpenState* fs, off_t off) { seekdir(fs->dir.stream, off); }

// The offset is explicit and the descriptor's own position is neither used nor moved, so requests
// on one open file do not disturb each other's place.
ssize_t local_preadv(FsContext*, V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset) {
    return preadv(fs->fd, iov, iovcnt, offset);
}

ssize_t local_pwritev(FsContext* ctx, V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset) {
    const ssize_t ret = pwritev(fs->fd, iov, iovcnt, offset);
    // Only the bytes really written are covered: 8192 written at offset 4096 gives the range from
    // 4096 up to 12288. The result of the call is ignored, so the write still reports its own byte
    // count.
    if (ret > 0 && (ctx->export_flags & FS_EXPORT_WRITEOUT)) {
        // Starts write-back of the range; this is not a data-integrity sync.
        sync_file_range(fs->fd, offset, ret, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE);
    }
    return ret;
}

// Under the mapped models fc_mode is stored as it comes and later shown by stat in full, so it
// needs its type bits. The other fields of the credentials are stored too unless they hold all
// ones. Otherwise the host's mode is changed, and a symbolic link is refused with ELOOP.
int local_chmod(FsContext* fs_ctx, V9fsPath* fs_path, FsCred* credp) {
    PathParts parts(fs_path->data);
    const UniqueFd dirfd(local_opendir_nofollow(fs_ctx, parts.dirpath));
    if (!dirfd) {
        return -1;
    }
    int ret;
    if (fs_ctx->export_flags & FS_SM_MAPPED_XATTR) {
        ret = local_set_xattrat(dirfd.get(), parts.name, credp);
    } else if (fs_ctx->export_flags & FS_SM_MAPPED_FILE) {
        ret = local_set_mapped_file_attrat(dirfd.get(), parts.name, credp);
    } else {
        ret = fchmodat_nofollow(dirfd.get(), parts.name, credp->fc_mode);
    }
    return ret;
}

// The directory in which to make the entry `name`: none, with errno EINVAL, where the name is that of the metadata
// that the mapped security models keep beside the files.
UniqueFd local_dir_for_new_entry(FsContext* fs_ctx, V9fsPath* dir_path, const char* name) {
    if (is_metadata_name(fs_ctx, name)) {
        errno = EINVAL;
        return UniqueFd();
    }
    return UniqueFd(local_opendir_nofollow(fs_ctx, dir_path->data));
}

// Under the mapped models the host gets only an empty regular file, while the guest's type and
// device number are stored beside it; this needs no privilege to create device nodes. In the other
// models a real node is made, with the host's own permission checks.
int local_mknod(FsContext* fs_ctx, V9fsPath* dir_path, const char* name, FsCred* credp) {
    const UniqueFd dirfd = local_dir_for_new_entry(fs_ctx, dir_path, name);
    if (!dirfd) {
        return -1;
    }
    int err;
    if (is_mapped(fs_ctx)) {
        if (mknodat_compat(dirfd.get(), name, fs_ctx->fmode | S_IFREG, 0) == -1) {
            return -1;
        }
        err = store_mapped_cred(fs_ctx, dirfd.get(), name, credp);
    } else {
        if (mknodat_compat(dirfd.get(), name, credp->fc_mode, dev_t(credp->fc_rdev)) == -1) {
            return -1;
        }
        err = local_set_cred_passthrough(fs_ctx, dirfd.get(), name, credp);
    }
    if (err == -1) {
        unlinkat_preserve_errno(dirfd.get(), name, 0);
    }
    return err;
}

// Under the mapped models the host directory gets the export's dmode, and the guest's mode is only
// stored. S_IFDIR is added to the caller's credentials because the stored mode replaces the whole
// st_mode on a later stat.
int local_mkdir(FsContext* fs_ctx, V9fsPath* dir_path, const char* name, FsCred* credp) {
    const UniqueFd dirfd = local_dir_for_new_entry(fs_ctx, dir_path, name);
    if (!dirfd) {
        return -1;
    }
    int err;
    if (is_mapped(fs_ctx)) {
        if (mkdirat(dirfd.get(), name, fs_ctx->dmode) == -1) {
            return -1;
        }
        credp->fc_mode = credp->fc_mode | S_IFDIR;
        err = store_mapped_cred(fs_ctx, dirfd.get(), name, credp);
    } else {
        if (mkdirat(dirfd.get(), name, credp->fc_mode) == -1) {
            return -1;
        }
        err = local_set_cred_passthrough(fs_ctx, dirfd.get(), name, credp);
    }
    if (err == -1) {
        unlinkat_preserve_errno(dirfd.get(), name, AT_REMOVEDIR);
    }
    return err;
}

// Like local_lstat, but for something already open, so attributes are read through the descriptor;
// a directory's is taken from its stream.
int local_fstat(FsContext* fs_ctx, int fid_type, V9fsFidOpenState* fs, struct stat* stbuf) {
    const int fd = fid_type == P9_FID_DIR ? dirfd(fs->dir.stream) : fs->fd;
    const int err = fstat(fd, stbuf);
    if (err) {
        return err;
    }
    if (fs_ctx->export_flags & FS_SM_MAPPED_XATTR) {
        uint32_t v32;
        uint64_t v64;
        if (fgetxattr(fd, "user.zedivo.uid", &v32, sizeof(v32)) > 0) {
            stbuf->st_uid = GUINT32_FROM_LE(v32);
        }
        if (fgetxattr(fd, "user.zedivo.gid", &v32, sizeof(v32)) > 0) {
            stbuf->st_gid = GUINT32_FROM_LE(v32);
        }
        if (fgetxattr(fd, "user.zedivo.mode", &v32, sizeof(v32)) > 0) {
            stbuf->st_mode = GUINT32_FROM_LE(v32);
        }
        if (fgetxattr(fd, "user.zedivo.rdev", &v64, sizeof(v64)) > 0) {
            stbuf->st_rdev = GUINT64_FROM_LE(v64);
        }
    } else if (fs_ctx->export_flags & FS_SM_MAPPED_FILE) {
        // Metadata files are found by directory and name, and a bare descriptor gives neither. The
        // host's values are already in the buffer by now, but the call fails so that they are not
        // taken for the guest's.
        errno = EOPNOTSUPP;
        return -1;
    }
    return err;
}

// Creates and opens in one step, then records or applies the credentials. The state receives the
// descriptor only once both have worked, so after a failure there is nothing for the caller to
// close.
int local_open2(FsContext* fs_ctx, V9fsPath* dir_path, const char* name, int flags, FsCred* credp,
                V9fsFidOpenState* fs) {
    const UniqueFd dirfd = local_dir_for_new_entry(fs_ctx, dir_path, name);
    if (!dirfd) {
        return -1;
    }
    // Mark it "don't follow", in case the file already exists as a link.
    flags |= O_NOFOLLOW;
    UniqueFd fd;
    int err;
    if (is_mapped(fs_ctx)) {
        // The host file gets the export's fmode, not the guest's mode, which goes to the metadata.
        // With the default of 0600 the server can open the file again even if the guest asked for
        // mode 0000.
        fd = UniqueFd(openat_file(dirfd.get(), name, flags, fs_ctx->fmode));
        if (!fd) {
            return -1;
        }
        credp->fc_mode = credp->fc_mode | S_IFREG;
        err = store_mapped_cred(fs_ctx, dirfd.get(), name, credp);
    } else {
        fd = UniqueFd(openat_file(dirfd.get(), name, flags, credp->fc_mode));
        if (!fd) {
            return -1;
        }
        err = local_set_cred_passthrough(fs_ctx, dirfd.get(), name, credp);
    }
    if (err == -1) {
        fd.reset();
        unlinkat_preserve_errno(dirfd.get(), name, flags & O_DIRECTORY ? AT_REMOVEDIR : 0);
        return -1;
    }
    fs->fd = fd.release();
    return fs->fd;
}

int local_symlink(FsContext* fs_ctx, const char* oldpath, V9fsPath* dir_path, const char* name, FsCred* credp) {
    const UniqueFd dirfd = local_dir_for_new_entry(fs_ctx, dir_path, name);
    if (!dirfd) {
        return -1;
    }
    // Takes back the new entry, keeping the errno of what failed.
    const auto undo = [&] {
        unlinkat_preserve_errno(dirfd.get(), name, 0);
        return -1;
    };
    if (is_mapped(fs_ctx)) {
        // The link is a regular file that holds the target, with its type among the stored attributes.
        UniqueFd fd(openat_file(dirfd.get(), name, O_CREAT | O_EXCL | O_RDWR, fs_ctx->fmode));
        if (!fd) {
            return -1;
        }
        const size_t oldpath_size = strlen(oldpath);
        ssize_t write_size;
        do {
            write_size = write(fd.get(), oldpath, oldpath_size);
        } while (write_size == -1 && errno == EINTR);
        fd.reset();
        // A short write sets no errno, so EIO is supplied; a truncated target would otherwise pass
        // as a valid link to somewhere else.
        if (write_size != ssize_t(oldpath_size)) {
            if (write_size >= 0) {
                errno = EIO;
            }
            return undo();
        }
        credp->fc_mode = credp->fc_mode | S_IFLNK;
        const int err = store_mapped_cred(fs_ctx, dirfd.get(), name, credp);
        return err == -1 ? undo() : err;
    }
    // The target is stored as text and is not resolved here. Only the owner is set afterwards,
    // because a symbolic link has no mode of its own to change on Linux.
    int err = symlinkat(oldpath, dirfd.get(), name);
    if (err) {
        return err;
    }
    err = fchownat(dirfd.get(), name, credp->fc_uid, credp->fc_gid, AT_SYMLINK_NOFOLLOW);
    if (err == -1) {
        return fs_ctx->export_flags & FS_SM_NONE ? 0 : undo();
    }
    return err;
}

/// Under the mapped-file model, an entry's metadata file follows it when it is linked or renamed: `op` gets the
/// metadata folders of the old and the new directory, the new one made when missing. False, with errno set, when
/// that failed; an entry with no metadata file is no failure.
struct MetadataDirs {
    UniqueFd old_dir;
    UniqueFd new_dir;
};

/// The metadata folders of the old and the new directory, the new one made when missing; false, with errno set,
/// when that failed.
bool local_metadata_dirs(int odirfd, int ndirfd, MetadataDirs* dirs) {
    if (mkdirat(ndirfd, VIRTFS_META_DIR, 0700) < 0 && errno != EEXIST) {
        return false;
    }
    dirs->old_dir = UniqueFd(openat_dir(odirfd, VIRTFS_META_DIR));
    if (!dirs->old_dir) {
        return false;
    }
    dirs->new_dir = UniqueFd(openat_dir(ndirfd, VIRTFS_META_DIR));
    return bool(dirs->new_dir);
}

template <class Op>
bool local_metadata_follow(int odirfd, int ndirfd, Op op) {
    MetadataDirs dirs;
    if (!local_metadata_dirs(odirfd, ndirfd, &dirs)) {
        return false;
    }
    // ENOENT from the operation means the old entry had no metadata file, so there is nothing to
    // carry along.
    return op(dirs.old_dir.get(), dirs.new_dir.get()) >= 0 || errno == ENOENT;
}

// Links the entry first and its metadata second, removing the new name if the second step fails.
// Both names then share one metadata inode, so a chmod through either name shows through the
// other.
int local_link(FsContext* ctx, V9fsPath* oldpath, V9fsPath* dirpath, const char* name) {
    PathParts old(oldpath->data);
    if (is_metadata_name(ctx, name)) {
        errno = EINVAL;
        return -1;
    }
    const UniqueFd odirfd(local_opendir_nofollow(ctx, old.dirpath));
    if (!odirfd) {
        return -1;
    }
    const UniqueFd ndirfd(local_opendir_nofollow(ctx, dirpath->data));
    if (!ndirfd) {
        return -1;
    }
    const int ret = linkat(odirfd.get(), old.name, ndirfd.get(), name, 0);
    if (ret < 0) {
        return ret;
    }
    if ((ctx->export_flags & FS_SM_MAPPED_FILE) &&
        !local_metadata_follow(odirfd.get(), ndirfd.get(), [&](int omap_dirfd, int nmap_dirfd) {
            return linkat(omap_dirfd, old.name, nmap_dirfd, name, 0);
        })) {
        unlinkat_preserve_errno(ndirfd.get(), name, 0);
        return -1;
    }
    return 0;
}

// Works through a write-only open, so the host's permissions on the file apply under every
// security model.
int local_truncate(FsContext* ctx, V9fsPath* fs_path, off_t size) {
    const UniqueFd fd(local_open_nofollow(ctx, fs_path->data, O_WRONLY, 0));
    if (!fd) {
        return -1;
    }
    return ftruncate(fd.get(), size);
}

int local_chown(FsContext* fs_ctx, V9fsPath* fs_path, FsCred* credp) {
    PathParts parts(fs_path->data);
    const UniqueFd dirfd(local_opendir_nofollow(fs_ctx, parts.dirpath));
    if (!dirfd) {
        return -1;
    }
    int ret;
    // All ones in an id means "do not change", both here and for the host call. With neither id
    // given there is nothing to store, so even a mapped export uses fchownat, which still reports
    // a missing entry.
    if ((credp->fc_uid == UINT32_MAX && credp->fc_gid == UINT32_MAX) ||
        (fs_ctx->export_flags & (FS_SM_PASSTHROUGH | FS_SM_NONE))) {
        ret = fchownat(dirfd.get(), parts.name, credp->fc_uid, credp->fc_gid, AT_SYMLINK_NOFOLLOW);
    } else if (fs_ctx->export_flags & FS_SM_MAPPED_XATTR) {
        // With uid 1000 and an all-ones gid, only the uid attribute is written. Mode and device
        // number should be all ones in the credentials as well, or they are stored along with the
        // owner.
        ret = local_set_xattrat(dirfd.get(), parts.name, credp);
    } else {
        ret = local_set_mapped_file_attrat(dirfd.get(), parts.name, credp);
    }
    return ret;
}

// Times are not among the mapped values: under every model they are the host file's own, and for a
// link those of the link itself.
int local_utimensat(FsContext* s, V9fsPath* fs_path, const struct timespec* buf) {
    PathParts parts(fs_path->data);
    const UniqueFd dirfd(local_opendir_nofollow(s, parts.dirpath));
    if (!dirfd) {
        return -1;
    }
    return utimensat(dirfd.get(), parts.name, buf, AT_SYMLINK_NOFOLLOW);
}

int local_unlinkat_common(FsContext* ctx, int dirfd, const char* name, int flags) {
    if (ctx->export_flags & FS_SM_MAPPED_FILE) {
        // A directory that looks empty to the guest may still hold its metadata folder, which
        // would make its removal fail with ENOTEMPTY. The folder is removed with rmdir semantics,
        // so it goes only if no metadata files are left in it.
        if (flags == AT_REMOVEDIR) {
            const UniqueFd fd(openat_dir(dirfd, name));
            if (!fd) {
                return -1;
            }
            const int ret = unlinkat(fd.get(), VIRTFS_META_DIR, AT_REMOVEDIR);
            if (ret < 0 && errno != ENOENT) {
                return -1;
            }
        }
        // The entry's own metadata goes only once the entry has: a removal that fails keeps its owner and mode.
        const UniqueFd map_dirfd(openat_dir(dirfd, VIRTFS_META_DIR));
        // No metadata folder is fine, as nothing has been stored in this directory; other errors
        // stop the removal before the entry is touched.
        if (!map_dirfd && errno != ENOENT) {
            return -1;
        }
        if (unlinkat(dirfd, name, flags) < 0) {
            return -1;
        }
        if (map_dirfd && unlinkat(map_dirfd.get(), name, 0) < 0 && errno != ENOENT) {
            return -1;
        }
        return 0;
    }
    return unlinkat(dirfd, name, flags);
}

int local_remove(FsContext* ctx, const char* path) {
    PathParts parts(path);
    const UniqueFd dirfd(local_opendir_nofollow(ctx, parts.dirpath));
    if (!dirfd) {
        return -1;
    }
    struct stat stbuf;
    int err = fstatat(dirfd.get(), parts.name, &stbuf, AT_SYMLINK_NOFOLLOW);
    if (err == 0) {
        // The host's type decides, not the stored one. A guest link or device under a mapped model
        // is a regular host file and is removed as such.
        err = local_unlinkat_common(ctx, dirfd.get(), parts.name, S_ISDIR(stbuf.st_mode) ? AT_REMOVEDIR : 0);
    }
    return err;
}

// fdatasync may leave out metadata that is not needed to read the data back, such as timestamps;
// fsync writes it all.
int local_fsync(FsContext*, int fid_type, V9fsFidOpenState* fs, int datasync) {
    const int fd = fid_type == P9_FID_DIR ? dirfd(fs->dir.stream) : fs->fd;
    return datasync ? fdatasync(fd) : fsync(fd);
}

int local_statfs(FsContext* s, V9fsPath* fs_path, struct statfs* stbuf) {
    // A path-only descriptor: the entry itself is never opened.
    const UniqueFd fd(local_open_nofollow(s, fs_path->data, O_PATH, 0));
    if (!fd) {
        return -1;
    }
    return fstatfs(fd.get(), stbuf);
}

// This and the three functions after it go through the attribute operations that local_init chose
// for the security model, so the same guest name can be treated differently from one export to
// another.
ssize_t local_lgetxattr(FsContext* ctx, V9fsPath* fs_path, const char* name, void* value, size_t size) {
    return xattr_get(ctx, fs_path->data, name, value, size);
}

ssize_t local_llistxattr(FsContext* ctx, V9fsPath* fs_path, void* value, size_t size) {
    return xattr_list(ctx, fs_path->data, value, size);
}

int local_lsetxattr(FsContext* ctx, V9fsPath* fs_path, const char* name, void* value, size_t size, int flags) {
    return xattr_set(ctx, fs_path->data, name, value, size, flags);
}

int local_lremovexattr(FsContext* ctx, V9fsPath* fs_path, const char* name) {
    return xattr_remove(ctx, fs_path->data, name);
}

int local_name_to_path(FsContext* ctx, V9fsPath* dir_path, const char* name, V9fsPath* target) {
    // A name is one element: one holding '/' would reach elsewhere.
    if (is_metadata_name(ctx, name) || (strcmp(name, "/") && strchr(name, '/'))) {
        errno = EINVAL;
        return -1;
    }
    // A path's size is 16-bit, its terminator included.
    if (dir_path && strlen(dir_path->data) + 1 + strlen(name) + 1 > UINT16_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (dir_path) {
        if (!strcmp(name, ".")) {
            v9fs_path_copy(target, dir_path);
        } else if (!strcmp(name, "..")) {
            // The parent is worked out on the text, without asking the host: "./a/b" leads to
            // "./a", "./a" to ".", and the root stays at ".". The guest thus cannot climb above
            // the export, and no ".." element ends up in a stored path.
            if (!strcmp(dir_path->data, ".")) {
                v9fs_path_sprintf(target, ".");
            } else {
                g_autofree char* parent = g_path_get_dirname(dir_path->data);
                v9fs_path_sprintf(target, "%s", parent);
            }
        } else {
            v9fs_path_sprintf(target, "%s/%s", dir_path->data, name);
        }
    } else if (!strcmp(name, "/") || !strcmp(name, ".") || !strcmp(name, "..")) {
        v9fs_path_sprintf(target, "%s", ".");
    } else {
        v9fs_path_sprintf(target, "./%s", name);
    }
    return 0;
}

// Moves the entry and, under mapped-file, its metadata file, so that owner and mode stay with it
// under the new name. The two renames are separate steps, so the first is reversed when the second
// fails.
int local_renameat(FsContext* ctx, V9fsPath* olddir, const char* old_name, V9fsPath* newdir, const char* new_name) {
    if (is_metadata_name(ctx, old_name) || is_metadata_name(ctx, new_name)) {
        errno = EINVAL;
        return -1;
    }
    const UniqueFd odirfd(local_opendir_nofollow(ctx, olddir->data));
    if (!odirfd) {
        return -1;
    }
    const UniqueFd ndirfd(local_opendir_nofollow(ctx, newdir->data));
    if (!ndirfd) {
        return -1;
    }
    // The metadata folders are made and opened first: once the rename has replaced a target, no failure of
    // theirs can bring that target back.
    const bool mapped_file = ctx->export_flags & FS_SM_MAPPED_FILE;
    MetadataDirs dirs;
    if (mapped_file && !local_metadata_dirs(odirfd.get(), ndirfd.get(), &dirs)) {
        return -1;
    }
    const int ret = renameat(odirfd.get(), old_name, ndirfd.get(), new_name);
    if (ret < 0) {
        return ret;
    }
    // ENOENT is accepted because an entry may have no stored values; the move of the entry itself
    // then stands.
    if (mapped_file && renameat(dirs.old_dir.get(), old_name, dirs.new_dir.get(), new_name) < 0 && errno != ENOENT) {
        const int saved = errno;
        renameat(ndirfd.get(), new_name, odirfd.get(), old_name);
        errno = saved;
        return -1;
    }
    return 0;
}

int local_rename(FsContext* ctx, const char* oldpath, const char* newpath) {
    PathParts o(oldpath), n(newpath);
    // These path objects only borrow the strings of the split paths, which live until the function
    // returns. The size includes the terminator, so "./a" has size 4.
    V9fsPath odir{uint16_t(strlen(o.dirpath) + 1), o.dirpath};
    V9fsPath ndir{uint16_t(strlen(n.dirpath) + 1), n.dirpath};
    return local_renameat(ctx, &odir, o.name, &ndir, n.name);
}

// Refuses the metadata names first, since removing them would lose the owners and modes of a whole
// directory. The flags come from the caller, unlike in local_remove, which finds the type itself.
int local_unlinkat(FsContext* ctx, V9fsPath* dir, const char* name, int flags) {
    if (is_metadata_name(ctx, name)) {
        errno = EINVAL;
        return -1;
    }
    const UniqueFd dirfd(local_opendir_nofollow(ctx, dir->data));
    if (!dirfd) {
        return -1;
    }
    return local_unlinkat_common(ctx, dirfd.get(), name, flags);
}

int local_ioc_getversion(FsContext* ctx, V9fsPath* path, mode_t st_mode, uint64_t* st_gen) {
    // Only regular files and directories carry a generation number.
    if (!S_ISREG(st_mode) && !S_ISDIR(st_mode)) {
        errno = ENOTTY;
        return -1;
    }
    const UniqueFd fd(local_open_nofollow(ctx, path->data, O_RDONLY, 0));
    if (!fd) {
        return -1;
    }
    // Cleared first because common file systems fill in only 32 bits of it. The caller's value is
    // written only on success.
    long version = 0;
    const int err = ioctl(fd.get(), FS_IOC_GETVERSION, &version);
    if (err == 0) {
        *st_gen = uint64_t(version);
    }
    return err;
}

// Offers inode generations only on file systems known here to support them; on others the
// operation is left as it was and start-up still succeeds. Only a failing fstatfs is an error.
int local_ioc_getversion_init(FsContext* ctx, LocalData* data, Error** errp) {
    struct statfs stbuf;
    if (fstatfs(data->mountfd, &stbuf) < 0) {
        error_set_errno_msg(errp, errno, "failed to stat file system at '%s'", ctx->share_path.c_str());
        return -1;
    }
    // The cast drops sign extension: the Btrfs value 0x9123683E has its top bit set and would be
    // negative in a signed 32-bit field.
    switch (uint32_t(stbuf.f_type)) {
    case EXT2_SUPER_MAGIC_:
    case BTRFS_SUPER_MAGIC_:
    case REISERFS_SUPER_MAGIC_:
    case XFS_SUPER_MAGIC_: ctx->ext_ops.get_inode_generation = local_ioc_getversion; break;
    default: break;
    }
    return 0;
}

// Opens the root and chooses the attribute operations. The context receives the state only at the
// very end, and each earlier failure closes and frees what was made so far. The configured root
// path is resolved as the host sees it, links included; the no-follow rule starts below it.
int local_init(FsContext* ctx, Error** errp) {
    auto* data = new LocalData;
    data->mountfd = open(ctx->share_path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (data->mountfd == -1) {
        error_set_errno_msg(errp, errno, "failed to open '%s'", ctx->share_path.c_str());
        delete data;
        return -1;
    }
    if (local_ioc_getversion_init(ctx, data, errp) < 0) {
        close(data->mountfd);
        delete data;
        return -1;
    }
    if (ctx->export_flags & FS_SM_PASSTHROUGH) {
        ctx->xattr_ops = passthrough_xattr_ops;
    } else if (ctx->export_flags & FS_SM_MAPPED_XATTR) {
        ctx->xattr_ops = mapped_xattr_ops;
    } else if (ctx->export_flags & FS_SM_NONE) {
        ctx->xattr_ops = none_xattr_ops;
    } else if (ctx->export_flags & FS_SM_MAPPED_FILE) {
        // The stored credentials are in files; the guest's attributes go to the host as they are.
        ctx->xattr_ops = passthrough_xattr_ops;
    }
    ctx->export_flags |= FS_EXPORT_PATHNAMES;
    ctx->driver_data = data;
    return 0;
}

// Clearing the pointer makes a second call do nothing.
void local_cleanup(FsContext* ctx) {
    auto* data = static_cast<LocalData*>(ctx->driver_data);
    if (!data) {
        return;
    }
    close(data->mountfd);
    delete data;
    ctx->driver_data = nullptr;
}

void error_append_security_model_hint(Error* const* errp) {
    error_append_hint(errp, "Valid options are: security_model=[passthrough|mapped-xattr|mapped-file|none]\n");
}

void error_append_multidevs_hint(Error* const* errp) {
    error_append_hint(errp, "Valid options are: multidevs=[remap|forbid|warn]\n");
}

// Translates the options into export flags and modes, and reports the first problem found. Exactly
// one security-model flag is set on success, which the later if/else chains rely on. The caller
// throws the entry away on failure, so a partly filled one does no harm.
int local_parse_opts(ZovaOpts* opts, FsDriverEntry* fse, Error** errp) {
    ErrorGuard guard(errp);
    const char* sec_model = zova_opt_value(opts, "security_model");
    const char* path = zova_opt_value(opts, "path");
    const char* multidevs = zova_opt_value(opts, "multidevs");

    if (!sec_model) {
        error_set_msg(errp, "security_model property not set");
        error_append_security_model_hint(errp);
        return -1;
    }
    if (!strcmp(sec_model, "passthrough")) {
        fse->export_flags |= FS_SM_PASSTHROUGH;
    } else if (!strcmp(sec_model, "mapped") || !strcmp(sec_model, "mapped-xattr")) {
        fse->export_flags |= FS_SM_MAPPED_XATTR;
    } else if (!strcmp(sec_model, "none")) {
        fse->export_flags |= FS_SM_NONE;
    } else if (!strcmp(sec_model, "mapped-file")) {
        fse->export_flags |= FS_SM_MAPPED_FILE;
    } else {
        error_set_msg(errp, "invalid security_model property '%s'", sec_model);
        error_append_security_model_hint(errp);
        return -1;
    }
    if (multidevs) {
        if (!strcmp(multidevs, "remap")) {
            fse->export_flags &= ~FS_MULTIDEVS_FORBID;
            fse->export_flags |= FS_MULTIDEVS_REMAP;
        } else if (!strcmp(multidevs, "forbid")) {
            fse->export_flags &= ~FS_MULTIDEVS_REMAP;
            fse->export_flags |= FS_MULTIDEVS_FORBID;
        } else if (!strcmp(multidevs, "warn")) {
            fse->export_flags &= ~(FS_MULTIDEVS_FORBID | FS_MULTIDEVS_REMAP);
        } else {
            error_set_msg(errp, "invalid multidevs property '%s'", multidevs);
            error_append_multidevs_hint(errp);
            return -1;
        }
    }
    if (!path) {
        error_set_msg(errp, "path property not set");
        return -1;
    }
    {
        // A separate error is used so that a message from the throttle check can be given its
        // prefix before it is passed on.
        LocalError local_err;
        if (fsdev_throttle_parse_opts(opts, &fse->fst, local_err.out())) {
            error_forward_prefixed(errp, local_err.release(), "invalid throttle configuration: ");
            return -1;
        }
    }
    if (fse->export_flags & (FS_SM_MAPPED_XATTR | FS_SM_MAPPED_FILE)) {
        // Only the permission bits are kept, so 04755 becomes 0755: the host files never get
        // set-ID or sticky bits from these options.
        fse->fmode = mode_t(zova_opt_number_value(opts, "fmode", 0600)) & 0777;
        fse->dmode = mode_t(zova_opt_number_value(opts, "dmode", 0700)) & 0777;
    } else {
        // In these models the guest's own mode goes to the host file, so a separate host mode
        // would have no effect; giving one is an error and not silently ignored.
        if (zova_opt_find(opts, "fmode")) {
            error_set_msg(errp, "fmode is only valid for mapped security modes");
            return -1;
        }
        if (zova_opt_find(opts, "dmode")) {
            error_set_msg(errp, "dmode is only valid for mapped security modes");
            return -1;
        }
    }
    fse->path = path;
    return 0;
}

}  // namespace

// Opens a path one element at a time, so that a symbolic link in the middle is refused as well as
// one at the end; O_NOFOLLOW on a whole path would check only the last element. For "./a/b" it
// opens "." and "a" as path-only directories, then "b" with the caller's flags. The caller owns
// the returned descriptor.
int local_open_nofollow(FsContext* fs_ctx, const char* path, int flags, mode_t mode) {
    int fd = local_mountfd(fs_ctx);
    const char* rest = path;
    // The walk is only given paths that name_to_path made: relative, without empty elements, never empty.
    while (*rest && fd != -1) {
        const char* slash = strchr(rest, '/');
        const size_t len = slash ? size_t(slash - rest) : strlen(rest);
        const std::string head(rest, len);
        rest += len;
        // Skipping the separators here tells whether this was the last element, which alone gets
        // the caller's flags and mode.
        while (*rest == '/') {
            rest++;
        }
        int next;
        if (*rest) {
            next = openat_dir(fd, head.c_str());
        } else {
            next = openat_file(fd, head.c_str(), flags, mode);
        }
        // Each intermediate descriptor is closed once the next step has been taken, but the shared
        // root must stay open. Errno is kept because the step may just have failed, which ends the
        // loop with -1.
        if (fd != local_mountfd(fs_ctx)) {
            close_preserve_errno(fd);
        }
        fd = next;
    }
    // An empty path would skip the loop and hand out the root's own descriptor, which the caller
    // would then close under all other operations.
    assert(fd != local_mountfd(fs_ctx));
    return fd;
}

// Opens for reading and not path-only, because fdopendir in local_opendir needs a readable
// descriptor. It is the first step of nearly all path-based operations, which then work on a name
// inside the result.
int local_opendir_nofollow(FsContext* fs_ctx, const char* path) {
    return local_open_nofollow(fs_ctx, path, O_DIRECTORY | O_RDONLY, 0);
}

// The row "local" of the driver table points here. Designated initialisers must follow the order
// in which FileOperations declares its members, so a new slot has to be put in at its matching
// place.
const FileOperations local_ops = {
    .parse_opts = local_parse_opts,
    .init = local_init,
    .cleanup = local_cleanup,
    .lstat = local_lstat,
    .readlink = local_readlink,
    .chmod = local_chmod,
    .chown = local_chown,
    .mknod = local_mknod,
    .utimensat = local_utimensat,
    .remove = local_remove,
    .symlink = local_symlink,
    .link = local_link,
    .setuid = nullptr,
    .close = local_close,
    .closedir = local_closedir,
    .opendir = local_opendir,
    .open = local_open,
    .open2 = local_open2,
    .rewinddir = local_rewinddir,
    .telldir = local_telldir,
    .readdir = local_readdir,
    .seekdir = local_seekdir,
    .preadv = local_preadv,
    .pwritev = local_pwritev,
    .mkdir = local_mkdir,
    .fstat = local_fstat,
    .rename = local_rename,
    .truncate = local_truncate,
    .fsync = local_fsync,
    .statfs = local_statfs,
    .lgetxattr = local_lgetxattr,
    .llistxattr = local_llistxattr,
    .lsetxattr = local_lsetxattr,
    .lremovexattr = local_lremovexattr,
    .name_to_path = local_name_to_path,
    .renameat = local_renameat,
    .unlinkat = local_unlinkat,
};

}  // namespace zova
