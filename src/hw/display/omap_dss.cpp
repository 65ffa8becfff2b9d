// The OMAP2420 display subsystem. Its one active path is the remote framebuffer interface: a transfer hands the
// graphics layer's 16-bit pixels in guest memory to the attached chips, with the commands and parameters the
// guest writes. The display controller is otherwise register storage with a frame-done interrupt.

#include "hw/display/omap_dss.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_l4.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"
#include "machine/memory/address_space.h"

namespace zova {

struct OmapDssState {
    IRQ* irq = nullptr;
    IRQ* drq = nullptr;
    MemoryRegion iomem_diss1, iomem_disc1, iomem_rfbi1, iomem_venc1, iomem_im3;

    int autoidle = 0;
    int control = 0;
    int enable = 0;

    struct OmapDssPanel {
        int enable = 0;
        int nx = 0;
        int ny = 0;
        int x = 0;
        int y = 0;
    } dig, lcd;

    struct {
        uint32_t idlemode = 0;
        uint32_t irqst = 0;
        uint32_t irqen = 0;
        uint32_t control = 0;
        uint32_t config = 0;
        uint32_t capable = 0;
        uint32_t timing[4] = {};
        int line = 0;
        uint32_t bg[2] = {};
        uint32_t trans[2] = {};

        struct OmapDssPlane {
            int enable = 0;
            int bpp = 0;
            int posx = 0;
            int posy = 0;
            int nx = 0;
            int ny = 0;
            hwaddr addr[3] = {};
            uint32_t attr = 0;
            uint32_t tresh = 0;
            int rowinc = 0;
            int colinc = 0;
            int wininc = 0;
        } l[3];
    } dispc;

    struct {
        int idlemode = 0;
        uint32_t control = 0;
        int enable = 0;
        int pixels = 0;
        int busy = 0;
        int skiplines = 0;
        uint16_t rxbuf = 0;
        uint32_t config[2] = {};
        uint32_t time[4] = {};
        uint32_t data[6] = {};
        uint16_t vsync = 0;
        uint16_t hsync = 0;
        OmapRfbiChip* chip[2] = {};
    } rfbi;

    std::vector<uint8_t> buffer;  ///< the copy of a frame that is not one piece of RAM
};

namespace {

void bad_register(const char* name, hwaddr addr) { log_guest_error("%s: Bad register %#08lx\n", name, uint64_t(addr)); }

void omap_dispc_interrupt_update(OmapDssState* s) { zova_set_irq(s->irq, (s->dispc.irqst & s->dispc.irqen) != 0); }

void omap_rfbi_reset(OmapDssState* s) {
    s->rfbi.idlemode = 0;
    s->rfbi.control = 2;
    s->rfbi.enable = 0;
    s->rfbi.pixels = 0;
    s->rfbi.skiplines = 0;
    s->rfbi.busy = 0;
    s->rfbi.config[0] = 0x00310000;
    s->rfbi.config[1] = 0x00310000;
    for (uint32_t& t : s->rfbi.time) {
        t = 0;
    }
    for (uint32_t& d : s->rfbi.data) {
        d = 0;
    }
    s->rfbi.vsync = 0;
    s->rfbi.hsync = 0;
}

void omap_rfbi_transfer_stop(OmapDssState* s) {
    if (!s->rfbi.busy) {
        return;
    }
    s->rfbi.busy = 0;
}

void omap_rfbi_transfer_start(OmapDssState* s) {
    if (!s->rfbi.enable || s->rfbi.busy) {
        return;
    }
    if (s->rfbi.control & (1 << 1)) {  // BYPASS
        log_unimp("%s: Bypass mode unimplemented\n", "omap_rfbi_transfer_start");
        return;
    }
    if (!(s->dispc.control & (1 << 11))) {  // RFBIMODE
        return;
    }
    // The count is the guest's: no layer has more than 2048 x 2048 pixels.
    if (s->rfbi.pixels > 2048 * 2048) {
        log_guest_error("omap_rfbi_transfer_start: pixel count %d beyond the largest layer\n", s->rfbi.pixels);
        return;
    }
    s->rfbi.busy = 1;
    if (s->rfbi.pixels <= 0) {
        // Nothing to move.
        s->rfbi.pixels = 0;
        omap_rfbi_transfer_stop(s);
        return;
    }

    const hwaddr len = hwaddr(s->rfbi.pixels) * 2;
    const hwaddr data_addr = s->dispc.l[0].addr[0];
    std::span<uint8_t> mapped = system_memory_map(data_addr, len, false);
    const uint8_t* data = nullptr;
    bool in_place = false;
    if (mapped.data() && mapped.size() == len) {
        data = mapped.data();
        in_place = true;
    } else {
        if (mapped.data()) {
            system_memory_unmap(mapped.data(), false, 0);
        }
        if (s->buffer.size() < len) {
            s->buffer.resize(len);
        }
        system_memory_rw(data_addr, std::span<uint8_t>(s->buffer.data(), len), false);
        data = s->buffer.data();
    }

    const int pitch = s->dispc.l[0].nx + (s->dispc.l[0].rowinc - 1) / 2;

    s->rfbi.pixels = 0;
    if ((s->rfbi.control & (1 << 2)) && s->rfbi.chip[0]) {
        s->rfbi.chip[0]->block(s->rfbi.chip[0]->opaque, 1, data, size_t(len), pitch);
    }
    if ((s->rfbi.control & (1 << 3)) && s->rfbi.chip[1]) {
        s->rfbi.chip[1]->block(s->rfbi.chip[1]->opaque, 1, data, size_t(len), pitch);
    }
    if (in_place) {
        system_memory_unmap(const_cast<uint8_t*>(data), false, len);
    }
    omap_rfbi_transfer_stop(s);

    // The transfer has ended within the access: the frame is done.
    s->dispc.irqst |= 1;  // FRAMEDONE
    omap_dispc_interrupt_update(s);
}

void rfbi_write_chips(OmapDssState* s, int dc, uint16_t value) {
    if ((s->rfbi.control & (1 << 2)) && s->rfbi.chip[0]) {
        s->rfbi.chip[0]->write(s->rfbi.chip[0]->opaque, dc, value);
    }
    if ((s->rfbi.control & (1 << 3)) && s->rfbi.chip[1]) {
        s->rfbi.chip[1]->write(s->rfbi.chip[1]->opaque, dc, value);
    }
}

void rfbi_read_chip(OmapDssState* s, int dc) {
    if ((s->rfbi.control & (1 << 2)) && s->rfbi.chip[0]) {
        s->rfbi.rxbuf = s->rfbi.chip[0]->read(s->rfbi.chip[0]->opaque, dc);
    } else if ((s->rfbi.control & (1 << 3)) && s->rfbi.chip[1]) {
        s->rfbi.rxbuf = s->rfbi.chip[1]->read(s->rfbi.chip[1]->opaque, dc);
    }
}

void rfbi_count_pixel(OmapDssState* s) {
    if (!--s->rfbi.pixels) {
        omap_rfbi_transfer_stop(s);
    }
}

// ---- DSS ----

uint64_t omap_diss_read(OmapDssState* s, hwaddr addr, unsigned size) {
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    switch (addr) {
    case 0x00: return 0x20;                            // DSS_REVISIONNUMBER
    case 0x10: return uint64_t(s->autoidle);           // DSS_SYSCONFIG
    case 0x14: return 1;                               // DSS_SYSSTATUS: reset completed
    case 0x40: return uint64_t(s->control);            // DSS_CONTROL
    case 0x50:                                         // DSS_PSA_LCD_REG_1
    case 0x54:                                         // DSS_PSA_LCD_REG_2
    case 0x58: return 0;                               // DSS_PSA_VIDEO_REG
    case 0x5c: return uint64_t(1 + (s->control & 1));  // DSS_STATUS
    default: break;
    }
    bad_register("omap_diss_read", addr);
    return 0;
}

void omap_diss_write(OmapDssState* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size != 4) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    switch (addr) {
    case 0x00:  // DSS_REVISIONNUMBER
    case 0x14:  // DSS_SYSSTATUS
    case 0x50:  // DSS_PSA_LCD_REG_1
    case 0x54:  // DSS_PSA_LCD_REG_2
    case 0x58:  // DSS_PSA_VIDEO_REG
    case 0x5c:  // DSS_STATUS
        log_guest_error("omap_diss_write: Read-only register %#08lx\n", uint64_t(addr));
        return;
    case 0x10:            // DSS_SYSCONFIG
        if (value & 2) {  // SOFTRESET
            omap_dss_regs_reset(s);
        }
        s->autoidle = value & 1;
        return;
    case 0x40: s->control = int(value & 0x3dd); return;  // DSS_CONTROL
    default: break;
    }
    bad_register("omap_diss_write", addr);
}

// ---- DISPC ----

int size_nx(uint32_t v) { return int(v & 0x7ff) + 1; }
int size_ny(uint32_t v) { return int((v >> 16) & 0x7ff) + 1; }
uint32_t size_form(int nx, int ny) { return uint32_t(((ny - 1) << 16) | (nx - 1)); }

uint64_t omap_disc_read(OmapDssState* s, hwaddr addr, unsigned size) {
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    switch (addr) {
    case 0x000: return 0x20;                                                       // DISPC_REVISION
    case 0x010: return s->dispc.idlemode;                                          // DISPC_SYSCONFIG
    case 0x014: return 1;                                                          // DISPC_SYSSTATUS
    case 0x018: return s->dispc.irqst;                                             // DISPC_IRQSTATUS
    case 0x01c: return s->dispc.irqen;                                             // DISPC_IRQENABLE
    case 0x040: return s->dispc.control;                                           // DISPC_CONTROL
    case 0x044: return s->dispc.config;                                            // DISPC_CONFIG
    case 0x048: return s->dispc.capable;                                           // DISPC_CAPABLE
    case 0x04c: return s->dispc.bg[0];                                             // DISPC_DEFAULT_COLOR0
    case 0x050: return s->dispc.bg[1];                                             // DISPC_DEFAULT_COLOR1
    case 0x054: return s->dispc.trans[0];                                          // DISPC_TRANS_COLOR0
    case 0x058: return s->dispc.trans[1];                                          // DISPC_TRANS_COLOR1
    case 0x05c: return 0x7ff;                                                      // DISPC_LINE_STATUS
    case 0x060: return uint64_t(s->dispc.line);                                    // DISPC_LINE_NUMBER
    case 0x064: return s->dispc.timing[0];                                         // DISPC_TIMING_H
    case 0x068: return s->dispc.timing[1];                                         // DISPC_TIMING_V
    case 0x06c: return s->dispc.timing[2];                                         // DISPC_POL_FREQ
    case 0x070: return s->dispc.timing[3];                                         // DISPC_DIVISOR
    case 0x078: return size_form(s->dig.nx, s->dig.ny);                            // DISPC_SIZE_DIG
    case 0x07c: return size_form(s->lcd.nx, s->lcd.ny);                            // DISPC_SIZE_LCD
    case 0x080: return s->dispc.l[0].addr[0];                                      // DISPC_GFX_BA0
    case 0x084: return s->dispc.l[0].addr[1];                                      // DISPC_GFX_BA1
    case 0x088: return uint64_t((s->dispc.l[0].posy << 16) | s->dispc.l[0].posx);  // DISPC_GFX_POSITION
    case 0x08c: return size_form(s->dispc.l[0].nx, s->dispc.l[0].ny);              // DISPC_GFX_SIZE
    case 0x0a0: return s->dispc.l[0].attr;                                         // DISPC_GFX_ATTRIBUTES
    case 0x0a4: return s->dispc.l[0].tresh;                                        // DISPC_GFX_FIFO_TRESHOLD
    case 0x0a8: return 256;                                                        // DISPC_GFX_FIFO_SIZE_STATUS
    case 0x0ac: return uint32_t(s->dispc.l[0].rowinc);                             // DISPC_GFX_ROW_INC
    case 0x0b0: return uint32_t(s->dispc.l[0].colinc);                             // DISPC_GFX_PIXEL_INC
    case 0x0b4: return uint32_t(s->dispc.l[0].wininc);                             // DISPC_GFX_WINDOW_SKIP
    case 0x0b8: return s->dispc.l[0].addr[2];                                      // DISPC_GFX_TABLE_BA
    case 0x0bc ... 0x140:  // the video pipelines are not modelled
        if (addr != 0x0d4) {
            return 0;
        }
        break;
    case 0x14c ... 0x1dc:
        if (addr != 0x164) {
            return 0;
        }
        break;
    default: break;
    }
    bad_register("omap_disc_read", addr);
    return 0;
}

void omap_disc_write(OmapDssState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    if (size != 4) {
        omap_badwidth_write32(s, addr, value64);
        return;
    }
    switch (addr) {
    case 0x010:           // DISPC_SYSCONFIG
        if (value & 2) {  // SOFTRESET
            omap_dss_regs_reset(s);
        }
        s->dispc.idlemode = value & 0x301b;
        return;
    case 0x018:  // DISPC_IRQSTATUS
        s->dispc.irqst &= ~value;
        omap_dispc_interrupt_update(s);
        return;
    case 0x01c:  // DISPC_IRQENABLE
        s->dispc.irqen = value & 0xffff;
        omap_dispc_interrupt_update(s);
        return;
    case 0x040:  // DISPC_CONTROL
        s->dispc.control = value & 0x07ff9fff;
        s->dig.enable = (value >> 1) & 1;
        s->lcd.enable = (value >> 0) & 1;
        if (value & (1 << 12)) {  // OVERLAY_OPTIMIZATION
            if (!((s->dispc.l[1].attr | s->dispc.l[2].attr) & 1)) {
                log_guest_error(
                    "omap_disc_write: Overlay Optimization when no overlay region effectively exists leads to "
                    "unpredictable behaviour!\n");
            }
        }
        // GODIGITAL and GOLCD would load shadowed registers; the registers here take effect at once.
        return;
    case 0x044: s->dispc.config = value & 0x3fff; return;         // DISPC_CONFIG
    case 0x048: s->dispc.capable = value & 0x3ff; return;         // DISPC_CAPABLE
    case 0x04c: s->dispc.bg[0] = value & 0xffffff; return;        // DISPC_DEFAULT_COLOR0
    case 0x050: s->dispc.bg[1] = value & 0xffffff; return;        // DISPC_DEFAULT_COLOR1
    case 0x054: s->dispc.trans[0] = value & 0xffffff; return;     // DISPC_TRANS_COLOR0
    case 0x058: s->dispc.trans[1] = value & 0xffffff; return;     // DISPC_TRANS_COLOR1
    case 0x060: s->dispc.line = int(value & 0x7ff); return;       // DISPC_LINE_NUMBER
    case 0x064: s->dispc.timing[0] = value & 0x0ff0ff3f; return;  // DISPC_TIMING_H
    case 0x068: s->dispc.timing[1] = value & 0x0ff0ff3f; return;  // DISPC_TIMING_V
    case 0x06c: s->dispc.timing[2] = value & 0x0003ffff; return;  // DISPC_POL_FREQ
    case 0x070: s->dispc.timing[3] = value & 0x00ff00ff; return;  // DISPC_DIVISOR
    case 0x078:                                                   // DISPC_SIZE_DIG
        s->dig.nx = size_nx(value);
        s->dig.ny = size_ny(value);
        return;
    case 0x07c:  // DISPC_SIZE_LCD
        s->lcd.nx = size_nx(value);
        s->lcd.ny = size_ny(value);
        return;
    case 0x080: s->dispc.l[0].addr[0] = value; return;  // DISPC_GFX_BA0
    case 0x084: s->dispc.l[0].addr[1] = value; return;  // DISPC_GFX_BA1
    case 0x088:                                         // DISPC_GFX_POSITION
        s->dispc.l[0].posx = int(value & 0x7ff);
        s->dispc.l[0].posy = int((value >> 16) & 0x7ff);
        return;
    case 0x08c:  // DISPC_GFX_SIZE
        s->dispc.l[0].nx = size_nx(value);
        s->dispc.l[0].ny = size_ny(value);
        return;
    case 0x0a0:  // DISPC_GFX_ATTRIBUTES
        s->dispc.l[0].attr = value & 0x7ff;
        if (value & (3 << 9)) {
            log_guest_error("omap_disc_write: Big-endian pixel format not supported\n");
        }
        s->dispc.l[0].enable = value & 1;
        s->dispc.l[0].bpp = (value >> 1) & 0xf;
        return;
    case 0x0a4: s->dispc.l[0].tresh = value & 0x01ff01ff; return;  // DISPC_GFX_FIFO_TRESHOLD
    case 0x0ac: s->dispc.l[0].rowinc = int(value); return;         // DISPC_GFX_ROW_INC
    case 0x0b0: s->dispc.l[0].colinc = int(value); return;         // DISPC_GFX_PIXEL_INC
    case 0x0b4: s->dispc.l[0].wininc = int(value); return;         // DISPC_GFX_WINDOW_SKIP
    case 0x0b8: s->dispc.l[0].addr[2] = value; return;             // DISPC_GFX_TABLE_BA
    case 0x0bc ... 0x140:                                          // the video pipelines are not modelled
        if (addr != 0x0d4) {
            return;
        }
        break;
    case 0x14c ... 0x1dc:
        if (addr != 0x164) {
            return;
        }
        break;
    default: break;
    }
    bad_register("omap_disc_write", addr);
}

// ---- RFBI ----

uint64_t omap_rfbi_read(OmapDssState* s, hwaddr addr, unsigned size) {
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    switch (addr) {
    case 0x00: return 0x10;                               // RFBI_REVISION
    case 0x10: return uint64_t(s->rfbi.idlemode);         // RFBI_SYSCONFIG
    case 0x14: return uint64_t(1 | (s->rfbi.busy << 8));  // RFBI_SYSSTATUS
    case 0x40: return s->rfbi.control;                    // RFBI_CONTROL
    case 0x44: return uint32_t(s->rfbi.pixels);           // RFBI_PIXELCNT
    case 0x48: return uint64_t(s->rfbi.skiplines);        // RFBI_LINE_NUMBER
    case 0x58:                                            // RFBI_READ
    case 0x5c: return s->rfbi.rxbuf;                      // RFBI_STATUS
    case 0x60: return s->rfbi.config[0];                  // RFBI_CONFIG0
    case 0x64: return s->rfbi.time[0];                    // RFBI_ONOFF_TIME0
    case 0x68: return s->rfbi.time[1];                    // RFBI_CYCLE_TIME0
    case 0x6c: return s->rfbi.data[0];                    // RFBI_DATA_CYCLE1_0
    case 0x70: return s->rfbi.data[1];                    // RFBI_DATA_CYCLE2_0
    case 0x74: return s->rfbi.data[2];                    // RFBI_DATA_CYCLE3_0
    case 0x78: return s->rfbi.config[1];                  // RFBI_CONFIG1
    case 0x7c: return s->rfbi.time[2];                    // RFBI_ONOFF_TIME1
    case 0x80: return s->rfbi.time[3];                    // RFBI_CYCLE_TIME1
    case 0x84: return s->rfbi.data[3];                    // RFBI_DATA_CYCLE1_1
    case 0x88: return s->rfbi.data[4];                    // RFBI_DATA_CYCLE2_1
    case 0x8c: return s->rfbi.data[5];                    // RFBI_DATA_CYCLE3_1
    case 0x90: return s->rfbi.vsync;                      // RFBI_VSYNC_WIDTH
    case 0x94: return s->rfbi.hsync;                      // RFBI_HSYNC_WIDTH
    default: break;
    }
    bad_register("omap_rfbi_read", addr);
    return 0;
}

void omap_rfbi_write(OmapDssState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    if (size != 4) {
        omap_badwidth_write32(s, addr, value64);
        return;
    }
    switch (addr) {
    case 0x10:            // RFBI_SYSCONFIG
        if (value & 2) {  // SOFTRESET
            omap_rfbi_reset(s);
        }
        s->rfbi.idlemode = int(value & 0x19);
        return;
    case 0x40:  // RFBI_CONTROL
        s->rfbi.control = value & 0xf;
        s->rfbi.enable = value & 1;
        if ((value & (1 << 4)) && !(s->rfbi.config[0] & s->rfbi.config[1] & 0xc)) {
            omap_rfbi_transfer_start(s);
        }
        return;
    case 0x44: s->rfbi.pixels = int(value); return;                       // RFBI_PIXELCNT
    case 0x48: s->rfbi.skiplines = int(value & 0x7ff); return;            // RFBI_LINE_NUMBER
    case 0x4c: rfbi_write_chips(s, 0, uint16_t(value & 0xffff)); return;  // RFBI_CMD
    case 0x50: rfbi_write_chips(s, 1, uint16_t(value & 0xffff)); return;  // RFBI_PARAM
    case 0x54:                                                            // RFBI_DATA
        // Two 16-bit pixels per word, whatever the data cycles say.
        rfbi_write_chips(s, 1, uint16_t(value & 0xffff));
        rfbi_write_chips(s, 1, uint16_t(value >> 16));
        rfbi_count_pixel(s);
        return;
    case 0x58:  // RFBI_READ
        rfbi_read_chip(s, 1);
        rfbi_count_pixel(s);
        return;
    case 0x5c:  // RFBI_STATUS
        rfbi_read_chip(s, 0);
        rfbi_count_pixel(s);
        return;
    case 0x60: s->rfbi.config[0] = value & 0x003f1fff; return;    // RFBI_CONFIG0
    case 0x64: s->rfbi.time[0] = value & 0x3fffffff; return;      // RFBI_ONOFF_TIME0
    case 0x68: s->rfbi.time[1] = value & 0x0fffffff; return;      // RFBI_CYCLE_TIME0
    case 0x6c: s->rfbi.data[0] = value & 0x0f1f0f1f; return;      // RFBI_DATA_CYCLE1_0
    case 0x70: s->rfbi.data[1] = value & 0x0f1f0f1f; return;      // RFBI_DATA_CYCLE2_0
    case 0x74: s->rfbi.data[2] = value & 0x0f1f0f1f; return;      // RFBI_DATA_CYCLE3_0
    case 0x78: s->rfbi.config[1] = value & 0x003f1fff; return;    // RFBI_CONFIG1
    case 0x7c: s->rfbi.time[2] = value & 0x3fffffff; return;      // RFBI_ONOFF_TIME1
    case 0x80: s->rfbi.time[3] = value & 0x0fffffff; return;      // RFBI_CYCLE_TIME1
    case 0x84: s->rfbi.data[3] = value & 0x0f1f0f1f; return;      // RFBI_DATA_CYCLE1_1
    case 0x88: s->rfbi.data[4] = value & 0x0f1f0f1f; return;      // RFBI_DATA_CYCLE2_1
    case 0x8c: s->rfbi.data[5] = value & 0x0f1f0f1f; return;      // RFBI_DATA_CYCLE3_1
    case 0x90: s->rfbi.vsync = uint16_t(value & 0xffff); return;  // RFBI_VSYNC_WIDTH
    case 0x94: s->rfbi.hsync = uint16_t(value & 0xffff); return;  // RFBI_HSYNC_WIDTH
    default: break;
    }
    bad_register("omap_rfbi_write", addr);
}

// ---- VENC and IM3 ----

bool venc_known(hwaddr addr) {
    return addr <= 0x08 || (addr >= 0x10 && addr <= 0x14) || (addr >= 0x1c && addr <= 0x88) ||
           (addr >= 0x90 && addr <= 0x94) || (addr >= 0xa0 && addr <= 0xa8) || (addr >= 0xb0 && addr <= 0xb8) ||
           (addr >= 0xc4 && addr <= 0xc8);
}

uint64_t omap_venc_read(OmapDssState* s, hwaddr addr, unsigned size) {
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    if (!(addr & 3) && venc_known(addr)) {
        return 0;
    }
    bad_register("omap_venc_read", addr);
    return 0;
}

void omap_venc_write(OmapDssState* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size != 4) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    if (!(addr & 3) && venc_known(addr) && addr != 0x00 && addr != 0x04) {
        return;
    }
    bad_register("omap_venc_write", addr);
}

uint64_t omap_im3_read(OmapDssState* s, hwaddr addr, unsigned size) {
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    switch (addr) {
    case 0x0a8:            // SBIMERRLOGA
    case 0x0b0:            // SBIMERRLOG
    case 0x190:            // SBIMSTATE
    case 0x198:            // SBTMSTATE_L
    case 0x19c:            // SBTMSTATE_H
    case 0x1a8:            // SBIMCONFIG_L
    case 0x1ac:            // SBIMCONFIG_H
    case 0x1f8:            // SBID_L
    case 0x1fc: return 0;  // SBID_H
    default: break;
    }
    bad_register("omap_im3_read", addr);
    return 0;
}

void omap_im3_write(OmapDssState* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size != 4) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    switch (addr) {
    case 0x0b0:          // SBIMERRLOG
    case 0x190:          // SBIMSTATE
    case 0x198:          // SBTMSTATE_L
    case 0x19c:          // SBTMSTATE_H
    case 0x1a8:          // SBIMCONFIG_L
    case 0x1ac: return;  // SBIMCONFIG_H
    default: break;
    }
    bad_register("omap_im3_write", addr);
}

constexpr MemoryRegionOps omap_diss_ops{
    .read = hook<omap_diss_read>, .write = hook<omap_diss_write>, .endianness = DEVICE_ENDIAN_NATIVE};
constexpr MemoryRegionOps omap_disc_ops{
    .read = hook<omap_disc_read>, .write = hook<omap_disc_write>, .endianness = DEVICE_ENDIAN_NATIVE};
constexpr MemoryRegionOps omap_rfbi_ops{
    .read = hook<omap_rfbi_read>, .write = hook<omap_rfbi_write>, .endianness = DEVICE_ENDIAN_NATIVE};
constexpr MemoryRegionOps omap_venc_ops{
    .read = hook<omap_venc_read>, .write = hook<omap_venc_write>, .endianness = DEVICE_ENDIAN_NATIVE};
constexpr MemoryRegionOps omap_im3_ops{
    .read = hook<omap_im3_read>, .write = hook<omap_im3_write>, .endianness = DEVICE_ENDIAN_NATIVE};

}  // namespace

void omap_dss_regs_reset(OmapDssState* s) {
    s->autoidle = 0;
    s->control = 0;
    s->enable = 0;

    s->dig.enable = 0;
    s->dig.nx = 1;
    s->dig.ny = 1;

    s->lcd.enable = 0;
    s->lcd.nx = 1;
    s->lcd.ny = 1;

    s->dispc.idlemode = 0;
    s->dispc.irqst = 0;
    s->dispc.irqen = 0;
    s->dispc.control = 0;
    s->dispc.config = 0;
    s->dispc.capable = 0x161;
    s->dispc.timing[0] = 0;
    s->dispc.timing[1] = 0;
    s->dispc.timing[2] = 0;
    s->dispc.timing[3] = 0;
    s->dispc.line = 0;
    s->dispc.bg[0] = 0;
    s->dispc.bg[1] = 0;
    s->dispc.trans[0] = 0;
    s->dispc.trans[1] = 0;

    s->dispc.l[0].enable = 0;
    s->dispc.l[0].bpp = 0;
    s->dispc.l[0].addr[0] = 0;
    s->dispc.l[0].addr[1] = 0;
    s->dispc.l[0].addr[2] = 0;
    s->dispc.l[0].posx = 0;
    s->dispc.l[0].posy = 0;
    s->dispc.l[0].nx = 1;
    s->dispc.l[0].ny = 1;
    s->dispc.l[0].attr = 0;
    s->dispc.l[0].tresh = 0;
    s->dispc.l[0].rowinc = 1;
    s->dispc.l[0].colinc = 1;
    s->dispc.l[0].wininc = 0;

    omap_rfbi_reset(s);
    omap_dispc_interrupt_update(s);
}

OmapDssPtr omap_dss_create(OmapTargetAgent* ta, MemoryRegion* sysmem, hwaddr l3_base, IRQ* irq, IRQ* drq, OmapClk*,
                           OmapClk*, OmapClk*, OmapClk*, OmapClk*) {
    OmapDssPtr owner(new OmapDssState);
    OmapDssState* s = owner.get();
    s->irq = irq;
    s->drq = drq;
    omap_dss_regs_reset(s);
    memory_region_init_with_ops(&s->iomem_diss1, nullptr, &omap_diss_ops, s, "omap.diss1",
                                omap_l4ta_region_size(ta, 0));
    memory_region_init_with_ops(&s->iomem_disc1, nullptr, &omap_disc_ops, s, "omap.disc1",
                                omap_l4ta_region_size(ta, 1));
    memory_region_init_with_ops(&s->iomem_rfbi1, nullptr, &omap_rfbi_ops, s, "omap.rfbi1",
                                omap_l4ta_region_size(ta, 2));
    memory_region_init_with_ops(&s->iomem_venc1, nullptr, &omap_venc_ops, s, "omap.venc1",
                                omap_l4ta_region_size(ta, 3));
    memory_region_init_with_ops(&s->iomem_im3, nullptr, &omap_im3_ops, s, "omap.im3", 0x1000);
    omap_l4_attach(ta, 0, &s->iomem_diss1);
    omap_l4_attach(ta, 1, &s->iomem_disc1);
    omap_l4_attach(ta, 2, &s->iomem_rfbi1);
    omap_l4_attach(ta, 3, &s->iomem_venc1);
    memory_region_attach_subregion(sysmem, l3_base, &s->iomem_im3);
    return owner;
}

// The chips on the remote framebuffer interface are the board's.
void omap_dss_free(OmapDssState* s) {
    omap_block_retire(s, {&s->iomem_diss1, &s->iomem_disc1, &s->iomem_rfbi1, &s->iomem_venc1, &s->iomem_im3});
}

void omap_rfbi_attach(OmapDssState* s, int cs, OmapRfbiChip* chip) {
    if (cs < 0 || cs > 1) {
        hardware_error("%s: wrong CS %i\n", "omap_rfbi_attach", cs);
    }
    s->rfbi.chip[cs] = chip;
}

}  // namespace zova
