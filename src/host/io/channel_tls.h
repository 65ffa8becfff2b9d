// The channel that runs a TLS session over another channel, the master. Servers wrap an accepted channel,
// clients a connected one, and both run the handshake as a task before they exchange data.

#pragma once

#include "host/crypto/tls_session.h"
#include "host/io/channel.h"
#include "host/io/task.h"

namespace zova {

inline constexpr char TYPE_ZIO_CHANNEL_TLS[] = "zio-channel-tls";

struct ZIOChannelTLS : ZIOChannel {
    ZIOChannel* master = nullptr;  ///< Referenced.
    ZCryptoTLSSession* session = nullptr;
    std::atomic<int> shutdown = 0;  ///< The directions asked for so far.
};

inline constexpr ObjectCast<ZIOChannelTLS> ZIO_CHANNEL_TLS{TYPE_ZIO_CHANNEL_TLS};

ZIOChannelTLS* zio_channel_tls_new_server(ZIOChannel* master, ZCryptoTLSCreds* creds, const char* aclname,
                                          Error** errp);
ZIOChannelTLS* zio_channel_tls_new_client(ZIOChannel* master, ZCryptoTLSCreds* creds, const char* hostname,
                                          Error** errp);
/// `func` runs once, in `context`, or before this returns when no step had to wait.
void zio_channel_tls_handshake(ZIOChannelTLS* ioc, ZIOTaskFunc func, gpointer opaque, GDestroyNotify destroy,
                               GMainContext* context);
ZCryptoTLSSession* zio_channel_tls_get_session(ZIOChannelTLS* ioc);

}  // namespace zova
