// The KORALT AP system timer: its load and control words and the milliseconds of virtual time it counts.

#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class KoraltApsysTest : public SocTimerTest {
protected:
    KoraltApsysTest() { create("koralt.timer-apsys"); }
};

// Every word of the first 64 bytes, the clock moving on 3 ms at each read.
TEST_F(KoraltApsysTest, EveryRegister) {
    const std::string text = register_sweep_transcript({
        .size = 0x40,
        .read =
            [this](hwaddr offset, unsigned size) {
                timer_test_now += 3'000'000;
                return uint64_t(read(offset, size));
            },
        .write = [this](hwaddr offset, uint64_t value, unsigned size) { write(offset, uint32_t(value), size); },
        .reset = [this] { device_cold_reset(dev); },
    });
    EXPECT_EQ(register_sweep_digest(text), 0xd05e9c838457a2eaull);
}

}  // namespace
}  // namespace zova
