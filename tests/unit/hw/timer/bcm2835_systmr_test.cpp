// The BCM2835 system timer: the microsecond counter, compare channels with their wrap-around, acknowledgement,
// bad offsets, and saved state that leaves the channels unarmed.

#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr CS = 0x00, CLO = 0x04, CHI = 0x08;
constexpr hwaddr compare(int i) { return 0x0c + 4 * hwaddr(i); }

class Bcm2835SystmrTest : public SocTimerTest {
protected:
    Bcm2835SystmrTest() { create("bcm2835-sys-timer", 4); }
    uint64_t counter() { return uint64_t(read(CHI)) << 32 | read(CLO); }
};

// Words and bytes at every offset, traced, with time moving before each read and the lines after it; the digests
// were taken from the timer before its registers became a map.
TEST_F(Bcm2835SystmrTest, EveryOffset) {
    for (const auto& [access, expected] : {std::pair{4u, 0x8df18de2839a7276u}, std::pair{1u, 0xf0b6f76c3e94cfefu}}) {
        std::string text = register_sweep_transcript({
            .size = 0x40,
            .step = access,
            .access = access,
            .read =
                [this](hwaddr offset, unsigned size) {
                    advance(7000);
                    return read(offset, size);
                },
            .write = [this](hwaddr offset, uint32_t value, unsigned size) { write(offset, value, size); },
            .reset = [this] { device_cold_reset(dev); },
            .traces = {"bcm2835_systmr_*"},
        });
        for (int level : levels) {
            text += std::to_string(level);
        }
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

TEST_F(Bcm2835SystmrTest, CounterIsTheVirtualClockInMicroseconds) {
    EXPECT_EQ(counter(), uint64_t(START / 1000));
    advance(1'000'000'000);
    EXPECT_EQ(counter(), uint64_t(START / 1000) + 1'000'000);
    timer_test_now = (int64_t(5) << 32) * 1000 + 999;
    EXPECT_EQ(read(CHI), 5u);
    EXPECT_EQ(read(CLO), 0u);
}

TEST_F(Bcm2835SystmrTest, CompareFiresItsOwnLineUntilAcknowledged) {
    write(compare(1), read(CLO) + 1000);
    EXPECT_EQ(read(compare(1)), uint32_t(START / 1000 + 1000));
    advance(999'999);
    EXPECT_EQ(levels[1], 0);
    advance(1);
    EXPECT_EQ(read(CS), 2u);
    EXPECT_EQ(levels, (std::vector<int>{0, 1, 0, 0}));
    advance(10'000'000);  // not re-armed
    write(CS, 2);
    EXPECT_EQ(read(CS), 0u);
    EXPECT_EQ(levels[1], 0);
}

TEST_F(Bcm2835SystmrTest, CompareAtTheCounterFiresAtOnceAndJustBelowAlmostNever) {
    write(compare(0), read(CLO));
    write(compare(2), read(CLO) - 1);
    zova_clock_run_all_expired();
    EXPECT_EQ(read(CS), 1u);
    advance(int64_t(0xfffffffe) * 1000);
    EXPECT_EQ(read(CS), 1u);
    advance(1000);
    EXPECT_EQ(read(CS), 5u);
    // A write of all four bits lowers every line, raised or not.
    write(CS, 0xf);
    EXPECT_EQ(levels, (std::vector<int>{0, 0, 0, 0}));
}

// A reset drops the lines and disarms the channels: one armed before it matched after it, with the compare
// registers cleared.
TEST_F(Bcm2835SystmrTest, AResetDisarmsTheChannelsAndDropsTheLines) {
    write(compare(0), read(CLO));
    write(compare(3), read(CLO) + 1000);
    zova_clock_run_all_expired();
    EXPECT_EQ(levels, (std::vector<int>{1, 0, 0, 0}));
    device_cold_reset(dev);
    EXPECT_EQ(levels, (std::vector<int>{0, 0, 0, 0}));
    advance(2'000'000);
    EXPECT_EQ(read(CS), 0u);
    EXPECT_EQ(levels, (std::vector<int>{0, 0, 0, 0}));
    // A compare written after the reset matches as before.
    write(compare(3), read(CLO) + 1000);
    advance(1'000'000);
    EXPECT_EQ(read(CS), 8u);
    EXPECT_EQ(levels, (std::vector<int>{0, 0, 0, 1}));
}

TEST_F(Bcm2835SystmrTest, BadAndReadOnlyOffsetsAreLogged) {
    log.start(LOGMASK_GUEST_ERRORS);
    write(CLO, 1);
    write(CHI, 1);
    EXPECT_EQ(read(0x1c), 0u);
    write(0x1c, 1);
    EXPECT_EQ(read(0x02, 1), 0u);
    write(compare(3), 0x1234);
    EXPECT_EQ(read(0x19, 1), 0x1234u);  // inside compare 3
    EXPECT_EQ(log.take(), "bcm2835_systmr_write: read-only ofs 0x4\n"
                          "bcm2835_systmr_write: read-only ofs 0x8\n"
                          "bcm2835_systmr_read: bad offset 0x1c\n"
                          "bcm2835_systmr_write: bad offset 0x1c\n"
                          "bcm2835_systmr_read: bad offset 0x2\n");
}

TEST_F(Bcm2835SystmrTest, SavedStateCarriesRegistersAndChannelsStillToMatch) {
    write(compare(3), read(CLO) + 50);
    advance(50'000);
    write(compare(0), read(CLO) + 10);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    EXPECT_STREQ(vmsd->name, "bcm2835_sys_timer");
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    object_unparent(dev);
    rcu_drain_callbacks();
    create("bcm2835-sys-timer", 4);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
    EXPECT_EQ(read(CS), 8u);
    EXPECT_EQ(read(compare(0)), uint32_t(START / 1000 + 60));
    // Channel 0 had not matched yet: it does so at its compare value.
    advance(9'000);
    EXPECT_EQ(read(CS), 8u);
    advance(1'000);
    EXPECT_EQ(read(CS), 9u);
    EXPECT_EQ(levels[0], 1);
}

}  // namespace
}  // namespace zova
