// The KD7354A DMA controller, as a register-level stub: sixteen addressable channels whose registers keep a few
// values. It moves no data and raises no interrupt; its address space and output lines are there for a transfer
// engine that does not exist yet.

#include <array>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "hw/dma/bcm2835_dma_channel.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_KD7354A_DMA[] = "kd7354a.dma";
constexpr size_t KD7354A_DMA_NCHANS = 32;
/// The channels the register window reaches, and that have an interrupt output.
constexpr unsigned KD7354A_DMA_NLINES = 16;

// Registers of a channel; bits 11:8 of the offset pick the channel.
enum Reg : hwaddr { CS = 0x00, CONBLK_AD = 0x04, TI_FIRST = 0x08, TI_LAST = 0x24 };

struct KD7354ADMAState : SysBusDevice {
    MemoryRegion iomem;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    std::array<BCM2835DMAChannel, KD7354A_DMA_NCHANS> chan{};
    uint32_t int_status = 0;
    uint32_t enable = 0;
    bool dma_as_ready = false;
};

bool kd7354a_dma_is_ti(hwaddr reg) { return reg >= TI_FIRST && reg <= TI_LAST && reg % 4 == 0; }

uint64_t kd7354a_dma_read(KD7354ADMAState* s, hwaddr offset, unsigned) {
    const BCM2835DMAChannel& ch = s->chan[(offset >> 8) & 0xf];
    const hwaddr reg = offset & 0xff;
    if (reg == CS) {
        return ch.cs;
    }
    if (reg == CONBLK_AD) {
        return ch.conblk_ad;
    }
    if (kd7354a_dma_is_ti(reg)) {
        return ch.ti;
    }
    log_guest_error("kd7354a_dma_channel_read: Bad offset 0x%lx\n", uint64_t(reg));
    return 0;
}

void kd7354a_dma_write(KD7354ADMAState* s, hwaddr offset, uint64_t value, unsigned) {
    BCM2835DMAChannel& ch = s->chan[(offset >> 8) & 0xf];
    const hwaddr reg = offset & 0xff;
    // Writes of CS land in the block address, and those of the rest of the block in the debug register: nothing
    // here starts a transfer.
    if (reg == CS || reg == CONBLK_AD) {
        ch.conblk_ad = uint32_t(value);
    } else if (kd7354a_dma_is_ti(reg)) {
        ch.debug = uint32_t(value);
    } else {
        log_guest_error("kd7354a_dma_channel_write: Bad offset 0x%lx\n", uint64_t(reg));
    }
}

constexpr MemoryRegionOps kd7354a_dma_ops{
    .read = hook<kd7354a_dma_read>,
    .write = hook<kd7354a_dma_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    // Any 32-bit access reaches the registers, so that an offset between two of them is told of as a bad one.
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = true},
};

void kd7354a_dma_reset(KD7354ADMAState* s) {
    for (BCM2835DMAChannel& ch : s->chan) {
        ch.cs = 0;
        ch.conblk_ad = 0;
    }
    s->int_status = 0;
    s->enable = 0xffff;
}

void kd7354a_dma_init(KD7354ADMAState* s) {
    memory_region_init_with_ops(&s->iomem, s, &kd7354a_dma_ops, s, TYPE_KD7354A_DMA, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    for (unsigned c = 0; c < KD7354A_DMA_NLINES; c++) {
        sysbus_init_irq(s, &s->chan[c].irq);
    }
}

void kd7354a_dma_realize(KD7354ADMAState* s, Error** errp) {
    // The creator links the memory the channels would move data in; a device without it is refused.
    LocalError err;
    Object* obj = object_property_get_link(s, "dma-mr", err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    if (!obj) {
        error_set_msg(errp, "kd7354a.dma: link 'dma-mr' is not set");
        return;
    }
    s->dma_mr = static_cast<MemoryRegion*>(obj);
    address_space_setup(&s->dma_as, s->dma_mr, "kd7354a.dma-memory");
    s->dma_as_ready = true;
    kd7354a_dma_reset(s);
}

void kd7354a_dma_unrealize(KD7354ADMAState* s) {
    if (s->dma_as_ready) {
        address_space_teardown(&s->dma_as);
        s->dma_as_ready = false;
    }
}

constexpr VMStateDescription kd7354a_dma_chan_vmstate{
    .name = "kd7354a.dma-channel",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bcm2835_dma_channel_fields,
};

constexpr VMStateField kd7354a_dma_fields[] = {
    VMSTATE_STRUCT(KD7354ADMAState, chan, kd7354a_dma_chan_vmstate),
    VMSTATE(KD7354ADMAState, int_status),
    VMSTATE(KD7354ADMAState, enable),
};
constexpr VMStateDescription kd7354a_dma_vmstate{
    .name = TYPE_KD7354A_DMA,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = kd7354a_dma_fields,
};

void kd7354a_dma_class_init(DeviceClass* dc) {
    dc->realize = hook<kd7354a_dma_realize>;
    dc->unrealize = hook<kd7354a_dma_unrealize>;
    dc->reset = hook<kd7354a_dma_reset>;
    dc->vmsd = &kd7354a_dma_vmstate;
}

const TypeRegistration<KD7354ADMAState> kd7354a_dma_type{{
    .name = TYPE_KD7354A_DMA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<kd7354a_dma_init>,
    .class_init = hook<kd7354a_dma_class_init>,
}};

}  // namespace
}  // namespace zova
