// The channel base type: checks, whole transfers, descriptor watches and waits.

#include "host/io/channel.h"

#include <unistd.h>

#include <cerrno>

#include "base/async/coroutine.h"
#include "base/async/main_loop.h"
#include "base/async/sockets.h"
#include "base/util/error.h"
#include "host/io/channel_file.h"
#include "host/io/channel_socket.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Dispatches channel operations to the class of the concrete channel and builds whole transfers
// and waiting on top of them. The short read and write forms funnel into zio_channel_readv_full
// and zio_channel_writev_full, which check features before calling the class. The _all forms loop
// over those, tracking progress in an IovCursor. When the channel would block, a coroutine parks
// itself in the channel's read or write slot through zio_channel_yield, and other callers block in
// zio_channel_wait. The watch functions make GLib sources that hold a reference to their channel.
ZIOChannelClass* klass_of(ZIOChannel* ioc) { return ZIO_CHANNEL_GET_CLASS(ioc); }

/// A private copy of an iovec array, from which transferred bytes are dropped at the front.
struct IovCursor {
    std::vector<iovec> iov;
    // Index of the first element with bytes left; equal to the vector's size once everything is
    // transferred.
    size_t first = 0;

    // Works on a copy, so the caller's array keeps its bases and lengths.
    IovCursor(const iovec* src, size_t n) : iov(src, src + n) { skip_empty(); }

    // Keeps first on a non-empty element or at the end. Without this a trailing empty element
    // would keep done() false, and a read into it could return 0 and pass for end-of-file.
    void skip_empty() {
        while (first < iov.size() && iov[first].iov_len == 0) {
            first++;
        }
    }
    bool done() const { return first == iov.size(); }
    const iovec* data() const { return iov.data() + first; }
    size_t count() const { return iov.size() - first; }

    // Drops transferred bytes from the front. With lengths 4, 0 and 6, discard(5) uses up the
    // first element, steps over the empty one and leaves the third with its base moved by 1 and
    // length 5.
    void discard(size_t bytes) {
        while (bytes > 0 && first < iov.size()) {
            const size_t step = std::min(bytes, iov[first].iov_len);
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
            iov[first].iov_len -= step;
            bytes -= step;
            if (iov[first].iov_len == 0) {
                first++;
            }
        }
        skip_empty();
    }
};

// The GSource must stay the first member, because GLib allocates the whole block and the callbacks
// cast its GSource pointer back to this type. No constructor runs on that block, so the members
// must be plain data.
struct ZIOChannelFDSource {
    GSource parent;
    GPollFD fd;
    ZIOChannel* ioc;
    GIOCondition condition;
};

// The same layout rule holds here. Two poll entries serve a channel that reads and writes through
// different descriptors; either may carry -1 to be left out of polling.
struct ZIOChannelFDPairSource {
    GSource parent;
    GPollFD fdread;
    GPollFD fdwrite;
    ZIOChannel* ioc;
    GIOCondition condition;
};

// Readiness is known only after polling, so this never reports the source ready and sets no
// timeout of its own.
gboolean fd_source_prepare(GSource*, gint* timeout) {
    *timeout = -1;
    return FALSE;
}

gboolean fd_source_check(GSource* source) {
    auto* s = reinterpret_cast<ZIOChannelFDSource*>(source);
    // poll reports errors and hang-up unasked, so the result is masked to the condition the watch
    // was created with.
    return (GIOCondition(s->fd.revents) & s->condition) != 0;
}

// The callback's return value goes back to GLib: FALSE removes the source, as does a missing
// callback.
gboolean fd_source_dispatch(GSource* source, GSourceFunc callback, gpointer user_data) {
    auto* s = reinterpret_cast<ZIOChannelFDSource*>(source);
    const auto func = zio_channel_func(callback);
    if (!func) {
        return FALSE;
    }
    return func(s->ioc, GIOCondition(s->fd.revents & s->condition), user_data);
}

// Gives back the reference taken in zio_channel_create_fd_watch.
void fd_source_finalize(GSource* source) { object_unref(reinterpret_cast<ZIOChannelFDSource*>(source)->ioc); }

gboolean fd_pair_source_check(GSource* source) {
    auto* s = reinterpret_cast<ZIOChannelFDPairSource*>(source);
    return (GIOCondition(s->fdread.revents | s->fdwrite.revents) & s->condition) != 0;
}

gboolean fd_pair_source_dispatch(GSource* source, GSourceFunc callback, gpointer user_data) {
    auto* s = reinterpret_cast<ZIOChannelFDPairSource*>(source);
    const auto func = zio_channel_func(callback);
    if (!func) {
        return FALSE;
    }
    // Both descriptors are merged into one call, so a callback watching both directions may see
    // G_IO_IN and G_IO_OUT together.
    return func(s->ioc, GIOCondition((s->fdread.revents | s->fdwrite.revents) & s->condition), user_data);
}

void fd_pair_source_finalize(GSource* source) { object_unref(reinterpret_cast<ZIOChannelFDPairSource*>(source)->ioc); }

// GLib keeps a pointer to this table for the life of each source, so it has static storage.
GSourceFuncs fd_source_funcs{fd_source_prepare, fd_source_check, fd_source_dispatch, fd_source_finalize, {}, {}};
GSourceFuncs fd_pair_source_funcs{
    fd_source_prepare, fd_pair_source_check, fd_pair_source_dispatch, fd_pair_source_finalize, {}, {}};

// Used when a read fails after descriptors may have arrived: they are open in this process, and
// the caller, seeing an error, gets an empty list. A null list means none were asked for.
void close_received(std::vector<int>* fds) {
    if (fds) {
        for (const int fd : *fds) {
            close(fd);
        }
        fds->clear();
    }
}

void zio_channel_restart_read(ZIOChannel* ioc) {
    ZovaCoroutine* co = ioc->read_coroutine;
    // The handler must run in the coroutine's own AioContext. The slot is not cleared here;
    // zio_channel_yield does that once the coroutine runs again.
    assert(zova_get_current_aio_context() == zova_coroutine_get_aio_context(co));
    aio_co_resume(co);
}

void zio_channel_restart_write(ZIOChannel* ioc) {
    ZovaCoroutine* co = ioc->write_coroutine;
    assert(zova_get_current_aio_context() == zova_coroutine_get_aio_context(co));
    aio_co_resume(co);
}

// Derives both handlers from the two slots and passes them together, an empty callback standing
// for a direction without a waiter. Call it after each change to a slot, or the handlers no longer
// match who is waiting.
void zio_channel_update_coroutine_handlers(ZIOChannel* ioc) {
    AioContext* ctx = ioc->ctx ? ioc->ctx : iohandler_get_aio_context();
    Callback<void()> rd;
    Callback<void()> wr;
    if (ioc->read_coroutine) {
        rd = [ioc] { zio_channel_restart_read(ioc); };
    }
    if (ioc->write_coroutine) {
        wr = [ioc] { zio_channel_restart_write(ioc); };
    }
    zio_channel_set_aio_fd_handler(ioc, ctx, rd, wr);
}

// How often a wait outside coroutines looks whether a termination signal has come. The signal interrupts the main
// thread's wait at once; the other threads block it.
constexpr guint TERMINATION_CHECK_MS = 100;

gboolean zio_channel_wait_complete(ZIOChannel*, GIOCondition, bool* done) {
    *done = true;
    // One event is enough, so the source removes itself; done points to the local flag in
    // zio_channel_wait.
    return FALSE;
}

void set_terminated_error(Error** errp) { error_set_msg(errp, "Channel wait ended by a termination signal"); }

const TypeRegistration<ZIOChannel, ZIOChannelClass> zio_channel_type{{
    .name = TYPE_ZIO_CHANNEL,
    .parent = TYPE_OBJECT,
    .abstract = true,
}};

}  // namespace

// A feature is a bit number and not a mask: value 2 tests 1u << 2, which is 4.
bool zio_channel_has_feature(const ZIOChannel* ioc, ZIOChannelFeature feature) {
    return ioc->features & (1u << feature);
}

void zio_channel_set_feature(ZIOChannel* ioc, ZIOChannelFeature feature) { ioc->features |= 1u << feature; }

void zio_channel_set_name(ZIOChannel* ioc, std::string_view name) { ioc->name = name; }

ZIOChannel* zio_channel_new_fd(int fd, Error** errp) {
    if (descriptor_is_socket(fd)) {
        return zio_channel_socket_new_fd(fd, errp);
    }
    return zio_channel_file_new_fd(fd);
}

// The read variants without a loop end here. A positive result is a byte count that may be less
// than asked, 0 is end-of-file, and ZIO_CHANNEL_ERR_BLOCK means that nothing is ready yet.
ssize_t zio_channel_readv_full(ZIOChannel* ioc, const iovec* iov, size_t niov, std::vector<int>* fds, Error** errp) {
    if (fds && !zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_FD_PASS)) {
        error_set_errno_msg(errp, EINVAL, "Channel does not support file descriptor passing");
        return -1;
    }
    return klass_of(ioc)->io_readv(ioc, iov, niov, fds, errp);
}

ssize_t zio_channel_writev_full(ZIOChannel* ioc, const iovec* iov, size_t niov, std::span<const int> fds, int flags,
                                Error** errp) {
    if (!fds.empty()) {
        if (!zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_FD_PASS)) {
            error_set_errno_msg(errp, EINVAL, "Channel does not support file descriptor passing");
            return -1;
        }
        // The two are refused together even on a channel that has both features.
        if (flags & ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY) {
            error_set_errno_msg(errp, EINVAL, "Zero Copy does not support file descriptor passing");
            return -1;
        }
    } else if ((flags & ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY) &&
               !zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_WRITE_ZERO_COPY)) {
        error_set_errno_msg(errp, EINVAL, "Requested Zero Copy feature is not available");
        return -1;
    }
    return klass_of(ioc)->io_writev(ioc, iov, niov, fds, flags, errp);
}

ssize_t zio_channel_readv(ZIOChannel* ioc, const iovec* iov, size_t niov, Error** errp) {
    return zio_channel_readv_full(ioc, iov, niov, nullptr, errp);
}

ssize_t zio_channel_writev(ZIOChannel* ioc, const iovec* iov, size_t niov, Error** errp) {
    return zio_channel_writev_full(ioc, iov, niov, {}, 0, errp);
}

ssize_t zio_channel_read(ZIOChannel* ioc, void* buf, size_t len, Error** errp) {
    const iovec iov{buf, len};
    return zio_channel_readv_full(ioc, &iov, 1, nullptr, errp);
}

ssize_t zio_channel_write(ZIOChannel* ioc, const void* buf, size_t len, Error** errp) {
    const iovec iov{const_cast<void*>(buf), len};
    return zio_channel_writev_full(ioc, &iov, 1, {}, 0, errp);
}

// Returns 1 when all bytes were read, 0 when the stream ended before anything came, and -1 on an
// error. Of 10 bytes wanted, reads of 4 and then 0 give -1, while a first read of 0 gives 0. On
// failure, descriptors already received are closed.
int zio_channel_readv_full_all_eof(ZIOChannel* ioc, const iovec* iov, size_t niov, std::vector<int>* fds,
                                   Error** errp) {
    IovCursor cursor(iov, niov);
    if (fds) {
        fds->clear();
    }
    bool partial = false;
    // Non-null only until the first read that yields data or descriptors; later reads do not ask
    // for descriptors. It also makes the loop run at least once when the iovec is empty but
    // descriptors are wanted.
    std::vector<int>* local_fds = fds;
    while (!cursor.done() || local_fds) {
        const ssize_t len = zio_channel_readv_full(ioc, cursor.data(), cursor.count(), local_fds, errp);
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            // A coroutine gives up the thread until the channel is readable, then tries again;
            // outside one the thread itself blocks. Only the blocking wait can end early, on
            // termination.
            if (zova_in_coroutine()) {
                zio_channel_yield(ioc, G_IO_IN);
            } else if (!zio_channel_wait(ioc, G_IO_IN)) {
                set_terminated_error(errp);
                close_received(fds);
                return -1;
            }
            continue;
        }
        if (len == 0) {
            if (local_fds && !local_fds->empty()) {
                // Descriptors without data are not the end of the stream.
                partial = true;
                local_fds = nullptr;
                continue;
            }
            if (!partial) {
                return 0;
            }
            // Sets the message and falls into the branch below, which closes the descriptors;
            // negative results come with the error the channel set.
            error_set_msg(errp, "Unexpected end-of-file before all data were read");
        }
        if (len <= 0) {
            close_received(fds);
            return -1;
        }
        cursor.discard(size_t(len));
        partial = true;
        local_fds = nullptr;
    }
    return 1;
}

int zio_channel_readv_all_eof(ZIOChannel* ioc, const iovec* iov, size_t niov, Error** errp) {
    return zio_channel_readv_full_all_eof(ioc, iov, niov, nullptr, errp);
}

int zio_channel_read_all_eof(ZIOChannel* ioc, void* buf, size_t len, Error** errp) {
    const iovec iov{buf, len};
    return zio_channel_readv_full_all_eof(ioc, &iov, 1, nullptr, errp);
}

// Turns the three-way result into 0 or -1: here an end-of-file before the first byte is an error
// too.
int zio_channel_readv_full_all(ZIOChannel* ioc, const iovec* iov, size_t niov, std::vector<int>* fds, Error** errp) {
    const int ret = zio_channel_readv_full_all_eof(ioc, iov, niov, fds, errp);
    if (ret == 0) {
        error_set_msg(errp, "Unexpected end-of-file before all data were read");
        return -1;
    }
    return ret == 1 ? 0 : ret;
}

int zio_channel_readv_all(ZIOChannel* ioc, const iovec* iov, size_t niov, Error** errp) {
    return zio_channel_readv_full_all(ioc, iov, niov, nullptr, errp);
}

int zio_channel_read_all(ZIOChannel* ioc, void* buf, size_t len, Error** errp) {
    const iovec iov{buf, len};
    return zio_channel_readv_full_all(ioc, &iov, 1, nullptr, errp);
}

// Returns 0 once every byte is written, or -1. With no bytes to write the loop does not run, so
// descriptors travel only along with data.
int zio_channel_writev_full_all(ZIOChannel* ioc, const iovec* iov, size_t niov, std::span<const int> fds, int flags,
                                Error** errp) {
    IovCursor cursor(iov, niov);
    while (!cursor.done()) {
        const ssize_t len = zio_channel_writev_full(ioc, cursor.data(), cursor.count(), fds, flags, errp);
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            if (zova_in_coroutine()) {
                zio_channel_yield(ioc, G_IO_OUT);
            } else if (!zio_channel_wait(ioc, G_IO_OUT)) {
                set_terminated_error(errp);
                return -1;
            }
            continue;
        }
        if (len < 0) {
            return -1;
        }
        cursor.discard(size_t(len));
        // The descriptors went out with the first successful write; offering them again would send
        // duplicates. A write that would block leaves them in place for the retry.
        fds = {};
    }
    return 0;
}

int zio_channel_writev_all(ZIOChannel* ioc, const iovec* iov, size_t niov, Error** errp) {
    return zio_channel_writev_full_all(ioc, iov, niov, {}, 0, errp);
}

int zio_channel_write_all(ZIOChannel* ioc, const void* buf, size_t len, Error** errp) {
    const iovec iov{const_cast<void*>(buf), len};
    return zio_channel_writev_full_all(ioc, &iov, 1, {}, 0, errp);
}

int zio_channel_set_blocking(ZIOChannel* ioc, bool enabled, Error** errp) {
    return klass_of(ioc)->io_set_blocking(ioc, enabled, errp);
}

int zio_channel_close(ZIOChannel* ioc, Error** errp) { return klass_of(ioc)->io_close(ioc, errp); }

int zio_channel_shutdown(ZIOChannel* ioc, ZIOChannelShutdown how, Error** errp) {
    ZIOChannelClass* klass = klass_of(ioc);
    if (!klass->io_shutdown) {
        error_set_msg(errp, "Data path shutdown not supported");
        return -1;
    }
    return klass->io_shutdown(ioc, how, errp);
}

// Delay and cork are only hints, so a class without the hook ignores them silently, whereas
// shutdown and seek report an error.
void zio_channel_set_delay(ZIOChannel* ioc, bool enabled) {
    if (const auto set_delay = klass_of(ioc)->io_set_delay) {
        set_delay(ioc, enabled);
    }
}

void zio_channel_set_cork(ZIOChannel* ioc, bool enabled) {
    if (const auto set_cork = klass_of(ioc)->io_set_cork) {
        set_cork(ioc, enabled);
    }
}

off_t zio_channel_io_seek(ZIOChannel* ioc, off_t offset, int whence, Error** errp) {
    ZIOChannelClass* klass = klass_of(ioc);
    if (!klass->io_seek) {
        error_set_msg(errp, "Channel does not support random access");
        return -1;
    }
    return klass->io_seek(ioc, offset, whence, errp);
}

int zio_channel_flush(ZIOChannel* ioc, Error** errp) {
    ZIOChannelClass* klass = klass_of(ioc);
    // Without zero-copy writes there is nothing to wait for, so this counts as success.
    if (!klass->io_flush || !zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_WRITE_ZERO_COPY)) {
        return 0;
    }
    return klass->io_flush(ioc, errp);
}

// The source comes back unattached, with a reference that the caller must drop.
GSource* zio_channel_create_watch(ZIOChannel* ioc, GIOCondition condition) {
    GSource* source = klass_of(ioc)->io_create_watch(ioc, condition);
    if (!ioc->name.empty()) {
        g_source_set_name(source, ioc->name.c_str());
    }
    return source;
}

guint zio_channel_add_watch_full(ZIOChannel* ioc, GIOCondition condition, ZIOChannelFunc func, gpointer user_data,
                                 GDestroyNotify notify, GMainContext* context) {
    GSource* source = zio_channel_create_watch(ioc, condition);
    g_source_set_callback(source, zio_source_func(func), user_data, notify);
    const guint id = g_source_attach(source, context);
    // The context holds its own reference after the attach, so dropping ours leaves the source
    // alive until it is removed.
    g_source_unref(source);
    return id;
}

guint zio_channel_add_watch(ZIOChannel* ioc, GIOCondition condition, ZIOChannelFunc func, gpointer user_data,
                            GDestroyNotify notify) {
    return zio_channel_add_watch_full(ioc, condition, func, user_data, notify, nullptr);
}

GSource* zio_channel_add_watch_source(ZIOChannel* ioc, GIOCondition condition, ZIOChannelFunc func, gpointer user_data,
                                      GDestroyNotify notify, GMainContext* context) {
    const guint id = zio_channel_add_watch_full(ioc, condition, func, user_data, notify, context);
    GSource* source = g_main_context_find_source_by_id(context, id);
    // The lookup does not add a reference, so one is taken here for the caller, who must release
    // it.
    g_source_ref(source);
    return source;
}

GSource* zio_channel_create_fd_watch(ZIOChannel* ioc, int fd, GIOCondition condition) {
    GSource* source = g_source_new(&fd_source_funcs, sizeof(ZIOChannelFDSource));
    auto* s = reinterpret_cast<ZIOChannelFDSource*>(source);
    // The source keeps the channel alive for as long as it exists, even if its creator lets go of
    // it.
    s->ioc = ZIO_CHANNEL(object_ref(ioc));
    s->condition = condition;
    s->fd.fd = fd;
    s->fd.events = gushort(condition);
    s->fd.revents = 0;
    // GLib stores the address of this entry, which is part of the source itself and so lives just
    // as long.
    g_source_add_poll(source, &s->fd);
    return source;
}

GSource* zio_channel_create_socket_watch(ZIOChannel* ioc, int fd, GIOCondition condition) {
    return zio_channel_create_fd_watch(ioc, fd, condition);
}

GSource* zio_channel_create_fd_pair_watch(ZIOChannel* ioc, int fdread, int fdwrite, GIOCondition condition) {
    GSource* source = g_source_new(&fd_pair_source_funcs, sizeof(ZIOChannelFDPairSource));
    auto* s = reinterpret_cast<ZIOChannelFDPairSource*>(source);
    s->ioc = ZIO_CHANNEL(object_ref(ioc));
    s->condition = condition;
    // A descriptor reports its errors and hang-up even when no event is asked of it; one that the condition has no
    // use for is not polled, or its end closed by the peer would wake the loop for ever with nothing to dispatch.
    s->fdread.fd = (condition & ~G_IO_OUT) ? fdread : -1;
    // Each side asks only for its own direction. For G_IO_OUT with G_IO_HUP and G_IO_ERR, as
    // zio_channel_wait may pass, both descriptors are polled, the read side with no events
    // requested, just for its errors and hang-up. For G_IO_OUT alone the read side is -1.
    s->fdread.events = gushort(condition & G_IO_IN);
    s->fdread.revents = 0;
    s->fdwrite.fd = (condition & G_IO_OUT) ? fdwrite : -1;
    s->fdwrite.events = gushort(condition & G_IO_OUT);
    s->fdwrite.revents = 0;
    g_source_add_poll(source, &s->fdread);
    g_source_add_poll(source, &s->fdwrite);
    return source;
}

void zio_channel_set_aio_fd_handler(ZIOChannel* ioc, AioContext* ctx, Callback<void()> io_read,
                                    Callback<void()> io_write) {
    klass_of(ioc)->io_set_aio_fd_handler(ioc, ctx, io_read, io_write);
}

void zio_channel_attach_aio_context(ZIOChannel* ioc, AioContext* ctx) {
    // A waiting coroutine has its handler in the old context, so the context may change only while
    // both slots are empty.
    assert(!ioc->read_coroutine && !ioc->write_coroutine);
    ioc->ctx = ctx;
}

// The order matters: emptying the slots makes the update pass empty callbacks, and ctx must still
// name the context that holds the old ones. A coroutine that was waiting is not resumed here.
void zio_channel_detach_aio_context(ZIOChannel* ioc) {
    ioc->read_coroutine = nullptr;
    ioc->write_coroutine = nullptr;
    zio_channel_update_coroutine_handlers(ioc);
    ioc->ctx = nullptr;
}

// Parks the calling coroutine until the channel is ready. The condition must be exactly G_IO_IN or
// G_IO_OUT, as each has its own slot; a combination aborts.
void zio_channel_yield(ZIOChannel* ioc, GIOCondition condition) {
    assert(zova_in_coroutine());
    ZovaCoroutine* self = zova_coroutine_self();
    ZovaCoroutine** slot = nullptr;
    if (condition == G_IO_IN) {
        slot = &ioc->read_coroutine;
    } else if (condition == G_IO_OUT) {
        slot = &ioc->write_coroutine;
    } else {
        abort();
    }
    // One waiter per direction: a second would overwrite the first, whose handler would then never
    // resume it.
    assert(!*slot);
    *slot = self;
    // The handler must be in place before yielding, as it is what wakes the coroutine.
    zio_channel_update_coroutine_handlers(ioc);
    zova_coroutine_yield();
    // Whoever woke us, no handler may stay behind for a coroutine that no longer waits.
    if (*slot == self) {
        *slot = nullptr;
        // Recomputing both handlers removes ours and keeps the one of a coroutine still waiting in
        // the other direction.
        zio_channel_update_coroutine_handlers(ioc);
    }
}

// Blocks the calling thread until the channel is ready, returning true, or until termination is
// requested, returning false.
bool zio_channel_wait(ZIOChannel* ioc, GIOCondition condition) {
    // A private context runs just the two sources attached below, so no other handler of the
    // program is dispatched during the wait.
    GMainContext* ctxt = g_main_context_new();
    bool ready = false;
    // A peer that hung up reports only HUP or ERR; the waiter must see that too.
    GSource* source = zio_channel_create_watch(ioc, GIOCondition(condition | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(source, zio_source_func(hook<zio_channel_wait_complete>), &ready, nullptr);
    g_source_attach(source, ctxt);
    // A peer that never reads or answers must not keep the process from ending.
    GSource* check = g_timeout_source_new(TERMINATION_CHECK_MS);
    // The callback does nothing; by firing again and again it makes the blocking iteration return,
    // so that the loop looks at the termination flag.
    g_source_set_callback(
        check, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr, nullptr);
    g_source_attach(check, ctxt);
    bool terminated = false;
    // ready is tested first, so a channel that became ready counts as success even if termination
    // was requested meanwhile.
    while (!ready && !(terminated = zova_termination_requested())) {
        g_main_context_iteration(ctxt, TRUE);
    }
    g_source_destroy(check);
    g_source_unref(check);
    // Destroying detaches the source from the context, which unref alone would not do; its
    // callback data points to ready on this stack frame.
    g_source_destroy(source);
    g_source_unref(source);
    g_main_context_unref(ctxt);
    return !terminated;
}

}  // namespace zova
