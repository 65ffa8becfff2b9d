// The Allwinner SD host with an SD card on its bus: commands and their responses, the DMA engine's descriptor
// chain in both variants, the FIFO port with the automatic stop, the status bits, misuse and saved state.

#include <fstream>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/zom/property.h"
#include "host/block/core/block_prop.h"
#include "machine/device/device.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/hw/sd/sd_card.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

enum : hwaddr {
    GCTL = 0x00,
    BKSR = 0x10,
    BYCR = 0x14,
    CMDR = 0x18,
    CAGR = 0x1c,
    RESP0 = 0x20,
    IMKR = 0x30,
    MISR = 0x34,
    RISR = 0x38,
    STAR = 0x3c,
    DLBA = 0x84,
    IDST = 0x88,
    THLDC = 0x100,
    RES_CRC = 0x110,
    FIFO = 0x200,
};
constexpr uint32_t LOAD = 1u << 31, CLKCHANGE = 1u << 21, AUTOSTOP = 1u << 12, WRITE = 1u << 10, LONG = 1u << 7,
                   RESP = 1u << 6;
constexpr uint32_t NO_RESPONSE = 1u << 1, CMD_COMPLETE = 1u << 2, DATA_COMPLETE = 1u << 3, AUTOCMD_DONE = 1u << 14,
                   SDIO = 1u << 16, CARD_INSERT = 1u << 30;
constexpr hwaddr RAM_BASE = 0x80000000, DESC = RAM_BASE + 0x100, BUF = RAM_BASE + 0x1000;

class AllwinnerSdhostTest : public SocTimerTest {
protected:
    MemoryRegion ram;
    TempImage image_{64 * 512};

    void make(const char* type, uint64_t ram_size = 0x100000) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_nomigrate(&ram, nullptr, "sdhost-test-ram", ram_size, &error_abort);
        memory_region_attach_subregion(get_system_memory_root(), RAM_BASE, &ram);
        make_controller(type);
    }
    void make_controller(const char* type) {
        create(type, 1, [](SysBusDevice* d) {
            ASSERT_TRUE(object_property_set_link(d, "dma-memory", get_system_memory_root(), nullptr));
        });
    }
    // The controller goes first; the last views of the address space hold the RAM until the grace period ends.
    ~AllwinnerSdhostTest() override {
        drop_device();
        memory_region_del_subregion(get_system_memory_root(), &ram);
        rcu_drain_callbacks();
        object_unparent(&ram);
    }
    void insert_card() {
        sd_image_fill(image_.path());
        sd_card_insert(dev, image_.path());
        device_cold_reset(dev);
    }
    uint32_t command(uint32_t cmd, uint32_t arg, uint32_t flags = RESP) {
        write(RISR, 0xffffffff);
        write(CAGR, arg);
        write(CMDR, cmd | flags | LOAD);
        return read(RISR);
    }
    void select_card() {
        command(0, 0, 0);
        command(8, 0x1aa);
        uint32_t ocr = 0;
        for (int i = 0; i < 100 && !(ocr & 0x80000000u); i++) {
            command(55, 0);
            command(41, 0x40300000);
            ocr = read(RESP0);
        }
        ASSERT_TRUE(ocr & 0x80000000u);
        command(2, 0, RESP | LONG);
        command(3, 0);
        command(7, read(RESP0) & 0xffff0000);
        command(16, 512);
    }
    uint32_t peek(hwaddr addr) {
        uint32_t v = 0;
        system_memory_read(addr, {reinterpret_cast<uint8_t*>(&v), 4});
        return v;
    }
    void poke(hwaddr addr, uint32_t v) { system_memory_write(addr, {reinterpret_cast<const uint8_t*>(&v), 4}); }
    void descriptor(hwaddr at, uint32_t status, uint32_t size, uint32_t addr, uint32_t next) {
        poke(at, status);
        poke(at + 4, size);
        poke(at + 8, addr);
        poke(at + 12, next);
    }
};

TEST_F(AllwinnerSdhostTest, RegistersAndCommandsWithoutData) {
    make("allwinner-sdhost-sun5i");
    EXPECT_EQ(read(GCTL), 0x300u);
    EXPECT_EQ(read(STAR) & 0x104, 0x104u);  // present after reset, FIFO empty
    write(GCTL, 0x337);
    EXPECT_EQ(read(GCTL), 0x330u);
    // No card: a command that wants a response gets none.
    EXPECT_EQ(command(8, 0x1aa) & (NO_RESPONSE | CMD_COMPLETE), NO_RESPONSE);
    insert_card();
    write(RESP0, 0x5555);
    EXPECT_EQ(command(8, 0x1aa, RESP | CLKCHANGE), CMD_COMPLETE);
    EXPECT_EQ(read(RESP0), 0x5555u);
    EXPECT_EQ(command(8, 0x1aa), CMD_COMPLETE);
    EXPECT_EQ(read(RESP0), 0x1aau);
    EXPECT_EQ(read(CMDR) & LOAD, 0u);
    // The masked status clears the raw bits, and the line follows mask and enable.
    write(IMKR, CMD_COMPLETE);
    EXPECT_EQ(levels[0], 0);
    write(GCTL, 0x10);
    EXPECT_EQ(levels[0], 1);
    write(MISR, CMD_COMPLETE);
    EXPECT_EQ(levels[0], 0);
    write(THLDC, 0x1234);
    EXPECT_EQ(read(THLDC), 0x1234u);
    write(RES_CRC, 1);
    EXPECT_EQ(read(RES_CRC), 0u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x300), 0u);
    write(0x48, 1);
    EXPECT_EQ(log.take(), "allwinner_sdhost_read: out-of-bounds offset 300\n"
                          "allwinner_sdhost_write: out-of-bounds offset 48\n");
    write(BKSR, 0x40);
    save_reset_load();
    EXPECT_EQ(read(BKSR), 0x40u);
}

TEST_F(AllwinnerSdhostTest, DmaReadFollowsTheChainAndHandsDescriptorsBack) {
    make("allwinner-sdhost-sun5i");
    insert_card();
    select_card();
    write(GCTL, 0x20);  // DMA on
    // Two blocks through two descriptors, the second of size 0 (the limit) and last.
    descriptor(DESC, 0x80000000, 512, BUF + 2, DESC + 16);
    descriptor(DESC + 16, 0x80000004, 0, BUF + 512, 0);
    write(DLBA, DESC);
    write(BKSR, 512);
    write(BYCR, 1024);
    const uint32_t status = command(18, 3 * 512, RESP | AUTOSTOP | (1u << 13));
    EXPECT_EQ(status & (DATA_COMPLETE | SDIO | AUTOCMD_DONE), DATA_COMPLETE | SDIO | AUTOCMD_DONE);
    EXPECT_EQ(read(IDST), 0x102u);
    EXPECT_EQ(peek(BUF), 0x03030303u);  // the low address bits are ignored
    EXPECT_EQ(peek(BUF + 508), 0x03030303u);
    EXPECT_EQ(peek(BUF + 512), 0x04040404u);
    EXPECT_EQ(peek(DESC), 0u);
    EXPECT_EQ(peek(DESC + 16), 4u);
    EXPECT_EQ(peek(DESC + 20), 65536u);
    EXPECT_EQ(read(CAGR), 3u * 512);  // the data command is restored after the stop
    write(IDST, 0x3ff);
    EXPECT_EQ(read(IDST), 0u);
}

/// 2 MiB over 32 descriptors of 64 KiB: the command write moves 1 MiB, and the rest follows from the main loop; the
/// stop command follows the last descriptor.
TEST_F(AllwinnerSdhostTest, ALongTransferMovesOverSeveralPasses) {
    make("allwinner-sdhost-sun5i");
    insert_card();
    select_card();
    write(GCTL, 0x20);
    for (uint32_t i = 0; i < 32; i++) {
        descriptor(DESC + 16 * i, 0x80000000 | (i == 31 ? 4 : 0), 0, BUF, DESC + 16 * (i + 1));
    }
    write(DLBA, DESC);
    write(BKSR, 512);
    write(BYCR, 2u << 20);
    const uint32_t status = command(18, 0, RESP | AUTOSTOP | (1u << 13));
    EXPECT_EQ(status & (DATA_COMPLETE | AUTOCMD_DONE), 0u);
    EXPECT_EQ(peek(DESC + 16 * 15), 0u);           // handed back
    EXPECT_EQ(peek(DESC + 16 * 16), 0x80000000u);  // not yet
    for (int i = 0; i < 8 && !(read(RISR) & AUTOCMD_DONE); i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(read(RISR) & (DATA_COMPLETE | AUTOCMD_DONE), DATA_COMPLETE | AUTOCMD_DONE);
    EXPECT_EQ(peek(DESC + 16 * 31), 4u);
    EXPECT_EQ(read(CAGR), 0u);
}

/// 2 MiB over 32 descriptors of 64 KiB, saved with the card once the command write has moved its first 1 MiB and
/// loaded into a new controller and card: the new pair moves the rest from the main loop, each block where its
/// descriptor says, hands every descriptor back and raises the interrupt of the end and the automatic stop.
TEST_F(AllwinnerSdhostTest, ATransferSavedBetweenPassesEndsInTheDeviceThatLoadsIt) {
    constexpr uint32_t SECTORS = 4096, PIECE = 64 * 1024;
    TempImage card_image(SECTORS * 512);
    {
        std::ofstream file(card_image.path(), std::ios::binary);
        for (uint32_t sector = 0; sector < SECTORS; sector++) {
            for (int i = 0; i < 128; i++) {
                file.write(reinterpret_cast<const char*>(&sector), 4);
            }
        }
    }
    make("allwinner-sdhost-sun5i", 4u << 20);
    Device* card = sd_card_insert(dev, card_image.path());
    device_cold_reset(dev);
    select_card();
    write(GCTL, 0x30);  // DMA and the interrupt line on
    write(IMKR, DATA_COMPLETE | AUTOCMD_DONE);
    for (uint32_t i = 0; i < 32; i++) {
        descriptor(DESC + 16 * i, 0x80000000 | (i == 31 ? 4 : 0), 0, BUF + i * PIECE, DESC + 16 * (i + 1));
    }
    write(DLBA, DESC);
    write(BKSR, 512);
    write(BYCR, 2u << 20);
    EXPECT_EQ(command(18, 0, RESP | AUTOSTOP | (1u << 13)) & (DATA_COMPLETE | AUTOCMD_DONE), 0u);
    EXPECT_EQ(peek(DESC + 16 * 16), 0x80000000u);  // the rest waits for the next pass
    EXPECT_EQ(levels[0], 0);

    const auto save = [](Device* d) {
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, DEVICE_GET_CLASS(d)->vmsd, d, nullptr); });
        bytes.push_back(0);  // the end of the subsections
        return bytes;
    };
    const auto load = [](Device* d, std::vector<uint8_t> bytes) {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(d)->vmsd;
        return load_bytes(std::move(bytes),
                          [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, d, vmsd->version_id); });
    };
    const std::vector<uint8_t> saved_card = save(card), saved_host = save(dev);
    drop_device();
    make_controller("allwinner-sdhost-sun5i");
    card = sd_card_insert(dev, card_image.path());
    device_cold_reset(dev);  // as a machine resets before it loads
    ASSERT_EQ(load(card, saved_card), 0);
    ASSERT_EQ(load(dev, saved_host), 0);
    for (int i = 0; i < 8 && !(read(RISR) & AUTOCMD_DONE); i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(read(RISR) & (DATA_COMPLETE | AUTOCMD_DONE), DATA_COMPLETE | AUTOCMD_DONE);
    EXPECT_EQ(levels[0], 1);
    for (uint32_t i = 0; i < 32; i++) {
        EXPECT_EQ(peek(DESC + 16 * i), i == 31 ? 4u : 0u) << i;
        // Each descriptor holds 128 sectors; the first and the last word of each tell which.
        EXPECT_EQ(peek(BUF + i * PIECE), 128 * i) << i;
        EXPECT_EQ(peek(BUF + (i + 1) * PIECE - 4), 128 * i + 127) << i;
    }
}

// The data of a descriptor aimed at the controller's own registers: the nested writes are refused, so a block
// written there neither changes the transfer's sizes nor starts anything.
TEST_F(AllwinnerSdhostTest, DmaAimedAtItsOwnRegistersIsRefused) {
    make("allwinner-sdhost-sun5i");
    constexpr hwaddr SELF = 0x90000000;
    memory_region_attach_subregion(get_system_memory_root(), SELF, mr);
    insert_card();
    select_card();
    write(GCTL, 0x20);
    descriptor(DESC, 0x80000004, 512, uint32_t(SELF), 0);
    write(DLBA, DESC);
    write(BKSR, 512);
    write(BYCR, 512);
    const uint32_t status = command(17, 3 * 512, RESP | (1u << 13));
    EXPECT_EQ(status & DATA_COMPLETE, DATA_COMPLETE);
    EXPECT_EQ(read(GCTL) & 0x20, 0x20u);
    EXPECT_EQ(read(BKSR), 512u);
    EXPECT_EQ(read(CAGR), 3u * 512);
    memory_region_del_subregion(get_system_memory_root(), mr);
}

TEST_F(AllwinnerSdhostTest, OldVariantLimitsDescriptorsAndTakesTheFifoAtTheThreshold) {
    make("allwinner-sdhost-sun4i");
    insert_card();
    select_card();
    write(GCTL, 0x20);
    descriptor(DESC, 0x80000004, 0x20000, BUF, 0);
    write(DLBA, DESC);
    write(BYCR, 32 * 512);
    log.start(LOGMASK_GUEST_ERRORS);
    command(18, 0, RESP);
    EXPECT_EQ(log.take(), "allwinner_sdhost_process_desc: DMA descriptor buffer size  is out-of-bounds: 131072 > 8192");
    EXPECT_EQ(peek(DESC + 4), 8192u);
    EXPECT_EQ(read(BYCR), 16u * 512);  // what the descriptor could not take
    command(12, 0, RESP);

    // Without DMA, one word through the threshold port completes a 4-byte transfer and sends the stop.
    write(GCTL, 0);
    write(BYCR, 4);
    command(17, 5 * 512, RESP | AUTOSTOP);
    EXPECT_EQ(read(STAR) & (1u << 17), 1u << 17);
    EXPECT_EQ(read(THLDC), 0x05050505u);
    EXPECT_EQ(read(RISR) & (DATA_COMPLETE | AUTOCMD_DONE), DATA_COMPLETE | AUTOCMD_DONE);
    EXPECT_EQ(read(CMDR) & 0x3f, 17u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(FIFO), 0u);
    EXPECT_EQ(log.take(), "allwinner_sdhost_fifo_read: no data ready on SD bus\n");
}

}  // namespace
}  // namespace zova
