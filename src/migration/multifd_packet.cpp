// Building and checking multifd's initial packets and packet headers.

#include "migration/multifd_packet.h"

#include <cinttypes>
#include <cstring>

#include "base/util/error.h"
#include "machine/memory/target_page.h"

namespace zova {

// Builds and checks the records that open a multifd channel and head each packet. The sizing
// functions settle the header length that both sides must agree on, since multifd_packet_parse
// asserts it. A receiver parses a header first and then checks its offsets against the block,
// because parsing knows only the block's name and not its length.
uint32_t multifd_page_count() { return uint32_t(MULTIFD_PACKET_SIZE / TARGET_PAGE_SIZE); }

// With 4 KiB target pages there are 524288 / 4096 = 128 slots, so a header takes 320 + 8 * 128 =
// 1344 bytes, however few slots are filled.
uint32_t multifd_packet_len(uint32_t page_count) {
    return uint32_t(sizeof(MultiFDPacketHeader) + sizeof(uint64_t) * page_count);
}

MultiFDInit multifd_initial_packet(const ZovaUUID& uuid, uint8_t id) {
    // Zeroed first, so the unused fields go out as zeros and not as stack contents.
    MultiFDInit msg{};
    msg.magic = MULTIFD_MAGIC;
    msg.version = MULTIFD_VERSION;
    memcpy(msg.uuid, uuid.bytes.data(), sizeof(msg.uuid));
    msg.id = id;
    return msg;
}

// Magic and version come first, because the later fields only have a known meaning once those
// match.
int multifd_initial_packet_check(const MultiFDInit& msg, const ZovaUUID& uuid, unsigned channels, Error** errp) {
    if (msg.magic != MULTIFD_MAGIC) {
        error_set_msg(errp, "multifd: received packet magic %x expected %x", msg.magic.get(), MULTIFD_MAGIC);
        return -1;
    }
    if (msg.version != MULTIFD_VERSION) {
        error_set_msg(errp, "multifd: received packet version %u expected %u", msg.version.get(), MULTIFD_VERSION);
        return -1;
    }
    if (memcmp(msg.uuid, uuid.bytes.data(), sizeof(msg.uuid)) != 0) {
        ZovaUUID received;
        memcpy(received.bytes.data(), msg.uuid, sizeof(msg.uuid));
        error_set_msg(errp, "multifd: received uuid '%s' and expected uuid '%s' for channel %hhd",
                      zova_uuid_format(received).c_str(), zova_uuid_format(uuid).c_str(), msg.id);
        return -1;
    }
    // Ids count from zero: with 2 channels, 0 and 1 pass and 2 is refused.
    if (msg.id >= channels) {
        error_set_msg(errp, "multifd: received channel id %u is greater than number of channels %u", msg.id, channels);
        return -1;
    }
    return msg.id;
}

// `out` is written only after every check has passed, so a refused header leaves it untouched.
bool multifd_packet_parse(std::span<const uint8_t> raw, uint32_t page_count, MultiFDPacket* out, Error** errp) {
    MultiFDPacketHeader header;
    assert(raw.size() == multifd_packet_len(page_count));
    memcpy(&header, raw.data(), sizeof(header));
    if (header.magic != MULTIFD_MAGIC) {
        error_set_msg(errp, "multifd: received packet magic %x and expected magic %x", header.magic.get(),
                      MULTIFD_MAGIC);
        return false;
    }
    if (header.version != MULTIFD_VERSION) {
        error_set_msg(errp, "multifd: received packet version %u and expected version %u", header.version.get(),
                      MULTIFD_VERSION);
        return false;
    }
    const uint32_t pages_alloc = header.pages_alloc;
    if (pages_alloc > page_count) {
        error_set_msg(errp, "multifd: received packet with size %u and expected a size of %u", pages_alloc, page_count);
        return false;
    }
    const uint32_t normal = header.normal_pages;
    // Together with the check above this gives normal <= pages_alloc <= page_count, which keeps
    // the offset loop below inside `raw`.
    if (normal > pages_alloc) {
        error_set_msg(errp, "multifd: received packet with %u pages and expected maximum pages are %u", normal,
                      pages_alloc);
        return false;
    }
    out->flags = header.flags;
    out->pages_alloc = pages_alloc;
    out->normal_pages = normal;
    out->next_packet_size = header.next_packet_size;
    out->packet_num = header.packet_num;
    out->offsets.resize(normal);
    // A packet without pages, such as a bare sync, names no block; `out->ramblock` keeps its
    // earlier value.
    if (normal == 0) {
        return true;
    }
    // The name is ended at the last byte whatever the peer sent.
    header.ramblock[sizeof(header.ramblock) - 1] = 0;
    out->ramblock = header.ramblock;
    const uint8_t* offsets = raw.data() + sizeof(header);
    for (uint32_t i = 0; i < normal; ++i) {
        be64 offset;
        // Copied bytewise, since `raw` promises no alignment.
        memcpy(&offset, offsets + i * sizeof(offset), sizeof(offset));
        out->offsets[i] = offset;
    }
    return true;
}

bool multifd_packet_check_offsets(const MultiFDPacket& packet, uint64_t used_length, uint64_t page_size, Error** errp) {
    // A block shorter than a page has no room for any.
    const uint64_t max = used_length >= page_size ? used_length - page_size : 0;
    for (uint64_t offset : packet.offsets) {
        // Comparing with `max` avoids a sum that could wrap. For 8192 bytes and 4096-byte pages,
        // offset 4096 passes and 4097 fails. The second test refuses offset 0 in a block shorter
        // than a page.
        if (offset > max || used_length < page_size) {
            error_set_msg(errp, "multifd: offset too long %" PRIu64 " (max %" PRIx64 ")", offset, max);
            return false;
        }
    }
    return true;
}

}  // namespace zova
