// The DIGIC timer: a 16-bit down-counter at 1 MHz that guest code polls. It has no interrupt, and its expiry
// does nothing but reload the counter.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Runs a free-standing ptimer at a fixed rate and exposes it through three registers: one starts
// or resets it, one sets the reload value, and one reads the count. The ptimer is created with the
// device object, so reset and register accesses can rely on it.
constexpr const char* TYPE_DIGIC_TIMER = "digic-timer";

enum Reg : hwaddr { CONTROL = 0x00, RELVALUE = 0x08, VALUE = 0x0c };

constexpr uint32_t CONTROL_ENABLE = 1u << 0;
// Acts as a command: a write with this bit runs the reset and stores nothing of the value.
constexpr uint32_t CONTROL_RESET = 1u << 31;

struct DigicTimer : SysBusDevice {
    MemoryRegion iomem;
    PTimerPtr ptimer;
    uint32_t control = 0;
    uint32_t relvalue = 0;
};

// Shared by the device reset and a CONTROL write with the reset bit.
void digic_timer_reset(DigicTimer* s) {
    ptimer_transaction_begin(s->ptimer.get());
    ptimer_stop(s->ptimer.get());
    ptimer_transaction_commit(s->ptimer.get());
    s->control = 0;
    s->relvalue = 0;
}

uint64_t digic_timer_read(DigicTimer* s, hwaddr offset, unsigned) {
    switch (offset) {
    case CONTROL: return s->control;
    case RELVALUE: return s->relvalue;
    // Masked to the counter's 16 bits.
    case VALUE: return ptimer_get_count(s->ptimer.get()) & 0xffff;
    default: log_unimp("digic-timer: read access to unknown register 0x%016lx\n", uint64_t(offset)); return 0;
    }
}

void digic_timer_write(DigicTimer* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    PTimer* t = s->ptimer.get();
    switch (offset) {
    case CONTROL:
        if (value & CONTROL_RESET) {
            digic_timer_reset(s);
            break;
        }
        if (value & CONTROL_ENABLE) {
            ptimer_transaction_begin(t);
            // Periodic run: at the limit's end the ptimer reloads itself, which is why the
            // callback can be empty.
            ptimer_run(t, false);
            ptimer_transaction_commit(t);
        }
        s->control = value;
        break;
    case RELVALUE:
        s->relvalue = value & 0xffff;
        ptimer_transaction_begin(t);
        // The count restarts from the new value as well. At 1 MHz a RELVALUE of 1000 gives a
        // period of about 1 ms.
        ptimer_set_limit(t, s->relvalue, true);
        ptimer_transaction_commit(t);
        break;
    // The count is read-only; writes are ignored without a log message.
    case VALUE: break;
    default: log_unimp("digic-timer: write access to unknown register 0x%016lx\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps digic_timer_ops{
    .read = hook<digic_timer_read>,
    .write = hook<digic_timer_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void digic_timer_init(DigicTimer* s) {
    s->ptimer.reset(ptimer_init([] {}, 0));
    ptimer_transaction_begin(s->ptimer.get());
    // The rate is set once here and digic_timer_reset leaves it alone.
    ptimer_set_freq(s->ptimer.get(), 1'000'000);
    ptimer_transaction_commit(s->ptimer.get());
    memory_region_init_with_ops(&s->iomem, s, &digic_timer_ops, s, TYPE_DIGIC_TIMER, 0x100);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField digic_timer_fields[] = {
    VMSTATE(DigicTimer, ptimer),
    VMSTATE(DigicTimer, control),
    VMSTATE(DigicTimer, relvalue),
};
// The stream name has a dot where the type name has a hyphen; changing either spelling breaks
// loading of saved states.
constexpr VMStateDescription digic_timer_vmstate{
    .name = "digic.timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = digic_timer_fields,
};

void digic_timer_class_init(DeviceClass* dc) {
    dc->reset = hook<digic_timer_reset>;
    dc->vmsd = &digic_timer_vmstate;
}

const TypeRegistration<DigicTimer> digic_timer_type{{
    .name = TYPE_DIGIC_TIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<digic_timer_init>,
    .class_init = hook<digic_timer_class_init>,
}};

}  // namespace
}  // namespace zova
