// The unimplemented-device placeholder.

#include "hw/misc/unimp.h"

#include <bit>
#include <string>

#include "base/util/error.h"
#include "base/util/log.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Stands in for a device by logging each access with its name, size and offset, reading as zero
// and ignoring writes. create_unimplemented_device sets the name and size properties, realizes the
// device and maps it; unimp_realize checks those properties and builds the region whose accesses
// reach unimp_read and unimp_write.
struct UnimplementedDevice : SysBusDevice {
    MemoryRegion iomem;
    // Pads logged offsets to equal length. For size 0x1000 the largest offset 0xfff has 12 bits,
    // and (12 + 3) / 4 gives 3 digits; size 0x1001 needs 13 bits and gets 4.
    unsigned offset_fmt_width = 0;
    std::string name;
    uint64_t size = 0;
};

uint64_t unimp_read(UnimplementedDevice* s, hwaddr offset, unsigned size) {
    log_unimp("%s: unimplemented device read  (size %d, offset 0x%0*lx)\n", s->name.c_str(), int(size),
              int(s->offset_fmt_width), offset);
    return 0;
}

void unimp_write(UnimplementedDevice* s, hwaddr offset, uint64_t value, unsigned size) {
    // The value is padded to two hex digits per byte, so a 4-byte write shows 8 digits.
    log_unimp("%s: unimplemented device write (size %d, offset 0x%0*lx, value 0x%0*lx)\n", s->name.c_str(), int(size),
              int(s->offset_fmt_width), offset, int(size * 2), value);
}

constexpr ObjectCast<UnimplementedDevice> UNIMPLEMENTED_DEVICE{TYPE_UNIMPLEMENTED_DEVICE};

constexpr MemoryRegionOps unimp_ops{
    .read = hook<unimp_read>,
    .write = hook<unimp_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

void unimp_realize(UnimplementedDevice* s, Error** errp) {
    // Zero is also the property's default, so this catches a size that was never set, and it keeps
    // size - 1 below from wrapping.
    if (s->size == 0) {
        error_set_msg(errp, "property 'size' not specified or zero");
        return;
    }
    if (s->name.empty()) {
        error_set_msg(errp, "property 'name' not specified");
        return;
    }
    // As many hex digits as the largest offset needs.
    s->offset_fmt_width = s->size == 1 ? 0 : unsigned(64 - std::countl_zero(s->size - 1) + 3) / 4;
    memory_region_init_with_ops(&s->iomem, s, &unimp_ops, s, s->name, s->size);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr Property unimp_properties[] = {
    PROPERTY(UnimplementedDevice, size, "size", 0),
    PROPERTY(UnimplementedDevice, name, "name"),
};

void unimp_class_init(DeviceClass* dc) {
    dc->realize = hook<unimp_realize>;
    device_class_set_props(dc, unimp_properties);
}

const TypeRegistration<UnimplementedDevice> unimp_type{{
    .name = TYPE_UNIMPLEMENTED_DEVICE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<unimp_class_init>,
}};

}  // namespace

void create_unimplemented_device(const char* name, hwaddr base, hwaddr size) {
    UnimplementedDevice* dev = UNIMPLEMENTED_DEVICE(sysbus_new(TYPE_UNIMPLEMENTED_DEVICE));
    // Both properties must be set before the realize call, which rejects an empty name or a zero
    // size.
    zdev_prop_set_string(dev, "name", name);
    zdev_prop_set_uint64(dev, "size", size);
    sysbus_realize_and_unref(dev, &error_fatal);
    // Index 0 is the region registered in unimp_realize. The negative priority lets a region
    // mapped at the default priority win wherever the two overlap.
    sysbus_mmio_map_overlap(dev, 0, base, -1000);
}

}  // namespace zova
