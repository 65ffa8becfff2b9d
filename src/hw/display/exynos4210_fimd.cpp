// The display controller of the Exynos4210: up to five overlay windows, each a rectangle of the screen showing a
// frame in guest RAM through its pixel format, palette, colour key and blend equation. At each refresh the windows
// that changed are composed bottom (window 0) to top (window 4) into a composition buffer, and the changed band of
// that is converted into the console surface.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "base/util/bitfield.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/display/framebuffer.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"
#include "ui/console.h"

namespace zova {
namespace {

constexpr const char* TYPE_EXYNOS4210_FIMD = "exynos4210.fimd";

constexpr int NUM_WINDOWS = 5;
// One word past the last register the code decodes: 0x4110 plus 4 bytes gives 0x4114. A register
// added above that offset needs this raised, or accesses to it fall outside the region.
constexpr uint64_t FIMD_REGS_SIZE = 0x4114;
constexpr uint32_t FIMD_BAD_OFFSET = 0xBAADBAAD;

// Bytes of one composition pixel: red, green, blue and a 32-bit little-endian alpha word.
constexpr size_t COMBUF_PIXEL = 7;

// Byte offsets into the MMIO region. A START/END pair is a bank whose END is the offset of its
// last word, so range tests use <=. The window and word are recovered from the distance to START:
// in the VIDWADD0 bank, with two words per window, 0xB4 is 0x14 past the start, so 0x14 >> 3
// selects window 2 and bit 2 selects its buffer 1.
enum Reg : hwaddr {
    FIMD_VIDCON0 = 0x000,
    FIMD_VIDCON1 = 0x004,
    FIMD_VIDCON2 = 0x008,
    FIMD_VIDCON3 = 0x00C,
    FIMD_VIDTCON0 = 0x010,
    FIMD_VIDTCON3 = 0x01C,
    FIMD_WINCON_START = 0x020,
    FIMD_WINCON_END = 0x030,
    FIMD_SHADOWCON = 0x034,
    FIMD_WINCHMAP = 0x03C,
    FIMD_VIDOSD_START = 0x040,
    FIMD_VIDOSD_END = 0x088,
    FIMD_VIDWADD0_START = 0x0A0,
    FIMD_VIDWADD0_END = 0x0C4,
    FIMD_VIDWADD1_START = 0x0D0,
    FIMD_VIDWADD1_END = 0x0F4,
    FIMD_VIDWADD2_START = 0x100,
    FIMD_VIDWADD2_END = 0x110,
    FIMD_VIDINTCON0 = 0x130,
    FIMD_VIDINTCON1 = 0x134,
    FIMD_WKEYCON_START = 0x140,
    FIMD_WKEYCON_END = 0x15C,
    FIMD_WKEYALPHA_START = 0x160,
    FIMD_WKEYALPHA_END = 0x16C,
    FIMD_DITHMODE = 0x170,
    FIMD_WINMAP_START = 0x180,
    FIMD_WINMAP_END = 0x190,
    FIMD_WPALCON_HIGH = 0x19C,
    FIMD_WPALCON_LOW = 0x1A0,
    FIMD_TRIGCON = 0x1A4,
    FIMD_I80IFCON_START = 0x1B0,
    FIMD_I80IFCON_END = 0x1BC,
    FIMD_COLORGAINCON = 0x1C0,
    FIMD_LDI_CMDCON0 = 0x1D0,
    FIMD_LDI_CMDCON1 = 0x1D4,
    FIMD_SIFCCON0 = 0x1E0,
    FIMD_SIFCCON2 = 0x1E8,
    FIMD_HUECOEFCR_START = 0x1EC,
    FIMD_HUECOEFCR_END = 0x1F8,
    FIMD_HUECOEFCB_START = 0x1FC,
    FIMD_HUECOEFCB_END = 0x208,
    FIMD_HUEOFFSET = 0x20C,
    FIMD_VIDWALPHA_START = 0x21C,
    FIMD_VIDWALPHA_END = 0x240,
    FIMD_BLENDEQ_START = 0x244,
    FIMD_BLENDEQ_END = 0x250,
    FIMD_BLENDCON = 0x260,
    FIMD_WRTQOSCON_START = 0x264,
    FIMD_WRTQOSCON_END = 0x274,
    FIMD_I80IFCMD_START = 0x280,
    FIMD_I80IFCMD_END = 0x2AC,
    FIMD_PAL_MEM_START = 0x2400,
    FIMD_PAL_MEM_END = 0x37FC,
    FIMD_PALMEM_LOW_START = 0x400,
    FIMD_PALMEM_LOW_END = 0xBFC,
    FIMD_VIDWADD0B2_START = 0x20A0,
    FIMD_VIDWADD0B2_END = 0x20C4,
    FIMD_SHD_ADD0_START = 0x40A0,
    FIMD_SHD_ADD0_END = 0x40C4,
    FIMD_SHD_ADD1_START = 0x40D0,
    FIMD_SHD_ADD1_END = 0x40F4,
    FIMD_SHD_ADD2_START = 0x4100,
    FIMD_SHD_ADD2_END = 0x4110,
};

constexpr uint32_t FIMD_VIDCON0_ENVID_F = 1u << 0;
constexpr uint32_t FIMD_VIDCON0_ENVID = 1u << 1;
// Both bits set starts the controller, and ENVID clear stops it at once. ENVID set with ENVID_F
// clear leaves a running controller on until the refresh in progress or the next one has finished.
constexpr uint32_t FIMD_VIDCON0_ENVID_MASK = FIMD_VIDCON0_ENVID | FIMD_VIDCON0_ENVID_F;
constexpr uint32_t FIMD_VIDCON1_ROMASK = 0x07FFE000;

constexpr uint32_t FIMD_WINCON_ENWIN = 1u << 0;
constexpr uint32_t FIMD_WINCON_ALPHA_SEL = 1u << 1;
constexpr BitField FIMD_WINCON_BPPMODE{2, 4};
constexpr uint32_t FIMD_WINCON_BLD_PIX = 1u << 6;
constexpr uint32_t FIMD_WINCON_ALPHA_MUL = 1u << 7;
constexpr uint32_t FIMD_WINCON_BUF2_EN = 1u << 14;
constexpr uint32_t FIMD_WINCON_SWAP_WORD = 1u << 15;
constexpr uint32_t FIMD_WINCON_SWAP_HALFWORD = 1u << 16;
constexpr uint32_t FIMD_WINCON_SWAP_BYTE = 1u << 17;
constexpr uint32_t FIMD_WINCON_SWAP_BITS = 1u << 18;
constexpr uint32_t FIMD_WINCON_BUFSEL_0 = 1u << 20;
constexpr uint32_t FIMD_WINCON_BUFSTAT_L = 1u << 21;
constexpr uint32_t FIMD_WINCON_BUFSEL_1 = 1u << 30;
constexpr uint32_t FIMD_WINCON_BUFSTAT_H = 1u << 31;
// Bits 31, 25 and 21, which a guest write cannot change. Bits 31 and 21 are the buffer status;
// they change as a side effect of the BUFSEL bits in exynos4210_fimd_write_wincon.
constexpr uint32_t FIMD_WINCON_ROMASK = 0x82200000;
constexpr uint32_t FIMD_WINCON_BUFSTATUS = FIMD_WINCON_BUFSTAT_H | FIMD_WINCON_BUFSTAT_L;
constexpr uint32_t FIMD_WINCON_BUFSELECT = FIMD_WINCON_BUFSEL_1 | FIMD_WINCON_BUFSEL_0;

constexpr uint32_t FIMD_VIDINTCON0_INTEN = 1u << 0;
constexpr uint32_t FIMD_VIDINTCON0_INTFIFOEN = 1u << 1;
constexpr uint32_t FIMD_VIDINTCON0_INTFRMEN = 1u << 12;
constexpr uint32_t FIMD_VIDINTCON0_INTI80EN = 1u << 17;
constexpr uint32_t FIMD_VIDINTCON1_INTFIFO = 1u << 0;
constexpr uint32_t FIMD_VIDINTCON1_INTFRM = 1u << 1;
constexpr uint32_t FIMD_VIDINTCON1_INTI80 = 1u << 2;

constexpr uint32_t FIMD_WINMAP_EN = 1u << 24;
constexpr uint32_t FIMD_WINMAP_COLOR_MASK = 0x00FFFFFF;
constexpr uint32_t FIMD_WPALCON_UPDATEEN = 1u << 9;
constexpr uint32_t FIMD_TRIGCON_ROMASK = 1u << 2;
constexpr uint32_t FIMD_BLENDCON_ALPHA8 = 1u << 0;

constexpr uint32_t FIMD_WKEYCON0_COMPKEY = 0x00FFFFFF;
constexpr uint32_t FIMD_WKEYCON0_DIRCON = 1u << 24;
constexpr uint32_t FIMD_WKEYCON0_KEYEN = 1u << 25;
constexpr uint32_t FIMD_WKEYCON0_KEYBLEN = 1u << 26;

// The blend equation holds four of these 4-bit codes at 6-bit steps: bits 0, 6, 12 and 18.
constexpr uint32_t FIMD_BLENDEQ_COEF_MASK = 0xF;

// Window n is protected by bit 10 + n, so window 2 uses bit 12. While the bit is set, register
// writes are stored but the window keeps the frame it has mapped.
constexpr uint32_t FIMD_SHADOWCON_PROTECT_SHIFT = 10;

// Packed coordinates of VIDOSDxA and VIDOSDxB, and of the screen's size in VIDTCON2.
constexpr uint32_t FIMD_OSD_COORD_MASK = 0x7FF;
constexpr uint32_t FIMD_OSD_X_SHIFT = 11;
constexpr BitField FIMD_OSD_Y{0, 11};
constexpr BitField FIMD_OSD_X{11, 11};
// Each window's VIDOSD words, 16 bytes apart: its corners, then its size or alpha, then (windows 1 and 2) its size.
constexpr hwaddr FIMD_VIDOSD_STRIDE = 0x10;
constexpr hwaddr FIMD_VIDOSD_B = 0x4;
constexpr hwaddr FIMD_VIDOSD_C = 0x8;
constexpr hwaddr FIMD_VIDOSD_D = 0xc;
// VIDOSDxC of windows 1 to 4: the high nibbles of the red, green and blue of both alpha values.
constexpr BitField FIMD_VIDOSD_ALPHA0_R{20, 4};
constexpr BitField FIMD_VIDOSD_ALPHA0_G{16, 4};
constexpr BitField FIMD_VIDOSD_ALPHA0_B{12, 4};
constexpr BitField FIMD_VIDOSD_ALPHA1_R{8, 4};
constexpr BitField FIMD_VIDOSD_ALPHA1_G{4, 4};
constexpr BitField FIMD_VIDOSD_ALPHA1_B{0, 4};
// The high nibbles of the channels of an alpha value.
constexpr BitField FIMD_ALPHA_R_HIGH{20, 4};
constexpr BitField FIMD_ALPHA_G_HIGH{12, 4};
constexpr BitField FIMD_ALPHA_B_HIGH{4, 4};
// Used for both fields of VIDWADD2, which are 13 bits wide: the page width at the bottom and the
// offset size directly above it.
constexpr uint32_t FIMD_VIDWADD2_PAGEWIDTH = 0x1FFF;
constexpr uint32_t FIMD_VIDWADD2_OFFSIZE_SHIFT = 13;

// An alpha value is not one byte but three, one for each colour channel, laid out like a colour
// with red at bit 16, green at bit 8 and blue at bit 0. Colours and alphas can therefore be used
// interchangeably as operands and coefficients of the blend.
constexpr uint32_t FIMD_ALPHA_CHANNELS = 0xFFFFFF;
constexpr uint32_t FIMD_ALPHA_LOW_NIBBLES = 0x0F0F0F;
constexpr uint32_t FIMD_ALPHA_HIGH_NIBBLES = 0xF0F0F0;

enum Bppmode : uint32_t {
    BPPMODE_1_PAL = 0,
    BPPMODE_2_PAL = 1,
    BPPMODE_4_PAL = 2,
    BPPMODE_8_PAL = 3,
    BPPMODE_8_A1232 = 4,
    BPPMODE_16_565 = 5,
    BPPMODE_16_A1555 = 6,
    BPPMODE_16_I1555 = 7,
    BPPMODE_18_666 = 8,
    BPPMODE_18_A1665 = 9,
    BPPMODE_19_A1666 = 10,
    BPPMODE_24_888 = 11,
    BPPMODE_24_A1887 = 12,
    BPPMODE_25_A1888 = 13,
    BPPMODE_16_A4444 = 14,
    BPPMODE_15_555 = 15,
};

// Palette entry formats.
enum PaletteFormat : unsigned {
    PAL_R5G6B5 = 0,
    PAL_A1R5G5B5 = 1,
    PAL_R6G6B6 = 2,
    PAL_A1R6G6B5 = 3,
    PAL_A1R6G6B6 = 4,
    PAL_R8G8B8 = 5,
    PAL_A1R8G8B8 = 6,
    PAL_A8R8G8B8 = 7,
};

// The pixel on its way from the frame to the composition buffer.
struct RGBA {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    // What this holds changes on the way. A converter leaves a single bit, zero, or a pixel alpha
    // repeated in three bytes; the window's get_alpha then turns that into the 24-bit
    // three-channel form the blend expects.
    uint32_t a = 0;
};

struct Exynos4210FimdWindow;
struct Exynos4210FimdState;

using FimdPixelConverter = void (*)(uint32_t pixel, RGBA* p);
// Draws one window line: `src` holds `src_len` readable bytes of the frame, `dst` room for `max_pixels` pixels.
using FimdDrawLine = void (*)(Exynos4210FimdWindow* w, const uint8_t* src, size_t src_len, uint8_t* dst,
                              unsigned max_pixels, bool blend);
using FimdAlphaFunction = uint32_t (*)(const Exynos4210FimdWindow* w, uint32_t a);
using FimdOutputWriter = int (*)(unsigned r, unsigned g, unsigned b, uint8_t* d);

// One overlay window. The register fields are what the guest wrote and what migration saves. The
// function pointers and the frame mapping are derived from them: exynos4210_fimd_reselect
// refreshes the pointers and fimd_update_memory_section the mapping, so code that changes a
// register they depend on must call the matching one.
struct Exynos4210FimdWindow {
    uint32_t wincon = 0;
    // Start addresses of up to three frames. The status bits in wincon pick the one on show
    // through fimd_current_buffer; entries 0 and 1 come from the VIDWADD0 bank and entry 2 from
    // VIDWADD0B2.
    uint32_t buf_start[3] = {};
    uint32_t buf_end[3] = {};
    uint32_t keycon[2] = {};
    uint32_t keyalpha = 0;
    uint32_t winmap = 0;
    uint32_t blendeq = 0;
    uint32_t rtqoscon = 0;
    uint32_t palette[256] = {};
    uint32_t shadow_buf_start = 0;
    uint32_t shadow_buf_end = 0;
    uint32_t shadow_buf_size = 0;

    // These pointers are null in a freshly constructed window, so exynos4210_fimd_reselect has to
    // run before the window is drawn. With a solid colour map enabled, pixel_to_rgb may stay as it
    // was, because that line function does not call it.
    FimdPixelConverter pixel_to_rgb = nullptr;
    FimdDrawLine draw_line = nullptr;
    FimdAlphaFunction get_alpha = nullptr;
    unsigned bits_per_pixel = 1;  ///< Of the frame, for the line-draw function.

    // Both corners belong to the window, so its width is rightbot_x - lefttop_x + 1 and its height
    // follows the same rule.
    uint16_t lefttop_x = 0;
    uint16_t lefttop_y = 0;
    uint16_t rightbot_x = 0;
    uint16_t rightbot_y = 0;
    uint32_t osdsize = 0;
    // Two 24-bit alphas. For windows 1 to 4 each is assembled from two registers: the VIDOSDC word
    // supplies the high nibbles and VIDWALPHA the low ones. Window 0 takes whole values from
    // VIDWALPHA.
    uint32_t alpha_val[2] = {};
    // Both are in bytes. The first is how much of a frame line is checked for changes, the second
    // the gap before the next line; their sum is the stride.
    uint16_t virtpage_width = 0;
    uint16_t virtpage_offsize = 0;
    MemoryRegionSection mem_section;
    // Host view of the frame, readable for fb_len bytes. Null means nothing is mapped, and the
    // refresh skips the window. The pointer and fb_len must be set and cleared together, because
    // unmapping needs the length that was mapped.
    uint8_t* host_fb_addr = nullptr;
    uint64_t fb_len = 0;
};

// The device. Register writes change the fields here and in the windows and, where needed, pick
// new draw functions or remap a frame. The refresh then reads the mapped frames, composes into
// ifb, copies the changed rows to the console and latches the frame interrupt. The flags enabled
// and invalidate link the two sides: the first gates mapping and refreshing, the second forces a
// redraw of lines that are not dirty.
struct Exynos4210FimdState : SysBusDevice {
    MemoryRegion iomem;
    ZovaConsole* console = nullptr;
    IRQ* irq[3] = {};

    uint32_t vidcon[4] = {};
    uint32_t vidtcon[4] = {};
    uint32_t shadowcon = 0;
    uint32_t winchmap = 0;
    uint32_t vidintcon[2] = {};
    uint32_t dithmode = 0;
    uint32_t wpalcon[2] = {};
    uint32_t trigcon = 0;
    uint32_t i80ifcon[4] = {};
    uint32_t colorgaincon = 0;
    uint32_t ldi_cmdcon[2] = {};
    uint32_t sifccon[3] = {};
    uint32_t huecoef_cr[4] = {};
    uint32_t huecoef_cb[4] = {};
    uint32_t hueoffset = 0;
    uint32_t blendcon = 0;
    uint32_t i80ifcmd[12] = {};

    Exynos4210FimdWindow window[NUM_WINDOWS];
    // The composition buffer, COMBUF_PIXEL bytes per screen pixel, with rows as wide as the screen
    // size in VIDTCON2. It is kept between refreshes, so lines that were not redrawn keep their
    // contents. Empty after a reset, which makes the next refresh allocate it.
    std::vector<uint8_t> ifb;
    // Makes the next refresh draw window lines whether or not guest memory changed. Set it when
    // anything other than frame contents alters the picture; the refresh clears it.
    bool invalidate = false;
    // Running state, which can differ from vidcon[0]: it stays true after ENVID_F is cleared until
    // a refresh completes. It is not migrated but recomputed in exynos4210_fimd_post_load.
    bool enabled = false;
};

[[maybe_unused]] constexpr ObjectCast<Exynos4210FimdState> EXYNOS4210_FIMD{TYPE_EXYNOS4210_FIMD};

// ---- Pixel formats ----

constexpr uint8_t widen2[4] = {0, 85, 170, 255};
constexpr uint8_t widen3[8] = {0, 36, 73, 109, 146, 182, 219, 255};

// Scales a field of 2 to 8 bits to a full byte so that zero stays 0 and the maximum becomes 255.
// From 4 bits up this repeats the top bits below the value: the 5-bit value 16 gives 128 | 4 =
// 132, and 31 gives 248 | 7 = 255. A plain shift would leave white at 248.
constexpr uint8_t widen(uint32_t v, int bits) {
    switch (bits) {
    case 2: return widen2[v & 3];
    case 3: return widen3[v & 7];
    case 4: return uint8_t((v & 0xF) * 17);
    case 5: return uint8_t((v & 0x1F) << 3 | (v & 0x1F) >> 2);
    case 6: return uint8_t((v & 0x3F) << 2 | (v & 0x3F) >> 4);
    case 7: return uint8_t((v & 0x7F) << 1 | (v & 0x7F) >> 6);
    default: return uint8_t(v);
    }
}

// Needs bits below 32, since a shift by the full width of the type is undefined.
constexpr uint32_t field(uint32_t v, int low, int bits) { return (v >> low) & ((1u << bits) - 1); }

// A converter for an alpha bit at `A` (or none when negative) and red, green and blue fields of the given widths,
// blue at the bottom.
template <int A, int R, int G, int B>
void fimd_pixel_rgb(uint32_t pixel, RGBA* p) {
    p->b = widen(field(pixel, 0, B), B);
    p->g = widen(field(pixel, B, G), G);
    p->r = widen(field(pixel, B + G, R), R);
    // The alpha is left as the bare bit. It serves as an index into alpha_val later, in
    // fimd_alpha_bit_8.
    if constexpr (A >= 0) {
        p->a = (pixel >> A) & 1;
    } else {
        p->a = 0;
    }
}

// The top bit is not alpha but a shared lowest bit for the three channels, which makes each one 6
// bits wide. For pixel 0x8000 each channel is 0 << 1 | 1 = 1, which widens to 4, so the result is
// a very dark grey and not black.
void fimd_pixel_i1555(uint32_t pixel, RGBA* p) {
    const uint32_t i = (pixel >> 15) & 1;
    p->b = widen(field(pixel, 0, 5) << 1 | i, 6);
    p->g = widen(field(pixel, 5, 5) << 1 | i, 6);
    p->r = widen(field(pixel, 10, 5) << 1 | i, 6);
    p->a = 0;
}

void fimd_pixel_a8888(uint32_t pixel, RGBA* p) {
    fimd_pixel_rgb<-1, 8, 8, 8>(pixel, p);
    // The multiplication copies the alpha byte into the three channel positions: 0x80 becomes
    // 0x808080.
    p->a = (pixel >> 24) * 0x010101u;
}

void fimd_pixel_a4444(uint32_t pixel, RGBA* p) {
    fimd_pixel_rgb<-1, 4, 4, 4>(pixel, p);
    // The nibble is widened first and then copied to three channels: 0xA becomes 0xAA and then
    // 0xAAAAAA. Both nibbles of each channel are therefore equal, and the 4-bit and 8-bit alpha
    // functions get the same value from it.
    p->a = widen(field(pixel, 12, 4), 4) * 0x010101u;
}

// Expects a value from exynos4210_fimd_palette_format, which yields 0 to 7, so the default case
// stands for PAL_A8R8G8B8.
FimdPixelConverter fimd_palette_converter(unsigned format) {
    switch (format) {
    case PAL_R5G6B5: return fimd_pixel_rgb<-1, 5, 6, 5>;
    case PAL_A1R5G5B5: return fimd_pixel_rgb<15, 5, 5, 5>;
    case PAL_R6G6B6: return fimd_pixel_rgb<-1, 6, 6, 6>;
    case PAL_A1R6G6B5: return fimd_pixel_rgb<17, 6, 6, 5>;
    case PAL_A1R6G6B6: return fimd_pixel_rgb<18, 6, 6, 6>;
    case PAL_R8G8B8: return fimd_pixel_rgb<-1, 8, 8, 8>;
    case PAL_A1R8G8B8: return fimd_pixel_rgb<24, 8, 8, 8>;
    default: return fimd_pixel_a8888;
    }
}

// The palette entry formats in WPALCON: three bits each for windows 0 and 1 in the low word; for windows 2 to 4,
// two bits in the high word and one in the low.
constexpr BitField WPALCON_L_W0PAL{0, 3};
constexpr BitField WPALCON_L_W1PAL{3, 3};
constexpr BitField WPALCON_L_W2PAL{6};
constexpr BitField WPALCON_L_W3PAL{7};
constexpr BitField WPALCON_L_W4PAL{8};
constexpr BitField WPALCON_H_W2PAL{9, 2};
constexpr BitField WPALCON_H_W3PAL{13, 2};
constexpr BitField WPALCON_H_W4PAL{17, 2};

// The entry format of window `n`'s palette.
unsigned exynos4210_fimd_palette_format(const Exynos4210FimdState* s, int n) {
    const uint32_t high = s->wpalcon[0];
    const uint32_t low = s->wpalcon[1];
    // Windows 0 and 1 number the formats downwards, except for 7. A field of 0 gives 6,
    // PAL_A1R8G8B8, a field of 6 gives 0, PAL_R5G6B5, and 7 stays PAL_A8R8G8B8. The switch below
    // brings the other windows to the same numbering from split fields: high bits 2 and low bit 1
    // give 2 * 2 + 1 = 5, PAL_R8G8B8.
    auto low_rule = [](uint32_t f) { return f == 7 ? 7u : 6u - f; };
    switch (n) {
    case 0: return low_rule(WPALCON_L_W0PAL.get(low));
    case 1: return low_rule(WPALCON_L_W1PAL.get(low));
    case 2: return WPALCON_H_W2PAL.get(high) * 2 + WPALCON_L_W2PAL.get(low);
    case 3: return WPALCON_H_W3PAL.get(high) * 2 + WPALCON_L_W3PAL.get(low);
    case 4: return WPALCON_H_W4PAL.get(high) * 2 + WPALCON_L_W4PAL.get(low);
    default: hardware_error("exynos4210.fimd: incorrect window number %d\n", n);
    }
}

uint32_t fimd_bppmode(const Exynos4210FimdWindow* w) { return FIMD_WINCON_BPPMODE.get(w->wincon); }

// ---- Alpha ----

// Each channel's high nibble copied into its low one, and the other way round.
constexpr uint32_t fimd_nibble_high_to_low(uint32_t a) {
    // Masking first drops the old low nibbles, so the result depends on the high ones alone:
    // 0xA3B4C5 becomes 0xA0B0C0 and then 0xAABBCC.
    a &= FIMD_ALPHA_HIGH_NIBBLES;
    return a | a >> 4;
}
constexpr uint32_t fimd_nibble_low_to_high(uint32_t a) {
    a &= FIMD_ALPHA_LOW_NIBBLES;
    return a | a << 4;
}

// Multiplies channel by channel, with 255 standing for one: 128 times 128 gives 16384 / 255 = 64,
// and 255 leaves the other factor unchanged. Bits above the 24 channel bits are ignored.
uint32_t fimd_alpha_multiply(uint32_t a, uint32_t b) {
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        out |= ((((a >> shift) & 0xFF) * ((b >> shift) & 0xFF)) / 255) << shift;
    }
    return out;
}

// One alpha for the whole window. The pixel's own alpha is ignored, and ALPHA_SEL picks which of
// the two window values applies.
uint32_t fimd_alpha_plane_8(const Exynos4210FimdWindow* w, uint32_t) {
    return w->alpha_val[(w->wincon & FIMD_WINCON_ALPHA_SEL) ? 1 : 0] & FIMD_ALPHA_CHANNELS;
}
uint32_t fimd_alpha_plane_4(const Exynos4210FimdWindow* w, uint32_t a) {
    return fimd_nibble_high_to_low(fimd_alpha_plane_8(w, a));
}
uint32_t fimd_alpha_mul_8(const Exynos4210FimdWindow* w, uint32_t a) { return fimd_alpha_multiply(a, w->alpha_val[0]); }
// The two inputs keep their 4-bit value in different nibbles: the pixel's is taken from the low
// one, the window's from the high one. Both are spread to full bytes before multiplying.
uint32_t fimd_alpha_mul_4(const Exynos4210FimdWindow* w, uint32_t a) {
    return fimd_alpha_multiply(fimd_nibble_low_to_high(a), fimd_nibble_high_to_low(w->alpha_val[0]));
}
uint32_t fimd_alpha_pixel_8(const Exynos4210FimdWindow*, uint32_t a) { return a & FIMD_ALPHA_CHANNELS; }
uint32_t fimd_alpha_pixel_low_4(const Exynos4210FimdWindow*, uint32_t a) { return fimd_nibble_low_to_high(a); }
uint32_t fimd_alpha_pixel_high_4(const Exynos4210FimdWindow*, uint32_t a) { return fimd_nibble_high_to_low(a); }
// The converter left a single alpha bit, which picks one of the window's two alpha values: 0 takes
// alpha_val[0] and 1 takes alpha_val[1].
uint32_t fimd_alpha_bit_8(const Exynos4210FimdWindow* w, uint32_t a) {
    return w->alpha_val[a & 1] & FIMD_ALPHA_CHANNELS;
}
uint32_t fimd_alpha_bit_4(const Exynos4210FimdWindow* w, uint32_t a) {
    return fimd_nibble_high_to_low(fimd_alpha_bit_8(w, a));
}

// Chooses how a pixel's alpha is produced from the blend mode in wincon, the pixel format, the
// palette format and the global 8-bit alpha switch. It has to run again after a change to any of
// these, which is why writes to WINCON, WPALCON and BLENDCON lead here.
void exynos4210_fimd_update_get_alpha(Exynos4210FimdState* s, int n) {
    Exynos4210FimdWindow* w = &s->window[n];
    const bool alpha8 = s->blendcon & FIMD_BLENDCON_ALPHA8;
    const uint32_t bpp = fimd_bppmode(w);
    const bool pix_sel = (w->wincon & FIMD_WINCON_BLD_PIX) && (w->wincon & FIMD_WINCON_ALPHA_SEL);
    // Without per-pixel blending the pixel format does not matter, so this case comes before the
    // tests on it.
    if (!(w->wincon & FIMD_WINCON_BLD_PIX)) {
        w->get_alpha = alpha8 ? fimd_alpha_plane_8 : fimd_alpha_plane_4;
    } else if (pix_sel && (bpp == BPPMODE_25_A1888 || bpp == BPPMODE_16_A4444)) {
        if (w->wincon & FIMD_WINCON_ALPHA_MUL) {
            w->get_alpha = alpha8 ? fimd_alpha_mul_8 : fimd_alpha_mul_4;
        } else {
            w->get_alpha = alpha8 ? fimd_alpha_pixel_8 : fimd_alpha_pixel_low_4;
        }
    } else if ((bpp & 3) != 0 && exynos4210_fimd_palette_format(s, n) == PAL_A8R8G8B8) {
        w->get_alpha = alpha8 ? fimd_alpha_pixel_8 : fimd_alpha_pixel_high_4;
    } else {
        // What remains takes the alpha bit as an index. Formats without one deliver 0 and so use
        // alpha_val[0].
        w->get_alpha = alpha8 ? fimd_alpha_bit_8 : fimd_alpha_bit_4;
    }
}

// ---- Blending ----

uint32_t fimd_rgb(const RGBA& p) { return uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b; }

// Turns one code of the blend equation into a three-channel coefficient. The exclusive or with
// 0xFFFFFF is 255 minus the value in each channel, so 0x808080 becomes 0x7F7F7F. Codes 10 to 13
// use the colours themselves as coefficients, which works because colours and alphas share one
// layout.
uint32_t fimd_coefficient(const Exynos4210FimdWindow* w, uint32_t code, uint32_t s, uint32_t sa, uint32_t d,
                          uint32_t da) {
    switch (code) {
    case 0: return 0;
    case 1: return FIMD_ALPHA_CHANNELS;
    case 2: return sa;
    case 3: return sa ^ FIMD_ALPHA_CHANNELS;
    case 4: return da;
    case 5: return da ^ FIMD_ALPHA_CHANNELS;
    case 6: return w->alpha_val[0] & FIMD_ALPHA_CHANNELS;
    case 10: return s;
    case 11: return s ^ FIMD_ALPHA_CHANNELS;
    case 12: return d;
    case 13: return d ^ FIMD_ALPHA_CHANNELS;
    default:
        // The other codes have no meaning; they contribute nothing.
        return 0;
    }
}

uint32_t fimd_blend_channels(uint32_t x, uint32_t cx, uint32_t y, uint32_t cy) {
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t v =
            (((x >> shift) & 0xFF) * ((cx >> shift) & 0xFF) + ((y >> shift) & 0xFF) * ((cy >> shift) & 0xFF)) / 255;
        // Two full products add up to 510 when both coefficients are 255. Without the clamp the
        // ninth bit would spill into the next channel.
        out |= std::min(v, 255u) << shift;
    }
    return out;
}

// Blends the window pixel in p over the composed pixel below it and leaves the result in p. c[0]
// and c[1] weigh the source and destination colours, c[2] and c[3] the two alphas. With codes 2
// and 3 for the colours, a source red of 200 at alpha 128 over a red of 100 gives (200 * 128 + 100
// * 127) / 255 = 150.
void exynos4210_fimd_blend_pixel(const Exynos4210FimdWindow* w, uint8_t dr, uint8_t dg, uint8_t db, uint32_t da,
                                 RGBA* p) {
    const uint32_t src = fimd_rgb(*p);
    const uint32_t dst = uint32_t(dr) << 16 | uint32_t(dg) << 8 | db;
    uint32_t sa = p->a & FIMD_ALPHA_CHANNELS;
    da &= FIMD_ALPHA_CHANNELS;
    uint32_t c[4] = {};
    bool keyed = false;

    if (w->keycon[0] & FIMD_WKEYCON0_KEYEN) {
        // Bits set in the COMPKEY field are left out of the comparison. They are cleared in the
        // key as well as in the pixel, or a key with such a bit set could not match.
        const uint32_t mask = ~w->keycon[0] & FIMD_WKEYCON0_COMPKEY;
        const uint32_t key = w->keycon[1] & mask;
        const bool dircon = w->keycon[0] & FIMD_WKEYCON0_DIRCON;
        // DIRCON decides which side is tested against the key: the composed pixel below when set,
        // this window's pixel when clear.
        if (((dircon ? dst : src) & mask) == key) {
            keyed = true;
            if (w->keycon[0] & FIMD_WKEYCON0_KEYBLEN) {
                // On a match with key blending, keyalpha takes the place of the pixel's alpha,
                // both as the colour weights and as the sa used for the alpha result below.
                c[0] = w->keyalpha & FIMD_ALPHA_CHANNELS;
                c[1] = c[0] ^ FIMD_ALPHA_CHANNELS;
                sa = c[0];
            } else {
                sa = 0;
                // Without key blending a match selects one side outright. When the key was found
                // in the pixel below, this window's pixel shows; when it was found in this
                // window's own pixel, that pixel is transparent and the one below shows.
                c[0] = dircon ? FIMD_ALPHA_CHANNELS : 0;
                c[1] = dircon ? 0 : FIMD_ALPHA_CHANNELS;
            }
        }
    }
    // A key match has already fixed the two colour coefficients, so the loop then starts at 2 and
    // fills in the alpha pair from the equation.
    for (int i = keyed ? 2 : 0; i < 4; i++) {
        c[i] = fimd_coefficient(w, (w->blendeq >> (6 * i)) & FIMD_BLENDEQ_COEF_MASK, src, sa, dst, da);
    }
    const uint32_t colour = fimd_blend_channels(src, c[0], dst, c[1]);
    p->a = fimd_blend_channels(sa, c[2], da, c[3]);
    p->r = uint8_t(colour >> 16);
    p->g = uint8_t(colour >> 8);
    p->b = uint8_t(colour);
}

// ---- Line drawing ----

void fimd_put_pixel(const RGBA& p, uint8_t* d) {
    d[0] = p.r;
    d[1] = p.g;
    d[2] = p.b;
    // The alpha word is written byte by byte, lowest first, so the layout does not depend on the
    // host. The last byte is zero for pixels from fimd_emit_pixel, since the alpha functions and
    // the blend return 24 bits.
    d[3] = uint8_t(p.a);
    d[4] = uint8_t(p.a >> 8);
    d[5] = uint8_t(p.a >> 16);
    d[6] = uint8_t(p.a >> 24);
}

// Passes a working pixel through the window's alpha function and, when blending, the blend with the composed pixel
// under it, and stores it there.
void fimd_emit_pixel(Exynos4210FimdWindow* w, RGBA p, uint8_t* dst, bool blend) {
    // The alpha function has to come before the blend, because until here p.a may be just an index
    // bit and not a usable alpha.
    p.a = w->get_alpha(w, p.a);
    if (blend) {
        const uint32_t da = uint32_t(dst[3]) | uint32_t(dst[4]) << 8 | uint32_t(dst[5]) << 16;
        exynos4210_fimd_blend_pixel(w, dst[0], dst[1], dst[2], da, &p);
    }
    fimd_put_pixel(p, dst);
}

// Reorders a 64-bit word of the frame. Each step reverses the order of units of one size across
// the whole word, and the steps combine. With BYTE and HALFWORD set, 0x0011223344556677 first
// becomes 0x7766554433221100 and then 0x1100332255447766: the halfwords are back in place with
// their bytes swapped.
uint64_t fimd_swap_data(uint32_t wincon, uint64_t x) {
    if (wincon & FIMD_WINCON_SWAP_BITS) {
        uint64_t r = 0;
        for (int i = 0; i < 64; i++) {
            r |= ((x >> i) & 1) << (63 - i);
        }
        x = r;
    }
    if (wincon & FIMD_WINCON_SWAP_BYTE) {
        x = __builtin_bswap64(x);
    }
    if (wincon & FIMD_WINCON_SWAP_HALFWORD) {
        x = (x & 0x000000000000FFFFull) << 48 | (x & 0x00000000FFFF0000ull) << 16 | (x & 0x0000FFFF00000000ull) >> 16 |
            (x & 0xFFFF000000000000ull) >> 48;
    }
    if (wincon & FIMD_WINCON_SWAP_WORD) {
        x = x << 32 | x >> 32;
    }
    return x;
}

// If the right edge lies left of the left edge, the subtraction goes negative and the result wraps
// to a large unsigned number.
unsigned fimd_window_width(const Exynos4210FimdWindow* w) { return unsigned(w->rightbot_x - w->lefttop_x + 1); }

// Draws a line by fetching 64 bits at a time, reordering them and cutting them into pixels. With
// Palette set the value cut out is an index into the window's palette, and pixel_to_rgb then
// decodes the palette entry instead of the value itself. max_pixels keeps the writes inside the
// screen row.
template <bool Palette>
void fimd_draw_line_words(Exynos4210FimdWindow* w, const uint8_t* src, size_t src_len, uint8_t* dst,
                          unsigned max_pixels, bool blend) {
    const unsigned bits = w->bits_per_pixel;
    const unsigned per_word = 64 / bits;
    // The special case avoids shifting a 64-bit one by 64, which is undefined.
    const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
    // Signed on purpose: edges of 100 on the left and 50 on the right give -49, and the loop draws
    // nothing.
    const int width = int(fimd_window_width(w));
    unsigned drawn = 0;
    size_t offset = 0;
    while (int(drawn) < width && drawn < max_pixels) {
        // A word that runs past the mapped frame reads zeros there.
        uint8_t bytes[8] = {};
        if (offset < src_len) {
            // Copies no more than what is left of the frame. With 3 bytes remaining, the other 5
            // keep the zeros they were initialised with.
            std::memcpy(bytes, src + offset, std::min<size_t>(8, src_len - offset));
        }
        offset += 8;
        uint64_t data = 0;
        std::memcpy(&data, bytes, 8);
        data = fimd_swap_data(w->wincon, data);
        for (unsigned i = 0; i < per_word && drawn < max_pixels; i++, drawn++) {
            // Pixels are taken from the top of the word downwards. At 16 bits per pixel the first
            // is bits 63 to 48 and the fourth is bits 15 to 0, which is why the swap has to be
            // done before this point.
            const uint32_t value = uint32_t((data >> (64 - bits * (i + 1))) & mask);
            RGBA p;
            w->pixel_to_rgb(Palette ? w->palette[value & 0xFF] : value, &p);
            fimd_emit_pixel(w, p, dst, blend);
            dst += COMBUF_PIXEL;
        }
    }
}

void fimd_draw_line_direct(Exynos4210FimdWindow* w, const uint8_t* src, size_t src_len, uint8_t* dst,
                           unsigned max_pixels, bool blend) {
    fimd_draw_line_words<false>(w, src, src_len, dst, max_pixels, blend);
}

void fimd_draw_line_palette(Exynos4210FimdWindow* w, const uint8_t* src, size_t src_len, uint8_t* dst,
                            unsigned max_pixels, bool blend) {
    fimd_draw_line_words<true>(w, src, src_len, dst, max_pixels, blend);
}

// Fills the line with the map colour and does not look at the frame. The pixel's alpha stays 0 on
// entry to fimd_emit_pixel, so an alpha function that selects by bit uses alpha_val[0].
void fimd_draw_line_mapcolor(Exynos4210FimdWindow* w, const uint8_t*, size_t, uint8_t* dst, unsigned max_pixels,
                             bool blend) {
    const uint32_t colour = w->winmap & FIMD_WINMAP_COLOR_MASK;
    const unsigned width = std::min(fimd_window_width(w), max_pixels);
    for (unsigned i = 0; i < width; i++) {
        RGBA p;
        p.r = uint8_t(colour >> 16);
        p.g = uint8_t(colour >> 8);
        p.b = uint8_t(colour);
        fimd_emit_pixel(w, p, dst, blend);
        dst += COMBUF_PIXEL;
    }
}

// Chooses the line function, the pixel size and the converter from the colour map switch and the
// pixel format. Depends on winmap, wincon and, for palette modes, on WPALCON; a change to them
// takes effect through another call.
void exynos4210_fimd_update_win_bppmode(Exynos4210FimdState* s, int n) {
    Exynos4210FimdWindow* w = &s->window[n];
    if (w->winmap & FIMD_WINMAP_EN) {
        w->draw_line = fimd_draw_line_mapcolor;
        // The pixel size and converter are not updated here. That is fine while the colour map is
        // on, and clearing its enable bit calls this function again, which fills them in.
        return;
    }
    // A1888 and A4444 pixels carry a full alpha field when both bits are set. Otherwise just its
    // lowest bit is used, as an index: bit 24 or bit 12.
    const bool pixel_alpha = (w->wincon & FIMD_WINCON_BLD_PIX) && (w->wincon & FIMD_WINCON_ALPHA_SEL);
    switch (fimd_bppmode(w)) {
    case BPPMODE_1_PAL:
    case BPPMODE_2_PAL:
    case BPPMODE_4_PAL:
    case BPPMODE_8_PAL:
        w->draw_line = fimd_draw_line_palette;
        // Modes 0 to 3 are the powers of two: 1, 2, 4 and 8 bits per index.
        w->bits_per_pixel = 1u << fimd_bppmode(w);
        w->pixel_to_rgb = fimd_palette_converter(exynos4210_fimd_palette_format(s, n));
        return;
    case BPPMODE_8_A1232:
        w->bits_per_pixel = 8;
        w->pixel_to_rgb = fimd_pixel_rgb<7, 2, 3, 2>;
        break;
    case BPPMODE_16_565:
        w->bits_per_pixel = 16;
        w->pixel_to_rgb = fimd_pixel_rgb<-1, 5, 6, 5>;
        break;
    case BPPMODE_16_A1555:
        w->bits_per_pixel = 16;
        w->pixel_to_rgb = fimd_pixel_rgb<15, 5, 5, 5>;
        break;
    case BPPMODE_16_I1555:
        w->bits_per_pixel = 16;
        w->pixel_to_rgb = fimd_pixel_i1555;
        break;
    case BPPMODE_18_666:
        // Formats of 18 to 25 bits take a whole 32-bit unit in memory; the converters pick their
        // fields from its low end.
        w->bits_per_pixel = 32;
        w->pixel_to_rgb = fimd_pixel_rgb<-1, 6, 6, 6>;
        break;
    case BPPMODE_18_A1665:
        w->bits_per_pixel = 32;
        w->pixel_to_rgb = fimd_pixel_rgb<17, 6, 6, 5>;
        break;
    case BPPMODE_19_A1666:
        w->bits_per_pixel = 32;
        w->pixel_to_rgb = fimd_pixel_rgb<18, 6, 6, 6>;
        break;
    case BPPMODE_24_888:
        w->bits_per_pixel = 32;
        w->pixel_to_rgb = fimd_pixel_rgb<-1, 8, 8, 8>;
        break;
    case BPPMODE_24_A1887:
        w->bits_per_pixel = 32;
        w->pixel_to_rgb = fimd_pixel_rgb<23, 8, 8, 7>;
        break;
    case BPPMODE_25_A1888:
        w->bits_per_pixel = 32;
        w->pixel_to_rgb = pixel_alpha ? fimd_pixel_a8888 : fimd_pixel_rgb<24, 8, 8, 8>;
        break;
    case BPPMODE_16_A4444:
        w->bits_per_pixel = 16;
        w->pixel_to_rgb = pixel_alpha ? fimd_pixel_a4444 : fimd_pixel_rgb<12, 4, 4, 4>;
        break;
    default:
        w->bits_per_pixel = 16;
        w->pixel_to_rgb = fimd_pixel_rgb<-1, 5, 5, 5>;
        break;
    }
    w->draw_line = fimd_draw_line_direct;
}

// Refreshes every function pointer that depends on the registers. Call it after the register
// fields are stored, because both helpers read them from the window and the state.
void exynos4210_fimd_reselect(Exynos4210FimdState* s, int n) {
    exynos4210_fimd_update_win_bppmode(s, n);
    exynos4210_fimd_update_get_alpha(s, n);
}

// ---- Output ----

int fimd_write_8(unsigned r, unsigned g, unsigned b, uint8_t* d) {
    // Packs 3 bits of red, 3 of green and 2 of blue into one byte, dropping the lower bits.
    d[0] = uint8_t((r & 0xE0) | ((g >> 5) & 7) << 2 | (b >> 6));
    return 1;
}
int fimd_write_15(unsigned r, unsigned g, unsigned b, uint8_t* d) {
    // The 15 and 16 bit writers store a host-order integer through memcpy, as the destination need
    // not be aligned for it.
    const uint16_t v = uint16_t((r >> 3) << 10 | (g >> 3) << 5 | b >> 3);
    std::memcpy(d, &v, 2);
    return 2;
}
int fimd_write_16(unsigned r, unsigned g, unsigned b, uint8_t* d) {
    const uint16_t v = uint16_t((r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
    std::memcpy(d, &v, 2);
    return 2;
}
int fimd_write_24(unsigned r, unsigned g, unsigned b, uint8_t* d) {
    d[0] = uint8_t(b);
    d[1] = uint8_t(g);
    d[2] = uint8_t(r);
    return 3;
}
int fimd_write_32(unsigned r, unsigned g, unsigned b, uint8_t* d) {
    const uint32_t v = r << 16 | g << 8 | b;
    std::memcpy(d, &v, 4);
    return 4;
}

// Picks the writer for the console surface's depth. Each writer returns the bytes it stored, which
// is how the copy loop advances. A depth outside this list ends in hardware_error.
FimdOutputWriter fimd_output_writer(int bpp) {
    switch (bpp) {
    case 8: return fimd_write_8;
    case 15: return fimd_write_15;
    case 16: return fimd_write_16;
    case 24: return fimd_write_24;
    case 32: return fimd_write_32;
    default: hardware_error("exynos4210.fimd: unsupported BPP (%d)", bpp);
    }
}

// ---- Interrupts and frame mapping ----

void exynos4210_fimd_update_irq(Exynos4210FimdState* s) {
    const uint32_t con = s->vidintcon[0];
    const uint32_t pending = s->vidintcon[1];
    // The master switch lowers the lines but leaves the pending bits alone, so an interrupt that
    // is still pending shows again at the next call once the switch is on.
    if (!(con & FIMD_VIDINTCON0_INTEN)) {
        for (IRQ* irq : s->irq) {
            zova_irq_lower(irq);
        }
        return;
    }
    // Each line is a level: high while its enable bit and its pending bit are both set. The
    // function can be called at any time and does not count events.
    zova_set_irq(s->irq[0], (con & FIMD_VIDINTCON0_INTFIFOEN) && (pending & FIMD_VIDINTCON1_INTFIFO));
    zova_set_irq(s->irq[1], (con & FIMD_VIDINTCON0_INTFRMEN) && (pending & FIMD_VIDINTCON1_INTFRM));
    zova_set_irq(s->irq[2], (con & FIMD_VIDINTCON0_INTI80EN) && (pending & FIMD_VIDINTCON1_INTI80));
}

// The frame buffer the window shows now, from its buffer status bits.
unsigned fimd_current_buffer(uint32_t wincon) {
    switch (wincon & FIMD_WINCON_BUFSTATUS) {
    case FIMD_WINCON_BUFSTAT_L: return 1;
    case FIMD_WINCON_BUFSTAT_H: return 2;
    case 0: return 0;
    // Both status bits set names no buffer. Frame 0 is used then, so the result stays a valid
    // index into buf_start.
    default: log_guest_error("FIMD: Non-existent buffer index\n"); return 0;
    }
}

void fimd_release_section(Exynos4210FimdWindow* w) {
    framebuffer_untrack_section(&w->mem_section);
    w->mem_section.size = 0;
}

void fimd_unmap_frame(Exynos4210FimdWindow* w) {
    // The length passed here must be the one used for the mapping, so this has to run before
    // fb_len is overwritten. Calling it with nothing mapped is harmless.
    if (w->host_fb_addr) {
        system_memory_unmap(w->host_fb_addr, false, w->fb_len);
    }
    w->host_fb_addr = nullptr;
    w->fb_len = 0;
}

// Maps the frame the window shows now, from its start address, its number of lines and its stride.
// It ends either with a complete mapping and a forced redraw, or with no mapping, in which case
// the refresh skips the window. A partial mapping is not kept.
void fimd_update_memory_section(Exynos4210FimdState* s, unsigned win) {
    Exynos4210FimdWindow* w = &s->window[win];
    // A stopped controller, a disabled window or a protected one keeps its present mapping.
    // Whatever lifts one of these conditions calls this function again: the start through VIDCON0,
    // the enable bit in WINCON, or the cleared SHADOWCON bit.
    if (!s->enabled || !(w->wincon & FIMD_WINCON_ENWIN) ||
        (s->shadowcon & (1u << (FIMD_SHADOWCON_PROTECT_SHIFT + win)))) {
        return;
    }
    // Must precede the new fb_len below, since the unmap reads the old one.
    fimd_unmap_frame(w);
    const hwaddr fb_start_addr = w->buf_start[fimd_current_buffer(w->wincon)];
    // Lines times stride. Rows 0 to 479 with a page width of 3200 and an offset of 0 give 480 *
    // 3200 = 1536000 bytes. The arithmetic is signed so that a bottom edge above the top gives a
    // negative length, which the test below can recognise.
    const int32_t len = int32_t(int32_t(w->rightbot_y) + 1 - int32_t(w->lefttop_y)) *
                        int32_t(uint32_t(w->virtpage_width) + w->virtpage_offsize);
    w->fb_len = uint64_t(int64_t(len));
    fimd_release_section(w);

    // An empty or inverted window has no frame; nothing of that length can be RAM.
    if (len > 0) {
        w->mem_section = memory_region_find_section(sysbus_address_space(s), fb_start_addr, w->fb_len);
    }
    const uint64_t section_size = w->mem_section.mr ? uint64_t(w->mem_section.size) : 0;
    // The frame has to lie in one RAM region for its full length. A section that is cut short
    // means it runs past the end of that region.
    if (!w->mem_section.mr || section_size != w->fb_len || !memory_region_is_ram(w->mem_section.mr)) {
        log_guest_error("FIMD: Failed to find window %u framebuffer region\n", win);
    } else {
        std::span<uint8_t> mapped = system_memory_map(fb_start_addr, w->fb_len, false);
        if (mapped.empty()) {
            log_guest_error("FIMD: Failed to map window %u framebuffer\n", win);
        } else if (mapped.size() < w->fb_len) {
            log_guest_error("FIMD: Window %u mapped framebuffer length is less than expected\n", win);
            // Gives back the length that was really mapped, not the one asked for.
            system_memory_unmap(mapped.data(), false, mapped.size());
        } else {
            w->host_fb_addr = mapped.data();
            // Without dirty logging on the region the refresh could not see guest writes to the
            // frame.
            memory_region_set_log(w->mem_section.mr, true, DIRTY_MEMORY_VGA);
            // The dirty bits say nothing about a frame that has just been switched in, so its
            // lines must be drawn once regardless.
            s->invalidate = true;
            return;
        }
    }
    if (w->mem_section.mr) {
        // The failure path gives back the section's region reference here, before the pointer to
        // it is cleared.
        memory_region_unref_owner(w->mem_section.mr);
    }
    w->mem_section.mr = nullptr;
    w->mem_section.size = 0;
    w->host_fb_addr = nullptr;
    w->fb_len = 0;
}

void fimd_remap_all(Exynos4210FimdState* s) {
    for (unsigned n = 0; n < NUM_WINDOWS; n++) {
        fimd_update_memory_section(s, n);
    }
}

// ---- Refresh ----

void exynos4210_fimd_update_resolution(Exynos4210FimdState* s) {
    // The register holds the sizes minus one: a low field of 799 and a high field of 479 mean a
    // screen of 800 by 480.
    const int width = int(s->vidtcon[2] & FIMD_OSD_COORD_MASK) + 1;
    const int height = int((s->vidtcon[2] >> FIMD_OSD_X_SHIFT) & FIMD_OSD_COORD_MASK) + 1;
    DisplaySurface* surface = s->console ? zova_console_current_surface(s->console) : nullptr;
    // Nothing to do while the surface already has this size and the buffer exists. The test for an
    // empty buffer matters after a reset, when the surface can still have the right size.
    if (!s->ifb.empty() && surface && surface_width(surface) == width && surface_height(surface) == height) {
        return;
    }
    if (s->console) {
        zova_console_resize(s->console, width, height);
    }
    // The new buffer is all zeros, so whatever was composed is gone and the windows have to be
    // drawn again.
    s->ifb.assign(COMBUF_PIXEL * size_t(width) * size_t(height) + 1, 0);
    s->invalidate = true;
}

void exynos4210_fimd_invalidate(Exynos4210FimdState* s) { s->invalidate = true; }

// One refresh: composes the changed lines of each shown window, copies the band of rows they
// touched to the console, then signals the end of the frame. The early returns skip the signal
// too, so a stopped controller raises no frame interrupt. Besides the console, a write to WINMAP
// calls this directly.
void exynos4210_fimd_update(Exynos4210FimdState* s) {
    if (!s->console || !s->enabled) {
        return;
    }
    DisplaySurface* surface = zova_console_current_surface(s->console);
    if (!surface || surface_bits_per_pixel(surface) == 0) {
        return;
    }
    const int global_width = int(s->vidtcon[2] & FIMD_OSD_COORD_MASK) + 1;
    const int global_height = int((s->vidtcon[2] >> FIMD_OSD_X_SHIFT) & FIMD_OSD_COORD_MASK) + 1;
    exynos4210_fimd_update_resolution(s);
    // The resize may have replaced the surface, so the pointer taken earlier must not be used any
    // further.
    surface = zova_console_current_surface(s->console);

    // False for the lowest window that takes part, whose pixels overwrite the buffer. From then on
    // it is true, and later windows are blended with what is already there.
    bool blend = false;
    int first_line = -1;
    int last_line = -1;
    for (unsigned n = 0; n < NUM_WINDOWS; n++) {
        Exynos4210FimdWindow* w = &s->window[n];
        if (!(w->wincon & FIMD_WINCON_ENWIN) || !w->host_fb_addr) {
            continue;
        }
        // Under SHADOWCON protection the geometry changes without a new mapping: an inverted window shows nothing,
        // and no line goes past the frame that is mapped.
        const int lines = int(w->rightbot_y) + 1 - int(w->lefttop_y);
        if (lines <= 0) {
            continue;
        }
        const uint64_t stride = uint64_t(w->virtpage_width) + w->virtpage_offsize;
        MemoryRegion* mr = w->mem_section.mr;
        const hwaddr base = w->mem_section.offset_within_region;
        // The smaller of what the current geometry covers and what is mapped. A protected window
        // that has grown from 100 to 200 lines is still read for its mapped 100.
        const uint64_t span = std::min<uint64_t>(uint64_t(lines) * stride, w->fb_len);
        // Taken once for the whole frame, and it clears the bits it reports, so writes made after
        // this point show up in the next refresh.
        const DirtySnapshot snap = memory_region_snapshot_and_clear_dirty(mr, base, span, DIRTY_MEMORY_VGA);
        for (int j = 0; j < lines; j++) {
            const int y = int(w->lefttop_y) + j;
            const uint64_t src_offset = uint64_t(j) * stride;
            // Each of these conditions stays true for the lines that follow, so the loop can end
            // instead of skipping. With a stride of 0 the span is 0 too and the loop ends at its
            // first line.
            if (y >= global_height || w->lefttop_x >= global_width || src_offset >= span) {
                break;
            }
            // The gap between lines is not checked, because a write there does not change the
            // picture. The subtraction cannot wrap, as src_offset is below span here.
            const uint64_t line_bytes = std::min<uint64_t>(w->virtpage_width, span - src_offset);
            if (!s->invalidate && !memory_region_snapshot_get_dirty(mr, snap, base + src_offset, line_bytes)) {
                continue;
            }
            const size_t src_len = src_offset < w->fb_len ? size_t(w->fb_len - src_offset) : 0;
            // The buffer's rows are as wide as the screen, not the window, so a window line starts
            // lefttop_x pixels into row y. On an 800-pixel screen, row 2 with lefttop_x 10 is
            // pixel 1610, byte 11270.
            uint8_t* dst = s->ifb.data() + (size_t(y) * size_t(global_width) + w->lefttop_x) * COMBUF_PIXEL;
            w->draw_line(w, w->host_fb_addr + src_offset, src_len, dst, unsigned(global_width - w->lefttop_x), blend);
            first_line = first_line < 0 ? y : std::min(first_line, y);
            last_line = std::max(last_line, y);
        }
        blend = true;
    }

    if (first_line >= 0) {
        const int bpp = surface_bits_per_pixel(surface);
        const FimdOutputWriter put = fimd_output_writer(bpp);
        // The surface need not have the size that was asked for, so the copy is limited to what
        // both it and the buffer contain.
        const int width = std::min(global_width, surface_width(surface));
        const int bottom = std::min(last_line, surface_height(surface) - 1);
        auto* data = static_cast<uint8_t*>(surface_data(surface));
        for (int y = first_line; y <= bottom; y++) {
            const uint8_t* src = s->ifb.data() + size_t(y) * size_t(global_width) * COMBUF_PIXEL;
            // Surface rows are found by the surface's own stride, which may include padding, while
            // the buffer's rows are packed.
            uint8_t* d = data + ptrdiff_t(y) * surface_stride(surface);
            for (int x = 0; x < width; x++, src += COMBUF_PIXEL) {
                d += put(src[0], src[1], src[2], d);
            }
        }
        dpy_gfx_update_whole(s->console);
    }

    // Latched even when no line was drawn, since a guest may wait for the frame interrupt of an
    // unchanged picture. It stays pending until the guest writes a 1 to it in VIDINTCON1.
    s->vidintcon[1] |= FIMD_VIDINTCON1_INTFRM;
    s->invalidate = false;
    // The delayed stop: ENVID_F was cleared while the controller ran, and it stops now that this
    // frame is complete.
    if (!(s->vidcon[0] & FIMD_VIDCON0_ENVID_F)) {
        s->enabled = false;
    }
    exynos4210_fimd_update_irq(s);
}

// What the console calls: one hook to ask for a full redraw, the other to refresh.
constexpr GraphicHwOps exynos4210_fimd_ops{
    .invalidate = hook<exynos4210_fimd_invalidate>,
    .gfx_update = hook<exynos4210_fimd_update>,
};

// ---- Registers ----

// The high nibbles of the three channels of an alpha word, packed red, green, blue into 12 bits.
uint32_t fimd_alpha_high_nibbles(uint32_t a) {
    // Picks one nibble per channel: 0xA3B4C5 gives 0xABC.
    return FIMD_ALPHA_R_HIGH.get(a) << 8 | FIMD_ALPHA_G_HIGH.get(a) << 4 | FIMD_ALPHA_B_HIGH.get(a);
}

uint32_t fimd_osd_coords(uint16_t x, uint16_t y) { return uint32_t(x) << FIMD_OSD_X_SHIFT | y; }

// ---- The windows' position, size and alpha words ----

unsigned fimd_vidosd_window(hwaddr offset) { return unsigned((offset - FIMD_VIDOSD_START) / FIMD_VIDOSD_STRIDE); }

uint32_t fimd_vidosd_a_read(Exynos4210FimdState* s, hwaddr offset, uint32_t) {
    const Exynos4210FimdWindow* w = &s->window[fimd_vidosd_window(offset)];
    return fimd_osd_coords(w->lefttop_x, w->lefttop_y);
}

uint32_t fimd_vidosd_b_read(Exynos4210FimdState* s, hwaddr offset, uint32_t) {
    const Exynos4210FimdWindow* w = &s->window[fimd_vidosd_window(offset)];
    return fimd_osd_coords(w->rightbot_x, w->rightbot_y);
}

// A corner whose line changes moves the window's frame.
template <uint16_t Exynos4210FimdWindow::*X, uint16_t Exynos4210FimdWindow::*Y>
void fimd_vidosd_corner_written(Exynos4210FimdState* s, hwaddr offset, uint32_t, uint32_t value) {
    const unsigned n = fimd_vidosd_window(offset);
    Exynos4210FimdWindow* w = &s->window[n];
    const auto y = uint16_t(FIMD_OSD_Y.get(value));
    // The frame's length depends on the rows but not on the columns, so moving a window sideways
    // needs no new mapping. The comparison is made before the store, and the new values must be in
    // place before the remap reads them.
    const bool changed = w->*Y != y;
    w->*Y = y;
    w->*X = uint16_t(FIMD_OSD_X.get(value));
    if (changed) {
        fimd_update_memory_section(s, n);
    }
}

uint32_t fimd_vidosd_size_read(Exynos4210FimdState* s, hwaddr offset, uint32_t) {
    return s->window[fimd_vidosd_window(offset)].osdsize;
}

void fimd_vidosd_size_written(Exynos4210FimdState* s, hwaddr offset, uint32_t, uint32_t value) {
    s->window[fimd_vidosd_window(offset)].osdsize = value;
}

uint32_t fimd_vidosd_alpha_read(Exynos4210FimdState* s, hwaddr offset, uint32_t) {
    const Exynos4210FimdWindow* w = &s->window[fimd_vidosd_window(offset)];
    // Alpha 0 takes the upper 12 bits and alpha 1 the lower. The low nibbles do not appear here;
    // they are read through VIDWALPHA.
    return fimd_alpha_high_nibbles(w->alpha_val[0]) << 12 | fimd_alpha_high_nibbles(w->alpha_val[1]);
}

// Only the high nibbles change; the low ones are VIDWALPHA's.
void fimd_vidosd_alpha_written(Exynos4210FimdState* s, hwaddr offset, uint32_t, uint32_t value) {
    Exynos4210FimdWindow* w = &s->window[fimd_vidosd_window(offset)];
    // Spreads the packed nibbles out to the tops of the channels. Writing 0xABC123 gives alpha 0
    // the high nibbles A, B and C and alpha 1 the high nibbles 1, 2 and 3, while the low nibbles
    // of both stay as they were.
    w->alpha_val[0] =
        (w->alpha_val[0] & FIMD_ALPHA_LOW_NIBBLES) | uint32_t(FIMD_ALPHA_R_HIGH.make(FIMD_VIDOSD_ALPHA0_R.get(value)) |
                                                              FIMD_ALPHA_G_HIGH.make(FIMD_VIDOSD_ALPHA0_G.get(value)) |
                                                              FIMD_ALPHA_B_HIGH.make(FIMD_VIDOSD_ALPHA0_B.get(value)));
    w->alpha_val[1] =
        (w->alpha_val[1] & FIMD_ALPHA_LOW_NIBBLES) | uint32_t(FIMD_ALPHA_R_HIGH.make(FIMD_VIDOSD_ALPHA1_R.get(value)) |
                                                              FIMD_ALPHA_G_HIGH.make(FIMD_VIDOSD_ALPHA1_G.get(value)) |
                                                              FIMD_ALPHA_B_HIGH.make(FIMD_VIDOSD_ALPHA1_B.get(value)));
}

using FimdRow = RegisterRow<Exynos4210FimdState>;

// Window 0 has no alpha, so its third word is its size; windows 1 and 2 have their size in a fourth word, and
// window 4's words end with its alpha.
constexpr auto fimd_vidosd_rows = [] {
    // Three words for each window plus a fourth for two of them, 17 rows in all. The count has to
    // match the number of rows the loop fills in.
    std::array<FimdRow, 3 * NUM_WINDOWS + 2> rows{};
    size_t i = 0;
    for (unsigned n = 0; n < NUM_WINDOWS; n++) {
        const hwaddr base = FIMD_VIDOSD_START + FIMD_VIDOSD_STRIDE * n;
        rows[i++] = {.offset = base,
                     .name = "VIDOSDA",
                     .post_write =
                         fimd_vidosd_corner_written<&Exynos4210FimdWindow::lefttop_x, &Exynos4210FimdWindow::lefttop_y>,
                     .post_read = fimd_vidosd_a_read};
        rows[i++] = {
            .offset = base + FIMD_VIDOSD_B,
            .name = "VIDOSDB",
            .post_write =
                fimd_vidosd_corner_written<&Exynos4210FimdWindow::rightbot_x, &Exynos4210FimdWindow::rightbot_y>,
            .post_read = fimd_vidosd_b_read};
        if (n == 0) {
            rows[i++] = {.offset = base + FIMD_VIDOSD_C,
                         .name = "VIDOSDC",
                         .post_write = fimd_vidosd_size_written,
                         .post_read = fimd_vidosd_size_read};
        } else {
            rows[i++] = {.offset = base + FIMD_VIDOSD_C,
                         .name = "VIDOSDC",
                         .post_write = fimd_vidosd_alpha_written,
                         .post_read = fimd_vidosd_alpha_read};
        }
        if (n == 1 || n == 2) {
            rows[i++] = {.offset = base + FIMD_VIDOSD_D,
                         .name = "VIDOSDD",
                         .post_write = fimd_vidosd_size_written,
                         .post_read = fimd_vidosd_size_read};
        }
    }
    return rows;
}();
static_assert(register_rows_valid(std::span<const FimdRow>(fimd_vidosd_rows)));
// Ties the table to the range that the read and write functions route to it: window 4's third word
// is at 0x40 + 4 * 0x10 + 8 = 0x88.
static_assert(fimd_vidosd_rows.back().offset == FIMD_VIDOSD_END);

void fimd_vidosd_log_bad_offset(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("FIMD: Bad write offset 0x%08lx\n", uint64_t(offset));
    } else {
        log_guest_error("FIMD: bad read offset 0x%08lx\n", uint64_t(offset));
    }
}

constexpr RegisterMap<Exynos4210FimdState> fimd_vidosd_map{
    .rows = fimd_vidosd_rows,
    .read_prefix = "exynos4210_fimd_read",
    .write_prefix = "exynos4210_fimd_write",
    .bad_read_value = FIMD_BAD_OFFSET,
    .log_bad_offset = fimd_vidosd_log_bad_offset,
};

// Decodes the offset by range. The window and word are computed straight from the offset with no
// further bounds check, so a range's limits must match the size of the array behind it. Reading
// has no side effects on the fields decoded here, and an unknown offset is logged and returns
// FIMD_BAD_OFFSET.
uint64_t exynos4210_fimd_read(Exynos4210FimdState* s, hwaddr offset, unsigned size) {
    if (offset <= FIMD_VIDCON3) {
        return s->vidcon[offset >> 2];
    }
    if (offset >= FIMD_VIDTCON0 && offset <= FIMD_VIDTCON3) {
        return s->vidtcon[(offset - FIMD_VIDTCON0) >> 2];
    }
    if (offset >= FIMD_WINCON_START && offset <= FIMD_WINCON_END) {
        return s->window[(offset - FIMD_WINCON_START) >> 2].wincon;
    }
    if (offset == FIMD_SHADOWCON) {
        return s->shadowcon;
    }
    if (offset == FIMD_WINCHMAP) {
        return s->winchmap;
    }
    if (offset >= FIMD_VIDOSD_START && offset <= FIMD_VIDOSD_END) {
        return register_map_read(fimd_vidosd_map, s, offset, size);
    } else if (offset >= FIMD_VIDWADD0_START && offset <= FIMD_VIDWADD0_END) {
        return s->window[(offset - FIMD_VIDWADD0_START) >> 3].buf_start[(offset >> 2) & 1];
    } else if (offset >= FIMD_VIDWADD1_START && offset <= FIMD_VIDWADD1_END) {
        return s->window[(offset - FIMD_VIDWADD1_START) >> 3].buf_end[(offset >> 2) & 1];
    } else if (offset >= FIMD_VIDWADD2_START && offset <= FIMD_VIDWADD2_END) {
        const Exynos4210FimdWindow* w = &s->window[(offset - FIMD_VIDWADD2_START) >> 2];
        return uint32_t(w->virtpage_offsize) << FIMD_VIDWADD2_OFFSIZE_SHIFT | w->virtpage_width;
    } else if (offset == FIMD_VIDINTCON0 || offset == FIMD_VIDINTCON1) {
        return s->vidintcon[(offset - FIMD_VIDINTCON0) >> 2];
    } else if (offset >= FIMD_WKEYCON_START && offset <= FIMD_WKEYCON_END) {
        // The colour key registers start at window 1, hence the + 1; window 0 has none.
        return s->window[((offset - FIMD_WKEYCON_START) >> 3) + 1].keycon[(offset >> 2) & 1];
    } else if (offset >= FIMD_WKEYALPHA_START && offset <= FIMD_WKEYALPHA_END) {
        return s->window[((offset - FIMD_WKEYALPHA_START) >> 2) + 1].keyalpha;
    } else if (offset == FIMD_DITHMODE) {
        return s->dithmode;
    } else if (offset >= FIMD_WINMAP_START && offset <= FIMD_WINMAP_END) {
        return s->window[(offset - FIMD_WINMAP_START) >> 2].winmap;
    } else if (offset == FIMD_WPALCON_HIGH || offset == FIMD_WPALCON_LOW) {
        return s->wpalcon[(offset - FIMD_WPALCON_HIGH) >> 2];
    } else if (offset == FIMD_TRIGCON) {
        return s->trigcon;
    } else if (offset >= FIMD_I80IFCON_START && offset <= FIMD_I80IFCON_END) {
        return s->i80ifcon[(offset - FIMD_I80IFCON_START) >> 2];
    } else if (offset == FIMD_COLORGAINCON) {
        return s->colorgaincon;
    } else if (offset == FIMD_LDI_CMDCON0 || offset == FIMD_LDI_CMDCON1) {
        return s->ldi_cmdcon[(offset - FIMD_LDI_CMDCON0) >> 2];
    } else if (offset >= FIMD_SIFCCON0 && offset <= FIMD_SIFCCON2) {
        return s->sifccon[(offset - FIMD_SIFCCON0) >> 2];
    } else if (offset >= FIMD_HUECOEFCR_START && offset <= FIMD_HUECOEFCR_END) {
        return s->huecoef_cr[(offset - FIMD_HUECOEFCR_START) >> 2];
    } else if (offset >= FIMD_HUECOEFCB_START && offset <= FIMD_HUECOEFCB_END) {
        return s->huecoef_cb[(offset - FIMD_HUECOEFCB_START) >> 2];
    } else if (offset == FIMD_HUEOFFSET) {
        return s->hueoffset;
    } else if (offset >= FIMD_VIDWALPHA_START && offset <= FIMD_VIDWALPHA_END) {
        const hwaddr rel = offset - FIMD_VIDWALPHA_START;
        const unsigned n = unsigned(rel >> 3);
        // The word is picked from the distance to the bank's start, not from the offset as in the
        // other two-word banks: 0x21C has bit 2 set, so testing the offset itself would swap the
        // two alphas.
        const uint32_t value = s->window[n].alpha_val[(rel >> 2) & 1];
        // Windows 1 to 4 show just the nibbles this register owns. Their high ones are read
        // through VIDOSDC.
        return n == 0 ? (value & FIMD_ALPHA_CHANNELS) : (value & FIMD_ALPHA_LOW_NIBBLES);
    } else if (offset >= FIMD_BLENDEQ_START && offset <= FIMD_BLENDEQ_END) {
        return s->window[((offset - FIMD_BLENDEQ_START) >> 2) + 1].blendeq;
    } else if (offset == FIMD_BLENDCON) {
        return s->blendcon;
    } else if (offset >= FIMD_WRTQOSCON_START && offset <= FIMD_WRTQOSCON_END) {
        return s->window[(offset - FIMD_WRTQOSCON_START) >> 2].rtqoscon;
    } else if (offset >= FIMD_I80IFCMD_START && offset <= FIMD_I80IFCMD_END) {
        return s->i80ifcmd[(offset - FIMD_I80IFCMD_START) >> 2];
    } else if (offset >= FIMD_PALMEM_LOW_START && offset <= FIMD_PALMEM_LOW_END) {
        const hwaddr rel = offset - FIMD_PALMEM_LOW_START;
        // A second view of the palettes of windows 0 and 1, 0x400 bytes apart. Offsets 0x400 and
        // 0x2400 reach the same entry, palette[0] of window 0.
        return s->window[rel >> 10].palette[(rel >> 2) & 0xFF];
    } else if (offset >= FIMD_PAL_MEM_START && offset <= FIMD_PAL_MEM_END) {
        const hwaddr rel = offset - FIMD_PAL_MEM_START;
        return s->window[rel >> 10].palette[(rel >> 2) & 0xFF];
    } else if (offset >= FIMD_VIDWADD0B2_START && offset <= FIMD_VIDWADD0B2_END && !(offset & 4)) {
        return s->window[(offset - FIMD_VIDWADD0B2_START) >> 3].buf_start[2];
    } else if (offset >= FIMD_SHD_ADD0_START && offset <= FIMD_SHD_ADD0_END && !(offset & 4)) {
        return s->window[(offset - FIMD_SHD_ADD0_START) >> 3].shadow_buf_start;
    } else if (offset >= FIMD_SHD_ADD1_START && offset <= FIMD_SHD_ADD1_END && !(offset & 4)) {
        return s->window[(offset - FIMD_SHD_ADD1_START) >> 3].shadow_buf_end;
    } else if (offset >= FIMD_SHD_ADD2_START && offset <= FIMD_SHD_ADD2_END) {
        return s->window[(offset - FIMD_SHD_ADD2_START) >> 2].shadow_buf_size;
    }
    log_guest_error("FIMD: bad read offset 0x%08lx\n", uint64_t(offset));
    return FIMD_BAD_OFFSET;
}

// Stores a window's control word, works out which buffer it now shows, and updates what depends on
// the word. The order matters: the old buffer is noted first, the status bits are settled next,
// and the word is stored before the reselect and the remap read it.
void exynos4210_fimd_write_wincon(Exynos4210FimdState* s, unsigned n, uint32_t value) {
    Exynos4210FimdWindow* w = &s->window[n];
    const uint32_t old = w->wincon;
    const unsigned old_buf = fimd_current_buffer(old);
    value = (value & ~FIMD_WINCON_ROMASK) | (old & FIMD_WINCON_ROMASK);
    if (n == 0) {
        // Window 0 cannot use alpha multiplication, so the bit is dropped and reads back as zero.
        value &= ~FIMD_WINCON_ALPHA_MUL;
    }
    // The selection the guest writes is copied to the read-only status bits: BUFSEL_0 shows buffer
    // 1, BUFSEL_1 shows buffer 2 provided BUF2_EN is set, and neither shows buffer 0. Any other
    // combination keeps the buffer on show.
    switch (value & FIMD_WINCON_BUFSELECT) {
    case FIMD_WINCON_BUFSEL_0: value = (value & ~FIMD_WINCON_BUFSTATUS) | FIMD_WINCON_BUFSTAT_L; break;
    case FIMD_WINCON_BUFSEL_1:
        if (value & FIMD_WINCON_BUF2_EN) {
            value = (value & ~FIMD_WINCON_BUFSTATUS) | FIMD_WINCON_BUFSTAT_H;
        }
        break;
    case 0: value &= ~FIMD_WINCON_BUFSTATUS; break;
    default: break;
    }
    w->wincon = value;
    exynos4210_fimd_reselect(s, int(n));
    // A new mapping is needed when another buffer comes on show or when the window is switched on,
    // since a disabled window is not mapped by register writes. Other changes to the word leave
    // the frame where it is.
    if (fimd_current_buffer(value) != old_buf || (!(old & FIMD_WINCON_ENWIN) && (value & FIMD_WINCON_ENWIN))) {
        fimd_update_memory_section(s, n);
    }
}

// Decodes the same offsets as the read function. Most registers are simply stored; the branches
// that do more keep the derived state in step, and they store the new value before calling a
// helper that reads it.
void exynos4210_fimd_write(Exynos4210FimdState* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    if (offset == FIMD_VIDCON0) {
        if ((value & FIMD_VIDCON0_ENVID_MASK) == FIMD_VIDCON0_ENVID_MASK) {
            if (!s->enabled) {
                // Must be set before the remap, which returns early for a stopped controller.
                // Frame registers written while it was stopped take effect here.
                s->enabled = true;
                fimd_remap_all(s);
            }
        } else if (!(value & FIMD_VIDCON0_ENVID)) {
            s->enabled = false;
        }
        s->vidcon[0] = value;
    } else if (offset == FIMD_VIDCON1) {
        s->vidcon[1] = (value & ~FIMD_VIDCON1_ROMASK) | (s->vidcon[1] & FIMD_VIDCON1_ROMASK);
    } else if (offset == FIMD_VIDCON2 || offset == FIMD_VIDCON3) {
        s->vidcon[offset >> 2] = value;
    } else if (offset >= FIMD_VIDTCON0 && offset <= FIMD_VIDTCON3) {
        s->vidtcon[(offset - FIMD_VIDTCON0) >> 2] = value;
    } else if (offset >= FIMD_WINCON_START && offset <= FIMD_WINCON_END) {
        exynos4210_fimd_write_wincon(s, unsigned((offset - FIMD_WINCON_START) >> 2), value);
    } else if (offset == FIMD_SHADOWCON) {
        const uint32_t old = s->shadowcon;
        s->shadowcon = value;
        for (unsigned n = 0; n < NUM_WINDOWS; n++) {
            const uint32_t bit = 1u << (FIMD_SHADOWCON_PROTECT_SHIFT + n);
            // Acts when protection is lifted, not when it is set. The window's registers may have
            // been changed in several steps meanwhile, and the frame is now mapped once from their
            // final values.
            if ((old & bit) && !(value & bit)) {
                fimd_update_memory_section(s, n);
            }
        }
    } else if (offset == FIMD_WINCHMAP) {
        s->winchmap = value;
    } else if (offset >= FIMD_VIDOSD_START && offset <= FIMD_VIDOSD_END) {
        register_map_write(fimd_vidosd_map, s, offset, value, size);
        return;
    } else if (offset >= FIMD_VIDWADD0_START && offset <= FIMD_VIDWADD0_END) {
        const unsigned n = unsigned((offset - FIMD_VIDWADD0_START) >> 3);
        const unsigned k = unsigned(offset >> 2) & 1;
        Exynos4210FimdWindow* w = &s->window[n];
        const bool changed = w->buf_start[k] != value;
        w->buf_start[k] = value;
        // A change to a buffer that is not on show is stored and takes effect when WINCON selects
        // that buffer.
        if (changed && fimd_current_buffer(w->wincon) == k) {
            fimd_update_memory_section(s, n);
        }
    } else if (offset >= FIMD_VIDWADD1_START && offset <= FIMD_VIDWADD1_END) {
        s->window[(offset - FIMD_VIDWADD1_START) >> 3].buf_end[(offset >> 2) & 1] = value;
    } else if (offset >= FIMD_VIDWADD2_START && offset <= FIMD_VIDWADD2_END) {
        const unsigned n = unsigned((offset - FIMD_VIDWADD2_START) >> 2);
        Exynos4210FimdWindow* w = &s->window[n];
        const auto width = uint16_t(value & FIMD_VIDWADD2_PAGEWIDTH);
        const auto offsize = uint16_t((value >> FIMD_VIDWADD2_OFFSIZE_SHIFT) & FIMD_VIDWADD2_PAGEWIDTH);
        if (width != w->virtpage_width || offsize != w->virtpage_offsize) {
            w->virtpage_width = width;
            w->virtpage_offsize = offsize;
            fimd_update_memory_section(s, n);
        }
    } else if (offset == FIMD_VIDINTCON0) {
        s->vidintcon[0] = value;
    } else if (offset == FIMD_VIDINTCON1) {
        // Writing a 1 clears that pending bit and writing a 0 keeps it: with 7 pending, writing 2
        // leaves 5. The lines are then recomputed, so the one for a cleared source drops.
        s->vidintcon[1] &= ~(value & 7);
        exynos4210_fimd_update_irq(s);
    } else if (offset >= FIMD_WKEYCON_START && offset <= FIMD_WKEYCON_END) {
        s->window[((offset - FIMD_WKEYCON_START) >> 3) + 1].keycon[(offset >> 2) & 1] = value;
    } else if (offset >= FIMD_WKEYALPHA_START && offset <= FIMD_WKEYALPHA_END) {
        s->window[((offset - FIMD_WKEYALPHA_START) >> 2) + 1].keyalpha = value;
    } else if (offset == FIMD_DITHMODE) {
        s->dithmode = value;
    } else if (offset >= FIMD_WINMAP_START && offset <= FIMD_WINMAP_END) {
        const int n = int((offset - FIMD_WINMAP_START) >> 2);
        Exynos4210FimdWindow* w = &s->window[n];
        const uint32_t old = w->winmap;
        w->winmap = value;
        // Switching between the map colour and the frame changes every pixel of the window without
        // touching guest memory, so a redraw is forced. The line function has to be chosen before
        // the refresh uses it. The alpha function does not depend on this register.
        if ((old ^ value) & FIMD_WINMAP_EN) {
            s->invalidate = true;
            exynos4210_fimd_update_win_bppmode(s, n);
            exynos4210_fimd_update(s);
        }
    } else if (offset == FIMD_WPALCON_HIGH || offset == FIMD_WPALCON_LOW) {
        s->wpalcon[(offset - FIMD_WPALCON_HIGH) >> 2] = value;
        // Palette formats take effect when the update bit in the low word is set, whichever of the
        // two words was written. Without it the values are stored and wait for a later reselect.
        if (s->wpalcon[1] & FIMD_WPALCON_UPDATEEN) {
            for (int n = 0; n < NUM_WINDOWS; n++) {
                exynos4210_fimd_reselect(s, n);
            }
        }
    } else if (offset == FIMD_TRIGCON) {
        s->trigcon = (value & ~FIMD_TRIGCON_ROMASK) | (s->trigcon & FIMD_TRIGCON_ROMASK);
    } else if (offset >= FIMD_I80IFCON_START && offset <= FIMD_I80IFCON_END) {
        s->i80ifcon[(offset - FIMD_I80IFCON_START) >> 2] = value;
    } else if (offset == FIMD_COLORGAINCON) {
        s->colorgaincon = value;
    } else if (offset == FIMD_LDI_CMDCON0 || offset == FIMD_LDI_CMDCON1) {
        s->ldi_cmdcon[(offset - FIMD_LDI_CMDCON0) >> 2] = value;
    } else if (offset == FIMD_SIFCCON0 || offset == FIMD_SIFCCON0 + 4) {
        s->sifccon[(offset - FIMD_SIFCCON0) >> 2] = value;
    } else if (offset == FIMD_SIFCCON2) {
        // Read-only.
    } else if (offset >= FIMD_HUECOEFCR_START && offset <= FIMD_HUECOEFCR_END) {
        s->huecoef_cr[(offset - FIMD_HUECOEFCR_START) >> 2] = value;
    } else if (offset >= FIMD_HUECOEFCB_START && offset <= FIMD_HUECOEFCB_END) {
        s->huecoef_cb[(offset - FIMD_HUECOEFCB_START) >> 2] = value;
    } else if (offset == FIMD_HUEOFFSET) {
        s->hueoffset = value;
    } else if (offset >= FIMD_VIDWALPHA_START && offset <= FIMD_VIDWALPHA_END) {
        const hwaddr rel = offset - FIMD_VIDWALPHA_START;
        const unsigned n = unsigned(rel >> 3);
        uint32_t& alpha = s->window[n].alpha_val[(rel >> 2) & 1];
        // The counterpart of fimd_vidosd_alpha_written: for windows 1 to 4 just the low nibbles
        // are replaced, so the two registers can be written in either order.
        alpha = n == 0 ? value : ((value & FIMD_ALPHA_LOW_NIBBLES) | (alpha & FIMD_ALPHA_HIGH_NIBBLES));
    } else if (offset >= FIMD_BLENDEQ_START && offset <= FIMD_BLENDEQ_END) {
        s->window[((offset - FIMD_BLENDEQ_START) >> 2) + 1].blendeq = value;
    } else if (offset == FIMD_BLENDCON) {
        const uint32_t old = s->blendcon;
        s->blendcon = value;
        // The switch is shared by the windows, so each one gets a new alpha function. Pixel
        // formats do not depend on it.
        if ((old ^ value) & FIMD_BLENDCON_ALPHA8) {
            for (int n = 0; n < NUM_WINDOWS; n++) {
                exynos4210_fimd_update_get_alpha(s, n);
            }
        }
    } else if (offset >= FIMD_WRTQOSCON_START && offset <= FIMD_WRTQOSCON_END) {
        s->window[(offset - FIMD_WRTQOSCON_START) >> 2].rtqoscon = value;
    } else if (offset >= FIMD_I80IFCMD_START && offset <= FIMD_I80IFCMD_END) {
        s->i80ifcmd[(offset - FIMD_I80IFCMD_START) >> 2] = value;
    } else if (offset >= FIMD_PALMEM_LOW_START && offset <= FIMD_PALMEM_LOW_END) {
        const hwaddr rel = offset - FIMD_PALMEM_LOW_START;
        s->window[rel >> 10].palette[(rel >> 2) & 0xFF] = value;
    } else if (offset >= FIMD_PAL_MEM_START && offset <= FIMD_PAL_MEM_END) {
        const hwaddr rel = offset - FIMD_PAL_MEM_START;
        s->window[rel >> 10].palette[(rel >> 2) & 0xFF] = value;
    } else if (offset >= FIMD_VIDWADD0B2_START && offset <= FIMD_VIDWADD0B2_END && !(offset & 4)) {
        const unsigned n = unsigned((offset - FIMD_VIDWADD0B2_START) >> 3);
        Exynos4210FimdWindow* w = &s->window[n];
        const bool changed = w->buf_start[2] != value;
        w->buf_start[2] = value;
        if (changed && fimd_current_buffer(w->wincon) == 2) {
            fimd_update_memory_section(s, n);
        }
    } else if (offset >= FIMD_SHD_ADD0_START && offset <= FIMD_SHD_ADD0_END && !(offset & 4)) {
        s->window[(offset - FIMD_SHD_ADD0_START) >> 3].shadow_buf_start = value;
    } else if (offset >= FIMD_SHD_ADD1_START && offset <= FIMD_SHD_ADD1_END && !(offset & 4)) {
        s->window[(offset - FIMD_SHD_ADD1_START) >> 3].shadow_buf_end = value;
    } else if (offset >= FIMD_SHD_ADD2_START && offset <= FIMD_SHD_ADD2_END) {
        s->window[(offset - FIMD_SHD_ADD2_START) >> 2].shadow_buf_size = value;
    } else {
        log_guest_error("FIMD: bad write offset 0x%08lx\n", uint64_t(offset));
    }
}

constexpr MemoryRegionOps exynos4210_fimd_mmio_ops{
    .read = hook<exynos4210_fimd_read>,
    .write = hook<exynos4210_fimd_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Life cycle ----

void fimd_clear_window(Exynos4210FimdWindow* w) {
    // The mapping and the section have to be given back before the assignment overwrites the
    // fields that describe them.
    fimd_unmap_frame(w);
    fimd_release_section(w);
    *w = Exynos4210FimdWindow{};
}

void exynos4210_fimd_reset(Exynos4210FimdState* s) {
    std::memset(s->vidcon, 0, sizeof(s->vidcon));
    std::memset(s->vidtcon, 0, sizeof(s->vidtcon));
    s->shadowcon = 0;
    std::memset(s->vidintcon, 0, sizeof(s->vidintcon));
    s->dithmode = 0;
    std::memset(s->wpalcon, 0, sizeof(s->wpalcon));
    s->trigcon = 0;
    std::memset(s->i80ifcon, 0, sizeof(s->i80ifcon));
    std::memset(s->ldi_cmdcon, 0, sizeof(s->ldi_cmdcon));
    std::memset(s->sifccon, 0, sizeof(s->sifccon));
    std::memset(s->huecoef_cr, 0, sizeof(s->huecoef_cr));
    std::memset(s->huecoef_cb, 0, sizeof(s->huecoef_cb));
    s->blendcon = 0;
    std::memset(s->i80ifcmd, 0, sizeof(s->i80ifcmd));
    s->winchmap = 0x7D517D51;
    s->colorgaincon = 0x10040100;
    s->huecoef_cr[0] = s->huecoef_cr[3] = 0x01000100;
    s->huecoef_cb[0] = s->huecoef_cb[3] = 0x01000100;
    s->hueoffset = 0x01800080;
    for (int n = 0; n < NUM_WINDOWS; n++) {
        Exynos4210FimdWindow* w = &s->window[n];
        fimd_clear_window(w);
        // Code 2 in bits 0 to 3 and code 3 in bits 6 to 9: the source is weighed by its alpha and
        // the destination by the complement. Both alpha coefficients are code 0, so the composed
        // alpha is 0.
        w->blendeq = 0xC2;
        // Needed because clearing the window set its function pointers to null. It runs after the
        // global registers are reset, as the choice depends on them as well.
        exynos4210_fimd_reselect(s, n);
    }
    // An empty buffer makes the next refresh allocate a zeroed one even if the screen size has not
    // changed.
    s->ifb = std::vector<uint8_t>();
    s->invalidate = true;
    s->enabled = false;
}

void exynos4210_fimd_init(Exynos4210FimdState* s) {
    // The order in which the lines are registered fixes their numbers: 0 for the FIFO, 1 for the
    // frame and 2 for the I80 interrupt, as exynos4210_fimd_update_irq uses them.
    for (IRQ*& irq : s->irq) {
        sysbus_init_irq(s, &irq);
    }
    memory_region_init_with_ops(&s->iomem, s, &exynos4210_fimd_mmio_ops, s, "exynos4210.fimd", FIMD_REGS_SIZE);
    sysbus_init_mmio(s, &s->iomem);
    for (int n = 0; n < NUM_WINDOWS; n++) {
        exynos4210_fimd_reselect(s, n);
    }
}

void exynos4210_fimd_realize(Exynos4210FimdState* s, Error**) {
    s->console = graphic_console_create(s, 0, &exynos4210_fimd_ops, s);
}

void exynos4210_fimd_unrealize(Exynos4210FimdState* s) {
    // The mappings refer to guest memory outside the device, so they are given back here rather
    // than left to its destruction.
    for (Exynos4210FimdWindow& w : s->window) {
        fimd_unmap_frame(&w);
        fimd_release_section(&w);
    }
    if (s->console) {
        graphic_console_detach(s->console);
        s->console = nullptr;
    }
}

// Rebuilds what is not in the saved fields: the function pointers, the frame mappings, the
// composition buffer and the running flag. The first loop maps frames if this device was already
// running before the load.
int exynos4210_fimd_post_load(Exynos4210FimdState* s, int version_id) {
    if (version_id != 1) {
        return -EINVAL;
    }
    for (int n = 0; n < NUM_WINDOWS; n++) {
        exynos4210_fimd_reselect(s, n);
        fimd_update_memory_section(s, unsigned(n));
    }
    exynos4210_fimd_update_resolution(s);
    s->invalidate = true;
    const bool was_enabled = s->enabled;
    s->enabled = (s->vidcon[0] & FIMD_VIDCON0_ENVID_MASK) == FIMD_VIDCON0_ENVID_MASK;
    // If the device was stopped before the load, the mapping calls in the loop above returned
    // early, so they are repeated now that the flag is set.
    if (s->enabled && !was_enabled) {
        fimd_remap_all(s);
    }
    return 0;
}

using W = Exynos4210FimdWindow;
// The window's registers alone are saved. Host pointers, the memory section and the function
// pointers mean nothing in another process and are rebuilt after loading. A field added here
// changes the saved format.
constexpr VMStateField exynos4210_fimd_window_fields[] = {
    VMSTATE(W, wincon),    VMSTATE(W, buf_start),        VMSTATE(W, buf_end),        VMSTATE(W, keycon),
    VMSTATE(W, keyalpha),  VMSTATE(W, winmap),           VMSTATE(W, blendeq),        VMSTATE(W, rtqoscon),
    VMSTATE(W, palette),   VMSTATE(W, shadow_buf_start), VMSTATE(W, shadow_buf_end), VMSTATE(W, shadow_buf_size),
    VMSTATE(W, lefttop_x), VMSTATE(W, lefttop_y),        VMSTATE(W, rightbot_x),     VMSTATE(W, rightbot_y),
    VMSTATE(W, osdsize),   VMSTATE(W, alpha_val),        VMSTATE(W, virtpage_width), VMSTATE(W, virtpage_offsize),
};
constexpr VMStateDescription exynos4210_fimd_window_vmstate{
    .name = "exynos4210.fimd_window",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = exynos4210_fimd_window_fields,
};

using S = Exynos4210FimdState;
constexpr VMStateField exynos4210_fimd_fields[] = {
    VMSTATE(S, vidcon),       VMSTATE(S, vidtcon),    VMSTATE(S, shadowcon),
    VMSTATE(S, winchmap),     VMSTATE(S, vidintcon),  VMSTATE(S, dithmode),
    VMSTATE(S, wpalcon),      VMSTATE(S, trigcon),    VMSTATE(S, i80ifcon),
    VMSTATE(S, colorgaincon), VMSTATE(S, ldi_cmdcon), VMSTATE(S, sifccon),
    VMSTATE(S, huecoef_cr),   VMSTATE(S, huecoef_cb), VMSTATE(S, hueoffset),
    VMSTATE(S, i80ifcmd),     VMSTATE(S, blendcon),   VMSTATE_STRUCT(S, window, exynos4210_fimd_window_vmstate),
};
constexpr VMStateDescription exynos4210_fimd_vmstate{
    .name = "exynos4210.fimd",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<exynos4210_fimd_post_load>,
    .fields = exynos4210_fimd_fields,
};

void exynos4210_fimd_class_init(DeviceClass* dc, void*) {
    dc->categories |= DEVICE_CATEGORY_DISPLAY;
    dc->reset = hook<exynos4210_fimd_reset>;
    dc->realize = hook<exynos4210_fimd_realize>;
    dc->unrealize = hook<exynos4210_fimd_unrealize>;
    dc->vmsd = &exynos4210_fimd_vmstate;
}

const TypeRegistration<Exynos4210FimdState> exynos4210_fimd_type{{
    .name = TYPE_EXYNOS4210_FIMD,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_fimd_init>,
    .class_init = hook<exynos4210_fimd_class_init>,
}};

}  // namespace
}  // namespace zova
