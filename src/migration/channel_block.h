// A channel over a block node's VM-state area: the stream of a snapshot is written to and read from there,
// from the start onwards. It only blocks, and it holds a reference to the node until it is closed.

#pragma once

#include <cstdint>

#include "host/io/channel.h"

namespace zova {

struct BlockNode;

inline constexpr char TYPE_ZIO_CHANNEL_BLOCK[] = "zio-channel-block";

struct ZIOChannelBlock : ZIOChannel {
    BlockNode* bs = nullptr;  ///< Referenced; null once closed.
    int64_t offset = 0;       ///< Of the next read or write in the VM-state area.
};

inline constexpr ObjectCast<ZIOChannelBlock> ZIO_CHANNEL_BLOCK{TYPE_ZIO_CHANNEL_BLOCK};

ZIOChannelBlock* zio_channel_block_new(BlockNode* bs);

}  // namespace zova
