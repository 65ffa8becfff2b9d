// The NPCM7xx flash interface unit: direct reads and writes through the windows with their opcode, address and
// dummy bytes, the locks, the user-mode engine with automatic and held chip selects, the refusals, and realize.

#include <string>
#include <vector>

#include "base/util/error.h"
#include "hw/ssi/ssi.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

/// Records every byte with the chip select it came under, and answers with a running count.
struct FiuTestFlash : SSIPeripheral {
    std::vector<uint32_t> bytes;
    uint32_t next = 0xa0;
};

void fiu_flash_realize(SSIPeripheral*, Error**) {}

uint32_t fiu_flash_transfer(SSIPeripheral* dev, uint32_t value) {
    auto* f = static_cast<FiuTestFlash*>(dev);
    f->bytes.push_back(value);
    return f->next++ & 0xff;
}

void fiu_flash_class_init(SSIPeripheralClass* spc) {
    spc->realize = fiu_flash_realize;
    spc->transfer = fiu_flash_transfer;
    spc->cs_polarity = SSI_CS_NONE;
}

const TypeRegistration<FiuTestFlash, SSIPeripheralClass> fiu_flash_type{
    {.name = "test-npcm-fiu-flash", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<fiu_flash_class_init>}};

constexpr hwaddr DRD_CFG = 0x00, DWR_CFG = 0x04, UMA_CFG = 0x08, UMA_CTS = 0x0c, UMA_CMD = 0x10, UMA_ADDR = 0x14,
                 PRT_CFG = 0x18, UMA_DW0 = 0x20, UMA_DR0 = 0x30, PRT_CMD0 = 0x40, CFG = 0x78;
constexpr uint32_t EXEC = 1, SW_CS = 1u << 16, RDYST = 1u << 24;

class NPCM7xxFiuTest : public SocTimerTest {
protected:
    NPCM7xxFiuTest() {
        create("npcm7xx-fiu", 0, [](SysBusDevice* d) { zdev_prop_set_int32(d, "cs-count", 2); });
        flash = static_cast<FiuTestFlash*>(
            ssi_create_peripheral(static_cast<SSIBus*>(zdev_get_child_bus(dev, "spi")), "test-npcm-fiu-flash"));
        for (int i = 0; i < 2; i++) {
            cs[i] = zova_allocate_irq([this](int n, int level) { cs_level[n] = level; }, i);
            zdev_connect_gpio_out_named(dev, "cs", i, cs[i]);
        }
        window = sysbus_mmio_get_region(dev, 1);
    }
    ~NPCM7xxFiuTest() override {
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
        for (IRQ* line : cs) {
            zova_free_irq(line);
        }
    }
    uint64_t flash_read(hwaddr offset, unsigned size) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(window, offset, &value, size_memop(size), MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
        return value;
    }
    void flash_write(hwaddr offset, uint64_t value, unsigned size) {
        EXPECT_EQ(memory_region_io_write(window, offset, value, size_memop(size), MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    }

    FiuTestFlash* flash = nullptr;
    IRQ* cs[2] = {};
    int cs_level[2] = {-1, -1};
    MemoryRegion* window = nullptr;
};

TEST_F(NPCM7xxFiuTest, DirectReadsAndWrites) {
    EXPECT_EQ(read(DRD_CFG), 0x0300100bu);
    EXPECT_EQ(read(CFG), 0x0000000bu);
    EXPECT_EQ(cs_level[0], -1);  // the lines are driven from the next reset on
    device_cold_reset(dev);
    EXPECT_EQ(cs_level[0], 1);
    EXPECT_EQ(flash_read(0x123456, 4), 0xafaeadacu);  // after 12 command bytes
    const std::vector<uint32_t> read4 = {0x0b, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(flash->bytes, read4);
    EXPECT_EQ(cs_level[0], 1);
    flash->bytes.clear();
    flash->next = 0x10;
    EXPECT_EQ(flash_read(0, 8), 0x232221201f1e1d1cu);
    // Four-byte addresses, no dummy bytes, opcode 0x03.
    flash->bytes.clear();
    write(DRD_CFG, 0x00010003);
    flash_read(0x7abcdef, 1);
    EXPECT_EQ(flash->bytes, (std::vector<uint32_t>{0x03, 0x07, 0xab, 0xcd, 0xef, 0}));
    // A direct write sends the program opcode, the address and the bytes least significant first.
    flash->bytes.clear();
    flash_write(0x10, 0x4433, 2);
    EXPECT_EQ(flash->bytes, (std::vector<uint32_t>{0x02, 0x00, 0x00, 0x10, 0x33, 0x44}));

    // The lock refuses further changes.
    log.start(LOGMASK_GUEST_ERRORS);
    write(DRD_CFG, 0x8001000b);
    write(DRD_CFG, 0x0b);
    EXPECT_EQ(read(DRD_CFG), 0x8001000bu);
    EXPECT_EQ(log.take(), object_get_canonical_path(dev) + ": write to locked register @ 0x0\n");
}

TEST_F(NPCM7xxFiuTest, UserModeTransactions) {
    device_cold_reset(dev);
    write(UMA_CMD, 0x9f);
    write(UMA_CFG, 0x03000400);
    write(UMA_CTS, SW_CS | EXEC);
    EXPECT_EQ(flash->bytes, (std::vector<uint32_t>{0x9f, 0, 0, 0}));
    EXPECT_EQ(read(UMA_DR0), 0x00a3a2a1u);
    EXPECT_EQ(read(UMA_CTS), SW_CS | RDYST);
    EXPECT_EQ(cs_level[0], 1);
    write(UMA_CTS, SW_CS | RDYST);
    EXPECT_EQ(read(UMA_CTS), SW_CS);

    // Address, data and dummy bytes: three address bytes, five data bytes, one dummy byte in 2-bit transfers.
    flash->bytes.clear();
    write(UMA_ADDR, 0x00112233);
    write(UMA_DW0, 0x44434241);
    write(UMA_DW0 + 4, 0x45);
    write(UMA_CMD, 0x0000e402);
    write(UMA_CFG, 0x00251c40 | 0x400);
    write(UMA_CTS, SW_CS | EXEC | (1u << 8));
    EXPECT_EQ(flash->bytes,
              (std::vector<uint32_t>{0x02, 0x11, 0x22, 0x33, 0x41, 0x42, 0x43, 0x44, 0x45, 0x0, 0x1, 0x2, 0x3}));
    EXPECT_EQ(cs_level[1], 1);

    // A chip select held by software stays selected over several commands.
    write(UMA_CTS, 1u << 8);
    EXPECT_EQ(cs_level[1], 0);
    write(UMA_CFG, 0x01000000);
    write(UMA_CTS, EXEC | (1u << 8));
    write(UMA_CTS, EXEC | (1u << 8));
    EXPECT_EQ(cs_level[1], 0);
    write(UMA_CTS, SW_CS);
    EXPECT_EQ(cs_level[1], 1);

    save_reset_load();
    EXPECT_EQ(read(UMA_CFG), 0x01000000u);

    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(UMA_CTS, SW_CS | EXEC | (3u << 8));
    write(PRT_CFG, 1);
    write(PRT_CMD0, 1);
    EXPECT_EQ(read(PRT_CMD0), 0u);
    write(UMA_DR0, 1);
    write(0x1c, 1);
    EXPECT_EQ(read(0x7c), 0u);
    const std::string path = object_get_canonical_path(dev);
    EXPECT_EQ(log.take(), path + ": UMA to CS3; this module has only 2 chip selects" +
                              "npcm7xx_fiu_ctrl_write: PRT is not implemented\n"
                              "npcm7xx_fiu_ctrl_write: PRT is not implemented\n" +
                              path + ": write to read-only register @ 0x30\n" + path +
                              ": write to invalid offset 0x1c\n" + path + ": read from invalid offset 0x7c\n");
}

TEST_F(NPCM7xxFiuTest, ALoadedChipSelectIsChecked) {
    // The active chip select leads the stream, big-endian; one beyond the unit's two is refused.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);  // the end of the subsections
    const auto load = [&] {
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
    };
    EXPECT_EQ(load(), 0);  // none active: -1
    bytes[0] = bytes[1] = bytes[2] = 0;
    bytes[3] = 2;
    EXPECT_NE(load(), 0);
    bytes[3] = 1;
    EXPECT_EQ(load(), 0);
}

TEST(NPCM7xxFiuRealizeTest, NeedsAChipSelect) {
    SysBusDevice* fiu = sysbus_new("npcm7xx-fiu");
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(fiu, err.out()));
    EXPECT_EQ(std::string(err.message()).find("0 chip selects specified, need at least one") != std::string::npos,
              true);
}

}  // namespace
}  // namespace zova
