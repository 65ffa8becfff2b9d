// The CAN bus: an object that joins CAN controllers and host bridges, each a client, and delivers the frames
// one client sends to every other client that is ready. Frames are laid out as the Linux CAN FD frame, so that
// a host bridge writes and reads them unchanged. Main loop thread, big lock held.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/util/intrusive_list.h"
#include "base/zom/object.h"

namespace zova {

inline constexpr char TYPE_CAN_BUS[] = "can-bus";

// Flag bits of a frame's identifier.
inline constexpr uint32_t ZOVA_CAN_EFF_FLAG = 0x80000000u;  ///< extended frame
inline constexpr uint32_t ZOVA_CAN_RTR_FLAG = 0x40000000u;  ///< remote request
inline constexpr uint32_t ZOVA_CAN_ERR_FLAG = 0x20000000u;  ///< error frame
inline constexpr uint32_t ZOVA_CAN_SFF_MASK = 0x000007ffu;
inline constexpr uint32_t ZOVA_CAN_EFF_MASK = 0x1fffffffu;

// Frame flags.
inline constexpr uint8_t ZOVA_CAN_FRMF_BRS = 0x01;      ///< bit-rate switch
inline constexpr uint8_t ZOVA_CAN_FRMF_ESI = 0x02;      ///< error state indicator
inline constexpr uint8_t ZOVA_CAN_FRMF_TYPE_FD = 0x10;  ///< a CAN FD frame

inline constexpr size_t ZOVA_CAN_MTU = 16;
inline constexpr size_t ZOVA_CANFD_MTU = 72;

struct ZovaCanFrame {
    uint32_t can_id = 0;
    /// Bytes of data: up to 8, or 64 in an FD frame.
    uint8_t can_dlc = 0;
    uint8_t flags = 0;
    uint8_t reserved[2] = {};
    alignas(8) uint8_t data[64] = {};
};
static_assert(sizeof(ZovaCanFrame) == ZOVA_CANFD_MTU);

/// A filter; the error bit in `can_id` inverts it.
struct ZovaCanFilter {
    uint32_t can_id = 0;
    uint32_t can_mask = 0;
};

struct CanBus;
struct CanBusClient;

struct CanBusClientInfo {
    bool (*can_receive)(CanBusClient* client) = nullptr;
    /// Positive when the frames were taken.
    ssize_t (*receive)(CanBusClient* client, const ZovaCanFrame* frames, size_t count) = nullptr;
};

/// Embedded in a controller model or a host bridge.
struct CanBusClient {
    const CanBusClientInfo* info = nullptr;
    CanBus* bus = nullptr;
    ListLink link;
    /// The client handles FD frames.
    bool fd_mode = false;
};

struct CanBus : Object {
    IntrusiveList<CanBusClient, &CanBusClient::link> clients;
};

int can_bus_insert_client(CanBus* bus, CanBusClient* client);
/// 1 when the client was on a bus, 0 otherwise.
int can_bus_remove_client(CanBusClient* client);
/// -1 without a bus; else 1 when some other ready client took the frames, 0 when none did.
ssize_t can_bus_client_send(CanBusClient* client, const ZovaCanFrame* frames, size_t count);
/// The bus keeps no filters: delivery does not depend on them.
int can_bus_client_set_filters(CanBusClient* client, const ZovaCanFilter* filters, size_t count);
int can_bus_filter_match(const ZovaCanFilter* filter, uint32_t can_id);

/// The bytes of an FD data length code (its low four bits).
uint8_t can_dlc2len(uint8_t dlc);
/// The smallest code whose length holds `len` bytes; 15 above 64.
uint8_t can_len2dlc(uint8_t len);

}  // namespace zova
