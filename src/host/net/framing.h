// The framing of packets on stream sockets: a 4-byte big-endian length, an optional 4-byte big-endian
// virtio-net header length, then the packet.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/util/callback.h"
#include "host/net/net.h"

namespace zova {

struct SocketReadState {
    /// 0 reading the length, 1 the header length, 2 the packet.
    int state = 0;
    bool vnet_hdr = false;
    uint32_t index = 0;
    uint32_t packet_len = 0;
    uint32_t vnet_hdr_len = 0;
    std::unique_ptr<uint8_t[]> buf = std::make_unique<uint8_t[]>(NET_BUFSIZE);
    /// Called for each complete packet: `buf` with `packet_len` bytes.
    Callback<void(SocketReadState* rs)> finalize;
};

void net_socket_rs_init(SocketReadState* rs, Callback<void(SocketReadState*)> finalize, bool vnet_hdr);
/// Feeds received bytes; one call may complete several packets. -1 for a packet too large for the
/// buffer, and the reader starts over. Packets of length 0 are discarded, never finalized.
int net_fill_rstate(SocketReadState* rs, const uint8_t* data, size_t size);

}  // namespace zova
