// The replay filter: while recording, the packets that its back end sends towards the guest go into the replay
// log and on from there when their event runs; while replaying, live packets are dropped and the log supplies them.

#include "host/net/filter_replay.h"

#include "base/util/hook.h"
#include "base/util/iovec.h"
#include "base/zom/type.h"
#include "host/net/filter.h"
#include "machine/cpu/engine_hooks.h"

namespace zova {

constinit NetReplayHooks net_replay_hooks;

namespace {

inline constexpr char TYPE_FILTER_REPLAY[] = "filter-replay";

struct ReplayFilter : NetFilter {
    ReplayNetHandle* rns = nullptr;
};

[[maybe_unused]] inline constexpr ObjectCast<ReplayFilter> FILTER_REPLAY{TYPE_FILTER_REPLAY};

ssize_t filter_replay_receive_iov(ReplayFilter* nf, NetClientState* sender, unsigned flags, std::span<const iovec> iov,
                                  NetPacketSent) {
    switch (replay_cpu_hooks.mode) {
    case REPLAY_MODE_RECORD:
        if (sender != nf->netdev) {
            return 0;
        }
        net_replay_hooks.packet_record(nf->rns, flags, iov);
        return ssize_t(iov_total_length(iov));
    case REPLAY_MODE_PLAY: return ssize_t(iov_total_length(iov));
    default: return 0;
    }
}

void filter_replay_instance_init(ReplayFilter* nf) { nf->rns = net_replay_hooks.add(nf); }

void filter_replay_instance_finalize(ReplayFilter* nf) { net_replay_hooks.remove(nf->rns); }

void filter_replay_class_init(ObjectClass* oc) { NETFILTER_CLASS(oc)->receive_iov = hook<filter_replay_receive_iov>; }

const TypeRegistration<ReplayFilter> filter_replay_type{{
    .name = TYPE_FILTER_REPLAY,
    .parent = TYPE_NETFILTER,
    .instance_init = hook<filter_replay_instance_init>,
    .instance_finalize = hook<filter_replay_instance_finalize>,
    .class_init = hook<filter_replay_class_init>,
}};

}  // namespace

}  // namespace zova
