// Pointer images: a reference-counted picture of 32-bit ARGB pixels (alpha in the top byte) with a hot spot,
// which display devices hand to the console layer, and its conversion from and to monochrome bitmaps (one bit
// a pixel, rows of (width + 7) / 8 bytes, most significant bit leftmost). Main-loop thread.

#pragma once

#include <cstdint>

namespace zova {

struct ZovaCursor {
    int width = 0, height = 0;
    int hot_x = 0, hot_y = 0;
    int refcount = 0;
    uint32_t* data = nullptr;  ///< width x height pixels, owned.
};

inline constexpr int CURSOR_MAX_SIZE = 512;

/// Null when either size is above 512; otherwise clear pixels, a hot spot at 0, 0 and one reference.
ZovaCursor* cursor_create(int width, int height);
void cursor_ref(ZovaCursor* c);
/// Accepts null.
void cursor_release(ZovaCursor* c);
int cursor_mono_bpl(const ZovaCursor* c);
void cursor_fill_mono(ZovaCursor* c, uint32_t foreground, uint32_t background, const uint8_t* image, bool transparent,
                      const uint8_t* mask);
void cursor_get_mono_image(const ZovaCursor* c, uint32_t foreground, uint8_t* image);
void cursor_get_mono_mask(const ZovaCursor* c, bool transparent, uint8_t* mask);
/// A new left-pointer arrow, and a new invisible cursor.
ZovaCursor* cursor_builtin();
ZovaCursor* cursor_builtin_hidden();
/// Prints the picture to standard error.
void cursor_dump(const ZovaCursor* c, const char* prefix);

}  // namespace zova
