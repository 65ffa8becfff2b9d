// The PXA2xx I2S audio port: a sixteen-sample transmit FIFO in front of the codec that the board connects, and
// receive samples taken from the codec on each read. The codec says with the data request how many samples it can
// take and how many it has; the port turns that into its FIFO flags and DMA requests. Special functions and
// loopback are not modelled.

#include <algorithm>

#include "base/async/rcu.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "hw/arm/pxa.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr int32_t FIFO_SAMPLES = 16;

enum Reg : hwaddr {
    SACR0 = 0x00,  // global control
    SACR1 = 0x04,  // serial audio I2S/MSB-justified control
    SASR0 = 0x0c,  // serial audio interface and FIFO status
    SAIMR = 0x14,  // interrupt mask
    SAICR = 0x18,  // interrupt clear
    SADIV = 0x60,  // audio clock divider
    SADR = 0x80,   // data
};

// SACR0
constexpr uint32_t SACR0_ENB = 1u << 0;
constexpr uint32_t SACR0_RST = 1u << 3;
constexpr uint32_t SACR0_EFWR = 1u << 4;  // special function

// SACR1
constexpr uint32_t SACR1_DREC = 1u << 3;   // recording disabled
constexpr uint32_t SACR1_DRPL = 1u << 4;   // replay disabled
constexpr uint32_t SACR1_ENLBF = 1u << 5;  // loopback

// SASR0
constexpr uint32_t SASR0_TNF = 1u << 0;
constexpr uint32_t SASR0_RNE = 1u << 1;
constexpr uint32_t SASR0_BSY = 1u << 2;
constexpr uint32_t SASR0_TFS = 1u << 3;
constexpr uint32_t SASR0_RFS = 1u << 4;
constexpr uint32_t SASR0_TUR = 1u << 5;
constexpr uint32_t SASR0_ROR = 1u << 6;
constexpr uint32_t SASR0_I2SOFF = 1u << 7;

void pxa2xx_i2s_reset(Pxa2xxI2sState* s) {
    s->rx_len = 0;
    s->tx_len = 0;
    s->fifo_len = 0;
    s->clk = 0x1a;
    s->control[0] = 0;
    s->control[1] = 0;
    s->status = 0;
    s->mask = 0;
}

void pxa2xx_i2s_update(Pxa2xxI2sState* s) {
    const bool rfs = int32_t((s->control[0] >> 12) & 0xf) < s->rx_len && !(s->control[1] & SACR1_DREC);
    const bool tfs =
        (s->tx_len || s->fifo_len < int32_t((s->control[0] >> 8) & 0xf)) && s->enable && !(s->control[1] & SACR1_DRPL);

    zova_set_irq(s->rx_dma, rfs);
    zova_set_irq(s->tx_dma, tfs);

    s->status &= SASR0_TUR | SASR0_ROR | SASR0_I2SOFF;
    s->status |= (s->fifo_len < FIFO_SAMPLES || !s->enable) ? SASR0_TNF : 0;
    s->status |= s->rx_len ? SASR0_RNE : 0;
    s->status |= s->enable ? SASR0_BSY : 0;
    s->status |= tfs ? SASR0_TFS : 0;
    s->status |= rfs ? SASR0_RFS : 0;
    if (!(s->tx_len && s->enable)) {
        s->status |= uint32_t(s->fifo_len) << 8;
    }
    s->status |= uint32_t(std::max(s->rx_len, int32_t(15))) << 12;

    zova_set_irq(s->irq, (s->status & s->mask) != 0);
}

void pxa2xx_i2s_to_codec(Pxa2xxI2sState* s, uint32_t sample) {
    if (s->to_codec) {
        s->to_codec(sample);
    }
}

/// Hands every queued sample to the codec.
void pxa2xx_i2s_drain(Pxa2xxI2sState* s) {
    for (int32_t i = 0; i < s->fifo_len; i++) {
        pxa2xx_i2s_to_codec(s, s->tx_queue[i]);
    }
    s->fifo_len = 0;
}

void pxa2xx_i2s_data_req(Pxa2xxI2sState* s, int tx, int rx) {
    if (s->enable && s->tx_len) {
        s->status |= SASR0_TUR;
    }
    if (s->enable && s->rx_len) {
        s->status |= SASR0_ROR;
    }

    s->tx_len = tx - s->fifo_len;
    s->rx_len = rx;
    if (s->enable) {
        pxa2xx_i2s_drain(s);
    }
    pxa2xx_i2s_update(s);
}

uint64_t pxa2xx_i2s_read(Pxa2xxI2sState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case SACR0: return s->control[0];
    case SACR1: return s->control[1];
    case SASR0: return s->status;
    case SAIMR: return s->mask;
    case SAICR: return 0;
    case SADIV: return s->clk;
    case SADR:
        if (s->rx_len > 0) {
            s->rx_len--;
            pxa2xx_i2s_update(s);
            return s->from_codec ? s->from_codec() : 0;
        }
        return 0;
    default: log_guest_error("pxa2xx_i2s_read: Bad read offset 0x%lx\n", uint64_t(addr)); return 0;
    }
}

void pxa2xx_i2s_write(Pxa2xxI2sState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (addr) {
    case SACR0:
        if (value & SACR0_RST) {
            pxa2xx_i2s_reset(s);
        }
        s->control[0] = value & 0xff3d;
        if (!s->enable && (value & SACR0_ENB) && s->tx_len) {
            pxa2xx_i2s_drain(s);
            s->status &= ~SASR0_I2SOFF;
        }
        if (value & SACR0_EFWR) {
            log_unimp("pxa2xx_i2s_write: Attempt to use special function\n");
        }
        s->enable = (value & (SACR0_ENB | SACR0_RST)) == SACR0_ENB;
        pxa2xx_i2s_update(s);
        break;
    case SACR1:
        s->control[1] = value & 0x39;
        if (value & SACR1_ENLBF) {
            log_unimp("pxa2xx_i2s_write: Attempt to use loopback function\n");
        }
        if (value & SACR1_DRPL) {  // replay off: the transmit FIFO empties
            s->fifo_len = 0;
        }
        pxa2xx_i2s_update(s);
        break;
    case SAIMR:
        s->mask = value & 0x78;
        pxa2xx_i2s_update(s);
        break;
    case SAICR:
        s->status &= ~(value & (SASR0_TUR | SASR0_ROR));
        pxa2xx_i2s_update(s);
        break;
    case SADIV: s->clk = value & 0x7f; break;
    case SADR:
        if (s->tx_len > 0 && s->enable) {
            s->tx_len--;
            pxa2xx_i2s_update(s);
            pxa2xx_i2s_to_codec(s, value);
        } else if (s->fifo_len < FIFO_SAMPLES) {
            s->tx_queue[s->fifo_len++] = value;
            pxa2xx_i2s_update(s);
        }
        break;
    case SASR0:
    default: log_guest_error("pxa2xx_i2s_write: Bad write offset 0x%lx\n", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps pxa2xx_i2s_ops{
    .read = hook<pxa2xx_i2s_read>,
    .write = hook<pxa2xx_i2s_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

/// The queue's samples do not travel, but its length must fit it.
bool pxa2xx_i2s_fifo_valid(Pxa2xxI2sState* s, int) { return s->fifo_len >= 0 && s->fifo_len <= FIFO_SAMPLES; }

constexpr VMStateField pxa2xx_i2s_fields[] = {
    VMSTATE(Pxa2xxI2sState, control),
    VMSTATE(Pxa2xxI2sState, status),
    VMSTATE(Pxa2xxI2sState, mask),
    VMSTATE(Pxa2xxI2sState, clk),
    VMSTATE(Pxa2xxI2sState, enable),
    VMSTATE(Pxa2xxI2sState, rx_len),
    VMSTATE(Pxa2xxI2sState, tx_len),
    VMSTATE(Pxa2xxI2sState, fifo_len),
    VMSTATE_VALIDATE("fifo holds 16 samples", hook<pxa2xx_i2s_fifo_valid>),
};
constexpr VMStateDescription pxa2xx_i2s_vmstate{
    .name = "pxa2xx_i2s",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = pxa2xx_i2s_fields,
};

}  // namespace

void Pxa2xxI2sDeleter::operator()(Pxa2xxI2sState* s) const {
    vmstate_deregister(nullptr, &pxa2xx_i2s_vmstate, s);
    memory_region_del_subregion(s->iomem.container, &s->iomem);
    rcu_delete(s);  // the flat views of a moment ago may still lead to it; the destructor releases the region
}

Pxa2xxI2sPtr pxa2xx_i2s_init(MemoryRegion* sysmem, hwaddr base, IRQ* irq, IRQ* rx_dma, IRQ* tx_dma) {
    Pxa2xxI2sPtr owner(new Pxa2xxI2sState);
    Pxa2xxI2sState* s = owner.get();
    s->irq = irq;
    s->rx_dma = rx_dma;
    s->tx_dma = tx_dma;
    s->data_req = {pxa2xx_i2s_data_req, s};

    pxa2xx_i2s_reset(s);

    memory_region_init_with_ops(&s->iomem, nullptr, &pxa2xx_i2s_ops, s, "pxa2xx-i2s", 0x100000);
    memory_region_attach_subregion(sysmem, base, &s->iomem);

    vmstate_register(nullptr, uint32_t(base), &pxa2xx_i2s_vmstate, s);
    return owner;
}

}  // namespace zova
