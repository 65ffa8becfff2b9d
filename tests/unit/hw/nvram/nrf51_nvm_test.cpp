// The nRF51 non-volatile memory: NOR writes and erases of the flash under the NVMC's enables, the factory and
// user information blocks, and what a reset keeps.

#include <cstring>

#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// Drives the memory device through its control registers and its numbered regions, then looks at
// what the flash really holds. The inherited read and write reach the control registers, while
// region_read and region_write go to region 1 (factory data), 2 (user data) or 3 (flash). CONFIG
// comes first in a sequence, because its low bits decide whether a flash write or a page erase
// takes effect. SetUp creates a fresh device for each test, and stored bypasses the access
// handlers to read the backing RAM.
enum : hwaddr { CONFIG = 0x504, ERASEPCR1 = 0x508, ERASEALL = 0x50c, ERASEPCR0 = 0x510, ERASEUICR = 0x514 };

class Nrf51NvmTest : public SocTimerTest {
protected:
    void SetUp() override {
        // The initializer of a local static runs once per process, so later tests reuse the memory
        // map; the comma operator sets the page bits before the map is created.
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        create("nrf51_soc.nvm");
        flash = sysbus_mmio_get_region(dev, 3);
    }
    uint32_t region_read(int n, hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(sysbus_mmio_get_region(dev, n), offset, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void region_write(int n, hwaddr offset, uint32_t value) {
        memory_region_io_write(sysbus_mmio_get_region(dev, n), offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    uint32_t stored(hwaddr offset) {
        uint32_t v;
        std::memcpy(&v, memory_region_get_ram_ptr(flash) + offset, 4);
        return v;
    }
    MemoryRegion* flash = nullptr;
};

TEST_F(Nrf51NvmTest, FlashWritesOnlyClearBits) {
    EXPECT_EQ(memory_region_size(flash), 0x40000u);
    EXPECT_EQ(read(0x400), 1u);
    std::memset(memory_region_get_ram_ptr(flash), 0xff, 8);
    write(CONFIG, 0xff);
    EXPECT_EQ(read(CONFIG), 3u);
    region_write(3, 0, 0xffff0000);
    // Each write is ANDed into the word: 0xffffffff became 0xffff0000, and this one makes it
    // 0x00ff0000.
    region_write(3, 0, 0x00ff00ff);
    EXPECT_EQ(stored(0), 0x00ff0000u);
    region_write(3, 0, 0xffffffff);
    EXPECT_EQ(stored(0), 0x00ff0000u);

    log.start(LOGMASK_GUEST_ERRORS);
    // Value 2 enables erasing alone, so the write is dropped; value 1 below enables writing alone,
    // so the page erase is dropped.
    write(CONFIG, 2);
    region_write(3, 4, 0);
    EXPECT_EQ(stored(4), 0xffffffffu);
    write(CONFIG, 1);
    write(ERASEPCR0, 0);
    EXPECT_EQ(stored(0), 0x00ff0000u);
    write(CONFIG, 0);
    write(ERASEALL, 1);
    EXPECT_EQ(read(ERASEALL), 0u);
    EXPECT_EQ(log.take(), "flash_write: Flash write 0x4 while flash not writable.\n"
                          "io_write: Flash erase at 0x510 while flash not erasable.\n"
                          "io_write: Flash not erasable.\nio_read: bad read offset 0x50c\n");
}

TEST_F(Nrf51NvmTest, ErasesPagesAndAll) {
    std::memset(memory_region_get_ram_ptr(flash), 0, 0x40000);
    write(CONFIG, 2);
    write(ERASEPCR1, 0x3ff);  // the page that holds the address: page 0
    EXPECT_EQ(stored(0), 0xffffffffu);
    EXPECT_EQ(stored(0x3fc), 0xffffffffu);
    EXPECT_EQ(stored(0x400), 0u);
    write(ERASEPCR0, 0x40000);  // beyond the flash: nothing happens
    // 0x3fc00 is 0x40000 - 0x400, so the word at 0x3fbfc belongs to the page before and must stay
    // zero.
    write(ERASEPCR0, 0x3fc00);  // the last page
    EXPECT_EQ(stored(0x3fffc), 0xffffffffu);
    EXPECT_EQ(stored(0x3fbfc), 0u);
    region_write(2, 0x80, 0x1234);
    write(ERASEALL, 2);  // only 1 erases
    EXPECT_EQ(stored(0x800), 0u);
    write(ERASEALL, 1);
    EXPECT_EQ(stored(0x800), 0xffffffffu);
    EXPECT_EQ(region_read(2, 0x80), 0xffffffffu);
}

TEST_F(Nrf51NvmTest, FicrUicrAndReset) {
    // Page size times page count gives the flash size: 0x400 * 0x100 = 0x40000.
    EXPECT_EQ(region_read(1, 0x10), 0x400u);
    EXPECT_EQ(region_read(1, 0x14), 0x100u);
    EXPECT_EQ(region_read(1, 0x64), 0x12345678u);
    EXPECT_EQ(region_read(1, 0x00), 0xffffffffu);
    region_write(1, 0x10, 0);
    EXPECT_EQ(region_read(1, 0x10), 0x400u);

    // The user information is written whatever CONFIG holds, and erased without the erase enable.
    region_write(2, 0x04, 0xcafe);
    EXPECT_EQ(region_read(2, 0x04), 0xcafeu);
    write(ERASEUICR, 1);
    EXPECT_EQ(region_read(2, 0x04), 0xffffffffu);

    region_write(2, 0x08, 0x55);
    write(CONFIG, 1);
    // Writes cannot set bits, so the word needs all ones first for 0x11111111 to be stored
    // unchanged.
    std::memset(memory_region_get_ram_ptr(flash) + 0x100, 0xff, 4);
    region_write(3, 0x100, 0x11111111);
    save_reset_load();
    EXPECT_EQ(read(CONFIG), 1u);
    EXPECT_EQ(region_read(2, 0x08), 0x55u);
    device_cold_reset(dev);
    EXPECT_EQ(read(CONFIG), 0u);
    EXPECT_EQ(region_read(2, 0x08), 0xffffffffu);
    EXPECT_EQ(stored(0x100), 0x11111111u);  // the flash keeps what was written
}

}  // namespace
}  // namespace zova
