// The OMAP UARTs: a 16550 core, and on OMAP2 the mode, wake-up and system registers that sit above it.

#include "hw/char/omap_uart.h"

#include "base/util/bitfield.h"
#include "host/chardev/char.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

// Both the first core and any later one are built here from base, irq and fclk in the record, so
// those three must be set before the call.
SerialMM* omap_uart_core(OmapUartState* s, Chardev* chr, const char* label) {
    if (!chr) {
        chr = zova_chr_new(label, "null", nullptr);
    }
    // The shift of 2 spaces the core's byte registers four bytes apart, so its eight registers
    // take up 0x20 bytes. The clock is divided by 16 for the 16550's sixteen-fold sampling: 48 MHz
    // gives a base rate of 3000000. The rate is read once per call.
    return serial_mm_init(get_system_memory_root(), s->base, 2, s->irq, int(omap_clk_rate(s->fclk) / 16), chr,
                          DEVICE_ENDIAN_NATIVE);
}

constexpr uint32_t RO = ~uint32_t{0};
constexpr BitField SYSC_SOFTRESET{1};
// Bits 0, 2, 3 and 4. Bit 1, the soft reset, is left out, so it is not stored: a write of 0x0a
// stores 0x08.
constexpr uint32_t SYSC_KEPT = 0x1d;

// As a post-write hook this follows the store, and the reset then clears syscontrol. A write of
// 0x1f therefore ends with 0, not 0x1d.
void omap_uart_sysc_written(OmapUartState* s, hwaddr, uint32_t, uint32_t value) {
    if (SYSC_SOFTRESET.get(value)) {
        omap_uart_reset(s);
    }
}

// The registers above the 16550 core's; omap_uart_reset sets those that a reset changes.
constexpr RegisterRow<OmapUartState> omap_uart_rows[] = {
    {.offset = 0x20, .name = "MDR1", .field = register_field<&OmapUartState::mdr, 0>, .ro = ~uint32_t{0x7f}},
    {.offset = 0x24, .name = "MDR2", .field = register_field<&OmapUartState::mdr, 1>},
    {.offset = 0x40, .name = "SCR", .field = register_field<&OmapUartState::scr>},
    {.offset = 0x44, .name = "SSR", .ro = RO},
    {.offset = 0x48, .name = "EBLR", .field = register_field<&OmapUartState::eblr>},
    {.offset = 0x4c, .name = "CLKSEL", .field = register_field<&OmapUartState::clksel>, .ro = ~uint32_t{1}},
    {.offset = 0x50, .name = "MVR", .reset = 0x30, .ro = RO},
    {.offset = 0x54,
     .name = "SYSC",
     .field = register_field<&OmapUartState::syscontrol>,
     .ro = ~SYSC_KEPT,
     .post_write = omap_uart_sysc_written},
    {.offset = 0x58, .name = "SYSS", .reset = 1, .ro = RO},  // reset done
    {.offset = 0x5c, .name = "WER", .field = register_field<&OmapUartState::wkup>, .ro = ~uint32_t{0x7f}},
    {.offset = 0x60, .name = "CFPS", .field = register_field<&OmapUartState::cfps>},
};
static_assert(register_rows_valid(omap_uart_rows));

constexpr RegisterMap<OmapUartState> omap_uart_map{
    .rows = omap_uart_rows, .read_prefix = "omap_uart_read", .write_prefix = "omap_uart_write"};

// Bytes and half-words are taken; a word goes to the byte-wide wrong-width handlers.
uint64_t omap_uart_read(OmapUartState* s, hwaddr addr, unsigned size) {
    if (size == 4) {
        return omap_badwidth_read8(s, addr);
    }
    return register_map_read(omap_uart_map, s, addr, size);
}

void omap_uart_write(OmapUartState* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size == 4) {
        omap_badwidth_write8(s, addr, value);
        return;
    }
    register_map_write(omap_uart_map, s, addr, uint32_t(value), size);
}

constexpr MemoryRegionOps omap_uart_ops{
    .read = hook<omap_uart_read>,
    .write = hook<omap_uart_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

// mdr and scr keep their values, and the 16550 core is not touched. The init functions do not call
// this, so wkup and cfps stay 0 until the first reset.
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
    // No region is handed over; the call serves to get the base address, and the core and the
    // window are mapped separately.
    const hwaddr base = omap_l4_attach(ta, 0, nullptr);
    OmapUartPtr owner = omap_uart_init(base, irq, fclk, iclk, txdma, rxdma, label, chr);
    OmapUartState* s = owner.get();
    // The callbacks keep this raw pointer. It stays valid when the owner is returned, since moving
    // the smart pointer does not move the record.
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_uart_ops, s, "omap.uart", 0x100);
    s->ta = ta;
    memory_region_attach_subregion(sysmem, base + 0x20, &s->iomem);
    return owner;
}

// The cores are devices of the machine's own.
void omap_uart_free(OmapUartState* s) { omap_block_retire(s, {&s->iomem}); }

// The new core shares the base address and interrupt line of the earlier one and reads the clock
// rate afresh. Afterwards the record points only to the newest core.
void omap_uart_attach(OmapUartState* s, Chardev* chr) {
    // The earlier core stays mapped beneath the new one.
    s->serial = omap_uart_core(s, chr, "null");
}

}  // namespace zova
