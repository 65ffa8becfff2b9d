// The machine protocol's server: greeting, negotiation, the request queue and the dispatcher coroutine.

#include "control/monitor/zmp.h"

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/main_loop.h"
#include "base/hmp/monitor_fds.h"
#include "base/trace/trace.h"
#include "base/zapi/redact.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"
#include "machine/runstate/runstate.h"
#include "schema/control.h"

namespace zova {

constinit NeverDestroyed<ZmpCommandList> zmp_commands;
constinit NeverDestroyed<ZmpCommandList> zmp_cap_negotiation_commands;

namespace {

ZOVA_TRACE_EVENT(handle_zmp_command, "mon %p req: %s");
ZOVA_TRACE_EVENT(monitor_zmp_cmd_out_of_band, "%s");
ZOVA_TRACE_EVENT(monitor_zmp_in_band_enqueue, "%p mon %p len %u");
ZOVA_TRACE_EVENT(monitor_zmp_in_band_dequeue, "%p len %u");
ZOVA_TRACE_EVENT(monitor_zmp_cmd_in_band, "%s");
ZOVA_TRACE_EVENT(monitor_zmp_err_in_band, "%s");
ZOVA_TRACE_EVENT(monitor_zmp_respond, "mon %p resp: %s");

constexpr int OOB = int(ZMP_CAPABILITY_OOB);

constinit ZovaCoroutine* zmp_dispatcher_co = nullptr;
/// True while the dispatcher is scheduled or running; whoever flips it from false wakes it.
constinit std::atomic<bool> zmp_dispatcher_co_busy{false};
constinit std::atomic<bool> zmp_dispatcher_co_shutdown{false};
/// Set by the dispatcher as it ends, having taken the wake-up flag for good.
constinit std::atomic<bool> zmp_dispatcher_co_ended{false};
/// While the dispatcher runs a request, which is on the main thread.
constinit bool zmp_dispatcher_running_request = false;
/// Set when the process ends while the dispatcher is inside a request that waits for something that may never come.
/// The monitors go away without it, and should the request still finish it touches none of them.
constinit bool zmp_dispatcher_abandoned = false;

bool oob_enabled(const MonitorZmp* mon) { return mon->caps_enabled[OOB].load(); }

std::string request_id_text(const ZObject* req) {
    const ZDict* dict = zobject_to<ZDict>(req);
    const ZObject* id = dict ? zdict_lookup(dict, "id") : nullptr;
    return id ? zobject_to_json_string(id) : std::string();
}

void monitor_zmp_run_request(MonitorZmp* mon, ZObject* req, uint64_t connection) {
    const ZmpCommandList* commands = mon->commands.load();
    Ref<ZDict> rsp = zmp_dispatch(commands, req, oob_enabled(mon), mon);
    if (!rsp || zmp_dispatcher_abandoned) {
        return;
    }
    if (commands == &*zmp_cap_negotiation_commands) {
        ZDict* error = zdict_get_dict(rsp.get(), "error");
        if (const char* error_class = error ? zdict_get_string_opt(error, "class") : nullptr;
            error_class && std::string_view(error_class) == "CommandNotFound") {
            zdict_remove(error, "desc");
            zdict_put_string(error, "desc", "Expecting capabilities negotiation with 'zmp_capabilities'");
        }
    }
    // The client that asked has gone, and the one now connected must not take this for its own.
    if (mon->connection.load() == connection) {
        zmp_send_response(mon, rsp.get());
    }
}

void handle_zmp_command(MonitorZmp* mon, Ref<ZObject> req, LocalError err) {
    if (trace_handle_zmp_command_enabled() && req) {
        trace_handle_zmp_command(static_cast<void*>(mon), zobject_to_json_string(zmp_redact_request(req.get()).get()));
    }
    if (const ZDict* dict = zobject_to<ZDict>(req.get()); dict && zmp_request_is_oob(dict)) {
        trace_monitor_zmp_cmd_out_of_band(request_id_text(dict));
        monitor_zmp_run_request(mon, req.get(), mon->connection.load());
        return;
    }

    ZmpRequest request{.req = std::move(req), .err = std::move(err), .connection = mon->connection.load()};
    {
        LockGuard guard(mon->queue_lock);
        // One byte can complete two values ("1]"), so the queue may briefly hold one more than its limit.
        if (!oob_enabled(mon) || mon->zmp_requests.size() >= ZMP_REQ_QUEUE_LEN_MAX - 1) {
            request.suspended = monitor_suspend(mon) == 0;
        }
        trace_monitor_zmp_in_band_enqueue(static_cast<void*>(&request), static_cast<void*>(mon),
                                          unsigned(mon->zmp_requests.size()));
        mon->zmp_requests.push_back(std::move(request));
    }
    if (!zmp_dispatcher_co_busy.exchange(true)) {
        aio_co_resume(zmp_dispatcher_co);
    }
}

JsonMessageParser::Emit parser_callback(MonitorZmp* mon) {
    return [mon](Ref<ZObject> value, LocalError err) { handle_zmp_command(mon, std::move(value), std::move(err)); };
}

/// Under the queue lock: drops every waiting request and undoes the suspensions that they caused.
void monitor_zmp_drop_requests_locked(MonitorZmp* mon) {
    for (const ZmpRequest& request : mon->zmp_requests) {
        if (request.suspended) {
            monitor_resume(mon);
        }
    }
    mon->zmp_requests.clear();
}

Ref<ZDict> greeting(MonitorZmp* mon) {
    Ref<ZObject> version;
    zmp_marshal_query_version(zdict_create().get(), &version, &error_abort);
    Ref<ZList> caps = zlist_create();
    for (int cap = 0; cap < ZMP_CAPABILITY__MAX; ++cap) {
        if (mon->caps_offered[cap]) {
            zlist_append_string(caps.get(), zapi_enum_name(ZmpCapability(cap)));
        }
    }
    return zdict_from_jsonf_nofail("{'ZMP': {'version': %p, 'capabilities': %p}}",
                                   static_cast<void*>(version.release()),
                                   static_cast<void*>(static_cast<ZObject*>(caps.release())));
}

/// Takes the next request of the first monitor, in list order, that has one, and moves that monitor to the end.
bool take_next_request(MonitorZmp** served, ZmpRequest* request, bool* resume_now) {
    return monitor_list_take_first([&](Monitor* candidate) {
        if (!candidate->is_zmp) {
            return false;
        }
        auto* mon = static_cast<MonitorZmp*>(candidate);
        LockGuard guard(mon->queue_lock);
        if (mon->zmp_requests.empty()) {
            return false;
        }
        *request = std::move(mon->zmp_requests.front());
        mon->zmp_requests.pop_front();
        trace_monitor_zmp_in_band_dequeue(static_cast<void*>(request), unsigned(mon->zmp_requests.size()));
        // A suspension for a full queue ends as soon as there is room; one that serialises the requests of a
        // monitor without out-of-band execution ends when this request has been answered.
        *resume_now = request->suspended && oob_enabled(mon);
        if (*resume_now) {
            request->suspended = false;
        }
        *served = mon;
        return true;
    });
}

void monitor_zmp_dispatcher_co() {
    for (;;) {
        [[maybe_unused]] const bool was_busy = zmp_dispatcher_co_busy.exchange(false);
        assert(was_busy);

        MonitorZmp* mon = nullptr;
        ZmpRequest request;
        bool resume_now = false;
        for (;;) {
            if (zmp_dispatcher_co_shutdown.load()) {
                // A request can still come from a monitor's thread after the shutdown, and whoever queues it wakes
                // the dispatcher if it finds the flag clear: the dispatcher keeps the flag set as it ends, so that
                // nobody wakes a coroutine that has gone, and first takes a wake-up that is on its way.
                if (zmp_dispatcher_co_busy.exchange(true)) {
                    zova_coroutine_yield();
                }
                zmp_dispatcher_co_ended = true;
                return;
            }
            if (take_next_request(&mon, &request, &resume_now)) {
                break;
            }
            zova_coroutine_yield();
            // Whoever woke the dispatcher set busy first.
            zmp_dispatcher_co_busy.exchange(false);
        }
        if (resume_now) {
            monitor_resume(mon);
        }
        if (zmp_dispatcher_co_busy.exchange(true)) {
            // Someone scheduled us meanwhile: take that wake-up now.
            zova_coroutine_yield();
        }

        // Into the main context, on the main loop thread: a thread that waits on the main context with the big lock
        // held would otherwise take the request into its wait, where a command that waits for that thread (a
        // migrate that cleans up after the migration thread, a stop) never ends.
        aio_co_move_self_to_main_loop_thread();
        if (request.req) {
            trace_monitor_zmp_cmd_in_band(request_id_text(request.req.get()));
            zmp_dispatcher_running_request = true;
            monitor_zmp_run_request(mon, request.req.get(), request.connection);
            if (zmp_dispatcher_abandoned) {
                return;
            }
            zmp_dispatcher_running_request = false;
        } else {
            trace_monitor_zmp_err_in_band(request.err.message());
            const Ref<ZDict> rsp = zmp_error_response_new(request.err.get());
            if (mon->connection.load() == request.connection) {
                zmp_send_response(mon, rsp.get());
            }
        }
        if (request.suspended) {
            monitor_resume(mon);
        }
        request = {};
        aio_co_move_self(iohandler_get_aio_context());
    }
}

}  // namespace

MonitorZmp::MonitorZmp() : parser(std::make_unique<JsonMessageParser>(parser_callback(this))) {}

void MonitorZmp::take_input(std::span<const uint8_t> bytes) { monitor_zmp_feed_input(this, bytes); }

void MonitorZmp::connection_event(MonitorChrEvent event) { monitor_zmp_chr_event(this, event); }

MonitorZmp::~MonitorZmp() {
    monitor_anchor_detach(anchor.get());
    LockGuard guard(queue_lock);
    zmp_requests.clear();
}

MonitorZmp* monitor_cur_zmp() {
    Monitor* mon = monitor_cur();
    return mon && mon->is_zmp ? static_cast<MonitorZmp*>(mon) : nullptr;
}

MonitorZmp* monitor_zmp_new(std::unique_ptr<MonitorIo> io, bool pretty, bool use_io_thread) {
    auto* mon = new MonitorZmp;
    mon->front_end = std::move(io);
    monitor_record_init(mon, true, false, use_io_thread);
    mon->pretty = pretty;
    return mon;
}

MonitorZmp* monitor_zmp_create_on(std::unique_ptr<MonitorIo> io, bool pretty, bool use_io_thread) {
    MonitorZmp* mon = monitor_zmp_new(std::move(io), pretty, use_io_thread);
    monitor_list_add(mon);
    return mon;
}

void monitor_zmp_feed_input(MonitorZmp* mon, std::span<const uint8_t> bytes) {
    mon->parser->feed({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

void monitor_zmp_chr_event(MonitorZmp* mon, MonitorChrEvent event) {
    switch (event) {
    case MonitorChrEvent::Opened: {
        mon->commands = &*zmp_cap_negotiation_commands;
        mon->caps_enabled[OOB] = false;
        mon->caps_offered[OOB] = mon->use_io_thread;
        const Ref<ZDict> hello = greeting(mon);
        zmp_send_response(mon, hello.get());
        monitor_connection_opened();
        break;
    }
    case MonitorChrEvent::Closed: {
        LockGuard guard(mon->queue_lock);
        monitor_zmp_drop_requests_locked(mon);
    }
        // Whatever is still to come belongs to the client that left.
        monitor_drop_held_input(mon);
        mon->connection.fetch_add(1);
        mon->commands = &*zmp_cap_negotiation_commands;
        mon->caps_enabled[OOB] = false;
        mon->discard_out = true;
        mon->parser = std::make_unique<JsonMessageParser>(parser_callback(mon));
        monitor_connection_closed();
        break;
    case MonitorChrEvent::MuxIn:
    case MonitorChrEvent::MuxOut:
    case MonitorChrEvent::Break: break;
    }
}

void zmp_send_response(MonitorZmp* mon, const ZDict* msg) {
    std::string text = zobject_to_json_string_ex(msg, mon->pretty);
    trace_monitor_zmp_respond(static_cast<void*>(mon), text);
    text += '\n';
    monitor_write_text(mon, text);
}

void monitor_zmp_dispatcher_start() {
    // One dispatcher serves every monitor: setting the core up again keeps the one that runs, since a second
    // would share its wake-up flag.
    if (zmp_dispatcher_co) {
        return;
    }
    zmp_dispatcher_co_shutdown = false;
    zmp_dispatcher_co_ended = false;
    zmp_dispatcher_co = zova_coroutine_new(monitor_zmp_dispatcher_co);
    zmp_dispatcher_co_busy = true;
    aio_co_schedule(iohandler_get_aio_context(), zmp_dispatcher_co);
}

void monitor_zmp_dispatcher_shutdown() {
    if (!zmp_dispatcher_co) {
        return;
    }
    zmp_dispatcher_co_shutdown = true;
    // The process can end from a wait nested in the request that the dispatcher runs (on a termination signal):
    // that request is below the caller, and will never finish. Nor need a request that has yielded (a coroutine
    // command that waits for a peer) finish before a termination signal ends the process.
    if (zmp_dispatcher_running_request && (aio_wait_nested_on_main_thread() || zova_termination_requested())) {
        zmp_dispatcher_abandoned = true;
        zmp_dispatcher_co = nullptr;
        return;
    }
    if (!zmp_dispatcher_co_busy.exchange(true)) {
        aio_co_resume(zmp_dispatcher_co);
    }
    while (!zmp_dispatcher_co_ended.load()) {
        // A request that the clean-up waits for (after a quit, a screendump to a pipe that is read slowly) is
        // given up once a termination signal comes meanwhile.
        if (zmp_dispatcher_running_request && zova_termination_requested()) {
            zmp_dispatcher_abandoned = true;
            break;
        }
        if (!aio_poll(iohandler_get_aio_context(), false)) {
            main_loop_wait(false);
        }
    }
    zmp_dispatcher_co = nullptr;
}

}  // namespace zova
