// The i.MX2 watchdog: the timeout in half seconds, the service sequence, the software reset, the write-once
// bits, the pre-timeout interrupt and saved state.

#include "machine/device/properties.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr WCR = 0x0, WSR = 0x2, WRSR = 0x4, WICR = 0x6, WMCR = 0x8;
constexpr uint16_t WDZST = 1, WDBG = 2, WDE = 4, WDT = 8, SRS = 0x10, WDA = 0x20;
constexpr uint16_t WIE = 0x8000, WTIS = 0x4000;
constexpr int64_t HALF_SECOND = 500'000'000;

class Imx2WdtTest : public SocTimerTest {
protected:
    Imx2WdtTest() { zmp_watchdog_set_action(WATCHDOG_ACTION_PAUSE, nullptr); }
    ~Imx2WdtTest() override {
        zmp_watchdog_set_action(WATCHDOG_ACTION_RESET, nullptr);
        fired();
    }
    void make(bool pretimeout) {
        create("imx2.wdt", 1, [&](SysBusDevice* d) { zdev_prop_set_bit(d, "pretimeout-support", pretimeout); });
    }
    uint16_t rd(hwaddr offset) { return uint16_t(read(offset, 2)); }
    void wr(hwaddr offset, uint16_t value) { write(offset, value, 2); }
    /// Whether the watchdog's action has been carried out since the last call.
    static bool fired() {
        RunState state;
        return vmstop_request_take(&state) && state == RUN_STATE_WATCHDOG;
    }
};

TEST_F(Imx2WdtTest, TimesOutAndTheServiceSequenceRestartsIt) {
    make(false);
    EXPECT_EQ(rd(WCR), 0x30);
    EXPECT_EQ(rd(WICR), 0x0004);
    EXPECT_EQ(rd(WMCR), 0x0001);
    wr(WCR, 0x0f00 | WDA | SRS | WDE);
    advance(15 * HALF_SECOND);
    wr(WSR, 0xaaaa);  // alone it does nothing
    advance(HALF_SECOND - 1);
    EXPECT_FALSE(fired());
    wr(WSR, 0x5555);
    wr(WSR, 0xaaaa);
    EXPECT_EQ(rd(WSR), 0xaaaa);
    advance(16 * HALF_SECOND - 1);
    EXPECT_FALSE(fired());
    advance(1);
    EXPECT_TRUE(fired());
    EXPECT_EQ(rd(WRSR), 0x2);  // TOUT
    wr(WRSR, 0);
    EXPECT_EQ(rd(WRSR), 0x2);
}

TEST_F(Imx2WdtTest, SoftwareResetActsAtOnce) {
    make(false);
    wr(WCR, 0);
    EXPECT_TRUE(fired());
    EXPECT_EQ(rd(WRSR), 0x1);  // SFTW
    EXPECT_EQ(rd(WCR), SRS);
    // WT 0 with the watchdog enabled acts at once too.
    wr(WCR, WDA | SRS | WDE);
    EXPECT_TRUE(fired());
}

TEST_F(Imx2WdtTest, WriteOnceBits) {
    make(false);
    wr(WCR, 0x0100 | WDA | SRS | WDE | WDT | WDBG | WDZST | 0x80);
    wr(WCR, 0x0100 | WDA | SRS);
    EXPECT_EQ(rd(WCR), 0x0100 | WDA | SRS | WDE | WDT | WDBG | WDZST | 0x80);
    EXPECT_FALSE(fired());
    advance(2 * HALF_SECOND);
    EXPECT_TRUE(fired());  // still enabled
    wr(WMCR, 0xffff);
    EXPECT_EQ(rd(WMCR), 1);
    // A device reset opens the locks again.
    device_cold_reset(dev);
    wr(WCR, 0x0100 | WDA | SRS | WDBG);
    wr(WCR, 0x0100 | WDA | SRS);
    EXPECT_EQ(rd(WCR), 0x0100 | WDA | SRS | WDBG);
}

TEST_F(Imx2WdtTest, PretimeoutInterruptComesBeforeTheTimeout) {
    make(true);
    wr(WICR, WIE | 4);
    wr(WCR, 0x0f00 | WDA | SRS | WDE);
    advance(12 * HALF_SECOND - 1);
    EXPECT_EQ(levels[0], 0);
    advance(1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(rd(WICR), WIE | WTIS | 4);
    wr(WICR, WTIS);  // locked: only WTIS is taken
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(rd(WICR), WIE | 4);
    advance(4 * HALF_SECOND);
    EXPECT_TRUE(fired());
}

TEST_F(Imx2WdtTest, WithoutPretimeoutSupportWicrIsFixed) {
    make(false);
    wr(WICR, WIE | 4);
    EXPECT_EQ(rd(WICR), 0x0004);
    // Its saved state has the same shape as with the support.
    wr(WCR, 0x0900 | WDA | SRS | WDE);
    advance(4 * HALF_SECOND);
    save_reset_load();
    EXPECT_EQ(rd(WCR), 0x0900 | WDA | SRS | WDE);
    advance(6 * HALF_SECOND - 1);
    EXPECT_FALSE(fired());
    advance(1);
    EXPECT_TRUE(fired());

    // One shape: a watchdog with the support takes the same state.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);  // the end of the subsections
    drop_device();
    make(true);
    EXPECT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);
    EXPECT_EQ(rd(WCR), 0x0900 | WDA | SRS | WDE);
}

TEST_F(Imx2WdtTest, SavedStateKeepsTheCountdownAndLocks) {
    make(true);
    wr(WICR, WIE | 2);
    wr(WCR, 0x0900 | WDA | SRS | WDE);
    advance(4 * HALF_SECOND);
    save_reset_load();
    EXPECT_EQ(rd(WCR), 0x0900 | WDA | SRS | WDE);
    advance(4 * HALF_SECOND);
    EXPECT_EQ(levels[0], 1);
    advance(2 * HALF_SECOND - 1);
    EXPECT_FALSE(fired());
    advance(1);
    EXPECT_TRUE(fired());
}

}  // namespace
}  // namespace zova
