// The on-chip blocks of the Stellaris microcontrollers: the system control block with its clock, the ADC's
// timer-triggered sequencers, the I2C master, and the gamepad buttons that the boards drive from the keyboard.

#include <vector>

#include "base/vmstate/registry.h"
#include "hw/i2c/i2c.h"
#include "hw/input/stellaris_gamepad.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/support/running_machine.h"
#include "ui/input.h"

namespace zova {
namespace {

// Checks the Stellaris blocks through register accesses, interrupt levels, log text and saved
// state. Each fixture test creates one device, and read(), write() and levels then refer to it.
// The system control tests compare the output clock with the divider registers, the ADC test feeds
// samples in through trigger(), and the I2C test moves a byte to an EEPROM on the master's bus and
// back. The realize and gamepad tests stand outside the fixture and take the big lock themselves.
constexpr uint32_t LM3S6965_DID0 = 0x10010002;

enum : hwaddr { RIS = 0x050, IMC = 0x054, MISC = 0x058, RCC = 0x060, PLLCFG = 0x064, RCC2 = 0x070 };

class StellarisBlocksTest : public SocTimerTest {
protected:
    // The identification is checked when the device is realized, so it is set in the callback
    // handed to create() rather than afterwards.
    void make_sys(uint32_t did0) {
        create("stellaris-sys", 1, [&](SysBusDevice* d) { zdev_prop_set_uint32(d, "did0", did0); });
    }
    uint32_t sysclk_hz() { return clock_get_hz(zdev_get_clock_out(dev, "SYSCLK")); }
    void trigger() { zova_set_irq(zdev_get_gpio_in(dev, 0), 1); }
};

TEST_F(StellarisBlocksTest, SystemClockFollowsRccAndRcc2) {
    make_sys(LM3S6965_DID0);
    EXPECT_EQ(read(RCC), 0x078e3ac0u);
    EXPECT_EQ(read(RCC2), 0x07802810u);
    EXPECT_EQ(read(0x030), 0x7ffdu);
    EXPECT_EQ(read(0x100), 1u);
    // The divider field in bits 26 to 23 of RCC is 15 after reset, and 5 ns times 15 + 1 gives 80
    // ns, or 12.5 MHz.
    EXPECT_EQ(clock_get(zdev_get_clock_out(dev, "SYSCLK")), clock_period_from_ns(80));
    EXPECT_EQ(read(PLLCFG), 0x1902u);
    // Bit 31 hands the divider over to RCC2, where a field of 3 gives 200 MHz / (3 + 1) = 50 MHz.
    write(RCC2, 1u << 31 | 3u << 23);
    EXPECT_EQ(sysclk_hz(), 50'000'000u);

    // Powering the PLL up locks it at once; the interrupt follows the mask.
    write(RCC2, 0);
    write(RCC, 0x078e3ac0 | 1u << 13);
    write(RCC, 0x078e3ac0);
    EXPECT_EQ(read(RIS), 0x40u);
    EXPECT_EQ(levels[0], 0);
    // The status bit is already set, so enabling it in the mask raises the line without a new
    // event.
    write(IMC, 0x40);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(MISC), 0x40u);
    write(MISC, 0x40);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(RIS), 0u);

    write(RCC, 0x07000000);  // SYSDIV 14
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    EXPECT_EQ(read(0x00c), 0u);
    write(0x000, 1);
    write(0x040, 1);
    EXPECT_EQ(log.take(), "SSYS: read at bad offset 0xc\nSSYS: write at bad offset 0x0\n"
                          "Peripheral reset not implemented\n");
    // The clock has to follow the restored divider too: 200 MHz / (14 + 1) is about 13.3 MHz,
    // while the plain reset further down returns to 12.5 MHz.
    save_reset_load();
    EXPECT_EQ(read(RCC), 0x07000000u);
    EXPECT_EQ(sysclk_hz(), 200'000'000u / 15);
    device_cold_reset(dev);
    EXPECT_EQ(read(RCC), 0x078e3ac0u);
    EXPECT_EQ(sysclk_hz(), 12'500'000u);
}

TEST_F(StellarisBlocksTest, SandstormHasNoRcc2) {
    make_sys(0);
    EXPECT_EQ(read(PLLCFG), 0x0c41u);
    // The same write selects 50 MHz on the LM3S6965. Here it is dropped, and the clock stays at
    // its reset rate.
    write(RCC2, 1u << 31 | 3u << 23);
    EXPECT_EQ(read(RCC2), 0u);
    EXPECT_EQ(sysclk_hz(), 12'500'000u);
}

TEST(StellarisSysRealize, RefusesUnknownIdentification) {
    BigLockGuard lock;
    SysBusDevice* d = sysbus_new("stellaris-sys");
    zdev_prop_set_uint32(d, "did0", 0x20000000);
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
    EXPECT_STREQ(err.message(), "stellaris-sys: unsupported device identification 0x20000000");
}

TEST_F(StellarisBlocksTest, AdcSequencerFifo) {
    create("stellaris-adc", 4);
    write(0x14, 0x0000f05f);  // sequencer 1 on the timer; the others' nibbles are not 5
    write(0x00, 0xf);
    write(0x08, 0x2);
    std::vector<uint32_t> samples;
    // The FIFO holds 16 samples, so the full flag, bit 12, appears only after the last trigger of
    // this loop. One more trigger then counts as an overflow.
    for (int i = 0; i < 16; i++) {
        trigger();
        EXPECT_EQ(read(0x6c) & (1u << 12), i == 15 ? 1u << 12 : 0u) << i;
    }
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(read(0x04), 0x2u);
    EXPECT_EQ(read(0x4c), 0x100u);  // sequencer 0 took nothing
    trigger();
    EXPECT_EQ(read(0x10), 0x2u);
    for (int i = 0; i < 16; i++) {
        const uint32_t sample = read(0x68);
        EXPECT_GE(sample, 0x200u);
        EXPECT_LE(sample, 0x207u);
        samples.push_back(sample);
        EXPECT_EQ(read(0x6c) & (1u << 8), i == 15 ? 1u << 8 : 0u) << i;
    }
    EXPECT_EQ(read(0x18), 0u);
    // Sixteen reads have brought the index round to the first slot, which is why the oldest sample
    // shows up again.
    EXPECT_EQ(read(0x68), samples[0]);  // empty: the read index stays, underflow is recorded
    EXPECT_EQ(read(0x18), 0x2u);
    write(0x0c, 0x2);
    EXPECT_EQ(levels[1], 0);
    write(0x60, 0xffffffff);
    EXPECT_EQ(read(0x60), 0x33333333u);

    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    // The value is logged as unimplemented but still stored: it reads back as 5 after the load.
    write(0x64, 5);
    write(0x28, 1);
    EXPECT_EQ(read(0x28), 0u);
    EXPECT_EQ(log.take(), "ADC: Unimplemented sequence 5\nADC: sample initiate unimplemented\n"
                          "stellaris_adc: read at bad offset 0x28\n");
    save_reset_load();
    EXPECT_EQ(read(0x64), 5u);
    EXPECT_EQ(read(0x18), 0x2u);
}

TEST_F(StellarisBlocksTest, I2cMasterTransfers) {
    create("stellaris-i2c", 1);
    auto* bus = static_cast<I2CBus*>(zdev_get_child_bus(dev, "i2c"));
    I2CSlave* eeprom = i2c_slave_new("at24c-eeprom", 0x50);
    zdev_prop_set_uint32(eeprom, "rom-size", 256);
    ASSERT_TRUE(i2c_slave_realize_and_unref(eeprom, bus, &error_abort));

    // In the control register 1 is run, 2 is start and 4 is stop, so 7 asks for a complete
    // one-byte transfer.
    write(0x04, 0x07);  // master off: nothing happens
    EXPECT_EQ(read(0x04), 0x20u);
    write(0x20, 0x10);
    // The interrupt mask takes the bit written: masked, then enabled.
    write(0x10, 0);
    EXPECT_EQ(read(0x10), 0u);
    write(0x10, 0xff);
    EXPECT_EQ(read(0x10), 1u);

    // Address 0x0010 (two bytes), then 0x5a into the EEPROM.
    write(0x00, 0x50 << 1);
    write(0x08, 0x00);
    // Start and run without stop keep the bus held, which adds 0x40 to the idle bit 0x20 until the
    // write of 5 ends the transfer.
    write(0x04, 0x03);
    EXPECT_EQ(read(0x04), 0x60u);
    EXPECT_EQ(levels[0], 1);
    write(0x1c, 1);
    EXPECT_EQ(levels[0], 0);
    write(0x08, 0x10);
    write(0x04, 0x01);
    write(0x08, 0x5a);
    write(0x04, 0x05);
    EXPECT_EQ(read(0x04), 0x20u);
    // Back to 0x0010 and read it.
    write(0x08, 0x00);
    write(0x04, 0x03);
    write(0x08, 0x10);
    write(0x04, 0x05);
    // The low bit of the address register asks for a read. The EEPROM keeps its address across the
    // stop, so this separate transfer returns the byte at 0x0010.
    write(0x00, 0x50 << 1 | 1);
    write(0x04, 0x07);
    EXPECT_EQ(read(0x08), 0x5au);

    // No slave at the address: arbitration lost, then an error.
    write(0x00, 0x33 << 1);
    write(0x04, 0x03);
    EXPECT_EQ(read(0x04), 0x20u | 0x10 | 0x02);

    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    // 0x31 is the master enable 0x10 with loopback 0x01 and slave mode 0x20. The last two are
    // logged, yet the whole value is kept.
    write(0x20, 0x31);
    EXPECT_EQ(read(0x20), 0x31u);
    EXPECT_EQ(read(0x1c), 0u);
    write(0x14, 0);
    EXPECT_EQ(log.take(), "stellaris_i2c: Loopback not implemented\nstellaris_i2c: Slave mode not implemented\n"
                          "stellaris_i2c: read at bad offset 0x1c\nstellaris_i2c: write at bad offset 0x14\n");
    save_reset_load();
    EXPECT_EQ(read(0x20), 0x31u);
    EXPECT_EQ(read(0x00), 0x33u << 1);
}

TEST(StellarisGamepad, KeysDriveTheirButtons) {
    BigLockGuard lock;
    const RunningMachine running;
    static int level[2];
    IRQ* lines[2] = {zova_allocate_irq([](int n, int l) { level[n] = l; }, 0),
                     zova_allocate_irq([](int n, int l) { level[n] = l; }, 1)};
    // An e0 prefix adds 0x80 to the code: 0x48 becomes 0xc8, and right ctrl becomes 0x9d, which
    // matches neither button.
    const int keys[2] = {0xc8, 0x1d};  // the up arrow (e0 48) and left ctrl
    StellarisGamepadPtr gamepad = stellaris_gamepad_create(lines, keys);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_UP, true);
    EXPECT_EQ(level[0], 1);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_UP, true);  // auto-repeat
    EXPECT_EQ(level[0], 1);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_UP, false);
    EXPECT_EQ(level[0], 0);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_CTRL_R, true);  // e0 1d: code 0x9d
    EXPECT_EQ(level[1], 0);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_CTRL, true);
    EXPECT_EQ(level[1], 1);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_CTRL, false);
    EXPECT_EQ(level[1], 0);

    // Released, the buttons leave the keyboard and the saved state.
    ASSERT_NE(savevm_find_entry("stellaris_gamepad", 0), nullptr);
    // The gamepad has to go before the lines it drives are freed below.
    gamepad.reset();
    EXPECT_EQ(savevm_find_entry("stellaris_gamepad", 0), nullptr);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_CTRL, true);
    EXPECT_EQ(level[1], 0);
    for (IRQ* line : lines) {
        zova_free_irq(line);
    }
    runstate_set(RUN_STATE_PAUSED);
}

}  // namespace
}  // namespace zova
