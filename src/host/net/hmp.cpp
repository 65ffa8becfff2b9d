// The human monitor's network commands: netdev_add, netdev_del and info network.

#include "base/hmp/hmp.h"
#include "base/hmp/monitor.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/strings.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "host/net/config.h"
#include "host/net/filter.h"
#include "host/net/hub.h"
#include "schema/net.h"

namespace zova {

namespace {

const char* driver_name(NetClientDriver type) {
    return zapi_enum_lookup(zapi_enum_table(type), static_cast<int>(type));
}

bool is_hub_port(const NetClientState* nc) { return nc && nc->info->type == NET_CLIENT_DRIVER_HUBPORT; }

void hmp_netdev_add(Monitor* mon, const ZDict* args) {
    LocalError err;
    const char* type = zdict_get_string_opt(args, "type");
    if (type && is_help_option(type)) {
        zova_show_netdevs(mon);
        return;
    }
    ZovaOpts* opts = zova_opts_from_dict(netdev_opts_group(), args, err.out());
    if (opts && net_init_netdev(opts, err.out()) < 0) {
        zova_opts_destroy(opts);
    }
    hmp_report_error(mon, err.release());
}

void hmp_netdev_del(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_netdev_del(zdict_get_string(args, "id"), err.out());
    hmp_report_error(mon, err.release());
}

void complete_netdev_del(HmpCompletion* completion) {
    if (completion->word_count != 2) {
        return;
    }
    for (NetClientState* nc : net_clients()) {
        if (nc->is_netdev) {
            completion->offer(nc->name);
        }
    }
}

void hmp_info_network(Monitor* mon, const ZDict*) {
    net_hub_info(mon);
    for (NetClientState* nc : net_clients()) {
        if (is_hub_port(nc) || is_hub_port(nc->peer)) {
            continue;
        }
        const bool nic = nc->info->type == NET_CLIENT_DRIVER_NIC;
        if (!nc->peer || nic) {
            print_net_client(mon, nc);
        }
        if (nic && nc->peer) {
            monitor_print_fmt(mon, " \\ ");
            print_net_client(mon, nc->peer);
        }
    }
}

const HmpRegistration commands{
    {"netdev_add", hmp_netdev_add},
    {"netdev_del", hmp_netdev_del, complete_netdev_del},
    {"info network", hmp_info_network},
};

}  // namespace

void print_net_client(Monitor* mon, NetClientState* nc) {
    monitor_print_fmt(mon, "%s: index=%d,type=%s,%s\n", nc->name.c_str(), nc->queue_index, driver_name(nc->info->type),
                      nc->info_str.c_str());
    if (nc->filters.empty()) {
        return;
    }
    monitor_print_fmt(mon, "filters:\n");
    for (NetFilter* nf : nc->filters) {
        monitor_print_fmt(mon, "  - %s: type=%s", object_get_canonical_path_component(nf), object_get_typename(nf));
        for (const ObjectProperty* prop : object_properties(nf)) {
            if (prop->name == "type" || !prop->get) {
                continue;
            }
            // A property that cannot be shown as text is left out.
            if (std::optional<std::string> value = object_property_print(nf, prop->name, false, nullptr)) {
                monitor_print_fmt(mon, ",%s=%s", prop->name.c_str(), value->c_str());
            }
        }
        monitor_print_fmt(mon, "\n");
    }
}

}  // namespace zova
