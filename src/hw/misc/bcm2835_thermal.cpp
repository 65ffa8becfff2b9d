// The BCM2835 temperature sensor, which always reads 25 degrees Celsius.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Answers guest accesses to a two-word register block. The control word is plain storage: it
// returns what was last written and has no influence on the reading. The status word is built from
// constants on each read, so the control word is the only state that reset clears and migration
// carries.
constexpr char TYPE_BCM2835_THERMAL[] = "bcm2835-thermal";

enum Reg : hwaddr { CTL = 0x0, STAT = 0x4 };

constexpr uint32_t STAT_VALID = 1u << 10;
// The sensor reads (412 - T) / 0.538 for T degrees; 25 degrees give 719.
constexpr int THERMAL_OFFSET_C = 412;
constexpr double THERMAL_COEFF = -0.538;
// For 25 degrees, (25 - 412) / -0.538 is about 719.3, which the cast cuts to 719 (0x2cf). With
// STAT_VALID added, the guest reads 0x6cf.
constexpr uint32_t STAT_DATA = uint32_t((25 - THERMAL_OFFSET_C) / THERMAL_COEFF) & 0x3ff;

struct Bcm2835ThermalState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t ctl = 0;
};

uint64_t bcm2835_thermal_read(Bcm2835ThermalState* s, hwaddr offset, unsigned) {
    // The region is two aligned words, so nothing else can be reached.
    return offset == CTL ? s->ctl : STAT_VALID | STAT_DATA;
}

// Status has no storage behind it, so a write there is logged and dropped.
void bcm2835_thermal_write(Bcm2835ThermalState* s, hwaddr offset, uint64_t value, unsigned) {
    if (offset == CTL) {
        s->ctl = uint32_t(value);
        return;
    }
    log_guest_error("bcm2835_thermal_write: write 0x%lx to 0x%lx\n", value, uint64_t(offset));
}

constexpr MemoryRegionOps bcm2835_thermal_ops{
    .read = hook<bcm2835_thermal_read>,
    .write = hook<bcm2835_thermal_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void bcm2835_thermal_realize(Bcm2835ThermalState* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_thermal_ops, s, TYPE_BCM2835_THERMAL, 8);
    sysbus_init_mmio(s, &s->iomem);
}

void bcm2835_thermal_reset(Bcm2835ThermalState* s) { s->ctl = 0; }

constexpr VMStateField bcm2835_thermal_fields[] = {VMSTATE(Bcm2835ThermalState, ctl)};
// This name is spelled with an underscore, unlike the type name, so putting TYPE_BCM2835_THERMAL
// here would change the name the saved state goes under.
constexpr VMStateDescription bcm2835_thermal_vmstate{
    .name = "bcm2835_thermal",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bcm2835_thermal_fields,
};

void bcm2835_thermal_class_init(DeviceClass* dc) {
    dc->realize = hook<bcm2835_thermal_realize>;
    dc->reset = hook<bcm2835_thermal_reset>;
    dc->vmsd = &bcm2835_thermal_vmstate;
}

const TypeRegistration<Bcm2835ThermalState> bcm2835_thermal_type{{
    .name = TYPE_BCM2835_THERMAL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<bcm2835_thermal_class_init>,
}};

}  // namespace
}  // namespace zova
