// The snoop control unit of the Cortex-A9 MPCore: it reports how many CPUs the cluster has, and stores its
// control and power status. No snooping is modelled.

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models a small register bank whose only live state is two words, control and status. Realize
// checks the CPU count set as a property, and then creates and exposes the register window. From
// then on guest accesses go through the read and write handlers, which switch on the byte offset.
// The configuration word is computed on each read from the CPU count, so it is not stored.
constexpr char TYPE_A9_SCU[] = "a9-scu";
constexpr uint32_t A9_SCU_MAX_CPUS = 4;

enum Reg : hwaddr {
    CONTROL = 0x00,
    CONFIG = 0x04,
    POWER_STATUS = 0x08,
    INVALIDATE = 0x0c,
    FILTER_START = 0x40,
    FILTER_END = 0x44
};

struct A9SCUState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t control = 0;
    uint32_t status = 0;
    uint32_t num_cpu = 1;
};

[[maybe_unused]] constexpr ObjectCast<A9SCUState> A9_SCU{TYPE_A9_SCU};

// Bits 0-1 hold the CPU count minus one, and bits 4-7 hold one bit per CPU. Two CPUs give 1 | (0x3
// << 4) = 0x31, and four give 0xf3. It relies on num_cpu being 1 to 4: with 0 the subtraction
// would wrap.
uint32_t scu_config(uint32_t num_cpu) { return (num_cpu - 1) | (((1u << num_cpu) - 1) << 4); }

uint64_t a9_scu_read(A9SCUState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case CONTROL: return s->control;
    case CONFIG: return scu_config(s->num_cpu);
    case POWER_STATUS: return s->status;
    case INVALIDATE:
    case FILTER_START:
    case FILTER_END: return 0;
    default: log_unimp("a9_scu_read: Unsupported offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void a9_scu_write(A9SCUState* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    // Only bit 0 is kept, so writing 0x3 reads back as 0x1.
    case CONTROL: s->control = uint32_t(value) & 1; break;
    // Writes to these registers are dropped without a log entry.
    case CONFIG:
    case INVALIDATE:
    case FILTER_START:
    case FILTER_END: break;
    case POWER_STATUS:
    case POWER_STATUS + 1:
    case POWER_STATUS + 2:
    case POWER_STATUS + 3:
        // A byte of the power status is taken as written, not moved to its lane.
        s->status = uint32_t(value);
        break;
    default: log_unimp("a9_scu_write: Unsupported offset 0x%lx value 0x%lx\n", uint64_t(offset), value); break;
    }
}

constexpr MemoryRegionOps a9_scu_ops{
    .read = hook<a9_scu_read>,
    .write = hook<a9_scu_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void a9_scu_reset(A9SCUState* s) { s->control = 0; }

void a9_scu_realize(A9SCUState* s, Error** errp) {
    // The window is created only after this check, so scu_config() never serves a guest with a
    // count outside its range.
    if (s->num_cpu < 1 || s->num_cpu > A9_SCU_MAX_CPUS) {
        error_set_msg(errp, "Illegal CPU count: %u", s->num_cpu);
        return;
    }
    memory_region_init_with_ops(&s->iomem, s, &a9_scu_ops, s, "a9-scu", 0x100);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr Property a9_scu_properties[] = {PROPERTY(A9SCUState, num_cpu, "num-cpu", 1)};

// The CPU count is not in the saved state, so both ends of a migration must be configured with the
// same num-cpu.
constexpr VMStateField a9_scu_fields[] = {VMSTATE(A9SCUState, control), VMSTATE(A9SCUState, status)};
constexpr VMStateDescription a9_scu_vmstate{
    .name = "a9-scu",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = a9_scu_fields,
};

void a9_scu_class_init(DeviceClass* dc) {
    dc->realize = hook<a9_scu_realize>;
    dc->reset = hook<a9_scu_reset>;
    dc->vmsd = &a9_scu_vmstate;
    device_class_set_props(dc, a9_scu_properties);
}

const TypeRegistration<A9SCUState> a9_scu_type{{
    .name = TYPE_A9_SCU,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<a9_scu_class_init>,
}};

}  // namespace
}  // namespace zova
