// The I3C block of the AST2600: a global register bank and six controller devices with their own banks. Only
// the registers are there, with the hardware's reset values and read-only words; the I2C and slave modes that
// are not provided are refused, and no transfer takes place.

#include <array>
#include <string>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/aspeed_i3c.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_ASPEED_I3C[] = "aspeed.i3c";
constexpr char TYPE_ASPEED_I3C_DEVICE[] = "aspeed.i3c.device";

constexpr int ASPEED_I3C_NR_REGS = 0x70 >> 2;
constexpr int ASPEED_I3C_DEVICE_NR_REGS = 0x300 >> 2;
constexpr int ASPEED_I3C_NR_DEVICES = 6;

ZOVA_TRACE_EVENT(aspeed_i3c_read, "I3C read: offset 0x%lx data 0x%lx");
ZOVA_TRACE_EVENT(aspeed_i3c_write, "I3C write: offset 0x%lx data 0x%lx");
ZOVA_TRACE_EVENT(aspeed_i3c_device_read, "I3C Dev[%u] read: offset 0x%lx data 0x%lx");
ZOVA_TRACE_EVENT(aspeed_i3c_device_write, "I3C Dev[%u] write: offset 0x%lx data 0x%lx");

// Per-device configuration words of the global bank.
constexpr uint32_t I3C_DEVICE_I2C_MODE = 1u << 0;
constexpr uint32_t I3C_DEVICE_SLAVE_MODE = 1u << 15;

// Device registers.
constexpr hwaddr COMMAND_QUEUE_PORT = 0x0c;
constexpr hwaddr RX_TX_DATA_PORT = 0x14;
constexpr hwaddr RESET_CTRL = 0x34;

struct AspeedI3cDevice : SysBusDevice {
    MemoryRegion mr;
    IRQ* irq = nullptr;
    uint8_t id = 0;
    uint32_t regs[ASPEED_I3C_DEVICE_NR_REGS] = {};
};

struct AspeedI3c : SysBusDevice {
    MemoryRegion iomem;
    MemoryRegion iomem_container;
    uint32_t regs[ASPEED_I3C_NR_REGS] = {};
    std::array<AspeedI3cDevice, ASPEED_I3C_NR_DEVICES> devices;
};

[[maybe_unused]] constexpr ObjectCast<AspeedI3c> ASPEED_I3C{TYPE_ASPEED_I3C};

constexpr ObjectCast<AspeedI3cDevice> ASPEED_I3C_DEVICE{TYPE_ASPEED_I3C_DEVICE};

constexpr auto make_device_resets() {
    std::array<uint32_t, ASPEED_I3C_DEVICE_NR_REGS> r{};
    r[0x008 / 4] = 0x000e00bf;
    r[0x01c / 4] = 0x01000101;
    r[0x05c / 4] = 0x00080280;
    r[0x060 / 4] = 0x00020200;
    r[0x07c / 4] = 0x00ff00ff;
    r[0x0e0 / 4] = 0x3130302a;
    r[0x0e4 / 4] = 0x6c633033;
    r[0x1b0 / 4] = 0x000000b0;
    return r;
}
constexpr auto ast2600_i3c_device_resets = make_device_resets();

bool aspeed_i3c_device_read_only(hwaddr offset) {
    switch (offset) {
    case 0x008:
    case 0x010:
    case 0x018:
    case 0x04c:
    case 0x054:
    case 0x058:
    case 0x05c:
    case 0x06c:
    case 0x078:
    case 0x07c:
    case 0x080:
    case 0x0e0:
    case 0x0e4:
    case 0x0e8: return true;
    default: return false;
    }
}

uint64_t aspeed_i3c_device_read(AspeedI3cDevice* s, hwaddr offset, unsigned) {
    const uint64_t value = offset == COMMAND_QUEUE_PORT ? 0 : s->regs[offset / 4];
    trace_aspeed_i3c_device_read(s->id, uint64_t(offset), value);
    return value;
}

void aspeed_i3c_device_write(AspeedI3cDevice* s, hwaddr offset, uint64_t value, unsigned) {
    trace_aspeed_i3c_device_write(s->id, uint64_t(offset), value);
    if (aspeed_i3c_device_read_only(offset & ~hwaddr(3))) {
        log_guest_error("aspeed_i3c_device_write: write to readonly register[0x%02lx] = 0x%08lx\n", uint64_t(offset),
                        value);
        return;
    }
    switch (offset) {
    case RX_TX_DATA_PORT:
    case RESET_CTRL: break;
    default: s->regs[offset / 4] = uint32_t(value); break;
    }
}

constexpr MemoryRegionOps aspeed_i3c_device_ops{
    .read = hook<aspeed_i3c_device_read>,
    .write = hook<aspeed_i3c_device_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void aspeed_i3c_device_reset(AspeedI3cDevice* s) {
    std::copy(ast2600_i3c_device_resets.begin(), ast2600_i3c_device_resets.end(), s->regs);
}

void aspeed_i3c_device_realize(AspeedI3cDevice* s, Error**) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->mr, s, &aspeed_i3c_device_ops, s, string_printf("aspeed.i3c.device.%d", s->id),
                                ASPEED_I3C_DEVICE_NR_REGS << 2);
    sysbus_init_mmio(s, &s->mr);
}

constexpr Property aspeed_i3c_device_properties[] = {
    PROPERTY(AspeedI3cDevice, id, "device-id", uint8_t(0)),
};

void aspeed_i3c_device_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed I3C Device";
    dc->realize = hook<aspeed_i3c_device_realize>;
    dc->reset = hook<aspeed_i3c_device_reset>;
    device_class_set_props(dc, aspeed_i3c_device_properties);
}

const TypeRegistration<AspeedI3cDevice> aspeed_i3c_device_type{{
    .name = TYPE_ASPEED_I3C_DEVICE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_i3c_device_class_init>,
}};

uint64_t aspeed_i3c_read(AspeedI3c* s, hwaddr addr, unsigned) {
    const uint64_t val = s->regs[addr >> 2];
    trace_aspeed_i3c_read(uint64_t(addr), val);
    return val;
}

void aspeed_i3c_write(AspeedI3c* s, hwaddr addr, uint64_t data, unsigned) {
    trace_aspeed_i3c_write(uint64_t(addr), data);
    const hwaddr word = addr & ~hwaddr(3);
    // The configuration words of devices 0 to 5.
    if (word >= 0x14 && word <= 0x64 && (word & 0xf) == 0x4) {
        if (data & I3C_DEVICE_I2C_MODE) {
            log_unimp("%s: Unsupported I2C mode [0x%08lx]=%08lx\n", "aspeed_i3c_write", uint64_t(addr), data);
            return;
        }
        if (data & I3C_DEVICE_SLAVE_MODE) {
            log_unimp("%s: Unsupported slave mode [%08lx]=0x%08lx\n", "aspeed_i3c_write", uint64_t(addr), data);
            return;
        }
    }
    s->regs[addr >> 2] = uint32_t(data);
}

constexpr MemoryRegionOps aspeed_i3c_ops{
    .read = hook<aspeed_i3c_read>,
    .write = hook<aspeed_i3c_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void aspeed_i3c_reset(AspeedI3c* s) { std::fill(std::begin(s->regs), std::end(s->regs), 0u); }

void aspeed_i3c_instance_init(AspeedI3c* s) {
    for (AspeedI3cDevice& dev : s->devices) {
        object_initialize_child(s, "device[*]", &dev, TYPE_ASPEED_I3C_DEVICE);
    }
}

void aspeed_i3c_realize(AspeedI3c* s, Error** errp) {
    memory_region_init_container(&s->iomem_container, s, "aspeed.i3c.container", 0x8000);
    sysbus_init_mmio(s, &s->iomem_container);
    memory_region_init_with_ops(&s->iomem, s, &aspeed_i3c_ops, s, "aspeed.i3c.regs", ASPEED_I3C_NR_REGS << 2);
    memory_region_attach_subregion(&s->iomem_container, 0x0, &s->iomem);
    for (int i = 0; i < ASPEED_I3C_NR_DEVICES; i++) {
        AspeedI3cDevice* dev = ASPEED_I3C_DEVICE(&s->devices[size_t(i)]);
        zdev_prop_set_uint8(dev, "device-id", uint8_t(i));
        if (!sysbus_realize(dev, errp)) {
            return;
        }
        memory_region_attach_subregion(&s->iomem_container, 0x2000 + hwaddr(i) * 0x1000, &dev->mr);
    }
}

constexpr VMStateField aspeed_i3c_device_fields[] = {VMSTATE(AspeedI3cDevice, regs)};
constexpr VMStateDescription aspeed_i3c_device_vmstate{
    .name = TYPE_ASPEED_I3C,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = aspeed_i3c_device_fields,
};

constexpr VMStateField aspeed_i3c_fields[] = {
    VMSTATE(AspeedI3c, regs),
    VMSTATE_STRUCT(AspeedI3c, devices, aspeed_i3c_device_vmstate).since(1),
};
constexpr VMStateDescription aspeed_i3c_vmstate{
    .name = TYPE_ASPEED_I3C,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = aspeed_i3c_fields,
};

void aspeed_i3c_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed I3C Controller";
    dc->realize = hook<aspeed_i3c_realize>;
    dc->reset = hook<aspeed_i3c_reset>;
    dc->vmsd = &aspeed_i3c_vmstate;
}

const TypeRegistration<AspeedI3c> aspeed_i3c_type{{
    .name = TYPE_ASPEED_I3C,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<aspeed_i3c_instance_init>,
    .class_init = hook<aspeed_i3c_class_init>,
}};

}  // namespace

SysBusDevice* aspeed_i3c_device(SysBusDevice* i3c, int n) { return &static_cast<AspeedI3c*>(i3c)->devices[size_t(n)]; }

}  // namespace zova
