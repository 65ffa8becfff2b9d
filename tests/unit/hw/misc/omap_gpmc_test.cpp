// The OMAP2 GPMC: chip-select windows placed and moved by the seventh configuration word, the register widths,
// a NAND chip through the prefetch engine, and the ECC and test-mode registers.

#include <cstdio>

#include "hw/arm/omap.h"
#include "hw/block/nand.h"
#include "hw/misc/omap_gpmc.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr GPMC_BASE = 0x6800a000;
hwaddr cs_reg(int cs, int word) { return 0x60 + 0x30 * hwaddr(cs) + 4 * hwaddr(word - 1); }

class OmapGpmcTest : public SocDmaTest {
protected:
    OmapGpmcTest() {
        mpu.mpu_model = omap2420;
        lines = zova_allocate_irqs([this](int n, int l) { level[n] = l; }, 2);
        gpmc = omap_gpmc_create(&mpu, GPMC_BASE, lines[0], lines[1]);
    }
    // The NAND chips go once the controller that drives them has, with their saved state, which a full save of a
    // later case would hold.
    ~OmapGpmcTest() override {
        gpmc.reset();
        for (Device* chip : nand_chips) {
            object_unparent(chip);
        }
        for (IRQ* irq : lines) {
            zova_free_irq(irq);
        }
    }
    /// A NAND chip of the maker and type, which goes with the test.
    Device* nand_chip(int manufacturer, int chip) {
        return nand_chips.emplace_back(nand_init(nullptr, manufacturer, chip));
    }
    uint32_t r(hwaddr offset, unsigned size = 4) {
        uint32_t value = 0;
        system_memory_read(GPMC_BASE + offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
        return value;
    }
    void w(hwaddr offset, uint32_t value, unsigned size = 4) {
        system_memory_write(GPMC_BASE + offset, std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
    }
    uint32_t peek_guest(hwaddr addr) {
        uint32_t value = 0;
        system_memory_read(addr, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), 4));
        return value;
    }

    OmapMpuState mpu;
    std::vector<IRQ*> lines;  // interrupt, DMA request
    std::vector<Device*> nand_chips;
    int level[2] = {};
    OmapGpmcPtr gpmc;
};

TEST_F(OmapGpmcTest, ChipSelectWindows) {
    EXPECT_EQ(r(0x000), 0x20u);
    EXPECT_EQ(r(0x014), 1u);
    EXPECT_EQ(r(cs_reg(1, 7)), 0xf00u);
    poke32(0x10, 0x12345678);
    omap_gpmc_attach(gpmc.get(), 0, &ram_region);  // chip select 0 is mapped from reset: 16 MiB at 0
    EXPECT_EQ(peek_guest(0x10), 0x12345678u);
    // Moved to 0x04000000 with a 32 MiB window.
    w(cs_reg(0, 7), (1 << 6) | (0xe << 8) | 4);
    EXPECT_EQ(peek_guest(0x04000010), 0x12345678u);
    EXPECT_EQ(peek_guest(0x10), 0u);
    w(cs_reg(0, 7), (1 << 6) | (0xe << 8) | 4 | (1 << 7));  // bit 7 alone: nothing moves
    EXPECT_EQ(peek_guest(0x04000010), 0x12345678u);
    w(cs_reg(0, 7), 0);  // no longer valid: unmapped
    EXPECT_EQ(peek_guest(0x04000010), 0u);

    log.start(LOGMASK_GUEST_ERRORS);
    r(cs_reg(0, 1), 2);  // the wrong width
    w(0x000, 0);
    r(0x300);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_badwidth_read32: 32-bit register 0x000060\n"), std::string::npos);
    EXPECT_NE(text.find("omap_gpmc_write: Read-only register 00000000\n"), std::string::npos);
    EXPECT_NE(text.find("omap_gpmc_read: Bad register 0x000300\n"), std::string::npos);

    w(0x1f4, 0);
    EXPECT_EQ(r(0x1f4), 0x8fu);
    log.start(LOGMASK_UNIMP);
    w(0x230, 1);
    w(cs_reg(2, 7), (1 << 6) | (0x3 << 8));
    EXPECT_EQ(log.take(), "omap_gpmc_write: test mode enable attempt\n");
}

// The device type of the first configuration word changes while the chip select is mapped: moving the window
// takes away what was mapped and maps what the new type selects, or nothing when that is not attached.
TEST_F(OmapGpmcTest, DeviceTypeChangedWhileMapped) {
    poke32(0x10, 0x12345678);
    omap_gpmc_attach(gpmc.get(), 0, &ram_region);
    w(cs_reg(0, 1), 2u << 10);                   // NAND, with no NAND chip on chip select 0
    w(cs_reg(0, 7), (1 << 6) | (0xf << 8) | 4);  // moved to 0x04000000
    EXPECT_EQ(peek_guest(0x10), 0u);
    EXPECT_EQ(peek_guest(0x04000010), 0u);  // the NAND data window, not the RAM
    w(cs_reg(0, 1), 0);
    w(cs_reg(0, 7), (1 << 6) | (0xf << 8) | 5);
    EXPECT_EQ(peek_guest(0x05000010), 0x12345678u);

    Device* nand = nand_chip(0xec, 0x73);
    omap_gpmc_attach_nand(gpmc.get(), 1, nand);
    w(cs_reg(1, 7), (1 << 6) | (0xf << 8) | 8);
    w(cs_reg(1, 1), 0);  // NOR, with no device region on chip select 1
    w(cs_reg(1, 7), (1 << 6) | (0xf << 8) | 9);
    EXPECT_EQ(peek_guest(0x09000000), 0u);
    w(cs_reg(1, 1), 2u << 10);
    w(cs_reg(1, 7), (1 << 6) | (0xf << 8) | 8);
    w(cs_reg(1, 7), 0);
}

TEST_F(OmapGpmcTest, NandPrefetch) {
    Device* nand = nand_chip(0xec, 0x73);  // 16 MiB, 8-bit
    omap_gpmc_attach_nand(gpmc.get(), 1, nand);
    EXPECT_EQ((r(cs_reg(1, 1)) >> 10) & 3, 2u);
    // A page read through the command and address ports.
    w(cs_reg(1, 1) + 0x1c, 0x00, 1);
    for (int i = 0; i < 4; i++) {
        w(cs_reg(1, 1) + 0x20, 0x00, 1);
    }
    w(cs_reg(1, 7), (1 << 6) | (0xf << 8) | 8);  // 16 MiB at 0x08000000
    // The prefetch engine on chip select 1 in read mode: 100 bytes, threshold 64.
    w(0x1e0, (1u << 24) | (64 << 8) | 0x80);
    w(0x1e4, 100);
    w(0x1c, 1);
    w(0x1ec, 1);
    EXPECT_EQ(r(0x1f0), (64u << 24) | (1u << 16) | 36u);
    EXPECT_EQ(level[0], 1);  // the FIFO event
    uint8_t byte = 0;
    for (int i = 0; i < 64; i++) {
        system_memory_read(0x08000000, std::span<uint8_t>(&byte, 1));
    }
    EXPECT_EQ(r(0x018) & 2, 2u);  // terminal count once refilled with the last 36
    EXPECT_EQ(r(0x1ec), 0u);
    w(0x1ec, 0);  // already stopped: nothing
    // In write mode a read of the prefetch region returns 0.
    w(0x1e0, (1u << 24) | (64 << 8) | 0x80 | 1);
    EXPECT_EQ(r(0x1e0) & 1, 1u);
}

// Every word, half-word and byte of the controller with a NAND chip on chip select 1, and the lines after each
// sweep; the digests were taken from the controller before its registers became a map.
TEST_F(OmapGpmcTest, EveryRegister) {
    Device* nand = nand_chip(0xec, 0x73);
    omap_gpmc_attach_nand(gpmc.get(), 1, nand);
    for (const auto& [access, expected] :
         {std::pair{4u, 0x46efe0654df1b199u}, std::pair{2u, 0x626ac1aae8ac311fu}, std::pair{1u, 0x2258c204e8474265u}}) {
        std::string text = register_sweep_transcript({
            .size = 0x300,
            .step = access,
            .access = access,
            .read = [this](hwaddr offset, unsigned size) { return r(offset, size); },
            .write = [this](hwaddr offset, uint32_t value, unsigned size) { w(offset, value, size); },
            .reset = [this] { omap_gpmc_regs_reset(gpmc.get()); },
        });
        text += std::to_string(level[0]) + std::to_string(level[1]);
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

}  // namespace
}  // namespace zova
