// Turns the network options and monitor commands into net clients, and the commands that act on them.

#include "host/net/config.h"
#include "host/net/colo_compare.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/hmp/monitor.h"
#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/located.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "base/util/strings.h"
#include "base/zapi/enum.h"
#include "base/zapi/opts_visitor.h"
#include "base/zapi/zobject_visitor.h"
#include "host/net/dgram.h"
#include "host/net/hub.h"
#include "host/net/l2tpv3.h"
#include "host/net/socket.h"
#include "host/net/stream.h"
#include "host/net/tap.h"
#include "host/net/vhost_user.h"
#include "host/net/vhost_vdpa.h"
#include "machine/runstate/runstate.h"
#include "schema/net.h"

namespace zova {

namespace {

// Any option name is accepted: the schema checks them when the set is read into a Netdev.
constinit ZovaOptsGroup netdev_opts{.name = "netdev", .implied_opt_name = "type"};
constinit ZovaOptsGroup nic_opts{.name = "nic", .implied_opt_name = "type"};
constinit ZovaOptsGroup net_opts{.name = "net", .implied_opt_name = "type"};
const OptsGroupRegistration netdev_group{&netdev_opts};

constinit NeverDestroyed<std::vector<Located<Netdev>>> modern_netdevs;
// Not constinit: clang cannot build a std::string in a constant expression.
NeverDestroyed<std::array<NICDescription, MAX_NICS>> nd_table;
constinit int nic_count = 0;
constinit VMStateChangeEntry* net_change_state_entry = nullptr;

using NetInitFunc = int (*)(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);

int net_init_nic(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);

// One per NetClientDriver value; null where this build has no such back end.
constexpr NetInitFunc net_client_init_fun[NET_CLIENT_DRIVER__MAX] = {
    nullptr,              // none
    net_init_nic,         // nic
    nullptr,              // user
    net_init_tap,         // tap
    net_init_l2tpv3,      // l2tpv3
    net_init_socket,      // socket
    net_init_stream,      // stream
    net_init_dgram,       // dgram
    nullptr,              // vde
    net_init_bridge,      // bridge
    net_init_hubport,     // hubport
    nullptr,              // netmap
    net_init_vhost_user,  // vhost-user
    net_init_vhost_vdpa,  // vhost-vdpa
};

// The order in which the help lists the back ends that a user may create; a kind that this build has no
// initialiser for is left out.
constexpr NetClientDriver netdev_help_order[] = {
    NET_CLIENT_DRIVER_SOCKET,  NET_CLIENT_DRIVER_STREAM,     NET_CLIENT_DRIVER_DGRAM,
    NET_CLIENT_DRIVER_HUBPORT, NET_CLIENT_DRIVER_TAP,        NET_CLIENT_DRIVER_L2TPV3,
    NET_CLIENT_DRIVER_BRIDGE,  NET_CLIENT_DRIVER_VHOST_USER, NET_CLIENT_DRIVER_VHOST_VDPA,
};

// Every back end that can be made, bar the NIC (which is made by -nic and -device), is in the help. Checked as the
// help is shown: a sanitizer build does not take the initialisers' addresses as constants.
bool netdev_help_lists_every_back_end() {
    for (size_t kind = 0; kind < NET_CLIENT_DRIVER__MAX; kind++) {
        if (!net_client_init_fun[kind] || kind == size_t(NET_CLIENT_DRIVER_NIC)) {
            continue;
        }
        bool listed = false;
        for (const NetClientDriver listed_kind : netdev_help_order) {
            listed |= listed_kind == NetClientDriver(kind);
        }
        if (!listed) {
            return false;
        }
    }
    return true;
}

const char* driver_name(NetClientDriver type) {
    return zapi_enum_lookup(zapi_enum_table(type), static_cast<int>(type));
}

bool netdev_is_modern(const char* text) {
    if (text[0] == '{') {
        return true;
    }
    std::string_view type(text);
    type = type.substr(0, type.find(','));
    if (type.starts_with("type=")) {
        type.remove_prefix(5);
    }
    return type == "stream" || type == "dgram";
}

void netdev_parse_modern(const char* text) {
    std::optional<Netdev> netdev =
        zapi_read<Netdev>(zobject_input_visitor_new_str(text, "type", &error_fatal), &error_fatal);
    modern_netdevs->emplace_back(std::move(*netdev));
}

int net_client_parse(ZovaOptsGroup* group, const char* text) {
    command_line_parse_opts(group, text);
    return 0;
}

void netdev_option_parse(const char* text) {
    if (netdev_is_modern(text)) {
        netdev_parse_modern(text);
    } else {
        net_client_parse(&netdev_opts, text);
    }
}

const CommandLineOption netdev_option{"netdev", netdev_option_parse};
const CommandLineOption nic_option{"nic", [](const char* text) { net_client_parse(&nic_opts, text); }};
const CommandLineOption net_option{"net", [](const char* text) { net_client_parse(&net_opts, text); }};
const OptsGroupRegistration nic_group{&nic_opts};
const OptsGroupRegistration net_group{&net_opts};

NICDescription* nic_description_free() {
    if (nic_count >= MAX_NICS) {
        return nullptr;
    }
    for (NICDescription& nd : *nd_table) {
        if (!nd.used) {
            return &nd;
        }
    }
    return nullptr;
}

// Parses `text` as a card's address; a multicast one is refused.
bool parse_nic_mac(MACAddr* mac, const char* text, const char* multicast_message, Error** errp) {
    if (net_parse_macaddr(mac->a.data(), text) < 0) {
        error_set_msg(errp, "invalid syntax for ethernet address");
        return false;
    }
    if (mac->a[0] & 1) {
        error_set_msg(errp, "%s", multicast_message);
        return false;
    }
    return true;
}

int net_init_nic(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp) {
    const auto* nic = netdev->u.get_if<NetLegacyNicOptions>();
    NICDescription* nd = nic_description_free();
    if (!nd) {
        error_set_msg(errp, "too many NICs");
        return -1;
    }
    NICDescription fresh;
    if (nic->netdev) {
        fresh.netdev = zova_find_netdev(nic->netdev->c_str());
        if (!fresh.netdev) {
            error_set_msg(errp, "netdev '%s' not found", nic->netdev->c_str());
            return -1;
        }
    } else {
        assert(peer);
        fresh.netdev = peer;
    }
    fresh.name = name;
    fresh.model = nic->model.value_or("");
    fresh.devaddr = nic->addr.value_or("");
    if (nic->macaddr && !parse_nic_mac(&fresh.macaddr, nic->macaddr->c_str(),
                                       "NIC cannot have multicast MAC address (odd 1st byte)", errp)) {
        return -1;
    }
    zova_macaddr_default_if_unset(&fresh.macaddr);
    if (nic->vectors) {
        if (*nic->vectors > 0x7ffffff) {
            error_set_msg(errp, "invalid # of vectors: %u", *nic->vectors);
            return -1;
        }
        fresh.nvectors = static_cast<int>(*nic->vectors);
    }
    fresh.used = true;
    *nd = std::move(fresh);
    nic_count++;
    return static_cast<int>(nd - nd_table->data());
}

int net_param_netdev(ZovaOpts* opts, Error** errp) {
    const char* type = zova_opt_value(opts, "type");
    if (type && is_help_option(type)) {
        zova_show_netdevs();
        exit(EXIT_SUCCESS);
    }
    return net_client_init(opts, true, errp);
}

int net_param_nic(ZovaOpts* opts, Error** errp) {
    const char* type = zova_opt_value(opts, "type");
    if (type && strcmp(type, "none") == 0) {
        return 0;
    }
    NICDescription* nd = nic_description_free();
    if (!nd) {
        error_set_msg(errp, "no more on-board/default NIC slots available");
        return -1;
    }
    if (!type && !zova_opt_set_text(opts, "type", "user", errp)) {
        return -1;
    }
    NICDescription fresh;
    fresh.model = zova_opt_take_value(opts, "model").value_or("");
    if (!zova_opts_get_id(opts)) {
        zova_opts_assign_id(opts, id_generate(IdSubsystem::Net));
    }
    fresh.name = zova_opts_get_id(opts);
    if (std::optional<std::string> mac = zova_opt_take_value(opts, "mac")) {
        if (!parse_nic_mac(&fresh.macaddr, mac->c_str(), "NIC cannot have multicast MAC address", errp)) {
            return -1;
        }
    }
    if (net_client_init(opts, true, errp) < 0) {
        return -1;
    }
    zova_macaddr_default_if_unset(&fresh.macaddr);
    fresh.netdev = zova_find_netdev(fresh.name.c_str());
    fresh.used = true;
    *nd = std::move(fresh);
    nic_count++;
    return 0;
}

bool is_nic(const NetClientState* nc) { return nc->info->type == NET_CLIENT_DRIVER_NIC; }

int net_init_client(ZovaOpts* opts, Error** errp) { return net_client_init(opts, false, errp); }

}  // namespace

std::span<NICDescription> nic_descriptions() { return *nd_table; }

ZovaOptsGroup* netdev_opts_group() { return &netdev_opts; }

int net_init_netdev(ZovaOpts* opts, Error** errp) { return net_client_init(opts, true, errp); }

int net_client_init(ZovaOpts* opts, bool is_netdev, Error** errp) {
    if (std::optional<std::string> net = zova_opt_take_value(opts, "ipv6-net")) {
        std::string_view text(*net);
        std::string_view prefix = text.substr(0, text.find('/'));
        if (prefix.empty()) {
            error_set_msg(errp, "Parameter '%s' expects %s", "ipv6-net", "a valid IPv6 prefix");
            return -1;
        }
        int64_t length = 64;
        if (prefix.size() < text.size()) {
            std::string digits(text.substr(prefix.size() + 1));
            char* end = nullptr;
            errno = 0;
            length = strtoll(digits.c_str(), &end, 10);
            if (digits.empty() || *end || errno) {
                error_set_msg(errp, "Parameter '%s' expects %s", "ipv6-prefixlen", "a number");
                return -1;
            }
        }
        if (!zova_opt_set_text(opts, "ipv6-prefix", prefix, errp) ||
            !zova_opt_set_number(opts, "ipv6-prefixlen", length, errp)) {
            return -1;
        }
    }
    if (!is_netdev && !zova_opts_get_id(opts)) {
        zova_opts_assign_id(opts, id_generate(IdSubsystem::Net));
    }
    std::optional<Netdev> netdev = zapi_read<Netdev>(opts_visitor_new(opts), errp);
    if (!netdev) {
        return -1;
    }
    return net_client_init1(*netdev, is_netdev, errp);
}

int net_client_init1(const Netdev& netdev, bool is_netdev, Error** errp) {
    const int kind = static_cast<int>(netdev.type);
    NetInitFunc init = net_client_init_fun[kind];
    NetClientState* peer = nullptr;
    if (is_netdev) {
        if (netdev.type == NET_CLIENT_DRIVER_NIC || !init) {
            error_set_msg(errp, "network backend '%s' is not compiled into this binary", driver_name(netdev.type));
            return -1;
        }
    } else {
        if (netdev.type == NET_CLIENT_DRIVER_NONE) {
            return 0;
        }
        if (netdev.type == NET_CLIENT_DRIVER_HUBPORT) {
            error_set_msg(errp, "network backend '%s' is only supported with -netdev/-nic", driver_name(netdev.type));
            return -1;
        }
        if (!init) {
            error_set_msg(errp, "network backend '%s' is not compiled into this binary", driver_name(netdev.type));
            return -1;
        }
        const auto* nic = netdev.u.get_if<NetLegacyNicOptions>();
        if (!nic || !nic->netdev) {
            peer = net_hub_add_port(0, nullptr, nullptr);
        }
    }
    if (zova_find_netdev(netdev.id.c_str())) {
        error_set_msg(errp, "Duplicate ID '%s'", netdev.id.c_str());
        return -1;
    }
    LocalError err;
    if (init(&netdev, netdev.id.c_str(), peer, err.out()) < 0) {
        if (!err) {
            error_set_msg(err.out(), "Device '%s' could not be initialized", driver_name(netdev.type));
        }
        // A hub port made for it would otherwise stay behind with no peer.
        if (peer) {
            zova_del_net_client(peer);
        }
        error_forward(errp, err.release());
        return -1;
    }
    if (is_netdev) {
        NetClientState* nc = zova_find_netdev(netdev.id.c_str());
        assert(nc);
        nc->is_netdev = true;
    }
    return 0;
}

void net_init_clients() {
    net_change_state_entry =
        vm_state_change_handler_add([](bool running, RunState) { net_vm_change_state_handler(running); });
    for (Located<Netdev>& netdev : *modern_netdevs) {
        LocScope location(netdev.loc);
        net_client_init1(netdev.value, true, &error_fatal);
    }
    modern_netdevs->clear();
    zova_opts_foreach(&netdev_opts, net_param_netdev, &error_fatal);
    zova_opts_foreach(&nic_opts, net_param_nic, &error_fatal);
    zova_opts_foreach(&net_opts, net_init_client, &error_fatal);
}

void net_check_clients() {
    net_hub_check_clients();
    for (NetClientState* nc : net_clients()) {
        if (!nc->peer) {
            warn_report_msg("%s %s has no peer", is_nic(nc) ? "nic" : "netdev", nc->name.c_str());
        }
    }
    for (const NICDescription& nd : *nd_table) {
        if (nd.used && !nd.instantiated) {
            warn_report_msg("requested NIC (%s, model %s) was not created (not supported by this machine?)",
                            nd.name.empty() ? "anonymous" : nd.name.c_str(),
                            nd.model.empty() ? "unspecified" : nd.model.c_str());
        }
    }
}

void net_cleanup() {
    colo_compare_cleanup();
    while (NetClientState* nc = net_clients().front()) {
        if (is_nic(nc)) {
            zova_del_nic(zova_get_nic(nc));
        } else {
            zova_del_net_client(nc);
        }
    }
    if (net_change_state_entry) {
        vm_state_change_handler_remove(std::exchange(net_change_state_entry, nullptr));
    }
}

bool zova_show_nic_models(const char* model, std::span<const char* const> models) {
    if (!model || !is_help_option(model)) {
        return false;
    }
    printf("Supported NIC models:\n");
    for (const char* name : models) {
        printf("%s\n", name);
    }
    return true;
}

int zova_find_nic_model(NICDescription* nd, std::span<const char* const> models, const char* fallback) {
    if (nd->model.empty()) {
        nd->model = fallback;
    }
    for (size_t i = 0; i < models.size(); i++) {
        if (nd->model == models[i]) {
            return static_cast<int>(i);
        }
    }
    error_report_msg("Unsupported NIC model: %s", nd->model.c_str());
    return -1;
}

void zova_check_nic_model(NICDescription* nd, const char* model) {
    const char* models[] = {model};
    if (zova_show_nic_models(nd->model.c_str(), models)) {
        exit(EXIT_SUCCESS);
    }
    if (zova_find_nic_model(nd, models, model) < 0) {
        exit(EXIT_FAILURE);
    }
}

void zova_show_netdevs(Monitor* mon) {
    assert(netdev_help_lists_every_back_end());
    std::string text = "Available netdev backend types:\n";
    for (const NetClientDriver kind : netdev_help_order) {
        if (net_client_init_fun[size_t(kind)]) {
            text.append(driver_name(kind)).append("\n");
        }
    }
    if (mon) {
        monitor_write_text(mon, text);
    } else {
        fputs(text.c_str(), stdout);
    }
}

int net_parse_macaddr(uint8_t* mac, const char* text) {
    // A whole-text number sets only the last three bytes.
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 0);
    if (end != text && *end == '\0' && errno == 0 && value <= 0xffffff) {
        mac[3] = static_cast<uint8_t>(value >> 16);
        mac[4] = static_cast<uint8_t>(value >> 8);
        mac[5] = static_cast<uint8_t>(value);
        return 0;
    }
    uint8_t parsed[6];
    const char* at = text;
    for (int i = 0; i < 6; i++) {
        if (!isxdigit(static_cast<unsigned char>(at[0]))) {
            return -1;
        }
        // Each field goes into one byte; higher digits are lost.
        parsed[i] = static_cast<uint8_t>(strtoul(at, &end, 16));
        if (i == 5 ? *end != '\0' : (*end != ':' && *end != '-')) {
            return -1;
        }
        at = end + 1;
    }
    memcpy(mac, parsed, 6);
    return 0;
}

void zmp_netdev_add(const Netdev& netdev, Error** errp) {
    if (!id_wellformed(netdev.id)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "id", "an identifier");
        return;
    }
    net_client_init1(netdev, true, errp);
}

void zmp_netdev_del(const std::string& id, Error** errp) {
    NetClientState* nc = zova_find_netdev(id.c_str());
    if (!nc) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", id.c_str());
        return;
    }
    if (!nc->is_netdev) {
        error_set_msg(errp, "Device '%s' is not a netdev", id.c_str());
        return;
    }
    zova_del_net_client(nc);
    if (ZovaOpts* opts = zova_opts_lookup_id(&netdev_opts, id.c_str())) {
        zova_opts_destroy(opts);
    }
}

void zmp_set_link(const std::string& name, bool up, Error** errp) {
    std::vector<NetClientState*> ncs(MAX_QUEUE_NUM);
    int count = std::min(zova_find_net_clients_except(name.c_str(), ncs.data(), NET_CLIENT_DRIVER__MAX, MAX_QUEUE_NUM),
                         MAX_QUEUE_NUM);
    if (count == 0) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", name.c_str());
        return;
    }
    NetClientState* first = ncs[0];
    for (int i = 0; i < count; i++) {
        ncs[i]->link_down = !up;
    }
    if (first->info->link_status_changed) {
        first->info->link_status_changed(first);
    }
    if (NetClientState* peer = first->peer) {
        if (is_nic(peer)) {
            for (int i = 0; i < count; i++) {
                if (ncs[i]->peer) {
                    ncs[i]->peer->link_down = !up;
                }
            }
        }
        if (peer->info->link_status_changed) {
            peer->info->link_status_changed(peer);
        }
    }
}

std::vector<RxFilterInfo> zmp_query_rx_filter(const std::optional<std::string>& name, Error** errp) {
    std::vector<RxFilterInfo> filters;
    for (NetClientState* nc : net_clients()) {
        if (name && nc->name != *name) {
            continue;
        }
        if (!is_nic(nc)) {
            if (name) {
                error_set_msg(errp, "net client(%s) isn't a NIC", name->c_str());
                return {};
            }
            continue;
        }
        if (nc->queue_index != 0) {
            continue;
        }
        if (nc->info->query_rx_filter) {
            nc->info->query_rx_filter(nc, &filters.emplace_back());
        } else if (name) {
            error_set_msg(errp, "net client(%s) doesn't support rx-filter querying", name->c_str());
            return {};
        }
        if (name) {
            return filters;
        }
    }
    if (name) {
        error_set_msg(errp, "invalid net client name: %s", name->c_str());
    }
    return filters;
}

}  // namespace zova
