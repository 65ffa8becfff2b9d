// The pointer authentication code functions.

#include <gtest/gtest.h>

#include "arm/helpers/pauth_code.h"

namespace zova {
namespace {

// The published test vector of the architected function.
TEST(PauthCode, ArchitectedMeetsPublishedVector) {
    constexpr uint64_t data = 0xfb623599da6e8127;
    constexpr uint64_t modifier = 0x477d469dec0b8762;
    constexpr uint64_t key0 = 0x84be85ce9804e94b;
    constexpr uint64_t key1 = 0xec2802d4e0a488e9;
    EXPECT_EQ(pauth_computepac_architected(data, modifier, key0, key1), 0xc003b93999b33765);
}

TEST(PauthCode, ImplementationDefinedIsFixedAndUsesEveryInput) {
    constexpr uint64_t in[4] = {0x0000ffff12345678, 0x1122334455667788, 0x0123456789abcdef, 0xfedcba9876543210};
    const uint64_t code = pauth_computepac_impdef(in[0], in[1], in[2], in[3]);
    EXPECT_EQ(code, pauth_computepac_impdef(in[0], in[1], in[2], in[3]));

    // Flipping one bit of any input changes the code.
    for (int word = 0; word < 4; word++) {
        for (int bit : {0, 31, 63}) {
            uint64_t changed[4] = {in[0], in[1], in[2], in[3]};
            changed[word] ^= uint64_t{1} << bit;
            EXPECT_NE(pauth_computepac_impdef(changed[0], changed[1], changed[2], changed[3]), code)
                << "word " << word << " bit " << bit;
        }
    }
}

}  // namespace
}  // namespace zova
