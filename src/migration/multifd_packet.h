// The wire records of multifd: the initial packet that opens each channel and the header of each batch of pages,
// with the checks a receiver makes of them. Everything from the peer is checked here before it is used.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/util/byte_order.h"
#include "base/util/uuid.h"

namespace zova {

struct Error;

inline constexpr uint32_t MULTIFD_MAGIC = 0x11223344;
inline constexpr uint32_t MULTIFD_VERSION = 1;
inline constexpr uint32_t MULTIFD_FLAG_SYNC = 1 << 0;
inline constexpr uint32_t MULTIFD_FLAG_COMPRESSION_MASK = 0xe;
inline constexpr uint32_t MULTIFD_FLAG_NOCOMP = 0 << 1;
inline constexpr uint32_t MULTIFD_FLAG_ZLIB = 1 << 1;
/// Bytes of page data one packet carries at most.
inline constexpr uint32_t MULTIFD_PACKET_SIZE = 512 * 1024;

struct MultiFDInit {
    be32 magic;
    be32 version;
    uint8_t uuid[16];
    uint8_t id;
    uint8_t unused1[7];
    be64 unused2[4];
};
static_assert(sizeof(MultiFDInit) == 64);

struct MultiFDPacketHeader {
    be32 magic;
    be32 version;
    be32 flags;
    be32 pages_alloc;
    be32 normal_pages;
    be32 next_packet_size;
    be64 packet_num;
    be64 unused[4];
    char ramblock[256];
    // The page offsets follow, one be64 per slot of the sender's batch.
};
static_assert(sizeof(MultiFDPacketHeader) == 320);

/// Slots of a batch: a packet's worth of target pages.
uint32_t multifd_page_count();
/// The length of every packet header: the fixed part and a be64 for each slot.
uint32_t multifd_packet_len(uint32_t page_count);

/// The first 64 bytes of channel `id`.
MultiFDInit multifd_initial_packet(const ZovaUUID& uuid, uint8_t id);
/// Checks an initial packet against this VM and its channel count. Returns the channel id, or -1 with an error.
int multifd_initial_packet_check(const MultiFDInit& msg, const ZovaUUID& uuid, unsigned channels, Error** errp);

/// What a receiver takes from a packet header.
struct MultiFDPacket {
    uint32_t flags = 0;
    uint32_t pages_alloc = 0;
    uint32_t normal_pages = 0;
    uint32_t next_packet_size = 0;
    uint64_t packet_num = 0;
    std::string ramblock;
    std::vector<uint64_t> offsets;  ///< The first normal_pages.
};

/// Checks a header of `multifd_packet_len(page_count)` bytes. Returns false with an error for a malformed one.
bool multifd_packet_parse(std::span<const uint8_t> raw, uint32_t page_count, MultiFDPacket* out, Error** errp);
/// Checks that every offset leaves room for a whole target page in a block of `used_length` bytes.
bool multifd_packet_check_offsets(const MultiFDPacket& packet, uint64_t used_length, uint64_t page_size, Error** errp);

}  // namespace zova
