// Building a device's firmware path from the components that providers and buses give.

#include "machine/device/fw_path.h"

#include "machine/device/device.h"

namespace zova {
namespace {

// Builds a path by recursion: from a device up through its parent bus to the device that owns that
// bus, then adding components on the way back, so the outermost comes first. A component comes
// from the nearest provider among the device's composition ancestors that gives a non-empty name,
// else from the bus class. The finished text is cut at the limit here, even in the middle of a
// component.
constexpr size_t MAX_PATH_LENGTH = 127;

const InterfaceRegistration<FWPathProviderClass> fw_path_provider_type{TYPE_FW_PATH_PROVIDER};

std::string path_component(Device* dev) {
    for (Object* ancestor = dev->parent; ancestor; ancestor = ancestor->parent) {
        // An empty answer does not end the search: a provider further up may still name the
        // device. The device itself is not asked, as the walk starts at its parent.
        if (std::string name = fw_path_provider_try_get_dev_path(ancestor, dev->parent_bus, dev); !name.empty()) {
            return name;
        }
    }
    const auto get_fw_dev_path = BUS_GET_CLASS(dev->parent_bus)->get_fw_dev_path;
    return get_fw_dev_path ? get_fw_dev_path(dev) : "";
}

void zdev_fw_dev_path_write(Device* dev, std::string& path) {
    // Ends the recursion: a bus without an owning device passes null, and a device on no bus adds
    // nothing.
    if (!dev || !dev->parent_bus) {
        return;
    }
    zdev_fw_dev_path_write(dev->parent_bus->parent, path);
    if (const std::string component = path_component(dev); !component.empty()) {
        path += '/' + component;
    }
}

}  // namespace

std::string fw_path_provider_get_dev_path(Object* provider, Bus* bus, Device* dev) {
    return FW_PATH_PROVIDER_GET_CLASS(provider)->get_dev_path(provider, bus, dev);
}

std::string fw_path_provider_try_get_dev_path(Object* obj, Bus* bus, Device* dev) {
    return object_dynamic_cast(obj, TYPE_FW_PATH_PROVIDER) ? fw_path_provider_get_dev_path(obj, bus, dev) : "";
}

const char* zdev_fw_name(Device* dev) {
    const char* fw_name = DEVICE_GET_CLASS(dev)->fw_name;
    return fw_name ? fw_name : object_get_typename(dev);
}

std::string zdev_get_fw_dev_path(Device* dev) {
    std::string path;
    zdev_fw_dev_path_write(dev, path);
    return path.substr(0, MAX_PATH_LENGTH);
}

std::string zdev_get_own_fw_dev_path_from_handler(Bus* bus, Device* dev) {
    return fw_path_provider_try_get_dev_path(dev, bus, dev);
}

}  // namespace zova
