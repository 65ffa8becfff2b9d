// The abstract host bridge: its "canbus" link, its completion and its removal.

#include "host/net/can/can_host.h"

#include "base/util/error.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"

namespace zova {
namespace {

// Runs a host bridge through the connect and disconnect hooks of its concrete class, from
// completion to unparenting. The client is on the bus only while the host side is open, so it
// joins last and leaves first. Unparenting also reaches bridges that never connected, so a
// disconnect hook must cope with that.
void can_host_disconnect(CanHost* ch) {
    auto* k = CAN_HOST_GET_CLASS(ch);
    can_bus_remove_client(&ch->bus_client);
    k->disconnect(ch);
}

void can_host_connect(CanHost* ch, Error** errp) {
    auto* k = CAN_HOST_GET_CLASS(ch);
    if (!ch->bus) {
        error_set_msg(errp, "'canbus' property not set");
        return;
    }
    LocalError err;
    k->connect(ch, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    // Sending dereferences the info pointer of each peer, and the connect hook is what sets it, so
    // the client joins only after that hook succeeded.
    can_bus_insert_client(ch->bus, &ch->bus_client);
}

void can_host_unparent(CanHost* ch) { can_host_disconnect(ch); }

void can_host_complete(CanHost* ch, Error** errp) { can_host_connect(ch, errp); }

void can_host_class_init(ObjectClass* klass) {
    klass->unparent = hook<can_host_unparent>;
    object_class_property_add_link(klass, "canbus", TYPE_CAN_BUS, offsetof(CanHost, bus),
                                   object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    USER_CREATABLE_CLASS(klass)->complete = hook<can_host_complete>;
}

const TypeRegistration<CanHost, CanHostClass> can_host_type{{
    .name = TYPE_CAN_HOST,
    .parent = TYPE_OBJECT,
    .abstract = true,
    .class_init = hook<can_host_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace
}  // namespace zova
