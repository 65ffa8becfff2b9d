// The CAN bus object and the delivery of frames between its clients.

#include "host/net/can/can_bus.h"

#include "base/zom/type.h"
#include "base/zom/user_creatable.h"

namespace zova {

// Joins clients to a bus through a back pointer and the bus's client list, and passes frames
// straight from the sender into the other clients' callbacks, with no queue between. Insertion and
// removal change both sides together, so a null bus pointer marks a client that is on no bus. A
// client has one link and one bus pointer, so it must leave one bus before it joins another. The
// filter and length helpers keep no state.
int can_bus_insert_client(CanBus* bus, CanBusClient* client) {
    client->bus = bus;
    bus->clients.push_back(client);
    return 0;
}

int can_bus_remove_client(CanBusClient* client) {
    CanBus* bus = client->bus;
    if (!bus) {
        return 0;
    }
    bus->clients.remove(client);
    client->bus = nullptr;
    return 1;
}

ssize_t can_bus_client_send(CanBusClient* client, const ZovaCanFrame* frames, size_t count) {
    CanBus* bus = client->bus;
    if (!bus) {
        return -1;
    }
    int taken = 0;
    for (CanBusClient* peer : bus->clients) {
        // A client never hears its own frames.
        if (peer == client || !peer->info->can_receive(peer)) {
            continue;
        }
        // The loop goes on after a taker is found, so every ready peer is offered the frames, and
        // one peer's failure does not undo another's success.
        if (peer->info->receive(peer, frames, count) > 0) {
            taken = 1;
        }
    }
    return taken;
}

int can_bus_client_set_filters(CanBusClient*, const ZovaCanFilter*, size_t) { return 0; }

// An error frame passes only when the mask has the error bit; identifiers are not compared then.
// Otherwise only masked bits count: filter 0x120 with mask 0x7f0 matches 0x123.
int can_bus_filter_match(const ZovaCanFilter* filter, uint32_t can_id) {
    if ((can_id | filter->can_mask) & ZOVA_CAN_ERR_FLAG) {
        return (filter->can_mask & ZOVA_CAN_ERR_FLAG) != 0;
    }
    const bool match = ((can_id ^ filter->can_id) & filter->can_mask) == 0;
    return (filter->can_id & ZOVA_CAN_ERR_FLAG) ? !match : match;
}

namespace {

constexpr uint8_t dlc2len[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

bool can_bus_can_be_deleted(Object*) { return false; }

void can_bus_class_init(ObjectClass* klass) {
    USER_CREATABLE_CLASS(klass)->can_be_deleted = hook<can_bus_can_be_deleted>;
}

const TypeRegistration<CanBus> can_bus_type{{
    .name = TYPE_CAN_BUS,
    .parent = TYPE_OBJECT,
    .class_init = hook<can_bus_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace

uint8_t can_dlc2len(uint8_t dlc) { return dlc2len[dlc & 0x0f]; }

uint8_t can_len2dlc(uint8_t len) {
    for (uint8_t dlc = 0; dlc < 16; dlc++) {
        // The table ascends, so the first hit is the tightest fit: 9 bytes give code 9, which
        // stands for 12.
        if (dlc2len[dlc] >= len) {
            return dlc;
        }
    }
    return 15;
}

}  // namespace zova
