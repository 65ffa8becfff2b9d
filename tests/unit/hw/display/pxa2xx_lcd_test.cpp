// The PXA2xx LCD controller: its registers, descriptor chains with palettes and branches, bus errors, frames drawn
// pixel by pixel and rotated, and its saved state.

#include "hw/display/pxa2xx_lcd.h"

#include <gtest/gtest.h>

#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/machine/device/register_sweep.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "machine/memory/address_space.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/host_ram.h"
#include "ui/console.h"
#include "ui/input.h"

namespace zova {
namespace {

constexpr hwaddr SRAM = 0x5c000000;
constexpr uint64_t SRAM_SIZE = 0x40000;
constexpr hwaddr LCCR0 = 0x0, LCCR1 = 0x4, LCCR2 = 0x8, LCCR3 = 0xc, LCCR4 = 0x10, FBR0 = 0x20, LCSR1 = 0x34,
                 LCSR0 = 0x38, LIIDR = 0x3c, OVL2C1 = 0x70, FDADR0 = 0x200, FDADR1 = 0x210;

class Pxa2xxLcdTest : public ::testing::Test {
protected:
    BigLockGuard lock;
    hwaddr base = 0;
    PXA2xxLCDPtr s;
    ZovaConsole* con = nullptr;
    int level = 0;
    IRQ* irq = zova_allocate_irq([this](int, int l) { level = l; }, 0);
    LogCapture log;
    HostRam sram_host{SRAM_SIZE};
    MemoryRegion sram_region;

    Pxa2xxLcdTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_ptr(&sram_region, nullptr, "pxa-test-sram", SRAM_SIZE, sram_host.data());
        memory_region_attach_subregion(get_system_memory_root(), SRAM, &sram_region);
    }
    void create(int rotation = 0) {
        static int count = 0;
        base = 0x44000000 + 0x100000 * hwaddr(count++);
        const int saved = graphic_rotate;
        graphic_rotate = rotation;
        s = pxa2xx_lcdc_create(get_system_memory_root(), base, irq);
        graphic_rotate = saved;
        // The controller's console: consoles stay for the process, and one that an earlier device left may be
        // taken again, so it need not be the last.
        for (unsigned i = 0; ZovaConsole* c = zova_console_lookup_by_index(i); i++) {
            if (c->hw == s.get()) {
                con = c;
            }
        }
        ASSERT_NE(con, nullptr);
    }
    // The controller goes first; the views of the system address space hold it and the SRAM's region until a
    // grace period ends.
    ~Pxa2xxLcdTest() override {
        s.reset();
        memory_region_del_subregion(get_system_memory_root(), &sram_region);
        rcu_drain_callbacks();
        object_unparent(&sram_region);
        zova_free_irq(irq);
    }
    uint8_t* sram() { return sram_host.data(); }

    uint32_t read(hwaddr offset) {
        uint8_t bytes[4];
        system_memory_rw(base + offset, bytes, false);
        uint32_t v;
        std::memcpy(&v, bytes, 4);
        return v;
    }
    void write(hwaddr offset, uint32_t value) {
        uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        system_memory_rw(base + offset, bytes, true);
    }
    void poke32(hwaddr at, uint32_t v) { std::memcpy(sram() + (at - SRAM), &v, 4); }
    void descriptor(hwaddr at, uint32_t next, uint32_t source, uint32_t id, uint32_t command) {
        poke32(at, next);
        poke32(at + 4, source);
        poke32(at + 8, id);
        poke32(at + 12, command);
    }
    DisplaySurface* surface() { return zova_console_current_surface(con); }
    uint32_t pixel(int x, int y) {
        uint32_t v;
        std::memcpy(&v, static_cast<uint8_t*>(surface_data(surface())) + y * surface_stride(surface()) + x * 4, 4);
        return v;
    }
    void refresh() { graphic_hw_request_update(con); }
};

TEST_F(Pxa2xxLcdTest, RegistersMasksAndLogs) {
    create();
    write(LCCR3, 0xffffffff);
    EXPECT_EQ(read(LCCR3), 0xefffffffu);
    write(LCCR4, 0xffffffff);
    EXPECT_EQ(read(LCCR4), 0x83ff81ffu);
    write(FBR0, 0xffffffff);
    EXPECT_EQ(read(FBR0), 0xfffffff3u);
    write(FDADR0, 0x12345678);
    EXPECT_EQ(read(FDADR0), 0x12345670u);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(LIIDR, 1);
    write(FDADR0 + 4, 1);
    write(OVL2C1, 0x80000000);
    write(OVL2C1, 0x80000000);  // logged once per enabling
    EXPECT_EQ(read(0x300), 0u);
    EXPECT_EQ(log.take(), "pxa2xx_lcdc_write: Bad offset 0x3C\npxa2xx_lcdc_write: Bad offset 0x204\n"
                          "pxa2xx_lcdc_write: Overlay 2 not supported\npxa2xx_lcdc_read: Bad offset 0x300\n");
    // Clearing ENB is a quick disable.
    write(LCCR0, 1);
    write(LCCR0, 0);
    EXPECT_EQ(read(LCSR0) & 0x80, 0x80u);
}

// Every offset of the register file and the channels' words in bytes, halfwords and words, each read with the
// interrupt line; the controller has no reset, so the second pass reads what the first left, and the saved state
// ends the transcript.
TEST_F(Pxa2xxLcdTest, EveryRegister) {
    for (const auto& [access, digest] : {std::pair{4u, 0x96194fec6e316362ull}, std::pair{2u, 0x6fb1b363e2d419afull},
                                         std::pair{1u, 0xf745ad8dd0748f16ull}}) {
        create();
        std::string levels = "levels ";
        std::string text = register_sweep_transcript({
            .size = 0x300,
            .step = access,
            .access = access,
            .read =
                [&](hwaddr offset, unsigned size) {
                    const uint64_t value = address_space_load(&system_address_space, base + offset, size,
                                                              std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
                    levels += char('0' + level);
                    return value;
                },
            .write =
                [&](hwaddr offset, uint64_t value, unsigned size) {
                    address_space_store(&system_address_space, base + offset, value, size, std::endian::little,
                                        MEMTXATTRS_UNSPECIFIED, nullptr);
                },
            .reset = [] {},
        });
        const std::vector<uint8_t> state =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_pxa2xx_lcdc, s.get(), nullptr); });
        for (uint8_t b : state) {
            text += std::to_string(b) + " ";
        }
        text += levels;
        EXPECT_EQ(register_sweep_digest(text), digest) << access;
        s.reset();
    }
}

TEST_F(Pxa2xxLcdTest, PaletteThenFrameAt8Bpp) {
    create();
    const hwaddr pal_desc = SRAM, frame_desc = SRAM + 0x10, palette = SRAM + 0x100, frame = SRAM + 0x1000;
    descriptor(pal_desc, uint32_t(frame_desc), uint32_t(palette), 0x11, (1 << 26) | 4096);
    descriptor(frame_desc, uint32_t(frame_desc), uint32_t(frame), 0x22, 0);
    poke32(palette + 4 * 7, 0x00123456);
    poke32(palette + 4 * 255, 0x00ffffff);
    // 13 pixels a line: lines 16 bytes apart.
    sram()[frame - SRAM + 16 + 12] = 7;
    sram()[frame - SRAM + 12] = 255;
    sram()[frame - SRAM + 13] = 7;  // padding, never shown
    write(LCCR1, 12);
    write(LCCR2, 1);
    write(LCCR3, 3 << 24);
    write(LCCR4, 3 << 15);
    write(FDADR0, uint32_t(pal_desc));
    write(LCCR0, 1);
    refresh();
    EXPECT_EQ(read(FDADR0 + 4), uint32_t(palette));
    refresh();
    EXPECT_EQ(read(FDADR0 + 8), 0x22u);
    ASSERT_EQ(surface_width(surface()), 13);
    ASSERT_EQ(surface_height(surface()), 2);
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 13; x++) {
            const uint32_t want = x == 12 ? (y ? 0x123456u : 0xffffffu) : 0u;
            EXPECT_EQ(pixel(x, y), want) << x << "," << y;
        }
    }
    // The chain points to itself: the same frame every refresh.
    refresh();
    EXPECT_EQ(read(FDADR0), uint32_t(frame_desc));
    EXPECT_EQ(read(LCSR0) & 4, 0u);
}

// A new frame address (a page flip) or a new depth is a new frame: it is looked up again and drawn whole.
TEST_F(Pxa2xxLcdTest, PageFlipAndNewDepthAreShown) {
    create();
    const hwaddr pal_desc = SRAM, frame_desc = SRAM + 0x10, palette = SRAM + 0x100;
    const hwaddr frame = SRAM + 0x1000, flipped = SRAM + 0x2000;
    descriptor(pal_desc, uint32_t(frame_desc), uint32_t(palette), 0x11, (1 << 26) | 4096);
    descriptor(frame_desc, uint32_t(frame_desc), uint32_t(frame), 0x22, 0);
    poke32(palette + 4 * 7, 0x00123456);
    sram()[flipped - SRAM + 3] = 7;
    write(LCCR1, 15);
    write(LCCR2, 1);
    write(LCCR3, 3 << 24);
    write(LCCR4, 3 << 15);
    write(FDADR0, uint32_t(pal_desc));
    write(LCCR0, 1);
    refresh();
    refresh();
    ASSERT_EQ(surface_width(surface()), 16);
    EXPECT_EQ(pixel(3, 0), 0u);
    // The guest points its descriptor at another frame.
    poke32(frame_desc + 4, uint32_t(flipped));
    refresh();
    EXPECT_EQ(pixel(3, 0), 0x123456u);
    // 16 bits a pixel: rows twice as long, read from the frame as it now is.
    std::memset(sram() + (flipped - SRAM), 0, 64);
    sram()[flipped - SRAM + 2 * 9] = 0x1f;  // pure blue in 5:6:5
    write(LCCR3, 4 << 24);
    refresh();
    EXPECT_EQ(pixel(3, 0), 0u);
    EXPECT_EQ(pixel(9, 0) & 0xff, 0xf8u);
}

TEST_F(Pxa2xxLcdTest, BranchAndBusErrorStatus) {
    create();
    const hwaddr a = SRAM, b = SRAM + 0x10, frame = SRAM + 0x1000;
    descriptor(a, uint32_t(a), uint32_t(frame), 0xaa, 0);
    descriptor(b, uint32_t(b), uint32_t(frame), 0xbb, 0);
    write(LCCR1, 3);
    write(LCCR2, 3);
    write(LCCR3, 4 << 24);
    write(FDADR0, uint32_t(a));
    write(LCCR0, 1);
    refresh();
    EXPECT_EQ(level, 0);
    write(FBR0, uint32_t(b) | 3);
    refresh();
    EXPECT_EQ(read(LCSR0) & (1 << 9), 1u << 9);
    EXPECT_EQ(read(LIIDR), 0xaau) << "the frame id held before the fetch";
    EXPECT_EQ(read(FBR0), uint32_t(b) | 2);
    EXPECT_EQ(read(FDADR0 + 8), 0xbbu);
    EXPECT_EQ(level, 1);
    write(LCSR0, 1 << 9);
    write(LCCR0, 1);
    EXPECT_EQ(level, 0);

    // Channel 1 (dual scan) with a source outside RAM and SRAM.
    descriptor(SRAM + 0x20, uint32_t(SRAM + 0x20), 0x40000000, 0xcc, 0);
    write(FDADR1, uint32_t(SRAM + 0x20));
    write(LCCR0, 1 | 4);
    refresh();
    EXPECT_EQ(read(LCSR0) & (0x70000004u), 0x10000004u);
    EXPECT_EQ(level, 0) << "a bus error alone raises nothing";
    write(LCSR0, 4);
    EXPECT_EQ(read(LCSR0) & 0x70000004u, 0u);
    EXPECT_EQ(read(LCSR1), 0u);

    // A branch of channel 1 with its interrupt: BS1 is bit 16 of LCSR1, masked by bit 16 of LCCR5, and a write of
    // that bit clears it.
    descriptor(SRAM + 0x30, uint32_t(SRAM + 0x30), uint32_t(frame), 0xdd, 0);
    write(FBR0 + 4, uint32_t(SRAM + 0x30) | 3);
    refresh();
    EXPECT_EQ(read(LCSR1), 1u << 16);
    EXPECT_EQ(read(LIIDR), 0xccu);
    EXPECT_EQ(level, 1);
    write(LCSR1, 1u << 16);
    write(LCCR0, 1 | 4);
    EXPECT_EQ(read(LCSR1), 0u);
    EXPECT_EQ(level, 0);
    write(LCCR4 + 4, 1u << 16);
    write(FBR0 + 4, uint32_t(SRAM + 0x30) | 3);
    refresh();
    EXPECT_EQ(read(LCSR1), 1u << 16);
    EXPECT_EQ(level, 0) << "masked";
}

TEST_F(Pxa2xxLcdTest, RotatedFrameAndSavedState) {
    create(90);
    const hwaddr d = SRAM, frame = SRAM + 0x1000;
    descriptor(d, uint32_t(d), uint32_t(frame), 1, 0);
    // 4 x 3 at 16 bpp; source column 1 of row 0 is pure red.
    sram()[frame - SRAM + 2] = 0x00;
    sram()[frame - SRAM + 3] = 0xf8;
    write(LCCR1, 3);
    write(LCCR2, 2);
    write(LCCR3, 4 << 24);
    write(FDADR0, uint32_t(d));
    write(LCCR0, 1);
    refresh();
    ASSERT_EQ(surface_width(surface()), 3);
    ASSERT_EQ(surface_height(surface()), 4);
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 3; x++) {
            EXPECT_EQ(pixel(x, y), x == 0 && y == 2 ? 0xf80000u : 0u) << x << "," << y;
        }
    }
    std::vector<uint8_t> state =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_pxa2xx_lcdc, s.get(), nullptr); });
    EXPECT_EQ(state.size(), 4u * 2 + 4 * (6 + 2 + 2 + 2 + 5) + 1 + 7 * (4 + 1 + 1024 + 16));
    write(LCCR3, 3 << 24);
    state.push_back(0);
    ASSERT_EQ(load_bytes(state, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_pxa2xx_lcdc, s.get(), 0); }),
              0);
    EXPECT_EQ(read(LCCR3), 4u << 24);
    std::memset(surface_data(surface()), 0, size_t(surface_stride(surface())) * 4);
    refresh();  // everything is drawn again after loading
    EXPECT_EQ(pixel(0, 2), 0xf80000u);
}

// Released, the controller leaves the bus and the saved state, stops logging the frame it scanned out, and gives
// its console back.
TEST_F(Pxa2xxLcdTest, ReleaseTakesBackWhatItPutOut) {
    create();
    const hwaddr d = SRAM, frame = SRAM + 0x1000;
    descriptor(d, uint32_t(d), uint32_t(frame), 1, 0);
    write(LCCR1, 3);
    write(LCCR2, 2);
    write(LCCR3, 4 << 24);
    write(FDADR0, uint32_t(d));
    write(LCCR0, 1);
    refresh();
    ASSERT_FALSE(is_placeholder(surface()));
    ASSERT_NE(memory_region_dirty_log_mask(&sram_region) & (1 << DIRTY_MEMORY_VGA), 0);
    ASSERT_NE(savevm_find_entry("pxa2xx_lcdc", 0), nullptr);
    const auto mapped = [] {
        return std::ranges::any_of(get_system_memory_root()->subregions,
                                   [](const MemoryRegion* mr) { return mr->name == "pxa2xx-lcd-controller"; });
    };
    ASSERT_TRUE(mapped());

    s.reset();
    EXPECT_FALSE(mapped());
    EXPECT_EQ(savevm_find_entry("pxa2xx_lcdc", 0), nullptr);
    EXPECT_EQ(memory_region_dirty_log_mask(&sram_region) & (1 << DIRTY_MEMORY_VGA), 0);
    EXPECT_TRUE(is_placeholder(surface()));
    rcu_drain_callbacks();
    refresh();  // reaches nothing of the controller
    EXPECT_EQ(read(LCCR3), 0u);
}

}  // namespace
}  // namespace zova
