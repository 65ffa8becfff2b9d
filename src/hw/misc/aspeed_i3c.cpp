// The I3C block of the AST2600: a global register bank and six controller devices with their own banks. Only
// the registers are there, with the hardware's reset values and read-only words; the I2C and slave modes that
// are not provided are refused, and no transfer takes place.

#include <array>
#include <string>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/aspeed_i3c.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_ASPEED_I3C[] = "aspeed.i3c";
constexpr char TYPE_ASPEED_I3C_DEVICE[] = "aspeed.i3c.device";

// Both counts are in words: 0x70 bytes make 28 global registers, and 0x300 bytes make 192
// registers for each device.
constexpr int ASPEED_I3C_NR_REGS = 0x70 >> 2;
constexpr int ASPEED_I3C_DEVICE_NR_REGS = 0x300 >> 2;
constexpr int ASPEED_I3C_NR_DEVICES = 6;

ZOVA_TRACE_EVENT(aspeed_i3c_read, "I3C read: offset 0x%lx data 0x%lx");
ZOVA_TRACE_EVENT(aspeed_i3c_write, "I3C write: offset 0x%lx data 0x%lx");
ZOVA_TRACE_EVENT(aspeed_i3c_device_read, "I3C Dev[%u] read: offset 0x%lx data 0x%lx");
ZOVA_TRACE_EVENT(aspeed_i3c_device_write, "I3C Dev[%u] write: offset 0x%lx data 0x%lx");

// Per-device configuration words of the global bank.
constexpr BitField I3C_DEVICE_I2C_MODE{0};
// Tested after the I2C bit, so a value with both bits set, such as 0x8001, is reported as the I2C
// mode only.
constexpr BitField I3C_DEVICE_SLAVE_MODE{15};

// Device registers.
constexpr hwaddr COMMAND_QUEUE_PORT = 0x0c;
constexpr hwaddr RX_TX_DATA_PORT = 0x14;
constexpr hwaddr RESET_CTRL = 0x34;

// As the ro mask of a row, all ones protects the whole word from guest writes, so it keeps its
// reset value.
constexpr uint32_t RO = ~uint32_t{0};

// One controller device. It lives inside the AspeedI3c that owns it, and its id, given by that
// owner before realize, appears in its region name and its traces.
struct AspeedI3cDevice : SysBusDevice {
    MemoryRegion mr;
    IRQ* irq = nullptr;
    uint8_t id = 0;
    uint32_t regs[ASPEED_I3C_DEVICE_NR_REGS] = {};
};

// The container is the one region shown to the board; the global bank and the six device banks are
// placed inside it at realize.
struct AspeedI3c : SysBusDevice {
    MemoryRegion iomem;
    MemoryRegion iomem_container;
    uint32_t regs[ASPEED_I3C_NR_REGS] = {};
    std::array<AspeedI3cDevice, ASPEED_I3C_NR_DEVICES> devices;
};

[[maybe_unused]] constexpr ObjectCast<AspeedI3c> ASPEED_I3C{TYPE_ASPEED_I3C};

constexpr ObjectCast<AspeedI3cDevice> ASPEED_I3C_DEVICE{TYPE_ASPEED_I3C_DEVICE};

// Builds the reset image at compile time. Indices are byte offsets divided by 4, so 0x01c fills
// word 7, and every word not listed resets to 0. For the read-only words among them, such as 0x008
// and 0x0e0, this is the value the guest goes on reading.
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

// Every access reaches its word; only the exact offsets of the two ports are special.
uint32_t aspeed_i3c_device_command_queue(AspeedI3cDevice*, hwaddr offset, uint32_t value) {
    return offset == COMMAND_QUEUE_PORT ? 0 : value;
}

// Supplies the stored word for rows that name no field; the incoming value is ignored because such
// a row has no storage of its own to read from.
uint32_t aspeed_i3c_device_word(AspeedI3cDevice* s, hwaddr offset, uint32_t) { return s->regs[offset / 4]; }

// The data port and the reset control drop what is written to them.
template <hwaddr Port>
void aspeed_i3c_device_port_written(AspeedI3cDevice* s, hwaddr offset, uint32_t, uint32_t value) {
    // The port is a template argument so that one hook serves both rows. A write at exactly 0x14
    // is dropped in the data port's instance, while one at 0x15 is not the port itself and is
    // stored in word 5.
    if (offset != Port) {
        s->regs[offset / 4] = value;
    }
}

// First is a word index, not a byte offset: it has to equal the row's offset divided by 4, as
// 0x084 goes with word 33.
template <unsigned First>
constexpr RegisterField<AspeedI3cDevice> device_regs = register_field<&AspeedI3cDevice::regs, First>;

// The rows run in offset order without gaps, each starting where the one before it ends. The row
// at 0x084 has 23 words, 33 to 55, so the next starts at word 56, offset 0x0e0. To give a register
// inside a run its own behaviour, split the run and adjust the offsets, first words and counts on
// both sides.
constexpr RegisterRow<AspeedI3cDevice> aspeed_i3c_device_rows[] = {
    {.offset = 0x000, .name = "DEVICE", .field = device_regs<0>, .count = 2},
    {.offset = 0x008, .name = "READ_ONLY", .field = device_regs<2>, .ro = RO},
    {.offset = COMMAND_QUEUE_PORT,
     .name = "COMMAND_QUEUE_PORT",
     .field = device_regs<3>,
     .post_read = aspeed_i3c_device_command_queue},
    {.offset = 0x010, .name = "READ_ONLY", .field = device_regs<4>, .ro = RO},
    {.offset = RX_TX_DATA_PORT,
     .name = "RX_TX_DATA_PORT",
     .post_write = aspeed_i3c_device_port_written<RX_TX_DATA_PORT>,
     .post_read = aspeed_i3c_device_word},
    {.offset = 0x018, .name = "READ_ONLY", .field = device_regs<6>, .ro = RO},
    {.offset = 0x01c, .name = "DEVICE", .field = device_regs<7>, .count = 6},
    {.offset = RESET_CTRL,
     .name = "RESET_CTRL",
     .post_write = aspeed_i3c_device_port_written<RESET_CTRL>,
     .post_read = aspeed_i3c_device_word},
    {.offset = 0x038, .name = "DEVICE", .field = device_regs<14>, .count = 5},
    {.offset = 0x04c, .name = "READ_ONLY", .field = device_regs<19>, .ro = RO},
    {.offset = 0x050, .name = "DEVICE", .field = device_regs<20>},
    {.offset = 0x054, .name = "READ_ONLY", .field = device_regs<21>, .count = 3, .ro = RO},
    {.offset = 0x060, .name = "DEVICE", .field = device_regs<24>, .count = 3},
    {.offset = 0x06c, .name = "READ_ONLY", .field = device_regs<27>, .ro = RO},
    {.offset = 0x070, .name = "DEVICE", .field = device_regs<28>, .count = 2},
    {.offset = 0x078, .name = "READ_ONLY", .field = device_regs<30>, .count = 3, .ro = RO},
    {.offset = 0x084, .name = "DEVICE", .field = device_regs<33>, .count = 23},
    {.offset = 0x0e0, .name = "READ_ONLY", .field = device_regs<56>, .count = 3, .ro = RO},
    {.offset = 0x0ec, .name = "DEVICE", .field = device_regs<59>, .count = ASPEED_I3C_DEVICE_NR_REGS - 59},
};
// Stops the build if the rows do not cover the bank's 0x300 bytes, which catches a miscounted row
// when the table is edited.
static_assert(register_rows_cover(aspeed_i3c_device_rows, ASPEED_I3C_DEVICE_NR_REGS * 4));

// Replaces the register map's own wording for refused writes; the prefix tells which map reported
// it.
void aspeed_i3c_device_log_read_only(const char* prefix, hwaddr offset, uint32_t value) {
    log_guest_error("%s: write to readonly register[0x%02lx] = 0x%08lx\n", prefix, uint64_t(offset), uint64_t(value));
}

constexpr RegisterMap<AspeedI3cDevice> aspeed_i3c_device_map{
    .rows = aspeed_i3c_device_rows,
    .read_prefix = "aspeed_i3c_device_read",
    .write_prefix = "aspeed_i3c_device_write",
    .word_access = true,
    .log_read_only = aspeed_i3c_device_log_read_only,
};

// Traced here rather than through the map's trace hooks, as the global bank does, because those
// hooks receive no device and the message needs its id.
uint64_t aspeed_i3c_device_read(AspeedI3cDevice* s, hwaddr offset, unsigned size) {
    const uint64_t value = register_map_read(aspeed_i3c_device_map, s, offset, size);
    trace_aspeed_i3c_device_read(s->id, uint64_t(offset), value);
    return value;
}

void aspeed_i3c_device_write(AspeedI3cDevice* s, hwaddr offset, uint64_t value, unsigned size) {
    trace_aspeed_i3c_device_write(s->id, uint64_t(offset), value);
    register_map_write(aspeed_i3c_device_map, s, offset, uint32_t(value), size);
}

constexpr MemoryRegionOps aspeed_i3c_device_ops{
    .read = hook<aspeed_i3c_device_read>,
    .write = hook<aspeed_i3c_device_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

// Copies all 192 words, so whatever the guest stored is replaced, including in words whose reset
// value is 0.
void aspeed_i3c_device_reset(AspeedI3cDevice* s) {
    std::copy(ast2600_i3c_device_resets.begin(), ast2600_i3c_device_resets.end(), s->regs);
}

// The id must be set before this runs, since the region name is formed from it: device 3 gets
// "aspeed.i3c.device.3". The region has to exist before the owner can map it into its container.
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

// The configuration rows name no field, so this hook fetches the word: offset 0x24, device 1,
// reads word 9.
uint32_t aspeed_i3c_device_config(AspeedI3c* s, hwaddr offset, uint32_t) { return s->regs[offset >> 2]; }

// Neither the I2C nor the slave mode of a device is there: a configuration that asks for one is not stored.
void aspeed_i3c_device_config_written(AspeedI3c* s, hwaddr offset, uint32_t, uint32_t value) {
    if (I3C_DEVICE_I2C_MODE.get(value)) {
        log_unimp("aspeed_i3c_write: Unsupported I2C mode [0x%08lx]=%08lx\n", uint64_t(offset), uint64_t(value));
        return;
    }
    if (I3C_DEVICE_SLAVE_MODE.get(value)) {
        log_unimp("aspeed_i3c_write: Unsupported slave mode [%08lx]=0x%08lx\n", uint64_t(offset), uint64_t(value));
        return;
    }
    s->regs[offset >> 2] = value;
}

template <unsigned First>
constexpr RegisterField<AspeedI3c> global_regs = register_field<&AspeedI3c::regs, First>;

// One such row per device; keeping both hooks together here makes the six configuration words
// behave alike.
constexpr RegisterRow<AspeedI3c> device_config(hwaddr offset) {
    return {.offset = offset,
            .name = "DEVICE_CONFIG",
            .post_write = aspeed_i3c_device_config_written,
            .post_read = aspeed_i3c_device_config};
}

// The configuration word of device n is at 0x14 + 0x10 * n, between the words that the bank stores as written.
constexpr RegisterRow<AspeedI3c> aspeed_i3c_rows[] = {
    {.offset = 0x00, .name = "GLOBAL", .field = global_regs<0>, .count = 5},  device_config(0x14),
    {.offset = 0x18, .name = "GLOBAL", .field = global_regs<6>, .count = 3},  device_config(0x24),
    {.offset = 0x28, .name = "GLOBAL", .field = global_regs<10>, .count = 3}, device_config(0x34),
    {.offset = 0x38, .name = "GLOBAL", .field = global_regs<14>, .count = 3}, device_config(0x44),
    {.offset = 0x48, .name = "GLOBAL", .field = global_regs<18>, .count = 3}, device_config(0x54),
    {.offset = 0x58, .name = "GLOBAL", .field = global_regs<22>, .count = 3}, device_config(0x64),
    {.offset = 0x68, .name = "GLOBAL", .field = global_regs<26>, .count = 2},
};
// The last row ends at 0x6c plus 4, which is 0x70, the size of the global bank; a gap in the table
// stops the build.
static_assert(register_rows_cover(aspeed_i3c_rows, ASPEED_I3C_NR_REGS * 4));

constexpr RegisterMap<AspeedI3c> aspeed_i3c_map{
    .rows = aspeed_i3c_rows,
    .read_prefix = "aspeed_i3c_read",
    .write_prefix = "aspeed_i3c_write",
    .trace_read = [](hwaddr offset, unsigned,
                     uint32_t value) { trace_aspeed_i3c_read(uint64_t(offset), uint64_t(value)); },
    .trace_write = [](hwaddr offset, unsigned,
                      uint32_t value) { trace_aspeed_i3c_write(uint64_t(offset), uint64_t(value)); },
    .word_access = true,
};

constexpr MemoryRegionOps aspeed_i3c_ops{
    .read = hook<register_map_mmio_read<aspeed_i3c_map, register_access_any>>,
    .write = hook<register_map_mmio_write<aspeed_i3c_map, register_access_any>>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// Clears the global bank only; the devices have their own reset hook, which loads nonzero values.
void aspeed_i3c_reset(AspeedI3c* s) { std::fill(std::begin(s->regs), std::end(s->regs), 0u); }

// The devices are constructed in place in the array and become children of the controller; they
// are realized later, once their ids are known.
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
        // Has to precede sysbus_realize, which uses the id; without it every device would keep the
        // default 0.
        zdev_prop_set_uint8(dev, "device-id", uint8_t(i));
        // On failure the error is already in errp, and the remaining devices are neither realized
        // nor mapped.
        if (!sysbus_realize(dev, errp)) {
            return;
        }
        // Done after the device is realized, because that is what initializes dev->mr. Device 0
        // lands at 0x2000 and device 5 at 0x7000, so the last bank still fits in the 0x8000-byte
        // container.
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

// The device banks are saved as part of the controller: the device class sets no vmsd, so this is
// where their words are carried. The ids are left out, as realize assigns them again.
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

// The cast is unchecked, so i3c must be the controller defined here, and n must be from 0 to 5.
// The result points into the controller's own array: it stays valid as long as the controller
// does, and the caller must not free it.
SysBusDevice* aspeed_i3c_device(SysBusDevice* i3c, int n) { return &static_cast<AspeedI3c*>(i3c)->devices[size_t(n)]; }

}  // namespace zova
