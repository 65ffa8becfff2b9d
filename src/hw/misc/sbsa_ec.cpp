// The embedded controller of the SBSA reference board: one write-only register through which the Secure
// firmware powers the machine off or restarts it. It keeps no state.

#include "base/util/log.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"

namespace zova {
namespace {

constexpr char TYPE_SBSA_EC[] = "sbsa-ec";

enum Reg : hwaddr { POWER_CONTROL = 0x0 };

enum PowerCommand : uint32_t { POWER_SHUTDOWN = 1, POWER_REBOOT = 2 };

struct SBSAECState : SysBusDevice {
    MemoryRegion iomem;
};

uint64_t sbsa_ec_read(SBSAECState*, hwaddr, unsigned) {
    log_guest_error("sbsa-ec: no readable registers");
    return 0;
}

void sbsa_ec_write(SBSAECState*, hwaddr offset, uint64_t value, unsigned) {
    if (offset != POWER_CONTROL) {
        log_guest_error("sbsa-ec: unknown EC register");
        return;
    }
    switch (uint32_t(value)) {
    case POWER_SHUTDOWN: zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN); break;
    case POWER_REBOOT: zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET); break;
    default: log_guest_error("sbsa-ec: unknown power command"); break;
    }
}

constexpr MemoryRegionOps sbsa_ec_ops{
    .read = hook<sbsa_ec_read>,
    .write = hook<sbsa_ec_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void sbsa_ec_init(SBSAECState* s) {
    memory_region_init_with_ops(&s->iomem, s, &sbsa_ec_ops, s, TYPE_SBSA_EC, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

void sbsa_ec_class_init(DeviceClass* dc) {
    // Only the board makes it.
    dc->user_creatable = false;
}

const TypeRegistration<SBSAECState> sbsa_ec_type{{
    .name = TYPE_SBSA_EC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<sbsa_ec_init>,
    .class_init = hook<sbsa_ec_class_init>,
}};

}  // namespace
}  // namespace zova
