// The PL190 vectored interrupt controller: 32 sources routed to IRQ or FIQ, software interrupts, and 16
// prioritised vector slots that hand the IRQ handler its address and nest priorities until it completes.

#include <array>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/id_registers.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Keeps the controller as a few words of source bits plus one current priority. Input changes and
// accepted register writes end in pl190_update, which recomputes both outputs from that state.
// Slot writes first rebuild the cumulative masks in pl190_update_vectors, and the masks decide
// which sources may interrupt at the current priority. The guest's handler drives the nesting: it
// reads VECT_ADDR to enter a priority and writes VECT_ADDR to leave it, so the two accesses must
// stay paired.
constexpr char TYPE_PL190[] = "pl190";

/// Priorities 0 to 15 are the vector slots, 16 is the default vector, 17 means nothing is in service.
constexpr int PL190_NUM_PRIO = 17;

enum Reg : hwaddr {
    IRQ_STATUS = 0x000,
    FIQ_STATUS = 0x004,
    RAW_STATUS = 0x008,
    INT_SELECT = 0x00c,
    INT_ENABLE = 0x010,
    INT_EN_CLEAR = 0x014,
    SOFT_INT = 0x018,
    SOFT_INT_CLEAR = 0x01c,
    PROTECTION = 0x020,
    VECT_ADDR = 0x030,
    DEF_VECT_ADDR = 0x034,
    VECT_ADDR0 = 0x100,
    VECT_CNTL0 = 0x200,
    ITCR = 0x300,
};

// A slot's control byte has the source number in bits 0 to 4 and the enable in bit 5, so 0x25 puts
// source 5 in the slot.
constexpr uint8_t VECT_CNTL_ENABLE = 0x20;
constexpr uint8_t VECT_CNTL_SOURCE = 0x1f;

constexpr PrimeCellIds pl190_ids{{0x90, 0x11, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1}};

ZOVA_TRACE_EVENT(pl190_write, "pl190 write: offset 0x%lx value 0x%x");
ZOVA_TRACE_EVENT(pl190_update, "pl190 update: irq %d fiq %d priority %d");

struct Pl190State : SysBusDevice {
    MemoryRegion iomem;
    uint32_t level = 0;
    // Kept apart from level so that SOFT_INT_CLEAR cannot drop a request that an input line still
    // holds high.
    uint32_t soft_level = 0;
    uint32_t irq_enable = 0;
    uint32_t fiq_select = 0;
    std::array<uint8_t, 16> vect_control{};
    std::array<uint32_t, PL190_NUM_PRIO> vect_addr{};
    // Entry p holds the sources that may raise IRQ while priority p is current. Entry 0 is empty,
    // and entry 17 is all ones so that an idle controller accepts every source.
    std::array<uint32_t, PL190_NUM_PRIO + 1> prio_mask{};
    int32_t protect = 0;
    int32_t priority = PL190_NUM_PRIO;
    // Indexed by the priority in service, giving the one it interrupted. One entry per priority is
    // enough, because a priority is only entered from a numerically higher one.
    std::array<int32_t, PL190_NUM_PRIO> prev_prio{};
    IRQ* irq = nullptr;
    IRQ* fiq = nullptr;
};

uint32_t pl190_irq_status(const Pl190State* s) { return (s->level | s->soft_level) & s->irq_enable & ~s->fiq_select; }

// The current priority holds back IRQ only; FIQ sources bypass the masks. At priority 3,
// prio_mask[3] covers slots 0 to 2, so a source found only in slot 3 or later has to wait.
void pl190_update(Pl190State* s) {
    const bool irq = (pl190_irq_status(s) & s->prio_mask[s->priority]) != 0;
    const bool fiq = ((s->level | s->soft_level) & s->fiq_select) != 0;
    trace_pl190_update(irq, fiq, s->priority);
    zova_set_irq(s->irq, irq);
    zova_set_irq(s->fiq, fiq);
}

void pl190_set_irq(Pl190State* s, int irq, int level) {
    if (level) {
        s->level |= 1u << irq;
    } else {
        s->level &= ~(1u << irq);
    }
    pl190_update(s);
}

// Each mask is stored before the slot's own source is added, so entry i covers slots 0 to i - 1.
// With only slot 0 on source 4 and slot 1 on source 7 enabled, entries 0, 1 and 2 become 0, 0x10
// and 0x90.
void pl190_update_vectors(Pl190State* s) {
    uint32_t mask = 0;
    for (int i = 0; i < 16; i++) {
        s->prio_mask[i] = mask;
        if (s->vect_control[i] & VECT_CNTL_ENABLE) {
            mask |= 1u << (s->vect_control[i] & VECT_CNTL_SOURCE);
        }
    }
    s->prio_mask[16] = mask;
    pl190_update(s);
}

/// Reading the vector address acknowledges the highest pending vectored source and raises the priority to it.
uint32_t pl190_read_vector(Pl190State* s) {
    int i = 0;
    for (; i < s->priority; i++) {
        // prio_mask[i + 1] is the first mask that includes slot i, so the first hit is the most
        // urgent slot. At i = 16 the mask is all ones and catches sources that have no slot.
        if ((s->level | s->soft_level) & s->prio_mask[i + 1]) {
            break;
        }
    }
    // Reached only when idle with nothing pending. Returning here enters no priority and keeps 17
    // from indexing vect_addr, which ends at 16.
    if (i == PL190_NUM_PRIO) {
        return s->vect_addr[16];
    }
    // From idle, taking slot 5 sets prev_prio[5] = 17 and priority = 5. If slot 2 then becomes
    // pending, the next read sets prev_prio[2] = 5 and priority = 2. With nothing more urgent, a
    // read just repeats the current vector.
    if (i < s->priority) {
        s->prev_prio[i] = s->priority;
        s->priority = i;
        pl190_update(s);
    }
    return s->vect_addr[s->priority];
}

uint64_t pl190_read(Pl190State* s, hwaddr offset, unsigned) {
    offset &= ~hwaddr(3);
    if (PrimeCellIds::holds(offset)) {
        return pl190_ids.read(offset);
    }
    if (offset >= VECT_ADDR0 && offset < VECT_ADDR0 + 0x40) {
        return s->vect_addr[(offset - VECT_ADDR0) >> 2];
    }
    if (offset >= VECT_CNTL0 && offset < VECT_CNTL0 + 0x40) {
        return s->vect_control[(offset - VECT_CNTL0) >> 2];
    }
    switch (offset) {
    case IRQ_STATUS: return pl190_irq_status(s);
    case FIQ_STATUS: return (s->level | s->soft_level) & s->fiq_select;
    case RAW_STATUS: return s->level | s->soft_level;
    case INT_SELECT: return s->fiq_select;
    case INT_ENABLE: return s->irq_enable;
    case SOFT_INT: return s->soft_level;
    case PROTECTION: return uint32_t(s->protect);
    case VECT_ADDR: return pl190_read_vector(s);
    case DEF_VECT_ADDR: return s->vect_addr[16];
    default: log_guest_error("pl190_read: Bad offset %x\n", unsigned(offset)); return 0;
    }
}

void pl190_write(Pl190State* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    offset &= ~hwaddr(3);
    trace_pl190_write(uint64_t(offset), value);
    if (offset >= VECT_ADDR0 && offset < VECT_ADDR0 + 0x40) {
        s->vect_addr[(offset - VECT_ADDR0) >> 2] = value;
        pl190_update_vectors(s);
        return;
    }
    if (offset >= VECT_CNTL0 && offset < VECT_CNTL0 + 0x40) {
        s->vect_control[(offset - VECT_CNTL0) >> 2] = uint8_t(value);
        pl190_update_vectors(s);
        return;
    }
    switch (offset) {
    case IRQ_STATUS:
        // Read-only, but some guests write it; accept that silently.
        break;
    case INT_SELECT: s->fiq_select = value; break;
    case INT_ENABLE: s->irq_enable |= value; break;
    case INT_EN_CLEAR: s->irq_enable &= ~value; break;
    case SOFT_INT: s->soft_level |= value; break;
    case SOFT_INT_CLEAR: s->soft_level &= ~value; break;
    case PROTECTION:
        // The protection bit is stored; accesses are not checked against it.
        s->protect = int32_t(value & 1);
        break;
    case VECT_ADDR:
        // End of service: return to the priority that was current when this vector was taken.
        if (s->priority < PL190_NUM_PRIO) {
            // After slot 2 has interrupted slot 5, the first write goes back to 5 and the second
            // to 17. A write while idle is ignored, as prev_prio has no entry 17.
            s->priority = s->prev_prio[s->priority];
        }
        break;
    case DEF_VECT_ADDR: s->vect_addr[16] = value; break;
    case ITCR:
        if (value) {
            log_unimp("pl190: Test mode not implemented\n");
        }
        break;
    default: log_guest_error("pl190_write: Bad offset %x\n", unsigned(offset)); return;
    }
    pl190_update(s);
}

constexpr MemoryRegionOps pl190_ops{
    .read = hook<pl190_read>,
    .write = hook<pl190_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void pl190_reset(Pl190State* s) {
    s->vect_addr.fill(0);
    s->vect_control.fill(0);
    // This entry and the priority must be set before pl190_update_vectors, which does not fill
    // entry 17 and ends in an update that indexes by the priority.
    s->prio_mask[PL190_NUM_PRIO] = 0xffffffff;
    s->priority = PL190_NUM_PRIO;
    pl190_update_vectors(s);
}

void pl190_init(Pl190State* s) {
    memory_region_init_with_ops(&s->iomem, s, &pl190_ops, s, "pl190", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_in(s, hook<pl190_set_irq>, 32);
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->fiq);
}

/// The priorities index the masks and the saved levels, so a stream must keep them in range.
int pl190_post_load(Pl190State* s, int) {
    if (s->priority < 0 || s->priority > PL190_NUM_PRIO) {
        return -1;
    }
    for (int32_t p : s->prev_prio) {
        if (p < 0 || p > PL190_NUM_PRIO) {
            return -1;
        }
    }
    return 0;
}

// The masks are saved too, so loading does not rebuild them from vect_control. The stream's name
// "protected" is a C++ keyword, which the member cannot use.
constexpr VMStateField pl190_fields[] = {
    VMSTATE(Pl190State, level),        VMSTATE(Pl190State, soft_level),
    VMSTATE(Pl190State, irq_enable),   VMSTATE(Pl190State, fiq_select),
    VMSTATE(Pl190State, vect_control), VMSTATE(Pl190State, vect_addr),
    VMSTATE(Pl190State, prio_mask),    VMSTATE(Pl190State, protect).named("protected"),
    VMSTATE(Pl190State, priority),     VMSTATE(Pl190State, prev_prio),
};
constexpr VMStateDescription pl190_vmstate{
    .name = "pl190",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<pl190_post_load>,
    .fields = pl190_fields,
};

void pl190_class_init(DeviceClass* dc) {
    dc->reset = hook<pl190_reset>;
    dc->vmsd = &pl190_vmstate;
}

const TypeRegistration<Pl190State> pl190_type{{
    .name = TYPE_PL190,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pl190_init>,
    .class_init = hook<pl190_class_init>,
}};

}  // namespace
}  // namespace zova
