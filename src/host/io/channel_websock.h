// The server side of a WebSocket connection over an accepted channel, the master: it answers the client's
// upgrade request, then carries the bytes in binary frames. Default main context only.

#pragma once

#include "base/util/buffer.h"
#include "host/io/channel.h"
#include "host/io/task.h"

namespace zova {

inline constexpr char TYPE_ZIO_CHANNEL_WEBSOCK[] = "zio-channel-websock";

/// The most bytes that a write queues, and that reading lets pile up undecoded.
inline constexpr size_t ZIO_CHANNEL_WEBSOCK_MAX_BUFFER = 8192;

struct ZIOChannelWebsock : ZIOChannel {
    ZIOChannel* master = nullptr;  ///< Referenced.
    Buffer encinput;               ///< Read from master and not yet decoded.
    Buffer encoutput;              ///< Encoded, waiting to be written to master.
    Buffer rawinput;               ///< Decoded, waiting for the channel's user.
    size_t payload_remain = 0;     ///< 0: a frame header comes next.
    size_t pong_remain = 0;
    uint8_t mask[4] = {};
    guint io_tag = 0;
    Error* io_err = nullptr;  ///< Once set, the channel is dead.
    bool io_eof = false;
    uint8_t opcode = 0;                   ///< Of the current frame.
    uint8_t data_opcode = 0;              ///< Of the data message that continuation frames belong to.
    GSource* handshake_source = nullptr;  ///< The watch of a handshake in progress.
    ZIOTask* handshake_task = nullptr;
};

inline constexpr ObjectCast<ZIOChannelWebsock> ZIO_CHANNEL_WEBSOCK{TYPE_ZIO_CHANNEL_WEBSOCK};

ZIOChannelWebsock* zio_channel_websock_new_server(ZIOChannel* master);
/// `func` runs in the default main context once the handshake has finished or failed.
void zio_channel_websock_handshake(ZIOChannelWebsock* ioc, ZIOTaskFunc func, gpointer opaque, GDestroyNotify destroy);
/// Stops a handshake that has not finished; its callback never runs.
void zio_channel_websock_handshake_cancel(ZIOChannelWebsock* ioc);

}  // namespace zova
