// The BCM2835 power-management block: reset control and status, and a watchdog register that is only stored.
// A reset-control write with the reset bit set resets the machine, or powers it off when the reset status
// holds the firmware's halt pattern.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"

namespace zova {
namespace {

// Guest accesses reach three stored registers through the region handlers, and every write must
// carry a password in its top byte before it has any effect. The order of guest writes matters:
// the status register is consulted at the moment the reset bit is written, so a halt pattern has
// to be stored there beforehand. Reset puts back fixed starting values, and the saved state
// carries all three registers.
constexpr char TYPE_BCM2835_POWERMGT[] = "bcm2835-powermgt";

enum Reg : hwaddr { PM_RSTC = 0x1c, PM_RSTS = 0x20, PM_WDOG = 0x24 };

constexpr uint32_t PM_PASSWORD = 0x5a000000;
constexpr uint32_t PM_PASSWORD_MASK = 0xff000000;
constexpr uint32_t PM_RSTC_RESET = 0x00000020;
// Only the low 12 bits take part in the halt test, so a status of 0x1555 counts as halt just as
// 0x555 does.
constexpr uint32_t PM_RSTS_PARTITION_MASK = 0xfff;
constexpr uint32_t PM_RSTS_HALT = 0x555;  // the partition the firmware boots from, all odd bits: halt

struct BCM2835PowerMgtState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t rstc = 0;
    uint32_t rsts = 0;
    uint32_t wdog = 0;
};

// Values come back without the password, since writes strip it. A guest that modifies what it read
// must put the password in again before writing it back.
uint64_t bcm2835_powermgt_read(BCM2835PowerMgtState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case PM_RSTC: return s->rstc;
    case PM_RSTS: return s->rsts;
    case PM_WDOG: return s->wdog;
    default: log_unimp("bcm2835_powermgt_read: Unknown offset 0x%08lx\n", uint64_t(offset)); return 0;
    }
}

void bcm2835_powermgt_write(BCM2835PowerMgtState* s, hwaddr offset, uint64_t value64, unsigned) {
    uint32_t value = uint32_t(value64);
    // This comes before the offset is looked at, so a word with the wrong top byte changes no
    // register and requests nothing, whatever its target.
    if ((value & PM_PASSWORD_MASK) != PM_PASSWORD) {
        log_guest_error("bcm2835_powermgt_write: Bad password 0x%lx at offset 0x%08lx\n", value64, uint64_t(offset));
        return;
    }
    // The stored registers hold just the low 24 bits: 0x5a000020 becomes 0x20.
    value &= ~PM_PASSWORD_MASK;
    switch (offset) {
    case PM_RSTC:
        s->rstc = value;
        if (value & PM_RSTC_RESET) {
            // Writing 0x5a000555 to PM_RSTS and then 0x5a000020 to PM_RSTC ends here with a
            // shutdown request. With the status left at its reset value 0x1000, the low 12 bits
            // are 0 and the same PM_RSTC write requests a reset.
            if ((s->rsts & PM_RSTS_PARTITION_MASK) == PM_RSTS_HALT) {
                zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
            } else {
                zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
            }
        }
        break;
    case PM_RSTS:
        log_unimp("bcm2835_powermgt_write: RSTS\n");
        s->rsts = value;
        break;
    case PM_WDOG:
        log_unimp("bcm2835_powermgt_write: WDOG\n");
        s->wdog = value;
        break;
    default: log_unimp("bcm2835_powermgt_write: Unknown offset 0x%08lx\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps bcm2835_powermgt_ops{
    .read = hook<bcm2835_powermgt_read>,
    .write = hook<bcm2835_powermgt_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void bcm2835_powermgt_init(BCM2835PowerMgtState* s) {
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_powermgt_ops, s, TYPE_BCM2835_POWERMGT, 0x200);
    sysbus_init_mmio(s, &s->iomem);
}

// The status set here does not match the halt pattern, so a halt request stored earlier does not
// outlive a reset. The reset-control value has the reset bit clear.
void bcm2835_powermgt_reset(BCM2835PowerMgtState* s) {
    // The values the firmware leaves.
    s->rstc = 0x00000102;
    s->rsts = 0x00001000;
    s->wdog = 0;
}

constexpr VMStateField bcm2835_powermgt_fields[] = {
    VMSTATE(BCM2835PowerMgtState, rstc),
    VMSTATE(BCM2835PowerMgtState, rsts),
    VMSTATE(BCM2835PowerMgtState, wdog),
};
constexpr VMStateDescription bcm2835_powermgt_vmstate{
    .name = TYPE_BCM2835_POWERMGT,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bcm2835_powermgt_fields,
};

void bcm2835_powermgt_class_init(DeviceClass* dc) {
    dc->reset = hook<bcm2835_powermgt_reset>;
    dc->vmsd = &bcm2835_powermgt_vmstate;
}

const TypeRegistration<BCM2835PowerMgtState> bcm2835_powermgt_type{{
    .name = TYPE_BCM2835_POWERMGT,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_powermgt_init>,
    .class_init = hook<bcm2835_powermgt_class_init>,
}};

}  // namespace
}  // namespace zova
