// The EDID generator: the bytes of the base block and its extensions for the standard's layout.

#include "hw/display/edid.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "base/async/big_lock.h"
#include "machine/memory/memop.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/mmio.h"

namespace zova {
namespace {

// The buffer size decides how many 128-byte blocks there is room for: 128 holds the base block
// alone, 256 one extension and 384 two. The info is passed by pointer because the generator writes
// its defaults back into it, which the tests read afterwards.
std::vector<uint8_t> build(size_t size, ZovaEdidInfo* info) {
    std::vector<uint8_t> edid(size);
    zova_edid_build(edid, info);
    return edid;
}

// Every 128-byte block adds up to a multiple of 256.
void expect_checksums(const std::vector<uint8_t>& edid) {
    // The division drops a trailing partial block, so the tests pass sizes that are multiples of
    // 128.
    for (size_t block = 0; block < edid.size() / 128; block++) {
        unsigned sum = std::accumulate(edid.begin() + block * 128, edid.begin() + block * 128 + 128, 0u);
        EXPECT_EQ(sum % 256, 0u) << "block " << block;
    }
}

// The range is not checked: from + count must stay within the vector.
std::vector<uint8_t> bytes(const std::vector<uint8_t>& edid, size_t from, size_t count) {
    return {edid.begin() + from, edid.begin() + from + count};
}

// With an empty info the generator has to choose everything but the serial. The clock expected in
// the detailed timing follows from those defaults: 1728 x 828 x 75 Hz is 107.3088 MHz, which in
// units of 10 kHz is cut to 10730, or 0x29ea, stored low byte first.
TEST(EdidTest, DefaultBaseBlock) {
    ZovaEdidInfo info;
    info.serial = "4711";
    auto edid = build(128, &info);
    expect_checksums(edid);
    EXPECT_EQ(bytes(edid, 0, 8), (std::vector<uint8_t>{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}));
    EXPECT_EQ(info.pref_width, 1280u);
    EXPECT_EQ(info.pref_height, 800u);
    // The rate is in thousandths of a hertz, so this is 75 Hz.
    EXPECT_EQ(info.refresh_rate, 75000u);
    EXPECT_EQ(*info.name, "ZOVA Monitor");
    EXPECT_EQ(*info.vendor, "ZVA");
    // 'Z' 'V' 'A' as five-bit letters.
    EXPECT_EQ(edid[8] << 8 | edid[9], (26 << 10) | (22 << 5) | 1);
    EXPECT_EQ(edid[10] | edid[11] << 8, 0x1234);
    // The serial text also lands here as a number, low byte first.
    EXPECT_EQ(edid[12] | edid[13] << 8 | edid[14] << 16 | edid[15] << 24, 4711);
    // The 32 and 20 are the screen size in whole centimetres, cut down from 325 x 203 mm.
    EXPECT_EQ(bytes(edid, 16, 9), (std::vector<uint8_t>{42, 24, 1, 4, 0xa5, 32, 20, 120, 0x06}));
    EXPECT_EQ(bytes(edid, 25, 10), (std::vector<uint8_t>{0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54}));
    // Byte 126 counts the extension blocks; a 128-byte buffer has no room for one.
    EXPECT_EQ(edid[126], 0);

    // The detailed timing: 107.30 MHz, 1280+448 by 800+28, 325 x 203 mm.
    EXPECT_EQ(bytes(edid, 54, 18), (std::vector<uint8_t>{0xea, 0x29, 0x00, 0xc0, 0x51, 0x20, 0x1c, 0x30, 0x40, 0x26,
                                                         0x44, 0x40, 0x45, 0xcb, 0x10, 0x00, 0x00, 0x18}));
    // Then the extra timings, the range limits and the name; no room for the serial.
    EXPECT_EQ(bytes(edid, 72, 6), (std::vector<uint8_t>{0, 0, 0, 0xf7, 0, 10}));
    EXPECT_EQ(bytes(edid, 90, 18), (std::vector<uint8_t>{0, 0, 0, 0xfd, 0, 50, 125, 30, 160, 255, 0x01, 0x0a, 0x20,
                                                         0x20, 0x20, 0x20, 0x20, 0x20}));
    // Five header bytes and the 13 of the text with its newline fill the 18-byte descriptor
    // exactly, so no padding follows.
    std::vector<uint8_t> name = {0, 0, 0, 0xfc, 0};
    for (char c : std::string("ZOVA Monitor\n")) {
        name.push_back(uint8_t(c));
    }
    EXPECT_EQ(bytes(edid, 108, 18), name);
}

TEST(EdidTest, ModeListsWithoutLimit) {
    ZovaEdidInfo info;
    auto edid = build(256, &info);
    expect_checksums(edid);
    // 2048x1152, 1920x1080, 1920x1200, 1600x1200, 1680x1050, 1440x900, 1280x1024, 1280x960 at 60 Hz.
    EXPECT_EQ(bytes(edid, 38, 16), (std::vector<uint8_t>{225, 0xc0, 209, 0xc0, 209, 0x00, 169, 0x40, 179, 0x00, 149,
                                                         0x00, 129, 0x80, 129, 0x40}));
    // 1280x768 (7.6), 1920x1440 (11.5), 1856x1392 (10.3), 1792x1344 (10.5), 1440x1050 (8.1), 1360x768 (8.7).
    EXPECT_EQ(bytes(edid, 72 + 6, 6), (std::vector<uint8_t>{0x00, 0x40, 0x82, 0x00, 0x28, 0x20}));
    EXPECT_EQ(edid[35], 0x21);
    EXPECT_EQ(edid[36], 0x08);
    EXPECT_EQ(edid[37], 0x00);

    // The CEA extension: its video data block, then the descriptors that did not fit the base block.
    EXPECT_EQ(edid[126], 1);
    // The third byte is where the descriptors start within the extension: 4 header bytes, 1 byte
    // heading the video block and 6 codes give 11. The low bits of 0x46 hold the same count of 6.
    EXPECT_EQ(bytes(edid, 128, 11), (std::vector<uint8_t>{0x02, 0x03, 11, 0x00, 0x46, 125, 101, 96, 89, 31, 97}));
    // Six descriptors fit from 139 to 246; the bound of 255 keeps the loop off the block's
    // checksum byte.
    for (size_t desc = 128 + 11; desc + 18 <= 128 + 127; desc += 18) {
        EXPECT_EQ(bytes(edid, desc, 5), (std::vector<uint8_t>{0, 0, 0, 0x10, 0})) << desc;
    }
}

TEST(EdidTest, SizeLimitLeavesTheEstablishedModes) {
    ZovaEdidInfo info{.max_width = 1024, .max_height = 768};
    info.serial = "12";
    auto edid = build(256, &info);
    expect_checksums(edid);
    // A pair of 0x01 bytes marks an unused standard timing, so all eight slots are empty.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(edid[38 + 2 * i], 0x01);
        EXPECT_EQ(edid[39 + 2 * i], 0x01);
    }
    EXPECT_EQ(edid[35], 0x21);
    EXPECT_EQ(edid[36], 0x08);
    EXPECT_EQ(bytes(edid, 72 + 6, 12), std::vector<uint8_t>(12, 0));
    // No video codes; the serial goes to the first descriptor of the extension.
    EXPECT_EQ(bytes(edid, 128, 5), (std::vector<uint8_t>{0x02, 0x03, 5, 0x00, 0x40}));
    EXPECT_EQ(bytes(edid, 133, 8), (std::vector<uint8_t>{0, 0, 0, 0xff, 0, '1', '2', '\n'}));
    // The next descriptor starts at 133 + 18 = 151, and its type byte shows it is an unused one.
    EXPECT_EQ(edid[151 + 3], 0x10);
}

// A detailed timing has 12 bits for the width, at most 4095, so 5120 cannot go there. The first
// slot then holds the extra timings and the other descriptors each move up by one.
TEST(EdidTest, LargeScreenUsesDisplayId) {
    ZovaEdidInfo info{.pref_width = 5120, .pref_height = 2160};
    auto edid = build(384, &info);
    expect_checksums(edid);
    EXPECT_EQ(edid[126], 2);
    EXPECT_EQ(bytes(edid, 54, 4), (std::vector<uint8_t>{0, 0, 0, 0xf7}));
    EXPECT_EQ(edid[72 + 3], 0xfd);
    EXPECT_EQ(edid[90 + 3], 0xfc);
    EXPECT_EQ(edid[108 + 3], 0x10);
    EXPECT_EQ(edid[128], 0x02);

    const uint8_t* did = edid.data() + 256;
    // xblank 1792, xfront 1280, xsync 153, yblank 75, yfront 10, ysync 10; clock 75000 * 6912 * 2235 / 10^7.
    uint32_t clock = 115862;
    EXPECT_EQ(bytes(edid, 256, 12), (std::vector<uint8_t>{0x70, 0x13, 23, 0x03, 0, 0x03, 0x00, 20, uint8_t(clock),
                                                          uint8_t(clock >> 8), uint8_t(clock >> 16), 0x88}));
    // Sizes are stored less one, low byte first: 5120 becomes 5119 and a blanking of 1792 becomes
    // 1791.
    auto le16 = [&](int at) { return did[at] | did[at + 1] << 8; };
    EXPECT_EQ(le16(12), 5119);
    EXPECT_EQ(le16(14), 1791);
    EXPECT_EQ(le16(16), 1279);
    EXPECT_EQ(le16(18), 152);
    EXPECT_EQ(le16(20), 2159);
    EXPECT_EQ(le16(22), 74);
    EXPECT_EQ(le16(24), 9);
    EXPECT_EQ(le16(26), 9);
    // The section has a checksum of its own beside the block's: 4 header bytes, 23 of payload and
    // the sum itself make 28, starting after the tag byte at 256.
    EXPECT_EQ(std::accumulate(did + 1, did + 29, 0u) % 256, 0u);

    // Without room for the DisplayID extension the preferred mode is described nowhere.
    ZovaEdidInfo small{.pref_width = 5120, .pref_height = 2160};
    auto edid2 = build(256, &small);
    expect_checksums(edid2);
    EXPECT_EQ(edid2[126], 1);
    EXPECT_EQ(edid2[54 + 3], 0xf7);
}

TEST(EdidTest, VendorAndSizeChoices) {
    struct Case {
        const char* vendor;
        const char* expect;
    } cases[] = {{"AB", "ZVA"}, {"ABCD", "ZVA"}, {"", "ZVA"}, {"RHT", "RHT"}};
    for (const Case& c : cases) {
        ZovaEdidInfo info;
        info.vendor = c.vendor;
        auto edid = build(128, &info);
        EXPECT_EQ(*info.vendor, c.expect);
        // For "RHT" the letters are 18, 8 and 20, which pack to 0x4914, high byte first.
        EXPECT_EQ(edid[8] << 8 | edid[9],
                  ((c.expect[0] & 0x1f) << 10) | ((c.expect[1] & 0x1f) << 5) | (c.expect[2] & 0x1f));
    }

    ZovaEdidInfo sized{.width_mm = 600, .height_mm = 340};
    auto edid = build(128, &sized);
    EXPECT_EQ(edid[21], 60);
    EXPECT_EQ(edid[22], 34);
    EXPECT_EQ(edid[54 + 12], 600 & 0xff);
    // The upper four bits of both sizes share a byte: 600 is 0x258 and 340 is 0x154, giving 0x21.
    EXPECT_EQ(edid[54 + 14], ((600 & 0xf00) >> 4) | ((340 & 0xf00) >> 8));
    // 1280 x 25.4 / 100 is 325.12, cut to 325; 1920 at 96 dpi is exactly 508.
    EXPECT_EQ(edid_mm_from_dpi(1280, 100), 325u);
    EXPECT_EQ(edid_mm_from_dpi(1920, 96), 508u);
}

TEST(EdidTest, TextDescriptorAndLength) {
    uint8_t desc[18] = {};
    edid_descriptor_text(desc, 0xfc, "A very long monitor name");
    // Text is cut to 12 characters so that the newline still fits in the 13-byte field, which has
    // no terminating null; hence the explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(desc + 5), 13), "A very long \n");

    std::vector<uint8_t> edid(256);
    // A zeroed buffer lacks the fixed eight-byte header, so it counts as no EDID at all.
    EXPECT_EQ(zova_edid_length(edid), 0u);
    ZovaEdidInfo info;
    zova_edid_build(edid, &info);
    EXPECT_EQ(zova_edid_length(edid), 256u);
    // One changed header byte is enough for the length to drop to 0, although the extension count
    // is intact.
    edid[1] = 0xfe;
    EXPECT_EQ(zova_edid_length(edid), 0u);
}

TEST(EdidTest, RegionReadsTheBlobAndIgnoresWrites) {
    BigLockGuard lock;
    ZovaEdidInfo info;
    auto edid = build(256, &info);
    MemoryRegion region;
    zova_edid_region_init(&region, nullptr, edid.data(), 0x100);
    EXPECT_EQ(region.name, "edid");
    uint64_t value = 0;
    EXPECT_EQ(memory_region_io_read(&region, 0, &value, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    // The first four bytes are 00 ff ff ff, read as a little-endian word.
    EXPECT_EQ(value, 0xffffff00u);
    // The write reports success yet changes nothing: the read below still finds the vendor bytes.
    EXPECT_EQ(memory_region_io_write(&region, 8, 0, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(memory_region_io_read(&region, 8, &value, MO_16, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(value, uint64_t(edid[8] | edid[9] << 8));
    // An eight-byte access is refused, unlike the two- and four-byte ones above.
    EXPECT_NE(memory_region_io_read(&region, 0, &value, MO_64, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    object_unparent(&region);  // the region is a child of "/machine/unattached" until then
}

}  // namespace
}  // namespace zova
