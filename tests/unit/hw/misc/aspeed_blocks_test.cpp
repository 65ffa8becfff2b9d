// The small Aspeed blocks: the XDMA queue and its completion interrupt, PECI commands, the secure boot
// controller's read-only words, the LPC controller's KCS handshake from both sides, and the I3C registers.

#include "base/zom/property.h"
#include "hw/misc/aspeed_i3c.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

using AspeedBlocksTest = SocTimerTest;

// A command finishes inside the write to 0x18, so the checks follow it directly, with no clock to
// advance.
TEST_F(AspeedBlocksTest, XdmaCompletesAtOnce) {
    create("aspeed.xdma-ast2500", 1);
    EXPECT_EQ(read(0x24), 0xf8000000u);
    write(0x20, 1u << 4);
    write(0x18, 0x100);
    EXPECT_EQ(read(0x1c), 0x100u);
    EXPECT_EQ(levels[0], 1);
    // The write acknowledges the completion and drops the line, but its bits are not stored: 0x24
    // still reads 0xf8000000.
    write(0x24, 0x30);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(0x24), 0xf8000000u);
    write(0x1c, 0xaf020622);  // the BMC resets its read pointer: the next command is silent
    write(0x18, 0x200);
    EXPECT_EQ(levels[0], 0);
    // The value is 0x40300 and reads back as 0x300, so bit 18 is dropped. The line rises again,
    // which shows that the silence lasts for one command.
    write(0x18, 0x40000 | 0x300);
    EXPECT_EQ(read(0x18), 0x300u);
    EXPECT_EQ(levels[0], 1);
    // Bits 30, 20 and 11 to 7 cannot be set, so all ones come back as 0xbfeff07f.
    write(0x20, 0xffffffff);
    EXPECT_EQ(read(0x20), 0xbfeff07fu);
    save_reset_load();
    EXPECT_EQ(read(0x1c), 0x300u);
}

TEST_F(AspeedBlocksTest, PeciCommandsSucceed) {
    create("aspeed.peci", 1);
    write(0x08, 1);  // no interrupt enabled: done, nothing raised
    EXPECT_EQ(read(0x30), 0x40u);
    EXPECT_EQ(read(0x20), 0x40u);
    EXPECT_EQ(read(0x1c), 0u);
    // With the interrupt enabled, the same command now also leaves 1 in the status word at 0x1c.
    write(0x18, 1);
    write(0x08, 1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(0x1c), 1u);
    log.start(LOGMASK_GUEST_ERRORS);
    // The status from the previous command is still 1, which is what this write is meant to trip
    // over. The write to 0x1c after it clears the status and lowers the line.
    write(0x08, 1);
    write(0x1c, 1);
    EXPECT_EQ(levels[0], 0);
    read(0x100);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_peci_write: Interrupt status must be cleared before firing another command: "
                        "0x00000001\n"),
              std::string::npos);
    EXPECT_NE(text.find("aspeed_peci_read: Out-of-bounds read at offset 0x100\n"), std::string::npos);
}

TEST_F(AspeedBlocksTest, SecureBootStatusIsReadOnly) {
    create("aspeed.sbc-ast2600", 0, [](SysBusDevice* d) { zdev_prop_set_uint32(d, "signing-settings", 0); });
    EXPECT_EQ(read(0x14), 0x6u);
    log.start(LOGMASK_GUEST_ERRORS);
    write(0x40, 0x1234);
    write(0x14, 0);
    // Unlike 0x40 and 0x14, this word keeps what is written, so the protection belongs to
    // particular registers and not to the whole block.
    write(0x100, 0x55);
    EXPECT_EQ(read(0x40), 0u);
    EXPECT_EQ(read(0x14), 0x6u);
    EXPECT_EQ(read(0x100), 0x55u);
    EXPECT_EQ(read(0x93c), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_sbc_write: write to read only register 0x40\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_sbc_read: Out-of-bounds read at offset 0x93c\n"), std::string::npos);
}

// The BMC side goes through register reads and writes, the host side through the idr, odr and str
// properties. Each direction has a full flag in the channel's status word, bit 1 for input and bit
// 0 for output, which the receiver's read clears.
TEST_F(AspeedBlocksTest, LpcKcsHandshake) {
    create("aspeed.lpc", 5);
    // The SoC loops the channel lines back into the controller, which combines them.
    for (int k = 0; k < 4; k++) {
        // Output 0 is the combined interrupt that levels[0] watches, so the channel outputs start
        // at 1: output 1 feeds input 0, and output 4 feeds input 3.
        sysbus_connect_irq(dev, 1 + k, zdev_get_gpio_in(dev, k));
    }
    write(0x00, 1u << 5);  // channel 1
    write(0x08, 1u << 1);  // its input-buffer-full interrupt
    object_property_set_uint(dev, "idr1", 0x12, &error_abort);
    EXPECT_EQ(read(0x3c) & 2, 2u);
    EXPECT_EQ(levels[0], 1);
    // Reading the data has a side effect: it empties the input buffer, so the flag and the line
    // must be checked before it.
    EXPECT_EQ(read(0x24), 0x12u);
    EXPECT_EQ(read(0x3c) & 2, 0u);
    EXPECT_EQ(levels[0], 0);

    write(0x34, 0x77);  // the BMC answers on channel 2
    EXPECT_EQ(read(0x40) & 1, 1u);
    // This property read is the host taking the byte, and it clears the output flag just checked.
    EXPECT_EQ(object_property_get_uint(dev, "odr2", &error_abort), 0x77u);
    EXPECT_EQ(read(0x40) & 1, 0u);

    write(0x00, 1u << 7);  // channel 3 without the KCS enable
    write(0x08, 1u << 3);
    // The byte still arrives and sets the input flag; only the interrupt is held back.
    object_property_set_uint(dev, "idr3", 1, &error_abort);
    EXPECT_EQ(read(0x44) & 2, 2u);
    EXPECT_EQ(levels[0], 0);

    // The host cannot forge the status: all ones written from its side leave the BMC reading 0.
    object_property_set_uint(dev, "str1", 0xff, &error_abort);
    EXPECT_EQ(read(0x3c), 0u);
    save_reset_load();
    // Nobody has read channel 3's byte, so its input flag has to survive the load.
    EXPECT_EQ(read(0x44) & 2, 2u);
}

TEST_F(AspeedBlocksTest, I3cRegisters) {
    // The page size is set before the memory map is created. The static keeps a repeated run of
    // this test in one process from doing either again.
    static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
    (void)memory_ready;
    create("aspeed.i3c", 0);
    // The devices sit on the system bus, whose reset reaches them.
    for (int i = 0; i < ASPEED_I3C_DEVICES; i++) {
        device_cold_reset(aspeed_i3c_device(dev, i));
    }
    AddressSpace as;
    // Two sets of handlers share the window: 0x24 belongs to the controller, while 0x50e0 reaches
    // a device as its own offset 0xe0. The address space routes each access to the right one.
    address_space_setup(&as, mr, "aspeed-i3c-test");
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    // Bit 0 asks for I2C mode, which is refused with a message and not stored; bit 1, written
    // next, is kept.
    address_space_store_u32_le(&as, 0x24, 1);
    EXPECT_EQ(address_space_load_u32_le(&as, 0x24), 0u);
    address_space_store_u32_le(&as, 0x24, 2);
    EXPECT_EQ(address_space_load_u32_le(&as, 0x24), 2u);
    address_space_store_u32_le(&as, 0x44, 0x8000);
    EXPECT_EQ(address_space_load_u32_le(&as, 0x44), 0u);
    EXPECT_EQ(address_space_load_u32_le(&as, 0x50e0), 0x3130302au);
    address_space_store_u32_le(&as, 0x50e0, 0);
    EXPECT_EQ(address_space_load_u32_le(&as, 0x50e0), 0x3130302au);
    address_space_store_u32_le(&as, 0x500c, 7);  // stored, but reads 0
    EXPECT_EQ(address_space_load_u32_le(&as, 0x500c), 0u);
    // The address space is a local variable, so it must be torn down before the function returns.
    address_space_teardown(&as);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_i3c_write: Unsupported I2C mode [0x00000024]=00000001\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_i3c_write: Unsupported slave mode [00000044]=0x00008000\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_i3c_device_write: write to readonly register[0xe0] = 0x00000000\n"), std::string::npos);
}

TEST_F(AspeedBlocksTest, I3cEveryRegister) {
    static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
    (void)memory_ready;
    create("aspeed.i3c", 0);
    // Resetting the controller alone would leave the devices' registers as the previous sweep
    // wrote them, so both are reset here, before the first sweep and whenever the sweep asks.
    const auto reset = [this] {
        device_cold_reset(dev);
        for (int i = 0; i < ASPEED_I3C_DEVICES; i++) {
            device_cold_reset(aspeed_i3c_device(dev, i));
        }
    };
    reset();
    AddressSpace as;
    address_space_setup(&as, mr, "aspeed-i3c-test");
    // The whole window in words, then the global bank and one device's bank byte by byte.
    const struct {
        hwaddr base, size;
        // Serves as both width and step, so accesses never overlap: 0x300 bytes make 768 accesses
        // at width 1 and 384 at width 2.
        unsigned access;
        uint64_t expected;
    } sweeps[] = {{0, 0x8000, 4, 0xc254f2389f804a36},
                  {0, 0x70, 1, 0x19e21f3a64498571},
                  {0x3000, 0x300, 1, 0x2b2f1239ef0ec7ff},
                  {0x3000, 0x300, 2, 0xb953626edff863f4}};
    for (const auto& sweep : sweeps) {
        const std::string text = register_sweep_transcript({
            .size = sweep.size,
            .step = sweep.access,
            .access = sweep.access,
            .read =
                [&](hwaddr offset, unsigned size) {
                    // A narrow read fills just the first one or two bytes, so the others must
                    // start as zero.
                    uint32_t value = 0;
                    address_space_read_bytes(&as, sweep.base + offset, MEMTXATTRS_UNSPECIFIED,
                                             std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
                    return value;
                },
            .write =
                [&](hwaddr offset, uint32_t value, unsigned size) {
                    address_space_write(&as, sweep.base + offset, MEMTXATTRS_UNSPECIFIED,
                                        std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
                },
            .reset = reset,
            .traces = {"aspeed_i3c*"},
        });
        // A digest tells that something changed but not what, so the base and width name the sweep
        // that failed.
        EXPECT_EQ(register_sweep_digest(text), sweep.expected) << sweep.base << " " << sweep.access;
    }
    address_space_teardown(&as);
}

}  // namespace
}  // namespace zova
