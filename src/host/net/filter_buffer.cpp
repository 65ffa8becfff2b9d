// The buffer filter: holds every packet it sees and releases them together once per period of guest time.

#include <cstdint>
#include <utility>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/iovec.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "base/zom/type.h"
#include "host/net/filter.h"
#include "host/net/queue.h"

namespace zova {

namespace {

// Takes each packet out of the chain into a queue and hands the queue's contents on when a timer
// on the virtual clock fires. Setup creates the queue and starts the timer, whose handler releases
// the packets and arms it again. Switching the filter off or cleaning it up first stops the timer
// and then releases what is left, so no release runs on a queue that is gone.
struct BufferFilter : NetFilter {
    NetQueue* incoming_queue = nullptr;
    // In microseconds, the unit that the timer is set up with; 0 means not set yet, and setup
    // refuses it.
    uint32_t interval = 0;
    Timer release_timer;
};

inline constexpr ObjectCast<BufferFilter> FILTER_BUFFER{TYPE_FILTER_BUFFER};

void filter_buffer_flush(BufferFilter* s) {
    if (!zova_net_queue_flush(s->incoming_queue)) {
        // What cannot go now would go out of turn later.
        zova_net_queue_purge(s->incoming_queue, s->netdev);
    }
}

void filter_buffer_release_timer(BufferFilter* s) {
    filter_buffer_flush(s);
    // The timer fires once per arming, so the handler must arm it again. The next period counts
    // from the clock after the flush: with an interval of 1000 and a clock of 5040, the next
    // release is due at 6040.
    timer_arm(&s->release_timer, zova_clock_now_us(ZovaClockType::Virtual) + s->interval);
}

void filter_buffer_start(BufferFilter* s) {
    timer_setup(&s->release_timer, ZovaClockType::Virtual, SCALE_US, {filter_buffer_release_timer, s});
    timer_arm(&s->release_timer, zova_clock_now_us(ZovaClockType::Virtual) + s->interval);
}

ssize_t filter_buffer_receive_iov(BufferFilter* s, NetClientState* sender, unsigned flags, std::span<const iovec> iov,
                                  NetPacketSent) {
    zova_net_queue_append_iov(s->incoming_queue, sender, flags, iov, nullptr);
    // A non-zero result stops the walk and tells the sender that the whole packet went out, though
    // it is still waiting here.
    return static_cast<ssize_t>(iov_total_length(iov));
}

void filter_buffer_cleanup(BufferFilter* s) {
    if (s->interval) {
        timer_cancel(&s->release_timer);
    }
    if (s->incoming_queue) {
        filter_buffer_flush(s);
        // Withdrawn before the queue is deleted, so that held_packets never points to a freed
        // queue.
        s->held_packets = nullptr;
        zova_del_net_queue(std::exchange(s->incoming_queue, nullptr));
    }
}

void filter_buffer_setup(BufferFilter* s, Error** errp) {
    if (s->interval == 0) {
        error_set_msg(errp, "Parameter '%s' expects %s", "interval", "a non-zero interval");
        return;
    }
    s->incoming_queue = zova_new_net_queue(hook<zova_netfilter_pass_to_next>, s);
    s->held_packets = s->incoming_queue;
    filter_buffer_start(s);
}

void filter_buffer_status_changed(BufferFilter* s, Error**) {
    if (s->on) {
        filter_buffer_start(s);
    } else {
        // Cancelled before the flush: with the filter off, nothing should be due later, and the
        // held packets go on at once.
        timer_cancel(&s->release_timer);
        filter_buffer_flush(s);
    }
}

void filter_buffer_get_interval(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = FILTER_BUFFER(obj)->interval;
    visit_type(v, name, &value, errp);
}

void filter_buffer_set_interval(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = 0;
    if (!visit_type(v, name, &value, errp)) {
        return;
    }
    if (value == 0) {
        error_set_msg(errp, "Property '%s.%s' requires a positive value", object_get_typename(obj), name);
        return;
    }
    // Reached only with a valid value, so a refused one leaves the old interval. A timer already
    // armed keeps its deadline; the new interval counts from the next arming.
    FILTER_BUFFER(obj)->interval = value;
}

void filter_buffer_class_init(ObjectClass* oc) {
    NetFilterClass* nfc = NETFILTER_CLASS(oc);
    nfc->setup = hook<filter_buffer_setup>;
    nfc->cleanup = hook<filter_buffer_cleanup>;
    nfc->status_changed = hook<filter_buffer_status_changed>;
    nfc->receive_iov = hook<filter_buffer_receive_iov>;
    object_class_property_add(oc, "interval", "uint32", filter_buffer_get_interval, filter_buffer_set_interval);
}

const TypeRegistration<BufferFilter> filter_buffer_type{{
    .name = TYPE_FILTER_BUFFER,
    .parent = TYPE_NETFILTER,
    .class_init = hook<filter_buffer_class_init>,
}};

}  // namespace

}  // namespace zova
