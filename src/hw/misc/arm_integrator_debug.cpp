// The debug register block of the Integrator/CP (the LEDs and switches): it stores nothing and only logs what
// the guest does with it.

#include "base/util/log.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Each guest access ends in a log entry: offsets in the expected range are reported as
// unimplemented, the rest as guest errors. Loads return zero in both cases and stores are dropped,
// so the handlers need no device state.
constexpr char TYPE_INTEGRATOR_DEBUG[] = "integrator_debug";

// With no register fields there is nothing to reset or to save, which is why the type registers no
// class_init.
struct IntegratorDebugState : SysBusDevice {
    MemoryRegion iomem;
};

[[maybe_unused]] constexpr ObjectCast<IntegratorDebugState> INTEGRATOR_DEBUG{TYPE_INTEGRATOR_DEBUG};

uint64_t intdbg_control_read(IntegratorDebugState*, hwaddr offset, unsigned size) {
    if (offset <= 0xb) {
        log_unimp("intdbg_control_read: returning zero from %lx:%u\n", uint64_t(offset), size);
    } else {
        log_guest_error("intdbg_control_read: Bad offset %lx", uint64_t(offset));
    }
    return 0;
}

void intdbg_control_write(IntegratorDebugState*, hwaddr offset, uint64_t value, unsigned size) {
    // The range only selects the kind of log entry; the value is lost either way.
    if (offset >= 0x4 && offset <= 0xf) {
        log_unimp("intdbg_control_write: ignoring write of %lu to %lx:%u\n", value, uint64_t(offset), size);
    } else {
        log_guest_error("intdbg_control_write: write of %lu to bad offset %lx\n", value, uint64_t(offset));
    }
}

constexpr MemoryRegionOps intdbg_control_ops{
    .read = hook<intdbg_control_read>,
    .write = hook<intdbg_control_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void intdbg_control_init(IntegratorDebugState* s) {
    // The region spans 16 MiB while the expected offsets all lie below 0x10, so nearly the whole
    // window leads to the bad-offset branches.
    memory_region_init_with_ops(&s->iomem, s, &intdbg_control_ops, s, "dbg-leds", 0x1000000);
    sysbus_init_mmio(s, &s->iomem);
}

const TypeRegistration<IntegratorDebugState> intdbg_type{{
    .name = TYPE_INTEGRATOR_DEBUG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<intdbg_control_init>,
}};

}  // namespace
}  // namespace zova
