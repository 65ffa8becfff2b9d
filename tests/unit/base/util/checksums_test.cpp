// The checksums against their standard check values, UUID texts, and the guest's random numbers.

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <thread>

#include "base/util/crc.h"
#include "base/util/error.h"
#include "base/util/random.h"
#include "base/util/uuid.h"

namespace zova {
namespace {

// Checks checksum functions against known results for this text, UUID parsing and formatting, and
// the seeded random numbers a guest gets. The random test reseeds the generator and draws the same
// sequence twice, part of it on a second thread.
constexpr std::string_view CHECK_TEXT = "123456789";

// The span only points into the text, which must outlive it.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(ChecksumTest, StandardCheckValues) {
    EXPECT_EQ(crc32c_update(0xffffffff, bytes_of(CHECK_TEXT)), 0xe3069283u);
    // A running value continues when the caller inverts the result again.
    const uint32_t half = ~crc32c_update(0xffffffff, bytes_of(CHECK_TEXT.substr(0, 4)));
    // crc32c_update returns its result inverted, so `half` undoes that before the remaining five
    // bytes go in.
    EXPECT_EQ(crc32c_update(half, bytes_of(CHECK_TEXT.substr(4))), 0xe3069283u);
    EXPECT_EQ(crc_ccitt_update(0xffff, bytes_of(CHECK_TEXT)), 0x29b1u);
    EXPECT_EQ(crc_ccitt_update(0, bytes_of(CHECK_TEXT)), 0x31c3u);
    EXPECT_EQ(crc_ccitt_reflected_update(0, bytes_of(CHECK_TEXT)), 0x2189u);
}

TEST(UuidTest, TextFormsAndFieldOrder) {
    ZovaUUID uuid{};
    ASSERT_EQ(zova_uuid_from_text("00112233-4455-6677-8899-AABBCCDDEEFF", &uuid), 0);
    EXPECT_EQ(zova_uuid_format(uuid), "00112233-4455-6677-8899-aabbccddeeff");
    // The swap reverses the bytes within the first three fields, 4, 2 and 2 bytes long, and leaves
    // the last eight alone.
    EXPECT_EQ(zova_uuid_format(zova_uuid_swap_fields(uuid)), "33221100-5544-7766-8899-aabbccddeeff");
    // In turn: a digit too many, a hyphen out of place at the right length, a digit too few, and a
    // character that is not hexadecimal.
    for (const char* bad : {"00112233-4455-6677-8899-aabbccddeeff0", "001122334-455-6677-8899-aabbccddeeff",
                            "00112233-4455-6677-8899-aabbccddeef", "0011223g-4455-6677-8899-aabbccddeeff"}) {
        EXPECT_EQ(zova_uuid_from_text(bad, &uuid), -1) << bad;
    }
    const std::string text = zova_uuid_format(zova_uuid_random());
    // Position 14 holds the version digit; position 19 starts with the variant bits 10, which
    // leaves 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
}

TEST(GuestRandomTest, ASeedRepeatsTheNumbersOnEveryThread) {
    Error* err = nullptr;
    EXPECT_EQ(zova_guest_random_seed_main("12x", &err), -1);
    ASSERT_TRUE(err);
    EXPECT_STREQ(err->message.c_str(), "Invalid seed number: 12x");
    error_destroy(err);

    const auto draw = [] {
        std::array<uint8_t, 11> bytes{};
        zova_guest_random_bytes_fatal(bytes);
        // Drawn on the calling thread, so the new thread's numbers follow from the main seed.
        const uint64_t seed = zova_guest_random_thread_seed_draw();
        std::array<uint8_t, 7> on_thread{};
        std::thread([&] {
            zova_guest_random_seed_thread_part2(seed);
            zova_guest_random_bytes_fatal(on_thread);
        }).join();
        return std::pair(bytes, on_thread);
    };
    // 0x2a is 42, so both spellings must restart the same sequence.
    ASSERT_EQ(zova_guest_random_seed_main("0x2a", nullptr), 0);
    const auto first = draw();
    ASSERT_EQ(zova_guest_random_seed_main("42", nullptr), 0);
    EXPECT_EQ(draw(), first);
}

}  // namespace
}  // namespace zova
