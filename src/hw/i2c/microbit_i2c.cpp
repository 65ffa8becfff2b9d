// microbit.i2c: a stand-in for the nRF51 two-wire interface of the micro:bit. It has no bus; it answers the
// accesses with which the board's firmware probes its on-board sensor, so that the probe succeeds.

#include <cerrno>
#include <cinttypes>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Backs a 4 KiB register window with a plain array and overrides reads of four offsets. Three
// event registers read as 1, so software waiting for them goes on at once, and the receive
// register steps through a fixed answer sequence. Reset zeroes the array and rewinds the sequence.
inline constexpr char TYPE_MICROBIT_I2C[] = "microbit.i2c";

// One 32-bit word for each four bytes of the window, 1024 in all. Accesses are carried out four
// bytes wide, so the highest offset, 0xffc, gives index 1023.
constexpr hwaddr MICROBIT_I2C_NREGS = 0x1000 / 4;

enum : hwaddr {
    NRF51_TWI_EVENT_STOPPED = 0x104,
    NRF51_TWI_EVENT_RXDREADY = 0x108,
    NRF51_TWI_EVENT_TXDSENT = 0x11c,
    NRF51_TWI_REG_RXD = 0x518,
};

// What the sensor answers to the probe: its identity twice, then its status.
constexpr uint32_t twi_read_sequence[] = {0x5a, 0x5a, 0x40};

struct MicrobitI2CState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t regs[MICROBIT_I2C_NREGS] = {};
    uint32_t read_idx = 0;
};

[[maybe_unused]] constexpr ObjectCast<MicrobitI2CState> MICROBIT_I2C{TYPE_MICROBIT_I2C};

uint64_t microbit_i2c_read(MicrobitI2CState* s, hwaddr addr, unsigned size) {
    uint64_t data = 0;
    switch (addr) {
    case NRF51_TWI_EVENT_STOPPED:
    case NRF51_TWI_EVENT_RXDREADY:
    case NRF51_TWI_EVENT_TXDSENT: data = 1; break;
    case NRF51_TWI_REG_RXD:
        data = twi_read_sequence[s->read_idx];
        // Stops at the last index, 2, so reads after the third go on returning 0x40. The bound has
        // to follow the length of twi_read_sequence.
        if (s->read_idx < 2) {
            s->read_idx++;
        }
        break;
    default: data = s->regs[addr / 4]; break;
    }
    log_unimp("microbit_i2c_read: 0x%" PRIx64 " [%u] = %" PRIx64 "\n", uint64_t(addr), size, data);
    return data;
}

void microbit_i2c_write(MicrobitI2CState* s, hwaddr addr, uint64_t data, unsigned size) {
    log_unimp("microbit_i2c_write: 0x%" PRIx64 " <- 0x%" PRIx64 " [%u]\n", uint64_t(addr), data, size);
    // Writes to the event and receive offsets are stored too, but reads of those offsets never
    // show them.
    s->regs[addr / 4] = uint32_t(data);
}

constexpr MemoryRegionOps microbit_i2c_ops{
    .read = hook<microbit_i2c_read>,
    .write = hook<microbit_i2c_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The sequence position indexes the answers.
int microbit_i2c_post_load(MicrobitI2CState* s, int) { return s->read_idx < 3 ? 0 : -EINVAL; }

constexpr VMStateField microbit_i2c_fields[] = {
    VMSTATE(MicrobitI2CState, regs),
    VMSTATE(MicrobitI2CState, read_idx),
};

constexpr VMStateDescription microbit_i2c_vmstate{
    .name = TYPE_MICROBIT_I2C,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<microbit_i2c_post_load>,
    .fields = microbit_i2c_fields,
};

void microbit_i2c_reset(MicrobitI2CState* s) {
    for (uint32_t& r : s->regs) {
        r = 0;
    }
    // Without the rewind, a probe after a reset would see only the final status and not the
    // identity.
    s->read_idx = 0;
}

void microbit_i2c_init(MicrobitI2CState* s) {
    // The size must match MICROBIT_I2C_NREGS, because the handlers index regs with addr / 4 and
    // make no bounds check.
    memory_region_init_with_ops(&s->iomem, s, &microbit_i2c_ops, s, "microbit.twi", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

void microbit_i2c_class_init(DeviceClass* dc) {
    dc->vmsd = &microbit_i2c_vmstate;
    dc->reset = hook<microbit_i2c_reset>;
    dc->desc = "Microbit I2C controller";
}

const TypeRegistration<MicrobitI2CState> microbit_i2c_type{{
    .name = TYPE_MICROBIT_I2C,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<microbit_i2c_init>,
    .class_init = hook<microbit_i2c_class_init>,
}};

}  // namespace
}  // namespace zova
