// The scan-out helper of the SoC display controllers: which frames it tracks, which rows it draws, and where
// negative pitches put them.

#include "hw/display/framebuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "machine/memory/address_space.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM_SIZE = 0x10000;

class FramebufferTest : public ::testing::Test {
protected:
    BigLockGuard lock;
    HostRam host{RAM_SIZE};
    uint8_t* ram = host.data();
    MemoryRegion root;
    MemoryRegion ramr;
    MemoryRegion io;
    AddressSpace space;
    MemoryRegionSection section;
    std::vector<uint32_t> pixels = std::vector<uint32_t>(4 * 3, 0);
    DisplaySurface* ds = nullptr;
    std::vector<int> drawn;

    FramebufferTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_container(&root, nullptr, "fb-root", 0x100000);
        memory_region_init_ram_ptr(&ramr, nullptr, "fb-ram", RAM_SIZE, ram);
        memory_region_init_with_ops(&io, nullptr, nullptr, nullptr, "fb-io", 0x1000);
        memory_region_attach_subregion(&root, 0, &ramr);
        memory_region_attach_subregion(&root, 0x20000, &io);
        // A frame is looked up in the view of an address space over the root.
        address_space_setup(&space, &root, "fb-test");
        ds = zova_create_displaysurface_from(4, 3, PIXMAN_x8r8g8b8, 16, reinterpret_cast<uint8_t*>(pixels.data()));
        // Source pixels are one byte each: their value and the row they came from.
        for (int i = 0; i < 12; i++) {
            ram[i] = uint8_t(0x10 * (i / 4) + i % 4);
        }
    }
    ~FramebufferTest() override {
        framebuffer_track_section(&section, &root, 0x20000, 1, 1);  // lets go of the RAM
        zova_release_displaysurface(ds);
        // The views of the space hold the regions until a grace period ends.
        address_space_teardown(&space);
        memory_region_del_subregion(&root, &io);
        memory_region_del_subregion(&root, &ramr);
        rcu_drain_callbacks();
        object_unparent(&io);
        object_unparent(&ramr);
        object_unparent(&root);
    }

    static void line(void* opaque, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
        auto* self = static_cast<FramebufferTest*>(opaque);
        self->drawn.push_back(src[0] >> 4);
        for (int i = 0; i < width; i++) {
            const uint32_t v = 0xff000000u | src[i];
            std::memcpy(dest, &v, 4);
            dest += col_pitch ? col_pitch : 4;
        }
    }
    int draw(int start, bool invalidate, int row_pitch = 16, int col_pitch = 0, int* last_out = nullptr) {
        int first = start;
        int last = 99;
        framebuffer_draw_dirty_rows(ds, &section, 4, 3, 4, row_pitch, col_pitch, invalidate, line, this, &first, &last);
        if (last_out) {
            *last_out = last;
        }
        return first;
    }
};

TEST_F(FramebufferTest, TracksOnlyWholeRamFrames) {
    framebuffer_track_section(&section, &root, 0, 3, 4);
    framebuffer_track_section(&section, &root, 0, 3, 4);
    ASSERT_EQ(section.mr, &ramr);
    EXPECT_TRUE(memory_region_logging_client(&ramr, DIRTY_MEMORY_VGA));
    int last = 0;
    EXPECT_EQ(draw(0, true, 16, 0, &last), 0);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(pixels[4 * 2 + 3], 0xff000023u);

    // Past the end of RAM, and in I/O: nothing tracked, nothing drawn, and logging off again after two enablings.
    for (const hwaddr base : {RAM_SIZE - 8, hwaddr(0x20000)}) {
        framebuffer_track_section(&section, &root, base, 3, 4);
        EXPECT_EQ(section.mr, nullptr) << base;
        EXPECT_FALSE(memory_region_logging_client(&ramr, DIRTY_MEMORY_VGA));
        drawn.clear();
        EXPECT_EQ(draw(0, true), -1);
        EXPECT_TRUE(drawn.empty());
    }
    framebuffer_track_section(&section, &root, 0, 3, 4);
    EXPECT_EQ(draw(0, true), 0);
}

TEST_F(FramebufferTest, StartRowsDirtyRowsAndRotation) {
    framebuffer_track_section(&section, &root, 0, 3, 4);
    draw(0, true);  // consumes the dirty bits of the first look
    int last = 77;
    EXPECT_EQ(draw(3, true, 16, 0, &last), -1);
    EXPECT_EQ(last, 99) << "left as it was";
    drawn.clear();
    EXPECT_EQ(draw(1, true, 16, 0, &last), 1);
    EXPECT_EQ(drawn, (std::vector<int>{1, 2}));
    drawn.clear();
    EXPECT_EQ(draw(0, false), -1);
    memory_region_set_dirty(&ramr, 4, 1);
    EXPECT_EQ(draw(0, false, 16, 0, &last), 0) << "dirty bits are per page: all three rows";
    EXPECT_EQ(last, 2);

    // A half turn: source row 0 ends in the last surface row, its first pixel at the far end.
    std::fill(pixels.begin(), pixels.end(), 0);
    draw(0, true, -16, -4);
    EXPECT_EQ(pixels[4 * 2 + 3], 0xff000000u);
    EXPECT_EQ(pixels[4 * 2 + 0], 0xff000003u);
    EXPECT_EQ(pixels[0], 0xff000023u);
}

}  // namespace
}  // namespace zova
