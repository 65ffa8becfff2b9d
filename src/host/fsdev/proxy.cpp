// The "proxy" file-system driver: every path operation goes as a request over an AF_UNIX socket to a helper
// process, which answers one request at a time; opened files come back as descriptors that the driver then
// reads, writes and syncs itself.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glib.h>

#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "host/fsdev/fsdev.h"
#include "host/fsdev/v9fs_marshal.h"

namespace zova {
namespace {

// Turns path operations into marshalled requests and decodes the answers. A slot hands its strings
// and numbers to v9fs_request, which holds the mutex for the whole exchange, so the socket and the
// two shared buffers serve one request and its reply at a time. The reply kind then picks the
// reader: a status word, a record copied into the caller's buffer, or a descriptor passed beside
// the data. A transport failure closes the socket for good, while a failure that the helper
// reports leaves the stream usable. proxy_init must have stored the V9fsProxy in driver_data
// before the first request.
constexpr size_t PROXY_MAX_IO_SZ = 64 * 1024;
// Two 32-bit words, the type and the payload size. The size does not count these 8 bytes, and a
// payload starts at offset 8 in both buffers.
constexpr size_t PROXY_HDR_SZ = 8;
// The largest positive 32-bit value, so the word that carries it can also carry a negative errno
// without confusion.
constexpr uint32_t PROXY_FD_ANNOUNCE = 0x7FFFFFFF;

// The values travel in the header's first word, so their order is part of the protocol. An entry
// put in the middle renumbers those after it: with one more before PROXY_MKNOD, that request would
// go out as 5 instead of 4.
enum ProxyRequest : uint32_t {
    PROXY_SUCCESS = 0,
    PROXY_ERROR,
    PROXY_OPEN,
    PROXY_CREATE,
    PROXY_MKNOD,
    PROXY_MKDIR,
    PROXY_SYMLINK,
    PROXY_LINK,
    PROXY_LSTAT,
    PROXY_READLINK,
    PROXY_STATFS,
    PROXY_CHMOD,
    PROXY_CHOWN,
    PROXY_TRUNCATE,
    PROXY_UTIME,
    PROXY_RENAME,
    PROXY_REMOVE,
    PROXY_LGETXATTR,
    PROXY_LLISTXATTR,
    PROXY_LSETXATTR,
    PROXY_LREMOVEXATTR,
    PROXY_GETVERSION,
};

// The state of one connection, allocated by proxy_init and freed by proxy_cleanup. The mutex
// covers the socket and both buffers: a second request in between would overwrite the payload or
// take the first one's reply.
struct V9fsProxy {
    // Becomes -1 again once the transport has failed, and v9fs_request then answers -EIO without
    // sending.
    int sockfd = -1;
    ZovaMutex mutex;
    // Both bases point to PROXY_MAX_IO_SZ + PROXY_HDR_SZ bytes. The length of this one is cut to
    // what was received, so that bytes left from a longer, earlier reply lie outside the vector.
    iovec in_iovec{};
    iovec out_iovec{};
};

/// The helper's stat record, in host order.
struct ProxyStat {
    // Filled field by field and not by one copy, because the wire record has no padding: 3 * 8 + 3
    // * 4 + 10 * 8 = 116 bytes, while the compiler may pad after the three 32-bit fields.
    uint64_t st_dev, st_ino, st_nlink;
    uint32_t st_mode, st_uid, st_gid;
    uint64_t st_rdev, st_size, st_blksize, st_blocks;
    uint64_t st_atim_sec, st_atim_nsec, st_mtim_sec, st_mtim_nsec, st_ctim_sec, st_ctim_nsec;
};

// Eleven 64-bit values on the wire, f_fsid counting as two, which makes 88 bytes.
struct ProxyStatFS {
    uint64_t f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    uint64_t f_fsid[2];
    uint64_t f_namelen, f_frsize;
};

// The arguments must match `fmt` exactly, since variadic passing checks nothing: "d" goes with a
// 32-bit value, "q" with a 64-bit one and "s" with a pointer to a V9fsString. Hence the explicit
// uint32_t and uint64_t casts in the slots.
ssize_t proxy_marshal(iovec* iov, size_t offset, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const ssize_t ret = v9fs_iov_vmarshal(iov, 1, offset, false, fmt, ap);
    va_end(ap);
    return ret;
}

// The arguments are pointers to the places to fill. A string read with "s" belongs to the caller,
// who releases it with v9fs_string_free.
ssize_t proxy_unmarshal(iovec* iov, size_t offset, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const ssize_t ret = v9fs_iov_vunmarshal(iov, 1, offset, false, fmt, ap);
    va_end(ap);
    return ret;
}

/// Reads exactly `size` bytes: 0, or a negative errno (EIO at the end of the stream).
int proxy_read_full(int fd, void* buf, size_t size) {
    auto* bytes = static_cast<uint8_t*>(buf);
    // A stream socket may deliver less than was asked, so the loop moves on by what came: 10 bytes
    // that arrive as 4 and 6 take two rounds. A size of 0 returns 0 without a read.
    while (size) {
        const ssize_t n = read(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n == 0) {
            return -EIO;
        }
        bytes += n;
        size -= size_t(n);
    }
    return 0;
}

/// Writes all of it, or fails.
bool proxy_write_full(int fd, const void* buf, size_t size) {
    auto* bytes = static_cast<const uint8_t*>(buf);
    while (size) {
        // A helper that went away is a broken connection, not a signal.
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Part of the request may be out by now, so the stream cannot be used again;
            // v9fs_request treats this as BROKEN.
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

/// The descriptor of an open or create: the descriptor, or a negative errno; -EIO when the connection broke.
int v9fs_receivefd(int sockfd, int* status) {
    // A descriptor reply has no header. It is one 32-bit word in host order, read without the
    // unmarshaller, with the descriptor itself in the control data.
    uint32_t data = 0;
    iovec iov{&data, sizeof(data)};
    // The union gives the byte buffer the alignment of a cmsghdr, which the CMSG macros need.
    // There is room for one descriptor.
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    ssize_t retval;
    do {
        // The flag sets close-on-exec as the descriptor arrives. Setting it afterwards would leave
        // a moment in which another thread's fork and exec could inherit it.
        retval = recvmsg(sockfd, &msg, MSG_CMSG_CLOEXEC);
    } while (retval < 0 && errno == EINTR);
    // 0 is the end of the stream, and counts as a broken connection just like an error.
    if (retval <= 0) {
        return -EIO;
    }
    const bool announced = data == PROXY_FD_ANNOUNCE;
    int fd = -1;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        // Looks for a control message that passes exactly one descriptor and skips the others.
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)) || cmsg->cmsg_level != SOL_SOCKET ||
            cmsg->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        int passed;
        // Copied bytewise because CMSG_DATA need not be aligned for an int.
        memcpy(&passed, CMSG_DATA(cmsg), sizeof(passed));
        if (announced && fd == -1) {
            fd = passed;
        } else {
            // Received but not announced: the descriptor is ours now, and nothing else would close it.
            close(passed);
        }
    }
    // The outcome goes to *status, and the return value 0 says only that the connection held. An
    // announced descriptor 9 gives 9, an announcement without a descriptor -ENFILE, the word -2
    // gives -2, and the word 5 gives -EIO.
    if (announced) {
        *status = fd != -1 ? fd : -ENFILE;
    } else if (int32_t(data) < 0) {
        *status = int32_t(data);
    } else {
        // Any other word would name one of this process's own descriptors, which are not the helper's file.
        *status = -EIO;
    }
    return 0;
}

/// Reads a reply's payload into the receive buffer: 0, -ENOBUFS (discarded, still in step), or a transport error.
int proxy_receive_payload(V9fsProxy* proxy, uint32_t* type, uint32_t* size) {
    // The header comes first because its second word tells how many bytes follow. The outputs are
    // set from it before the payload is read, so they also hold when -ENOBUFS is returned.
    int retval = proxy_read_full(proxy->sockfd, proxy->in_iovec.iov_base, PROXY_HDR_SZ);
    if (retval < 0) {
        return retval;
    }
    proxy->in_iovec.iov_len = PROXY_HDR_SZ;
    proxy_unmarshal(&proxy->in_iovec, 0, "dd", type, size);
    // An oversized payload is still read to its end, each chunk over the last, because the next
    // reply's header begins right after it. 150000 bytes go in chunks of 65536, 65536 and 18928.
    if (*size > PROXY_MAX_IO_SZ) {
        uint32_t left = *size;
        while (left) {
            const uint32_t chunk = std::min<uint32_t>(left, PROXY_MAX_IO_SZ);
            retval =
                proxy_read_full(proxy->sockfd, static_cast<uint8_t*>(proxy->in_iovec.iov_base) + PROXY_HDR_SZ, chunk);
            if (retval < 0) {
                return retval;
            }
            left -= chunk;
        }
        return -ENOBUFS;
    }
    retval = proxy_read_full(proxy->sockfd, static_cast<uint8_t*>(proxy->in_iovec.iov_base) + PROXY_HDR_SZ, *size);
    if (retval < 0) {
        return retval;
    }
    // The vector now ends with this reply's last byte.
    proxy->in_iovec.iov_len = PROXY_HDR_SZ + *size;
    return 0;
}

/// Reads a little-endian-free `d` status; a payload too short for it is the helper's mistake.
int32_t payload_status(V9fsProxy* proxy, uint32_t size) {
    int32_t status;
    if (size < 4 || proxy_unmarshal(&proxy->in_iovec, PROXY_HDR_SZ, "d", &status) < 0) {
        return -EIO;
    }
    return status;
}

// How v9fs_request reads the answer. Status is one 32-bit result, Response a record whose layout
// follows from the request type, and Descriptor a bare word with control data.
enum class ReplyKind { Status, Response, Descriptor };

// Borrowed from the caller for one exchange. bufsize bounds the copy of link targets and
// attributes; for the fixed records buf must point to the type that the request's case writes.
struct Reply {
    void* buf = nullptr;  ///< Where a response's data goes.
    size_t bufsize = 0;
};

/// Broken: the transport failed and the connection is gone for good.
constexpr int BROKEN = INT32_MIN;

// Keeps two results apart: the return value tells whether the connection survived, and *status
// what became of the request. BROKEN can serve as the mark because INT32_MIN is no negated errno.
int v9fs_receive_status(V9fsProxy* proxy, int* status) {
    uint32_t type, size;
    const int retval = proxy_receive_payload(proxy, &type, &size);
    if (retval == -ENOBUFS) {
        // More than a status can be: the stream is still in step, the request failed.
        *status = -ENOBUFS;
        return 0;
    }
    if (retval < 0) {
        return BROKEN;
    }
    *status = payload_status(proxy, size);
    return 0;
}

// Reads the whole payload first and decodes it afterwards, so a record that turns out malformed
// fails this request alone and the next one still finds its header. The same split between return
// value and *status holds as in v9fs_receive_status.
int v9fs_receive_response(V9fsProxy* proxy, uint32_t request_type, int* status, Reply* reply) {
    uint32_t type, size;
    const int retval = proxy_receive_payload(proxy, &type, &size);
    if (retval == -ENOBUFS) {
        *status = -ENOBUFS;
        return 0;
    }
    if (retval < 0) {
        return BROKEN;
    }
    if (type == PROXY_ERROR) {
        // A failure that carries no negative errno is still a failure: the caller's record was not filled.
        const int32_t error = payload_status(proxy, size);
        *status = error < 0 ? error : -EIO;
        return 0;
    }
    *status = 0;
    // The request that was sent chooses the layout. The type in the reply was compared with
    // PROXY_ERROR and plays no further part.
    switch (request_type) {
    case PROXY_LSTAT: {
        ProxyStat prstat;
        // A record that is too short is refused before anything is copied, so the caller's buffer
        // stays as it was on failure.
        if (size < 116 ||
            proxy_unmarshal(&proxy->in_iovec, PROXY_HDR_SZ, "qqqdddqqqqqqqqqq", &prstat.st_dev, &prstat.st_ino,
                            &prstat.st_nlink, &prstat.st_mode, &prstat.st_uid, &prstat.st_gid, &prstat.st_rdev,
                            &prstat.st_size, &prstat.st_blksize, &prstat.st_blocks, &prstat.st_atim_sec,
                            &prstat.st_atim_nsec, &prstat.st_mtim_sec, &prstat.st_mtim_nsec, &prstat.st_ctim_sec,
                            &prstat.st_ctim_nsec) < 0) {
            *status = -EIO;
            break;
        }
        auto* stbuf = static_cast<struct stat*>(reply->buf);
        // Clears the padding and the fields that the record does not carry, so that the caller
        // never sees stale memory there.
        memset(stbuf, 0, sizeof(*stbuf));
        stbuf->st_dev = prstat.st_dev;
        stbuf->st_ino = prstat.st_ino;
        stbuf->st_nlink = prstat.st_nlink;
        stbuf->st_mode = prstat.st_mode;
        stbuf->st_uid = prstat.st_uid;
        stbuf->st_gid = prstat.st_gid;
        stbuf->st_rdev = prstat.st_rdev;
        stbuf->st_size = off_t(prstat.st_size);
        stbuf->st_blksize = blksize_t(prstat.st_blksize);
        stbuf->st_blocks = blkcnt_t(prstat.st_blocks);
        stbuf->st_atim.tv_sec = time_t(prstat.st_atim_sec);
        stbuf->st_atim.tv_nsec = long(prstat.st_atim_nsec);
        stbuf->st_mtim.tv_sec = time_t(prstat.st_mtim_sec);
        stbuf->st_mtim.tv_nsec = long(prstat.st_mtim_nsec);
        stbuf->st_ctim.tv_sec = time_t(prstat.st_ctim_sec);
        stbuf->st_ctim.tv_nsec = long(prstat.st_ctim_nsec);
        break;
    }
    case PROXY_STATFS: {
        ProxyStatFS prstfs;
        if (size < 88 ||
            proxy_unmarshal(&proxy->in_iovec, PROXY_HDR_SZ, "qqqqqqqqqqq", &prstfs.f_type, &prstfs.f_bsize,
                            &prstfs.f_blocks, &prstfs.f_bfree, &prstfs.f_bavail, &prstfs.f_files, &prstfs.f_ffree,
                            &prstfs.f_fsid[0], &prstfs.f_fsid[1], &prstfs.f_namelen, &prstfs.f_frsize) < 0) {
            *status = -EIO;
            break;
        }
        auto* stfs = static_cast<struct statfs*>(reply->buf);
        memset(stfs, 0, sizeof(*stfs));
        stfs->f_type = long(prstfs.f_type);
        stfs->f_bsize = long(prstfs.f_bsize);
        stfs->f_blocks = fsblkcnt_t(prstfs.f_blocks);
        stfs->f_bfree = fsblkcnt_t(prstfs.f_bfree);
        stfs->f_bavail = fsblkcnt_t(prstfs.f_bavail);
        stfs->f_files = fsfilcnt_t(prstfs.f_files);
        stfs->f_ffree = fsfilcnt_t(prstfs.f_ffree);
        int fsid[2] = {int(prstfs.f_fsid[0] & 0xFFFFFFFF), int(prstfs.f_fsid[1] >> 32 & 0xFFFFFFFF)};
        memcpy(&stfs->f_fsid, fsid, sizeof(fsid));
        stfs->f_namelen = long(prstfs.f_namelen);
        stfs->f_frsize = long(prstfs.f_frsize);
        break;
    }
    case PROXY_READLINK: {
        V9fsString target;
        const ssize_t err = proxy_unmarshal(&proxy->in_iovec, PROXY_HDR_SZ, "s", &target);
        if (err < 0) {
            *status = int(err);
            break;
        }
        // Never more than the buffer that the request announced.
        const size_t len = std::min<size_t>(target.size, reply->bufsize ? reply->bufsize - 1 : 0);
        // The last byte is kept for the terminator, on which strlen in proxy_readlink depends.
        // With a bufsize of 16 and a target of 40 bytes, 15 are copied and the zero goes to index
        // 15. With a bufsize of 0 nothing is written.
        if (reply->bufsize) {
            memcpy(reply->buf, target.data, len);
            static_cast<char*>(reply->buf)[len] = 0;
        }
        v9fs_string_free(&target);
        break;
    }
    case PROXY_LGETXATTR:
    case PROXY_LLISTXATTR: {
        V9fsString xattr;
        const ssize_t err = proxy_unmarshal(&proxy->in_iovec, PROXY_HDR_SZ, "s", &xattr);
        if (err < 0) {
            *status = int(err);
            break;
        }
        // An attribute is counted bytes and not text: no terminator is added, and what exceeds the
        // caller's buffer is dropped.
        memcpy(reply->buf, xattr.data, std::min<size_t>(xattr.size, reply->bufsize));
        v9fs_string_free(&xattr);
        break;
    }
    case PROXY_GETVERSION: {
        uint64_t version;
        if (size < 8 || proxy_unmarshal(&proxy->in_iovec, PROXY_HDR_SZ, "q", &version) < 0) {
            *status = -EIO;
            break;
        }
        *static_cast<uint64_t*>(reply->buf) = version;
        break;
    }
    // A request type sent with ReplyKind::Response needs a case of its own above; without one it
    // ends here with -EIO.
    default: *status = -EIO; break;
    }
    return 0;
}

/// One exchange: the payload is marshalled at offset 8 with `fmt`. The result is the request's.
int v9fs_request(V9fsProxy* proxy, uint32_t type, ReplyKind kind, Reply* reply, const char* fmt, ...) {
    // Held from marshalling to the last byte of the reply. The change of sockfd to -1 happens
    // under it too, so a request that waited here sees the broken connection in the test below.
    LockGuard guard(proxy->mutex);
    if (proxy->sockfd == -1) {
        return -EIO;
    }
    // Offers the marshaller the whole buffer. With the payload starting at 8, up to
    // PROXY_MAX_IO_SZ bytes of it fit.
    proxy->out_iovec.iov_len = PROXY_MAX_IO_SZ + PROXY_HDR_SZ;
    va_list ap;
    va_start(ap, fmt);
    const ssize_t size = v9fs_iov_vmarshal(&proxy->out_iovec, 1, PROXY_HDR_SZ, false, fmt, ap);
    va_end(ap);
    // Nothing has been sent yet, so a payload that cannot be marshalled costs this request alone
    // and the connection stays in use.
    if (size < 0) {
        return int(size);
    }
    // The header is written last because the payload's size is known only now. A payload of 20
    // bytes is announced as 20 and sent as 28.
    proxy_marshal(&proxy->out_iovec, 0, "dd", type, uint32_t(size));
    int status = 0;
    int retval = 0;
    if (!proxy_write_full(proxy->sockfd, proxy->out_iovec.iov_base, PROXY_HDR_SZ + size_t(size))) {
        retval = BROKEN;
    } else if (kind == ReplyKind::Descriptor) {
        retval = v9fs_receivefd(proxy->sockfd, &status) < 0 ? BROKEN : 0;
    } else if (kind == ReplyKind::Status) {
        retval = v9fs_receive_status(proxy, &status);
    } else {
        retval = v9fs_receive_response(proxy, type, &status, reply);
    }
    if (retval == BROKEN) {
        // No reconnection: every later request fails at once.
        close(proxy->sockfd);
        proxy->sockfd = -1;
        return -EIO;
    }
    // Negative is an errno from the helper or from decoding. Zero or more is success, and for an
    // open or create it is the descriptor, now owned by the caller.
    return status;
}

V9fsProxy* proxy_of(FsContext* ctx) { return static_cast<V9fsProxy*>(ctx->driver_data); }

/// A string that the driver builds (a name, a target, or a directory path and a name joined by "/"), sent without a
/// terminator. One longer than its 16-bit count can say does not fit: a count cut short would name another file.
class BuiltString {
public:
    // A text of 65535 bytes fits and one of 65536 does not. In that case str stays empty and must
    // not be sent, which is why the slots ask fits() first.
    explicit BuiltString(const char* text) : fits_(strlen(text) <= UINT16_MAX) {
        if (fits_) {
            v9fs_string_sprintf(&str, "%s", text);
        }
    }
    // The 1 is the slash. A directory of 60000 bytes takes a name of 5534 (65535 in all), but not
    // one of 5535. The sum is made in size_t, so it does not wrap at 16 bits.
    BuiltString(const V9fsPath* dir, const char* name) : fits_(strlen(dir->data) + 1 + strlen(name) <= UINT16_MAX) {
        if (fits_) {
            v9fs_string_sprintf(&str, "%s/%s", dir->data, name);
        }
    }
    ~BuiltString() { v9fs_string_free(&str); }
    // A copy would share str's data, and both destructors would free it.
    BuiltString(const BuiltString&) = delete;
    BuiltString& operator=(const BuiltString&) = delete;

    bool fits() const { return fits_; }

    V9fsString str{};

private:
    bool fits_;
};

/// What a slot answers, without asking the helper, when one of its strings does not fit.
constexpr int TOO_LONG = -ENAMETOOLONG;

/// The fid form of a path: the terminator counts and travels.
V9fsString fid_form(V9fsPath* path) { return V9fsString{path->size, path->data}; }

/// -1 with errno for the slots that report that way.
int as_errno(int ret) {
    // Values of zero or more pass unchanged, so a descriptor 7 stays 7, while -2 becomes -1 with
    // errno 2.
    if (ret < 0) {
        errno = -ret;
        return -1;
    }
    return ret;
}

/// The slots that return the negative value itself still set errno.
int with_errno(int ret) {
    // Unlike as_errno, -2 stays -2 here, with errno 2 beside it.
    if (ret < 0) {
        errno = -ret;
    }
    return ret;
}

// stbuf is filled by the PROXY_LSTAT case of v9fs_receive_response, and is left alone when the
// request fails.
int proxy_lstat(FsContext* ctx, V9fsPath* fs_path, struct stat* stbuf) {
    V9fsString path = fid_form(fs_path);
    Reply reply{stbuf, sizeof(*stbuf)};
    return as_errno(v9fs_request(proxy_of(ctx), PROXY_LSTAT, ReplyKind::Response, &reply, "s", &path));
}

// Success comes back as status 0, so the length is counted from the terminated text in buf. That
// needs a bufsz of at least 1, and a longer target is reported with its shortened length.
ssize_t proxy_readlink(FsContext* ctx, V9fsPath* fs_path, char* buf, size_t bufsz) {
    V9fsString path = fid_form(fs_path);
    Reply reply{buf, bufsz};
    const int ret =
        v9fs_request(proxy_of(ctx), PROXY_READLINK, ReplyKind::Response, &reply, "sd", &path, uint32_t(bufsz));
    if (ret < 0) {
        return as_errno(ret);
    }
    return ssize_t(strlen(buf));
}

int proxy_close(FsContext*, V9fsFidOpenState* fs) { return close(fs->fd); }

int proxy_closedir(FsContext*, V9fsFidOpenState* fs) { return closedir(fs->dir.stream); }

int proxy_open(FsContext* ctx, V9fsPath* fs_path, int flags, V9fsFidOpenState* fs) {
    V9fsString path = fid_form(fs_path);
    const int fd = v9fs_request(proxy_of(ctx), PROXY_OPEN, ReplyKind::Descriptor, nullptr, "sd", &path, flags);
    // The errno goes to the caller through as_errno; fs->fd itself holds either a descriptor or
    // -1.
    fs->fd = fd < 0 ? -1 : fd;
    return as_errno(fd);
}

// The helper opens the directory with O_DIRECTORY and the listing then runs locally. On success
// the stream owns the descriptor, and proxy_closedir ends both; if fdopendir fails, the descriptor
// is still ours and is closed here.
int proxy_opendir(FsContext* ctx, V9fsPath* fs_path, V9fsFidOpenState* fs) {
    V9fsString path = fid_form(fs_path);
    const int fd = v9fs_request(proxy_of(ctx), PROXY_OPEN, ReplyKind::Descriptor, nullptr, "sd", &path, O_DIRECTORY);
    if (fd < 0) {
        return as_errno(fd);
    }
    fs->dir.stream = fdopendir(fd);
    if (!fs->dir.stream) {
        // close may change errno, and the caller is to see the one from fdopendir.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return 0;
}

void proxy_rewinddir(FsContext*, V9fsFidOpenState* fs) { rewinddir(fs->dir.stream); }
off_t proxy_telldir(FsContext*, V9fsFidOpenState* fs) { return telldir(fs->dir.stream); }
struct dirent* proxy_readdir(FsContext*, V9fsFidOpenState* fs) {
    return readdir(fs->dir.stream);
}
void proxy_seekdir(FsContext*, V9fsFidOpenState* fs, off_t off) { seekdir(fs->dir.stream, off); }

ssize_t proxy_preadv(FsContext*, V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset) {
    return preadv(fs->fd, iov, iovcnt, offset);
}

ssize_t proxy_pwritev(FsContext* ctx, V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset) {
    const ssize_t ret = pwritev(fs->fd, iov, iovcnt, offset);
    // Starts write-back of just the `ret` bytes written, after waiting for write-back of that
    // range already under way. It does not wait for its own writes to finish, so lasting storage
    // still takes proxy_fsync. Its result does not change that of the write.
    if (ret > 0 && (ctx->export_flags & FS_EXPORT_WRITEOUT)) {
        sync_file_range(fs->fd, offset, ret, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE);
    }
    return ret;
}

int proxy_chmod(FsContext* ctx, V9fsPath* fs_path, FsCred* credp) {
    V9fsString path = fid_form(fs_path);
    return with_errno(
        v9fs_request(proxy_of(ctx), PROXY_CHMOD, ReplyKind::Status, nullptr, "sd", &path, credp->fc_mode));
}

// The order on the wire is uid, gid, path, mode, device. proxy_open2 sends the owner last instead,
// so the formats of the creating requests are not interchangeable.
int proxy_mknod(FsContext* ctx, V9fsPath* dir_path, const char* name, FsCred* credp) {
    const BuiltString fullname(dir_path, name);
    if (!fullname.fits()) {
        return as_errno(TOO_LONG);
    }
    return as_errno(v9fs_request(proxy_of(ctx), PROXY_MKNOD, ReplyKind::Status, nullptr, "ddsdq", credp->fc_uid,
                                 credp->fc_gid, &fullname.str, credp->fc_mode, credp->fc_rdev));
}

int proxy_mkdir(FsContext* ctx, V9fsPath* dir_path, const char* name, FsCred* credp) {
    const BuiltString fullname(dir_path, name);
    if (!fullname.fits()) {
        return as_errno(TOO_LONG);
    }
    return as_errno(v9fs_request(proxy_of(ctx), PROXY_MKDIR, ReplyKind::Status, nullptr, "ddsd", credp->fc_uid,
                                 credp->fc_gid, &fullname.str, credp->fc_mode));
}

// A directory fid keeps its descriptor inside the stream made by proxy_opendir, so fid_type
// decides where to find it. proxy_fsync chooses in the same way.
int proxy_fstat(FsContext*, int fid_type, V9fsFidOpenState* fs, struct stat* stbuf) {
    const int fd = fid_type == P9_FID_DIR ? dirfd(fs->dir.stream) : fs->fd;
    return fstat(fd, stbuf);
}

int proxy_open2(FsContext* ctx, V9fsPath* dir_path, const char* name, int flags, FsCred* credp, V9fsFidOpenState* fs) {
    const BuiltString fullname(dir_path, name);
    // A name that is too long joins the path of a refused request, so fs->fd becomes -1 in both
    // cases.
    const int fd = fullname.fits() ? v9fs_request(proxy_of(ctx), PROXY_CREATE, ReplyKind::Descriptor, nullptr, "sdddd",
                                                  &fullname.str, flags, credp->fc_mode, credp->fc_uid, credp->fc_gid)
                                   : TOO_LONG;
    fs->fd = fd < 0 ? -1 : fd;
    return as_errno(fd);
}

// oldpath is the text that the link will hold. It goes out unchanged, not joined to the directory,
// and ahead of the link's own name.
int proxy_symlink(FsContext* ctx, const char* oldpath, V9fsPath* dir_path, const char* name, FsCred* credp) {
    const BuiltString fullname(dir_path, name);
    const BuiltString target(oldpath);
    if (!fullname.fits() || !target.fits()) {
        return as_errno(TOO_LONG);
    }
    return as_errno(v9fs_request(proxy_of(ctx), PROXY_SYMLINK, ReplyKind::Status, nullptr, "ddss", credp->fc_uid,
                                 credp->fc_gid, &target.str, &fullname.str));
}

// One message holds both string forms: the old path "/a" is counted as 3 bytes with its
// terminator, the new path "/b/c" as 4 without one.
int proxy_link(FsContext* ctx, V9fsPath* oldpath, V9fsPath* dirpath, const char* name) {
    V9fsString path = fid_form(oldpath);
    const BuiltString newpath(dirpath, name);
    if (!newpath.fits()) {
        return as_errno(TOO_LONG);
    }
    return as_errno(v9fs_request(proxy_of(ctx), PROXY_LINK, ReplyKind::Status, nullptr, "ss", &path, &newpath.str));
}

int proxy_truncate(FsContext* ctx, V9fsPath* fs_path, off_t size) {
    V9fsString path = fid_form(fs_path);
    const int ret =
        v9fs_request(proxy_of(ctx), PROXY_TRUNCATE, ReplyKind::Status, nullptr, "sq", &path, uint64_t(size));
    return ret < 0 ? as_errno(ret) : 0;
}

int proxy_rename(FsContext* ctx, const char* oldpath, const char* newpath) {
    const BuiltString oldname(oldpath);
    const BuiltString newname(newpath);
    if (!oldname.fits() || !newname.fits()) {
        return with_errno(TOO_LONG);
    }
    return with_errno(
        v9fs_request(proxy_of(ctx), PROXY_RENAME, ReplyKind::Status, nullptr, "ss", &oldname.str, &newname.str));
}

int proxy_chown(FsContext* ctx, V9fsPath* fs_path, FsCred* credp) {
    V9fsString path = fid_form(fs_path);
    return with_errno(v9fs_request(proxy_of(ctx), PROXY_CHOWN, ReplyKind::Status, nullptr, "sdd", &path, credp->fc_uid,
                                   credp->fc_gid));
}

// buf holds two entries, the access time and then the modification time. The nanosecond values
// UTIME_NOW and UTIME_OMIT travel as plain numbers like the others.
int proxy_utimensat(FsContext* ctx, V9fsPath* fs_path, const struct timespec* buf) {
    V9fsString path = fid_form(fs_path);
    return with_errno(v9fs_request(proxy_of(ctx), PROXY_UTIME, ReplyKind::Status, nullptr, "sqqqq", &path,
                                   uint64_t(buf[0].tv_sec), uint64_t(buf[0].tv_nsec), uint64_t(buf[1].tv_sec),
                                   uint64_t(buf[1].tv_nsec)));
}

int proxy_remove(FsContext* ctx, const char* path) {
    const BuiltString name(path);
    if (!name.fits()) {
        return with_errno(TOO_LONG);
    }
    return with_errno(v9fs_request(proxy_of(ctx), PROXY_REMOVE, ReplyKind::Status, nullptr, "s", &name.str));
}

int proxy_fsync(FsContext*, int fid_type, V9fsFidOpenState* fs, int datasync) {
    const int fd = fid_type == P9_FID_DIR ? dirfd(fs->dir.stream) : fs->fd;
    return datasync ? fdatasync(fd) : fsync(fd);
}

int proxy_statfs(FsContext* ctx, V9fsPath* fs_path, struct statfs* stbuf) {
    V9fsString path = fid_form(fs_path);
    Reply reply{stbuf, sizeof(*stbuf)};
    return as_errno(v9fs_request(proxy_of(ctx), PROXY_STATFS, ReplyKind::Response, &reply, "s", &path));
}

// A size of 0 asks for the length alone: the answer is then a status word, and `value` is not
// touched. Any other size makes it a response, whose bytes go into `value` up to that size.
ssize_t proxy_lgetxattr(FsContext* ctx, V9fsPath* fs_path, const char* name, void* value, size_t size) {
    V9fsString path = fid_form(fs_path);
    const BuiltString xname(name);
    if (!xname.fits()) {
        return with_errno(TOO_LONG);
    }
    Reply reply{value, size};
    return with_errno(v9fs_request(proxy_of(ctx), PROXY_LGETXATTR, size ? ReplyKind::Response : ReplyKind::Status,
                                   &reply, "dss", uint32_t(size), &path, &xname.str));
}

// Splits on the size in the same way as proxy_lgetxattr, so a query with size 0 may pass a null
// `value`.
ssize_t proxy_llistxattr(FsContext* ctx, V9fsPath* fs_path, void* value, size_t size) {
    V9fsString path = fid_form(fs_path);
    Reply reply{value, size};
    return with_errno(v9fs_request(proxy_of(ctx), PROXY_LLISTXATTR, size ? ReplyKind::Response : ReplyKind::Status,
                                   &reply, "ds", uint32_t(size), &path));
}

int proxy_lsetxattr(FsContext* ctx, V9fsPath* fs_path, const char* name, void* value, size_t size, int flags) {
    V9fsString path = fid_form(fs_path);
    const BuiltString xname(name);
    if (!xname.fits()) {
        return with_errno(TOO_LONG);
    }
    // The counted value's length is the size modulo 2^16; the full size follows.
    V9fsString xvalue{uint16_t(size), static_cast<char*>(value)};
    return with_errno(v9fs_request(proxy_of(ctx), PROXY_LSETXATTR, ReplyKind::Status, nullptr, "sssdd", &path,
                                   &xname.str, &xvalue, uint32_t(size), flags));
}

int proxy_lremovexattr(FsContext* ctx, V9fsPath* fs_path, const char* name) {
    V9fsString path = fid_form(fs_path);
    const BuiltString xname(name);
    if (!xname.fits()) {
        return with_errno(TOO_LONG);
    }
    return with_errno(
        v9fs_request(proxy_of(ctx), PROXY_LREMOVEXATTR, ReplyKind::Status, nullptr, "ss", &path, &xname.str));
}

// Joins the text in this process and sends nothing, so a name that does not exist goes unnoticed
// until a later request uses the path. Without a directory the name stands alone. On failure the
// target is left as it was.
int proxy_name_to_path(FsContext*, V9fsPath* dir_path, const char* name, V9fsPath* target) {
    // A path's size is 16-bit, its terminator included.
    if ((dir_path ? strlen(dir_path->data) + 1 : 0) + strlen(name) + 1 > UINT16_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (dir_path) {
        v9fs_path_sprintf(target, "%s/%s", dir_path->data, name);
    } else {
        v9fs_path_sprintf(target, "%s", name);
    }
    return 0;
}

// std::string takes the joined paths at any length; the 16-bit limit is applied when proxy_rename
// builds its strings.
int proxy_renameat(FsContext* ctx, V9fsPath* olddir, const char* old_name, V9fsPath* newdir, const char* new_name) {
    const std::string old_full = std::string(olddir->data) + "/" + old_name;
    const std::string new_full = std::string(newdir->data) + "/" + new_name;
    return proxy_rename(ctx, old_full.c_str(), new_full.c_str());
}

int proxy_unlinkat(FsContext* ctx, V9fsPath* dir, const char* name, int) {
    // The helper tells a file from a directory itself.
    return proxy_remove(ctx, (std::string(dir->data) + "/" + name).c_str());
}

// Reached through ext_ops, where proxy_init installs it, and not through the table below. Anything
// but a regular file or a directory is refused with ENOTTY before the helper is asked.
int proxy_ioc_getversion(FsContext* ctx, V9fsPath* path, mode_t st_mode, uint64_t* st_gen) {
    if (!S_ISREG(st_mode) && !S_ISDIR(st_mode)) {
        errno = ENOTTY;
        return -1;
    }
    V9fsString p = fid_form(path);
    Reply reply{st_gen, sizeof(*st_gen)};
    return as_errno(v9fs_request(proxy_of(ctx), PROXY_GETVERSION, ReplyKind::Response, &reply, "s", &p));
}

// Returns a connected descriptor that the caller owns, or -1 with errp set and nothing left open.
int connect_namedsocket(const char* path, Error** errp) {
    sockaddr_un helper{};
    // The >= keeps a byte for the terminator that strcpy writes.
    if (strlen(path) >= sizeof(helper.sun_path)) {
        error_set_msg(errp, "socket name too long");
        return -1;
    }
    const int sockfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sockfd < 0) {
        error_set_errno_msg(errp, errno, "failed to create client socket");
        return -1;
    }
    strcpy(helper.sun_path, path);
    helper.sun_family = AF_UNIX;
    if (connect(sockfd, reinterpret_cast<sockaddr*>(&helper), sizeof(helper)) < 0) {
        // The message is made before close, which could replace the errno of connect.
        error_set_errno_msg(errp, errno, "failed to connect to '%s'", path);
        close(sockfd);
        return -1;
    }
    // The connection is made: nobody else should find the socket.
    unlink(path);
    return sockfd;
}

void error_append_socket_sockfd_hint(Error* const* errp) {
    error_append_hint(errp, "Either specify socket=/some/path where /some/path points to a listening AF_UNIX socket "
                            "or sock_fd=fd where fd is a file descriptor to a connected AF_UNIX socket\n");
}

// Exactly one of the two options must be given. Its text goes into fs->path either way, and the
// flag tells proxy_init whether to read it as a socket's name or as a descriptor's number.
int proxy_parse_opts(ZovaOpts* opts, FsDriverEntry* fs, Error** errp) {
    ErrorGuard guard(errp);
    const char* socket = zova_opt_value(opts, "socket");
    const char* sock_fd = zova_opt_value(opts, "sock_fd");
    if (!socket && !sock_fd) {
        error_set_msg(errp, "both socket and sock_fd properties are missing");
        error_append_socket_sockfd_hint(errp);
        return -1;
    }
    if (socket && sock_fd) {
        error_set_msg(errp, "both socket and sock_fd properties are set");
        error_append_socket_sockfd_hint(errp);
        return -1;
    }
    if (socket) {
        fs->path = socket;
        fs->export_flags |= FS_PROXY_SOCK_NAME;
    } else {
        fs->path = sock_fd;
        fs->export_flags |= FS_PROXY_SOCK_FD;
    }
    return 0;
}

// On failure the context gets no driver data, so the new V9fsProxy is deleted here and
// proxy_cleanup has nothing to do.
int proxy_init(FsContext* ctx, Error** errp) {
    auto* proxy = new V9fsProxy;
    int sock_id;
    if (ctx->export_flags & FS_PROXY_SOCK_NAME) {
        sock_id = connect_namedsocket(ctx->share_path.c_str(), errp);
    } else {
        sock_id = atoi(ctx->share_path.c_str());
        if (sock_id < 0) {
            error_set_msg(errp, "socket descriptor not initialized");
        }
    }
    if (sock_id < 0) {
        delete proxy;
        return -1;
    }
    // Up to here share_path held the socket's name or number, not a directory; no slot of this
    // driver reads it later.
    ctx->share_path.clear();
    // The additional 8 bytes let a payload of the full PROXY_MAX_IO_SZ stand behind its header.
    proxy->in_iovec.iov_base = g_malloc(PROXY_MAX_IO_SZ + PROXY_HDR_SZ);
    proxy->in_iovec.iov_len = PROXY_MAX_IO_SZ + PROXY_HDR_SZ;
    proxy->out_iovec.iov_base = g_malloc(PROXY_MAX_IO_SZ + PROXY_HDR_SZ);
    proxy->out_iovec.iov_len = PROXY_MAX_IO_SZ + PROXY_HDR_SZ;
    proxy->sockfd = sock_id;
    ctx->driver_data = proxy;
    ctx->export_flags |= FS_EXPORT_PATHNAMES;
    ctx->ext_ops.get_inode_generation = proxy_ioc_getversion;
    return 0;
}

// Takes no lock, so no request may still be running or follow. Clearing driver_data at the end
// makes a second call return at once.
void proxy_cleanup(FsContext* ctx) {
    auto* proxy = proxy_of(ctx);
    if (!proxy) {
        return;
    }
    g_free(proxy->out_iovec.iov_base);
    g_free(proxy->in_iovec.iov_base);
    // An inherited socket belongs to whoever passed it.
    if ((ctx->export_flags & FS_PROXY_SOCK_NAME) && proxy->sockfd != -1) {
        close(proxy->sockfd);
    }
    delete proxy;
    ctx->driver_data = nullptr;
}

}  // namespace

// The slots report failure in two ways: those that use as_errno return -1, those that use
// with_errno return the negative errno. errno is set in both, so test for a negative value and not
// for -1.
const FileOperations proxy_ops = {
    .parse_opts = proxy_parse_opts,
    .init = proxy_init,
    .cleanup = proxy_cleanup,
    .lstat = proxy_lstat,
    .readlink = proxy_readlink,
    .chmod = proxy_chmod,
    .chown = proxy_chown,
    .mknod = proxy_mknod,
    .utimensat = proxy_utimensat,
    .remove = proxy_remove,
    .symlink = proxy_symlink,
    .link = proxy_link,
    .setuid = nullptr,
    .close = proxy_close,
    .closedir = proxy_closedir,
    .opendir = proxy_opendir,
    .open = proxy_open,
    .open2 = proxy_open2,
    .rewinddir = proxy_rewinddir,
    .telldir = proxy_telldir,
    .readdir = proxy_readdir,
    .seekdir = proxy_seekdir,
    .preadv = proxy_preadv,
    .pwritev = proxy_pwritev,
    .mkdir = proxy_mkdir,
    .fstat = proxy_fstat,
    .rename = proxy_rename,
    .truncate = proxy_truncate,
    .fsync = proxy_fsync,
    .statfs = proxy_statfs,
    .lgetxattr = proxy_lgetxattr,
    .llistxattr = proxy_llistxattr,
    .lsetxattr = proxy_lsetxattr,
    .lremovexattr = proxy_lremovexattr,
    .name_to_path = proxy_name_to_path,
    .renameat = proxy_renameat,
    .unlinkat = proxy_unlinkat,
};

}  // namespace zova
