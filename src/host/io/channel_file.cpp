// The file, null and memory-buffer channels.

#include "host/io/channel_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/file.h"

namespace zova {
namespace {

// Backs one channel interface with three kinds of endpoint: a host descriptor, a sink without
// storage, and a growable memory area. Each class_init fills the ZIOChannelClass slots, so generic
// channel calls land in these static functions once the type is registered. The descriptor kind
// passes work to system calls and turns EAGAIN into ZIO_CHANNEL_ERR_BLOCK. The other two don't
// wait, so their watches use a shared source that reports readiness without polling. The memory
// kind keeps a single position for reads and writes, so a caller must seek back before reading
// what it has just written.
ZOVA_TRACE_EVENT(zio_channel_file_new_fd, "File new fd ioc=%p fd=%d");
ZOVA_TRACE_EVENT(zio_channel_file_new_path, "File new fd ioc=%p path=%s flags=%d mode=%d fd=%d");
ZOVA_TRACE_EVENT(zio_channel_null_new, "Null new ioc=%p");

// File channel.

ssize_t zio_channel_file_readv(ZIOChannelFile* f, const iovec* iov, size_t niov, std::vector<int>*, Error** errp) {
    // Only EINTR reaches the end of the loop body and repeats the call. Other outcomes return:
    // data or end of file, a would-block code without an error set, or -1 with errp filled.
    for (;;) {
        const ssize_t ret = readv(f->fd, iov, int(niov));
        // Zero is passed on as success and means end of file, or that the vectors had no room.
        if (ret >= 0) {
            return ret;
        }
        if (errno == EAGAIN) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        if (errno != EINTR) {
            error_set_errno_msg(errp, errno, "Unable to read from file");
            return -1;
        }
    }
}

ssize_t zio_channel_file_writev(ZIOChannelFile* f, const iovec* iov, size_t niov, std::span<const int>, int,
                                Error** errp) {
    for (;;) {
        const ssize_t ret = writev(f->fd, iov, int(niov));
        if (ret > 0) {
            return ret;
        }
        // A zero result is legitimate only when nothing was asked for, so the vector lengths are
        // summed to tell the cases apart. Returning 0 for a non-empty request could make a caller
        // that loops until all is written spin without progress.
        if (ret == 0) {
            size_t total = 0;
            for (size_t i = 0; i < niov; i++) {
                total += iov[i].iov_len;
            }
            if (total == 0) {
                return 0;
            }
            // Feeds the no-progress case into the ordinary error path below. EIO is neither EAGAIN
            // nor EINTR, so the call ends with -1.
            errno = EIO;
        }
        if (errno == EAGAIN) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        if (errno != EINTR) {
            error_set_errno_msg(errp, errno, "Unable to write to file");
            return -1;
        }
    }
}

int zio_channel_file_set_blocking(ZIOChannelFile* f, bool enabled, Error** errp) {
    // The flags are read first because F_SETFL replaces the whole set. Writing O_NONBLOCK alone
    // would drop others, such as O_APPEND. If either fcntl fails, control falls to the shared
    // error report while errno is still that call's.
    int flags = fcntl(f->fd, F_GETFL);
    if (flags >= 0) {
        flags = enabled ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
        if (fcntl(f->fd, F_SETFL, flags) == 0) {
            return 0;
        }
    }
    error_set_errno_msg(errp, errno, "Failed to set FD nonblocking");
    return -1;
}

off_t zio_channel_file_seek(ZIOChannelFile* f, off_t offset, int whence, Error** errp) {
    const off_t ret = lseek(f->fd, offset, whence);
    // The comparison is with -1 exactly, since that is the value lseek reserves for failure.
    if (ret == off_t(-1)) {
        error_set_errno_msg(errp, errno, "Unable to seek to offset %lld whence %d in file", (long long)offset, whence);
        return -1;
    }
    return ret;
}

int zio_channel_file_close(ZIOChannelFile* f, Error** errp) {
    if (zova_close_fd(f->fd) < 0) {
        error_set_errno_msg(errp, errno, "Unable to close file");
        return -1;
    }
    // Tells the finalizer that nothing is left to close. Without it, the same number, perhaps
    // reused by then, would be closed again.
    f->fd = -1;
    return 0;
}

GSource* zio_channel_file_create_watch(ZIOChannelFile* f, GIOCondition condition) {
    return zio_channel_create_fd_watch(f, f->fd, condition);
}

void zio_channel_file_set_aio_fd_handler(ZIOChannelFile* f, AioContext* ctx, Callback<void()> io_read,
                                         Callback<void()> io_write) {
    aio_context_set_fd_handler(ctx, f->fd, {.read = io_read, .write = io_write});
}

// Covers a channel dropped without an explicit close. It also runs for a channel whose open
// failed, where fd is negative.
void zio_channel_file_finalize(ZIOChannelFile* f) {
    if (f->fd != -1) {
        zova_close_fd(f->fd);
        f->fd = -1;
    }
}

void zio_channel_file_class_init(ZIOChannelClass* klass) {
    klass->io_writev = hook<zio_channel_file_writev>;
    klass->io_readv = hook<zio_channel_file_readv>;
    klass->io_close = hook<zio_channel_file_close>;
    klass->io_create_watch = hook<zio_channel_file_create_watch>;
    klass->io_set_blocking = hook<zio_channel_file_set_blocking>;
    klass->io_seek = hook<zio_channel_file_seek>;
    klass->io_set_aio_fd_handler = hook<zio_channel_file_set_aio_fd_handler>;
}

const TypeRegistration<ZIOChannelFile> zio_channel_file_type{{
    .name = TYPE_ZIO_CHANNEL_FILE,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_finalize = hook<zio_channel_file_finalize>,
    .class_init = hook<zio_channel_file_class_init>,
}};

// A source that is always ready for some of its condition; `mask` limits which.

struct ReadySource {
    // Must stay the first member: GLib hands the callbacks a GSource pointer, and they cast it
    // straight back to ReadySource.
    GSource parent;
    ZIOChannel* ioc;
    GIOCondition condition;
    GIOCondition mask;
};

// Returning true lets GLib dispatch without waiting in poll. With no overlap between condition and
// mask, the timeout of -1 means this source sets no limit on how long the loop sleeps.
gboolean ready_source_prepare(GSource* source, gint* timeout) {
    auto* s = reinterpret_cast<ReadySource*>(source);
    *timeout = -1;
    return (s->condition & s->mask) != 0;
}

// Repeats the test from prepare, because readiness here depends on two fixed fields and not on a
// polled descriptor.
gboolean ready_source_check(GSource* source) {
    auto* s = reinterpret_cast<ReadySource*>(source);
    return (s->condition & s->mask) != 0;
}

gboolean ready_source_dispatch(GSource* source, GSourceFunc callback, gpointer user_data) {
    auto* s = reinterpret_cast<ReadySource*>(source);
    const auto func = zio_channel_func(callback);
    // The callback sees only the conditions that count as ready, not all those requested. With no
    // callback set, FALSE makes GLib remove the source.
    return func ? func(s->ioc, GIOCondition(s->condition & s->mask), user_data) : FALSE;
}

// Drops the reference taken in ready_source_new, which kept the channel alive for as long as the
// source could fire.
void ready_source_finalize(GSource* source) { object_unref(reinterpret_cast<ReadySource*>(source)->ioc); }

GSourceFuncs ready_source_funcs{
    ready_source_prepare, ready_source_check, ready_source_dispatch, ready_source_finalize, {}, {}};

GSource* ready_source_new(ZIOChannel* ioc, GIOCondition condition, GIOCondition mask) {
    // The size passed covers the whole ReadySource, so GLib allocates room for the extra fields
    // behind its own part. The caller receives the initial reference and still has to attach the
    // source.
    GSource* source = g_source_new(&ready_source_funcs, sizeof(ReadySource));
    auto* s = reinterpret_cast<ReadySource*>(source);
    s->ioc = ZIO_CHANNEL(object_ref(ioc));
    s->condition = condition;
    s->mask = mask;
    return source;
}

// Null channel.

ssize_t zio_channel_null_readv(ZIOChannelNull* n, const iovec*, size_t, std::vector<int>*, Error** errp) {
    if (n->closed) {
        error_set_errno_msg(errp, EINVAL, "Channel is closed");
        return -1;
    }
    // An open null channel is at end of file from the start, so the vectors are left untouched.
    return 0;
}

ssize_t zio_channel_null_writev(ZIOChannelNull* n, const iovec* iov, size_t niov, std::span<const int>, int,
                                Error** errp) {
    if (n->closed) {
        error_set_errno_msg(errp, EINVAL, "Channel is closed");
        return -1;
    }
    // The full length is reported as written although no byte is looked at. Vectors of 4 and 6
    // bytes give 10.
    size_t total = 0;
    for (size_t i = 0; i < niov; i++) {
        total += iov[i].iov_len;
    }
    return ssize_t(total);
}

int zio_channel_null_close(ZIOChannelNull* n, Error**) {
    n->closed = true;
    return 0;
}

int zio_channel_null_set_blocking(ZIOChannelNull*, bool, Error**) { return 0; }

off_t zio_channel_null_seek(ZIOChannelNull*, off_t, int, Error**) { return 0; }

void zio_channel_null_set_aio_fd_handler(ZIOChannelNull*, AioContext*, Callback<void()>, Callback<void()>) {}

GSource* zio_channel_null_create_watch(ZIOChannelNull* n, GIOCondition condition) {
    // A mask with all bits set makes whatever the caller asked for ready at once, including error
    // or hang-up conditions.
    return ready_source_new(n, condition, GIOCondition(~0u));
}

void zio_channel_null_class_init(ZIOChannelClass* klass) {
    klass->io_writev = hook<zio_channel_null_writev>;
    klass->io_readv = hook<zio_channel_null_readv>;
    klass->io_close = hook<zio_channel_null_close>;
    klass->io_create_watch = hook<zio_channel_null_create_watch>;
    klass->io_set_blocking = hook<zio_channel_null_set_blocking>;
    klass->io_seek = hook<zio_channel_null_seek>;
    klass->io_set_aio_fd_handler = hook<zio_channel_null_set_aio_fd_handler>;
}

const TypeRegistration<ZIOChannelNull> zio_channel_null_type{{
    .name = TYPE_ZIO_CHANNEL_NULL,
    .parent = TYPE_ZIO_CHANNEL,
    .class_init = hook<zio_channel_null_class_init>,
}};

// Buffer channel.

ssize_t zio_channel_buffer_readv(ZIOChannelBuffer* b, const iovec* iov, size_t niov, std::vector<int>*, Error**) {
    ssize_t total = 0;
    for (size_t i = 0; i < niov && b->offset < b->usage; i++) {
        // Limits each copy to what is left before usage. With usage 10 and offset 6, two 3-byte
        // vectors receive 3 bytes and then 1, and the result is 4. At the end of the data the loop
        // doesn't run and 0 is returned.
        const size_t want = std::min(iov[i].iov_len, b->usage - b->offset);
        memcpy(iov[i].iov_base, b->data.data() + b->offset, want);
        b->offset += want;
        total += ssize_t(want);
    }
    return total;
}

ssize_t zio_channel_buffer_writev(ZIOChannelBuffer* b, const iovec* iov, size_t niov, std::span<const int>, int,
                                  Error**) {
    size_t towrite = 0;
    for (size_t i = 0; i < niov; i++) {
        towrite += iov[i].iov_len;
    }
    // Growth happens once, before any copying, and keeps data.size() equal to capacity. With
    // capacity 12 and offset 14, a 4-byte write raises both to 18.
    if (b->offset + towrite > b->capacity) {
        b->capacity = b->offset + towrite;
        b->data.resize(b->capacity);
    }
    // A seek may have moved past the end of the data. With usage 10 and offset 14, bytes 10 to 13
    // become zeros and usage moves to 14, so the gap later reads as zeros.
    if (b->offset > b->usage) {
        std::fill(b->data.begin() + ptrdiff_t(b->usage), b->data.begin() + ptrdiff_t(b->offset), 0);
        b->usage = b->offset;
    }
    for (size_t i = 0; i < niov; i++) {
        if (iov[i].iov_len) {
            memcpy(b->data.data() + b->offset, iov[i].iov_base, iov[i].iov_len);
            b->offset += iov[i].iov_len;
        }
    }
    // The maximum matters when overwriting in the middle: with usage 10, writing 3 bytes at offset
    // 2 leaves offset 5, and the data must still end at 10.
    b->usage = std::max(b->usage, b->offset);
    return ssize_t(towrite);
}

int zio_channel_buffer_set_blocking(ZIOChannelBuffer*, bool, Error**) { return 0; }

off_t zio_channel_buffer_seek(ZIOChannelBuffer* b, off_t offset, int, Error**) {
    // Moves only the position. Going past usage allocates nothing: a read there returns 0, and the
    // next write extends the storage.
    b->offset = size_t(offset);
    return offset;
}

int zio_channel_buffer_close(ZIOChannelBuffer* b, Error**) {
    // Assigning an empty vector releases the contents, and the three counters must be reset with
    // it, or they would describe storage that is gone.
    b->data = {};
    b->capacity = b->usage = b->offset = 0;
    return 0;
}

GSource* zio_channel_buffer_create_watch(ZIOChannelBuffer* b, GIOCondition condition) {
    // Reading and writing are ready at once, even when the buffer is empty. A watch for G_IO_IN |
    // G_IO_HUP is called with G_IO_IN alone, and one for G_IO_HUP alone doesn't fire.
    return ready_source_new(b, condition, GIOCondition(G_IO_IN | G_IO_OUT));
}

void zio_channel_buffer_class_init(ZIOChannelClass* klass) {
    klass->io_writev = hook<zio_channel_buffer_writev>;
    klass->io_readv = hook<zio_channel_buffer_readv>;
    klass->io_close = hook<zio_channel_buffer_close>;
    klass->io_create_watch = hook<zio_channel_buffer_create_watch>;
    klass->io_set_blocking = hook<zio_channel_buffer_set_blocking>;
    klass->io_seek = hook<zio_channel_buffer_seek>;
}

const TypeRegistration<ZIOChannelBuffer> zio_channel_buffer_type{{
    .name = TYPE_ZIO_CHANNEL_BUFFER,
    .parent = TYPE_ZIO_CHANNEL,
    .class_init = hook<zio_channel_buffer_class_init>,
}};

}  // namespace

ZIOChannelFile* zio_channel_file_new_fd(int fd) {
    auto* ioc = object_new<ZIOChannelFile>(TYPE_ZIO_CHANNEL_FILE);
    ioc->fd = fd;
    trace_zio_channel_file_new_fd(ioc, fd);
    return ioc;
}

ZIOChannelFile* zio_channel_file_new_path(const char* path, int flags, mode_t mode, Error** errp) {
    auto* ioc = object_new<ZIOChannelFile>(TYPE_ZIO_CHANNEL_FILE);
    ioc->fd = zova_open_plain(path, flags, mode);
    if (ioc->fd < 0) {
        error_set_errno_msg(errp, errno, "Unable to open %s", path);
        // The negative fd makes the finalizer skip closing, so this just frees the object. The
        // error is recorded first, while errno still belongs to the open.
        object_unref(ioc);
        return nullptr;
    }
    trace_zio_channel_file_new_path(ioc, path, flags, int(mode), ioc->fd);
    return ioc;
}

ZIOChannelNull* zio_channel_null_new() {
    auto* ioc = object_new<ZIOChannelNull>(TYPE_ZIO_CHANNEL_NULL);
    trace_zio_channel_null_new(ioc);
    return ioc;
}

ZIOChannelBuffer* zio_channel_buffer_new(size_t capacity) {
    auto* ioc = object_new<ZIOChannelBuffer>(TYPE_ZIO_CHANNEL_BUFFER);
    // This is room, not content: usage stays 0, so reads return 0 until something is written. A
    // capacity of 0 is fine too, as the first write allocates.
    if (capacity > 0) {
        ioc->data.assign(capacity, 0);
        ioc->capacity = capacity;
    }
    return ioc;
}

}  // namespace zova
