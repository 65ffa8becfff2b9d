// OneNAND flash through its window: identification and buffer registers, the interrupt and its polarity, loads,
// programs and erases of main and spare areas in memory and in an image, block locks, boot commands and the
// OTP area.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_prop.h"
#include "hw/block/onenand.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

// Word offsets.
enum : hwaddr {
    MANF_ID = 0xf000,
    DEV_ID = 0xf001,
    START_ADDR1 = 0xf100,
    START_ADDR2 = 0xf101,
    START_ADDR3 = 0xf102,
    START_ADDR4 = 0xf103,
    START_ADDR8 = 0xf107,
    START_BUFFER = 0xf200,
    COMMAND = 0xf220,
    CONFIG1 = 0xf221,
    STATUS = 0xf240,
    INTSTATUS = 0xf241,
    UNLOCK_START = 0xf24c,
    UNLOCK_END = 0xf24d,
    WPSTATUS = 0xf24e,
    DATARAM0 = 0x0200,
    DATARAM1 = 0x0600,
    DATARAM0_SPARE = 0x8010,
};

class OneNandTest : public MainLoopTest {
protected:
    ~OneNandTest() override { destroy(); }

    void destroy() {
        if (!dev) {
            return;
        }
        address_space_teardown(&as_);
        rcu_drain_callbacks();
        object_unparent(&root_);
        object_unparent(dev);
        object_unref(dev);
        // The chip's memory goes after a grace period; the next chip registers its name again.
        rcu_drain_callbacks();
        dev = nullptr;
    }

    /// A 16-bit chip of 16 << n MiB (`device_id` bits 6:4), in memory or on an image.
    void create(uint16_t device_id, bool with_image = false) {
        memory_map_create();
        dev = sysbus_new(TYPE_ONENAND);
        zdev_prop_set_uint16(dev, "manufacturer_id", 0xec);
        zdev_prop_set_uint16(dev, "device_id", device_id);
        zdev_prop_set_uint16(dev, "version_id", 0x0031);
        zdev_prop_set_int32(dev, "shift", 1);
        const size_t size = size_t(16 << 20) << ((device_id >> 4) & 7);
        if (with_image) {
            image_ = std::make_unique<TempImage>(size + size / 32);
            {
                std::ofstream file(image_->path(), std::ios::binary);
                const std::vector<char> ones(1 << 16, char(0xff));
                for (size_t done = 0; done < size + size / 32; done += ones.size()) {
                    file.write(ones.data(), std::streamsize(ones.size()));
                }
            }
            // The first bytes of the image are the boot code.
            std::fstream file(image_->path(), std::ios::binary | std::ios::in | std::ios::out);
            file.write("BOOT", 4);
            file.close();
            zdev_prop_set_drive(dev, "drive", raw_drive(image_->path()));
        }
        ASSERT_TRUE(sysbus_realize(dev, &error_abort));
        sysbus_connect_irq(dev, 0, zova_allocate_irq({[this](int, int level) { irq = level; }}, 0));
        device_cold_reset(dev);
        memory_region_init_container(&root_, nullptr, "onenand-test-root", 0x40000);
        memory_region_attach_subregion(&root_, 0, sysbus_mmio_get_region(dev, 0));
        address_space_setup(&as_, &root_, "onenand-test");
    }

    uint16_t reg(hwaddr word) {
        return uint16_t(address_space_load(&as_, word << 1, 2, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr));
    }
    void set(hwaddr word, uint16_t value) {
        address_space_store(&as_, word << 1, value, 2, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    std::vector<uint8_t> ram(hwaddr word, size_t n) {
        std::vector<uint8_t> bytes(n);
        address_space_read_bytes(&as_, word << 1, MEMTXATTRS_UNSPECIFIED, bytes);
        return bytes;
    }
    void fill(hwaddr word, std::vector<uint8_t> bytes) {
        address_space_write(&as_, word << 1, MEMTXATTRS_UNSPECIFIED, bytes);
    }
    /// Runs a command on sector `sector` of `block` with the buffer and count, after clearing the interrupt.
    void run(uint16_t command, uint16_t block, uint16_t sector = 0, uint16_t buffer = 0x0801) {
        set(INTSTATUS, 0);
        set(START_ADDR1, block);
        set(START_ADDR8, sector);
        set(START_BUFFER, buffer);
        set(COMMAND, command);
    }

    std::vector<uint8_t> image_bytes(size_t offset, size_t n) { return image_->bytes(offset, n); }

    SysBusDevice* dev = nullptr;
    int irq = -1;

private:
    MemoryRegion root_;
    AddressSpace as_;
    std::unique_ptr<TempImage> image_;
};

TEST_F(OneNandTest, RegistersInterruptAndResets) {
    create(0x18);  // 32 MiB in two dies
    EXPECT_EQ(reg(MANF_ID), 0xecu);
    EXPECT_EQ(reg(DEV_ID), 0x18u);
    EXPECT_EQ(reg(0xf003), 0x0800u);
    EXPECT_EQ(reg(0xf005), 0x0201u);
    // Cold reset leaves INT set, and commands wait until the guest clears it.
    EXPECT_EQ(reg(INTSTATUS), 0x8080u);
    set(COMMAND, 0x0065);
    EXPECT_EQ(reg(COMMAND), 0u);
    // The start buffer shows the buffer and bit 1 of count - 1.
    for (auto [written, read] : {std::pair{0x0801, 0x0800}, {0x0802, 0x0800}, {0x0800, 0x0802}, {0x0803, 0x0802}}) {
        set(START_BUFFER, uint16_t(written));
        EXPECT_EQ(reg(START_BUFFER), read);
    }
    // An unknown command is an error, which clearing INT clears.
    set(INTSTATUS, 0);
    EXPECT_EQ(irq, 0);
    set(COMMAND, 0x0042);
    EXPECT_EQ(reg(STATUS), 0x0400u);
    EXPECT_EQ(reg(INTSTATUS), 0x8000u);
    set(INTSTATUS, 0);
    EXPECT_EQ(reg(STATUS), 0u);
    // With the polarity bit clear the line is high while INT is clear.
    set(CONFIG1, 0x0000);
    EXPECT_EQ(irq, 1);
    EXPECT_EQ(reg(CONFIG1), 0u);
    // A warm reset reports itself.
    set(COMMAND, 0x00f0);
    EXPECT_EQ(reg(INTSTATUS), 0x8010u);
    EXPECT_EQ(reg(CONFIG1), 0x40c0u);
}

TEST_F(OneNandTest, MainAndSpareInMemoryAndTheDensityBit) {
    create(0x18);
    std::vector<uint8_t> page(1024, 0xf0);
    page[0] = 0x12;
    fill(DATARAM0, page);
    fill(DATARAM0_SPARE, std::vector<uint8_t>(32, 0x3c));
    run(0x0080, 0x8005, 0, 0x0802);  // block 133: two sectors from DataRAM 0
    EXPECT_EQ(reg(INTSTATUS), 0x8040u);
    EXPECT_EQ(reg(STATUS), 0u);
    run(0x001a, 0x8005, 0, 0x0802);
    fill(DATARAM0, std::vector<uint8_t>(1, 0x0f));
    run(0x0080, 133, 0, 0x0801);  // AND: 0x12 & 0x0f
    fill(DATARAM1, std::vector<uint8_t>(1024, 0xee));
    run(0x0000, 133, 0, 0x0c02);  // into DataRAM 1
    EXPECT_EQ(reg(INTSTATUS), 0x8080u);
    std::vector<uint8_t> back = ram(DATARAM1, 1024);
    EXPECT_EQ(back[0], 0x02u);
    EXPECT_EQ(back[1], 0xf0u);
    EXPECT_EQ(back[1023], 0xf0u);
    run(0x0013, 133, 1, 0x0c01);
    EXPECT_EQ(ram(0x8030, 16), std::vector<uint8_t>(16, 0x3c));
    // Erase restores main and spare.
    run(0x0094, 133);
    EXPECT_EQ(reg(INTSTATUS), 0x8020u);
    run(0x0000, 133, 0, 0x0801);
    EXPECT_EQ(ram(DATARAM0, 4), std::vector<uint8_t>(4, 0xff));
    run(0x0013, 133, 0, 0x0801);
    EXPECT_EQ(ram(DATARAM0_SPARE, 16), std::vector<uint8_t>(16, 0xff));
    // Past the chip: the load fails and still completes.
    run(0x0000, 0x0fff, 0, 0x0801);
    EXPECT_EQ(reg(STATUS), 0x2400u);
    EXPECT_EQ(reg(INTSTATUS), 0x8080u);
    // Copy-back programs the page of one block into another.
    fill(DATARAM0, std::vector<uint8_t>(512, 0x5a));
    run(0x0080, 7, 4, 0x0801);
    set(START_ADDR3, 9);
    set(START_ADDR4, 8);
    run(0x001b, 7, 4, 0x0801);
    run(0x0000, 9, 8, 0x0c01);
    EXPECT_EQ(ram(DATARAM1, 512), std::vector<uint8_t>(512, 0x5a));
    EXPECT_EQ(ram(DATARAM0_SPARE, 16), std::vector<uint8_t>(16, 0xff));  // the buffers are left alone
}

TEST_F(OneNandTest, ImageLayoutAndBootRam) {
    create(0x00, true);  // 16 MiB: 32768 sectors, spares from byte 16 MiB
    // Cold reset loaded the start of the image into BootRAM.
    EXPECT_EQ(reg(0), 'B' | 'O' << 8);  // BootRAM is read a word at a time
    EXPECT_EQ(reg(1), 'O' | 'T' << 8);
    fill(DATARAM0, std::vector<uint8_t>(512, 0x00));
    fill(DATARAM0_SPARE, std::vector<uint8_t>(16, 0x11));
    run(0x0080, 2, 33, 0x0801);  // sector 2 * 256 + 33 = 545
    run(0x001a, 2, 33, 0x0801);
    EXPECT_EQ(reg(STATUS), 0u);
    EXPECT_EQ(image_bytes(545 * 512, 512), std::vector<uint8_t>(512, 0x00));
    EXPECT_EQ(image_bytes((32768 + 545 / 32) * 512 + (545 % 32) * 16, 17),
              (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                    0x11, 0x11, 0xff}));
    // Spares of four sectors that cross into the next spare sector.
    fill(DATARAM0_SPARE, std::vector<uint8_t>(64, 0x22));
    run(0x001a, 0, 30, 0x0800);
    EXPECT_EQ(image_bytes(32768 * 512 + 30 * 16, 32), std::vector<uint8_t>(32, 0x22));
    EXPECT_EQ(image_bytes(32769 * 512, 32), std::vector<uint8_t>(32, 0x22));
    run(0x0094, 2);
    EXPECT_EQ(image_bytes(545 * 512, 4), std::vector<uint8_t>(4, 0xff));
    EXPECT_EQ(image_bytes((32768 + 545 / 32) * 512 + (545 % 32) * 16, 1)[0], 0xffu);
    // Boot commands: a page into DataRAM 0, then the identification.
    fill(DATARAM0, std::vector<uint8_t>(512, 0x00));
    run(0x0080, 2, 34, 0x0801);
    set(START_ADDR1, 2);
    set(START_ADDR8, 32);
    set(0x0000, 0x00e0);
    set(0x0000, 0x0000);
    EXPECT_EQ(reg(START_ADDR8), 36u);
    fill(DATARAM0, std::vector<uint8_t>(2048, 0x99));
    set(START_ADDR8, 32);
    set(0x0000, 0x00e0);
    set(0x0000, 0x0000);
    EXPECT_EQ(ram(DATARAM0 + 0x100, 2), (std::vector<uint8_t>{0xff, 0xff}));  // sector 545, erased
    EXPECT_EQ(ram(DATARAM0 + 0x200, 2), (std::vector<uint8_t>{0x00, 0x00}));  // sector 546, programmed
    set(0x0000, 0x00e0);
    set(0x0000, 0x0005);  // not a load: nothing happens
    EXPECT_EQ(reg(START_ADDR8), 36u);
    set(0x0000, 0x0090);
    EXPECT_EQ(ram(0, 6), (std::vector<uint8_t>{0xec, 0x00, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(reg(0x0000), 0xecu);
}

TEST_F(OneNandTest, BlockLocksAndTheOtpArea) {
    create(0x00);
    EXPECT_EQ(reg(WPSTATUS), 2u);
    run(0x0027, 0);
    EXPECT_EQ(reg(WPSTATUS), 4u);
    set(UNLOCK_START, 10);
    set(UNLOCK_END, 12);
    run(0x002a, 0);  // lock 10..12
    EXPECT_EQ(reg(WPSTATUS), 2u);
    set(UNLOCK_START, 11);
    run(0x002c, 0);  // lock-tight 11: only a locked block becomes tight
    EXPECT_EQ(reg(WPSTATUS), 1u);
    set(UNLOCK_START, 10);
    set(UNLOCK_END, 12);
    run(0x0023, 0);  // unlock stops at block 11
    EXPECT_EQ(reg(WPSTATUS), 4u);
    set(UNLOCK_START, 11);
    set(UNLOCK_END, 12);
    run(0x0023, 0);
    EXPECT_EQ(reg(WPSTATUS), 4u);  // stopped at once: unchanged
    // The range end is masked to the chip.
    set(UNLOCK_END, 0xffff);
    EXPECT_EQ(reg(UNLOCK_END), 127u);
    // OTP mode reads the area the board filled.
    onenand_otp_area(dev)[5 * 512] = 0x77;
    run(0x0065, 0);
    run(0x0000, 0, 5, 0x0801);
    EXPECT_EQ(ram(DATARAM0, 1)[0], 0x77u);
    run(0x0000, 1, 0, 0x0801);  // sector 256: past the OTP area
    EXPECT_EQ(reg(STATUS), 0x2400u);
}

TEST_F(OneNandTest, SavedStateKeepsTheArrayInUseAndTheLocks) {
    create(0x00);
    run(0x0027, 0);
    set(UNLOCK_START, 3);
    set(UNLOCK_END, 3);
    run(0x002a, 0);
    onenand_otp_area(dev)[7] = 0x42;
    run(0x0065, 0);  // the OTP area
    set(START_BUFFER, 0x0c03);
    const VMStateDescription* vmsd = nullptr;
    for (const SaveStateEntry& entry : savevm_entries()) {
        if (entry.opaque == dev) {
            vmsd = entry.vmsd;
        }
    }
    ASSERT_NE(vmsd, nullptr);
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    EXPECT_EQ(bytes[0], 1u);  // the OTP area is in use
    device_cold_reset(dev);
    onenand_otp_area(dev)[7] = 0;
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
    EXPECT_EQ(reg(START_BUFFER), 0x0c02u);
    EXPECT_EQ(reg(WPSTATUS), 2u);
    run(0x0000, 0, 0, 0x0801);
    EXPECT_EQ(ram(DATARAM0 + 3, 2), (std::vector<uint8_t>{0xff, 0x42}));  // bytes 6 and 7
    bytes[0] = 3;                                                         // no such array
    EXPECT_LT(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
}

TEST_F(OneNandTest, DriveSectorsPastTheChipAreRefused) {
    create(0x00, true);  // 16 MiB: 32768 sectors, then the spare sectors
    constexpr size_t spares = size_t(32768) * 512;
    // The spares of sectors 0-31 hold 0x11: the first spare sector of the image.
    fill(DATARAM0_SPARE, std::vector<uint8_t>(64, 0x11));
    for (uint16_t sector = 0; sector < 32; sector += 4) {
        run(0x001a, 0, sector, 0x0800);
    }
    ASSERT_EQ(image_bytes(spares, 512), std::vector<uint8_t>(512, 0x11));
    fill(DATARAM0, std::vector<uint8_t>(2048, 0x00));
    fill(DATARAM0_SPARE, std::vector<uint8_t>(64, 0x00));
    struct Case {
        const char* name;
        uint16_t command;
        uint16_t block;
        uint16_t status;
    };
    const Case cases[] = {
        {"load main", 0x0000, 128, 0x2400},    {"load spare", 0x0013, 128, 0x2400},
        {"program main", 0x0080, 128, 0x1400}, {"program spare", 0x001a, 200, 0x1400},
        {"erase", 0x0094, 128, 0x0c00},        {"program main on the chip", 0x0080, 127, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.command, c.block, c.block == 127 ? 252 : 0, 0x0800);
        EXPECT_EQ(reg(STATUS), c.status);
        EXPECT_EQ(image_bytes(spares, 512), std::vector<uint8_t>(512, 0x11));
    }
    EXPECT_EQ(image_bytes(size_t(32767) * 512, 512), std::vector<uint8_t>(512, 0x00));
    // A boot load of a page past the chip leaves DataRAM 0 as it was, as it does without a drive, and moves on.
    fill(DATARAM0, std::vector<uint8_t>(2048, 0x55));
    set(START_ADDR1, 128);
    set(START_ADDR8, 0);
    set(0x0000, 0x00e0);
    set(0x0000, 0x0000);
    EXPECT_EQ(ram(DATARAM0, 2048), std::vector<uint8_t>(2048, 0x55));
    EXPECT_EQ(reg(START_ADDR8), 4u);
}

TEST_F(OneNandTest, ALoadedOtpModeKeepsAwayFromTheDrive) {
    create(0x00, true);
    onenand_otp_area(dev)[5 * 512] = 0x77;
    run(0x0065, 0);  // the OTP area
    const VMStateDescription* vmsd = nullptr;
    for (const SaveStateEntry& entry : savevm_entries()) {
        if (entry.opaque == dev) {
            vmsd = entry.vmsd;
        }
    }
    ASSERT_NE(vmsd, nullptr);
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    device_cold_reset(dev);  // back on the drive
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
    run(0x0000, 0, 5, 0x0801);
    EXPECT_EQ(ram(DATARAM0, 1)[0], 0x77u);
    fill(DATARAM0, std::vector<uint8_t>(512, 0x00));
    run(0x0080, 0, 6, 0x0801);
    EXPECT_EQ(reg(STATUS), 0u);
    EXPECT_EQ(onenand_otp_area(dev)[6 * 512], 0u);
    EXPECT_EQ(image_bytes(6 * 512, 512), std::vector<uint8_t>(512, 0xff));
    run(0x0000, 1, 0, 0x0801);  // sector 256: past the OTP area, not on the drive
    EXPECT_EQ(reg(STATUS), 0x2400u);
    // A count outside 1-4 is refused: it follows the array choice, cycle, OTP mode, both address sets and bufaddr.
    constexpr size_t count_at = 1 + 4 + 4 + 16 + 16 + 4;
    for (const uint8_t count : {0, 5}) {
        std::vector<uint8_t> broken = bytes;
        broken[count_at + 3] = count;
        EXPECT_LT(load_bytes(broken, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0) << count;
    }
}

TEST_F(OneNandTest, HostileRegisterWritesStayInsideTheBuffers) {
    std::mt19937 random(0x0e0a);
    create(0x18);
    constexpr hwaddr registers[] = {START_ADDR1, START_ADDR3, START_ADDR4,  START_ADDR8, START_BUFFER,
                                    COMMAND,     INTSTATUS,   UNLOCK_START, UNLOCK_END,  0x0000};
    constexpr uint16_t commands[] = {0x00, 0x13, 0x80, 0x1a, 0x1b, 0x23, 0x27, 0x2a, 0x2c, 0x65, 0x94, 0x95, 0xf0};
    for (int i = 0; i < 20000; i++) {
        const hwaddr word = registers[random() % 10];
        uint16_t value = uint16_t(random());
        if (word == COMMAND) {
            value = commands[random() % 13];
            set(INTSTATUS, 0);
        }
        set(word, value);
    }
}

TEST(OneNand, RealizeChecksItsSettings) {
    BigLockGuard lock;
    SysBusDevice* dev = sysbus_new(TYPE_ONENAND);
    zdev_prop_set_int32(dev, "shift", 5);
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
    EXPECT_STREQ(err.message(), "shift must be 0 (8-bit bus) or 1 (16-bit bus), not 5");
}

// Every register word, and what the line did.
TEST_F(OneNandTest, EveryRegister) {
    create(0x0020);
    std::string text = register_sweep_transcript({
        .size = 0x1000,
        .step = 1,
        .access = 2,
        .read = [this](hwaddr offset, unsigned) { return uint32_t(reg(0xf000 + offset)); },
        .write = [this](hwaddr offset, uint32_t value, unsigned) { set(0xf000 + offset, uint16_t(value)); },
        .reset = [this] { device_cold_reset(dev); },
    });
    text += std::to_string(irq);
    EXPECT_EQ(register_sweep_digest(text), 0x718b3fa384bbf105ull);
}

}  // namespace
}  // namespace zova
