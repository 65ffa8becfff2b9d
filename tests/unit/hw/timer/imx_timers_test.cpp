// The i.MX EPIT and GPT on an i.MX6 clock control module: clock sources and prescalers, compare events before and
// after a wrap, software resets, free-run and restart modes, rollover, the refusals and saved state.

#include "hw/timer/imx_epit.h"
#include "hw/timer/imx_gpt.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

// The i.MX6 CCM after reset: ipg and ipg-high 66 MHz, the reference 24 MHz, 32 kHz.
// One tick of the 24 MHz reference divided by 24: 1 us.
constexpr int64_t US = 1000;

class ImxTimerTest : public SocTimerTest {
protected:
    ImxTimerTest() {
        ccm = static_cast<IMXCCMState*>(static_cast<Object*>(sysbus_new("imx6.ccm")));
        EXPECT_TRUE(sysbus_realize(ccm, &error_abort));
        device_cold_reset(ccm);
    }
    ~ImxTimerTest() override {
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
        object_unparent(ccm);
        object_unref(ccm);
    }
    void make(const char* type) {
        create(type, 1, [this](SysBusDevice* d) {
            if (auto* gpt = object_dynamic_cast(d, TYPE_IMX25_GPT)) {
                static_cast<IMXGPT*>(gpt)->ccm = ccm;
            } else {
                static_cast<ImxEpit*>(static_cast<Object*>(d))->ccm = ccm;
            }
        });
    }
    /// The digest of a sweep of the register window, with time moving before each read.
    uint64_t sweep_digest(unsigned access) {
        return register_sweep_digest(register_sweep_transcript({
            .size = 0x40,
            .step = access,
            .access = access,
            .read =
                [this](hwaddr offset, unsigned size) {
                    advance(3 * US);
                    return read(offset, size);
                },
            .write = [this](hwaddr offset, uint32_t value, unsigned size) { write(offset, value, size); },
            .reset = [this] { device_cold_reset(dev); },
        }));
    }
    IMXCCMState* ccm = nullptr;
};

constexpr hwaddr EPIT_CR = 0x00, EPIT_SR = 0x04, EPIT_LR = 0x08, EPIT_CMP = 0x0c, EPIT_CNT = 0x10;
constexpr uint32_t EN = 1, ENMOD = 2, OCIEN = 4, RLD = 8, SWR = 1u << 16, IOVW = 1u << 17;
constexpr uint32_t clksrc(uint32_t n) { return n << 24; }
constexpr uint32_t prescale(uint32_t n) { return n << 4; }

TEST_F(ImxTimerTest, EpitCompareAndReload) {
    make("imx.epit");
    EXPECT_EQ(read(EPIT_LR), 0xffffffffu);
    // Clock source 0 has no clock: enabling does nothing.
    write(EPIT_CR, EN | ENMOD | RLD);
    advance(1000 * US);
    EXPECT_EQ(read(EPIT_CNT), 0xffffffffu);
    EXPECT_EQ(read(EPIT_CR), EN | ENMOD | RLD);
    write(EPIT_CR, 0);

    // The 32 kHz clock, period 30.5 us, load 100, compare 40: the first match after 60 ticks.
    write(EPIT_LR, 100);
    write(EPIT_CMP, 40);
    write(EPIT_CR, EN | ENMOD | RLD | OCIEN | clksrc(3));
    EXPECT_GE(read(EPIT_CNT), 99u);
    const int64_t tick = 1'000'000'000 / 32768 + 1;
    advance(59 * tick);
    EXPECT_EQ(levels[0], 0);
    advance(2 * tick);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(EPIT_SR), 1u);
    // Writing 0 leaves the status; writing 1 clears it and the line.
    write(EPIT_SR, 0);
    EXPECT_EQ(levels[0], 1);
    write(EPIT_SR, 1);
    EXPECT_EQ(levels[0], 0);
    // The next match comes one load period later.
    advance(100 * tick);
    EXPECT_EQ(levels[0], 1);
    write(EPIT_SR, 1);

    // A compare above the current count fires after the wrap through the load value: 90 ticks on.
    const uint32_t count = read(EPIT_CNT);
    write(EPIT_CMP, count + 10);
    advance(45 * tick);
    save_reset_load();
    advance(44 * tick);
    EXPECT_EQ(levels[0], 0);
    advance(2 * tick);
    EXPECT_EQ(levels[0], 1);

    // A software reset keeps EN; the counter restarts from the top.
    write(EPIT_CR, EN | SWR | clksrc(3));
    EXPECT_EQ(read(EPIT_CR) & EN, EN);
    EXPECT_EQ(read(EPIT_SR), 0u);
    EXPECT_GT(read(EPIT_CNT), 0xfffffff0u);
    // IOVW: a load write sets the count at once.
    write(EPIT_CR, EN | IOVW | prescale(23) | clksrc(3));
    write(EPIT_LR, 500);
    EXPECT_EQ(read(EPIT_CNT), 500u);

    log.start(LOGMASK_GUEST_ERRORS);
    write(EPIT_CNT, 1);
    EXPECT_EQ(read(0x14), 0u);
    EXPECT_EQ(log.take(), "[imx.epit]imx_epit_write: Bad register at offset 0x10\n"
                          "[imx.epit]imx_epit_read: Bad register at offset 0x14\n");
}

constexpr hwaddr CR = 0x00, PR = 0x04, SR = 0x08, IR = 0x0c, OCR1 = 0x10, OCR2 = 0x14, CNT = 0x24;
constexpr uint32_t FRR = 1u << 9, GPT_SWR = 1u << 15;
constexpr uint32_t gpt_clksrc(uint32_t n) { return n << 6; }

// Words and bytes at every offset of the register window, with the timer running; the digests were taken from the
// timer before its registers became a map.
TEST_F(ImxTimerTest, EpitEveryOffset) {
    make("imx.epit");
    write(EPIT_LR, 1000);
    write(EPIT_CMP, 400);
    write(EPIT_CR, EN | ENMOD | OCIEN | RLD | clksrc(3) | prescale(23));
    advance(250 * US);
    for (const auto& [access, expected] : {std::pair{4u, 0x09a23cf38a555a00u}, std::pair{1u, 0x04aa5dc09ac55fbcu}}) {
        const uint64_t digest = sweep_digest(access);
        EXPECT_EQ(digest, expected) << access;
        EXPECT_EQ(levels[0], 0);
    }
}

TEST_F(ImxTimerTest, GptRestartFreeRunAndRollover) {
    make("imx6.gpt");
    EXPECT_EQ(read(CNT), 0u);
    EXPECT_EQ(read(OCR1), 0xffffffffu);
    // The 24 MHz reference (source 7) divided by 24: one count a microsecond.
    write(PR, 23);
    write(IR, 1);
    write(OCR1, 1000);
    write(CR, EN | ENMOD | gpt_clksrc(7));
    advance(999 * US);
    EXPECT_EQ(read(CNT), 999u);
    EXPECT_EQ(levels[0], 0);
    advance(1 * US);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(SR), 1u);
    // Restart mode: the counter starts over at the compare.
    advance(10 * US);
    EXPECT_EQ(read(CNT), 10u);
    write(SR, 1);
    EXPECT_EQ(levels[0], 0);
    advance(990 * US);
    EXPECT_EQ(read(SR), 1u);
    write(SR, 1);

    // A second compare below the counter waits for the next round.
    advance(500 * US);
    write(IR, 3);
    write(OCR2, 200);
    advance(500 * US);
    EXPECT_EQ(read(SR), 1u);
    write(SR, 3);
    advance(200 * US);
    EXPECT_EQ(read(SR), 2u);
    write(SR, 3);

    // Writing the first compare in restart mode restarts the counter.
    advance(100 * US);
    write(OCR1, 5000);
    EXPECT_EQ(read(CNT), 0u);

    // Free run with the rollover enabled: the counter passes the compare and wraps at the top.
    write(CR, EN | FRR | gpt_clksrc(7));
    write(IR, 0x20);
    write(PR, 0);  // 24 MHz
    save_reset_load();
    const uint32_t count = read(CNT);
    const int64_t to_top = int64_t((0x100000000ull - count) * 1'000'000'000ull / 24'000'000);
    advance(to_top - 1000);
    EXPECT_EQ(read(SR), 0u);
    advance(2000);
    EXPECT_EQ(read(SR), 0x20u);
    EXPECT_LT(read(CNT), 100u);
    EXPECT_EQ(levels[0], 1);

    // A soft reset keeps the low control bits and resets the rest.
    write(CR, GPT_SWR | FRR | 0x1ff);
    EXPECT_EQ(read(CR), 0x1ebu);
    EXPECT_EQ(read(IR), 0u);
    EXPECT_EQ(read(OCR1), 0xffffffffu);
    EXPECT_EQ(read(PR), 0u);

    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    EXPECT_EQ(read(0x1c), 0u);
    write(0x1c, 1);
    EXPECT_EQ(read(0x28), 0u);
    EXPECT_EQ(log.take(), "[imx25.gpt]imx_gpt_read: icr1 feature is not implemented\n"
                          "[imx25.gpt]imx_gpt_write: Bad register at offset 0x1c\n"
                          "[imx25.gpt]imx_gpt_read: Bad register at offset 0x28\n");
}

// Words and bytes at every offset of the register window, with time moving between the passes; the digests were
// taken from the timer before its registers became a map.
TEST_F(ImxTimerTest, GptResetLowersTheLine) {
    make("imx6.gpt");
    write(PR, 23);
    write(IR, 1);
    write(OCR1, 1000);
    write(CR, EN | ENMOD | gpt_clksrc(7));
    advance(1000 * US);
    ASSERT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(ImxTimerTest, EpitResetLowersTheLine) {
    make("imx.epit");
    write(EPIT_LR, 100);
    write(EPIT_CMP, 99);
    write(EPIT_CR, EN | ENMOD | RLD | OCIEN | clksrc(3));
    advance(1000 * US);
    ASSERT_EQ(levels[0], 1);
    device_cold_reset(dev);  // the enable is kept, the status is not
    EXPECT_EQ(read(EPIT_SR), 0u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(ImxTimerTest, GptEveryOffset) {
    struct Variant {
        const char* type;
        uint64_t words, bytes;
    };
    for (const Variant& v : {Variant{"imx25.gpt", 0x414504c30a684376, 0xcb995bec98de2ec7},
                             Variant{"imx6.gpt", 0xc16552dfe0a55c38, 0x645ef9963af3f847}}) {
        SCOPED_TRACE(v.type);
        drop_device();
        make(v.type);
        write(PR, 23);
        write(OCR1, 100);
        write(IR, 7);
        write(CR, EN | gpt_clksrc(7));
        advance(250 * US);
        for (unsigned access : {4u, 1u}) {
            const uint64_t digest = sweep_digest(access);
            EXPECT_EQ(digest, access == 4 ? v.words : v.bytes) << access;
        }
    }
}

TEST_F(ImxTimerTest, GptClockTables) {
    // On the i.MX6 table source 5 is the 3 MHz divided reference; on the i.MX25 it is the 32 kHz clock.
    make("imx6.gpt");
    write(CR, EN | FRR | gpt_clksrc(5));
    advance(1'000'000);
    EXPECT_NEAR(read(CNT), 3000u, 1);
    // A source the CCM answers with 0 keeps the previous rate.
    write(CR, EN | FRR | gpt_clksrc(6));
    advance(1'000'000);
    EXPECT_NEAR(read(CNT), 6000u, 2);
    object_unparent(dev);
    rcu_drain_callbacks();
    make("imx25.gpt");
    write(CR, EN | FRR | gpt_clksrc(5));
    advance(1'000'000'000);
    EXPECT_NEAR(read(CNT), 32768u, 1);
}

// A saved prescaler past its register's twelve bits is refused: the divisor 1 + pr of one of 0xffffffff wrapped to
// 0 when the guest next changed the clock.
TEST_F(ImxTimerTest, GptLoadRefusesAPrescalerPastItsField) {
    make("imx6.gpt");
    write(PR, 23);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);  // the end of the subsections
    ASSERT_GE(saved.size(), 8u);
    ASSERT_EQ(saved[7], 23);  // the prescaler follows the control register
    auto load = [&](const std::vector<uint8_t>& bytes) {
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
    };
    for (const uint32_t pr : {0x1000u, 0xffffffffu}) {
        std::vector<uint8_t> bytes = saved;
        for (int i = 0; i < 4; ++i) {
            bytes[4 + size_t(i)] = uint8_t(pr >> (24 - 8 * i));
        }
        EXPECT_LT(load(bytes), 0) << pr;
    }
    ASSERT_EQ(load(saved), 0);
    EXPECT_EQ(read(PR), 23u);
    write(CR, EN | FRR | gpt_clksrc(7));
    advance(1000 * US);
    EXPECT_EQ(read(CNT), 1000u);
}

}  // namespace
}  // namespace zova
