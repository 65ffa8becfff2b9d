// The "chardev" property kind: a device's CharFrontEnd member, set by the label of a character device.

#pragma once

#include "host/chardev/char_fe.h"
#include "machine/device/properties.h"

namespace zova {

/// Setting it binds the front end to the named chardev; releasing the device unbinds it.
extern const PropertyInfoFor<CharFrontEnd> zdev_prop_chr;

template <>
struct PropertyKind<CharFrontEnd> : PropertyKindIs<zdev_prop_chr> {};

/// Sets the property to `chr`'s label; a null chardev leaves it unbound.
void zdev_prop_set_chr(Device* dev, std::string_view name, Chardev* chr);

}  // namespace zova
