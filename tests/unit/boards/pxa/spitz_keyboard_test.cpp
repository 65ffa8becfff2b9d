// The Spitz keyboard: host keys queued and delivered one a tick into its matrix, a full queue, and its saved
// state in both stream versions, after which no key is held.

#include "machine/device/gpio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/support/running_machine.h"
#include "ui/input.h"

namespace zova {
namespace {

constexpr int64_t TICK = NANOSECONDS_PER_SECOND / 32;

class SpitzKeyboardTest : public SocTimerTest {
protected:
    const RunningMachine running_;
    SpitzKeyboardTest() {
        dev = sysbus_new("spitz-keyboard");
        EXPECT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        sense.assign(7, 0);
        for (int i = 0; i < 7; i++) {
            irqs.push_back(zova_allocate_irq([this](int n, int l) { sense[size_t(n)] = l; }, i));
            zdev_connect_gpio_out(dev, i, irqs.back());
        }
        for (int i = 0; i < 11; i++) {
            zova_set_irq(zdev_get_gpio_in(dev, i), 1);
        }
        advance(0);  // the first tick, at once
    }
    ~SpitzKeyboardTest() override { runstate_set(RUN_STATE_PAUSED); }

    void key(int code, bool down) { zova_input_key_send_number(nullptr, code, down); }
    // The rows whose sense line is up, as bits.
    unsigned rows() const {
        unsigned bits = 0;
        for (size_t i = 0; i < sense.size(); i++) {
            bits |= unsigned(sense[i] != 0) << i;
        }
        return bits;
    }

    std::vector<int> sense;
};

TEST_F(SpitzKeyboardTest, OneCodeATick) {
    key(0x1e, true);  // row 4
    key(0x10, true);  // row 2
    EXPECT_EQ(rows(), 0u);
    advance(TICK);
    EXPECT_EQ(rows(), 1u << 4);
    advance(TICK);
    EXPECT_EQ(rows(), (1u << 4) | (1u << 2));
    // A strobe lowered hides the keys of its column: both are in column 1.
    zova_set_irq(zdev_get_gpio_in(dev, 1), 0);
    EXPECT_EQ(rows(), 0u);
    zova_set_irq(zdev_get_gpio_in(dev, 1), 1);
    key(0x1e, false);
    advance(TICK);
    EXPECT_EQ(rows(), 1u << 2);
}

// With left shift held, delete is the function key and backspace: the function key goes down, the shift up, then
// backspace; letting delete go puts them back.
TEST_F(SpitzKeyboardTest, InjectedModifiers) {
    key(0x2a, true);
    advance(TICK);
    EXPECT_EQ(rows(), 1u << 4);  // shift
    key(0xd3, true);             // delete, after its prefix
    const unsigned expected[] = {1u << 4, (1u << 4) | (1u << 5), 1u << 5, (1u << 5) | 1u};
    for (unsigned want : expected) {
        advance(TICK);
        EXPECT_EQ(rows(), want);
    }
    key(0xd3, false);
    advance(8 * TICK);
    EXPECT_EQ(rows(), 1u << 4);  // shift down again, the function key and backspace up
}

// Seventeen codes: the oldest makes room, and the others arrive in order, each once.
TEST_F(SpitzKeyboardTest, FullQueueDropsTheOldest) {
    key(0x37, true);  // row 6, dropped
    key(0x02, true);  // row 0
    for (int code : {0x03, 0x05, 0x13, 0x15, 0x09, 0x0f, 0x10, 0x12, 0x11, 0x1f, 0x21, 0x1e, 0x20, 0x2e}) {
        key(code, true);  // rows 1 to 4
    }
    key(0x02, false);
    advance(TICK);
    EXPECT_EQ(rows(), 1u << 0);
    advance(14 * TICK);
    EXPECT_EQ(rows(), 0x1fu);
    advance(TICK);
    EXPECT_EQ(rows(), 0x1eu);
    advance(4 * TICK);
    EXPECT_EQ(rows(), 0x1eu);
}

TEST_F(SpitzKeyboardTest, SavedStateReleasesTheKeys) {
    key(0x1e, true);
    advance(TICK);
    ASSERT_EQ(rows(), 1u << 4);
    save_reset_load();
    EXPECT_EQ(rows(), 0u);

    // A version-0 section has five more bytes after the strobes, which are skipped.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> v0 = {0x00, 0x00, 0x00, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    ASSERT_EQ(load_bytes(v0, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    std::vector<uint8_t> v1 = {0x00, 0x00, 0x00, 0x02, 0x00};
    ASSERT_EQ(load_bytes(v1, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
    // Only strobe 1 is high now: a key of column 1 shows, one of column 0 does not.
    key(0x1e, true);
    key(0x3b, true);  // row 4, column 0
    advance(2 * TICK);
    EXPECT_EQ(rows(), 1u << 4);
    zova_set_irq(zdev_get_gpio_in(dev, 1), 0);
    EXPECT_EQ(rows(), 0u);
}

}  // namespace
}  // namespace zova
