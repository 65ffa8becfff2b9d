// The requests that open and create files and move their data: Tlopen, Topen, Tlcreate, Tcreate, Tread,
// Twrite, Treaddir, Tfsync, Tlock and Tgetlock.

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
#include "base/util/iovec.h"
#include "hw/9pfs/9p.h"
#include "hw/9pfs/coth.h"
#include "hw/9pfs/handlers.h"
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

// The trace calls below cast several arguments, such as fids to int and offsets to unsigned long,
// to suit these format strings; change a format and its call together.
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

constexpr uint32_t P9_LOCK_FLAGS_BLOCK = 1;
// The type that every successful Tgetlock reply carries here: nothing holds the range.
constexpr uint8_t P9_LOCK_TYPE_UNLCK = 2;
}  // namespace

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

// ---- open, create, read, write and directories ----

namespace {

/// The most that a fid's path holds once it has moved onto the entry `name` inside it: its own, a slash and the name.
size_t created_path_size(const V9fsFidState* fidp, const V9fsString* name) {
    // With a path size of 20 and a name of 5 bytes this gives 20 + 5 + 1 = 26. Callers test it
    // before any host call, so a create refused for its path size leaves nothing on the host.
    return size_t{fidp->path.size} + name->size + 1;
}

/// Replies the qid and I/O unit of the file that a create request made: the reply's length, or the error.
ssize_t reply_made_file(V9fsPDU* pdu, V9fsFidState* fidp, const struct stat* stbuf, V9fsQID* qid, int32_t* iounit) {
    *iounit = iounit_for_path(pdu, &fidp->path);
    // The qid and I/O unit go out through the caller's pointers because the caller traces them. An
    // error here comes after the host has made the file, which stays in place.
    const int err = qid_from_stat(pdu, stbuf, qid);
    if (err < 0) {
        return err;
    }
    // The body starts at byte 7, behind the size, type and tag of the 9P header. A qid takes 13
    // bytes and the I/O unit 4, so the reply is 17 + 7 = 24 bytes long.
    const ssize_t len = pdu_marshal(pdu, 7, "Qd", qid, *iounit);
    return len < 0 ? len : len + 7;
}

/// Opens the fid's directory or file and replies its qid and I/O unit.
ssize_t open_request(V9fsPDU* pdu, uint32_t fid, int32_t mode) {
    V9fsState* s = pdu->s;
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -ENOENT;
    }
    if (!v9fs_fid_may_open(fidp.get())) {
        return -EINVAL;
    }
    // Lives until the function returns, so it spans every wait below. Other requests can run
    // during those waits, so no waiting call belongs between the check above and this line.
    const FidOpening opening(fidp.get());
    struct stat stbuf;
    // lstat does not follow a symbolic link, so the type that picks the branch below is that of
    // the entry itself.
    int err = v9fs_co_lstat(pdu, &fidp->path, &stbuf);
    if (err < 0) {
        return err;
    }
    V9fsQID qid;
    // The qid is worked out before anything is opened, so a failure here leaves no host descriptor
    // or directory stream behind.
    err = qid_from_stat(pdu, &stbuf, &qid);
    if (err < 0) {
        return err;
    }
    int32_t iounit = 0;
    if (S_ISDIR(stbuf.st_mode)) {
        err = v9fs_co_opendir(pdu, fidp.get());
        if (err < 0) {
            return err;
        }
        // Set only after the host call has succeeded. A failed open leaves the fid's type as it
        // was, and later reads and writes pick their path by this type.
        fidp->fid_type = P9_FID_DIR;
    } else {
        // 9P2000.L sends a whole word of Linux-style open flags, the other dialects a single mode
        // byte. Both end up as host flags, and everything after this line works on those alone.
        const int flags =
            s->proto_version == V9FS_PROTO_2000L ? host_flags_for_lopen(mode) : host_flags_from_omode(int8_t(mode));
        // Refused before the host open, since O_TRUNC would already have changed the file there.
        // The access mode is masked and compared because O_RDONLY is 0 and cannot be tested as a
        // bit. O_TRUNC and O_APPEND are refused even with O_RDONLY.
        if (is_ro_export(&s->ctx) && ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR ||
                                      (flags & O_TRUNC) || (flags & O_APPEND))) {
            return -EROFS;
        }
        err = v9fs_co_open(pdu, fidp.get(), flags);
        if (err < 0) {
            return err;
        }
        fidp->fid_type = P9_FID_FILE;
        fidp->open_flags = flags;
        if (flags & O_EXCL) {
            // An exclusive create cannot be redone by a reopen.
            fidp->flags |= FID_NON_RECLAIMABLE;
        }
        iounit = iounit_for_path(pdu, &fidp->path);
    }
    // A directory replies an I/O unit of 0, because only the file branch sets one.
    const ssize_t len = pdu_marshal(pdu, 7, "Qd", &qid, iounit);
    if (len < 0) {
        return len;
    }
    trace_v9fs_open_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path, iounit);
    return len + 7;
}

// Makes a regular file in the directory of `dfid` and turns that same fid into the open file. The
// name, the fid's state and the path size are all checked before the host is asked, so these
// refusals have no effect there. Returns the reply's length or a negative errno.
ssize_t lcreate_request(V9fsPDU* pdu, uint32_t dfid, V9fsString* name, uint32_t flags, uint32_t mode, uint32_t gid) {
    const int checked = check_new_name(name);
    if (checked < 0) {
        return checked;
    }
    const FidRef fidp(pdu, get_fid(pdu, dfid));
    if (!fidp) {
        return -ENOENT;
    }
    if (!v9fs_fid_may_open(fidp.get())) {
        return -EINVAL;
    }
    if (!v9fs_fid_path_fits(pdu->s, fidp->path.size, created_path_size(fidp.get(), name))) {
        return -ENOSPC;
    }
    const FidOpening opening(fidp.get());
    // From here on `flags` holds host flags, no longer the client's values; the O_EXCL test below
    // relies on that.
    flags = uint32_t(host_flags_for_lopen(int(flags)));
    struct stat stbuf;
    int err = v9fs_co_open2(pdu, fidp.get(), name, gid, int(flags) | O_CREAT, int(mode), &stbuf);
    if (err < 0) {
        return err;
    }
    fidp->fid_type = P9_FID_FILE;
    // O_CREAT was added only for the call above and is left out of the stored flags, so an open
    // repeated with them would not make the file anew.
    fidp->open_flags = int(flags);
    if (flags & O_EXCL) {
        fidp->flags |= FID_NON_RECLAIMABLE;
    }
    V9fsQID qid;
    int32_t iounit = 0;
    const ssize_t len = reply_made_file(pdu, fidp.get(), &stbuf, &qid, &iounit);
    if (len >= 0) {
        trace_v9fs_lcreate_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path, iounit);
    }
    return len;
}

}  // namespace

// Decodes by dialect, lets open_request do the work and completes the request once, with its
// length or its error. The guards inside open_request have ended by the time pdu_complete runs.
// The other handlers built on a request function keep the same order.
void v9fs_open(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid;
    int32_t mode = 0;
    ssize_t err;
    if (s->proto_version == V9FS_PROTO_2000L) {
        err = pdu_unmarshal(pdu, 7, "dd", &fid, &mode);
    } else {
        uint8_t modebyte;
        err = pdu_unmarshal(pdu, 7, "db", &fid, &modebyte);
        mode = modebyte;
    }
    if (err >= 0) {
        trace_v9fs_open(pdu->tag, pdu->id, int(fid), mode);
        err = open_request(pdu, fid, mode);
    }
    pdu_complete(pdu, err);
}

void v9fs_lcreate(V9fsPDU* pdu) {
    uint32_t dfid, flags, mode, gid;
    // Owns the decoded name until the handler returns, so the name outlives lcreate_request and is
    // released when decoding fails halfway too.
    ScopedV9fsString name;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsddd", &dfid, name.get(), &flags, &mode, &gid);
    if (err >= 0) {
        trace_v9fs_lcreate(pdu->tag, pdu->id, int(dfid), int(flags), int(mode), gid);
        err = lcreate_request(pdu, dfid, name.get(), flags, mode, gid);
    }
    pdu_complete(pdu, err);
}

namespace {

/// The fid's path becomes `name` inside it, under the rename lock.
int v9fs_fid_enter(V9fsPDU* pdu, V9fsFidState* fidp, V9fsString* name) {
    ScopedV9fsPath path;
    // The worker wrappers take the rename lock themselves where the export needs it, so the lookup
    // comes before the write lock is taken. Only the swap of the fid's path happens under that
    // lock. If the lookup fails, the fid keeps its old path.
    const int err = v9fs_co_name_to_path(pdu, &fidp->path, name->data, path.get());
    if (!err) {
        const PathWriteLockGuard lock(pdu->s);
        v9fs_fid_set_path(pdu->s, fidp, path.get());
    }
    return err;
}

/// Makes the entry that a Tcreate's permission bits ask for and moves the fid onto it: 0 or the error.
int create_entry(V9fsPDU* pdu, V9fsFidState* fidp, V9fsString* name, uint32_t perm, uint8_t mode, V9fsString* extension,
                 struct stat* stbuf) {
    // The branches are tried in order and the first bit that matches wins: `perm` with both the
    // directory and the symlink bit makes a directory. With none of the special bits set, a
    // regular file is created and opened.
    int err;
    if (perm & P9_STAT_MODE_DIR) {
        err = v9fs_co_mkdir(pdu, fidp, name, perm & 0777, fidp->uid, gid_t(-1), stbuf);
        if (err < 0) {
            return err;
        }
        // The fid must move onto the new directory before the opendir below, which would otherwise
        // open the parent. If this or the next step fails, the directory that mkdir made stays on
        // the host.
        err = v9fs_fid_enter(pdu, fidp, name);
        if (err < 0) {
            return err;
        }
        err = v9fs_co_opendir(pdu, fidp);
        if (err < 0) {
            return err;
        }
        fidp->fid_type = P9_FID_DIR;
        return 0;
    }
    if (perm & P9_STAT_MODE_SYMLINK) {
        // The extension text is the link's target. The link is made but not opened, so the fid's
        // type is not set here; the device, pipe and socket branches do the same. A Tcreate
        // carries no group, hence gid_t(-1).
        err = v9fs_co_symlink(pdu, fidp, name, extension->data, gid_t(-1), stbuf);
        return err < 0 ? err : v9fs_fid_enter(pdu, fidp, name);
    }
    if (perm & P9_STAT_MODE_LINK) {
        {
            // For a hard link the extension holds the number of another fid as decimal text: "12"
            // links the file of fid 12 into this directory under `name`. The inner scope ends the
            // hold on that fid before this one is moved.
            const int32_t ofid = atoi(extension->data);
            const FidRef ofidp(pdu, get_fid(pdu, uint32_t(ofid)));
            if (!ofidp) {
                return -EINVAL;
            }
            err = v9fs_co_link(pdu, ofidp.get(), fidp, name);
        }
        if (err < 0) {
            return err;
        }
        err = v9fs_fid_enter(pdu, fidp, name);
        if (err >= 0) {
            // The link call fills in no stat, unlike the other creating calls, so the reply's qid
            // needs this lstat. It must follow the move, because it reads the fid's new path.
            err = v9fs_co_lstat(pdu, &fidp->path, stbuf);
        }
        if (err < 0) {
            fidp->fid_type = P9_FID_NONE;
        }
        return err;
    }
    if (perm & P9_STAT_MODE_DEVICE) {
        char ctype;
        uint32_t major, minor;
        // Cleared first because sscanf need not set errno on a mismatch, and an old value would
        // otherwise be returned as the reason.
        errno = 0;
        if (sscanf(extension->data ? extension->data : "", "%c %u %u", &ctype, &major, &minor) != 3) {
            // Whatever the parse left behind; a text it could not read at all is the guest's mistake.
            return errno ? -errno : -EINVAL;
        }
        // The extension "c 1 3" parses to type 'c', major 1 and minor 3, which makes a character
        // device. Only the nine permission bits of `perm` are kept; the file type comes from the
        // letter.
        mode_t nmode = perm & 0777;
        switch (ctype) {
        case 'c': nmode |= S_IFCHR; break;
        case 'b': nmode |= S_IFBLK; break;
        default: return -EIO;
        }
        err = v9fs_co_mknod(pdu, fidp, name, fidp->uid, gid_t(-1), makedev(major, minor), nmode, stbuf);
        return err < 0 ? err : v9fs_fid_enter(pdu, fidp, name);
    }
    if (perm & (P9_STAT_MODE_NAMED_PIPE | P9_STAT_MODE_SOCKET)) {
        // The named pipe wins if both bits are set. Neither kind has a device number, so 0 is
        // passed for it.
        const mode_t type = perm & P9_STAT_MODE_NAMED_PIPE ? S_IFIFO : S_IFSOCK;
        err = v9fs_co_mknod(pdu, fidp, name, fidp->uid, gid_t(-1), 0, type | (perm & 0777), stbuf);
        return err < 0 ? err : v9fs_fid_enter(pdu, fidp, name);
    }
    const int flags = host_flags_from_omode(int8_t(mode));
    err = v9fs_co_open2(pdu, fidp, name, gid_t(-1), flags | O_CREAT, int(perm), stbuf);
    if (err < 0) {
        return err;
    }
    fidp->fid_type = P9_FID_FILE;
    // The flags are kept without O_CREAT, as for Tlcreate.
    fidp->open_flags = flags;
    if (flags & O_EXCL) {
        fidp->flags |= FID_NON_RECLAIMABLE;
    }
    return 0;
}

// Checks the name, the fid and the path size before create_entry changes anything on the host,
// then replies for whatever kind of entry was made. An unknown fid gives -EINVAL here, where
// Tlcreate gives -ENOENT.
ssize_t create_request(V9fsPDU* pdu, uint32_t fid, V9fsString* name, uint32_t perm, uint8_t mode,
                       V9fsString* extension) {
    const int checked = check_new_name(name);
    if (checked < 0) {
        return checked;
    }
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -EINVAL;
    }
    if (!v9fs_fid_may_open(fidp.get())) {
        return -EINVAL;
    }
    if (!v9fs_fid_path_fits(pdu->s, fidp->path.size, created_path_size(fidp.get(), name))) {
        return -ENOSPC;
    }
    const FidOpening opening(fidp.get());
    struct stat stbuf;
    int err = create_entry(pdu, fidp.get(), name, perm, mode, extension, &stbuf);
    if (err < 0) {
        return err;
    }
    V9fsQID qid;
    int32_t iounit = 0;
    const ssize_t len = reply_made_file(pdu, fidp.get(), &stbuf, &qid, &iounit);
    if (len >= 0) {
        trace_v9fs_create_return(pdu->tag, pdu->id, qid.type, int(qid.version), qid.path, iounit);
    }
    return len;
}

}  // namespace

void v9fs_create(V9fsPDU* pdu) {
    uint32_t fid, perm;
    uint8_t mode;
    ScopedV9fsString name, extension;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsdbs", &fid, name.get(), &perm, &mode, extension.get());
    if (err >= 0) {
        trace_v9fs_create(pdu->tag, pdu->id, int(fid), name.str.data, int(perm), mode);
        err = create_request(pdu, fid, name.get(), perm, mode, extension.get());
    }
    pdu_complete(pdu, err);
}

namespace {

/// The part of the transport's buffers from `skip` on, at most `size` bytes.
std::vector<iovec> iov_window(const iovec* iov, unsigned niov, size_t skip, size_t size) {
    // The window points into the given buffers and copies no data, so it is valid only as long as
    // they are. With buffers of 7, 10 and 100 bytes, skip 11 and size 50, the first is passed over
    // and leaves a skip of 4, the second gives its last 6 bytes and the third its first 44. If the
    // buffers run out early, the window is shorter than `size`.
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

}  // namespace

namespace {

/// 9P2000.u directory reads: stat records of the entries, as many as fit.
int v9fs_do_readdir_with_stat(V9fsPDU* pdu, V9fsFidState* fidp, uint32_t max_count) {
    V9fsPath path;
    V9fsStat v9stat;
    int count = 0;
    struct stat stbuf;
    struct dirent* dent;
    int err = 0;
    // The position to go back to when an entry has been read from the stream but does not get into
    // the reply.
    off_t saved_dir_pos = v9fs_co_telldir(pdu, fidp);
    if (saved_dir_pos < 0) {
        return int(saved_dir_pos);
    }
    v9fs_path_init(&path);
    for (;;) {
        // Taken anew for each entry. Every `break` below leaves with the lock held and meets the
        // unlock after the loop, while the two early returns unlock for themselves. A new exit
        // must follow one of these two ways.
        v9fs_readdir_lock(&fidp->dir_lock);
        err = v9fs_co_readdir(pdu, fidp, &dent);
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
        // A stat record's size field does not count its own 2 bytes. With a max_count of 200 and
        // records of size 68, each takes 70 bytes: two fit, and the third would reach 210, so the
        // stream is set back and 140 is returned.
        if (uint32_t(count + v9stat.size + 2) > max_count) {
            v9fs_readdir_unlock(&fidp->dir_lock);
            // Ran out of room: the entry comes first in the next read.
            v9fs_co_seekdir(pdu, fidp, saved_dir_pos);
            v9fs_stat_free(&v9stat);
            v9fs_path_free(&path);
            return count;
        }
        // Records start at byte 11, behind the 7-byte header and the 4-byte count, and follow each
        // other without gaps. The count itself is written by read_request once the total is known.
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
        // d_off is the stream position just after this entry, so a later step back gives up only
        // the entry that did not fit.
        saved_dir_pos = off_t(dent->d_off);
    }
    // Reached by the end of the directory as well as by errors. An error drops the records already
    // packed: the caller gets the errno instead of a count.
    v9fs_readdir_unlock(&fidp->dir_lock);
    v9fs_path_free(&path);
    if (err < 0) {
        return err;
    }
    return count;
}

}  // namespace

namespace {

/// Reads into the reply buffers after the count until `max_count` bytes, the end of the file or the buffers. The host
/// reads into memory of the request's own, copied into the reply buffers once they are done: a request that a reset
/// orphans during a read must not write into buffers that the driver may have taken back since.
ssize_t read_file(V9fsPDU* pdu, V9fsFidState* fidp, uint64_t off, uint32_t max_count, int32_t* count) {
    iovec* iov;
    unsigned niov;
    // The sum is done in size_t, so a max_count near the 32-bit limit does not wrap where size_t
    // has 64 bits.
    pdu->s->transport->init_in_iov_from_pdu(pdu, &iov, &niov, 11 + size_t(max_count));
    const std::vector<iovec> window = iov_window(iov, niov, 11, max_count);
    const size_t window_size = iov_total_length(window);
    if (window_size < max_count && !window_size && max_count) {
        // The reply buffers end inside the header: there is nowhere to read into.
        return -ENOBUFS;
    }
    // The memory starts out uninitialised. Only the first `*count` bytes, which the host has
    // filled, may be copied to the guest.
    const auto data = std::make_unique_for_overwrite<uint8_t[]>(window_size);
    ssize_t err;
    while (size_t(*count) < window_size) {
        // A host read may return less than asked, so each round asks for what is still missing.
        // For a 5000-byte file and a max_count of 8192, the first read may give 5000 and the next
        // 0, which ends the loop; the reply is then 4 + 7 + 5000 = 5011 bytes long.
        iovec rest{data.get() + *count, window_size - size_t(*count)};
        // An interrupted read is repeated unless the request has been cancelled; then -EINTR goes
        // back to the caller.
        do {
            err = v9fs_co_preadv(pdu, fidp, &rest, 1, int64_t(off));
        } while (err == -EINTR && !pdu->cancelled);
        if (err < 0) {
            return err;
        }
        *count += int32_t(err);
        off += uint64_t(err);
        if (uint32_t(*count) >= max_count || !err) {
            break;
        }
    }
    // This test has to come after the last wait and before the first write to the reply buffers.
    if (pdu->orphaned) {
        return -EINTR;
    }
    iov_from_buf_full(window, 0, data.get(), size_t(*count));
    err = pdu_marshal(pdu, 7, "d", *count);
    return err < 0 ? err : err + 7 + *count;
}

// Picks the source by the fid's type: stat records for a directory, file data, or the value of an
// extended attribute. A fid that is not open as one of these gives -EINVAL. Returns the reply's
// full length or a negative errno.
ssize_t read_request(V9fsPDU* pdu, uint32_t fid, uint64_t off, uint32_t max_count) {
    V9fsState* s = pdu->s;
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -EINVAL;
    }
    int32_t count = 0;
    ssize_t err;
    if (fidp->fid_type == P9_FID_DIR) {
        if (s->proto_version != V9FS_PROTO_2000U) {
            static bool printed;
            warn_report_once_cond(&printed, "9p: bad client: T_read request on directory only expected with 9P2000.u "
                                            "protocol version");
            return -EOPNOTSUPP;
        }
        // Offset 0 starts the directory over. With any other offset the read goes on where the
        // stream stands, and the offset's value is not used.
        if (off == 0) {
            v9fs_co_rewinddir(pdu, fidp.get());
        }
        count = v9fs_do_readdir_with_stat(pdu, fidp.get(), max_count);
        if (count < 0) {
            return count;
        }
        err = pdu_marshal(pdu, 7, "d", count);
        if (err < 0) {
            return err;
        }
        err += 7 + count;
    } else if (fidp->fid_type == P9_FID_FILE) {
        err = read_file(pdu, fidp.get(), off, max_count, &count);
        if (err < 0) {
            return err;
        }
    } else if (fidp->fid_type == P9_FID_XATTR) {
        err = v9fs_xattr_fid_read(pdu, fidp.get(), off, max_count);
    } else {
        err = -EINVAL;
    }
    trace_v9fs_read_return(pdu->tag, pdu->id, count, long(err));
    return err;
}

// Writes the data to an open file, or hands it to the attribute code for an attribute fid. `data`
// points into the transport's buffers and starts at the first payload byte. Returns the reply's
// length or a negative errno.
ssize_t write_request(V9fsPDU* pdu, uint32_t fid, uint64_t off, uint32_t count, const std::vector<iovec>& data) {
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -EINVAL;
    }
    if (fidp->fid_type == P9_FID_XATTR) {
        return v9fs_xattr_fid_write(pdu, fidp.get(), off, count, data.data(), int(data.size()));
    }
    if (fidp->fid_type != P9_FID_FILE || fidp->fs.fd == -1) {
        return -EINVAL;
    }
    int32_t total = 0;
    ssize_t err;
    const size_t data_size = iov_total_length(data);
    do {
        // The window is built again each round, because a short write can stop inside a buffer. If
        // 3000 of 8192 bytes were written, the next one skips 3000 and covers the other 5192. An
        // empty window ends the loop, so a count of 0 makes no host call, and buffers shorter than
        // `count` give a reply with the bytes they held.
        std::vector<iovec> rest =
            iov_window(data.data(), unsigned(data.size()), size_t(total), data_size - size_t(total));
        if (rest.empty()) {
            break;
        }
        do {
            err = v9fs_co_pwritev(pdu, fidp.get(), rest.data(), int(rest.size()), int64_t(off));
        } while (err == -EINTR && !pdu->cancelled);
        // An error after some rounds have succeeded is returned instead of the bytes already
        // written.
        if (err < 0) {
            return err;
        }
        off += uint64_t(err);
        total += int32_t(err);
    } while (uint32_t(total) < count && err > 0);
    err = pdu_marshal(pdu, 7, "d", total);
    if (err < 0) {
        return err;
    }
    err += 7;
    trace_v9fs_write_return(pdu->tag, pdu->id, total, long(err));
    return err;
}

}  // namespace

void v9fs_read(V9fsPDU* pdu) {
    uint32_t fid, max_count;
    uint64_t off;
    ssize_t err = pdu_unmarshal(pdu, 7, "dqd", &fid, &off, &max_count);
    if (err >= 0) {
        trace_v9fs_read(pdu->tag, pdu->id, int(fid), (unsigned long)off, max_count);
        err = read_request(pdu, fid, off, max_count);
    }
    pdu_complete(pdu, err);
}

void v9fs_write(V9fsPDU* pdu) {
    uint32_t fid, count;
    uint64_t off;
    ssize_t err = pdu_unmarshal(pdu, 7, "dqd", &fid, &off, &count);
    if (err >= 0) {
        iovec* iov;
        unsigned niov;
        // The payload of a Twrite starts at byte 23: the header's 7, then 4 for the fid, 8 for the
        // offset and 4 for the count.
        pdu->s->transport->init_out_iov_from_pdu(pdu, &iov, &niov, 23 + size_t(count));
        const std::vector<iovec> data = iov_window(iov, niov, 23, count);
        trace_v9fs_write(pdu->tag, pdu->id, int(fid), (unsigned long)off, count, int(data.size()));
        err = write_request(pdu, fid, off, count, data);
    }
    pdu_complete(pdu, err);
}

namespace {

/// Packs the entries after the count: the bytes they take, or the error.
ssize_t readdir_marshal(V9fsPDU* pdu, std::span<const V9fsDirEntry> entries) {
    V9fsState* s = pdu->s;
    // Counts the bytes packed so far, which also places the next entry. An entry takes 13 bytes
    // for the qid, 8 for the offset, 1 for the type and 2 plus its length for the name, so "ab"
    // takes 26.
    int32_t count = 0;
    for (const V9fsDirEntry& e : entries) {
        V9fsQID qid;
        // The same flag made readdir_request ask for a stat of each entry, which the qid is built
        // from here. Change the two tests together.
        if (s->ctx.export_flags & FS_MULTIDEVS_REMAP) {
            const int err = qid_from_stat(pdu, e.st ? &*e.st : nullptr, &qid);
            if (err < 0) {
                return err;
            }
        } else {
            // No stat per entry: the host's inode number is the qid's path.
            qid = V9fsQID{0, 0, uint64_t(e.dent.d_ino)};
        }
        ScopedV9fsString name;
        v9fs_string_sprintf(name.get(), "%s", e.dent.d_name);
        const ssize_t len =
            pdu_marshal(pdu, size_t(11 + count), "Qqbs", &qid, uint64_t(e.dent.d_off), int(e.dent.d_type), name.get());
        if (len < 0) {
            return len;
        }
        count += int32_t(len);
    }
    return count;
}

// Collects entries from the host, packs them behind the count and writes the count last. Needs a
// fid opened as a directory and the 9P2000.L dialect. Returns the reply's length or a negative
// errno.
ssize_t readdir_request(V9fsPDU* pdu, uint32_t fid, uint64_t initial_offset, uint32_t max_count) {
    V9fsState* s = pdu->s;
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -EINVAL;
    }
    if (fidp->fid_type != P9_FID_DIR || !fidp->fs.dir.stream) {
        return -EINVAL;
    }
    if (s->proto_version != V9FS_PROTO_2000L) {
        static bool printed;
        warn_report_once_cond(&printed, "9p: bad client: T_readdir request only expected with 9P2000.L protocol "
                                        "version");
        return -EOPNOTSUPP;
    }
    // The entries are collected before they are packed: no more of them than the reply buffers can take, which
    // the transport checks against the count as it does for a read.
    iovec* iov;
    unsigned niov;
    s->transport->init_in_iov_from_pdu(pdu, &iov, &niov, 11 + size_t(max_count));
    const size_t room = iov_total_length(std::span(iov, niov));
    // The 11 bytes are the header and the count. With 4096 bytes of buffers, a max_count of 8192
    // drops to 4085; with 11 bytes or fewer it becomes 0 instead of wrapping round.
    max_count = uint32_t(std::min<size_t>(max_count, room > 11 ? room - 11 : 0));
    ssize_t count;
    {
        std::vector<V9fsDirEntry> entries;
        // The offset is a stream position that the client got with an entry of an earlier reply,
        // not a count of bytes or entries. Each packed entry carries its d_off for this purpose.
        const int err = v9fs_co_readdir_many(pdu, fidp.get(), &entries, off_t(initial_offset), int32_t(max_count),
                                             (s->ctx.export_flags & FS_MULTIDEVS_REMAP) != 0);
        if (err < 0) {
            return err;
        }
        count = readdir_marshal(pdu, entries);
        if (count < 0) {
            return count;
        }
    }
    const ssize_t err = pdu_marshal(pdu, 7, "d", int32_t(count));
    if (err < 0) {
        return err;
    }
    const ssize_t retval = 7 + 4 + count;
    trace_v9fs_readdir_return(pdu->tag, pdu->id, uint32_t(count), long(retval));
    return retval;
}

}  // namespace

void v9fs_readdir(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid, max_count;
    uint64_t initial_offset;
    ssize_t err = pdu_unmarshal(pdu, 7, "dqd", &fid, &initial_offset, &max_count);
    if (err >= 0) {
        trace_v9fs_readdir(pdu->tag, pdu->id, int(fid), (unsigned long)initial_offset, max_count);
        // The header and count must fit into msize too: for an msize of 8192 the limit is 8181.
        // The signed 64-bit arithmetic lets an msize below 11 give 0 rather than a huge count.
        if (int64_t(max_count) > int64_t(s->msize) - 11) {
            max_count = uint32_t(std::max<int64_t>(int64_t(s->msize) - 11, 0));
            static bool printed;
            warn_report_once_cond(&printed, "9p: bad client: T_readdir with count > msize - 11");
        }
        err = readdir_request(pdu, fid, initial_offset, max_count);
    }
    pdu_complete(pdu, err);
}

// Holds the fid by hand instead of through a FidRef. The two early exits have no fid to drop;
// after get_fid succeeds, the only way out is complete_put, which drops it.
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
    // Only an open file or directory has host state to sync.
    err = v9fs_fid_is_open(fidp) ? v9fs_co_fsync(pdu, fidp, datasync) : -EINVAL;
    // A successful reply has no body, so its length is the bare header of 7 bytes.
    complete_put(pdu, fidp, err ? err : 7);
}

namespace {

// Answers a lock request without locking anything: the type and range reach only the trace in
// v9fs_lock. The blocking flag is accepted but changes nothing, since no request ever waits for a
// lock.
ssize_t lock_request(V9fsPDU* pdu, uint32_t fid, uint32_t flags) {
    // Only the blocking flag is known.
    if (flags & ~P9_LOCK_FLAGS_BLOCK) {
        return -EINVAL;
    }
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -ENOENT;
    }
    if (!v9fs_fid_is_open(fidp.get())) {
        return -EINVAL;
    }
    struct stat stbuf;
    // Only the success of this call matters; the stat data is not used. A host error on the open
    // file becomes the reply.
    const int err = v9fs_co_fstat(pdu, fidp.get(), &stbuf);
    if (err < 0) {
        return err;
    }
    // Status 0 is the protocol's success, given to lock and unlock requests alike.
    const ssize_t len = pdu_marshal(pdu, 7, "b", 0);
    if (len < 0) {
        return len;
    }
    trace_v9fs_lock_return(pdu->tag, pdu->id, 0);
    return len + 7;
}

// Tells the client that nothing blocks its lock and hands back its own range, process id and
// client id unchanged. The lock type it asked about plays no part. The fid must be open, and a
// failing fstat is passed on as the error.
ssize_t getlock_request(V9fsPDU* pdu, uint32_t fid, uint64_t start, uint64_t length, uint32_t proc_id,
                        V9fsString* client_id) {
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -ENOENT;
    }
    if (!v9fs_fid_is_open(fidp.get())) {
        return -EINVAL;
    }
    struct stat stbuf;
    const int err = v9fs_co_fstat(pdu, fidp.get(), &stbuf);
    if (err < 0) {
        return err;
    }
    // No host lock is ever taken, so every range is free.
    const ssize_t len = pdu_marshal(pdu, 7, "bqqds", int(P9_LOCK_TYPE_UNLCK), start, length, proc_id, client_id);
    if (len < 0) {
        return len;
    }
    trace_v9fs_getlock_return(pdu->tag, pdu->id, P9_LOCK_TYPE_UNLCK, (unsigned long)start, (unsigned long)length,
                              proc_id);
    return len + 7;
}

}  // namespace

void v9fs_lock(V9fsPDU* pdu) {
    uint32_t fid, flags, proc_id;
    uint8_t type;
    uint64_t start, length;
    ScopedV9fsString client_id;
    // All fields are decoded although only the fid and flags are acted on, so a message cut short
    // in a later field is still refused.
    ssize_t err = pdu_unmarshal(pdu, 7, "dbdqqds", &fid, &type, &flags, &start, &length, &proc_id, client_id.get());
    if (err >= 0) {
        trace_v9fs_lock(pdu->tag, pdu->id, int(fid), type, (unsigned long)start, (unsigned long)length);
        err = lock_request(pdu, fid, flags);
    }
    pdu_complete(pdu, err);
}

void v9fs_getlock(V9fsPDU* pdu) {
    uint32_t fid, proc_id;
    uint8_t type;
    uint64_t start, length;
    ScopedV9fsString client_id;
    ssize_t err = pdu_unmarshal(pdu, 7, "dbqqds", &fid, &type, &start, &length, &proc_id, client_id.get());
    if (err >= 0) {
        trace_v9fs_getlock(pdu->tag, pdu->id, int(fid), type, (unsigned long)start, (unsigned long)length);
        err = getlock_request(pdu, fid, start, length, proc_id, client_id.get());
    }
    pdu_complete(pdu, err);
}

}  // namespace zova
