// The Aspeed system control unit: protection key per chip, strap set and clear rules, write-one-to-set and
// write-one-to-clear controls, fresh random numbers, revision registers, APB clocks and saved state.

#include "hw/misc/aspeed_scu.h"

#include <cstdio>
#include <string>

#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

class AspeedScuTest : public SocTimerTest {
protected:
    void make(const char* type, uint32_t revision, uint32_t strap1 = 0) {
        create(type, 0, [&](SysBusDevice* d) {
            zdev_prop_set_uint32(d, "silicon-rev", revision);
            zdev_prop_set_uint32(d, "hw-strap1", strap1);
            zdev_prop_set_uint32(d, "hw-strap2", 0x55);
        });
    }
    /// Every word of the register file in turn, with the key written: as found, after writing zeros, after
    /// writing ones; then every word after a reset; and what all of it logged. The random-number word reads only
    /// once, and the key is left alone. An FNV-1a digest of the text, so that a table of thousands of words stays
    /// out of the source; the digests were taken from the model before its registers became a map.
    uint64_t every_register(int words, hwaddr rng) {
        write(0x00, 0x7410d2b6);
        log.start(LOGMASK_GUEST_ERRORS);
        std::string text;
        char line[64];
        for (hwaddr offset = 4; offset < hwaddr(words) * 4 + 8; offset += 4) {
            if (offset == rng) {
                continue;
            }
            const uint32_t found = read(offset);
            write(offset, 0);
            const uint32_t zeros = read(offset);
            write(offset, 0xffffffff);
            snprintf(line, sizeof(line), "%03lx %08x %08x %08x\n", uint64_t(offset), found, zeros, read(offset));
            text += line;
        }
        device_cold_reset(dev);
        for (hwaddr offset = 0; offset < hwaddr(words) * 4; offset += 4) {
            if (offset != rng) {
                snprintf(line, sizeof(line), "%03lx %08x\n", uint64_t(offset), read(offset));
                text += line;
            }
        }
        text += log.take();
        uint64_t digest = 0xcbf29ce484222325;
        for (unsigned char c : text) {
            digest = (digest ^ c) * 0x100000001b3;
        }
        return digest;
    }
    uint32_t apb() { return aspeed_scu_get_class_clock(static_cast<AspeedScu*>(static_cast<Device*>(dev))); }
};

TEST_F(AspeedScuTest, Ast2500KeyStrapsAndClock) {
    make("aspeed.scu-ast2500", 0x04010303, 0xf100c2c6);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x7c), 0x04010303u);
    EXPECT_EQ(read(0x70), 0xf100c2c6u);
    EXPECT_EQ(read(0xd0), 0x55u);
    EXPECT_EQ(read(0x24), 0x93000400u);
    // 24 MHz x 33 = 792 MHz, divided by 8 and by 4.
    EXPECT_EQ(apb(), 24750000u);

    write(0x08, 0x12345678);  // locked: dropped
    EXPECT_EQ(read(0x08), 0xf3f40000u);
    write(0x00, 0x7410d2b6);
    EXPECT_EQ(read(0x00), 1u);
    write(0x08, 0x00800000);  // CLK_SEL divider field 1: APB = 792 / 2 / 4
    EXPECT_EQ(read(0x08), 0x00800000u);
    EXPECT_EQ(apb(), 99000000u);
    write(0x70, 0x1);
    EXPECT_EQ(read(0x70), 0xf100c2c7u);
    write(0x7c, 0xf0000000);  // clears strap bits
    EXPECT_EQ(read(0x70), 0x0100c2c7u);
    write(0x150, 0);  // read-only
    EXPECT_EQ(read(0x150), 0x1234abcdu);
    write(0x00, 0x1);  // any other key locks again
    EXPECT_EQ(read(0x00), 0u);
    write(0x1a8, 0);
    EXPECT_EQ(read(0x1a8), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_ast2500_scu_write: SCU is locked!\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_ast2500_scu_write: Write to read-only offset 0x150\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_ast2500_scu_write: Out-of-bounds write at offset 0x1a8\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_scu_read: Out-of-bounds read at offset 0x1a8\n"), std::string::npos);
}

TEST_F(AspeedScuTest, Ast2400LockedWritesStillLand) {
    make("aspeed.scu-ast2400", 0x02010303, 0x120ce416);
    log.start(LOGMASK_GUEST_ERRORS);
    write(0x08, 0x00800000);
    EXPECT_EQ(read(0x08), 0x00800000u);
    write(0x10, 0xab, 1);  // a byte write fills the whole word
    EXPECT_EQ(read(0x10), 0xabu);
    write(0x7c, 0);
    EXPECT_EQ(read(0x7c), 0x02010303u);
    // HPLL 0x291 is not programmed (bit 18 clear): the straps pick 384 MHz; APB = 384 / 2 / 2.
    EXPECT_EQ(apb(), 96000000u);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_ast2400_scu_write: SCU is locked!\n"), std::string::npos);
    EXPECT_NE(text.find("Write to read-only offset 0x7c\n"), std::string::npos);
}

TEST_F(AspeedScuTest, Ast2600SetClearRulesAndRevisions) {
    make("aspeed.scu-ast2600", 0x05010303, 0xc0);
    EXPECT_EQ(read(0x04), 0x05030303u);
    EXPECT_EQ(read(0x14), 0x05010303u);
    EXPECT_EQ(read(0x500), 0xc0u);
    write(0x00, 0x7410d2b6);
    write(0x44, 0x8);  // clear bit 3 of the reset control
    EXPECT_EQ(read(0x40), 0xf7c3fed0u);
    write(0x40, 0x1);
    EXPECT_EQ(read(0x40), 0xf7c3fed1u);
    write(0x500, 0x3);
    EXPECT_EQ(read(0x500), 0xc3u);
    write(0x504, 0x1);
    EXPECT_EQ(read(0x500), 0xc2u);
    write(0x508, 1);  // protected straps ignore writes
    write(0x500, 0x100);
    EXPECT_EQ(read(0x500), 0xc2u);
    EXPECT_EQ(read(0x204) >> 31, 1u);  // the PLLs report locked
    write(0x04, 0);
    EXPECT_EQ(read(0x04), 0x05030303u);
    // HPLL 0x1000408f with a 25 MHz input: 25 x (144 / 3) = 1200 MHz; APB = 1200 / 1 / 4 with CLK_SEL 0xf3940000
    // divider field 7: 1200 / 8 / 4.
    EXPECT_EQ(apb(), 37500000u);

    const uint32_t a = read(0x540);
    const uint32_t b = read(0x540);
    const uint32_t c = read(0x540);
    EXPECT_FALSE(a == b && b == c);

    save_reset_load();
    EXPECT_EQ(read(0x500), 0xc2u);
    EXPECT_EQ(read(0x40), 0xf7c3fed1u);
}

TEST_F(AspeedScuTest, Ast1030ClockAndUnknownRevision) {
    make("aspeed.scu-ast1030", 0x80000000);
    EXPECT_EQ(read(0x04), 0x80010000u);
    EXPECT_EQ(read(0x14), 0x80000000u);
    EXPECT_EQ(read(0x5b4), 0x0badcafeu);
    // HPLL 0x10004077: 25 MHz x (120 / 3) = 1000 MHz; CLK_SEL4 0x43f90900 divider field 9: 1000 / 10 / 2.
    EXPECT_EQ(apb(), 50000000u);

    SysBusDevice* bad = sysbus_new("aspeed.scu-ast2600");
    zdev_prop_set_uint32(bad, "silicon-rev", 0x1234);
    Error* err = nullptr;
    EXPECT_FALSE(sysbus_realize_and_unref(bad, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message, "Unknown silicon revision: 0x1234");
    error_destroy(err);
}

TEST_F(AspeedScuTest, Ast2400EveryRegister) {
    make("aspeed.scu-ast2400", 0x02010303, 0x120ce416);
    EXPECT_EQ(every_register(106, 0x78), 0x2c7437e29ee69e01u);
}

TEST_F(AspeedScuTest, Ast2500EveryRegister) {
    make("aspeed.scu-ast2500", 0x04010303, 0xf100c2c6);
    EXPECT_EQ(every_register(106, 0x78), 0x62fdcc78e20babecu);
}

TEST_F(AspeedScuTest, Ast2600EveryRegister) {
    make("aspeed.scu-ast2600", 0x05010303, 0xc0);
    EXPECT_EQ(every_register(904, 0x540), 0x971e54c6564ef9bbu);
}

TEST_F(AspeedScuTest, Ast1030EveryRegister) {
    make("aspeed.scu-ast1030", 0x80000000);
    EXPECT_EQ(every_register(904, 0x540), 0xb3e633ecbb3d710au);
}

}  // namespace
}  // namespace zova
