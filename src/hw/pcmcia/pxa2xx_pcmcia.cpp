// The PXA2xx PCMCIA socket: a 256 MiB window whose I/O, attribute-memory and common-memory spaces pass every access
// to the inserted card, and the card's interrupt and the card-detect line passed on to the board.

#include <cerrno>

#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/pcmcia/pxa2xx_pcmcia.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

// Forwards guest accesses to the card in a socket and routes the card's interrupt to the board.
// Instance init builds a container with three windows; their handlers look the card up through
// inserted() and call the matching class hook, and without a card or a hook reads give 0 and
// writes are dropped. The board creates the socket, hands over its two lines with
// pxa2xx_pcmcia_set_irq_cb, and only then attaches a card, since attach and detach drive the
// card-detect line. The slot inside the socket is the card's view of it.
constexpr uint64_t SPACE_SIZE = 0x04000000;
constexpr hwaddr IO_BASE = 0x00000000;
// The window at 0x04000000 is skipped, so attribute memory is the third 64 MiB block: an access at
// the socket's base + 0x08000010 reaches the card's attribute hook with offset 0x10.
constexpr hwaddr ATTR_BASE = 0x08000000;
constexpr hwaddr COMMON_BASE = 0x0c000000;

// The card pointer can also be set through the "card" link property, without an attach, so both
// the flag and the pointer must hold before a hook may be called.
const PCMCIACardClass* inserted(PXA2xxSocket* s) {
    return s->slot.attached && s->card ? PCMCIA_CARD_GET_CLASS(s->card) : nullptr;
}

uint64_t pxa2xx_pcmcia_common_read(PXA2xxSocket* s, hwaddr offset, unsigned) {
    const PCMCIACardClass* pcc = inserted(s);
    return pcc && pcc->common_read ? pcc->common_read(s->card, uint32_t(offset)) : 0;
}

void pxa2xx_pcmcia_common_write(PXA2xxSocket* s, hwaddr offset, uint64_t value, unsigned) {
    const PCMCIACardClass* pcc = inserted(s);
    if (pcc && pcc->common_write) {
        // The hook takes 16 bits, so the cast keeps the low half of the value: 0x12345678 becomes
        // 0x5678.
        pcc->common_write(s->card, uint32_t(offset), uint16_t(value));
    }
}

uint64_t pxa2xx_pcmcia_attr_read(PXA2xxSocket* s, hwaddr offset, unsigned) {
    const PCMCIACardClass* pcc = inserted(s);
    return pcc && pcc->attr_read ? pcc->attr_read(s->card, uint32_t(offset)) : 0;
}

void pxa2xx_pcmcia_attr_write(PXA2xxSocket* s, hwaddr offset, uint64_t value, unsigned) {
    const PCMCIACardClass* pcc = inserted(s);
    if (pcc && pcc->attr_write) {
        // Attribute memory is a byte wide at the hook, so only the low 8 bits go on: 0x12345678
        // becomes 0x78.
        pcc->attr_write(s->card, uint32_t(offset), uint8_t(value));
    }
}

uint64_t pxa2xx_pcmcia_io_read(PXA2xxSocket* s, hwaddr offset, unsigned) {
    const PCMCIACardClass* pcc = inserted(s);
    return pcc && pcc->io_read ? pcc->io_read(s->card, uint32_t(offset)) : 0;
}

void pxa2xx_pcmcia_io_write(PXA2xxSocket* s, hwaddr offset, uint64_t value, unsigned) {
    const PCMCIACardClass* pcc = inserted(s);
    if (pcc && pcc->io_write) {
        pcc->io_write(s->card, uint32_t(offset), uint16_t(value));
    }
}

constexpr MemoryRegionOps::Valid ANY_SIZE{.min_access_size = 1, .max_access_size = 4};

constexpr MemoryRegionOps pxa2xx_pcmcia_common_ops{
    .read = hook<pxa2xx_pcmcia_common_read>,
    .write = hook<pxa2xx_pcmcia_common_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = ANY_SIZE,
};

constexpr MemoryRegionOps pxa2xx_pcmcia_attr_ops{
    .read = hook<pxa2xx_pcmcia_attr_read>,
    .write = hook<pxa2xx_pcmcia_attr_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = ANY_SIZE,
};

constexpr MemoryRegionOps pxa2xx_pcmcia_io_ops{
    .read = hook<pxa2xx_pcmcia_io_read>,
    .write = hook<pxa2xx_pcmcia_io_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = ANY_SIZE,
};

void pxa2xx_pcmcia_set_irq(PXA2xxSocket* s, int level) { zova_set_irq(s->irq, level); }

void pxa2xx_pcmcia_initfn(PXA2xxSocket* s) {
    // 0x10000000 is four times SPACE_SIZE, which leaves room for the three windows and the
    // reserved block.
    memory_region_init_container(&s->container_mem, s, "container", 0x10000000);
    sysbus_init_mmio(s, &s->container_mem);

    // Socket I/O space
    memory_region_init_with_ops(&s->iomem, s, &pxa2xx_pcmcia_io_ops, s, "pxa2xx-pcmcia-io", SPACE_SIZE);
    memory_region_attach_subregion(&s->container_mem, IO_BASE, &s->iomem);

    // The second 64 MiB is reserved.

    // Socket attribute memory space
    memory_region_init_with_ops(&s->attr_iomem, s, &pxa2xx_pcmcia_attr_ops, s, "pxa2xx-pcmcia-attribute", SPACE_SIZE);
    memory_region_attach_subregion(&s->container_mem, ATTR_BASE, &s->attr_iomem);

    // Socket common memory space
    memory_region_init_with_ops(&s->common_iomem, s, &pxa2xx_pcmcia_common_ops, s, "pxa2xx-pcmcia-common", SPACE_SIZE);
    memory_region_attach_subregion(&s->container_mem, COMMON_BASE, &s->common_iomem);

    // The card gets a line of the socket's own rather than the board's, which is not known yet at
    // this point. The handler reads s->irq each time the card drives the line, so a later
    // pxa2xx_pcmcia_set_irq_cb takes effect without touching the card.
    s->slot.irq = zova_allocate_irq([s](int, int level) { pxa2xx_pcmcia_set_irq(s, level); }, 0);

    object_property_add_link(s, "card", TYPE_PCMCIA_CARD, &s->card, nullptr, OBJ_PROP_LINK_WEAK);
}

// Frees only the line that instance init allocated; irq and cd_irq belong to the board.
void pxa2xx_pcmcia_finalize(PXA2xxSocket* s) { zova_free_irq(s->slot.irq); }

const TypeRegistration<PXA2xxSocket> pxa2xx_pcmcia_type{{
    .name = TYPE_PXA2XX_PCMCIA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pxa2xx_pcmcia_initfn>,
    .instance_finalize = hook<pxa2xx_pcmcia_finalize>,
}};

}  // namespace

PXA2xxSocket* pxa2xx_pcmcia_init(MemoryRegion*, hwaddr base) {
    Device* dev = zdev_new(TYPE_PXA2XX_PCMCIA);
    // Instance init has already registered the container as MMIO region 0, so it can be mapped
    // before the device is realized.
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    return PXA2XX_PCMCIA(dev);
}

// Fails with -EEXIST, changing nothing, while another card is attached. The card is kept as a
// plain pointer and no reference is taken here, so it must stay alive until it is detached.
int pcmcia_socket_attach(PXA2xxSocket* s, PCMCIACard* card) {
    if (s->slot.attached) {
        return -EEXIST;
    }

    zova_irq_raise(s->cd_irq);

    s->card = card;
    s->slot.attached = true;
    // The slot is linked before the attach hook runs, so the hook can already reach the interrupt
    // line through card->slot.
    s->card->slot = &s->slot;
    if (const PCMCIACardClass* pcc = PCMCIA_CARD_GET_CLASS(card); pcc->attach) {
        pcc->attach(card);
    }
    return 0;
}

// Fails with -ENOENT on an empty socket, which also keeps the lines below from using a null card.
int pcmcia_socket_detach(PXA2xxSocket* s) {
    if (!s->slot.attached) {
        return -ENOENT;
    }

    // The hook runs first, while the card still has its slot and its interrupt line.
    if (const PCMCIACardClass* pcc = PCMCIA_CARD_GET_CLASS(s->card); pcc->detach) {
        pcc->detach(s->card);
    }
    s->card->slot = nullptr;
    s->card = nullptr;
    s->slot.attached = false;

    // A card may leave with its interrupt raised, and once its slot is null it can no longer lower
    // it through the socket, so the board's line is lowered here.
    zova_irq_lower(s->irq);
    zova_irq_lower(s->cd_irq);
    return 0;
}

void pxa2xx_pcmcia_set_irq_cb(PXA2xxSocket* s, IRQ* irq, IRQ* cd_irq) {
    s->irq = irq;
    s->cd_irq = cd_irq;
}

}  // namespace zova
