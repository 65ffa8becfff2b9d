// The S1D13745 controller: its register cycles, input windows streamed through the memory data port or in one
// block, the picture copied to the console, and windows that reach past the frame memory.

#include "hw/display/blizzard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "tests/unit/machine/device/register_sweep.h"
#include "ui/console.h"

namespace zova {
namespace {

class BlizzardTest : public ::testing::Test {
protected:
    BigLockGuard lock;
    BlizzardState* s = s1d13745_init(nullptr);
    ZovaConsole* con = nullptr;

    BlizzardTest() {
        // The controller's console: consoles stay for the process, and one that an earlier device left may be
        // taken again, so it need not be the last.
        for (unsigned i = 0; ZovaConsole* c = zova_console_lookup_by_index(i); i++) {
            if (c->hw == s) {
                con = c;
            }
        }
    }
    void SetUp() override { ASSERT_NE(con, nullptr); }
    void set(uint8_t reg, std::initializer_list<uint16_t> values) {
        blizzard_write_byte(s, 0, reg);
        for (uint16_t v : values) {
            blizzard_write_byte(s, 1, v);
        }
    }
    uint16_t get(uint8_t reg) {
        blizzard_write_byte(s, 0, reg);
        return blizzard_read(s, 0);
    }
    // Input and output windows in one, and the display size.
    void window(int x0, int y0, int x1, int y1) {
        set(0x6c, {uint16_t(x0 & 0xff), uint16_t(x0 >> 8), uint16_t(y0 & 0xff), uint16_t(y0 >> 8), uint16_t(x1 & 0xff),
                   uint16_t(x1 >> 8), uint16_t(y1 & 0xff), uint16_t(y1 >> 8), uint16_t(x0 & 0xff), uint16_t(x0 >> 8),
                   uint16_t(y0 & 0xff), uint16_t(y0 >> 8), uint16_t(x1 & 0xff), uint16_t(x1 >> 8), uint16_t(y1 & 0xff),
                   uint16_t(y1 >> 8)});
    }
    void display(int width, int height) {
        set(0x2a, {uint16_t(width / 8)});
        set(0x2e, {uint16_t(height & 0xff), uint16_t(height >> 8)});
    }
    DisplaySurface* surface() { return zova_console_current_surface(con); }
    uint32_t pixel(int x, int y) {
        uint32_t v;
        std::memcpy(&v, static_cast<uint8_t*>(surface_data(surface())) + y * surface_stride(surface()) + x * 4, 4);
        return v & 0xffffff;
    }
    void refresh() { graphic_hw_request_update(con); }
};

TEST_F(BlizzardTest, RegisterCycles) {
    EXPECT_EQ(get(0x00), 0xa5);
    EXPECT_EQ(get(0x04), 0x88);
    EXPECT_EQ(get(0x0a), 0x00);
    EXPECT_EQ(get(0xe8), 0x20);
    // Each data write moves on by two: 60 lands in 0x2c.
    set(0x2a, {100, 60});
    EXPECT_EQ(get(0x2a), 100);
    EXPECT_EQ(get(0x2c), 60);
    set(0x2e, {0x1f});
    set(0x30, {0x03});
    EXPECT_EQ(get(0x30), 3);
    EXPECT_EQ(get(0x2e), 0x1f);
    // The look-up table port stays put and its index moves.
    set(0x58, {30});
    set(0x5a, {1, 2, 3});
    set(0x58, {30});
    EXPECT_EQ(get(0x5a), 1);
    EXPECT_EQ(blizzard_read(s, 0), 2);
    EXPECT_EQ(blizzard_read(s, 0), 0) << "past the table";

    testing::internal::CaptureStderr();
    set(0x12, {1});
    EXPECT_EQ(get(0x13), 0);
    set(0x8c, {4});
    set(0x0c, {0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "blizzard_reg_write: unknown register 12\nblizzard_reg_read: unknown register 13\n"
              "blizzard_reg_write: Illegal or unsupported input format 4\n"
              "blizzard_reg_write: wrong PLL Control bits (0)\n");
}

TEST_F(BlizzardTest, EveryRegister) {
    testing::internal::CaptureStderr();
    std::string text = register_sweep_transcript({
        .size = 0x100,
        .step = 1,
        .access = 2,
        .read = [this](hwaddr offset, unsigned) { return uint32_t(get(uint8_t(offset))); },
        .write = [this](hwaddr offset, uint32_t value, unsigned) { set(uint8_t(offset), {uint16_t(value)}); },
        .reset = [] {},
    });
    text += testing::internal::GetCapturedStderr();
    EXPECT_EQ(register_sweep_digest(text), 0xace87b1f05357a77ull);
}

TEST_F(BlizzardTest, BlockWriteDrawsWholeWindow) {
    display(800, 480);
    window(0, 0, 799, 479);
    set(0x8c, {1});
    testing::internal::CaptureStderr();
    set(0x8e, {0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<uint8_t> block(800 * 480 * 2);
    auto put = [&](int x, int y, uint16_t v) {
        block[size_t(y * 800 + x) * 2] = uint8_t(v);
        block[size_t(y * 800 + x) * 2 + 1] = uint8_t(v >> 8);
    };
    put(0, 0, 0xf800);
    put(799, 479, 0x07e0);
    put(400, 240, 0x001f);
    blizzard_write_byte(s, 0, 0x90);
    blizzard_write_block(s, 1, block.data(), block.size(), 800);
    set(0x68, {1});
    refresh();
    ASSERT_EQ(surface_width(surface()), 800);
    ASSERT_EQ(surface_height(surface()), 480);
    EXPECT_EQ(pixel(0, 0), 0xf80000u);
    EXPECT_EQ(pixel(799, 479), 0x00fc00u);
    EXPECT_EQ(pixel(400, 240), 0x0000f8u);
    EXPECT_EQ(pixel(1, 0), 0u);

    // Blanked, the refresh clears the surface.
    set(0x68, {3});
    refresh();
    EXPECT_EQ(pixel(0, 0), 0u);
    set(0x68, {1});
    refresh();
    EXPECT_EQ(pixel(0, 0), 0xf80000u);
}

TEST_F(BlizzardTest, PortWritesOddWindowsRotationAndClipping) {
    display(16, 4);
    set(0x8c, {6});  // four bytes a pixel: red b0, green b3, blue b2
    window(0, 0, 2, 0);
    testing::internal::CaptureStderr();
    set(0x8e, {0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "blizzard_reg_write: Illegal input/output window positions\n");
    blizzard_write_byte(s, 0, 0x90);
    for (uint16_t w : {0x0011, 0x4400, 0, 0, 0, 0}) {
        blizzard_write_byte(s, 1, w);
    }
    set(0x68, {1});
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x114400u);

    // Rotated: the data is taken and nothing drawn.
    set(0x6a, {1});
    window(4, 1, 5, 1);
    set(0x8e, {0});
    blizzard_write_byte(s, 0, 0x90);
    for (int i = 0; i < 4; i++) {
        blizzard_write_byte(s, 1, 0xffff);
    }
    refresh();
    EXPECT_EQ(pixel(4, 1), 0u);
    set(0x6a, {0});

    // A window far beyond the display and the frame memory, and a block shorter than its pitch says.
    display(2040, 1023);
    window(1000, 1000, 1023, 1023);
    set(0x8c, {2});
    set(0x8e, {0});
    std::vector<uint8_t> block(24 * 24 * 3, 0xff);
    blizzard_write_byte(s, 0, 0x90);
    blizzard_write_block(s, 1, block.data(), block.size(), 1000);
    set(0x68, {1});
    refresh();
    EXPECT_EQ(surface_width(surface()), 2040);
}

// The bytes a pixel takes are those of the input format when the transfer was set up: a new format in the middle
// of it changes neither the converter nor the row length, and no row is converted from more bytes than arrived.
TEST_F(BlizzardTest, InputFormatIsLatchedForTheTransfer) {
    display(16, 4);
    window(0, 0, 7, 1);
    set(0x8c, {6});  // four bytes a pixel
    set(0x8e, {0});
    blizzard_write_byte(s, 0, 0x90);
    blizzard_write_byte(s, 1, 0x1111);  // the transfer starts: 8 x 2 pixels, 64 bytes
    set(0x8c, {1});                     // two bytes a pixel from here on
    // The rest of the words in one block, two bytes short of the second row at four bytes a pixel.
    std::vector<uint8_t> block(62, 0x11);
    blizzard_write_byte(s, 0, 0x90);
    blizzard_write_block(s, 1, block.data(), block.size(), 0);
    set(0x68, {1});
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x111111u);
    EXPECT_EQ(pixel(7, 0), 0x111111u);
    EXPECT_EQ(pixel(0, 1), 0u);
}

// A block is drawn only as far as it goes, whatever pitch the guest gives: rows past its end are not read from
// what follows it in memory.
TEST_F(BlizzardTest, BlockRowsPastItsEndAreNotDrawn) {
    display(16, 4);
    window(0, 0, 3, 1);
    set(0x8c, {1});
    set(0x8e, {0});
    // The block is the first 16 bytes, two rows of four pixels; the bytes after it are not the block's.
    std::vector<uint8_t> memory(256, 0xff);
    std::fill(memory.begin(), memory.begin() + 16, 0x00);
    memory[0] = 0x1f;  // blue
    blizzard_write_byte(s, 0, 0x90);
    blizzard_write_block(s, 1, memory.data(), 16, 8);  // a pitch of 8 pixels puts row 1 past the block
    set(0x68, {1});
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x0000f8u);
    EXPECT_EQ(pixel(0, 1), 0u);
}

// The display is at most 2040 x 1023 (an 8-bit width in units of 8), and windows that reach past it are drawn
// and announced only where they lie on it.
TEST_F(BlizzardTest, DisplaySizeAndWindowsPastItsEdges) {
    set(0x2a, {0xffff});
    set(0x2e, {0xff, 0xff});
    set(0x68, {1});
    refresh();
    EXPECT_EQ(surface_width(surface()), 2040);
    EXPECT_EQ(surface_height(surface()), 1023);

    display(16, 4);
    window(8, 2, 23, 5);
    set(0x8c, {1});
    set(0x8e, {0});
    blizzard_write_byte(s, 0, 0x90);
    for (int i = 0; i < 16 * 4; i++) {
        blizzard_write_byte(s, 1, 0x07e0);  // green
    }
    refresh();
    ASSERT_EQ(surface_width(surface()), 16);
    EXPECT_EQ(pixel(15, 3), 0x00fc00u);
    EXPECT_EQ(pixel(7, 3), 0u);
}

}  // namespace
}  // namespace zova
