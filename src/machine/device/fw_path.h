// The paths by which firmware knows devices, such as "/pci@0000000010000000/scsi@3". An empty text is no path.

#pragma once

#include <string>

#include "base/zom/object.h"

namespace zova {

struct Bus;
struct Device;

inline constexpr char TYPE_FW_PATH_PROVIDER[] = "fw-path-provider";

/// An object that can name a device below it better than the device's bus can.
struct FWPathProviderClass : InterfaceClass {
    std::string (*get_dev_path)(Object* provider, Bus* bus, Device* dev) = nullptr;
};

inline constexpr ClassCast<FWPathProviderClass> FW_PATH_PROVIDER_CLASS{TYPE_FW_PATH_PROVIDER};
inline constexpr ClassOf<FWPathProviderClass> FW_PATH_PROVIDER_GET_CLASS{TYPE_FW_PATH_PROVIDER};

std::string fw_path_provider_get_dev_path(Object* provider, Bus* bus, Device* dev);
/// The same for an object that need not be a provider.
std::string fw_path_provider_try_get_dev_path(Object* obj, Bus* bus, Device* dev);

const char* zdev_fw_name(Device* dev);
/// The whole path, of at most 127 characters.
std::string zdev_get_fw_dev_path(Device* dev);
/// What the device, as its own provider, adds to its path.
std::string zdev_get_own_fw_dev_path_from_handler(Bus* bus, Device* dev);

}  // namespace zova
