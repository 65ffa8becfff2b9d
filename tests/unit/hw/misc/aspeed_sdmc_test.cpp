// The Aspeed SDRAM controller: RAM size checks and codes, the configuration masks, the protection key of each
// chip, the training registers that finish at once, and saved state.

#include "base/util/units.h"
#include "base/zom/property.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// Checks the SDRAM controller of three chips through its registers and its RAM size property. The
// size is given while the device is created, and the configuration word at 0x04 is then read for
// the value that goes with it. Protected registers take writes only after the key has gone to
// 0x00, so the order of writes matters in each test.
class AspeedSdmcTest : public SocTimerTest {
protected:
    void make(const char* type, uint64_t ram) {
        create(type, 0, [&](SysBusDevice* d) { object_property_set_int(d, "ram-size", int64_t(ram), &error_abort); });
    }
};

TEST_F(AspeedSdmcTest, Ast2500ConfigurationAndTraining) {
    make("aspeed.sdmc-ast2500", 512 * MiB);
    EXPECT_EQ(object_property_get_uint(dev, "max-ram-size", &error_abort), 1024 * MiB);
    EXPECT_EQ(read(0x04), 0x1008000eu);
    EXPECT_EQ(read(0x400), 0x2u);
    EXPECT_EQ(read(0x450), 0x0fffffffu);
    // The key comes first, and 0x00 reads 1 once unlocked; the writes below depend on it.
    write(0x00, 0xae516222);
    EXPECT_EQ(read(0x00), 1u);
    // Bits 31 to 29, 18 to 14 and 6 do not take the ones written.
    write(0x04, 0xffffffff);
    EXPECT_EQ(read(0x04), 0x1ff83fbfu);
    // Bit 0 starts the training and drops at once, so 0xff reads back as 0xfe and a guest polling
    // it does not hang.
    write(0x60, 0xff);
    EXPECT_EQ(read(0x60), 0xfeu);
    write(0x70, 0xffffffff);
    EXPECT_EQ(read(0x70), 0xffffdfffu);
    save_reset_load();
    EXPECT_EQ(read(0x04), 0x1ff83fbfu);
}

TEST_F(AspeedSdmcTest, Ast2400LockAndSizes) {
    make("aspeed.sdmc-ast2400", 256 * MiB);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x04), 0x42u);
    // No key was written, so the value is dropped and 0x42 stays.
    write(0x04, 0x7b3);
    EXPECT_EQ(read(0x04), 0x42u);
    write(0x500, 1);
    EXPECT_EQ(read(0x500), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_2400_sdmc_write: SDMC is locked!\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_sdmc_write: Out-of-bounds write at offset 0x500\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_sdmc_read: Out-of-bounds read at offset 0x500\n"), std::string::npos);

    Error* err = nullptr;
    // The setter gets its own Error here because the failure is expected. A refused size must also
    // leave the old one, 256 MiB, in place.
    EXPECT_FALSE(object_property_set_int(dev, "ram-size", int64_t(384 * MiB), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message, "Invalid RAM size 384 MiB");
    error_destroy(err);
    EXPECT_EQ(object_property_get_int(dev, "ram-size", &error_abort), int64_t(256 * MiB));
}

TEST_F(AspeedSdmcTest, Ast2600HardLockAndUnprotectedRegisters) {
    make("aspeed.sdmc-ast2600", 1024 * MiB);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x04), 0x3000000eu);
    write(0x08, 5);  // locked
    EXPECT_EQ(read(0x08), 0u);
    write(0x00, 0xae516222);
    // Bit 0 clears itself and bit 4 reports completion, so writing 0x1 gives 0x10.
    write(0x60, 0x1);
    EXPECT_EQ(read(0x60), 0x10u);
    // This second value locks the controller for good: 0x00 now reads 0x10, where the plain locked
    // state reads 0.
    write(0x00, 0xbceafffe);
    EXPECT_EQ(read(0x00), 0x10u);
    write(0x00, 0xae516222);  // not even the key unlocks it
    EXPECT_EQ(read(0x00), 0x10u);
    // This register is outside the protection and takes writes even under the hard lock.
    write(0x50, 0x1234);
    EXPECT_EQ(read(0x50), 0x1234u);
    // A reset ends the hard lock and returns to the plain locked state.
    device_cold_reset(dev);
    EXPECT_EQ(read(0x00), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_2600_sdmc_write: SDMC is locked! (write to MCR08 blocked)\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_2600_sdmc_write: SDMC is locked until system reset!\n"), std::string::npos);
}

}  // namespace
}  // namespace zova
