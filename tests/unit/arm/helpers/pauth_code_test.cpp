// The pointer authentication code functions.

#include <gtest/gtest.h>

#include <string>

#include "arm/cpu/cpu.h"
#include "arm/helpers/pauth.h"
#include "arm/helpers/pauth_code.h"
#include "arm/sysregs/fields.h"
#include "base/zom/object.h"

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

/// The helpers at EL1 of an unrealized CPU without EL2 or EL3, so that nothing traps.
class PauthTest : public ::testing::Test {
protected:
    ~PauthTest() override { object_unref(cpu_); }

    void SetUp() override {
        cpu_ = static_cast<ARMCPU*>(object_new(std::string("max-arm-cpu")));
        env_ = &cpu_->env;
        env_->features |= arm_feature_bit(ARM_FEATURE_AARCH64);
        env_->features &= ~(arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3));
        env_->aarch64 = true;
        env_->pstate = 1 << 2;  // EL1
        env_->sysregs.sctlr_el[1] = SCTLR_ENIA | SCTLR_ENIB | SCTLR_ENDA | SCTLR_ENDB;
        // 48-bit ranges, TBI for both.
        env_->sysregs.tcr_el[1] = 16 | 16u << 16 | uint64_t{3} << 37;
        env_->keys.apia = {0x0123456789abcdef, 0xfedcba9876543210};
        env_->keys.apib = {0x1111222233334444, 0x5555666677778888};
        env_->keys.apda = {0x0f0f0f0f0f0f0f0f, 0xf0f0f0f0f0f0f0f0};
    }

    ARMCPU* cpu_ = nullptr;
    ARMCPUState* env_ = nullptr;
};

TEST_F(PauthTest, SignedPointersAuthenticateAndBadOnesAreMarked) {
    constexpr uint64_t ptr = 0x00007fff12345678;
    constexpr uint64_t modifier = 0x42;

    const uint64_t signed_ptr = helper_pacia(env_, ptr, modifier);
    EXPECT_NE(signed_ptr, ptr);
    EXPECT_EQ(signed_ptr & 0xff0000ffffffffff, ptr & 0xff0000ffffffffff) << "only bits 54:48 hold the code";
    EXPECT_EQ(helper_autia(env_, signed_ptr, modifier), ptr);
    EXPECT_EQ(helper_xpaci(env_, signed_ptr), ptr);

    // A wrong modifier or key leaves an error code in bits 54:53: 0b01 for an A key, 0b10 for a B key.
    EXPECT_EQ(helper_autia(env_, signed_ptr, modifier + 1), ptr | uint64_t{1} << 53);
    const uint64_t signed_b = helper_pacib(env_, ptr, modifier);
    EXPECT_EQ(helper_autib(env_, signed_b ^ uint64_t{1} << 50, modifier), ptr | uint64_t{2} << 53);

    // The top byte is not part of the code with TBI, and survives both ways.
    const uint64_t tagged = ptr | uint64_t{0x5a} << 56;
    EXPECT_EQ(helper_autda(env_, helper_pacda(env_, tagged, modifier), modifier), tagged);

    // An upper-range pointer keeps bit 55 and authenticates too.
    constexpr uint64_t kernel = 0xffff800012345678;
    EXPECT_EQ(helper_autia(env_, helper_pacia(env_, kernel, modifier), modifier), kernel);
}

TEST_F(PauthTest, NonCanonicalPointersNeverAuthenticate) {
    // Bits 54:48 not all equal: the code gets a flipped bit, so authentication fails.
    constexpr uint64_t bad = 0x0001000012345678;
    const uint64_t signed_ptr = helper_pacia(env_, bad, 0);
    EXPECT_NE(helper_autia(env_, signed_ptr, 0) & (uint64_t{3} << 53), 0u);
}

TEST_F(PauthTest, DisabledKeysPassPointersThrough) {
    env_->sysregs.sctlr_el[1] = 0;
    constexpr uint64_t ptr = 0x00007fff12345678;
    EXPECT_EQ(helper_pacia(env_, ptr, 1), ptr);
    EXPECT_EQ(helper_autia(env_, ptr | uint64_t{0x7f} << 48, 1), ptr | uint64_t{0x7f} << 48);
    // PACGA has no enable bit, and keeps only the top half of the code.
    EXPECT_EQ(helper_pacga(env_, ptr, 1) & 0xffffffff, 0u);
}

}  // namespace
}  // namespace zova
