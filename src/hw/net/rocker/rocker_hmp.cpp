// The "info rocker..." commands: a rocker switch, its ports and its OF-DPA flow and group tables, printed for
// people.

#include <cinttypes>
#include <optional>
#include <string>

#include "base/hmp/hmp.h"
#include "base/hmp/monitor.h"
#include "base/util/error.h"
#include "base/zobject/zdict.h"
#include "schema/rocker.h"

namespace zova {
namespace {

constexpr const char* ANY_MULTICAST = "01:00:00:00:00:00";
constexpr const char* ANY_UNICAST = "00:00:00:00:00:00";

void hmp_rocker(Monitor* mon, const ZDict* args) {
    LocalError err;
    const RockerSwitch rocker = zmp_query_rocker(zdict_get_string(args, "name"), err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "name: %s\n", rocker.name.c_str());
    monitor_print_fmt(mon, "id: 0x%" PRIx64 "\n", rocker.id);
    monitor_print_fmt(mon, "ports: %d\n", int(rocker.ports));
}

void hmp_rocker_ports(Monitor* mon, const ZDict* args) {
    LocalError err;
    const std::vector<RockerPort> ports = zmp_query_rocker_ports(zdict_get_string(args, "name"), err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "            ena/    speed/ auto\n");
    monitor_print_fmt(mon, "      port  link    duplex neg?\n");
    for (const RockerPort& port : ports) {
        monitor_print_fmt(mon, "%10s  %-4s   %-3s  %2s  %s\n", port.name.c_str(),
                          !port.enabled  ? "!ena"
                          : port.link_up ? "up"
                                         : "down",
                          port.speed == 10000 ? "10G" : "??",
                          port.duplex == RockerPortDuplex::ROCKER_PORT_DUPLEX_FULL ? "FD" : "HD",
                          port.autoneg == RockerPortAutoneg::ROCKER_PORT_AUTONEG_ON ? "Yes" : "No");
    }
}

/// A flow's source or destination address, with the two wildcard forms that a mask of the group bit makes.
void print_flow_mac(Monitor* mon, const char* which, const std::string& key, const std::optional<std::string>& mask) {
    if (key == ANY_MULTICAST && mask && *mask == ANY_MULTICAST) {
        monitor_print_fmt(mon, " %s <any mcast/bcast>", which);
    } else if (key == ANY_UNICAST && mask && *mask == ANY_MULTICAST) {
        monitor_print_fmt(mon, " %s <any ucast>", which);
    } else {
        monitor_print_fmt(mon, " %s %s", which, key.c_str());
        if (mask) {
            monitor_print_fmt(mon, "(%s)", mask->c_str());
        }
    }
}

template <class T>
void print_mask(Monitor* mon, const std::optional<T>& mask) {
    if (mask) {
        monitor_print_fmt(mon, "(0x%x)", unsigned(*mask));
    }
}

const char* eth_type_name(uint16_t type) {
    switch (type) {
    case 0x0800: return "IP";
    case 0x0806: return "ARP";
    case 0x86dd: return "IPv6";
    case 0x8809: return "LACP";
    case 0x88cc: return "LLDP";
    default: return nullptr;
    }
}

void print_flow(Monitor* mon, const RockerOfDpaFlow& flow) {
    const RockerOfDpaFlowKey& key = flow.key;
    const RockerOfDpaFlowMask& mask = flow.mask;
    const RockerOfDpaFlowAction& action = flow.action;
    if (flow.hits) {
        monitor_print_fmt(mon, "%-4d %-3d %-4" PRIu64, int(key.priority), int(key.tbl_id), flow.hits);
    } else {
        monitor_print_fmt(mon, "%-4d %-3d     ", int(key.priority), int(key.tbl_id));
    }
    if (key.in_pport) {
        monitor_print_fmt(mon, " pport %d", int(*key.in_pport));
        print_mask(mon, mask.in_pport);
    }
    if (key.vlan_id) {
        monitor_print_fmt(mon, " vlan %d", int(*key.vlan_id & 0x0fff));
        print_mask(mon, mask.vlan_id);
    }
    if (key.tunnel_id) {
        monitor_print_fmt(mon, " tunnel %d", int(*key.tunnel_id));
        print_mask(mon, mask.tunnel_id);
    }
    if (key.eth_type) {
        if (const char* name = eth_type_name(*key.eth_type)) {
            monitor_print_fmt(mon, " %s", name);
        } else {
            monitor_print_fmt(mon, " eth type 0x%04x", unsigned(*key.eth_type));
        }
    }
    if (key.eth_src) {
        print_flow_mac(mon, "src", *key.eth_src, mask.eth_src);
    }
    if (key.eth_dst) {
        print_flow_mac(mon, "dst", *key.eth_dst, mask.eth_dst);
    }
    if (key.ip_proto) {
        monitor_print_fmt(mon, " proto %d", int(*key.ip_proto));
        print_mask(mon, mask.ip_proto);
    }
    if (key.ip_tos) {
        monitor_print_fmt(mon, " TOS %d", int(*key.ip_tos));
        print_mask(mon, mask.ip_tos);
    }
    if (key.ip_dst) {
        monitor_print_fmt(mon, " dst %s", key.ip_dst->c_str());
    }
    if (action.goto_tbl || action.group_id || action.new_vlan_id) {
        monitor_print_fmt(mon, " -->");
    }
    // The query gives the new VLAN id in host order already.
    if (action.new_vlan_id) {
        monitor_print_fmt(mon, " apply new vlan %d", int(*action.new_vlan_id));
    }
    if (action.group_id) {
        monitor_print_fmt(mon, " write group 0x%08x", unsigned(*action.group_id));
    }
    if (action.goto_tbl) {
        monitor_print_fmt(mon, " goto tbl %d", int(*action.goto_tbl));
    }
    monitor_print_fmt(mon, "\n");
}

void hmp_rocker_of_dpa_flows(Monitor* mon, const ZDict* args) {
    // All ones, which an absent argument also gives, asks for every table.
    const auto tbl_id = uint32_t(zdict_get_integer_or(args, "tbl_id", -1));
    LocalError err;
    const std::vector<RockerOfDpaFlow> flows = zmp_query_rocker_of_dpa_flows(
        zdict_get_string(args, "name"), tbl_id != 0xffffffff ? std::optional(tbl_id) : std::nullopt, err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "prio tbl hits key(mask) --> actions\n");
    for (const RockerOfDpaFlow& flow : flows) {
        print_flow(mon, flow);
    }
}

const char* group_type_name(uint8_t type) {
    static constexpr const char* names[] = {"L2 interface", "L2 rewrite",   "L3 unicast", "L2 multicast", "L2 flood",
                                            "L3 interface", "L3 multicast", "L3 ECMP",    "L2 overlay"};
    return type < std::size(names) ? names[type] : "unknown";
}

void print_group(Monitor* mon, const RockerOfDpaGroup& group) {
    monitor_print_fmt(mon, "0x%08x", unsigned(group.id));
    monitor_print_fmt(mon, " (type %s", group_type_name(group.type));
    if (group.vlan_id) {
        monitor_print_fmt(mon, " vlan %d", int(*group.vlan_id));
    }
    if (group.pport) {
        monitor_print_fmt(mon, " pport %d", int(*group.pport));
    }
    if (group.index) {
        monitor_print_fmt(mon, " index %d", int(*group.index));
    }
    monitor_print_fmt(mon, ") -->");
    bool set = false;
    if (group.set_vlan_id && *group.set_vlan_id) {
        set = true;
        monitor_print_fmt(mon, " set vlan %d", *group.set_vlan_id & 0x0fff);
    }
    if (group.set_eth_src) {
        monitor_print_fmt(mon, "%s src %s", set ? "" : " set", group.set_eth_src->c_str());
        set = true;
    }
    if (group.set_eth_dst) {
        monitor_print_fmt(mon, "%s dst %s", set ? "" : " set", group.set_eth_dst->c_str());
    }
    if (group.ttl_check && *group.ttl_check) {
        monitor_print_fmt(mon, " check TTL");
    }
    if (group.group_id && *group.group_id) {
        monitor_print_fmt(mon, " group id 0x%08x", unsigned(*group.group_id));
    }
    if (group.pop_vlan && *group.pop_vlan) {
        monitor_print_fmt(mon, " pop vlan");
    }
    if (group.out_pport) {
        monitor_print_fmt(mon, " out pport %d", int(*group.out_pport));
    }
    if (group.group_ids) {
        monitor_print_fmt(mon, " groups [");
        for (size_t i = 0; i < group.group_ids->size(); i++) {
            monitor_print_fmt(mon, "%s0x%08x", i ? "," : "", unsigned((*group.group_ids)[i]));
        }
        monitor_print_fmt(mon, "]");
    }
    monitor_print_fmt(mon, "\n");
}

void hmp_rocker_of_dpa_groups(Monitor* mon, const ZDict* args) {
    // Type 9, which an absent argument also gives, asks for every type; only the low 8 bits count.
    const auto type = uint8_t(zdict_get_integer_or(args, "type", 9));
    LocalError err;
    const std::vector<RockerOfDpaGroup> groups = zmp_query_rocker_of_dpa_groups(
        zdict_get_string(args, "name"), type != 9 ? std::optional(type) : std::nullopt, err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "id (decode) --> buckets\n");
    for (const RockerOfDpaGroup& group : groups) {
        print_group(mon, group);
    }
}

const HmpRegistration rocker_commands{
    {"info rocker", hmp_rocker},
    {"info rocker-ports", hmp_rocker_ports},
    {"info rocker-of-dpa-flows", hmp_rocker_of_dpa_flows},
    {"info rocker-of-dpa-groups", hmp_rocker_of_dpa_groups},
};

}  // namespace
}  // namespace zova
