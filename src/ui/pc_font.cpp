// The glyph images of the PC text font, shared by everything that draws text into a surface.

#include "ui/pc_font.h"

#include "ui/pixel_format.h"

namespace zova {

pixman_image_t* pc_font_glyph(uint8_t ch) {
    // Never released: the images are kept for the life of the process.
    static constinit std::array<pixman_image_t*, PC_FONT_GLYPHS> glyphs{};
    pixman_image_t*& glyph = glyphs[ch];
    if (!glyph) {
        glyph = zova_pixman_glyph_from_vgafont(PC_FONT_HEIGHT, pc_font_8x16.data(), ch);
    }
    return glyph;
}

}  // namespace zova
