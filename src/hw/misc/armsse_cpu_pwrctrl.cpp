// The CPU power control block of the SSE-300, one per CPU: its configuration is kept and has no effect.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/id_registers.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(armsse_cpu_pwrctrl_read, "SSE-300 CPU_PWRCTRL read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(armsse_cpu_pwrctrl_write, "SSE-300 CPU_PWRCTRL write: offset 0x%lx data 0x%lx size %u");

constexpr char TYPE_ARMSSE_CPU_PWRCTRL[] = "armsse-cpu-pwrctrl";

// A guest access goes from the memory region through the read or write hook to one stored word,
// which is also what reset clears and what the saved state carries.
struct ARMSSECPUPwrCtrl : SysBusDevice {
    MemoryRegion iomem;
    uint32_t cpupwrcfg = 0;
};

[[maybe_unused]] constexpr ObjectCast<ARMSSECPUPwrCtrl> ARMSSE_CPU_PWRCTRL{TYPE_ARMSSE_CPU_PWRCTRL};

constexpr hwaddr CPUPWRCFG = 0x0;
constexpr CoreSightIds pwrctrl_ids = sse_block_ids(0x5a);

// A bad offset is logged and reads as 0, because r keeps its initial value. The trace comes last
// so that it can report the value returned.
uint64_t pwrctrl_read(ARMSSECPUPwrCtrl* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    if (offset == CPUPWRCFG) {
        r = s->cpupwrcfg;
    } else if (CoreSightIds::holds_through_last(offset)) {
        r = pwrctrl_ids.read(offset);
    } else {
        log_guest_error("SSE CPU_PWRCTRL read: bad offset %x\n", unsigned(offset));
    }
    trace_armsse_cpu_pwrctrl_read(uint64_t(offset), r, size);
    return r;
}

// Only offset 0x0 takes a value. The identification registers can be read, but a write to one ends
// in the bad-offset message and changes nothing.
void pwrctrl_write(ARMSSECPUPwrCtrl* s, hwaddr offset, uint64_t value, unsigned size) {
    trace_armsse_cpu_pwrctrl_write(uint64_t(offset), value, size);
    if (offset == CPUPWRCFG) {
        log_unimp("SSE CPU_PWRCTRL: CPUPWRCFG unimplemented\n");
        // Stored even though the log calls it unimplemented, so the guest reads back what it
        // wrote: 0x3 written here reads as 0x3 until reset.
        s->cpupwrcfg = uint32_t(value);
        return;
    }
    log_guest_error("SSE CPU_PWRCTRL write: bad offset 0x%x\n", unsigned(offset));
}

// Accesses are four bytes wide, so the handlers compare offsets with whole registers and need no
// shifting or masking.
constexpr MemoryRegionOps pwrctrl_ops{
    .read = hook<pwrctrl_read>,
    .write = hook<pwrctrl_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void pwrctrl_reset(ARMSSECPUPwrCtrl* s) { s->cpupwrcfg = 0; }

void pwrctrl_init(ARMSSECPUPwrCtrl* s) {
    memory_region_init_with_ops(&s->iomem, s, &pwrctrl_ops, s, "armsse-cpu-pwrctrl", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// Another register that the guest can change would have to be listed here and cleared in
// pwrctrl_reset as well.
constexpr VMStateField pwrctrl_fields[] = {VMSTATE(ARMSSECPUPwrCtrl, cpupwrcfg)};
constexpr VMStateDescription pwrctrl_vmstate{
    .name = "armsse-cpu-pwrctrl",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pwrctrl_fields,
};

void pwrctrl_class_init(DeviceClass* dc) {
    dc->reset = hook<pwrctrl_reset>;
    dc->vmsd = &pwrctrl_vmstate;
}

const TypeRegistration<ARMSSECPUPwrCtrl> pwrctrl_type{{
    .name = TYPE_ARMSSE_CPU_PWRCTRL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pwrctrl_init>,
    .class_init = hook<pwrctrl_class_init>,
}};

}  // namespace
}  // namespace zova
