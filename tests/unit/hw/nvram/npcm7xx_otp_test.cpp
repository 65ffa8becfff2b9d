// The NPCM7xx fuse array and key storage: the nibble encoding the SoC writes with, reading and programming through
// the command register, the configuration lock, the key index majority, and the refusals.

#include <array>

#include "hw/nvram/npcm7xx_otp.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr FST = 0x00, FADDR = 0x04, FDATA = 0x08, FCFG = 0x0c, FKEYIND = 0x10, FCTL = 0x14;
constexpr uint32_t READ = 0x2, PROG1 = 0x1, PROG2 = 0xbf79e5d0;

class NPCM7xxOtpTest : public SocTimerTest {
protected:
    NPCM7xxOTPState* otp() { return static_cast<NPCM7xxOTPState*>(dev); }
    uint32_t read_byte(uint32_t addr) {
        write(FADDR, addr);
        write(FCTL, READ);
        return read(FDATA);
    }
};

TEST_F(NPCM7xxOtpTest, NibblesReadAndProgram) {
    create(TYPE_NPCM7XX_FUSE_ARRAY);
    EXPECT_EQ(read(FST), 1u);
    EXPECT_EQ(read(FCFG), 0x20000000u);
    const std::array<uint8_t, 4> bytes = {0x00, 0xff, 0x51, 0xa5};
    npcm7xx_otp_write_nibbles(otp(), bytes, 16);
    const uint8_t expected[] = {0x00, 0x00, 0x0f, 0x0f, 0x51, 0x35, 0x35, 0x3a};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(read_byte(16 + i), expected[i]) << i;
    }
    EXPECT_EQ(read(FST), 3u);
    write(FST, 2);
    EXPECT_EQ(read(FST), 1u);
    EXPECT_EQ(read(FCTL - 0), 0u);
    write(FDATA, 5);
    EXPECT_EQ(read(FDATA), 0x3au);
    write(FDATA, 1);
    EXPECT_EQ(read(FDATA), 0u);

    // Bit 3 of byte 0x25, in two steps; the second step alone does nothing.
    write(FADDR, (3u << 10) | 0x25);
    write(FCTL, PROG2);
    EXPECT_EQ(read_byte(0x25), 0u);
    write(FADDR, (3u << 10) | 0x25);
    write(FCTL, PROG1);
    write(FCTL, PROG2);
    EXPECT_EQ(read_byte(0x25), 0x08u);
    // The address wraps at 1024 bytes.
    EXPECT_EQ(read_byte(0x425), 0x08u);

    // The key index is the majority of three words.
    const std::array<uint8_t, 12> key = {0x0f, 0, 0, 0, 0x3c, 0, 0, 0, 0xf0, 0, 0, 0};
    memcpy(otp()->array, key.data(), key.size());
    EXPECT_EQ(read(FKEYIND), 0x3cu);

    save_reset_load();
    EXPECT_EQ(read_byte(0x25), 0x08u);
    device_cold_reset(dev);
    EXPECT_EQ(read_byte(0x25), 0x08u);  // the array survives a reset
}

TEST_F(NPCM7xxOtpTest, ConfigurationLockAndRefusals) {
    create(TYPE_NPCM7XX_KEY_STORAGE);
    write(FCFG, 0x00010000 | 0x0101);
    EXPECT_EQ(read(FCFG), 0x00010101u);
    write(FCFG, 0);
    EXPECT_EQ(read(FCFG), 0x00010101u);
    write(FCFG, 0x80000002);
    EXPECT_EQ(read(FCFG), 0x80010103u);

    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(FKEYIND, 7);
    EXPECT_EQ(read(FKEYIND), 7u);
    EXPECT_EQ(read(FCTL), 0u);
    write(FCTL, 0x1234);
    write(0x18, 1);
    EXPECT_EQ(read(0x18), 0u);
    const std::string path = object_get_canonical_path(dev);
    EXPECT_EQ(log.take(), "npcm7xx_key_storage_write: FKEYIND is not implemented\n"
                          "npcm7xx_key_storage_read: FKEYIND is not implemented\n" +
                              path + ": read from write-only FCTL register\n" + path +
                              ": unrecognized FCNTL value 0x1234\n" + path + ": write to invalid offset 0x18\n" + path +
                              ": read from invalid offset 0x18\n");
}

}  // namespace
}  // namespace zova
