// The NBD client driver: an export of a remote NBD server as a protocol node. Up to 16 requests share one
// connection; whichever request finds no reply header held reads the next one and hands it to its owner.
// A lost connection is made again in the background, while requests wait for it for a while or fail.

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/async/aio_context.h"
#include "base/async/clock.h"
#include "base/async/co_lock.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/async/sockets.h"
#include "base/async/timer.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/iovec.h"
#include "base/util/uri.h"
#include "base/util/yank.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/zdict.h"
#include "base/zom/object.h"
#include "host/block/core/block.h"
#include "host/crypto/tls_session.h"
#include "host/io/channel.h"
#include "host/nbd/nbd.h"
#include "schema/yank.h"

namespace zova {
namespace {

// The compliance traces mark deviations of the server that are worked around or let pass, so the
// request they belong to still goes on.
ZOVA_TRACE_EVENT(nbd_parse_blockstatus_compliance, "nbd parse blockstatus compliance: %s");
ZOVA_TRACE_EVENT(nbd_structured_read_compliance, "server sent non-compliant unaligned read %s chunk");
ZOVA_TRACE_EVENT(
    nbd_co_request_fail,
    "Request failed { .from = %lu, .len = %u, .handle = %lu, .flags = 0x%x, .type = %u (%s) } ret = %d, err: %s");
ZOVA_TRACE_EVENT(nbd_client_handshake_success, "export '%s'");
// The count traced here and in the result event is the block layer's count for the node, not the
// driver's own `in_flight`.
ZOVA_TRACE_EVENT(nbd_reconnect_attempt, "in_flight %u");
ZOVA_TRACE_EVENT(nbd_reconnect_attempt_result, "ret %d in_flight %u");

/// The largest minimum block size a server may ask for.
constexpr uint32_t NBD_MAX_MIN_BLOCK = 64 * 1024;

// WAITING: requests wait for a new connection and are sent again. FAILING: a new request still
// tries to connect, but a failed one is not repeated. QUIT: a request fails without an attempt, as
// after a protocol error, a yank or closing.
enum NBDConnState { NBD_CONN_WAITING, NBD_CONN_FAILING, NBD_CONN_CONNECTED, NBD_CONN_QUIT };

// One slot for a request on the wire. Its index in `requests` is folded into the handle sent to
// the server, which is how a reply finds its way back to the slot.
struct NBDClientRequest {
    // Non-null marks the slot as taken; it is also what the reader of a reply header resumes.
    ZovaCoroutine* coroutine = nullptr;
    // Start of the request in the export, needed to turn the absolute offset of a data chunk into
    // a place in the caller's vector.
    uint64_t offset = 0;
    // Set while the coroutine sleeps in nbd_receive_replies. Whoever resumes it clears the flag
    // first, under `receive_lock`, so that it is not resumed twice.
    bool receiving = false;
};

// Three locks split the work: `state_lock` for the connection state and the request slots,
// `send_lock` for the outgoing stream, `receive_lock` for the held reply header. Sending and
// receiving can thus go on at the same time for different requests.
struct NBDDriverState : DriverState {
    ZIOChannel* ioc = nullptr;  ///< Referenced.
    NBDExportDetails info;
    bool connected_once = false;  ///< `info` holds what an earlier handshake told.

    // Guards changes of `state` and `in_flight`, and the taking and freeing of slots.
    ZovaMutex state_lock;
    NBDConnState state = NBD_CONN_WAITING;
    // Requests held back because all slots are taken, or because the connection is lost and the
    // requests of the old one have not drained yet.
    ZovaCoQueue slot_waiters;
    // Counts a request from the moment it is let through in nbd_co_send_request, so a request that
    // is still reconnecting counts although it has no slot yet.
    int in_flight = 0;
    NBDClientRequest requests[MAX_NBD_REQUESTS];
    Timer reconnect_delay_timer;
    // True between setup and teardown of the timer, which makes the delete function harmless to
    // call when no timer exists.
    bool reconnect_delay_timer_set = false;

    // Held over a header and its data, which must reach the server without another request's bytes
    // between them.
    ZovaCoMutex send_lock;
    // Guards the handle in `reply` and the `receiving` flags. It is not held while a payload is
    // read: the nonzero handle keeps other readers off the stream.
    ZovaCoMutex receive_lock;
    // The header read last. A handle of 0 means that none is held and that the next bytes on the
    // channel begin a new header.
    NBDReplyHeader reply;

    // Exists only while nbd_open waits for its first connection, and only with a nonzero
    // `open_timeout`.
    Timer open_timer;
    bool open_timer_set = false;

    // In seconds. With 0 a lost connection goes straight to FAILING, so requests do not wait for a
    // new one.
    uint32_t reconnect_delay = 0;
    uint32_t open_timeout = 0;
    SocketAddress saddr;
    std::optional<std::string> export_name;
    std::optional<std::string> tls_creds_id;
    ZCryptoTLSCreds* tlscreds = nullptr;
    std::optional<std::string> tls_hostname;
    // When set, `info.base_allocation` tells whether the server has this context, and block status
    // answers come from it.
    std::optional<std::string> x_dirty_bitmap;
    // The context reports depths rather than flag bits, so values above 2 are folded in
    // nbd_parse_blockstatus_payload.
    bool alloc_depth = false;
    NBDClientConnection* conn = nullptr;
    // Tells nbd_clear_bdrvstate whether there is a yank instance to give back.
    bool yank_registered = false;
};

NBDDriverState* state_of(BlockNode* bs) { return driver_state<NBDDriverState>(bs); }

// Built from the node name each time, so registering and unregistering must see the same name to
// meet the same instance.
YankInstance nbd_yank_instance(BlockNode* bs) {
    return {.type = YANK_INSTANCE_TYPE_BLOCK_NODE, .u = YankInstanceBlockNode{.node_name = bs->node_name}};
}

// The address of the state XORed with the slot index: with a state at 0x7f0040, slot 3 gets
// 0x7f0043. No object lives at an address below 16, so a handle cannot be 0, the value that means
// no header is held.
uint64_t handle_of(const NBDDriverState* s, size_t index) { return reinterpret_cast<uintptr_t>(s) ^ index; }
// XOR with the same address undoes handle_of: 0x7f0043 gives 3 again. A handle the driver did not
// give out can come back as a huge number, so one read from the wire must be range-checked before
// it indexes `requests`.
size_t index_of(const NBDDriverState* s, uint64_t handle) { return handle ^ reinterpret_cast<uintptr_t>(s); }

// Breaks a connection that hangs. Shutting down both directions ends reads and writes that wait on
// the peer, and QUIT keeps the retry loops from sending their requests again.
void nbd_yank_connection(BlockNode* bs) {
    NBDDriverState* s = state_of(bs);
    LockGuard guard(s->state_lock);
    if (s->ioc) {
        zio_channel_shutdown(s->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    s->state = NBD_CONN_QUIT;
}

// Runs from the timer's own callback as well as after a reconnection attempt; whichever comes
// second finds the flag cleared and does nothing.
void reconnect_delay_timer_del(NBDDriverState* s) {
    if (s->reconnect_delay_timer_set) {
        timer_cancel(&s->reconnect_delay_timer);
        timer_deinit(&s->reconnect_delay_timer);
        s->reconnect_delay_timer_set = false;
    }
}

// nbd_open calls this after its attempt whether or not the timer fired, so the callback may have
// removed the timer already.
void open_timer_del(NBDDriverState* s) {
    if (s->open_timer_set) {
        timer_cancel(&s->open_timer);
        timer_deinit(&s->open_timer);
        s->open_timer_set = false;
    }
}

// Ends the waiting for a connection. The state changes before the attempt is cancelled, so the
// request whose attempt ends finds FAILING and leaves its retry loop instead of going round again.
void nbd_reconnect_delay_expired(NBDDriverState* s) {
    reconnect_delay_timer_del(s);
    {
        LockGuard guard(s->state_lock);
        // A connection made in the meantime, or a QUIT, stays as it is.
        if (s->state == NBD_CONN_WAITING) {
            s->state = NBD_CONN_FAILING;
        }
    }
    nbd_co_cancel_establish(s->conn);
}

// Takes an absolute realtime deadline in nanoseconds, not a duration.
void reconnect_delay_timer_init(NBDDriverState* s, uint64_t expire_time_ns) {
    assert(!s->reconnect_delay_timer_set);
    // The timer belongs to the node's current AioContext, which is why changing the context
    // asserts that no timer is set.
    timer_setup(&s->reconnect_delay_timer, aio_context_timers(bdrv_get_aio_context(s->bs)), ZovaClockType::Realtime,
                SCALE_NS, 0, {nbd_reconnect_delay_expired, s});
    s->reconnect_delay_timer_set = true;
    timer_arm_ns(&s->reconnect_delay_timer, static_cast<int64_t>(expire_time_ns));
}

// Leaves `state` alone: the cancelled attempt makes nbd_open fail, and that tears the node down.
void nbd_open_timer_expired(NBDDriverState* s) {
    open_timer_del(s);
    nbd_co_cancel_establish(s->conn);
}

// Takes an absolute deadline, like the reconnect timer.
void open_timer_init(NBDDriverState* s, uint64_t expire_time_ns) {
    assert(!s->open_timer_set);
    timer_setup(&s->open_timer, aio_context_timers(bdrv_get_aio_context(s->bs)), ZovaClockType::Realtime, SCALE_NS, 0,
                {nbd_open_timer_expired, s});
    s->open_timer_set = true;
    timer_arm_ns(&s->open_timer, static_cast<int64_t>(expire_time_ns));
}

// Needs `state_lock`. -EIO stands for a lost connection, which may be made again; other errors
// mean that the server broke the protocol, and lead to QUIT. With a delay of 30, -EIO turns
// CONNECTED into WAITING; with 0 it gives FAILING; -EINVAL gives QUIT in both cases.
void nbd_channel_failed_locked(NBDDriverState* s, int ret) {
    if (s->state == NBD_CONN_CONNECTED) {
        // Other coroutines may be in the middle of a read or write on this channel; the shutdown
        // makes them fail too, so that they drain and a reconnection can start.
        zio_channel_shutdown(s->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    if (ret == -EIO) {
        // Several requests report the same loss. Only the first changes the state, so a late
        // report cannot turn FAILING back into WAITING or undo a QUIT.
        if (s->state == NBD_CONN_CONNECTED) {
            s->state = s->reconnect_delay ? NBD_CONN_WAITING : NBD_CONN_FAILING;
        }
    } else {
        s->state = NBD_CONN_QUIT;
    }
}

// For callers that do not hold `state_lock`.
void nbd_channel_failed(NBDDriverState* s, int ret) {
    LockGuard guard(s->state_lock);
    nbd_channel_failed_locked(s, ret);
}

// The condition of the retry loops: a request that failed is sent again only while this is true.
bool nbd_client_waits_for_reconnect(NBDDriverState* s) {
    LockGuard guard(s->state_lock);
    return s->state == NBD_CONN_WAITING;
}

// Takes no lock; its callers hold `state_lock` already.
bool nbd_client_connected(NBDDriverState* s) { return s->state == NBD_CONN_CONNECTED; }

/// Checks what a handshake told of the export, and takes it as the node's. The server controls all of it:
/// a size the node cannot keep to, or a block size it cannot honour, is refused.
int nbd_handle_updated_info(BlockNode* bs, const NBDExportDetails& info, Error** errp) {
    NBDDriverState* s = state_of(bs);
    if (s->x_dirty_bitmap) {
        // With a bitmap asked for, a missing context is an error, since block status would
        // otherwise quietly describe something else.
        if (!info.base_allocation) {
            error_set_msg(errp, "requested x-dirty-bitmap %s not found", s->x_dirty_bitmap->c_str());
            return -EINVAL;
        }
        if (*s->x_dirty_bitmap == NBD_CONTEXT_ALLOCATION_DEPTH) {
            s->alloc_depth = true;
        }
    }
    if (info.flags & NBD_FLAG_READ_ONLY) {
        const int ret = bdrv_apply_auto_read_only(bs, "NBD export is read-only", errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (info.min_block > NBD_MAX_MIN_BLOCK) {
        error_set_msg(errp, "server minimum block size %u is too large", info.min_block);
        return -EINVAL;
    }
    // Sizes and offsets are signed 64-bit values in the block layer, and nbd_getlength casts the
    // size to one.
    if (info.size > static_cast<uint64_t>(INT64_MAX)) {
        error_set_msg(errp, "export size %lu is too large", info.size);
        return -EINVAL;
    }
    // With blocks of 512, a size of 1000 leaves 488 bytes over that no aligned request could
    // reach, so it is refused.
    if (info.min_block && info.size % info.min_block) {
        error_set_msg(errp, "export size %lu is not multiple of minimum block size %u", info.size, info.min_block);
        return -EINVAL;
    }
    // Growth is accepted, shrinking is not: reads and block status assert that a request goes
    // beyond the end by less than a sector, which holds only if the size known to the block layer
    // remains covered.
    if (s->connected_once && info.size < s->info.size) {
        error_set_msg(errp, "export size shrank from %lu to %lu", s->info.size, info.size);
        return -EINVAL;
    }
    // The node's alignment was fixed by the first server, and its requests keep to it; a server that came back
    // wanting larger blocks would be sent requests it does not take.
    if (s->connected_once && info.min_block && bs->bl.request_alignment % info.min_block) {
        error_set_msg(errp, "server minimum block size %u does not divide the node's request alignment %u",
                      info.min_block, bs->bl.request_alignment);
        return -EINVAL;
    }
    // Replaced only after the checks above have passed, so a refused handshake leaves the earlier
    // details for the next comparison.
    s->info = info;
    s->connected_once = true;
    // The flags set here tell the block layer what it may pass down; the write paths assert that
    // the server offered what they are given.
    if (info.flags & NBD_FLAG_SEND_FUA) {
        bs->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
        bs->supported_zero_flags |= BDRV_REQ_FORCE_UNIT_ACCESS;
    }
    // Permission to unmap can be passed on only through the write-zeroes command, and a fast zero
    // is a variant of that command, hence the nesting.
    if (info.flags & NBD_FLAG_SEND_WRITE_ZEROES) {
        bs->supported_zero_flags |= BDRV_REQ_UNMAP_OK;
        if (info.flags & NBD_FLAG_SEND_FAST_ZERO) {
            bs->supported_zero_flags |= BDRV_REQ_NO_FALLBACK;
        }
    }
    trace_nbd_client_handshake_success(s->export_name.value_or(""));
    return 0;
}

// Returns -ECONNREFUSED when no channel came about and another error when the server answered but
// its export was refused. nbd_reconnect_attempt relies on the difference. On failure `ioc` is null
// again.
int nbd_co_do_establish_connection(BlockNode* bs, bool blocking, Error** errp) {
    NBDDriverState* s = state_of(bs);
    assert(!s->ioc);
    NBDExportDetails info;
    s->ioc = nbd_co_establish_connection(s->conn, &info, blocking, errp);
    if (!s->ioc) {
        return -ECONNREFUSED;
    }
    // Registered as soon as there is a channel; from here on, each path that drops `ioc` must
    // unregister the function first.
    yank_register_function(nbd_yank_instance(bs), {nbd_yank_connection, bs});
    const int ret = nbd_handle_updated_info(bs, info, errp);
    if (ret < 0) {
        // A courtesy to the server; a failure changes nothing.
        nbd_send_request(s->ioc, NBDRequestHeader{.type = NBD_CMD_DISC});
        yank_unregister_function(nbd_yank_instance(bs), {nbd_yank_connection, bs});
        object_unref(std::exchange(s->ioc, nullptr));
        return ret;
    }
    // From here coroutines use the channel, and one that has to wait must yield to the node's
    // context instead of blocking the thread.
    zio_channel_set_blocking(s->ioc, false, nullptr);
    zio_channel_attach_aio_context(s->ioc, bdrv_get_aio_context(bs));
    // The state turns CONNECTED last, when the channel and `info` are ready for the requests that
    // it lets through.
    LockGuard guard(s->state_lock);
    s->state = NBD_CONN_CONNECTED;
    return 0;
}

/// With `state_lock` held and this request the only one in flight.
void nbd_reconnect_attempt(NBDDriverState* s) {
    // Only in WAITING may the attempt hold up the request; in FAILING it has to come back without
    // waiting.
    const bool blocking = s->state == NBD_CONN_WAITING;
    trace_nbd_reconnect_attempt(static_cast<unsigned>(s->bs->in_flight.load()));
    if (blocking && !s->reconnect_delay_timer_set) {
        // The first attempt since the disconnect: requests wait for at most the delay.
        assert(s->reconnect_delay);
        // The delay is widened to 64 bits before the multiplication: 5 seconds make 5,000,000,000
        // ns, which no longer fits in 32 bits.
        reconnect_delay_timer_init(s, static_cast<uint64_t>(zova_clock_now_ns(ZovaClockType::Realtime)) +
                                          uint64_t{s->reconnect_delay} * 1000000000);
    }
    // The old channel is kept until now because earlier requests could still be using it. With
    // this request alone in flight nobody does, and it can be detached and released.
    if (s->ioc) {
        zio_channel_detach_aio_context(s->ioc);
        yank_unregister_function(nbd_yank_instance(s->bs), {nbd_yank_connection, s->bs});
        object_unref(std::exchange(s->ioc, nullptr));
    }
    int ret = 0;
    {
        // Establishing takes `state_lock` itself to set CONNECTED, and the delay timer and the
        // yank function need it to break off the wait, so holding it here would deadlock. Other
        // requests stay out all the same, because one is in flight and the state is not CONNECTED.
        UnlockGuard unlocked(s->state_lock);
        ret = nbd_co_do_establish_connection(s->bs, blocking, nullptr);
        trace_nbd_reconnect_attempt_result(ret, static_cast<unsigned>(s->bs->in_flight.load()));
    }
    // A server that answered with an export the node cannot take would be taken up again at once by every
    // retry, for ever: requests stop waiting for it, and each new one tries the server once.
    if (ret < 0 && ret != -ECONNREFUSED && s->state == NBD_CONN_WAITING) {
        s->state = NBD_CONN_FAILING;
    }
    // The timer never outlives the request that armed it.
    reconnect_delay_timer_del(s);
}

// Claims a slot, reconnects if need be, and sends the header with the data of a write. After a
// negative return the slot is free again. Otherwise the caller must receive the reply to its end,
// since that is what frees the slot.
int nbd_co_send_request(BlockNode* bs, NBDRequestHeader* request, ZovaIovec* ziov) {
    NBDDriverState* s = state_of(bs);
    size_t i = 0;
    {
        LockGuard guard(s->state_lock);
        // After a loss a newcomer waits until the requests of the old connection are gone. With
        // three in flight it sleeps until the third has failed; then one request gets through and
        // reconnects alone. The condition is tested again after each wake because another request
        // may have been quicker.
        while (s->in_flight == MAX_NBD_REQUESTS || (!nbd_client_connected(s) && s->in_flight > 0)) {
            zova_co_queue_wait(&s->slot_waiters, &s->state_lock);
        }
        // Counted before the reconnection, so that the wait above holds other requests back during
        // it.
        s->in_flight++;
        if (s->state != NBD_CONN_CONNECTED) {
            // In QUIT there is no attempt; the request falls through to the failure below.
            if (s->state == NBD_CONN_WAITING || s->state == NBD_CONN_FAILING) {
                nbd_reconnect_attempt(s);
                // After a reconnection many slots are free at once, so all waiters are woken;
                // elsewhere one slot is freed and one waiter is enough.
                zova_co_queue_wake_all_locked(&s->slot_waiters, &s->state_lock);
            }
            if (!nbd_client_connected(s)) {
                nbd_channel_failed_locked(s, -EIO);
                // No slot was taken yet, so only the count is given back. The next waiter then
                // gets its own try at the connection.
                s->in_flight--;
                zova_co_queue_wake_next(&s->slot_waiters, &s->state_lock);
                return -EIO;
            }
        }
        // A free slot must exist: at most 16 requests are counted, this one is among them, and
        // each of the others holds no more than one slot.
        while (i < MAX_NBD_REQUESTS && s->requests[i].coroutine) {
            i++;
        }
        assert(i < MAX_NBD_REQUESTS);
        s->requests[i].coroutine = zova_coroutine_self();
        s->requests[i].offset = request->from;
        s->requests[i].receiving = false;
    }

    // Set anew on each send, as a request that is sent again may land in another slot.
    request->handle = handle_of(s, i);
    assert(s->ioc);
    int rc = 0;
    {
        LockGuard send_guard(s->send_lock);
        if (ziov) {
            // Corking lets the small header and the data leave together instead of in packets of
            // their own.
            zio_channel_set_cork(s->ioc, true);
            rc = nbd_send_request(s->ioc, *request);
            if (rc >= 0 && zio_channel_writev_all(s->ioc, ziov->iov, static_cast<size_t>(ziov->niov), nullptr) < 0) {
                // A write cut off in its data counts as a lost connection, so the request can be
                // sent again after a reconnection.
                rc = -EIO;
            }
            zio_channel_set_cork(s->ioc, false);
        } else {
            rc = nbd_send_request(s->ioc, *request);
        }
    }

    // The caller does not go on to receive after a failed send, so the slot has to be freed here.
    if (rc < 0) {
        LockGuard guard(s->state_lock);
        nbd_channel_failed_locked(s, rc);
        s->requests[i].coroutine = nullptr;
        s->in_flight--;
        zova_co_queue_wake_next(&s->slot_waiters, &s->state_lock);
    }
    return rc;
}

/// Waits until the held reply header is this request's, reading headers as needed: 0, or the failure.
int nbd_receive_replies(NBDDriverState* s, uint64_t handle) {
    // On success the lock is released but the header stays held, because its handle remains
    // nonzero. The owner can then read the payload alone, and nbd_co_receive_one_chunk gives the
    // header up.
    const size_t i = index_of(s, handle);
    zova_co_mutex_lock(&s->receive_lock);
    for (;;) {
        // Tested first in each round: another request may have read this header while this one was
        // sending or asleep.
        if (s->reply.handle == handle) {
            zova_co_mutex_unlock(&s->receive_lock);
            return 0;
        }
        if (s->reply.handle != 0) {
            // Another request's header is held; its owner takes it and then wakes a reader.
            assert(!s->requests[index_of(s, s->reply.handle)].receiving);
            // Set before the lock is dropped, so that whoever takes the lock next sees that this
            // request has to be woken.
            s->requests[i].receiving = true;
            zova_co_mutex_unlock(&s->receive_lock);
            zova_coroutine_yield();
            // A wake means either that this request's header is held or that it is its turn to
            // read. The loop starts over to find out which.
            zova_co_mutex_lock(&s->receive_lock);
            continue;
        }
        assert(s->reply.handle == 0);
        int ret = nbd_receive_reply(s->bs, s->ioc, &s->reply, nullptr);
        // 0 is the end of the stream. It is turned into -EIO so that it counts as a lost
        // connection and not as a protocol error.
        if (ret <= 0) {
            ret = ret ? ret : -EIO;
            // A header that arrived in part must not look held, or the other requests would wait
            // for an owner that does not come.
            s->reply.handle = 0;
            nbd_channel_failed(s, ret);
            zova_co_mutex_unlock(&s->receive_lock);
            return ret;
        }
        // Structured replies have to be negotiated first; without that, the rest of the stream
        // cannot be relied on.
        if (!s->reply.is_simple() && !s->info.structured_reply) {
            s->reply.handle = 0;
            nbd_channel_failed(s, -EINVAL);
            zova_co_mutex_unlock(&s->receive_lock);
            return -EINVAL;
        }
        // The handle comes from the server. The range is tested before the slot is looked at, and
        // a slot without a coroutine has no request that could own the reply.
        const size_t ind = index_of(s, s->reply.handle);
        if (ind >= MAX_NBD_REQUESTS || !s->requests[ind].coroutine) {
            s->reply.handle = 0;
            nbd_channel_failed(s, -EINVAL);
            zova_co_mutex_unlock(&s->receive_lock);
            return -EINVAL;
        }
        if (s->reply.handle == handle) {
            zova_co_mutex_unlock(&s->receive_lock);
            return 0;
        }
        // An owner that is not asleep needs no wake: it sees the header when it takes the lock. In
        // both cases this request finds a foreign header held in the next round and goes to sleep.
        if (s->requests[ind].receiving) {
            s->requests[ind].receiving = false;
            aio_co_resume(s->requests[ind].coroutine);
        }
    }
}

// A hole chunk carries no data, just an 8-byte offset and a 4-byte length; the range it names is
// filled with zeros in the caller's vector.
int nbd_parse_offset_hole_payload(NBDDriverState* s, const NBDReplyHeader& chunk, const uint8_t* payload,
                                  uint64_t orig_offset, ZovaIovec* ziov, Error** errp) {
    if (chunk.length != sizeof(uint64_t) + sizeof(uint32_t)) {
        error_set_msg(errp, "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_HOLE");
        return -EINVAL;
    }
    const uint64_t offset = load_be<uint64_t>(payload);
    const uint32_t hole_size = load_be<uint32_t>(payload + 8);
    // The hole size is compared with the vector first, so the subtraction cannot wrap. For a read
    // of 8192 bytes at 4096, a hole of 4096 may start at 8192 at the latest, since 4096 + 8192 -
    // 4096 = 8192.
    if (!hole_size || offset < orig_offset || hole_size > ziov->size || offset > orig_offset + ziov->size - hole_size) {
        error_set_msg(errp, "Protocol error: server sent chunk exceeding requested region");
        return -EINVAL;
    }
    if (s->info.min_block && hole_size % s->info.min_block) {
        trace_nbd_structured_read_compliance("hole");
    }
    // The chunk's offset counts from the start of the export, the vector's from the start of the
    // request.
    zova_iovec_fill(ziov, offset - orig_offset, 0, hole_size);
    return 0;
}

// An extent in host byte order. A length of 0 means that none has been received.
struct NBDExtentHost {
    uint32_t length = 0;
    uint32_t flags = 0;
};

// The payload is a 4-byte context id followed by extents of 8 bytes. Only the first extent is
// used, and it is adjusted until the block layer can work with it.
int nbd_parse_blockstatus_payload(NBDDriverState* s, const NBDReplyHeader& chunk, const uint8_t* payload,
                                  uint64_t orig_length, NBDExtentHost* extent, Error** errp) {
    if (chunk.length < sizeof(uint32_t) + sizeof(NBDExtent)) {
        error_set_msg(errp, "Protocol error: invalid payload for NBD_REPLY_TYPE_BLOCK_STATUS");
        return -EINVAL;
    }
    const uint32_t context_id = load_be<uint32_t>(payload);
    if (s->info.context_id != context_id) {
        error_set_msg(errp,
                      "Protocol error: unexpected context id %d for NBD_REPLY_TYPE_BLOCK_STATUS, when negotiated "
                      "context id is %d",
                      context_id, s->info.context_id);
        return -EINVAL;
    }
    extent->length = load_be<uint32_t>(payload + 4);
    extent->flags = load_be<uint32_t>(payload + 8);
    // Refused because a caller that steps forward by the length would not move.
    if (extent->length == 0) {
        error_set_msg(errp, "Protocol error: server sent status chunk with zero length");
        return -EINVAL;
    }
    // Deviations of the server that leave the answer usable are tolerated.
    if (s->info.min_block && extent->length % s->info.min_block) {
        trace_nbd_parse_blockstatus_compliance("extent length is unaligned");
        // With blocks of 4096, a length of 5000 is cut to 4096 and keeps its flags. A length of
        // 100 is raised to 4096, and its flags are cleared so that the range counts as plain data,
        // as nothing is known of the other 3996 bytes.
        if (extent->length > s->info.min_block) {
            extent->length = extent->length / s->info.min_block * s->info.min_block;
        } else {
            extent->length = s->info.min_block;
            extent->flags = 0;
        }
    }
    if (chunk.length > sizeof(uint32_t) + sizeof(NBDExtent)) {
        trace_nbd_parse_blockstatus_compliance("more than one extent");
    }
    // The caller must not be told of more than it asked for. The cast loses nothing, as
    // `orig_length` is smaller than a 32-bit value here.
    if (extent->length > orig_length) {
        extent->length = static_cast<uint32_t>(orig_length);
        trace_nbd_parse_blockstatus_compliance("extent length too large");
    }
    // The result is read as flag bits later on. A depth of 3 would look like two bits set; folded
    // to 2 it sets one.
    if (s->alloc_depth && extent->flags > 2) {
        extent->flags = 2;
    }
    return 0;
}

/// Reads an error chunk's payload into the request error.
int nbd_parse_error_payload(const NBDReplyHeader& chunk, const uint8_t* payload, int* request_ret, Error** errp) {
    assert(nbd_reply_type_is_error(chunk.type));
    // The error number takes 4 bytes and the message length 2. This also covers an empty chunk,
    // whose payload pointer is null.
    if (chunk.length < sizeof(uint32_t) + sizeof(uint16_t)) {
        error_set_msg(errp, "Protocol error: invalid payload for structured error");
        return -EINVAL;
    }
    const int error = nbd_err_to_errno(load_be<uint32_t>(payload));
    // An error chunk without an error would let a failed request pass as a success.
    if (error == 0) {
        error_set_msg(errp, "Protocol error: server sent structured error chunk with error = 0");
        return -EINVAL;
    }
    *request_ret = -error;
    const uint32_t message_size = load_be<uint16_t>(payload + 4);
    // The message has to fit in what follows the first 6 bytes: in a chunk of 20 it may be 14
    // long. Its text is not used.
    if (message_size > chunk.length - sizeof(uint32_t) - sizeof(uint16_t)) {
        error_set_msg(errp, "Protocol error: server sent structured error chunk with incorrect message size");
        return -EINVAL;
    }
    return 0;
}

// Reads the data straight into its place in the caller's vector, without a buffer between. A chunk
// of 8 bytes or fewer has no data after its offset and is refused.
int nbd_co_receive_offset_data_payload(NBDDriverState* s, uint64_t orig_offset, ZovaIovec* ziov, Error** errp) {
    if (s->reply.length <= sizeof(uint64_t)) {
        error_set_msg(errp, "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_DATA");
        return -EINVAL;
    }
    // The offset is read on its own, so that the range can be checked before data from the server
    // is written to memory.
    be64 wire;
    if (zio_channel_read_all(s->ioc, &wire, sizeof wire, errp) < 0) {
        error_prefix(errp, "Failed to read %s: ", "OFFSET_DATA offset");
        return -EIO;
    }
    const uint64_t offset = wire;
    const uint64_t data_size = s->reply.length - sizeof(uint64_t);
    // The same bound as for holes, again in an order that keeps the subtraction from wrapping.
    if (offset < orig_offset || data_size > ziov->size || offset > orig_offset + ziov->size - data_size) {
        error_set_msg(errp, "Protocol error: server sent chunk exceeding requested region");
        return -EINVAL;
    }
    if (s->info.min_block && data_size % s->info.min_block) {
        trace_nbd_structured_read_compliance("data");
    }
    // A window onto the caller's memory: the read below fills exactly the chunk's part of it.
    ZovaIovec sub;
    zova_iovec_init_slice(&sub, ziov, offset - orig_offset, data_size);
    return zio_channel_readv_all(s->ioc, sub.iov, static_cast<size_t>(sub.niov), errp) < 0 ? -EIO : 0;
}

// Limits what a server can make the driver allocate for a chunk. Read data goes into the caller's
// vector and does not count against it.
constexpr uint32_t NBD_MAX_MALLOC_PAYLOAD = 1000;

// Takes the payload of chunks other than read data. A null `payload` means that the caller expects
// none, so one that arrives is an error.
int nbd_co_receive_structured_payload(NBDDriverState* s, std::unique_ptr<uint8_t[]>* payload, Error** errp) {
    const uint32_t len = s->reply.length;
    // The pointer stays null here, which is why the parsers check the chunk's length before they
    // touch the payload.
    if (len == 0) {
        return 0;
    }
    if (!payload) {
        error_set_msg(errp, "Unexpected structured payload");
        return -EINVAL;
    }
    if (len > NBD_MAX_MALLOC_PAYLOAD) {
        error_set_msg(errp, "Payload too large");
        return -EINVAL;
    }
    auto buf = std::make_unique<uint8_t[]>(len);
    if (zio_channel_read_all(s->ioc, buf.get(), len, errp) < 0) {
        error_prefix(errp, "Failed to read %s: ", "structured payload");
        return -EIO;
    }
    *payload = std::move(buf);
    return 0;
}

/// Reads one chunk of the reply to `handle`: 0 (with the server's error in `request_ret`) or a failure.
int nbd_co_do_receive_one_chunk(NBDDriverState* s, uint64_t handle, bool only_structured, int* request_ret,
                                ZovaIovec* ziov, std::unique_ptr<uint8_t[]>* payload, Error** errp) {
    const size_t i = index_of(s, handle);
    // Drops what an earlier chunk left, so a chunk without a payload is not read with old bytes.
    if (payload) {
        payload->reset();
    }
    *request_ret = 0;
    const int ret = nbd_receive_replies(s, handle);
    if (ret < 0) {
        // The cause has already been noted in the connection state by nbd_receive_replies. The
        // -EIO that the caller reports next does not override a QUIT.
        error_set_msg(errp, "Connection closed");
        return -EIO;
    }
    // From here to the release in nbd_co_receive_one_chunk the header belongs to this request, so
    // it is read without the lock.
    assert(s->ioc && s->reply.handle == handle);

    if (s->reply.is_simple()) {
        // A simple reply is out of place after a structured chunk, and where the caller asked for
        // structured ones from the start.
        if (only_structured) {
            error_set_msg(errp, "Protocol error: simple reply when structured reply chunk was expected");
            return -EINVAL;
        }
        *request_ret = -nbd_err_to_errno(s->reply.error);
        // Data follows a simple reply only if the request was a read and succeeded.
        if (*request_ret < 0 || !ziov) {
            return 0;
        }
        return zio_channel_readv_all(s->ioc, ziov->iov, static_cast<size_t>(ziov->niov), errp) < 0 ? -EIO : 0;
    }

    // This chunk serves to end a reply, so it must carry the DONE flag and nothing else.
    if (s->reply.type == NBD_REPLY_TYPE_NONE) {
        if (!(s->reply.flags & NBD_REPLY_FLAG_DONE)) {
            error_set_msg(errp, "Protocol error: NBD_REPLY_TYPE_NONE chunk without NBD_REPLY_FLAG_DONE flag set");
            return -EINVAL;
        }
        if (s->reply.length) {
            error_set_msg(errp, "Protocol error: NBD_REPLY_TYPE_NONE chunk with nonzero length");
            return -EINVAL;
        }
        return 0;
    }
    if (s->reply.type == NBD_REPLY_TYPE_OFFSET_DATA) {
        if (!ziov) {
            error_set_msg(errp, "Unexpected NBD_REPLY_TYPE_OFFSET_DATA chunk");
            return -EINVAL;
        }
        return nbd_co_receive_offset_data_payload(s, s->requests[i].offset, ziov, errp);
    }
    std::unique_ptr<uint8_t[]> local_payload;
    // An error chunk can answer any command, so its payload is taken even if the caller passes no
    // place for one.
    std::unique_ptr<uint8_t[]>* target = nbd_reply_type_is_error(s->reply.type) ? &local_payload : payload;
    const int rc = nbd_co_receive_structured_payload(s, target, errp);
    if (rc < 0) {
        return rc;
    }
    if (nbd_reply_type_is_error(s->reply.type)) {
        return nbd_parse_error_payload(s->reply, local_payload.get(), request_ret, errp);
    }
    // The type is not judged here; the caller knows which chunks fit its command.
    return 0;
}

// Receives a chunk and then gives up the held header. The order matters: the payload has to be off
// the channel before another request may read on, or it would take payload bytes for a header.
int nbd_co_receive_one_chunk(NBDDriverState* s, uint64_t handle, bool only_structured, int* request_ret,
                             ZovaIovec* ziov, NBDReplyHeader* reply, std::unique_ptr<uint8_t[]>* payload,
                             Error** errp) {
    const int ret = nbd_co_do_receive_one_chunk(s, handle, only_structured, request_ret, ziov, payload, errp);
    if (ret < 0) {
        // Cleared so that the caller does not act on the type or flags of a chunk that failed.
        if (reply) {
            *reply = NBDReplyHeader{};
        }
        // A failure may leave part of the chunk unread, so the stream is out of step and cannot be
        // used further.
        nbd_channel_failed(s, ret);
    } else if (reply) {
        *reply = s->reply;
    }
    zova_co_mutex_lock(&s->receive_lock);
    // Lets the next reader in. After a failure the woken sleeper finds the broken channel, fails
    // as well and wakes the next one in its turn, so that all of them drain.
    s->reply.handle = 0;
    // Exactly one sleeper takes over reading.
    for (NBDClientRequest& request : s->requests) {
        if (request.coroutine && request.receiving) {
            request.receiving = false;
            aio_co_resume(request.coroutine);
            break;
        }
    }
    zova_co_mutex_unlock(&s->receive_lock);
    return ret;
}

// Progress through one reply. `ret` is a failure of the connection or protocol, `request_ret` an
// error that the server reported for the command; callers retry only on the first. `done` says
// that the chunk just handed out was the last.
struct NBDReplyIter {
    int ret = 0;
    LocalError err;
    int request_ret = 0;
    bool done = false;
    bool only_structured = false;
};

// Keeps the first failure, which is the cause; later ones tend to be its consequences and are
// dropped.
void nbd_iter_channel_error(NBDReplyIter* iter, int ret, LocalError* local_err) {
    assert(ret < 0);
    if (!iter->ret) {
        iter->ret = ret;
        iter->err = std::move(*local_err);
    }
    local_err->reset();
}

// The server's error does not end the reply: chunks that follow still have to be taken off the
// channel.
void nbd_iter_request_error(NBDReplyIter* iter, int ret) {
    assert(ret < 0);
    if (!iter->request_ret) {
        iter->request_ret = ret;
    }
}

/// True while there is a chunk for the caller; false once the reply is complete and the slot free.
bool nbd_reply_chunk_iter_receive(NBDDriverState* s, NBDReplyIter* iter, uint64_t handle, ZovaIovec* ziov,
                                  NBDReplyHeader* reply, std::unique_ptr<uint8_t[]>* payload) {
    // Frees the slot and lets one waiting request in. This runs when the iteration returns false,
    // so a caller must loop until then; leaving early would keep the slot taken for good.
    auto finish = [&] {
        LockGuard guard(s->state_lock);
        s->requests[index_of(s, handle)].coroutine = nullptr;
        s->in_flight--;
        zova_co_queue_wake_next(&s->slot_waiters, &s->state_lock);
        return false;
    };
    // The final chunk was handed out by the call before, so the slot could not be freed until now.
    if (iter->done) {
        return finish();
    }
    NBDReplyHeader local_reply;
    // The tests below need the header even if the caller does not.
    if (!reply) {
        reply = &local_reply;
    }
    int request_ret = 0;
    LocalError local_err;
    const int ret =
        nbd_co_receive_one_chunk(s, handle, iter->only_structured, &request_ret, ziov, reply, payload, local_err.out());
    if (ret < 0) {
        nbd_iter_channel_error(iter, ret, &local_err);
    } else if (request_ret < 0) {
        nbd_iter_request_error(iter, request_ret);
    }
    // A simple reply is complete in itself. A failure that the caller noted since the last call
    // ends the reply here too.
    if (reply->is_simple() || iter->ret < 0) {
        return finish();
    }
    // Once a structured chunk has come, the rest of the reply must be structured as well.
    iter->only_structured = true;
    if (reply->type == NBD_REPLY_TYPE_NONE) {
        return finish();
    }
    // This chunk has content for the caller, so it is handed out first and the next call ends the
    // reply.
    if (reply->flags & NBD_REPLY_FLAG_DONE) {
        iter->done = true;
    }
    return true;
}

// For commands that bring back no data. With neither a vector nor a payload place passed down, a
// chunk that carries anything but an error counts as a protocol failure.
int nbd_co_receive_return_code(NBDDriverState* s, uint64_t handle, int* request_ret, Error** errp) {
    NBDReplyIter iter;
    while (nbd_reply_chunk_iter_receive(s, &iter, handle, nullptr, nullptr, nullptr)) {
        // Chunks other than errors carry nothing of interest here.
    }
    iter.err.forward(errp);
    *request_ret = iter.request_ret;
    return iter.ret;
}

int nbd_co_receive_cmdread_reply(NBDDriverState* s, uint64_t handle, uint64_t offset, ZovaIovec* ziov, int* request_ret,
                                 Error** errp) {
    NBDReplyIter iter;
    // Once structured replies are negotiated, a simple reply to a read is a protocol error.
    iter.only_structured = s->info.structured_reply;
    NBDReplyHeader reply;
    std::unique_ptr<uint8_t[]> payload;
    while (nbd_reply_chunk_iter_receive(s, &iter, handle, ziov, &reply, &payload)) {
        if (reply.is_simple()) {
            // Nothing left: the data, if any, is in place.
            assert(false);
        }
        LocalError local_err;
        switch (reply.type) {
        case NBD_REPLY_TYPE_OFFSET_DATA:
            // Read straight into the caller's vector.
            break;
        case NBD_REPLY_TYPE_OFFSET_HOLE: {
            const int ret = nbd_parse_offset_hole_payload(s, reply, payload.get(), offset, ziov, local_err.out());
            if (ret < 0) {
                // The chunk was read in full, but what it says is wrong, so the connection is
                // given up like any other that broke the protocol.
                nbd_channel_failed(s, ret);
                nbd_iter_channel_error(&iter, ret, &local_err);
            }
            break;
        }
        default:
            // Error chunks need nothing here; their error is in `iter` already.
            if (!nbd_reply_type_is_error(reply.type)) {
                // Not the server's own error, so the channel is no longer trusted.
                nbd_channel_failed(s, -EINVAL);
                error_set_msg(local_err.out(), "Unexpected reply type: %d (%s) for CMD_READ", reply.type,
                              nbd_reply_type_name(reply.type));
                nbd_iter_channel_error(&iter, -EINVAL, &local_err);
            }
        }
        payload.reset();
    }
    iter.err.forward(errp);
    *request_ret = iter.request_ret;
    return iter.ret;
}

int nbd_co_receive_blockstatus_reply(NBDDriverState* s, uint64_t handle, uint64_t length, NBDExtentHost* extent,
                                     int* request_ret, Error** errp) {
    NBDReplyIter iter;
    // Block status can be answered only in structured form.
    iter.only_structured = true;
    NBDReplyHeader reply;
    std::unique_ptr<uint8_t[]> payload;
    bool received = false;
    while (nbd_reply_chunk_iter_receive(s, &iter, handle, nullptr, &reply, &payload)) {
        LocalError local_err;
        if (reply.type == NBD_REPLY_TYPE_BLOCK_STATUS) {
            // The request asks for one extent of one context, so a second chunk has no meaning.
            if (received) {
                nbd_channel_failed(s, -EINVAL);
                error_set_msg(local_err.out(), "Several BLOCK_STATUS chunks in reply");
                nbd_iter_channel_error(&iter, -EINVAL, &local_err);
            }
            received = true;
            const int ret = nbd_parse_blockstatus_payload(s, reply, payload.get(), length, extent, local_err.out());
            if (ret < 0) {
                nbd_channel_failed(s, ret);
                nbd_iter_channel_error(&iter, ret, &local_err);
            }
        } else if (!nbd_reply_type_is_error(reply.type)) {
            nbd_channel_failed(s, -EINVAL);
            error_set_msg(local_err.out(), "Unexpected reply type: %d (%s) for CMD_BLOCK_STATUS", reply.type,
                          nbd_reply_type_name(reply.type));
            nbd_iter_channel_error(&iter, -EINVAL, &local_err);
        }
        payload.reset();
    }
    // A reply may end properly and still hold no extent. It is reported as -EIO, but the channel
    // is not failed, so the state stays CONNECTED and the request is not sent again. If the
    // connection was lost, that earlier failure is the one kept.
    if (!extent->length && !iter.request_ret) {
        LocalError local_err;
        error_set_msg(local_err.out(), "Server did not reply with any status extents");
        nbd_iter_channel_error(&iter, -EIO, &local_err);
    }
    iter.err.forward(errp);
    *request_ret = iter.request_ret;
    return iter.ret;
}

// The message goes to the trace and is dropped here; callers up the stack see just the error code.
void trace_request_failure(const NBDRequestHeader& request, int ret, LocalError* err) {
    if (*err) {
        trace_nbd_co_request_fail(request.from, request.len, request.handle, request.flags, request.type,
                                  nbd_cmd_name(request.type), ret, err->message());
        err->reset();
    }
}

/// Any command but READ and BLOCK_STATUS, sent again after a reconnection while the node waits for one.
int nbd_co_request(BlockNode* bs, NBDRequestHeader* request, ZovaIovec* write_ziov) {
    NBDDriverState* s = state_of(bs);
    assert(request->type != NBD_CMD_READ);
    // A vector goes with writes and only with them, and its size must equal the length in the
    // header, or the server would lose its place in the stream.
    if (write_ziov) {
        assert(request->type == NBD_CMD_WRITE && request->len == write_ziov->size);
    } else {
        assert(request->type != NBD_CMD_WRITE);
    }
    int ret = 0;
    int request_ret = 0;
    // In a do-while loop `continue` jumps to the condition, so a failed send is retried under the
    // same rule as a failed receive. With a delay of 10 seconds the request goes round until it
    // succeeds or the timer sets FAILING.
    do {
        ret = nbd_co_send_request(bs, request, write_ziov);
        if (ret < 0) {
            continue;
        }
        LocalError err;
        ret = nbd_co_receive_return_code(s, request->handle, &request_ret, err.out());
        trace_request_failure(*request, ret, &err);
    } while (ret < 0 && nbd_client_waits_for_reconnect(s));
    // An error from the server leaves `ret` at 0, so it is not retried but returned as the result.
    return ret ? ret : request_ret;
}

int nbd_client_co_preadv(NBDDriverState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    assert(bytes <= NBD_MAX_BUFFER_SIZE);
    if (!bytes) {
        return 0;
    }
    // The block layer rounds the size up to whole sectors; the tail beyond the export reads as zeros.
    const auto size = static_cast<int64_t>(s->info.size);
    int64_t slop = 0;
    if (offset + bytes > size) {
        // With an export of 1000 bytes, a read of 512 at 512 ends at 1024 and is 24 over: bytes
        // 488 to 511 of the vector are zeroed and 488 are asked of the server.
        const int64_t beyond = offset >= size ? bytes : offset + bytes - size;
        assert(beyond < BDRV_SECTOR_SIZE);
        zova_iovec_fill(ziov, static_cast<size_t>(bytes - beyond), 0, static_cast<size_t>(beyond));
        if (offset >= size) {
            return 0;
        }
        slop = beyond;
    }
    ZovaIovec sub;
    ZovaIovec* target = ziov;
    if (slop) {
        // The slice ends where the export does, so the bounds checks on reply chunks use the
        // shortened length as well.
        zova_iovec_init_slice(&sub, ziov, 0, static_cast<size_t>(bytes - slop));
        target = &sub;
    }
    NBDRequestHeader request{
        .from = static_cast<uint64_t>(offset), .len = static_cast<uint32_t>(bytes - slop), .type = NBD_CMD_READ};
    int ret = 0;
    int request_ret = 0;
    do {
        ret = nbd_co_send_request(bs, &request, nullptr);
        if (ret < 0) {
            continue;
        }
        LocalError err;
        // A retry reads the whole range into the same vector again, so what a broken reply left
        // there is overwritten.
        ret = nbd_co_receive_cmdread_reply(s, request.handle, request.from, target, &request_ret, err.out());
        trace_request_failure(request, ret, &err);
    } while (ret < 0 && nbd_client_waits_for_reconnect(s));
    return ret ? ret : request_ret;
}

// Sends the data with a single WRITE command. The flag for forced unit access arrives only if the
// handshake advertised it, hence the assertion.
int nbd_client_co_pwritev(NBDDriverState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    assert(!(s->info.flags & NBD_FLAG_READ_ONLY));
    assert(bytes <= NBD_MAX_BUFFER_SIZE);
    NBDRequestHeader request{
        .from = static_cast<uint64_t>(offset), .len = static_cast<uint32_t>(bytes), .type = NBD_CMD_WRITE};
    if (flags & BDRV_REQ_FORCE_UNIT_ACCESS) {
        assert(s->info.flags & NBD_FLAG_SEND_FUA);
        request.flags |= NBD_CMD_FLAG_FUA;
    }
    if (!bytes) {
        return 0;
    }
    return nbd_co_request(bs, &request, ziov);
}

int nbd_client_co_pwrite_zeroes(NBDDriverState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    assert(!(s->info.flags & NBD_FLAG_READ_ONLY));
    // The length must fit the 32-bit field of the request header.
    assert(bytes <= UINT32_MAX);
    NBDRequestHeader request{
        .from = static_cast<uint64_t>(offset), .len = static_cast<uint32_t>(bytes), .type = NBD_CMD_WRITE_ZEROES};
    // Nothing has been sent at this point; the code tells the caller that the server has no such
    // command.
    if (!(s->info.flags & NBD_FLAG_SEND_WRITE_ZEROES)) {
        return -ENOTSUP;
    }
    if (flags & BDRV_REQ_FORCE_UNIT_ACCESS) {
        assert(s->info.flags & NBD_FLAG_SEND_FUA);
        request.flags |= NBD_CMD_FLAG_FUA;
    }
    // The sense is reversed: the block layer says when unmapping is allowed, the protocol when it
    // is forbidden.
    if (!(flags & BDRV_REQ_UNMAP_OK)) {
        request.flags |= NBD_CMD_FLAG_NO_HOLE;
    }
    // Asks the server to fail at once rather than write the zeros slowly.
    if (flags & BDRV_REQ_NO_FALLBACK) {
        assert(s->info.flags & NBD_FLAG_SEND_FAST_ZERO);
        request.flags |= NBD_CMD_FLAG_FAST_ZERO;
    }
    if (!bytes) {
        return 0;
    }
    return nbd_co_request(bs, &request, nullptr);
}

int nbd_client_co_flush(NBDDriverState* s) {
    BlockNode* bs = s->bs;
    // A server that does not offer flush is not sent one, and the call succeeds.
    if (!(s->info.flags & NBD_FLAG_SEND_FLUSH)) {
        return 0;
    }
    NBDRequestHeader request{.type = NBD_CMD_FLUSH};
    return nbd_co_request(bs, &request, nullptr);
}

int nbd_client_co_pdiscard(NBDDriverState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    assert(!(s->info.flags & NBD_FLAG_READ_ONLY));
    assert(bytes <= UINT32_MAX);
    // A discard is a hint, so it may be dropped without an error when the server does not take it.
    if (!(s->info.flags & NBD_FLAG_SEND_TRIM) || !bytes) {
        return 0;
    }
    NBDRequestHeader request{
        .from = static_cast<uint64_t>(offset), .len = static_cast<uint32_t>(bytes), .type = NBD_CMD_TRIM};
    return nbd_co_request(bs, &request, nullptr);
}

int nbd_client_co_block_status(NBDDriverState* s, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                               BlockNode** file) {
    BlockNode* bs = s->bs;
    // Without a negotiated context nothing is known of the allocation, so the whole range is
    // reported as data at its own offset.
    if (!s->info.base_allocation) {
        *pnum = bytes;
        *map = offset;
        *file = bs;
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    }
    // The block layer rounds the size up to whole sectors; the tail reads as zeros.
    const auto size = static_cast<int64_t>(s->info.size);
    if (offset >= size) {
        *pnum = bytes;
        assert(bytes < BDRV_SECTOR_SIZE);
        return BDRV_BLOCK_ZERO;
    }
    // The alignment divides below, so 0 is replaced by 1.
    const uint32_t align = bs->bl.request_alignment ? bs->bl.request_alignment : 1;
    // Limited by the request, the end of the export and the largest aligned signed 32-bit length:
    // with an alignment of 512 that is 2147483136.
    int64_t len = std::min(std::min(bytes, size - offset), static_cast<int64_t>(INT32_MAX / align * align));
    if (s->info.min_block) {
        assert(len % s->info.min_block == 0);
    }
    NBDRequestHeader request{.from = static_cast<uint64_t>(offset),
                             .len = static_cast<uint32_t>(len),
                             .flags = NBD_CMD_FLAG_REQ_ONE,
                             .type = NBD_CMD_BLOCK_STATUS};
    NBDExtentHost extent;
    int ret = 0;
    int request_ret = 0;
    do {
        ret = nbd_co_send_request(bs, &request, nullptr);
        if (ret < 0) {
            continue;
        }
        LocalError err;
        // Reset for each try, because a length left from an earlier one would hide that the new
        // reply had no extent.
        extent = NBDExtentHost{};
        ret = nbd_co_receive_blockstatus_reply(s, request.handle, static_cast<uint64_t>(bytes), &extent, &request_ret,
                                               err.out());
        trace_request_failure(request, ret, &err);
    } while (ret < 0 && nbd_client_waits_for_reconnect(s));
    if (ret < 0 || request_ret < 0) {
        return ret ? ret : request_ret;
    }
    // Holds because a reply without an extent has been turned into an error by now.
    assert(extent.length);
    *pnum = extent.length;
    *map = offset;
    *file = bs;
    // No flags give data at a valid offset; hole and zero together give zeros and no data.
    return ((extent.flags & NBD_STATE_HOLE) ? 0 : BDRV_BLOCK_DATA) |
           ((extent.flags & NBD_STATE_ZERO) ? BDRV_BLOCK_ZERO : 0) | BDRV_BLOCK_OFFSET_VALID;
}

// Options, opening and closing.

constexpr ZovaOptDesc nbd_runtime_opt_descs[] = {
    {"host", ZOVA_OPT_STR, "TCP host to connect to"},
    {"port", ZOVA_OPT_STR, "TCP port to connect to"},
    {"path", ZOVA_OPT_STR, "Unix socket path to connect to"},
    {"export", ZOVA_OPT_STR, "Name of the NBD export to open"},
    {"tls-creds", ZOVA_OPT_STR, "ID of the TLS credentials to use"},
    {"tls-hostname", ZOVA_OPT_STR, "Override hostname for validating TLS x509 certificate"},
    {"x-dirty-bitmap", ZOVA_OPT_STR, "experimental: expose named dirty bitmap in place of block status"},
    {"reconnect-delay", ZOVA_OPT_NUMBER,
     "On an unexpected disconnect, the nbd client tries to connect again until succeeding or encountering a serious "
     "error.  During the first @reconnect-delay seconds, all requests are paused and will be rerun on a successful "
     "reconnect. After that time, any delayed requests and all future requests before a successful reconnect will "
     "immediately fail. Default 0"},
    {"open-timeout", ZOVA_OPT_NUMBER,
     "In seconds. If zero, the nbd driver tries the connection only once, and fails to open if the connection "
     "fails. If non-zero, the nbd driver will repeat connection attempts until successful or until @open-timeout "
     "seconds have elapsed. Default 0"},
};
// nbd_process_options takes these out of the dictionary. The `server.` keys are not among them and
// stay for nbd_config.
constinit ZovaOptsGroup nbd_runtime_opts{.name = "nbd", .desc = nbd_runtime_opt_descs};

// Options that decide which export is reached and how. The one ending in a dot stands for a group
// of keys, and the null ends the list.
constexpr const char* nbd_strong_runtime_opts[] = {"path",      "host",         "port",    "export",
                                                   "tls-creds", "tls-hostname", "server.", nullptr};

// A file name is itself turned into such options, so one given beside it could contradict it.
bool nbd_has_filename_options_conflict(ZDict* options, Error** errp) {
    for (const ZDictEntry& entry : *options) {
        if (entry.key == "host" || entry.key == "port" || entry.key == "path" || entry.key == "export" ||
            entry.key.starts_with("server.")) {
            error_set_msg(errp, "Option '%s' cannot be used with a file name", entry.key.c_str());
            return true;
        }
    }
    return false;
}

// Turns a URI into `server.*` and `export` options. A failure is just -EINVAL; nbd_parse_filename
// supplies the message.
int nbd_parse_uri(const char* filename, ZDict* options) {
    std::unique_ptr<UriRecord> uri = uri_parse_text(filename);
    if (!uri || !uri->scheme) {
        return -EINVAL;
    }
    bool is_unix = false;
    if (*uri->scheme == "nbd" || *uri->scheme == "nbd+tcp") {
        is_unix = false;
    } else if (*uri->scheme == "nbd+unix") {
        is_unix = true;
    } else {
        return -EINVAL;
    }
    std::string_view path = uri->path ? std::string_view(*uri->path) : std::string_view();
    // One slash separates the server from the export name and is dropped: "/disk" names "disk",
    // while "//disk" names "/disk".
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    if (!path.empty()) {
        zdict_put_string(options, "export", path);
    }
    const UriQueryList qp = uri->query ? uri_query_split(*uri->query) : UriQueryList{};
    // A Unix socket is given by a single `socket` parameter with a value; a host or port beside it
    // is refused.
    if (is_unix) {
        if (qp.size() != 1 || uri->server || uri->port || qp[0].name != "socket" || !qp[0].value) {
            return -EINVAL;
        }
        zdict_put_string(options, "server.type", "unix");
        zdict_put_string(options, "server.path", *qp[0].value);
        return 0;
    }
    if (!qp.empty() || !uri->server) {
        return -EINVAL;
    }
    std::string_view host = *uri->server;
    // A URI puts an IPv6 host in brackets, which the socket address does not want. The size is
    // tested first, since front() and back() need a character to return.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    zdict_put_string(options, "server.type", "inet");
    zdict_put_string(options, "server.host", host);
    // A port of 0 means that the URI had none.
    zdict_put_string(options, "server.port", std::to_string(uri->port ? uri->port : NBD_DEFAULT_PORT));
    return 0;
}

// Takes a URI, told by "://", or the older form: "nbd:" followed by host and port or by "unix:"
// and a path, with ":exportname=" and a name at the end if wanted.
void nbd_parse_filename(const char* filename, ZDict* options, Error** errp) {
    if (nbd_has_filename_options_conflict(options, errp)) {
        return;
    }
    if (strstr(filename, "://")) {
        if (nbd_parse_uri(filename, options) < 0) {
            error_set_msg(errp, "No valid URL specified");
        }
        return;
    }
    std::string file = filename;
    constexpr std::string_view marker = ":exportname=";
    // "nbd:unix:/tmp/s:exportname=disk" gives the export "disk" and leaves "nbd:unix:/tmp/s". The
    // rest after the marker is the name, colons included.
    if (const size_t pos = file.find(marker); pos != std::string::npos) {
        const std::string export_name = file.substr(pos + marker.size());
        if (export_name.empty()) {
            return;
        }
        zdict_put_string(options, "export", export_name);
        file.resize(pos);
    }
    // A view into `file`, so it is made after the export name has been cut off.
    std::string_view host_spec = file;
    if (!host_spec.starts_with("nbd:")) {
        error_set_msg(errp, "File name string for NBD must start with 'nbd:'");
        return;
    }
    host_spec.remove_prefix(4);
    if (host_spec.empty()) {
        return;
    }
    if (host_spec.starts_with("unix:")) {
        zdict_put_string(options, "server.type", "unix");
        zdict_put_string(options, "server.path", host_spec.substr(5));
        return;
    }
    InetSocketAddress addr;
    if (inet_parse(&addr, std::string(host_spec).c_str(), errp) < 0) {
        return;
    }
    zdict_put_string(options, "server.type", "inet");
    zdict_put_string(options, "server.host", addr.host);
    zdict_put_string(options, "server.port", addr.port);
}

// Rewrites `path`, `host` and `port` as `server.*` keys, so that nbd_config has one form to read.
// A port alone adds no key, and nbd_config then finds no address.
bool nbd_process_legacy_socket_options(ZDict* output_options, ZovaOpts* legacy_opts, Error** errp) {
    const char* path = zova_opt_value(legacy_opts, "path");
    const char* host = zova_opt_value(legacy_opts, "host");
    const char* port = zova_opt_value(legacy_opts, "port");
    if (!path && !host && !port) {
        return true;
    }
    for (const ZDictEntry& entry : *output_options) {
        if (entry.key.starts_with("server.")) {
            error_set_msg(errp, "Cannot use 'server' and path/host/port at the same time");
            return false;
        }
    }
    if (path && host) {
        error_set_msg(errp, "path and host may not be used at the same time");
        return false;
    }
    if (path) {
        if (port) {
            error_set_msg(errp, "port may not be used without host");
            return false;
        }
        zdict_put_string(output_options, "server.type", "unix");
        zdict_put_string(output_options, "server.path", path);
    } else if (host) {
        zdict_put_string(output_options, "server.type", "inet");
        zdict_put_string(output_options, "server.host", host);
        zdict_put_string(output_options, "server.port", port ? port : std::to_string(NBD_DEFAULT_PORT));
    }
    return true;
}

// Moves the `server.*` keys out of `options` and reads them as a socket address.
std::optional<SocketAddress> nbd_config(ZDict* options, Error** errp) {
    Ref<ZDict> addr = zdict_create();
    // The keys are gathered first because removing entries during the walk would disturb it.
    std::vector<std::string> keys;
    for (const ZDictEntry& entry : *options) {
        if (entry.key.starts_with("server.")) {
            keys.push_back(entry.key);
        }
    }
    for (const std::string& key : keys) {
        // Seven characters are the length of "server.", so "server.host" becomes "host".
        zdict_put_value(addr.get(), key.substr(7), zdict_remove(options, key));
    }
    if (zdict_size(addr.get()) == 0) {
        error_set_msg(errp, "NBD server address missing");
        return std::nullopt;
    }
    std::optional<SocketAddress> saddr = zapi_read<SocketAddress>(zdict_stringify_scalars(addr.get(), errp), errp);
    if (!saddr) {
        return std::nullopt;
    }
    if (socket_address_resolve_fd_name(&*saddr, errp) < 0) {
        return std::nullopt;
    }
    return saddr;
}

// The order counts: the driver's own options are taken out first, the older socket options are
// rewritten as `server.*` keys, and then nbd_config reads those. What a failure leaves behind is
// released by nbd_clear_bdrvstate.
int nbd_process_options(BlockNode* bs, ZDict* options, Error** errp) {
    NBDDriverState* s = state_of(bs);
    UniqueOpts opts(zova_opts_create(&nbd_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    if (!nbd_process_legacy_socket_options(options, opts.get(), errp)) {
        return -EINVAL;
    }
    std::optional<SocketAddress> saddr = nbd_config(options, errp);
    if (!saddr) {
        return -EINVAL;
    }
    s->saddr = std::move(*saddr);
    if (const char* export_name = zova_opt_value(opts.get(), "export")) {
        s->export_name = export_name;
        if (s->export_name->size() > NBD_MAX_STRING_SIZE) {
            error_set_msg(errp, "export name too long to send to server");
            return -EINVAL;
        }
    }
    if (const char* creds_id = zova_opt_value(opts.get(), "tls-creds")) {
        s->tls_creds_id = creds_id;
        s->tlscreds = zcrypto_tls_creds_find(creds_id, ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
        if (!s->tlscreds) {
            return -EINVAL;
        }
        // The name that the server's certificate is checked against: the option if given, else the
        // host connected to. A Unix socket has no host, so there it stays unset without the
        // option.
        if (const char* hostname = zova_opt_value(opts.get(), "tls-hostname")) {
            s->tls_hostname = hostname;
        } else if (s->saddr.type == SOCKET_ADDRESS_TYPE_INET) {
            s->tls_hostname = s->saddr.u.get<InetSocketAddress>().host;
        }
    }
    if (const char* bitmap = zova_opt_value(opts.get(), "x-dirty-bitmap")) {
        s->x_dirty_bitmap = bitmap;
        if (s->x_dirty_bitmap->size() > NBD_MAX_STRING_SIZE) {
            error_set_msg(errp, "x-dirty-bitmap query too long to send to server");
            return -EINVAL;
        }
    }
    s->reconnect_delay = static_cast<uint32_t>(zova_opt_number_value(opts.get(), "reconnect-delay", 0));
    s->open_timeout = static_cast<uint32_t>(zova_opt_number_value(opts.get(), "open-timeout", 0));
    return 0;
}

// Undoes what nbd_open has set up, both when opening fails halfway and on closing.
void nbd_clear_bdrvstate(BlockNode* bs) {
    NBDDriverState* s = state_of(bs);
    nbd_client_connection_release(s->conn);
    s->conn = nullptr;
    if (s->yank_registered) {
        yank_unregister_instance(nbd_yank_instance(bs));
    }
    // Both timers' callbacks use `conn`, so they must be gone by now.
    assert(!s->reconnect_delay_timer_set && !s->open_timer_set);
    if (s->tlscreds) {
        object_unref(s->tlscreds);
    }
}

// For callers outside a coroutine: polls until the attempt is over, which is why the references to
// locals may be captured.
int nbd_do_establish_connection(BlockNode* bs, bool blocking, Error** errp) {
    int ret = 0;
    bdrv_poll_co(bs, [&] { ret = nbd_co_do_establish_connection(bs, blocking, errp); });
    return ret;
}

int nbd_open(NBDDriverState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    // Comes first, so that a failure here has nothing to undo.
    if (!yank_register_instance(nbd_yank_instance(bs), errp)) {
        return -EEXIST;
    }
    s->yank_registered = true;
    int ret = nbd_process_options(bs, options, errp);
    if (ret < 0) {
        nbd_clear_bdrvstate(bs);
        return ret;
    }
    s->conn = nbd_client_connection_new(s->saddr, true, s->export_name ? s->export_name->c_str() : nullptr,
                                        s->x_dirty_bitmap ? s->x_dirty_bitmap->c_str() : nullptr, s->tlscreds,
                                        s->tls_hostname ? s->tls_hostname->c_str() : nullptr);
    // Retrying is turned on before the first attempt only with a timeout, and the timer is what
    // ends it. Without one, a single failed try fails the open.
    if (s->open_timeout) {
        nbd_client_connection_set_retry(s->conn);
        open_timer_init(s, static_cast<uint64_t>(zova_clock_now_ns(ZovaClockType::Realtime)) +
                               uint64_t{s->open_timeout} * 1000000000);
    }
    s->state = NBD_CONN_WAITING;
    ret = nbd_do_establish_connection(bs, true, errp);
    // Removed on success and failure alike, since nbd_clear_bdrvstate asserts that no timer is
    // left.
    open_timer_del(s);
    if (ret < 0) {
        nbd_clear_bdrvstate(bs);
        return ret;
    }
    // Once the node is open, lost connections are to be retried whatever the open timeout was.
    nbd_client_connection_set_retry(s->conn);
    return 0;
}

// Needs all requests to have drained, since it releases the channel they would use.
void nbd_teardown_connection(BlockNode* bs) {
    NBDDriverState* s = state_of(bs);
    assert(!s->in_flight);
    if (s->ioc) {
        zio_channel_shutdown(s->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        yank_unregister_function(nbd_yank_instance(bs), {nbd_yank_connection, bs});
        object_unref(std::exchange(s->ioc, nullptr));
    }
    LockGuard guard(s->state_lock);
    s->state = NBD_CONN_QUIT;
}

// The teardown goes first: it unregisters the yank function, and only then may nbd_clear_bdrvstate
// unregister the instance that the function belongs to.
void nbd_close(NBDDriverState* s) {
    BlockNode* bs = s->bs;
    if (s->ioc) {
        nbd_send_request(s->ioc, NBDRequestHeader{.type = NBD_CMD_DISC});
    }
    nbd_teardown_connection(bs);
    nbd_clear_bdrvstate(bs);
}

void nbd_refresh_limits(NBDDriverState* s, Error**) {
    BlockNode* bs = s->bs;
    uint32_t min = s->info.min_block;
    // A maximum of 0 means that the server named none, and the protocol's buffer limit alone
    // applies.
    const uint32_t max = std::min<uint32_t>(NBD_MAX_BUFFER_SIZE, s->info.max_block ? s->info.max_block : UINT32_MAX);
    if (!min) {
        // A size that is no multiple of 512, or block status, needs byte granularity.
        min = (s->info.size % BDRV_SECTOR_SIZE || s->info.base_allocation) ? 1 : BDRV_SECTOR_SIZE;
    }
    bs->bl.request_alignment = min;
    // Rounded down to a multiple of the alignment: 2147483136 for 512, and INT32_MAX itself for 1.
    bs->bl.max_pdiscard = INT32_MAX / min * min;
    bs->bl.max_pwrite_zeroes = max;
    bs->bl.max_transfer = max;
    // The server's preference can raise the value but not lower it.
    if (s->info.pref_block && s->info.pref_block > bs->bl.preferred_transfer) {
        bs->bl.preferred_transfer = s->info.pref_block;
    }
}

// Builds a URI that would open the same export, or leaves the name empty if there is none.
void nbd_refresh_filename(NBDDriverState* s) {
    BlockNode* bs = s->bs;
    std::string name;
    const std::string export_name = s->export_name.value_or("");
    if (s->saddr.type == SOCKET_ADDRESS_TYPE_UNIX) {
        const std::string& path = s->saddr.u.get<UnixSocketAddress>().path;
        name = export_name.empty() ? string_printf("nbd+unix://?socket=%s", path.c_str())
                                   : string_printf("nbd+unix:///%s?socket=%s", export_name.c_str(), path.c_str());
    } else if (s->saddr.type == SOCKET_ADDRESS_TYPE_INET) {
        const InetSocketAddress& inet = s->saddr.u.get<InetSocketAddress>();
        // A port range or a choice of IP version has no place in the URI, so such an address gets
        // no name.
        if (!inet.to && !inet.ipv4 && !inet.ipv6) {
            name = export_name.empty()
                       ? string_printf("nbd://%s:%s", inet.host.c_str(), inet.port.c_str())
                       : string_printf("nbd://%s:%s/%s", inet.host.c_str(), inet.port.c_str(), export_name.c_str());
        }
    }
    // A name that was cut short would point somewhere else, so one that is too long is left out.
    bs->exact_filename = name.size() <= BDRV_FILENAME_MAX ? name : std::string();
}

// An export has no directory that relative file names could start from, so this fails for every
// node.
std::string nbd_dirname(BlockNode*, Error** errp) {
    error_set_msg(errp, "Cannot generate a base directory for NBD nodes");
    return {};
}

// What waits for a connection fails at once, as when the delay for a reconnection runs out.
void nbd_cancel_in_flight(NBDDriverState* s) { nbd_reconnect_delay_expired(s); }

// The timers run in the old context and cannot be moved, so none may be set when the channel
// leaves it.
void nbd_detach_aio_context(NBDDriverState* s) {
    assert(!s->open_timer_set && !s->reconnect_delay_timer_set);
    if (s->ioc) {
        zio_channel_detach_aio_context(s->ioc);
    }
}

void nbd_attach_aio_context(NBDDriverState* s, AioContext* ctx) {
    assert(!s->open_timer_set && !s->reconnect_delay_timer_set);
    if (s->ioc) {
        zio_channel_attach_aio_context(s->ioc, ctx);
    }
}

// Nothing is prepared; this just refuses write access to an export that the server offers
// read-only.
int nbd_reopen_prepare(BlockReopenState* state, BlockReopenQueue*, Error** errp) {
    NBDDriverState* s = state_of(state->bs);
    if ((state->flags & BDRV_O_RDWR) && (s->info.flags & NBD_FLAG_READ_ONLY)) {
        error_set_msg(errp, "Can't reopen read-only NBD mount as read/write");
        return -EACCES;
    }
    return 0;
}

// Nothing is resized. For an export of 1000 bytes, 512 succeeds if `exact` is false; 1024 gives
// -ENOTSUP with `exact` and -EINVAL without.
int nbd_co_truncate(NBDDriverState* s, int64_t offset, bool exact, PreallocMode, BdrvReqFlags, Error** errp) {
    if (offset != static_cast<int64_t>(s->info.size) && exact) {
        error_set_msg(errp, "Cannot resize NBD nodes");
        return -ENOTSUP;
    }
    if (offset > static_cast<int64_t>(s->info.size)) {
        error_set_msg(errp, "Cannot grow NBD nodes");
        return -EINVAL;
    }
    return 0;
}

// The cast keeps the value, because a size above INT64_MAX is refused at the handshake.
int64_t nbd_getlength(NBDDriverState* s) { return static_cast<int64_t>(s->info.size); }

/// The three records differ only in their protocol name.
constexpr BlockDriver nbd_driver(const char* protocol) {
    // Functions wrapped in `hook` take the driver state as their first argument; the bare ones
    // have the block layer's own signature.
    return {
        .format_name = "nbd",
        .state_new = driver_state_new<NBDDriverState>,
        .state_delete = driver_state_delete<NBDDriverState>,
        .protocol_name = protocol,
        .create_opts = &bdrv_create_opts_simple,
        .strong_runtime_opts = nbd_strong_runtime_opts,
        .bdrv_parse_filename = nbd_parse_filename,
        .bdrv_reopen_prepare = nbd_reopen_prepare,
        .bdrv_file_open = hook<nbd_open>,
        .bdrv_close = hook<nbd_close>,
        .bdrv_co_create_opts = bdrv_co_create_opts_simple,
        .bdrv_refresh_filename = hook<nbd_refresh_filename>,
        .bdrv_dirname = nbd_dirname,
        .bdrv_cancel_in_flight = hook<nbd_cancel_in_flight>,
        .bdrv_refresh_limits = hook<nbd_refresh_limits>,
        .bdrv_detach_aio_context = hook<nbd_detach_aio_context>,
        .bdrv_attach_aio_context = hook<nbd_attach_aio_context>,
        .bdrv_co_preadv = hook<nbd_client_co_preadv>,
        .bdrv_co_pwritev = hook<nbd_client_co_pwritev>,
        .bdrv_co_pwrite_zeroes = hook<nbd_client_co_pwrite_zeroes>,
        .bdrv_co_pdiscard = hook<nbd_client_co_pdiscard>,
        .bdrv_co_block_status = hook<nbd_client_co_block_status>,
        .bdrv_co_flush_to_os = hook<nbd_client_co_flush>,
        .bdrv_co_truncate = hook<nbd_co_truncate>,
        .bdrv_getlength = hook<nbd_getlength>,
    };
}

}  // namespace

// A const object at namespace scope is local to its source file by default; declaring it extern
// first makes it visible to the rest of the program.
extern const BlockDriver bdrv_nbd;
extern const BlockDriver bdrv_nbd_tcp;
extern const BlockDriver bdrv_nbd_unix;
const BlockDriver bdrv_nbd = nbd_driver("nbd");
const BlockDriver bdrv_nbd_tcp = nbd_driver("nbd+tcp");
const BlockDriver bdrv_nbd_unix = nbd_driver("nbd+unix");

}  // namespace zova
