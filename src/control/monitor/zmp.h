// The machine protocol's server: a monitor that reads JSON requests, answers each with one line of JSON and sends
// events once the client has negotiated. In-band requests run one at a time in the main loop; out-of-band ones run
// at once in the thread that reads them.

#pragma once

#include <deque>
#include <memory>
#include <span>

#include "base/util/error.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/command.h"
#include "base/zobject/json_streamer.h"
#include "control/monitor/monitor.h"
#include "schema/control_fwd.h"
#include "schema/events.h"

namespace zova {

/// Every command, once negotiation is over; and the one command of negotiation.
extern constinit NeverDestroyed<ZmpCommandList> zmp_commands;
extern constinit NeverDestroyed<ZmpCommandList> zmp_cap_negotiation_commands;

struct ZmpRequest {
    /// Exactly one of the two is set.
    Ref<ZObject> req;
    LocalError err;
    /// Queuing it suspended the monitor, so taking it must resume it.
    bool suspended = false;
    /// The connection that sent it; a later one must not see its response.
    uint64_t connection = 0;
};

struct MonitorZmp : Monitor {
    MonitorZmp();
    ~MonitorZmp() override;
    void take_input(std::span<const uint8_t> bytes) override;
    void connection_event(MonitorChrEvent event) override;

    std::unique_ptr<JsonMessageParser> parser;
    bool pretty = false;
    /// The negotiation list until the client has negotiated.
    std::atomic<const ZmpCommandList*> commands{&*zmp_cap_negotiation_commands};
    bool caps_offered[ZMP_CAPABILITY__MAX] = {};
    std::atomic<bool> caps_enabled[ZMP_CAPABILITY__MAX] = {};
    /// Guards `zmp_requests`.
    ZovaMutex queue_lock;
    std::deque<ZmpRequest> zmp_requests;
    /// Counts the connections that have closed.
    std::atomic<uint64_t> connection{0};
};

/// At most this many in-band requests wait; a monitor with out-of-band execution stops reading when they do.
inline constexpr size_t ZMP_REQ_QUEUE_LEN_MAX = 8;

/// Creates a protocol monitor on a device without listing it yet.
MonitorZmp* monitor_zmp_new(std::unique_ptr<MonitorIo> io, bool pretty, bool use_io_thread);
/// Creates and lists a protocol monitor on a device. `use_io_thread` says that the device can be served outside
/// the main loop, which is what out-of-band execution needs.
MonitorZmp* monitor_zmp_create_on(std::unique_ptr<MonitorIo> io, bool pretty, bool use_io_thread);

/// Feeds the bytes to the monitor's JSON streamer, whatever the monitor's state; the device's read handler is
/// monitor_read_input(), which takes no more than the monitor takes.
void monitor_zmp_feed_input(MonitorZmp* mon, std::span<const uint8_t> bytes);
/// What a connection's opening and closing do to the protocol's state; the device's event handler is
/// monitor_connection_event().
void monitor_zmp_chr_event(MonitorZmp* mon, MonitorChrEvent event);

/// Writes one message as a line of JSON.
void zmp_send_response(MonitorZmp* mon, const ZDict* msg);

/// The dispatcher coroutine that runs the in-band requests of every protocol monitor.
void monitor_zmp_dispatcher_start();
/// Ends the dispatcher; the main loop is served meanwhile.
void monitor_zmp_dispatcher_shutdown();

/// Where every event goes: to the negotiated protocol monitors, at a limited rate for some kinds.
void monitor_zapi_event_queue(ZapiEvent event, ZDict* dict);

/// The current monitor as a protocol monitor, or null.
MonitorZmp* monitor_cur_zmp();

}  // namespace zova
