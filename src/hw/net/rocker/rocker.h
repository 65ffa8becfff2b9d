// The rocker switch: a PCI device whose front-panel ports are NICs of the network layer and whose forwarding is
// done by a world, the OF-DPA pipeline. This header is what the world sees of the switch. Main loop, big lock.

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zova {

struct Rocker;
struct RockerWorld;
struct RockerRingSlot;

inline constexpr unsigned ROCKER_FP_PORTS_MAX = 62;

enum RockerWorldType : int { ROCKER_WORLD_TYPE_OF_DPA = 0, ROCKER_WORLD_TYPE_MAX };

/// What a world does. Every slot but `name` may be empty.
struct RockerWorldOps {
    const char* name = nullptr;
    int (*init)(RockerWorld* world) = nullptr;
    void (*uninit)(RockerWorld* world) = nullptr;
    ssize_t (*ig)(RockerWorld* world, uint32_t pport, std::span<const iovec> iov) = nullptr;
    int (*cmd)(RockerWorld* world, RockerRingSlot* info, std::span<uint8_t> buf, uint16_t cmd,
               std::span<const uint8_t> cmd_info_tlv) = nullptr;
};

/// The world's own state is a record that derives from this one, made by `rocker_world_alloc`.
struct RockerWorld {
    Rocker* r = nullptr;
    RockerWorldType type = ROCKER_WORLD_TYPE_OF_DPA;
    const RockerWorldOps* ops = nullptr;
    virtual ~RockerWorld() = default;
};

/// Made by the OF-DPA world's file.
RockerWorld* of_dpa_world_alloc(Rocker* r);

Rocker* rocker_lookup_by_name(const std::string& name);
RockerWorld* rocker_world_of_type(Rocker* r, RockerWorldType type);
uint32_t rocker_fp_ports(Rocker* r);
int rocker_deliver_to_guest(RockerWorld* world, uint32_t pport, std::span<const iovec> iov, bool copy_to_cpu);
int rocker_port_transmit(Rocker* r, uint32_t pport, std::span<const iovec> iov);
int rocker_post_mac_vlan_seen(Rocker* r, uint32_t pport, const uint8_t* addr, uint16_t vlan_id);
/// The index of pport 1..62, pport - 1; none for any other.
std::optional<uint32_t> rocker_pport_to_index(uint32_t pport);

/// The buffer size that the guest gave a descriptor.
uint16_t desc_buf_size(const RockerRingSlot* info);
/// Sets how many bytes of the buffer the reply takes.
void desc_set_tlv_size(RockerRingSlot* info, uint16_t size);

}  // namespace zova
