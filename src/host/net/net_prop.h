// The "netdev" property kind: a card's peers, one per queue, set by the name of a net back end.

#pragma once

#include <string_view>

#include "host/net/net.h"
#include "machine/device/properties.h"

namespace zova {

struct NICDescription;

/// Setting it takes every back end client of that name as a peer, in queue order.
extern const PropertyInfoFor<NICPeers> zdev_prop_netdev;

template <>
struct PropertyKind<NICPeers> : PropertyKindIs<zdev_prop_netdev> {};

/// Sets the property to the client's name; a null client leaves it unset.
void zdev_prop_set_netdev(Device* dev, std::string_view name, NetClientState* value);

/// Hands a -nic description to the card that a board creates for it: "mac", "netdev" and, where the card has
/// them, "vectors".
void zdev_set_nic_properties(Device* dev, NICDescription* nd);

}  // namespace zova
