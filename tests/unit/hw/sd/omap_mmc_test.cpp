// The OMAP MMC host with its own card: commands and response checks, a block read through the FIFO, the stop
// command, FIFO underrun, the disabled controller and wrong-width accesses.

#include <gtest/gtest.h>

#include <string>

#include "base/util/error.h"
#include "hw/sd/omap_mmc.h"
#include "machine/device/irq.h"
#include "machine/memory/address_space.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/hw/sd/sd_card.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

enum : hwaddr {
    CMD = 0x00,
    ARGL = 0x04,
    ARGH = 0x08,
    CON = 0x0c,
    STAT = 0x10,
    IE = 0x14,
    DATA = 0x20,
    BLEN = 0x24,
    NBLK = 0x28,
    RSP6 = 0x58,
    RSP7 = 0x5c
};
// Command word: index, initialisation, response type, busy, data transfer, card to host.
constexpr uint16_t INIT = 1 << 7, BUSY = 1 << 11, DATA_CMD = 3 << 12, READ = 1 << 15;
constexpr uint16_t rsp(int type) { return uint16_t(type << 8); }

class OmapMmcTest : public MainLoopTest {
protected:
    OmapMmcTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        sd_image_fill(image_.path());
        memory_region_init_container(&container, nullptr, "omap-mmc-test", UINT64_MAX);
        irq = zova_allocate_irq([this](int, int l) { level = l; }, 0);
        mmc = omap_mmc_init(0xfffb7800, &container, raw_drive(image_.path()), irq, dma, nullptr);
    }
    ~OmapMmcTest() override {
        mmc.reset();
        zova_free_irq(irq);
        memory_region_release(&container);
    }

    uint16_t r(hwaddr offset, unsigned size = 2) {
        uint64_t value = 0;
        memory_region_io_read(&mmc->iomem, offset, &value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
        return uint16_t(value);
    }
    void w(hwaddr offset, uint32_t value, unsigned size = 2) {
        memory_region_io_write(&mmc->iomem, offset, value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
    }
    uint16_t command(int index, uint32_t arg, uint16_t flags) {
        w(STAT, 0xffff);
        w(ARGL, arg & 0xffff);
        w(ARGH, arg >> 16);
        w(CMD, uint16_t(index) | flags);
        return r(STAT);
    }

    TempImage image_{64 * 512};
    MemoryRegion container;
    IRQ* irq = nullptr;
    IRQ* dma[2] = {};
    int level = 0;
    OmapMmcPtr mmc;
};

TEST_F(OmapMmcTest, CommandsAndABlockRead) {
    w(CMD, 0);  // the controller is disabled: nothing happens
    EXPECT_EQ(r(CMD), 0u);
    w(CON, 1 << 11);
    EXPECT_EQ(command(0, 0, INIT), 1u);  // the initialisation stream reaches no card
    EXPECT_EQ(r(CMD), INIT);
    EXPECT_EQ(command(0, 0, rsp(0)), 1u);
    EXPECT_EQ(command(8, 0x1aa, rsp(7)), 1u);
    EXPECT_EQ(r(RSP6), 0x01aau);
    // An inquiry before the card has powered up: card busy.
    command(55, 0, rsp(1));
    EXPECT_EQ(command(41, 0, rsp(3)) & 0x1000, 0x1000u);
    for (int i = 0; i < 100 && (r(RSP7) & 0x8000) == 0; i++) {
        command(55, 0, rsp(1));
        command(41, 0x40300000, rsp(3));
    }
    ASSERT_EQ(r(RSP7) & 0x8000, 0x8000u);
    EXPECT_EQ(command(2, 0, rsp(2)), 1u);
    command(3, 0, rsp(6));
    const uint32_t rca = r(RSP7);
    EXPECT_EQ(command(7, rca << 16, rsp(1) | BUSY), 1u);

    w(BLEN, 0x1ff);
    w(NBLK, 0);
    EXPECT_EQ(r(BLEN), 512u);
    EXPECT_EQ(command(17, 5 * 512, rsp(1) | DATA_CMD | READ) & 0x0401, 0x0401u);  // almost full
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(r(DATA), 0x0505u) << i;
    }
    EXPECT_EQ(r(STAT) & 0x0008, 0x0008u);  // the transfer is done
    // A multiple-block read stopped part way.
    w(NBLK, 7);
    command(18, 9 * 512, rsp(1) | DATA_CMD | READ);
    EXPECT_EQ(r(DATA), 0x0909u);
    EXPECT_EQ(command(12, 0, rsp(1) | BUSY) & 0x0005, 0x0005u);

    w(IE, 0x0080);
    EXPECT_EQ(command(9, 0x12340000, rsp(2)) & 0x0080, 0x0080u);  // the card refuses it in this state: time-out
    EXPECT_EQ(level, 1);
    w(STAT, 0x0080);
    EXPECT_EQ(level, 0);

    w(CON, 0);  // disabling empties the FIFO the stopped read left
    w(CON, 1 << 11);
    LogCapture log(LOGMASK_GUEST_ERRORS);
    r(DATA);
    EXPECT_EQ(log.take(), "MMC: FIFO underrun\n");
    w(CON, 0, 4);  // the wrong width leaves the controller enabled
    EXPECT_EQ(r(CON) & (1 << 11), 1u << 11);
    omap_mmc_reset(mmc.get());
    EXPECT_EQ(r(CON), 0u);
}

// Every half-word of the host's registers, and every word, which is of the wrong width, as the OMAP1 host and as
// the OMAP2 one, with the interrupt's level and the card's state after each sweep; the digests were taken from the
// host before its registers became a map.
TEST_F(OmapMmcTest, EveryRegister) {
    struct Case {
        int rev;
        unsigned access;
        uint64_t expected;
    };
    for (const Case& c :
         {Case{1, 2, 0x7f9cded6fa67fa48u}, Case{1, 4, 0x33df2aba7d1bf277u}, Case{2, 2, 0xb00a3df73b778490u}}) {
        mmc->rev = c.rev;
        omap_mmc_reset(mmc.get());
        std::string text = register_sweep_transcript({
            .size = 0x100,
            .step = c.access,
            .access = c.access,
            .region = &mmc->iomem,
            .reset = [this] { omap_mmc_reset(mmc.get()); },
        });
        text += std::to_string(level) + " " + std::to_string(mmc->fifo_len) + " " + std::to_string(mmc->transfer);
        EXPECT_EQ(register_sweep_digest(text), c.expected) << c.rev << " " << c.access;
    }
}

}  // namespace
}  // namespace zova
