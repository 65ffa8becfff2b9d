// The KD7354A DMA controller, as far as its registers go: sixteen addressable channels that store a few
// values. It moves no data and raises no interrupt; the SoC does not create it.

#include <array>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_KD7354A_DMA[] = "kd7354a.dma";
constexpr int DMA_CHANNELS = 32;
constexpr int DMA_IRQ_CHANNELS = 16;

struct KD7354ADMAChannel {
    uint32_t cs = 0;
    uint32_t conblk_ad = 0;
    uint32_t ti = 0;
    uint32_t source_ad = 0;
    uint32_t dest_ad = 0;
    uint32_t txfr_len = 0;
    uint32_t stride = 0;
    uint32_t nextconbk = 0;
    uint32_t debug = 0;
    IRQ* irq = nullptr;
};

struct KD7354ADMAState : SysBusDevice {
    MemoryRegion iomem;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    std::array<KD7354ADMAChannel, DMA_CHANNELS> chan{};
    uint32_t int_status = 0;
    uint32_t enable = 0xffff;
};

uint64_t kd7354a_dma_read(KD7354ADMAState* s, hwaddr offset, unsigned) {
    const KD7354ADMAChannel& ch = s->chan[(offset >> 8) & 0xf];
    const hwaddr r = offset & 0xff;
    switch (r) {
    case 0x00: return ch.cs;
    case 0x04: return ch.conblk_ad;
    case 0x08:
    case 0x0c:
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1c:
    case 0x20:
    case 0x24: return ch.ti;
    default: log_guest_error("%s: Bad offset 0x%lx\n", "kd7354a_dma_channel_read", r); return 0;
    }
}

void kd7354a_dma_write(KD7354ADMAState* s, hwaddr offset, uint64_t value, unsigned) {
    KD7354ADMAChannel& ch = s->chan[(offset >> 8) & 0xf];
    const hwaddr r = offset & 0xff;
    switch (r) {
    case 0x00:
    case 0x04: ch.conblk_ad = uint32_t(value); break;
    case 0x08:
    case 0x0c:
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1c:
    case 0x20:
    case 0x24: ch.debug = uint32_t(value); break;
    default: log_guest_error("%s: Bad offset 0x%lx\n", "kd7354a_dma_channel_write", r); break;
    }
}

constexpr MemoryRegionOps kd7354a_dma_ops{
    .read = hook<kd7354a_dma_read>,
    .write = hook<kd7354a_dma_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void kd7354a_dma_init(KD7354ADMAState* s) {
    memory_region_init_with_ops(&s->iomem, s, &kd7354a_dma_ops, s, TYPE_KD7354A_DMA, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    for (int n = 0; n < DMA_IRQ_CHANNELS; n++) {
        sysbus_init_irq(s, &s->chan[size_t(n)].irq);
    }
}

void kd7354a_dma_reset(KD7354ADMAState* s) {
    for (KD7354ADMAChannel& ch : s->chan) {
        ch.cs = 0;
        ch.conblk_ad = 0;
    }
    s->int_status = 0;
    s->enable = 0xffff;
}

void kd7354a_dma_realize(KD7354ADMAState* s, Error**) {
    Object* obj = object_property_get_link(s, "dma-mr", &error_abort);
    s->dma_mr = static_cast<MemoryRegion*>(obj);
    address_space_setup(&s->dma_as, s->dma_mr, "kd7354a.dma-memory");
    kd7354a_dma_reset(s);
}

void kd7354a_dma_unrealize(KD7354ADMAState* s) { address_space_teardown(&s->dma_as); }

constexpr VMStateField kd7354a_dma_channel_fields[] = {
    VMSTATE(KD7354ADMAChannel, cs),        VMSTATE(KD7354ADMAChannel, conblk_ad), VMSTATE(KD7354ADMAChannel, ti),
    VMSTATE(KD7354ADMAChannel, source_ad), VMSTATE(KD7354ADMAChannel, dest_ad),   VMSTATE(KD7354ADMAChannel, txfr_len),
    VMSTATE(KD7354ADMAChannel, stride),    VMSTATE(KD7354ADMAChannel, nextconbk), VMSTATE(KD7354ADMAChannel, debug),
};
constexpr VMStateDescription kd7354a_dma_channel_vmstate{
    .name = "kd7354a.dma-channel",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = kd7354a_dma_channel_fields,
};

constexpr VMStateField kd7354a_dma_fields[] = {
    VMSTATE_STRUCT(KD7354ADMAState, chan, kd7354a_dma_channel_vmstate),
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
    dc->user_creatable = false;
}

const TypeRegistration<KD7354ADMAState> kd7354a_dma_type{{
    .name = TYPE_KD7354A_DMA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<kd7354a_dma_init>,
    .class_init = hook<kd7354a_dma_class_init>,
}};

}  // namespace
}  // namespace zova
