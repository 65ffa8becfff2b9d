// ZIO channels: the one interface of every byte stream (sockets, files, pipes, commands, memory buffers,
// and the layers that wrap another channel).
//
// A single read or write returns a byte count (0 is end of file for a read), ZIO_CHANNEL_ERR_BLOCK when a
// non-blocking channel can do nothing now, or -1 with the error set. The whole-transfer forms loop, yielding
// the calling coroutine or waiting in a private main loop. A channel is used by one thread at a time; watch
// callbacks run in the main context that the watch is attached to.

#pragma once

#include <glib.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/util/callback.h"
#include "base/zom/object.h"

namespace zova {

struct AioContext;
struct Error;
struct ZovaCoroutine;

inline constexpr char TYPE_ZIO_CHANNEL[] = "zio-channel";

inline constexpr ssize_t ZIO_CHANNEL_ERR_BLOCK = -2;

enum ZIOChannelFeature : unsigned {
    ZIO_CHANNEL_FEATURE_FD_PASS = 0,
    ZIO_CHANNEL_FEATURE_SHUTDOWN = 1,
    ZIO_CHANNEL_FEATURE_LISTEN = 2,
    ZIO_CHANNEL_FEATURE_WRITE_ZERO_COPY = 3,
};

inline constexpr int ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY = 1 << 0;

enum ZIOChannelShutdown {
    ZIO_CHANNEL_SHUTDOWN_READ = 1,
    ZIO_CHANNEL_SHUTDOWN_WRITE = 2,
    ZIO_CHANNEL_SHUTDOWN_BOTH = 3,
};

struct ZIOChannel : Object {
    uint32_t features = 0;
    std::string name;           ///< Given to every watch made for the channel; empty for none.
    AioContext* ctx = nullptr;  ///< Where coroutine wake-ups are handled; null: the I/O-handler context.
    ZovaCoroutine* read_coroutine = nullptr;
    ZovaCoroutine* write_coroutine = nullptr;
};

/// The callback of a channel watch; false removes the watch.
using ZIOChannelFunc = gboolean (*)(ZIOChannel* ioc, GIOCondition condition, gpointer opaque);

/// GLib keeps the callback of every source as a GSourceFunc; these convert to and from it.
inline GSourceFunc zio_source_func(ZIOChannelFunc func) {
    return reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(func));
}
inline ZIOChannelFunc zio_channel_func(GSourceFunc func) {
    return reinterpret_cast<ZIOChannelFunc>(reinterpret_cast<void (*)()>(func));
}

/// Received descriptors are appended to `*fds`; a null `fds` asks for none.
struct ZIOChannelClass : ObjectClass {
    ssize_t (*io_writev)(ZIOChannel* ioc, const iovec* iov, size_t niov, std::span<const int> fds, int flags,
                         Error** errp) = nullptr;
    ssize_t (*io_readv)(ZIOChannel* ioc, const iovec* iov, size_t niov, std::vector<int>* fds, Error** errp) = nullptr;
    int (*io_close)(ZIOChannel* ioc, Error** errp) = nullptr;
    GSource* (*io_create_watch)(ZIOChannel* ioc, GIOCondition condition) = nullptr;
    int (*io_set_blocking)(ZIOChannel* ioc, bool enabled, Error** errp) = nullptr;
    int (*io_shutdown)(ZIOChannel* ioc, ZIOChannelShutdown how, Error** errp) = nullptr;
    void (*io_set_cork)(ZIOChannel* ioc, bool enabled) = nullptr;
    void (*io_set_delay)(ZIOChannel* ioc, bool enabled) = nullptr;
    off_t (*io_seek)(ZIOChannel* ioc, off_t offset, int whence, Error** errp) = nullptr;
    /// Null callbacks remove the handlers.
    void (*io_set_aio_fd_handler)(ZIOChannel* ioc, AioContext* ctx, Callback<void()> io_read,
                                  Callback<void()> io_write) = nullptr;
    int (*io_flush)(ZIOChannel* ioc, Error** errp) = nullptr;
};

inline constexpr ObjectCast<ZIOChannel> ZIO_CHANNEL{TYPE_ZIO_CHANNEL};
inline constexpr ClassCast<ZIOChannelClass> ZIO_CHANNEL_CLASS{TYPE_ZIO_CHANNEL};
inline constexpr ClassOf<ZIOChannelClass> ZIO_CHANNEL_GET_CLASS{TYPE_ZIO_CHANNEL};

bool zio_channel_has_feature(const ZIOChannel* ioc, ZIOChannelFeature feature);
void zio_channel_set_feature(ZIOChannel* ioc, ZIOChannelFeature feature);
void zio_channel_set_name(ZIOChannel* ioc, std::string_view name);

/// A socket channel when `fd` is a socket, else a file channel. Either owns `fd`.
ZIOChannel* zio_channel_new_fd(int fd, Error** errp);

// Single transfers.

ssize_t zio_channel_readv_full(ZIOChannel* ioc, const iovec* iov, size_t niov, std::vector<int>* fds, Error** errp);
ssize_t zio_channel_writev_full(ZIOChannel* ioc, const iovec* iov, size_t niov, std::span<const int> fds, int flags,
                                Error** errp);
ssize_t zio_channel_readv(ZIOChannel* ioc, const iovec* iov, size_t niov, Error** errp);
ssize_t zio_channel_writev(ZIOChannel* ioc, const iovec* iov, size_t niov, Error** errp);
ssize_t zio_channel_read(ZIOChannel* ioc, void* buf, size_t len, Error** errp);
ssize_t zio_channel_write(ZIOChannel* ioc, const void* buf, size_t len, Error** errp);

// Whole transfers. The _eof forms return 1 when all was read, 0 at end of file before anything, -1 on error;
// the others 0 or -1. Descriptors come only with the first read and go only with the first write. A failed
// read closes the descriptors that it received and leaves `*fds` empty.

int zio_channel_readv_full_all_eof(ZIOChannel* ioc, const iovec* iov, size_t niov, std::vector<int>* fds, Error** errp);
int zio_channel_readv_all_eof(ZIOChannel* ioc, const iovec* iov, size_t niov, Error** errp);
int zio_channel_read_all_eof(ZIOChannel* ioc, void* buf, size_t len, Error** errp);
int zio_channel_readv_full_all(ZIOChannel* ioc, const iovec* iov, size_t niov, std::vector<int>* fds, Error** errp);
int zio_channel_readv_all(ZIOChannel* ioc, const iovec* iov, size_t niov, Error** errp);
int zio_channel_read_all(ZIOChannel* ioc, void* buf, size_t len, Error** errp);
int zio_channel_writev_full_all(ZIOChannel* ioc, const iovec* iov, size_t niov, std::span<const int> fds, int flags,
                                Error** errp);
int zio_channel_writev_all(ZIOChannel* ioc, const iovec* iov, size_t niov, Error** errp);
int zio_channel_write_all(ZIOChannel* ioc, const void* buf, size_t len, Error** errp);

// Control.

int zio_channel_set_blocking(ZIOChannel* ioc, bool enabled, Error** errp);
int zio_channel_close(ZIOChannel* ioc, Error** errp);
int zio_channel_shutdown(ZIOChannel* ioc, ZIOChannelShutdown how, Error** errp);
void zio_channel_set_delay(ZIOChannel* ioc, bool enabled);
void zio_channel_set_cork(ZIOChannel* ioc, bool enabled);
off_t zio_channel_io_seek(ZIOChannel* ioc, off_t offset, int whence, Error** errp);
/// Waits until zero-copy sends completed: 1 when all of them were copied after all, 0 or -1 otherwise.
int zio_channel_flush(ZIOChannel* ioc, Error** errp);

// Watches. A watch holds a reference on its channel until it is finalised.

/// Unattached; the caller owns it.
GSource* zio_channel_create_watch(ZIOChannel* ioc, GIOCondition condition);
/// Null `context` is the default main context. Returns the attachment id.
guint zio_channel_add_watch_full(ZIOChannel* ioc, GIOCondition condition, ZIOChannelFunc func, gpointer user_data,
                                 GDestroyNotify notify, GMainContext* context);
guint zio_channel_add_watch(ZIOChannel* ioc, GIOCondition condition, ZIOChannelFunc func, gpointer user_data,
                            GDestroyNotify notify);
/// The same, returning the source with a reference for the caller.
GSource* zio_channel_add_watch_source(ZIOChannel* ioc, GIOCondition condition, ZIOChannelFunc func, gpointer user_data,
                                      GDestroyNotify notify, GMainContext* context);
GSource* zio_channel_create_fd_watch(ZIOChannel* ioc, int fd, GIOCondition condition);
GSource* zio_channel_create_socket_watch(ZIOChannel* ioc, int fd, GIOCondition condition);
GSource* zio_channel_create_fd_pair_watch(ZIOChannel* ioc, int fdread, int fdwrite, GIOCondition condition);

// Coroutines.

void zio_channel_set_aio_fd_handler(ZIOChannel* ioc, AioContext* ctx, Callback<void()> io_read,
                                    Callback<void()> io_write);
/// No coroutine may be waiting.
void zio_channel_attach_aio_context(ZIOChannel* ioc, AioContext* ctx);
void zio_channel_detach_aio_context(ZIOChannel* ioc);
/// From a coroutine, for G_IO_IN or G_IO_OUT: returns when the channel may be ready.
void zio_channel_yield(ZIOChannel* ioc, GIOCondition condition);
/// Outside coroutines: blocks until the condition, a hang-up or an error, and returns true; or returns false once a
/// termination signal has come, which the caller takes as the end of its transfer.
[[nodiscard]] bool zio_channel_wait(ZIOChannel* ioc, GIOCondition condition);

}  // namespace zova
