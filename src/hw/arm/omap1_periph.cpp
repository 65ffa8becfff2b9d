// The OMAP310's MPUIO (16 lines and a 5 x 8 keyboard scanner), uWire master, backlight PWL, buzzer PWT and
// LED pulse generator. The light and tone blocks have no output but their registers, so they say on standard
// output what the hardware would show.

#include "hw/arm/omap1_periph.h"
#include "base/util/error_report.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

void bad_register(const char* name, hwaddr addr) { log_guest_error("%s: Bad register %#08lx\n", name, uint64_t(addr)); }
void read_only(const char* name, hwaddr addr) {
    log_guest_error("%s: Read-only register %#08lx\n", name, uint64_t(addr));
}

// ---- MPUIO ----

void omap_mpuio_set(OmapMpuioState* s, int line, int level) {
    const uint16_t prev = s->inputs;
    if (level) {
        s->inputs |= uint16_t(1u << line);
    } else {
        s->inputs &= uint16_t(~(1u << line));
    }
    if (((1u << line) & s->dir & ~s->mask) && s->clk) {
        if ((s->edge & s->inputs & ~prev) | (~s->edge & ~s->inputs & prev)) {
            s->ints |= uint16_t(1u << line);
            zova_irq_raise(s->irq);
        }
    }
    // Latch the inputs on the selected event.
    if ((s->event & 1) && (s->event >> 1) == line) {
        s->latch = s->inputs;
    }
}

void omap_mpuio_kbd_update(OmapMpuioState* s) {
    uint8_t rows = 0;
    for (int i = 0; i < 5; i++) {
        if (s->buttons[size_t(i)] & ~s->cols) {
            rows |= uint8_t(1 << i);
        }
    }
    zova_set_irq(s->kbd_irq, rows && !s->kbd_mask && s->clk);
    s->row_latch = uint8_t(~rows);
}

void omap_mpuio_onoff(OmapMpuioState* s, int, int on) {
    s->clk = on;
    if (on) {
        omap_mpuio_kbd_update(s);
    }
}

uint64_t omap_mpuio_read(OmapMpuioState* s, hwaddr addr, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    switch (offset) {
    case 0x00: return s->inputs;                               // INPUT_LATCH
    case 0x04: return s->outputs;                              // OUTPUT_REG
    case 0x08: return s->dir;                                  // IO_CNTL
    case 0x10: return s->row_latch;                            // KBR_LATCH
    case 0x14: return s->cols;                                 // KBC_REG
    case 0x18: return s->event;                                // GPIO_EVENT_MODE_REG
    case 0x1c: return s->edge;                                 // GPIO_INT_EDGE_REG
    case 0x20: return (~s->row_latch & 0x1f) && !s->kbd_mask;  // KBD_INT
    case 0x24: {                                               // GPIO_INT
        const uint16_t ret = s->ints;
        s->ints &= s->mask;
        if (ret) {
            zova_irq_lower(s->irq);
        }
        return ret;
    }
    case 0x28: return uint64_t(s->kbd_mask);  // KBD_MASKIT
    case 0x2c: return s->mask;                // GPIO_MASKIT
    case 0x30: return s->debounce;            // GPIO_DEBOUNCING_REG
    case 0x34: return s->latch;               // GPIO_LATCH_REG
    default: bad_register("omap_mpuio_read", addr); return 0;
    }
}

void omap_mpuio_write(OmapMpuioState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    const uint16_t value = uint16_t(value64);
    if (size != 2) {
        omap_badwidth_write16(s, addr, value64);
        return;
    }
    switch (offset) {
    case 0x04: {  // OUTPUT_REG
        uint16_t diff = (s->outputs ^ value) & ~s->dir;
        s->outputs = value;
        while (diff) {
            const int ln = std::countr_zero(diff);
            if (s->handler[size_t(ln)]) {
                zova_set_irq(s->handler[size_t(ln)], (value >> ln) & 1);
            }
            diff &= uint16_t(diff - 1);
        }
        return;
    }
    case 0x08: {  // IO_CNTL
        uint16_t diff = s->outputs & (s->dir ^ value);
        s->dir = value;
        const uint16_t levels = s->outputs & ~s->dir;
        while (diff) {
            const int ln = std::countr_zero(diff);
            if (s->handler[size_t(ln)]) {
                zova_set_irq(s->handler[size_t(ln)], (levels >> ln) & 1);
            }
            diff &= uint16_t(diff - 1);
        }
        return;
    }
    case 0x14:  // KBC_REG
        s->cols = uint8_t(value);
        omap_mpuio_kbd_update(s);
        return;
    case 0x18: s->event = value & 0x1f; return;  // GPIO_EVENT_MODE_REG
    case 0x1c: s->edge = value; return;          // GPIO_INT_EDGE_REG
    case 0x28:                                   // KBD_MASKIT
        s->kbd_mask = value & 1;
        omap_mpuio_kbd_update(s);
        return;
    case 0x2c: s->mask = value; return;              // GPIO_MASKIT
    case 0x30: s->debounce = value & 0x1ff; return;  // GPIO_DEBOUNCING_REG
    case 0x00:
    case 0x10:
    case 0x20:
    case 0x24:
    case 0x34: read_only("omap_mpuio_write", addr); return;
    default: bad_register("omap_mpuio_write", addr); return;
    }
}

constexpr MemoryRegionOps omap_mpuio_ops{
    .read = hook<omap_mpuio_read>,
    .write = hook<omap_mpuio_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// ---- uWire ----

void omap_uwire_transfer_start(OmapUwireState* s) {
    const int chipselect = (s->control >> 10) & 3;  // INDEX
    UWireSlave* slave = s->chip[size_t(chipselect)];
    if ((s->control >> 5) & 0x1f) {    // NB_BITS_WR
        if (s->control & (1 << 12)) {  // CS_CMD
            if (slave && slave->send) {
                // The transmit register holds 16 bits: a count above 16 sends them all.
                const unsigned bits = std::min(unsigned((s->control >> 5) & 0x1f), 16u);
                slave->send(slave->opaque, uint16_t(s->txbuf >> (16 - bits)));
            }
        }
        s->control &= ~(1 << 14);  // CSRB
    }
    // No interrupt or DMA request is raised: drivers poll the status bits.
    if ((s->control >> 0) & 0x1f) {    // NB_BITS_RD
        if (s->control & (1 << 12)) {  // CS_CMD
            if (slave && slave->receive) {
                s->rxbuf = slave->receive(slave->opaque);
            }
        }
        s->control |= 1 << 15;  // RDRB
    }
}

uint64_t omap_uwire_read(OmapUwireState* s, hwaddr addr, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    switch (offset) {
    case 0x00:                     // RDR
        s->control &= ~(1 << 15);  // RDRB
        return s->rxbuf;
    case 0x04: return s->control;   // CSR
    case 0x08: return s->setup[0];  // SR1
    case 0x0c: return s->setup[1];  // SR2
    case 0x10: return s->setup[2];  // SR3
    case 0x14: return s->setup[3];  // SR4
    case 0x18: return s->setup[4];  // SR5
    default: bad_register("omap_uwire_read", addr); return 0;
    }
}

void omap_uwire_write(OmapUwireState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    const uint16_t value = uint16_t(value64);
    if (size != 2) {
        omap_badwidth_write16(s, addr, value64);
        return;
    }
    switch (offset) {
    case 0x00:  // TDR
        s->txbuf = value;
        if ((s->setup[4] & (1 << 2)) && ((s->setup[4] & (1 << 3)) || (s->control & (1 << 12)))) {  // AUTO_TX_EN
            s->control |= 1 << 14;                                                                 // CSRB
            omap_uwire_transfer_start(s);
        }
        return;
    case 0x04:  // CSR
        s->control = value & 0x1fff;
        if (value & (1 << 13)) {  // START
            omap_uwire_transfer_start(s);
        }
        return;
    case 0x08: s->setup[0] = value & 0x003f; return;  // SR1
    case 0x0c: s->setup[1] = value & 0x0fc0; return;  // SR2
    case 0x10: s->setup[2] = value & 0x0003; return;  // SR3
    case 0x14: s->setup[3] = value & 0x0001; return;  // SR4
    case 0x18: s->setup[4] = value & 0x000f; return;  // SR5
    default: bad_register("omap_uwire_write", addr); return;
    }
}

constexpr MemoryRegionOps omap_uwire_ops{
    .read = hook<omap_uwire_read>,
    .write = hook<omap_uwire_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// ---- PWL ----

void omap_pwl_update(OmapPwlState* s) {
    const uint8_t output = (s->clk && s->enable) ? s->level : 0;
    if (output != s->output) {
        s->output = output;
        log_unimp("%s: Backlight now at %i/256\n", "omap_pwl_update", output);
    }
}

uint64_t omap_pwl_read(OmapPwlState* s, hwaddr addr, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    if (size != 1) {
        return omap_badwidth_read8(s, addr);
    }
    switch (offset) {
    case 0x00: return s->level;   // PWL_LEVEL
    case 0x04: return s->enable;  // PWL_CTRL
    default: bad_register("omap_pwl_read", addr); return 0;
    }
}

void omap_pwl_write(OmapPwlState* s, hwaddr addr, uint64_t value, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    if (size != 1) {
        omap_badwidth_write8(s, addr, value);
        return;
    }
    switch (offset) {
    case 0x00: s->level = uint8_t(value); break;  // PWL_LEVEL
    case 0x04: s->enable = value & 1; break;      // PWL_CTRL
    default: bad_register("omap_pwl_write", addr); return;
    }
    omap_pwl_update(s);
}

constexpr MemoryRegionOps omap_pwl_ops{
    .read = hook<omap_pwl_read>,
    .write = hook<omap_pwl_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void omap_pwl_clk_update(OmapPwlState* s, int, int on) {
    s->clk = on;
    omap_pwl_update(s);
}

// ---- PWT ----

uint64_t omap_pwt_read(OmapPwtState* s, hwaddr addr, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    if (size != 1) {
        return omap_badwidth_read8(s, addr);
    }
    switch (offset) {
    case 0x00: return s->frc;  // FRC
    case 0x04: return s->vrc;  // VCR
    case 0x08: return s->gcr;  // GCR
    default: bad_register("omap_pwt_read", addr); return 0;
    }
}

void omap_pwt_write(OmapPwtState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    const uint8_t value = uint8_t(value64);
    if (size != 1) {
        omap_badwidth_write8(s, addr, value64);
        return;
    }
    switch (offset) {
    case 0x00: s->frc = value & 0x3f; return;  // FRC
    case 0x04:                                 // VRC
        if ((value ^ s->vrc) & 1) {
            if (value & 1) {
                int64_t f = int64_t(omap_clk_rate(s->clk) >> 3);
                if (!(s->gcr & 2)) {  // the 1.3 MHz clock
                    f /= 154;
                }
                f /= 2 << (value & 3);
                f = f * ((value & (1 << 2)) ? 101 : 107) * ((value & (1 << 3)) ? 49 : 55) *
                    ((value & (1 << 4)) ? 50 : 63) * ((value & (1 << 5)) ? 80 : 127) / (107 * 55 * 63 * 127);
                log_unimp("%s: %iHz buzz on\n", "omap_pwt_write", int(f));
            } else {
                log_unimp("%s: silence!\n", "omap_pwt_write");
            }
        }
        s->vrc = value & 0x7f;
        return;
    case 0x08: s->gcr = value & 3; return;  // GCR
    default: bad_register("omap_pwt_write", addr); return;
    }
}

constexpr MemoryRegionOps omap_pwt_ops{
    .read = hook<omap_pwt_read>,
    .write = hook<omap_pwt_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// ---- LPG ----

void omap_lpg_tick(OmapLpgState* s) {
    const int64_t now = zova_clock_now_ms(ZovaClockType::Virtual);
    if (s->cycle) {
        timer_arm(&s->tm, now + s->period - s->on);
    } else {
        timer_arm(&s->tm, now + s->on);
    }
    s->cycle = !s->cycle;
    log_unimp("%s: LED is %s\n", "omap_lpg_tick", s->cycle ? "on" : "off");
}

void omap_lpg_update(OmapLpgState* s) {
    static constexpr int per[8] = {1, 2, 4, 8, 12, 16, 20, 24};
    int64_t on = 0;
    int64_t period = 1;
    if (~s->control & (1 << 6)) {  // LPGRES
        on = 0;
        period = 1;
    } else if (s->control & (1 << 7)) {  // PERM_ON
        on = period = 1;
    } else {
        period = 1000 * per[s->control & 7] / 8;
        on = (s->clk && s->power) ? 1000 * per[(s->control >> 3) & 7] / 256 : 0;
    }
    timer_cancel(&s->tm);
    if (on == period && s->on < s->period) {
        log_unimp("%s: LED is on\n", "omap_lpg_update");
    } else if (on == 0 && s->on) {
        log_unimp("%s: LED is off\n", "omap_lpg_update");
    } else if (on && (on != s->on || period != s->period)) {
        s->cycle = 0;
        s->on = on;
        s->period = period;
        omap_lpg_tick(s);
        return;
    }
    s->on = on;
    s->period = period;
}

void omap_lpg_clk_update(OmapLpgState* s, int, int on) {
    s->clk = on;
    omap_lpg_update(s);
}

uint64_t omap_lpg_read(OmapLpgState* s, hwaddr addr, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    if (size != 1) {
        return omap_badwidth_read8(s, addr);
    }
    switch (offset) {
    case 0x00: return s->control;  // LCR
    case 0x04: return s->power;    // PMR
    default: bad_register("omap_lpg_read", addr); return 0;
    }
}

void omap_lpg_write(OmapLpgState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    const uint8_t value = uint8_t(value64);
    if (size != 1) {
        omap_badwidth_write8(s, addr, value64);
        return;
    }
    switch (offset) {
    case 0x00:                    // LCR
        if (~value & (1 << 6)) {  // LPGRES
            omap_lpg_reset(s);
        }
        s->control = value;
        omap_lpg_update(s);
        return;
    case 0x04:  // PMR
        s->power = value & 1;
        omap_lpg_update(s);
        return;
    default: bad_register("omap_lpg_write", addr); return;
    }
}

constexpr MemoryRegionOps omap_lpg_ops{
    .read = hook<omap_lpg_read>,
    .write = hook<omap_lpg_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

// ---- MPUIO ----

void omap_mpuio_reset(OmapMpuioState* s) {
    s->inputs = 0;
    s->outputs = 0;
    s->dir = ~0;
    s->event = 0;
    s->edge = 0;
    s->kbd_mask = 0;
    s->mask = 0;
    s->debounce = 0;
    s->latch = 0;
    s->ints = 0;
    s->row_latch = 0x1f;
    s->clk = 1;
}

OmapMpuioPtr omap_mpuio_init(MemoryRegion* system_memory, hwaddr base, IRQ* kbd_int, IRQ* gpio_int, IRQ* wakeup,
                             OmapClk* clk) {
    OmapMpuioPtr owner(new OmapMpuioState);
    OmapMpuioState* s = owner.get();
    s->irq = gpio_int;
    s->kbd_irq = kbd_int;
    s->wakeup = wakeup;
    for (int i = 0; i < 16; i++) {
        s->in[size_t(i)] = zova_allocate_irq({omap_mpuio_set, s}, i);
    }
    omap_mpuio_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_mpuio_ops, s, "omap-mpuio", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    s->source = clk;
    s->clk_change = zova_allocate_irq({omap_mpuio_onoff, s}, 0);
    omap_clk_add_listener(clk, s->clk_change);
    return owner;
}

void omap_mpuio_free(OmapMpuioState* s) {
    omap_clk_remove_listener(s->source, s->clk_change);
    zova_free_irq(s->clk_change);
    for (IRQ* line : s->in) {
        zova_free_irq(line);
    }
    omap_block_retire(s, {&s->iomem});
}

IRQ** omap_mpuio_input_lines(OmapMpuioState* s) { return s->in.data(); }

void omap_mpuio_out_set(OmapMpuioState* s, int line, IRQ* handler) {
    if (line >= 16 || line < 0) {
        hardware_error("%s: No GPIO line %i\n", "omap_mpuio_out_set", line);
    }
    s->handler[size_t(line)] = handler;
}

void omap_mpuio_key(OmapMpuioState* s, int row, int col, int down) {
    if (row >= 5 || row < 0) {
        hardware_error("%s: No key %i-%i\n", "omap_mpuio_key", col, row);
    }
    if (down) {
        s->buttons[size_t(row)] |= uint8_t(1 << col);
    } else {
        s->buttons[size_t(row)] &= uint8_t(~(1 << col));
    }
    omap_mpuio_kbd_update(s);
}

// ---- uWire ----

void omap_uwire_reset(OmapUwireState* s) {
    s->control = 0;
    s->setup.fill(0);
}

OmapUwirePtr omap_uwire_init(MemoryRegion* system_memory, hwaddr base, IRQ* txirq, IRQ* rxirq, IRQ* dma, OmapClk*) {
    OmapUwirePtr owner(new OmapUwireState);
    OmapUwireState* s = owner.get();
    s->txirq = txirq;
    s->rxirq = rxirq;
    s->txdrq = dma;
    omap_uwire_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_uwire_ops, s, "omap-uwire", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return owner;
}

void omap_uwire_free(OmapUwireState* s) { omap_block_retire(s, {&s->iomem}); }

void omap_uwire_attach(OmapUwireState* s, UWireSlave* slave, int chipselect) {
    if (chipselect < 0 || chipselect > 3) {
        error_report_msg("%s: Bad chipselect %i", "omap_uwire_attach", chipselect);
        exit(255);
    }
    s->chip[size_t(chipselect)] = slave;
}

// ---- PWL ----

void omap_pwl_reset(OmapPwlState* s) {
    s->output = 0;
    s->level = 0;
    s->enable = 0;
    s->clk = 1;
    omap_pwl_update(s);
}

OmapPwlPtr omap_pwl_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk) {
    OmapPwlPtr owner(new OmapPwlState);
    OmapPwlState* s = owner.get();
    omap_pwl_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_pwl_ops, s, "omap-pwl", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    s->source = clk;
    s->clk_change = zova_allocate_irq({omap_pwl_clk_update, s}, 0);
    omap_clk_add_listener(clk, s->clk_change);
    return owner;
}

void omap_pwl_free(OmapPwlState* s) {
    omap_clk_remove_listener(s->source, s->clk_change);
    zova_free_irq(s->clk_change);
    omap_block_retire(s, {&s->iomem});
}

// ---- PWT ----

void omap_pwt_reset(OmapPwtState* s) {
    s->frc = 0;
    s->vrc = 0;
    s->gcr = 0;
}

OmapPwtPtr omap_pwt_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk) {
    OmapPwtPtr owner(new OmapPwtState);
    OmapPwtState* s = owner.get();
    s->clk = clk;
    omap_pwt_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_pwt_ops, s, "omap-pwt", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return owner;
}

void omap_pwt_free(OmapPwtState* s) { omap_block_retire(s, {&s->iomem}); }

// ---- LPG ----

void omap_lpg_reset(OmapLpgState* s) {
    s->control = 0x00;
    s->power = 0x00;
    s->clk = 1;
    omap_lpg_update(s);
}

OmapLpgPtr omap_lpg_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk) {
    OmapLpgPtr owner(new OmapLpgState);
    OmapLpgState* s = owner.get();
    timer_setup(&s->tm, ZovaClockType::Virtual, SCALE_MS, {omap_lpg_tick, s});
    omap_lpg_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_lpg_ops, s, "omap-lpg", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    s->source = clk;
    s->clk_change = zova_allocate_irq({omap_lpg_clk_update, s}, 0);
    omap_clk_add_listener(clk, s->clk_change);
    return owner;
}

void omap_lpg_free(OmapLpgState* s) {
    timer_cancel(&s->tm);
    omap_clk_remove_listener(s->source, s->clk_change);
    zova_free_irq(s->clk_change);
    omap_block_retire(s, {&s->iomem});
}

}  // namespace zova
