// The PC text font: the IBM PC VGA's 8 x 16 character set, code page 437, with which the notice surfaces and the
// text consoles draw. The build takes its glyphs from a console font.

#pragma once

#include <pixman.h>

#include <array>
#include <cstdint>

namespace zova {

inline constexpr int PC_FONT_WIDTH = 8;
inline constexpr int PC_FONT_HEIGHT = 16;
inline constexpr int PC_FONT_GLYPHS = 256;

/// PC_FONT_HEIGHT bytes for each character, one byte a row, bit 7 leftmost.
extern const std::array<uint8_t, PC_FONT_GLYPHS * PC_FONT_HEIGHT> pc_font_8x16;

/// The a8 glyph image of `ch`, made on first use and kept for the life of the process: the caller neither
/// releases nor changes it. Main-loop thread.
pixman_image_t* pc_font_glyph(uint8_t ch);

}  // namespace zova
