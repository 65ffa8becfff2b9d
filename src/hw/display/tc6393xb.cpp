// The Toshiba TC6393XB companion chip: the system configuration registers (interrupt status and mask, GPIO
// direction and level, clock and PLL settings kept as written), the NAND flash controller with its movable
// 256-byte window, and the video memory scanned out as 480 x 640 pixels of 5:6:5 colour. Every register is a byte;
// the memory model splits wider accesses.

#include "hw/display/tc6393xb.h"
#include "base/util/error_report.h"

#include <cstdio>
#include <cstring>

#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "hw/block/ecc.h"
#include "hw/block/nand.h"
#include "ui/console.h"

namespace zova {

namespace {

// Guest accesses arrive a byte at a time and are sorted by address: page 0 holds the configuration
// registers, page 1 places and enables the NAND window, and the window itself is looked for in the
// rest of the 64 KiB. GPIO writes go on to output lines, while NAND events pass through a numbered
// internal line into the interrupt status that drives the chip's interrupt. The display runs apart
// from this: the console calls the update hook, which reads video memory directly or paints black
// while blanked. These paths share one TC6393xbState, built by tc6393xb_create and passed to the
// handlers as their context.
constexpr uint64_t REGS_SIZE = 0x10000;
constexpr uint64_t VRAM_SIZE = 0x100000;
constexpr int WIDTH = 480;
constexpr int HEIGHT = 640;

// System configuration registers.
enum ScrReg : hwaddr {
    SCR_REVID = 0x08,  // 16 bits
    SCR_ISR = 0x50,
    SCR_IMR = 0x52,
    SCR_IRR = 0x54,
    SCR_GPER = 0x60,    // 16 bits
    SCR_GPI_SR = 0x64,  // 3 bytes each, to SCR_GPI_BCR
    SCR_GPI_IMR = 0x68,
    SCR_GPI_EDER = 0x6c,
    SCR_GPI_LIR = 0x70,
    SCR_GPO_DSR = 0x78,
    SCR_GPO_DOECR = 0x7c,
    SCR_GP_IARCR = 0x80,
    SCR_GP_IARLCR = 0x84,
    SCR_GPI_BCR = 0x88,
    SCR_GPA_IARCR = 0x8c,   // 16 bits
    SCR_GPA_IARLCR = 0x90,  // 16 bits
    SCR_CCR = 0x98,         // 16 bits
    SCR_PLL2CR = 0x9a,      // 16 bits
    SCR_PLL1CR = 0x9c,      // 32 bits
    SCR_DIARCR = 0xa0,
    SCR_DBOCR = 0xa1,
    SCR_FER = 0xe0,
    SCR_MCR = 0xe4,  // 16 bits
    SCR_CONFIG = 0xfc,
    SCR_DEBUG = 0xff,
};

// NAND configuration, and the registers of the NAND window.
enum NandReg : hwaddr {
    NAND_CFG_COMMAND = 0x04,
    NAND_CFG_BASE = 0x10,  // 4 bytes
    NAND_DATA = 0x00,      // 4 bytes
    NAND_MODE = 0x04,
    NAND_STATUS = 0x05,
    NAND_ISR = 0x06,
    NAND_IMR = 0x07,
};

constexpr uint8_t NAND_MODE_CLE = 1 << 0;
constexpr uint8_t NAND_MODE_ALE = 1 << 1;
constexpr uint8_t NAND_MODE_CE = 1 << 4;  // 0 selects the chip
constexpr uint8_t NAND_MODE_ECC_RST = 1 << 5;
constexpr uint8_t NAND_MODE_WP = 1 << 7;
constexpr uint8_t NAND_IMR_MASTER = 1 << 7;

constexpr int IRQ_TC6393_NAND = 0;
constexpr int TC6393XB_NR_IRQS = 8;
constexpr int TC6393XB_GPIOS = 16;

}  // namespace

// The GPIO level and direction sit outside scr as 32-bit words, so that their three byte registers
// can be combined and compared in one operation. The chip's register values in scr are kept as the
// guest wrote them.
struct TC6393xbState {
    MemoryRegion iomem;
    MemoryRegion vram;
    uint8_t* vram_ptr = nullptr;

    IRQ* irq = nullptr;
    // Numbered like the bits of scr.ISR: raising line n ends in tc6393xb_irq, which sets bit n.
    std::vector<IRQ*> sub_irqs;
    std::vector<IRQ*> gpio_in;
    IRQ* l3v = nullptr;
    // Indexed by GPIO bit number, so a level used to walk this array has to stay within 16 bits.
    IRQ* handler[TC6393XB_GPIOS] = {};

    struct {
        uint8_t ISR;
        uint8_t IMR;
        uint8_t IRR;
        uint16_t GPER;
        uint8_t GPI_SR[3];
        uint8_t GPI_IMR[3];
        uint8_t GPI_EDER[3];
        uint8_t GPI_LIR[3];
        uint8_t GP_IARCR[3];
        uint8_t GP_IARLCR[3];
        uint8_t GPI_BCR[3];
        uint16_t GPA_IARCR;
        uint16_t GPA_IARLCR;
        uint16_t CCR;
        uint16_t PLL2CR;
        uint32_t PLL1CR;
        uint8_t DIARCR;
        uint8_t DBOCR;
        uint8_t FER;
        uint16_t MCR;
        uint8_t CONFIG;
        uint8_t DEBUG;
    } scr = {};
    uint32_t gpio_dir = 0;    // GPO_DOECR, 24 bits
    uint32_t gpio_level = 0;  // GPO_DSR, 24 bits
    // The levels last sent to handler, already masked by direction. The XOR with the new levels
    // finds the lines that have to be driven.
    uint32_t prev_level = 0;

    struct {
        int enable;
        // An offset inside the register region, not a system address. It is compared with the
        // offset of the access.
        uint32_t base;
        uint8_t mode;
        uint8_t isr;
        uint8_t imr;
    } nand = {};
    Device* flash = nullptr;
    EccState ecc;

    ZovaConsole* con = nullptr;
    int scr_width = WIDTH;
    int scr_height = HEIGHT;
    // blank is what the L3V input asks for, and blanked is what the last display update acted on.
    // A difference between the two causes one full repaint.
    bool blank = false;
    bool blanked = false;
};

namespace {

// One byte of a register of `bytes` bytes, low byte first.
template <class T>
uint8_t byte_of(T value, hwaddr index) {
    return uint8_t(value >> (8 * index));
}

template <class T>
void set_byte(T* reg, hwaddr index, uint32_t value) {
    // Replaces one byte and keeps the others. With a 16-bit 0x1234, index 1 and value 0xab, the
    // mask is 0xff00 and the result 0xab34. The index must be below the size of T, or the shift
    // leaves the register.
    const T mask = T(T(0xff) << (8 * index));
    *reg = T((*reg & ~mask) | (T(value & 0xff) << (8 * index)));
}

void tc6393xb_gpio_set(TC6393xbState*, int, int) {
    // The inputs are accepted; nothing in the chip reads them.
}

void tc6393xb_gpio_handler_update(TC6393xbState* s) {
    // The registers hold 24 bits but there are 16 lines; the mask keeps the bit number inside the
    // handler array.
    const uint32_t level = s->gpio_level & s->gpio_dir & 0xffff;
    uint32_t diff = s->prev_level ^ level;
    while (diff) {
        // The builtin is undefined for 0, which the loop condition rules out.
        const int bit = __builtin_ctz(diff);
        zova_set_irq(s->handler[bit], (level >> bit) & 1);
        diff &= ~(1u << bit);
    }
    s->prev_level = level;
}

// Records the source in the status, then works out the output from the whole status. One source
// going low therefore does not drop the interrupt while another unmasked one is still pending.
void tc6393xb_irq(TC6393xbState* s, int n, int level) {
    if (level) {
        s->scr.ISR |= uint8_t(1u << n);
    } else {
        s->scr.ISR &= uint8_t(~(1u << n));
    }
    zova_set_irq(s->irq, (s->scr.ISR & s->scr.IMR) != 0);
}

// Just records the wish; the next tc6393xb_update_display does the painting.
void tc6393xb_l3v(TC6393xbState* s, int, int level) {
    s->blank = !level;
    error_print_fmt("L3V: %d\n", level);
}

// Has to run after a change of isr or imr. With isr 0x01, an imr of 0x81 raises the line, while
// 0x01 leaves it low because the master bit is clear.
void tc6393xb_nand_irq(TC6393xbState* s) {
    const bool level = (s->nand.imr & NAND_IMR_MASTER) && (s->nand.imr & s->nand.isr);
    zova_set_irq(s->sub_irqs[IRQ_TC6393_NAND], level);
}

// ---- System configuration ----

uint32_t tc6393xb_scr_readb(TC6393xbState* s, hwaddr addr) {
    // The case ranges are a GNU extension and include both ends: SCR_GPI_SR covers 0x64 to 0x66,
    // and 0x67 falls through to the log message and reads 0.
    switch (addr) {
    // The revision reads as 0x0003, low byte first. The write switch has no case for it, so a
    // write is logged and dropped.
    case SCR_REVID: return 3;
    case SCR_REVID + 1: return 0;
    case SCR_ISR: return s->scr.ISR;
    case SCR_IMR: return s->scr.IMR;
    case SCR_IRR: return s->scr.IRR;
    case SCR_GPER:
    case SCR_GPER + 1: return byte_of(s->scr.GPER, addr - SCR_GPER);
    case SCR_GPI_SR ... SCR_GPI_SR + 2: return s->scr.GPI_SR[addr - SCR_GPI_SR];
    case SCR_GPI_IMR ... SCR_GPI_IMR + 2: return s->scr.GPI_IMR[addr - SCR_GPI_IMR];
    case SCR_GPI_EDER ... SCR_GPI_EDER + 2: return s->scr.GPI_EDER[addr - SCR_GPI_EDER];
    case SCR_GPI_LIR ... SCR_GPI_LIR + 2: return s->scr.GPI_LIR[addr - SCR_GPI_LIR];
    case SCR_GPO_DSR ... SCR_GPO_DSR + 2: return byte_of(s->gpio_level, addr - SCR_GPO_DSR);
    case SCR_GPO_DOECR ... SCR_GPO_DOECR + 2: return byte_of(s->gpio_dir, addr - SCR_GPO_DOECR);
    case SCR_GP_IARCR ... SCR_GP_IARCR + 2: return s->scr.GP_IARCR[addr - SCR_GP_IARCR];
    case SCR_GP_IARLCR ... SCR_GP_IARLCR + 2: return s->scr.GP_IARLCR[addr - SCR_GP_IARLCR];
    case SCR_GPI_BCR ... SCR_GPI_BCR + 2: return s->scr.GPI_BCR[addr - SCR_GPI_BCR];
    case SCR_GPA_IARCR ... SCR_GPA_IARCR + 1: return byte_of(s->scr.GPA_IARCR, addr - SCR_GPA_IARCR);
    case SCR_GPA_IARLCR ... SCR_GPA_IARLCR + 1: return byte_of(s->scr.GPA_IARLCR, addr - SCR_GPA_IARLCR);
    case SCR_CCR ... SCR_CCR + 1: return byte_of(s->scr.CCR, addr - SCR_CCR);
    case SCR_PLL2CR ... SCR_PLL2CR + 1: return byte_of(s->scr.PLL2CR, addr - SCR_PLL2CR);
    case SCR_PLL1CR ... SCR_PLL1CR + 3: return byte_of(s->scr.PLL1CR, addr - SCR_PLL1CR);
    case SCR_DIARCR: return s->scr.DIARCR;
    case SCR_DBOCR: return s->scr.DBOCR;
    case SCR_FER: return s->scr.FER;
    case SCR_MCR ... SCR_MCR + 1: return byte_of(s->scr.MCR, addr - SCR_MCR);
    case SCR_CONFIG: return s->scr.CONFIG;
    case SCR_DEBUG: return s->scr.DEBUG;
    default: break;
    }
    log_guest_error("tc6393xb_scr: unhandled read at %08x\n", unsigned(addr));
    return 0;
}

void tc6393xb_scr_writeb(TC6393xbState* s, hwaddr addr, uint32_t value) {
    switch (addr) {
    case SCR_ISR: s->scr.ISR = uint8_t(value); return;
    case SCR_IMR: s->scr.IMR = uint8_t(value); return;
    case SCR_IRR: s->scr.IRR = uint8_t(value); return;
    case SCR_GPER:
    case SCR_GPER + 1: set_byte(&s->scr.GPER, addr - SCR_GPER, value); return;
    case SCR_GPI_SR ... SCR_GPI_SR + 2: s->scr.GPI_SR[addr - SCR_GPI_SR] = uint8_t(value); return;
    case SCR_GPI_IMR ... SCR_GPI_IMR + 2: s->scr.GPI_IMR[addr - SCR_GPI_IMR] = uint8_t(value); return;
    case SCR_GPI_EDER ... SCR_GPI_EDER + 2: s->scr.GPI_EDER[addr - SCR_GPI_EDER] = uint8_t(value); return;
    case SCR_GPI_LIR ... SCR_GPI_LIR + 2: s->scr.GPI_LIR[addr - SCR_GPI_LIR] = uint8_t(value); return;
    // The lines are driven after each byte, so a wider guest write, split by the memory model,
    // reaches them in separate steps.
    case SCR_GPO_DSR ... SCR_GPO_DSR + 2:
        set_byte(&s->gpio_level, addr - SCR_GPO_DSR, value);
        tc6393xb_gpio_handler_update(s);
        return;
    // A direction change can move lines by itself: a level bit stored earlier appears as soon as
    // its pin becomes an output.
    case SCR_GPO_DOECR ... SCR_GPO_DOECR + 2:
        set_byte(&s->gpio_dir, addr - SCR_GPO_DOECR, value);
        tc6393xb_gpio_handler_update(s);
        return;
    case SCR_GP_IARCR ... SCR_GP_IARCR + 2: s->scr.GP_IARCR[addr - SCR_GP_IARCR] = uint8_t(value); return;
    case SCR_GP_IARLCR ... SCR_GP_IARLCR + 2: s->scr.GP_IARLCR[addr - SCR_GP_IARLCR] = uint8_t(value); return;
    case SCR_GPI_BCR ... SCR_GPI_BCR + 2: s->scr.GPI_BCR[addr - SCR_GPI_BCR] = uint8_t(value); return;
    case SCR_GPA_IARCR ... SCR_GPA_IARCR + 1: set_byte(&s->scr.GPA_IARCR, addr - SCR_GPA_IARCR, value); return;
    case SCR_GPA_IARLCR ... SCR_GPA_IARLCR + 1: set_byte(&s->scr.GPA_IARLCR, addr - SCR_GPA_IARLCR, value); return;
    case SCR_CCR ... SCR_CCR + 1: set_byte(&s->scr.CCR, addr - SCR_CCR, value); return;
    case SCR_PLL2CR ... SCR_PLL2CR + 1: set_byte(&s->scr.PLL2CR, addr - SCR_PLL2CR, value); return;
    case SCR_PLL1CR ... SCR_PLL1CR + 3: set_byte(&s->scr.PLL1CR, addr - SCR_PLL1CR, value); return;
    case SCR_DIARCR: s->scr.DIARCR = uint8_t(value); return;
    case SCR_DBOCR: s->scr.DBOCR = uint8_t(value); return;
    case SCR_FER: s->scr.FER = uint8_t(value); return;
    case SCR_MCR ... SCR_MCR + 1: set_byte(&s->scr.MCR, addr - SCR_MCR, value); return;
    case SCR_CONFIG: s->scr.CONFIG = uint8_t(value); return;
    case SCR_DEBUG: s->scr.DEBUG = uint8_t(value); return;
    default: break;
    }
    log_guest_error("tc6393xb_scr: unhandled write at %08x: %02x\n", unsigned(addr), value);
}

// ---- The NAND controller ----

uint32_t tc6393xb_nand_cfg_readb(TC6393xbState* s, hwaddr addr) {
    switch (addr) {
    case NAND_CFG_COMMAND: return s->nand.enable ? 2 : 0;
    case NAND_CFG_BASE ... NAND_CFG_BASE + 3: return byte_of(s->nand.base, addr - NAND_CFG_BASE);
    default: break;
    }
    log_guest_error("tc6393xb_nand_cfg: unhandled read at %08x\n", unsigned(addr));
    return 0;
}

// Bit 1 of the command is the enable and the other bits are dropped, so it reads back as 2 or 0.
// The base is replaced byte by byte and takes effect at once, which moves the window in steps
// while it is being programmed.
void tc6393xb_nand_cfg_writeb(TC6393xbState* s, hwaddr addr, uint32_t value) {
    switch (addr) {
    case NAND_CFG_COMMAND: s->nand.enable = (value & 0x2) != 0; return;
    case NAND_CFG_BASE ... NAND_CFG_BASE + 3: set_byte(&s->nand.base, addr - NAND_CFG_BASE, value); return;
    default: break;
    }
    log_guest_error("tc6393xb_nand_cfg: unhandled write at %08x: %02x\n", unsigned(addr), value);
}

uint32_t tc6393xb_nand_readb(TC6393xbState* s, hwaddr addr) {
    switch (addr) {
    // The four data addresses are one port. A 32-bit guest read becomes four calls of nand_getio
    // rather than a read of four separate registers.
    case NAND_DATA ... NAND_DATA + 3: return nand_getio(s->flash) & 0xff;
    case NAND_MODE: return s->nand.mode;
    case NAND_STATUS: return 0x14;  // ready
    case NAND_ISR: return s->nand.isr;
    case NAND_IMR: return s->nand.imr;
    default: break;
    }
    log_guest_error("tc6393xb_nand: unhandled read at %08x\n", unsigned(addr));
    return 0;
}

void tc6393xb_nand_writeb(TC6393xbState* s, hwaddr addr, uint32_t value) {
    switch (addr) {
    case NAND_DATA ... NAND_DATA + 3:
        nand_setio(s->flash, value);
        // Bit 0 is set by a data write and stays set until the guest stores a new value in
        // NAND_ISR.
        s->nand.isr |= 1;
        tc6393xb_nand_irq(s);
        return;
    case NAND_MODE:
        s->nand.mode = uint8_t(value);
        // These pins hold until the next mode write, so the mode decides whether the data bytes
        // that follow are taken as commands, addresses or data. CLE is bit 0 and is already 0 or
        // 1; the other bits have to be reduced to that.
        nand_setpins(s->flash, value & NAND_MODE_CLE, (value & NAND_MODE_ALE) != 0, !(value & NAND_MODE_CE),
                     (value & NAND_MODE_WP) != 0, 0);
        if (value & NAND_MODE_ECC_RST) {
            ecc_reset(&s->ecc);
        }
        return;
    case NAND_ISR:
        s->nand.isr = uint8_t(value);
        tc6393xb_nand_irq(s);
        return;
    case NAND_IMR:
        s->nand.imr = uint8_t(value);
        tc6393xb_nand_irq(s);
        return;
    default: break;
    }
    log_guest_error("tc6393xb_nand: unhandled write at %08x: %02x\n", unsigned(addr), value);
}

// ---- The register window ----

uint64_t tc6393xb_readb(TC6393xbState* s, hwaddr addr, unsigned) {
    // Pages 0 and 1 are decoded first, so a NAND window based at 0 or 0x100 is never reached.
    switch (addr >> 8) {
    case 0: return tc6393xb_scr_readb(s, addr & 0xff);
    case 1: return tc6393xb_nand_cfg_readb(s, addr & 0xff);
    default: break;
    }
    // The access address loses its low 8 bits but the base does not, so the base must be a
    // multiple of 0x100. A base of 0x1010 matches nothing, because the left side would be 0x1000.
    if ((addr & ~hwaddr(0xff)) == s->nand.base && s->nand.enable) {
        return tc6393xb_nand_readb(s, addr & 0xff);
    }
    return 0;
}

void tc6393xb_writeb(TC6393xbState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64) & 0xff;
    switch (addr >> 8) {
    case 0: tc6393xb_scr_writeb(s, addr & 0xff, value); return;
    case 1: tc6393xb_nand_cfg_writeb(s, addr & 0xff, value); return;
    default: break;
    }
    if ((addr & ~hwaddr(0xff)) == s->nand.base && s->nand.enable) {
        tc6393xb_nand_writeb(s, addr & 0xff, value);
        return;
    }
    log_guest_error("tc6393xb: unhandled write at %08x: %02x\n", unsigned(addr), value);
}

constexpr MemoryRegionOps tc6393xb_ops{
    .read = hook<tc6393xb_readb>,
    .write = hook<tc6393xb_writeb>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- The display ----

// 5:6:5 to 8 bits a channel, each widened by repeating its top bits.
uint32_t rgb565_to_rgb888(uint16_t c) {
    // Multiplying by 33 writes the 5 bits twice in a row, and the shift keeps the top 8 of those
    // 10 bits; 65 does the same for 6 bits. The colour 0x8410 has channels 16, 32 and 16, which
    // become 0x84, 0x82 and 0x84. Full scale stays full: 31 * 33 >> 2 is 255.
    const uint32_t r = ((c >> 11) * 33) >> 2;
    const uint32_t g = (((c >> 5) & 0x3f) * 65) >> 4;
    const uint32_t b = ((c & 0x1f) * 33) >> 2;
    return (r << 16) | (g << 8) | b;
}

// Converts the whole frame at each call, without tracking changes. The source rows are packed, 960
// bytes each and 614400 in total, which fits in the 1 MiB of video memory, while the destination
// follows the surface's stride. Pixels are stored as 32-bit words, so the surface must have that
// depth.
void tc6393xb_draw_graphic(TC6393xbState* s, DisplaySurface* surface) {
    auto* dest = static_cast<uint8_t*>(surface_data(surface));
    const int stride = surface_stride(surface);
    const uint8_t* src = s->vram_ptr;
    for (int y = 0; y < s->scr_height; y++) {
        auto* row = reinterpret_cast<uint32_t*>(dest + y * stride);
        for (int x = 0; x < s->scr_width; x++, src += 2) {
            row[x] = rgb565_to_rgb888(uint16_t(src[0] | (src[1] << 8)));
        }
    }
    dpy_gfx_update_whole(s->con);
}

// Without a full update the surface is already black from an earlier call, so nothing is painted
// or reported.
void tc6393xb_draw_blank(TC6393xbState* s, DisplaySurface* surface, bool full_update) {
    if (!full_update) {
        return;
    }
    auto* dest = static_cast<uint8_t*>(surface_data(surface));
    const int stride = surface_stride(surface);
    const size_t row_bytes = size_t(s->scr_width) * size_t(surface_bits_per_pixel(surface) / 8);
    for (int y = 0; y < s->scr_height; y++) {
        memset(dest + y * stride, 0, row_bytes);
    }
    dpy_gfx_update_whole(s->con);
}

void tc6393xb_update_display(TC6393xbState* s) {
    if (s->scr_width == 0 || s->scr_height == 0) {
        return;
    }
    bool full_update = false;
    if (s->blanked != s->blank) {
        s->blanked = s->blank;
        full_update = true;
    }
    DisplaySurface* surface = zova_console_current_surface(s->con);
    // The resize can replace the surface, so the pointer is fetched again before drawing, and the
    // new surface has to be painted in full.
    if (surface_width(surface) != s->scr_width || surface_height(surface) != s->scr_height) {
        zova_console_resize(s->con, s->scr_width, s->scr_height);
        surface = zova_console_current_surface(s->con);
        full_update = true;
    }
    if (s->blanked) {
        tc6393xb_draw_blank(s, surface, full_update);
    } else {
        tc6393xb_draw_graphic(s, surface);
    }
}

constexpr GraphicHwOps tc6393xb_gfx_ops{
    .gfx_update = hook<tc6393xb_update_display>,
};

}  // namespace

TC6393xbState* tc6393xb_create(MemoryRegion* sysmem, uint32_t base, IRQ* irq) {
    auto* s = new TC6393xbState;
    s->irq = irq;
    // The callbacks capture the raw pointer, so the state must live as long as the lines do.
    s->gpio_in = zova_allocate_irqs({[s](int n, int level) { tc6393xb_gpio_set(s, n, level); }}, TC6393XB_GPIOS);
    s->l3v = zova_allocate_irq([s](int n, int level) { tc6393xb_l3v(s, n, level); }, 0);
    // Differs from blank, which starts false, so the first display update sees a change.
    s->blanked = true;
    s->sub_irqs = zova_allocate_irqs({[s](int n, int level) { tc6393xb_irq(s, n, level); }}, TC6393XB_NR_IRQS);

    DriveInfo* nand = drive_get(IF_MTD, 0, 0);
    s->flash = nand_init(nand ? blk_by_legacy_dinfo(nand) : nullptr, 0x98, 0x76);  // Toshiba, 128 MiB

    memory_region_init_with_ops(&s->iomem, nullptr, &tc6393xb_ops, s, "tc6393xb", REGS_SIZE);
    memory_region_attach_subregion(sysmem, base, &s->iomem);

    memory_region_init_ram_migratable(&s->vram, nullptr, "tc6393xb.vram", VRAM_SIZE, &error_fatal);
    s->vram_ptr = memory_region_get_ram_ptr(&s->vram);
    // The sum is cut to 32 bits. The registers take up 64 KiB, so the two regions do not overlap.
    memory_region_attach_subregion(sysmem, uint32_t(base + 0x100000), &s->vram);

    s->con = graphic_console_create(nullptr, 0, &tc6393xb_gfx_ops, s);
    return s;
}

IRQ* tc6393xb_input_line(TC6393xbState* s) { return s->l3v; }

}  // namespace zova
