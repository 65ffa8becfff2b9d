// The checks a multifd receiver makes of the initial packet and of packet headers, on records built field by
// field as the wire layout gives them.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/util/error.h"
#include "migration/multifd_packet.h"

namespace zova {
namespace {

// Builds multifd records in memory and runs the packet functions on them, with no channel or
// thread involved. One test takes the initial packet from its builder to its check, changing a
// field at a time. The others parse a raw header into a `MultiFDPacket` and then check page
// offsets against a block's length. Parsing and the offset check are separate steps: parsing gets
// no block length, so the offsets it yields are still unbounded by the block.
constexpr uint32_t PAGES = 128;

// Bytes count up from `seed`, so the expected texts can be read off: seed 1 gives 01 to 10 in hex,
// seed 7 gives 07 to 16.
ZovaUUID uuid_of(uint8_t seed) {
    ZovaUUID uuid;
    for (size_t i = 0; i < uuid.bytes.size(); ++i) {
        uuid.bytes[i] = uint8_t(seed + i);
    }
    return uuid;
}

TEST(MultifdPacket, InitialPacketIsCheckedInOrder) {
    const ZovaUUID mine = uuid_of(1);
    const MultiFDInit good = multifd_initial_packet(mine, 2);
    const auto* raw = reinterpret_cast<const uint8_t*>(&good);
    // Reading raw bytes pins the wire order whatever the host's endianness: four of magic, four of
    // version, then the UUID, whose first byte is 1. The channel id follows at 4 + 4 + 16 = 24.
    EXPECT_EQ((std::vector<uint8_t>(raw, raw + 9)), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1, 1}));
    EXPECT_EQ(raw[24], 2);
    // With 3 channels the valid ids are 0 to 2, so 2 is the highest accepted; id 3 below is the
    // first refused.
    EXPECT_EQ(multifd_initial_packet_check(good, mine, 3, nullptr), 2);

    struct Case {
        const char* what;
        MultiFDInit msg;
        const char* message;
    };
    MultiFDInit magic = good;
    magic.magic = 0x11223345;
    MultiFDInit version = good;
    version.version = 2;
    const MultiFDInit other = multifd_initial_packet(uuid_of(7), 0);
    const MultiFDInit last = multifd_initial_packet(mine, 3);
    const Case cases[] = {
        {"magic", magic, "multifd: received packet magic 11223345 expected 11223344"},
        {"version", version, "multifd: received packet version 2 expected 1"},
        {"uuid", other,
         "multifd: received uuid '0708090a-0b0c-0d0e-0f10-111213141516' and expected uuid "
         "'01020304-0506-0708-090a-0b0c0d0e0f10' for channel 0"},
        {"channel id equal to the count", last, nullptr},
    };
    for (const Case& c : cases) {
        LocalError err;
        EXPECT_EQ(multifd_initial_packet_check(c.msg, mine, 3, err.out()), -1) << c.what;
        if (c.message) {
            EXPECT_STREQ(err.message(), c.message) << c.what;
        }
        EXPECT_TRUE(err) << c.what;
    }
}

/// A header as a sender lays it out, with `normal` offsets of 4 KiB steps.
std::vector<uint8_t> header(uint32_t pages_alloc, uint32_t normal, const char* block = "mach-virt.ram") {
    // The buffer has the full length for `PAGES` even when fewer offsets are filled in; the unused
    // slots stay zero.
    std::vector<uint8_t> raw(multifd_packet_len(PAGES), 0);
    MultiFDPacketHeader h{};
    h.magic = MULTIFD_MAGIC;
    h.version = MULTIFD_VERSION;
    h.flags = MULTIFD_FLAG_SYNC | MULTIFD_FLAG_ZLIB;
    h.pages_alloc = pages_alloc;
    h.normal_pages = normal;
    h.next_packet_size = normal * 4096;
    h.packet_num = 77;
    // `strncpy` writes no terminator when the name is longer than the field, which the
    // 300-character case below relies on.
    strncpy(h.ramblock, block, sizeof(h.ramblock));
    memcpy(raw.data(), &h, sizeof(h));
    for (uint32_t i = 0; i < normal; ++i) {
        const be64 offset = uint64_t(i) * 4096;
        memcpy(raw.data() + sizeof(h) + 8 * i, &offset, 8);
    }
    return raw;
}

TEST(MultifdPacket, HeaderFieldsAndTheirLimits) {
    EXPECT_EQ(multifd_packet_len(PAGES), 320u + 8 * PAGES);
    MultiFDPacket packet;
    ASSERT_TRUE(multifd_packet_parse(header(PAGES, 3), PAGES, &packet, nullptr));
    EXPECT_EQ(packet.flags, MULTIFD_FLAG_SYNC | MULTIFD_FLAG_ZLIB);
    EXPECT_EQ((std::vector<uint64_t>{packet.normal_pages, packet.next_packet_size, packet.packet_num}),
              (std::vector<uint64_t>{3, 3 * 4096, 77}));
    EXPECT_EQ(packet.ramblock, "mach-virt.ram");
    EXPECT_EQ(packet.offsets, (std::vector<uint64_t>{0, 4096, 8192}));

    MultiFDPacket sync;
    ASSERT_TRUE(multifd_packet_parse(header(PAGES, 0), PAGES, &sync, nullptr)) << "a sync carries no pages";
    EXPECT_TRUE(sync.offsets.empty());

    const struct {
        std::vector<uint8_t> raw;
        const char* message;
    } bad[] = {
        {header(PAGES + 1, 0), "multifd: received packet with size 129 and expected a size of 128"},
        {header(4, 5), "multifd: received packet with 5 pages and expected maximum pages are 4"},
    };
    for (const auto& c : bad) {
        LocalError err;
        EXPECT_FALSE(multifd_packet_parse(c.raw, PAGES, &packet, err.out()));
        EXPECT_STREQ(err.message(), c.message);
    }
    std::vector<uint8_t> magic = header(PAGES, 1);
    // Byte 3 is the lowest of the big-endian magic, hence 11223300 in the message.
    magic[3] = 0;
    LocalError err;
    EXPECT_FALSE(multifd_packet_parse(magic, PAGES, &packet, err.out()));
    EXPECT_STREQ(err.message(), "multifd: received packet magic 11223300 and expected magic 11223344");

    // A name that fills its field is cut at the last byte.
    const std::string long_name(300, 'b');
    ASSERT_TRUE(multifd_packet_parse(header(PAGES, 1, long_name.c_str()), PAGES, &packet, nullptr));
    EXPECT_EQ(packet.ramblock, std::string(255, 'b'));
}

TEST(MultifdPacket, OffsetsMustLeaveRoomForAPage) {
    MultiFDPacket packet;
    // 65536 - 4096 = 61440 (f000) is the last offset at which a whole page fits.
    packet.offsets = {0, 61440};
    EXPECT_TRUE(multifd_packet_check_offsets(packet, 65536, 4096, nullptr));
    packet.offsets = {0, 61441};
    LocalError err;
    EXPECT_FALSE(multifd_packet_check_offsets(packet, 65536, 4096, err.out()));
    EXPECT_STREQ(err.message(), "multifd: offset too long 61441 (max f000)");
    // This offset plus 4096 wraps to 0, so a check that adds the page size before comparing would
    // accept it.
    packet.offsets = {~uint64_t{0} - 4095};
    EXPECT_FALSE(multifd_packet_check_offsets(packet, 65536, 4096, nullptr)) << "no wrap-round";
    packet.offsets = {0};
    // Here 1024 - 4096 would wrap to a huge limit if subtracted unsigned, letting offset 0
    // through.
    EXPECT_FALSE(multifd_packet_check_offsets(packet, 1024, 4096, nullptr)) << "a block shorter than a page";
}

}  // namespace
}  // namespace zova
