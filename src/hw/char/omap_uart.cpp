// The OMAP UARTs: a 16550 core, and on OMAP2 the mode, wake-up and system registers that sit above it.

#include "hw/char/omap_uart.h"

#include "base/util/log.h"
#include "host/chardev/char.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_l4.h"

namespace zova {
namespace {

SerialMM* omap_uart_core(OmapUartState* s, Chardev* chr, const char* label) {
    if (!chr) {
        chr = zova_chr_new(label, "null", nullptr);
    }
    return serial_mm_init(get_system_memory_root(), s->base, 2, s->irq, int(omap_clk_rate(s->fclk) / 16), chr,
                          DEVICE_ENDIAN_NATIVE);
}

uint64_t omap_uart_read(OmapUartState* s, hwaddr addr, unsigned size) {
    if (size == 4) {
        return omap_badwidth_read8(s, addr);
    }
    switch (addr) {
    case 0x20: return s->mdr[0];
    case 0x24: return s->mdr[1];
    case 0x40: return s->scr;
    case 0x44: return 0;  // SSR
    case 0x48: return s->eblr;
    case 0x4c: return s->clksel;
    case 0x50: return 0x30;  // MVR
    case 0x54: return s->syscontrol;
    case 0x58: return 1;  // SYSS: reset done
    case 0x5c: return s->wkup;
    case 0x60: return s->cfps;
    default: log_guest_error("omap_uart_read: Bad register %#08lx\n", uint64_t(addr)); return 0;
    }
}

void omap_uart_write(OmapUartState* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size == 4) {
        omap_badwidth_write8(s, addr, value);
        return;
    }
    switch (addr) {
    case 0x20: s->mdr[0] = value & 0x7f; return;
    case 0x24: s->mdr[1] = uint8_t(value); return;
    case 0x40: s->scr = uint8_t(value); return;
    case 0x48: s->eblr = uint8_t(value); return;
    case 0x4c: s->clksel = value & 1; return;
    case 0x54:
        s->syscontrol = value & 0x1d;
        if (value & 2) {
            omap_uart_reset(s);
        }
        return;
    case 0x5c: s->wkup = value & 0x7f; return;
    case 0x60: s->cfps = uint8_t(value); return;
    case 0x44:
    case 0x50:
    case 0x58: log_guest_error("omap_uart_write: Read-only register %#08lx\n", uint64_t(addr)); return;
    default: log_guest_error("omap_uart_write: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

constexpr MemoryRegionOps omap_uart_ops{
    .read = hook<omap_uart_read>,
    .write = hook<omap_uart_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

void omap_uart_reset(OmapUartState* s) {
    s->eblr = 0x00;
    s->syscontrol = 0;
    s->wkup = 0x3f;
    s->cfps = 0x69;
    s->clksel = 0;
}

OmapUartPtr omap_uart_init(hwaddr base, IRQ* irq, OmapClk* fclk, OmapClk*, IRQ*, IRQ*, const char* label,
                           Chardev* chr) {
    OmapUartPtr owner(new OmapUartState);
    OmapUartState* s = owner.get();
    s->base = base;
    s->fclk = fclk;
    s->irq = irq;
    s->serial = omap_uart_core(s, chr, label);
    return owner;
}

OmapUartPtr omap2_uart_init(MemoryRegion* sysmem, OmapTargetAgent* ta, IRQ* irq, OmapClk* fclk, OmapClk* iclk,
                            IRQ* txdma, IRQ* rxdma, const char* label, Chardev* chr) {
    const hwaddr base = omap_l4_attach(ta, 0, nullptr);
    OmapUartPtr owner = omap_uart_init(base, irq, fclk, iclk, txdma, rxdma, label, chr);
    OmapUartState* s = owner.get();
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_uart_ops, s, "omap.uart", 0x100);
    s->ta = ta;
    memory_region_attach_subregion(sysmem, base + 0x20, &s->iomem);
    return owner;
}

// The cores are devices of the machine's own.
void omap_uart_free(OmapUartState* s) { omap_block_retire(s, {&s->iomem}); }

void omap_uart_attach(OmapUartState* s, Chardev* chr) {
    // The earlier core stays mapped beneath the new one.
    s->serial = omap_uart_core(s, chr, "null");
}

}  // namespace zova
