// The framing of packets on stream sockets.

#include "host/net/framing.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "base/util/byte_order.h"

namespace zova {

void net_socket_rs_init(SocketReadState* rs, Callback<void(SocketReadState*)> finalize, bool vnet_hdr) {
    rs->state = 0;
    rs->vnet_hdr = vnet_hdr;
    rs->index = 0;
    rs->packet_len = 0;
    rs->vnet_hdr_len = 0;
    memset(rs->buf.get(), 0, NET_BUFSIZE);
    rs->finalize = finalize;
}

namespace {

// Collects a 4-byte word; true once it is complete.
bool fill_word(SocketReadState* rs, const uint8_t*& data, size_t& size, uint32_t* word) {
    size_t take = std::min<size_t>(4 - rs->index, size);
    memcpy(rs->buf.get() + rs->index, data, take);
    data += take;
    size -= take;
    rs->index += static_cast<uint32_t>(take);
    if (rs->index < 4) {
        return false;
    }
    *word = load_be<uint32_t>(rs->buf.get());
    rs->index = 0;
    return true;
}

}  // namespace

int net_fill_rstate(SocketReadState* rs, const uint8_t* data, size_t size) {
    assert(rs->finalize);
    while (size > 0) {
        switch (rs->state) {
        case 0:
            if (fill_word(rs, data, size, &rs->packet_len)) {
                rs->vnet_hdr_len = 0;
                rs->state = rs->vnet_hdr ? 1 : 2;
            }
            break;
        case 1:
            if (fill_word(rs, data, size, &rs->vnet_hdr_len)) {
                rs->state = 2;
            }
            break;
        case 2: {
            size_t take = std::min<size_t>(rs->packet_len - rs->index, size);
            if (rs->index + take > NET_BUFSIZE || rs->packet_len > NET_BUFSIZE) {
                fprintf(stderr, "serious error: oversized packet received,connection terminated.\n");
                rs->state = 0;
                rs->index = 0;
                return -1;
            }
            memcpy(rs->buf.get() + rs->index, data, take);
            data += take;
            size -= take;
            rs->index += static_cast<uint32_t>(take);
            if (rs->index == rs->packet_len) {
                rs->state = 0;
                rs->index = 0;
                // An empty packet carries nothing, and sending one would read as a refusal.
                if (rs->packet_len > 0) {
                    rs->finalize(rs);
                }
            }
            break;
        }
        }
    }
    // A length word of 0 at the very end of the data completes its empty packet here.
    if (rs->state == 2 && rs->packet_len == 0) {
        rs->state = 0;
    }
    return 0;
}

}  // namespace zova
