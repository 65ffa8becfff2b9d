// The Aspeed flash controllers with an SPI NOR chip: reset segments and their encodings, the CS0 start guard,
// user mode, direct reads, write protection, the DMA grant, copy and checksum passes, calibration, failure
// injection and the messages.

#include "hw/ssi/aspeed_smc.h"

#include <utility>

#include "base/util/units.h"
#include "base/zom/property.h"
#include "machine/device/gpio.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CONF = 0x00, CE_CTRL = 0x04, CE_CMD_CTRL = 0x0c, CTRL0 = 0x10, SEG0 = 0x30, TIMINGS = 0x94,
                 DMA_CTRL = 0x80, DMA_FLASH = 0x84, DMA_DRAM = 0x88, DMA_LEN = 0x8c, DMA_SUM = 0x90;

class AspeedSmcTest : public SocTimerTest {
protected:
    // The controller goes first; the space's view holds the root and the controller until a grace period ends,
    // and only then do the root and the DMA target go.
    ~AspeedSmcTest() override {
        drop();
        memory_region_release(&root);
        memory_region_release(&ram);
    }
    void make(const char* type, bool inject_failure = false) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        ASSERT_TRUE(memory_region_init_ram_nomigrate(&ram, nullptr, "aspeed-smc-test-dram", 0x1000, &error_abort));
        memory_region_init_container(&root, nullptr, "aspeed-smc-test", UINT64_MAX);
        dram = &ram;
        create(type, 2, [&](SysBusDevice* d) {
            object_property_set_link(d, "dram", dram, &error_abort);
            zdev_prop_set_bit(d, "inject-failure", inject_failure);
        });
        Device* flash = zdev_new("n25q256a");
        ssi_realize_and_unref(flash, aspeed_smc_get_spi(dev), &error_abort);
        sysbus_connect_irq(dev, 1, zdev_get_gpio_in_named(flash, SSI_GPIO_CS, 0));
        device_cold_reset(dev);
        memory_region_attach_subregion(&root, 0x1e620000, sysbus_mmio_get_region(dev, 0));
        memory_region_attach_subregion(&root, aspeed_smc_window_base(dev), sysbus_mmio_get_region(dev, 1));
        address_space_setup(&as, &root, "aspeed-smc-test");
        as_ready = true;
        window = aspeed_smc_window_base(dev);
    }
    /// Takes the controller out of the space and away.
    void drop() {
        if (std::exchange(as_ready, false)) {
            address_space_teardown(&as);
            memory_region_del_subregion(&root, sysbus_mmio_get_region(dev, 0));
            memory_region_del_subregion(&root, sysbus_mmio_get_region(dev, 1));
        }
        drop_device();
    }
    uint32_t rd(hwaddr offset) { return address_space_load_u32_le(&as, 0x1e620000 + offset); }
    void wr(hwaddr offset, uint32_t value) { address_space_store_u32_le(&as, 0x1e620000 + offset, value); }
    uint8_t flash_rd8(hwaddr offset) { return address_space_load_u8(&as, window + offset); }
    uint32_t flash_rd32(hwaddr offset) { return address_space_load_u32_le(&as, window + offset); }
    void flash_wr8(hwaddr offset, uint8_t value) { address_space_store_u8(&as, window + offset, value); }

    MemoryRegion root;
    MemoryRegion ram;
    MemoryRegion* dram = nullptr;
    AddressSpace as;
    bool as_ready = false;
    hwaddr window = 0;
};

TEST_F(AspeedSmcTest, Ast2500SegmentsAndUserMode) {
    make("aspeed.fmc-ast2500");
    EXPECT_EQ(rd(CONF), 0xau);
    EXPECT_EQ(rd(SEG0), 0x50400000u);
    EXPECT_EQ(rd(SEG0 + 4), 0x54500000u);
    EXPECT_EQ(rd(SEG0 + 8), 0x58540000u);
    EXPECT_EQ(rd(CTRL0) & 0x4, 0x4u);  // deselected

    // User mode: the chip's identification.
    wr(CTRL0, 0x3 | 0x4);
    wr(CTRL0, 0x3);
    wr(CONF, 0xa | (1u << 16));
    flash_wr8(0, 0x9f);
    EXPECT_EQ(flash_rd8(0), 0x20);
    EXPECT_EQ(flash_rd8(0), 0xba);
    EXPECT_EQ(flash_rd8(0), 0x19);
    wr(CTRL0, 0x3 | 0x4);

    // Read mode: the command, the address and the blank flash.
    wr(CTRL0, 0x0);
    EXPECT_EQ(flash_rd32(0x100), 0xffffffffu);

    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    wr(SEG0, 0x52480000);  // CS0 from 0x24000000: the start stays at the window base, the size is kept
    EXPECT_EQ(rd(SEG0), 0x4a400000u);
    wr(CONF, 0xa);
    wr(CTRL0, 0x2);  // write mode, not enabled
    flash_wr8(0, 0x12);
    EXPECT_EQ(rd(0xfc), 0xffffffffu);
    wr(DMA_SUM, 1);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_smc_flash_set_segment: Tried to change CS0 start address to 0x24000000\n"),
              std::string::npos);
    EXPECT_NE(text.find("aspeed_smc_flash_write: flash is not writable at 0x0\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_smc_read: not implemented: 0x3f\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_smc_write: not implemented: 0x24\n"), std::string::npos);

    // The windows follow the loaded segment registers, not the reset layout.
    save_reset_load();
    EXPECT_EQ(rd(SEG0), 0x4a400000u);
    EXPECT_EQ(memory_region_size(aspeed_smc_flash_region(dev, 0)), 80 * MiB);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(flash_rd32(96 * MiB), 0u);
    EXPECT_EQ(log.take(), "aspeed_smc_flash_default_read: To 0x6000000 of size 4\n");
}

TEST_F(AspeedSmcTest, Ast2600SegmentsAndFastReadSnoop) {
    make("aspeed.fmc-ast2600");
    EXPECT_EQ(rd(SEG0), 0x07f00000u);
    EXPECT_EQ(rd(SEG0 + 4), 0x0ff00800u);
    EXPECT_EQ(rd(SEG0 + 8), 0u);
    log.start(LOGMASK_GUEST_ERRORS);
    wr(SEG0 + 4, 0);  // disables CS1's window
    EXPECT_EQ(rd(SEG0 + 4), 0u);
    EXPECT_EQ(address_space_load_u32_le(&as, window + 128 * MiB), 0u);  // the background region
    EXPECT_NE(log.take().find("aspeed_smc_flash_default_read: To 0x8000000 of size 4\n"), std::string::npos);

    // Bits outside the encoding are not kept, and the window is sized from what is: here none, so it stays off
    // and an access through it finds no segment to wrap into.
    for (uint32_t value : {0x1u, 0x000f000fu}) {
        wr(SEG0 + 4, value);
        EXPECT_EQ(rd(SEG0 + 4), 0u) << value;
        MemoryRegion* cs1 = aspeed_smc_flash_region(dev, 1);
        EXPECT_EQ(memory_region_size(cs1), 0u) << value;
        EXPECT_FALSE(cs1->enabled) << value;
        uint64_t data = 0;
        memory_region_io_read(cs1, 0x10, &data, MO_32, {});
    }
    log.take();
    save_reset_load();
    EXPECT_FALSE(aspeed_smc_flash_region(dev, 1)->enabled) << "a disabled window stays so after a load";

    // A fast read sent by hand in user mode: the byte after the address becomes the dummy cycles.
    wr(CONF, 0x2a | (1u << 16));
    wr(CTRL0, 0x3);
    for (uint8_t byte : {0x0b, 0x00, 0x00, 0x00, 0x55}) {
        flash_wr8(0, byte);
    }
    EXPECT_EQ(flash_rd8(0), 0xff);
    wr(CTRL0, 0x3 | 0x4);

    // Direct reads with CE_CMD_CTRL dropping the low address byte still read the blank flash.
    wr(CE_CTRL, 1);
    wr(CE_CMD_CTRL, 0x10);
    wr(CTRL0, 0x0);
    EXPECT_EQ(flash_rd32(0), 0xffffffffu);
}

TEST_F(AspeedSmcTest, Ast2600DmaGrantChecksumAndCalibration) {
    make("aspeed.spi1-ast2600");
    log.start(LOGMASK_GUEST_ERRORS);
    wr(DMA_FLASH, 0x100);
    EXPECT_EQ(rd(DMA_FLASH), 0u);
    EXPECT_NE(log.take().find("aspeed_smc_dma_granted: DMA not granted\n"), std::string::npos);

    wr(DMA_CTRL, 0xaeed0000);
    EXPECT_EQ(rd(DMA_CTRL) >> 30, 3u);
    wr(DMA_FLASH, 0x100);
    wr(DMA_DRAM, 0x40);
    wr(DMA_LEN, 16);
    wr(0x08, 1u << 3);  // the DMA interrupt
    // A copy of 16 bytes of blank flash into DRAM.
    wr(DMA_CTRL, 0x1);
    EXPECT_EQ(rd(DMA_LEN), 0u);
    EXPECT_EQ(rd(DMA_FLASH), 0x110u);
    EXPECT_EQ(rd(DMA_DRAM), 0x50u);
    EXPECT_EQ(rd(DMA_SUM), 0xfffffffcu);
    EXPECT_EQ(memory_region_get_ram_ptr(dram)[0x4f], 0xff);
    EXPECT_EQ(rd(0x08), (1u << 3) | (1u << 11));
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(rd(DMA_CTRL) >> 30, 0u);  // the grant ends with the pass

    // A pass is refused while the last one is marked in progress.
    wr(DMA_CTRL, 0xaeed0000);
    wr(0x08, 1u << 3);  // status cleared by hand
    log.start(LOGMASK_GUEST_ERRORS);
    wr(DMA_CTRL, 0x1);
    EXPECT_NE(log.take().find("aspeed_smc_dma_ctrl: DMA in progress !\n"), std::string::npos);
    wr(DMA_CTRL, 0xaeed0000);
    wr(DMA_CTRL, 0x0);  // ENABLE clear resets status and checksum
    EXPECT_EQ(rd(DMA_SUM), 0u);
    EXPECT_EQ(levels[0], 0);

    // Calibration with divisor 2 (mask 7) and delay 5; then failure injection with divisor 1.
    wr(DMA_CTRL, 0xaeed0000);
    wr(DMA_FLASH, 0);
    wr(DMA_LEN, 8);
    wr(DMA_CTRL, 0x1 | 0x4 | 0x8 | (7u << 4) | (5u << 8));
    EXPECT_EQ(rd(TIMINGS) & 0xf0, 0x50u);
    EXPECT_EQ((rd(CTRL0) >> 8) & 0xf, 2u);
    EXPECT_EQ(rd(DMA_SUM), 0xfffffffeu);
}

// A saved DMA length is one that a pass can count down to 0.
TEST_F(AspeedSmcTest, SavedDmaLengthIsChecked) {
    make("aspeed.spi1-ast2600");
    wr(DMA_CTRL, 0xaeed0000);
    wr(DMA_LEN, 16);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    const std::vector<uint8_t> stream =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    constexpr size_t len_at = DMA_LEN;  // the registers come first, one word each
    ASSERT_EQ(stream[len_at + 3], 16);
    for (const auto& [length, loads] : {std::pair{0x14u, true}, std::pair{0x01fffffcu, true}, std::pair{0x13u, false},
                                        std::pair{0x02000000u, false}, std::pair{0xffffffffu, false}}) {
        std::vector<uint8_t> damaged = stream;
        for (int i = 0; i < 4; i++) {
            damaged[len_at + size_t(i)] = uint8_t(length >> (24 - 8 * i));
        }
        damaged.push_back(0);  // no subsections
        EXPECT_EQ(
            load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }) == 0,
            loads)
            << std::hex << length;
    }
}

TEST_F(AspeedSmcTest, InjectedReadFailures) {
    make("aspeed.fmc-ast2500", true);
    // Divisor 1 always fails, divisor 2 with a delay below 2, divisor 4 never.
    for (const auto& [mask, delay, fails] :
         {std::tuple{15u, 7u, true}, std::tuple{7u, 1u, true}, std::tuple{7u, 2u, false}, std::tuple{6u, 0u, false}}) {
        wr(DMA_CTRL, 0);
        wr(DMA_FLASH, 0);
        wr(DMA_LEN, 4);
        wr(DMA_CTRL, 0x1 | 0x4 | (mask << 4) | (delay << 8));
        EXPECT_EQ(rd(DMA_SUM), fails ? 0xbadc0deu : 0xffffffffu) << mask << " " << delay;
    }
}

// The flash regions are the controller's own, so nothing but the test holds the controller once it is gone.
TEST_F(AspeedSmcTest, TheControllerGoesWithItsFlashRegions) {
    make("aspeed.fmc-ast2500");
    Object* controller = dev;
    object_ref(controller);
    drop();
    EXPECT_EQ(controller->ref.load(), 1u);
    object_unref(controller);
}

}  // namespace
}  // namespace zova
