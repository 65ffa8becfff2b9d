// Self-announcement: broadcast RARP frames from every card's address, in rounds with growing gaps.

#include "host/net/announce.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "host/net/eth.h"
#include "host/net/net.h"

namespace zova {

// Sends the frames of a round through every card the timer's interface list admits, then arms the
// timer for the next round or deletes it after the last. zmp_announce_self finds or makes the
// timer for an id, and zova_announce_self resets it and runs the first round at once. Timers
// listed by id are owned by that map and freed when their rounds are used up.
constinit AnnounceHooks announce_hooks;

namespace {

ZOVA_TRACE_EVENT(zova_announce_timer_del, "free named: %d free timer: %d id: %s");
ZOVA_TRACE_EVENT(zova_announce_self_iter, "%s:%s:%s skip: %d");

// The timers that the monitor started, by id.
std::map<std::string, AnnounceTimer*>& named_timers() {
    static auto* timers = new std::map<std::string, AnnounceTimer*>;
    return *timers;
}

constexpr uint16_t ETH_P_RARP = 0x8035;

// Fills ETH_ZLEN bytes, which `frame` must have room for. Clearing them first leaves both IP
// addresses, at 28 and 38, and the padding zero. The card's own address is both sender and target
// of the reverse request.
void announce_frame(uint8_t* frame, const uint8_t* mac) {
    memset(frame, 0, ETH_ZLEN);
    memset(frame, 0xff, 6);
    memcpy(frame + 6, mac, 6);
    store_be<uint16_t>(frame + 12, ETH_P_RARP);
    store_be<uint16_t>(frame + 14, 1);
    store_be<uint16_t>(frame + 16, ETH_P_IP);
    frame[18] = 6;
    frame[19] = 4;
    store_be<uint16_t>(frame + 20, 3);
    memcpy(frame + 22, mac, 6);
    memcpy(frame + 32, mac, 6);
}

void zova_announce_self_iter(NICState* nic, AnnounceTimer* timer) {
    NetClientState* nc = zova_get_queue(nic);
    bool skip = false;
    // Without a list each card announces itself. With one, a single matching name clears `skip`,
    // and an empty list skips them all.
    if (timer->params.interfaces) {
        skip = true;
        for (const std::string& name : *timer->params.interfaces) {
            skip &= name != nc->name;
        }
    }
    const uint8_t* mac = nic->conf->macaddr.a.data();
    trace_zova_announce_self_iter(timer->params.id ? timer->params.id->c_str() : "_", nc->name.c_str(),
                                  zova_mac_strdup_printf(mac).c_str(), skip);
    if (skip) {
        return;
    }
    uint8_t frame[ETH_ZLEN];
    announce_frame(frame, mac);
    zova_send_packet_raw(nc, frame, sizeof frame);
    if (nc->info->announce) {
        nc->info->announce(nc);
    }
}

void zova_announce_self_once(AnnounceTimer* timer) {
    zova_foreach_nic(hook<zova_announce_self_iter>, timer);
    // The timer may be freed by the delete below, so nothing may touch it after this branch.
    if (--timer->round > 0) {
        zova_announce_timer_step(timer);
    } else {
        zova_announce_timer_del(timer, true);
    }
}

}  // namespace

// Stops a running schedule before setting the new one. `params` must not be the timer's own, since
// the delete clears the id and interface list before they are copied.
void zova_announce_timer_reset(AnnounceTimer* timer, const AnnounceParameters& params, ZovaClockType type,
                               Callback<void()> callback) {
    zova_announce_timer_del(timer, false);
    timer->params = params;
    timer->round = params.rounds;
    timer->type = type;
    timer->tm = std::make_unique<Timer>();
    timer_setup(timer->tm.get(), type, SCALE_MS, callback);
}

int64_t zova_announce_timer_step(AnnounceTimer* timer) {
    const AnnounceParameters& p = timer->params;
    // The timings come from the monitor as they are: a gap too large for 64 bits is above any maximum, and an
    // expiry beyond the end of time waits there instead of wrapping round to now.
    int64_t gap = 0;
    int64_t delay = 0;
    // The gap grows by one step per round. With 5 rounds, initial 50, step 100 and a large
    // maximum, `round` is 4 after the first round and the delay is 50, then 150, 250 and 350.
    const bool overflow = __builtin_sub_overflow(p.rounds, timer->round, &gap) ||
                          __builtin_sub_overflow(gap, 1, &gap) || __builtin_mul_overflow(gap, p.step, &gap) ||
                          __builtin_add_overflow(p.initial, gap, &delay);
    if (overflow || delay < 0 || delay > p.max) {
        delay = p.max;
    }
    int64_t expiry = 0;
    if (__builtin_add_overflow(zova_clock_now_ms(timer->type), delay, &expiry)) {
        expiry = delay < 0 ? 0 : INT64_MAX;
    }
    timer_arm(timer->tm.get(), expiry);
    return delay;
}

// With `free_named` a timer that has an id is also unlisted and deleted, and the pointer is dead
// on return. Otherwise the object stays and can be reset.
void zova_announce_timer_del(AnnounceTimer* timer, bool free_named) {
    const bool had_timer = timer->tm != nullptr;
    if (timer->tm) {
        timer->tm.reset();
    }
    timer->params.interfaces.reset();
    std::string id = timer->params.id.value_or("");
    trace_zova_announce_timer_del(free_named, had_timer, id.c_str());
    if (free_named && timer->params.id) {
        auto listed = named_timers().find(id);
        assert(listed != named_timers().end() && listed->second == timer);
        named_timers().erase(listed);
        delete timer;
        return;
    }
    timer->params.id.reset();
}

void zova_announce_self(AnnounceTimer* timer, const AnnounceParameters& params) {
    zova_announce_timer_reset(timer, params, ZovaClockType::Realtime, {zova_announce_self_once, timer});
    if (params.rounds > 0) {
        zova_announce_self_once(timer);
    } else {
        zova_announce_timer_del(timer, true);
    }
}

void zmp_announce_self(const AnnounceParameters& params, Error**) {
    AnnounceParameters copy = params;
    const std::string id = copy.id.value_or("");
    // Makes sure that the id is set, because the final delete frees only timers that have one.
    copy.id = id;
    // A second command with the same id finds the listed timer and restarts it with the new
    // parameters.
    AnnounceTimer*& timer = named_timers()[id];
    if (!timer) {
        timer = new AnnounceTimer;
    }
    zova_announce_self(timer, copy);
}

}  // namespace zova
