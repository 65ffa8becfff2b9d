// Short names for device types.

#include "machine/device_add/aliases.h"

#include <algorithm>

#include "machine/device/device.h"

namespace zova {
namespace {

struct DeviceAlias {
    const char* type_name;
    const char* alias;
};

constexpr DeviceAlias aliases[] = {
    {"AC97", "ac97"},
    {"e1000", "e1000-82540em"},
    {"ES1370", "es1370"},
    {"ich9-ahci", "ahci"},
    {"lsi53c895a", "lsi"},
    {"virtio-9p-pci", "virtio-9p"},
    {"virtio-balloon-pci", "virtio-balloon"},
    {"virtio-blk-pci", "virtio-blk"},
    {"virtio-gpu-pci", "virtio-gpu"},
    {"virtio-gpu-gl-pci", "virtio-gpu-gl"},
    {"virtio-input-host-pci", "virtio-input-host"},
    {"virtio-iommu-pci", "virtio-iommu"},
    {"virtio-keyboard-pci", "virtio-keyboard"},
    {"virtio-mouse-pci", "virtio-mouse"},
    {"virtio-net-pci", "virtio-net"},
    {"virtio-rng-pci", "virtio-rng"},
    {"virtio-scsi-pci", "virtio-scsi"},
    {"virtio-serial-pci", "virtio-serial"},
    {"virtio-tablet-pci", "virtio-tablet"},
};

}  // namespace

const char* zdev_alias_to_typename(std::string_view alias) {
    const auto* row = std::ranges::find(aliases, alias, &DeviceAlias::alias);
    return row != std::end(aliases) ? row->type_name : nullptr;
}

const char* zdev_class_alias(const DeviceClass* dc) {
    const auto* row = std::ranges::find(aliases, std::string_view(object_class_get_name(dc)), &DeviceAlias::type_name);
    return row != std::end(aliases) ? row->alias : nullptr;
}

const char* zdev_resolve_driver(const char* driver) {
    const char* aliased = object_class_by_name(driver) ? nullptr : zdev_alias_to_typename(driver);
    return aliased ? aliased : driver;
}

}  // namespace zova
