// The network configuration: -netdev, -nic and -net, the cards that boards create from descriptions,
// and start-up and shutdown of the whole layer. Main loop thread, big lock held.

#pragma once

#include <span>
#include <string>

#include "host/net/net.h"

namespace zova {

class Monitor;
struct ZovaOpts;
struct ZovaOptsGroup;

/// A card asked for with -nic or -net nic, for the board or bus code to create.
struct NICDescription {
    MACAddr macaddr;
    std::string model;
    std::string name;
    std::string devaddr;
    NetClientState* netdev = nullptr;
    bool used = false;
    bool instantiated = false;
    int nvectors = -1;
};

inline constexpr int MAX_NICS = 8;
std::span<NICDescription> nic_descriptions();

/// Creates the clients that the command line asks for. Errors end the program.
void net_init_clients();
/// The warnings about clients without peers, once the machine is built.
void net_check_clients();
/// Deletes every client.
void net_cleanup();

/// The -netdev option group, whose sets HMP netdev_add adds.
ZovaOptsGroup* netdev_opts_group();
/// A -netdev set, as HMP netdev_add makes one.
int net_init_netdev(ZovaOpts* opts, Error** errp);
/// One client's lines of info network.
void print_net_client(Monitor* mon, NetClientState* nc);

/// Creates a client from an option set, as -netdev (is_netdev) or -net does.
int net_client_init(ZovaOpts* opts, bool is_netdev, Error** errp);
int net_client_init1(const Netdev& netdev, bool is_netdev, Error** errp);

/// Lists `models` for a "help" or "?" model and answers true.
bool zova_show_nic_models(const char* model, std::span<const char* const> models);
/// The index of the description's model in `models`, or -1 with a message. No model means `fallback`.
int zova_find_nic_model(NICDescription* nd, std::span<const char* const> models, const char* fallback);
/// Exits for help or an unsupported model.
void zova_check_nic_model(NICDescription* nd, const char* model);
/// Lists the netdev backend types on `mon`, or on standard output for the command line.
void zova_show_netdevs(Monitor* mon = nullptr);

/// Parses "52:54:00:12:34:56", "52-54-00-12-34-56", or "0x123456" for the last three bytes.
int net_parse_macaddr(uint8_t* mac, const char* text);

}  // namespace zova
