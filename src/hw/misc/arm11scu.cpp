// The snoop control unit of the ARM11 MPCore: the CPU count and a control bit. No snooping is modelled.

#include "base/util/log.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest accesses go through two switch statements over four word registers, and the only state a
// guest can change is one control bit. The configuration word is computed on each read from
// num_cpu, which is fixed by a property.
constexpr char TYPE_ARM11_SCU[] = "arm11-scu";

enum Reg : hwaddr { CONTROL = 0x00, CONFIG = 0x04, STATUS = 0x08, INVALIDATE = 0x0c };

struct ARM11SCUState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t control = 0;
    uint32_t num_cpu = 1;
};

[[maybe_unused]] constexpr ObjectCast<ARM11SCUState> ARM11_SCU{TYPE_ARM11_SCU};

uint64_t mpcore_scu_read(ARM11SCUState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case CONTROL: return s->control;
    // The low bits hold the CPU count minus one, and from bit 4 up there is one set bit per CPU.
    // Four CPUs give 3 | 0xf0 = 0xf3, and one gives 0x10. The shift needs a count below 32.
    case CONFIG: return (s->num_cpu - 1) | (((1u << s->num_cpu) - 1) << 4);
    case STATUS:
    case INVALIDATE: return 0;
    default: log_guest_error("mpcore_priv_read: Bad offset %x\n", unsigned(offset)); return 0;
    }
}

void mpcore_scu_write(ARM11SCUState* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    case CONTROL: s->control = uint32_t(value) & 1; break;
    // Accepted without a log entry, because there are no tags to invalidate. Stores to CONFIG or
    // STATUS have no case and are logged as guest errors.
    case INVALIDATE: break;
    default: log_guest_error("mpcore_scu_write: Bad offset %x\n", unsigned(offset)); break;
    }
}

constexpr MemoryRegionOps mpcore_scu_ops{
    .read = hook<mpcore_scu_read>,
    .write = hook<mpcore_scu_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void arm11_scu_realize(ARM11SCUState* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &mpcore_scu_ops, s, "mpcore-scu", 0x100);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr Property arm11_scu_properties[] = {PROPERTY(ARM11SCUState, num_cpu, "num-cpu", 1)};

void arm11_scu_class_init(DeviceClass* dc) {
    dc->realize = hook<arm11_scu_realize>;
    device_class_set_props(dc, arm11_scu_properties);
}

const TypeRegistration<ARM11SCUState> arm11_scu_type{{
    .name = TYPE_ARM11_SCU,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<arm11_scu_class_init>,
}};

}  // namespace
}  // namespace zova
