// The OMAP2420 STI: its registers, and 1024 channels of 64 bytes in the FIFO window, whose bytes are printed.
// The block shows no transmit status that a driver could wait on, so bytes that the character device cannot take
// wait in a buffer of its own, and once that is full they are lost and counted, as the output of a trace port
// that nobody reads would be; a peer that stops reading never holds the vCPU in the write.

#include "hw/char/omap_sti.h"

#include <cinttypes>

#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "host/chardev/char_fe.h"
#include "hw/arm/omap.h"
#include "hw/char/char_tx_fifo.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {

struct OmapStiState {
    MemoryRegion iomem;
    MemoryRegion iomem_fifo;
    CharFrontEnd chr;
    CharTxFifo tx;
    uint64_t lost = 0;  ///< Bytes dropped because the character device had no room for them.
    IRQ* irq = nullptr;

    uint32_t sysconfig = 0;
    uint32_t systest = 0;
    uint32_t irqst = 0;
    uint32_t irqen = 0;
    uint32_t clkcontrol = 0;
    uint32_t serial_config = 0;
};

namespace {

constexpr int STI_TRACE_CONTROL_CHANNEL = 253;

void omap_sti_interrupt_update(OmapStiState* s) { zova_set_irq(s->irq, (s->irqst & s->irqen) != 0); }

constexpr BitField SYSCONFIG_SOFTRESET{1};

void omap_sti_reset(OmapStiState* s);

// A soft reset comes first; the register then takes the value written.
uint32_t omap_sti_sysconfig(OmapStiState* s, hwaddr, uint32_t value) {
    if (SYSCONFIG_SOFTRESET.get(value)) {
        omap_sti_reset(s);
    }
    return value;
}

void omap_sti_irq_written(OmapStiState* s, hwaddr, uint32_t, uint32_t) { omap_sti_interrupt_update(s); }

constexpr uint32_t RO = ~uint32_t{0};

// Where the STI and the XTI name a register differently, both names are given.
constexpr RegisterRow<OmapStiState> omap_sti_rows[] = {
    {.offset = 0x00, .name = "STI_REVISION", .reset = 0x10, .ro = RO},
    {.offset = 0x10,
     .name = "STI_SYSCONFIG",
     .field = register_field<&OmapStiState::sysconfig>,
     .ro = ~0xfeu,
     .pre_write = omap_sti_sysconfig},
    {.offset = 0x14, .name = "STI_SYSSTATUS/STI_RX_STATUS/XTI_SYSSTATUS", .ro = RO},
    {.offset = 0x18,
     .name = "STI_IRQSTATUS",
     .field = register_field<&OmapStiState::irqst>,
     .w1c = RO,
     .post_write = omap_sti_irq_written},
    {.offset = 0x1c,
     .name = "STI_IRQSETEN/STI_IRQCLREN",
     .field = register_field<&OmapStiState::irqen>,
     .ro = ~0xffffu,
     .post_write = omap_sti_irq_written},
    {.offset = 0x24, .name = "STI_ER/STI_DR/XTI_TRACESELECT"},
    {.offset = 0x28, .name = "STI_RX_DR/XTI_RXDATA"},
    {.offset = 0x2c,
     .name = "STI_CLK_CTRL/XTI_SCLKCRTL",
     .field = register_field<&OmapStiState::clkcontrol>,
     .ro = ~0xffu},
    {.offset = 0x30,
     .name = "STI_SERIAL_CFG/XTI_SCONFIG",
     .field = register_field<&OmapStiState::serial_config>,
     .ro = ~0xffu},
};
static_assert(register_rows_valid(omap_sti_rows));

constexpr RegisterMap<OmapStiState> omap_sti_map{
    .rows = omap_sti_rows,
    .read_prefix = "omap_sti_read",
    .write_prefix = "omap_sti_write",
};

void omap_sti_reset(OmapStiState* s) {
    register_map_reset(omap_sti_map, s, RegisterReset::Cold);
    omap_sti_interrupt_update(s);
}

constexpr MemoryRegionOps omap_sti_ops = register_map_ops<omap_sti_map, omap_access32>;

uint64_t omap_sti_fifo_read(OmapStiState*, hwaddr addr, unsigned) {
    log_guest_error("omap_sti_fifo_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_sti_fifo_write(OmapStiState* s, hwaddr addr, uint64_t value, unsigned size) {
    const int ch = int(addr >> 6);
    uint8_t byte = uint8_t(value);
    if (size != 1) {
        omap_badwidth_write8(s, addr, value);
        return;
    }
    if (ch == STI_TRACE_CONTROL_CHANNEL) {
        // A flush of the channel the byte names.
        byte = '\r';
    } else {
        // Every other channel prints, the console channel among them; 0xc0 and 0xc3 open a channel.
        if (byte == 0xc0 || byte == 0xc3) {
            return;
        }
        if (byte == 0x00) {
            byte = '\n';
        }
    }
    if (char_tx_fifo_full(&s->tx, CharTxFifo::MAX_DEPTH)) {
        s->lost++;
        log_guest_error("omap_sti_fifo_write: output buffer full, character 0x%x lost (%" PRIu64 " in all)\n", byte,
                        s->lost);
        return;
    }
    char_tx_fifo_push(&s->tx, &byte, 1);
}

constexpr MemoryRegionOps omap_sti_fifo_ops{
    .read = hook<omap_sti_fifo_read>,
    .write = hook<omap_sti_fifo_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

OmapStiPtr omap_sti_init(OmapTargetAgent* ta, MemoryRegion* sysmem, hwaddr channel_base, IRQ* irq, OmapClk*,
                         Chardev* chr) {
    OmapStiPtr owner(new OmapStiState);
    OmapStiState* s = owner.get();
    s->irq = irq;
    omap_sti_reset(s);
    zova_chr_fe_init(&s->chr, chr, &error_abort);
    char_tx_fifo_init(&s->tx, &s->chr, CharTxFifo::MAX_DEPTH, nullptr);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_sti_ops, s, "omap.sti", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem);
    memory_region_init_with_ops(&s->iomem_fifo, nullptr, &omap_sti_fifo_ops, s, "omap.sti.fifo", 0x10000);
    memory_region_attach_subregion(sysmem, channel_base, &s->iomem_fifo);
    return owner;
}

void omap_sti_free(OmapStiState* s) {
    char_tx_fifo_clear(&s->tx);
    zova_chr_fe_deinit(&s->chr, false);
    omap_block_retire(s, {&s->iomem, &s->iomem_fifo});
}

}  // namespace zova
