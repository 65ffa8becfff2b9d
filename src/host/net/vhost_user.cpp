// The "vhost-user" network back end: one client per queue pair, all on one socket chardev. The back-end
// process serves the card's queues; here the connection is followed, the link reflects it, and the features
// the guest acknowledged survive a reconnection.

#include "host/net/vhost_user.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/bottom_half.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/scope_guard.h"
#include "base/zom/type.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/net/net.h"
#include "host/vhost/vhost_net_hooks.h"
#include "host/vhost/vhost_user_state.h"
#include "schema/net.h"

namespace zova {
namespace {

// Connects a virtio network card to a vhost-user process through one chardev shared by all queue
// pairs. net_init_vhost_user checks the options, creates the clients and blocks until a back end
// has connected and started. From then on net_vhost_user_event drives everything: an opened
// connection builds a VhostNet per queue and raises the link, while a closed one defers to
// chr_closed_bh, which saves the features and lowers the link. The first client holds the chardev,
// the watch and the started flag for the whole group, so code that needs them goes through queue
// 0.
ZOVA_TRACE_EVENT(vhost_user_event, "chr: %s got event: %d");

constexpr int MAX_QUEUE_PAIRS = 1024;
constexpr size_t ANNOUNCE_FRAME_SIZE = 60;

struct NetVhostUserState : NetClientState {
    // Initialised only in the first client; the other queues' copies stay unused.
    CharFrontEnd chr;
    // One object shared by every queue of the name and freed only in the cleanup of queue 0.
    VhostUserState* vhost_user = nullptr;
    // Null until the first successful start. It outlives a disconnection and is replaced when the
    // back end returns.
    VhostNet* vhost_net = nullptr;
    // GLib source id of the hang-up watch, 0 when none. Nonzero also marks a connection whose
    // start succeeded.
    guint watch = 0;
    // Copied out of vhost_net when it is stopped or the connection closes, so the value lasts
    // longer than that object.
    uint64_t acked_features = 0;
    // Set after the first successful start and not cleared later; it ends the wait in
    // net_vhost_user_init.
    bool started = false;
};

// The downcast is valid only for clients created from net_vhost_user_info, hence the check of the
// kind.
NetVhostUserState* state_of(NetClientState* nc) {
    assert(nc->info->type == NET_CLIENT_DRIVER_VHOST_USER);
    return static_cast<NetVhostUserState*>(nc);
}

void net_vhost_user_event(const char*, CharEvent event);

void vhost_user_stop(int queues, NetClientState* ncs[]) {
    for (int i = 0; i < queues; ++i) {
        NetVhostUserState* s = state_of(ncs[i]);
        if (s->vhost_net) {
            // Must be read before the free below. A zero is not stored, so a back end that stopped
            // before negotiation does not wipe out features saved earlier.
            const uint64_t features = vhost_net_hooks.get_acked_features(s->vhost_net);
            if (features) {
                s->acked_features = features;
            }
            vhost_net_hooks.free(s->vhost_net);
            s->vhost_net = nullptr;
        }
    }
}

// Gives each client a new VhostNet over the shared connection state. Returns 0 with all queues
// ready, or -1 after stopping those this call had already set up.
int vhost_user_start(int queues, NetClientState* ncs[], VhostUserState* be) {
    VhostNetOptions options;
    options.backend_type = VHOST_NET_BACKEND_USER;
    options.opaque = be;
    options.busyloop_timeout = 0;
    // One receive and one transmit virtqueue per client.
    options.nvqs = 2;
    int i = 0;
    // A queue that fails stops the ones made before it.
    ScopeGuard stop_made([&] { vhost_user_stop(i, ncs); });
    for (; i < queues; ++i) {
        NetVhostUserState* s = state_of(ncs[i]);
        options.net_backend = ncs[i];
        VhostNet* net = vhost_net_hooks.init(&options);
        if (!net) {
            error_report_msg("failed to init vhost_net for queue %d", i);
            return -1;
        }
        if (i == 0) {
            // The limit covers the whole back end, so asking once through the first queue is
            // enough.
            const uint64_t max_queues = vhost_net_hooks.get_max_queues(net);
            if (uint64_t(queues) > max_queues) {
                error_report_msg("you are asking more queues than supported: %lu", max_queues);
                // This net is not yet stored in its client and i is still 0, so the guard would
                // not free it.
                vhost_net_hooks.free(net);
                return -1;
            }
        }
        // After a reconnection the object of the previous connection is still here. It is freed
        // only once its replacement exists.
        if (s->vhost_net) {
            vhost_net_hooks.free(s->vhost_net);
        }
        s->vhost_net = net;
    }
    stop_made.dismiss();
    return 0;
}

// Returns the full size in every case, so the sender counts the frame as delivered and does not
// queue it.
ssize_t vhost_user_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    // The self-announcement after migration: the back end announces the guest for us.
    if (size == ANNOUNCE_FRAME_SIZE) {
        NetVhostUserState* s = state_of(nc);
        // Shared by all clients, so the message is printed at most once in the process.
        static constinit bool display_rarp_failure = true;
        if (s->vhost_net) {
            // Bytes 6 to 11 of an Ethernet frame are the source address, which here is the guest's
            // MAC.
            const int r = vhost_net_hooks.notify_migration_done(s->vhost_net, buf + 6);
            if (r != 0 && display_rarp_failure) {
                fprintf(stderr, "Vhost user backend fails to broadcast fake RARP\n");
                fflush(stderr);
                display_rarp_failure = false;
            }
        }
    }
    return ssize_t(size);
}

void net_vhost_user_cleanup(NetClientState* nc) {
    NetVhostUserState* s = state_of(nc);
    if (s->vhost_net) {
        vhost_net_hooks.free(s->vhost_net);
        s->vhost_net = nullptr;
    }
    // The shared resources go with queue 0 only; freeing them for each queue would release them
    // several times.
    if (nc->queue_index == 0) {
        if (s->watch) {
            g_source_remove(s->watch);
            s->watch = 0;
        }
        zova_chr_fe_deinit(&s->chr, true);
        if (s->vhost_user) {
            vhost_user_cleanup(s->vhost_user);
            delete s->vhost_user;
            s->vhost_user = nullptr;
        }
    }
    zova_purge_queued_packets(nc);
}

// Reports success for either byte order without doing anything, as no header is converted here.
int vhost_user_set_vnet_endianness(NetClientState*, bool) { return 0; }
bool vhost_user_has_vnet_hdr(NetClientState*) { return true; }
bool vhost_user_has_ufo(NetClientState*) { return true; }

bool vhost_user_check_peer_type(NetClientState*, const void* device_class, Error** errp) {
    const char* driver = object_class_get_name(static_cast<const ObjectClass*>(device_class));
    // Compares the first 11 characters only, so "virtio-net-pci" passes and "e1000" is refused.
    if (strncmp(driver, "virtio-net-", 11) != 0) {
        error_set_msg(errp, "vhost-user requires frontend driver virtio-net-*");
        return false;
    }
    return true;
}

constexpr NetClientInfo net_vhost_user_info{
    .type = NET_CLIENT_DRIVER_VHOST_USER,
    .size = sizeof(NetVhostUserState),
    .receive = vhost_user_receive,
    .cleanup = net_vhost_user_cleanup,
    .has_ufo = vhost_user_has_ufo,
    .has_vnet_hdr = vhost_user_has_vnet_hdr,
    .set_vnet_le = vhost_user_set_vnet_endianness,
    .set_vnet_be = vhost_user_set_vnet_endianness,
    .check_peer_type = vhost_user_check_peer_type,
};

gboolean net_vhost_user_watch(void*, GIOCondition, NetVhostUserState* s) {
    zova_chr_fe_disconnect(&s->chr);
    // Keeps the source alive, because the close event removes it by its id; returning false would
    // destroy it and leave a stale id in watch.
    return G_SOURCE_CONTINUE;
}

/// The back end's clients; the first holds the chardev.
int collect_clients(const char* name, std::vector<NetClientState*>& ncs) {
    // Sized in advance because the search fills a plain array. Cards are excluded, which leaves
    // only back-end clients under the name.
    ncs.assign(MAX_QUEUE_PAIRS, nullptr);
    const int queues = zova_find_net_clients_except(name, ncs.data(), int(NET_CLIENT_DRIVER_NIC), MAX_QUEUE_PAIRS);
    assert(queues < MAX_QUEUE_PAIRS);
    return queues;
}

// Second half of a disconnection, run from the event loop. The clients are looked up again by
// name, since they may have been deleted in the meantime.
void chr_closed_bh(const char* name) {
    std::vector<NetClientState*> ncs;
    const int queues = collect_clients(name, ncs);
    if (queues <= 0) {
        return;
    }
    NetVhostUserState* s = state_of(ncs[0]);
    for (int i = queues - 1; i >= 0; --i) {
        NetVhostUserState* q = state_of(ncs[size_t(i)]);
        if (q->vhost_net) {
            // Saved while the old VhostNet still exists; the next start frees it.
            q->acked_features = vhost_net_hooks.get_acked_features(q->vhost_net);
        }
    }
    LocalError err;
    zmp_set_link(name, false, err.out());
    if (err) {
        err.report();
    }
    zova_chr_fe_set_handlers_full(&s->chr, nullptr, nullptr, {net_vhost_user_event, const_cast<char*>(name)}, nullptr,
                                  nullptr, true, true);
}

void net_vhost_user_event(const char* name, CharEvent event) {
    std::vector<NetClientState*> ncs;
    const int queues = collect_clients(name, ncs);
    if (queues <= 0) {
        return;
    }
    NetVhostUserState* s = state_of(ncs[0]);
    Chardev* chr = zova_chr_fe_get_driver(&s->chr);
    trace_vhost_user_event(chr ? chr->label.c_str() : "", int(event));
    LocalError err;
    switch (event) {
    case CHAR_EVENT_OPENED:
        if (vhost_user_start(queues, ncs.data(), s->vhost_user) < 0) {
            // The link stays down and started unchanged, so during creation the caller goes back
            // to waiting for another connection.
            zova_chr_fe_disconnect(&s->chr);
            return;
        }
        s->watch = zova_chr_fe_add_watch(&s->chr, G_IO_HUP, hook<net_vhost_user_watch>, s);
        zmp_set_link(name, true, err.out());
        s->started = true;
        break;
    case CHAR_EVENT_CLOSED:
        // Tear down later: a hang-up may come in the middle of a request that is waiting for its reply.
        if (s->watch) {
            // Clearing the watch makes a repeated close event do nothing, so the teardown is
            // scheduled once per connection.
            g_source_remove(s->watch);
            s->watch = 0;
            // No further events should arrive between here and the deferred teardown.
            zova_chr_fe_set_handlers(&s->chr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
            aio_bh_schedule_once(
                zova_get_current_aio_context(), [id = std::string(name)] { chr_closed_bh(id.c_str()); },
                "chr_closed_bh");
        }
        break;
    case CHAR_EVENT_BREAK:
    case CHAR_EVENT_MUX_IN:
    case CHAR_EVENT_MUX_OUT: break;
    }
    if (err) {
        err.report();
    }
}

// Returns 0 once a back end is serving all queues; until then it blocks. On failure everything
// created here is undone.
int net_vhost_user_init(NetClientState* peer, const char* device, const char* name, Chardev* chr, int queues) {
    LocalError err;
    auto* user = new VhostUserState();
    NetVhostUserState* s0 = nullptr;
    auto fail = [&] {
        err.report();
        vhost_user_cleanup(user);
        delete user;
        // The shared state is already freed, so the pointer is cleared to keep the cleanup of
        // queue 0 from freeing it again.
        if (s0) {
            s0->vhost_user = nullptr;
            // Deletes every queue of the name.
            zova_del_net_client(s0);
        }
        return -1;
    };
    for (int i = 0; i < queues; ++i) {
        auto* s = zova_new_net_client<NetVhostUserState>(&net_vhost_user_info, peer, device, name);
        zova_set_info_str(s, "vhost-user%d to %s", i, chr->label.c_str());
        s->queue_index = unsigned(i);
        if (!s0) {
            s0 = s;
            // Only the first client attaches to the chardev, and the shared state is built on that
            // client's front end.
            if (!zova_chr_fe_init(&s->chr, chr, err.out()) || !vhost_user_init(user, &s->chr, err.out())) {
                return fail();
            }
        }
        s->vhost_user = user;
    }
    // Creation waits for the first connection and a started back end.
    do {
        // A back end that connects but fails to start leaves started false, so the loop waits for
        // the next one.
        if (zova_chr_fe_wait_connected(&s0->chr, err.out()) < 0) {
            return fail();
        }
        zova_chr_fe_set_handlers_full(&s0->chr, nullptr, nullptr,
                                      {net_vhost_user_event, const_cast<char*>(s0->name.c_str())}, nullptr, nullptr,
                                      true, true);
    } while (!s0->started);
    // Holds because started is set only after vhost_user_start has filled in every queue.
    assert(s0->vhost_net);
    return 0;
}

// Finds the chardev and checks what the protocol needs: surviving a reconnection, and passing
// descriptors, since guest memory and queue notifiers are shared that way.
Chardev* net_vhost_claim_chardev(const NetdevVhostUserOptions* opts, Error** errp) {
    Chardev* chr = zova_chr_find(opts->chardev);
    if (!chr) {
        error_set_msg(errp, "chardev \"%s\" not found", opts->chardev.c_str());
        return nullptr;
    }
    if (!zova_chr_has_feature(chr, ZOVA_CHAR_FEATURE_RECONNECTABLE)) {
        error_set_msg(errp, "chardev \"%s\" is not reconnectable", opts->chardev.c_str());
        return nullptr;
    }
    if (!zova_chr_has_feature(chr, ZOVA_CHAR_FEATURE_FD_PASS)) {
        error_set_msg(errp, "chardev \"%s\" does not support FD passing", opts->chardev.c_str());
        return nullptr;
    }
    return chr;
}

}  // namespace

int net_init_vhost_user(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp) {
    const auto* opts = netdev->u.get_if<NetdevVhostUserOptions>();
    assert(opts);
    Chardev* chr = net_vhost_claim_chardev(opts, errp);
    if (!chr) {
        return -1;
    }
    const int64_t queues = opts->queues.value_or(1);
    // Tested on the 64-bit value before narrowing; otherwise 4294967297 would become 1.
    if (queues < 1 || queues > MAX_QUEUE_PAIRS) {
        error_set_msg(errp, "vhost-user number of queues must be in range [1, %d]", MAX_QUEUE_PAIRS);
        return -1;
    }
    return net_vhost_user_init(peer, "vhost_user", name, chr, int(queues));
}

// Null before the first start and after a stop.
VhostNet* vhost_user_get_vhost_net(NetClientState* nc) { return state_of(nc)->vhost_net; }

// The saved copy, not the live set: 0 until a stop or a disconnection has stored something.
uint64_t vhost_user_get_acked_features(NetClientState* nc) { return state_of(nc)->acked_features; }

}  // namespace zova
