// The PL061 GPIO block: its registers as found, written and reset, with and without the Luminary pad controls,
// the data window's line mask, the interrupt status and its clearing, the lock on the commit register, and a sweep
// over every offset that fixes what the block answers, logs and traces at each.

#include "tests/unit/hw/gpio/gpio_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr GPIODIR = 0x400, GPIOIS = 0x404, GPIOIBE = 0x408, GPIOIEV = 0x40c, GPIOIE = 0x410, GPIORIS = 0x414,
                 GPIOMIS = 0x418, GPIOIC = 0x41c, GPIOAFSEL = 0x420, GPIOLOCK = 0x520, GPIOCR = 0x524;

class Pl061Test : public GpioDeviceTest {
protected:
    std::string sweep(unsigned step, unsigned access) {
        return register_sweep_transcript({
            .size = 0x1000,
            .step = step,
            .access = access,
            .region = mr,
            .reset = [this] { device_cold_reset(dev); },
            .traces = {"pl061_*"},
            .device_path = object_get_canonical_path(dev),
        });
    }
};

// Words, then bytes at every offset; the digests were taken from the block before its registers became a table.
TEST_F(Pl061Test, EveryOffsetOfBothVariants) {
    struct Variant {
        const char* type;
        uint64_t words, bytes;
    };
    for (const Variant& v : {Variant{"pl061", 0xee26c6543a8103e4, 0x924fd815e11b2d32},
                             Variant{"pl061_luminary", 0xfb645580507b9d4a, 0xfe47433c51350b28}}) {
        SCOPED_TRACE(v.type);
        drop_device();
        create(v.type, 1, 8);
        EXPECT_EQ(register_sweep_digest(sweep(4, 4)), v.words);
        EXPECT_EQ(register_sweep_digest(sweep(1, 1)), v.bytes);
    }
}

TEST_F(Pl061Test, RegistersAsFoundWrittenAndReset) {
    struct Row {
        hwaddr offset;
        uint32_t found, zeros, ones;
    };
    constexpr Row rows[] = {
        {GPIODIR, 0, 0, 0xff},      {GPIOIS, 0, 0, 0xff},      {GPIOIEV, 0, 0, 0xff},     {GPIOAFSEL, 0, 0, 0xff},
        {0x500, 0xff, 0, 0xff},     {0x510, 0, 0, 0xff},       {0x528, 0, 0, 0xff},       {GPIOLOCK, 1, 1, 1},
        {GPIOCR, 0xff, 0xff, 0xff}, {0xfe0, 0x61, 0x61, 0x61}, {0xff0, 0x0d, 0x0d, 0x0d}, {0xffc, 0xb1, 0xb1, 0xb1},
    };
    create("pl061_luminary", 1, 8);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        EXPECT_EQ(read(row.offset), row.found);
        write(row.offset, 0);
        EXPECT_EQ(read(row.offset), row.zeros);
        write(row.offset, 0xffffffff);
        EXPECT_EQ(read(row.offset), row.ones);
    }
    EXPECT_EQ(read(0xfd2, 1), 0x00u);  // any byte of an identification word reads it
    EXPECT_EQ(read(0xfe3, 1), 0x61u);
    device_cold_reset(dev);
    for (const Row& row : rows) {
        EXPECT_EQ(read(row.offset), row.found) << row.offset;
    }
    log.start(LOGMASK_GUEST_ERRORS);
    write(GPIORIS, 1);
    write(GPIOMIS, 1);
    read(GPIOIC);
    read(0x402, 2);
    EXPECT_EQ(log.take(), "pl061_write: Bad offset 414\n"
                          "pl061_write: Bad offset 418\n"
                          "pl061_read: Bad offset 41c\n"
                          "pl061_read: Bad offset 402\n");
}

TEST_F(Pl061Test, ThePadControlsAreTheLuminaryVariantsAlone) {
    create("pl061", 1, 8);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x500), 0u);
    write(GPIOCR, 0);
    EXPECT_EQ(log.take(), "pl061_read: Bad offset 500\npl061_write: Bad offset 524\n");
}

TEST_F(Pl061Test, TheDataWindowMasksByAddress) {
    create("pl061", 1, 8);
    write(GPIODIR, 0x0f);
    write(0x3fc, 0xff);  // every line; only the outputs take it
    EXPECT_EQ(read(0x3fc), 0x0fu);
    EXPECT_EQ(out_levels[3], 1);
    write(0x3fc & (0x05 << 2), 0x00);  // lines 0 and 2
    EXPECT_EQ(read(0x3fc), 0x0au);
    EXPECT_EQ(read(0x02 << 2), 0x02u);
    EXPECT_EQ(out_levels[0], 0);
    EXPECT_EQ(out_levels[1], 1);
    set_input(4, 1);
    EXPECT_EQ(read(0x3fc), 0x1au);
    set_input(1, 0);  // an output ignores its input
    EXPECT_EQ(read(0x3fc), 0x1au);
}

TEST_F(Pl061Test, EdgesAndLevelsRaiseTheStatusThatClearingDropsOrKeeps) {
    create("pl061", 1, 8);
    write(GPIOIE, 0x03);
    write(GPIOIEV, 0x03);  // rising edges and high levels
    write(GPIOIS, 0x02);   // line 1 by level
    set_input(0, 1);
    set_input(1, 1);
    EXPECT_EQ(read(GPIORIS), 0x03u);
    EXPECT_EQ(read(GPIOMIS), 0x03u);
    EXPECT_EQ(irq_levels[0], 1);
    write(GPIOIC, 0x03);
    EXPECT_EQ(read(GPIORIS), 0x02u);  // the level is still there
    set_input(1, 0);
    write(GPIOIC, 0x02);
    EXPECT_EQ(read(GPIORIS), 0x00u);
    EXPECT_EQ(irq_levels[0], 0);
    write(GPIOIBE, 0x04);
    set_input(2, 1);
    set_input(2, 0);
    EXPECT_EQ(read(GPIORIS), 0x04u);
    EXPECT_EQ(read(GPIOMIS), 0x00u);  // not enabled
}

TEST_F(Pl061Test, TheCommitRegisterChangesOnlyWhileUnlocked) {
    create("pl061_luminary", 1, 8);
    write(GPIOCR, 0x0f);
    EXPECT_EQ(read(GPIOCR), 0xffu);
    write(GPIOLOCK, 0x0acce551);
    EXPECT_EQ(read(GPIOLOCK), 0u);
    write(GPIOCR, 0x10f);
    EXPECT_EQ(read(GPIOCR), 0x0fu);
    write(GPIOLOCK, 0);
    EXPECT_EQ(read(GPIOLOCK), 1u);
    write(GPIOAFSEL, 0xff);  // only the committed lines change their function
    EXPECT_EQ(read(GPIOAFSEL), 0x0fu);
    write(GPIOCR, 0xff);
    EXPECT_EQ(read(GPIOCR), 0x0fu);
    save_reset_load();
    EXPECT_EQ(read(GPIOCR), 0x0fu);
    EXPECT_EQ(read(GPIOAFSEL), 0x0fu);
}

}  // namespace
}  // namespace zova
