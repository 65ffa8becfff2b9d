// What the back ends that read a channel share: a read watch that polls only while the front end has room,
// and a send loop for non-blocking channels.

#pragma once

#include "host/chardev/char_fe.h"
#include "host/io/channel.h"

namespace zova {

/// How many bytes the back end may read now, asked before each poll; it shares `fd_read`'s data, as GLib
/// passes that to the read.
using IOWatchCanRead = int (*)(void* opaque);

/// Attached to `context` (null: the default one), which keeps it alive; the back end stores it in gsource.
GSource* io_add_watch_poll(Chardev* chr, ZIOChannel* ioc, IOWatchCanRead fd_can_read, ZIOChannelFunc fd_read,
                           void* user_data, GMainContext* context);
void zova_chr_remove_fd_watch(Chardev* chr);
/// Bytes sent; -1 with errno EAGAIN when nothing could be sent now, or EINVAL on an error. The descriptors
/// go with the first successful write only.
int io_channel_send_full(ZIOChannel* ioc, const void* buf, size_t len, const int* fds, size_t nfds);
int io_channel_send(ZIOChannel* ioc, const void* buf, size_t len);

}  // namespace zova
