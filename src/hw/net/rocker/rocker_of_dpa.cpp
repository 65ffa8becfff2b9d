// The rocker's OF-DPA world: seven flow tables and a group table that the driver programs through the command
// ring, the pipeline that every frame from a front-panel port walks, and the monitor's view of both tables.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/async/clock.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/iovec.h"
#include "hw/net/rocker/rocker.h"
#include "hw/net/rocker/rocker_tlv.h"
#include "schema/rocker.h"

namespace zova {
namespace {

// Forwards Ethernet frames by matching them against masked flow entries and then sending them
// through output groups. Each frame is parsed into a context that holds copies of its headers, its
// scatter list and an action set. Matching flows write to that action set, and once the ACL table
// is done the egress step turns it into port transmits or deliveries to the guest. Driver commands
// fill the same two maps that the frame path and the monitor queries read. Groups refer to one
// another by id and are looked up for each frame, so deleting one leaves no dangling pointer.
enum OfDpaTable : uint32_t {
    ROCKER_OF_DPA_TABLE_ID_INGRESS_PORT = 0,
    ROCKER_OF_DPA_TABLE_ID_VLAN = 10,
    ROCKER_OF_DPA_TABLE_ID_TERMINATION_MAC = 20,
    ROCKER_OF_DPA_TABLE_ID_UNICAST_ROUTING = 30,
    ROCKER_OF_DPA_TABLE_ID_MULTICAST_ROUTING = 40,
    ROCKER_OF_DPA_TABLE_ID_BRIDGING = 50,
    ROCKER_OF_DPA_TABLE_ID_ACL_POLICY = 60,
};

// The top four bits of a group id. The type decides which part of a group entry is filled and how
// a frame leaves through it. cmd_group_do refuses ids above 0x4fffffff, so types 6 to 8 appear in
// flow checks but never in the group table.
enum GroupType : uint32_t {
    ROCKER_OF_DPA_GROUP_TYPE_L2_INTERFACE = 0,
    ROCKER_OF_DPA_GROUP_TYPE_L2_REWRITE = 1,
    ROCKER_OF_DPA_GROUP_TYPE_L3_UCAST = 2,
    ROCKER_OF_DPA_GROUP_TYPE_L2_MCAST = 3,
    ROCKER_OF_DPA_GROUP_TYPE_L2_FLOOD = 4,
    ROCKER_OF_DPA_GROUP_TYPE_L3_MCAST = 6,
    ROCKER_OF_DPA_GROUP_TYPE_L3_ECMP = 7,
    ROCKER_OF_DPA_GROUP_TYPE_L2_OVERLAY = 8,
};

// A group id holds its type in bits 28 to 31. For interface, multicast and flood groups, bits 16
// to 27 are the VLAN and the low 16 bits a port or an index. For example, 0x00640002 is type 0,
// VLAN 0x064 = 100, port 2.
uint32_t group_type(uint32_t id) { return id >> 28; }
uint16_t group_vlan(uint32_t id) { return uint16_t((id >> 16) & 0xfff); }
uint32_t group_port(uint32_t id) { return id & 0xffff; }
uint32_t group_index(uint32_t id) { return id & 0xffff; }
// Rewrite and L3 unicast ids carry no VLAN, so all bits below the type are the index: 0x20000005
// gives 5.
uint32_t group_index_long(uint32_t id) { return id & 0x0fffffff; }
// The type bits of an L2 interface id are zero, so VLAN 100 and port 0 give 0x00640000. eg builds
// that id to find the group for CPU copies.
uint32_t group_l2_interface(uint16_t vlan, uint32_t pport) { return uint32_t(vlan & 0xfff) << 16 | (pport & 0xffff); }

// The first four commands name a flow by its cookie, the last four a group by its id.
enum : uint16_t {
    ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_ADD = 3,
    ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_MOD = 4,
    ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_DEL = 5,
    ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_GET_STATS = 6,
    ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_ADD = 7,
    ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_MOD = 8,
    ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_DEL = 9,
    ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_GET_STATS = 10,
};

// Attribute types inside a command. They index the parsed set, so ROCKER_TLV_OF_DPA_MAX must not
// be lower than the highest type that a handler looks up.
enum {
    ROCKER_TLV_OF_DPA_TABLE_ID = 1,
    ROCKER_TLV_OF_DPA_PRIORITY = 2,
    ROCKER_TLV_OF_DPA_HARDTIME = 3,
    ROCKER_TLV_OF_DPA_IDLETIME = 4,
    ROCKER_TLV_OF_DPA_COOKIE = 5,
    ROCKER_TLV_OF_DPA_IN_PPORT = 6,
    ROCKER_TLV_OF_DPA_IN_PPORT_MASK = 7,
    ROCKER_TLV_OF_DPA_OUT_PPORT = 8,
    ROCKER_TLV_OF_DPA_GOTO_TABLE_ID = 9,
    ROCKER_TLV_OF_DPA_GROUP_ID = 10,
    ROCKER_TLV_OF_DPA_GROUP_ID_LOWER = 11,
    ROCKER_TLV_OF_DPA_GROUP_COUNT = 12,
    ROCKER_TLV_OF_DPA_GROUP_IDS = 13,
    ROCKER_TLV_OF_DPA_VLAN_ID = 14,
    ROCKER_TLV_OF_DPA_VLAN_ID_MASK = 15,
    ROCKER_TLV_OF_DPA_NEW_VLAN_ID = 19,
    ROCKER_TLV_OF_DPA_TUNNEL_ID = 21,
    ROCKER_TLV_OF_DPA_TUNNEL_LPORT = 22,
    ROCKER_TLV_OF_DPA_ETHERTYPE = 23,
    ROCKER_TLV_OF_DPA_DST_MAC = 24,
    ROCKER_TLV_OF_DPA_DST_MAC_MASK = 25,
    ROCKER_TLV_OF_DPA_SRC_MAC = 26,
    ROCKER_TLV_OF_DPA_SRC_MAC_MASK = 27,
    ROCKER_TLV_OF_DPA_IP_PROTO = 28,
    ROCKER_TLV_OF_DPA_IP_PROTO_MASK = 29,
    ROCKER_TLV_OF_DPA_IP_DSCP = 30,
    ROCKER_TLV_OF_DPA_IP_DSCP_MASK = 31,
    ROCKER_TLV_OF_DPA_IP_ECN = 34,
    ROCKER_TLV_OF_DPA_IP_ECN_MASK = 35,
    ROCKER_TLV_OF_DPA_DST_IP = 36,
    ROCKER_TLV_OF_DPA_DST_IP_MASK = 37,
    ROCKER_TLV_OF_DPA_SRC_IP = 38,
    ROCKER_TLV_OF_DPA_SRC_IP_MASK = 39,
    ROCKER_TLV_OF_DPA_DST_IPV6 = 40,
    ROCKER_TLV_OF_DPA_DST_IPV6_MASK = 41,
    ROCKER_TLV_OF_DPA_SRC_IPV6 = 42,
    ROCKER_TLV_OF_DPA_SRC_IPV6_MASK = 43,
    // These three belong to the reply of cmd_flow_get_stats, which has its own numbering. That is
    // why 1 to 3 also stand for the table id, priority and hard time above.
    ROCKER_TLV_OF_DPA_RX_PKTS = 2,
    ROCKER_TLV_OF_DPA_TX_PKTS = 3,
    ROCKER_TLV_OF_DPA_DURATION_SEC = 1,
    ROCKER_TLV_OF_DPA_POP_VLAN = 59,
    ROCKER_TLV_OF_DPA_TTL_CHECK = 60,
    ROCKER_TLV_OF_DPA_COPY_CPU_ACTION = 61,
    ROCKER_TLV_OF_DPA_MAX = 61,
};

constexpr uint16_t ETH_P_IP_BE = 0x0008;  // 0x0800 as it lies in memory
// 0x86dd as a raw two-byte load gives it on a little-endian host. Compare it with raw16 values,
// not with the result of ntohs.
constexpr uint16_t ETH_P_IPV6_BE = 0xdd86;
// In host order, unlike the two above: parse_pkt compares it after load_be, and vlan_insert writes
// it through store_be.
constexpr uint16_t ETH_P_VLAN_HOST = 0x8100;
// The bit that marks an overlay port. In cmd_add_ig_port, port 0x10001 must go to table 50, while
// port 1 must go to table 10.
constexpr uint32_t ROCKER_FP_PORTS_OVERLAY = 0x10000;
constexpr size_t KEY_BYTES = 104;

// Byte positions in a match key.
enum KeyField : size_t {
    K_IN_PPORT = 0,
    K_TUNNEL_ID = 4,
    K_TBL_ID = 8,
    K_VLAN_ID = 12,
    K_ETH_SRC = 14,
    K_ETH_DST = 20,
    K_ETH_TYPE = 26,
    K_IP_PROTO = 28,
    K_IP_TOS = 29,
    K_IPV4_SRC = 32,
    K_IPV4_DST = 36,
    // The IPv6 source covers bytes 32 to 47 and so overlaps both IPv4 addresses. A key holds one
    // family or the other, never both.
    K_IPV6_SRC = 32,
    K_IPV6_DST = 48,
};

// Serves as the fields of a frame, as the values a flow asks for and as the mask of bits that
// count. All three share one byte layout, so flow_match can compare them word by word without
// knowing the table.
struct OfDpaMatchKey {
    std::array<uint8_t, KEY_BYTES> b{};
    // Number of 8-byte words to compare. Word 0 holds the port and the tunnel, word 1 the table,
    // the VLAN and the start of the source address. Width 4 takes in the IP protocol and TOS
    // bytes, width 8 the IPv6 destination up to byte 63.
    int width = 0;

    uint32_t u32(size_t at) const { return load_le<uint32_t>(&b[at]); }
    void set_u32(size_t at, uint32_t v) { store_le<uint32_t>(&b[at], v); }
    /// Fields kept in network order, as raw two bytes.
    uint16_t raw16(size_t at) const {
        uint16_t v;
        memcpy(&v, &b[at], 2);
        return v;
    }
    void set_raw16(size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
    uint8_t* at(size_t pos) { return &b[pos]; }
    const uint8_t* at(size_t pos) const { return &b[pos]; }
    // Both sides of a comparison are loaded this way, so the host's byte order does not affect
    // equality.
    uint64_t word(size_t i) const { return load_le<uint64_t>(&b[8 * i]); }
};

// Zero in goto_tbl, group_id or new_vlan_id means that the flow has no such action; flow_ig_tbl,
// write_group and vlan_insert rely on this.
struct OfDpaFlowAction {
    uint32_t goto_tbl = 0;
    uint32_t group_id = 0;
    uint32_t tun_log_lport = 0;
    uint16_t new_vlan_id = 0;  ///< Network order.
    uint8_t copy_to_cpu = 0;
};

// A frame matches when it agrees with key in each bit that mask sets. A zero mask leaves a field
// free, whatever its key says.
struct OfDpaFlowEntry {
    // Prefix length that an IPv4 unicast route takes from its mask, such as 24 for 255.255.255.0.
    uint32_t lpm = 0;
    uint32_t priority = 0;
    uint32_t hardtime = 0;
    uint32_t idletime = 0;
    uint64_t cookie = 0;
    OfDpaMatchKey key;
    OfDpaMatchKey mask;
    OfDpaFlowAction action;
    struct {
        int64_t install_time = 0;
        // Second of the last report by bridging_learn. It starts at the install time, so a new
        // entry stays quiet for the rest of its first second.
        int64_t refresh_time = 0;
        uint64_t hits = 0;
        uint64_t rx_pkts = 0;
        uint64_t tx_pkts = 0;
    } stats;
};

/// What a rewrite group puts in a frame before it hands it to its lower group: the addresses where they are
/// not zero, the VLAN id (network order) where it is not zero.
struct OfDpaRewrite {
    uint32_t group_id = 0;
    uint8_t src_mac[6]{};
    uint8_t dst_mac[6]{};
    uint16_t vlan_id = 0;
};

// The type in id decides which of the parts below is filled; the others keep their zero defaults.
struct OfDpaGroupEntry {
    uint32_t id = 0;
    struct {
        uint32_t out_pport = 0;
        uint8_t pop_vlan = 0;
    } l2_interface;
    OfDpaRewrite l2_rewrite;
    struct {
        uint16_t group_count = 0;
        std::vector<uint32_t> group_ids;
    } l2_flood;
    // Derives from OfDpaRewrite so that take_rewrite, output_rewrite and rewrite_info serve L2
    // rewrite and L3 unicast groups alike.
    struct : OfDpaRewrite {
        uint8_t ttl_check = 0;
    } l3_unicast;
};

// Owns the flows of all tables in one map under the driver's cookies, and the groups under their
// ids. Each entry is allocated on its own, so a pointer from flow_find or group_find survives a
// rehash and stays valid until that entry is erased.
struct OfDpaWorld : RockerWorld {
    std::unordered_map<uint64_t, std::unique_ptr<OfDpaFlowEntry>> flow_tbl;
    std::unordered_map<uint32_t, std::unique_ptr<OfDpaGroupEntry>> group_tbl;
};

// The cast is unchecked, so it holds only for a world that of_dpa_world_alloc made.
OfDpaWorld* of_dpa_of(RockerWorld* world) { return static_cast<OfDpaWorld*>(world); }

// Whole seconds of the virtual clock, rounded down. The flow age and the limit on learning reports
// both have this resolution.
int64_t now_seconds() { return zova_clock_now_ns(ZovaClockType::Virtual) / 1000000000; }

bool is_all_ones(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0xff; });
}

bool is_zero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

bool is_zero_mac(const uint8_t* mac) { return is_zero(mac, 6); }

// ---- Frames ----

struct OfDpaFlowPktFields {
    const uint8_t* ethhdr = nullptr;  ///< The context's copy of the Ethernet header.
    uint8_t* h_proto = nullptr;       ///< The innermost EtherType, in the header or the tag.
    uint8_t* vlanhdr = nullptr;       ///< The tag, when the frame has one.
    const uint8_t* ipv4hdr = nullptr;
    const uint8_t* ipv6hdr = nullptr;
};

// State of one frame on its way through the tables. fields and iov point into the arrays of this
// same object and into the caller's buffer, so it must not be copied or moved, nor outlive the
// call that brought the frame.
struct OfDpaPacketContext {
    OfDpaWorld* of_dpa = nullptr;
    uint32_t in_pport = 0;
    uint32_t tunnel_id = 0;
    // Element 0 is the Ethernet header and element 1 the tag, empty for an untagged frame. Element
    // 2 is the rest of the first received element, and the others follow as they came.
    std::vector<iovec> iov;
    // Stays false when parse_pkt gives up early. The output steps test it before they index iov,
    // which is empty then.
    bool iov_built = false;
    OfDpaFlowPktFields fields;
    uint8_t eth[14]{};
    uint8_t vlan[4]{};
    // Rewrites go into these separate copies, so that eth and vlan stay intact for the next member
    // of a flood.
    uint8_t ethhdr_rewrite[14]{};
    uint8_t vlanhdr_rewrite[4]{};
    struct {
        uint8_t copy_to_cpu = 0;
        uint16_t vlan_id = 0;  ///< Network order.
        uint32_t group_id = 0;
    } action_set;
};

// Gives the whole control word in network order, priority bits included, or zero for an untagged
// frame. That zero is what a VLAN flow with id 0 matches on.
uint16_t tag_tci(const OfDpaPacketContext* fc) {
    uint16_t tci = 0;
    if (fc->fields.vlanhdr) {
        memcpy(&tci, fc->fields.vlanhdr, 2);
    }
    return tci;
}

// Behind a tag this is the payload's type, not 0x8100, so the tables recognise IPv4 and IPv6 in
// tagged and untagged frames alike. Network order, like tag_tci.
uint16_t innermost_type(const OfDpaPacketContext* fc) {
    uint16_t type = 0;
    if (fc->fields.h_proto) {
        memcpy(&type, fc->fields.h_proto, 2);
    }
    return type;
}

// Copies the Ethernet header and the tag so that they can be changed, and leaves the payload where
// it is. Headers are read from the first element alone. If that is too short, the frame still
// walks the tables but cannot be sent.
void parse_pkt(OfDpaPacketContext* fc, std::span<const iovec> iov) {
    if (iov.empty()) {
        return;
    }
    const auto* data = static_cast<const uint8_t*>(iov[0].iov_base);
    const size_t len = iov[0].iov_len;
    if (len < 14) {
        return;
    }
    memcpy(fc->eth, data, 14);
    fc->fields.ethhdr = fc->eth;
    fc->fields.h_proto = fc->eth + 12;
    size_t sofar = 14;
    if (load_be<uint16_t>(fc->eth + 12) == ETH_P_VLAN_HOST) {
        // ethhdr is already set here, so a frame that ends inside its tag can still match flows,
        // but its vectors are never built and nothing goes out.
        if (len < 18) {
            return;
        }
        // These four bytes are the control word and then the inner EtherType, which is why h_proto
        // moves to fc->vlan + 2.
        memcpy(fc->vlan, data + 14, 4);
        fc->fields.vlanhdr = fc->vlan;
        fc->fields.h_proto = fc->vlan + 2;
        sofar = 18;
    }
    const uint16_t proto = load_be<uint16_t>(fc->fields.h_proto);
    // The length must cover the fixed header because build_match reads up to its last byte. A
    // tagged IPv4 frame needs 18 + 20 = 38 bytes in this element, a tagged IPv6 frame 18 + 40 =
    // 58.
    if (proto == 0x0800 && len >= sofar + 20) {
        fc->fields.ipv4hdr = data + sofar;
    } else if (proto == 0x86dd && len >= sofar + 40) {
        fc->fields.ipv6hdr = data + sofar;
    }
    // Header, tag, the rest of the first element, then the others.
    fc->iov.clear();
    fc->iov.push_back({fc->eth, 14});
    // The slot exists even without a tag, so vlan_insert can fill it in place and no other element
    // has to move.
    fc->iov.push_back({fc->fields.vlanhdr ? fc->vlan : nullptr, fc->fields.vlanhdr ? size_t{4} : 0});
    fc->iov.push_back({const_cast<uint8_t*>(data) + sofar, len - sofar});
    for (size_t i = 1; i < iov.size(); i++) {
        fc->iov.push_back(iov[i]);
    }
    fc->iov_built = true;
}

// Undoes what a pop or a rewrite did, since those touch only the first two vectors. It indexes iov
// directly, so callers test iov_built first.
void reset_header_vectors(OfDpaPacketContext* fc) {
    fc->iov[0] = {fc->eth, 14};
    fc->iov[1] = {fc->fields.vlanhdr ? fc->vlan : nullptr, fc->fields.vlanhdr ? size_t{4} : 0};
}

// ---- Lookup ----

OfDpaFlowEntry* flow_match(OfDpaWorld* of_dpa, const OfDpaMatchKey& value) {
    // Scans the flows of all tables in one pass: the table id is a key field like the others, so
    // it needs no map per table.
    OfDpaFlowEntry* best = nullptr;
    for (auto& [cookie, flow_ptr] : of_dpa->flow_tbl) {
        OfDpaFlowEntry* flow = flow_ptr.get();
        // A flow that compares more words than this table fills cannot belong to it. A routing
        // flow of width 8 is skipped when a bridging match of width 4 is looked up.
        if (flow->key.width > value.width) {
            continue;
        }
        bool match = true;
        for (int i = 0; i < flow->key.width; i++) {
            // XOR leaves the bits that differ, and the mask drops those that the flow ignores.
            // Under mask 0xffffff00, 0x0a000001 and 0x0a000063 differ by 0x62, which the mask
            // clears, so they match.
            if ((flow->key.word(size_t(i)) ^ value.word(size_t(i))) & flow->mask.word(size_t(i))) {
                match = false;
                break;
            }
        }
        if (!match) {
            continue;
        }
        if (!best || flow->priority > best->priority || flow->lpm > best->lpm) {
            best = flow;
        }
    }
    return best;
}

OfDpaGroupEntry* group_find(OfDpaWorld* of_dpa, uint32_t id) {
    auto it = of_dpa->group_tbl.find(id);
    return it == of_dpa->group_tbl.end() ? nullptr : it->second.get();
}

OfDpaFlowEntry* flow_find(OfDpaWorld* of_dpa, uint64_t cookie) {
    auto it = of_dpa->flow_tbl.find(cookie);
    return it == of_dpa->flow_tbl.end() ? nullptr : it->second.get();
}

// Dropping needs no work: a frame that no output step sends ends with its context.
void flow_pkt_drop(OfDpaPacketContext*) {}

// Declared early because ig_port_miss and flow_ig_tbl call each other.
void flow_ig_tbl(OfDpaPacketContext* fc, uint32_t tbl_id);

// ---- Output ----

void output_l2_interface(OfDpaPacketContext* fc, OfDpaGroupEntry* group) {
    if (!fc->iov_built) {
        return;  // a frame too short for its vectors is dropped
    }
    const bool pop_vlan = group->l2_interface.pop_vlan;
    // Removes the tag without moving any bytes. Vectors of 14 + 4 bytes become 12 + 2: the two
    // addresses, then the payload's EtherType, so 0x8100 and the control word are left out.
    if (pop_vlan && fc->fields.vlanhdr) {
        fc->iov[0].iov_len -= 2;
        fc->iov[1].iov_base = fc->fields.vlanhdr + 2;
        fc->iov[1].iov_len = 2;
    }
    const uint32_t out_pport = group->l2_interface.out_pport;
    // Port 0 is the guest. Any other port gets the frame unless it is the one where the frame came
    // in, which keeps a flood from echoing to its source.
    if (out_pport == 0) {
        rocker_deliver_to_guest(fc->of_dpa, fc->in_pport, fc->iov, fc->action_set.copy_to_cpu);
    } else if (out_pport != fc->in_pport) {
        rocker_port_transmit(fc->of_dpa->r, out_pport, fc->iov);
    }
}

void output_rewrite(OfDpaPacketContext* fc, const OfDpaRewrite& rewrite) {
    const uint8_t* src_mac = rewrite.src_mac;
    const uint8_t* dst_mac = rewrite.dst_mac;
    const uint16_t vlan_id = rewrite.vlan_id;
    // Looked up anew for each frame, so once the lower group has been deleted, frames for this one
    // are dropped.
    OfDpaGroupEntry* l2_group = group_find(fc->of_dpa, rewrite.group_id);
    if (!l2_group || !fc->iov_built) {
        return;
    }
    // The destination is bytes 0 to 5 and the source bytes 6 to 11. Starting from a full copy
    // keeps the EtherType and any address that the group leaves at zero.
    memcpy(fc->ethhdr_rewrite, fc->eth, 14);
    if (!is_zero_mac(src_mac)) {
        memcpy(fc->ethhdr_rewrite + 6, src_mac, 6);
    }
    if (!is_zero_mac(dst_mac)) {
        memcpy(fc->ethhdr_rewrite, dst_mac, 6);
    }
    fc->iov[0].iov_base = fc->ethhdr_rewrite;
    // A VLAN can be replaced here but not added. The tag is copied whole first so that its inner
    // EtherType survives; vlan_id is already in network order.
    if (vlan_id && fc->fields.vlanhdr) {
        memcpy(fc->vlanhdr_rewrite, fc->fields.vlanhdr, 4);
        memcpy(fc->vlanhdr_rewrite, &vlan_id, 2);
        fc->iov[1].iov_base = fc->vlanhdr_rewrite;
    }
    // The lower group may still pop the tag. It shortens the rewritten header, and the inner
    // EtherType that it takes from the original tag is the same one.
    output_l2_interface(fc, l2_group);
}

// Sends the frame once for each member and skips ids that have no group. A member that is itself a
// flood falls to the default and sends nothing, so floods cannot nest.
void output_l2_flood(OfDpaPacketContext* fc, OfDpaGroupEntry* group) {
    for (uint32_t id : group->l2_flood.group_ids) {
        if (!fc->iov_built) {
            return;
        }
        // Needed before each member: one that popped the tag leaves a 12-byte header vector, and
        // the next would send its frame from that.
        reset_header_vectors(fc);
        OfDpaGroupEntry* l2_group = group_find(fc->of_dpa, id);
        if (!l2_group) {
            continue;
        }
        switch (group_type(l2_group->id)) {
        case ROCKER_OF_DPA_GROUP_TYPE_L2_INTERFACE: output_l2_interface(fc, l2_group); break;
        case ROCKER_OF_DPA_GROUP_TYPE_L2_REWRITE: output_rewrite(fc, l2_group->l2_rewrite); break;
        default: break;
        }
    }
}

// Sends the CPU copy first, then follows the group that the tables chose. Without a group the
// frame goes no further.
void eg(OfDpaPacketContext* fc) {
    if (fc->action_set.copy_to_cpu) {
        const uint16_t vlan = ntohs(fc->action_set.vlan_id) & 0xfff;
        // For VLAN 100 this is group 0x00640000. If the driver has not added it, no copy is made.
        if (OfDpaGroupEntry* group = group_find(fc->of_dpa, group_l2_interface(vlan, 0))) {
            output_l2_interface(fc, group);
            // The copy may have had its tag popped, so the main output has to start from the full
            // headers again.
            if (fc->iov_built) {
                reset_header_vectors(fc);
            }
        }
    }
    if (!fc->action_set.group_id) {
        return;
    }
    OfDpaGroupEntry* group = group_find(fc->of_dpa, fc->action_set.group_id);
    if (!group) {
        return;
    }
    switch (group_type(group->id)) {
    case ROCKER_OF_DPA_GROUP_TYPE_L2_INTERFACE: output_l2_interface(fc, group); break;
    case ROCKER_OF_DPA_GROUP_TYPE_L2_REWRITE: output_rewrite(fc, group->l2_rewrite); break;
    case ROCKER_OF_DPA_GROUP_TYPE_L2_FLOOD:
    case ROCKER_OF_DPA_GROUP_TYPE_L2_MCAST: output_l2_flood(fc, group); break;
    case ROCKER_OF_DPA_GROUP_TYPE_L3_UCAST: output_rewrite(fc, group->l3_unicast); break;
    default: break;
    }
}

// ---- Tables ----

void build_match(OfDpaPacketContext* fc, uint32_t tbl, OfDpaMatchKey* m) {
    // Fills the fields that the table matches on and sets how many words hold them. The key starts
    // zeroed, so a header that the frame lacks compares as zero, and so does a field that the
    // table leaves out, such as the port in the routing tables.
    m->set_u32(K_TBL_ID, tbl);
    const uint16_t tci = tag_tci(fc);
    const uint16_t type = innermost_type(fc);
    const uint8_t* eth = fc->fields.ethhdr;
    switch (tbl) {
    case ROCKER_OF_DPA_TABLE_ID_INGRESS_PORT:
        m->set_u32(K_IN_PPORT, fc->in_pport);
        m->width = 2;
        break;
    case ROCKER_OF_DPA_TABLE_ID_VLAN:
        m->set_u32(K_IN_PPORT, fc->in_pport);
        m->set_raw16(K_VLAN_ID, tci);
        m->width = 2;
        break;
    case ROCKER_OF_DPA_TABLE_ID_TERMINATION_MAC:
        m->set_u32(K_IN_PPORT, fc->in_pport);
        m->set_raw16(K_ETH_TYPE, type);
        m->set_raw16(K_VLAN_ID, tci);
        if (eth) {
            memcpy(m->at(K_ETH_DST), eth, 6);
        }
        m->width = 4;
        break;
    case ROCKER_OF_DPA_TABLE_ID_UNICAST_ROUTING:
        m->set_raw16(K_ETH_TYPE, type);
        // The destination address starts at byte 16 of an IPv4 header and at byte 24 of an IPv6
        // header. In the key the IPv6 destination ends at byte 63, hence eight words.
        if (fc->fields.ipv4hdr) {
            memcpy(m->at(K_IPV4_DST), fc->fields.ipv4hdr + 16, 4);
        } else if (fc->fields.ipv6hdr) {
            memcpy(m->at(K_IPV6_DST), fc->fields.ipv6hdr + 24, 16);
        }
        m->width = 8;
        break;
    case ROCKER_OF_DPA_TABLE_ID_MULTICAST_ROUTING:
        m->set_raw16(K_ETH_TYPE, type);
        m->set_raw16(K_VLAN_ID, tci);
        // The source address starts at byte 12 of an IPv4 header and at byte 8 of an IPv6 header.
        if (fc->fields.ipv4hdr) {
            memcpy(m->at(K_IPV4_SRC), fc->fields.ipv4hdr + 12, 4);
            memcpy(m->at(K_IPV4_DST), fc->fields.ipv4hdr + 16, 4);
        } else if (fc->fields.ipv6hdr) {
            memcpy(m->at(K_IPV6_SRC), fc->fields.ipv6hdr + 8, 16);
            memcpy(m->at(K_IPV6_DST), fc->fields.ipv6hdr + 24, 16);
        }
        m->width = 8;
        break;
    case ROCKER_OF_DPA_TABLE_ID_BRIDGING:
        m->set_raw16(K_VLAN_ID, tci);
        if (eth) {
            memcpy(m->at(K_ETH_DST), eth, 6);
        }
        m->width = 4;
        break;
    case ROCKER_OF_DPA_TABLE_ID_ACL_POLICY:
        m->set_u32(K_IN_PPORT, fc->in_pport);
        if (eth) {
            memcpy(m->at(K_ETH_SRC), eth + 6, 6);
            memcpy(m->at(K_ETH_DST), eth, 6);
        }
        m->set_raw16(K_ETH_TYPE, type);
        m->set_raw16(K_VLAN_ID, tci);
        // Byte 9 of an IPv4 header is the protocol and byte 1 the TOS; byte 6 of an IPv6 header is
        // the next header.
        if (fc->fields.ipv4hdr) {
            m->b[K_IP_PROTO] = fc->fields.ipv4hdr[9];
            m->b[K_IP_TOS] = fc->fields.ipv4hdr[1];
        } else if (fc->fields.ipv6hdr) {
            m->b[K_IP_PROTO] = fc->fields.ipv6hdr[6];
        }
        m->width = 4;
        break;
    default: break;
    }
}

// Gives an untagged frame the VLAN of the flow that it hit, while a tagged frame keeps its own. A
// header that ended in 0x0800 then ends in 0x8100, followed by the new id and 0x0800.
void vlan_insert(OfDpaPacketContext* fc, OfDpaFlowEntry* flow) {
    if (!flow->action.new_vlan_id || fc->fields.vlanhdr || !fc->fields.ethhdr) {
        return;
    }
    // The frame's EtherType moves into the new tag.
    memcpy(fc->vlan, &flow->action.new_vlan_id, 2);
    // Has to run before the next line, which overwrites the type in the header.
    memcpy(fc->vlan + 2, fc->eth + 12, 2);
    store_be<uint16_t>(fc->eth + 12, ETH_P_VLAN_HOST);
    // From here on tag_tci and innermost_type read the new tag, so the later tables match on the
    // assigned VLAN.
    fc->fields.vlanhdr = fc->vlan;
    fc->fields.h_proto = fc->vlan + 2;
    if (fc->iov_built) {
        // Element 0 needs no update, as it points at fc->eth, whose type was changed in place.
        fc->iov[1] = {fc->vlan, 4};
    }
}

// Overwrites both values, even with zero, so the last hit among termination MAC, bridging and ACL
// decides. The VLAN comes from the flow's key, not from the frame.
void copy_actions(OfDpaPacketContext* fc, OfDpaFlowEntry* flow) {
    fc->action_set.copy_to_cpu = flow->action.copy_to_cpu;
    fc->action_set.vlan_id = flow->key.raw16(K_VLAN_ID);
}

// A flow without a group keeps the choice of an earlier table: an ACL flow that names none leaves
// the bridging decision standing.
void write_group(OfDpaPacketContext* fc, OfDpaFlowEntry* flow) {
    if (flow->action.group_id) {
        fc->action_set.group_id = flow->action.group_id;
    }
}

// Reports the sender of a frame. It looks the source address up as a destination in the bridging
// table, to see whether that address is already known. A miss, or a hit on a flow with a partial
// address mask, is reported each time.
void bridging_learn(OfDpaPacketContext* fc, OfDpaFlowEntry*) {
    if (!fc->fields.ethhdr) {
        return;
    }
    OfDpaMatchKey m;
    m.set_u32(K_TBL_ID, ROCKER_OF_DPA_TABLE_ID_BRIDGING);
    m.set_raw16(K_VLAN_ID, tag_tci(fc));
    memcpy(m.at(K_ETH_DST), fc->fields.ethhdr + 6, 6);
    m.width = 4;
    OfDpaFlowEntry* flow = flow_match(fc->of_dpa, m);
    if (flow && is_all_ones(flow->mask.at(K_ETH_DST), 6)) {
        // A learned address is reported again at most once a second.
        const int64_t now = now_seconds();
        // Both times are whole seconds: with refresh_time 5, a frame at 5.9 s stays silent and one
        // at 6.0 s is reported.
        if (now <= flow->stats.refresh_time) {
            return;
        }
        flow->stats.refresh_time = now;
    }
    rocker_post_mac_vlan_seen(fc->of_dpa->r, fc->in_pport, fc->fields.ethhdr + 6, tag_tci(fc));
}

// Without an ingress flow, a frame still goes on to the VLAN table if its port number maps to a
// port index; otherwise it ends here.
void ig_port_miss(OfDpaPacketContext* fc) {
    if (rocker_pport_to_index(fc->in_pport)) {
        flow_ig_tbl(fc, ROCKER_OF_DPA_TABLE_ID_VLAN);
    }
}

// Handles one table: build the key, look it up, then act on the hit or take the table's default.
// It calls itself for the next table, and since misses and gotos both lead to higher table ids,
// the recursion ends.
void flow_ig_tbl(OfDpaPacketContext* fc, uint32_t tbl_id) {
    OfDpaMatchKey m;
    build_match(fc, tbl_id, &m);
    OfDpaFlowEntry* flow = flow_match(fc->of_dpa, m);
    if (!flow) {
        // No termination match means that the frame is bridged, not routed. A miss in routing or
        // bridging leads to the ACL table, and a miss there lets the frame leave with what the
        // action set holds. The VLAN table has no case, so a frame without a VLAN flow is dropped.
        switch (tbl_id) {
        case ROCKER_OF_DPA_TABLE_ID_INGRESS_PORT: ig_port_miss(fc); break;
        case ROCKER_OF_DPA_TABLE_ID_TERMINATION_MAC: flow_ig_tbl(fc, ROCKER_OF_DPA_TABLE_ID_BRIDGING); break;
        case ROCKER_OF_DPA_TABLE_ID_UNICAST_ROUTING:
        case ROCKER_OF_DPA_TABLE_ID_MULTICAST_ROUTING: flow_ig_tbl(fc, ROCKER_OF_DPA_TABLE_ID_ACL_POLICY); break;
        case ROCKER_OF_DPA_TABLE_ID_BRIDGING:
            // A frame to an unknown destination still has a sender to report; the hit path below
            // makes the same call.
            bridging_learn(fc, nullptr);
            flow_ig_tbl(fc, ROCKER_OF_DPA_TABLE_ID_ACL_POLICY);
            break;
        case ROCKER_OF_DPA_TABLE_ID_ACL_POLICY: eg(fc); break;
        default: flow_pkt_drop(fc); break;
        }
        return;
    }
    flow->stats.hits++;
    // The tag has to be inserted before the goto further down, because the next table builds its
    // match from it.
    switch (tbl_id) {
    case ROCKER_OF_DPA_TABLE_ID_VLAN: vlan_insert(fc, flow); break;
    case ROCKER_OF_DPA_TABLE_ID_TERMINATION_MAC:
    case ROCKER_OF_DPA_TABLE_ID_BRIDGING:
    case ROCKER_OF_DPA_TABLE_ID_ACL_POLICY: copy_actions(fc, flow); break;
    default: break;
    }
    switch (tbl_id) {
    case ROCKER_OF_DPA_TABLE_ID_UNICAST_ROUTING:
    case ROCKER_OF_DPA_TABLE_ID_MULTICAST_ROUTING:
    case ROCKER_OF_DPA_TABLE_ID_BRIDGING:
    case ROCKER_OF_DPA_TABLE_ID_ACL_POLICY: write_group(fc, flow); break;
    default: break;
    }
    switch (tbl_id) {
    case ROCKER_OF_DPA_TABLE_ID_BRIDGING: bridging_learn(fc, flow); break;
    // The walk ends here, whatever goto_tbl says.
    case ROCKER_OF_DPA_TABLE_ID_ACL_POLICY: eg(fc); return;
    default: break;
    }
    // The pipeline only moves on to later tables: a goto back, or to the same table, would never end.
    if (flow->action.goto_tbl > tbl_id) {
        flow_ig_tbl(fc, flow->action.goto_tbl);
    } else {
        // Also where a flow without a goto ends, since 0 is never greater than a table id. A
        // bridging flow that names a group but no goto sends nothing, because output happens only
        // after the ACL table.
        flow_pkt_drop(fc);
    }
}

// ---- Flow commands ----

using OfDpaTlvs = RockerTlvs<ROCKER_TLV_OF_DPA_MAX>;

bool valid_pport(uint32_t pport) { return rocker_pport_to_index(pport).has_value(); }

// The goto table is required, and it is tied to the kind of port: VLAN for ordinary ports,
// bridging for overlay ports.
int cmd_add_ig_port(OfDpaFlowEntry* flow, const OfDpaTlvs& t) {
    if (!t.has(ROCKER_TLV_OF_DPA_IN_PPORT) || !t.has(ROCKER_TLV_OF_DPA_GOTO_TABLE_ID)) {
        return -EINVAL;
    }
    flow->key.set_u32(K_TBL_ID, ROCKER_OF_DPA_TABLE_ID_INGRESS_PORT);
    flow->key.width = 2;
    const uint32_t in_pport = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_IN_PPORT]);
    flow->key.set_u32(K_IN_PPORT, in_pport);
    if (t.has(ROCKER_TLV_OF_DPA_IN_PPORT_MASK)) {
        flow->mask.set_u32(K_IN_PPORT, rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_IN_PPORT_MASK]));
    }
    const uint32_t overlay_tbl =
        (in_pport & ROCKER_FP_PORTS_OVERLAY) ? ROCKER_OF_DPA_TABLE_ID_BRIDGING : ROCKER_OF_DPA_TABLE_ID_VLAN;
    flow->action.goto_tbl = rocker_tlv_get_le16(t[ROCKER_TLV_OF_DPA_GOTO_TABLE_ID]);
    return flow->action.goto_tbl == overlay_tbl ? 0 : -EINVAL;
}

// Handles two kinds of flow: one for a tagged VLAN, and one for untagged frames, given by id 0,
// which must name the VLAN to assign. The port must be valid and is compared in full.
int cmd_add_vlan(OfDpaFlowEntry* flow, const OfDpaTlvs& t) {
    if (!t.has(ROCKER_TLV_OF_DPA_IN_PPORT) || !t.has(ROCKER_TLV_OF_DPA_VLAN_ID)) {
        return -EINVAL;
    }
    flow->key.set_u32(K_TBL_ID, ROCKER_OF_DPA_TABLE_ID_VLAN);
    flow->key.width = 2;
    const uint32_t in_pport = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_IN_PPORT]);
    if (!valid_pport(in_pport)) {
        return -EINVAL;
    }
    flow->key.set_u32(K_IN_PPORT, in_pport);
    flow->mask.set_u32(K_IN_PPORT, 0xffffffff);
    const uint16_t vlan_id = rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_VLAN_ID]);
    flow->key.set_raw16(K_VLAN_ID, vlan_id);
    if (t.has(ROCKER_TLV_OF_DPA_VLAN_ID_MASK)) {
        flow->mask.set_raw16(K_VLAN_ID, rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_VLAN_ID_MASK]));
    }
    const bool untagged = vlan_id == 0;
    // Optional, but a flow without a goto drops what it matches.
    if (t.has(ROCKER_TLV_OF_DPA_GOTO_TABLE_ID)) {
        flow->action.goto_tbl = rocker_tlv_get_le16(t[ROCKER_TLV_OF_DPA_GOTO_TABLE_ID]);
        if (flow->action.goto_tbl != ROCKER_OF_DPA_TABLE_ID_TERMINATION_MAC) {
            return -EINVAL;
        }
    }
    if (untagged) {
        if (!t.has(ROCKER_TLV_OF_DPA_NEW_VLAN_ID)) {
            return -EINVAL;
        }
        flow->action.new_vlan_id = rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_NEW_VLAN_ID]);
        // The range is checked in host order: VLAN 100 arrives as bytes 00 64. Zero is refused
        // because vlan_insert takes it as no action, and values above 4095 do not fit the 12-bit
        // id.
        const uint16_t host = ntohs(flow->action.new_vlan_id);
        if (host < 1 || host > 4095) {
            return -EINVAL;
        }
    }
    return 0;
}

// These flows pick out the frames to be routed; the rest fall through to bridging. Apart from the
// goto and the CPU copy, all attributes are required, masks included.
int cmd_add_term_mac(OfDpaFlowEntry* flow, const OfDpaTlvs& t) {
    // The address blocks that carry IP multicast. The IPv4 block fixes 25 bits, hence the 0x80 in
    // its mask, and the IPv6 block fixes 33:33. A multicast flow must give one of these pairs
    // exactly, both address and mask.
    static constexpr uint8_t ipv4_mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
    static constexpr uint8_t ipv4_mask[6] = {0xff, 0xff, 0xff, 0x80, 0x00, 0x00};
    static constexpr uint8_t ipv6_mcast[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x00};
    static constexpr uint8_t ipv6_mask[6] = {0xff, 0xff, 0x00, 0x00, 0x00, 0x00};
    for (int type : {ROCKER_TLV_OF_DPA_IN_PPORT, ROCKER_TLV_OF_DPA_IN_PPORT_MASK, ROCKER_TLV_OF_DPA_ETHERTYPE,
                     ROCKER_TLV_OF_DPA_DST_MAC, ROCKER_TLV_OF_DPA_DST_MAC_MASK, ROCKER_TLV_OF_DPA_VLAN_ID,
                     ROCKER_TLV_OF_DPA_VLAN_ID_MASK}) {
        if (!t.has(size_t(type))) {
            return -EINVAL;
        }
    }
    flow->key.set_u32(K_TBL_ID, ROCKER_OF_DPA_TABLE_ID_TERMINATION_MAC);
    flow->key.width = 4;
    const uint32_t in_pport = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_IN_PPORT]);
    if (!valid_pport(in_pport)) {
        return -EINVAL;
    }
    flow->key.set_u32(K_IN_PPORT, in_pport);
    flow->mask.set_u32(K_IN_PPORT, rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_IN_PPORT_MASK]));
    const uint16_t eth_type = rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_ETHERTYPE]);
    if (eth_type != ETH_P_IP_BE && eth_type != ETH_P_IPV6_BE) {
        return -EINVAL;
    }
    flow->key.set_raw16(K_ETH_TYPE, eth_type);
    flow->mask.set_raw16(K_ETH_TYPE, 0xffff);
    rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_MAC], flow->key.at(K_ETH_DST), 6);
    rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_MAC_MASK], flow->mask.at(K_ETH_DST), 6);
    flow->key.set_raw16(K_VLAN_ID, rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_VLAN_ID]));
    flow->mask.set_raw16(K_VLAN_ID, rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_VLAN_ID_MASK]));

    const uint8_t* dst = flow->key.at(K_ETH_DST);
    const uint8_t* dst_mask = flow->mask.at(K_ETH_DST);
    // The lowest bit of the first byte marks a group address: 0x52 is unicast, 0x01 and 0x33 are
    // not. Both multicast blocks have that bit set, so the two flags exclude each other and the
    // goto check below leaves one table for each.
    const bool unicast = !(dst[0] & 1);
    const bool multicast = (memcmp(dst, ipv4_mcast, 6) == 0 && memcmp(dst_mask, ipv4_mask, 6) == 0) ||
                           (memcmp(dst, ipv6_mcast, 6) == 0 && memcmp(dst_mask, ipv6_mask, 6) == 0);
    if (!unicast && !multicast) {
        return -EINVAL;
    }
    if (t.has(ROCKER_TLV_OF_DPA_GOTO_TABLE_ID)) {
        flow->action.goto_tbl = rocker_tlv_get_le16(t[ROCKER_TLV_OF_DPA_GOTO_TABLE_ID]);
        const bool ok = (flow->action.goto_tbl == ROCKER_OF_DPA_TABLE_ID_UNICAST_ROUTING && !multicast) ||
                        (flow->action.goto_tbl == ROCKER_OF_DPA_TABLE_ID_MULTICAST_ROUTING && !unicast);
        if (!ok) {
            return -EINVAL;
        }
    }
    if (t.has(ROCKER_TLV_OF_DPA_COPY_CPU_ACTION)) {
        flow->action.copy_to_cpu = rocker_tlv_get_u8(t[ROCKER_TLV_OF_DPA_COPY_CPU_ACTION]);
    }
    return 0;
}

uint32_t prefix_length(uint32_t mask_be) {
    const uint32_t mask = ntohl(mask_be);
    return mask ? 32 - uint32_t(__builtin_ctz(mask)) : 0;
}

// Refuses multicast destinations, which are 224 to 239 in the first byte for IPv4 and 0xff for
// IPv6; the multicast table takes those.
int cmd_add_unicast_routing(OfDpaFlowEntry* flow, const OfDpaTlvs& t) {
    if (!t.has(ROCKER_TLV_OF_DPA_ETHERTYPE)) {
        return -EINVAL;
    }
    flow->key.set_u32(K_TBL_ID, ROCKER_OF_DPA_TABLE_ID_UNICAST_ROUTING);
    flow->key.width = 8;
    const uint16_t eth_type = rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_ETHERTYPE]);
    if (eth_type != ETH_P_IP_BE && eth_type != ETH_P_IPV6_BE) {
        return -EINVAL;
    }
    flow->key.set_raw16(K_ETH_TYPE, eth_type);
    flow->mask.set_raw16(K_ETH_TYPE, 0xffff);
    if (eth_type == ETH_P_IP_BE) {
        if (!t.has(ROCKER_TLV_OF_DPA_DST_IP)) {
            return -EINVAL;
        }
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_IP], flow->key.at(K_IPV4_DST), 4);
        const uint8_t first = flow->key.b[K_IPV4_DST];
        if (first >= 224 && first <= 239) {
            return -EINVAL;
        }
        // Without a mask the prefix counts as whole, and the zero mask matches every destination.
        flow->lpm = 32;
        if (t.has(ROCKER_TLV_OF_DPA_DST_IP_MASK)) {
            rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_IP_MASK], flow->mask.at(K_IPV4_DST), 4);
            flow->lpm = prefix_length(flow->mask.u32(K_IPV4_DST));
        }
    } else {
        if (!t.has(ROCKER_TLV_OF_DPA_DST_IPV6)) {
            return -EINVAL;
        }
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_IPV6], flow->key.at(K_IPV6_DST), 16);
        if (flow->key.b[K_IPV6_DST] == 0xff) {
            return -EINVAL;
        }
        if (t.has(ROCKER_TLV_OF_DPA_DST_IPV6_MASK)) {
            rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_IPV6_MASK], flow->mask.at(K_IPV6_DST), 16);
        }
        flow->lpm = 0;
    }
    if (t.has(ROCKER_TLV_OF_DPA_GOTO_TABLE_ID)) {
        flow->action.goto_tbl = rocker_tlv_get_le16(t[ROCKER_TLV_OF_DPA_GOTO_TABLE_ID]);
        if (flow->action.goto_tbl != ROCKER_OF_DPA_TABLE_ID_ACL_POLICY) {
            return -EINVAL;
        }
    }
    if (t.has(ROCKER_TLV_OF_DPA_GROUP_ID)) {
        flow->action.group_id = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_GROUP_ID]);
        const uint32_t type = group_type(flow->action.group_id);
        // Only the type bits of the id are checked. The group need not exist yet, since eg looks
        // it up for each frame.
        if (type != ROCKER_OF_DPA_GROUP_TYPE_L2_INTERFACE && type != ROCKER_OF_DPA_GROUP_TYPE_L3_UCAST &&
            type != ROCKER_OF_DPA_GROUP_TYPE_L3_ECMP) {
            return -EINVAL;
        }
    }
    return 0;
}

// Mirrors the unicast adder: here the destination has to be multicast, and a group has to be of
// type L3 multicast.
int cmd_add_multicast_routing(OfDpaFlowEntry* flow, const OfDpaTlvs& t) {
    if (!t.has(ROCKER_TLV_OF_DPA_ETHERTYPE) || !t.has(ROCKER_TLV_OF_DPA_VLAN_ID)) {
        return -EINVAL;
    }
    flow->key.set_u32(K_TBL_ID, ROCKER_OF_DPA_TABLE_ID_MULTICAST_ROUTING);
    flow->key.width = 8;
    const uint16_t eth_type = rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_ETHERTYPE]);
    if (eth_type != ETH_P_IP_BE && eth_type != ETH_P_IPV6_BE) {
        return -EINVAL;
    }
    flow->key.set_raw16(K_ETH_TYPE, eth_type);
    flow->key.set_raw16(K_VLAN_ID, rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_VLAN_ID]));
    if (eth_type == ETH_P_IP_BE) {
        if (t.has(ROCKER_TLV_OF_DPA_SRC_IP)) {
            rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_SRC_IP], flow->key.at(K_IPV4_SRC), 4);
        }
        if (t.has(ROCKER_TLV_OF_DPA_SRC_IP_MASK)) {
            rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_SRC_IP_MASK], flow->mask.at(K_IPV4_SRC), 4);
        }
        // A source mask without a source is refused, as it would compare the frame's source
        // address with zero.
        if (!t.has(ROCKER_TLV_OF_DPA_SRC_IP) && flow->mask.u32(K_IPV4_SRC) != 0) {
            return -EINVAL;
        }
        if (!t.has(ROCKER_TLV_OF_DPA_DST_IP)) {
            return -EINVAL;
        }
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_IP], flow->key.at(K_IPV4_DST), 4);
        const uint8_t first = flow->key.b[K_IPV4_DST];
        if (first < 224 || first > 239) {
            return -EINVAL;
        }
    } else {
        if (t.has(ROCKER_TLV_OF_DPA_SRC_IPV6)) {
            rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_SRC_IPV6], flow->key.at(K_IPV6_SRC), 16);
        }
        if (t.has(ROCKER_TLV_OF_DPA_SRC_IPV6_MASK)) {
            rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_SRC_IPV6_MASK], flow->mask.at(K_IPV6_SRC), 16);
        }
        const bool all_words_set = flow->mask.u32(K_IPV6_SRC) && flow->mask.u32(K_IPV6_SRC + 4) &&
                                   flow->mask.u32(K_IPV6_SRC + 8) && flow->mask.u32(K_IPV6_SRC + 12);
        if (!t.has(ROCKER_TLV_OF_DPA_SRC_IPV6) && all_words_set) {
            return -EINVAL;
        }
        if (!t.has(ROCKER_TLV_OF_DPA_DST_IPV6)) {
            return -EINVAL;
        }
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_IPV6], flow->key.at(K_IPV6_DST), 16);
        if (flow->key.b[K_IPV6_DST] != 0xff) {
            return -EINVAL;
        }
    }
    if (t.has(ROCKER_TLV_OF_DPA_GOTO_TABLE_ID)) {
        flow->action.goto_tbl = rocker_tlv_get_le16(t[ROCKER_TLV_OF_DPA_GOTO_TABLE_ID]);
        if (flow->action.goto_tbl != ROCKER_OF_DPA_TABLE_ID_ACL_POLICY) {
            return -EINVAL;
        }
    }
    if (t.has(ROCKER_TLV_OF_DPA_GROUP_ID)) {
        flow->action.group_id = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_GROUP_ID]);
        if (group_type(flow->action.group_id) != ROCKER_OF_DPA_GROUP_TYPE_L3_MCAST) {
            return -EINVAL;
        }
    }
    return 0;
}

// The kind follows from what the command gives: a VLAN or a tunnel, with an exact unicast address,
// an exact multicast address or neither (DFLT). It decides which group type the flow may name.
enum BridgingMode { BRIDGING_MODE_UNKNOWN, VLAN_UCAST, VLAN_MCAST, VLAN_DFLT, TUNNEL_UCAST, TUNNEL_MCAST, TUNNEL_DFLT };

// Bridges by destination address within one VLAN or one tunnel. Giving both, or neither, as a
// non-zero id is refused.
int cmd_add_bridging(OfDpaFlowEntry* flow, const OfDpaTlvs& t) {
    flow->key.set_u32(K_TBL_ID, ROCKER_OF_DPA_TABLE_ID_BRIDGING);
    if (t.has(ROCKER_TLV_OF_DPA_VLAN_ID)) {
        flow->key.set_raw16(K_VLAN_ID, rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_VLAN_ID]));
        flow->mask.set_raw16(K_VLAN_ID, 0xffff);
        flow->key.width = 2;
    }
    if (t.has(ROCKER_TLV_OF_DPA_TUNNEL_ID)) {
        flow->key.set_u32(K_TUNNEL_ID, rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_TUNNEL_ID]));
        flow->mask.set_u32(K_TUNNEL_ID, 0xffffffff);
        flow->key.width = 1;
    }
    const uint16_t vlan = flow->key.raw16(K_VLAN_ID);
    const uint32_t tunnel = flow->key.u32(K_TUNNEL_ID);
    if (vlan && tunnel) {
        return -EINVAL;
    }
    bool unicast = false;
    const bool has_dst = t.has(ROCKER_TLV_OF_DPA_DST_MAC);
    const bool has_dst_mask = t.has(ROCKER_TLV_OF_DPA_DST_MAC_MASK);
    if (has_dst) {
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_MAC], flow->key.at(K_ETH_DST), 6);
        flow->key.width = 4;
        unicast = !(flow->key.b[K_ETH_DST] & 1);
    }
    if (has_dst_mask) {
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_MAC_MASK], flow->mask.at(K_ETH_DST), 6);
        flow->key.width = 4;
    } else if (has_dst) {
        // An address without a mask is compared in full. bridging_learn looks for exactly this
        // full mask to recognise a learned address.
        memset(flow->mask.at(K_ETH_DST), 0xff, 6);
    }
    BridgingMode mode = BRIDGING_MODE_UNKNOWN;
    // A mask that is given counts as inexact even when it is all ones, so such a flow becomes
    // DFLT.
    const bool exact = has_dst && !has_dst_mask;
    if (vlan) {
        mode = exact ? (unicast ? VLAN_UCAST : VLAN_MCAST) : VLAN_DFLT;
    } else if (tunnel) {
        mode = exact ? (unicast ? TUNNEL_UCAST : TUNNEL_MCAST) : TUNNEL_DFLT;
    }
    if (mode == BRIDGING_MODE_UNKNOWN) {
        return -EINVAL;
    }
    if (t.has(ROCKER_TLV_OF_DPA_GOTO_TABLE_ID)) {
        flow->action.goto_tbl = rocker_tlv_get_le16(t[ROCKER_TLV_OF_DPA_GOTO_TABLE_ID]);
        if (flow->action.goto_tbl != ROCKER_OF_DPA_TABLE_ID_ACL_POLICY) {
            return -EINVAL;
        }
    }
    if (t.has(ROCKER_TLV_OF_DPA_GROUP_ID)) {
        flow->action.group_id = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_GROUP_ID]);
        const uint32_t type = group_type(flow->action.group_id);
        bool ok = false;
        // An exact unicast flow leaves by one interface, a multicast flow by a member list, a
        // default flow by flooding. TUNNEL_UCAST falls to the default and may not name a group; it
        // takes a tunnel port below instead.
        switch (mode) {
        case VLAN_UCAST: ok = type == ROCKER_OF_DPA_GROUP_TYPE_L2_INTERFACE; break;
        case VLAN_MCAST: ok = type == ROCKER_OF_DPA_GROUP_TYPE_L2_MCAST; break;
        case VLAN_DFLT: ok = type == ROCKER_OF_DPA_GROUP_TYPE_L2_FLOOD; break;
        case TUNNEL_MCAST:
        case TUNNEL_DFLT: ok = type == ROCKER_OF_DPA_GROUP_TYPE_L2_OVERLAY; break;
        default: ok = false; break;
        }
        if (!ok) {
            return -EINVAL;
        }
    }
    if (t.has(ROCKER_TLV_OF_DPA_TUNNEL_LPORT)) {
        flow->action.tun_log_lport = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_TUNNEL_LPORT]);
        if (mode != TUNNEL_UCAST) {
            return -EINVAL;
        }
    }
    if (t.has(ROCKER_TLV_OF_DPA_COPY_CPU_ACTION)) {
        flow->action.copy_to_cpu = rocker_tlv_get_u8(t[ROCKER_TLV_OF_DPA_COPY_CPU_ACTION]);
    }
    return 0;
}

// An ACL flow can replace the group that earlier tables chose, and its group may be of any type.
// It needs a port, an EtherType and a VLAN id other than zero. Port, VLAN and addresses count only
// in the bits that their masks set.
int cmd_add_acl(OfDpaFlowEntry* flow, const OfDpaTlvs& t) {
    if (!t.has(ROCKER_TLV_OF_DPA_IN_PPORT) || !t.has(ROCKER_TLV_OF_DPA_ETHERTYPE)) {
        return -EINVAL;
    }
    if (t.has(ROCKER_TLV_OF_DPA_VLAN_ID) && t.has(ROCKER_TLV_OF_DPA_TUNNEL_ID)) {
        return -EINVAL;
    }
    flow->key.set_u32(K_TBL_ID, ROCKER_OF_DPA_TABLE_ID_ACL_POLICY);
    flow->key.width = 4;
    flow->key.set_u32(K_IN_PPORT, rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_IN_PPORT]));
    if (t.has(ROCKER_TLV_OF_DPA_IN_PPORT_MASK)) {
        flow->mask.set_u32(K_IN_PPORT, rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_IN_PPORT_MASK]));
    }
    if (t.has(ROCKER_TLV_OF_DPA_SRC_MAC)) {
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_SRC_MAC], flow->key.at(K_ETH_SRC), 6);
    }
    if (t.has(ROCKER_TLV_OF_DPA_SRC_MAC_MASK)) {
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_SRC_MAC_MASK], flow->mask.at(K_ETH_SRC), 6);
    }
    if (t.has(ROCKER_TLV_OF_DPA_DST_MAC)) {
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_MAC], flow->key.at(K_ETH_DST), 6);
    }
    if (t.has(ROCKER_TLV_OF_DPA_DST_MAC_MASK)) {
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_MAC_MASK], flow->mask.at(K_ETH_DST), 6);
    }
    const uint16_t eth_type = rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_ETHERTYPE]);
    flow->key.set_raw16(K_ETH_TYPE, eth_type);
    // EtherType 0 leaves the mask clear and so takes any type; other values are compared in full.
    if (eth_type) {
        flow->mask.set_raw16(K_ETH_TYPE, 0xffff);
    }
    if (t.has(ROCKER_TLV_OF_DPA_VLAN_ID)) {
        flow->key.set_raw16(K_VLAN_ID, rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_VLAN_ID]));
    }
    if (t.has(ROCKER_TLV_OF_DPA_VLAN_ID_MASK)) {
        flow->mask.set_raw16(K_VLAN_ID, rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_VLAN_ID_MASK]));
    }
    if (flow->key.raw16(K_VLAN_ID) == 0) {
        return -EINVAL;
    }
    if (eth_type == ETH_P_IP_BE || eth_type == ETH_P_IPV6_BE) {
        // An attribute that is absent reads as zero, so a missing mask leaves its field free.
        auto u8_of = [&t](int type) { return t.has(size_t(type)) ? rocker_tlv_get_u8(t[size_t(type)]) : uint8_t{0}; };
        flow->key.b[K_IP_PROTO] = u8_of(ROCKER_TLV_OF_DPA_IP_PROTO);
        flow->mask.b[K_IP_PROTO] = u8_of(ROCKER_TLV_OF_DPA_IP_PROTO_MASK);
        flow->key.b[K_IP_TOS] = uint8_t(u8_of(ROCKER_TLV_OF_DPA_IP_DSCP) | u8_of(ROCKER_TLV_OF_DPA_IP_ECN) << 6);
        flow->mask.b[K_IP_TOS] =
            uint8_t(u8_of(ROCKER_TLV_OF_DPA_IP_DSCP_MASK) | u8_of(ROCKER_TLV_OF_DPA_IP_ECN_MASK) << 6);
    }
    if (t.has(ROCKER_TLV_OF_DPA_GROUP_ID)) {
        flow->action.group_id = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_GROUP_ID]);
    }
    if (t.has(ROCKER_TLV_OF_DPA_COPY_CPU_ACTION)) {
        flow->action.copy_to_cpu = rocker_tlv_get_u8(t[ROCKER_TLV_OF_DPA_COPY_CPU_ACTION]);
    }
    return 0;
}

// Reads what all tables share, then hands over to the table's own adder. The entry passed in is
// not live, being either new or a copy, so an adder can write to it and still fail without
// changing what frames match.
int cmd_flow_add_mod(OfDpaFlowEntry* flow, const OfDpaTlvs& t) {
    if (!t.has(ROCKER_TLV_OF_DPA_TABLE_ID) || !t.has(ROCKER_TLV_OF_DPA_PRIORITY) ||
        !t.has(ROCKER_TLV_OF_DPA_HARDTIME)) {
        return -EINVAL;
    }
    const uint32_t tbl = rocker_tlv_get_le16(t[ROCKER_TLV_OF_DPA_TABLE_ID]);
    flow->priority = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_PRIORITY]);
    flow->hardtime = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_HARDTIME]);
    // An idle time is refused for ingress port, VLAN and termination MAC flows.
    if (t.has(ROCKER_TLV_OF_DPA_IDLETIME)) {
        if (tbl == ROCKER_OF_DPA_TABLE_ID_INGRESS_PORT || tbl == ROCKER_OF_DPA_TABLE_ID_VLAN ||
            tbl == ROCKER_OF_DPA_TABLE_ID_TERMINATION_MAC) {
            return -EINVAL;
        }
        flow->idletime = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_IDLETIME]);
    }
    switch (tbl) {
    case ROCKER_OF_DPA_TABLE_ID_INGRESS_PORT: return cmd_add_ig_port(flow, t);
    case ROCKER_OF_DPA_TABLE_ID_VLAN: return cmd_add_vlan(flow, t);
    case ROCKER_OF_DPA_TABLE_ID_TERMINATION_MAC: return cmd_add_term_mac(flow, t);
    case ROCKER_OF_DPA_TABLE_ID_UNICAST_ROUTING: return cmd_add_unicast_routing(flow, t);
    case ROCKER_OF_DPA_TABLE_ID_MULTICAST_ROUTING: return cmd_add_multicast_routing(flow, t);
    case ROCKER_OF_DPA_TABLE_ID_BRIDGING: return cmd_add_bridging(flow, t);
    case ROCKER_OF_DPA_TABLE_ID_ACL_POLICY: return cmd_add_acl(flow, t);
    default: return 0;
    }
}

// The entry enters the map only after its parse succeeded, so a refused command leaves nothing
// behind. A cookie already in use is refused, not replaced.
int cmd_flow_add(OfDpaWorld* of_dpa, uint64_t cookie, const OfDpaTlvs& t) {
    if (flow_find(of_dpa, cookie)) {
        return -EEXIST;
    }
    auto flow = std::make_unique<OfDpaFlowEntry>();
    flow->cookie = cookie;
    flow->stats.install_time = flow->stats.refresh_time = now_seconds();
    // The tables share one map, so the table id has to count in the comparison. A later modify
    // starts from a copy that already has this mask.
    flow->mask.set_u32(K_TBL_ID, 0xffffffff);
    const int err = cmd_flow_add_mod(flow.get(), t);
    if (err) {
        return err;
    }
    of_dpa->flow_tbl.emplace(cookie, std::move(flow));
    return 0;
}

int cmd_flow_get_stats(OfDpaWorld* of_dpa, uint64_t cookie, RockerRingSlot* info, std::span<uint8_t> buf) {
    OfDpaFlowEntry* flow = flow_find(of_dpa, cookie);
    if (!flow) {
        return -ENOENT;
    }
    // The reply is one 4-byte and two 8-byte values with their headers. Both the size in the
    // descriptor and the span must hold it, which is checked before anything is written.
    const size_t needed = rocker_tlv_total_size(4) + 2 * rocker_tlv_total_size(8);
    if (desc_buf_size(info) < needed || buf.size() < needed) {
        return -EMSGSIZE;
    }
    RockerTlvWriter w(buf);
    // Age since the flow was added. A modify does not reset it, because the copy carries the
    // install time along.
    w.put_le<uint32_t>(ROCKER_TLV_OF_DPA_DURATION_SEC, uint32_t(now_seconds() - flow->stats.install_time));
    w.put_le<uint64_t>(ROCKER_TLV_OF_DPA_RX_PKTS, flow->stats.rx_pkts);
    w.put_le<uint64_t>(ROCKER_TLV_OF_DPA_TX_PKTS, flow->stats.tx_pkts);
    desc_set_tlv_size(info, uint16_t(w.size()));
    return 0;
}

// ---- Group commands ----

int cmd_add_l2_interface(OfDpaGroupEntry* group, const OfDpaTlvs& t) {
    // Both attributes are required on a modify too. The port that frames leave by comes from the
    // command, not from the port bits of the group id.
    if (!t.has(ROCKER_TLV_OF_DPA_OUT_PPORT) || !t.has(ROCKER_TLV_OF_DPA_POP_VLAN)) {
        return -EINVAL;
    }
    group->l2_interface.out_pport = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_OUT_PPORT]);
    group->l2_interface.pop_vlan = rocker_tlv_get_u8(t[ROCKER_TLV_OF_DPA_POP_VLAN]);
    return 0;
}

// Takes the addresses and the VLAN id that a command gives a rewrite group, leaving those it does not give.
void take_rewrite(OfDpaRewrite* rewrite, const OfDpaTlvs& t) {
    if (t.has(ROCKER_TLV_OF_DPA_SRC_MAC)) {
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_SRC_MAC], rewrite->src_mac, 6);
    }
    if (t.has(ROCKER_TLV_OF_DPA_DST_MAC)) {
        rocker_tlv_copy(t[ROCKER_TLV_OF_DPA_DST_MAC], rewrite->dst_mac, 6);
    }
    if (t.has(ROCKER_TLV_OF_DPA_VLAN_ID)) {
        rewrite->vlan_id = rocker_tlv_get_be16_raw(t[ROCKER_TLV_OF_DPA_VLAN_ID]);
    }
}

// The lower group must already exist and be an L2 interface, so the driver has to add it first.
int cmd_add_l2_rewrite(OfDpaWorld* of_dpa, OfDpaGroupEntry* group, const OfDpaTlvs& t) {
    if (!t.has(ROCKER_TLV_OF_DPA_GROUP_ID_LOWER)) {
        return -EINVAL;
    }
    group->l2_rewrite.group_id = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_GROUP_ID_LOWER]);
    OfDpaGroupEntry* l2_interface = group_find(of_dpa, group->l2_rewrite.group_id);
    if (!l2_interface || group_type(l2_interface->id) != ROCKER_OF_DPA_GROUP_TYPE_L2_INTERFACE) {
        return -EINVAL;
    }
    take_rewrite(&group->l2_rewrite, t);
    // The new VLAN must be the one that the lower group serves: over 0x00640002 only VLAN 100
    // passes. vlan_id is in network order, hence ntohs, and the mask drops the priority bits.
    if (t.has(ROCKER_TLV_OF_DPA_VLAN_ID) &&
        group_vlan(l2_interface->id) != (ntohs(group->l2_rewrite.vlan_id) & 0xfff)) {
        return -EINVAL;
    }
    return 0;
}

// Serves flood and multicast groups alike. The member ids come in a nest whose attribute types run
// from 1 to the count.
int cmd_add_l2_flood(OfDpaWorld* of_dpa, OfDpaGroupEntry* group, const OfDpaTlvs& t) {
    if (!t.has(ROCKER_TLV_OF_DPA_GROUP_COUNT) || !t.has(ROCKER_TLV_OF_DPA_GROUP_IDS)) {
        return -EINVAL;
    }
    const uint16_t count = rocker_tlv_get_le16(t[ROCKER_TLV_OF_DPA_GROUP_COUNT]);
    const auto ids = rocker_tlv_parse<65535>(t[ROCKER_TLV_OF_DPA_GROUP_IDS].data);
    group->l2_flood.group_ids.clear();
    group->l2_flood.group_count = 0;
    // A count beyond the ids that the nest holds refuses the command; a missing id is never read.
    for (uint32_t i = 1; i <= count; i++) {
        if (!ids.has(i)) {
            return -EINVAL;
        }
    }
    std::vector<uint32_t> list;
    // The counter must be wider than count: at 65535 a 16-bit one would wrap to 0 and the loop
    // would never end.
    for (uint32_t i = 1; i <= count; i++) {
        list.push_back(rocker_tlv_get_le32(ids[i]));
    }
    for (uint32_t id : list) {
        OfDpaGroupEntry* l2_group = group_find(of_dpa, id);
        // A member that does not exist yet passes, and output_l2_flood skips it until it does. An
        // existing interface must serve the group's own VLAN: 0x40640000 accepts 0x00640002 and
        // refuses 0x00c80002, which is VLAN 200.
        if (l2_group && group_type(l2_group->id) == ROCKER_OF_DPA_GROUP_TYPE_L2_INTERFACE &&
            group_vlan(l2_group->id) != group_vlan(group->id)) {
            return -EINVAL;
        }
    }
    group->l2_flood.group_ids = std::move(list);
    group->l2_flood.group_count = count;
    return 0;
}

// Takes the lower id without looking it up, so this group may be added before the one it names;
// until that exists, output_rewrite drops the frames.
int cmd_add_l3_unicast(OfDpaGroupEntry* group, const OfDpaTlvs& t) {
    if (!t.has(ROCKER_TLV_OF_DPA_GROUP_ID_LOWER)) {
        return -EINVAL;
    }
    group->l3_unicast.group_id = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_GROUP_ID_LOWER]);
    take_rewrite(&group->l3_unicast, t);
    if (t.has(ROCKER_TLV_OF_DPA_TTL_CHECK)) {
        group->l3_unicast.ttl_check = rocker_tlv_get_u8(t[ROCKER_TLV_OF_DPA_TTL_CHECK]);
    }
    return 0;
}

int cmd_group_do(OfDpaWorld* of_dpa, OfDpaGroupEntry* group, const OfDpaTlvs& t) {
    // The highest id of type 4, so L3 multicast, ECMP and overlay groups are refused before the
    // switch.
    if (group->id > 0x4fffffff) {
        return -ENOTSUP;
    }
    switch (group_type(group->id)) {
    case ROCKER_OF_DPA_GROUP_TYPE_L2_INTERFACE: return cmd_add_l2_interface(group, t);
    case ROCKER_OF_DPA_GROUP_TYPE_L2_REWRITE: return cmd_add_l2_rewrite(of_dpa, group, t);
    case ROCKER_OF_DPA_GROUP_TYPE_L2_FLOOD:
    case ROCKER_OF_DPA_GROUP_TYPE_L2_MCAST: return cmd_add_l2_flood(of_dpa, group, t);
    case ROCKER_OF_DPA_GROUP_TYPE_L3_UCAST: return cmd_add_l3_unicast(group, t);
    default: return -ENOTSUP;
    }
}

int cmd_group_add(OfDpaWorld* of_dpa, uint32_t id, const OfDpaTlvs& t) {
    if (group_find(of_dpa, id)) {
        return -EEXIST;
    }
    auto group = std::make_unique<OfDpaGroupEntry>();
    // Must be set before cmd_group_do, which takes the type from it, and the VLAN for flood
    // groups.
    group->id = id;
    const int err = cmd_group_do(of_dpa, group.get(), t);
    if (err) {
        return err;
    }
    of_dpa->group_tbl.emplace(id, std::move(group));
    return 0;
}

// ---- World operations ----

int of_dpa_cmd(RockerWorld* world, RockerRingSlot* info, std::span<uint8_t> buf, uint16_t cmd,
               std::span<const uint8_t> cmd_info_tlv) {
    // Flows are named by cookie and groups by id, and a command without that attribute is refused
    // before any lookup. The result is 0 or a negative errno value.
    OfDpaWorld* of_dpa = of_dpa_of(world);
    const OfDpaTlvs t = rocker_tlv_parse<ROCKER_TLV_OF_DPA_MAX>(cmd_info_tlv);
    switch (cmd) {
    case ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_ADD:
    case ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_MOD:
    case ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_DEL:
    case ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_GET_STATS: {
        if (!t.has(ROCKER_TLV_OF_DPA_COOKIE)) {
            return -EINVAL;
        }
        const uint64_t cookie = rocker_tlv_get_le64(t[ROCKER_TLV_OF_DPA_COOKIE]);
        switch (cmd) {
        case ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_ADD: return cmd_flow_add(of_dpa, cookie, t);
        case ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_MOD: {
            OfDpaFlowEntry* flow = flow_find(of_dpa, cookie);
            if (!flow) {
                return -ENOENT;
            }
            // The parse works on a copy, so that a modify that fails leaves the entry as it was.
            OfDpaFlowEntry changed = *flow;
            const int err = cmd_flow_add_mod(&changed, t);
            // Assigning over the entry keeps its place in the map, while its cookie and counters
            // come back unchanged from the copy.
            if (err == 0) {
                *flow = changed;
            }
            return err;
        }
        // erase returns how many entries it removed, 0 or 1, so an unknown cookie gives -ENOENT.
        case ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_DEL: return of_dpa->flow_tbl.erase(cookie) ? 0 : -ENOENT;
        default: return cmd_flow_get_stats(of_dpa, cookie, info, buf);
        }
    }
    case ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_ADD:
    case ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_MOD:
    case ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_DEL:
    case ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_GET_STATS: {
        if (!t.has(ROCKER_TLV_OF_DPA_GROUP_ID)) {
            return -EINVAL;
        }
        const uint32_t id = rocker_tlv_get_le32(t[ROCKER_TLV_OF_DPA_GROUP_ID]);
        switch (cmd) {
        case ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_ADD: return cmd_group_add(of_dpa, id, t);
        case ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_MOD: {
            OfDpaGroupEntry* group = group_find(of_dpa, id);
            return group ? cmd_group_do(of_dpa, group, t) : -ENOENT;
        }
        // Flows and groups that name this id keep it. Their later lookups find nothing, and the
        // frame is dropped or the flood member skipped.
        case ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_DEL: return of_dpa->group_tbl.erase(id) ? 0 : -ENOENT;
        default: return -ENOTSUP;
        }
    }
    default: return -ENOTSUP;
    }
}

// Runs the frame through the whole pipeline before it returns, which lets the context live on the
// stack and point into iov. The full length is returned for dropped frames too.
ssize_t of_dpa_ig(RockerWorld* world, uint32_t pport, std::span<const iovec> iov) {
    OfDpaPacketContext fc;
    fc.of_dpa = of_dpa_of(world);
    fc.in_pport = pport;
    parse_pkt(&fc, iov);
    flow_ig_tbl(&fc, ROCKER_OF_DPA_TABLE_ID_INGRESS_PORT);
    return ssize_t(iov_total_length(iov));
}

int of_dpa_init(RockerWorld*) { return 0; }

// Either map can go first, since flows and groups refer to each other by id only.
void of_dpa_uninit(RockerWorld* world) {
    OfDpaWorld* of_dpa = of_dpa_of(world);
    of_dpa->group_tbl.clear();
    of_dpa->flow_tbl.clear();
}

constexpr RockerWorldOps of_dpa_ops{
    .name = "ofdpa",
    .init = of_dpa_init,
    .uninit = of_dpa_uninit,
    .ig = of_dpa_ig,
    .cmd = of_dpa_cmd,
};

// ---- Monitor ----

std::string mac_text(const uint8_t* mac) {
    return string_printf("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Returns null with errp set when there is no such rocker or it has no OF-DPA world. That tells a
// failed query from one that finds an empty table.
OfDpaWorld* of_dpa_by_name(const std::string& name, Error** errp) {
    Rocker* r = rocker_lookup_by_name(name);
    if (!r) {
        error_set_msg(errp, "rocker %s not found", name.c_str());
        return nullptr;
    }
    RockerWorld* world = rocker_world_of_type(r, ROCKER_WORLD_TYPE_OF_DPA);
    if (!world) {
        error_set_msg(errp, "rocker %s doesn't have OF-DPA world", name.c_str());
        return nullptr;
    }
    return of_dpa_of(world);
}

// A field that a flow matches on, shown where its key or its mask holds any bit: the key as `show` gives it, and
// the mask only where it leaves bits out.
template <class T>
void show_match(T key, T mask, std::optional<T>& key_out, std::optional<T>& mask_out, T (*show)(T) = nullptr) {
    if (!key && !mask) {
        return;
    }
    key_out = show ? show(key) : key;
    // The cast back to T matters for 8-bit and 16-bit fields: ~ promotes them to int, and an
    // uncast -1 would never equal 0xff, so full masks would be shown as well.
    if (mask != T(~T{})) {
        mask_out = show ? show(mask) : mask;
    }
}

void show_mac_match(const uint8_t* key, const uint8_t* mask, std::optional<std::string>& key_out,
                    std::optional<std::string>& mask_out) {
    if (is_zero_mac(key) && is_zero_mac(mask)) {
        return;
    }
    key_out = mac_text(key);
    if (!is_all_ones(mask, 6)) {
        mask_out = mac_text(mask);
    }
}

// Turns an entry into the monitor's form. Optional fields stay unset where the flow does not use
// them.
RockerOfDpaFlow flow_info(const OfDpaFlowEntry* flow) {
    RockerOfDpaFlow nf;
    const OfDpaMatchKey& key = flow->key;
    const OfDpaMatchKey& mask = flow->mask;
    nf.cookie = flow->cookie;
    nf.hits = flow->stats.hits;
    nf.key.priority = flow->priority;
    nf.key.tbl_id = key.u32(K_TBL_ID);
    show_match(key.u32(K_IN_PPORT), mask.u32(K_IN_PPORT), nf.key.in_pport, nf.mask.in_pport);
    show_match(key.u32(K_TUNNEL_ID), mask.u32(K_TUNNEL_ID), nf.key.tunnel_id, nf.mask.tunnel_id);
    // VLAN ids are kept in network order, so key and mask are both swapped for display; ports and
    // tunnel ids come out of u32 ready to show.
    show_match(key.raw16(K_VLAN_ID), mask.raw16(K_VLAN_ID), nf.key.vlan_id, nf.mask.vlan_id, ntohs);
    show_mac_match(key.at(K_ETH_SRC), mask.at(K_ETH_SRC), nf.key.eth_src, nf.mask.eth_src);
    show_mac_match(key.at(K_ETH_DST), mask.at(K_ETH_DST), nf.key.eth_dst, nf.mask.eth_dst);
    const uint16_t eth_type = key.raw16(K_ETH_TYPE);
    if (eth_type) {
        nf.key.eth_type = ntohs(eth_type);
        if (eth_type == ETH_P_IP_BE || eth_type == ETH_P_IPV6_BE) {
            show_match(key.b[K_IP_PROTO], mask.b[K_IP_PROTO], nf.key.ip_proto, nf.mask.ip_proto);
            show_match(key.b[K_IP_TOS], mask.b[K_IP_TOS], nf.key.ip_tos, nf.mask.ip_tos);
        }
        if (eth_type == ETH_P_IP_BE && (!is_zero(key.at(K_IPV4_DST), 4) || !is_zero(mask.at(K_IPV4_DST), 4))) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, key.at(K_IPV4_DST), text, sizeof text);
            nf.key.ip_dst = string_printf("%s/%d", text, int(prefix_length(mask.u32(K_IPV4_DST))));
        }
    }
    if (flow->action.goto_tbl) {
        nf.action.goto_tbl = flow->action.goto_tbl;
    }
    if (flow->action.group_id) {
        nf.action.group_id = flow->action.group_id;
    }
    if (flow->action.new_vlan_id) {
        nf.action.new_vlan_id = ntohs(flow->action.new_vlan_id);
    }
    return nf;
}

// Reads ng->id, so group_info has to set that first. A zero VLAN or address means that
// output_rewrite leaves it alone, and the field stays unset.
void rewrite_info(RockerOfDpaGroup* ng, const OfDpaRewrite& rewrite) {
    ng->index = group_index_long(ng->id);
    ng->group_id = rewrite.group_id;
    if (rewrite.vlan_id) {
        ng->set_vlan_id = ntohs(rewrite.vlan_id);
    }
    if (!is_zero_mac(rewrite.src_mac)) {
        ng->set_eth_src = mac_text(rewrite.src_mac);
    }
    if (!is_zero_mac(rewrite.dst_mac)) {
        ng->set_eth_dst = mac_text(rewrite.dst_mac);
    }
}

RockerOfDpaGroup group_info(const OfDpaGroupEntry* group) {
    RockerOfDpaGroup ng;
    ng.id = group->id;
    ng.type = uint8_t(group_type(group->id));
    switch (ng.type) {
    case ROCKER_OF_DPA_GROUP_TYPE_L2_INTERFACE:
        // The VLAN and pport are decoded from the id, while out_pport is the port that
        // output_l2_interface uses; the two ports need not agree.
        ng.vlan_id = group_vlan(group->id);
        ng.pport = group_port(group->id);
        ng.out_pport = group->l2_interface.out_pport;
        ng.pop_vlan = group->l2_interface.pop_vlan;
        break;
    case ROCKER_OF_DPA_GROUP_TYPE_L2_REWRITE: rewrite_info(&ng, group->l2_rewrite); break;
    case ROCKER_OF_DPA_GROUP_TYPE_L3_UCAST:
        rewrite_info(&ng, group->l3_unicast);
        if (group->l3_unicast.ttl_check) {
            ng.ttl_check = group->l3_unicast.ttl_check;
        }
        break;
    case ROCKER_OF_DPA_GROUP_TYPE_L2_MCAST:
    case ROCKER_OF_DPA_GROUP_TYPE_L2_FLOOD:
        ng.vlan_id = group_vlan(group->id);
        ng.index = group_index(group->id);
        if (!group->l2_flood.group_ids.empty()) {
            // Lists the members from last to first; an empty list leaves the field unset.
            ng.group_ids = std::vector<uint32_t>(group->l2_flood.group_ids.rbegin(), group->l2_flood.group_ids.rend());
        }
        break;
    default: break;
    }
    return ng;
}

}  // namespace

RockerWorld* of_dpa_world_alloc(Rocker* r) {
    auto* world = new OfDpaWorld;
    world->r = r;
    // of_dpa_by_name finds the world by this type and then casts it unchecked, so the type may
    // stand only on an OfDpaWorld.
    world->type = ROCKER_WORLD_TYPE_OF_DPA;
    world->ops = &of_dpa_ops;
    return world;
}

std::vector<RockerOfDpaFlow> zmp_query_rocker_of_dpa_flows(const std::string& name, std::optional<uint32_t> tbl_id,
                                                           Error** errp) {
    OfDpaWorld* of_dpa = of_dpa_by_name(name, errp);
    if (!of_dpa) {
        return {};
    }
    // The human monitor asks for everything with all ones.
    const uint32_t filter = tbl_id.value_or(0xffffffff);
    std::vector<RockerOfDpaFlow> list;
    for (const auto& [cookie, flow] : of_dpa->flow_tbl) {
        // An entry has no separate table field, so the id is read from its key. The result follows
        // the map's order, which is not sorted.
        if (filter == 0xffffffff || flow->key.u32(K_TBL_ID) == filter) {
            list.push_back(flow_info(flow.get()));
        }
    }
    return list;
}

std::vector<RockerOfDpaGroup> zmp_query_rocker_of_dpa_groups(const std::string& name, std::optional<uint8_t> type,
                                                             Error** errp) {
    OfDpaWorld* of_dpa = of_dpa_by_name(name, errp);
    if (!of_dpa) {
        return {};
    }
    // 9 is one past the highest group type, so it can stand for all types; a caller that passes 9
    // gets the whole table too.
    const uint8_t filter = type.value_or(9);
    std::vector<RockerOfDpaGroup> list;
    for (const auto& [id, group] : of_dpa->group_tbl) {
        if (filter == 9 || group_type(group->id) == filter) {
            list.push_back(group_info(group.get()));
        }
    }
    return list;
}

}  // namespace zova
