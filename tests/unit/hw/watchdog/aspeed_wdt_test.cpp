// The Aspeed watchdogs: the restart magic, the 1 MHz and peripheral clocks, the control rules of each chip, the
// SCU's SDRAM reset that disarms them, the reset pulse settings, the messages and saved state.

#include "base/zom/property.h"
#include "machine/device/properties.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

// Drives the watchdogs of three chips through their registers and moves the clock up to and onto
// their deadlines. The fixture sets the watchdog action to pause, so an expiry leaves a stop
// request behind, and fired() takes that request as the sign of it. Each test calls make() before
// anything else, because it builds the SCU and then the watchdog that links to it. Registers,
// clock and an untaken request carry over from step to step within a test, so the order of the
// steps matters.
constexpr hwaddr STATUS = 0x0, RELOAD = 0x4, RESTART = 0x8, CTRL = 0xc, WIDTH = 0x18;

class AspeedWdtTest : public SocTimerTest {
protected:
    AspeedWdtTest() { zmp_watchdog_set_action(WATCHDOG_ACTION_PAUSE, nullptr); }
    ~AspeedWdtTest() override {
        zmp_watchdog_set_action(WATCHDOG_ACTION_RESET, nullptr);
        fired();
        if (scu) {
            object_unparent(scu);
        }
    }
    // The child property keeps the SCU alive once sysbus_realize_and_unref() drops the creation
    // reference; object_unparent() later ends that hold.
    void make(const char* chip, uint32_t revision) {
        scu = sysbus_new((std::string("aspeed.scu-") + chip).c_str());
        zdev_prop_set_uint32(scu, "silicon-rev", revision);
        zdev_prop_set_uint32(scu, "hw-prot-key", 0x7410d2b6);
        object_property_add_child(object_get_root(), "test-scu", scu);
        ASSERT_TRUE(sysbus_realize_and_unref(scu, &error_abort));
        device_cold_reset(scu);
        create((std::string("aspeed.wdt-") + chip).c_str(), 0,
               [&](SysBusDevice* d) { object_property_set_link(d, "scu", scu, &error_abort); });
    }
    // Consumes the request, so a second call gives false until another expiry. A stop request for
    // a different state is taken as well, but gives false.
    static bool fired() {
        RunState state;
        return vmstop_request_take(&state) && state == RUN_STATE_WATCHDOG;
    }
    void scu_write(hwaddr offset, uint32_t value) {
        memory_region_io_write(sysbus_mmio_get_region(scu, 0), offset, value, size_memop(4), MEMTXATTRS_UNSPECIFIED);
    }
    SysBusDevice* scu = nullptr;
};

// Every word of each chip's watchdog, traced, with a restart by the magic between; the digests were taken from the
// watchdog before its registers became a map.
TEST_F(AspeedWdtTest, EveryRegisterOfEachChip) {
    struct Chip {
        const char* name;
        uint32_t revision;
        uint64_t digest;
    };
    for (const Chip& chip :
         {Chip{"ast2400", 0x02010303, 0x054f8bd83b15fa0c}, Chip{"ast2500", 0x04010303, 0x84a083a44f644d22},
          Chip{"ast2600", 0x05030303, 0xc9d4d2faa7a3466a}}) {
        SCOPED_TRACE(chip.name);
        // The watchdog goes before the SCU it links to, and scu becomes null so that the
        // destructor does not unparent it again.
        if (scu) {
            drop_device();
            object_unparent(std::exchange(scu, nullptr));
        }
        make(chip.name, chip.revision);
        const auto sweep = [this] {
            return register_sweep_transcript({
                .size = 0x20,
                .region = mr,
                .reset = [this] { device_cold_reset(dev); },
                .traces = {"aspeed_wdt_*"},
            });
        };
        std::string text = sweep();
        write(RELOAD, 0x1234);
        write(RESTART, 0x4755);
        write(CTRL, 0x1);
        text += sweep();
        EXPECT_EQ(register_sweep_digest(text), chip.digest);
        fired();
    }
}

TEST_F(AspeedWdtTest, Ast2500CountsAtOneMegahertz) {
    make("ast2500", 0x04010303);
    EXPECT_EQ(read(STATUS), 0x014fb180u);
    EXPECT_EQ(read(CTRL), 0x10u);
    // Bits 8 to 11 are dropped, and bit 4 reads as one even after a zero is written to it.
    write(CTRL, 0xf00);
    EXPECT_EQ(read(CTRL), 0x10u);
    write(RELOAD, 1000);
    write(RESTART, 0x12344755);  // the high half does not matter
    EXPECT_EQ(read(STATUS), 1000u);
    write(RESTART, 0x4756);
    write(CTRL, 0x1);
    // 1000 ticks of 1 us end at 1'000'000 ns, and 600'000 + 399'999 stops one short of that. A
    // restart by the second control write would move the deadline to 1'600'000.
    advance(600'000);
    write(CTRL, 0x11);  // already enabled: no restart
    advance(399'999);
    EXPECT_FALSE(fired());
    advance(1);
    EXPECT_TRUE(fired());
    EXPECT_EQ(read(STATUS), 1000u);  // it does not count down

    // The top byte is a command: 0xa5 sets bit 31, 0x5a clears it and 0xa8 sets bit 30, each
    // leaving the other bit alone. The low 20 bits are replaced every time.
    write(WIDTH, 0xa5000000 | 0x12345);
    EXPECT_EQ(read(WIDTH), 0x80012345u);
    write(WIDTH, 0xa8000000);
    EXPECT_EQ(read(WIDTH), 0xc0000000u);
    write(WIDTH, 0x5a000000);
    EXPECT_EQ(read(WIDTH), 0x40000000u);

    write(RESTART, 0x4755);
    save_reset_load();
    advance(1000'000);
    EXPECT_TRUE(fired());
}

TEST_F(AspeedWdtTest, Ast2400PeripheralClockAndSdramReset) {
    make("ast2400", 0x02010303);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    EXPECT_EQ(read(CTRL), 0u);
    // 24000000 ticks in one second make 24 MHz. Enabling loads the reload value by itself, with no
    // restart write.
    write(RELOAD, 24000000);
    write(CTRL, 0x1);
    advance(999'999'999);
    EXPECT_FALSE(fired());
    advance(1);
    EXPECT_TRUE(fired());

    scu_write(0x04, 0xffcffedd);  // the SDRAM controller held in reset
    // The restart arms another second, but this expiry requests no stop and clears the enable bit.
    write(RESTART, 0x4755);
    advance(1'000'000'000);
    EXPECT_FALSE(fired());
    EXPECT_EQ(read(CTRL), 0u);

    write(WIDTH, 0xa5000000 | 0x1234);  // no polarity settings on this chip
    EXPECT_EQ(read(WIDTH), 0x34u);
    // The messages give the word index, not the byte offset: RESTART at 0x8 is logged as 0x2.
    write(STATUS, 1);
    EXPECT_EQ(read(RESTART), 0u);
    read(0x10);
    write(0x14, 1);
    read(0x20);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_wdt_write: write to read-only reg at offset 0x0\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_wdt_read: read from write-only reg at offset 0x2\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_wdt_read: uninmplemented read at offset 0x4\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_wdt_write: uninmplemented write at offset 0x5\n"), std::string::npos);
}

TEST_F(AspeedWdtTest, Ast2600ControlBitsAndScuReset) {
    make("ast2600", 0x05030303);
    write(CTRL, 0x3ff);
    EXPECT_EQ(read(CTRL), 0x07fu);
    write(CTRL, 0);
    scu_write(0x40, 0x1);  // write one to set: the SDRAM reset bit
    write(RELOAD, 10);
    write(CTRL, 0x1);
    advance(10'000);
    EXPECT_FALSE(fired());
    EXPECT_EQ(read(CTRL), 0u);
}

}  // namespace
}  // namespace zova
