// The ARM side of the BCM2835 mailbox. The guest sends a word whose low 4 bits name a channel; the mailbox hands
// it to the device that serves that channel in the channel space, and collects the channel devices' answers into
// a 32-entry FIFO that the guest reads back, interrupting while answers wait.
//
// Each channel device has a 16-byte window in the channel space (data word at +0, busy word at +4) and one line
// into the mailbox that it raises while an answer is ready.

#include <array>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_BCM2835_MBOX[] = "bcm2835-mbox";

constexpr unsigned MBOX_CHAN_COUNT = 9;
constexpr unsigned MBOX_SIZE = 32;
constexpr uint32_t MBOX_INVALID_DATA = 0x0f;

constexpr uint32_t ARM_MS_FULL = 0x80000000;
constexpr uint32_t ARM_MS_EMPTY = 0x40000000;
constexpr uint32_t ARM_MC_IHAVEDATAIRQEN = 0x1;
constexpr uint32_t ARM_MC_IHAVEDATAIRQPEND = 0x10;

enum Reg : hwaddr {
    MAIL0_READ = 0x80,
    MAIL0_READ_LAST = 0x8c,
    MAIL0_PEEK = 0x90,
    MAIL0_SENDER = 0x94,
    MAIL0_STATUS = 0x98,
    MAIL0_CONFIG = 0x9c,
    MAIL1_WRITE = 0xa0,
    MAIL1_WRITE_LAST = 0xac,
    MAIL1_STATUS = 0xb8,
};

ZOVA_TRACE_EVENT(bcm2835_mbox_read, "mbox read sz:%u addr:0x%lx data:0x%lx");
ZOVA_TRACE_EVENT(bcm2835_mbox_write, "mbox write sz:%u addr:0x%lx data:0x%lx");
ZOVA_TRACE_EVENT(bcm2835_mbox_irq, "mbox irq:ARM level:%u");

struct BCM2835Mbox {
    uint32_t reg[MBOX_SIZE] = {};
    uint32_t count = 0;
    uint32_t status = 0;
    uint32_t config = 0;
};

struct BCM2835MboxState : SysBusDevice {
    MemoryRegion* mbox_mr = nullptr;
    AddressSpace mbox_as;
    MemoryRegion iomem;
    IRQ* arm_irq = nullptr;
    bool mbox_irq_disabled = false;
    bool available[MBOX_CHAN_COUNT] = {};
    BCM2835Mbox mbox[2];
};

constexpr ObjectCast<BCM2835MboxState> BCM2835_MBOX{TYPE_BCM2835_MBOX};

void mbox_reset(BCM2835Mbox* mb) {
    mb->count = 0;
    mb->config = 0;
    for (uint32_t& r : mb->reg) {
        r = MBOX_INVALID_DATA;
    }
    mb->status = ARM_MS_EMPTY;
}

void mbox_push(BCM2835Mbox* mb, uint32_t value) {
    assert(mb->count < MBOX_SIZE);
    mb->reg[mb->count++] = value;
    mb->status &= ~ARM_MS_EMPTY;
    if (mb->count == MBOX_SIZE) {
        mb->status |= ARM_MS_FULL;
    }
}

uint32_t mbox_pull(BCM2835Mbox* mb, unsigned index) {
    assert(index < mb->count);
    const uint32_t value = mb->reg[index];
    for (unsigned n = index + 1; n < mb->count; n++) {
        mb->reg[n - 1] = mb->reg[n];
    }
    mb->count--;
    mb->reg[mb->count] = MBOX_INVALID_DATA;
    mb->status &= ~ARM_MS_FULL;
    if (mb->count == 0) {
        mb->status |= ARM_MS_EMPTY;
    }
    return value;
}

uint32_t bcm2835_mbox_chan_load(BCM2835MboxState* s, hwaddr offset) {
    return address_space_load_u32_le(&s->mbox_as, offset);
}

void bcm2835_mbox_update(BCM2835MboxState* s) {
    // Reading an answer makes its channel lower its line, which calls back in here: keep that from nesting.
    s->mbox_irq_disabled = true;
    for (unsigned n = 0; n < MBOX_CHAN_COUNT; n++) {
        while (s->available[n] && !(s->mbox[0].status & ARM_MS_FULL)) {
            const uint32_t value = bcm2835_mbox_chan_load(s, hwaddr(n) << 4);
            assert(value != MBOX_INVALID_DATA);  // a channel that says it has an answer gives one
            mbox_push(&s->mbox[0], value);
        }
    }
    s->mbox_irq_disabled = false;

    bool set = false;
    if (s->mbox[0].status & ARM_MS_EMPTY) {
        s->mbox[0].config &= ~ARM_MC_IHAVEDATAIRQPEND;
    } else {
        s->mbox[0].config |= ARM_MC_IHAVEDATAIRQPEND;
        set = (s->mbox[0].config & ARM_MC_IHAVEDATAIRQEN) != 0;
    }
    zova_set_irq(s->arm_irq, set);
    trace_bcm2835_mbox_irq(unsigned(set));
}

void bcm2835_mbox_set_irq(Device* dev, int irq, int level) {
    BCM2835MboxState* s = BCM2835_MBOX(dev);
    assert(irq >= 0 && unsigned(irq) < MBOX_CHAN_COUNT);
    s->available[irq] = level != 0;
    if (!s->mbox_irq_disabled) {
        bcm2835_mbox_update(s);
    }
}

uint64_t bcm2835_mbox_read(BCM2835MboxState* s, hwaddr offset, unsigned size) {
    offset &= 0xff;
    uint32_t res = 0;
    switch (offset) {
    case MAIL0_READ ... MAIL0_READ_LAST:
        res = s->mbox[0].status & ARM_MS_EMPTY ? MBOX_INVALID_DATA : mbox_pull(&s->mbox[0], 0);
        break;
    case MAIL0_PEEK: res = s->mbox[0].reg[0]; break;
    case MAIL0_SENDER: break;
    case MAIL0_STATUS: res = s->mbox[0].status; break;
    case MAIL0_CONFIG: res = s->mbox[0].config; break;
    case MAIL1_STATUS: res = s->mbox[1].status; break;
    default:
        log_unimp("bcm2835_mbox_read: Unsupported offset 0x%lx\n", uint64_t(offset));
        trace_bcm2835_mbox_read(size, uint64_t(offset), uint64_t(0));
        return 0;
    }
    trace_bcm2835_mbox_read(size, uint64_t(offset), uint64_t(res));
    bcm2835_mbox_update(s);
    return res;
}

void bcm2835_mbox_write(BCM2835MboxState* s, hwaddr offset, uint64_t value, unsigned size) {
    offset &= 0xff;
    trace_bcm2835_mbox_write(size, uint64_t(offset), value);
    switch (offset) {
    case MAIL0_SENDER: break;
    case MAIL0_CONFIG:
        s->mbox[0].config &= ~ARM_MC_IHAVEDATAIRQEN;
        s->mbox[0].config |= uint32_t(value) & ARM_MC_IHAVEDATAIRQEN;
        break;
    case MAIL1_WRITE ... MAIL1_WRITE_LAST: {
        if (s->mbox[1].status & ARM_MS_FULL) {
            log_guest_error("bcm2835_mbox_write: mailbox full\n");
            break;
        }
        const unsigned ch = unsigned(value & 0xf);
        if (ch >= MBOX_CHAN_COUNT) {
            log_guest_error("bcm2835_mbox_write: invalid channel %u\n", ch);
            break;
        }
        if (bcm2835_mbox_chan_load(s, (hwaddr(ch) << 4) + 4) != 0) {
            // The channel is still busy with its last message: hold this one back.
            mbox_push(&s->mbox[1], uint32_t(value));
        } else {
            address_space_store_u32_le(&s->mbox_as, hwaddr(ch) << 4, uint32_t(value));
        }
        break;
    }
    default: log_unimp("bcm2835_mbox_write: Unsupported offset 0x%lx value 0x%lx\n", uint64_t(offset), value); return;
    }
    bcm2835_mbox_update(s);
}

constexpr MemoryRegionOps bcm2835_mbox_ops{
    .read = hook<bcm2835_mbox_read>,
    .write = hook<bcm2835_mbox_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void bcm2835_mbox_reset(BCM2835MboxState* s) {
    for (BCM2835Mbox& mb : s->mbox) {
        mbox_reset(&mb);
    }
    s->mbox_irq_disabled = false;
    for (bool& a : s->available) {
        a = false;
    }
}

void bcm2835_mbox_init(BCM2835MboxState* s) {
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_mbox_ops, s, TYPE_BCM2835_MBOX, 0x400);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_in(s, bcm2835_mbox_set_irq, MBOX_CHAN_COUNT);
    sysbus_init_irq(s, &s->arm_irq);
}

void bcm2835_mbox_realize(BCM2835MboxState* s, Error**) {
    // The peripheral block always gives the channel space before realize.
    Object* obj = object_property_get_link(s, "mbox-mr", &error_abort);
    s->mbox_mr = static_cast<MemoryRegion*>(obj);
    address_space_setup(&s->mbox_as, s->mbox_mr, "bcm2835-mbox-memory");
    bcm2835_mbox_reset(s);
}

void bcm2835_mbox_unrealize(BCM2835MboxState* s) { address_space_teardown(&s->mbox_as); }

/// Counts become indices into the boxes: a stream must keep them within the boxes. FULL and EMPTY follow from
/// the count, whatever the stream says of them.
int bcm2835_mbox_post_load(BCM2835MboxState* s, int) {
    for (BCM2835Mbox& mb : s->mbox) {
        if (mb.count > MBOX_SIZE) {
            return -1;
        }
        mb.status &= ~(ARM_MS_FULL | ARM_MS_EMPTY);
        if (mb.count == 0) {
            mb.status |= ARM_MS_EMPTY;
        } else if (mb.count == MBOX_SIZE) {
            mb.status |= ARM_MS_FULL;
        }
    }
    return 0;
}

constexpr VMStateField bcm2835_mbox_box_fields[] = {
    VMSTATE(BCM2835Mbox, reg),
    VMSTATE(BCM2835Mbox, count),
    VMSTATE(BCM2835Mbox, status),
    VMSTATE(BCM2835Mbox, config),
};
constexpr VMStateDescription bcm2835_mbox_box_vmstate{
    .name = "bcm2835-mbox_box",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bcm2835_mbox_box_fields,
};

constexpr VMStateField bcm2835_mbox_fields[] = {
    VMSTATE(BCM2835MboxState, available),
    VMSTATE_STRUCT(BCM2835MboxState, mbox, bcm2835_mbox_box_vmstate),
};
constexpr VMStateDescription bcm2835_mbox_vmstate{
    .name = TYPE_BCM2835_MBOX,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<bcm2835_mbox_post_load>,
    .fields = bcm2835_mbox_fields,
};

void bcm2835_mbox_class_init(DeviceClass* dc) {
    dc->realize = hook<bcm2835_mbox_realize>;
    dc->unrealize = hook<bcm2835_mbox_unrealize>;
    dc->reset = hook<bcm2835_mbox_reset>;
    dc->vmsd = &bcm2835_mbox_vmstate;
}

const TypeRegistration<BCM2835MboxState> bcm2835_mbox_type{{
    .name = TYPE_BCM2835_MBOX,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_mbox_init>,
    .class_init = hook<bcm2835_mbox_class_init>,
}};

}  // namespace
}  // namespace zova
