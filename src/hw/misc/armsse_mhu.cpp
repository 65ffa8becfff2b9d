// The message-handling unit of the SSE-200: a doorbell through which each of the two CPUs interrupts the other.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/id_registers.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(armsse_mhu_read, "SSE-200 MHU read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(armsse_mhu_write, "SSE-200 MHU write: offset 0x%lx data 0x%lx size %u");

constexpr char TYPE_ARMSSE_MHU[] = "armsse-mhu";

// The two halves are independent: each has a word of pending bits and an interrupt line that
// follows it. The lines are derived from the words, so only the words are saved.
struct ARMSSEMHU : SysBusDevice {
    MemoryRegion iomem;
    IRQ* cpu0irq = nullptr;
    IRQ* cpu1irq = nullptr;
    uint32_t cpu0intr = 0;
    uint32_t cpu1intr = 0;
};

[[maybe_unused]] constexpr ObjectCast<ARMSSEMHU> ARMSSE_MHU{TYPE_ARMSSE_MHU};

enum Reg : hwaddr {
    CPU0INTR_STAT = 0x00,
    CPU0INTR_SET = 0x04,
    CPU0INTR_CLR = 0x08,
    CPU1INTR_STAT = 0x10,
    CPU1INTR_SET = 0x14,
    CPU1INTR_CLR = 0x18,
};

constexpr CoreSightIds mhu_ids = sse_block_ids(0x56);

// Each pending word has four usable bits. Writing 0x13 to a SET register therefore sets only 0x3.
constexpr uint32_t MHU_BITS = 0xf;

// The lines are levels, not pulses: each stays raised while any bit of its word is set. If 0x5 is
// set and 0x1 is then cleared, 0x4 remains and the line stays high; clearing 0x4 lowers it.
void mhu_update(ARMSSEMHU* s) {
    zova_set_irq(s->cpu0irq, s->cpu0intr != 0);
    zova_set_irq(s->cpu1irq, s->cpu1intr != 0);
}

uint64_t mhu_read(ARMSSEMHU* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    switch (offset) {
    case CPU0INTR_STAT: r = s->cpu0intr; break;
    case CPU1INTR_STAT: r = s->cpu1intr; break;
    // The SET and CLR registers hold nothing of their own; reading one is logged and gives 0, and
    // the pending bits are seen through STAT.
    case CPU0INTR_SET:
    case CPU0INTR_CLR:
    case CPU1INTR_SET:
    case CPU1INTR_CLR:
        log_guest_error("SSE MHU: read of write-only register at offset 0x%x\n", unsigned(offset));
        break;
    default:
        if (CoreSightIds::holds_through_last(offset)) {
            r = mhu_ids.read(offset);
            break;
        }
        log_guest_error("SSE MHU read: bad offset 0x%x\n", unsigned(offset));
        break;
    }
    trace_armsse_mhu_read(uint64_t(offset), r, size);
    return r;
}

void mhu_write(ARMSSEMHU* s, hwaddr offset, uint64_t value, unsigned size) {
    trace_armsse_mhu_write(uint64_t(offset), value, size);
    // Masked once, before the switch, so that no path can put a bit above the low four into a
    // pending word.
    const uint32_t bits = uint32_t(value) & MHU_BITS;
    switch (offset) {
    // SET and CLR act only on the bits written as 1, so one CPU can raise or acknowledge a bit
    // without reading the word first and without disturbing the others.
    case CPU0INTR_SET: s->cpu0intr |= bits; break;
    case CPU0INTR_CLR: s->cpu0intr &= ~bits; break;
    case CPU1INTR_SET: s->cpu1intr |= bits; break;
    case CPU1INTR_CLR: s->cpu1intr &= ~bits; break;
    case CPU0INTR_STAT:
    case CPU1INTR_STAT:
        log_guest_error("SSE MHU: write to read-only register at offset 0x%x\n", unsigned(offset));
        break;
    default:
        if (CoreSightIds::holds_through_last(offset)) {
            log_guest_error("SSE MHU: write to read-only register at offset 0x%x\n", unsigned(offset));
            break;
        }
        log_guest_error("SSE MHU write: bad offset 0x%x\n", unsigned(offset));
        break;
    }
    // Runs after refused writes too; the words are then unchanged, and the lines are given the
    // same levels again.
    mhu_update(s);
}

constexpr MemoryRegionOps mhu_ops{
    .read = hook<mhu_read>,
    .write = hook<mhu_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void mhu_reset(ARMSSEMHU* s) {
    s->cpu0intr = 0;
    s->cpu1intr = 0;
}

void mhu_init(ARMSSEMHU* s) {
    memory_region_init_with_ops(&s->iomem, s, &mhu_ops, s, "armsse-mhu", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // The order of these two calls numbers the outputs, CPU 0 first and CPU 1 second; swapping
    // them would cross the doorbells for a board that connects them by number.
    sysbus_init_irq(s, &s->cpu0irq);
    sysbus_init_irq(s, &s->cpu1irq);
}

constexpr VMStateField mhu_fields[] = {VMSTATE(ARMSSEMHU, cpu0intr), VMSTATE(ARMSSEMHU, cpu1intr)};
constexpr VMStateDescription mhu_vmstate{
    .name = "armsse-mhu",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mhu_fields,
};

void mhu_class_init(DeviceClass* dc) {
    dc->reset = hook<mhu_reset>;
    dc->vmsd = &mhu_vmstate;
}

const TypeRegistration<ARMSSEMHU> mhu_type{{
    .name = TYPE_ARMSSE_MHU,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mhu_init>,
    .class_init = hook<mhu_class_init>,
}};

}  // namespace
}  // namespace zova
