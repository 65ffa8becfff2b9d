// Both monitors through a stand-in device: the protocol's negotiation, queue and events, and the human monitor's
// interpreter, evaluator and line editor.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/async/aio_context.h"
#include "base/hmp/monitor_fds.h"
#include "base/trace/control.h"
#include "base/zapi/event.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"
#include "base/zobject/zlit.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/type.h"
#include "control/monitor/hmp_monitor.h"
#include "control/monitor/stats.h"
#include "control/monitor/zmp.h"
#include "host/chardev/char_fe.h"
#include "machine/device/interfaces.h"
#include "schema/control.h"
#include "schema/misc.h"
#include "schema/vnc.h"
#include "schema/zdev.h"
#include "schema/zom.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/control/monitor/fake_io.h"
#include "tests/unit/support/freed_memory.h"
#include "tests/unit/support/guest_ram.h"
#include "tests/unit/support/machine_phase.h"

namespace zova {
namespace {

// Drives the monitors from the device side: a case writes bytes into a monitor through a
// FakeMonitorIo, lets the main loop run, and reads what the monitor wrote back from that device's
// `sent`. Requests of the protocol monitor are answered once the loop has turned, so cases go
// through exchange() or run_until(), while a case that calls take_messages() directly checks what
// goes out at once. The monitor owns its device and the case keeps a bare pointer to it. Command
// tables, the dispatcher, trace events and event windows belong to the process, so a case that
// changes them has to put them back or use names of its own.
class Monitors : public MainLoopTest {
protected:
    Monitors() {
        // The tables are shared by the process while the fixture is built anew for each case,
        // hence the static flag: std::exchange returns the old value, so the first fixture alone
        // does the set-up.
        static bool set_up = false;
        if (!std::exchange(set_up, true)) {
            monitor_setup_command_tables();
        }
    }
    // A client left connected counts for the rest of the process, whose idle descriptor sets stay open while anyone
    // is connected: those that the case connected and left hang up, the newest first.
    ~Monitors() override {
        // Stops as soon as the count is back to what it was when the fixture was built, so a case
        // that has already closed its monitors, or clients from before the case, are not hung up
        // here.
        for (auto mon = connected_.rbegin(); mon != connected_.rend() && monitor_connection_count_get() > connections_;
             ++mon) {
            monitor_zmp_chr_event(*mon, MonitorChrEvent::Closed);
        }
    }

    /// The messages sent since the last call, parsed.
    std::vector<Ref<ZDict>> take_messages(FakeMonitorIo* io) {
        std::vector<Ref<ZDict>> messages;
        size_t start = 0;
        for (size_t end; (end = io->sent.find("\r\n", start)) != std::string::npos; start = end + 2) {
            Ref<ZObject> value = zobject_parse_json(io->sent.substr(start, end - start), &error_abort);
            messages.push_back(zobject_to<ZDict>(value));
        }
        io->sent.erase(0, start);
        return messages;
    }

    void send(MonitorZmp* mon, std::string_view text) {
        monitor_zmp_feed_input(mon, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }

    /// Sends and waits until `count` messages have come back.
    std::vector<Ref<ZDict>> exchange(MonitorZmp* mon, FakeMonitorIo* io, std::string_view text, size_t count = 1) {
        // The count is a lower bound: a turn of the loop that brings more messages returns them
        // too. After connect() the greeting is still unread, so a caller that has not taken it
        // passes 2 and finds the greeting first and its reply second.
        send(mon, text);
        std::vector<Ref<ZDict>> messages;
        run_until([&] {
            for (Ref<ZDict>& message : take_messages(io)) {
                messages.push_back(std::move(message));
            }
            return messages.size() >= count;
        });
        return messages;
    }

    // Opening the device makes the monitor send its greeting at once, so it waits in the output
    // when this returns. `*io` is valid for as long as the monitor, which has taken ownership,
    // keeps its device.
    MonitorZmp* connect(FakeMonitorIo** io, bool oob) {
        *io = new FakeMonitorIo;
        MonitorZmp* mon = monitor_zmp_create_on(std::unique_ptr<MonitorIo>(*io), false, oob);
        monitor_zmp_chr_event(mon, MonitorChrEvent::Opened);
        connected_.push_back(mon);
        return mon;
    }

    std::vector<MonitorZmp*> connected_;
    // Taken while the fixture is being built, before a case can connect, so it is the level to
    // which the destructor returns.
    const int connections_ = monitor_connection_count_get();

    // An answer without an error gives an empty string, so comparing a successful reply with an
    // expected message fails the check instead of following a null pointer.
    static std::string error_desc(const ZDict* message) {
        const ZDict* error = zdict_get_dict(message, "error");
        return error ? zdict_get_string(error, "desc") : "";
    }
    static std::string error_class(const ZDict* message) {
        const ZDict* error = zdict_get_dict(message, "error");
        return error ? zdict_get_string(error, "class") : "";
    }
};

TEST_F(Monitors, GreetingAndNegotiation) {
    FakeMonitorIo* io = nullptr;
    MonitorZmp* mon = connect(&io, false);
    std::vector<Ref<ZDict>> hello = take_messages(io);
    ASSERT_EQ(hello.size(), 1u);
    const ZDict* zmp = zdict_get_dict(hello[0].get(), "ZMP");
    ASSERT_TRUE(zmp);
    EXPECT_EQ(zdict_get_integer(zdict_get_dict(zdict_get_dict(zmp, "version"), "zova"), "major"), 7);
    EXPECT_TRUE(zlist_empty(zdict_get_list(zmp, "capabilities")));

    // Before negotiation a command that exists is refused as if it were not found, and the refusal
    // still carries the request's id.
    auto reply = exchange(mon, io, R"({"execute": "query-version", "id": 5})");
    EXPECT_EQ(error_class(reply[0].get()), "CommandNotFound");
    EXPECT_EQ(error_desc(reply[0].get()), "Expecting capabilities negotiation with 'zmp_capabilities'");
    EXPECT_EQ(zdict_get_integer(reply[0].get(), "id"), 5);

    // This client was connected with `oob` false, so the capability is not on offer. The refusal
    // leaves the monitor still negotiating, which is why the plain request that follows succeeds.
    reply = exchange(mon, io, R"({"execute": "zmp_capabilities", "arguments": {"enable": ["oob"]}})");
    EXPECT_EQ(error_desc(reply[0].get()), "Capability oob not available");
    reply = exchange(mon, io, R"({"execute": "zmp_capabilities"})");
    EXPECT_TRUE(zdict_get_dict(reply[0].get(), "return"));
    reply = exchange(mon, io, R"({"execute": "zmp_capabilities"})");
    EXPECT_EQ(error_class(reply[0].get()), "CommandNotFound");
    EXPECT_EQ(error_desc(reply[0].get()), "Capabilities negotiation is already complete, command ignored");
}

TEST_F(Monitors, MalformedRequestsAreAnsweredInOrder) {
    FakeMonitorIo* io = nullptr;
    MonitorZmp* mon = connect(&io, false);
    take_messages(io);
    exchange(mon, io, R"({"execute": "zmp_capabilities"})");

    // `has_id` tells whether the answer must carry the id, which it does when the request was an
    // object that had one, even if the rest of that object was wrong.
    struct Case {
        const char* request;
        const char* desc;
        bool has_id;
    };
    // The shape of a request is judged before its command is looked up: "x" is no command, yet the
    // answer complains about its arguments. "exec-oob" counts as an unexpected member here because
    // this client has not enabled out-of-band requests.
    const Case cases[] = {
        {"[1, 2]", "ZMP input must be a JSON object", false},
        {R"({"execute": 1, "id": 5})", "ZMP input member 'execute' must be a string", true},
        {R"({"execute": "x", "arguments": [], "id": 5})", "ZMP input member 'arguments' must be an object", true},
        {R"({"execute": "query-version", "bogus": 1})", "ZMP input member 'bogus' is unexpected", false},
        {R"({"id": 1})", "ZMP input lacks member 'execute'", true},
        {R"({"execute": "no-such-command"})", "The command no-such-command has not been found", false},
        {R"({"exec-oob": "query-version"})", "ZMP input member 'exec-oob' is unexpected", false},
        {R"({"execute": "query-version", "exec-oob": "query-version"})", "ZMP input member 'exec-oob' is unexpected",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto reply = exchange(mon, io, c.request);
        EXPECT_EQ(error_desc(reply[0].get()), c.desc);
        EXPECT_EQ(zdict_has_key(reply[0].get(), "id"), c.has_id);
    }

    // A syntax error, cut and endless input: the monitor answers and goes on.
    auto reply = exchange(mon, io, "{\"execute\": } {\"execute\": \"query-version\"}", 2);
    EXPECT_EQ(error_class(reply[0].get()), "GenericError");
    EXPECT_TRUE(zdict_get_dict(reply[1].get(), "return"));
    // A hundred thousand open brackets never complete a value, and the 0xff bytes cannot occur in
    // JSON text. The main loop does not run between these sends and the hang-up, so nothing
    // produced by them may appear ahead of the next greeting.
    send(mon, std::string(100000, '['));
    send(mon, std::string(5, '\xff'));
    monitor_zmp_chr_event(mon, MonitorChrEvent::Closed);
    monitor_zmp_chr_event(mon, MonitorChrEvent::Opened);
    // The greeting of the reopened session is already in the output, so one message is enough to
    // wait for and it has to be the first.
    reply = exchange(mon, io, R"({"execute": "zmp_capabilities"})", 1);
    // Whatever the cut input produced went to the client that left.
    ASSERT_TRUE(zdict_has_key(reply[0].get(), "ZMP"));
}

/// With the request trace on, a secret never reaches the trace, and a syntax error, which has no request to
/// show, is still answered.
TEST_F(Monitors, TracedRequestsShowNoSecretsAndSyntaxErrorsAreAnswered) {
    FakeMonitorIo* io = nullptr;
    MonitorZmp* mon = connect(&io, false);
    take_messages(io);
    exchange(mon, io, R"({"execute": "zmp_capabilities"})");
    TraceEvent* traced = trace_event_name("handle_zmp_command");
    ASSERT_TRUE(traced);
    LogCapture log(LOGMASK_TRACE);
    // The state of a trace event is global to the process, so it is switched off again before the
    // checks below.
    trace_event_set_state_dynamic(traced, true);
    // The reply does not matter here: the request has to be traced whether or not its command
    // succeeds.
    exchange(mon, io, R"({"execute": "change-vnc-password", "arguments": {"password": "PW-secret"}})");
    const auto reply = exchange(mon, io, "{\"execute\": }");
    trace_event_set_state_dynamic(traced, false);
    const std::string trace = log.take();
    EXPECT_EQ(error_class(reply[0].get()), "GenericError");
    // Proves that the event was written. Without this the search for the password below would also
    // pass on an empty trace.
    EXPECT_NE(trace.find("handle_zmp_command"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("PW-secret"), std::string::npos) << trace;
}

/// A request that carries a password or the data of a secret leaves nothing of it in freed memory: not its text,
/// its tokens or its parsed value, nor what its command read from it, also when the request is refused.
TEST_F(Monitors, RequestsLeaveNothingOfTheirSecretsInFreedMemory) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "the sanitizer's allocator is its own";
    }
    // Long enough that a string keeps it on the heap rather than in itself.
    static constexpr char TAIL[] = "-characters-TAIL";
    const MachinePhaseScope ready{PHASE_MACHINE_READY};
    FakeMonitorIo* io = nullptr;
    MonitorZmp* mon = connect(&io, false);
    take_messages(io);
    exchange(mon, io, R"({"execute": "zmp_capabilities"})");
    // The order matters: object-add creates "wiped", which zom-set changes and object-del removes.
    // Others are refused at different stages: one for an unknown argument, one for a member beside
    // the arguments, and one because the quote opened in its command line is never closed.
    const char* const requests[] = {
        R"({"execute": "change-vnc-password", "arguments": {"password": "zmp-password-of-forty-characters-TAIL"}})",
        R"({"execute": "set_password", "arguments": {"protocol": "vnc", "connected": "keep",)"
        R"( "password": "zmp-password-of-forty-characters-TAIL"}})",
        R"({"execute": "set_password", "arguments": {"protocol": "vnc", "unknown": 1,)"
        R"( "password": "zmp-password-of-forty-characters-TAIL"}})",
        R"({"execute": "object-add", "arguments": {"zom-type": "secret", "id": "wiped",)"
        R"( "data": "zmp-password-of-forty-characters-TAIL"}})",
        R"({"execute": "zom-set", "arguments": {"path": "/objects/wiped", "property": "data",)"
        R"( "value": "zmp-password-of-forty-characters-TAIL"}})",
        R"({"execute": "object-del", "arguments": {"id": "wiped"}})",
        R"({"execute": "human-monitor-command",)"
        R"( "arguments": {"command-line": "change vnc password zmp-password-of-forty-characters-TAIL"}})",
        R"({"execute": "human-monitor-command",)"
        R"( "arguments": {"command-line": "set_password vnc \"zmp-password-of-forty-characters-TAIL"}})",
        R"({"execute": "change-vnc-password", "bogus": 1,)"
        R"( "arguments": {"password": "zmp-password-of-forty-characters-TAIL"}})",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        // A new watch for each request ties a hit to the request named in the trace. The request
        // text itself is a literal and is not freed.
        const FreedMemoryWatch watch(TAIL);
        exchange(mon, io, request);
        // Answered in turn, so the request before it has gone.
        exchange(mon, io, R"({"execute": "query-version"})");
        EXPECT_EQ(watch.hits(), 0u);
    }

    // What comes in one read after a request is held while that request runs.
    const std::string input = R"({"execute": "query-version"})" + std::string(requests[0]);
    const FreedMemoryWatch watch(TAIL);
    // This goes through monitor_read_input() instead of send(), because that is the path on which
    // the rest of a read is put aside in `held_input` while the first request is pending.
    monitor_read_input(mon, {reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    EXPECT_FALSE(mon->held_input.empty());
    size_t answers = 0;
    // Counts the answers as they come, since the two requests run one after the other and may be
    // answered in different turns of the loop.
    run_until([&] { return (answers += take_messages(io).size()) >= 2; });
    exchange(mon, io, R"({"execute": "query-version"})");
    EXPECT_EQ(watch.hits(), 0u);
}

// A device may report the hang-up from within the write that fails, so the monitor is closed while
// it is still flushing. The answer it was writing must go, or the next client would find it ahead
// of its greeting.
TEST_F(Monitors, AHangUpReportedFromInsideAWriteDropsTheOutput) {
    FakeMonitorIo* io = nullptr;
    MonitorZmp* mon = connect(&io, false);
    take_messages(io);
    io->fail_errno = EPIPE;
    io->during_write = [mon] { monitor_zmp_chr_event(mon, MonitorChrEvent::Closed); };
    send(mon, R"({"execute": "query-version"})");
    // The greeting was the first write, so a second one shows that the answer has been tried. An
    // empty queue alone would merely show that the request had been taken.
    run_until([&] { return mon->zmp_requests.empty() && io->writes > 1; });
    io->fail_errno = 0;
    monitor_zmp_chr_event(mon, MonitorChrEvent::Opened);
    auto hello = take_messages(io);
    // Exactly one message: the new client sees its greeting and nothing of the answer meant for
    // the one before.
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_TRUE(zdict_has_key(hello[0].get(), "ZMP"));
}

TEST_F(Monitors, OutOfBandOvertakesAndTheQueueIsBounded) {
    FakeMonitorIo* io = nullptr;
    MonitorZmp* mon = connect(&io, true);
    auto hello = take_messages(io);
    // With `oob` true the greeting offers one capability, where the first case saw an empty list.
    EXPECT_EQ(zlist_size(zdict_get_list(zdict_get_dict(hello[0].get(), "ZMP"), "capabilities")), 1u);
    // Naming a capability twice is accepted and has the effect of naming it once.
    auto reply = exchange(mon, io, R"({"execute": "zmp_capabilities", "arguments": {"enable": ["oob", "oob"]}})");
    ASSERT_TRUE(zdict_get_dict(reply[0].get(), "return"));

    // Without running the main loop, in-band requests wait while an out-of-band one is answered at once.
    for (int i = 0; i < 9; ++i) {
        send(mon, R"({"execute": "query-version"})");
    }
    EXPECT_EQ(monitor_can_take_input(mon), 0);
    // send() feeds the parser directly and does not ask whether input is welcome, so this request
    // arrives although reading is suspended. The command does not support out-of-band use, but its
    // refusal comes without a turn of the main loop, which is enough to show that it overtook the
    // nine.
    send(mon, R"({"exec-oob": "query-version", "id": "fast"})");
    auto early = take_messages(io);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(error_desc(early[0].get()), "The command query-version does not support OOB");
    EXPECT_STREQ(zdict_get_string(early[0].get(), "id"), "fast");
    // Waits for both the queue to drain and the suspension to lift, so the second half of the case
    // starts from an idle monitor.
    run_until([&] { return io->sent.size() > 0 && monitor_can_take_input(mon) > 0 && mon->zmp_requests.empty(); });

    // Closing with requests queued undoes every suspension that they caused.
    for (int i = 0; i < 9; ++i) {
        send(mon, R"({"execute": "query-version"})");
    }
    monitor_zmp_chr_event(mon, MonitorChrEvent::Closed);
    // The full chunk is accepted immediately after the hang-up, without running the loop. A
    // suspension left over would leave the next client unread for good.
    EXPECT_EQ(monitor_can_take_input(mon), MONITOR_INPUT_CHUNK);

    // The next client is answered only for its own requests, once the one already taken has been run.
    monitor_zmp_chr_event(mon, MonitorChrEvent::Opened);
    take_messages(io);
    reply = exchange(mon, io, R"({"execute": "zmp_capabilities"})");
    // exchange() would return extra messages that came with the reply, so a size of one shows that
    // no answer of the previous client came along.
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(zdict_get_dict(reply[0].get(), "return"));
}

/// A thread that holds the big lock and waits on the main context (a vCPU in a synchronous block request) runs that
/// context's bottom halves: a request must not run there, inside the other thread's wait, but on the main loop thread.
TEST_F(Monitors, RequestsRunOnTheMainLoopThreadWhileAnotherThreadWaitsOnTheMainContext) {
    // The command's handler captures nothing, so it reports through a static. The value is set
    // back to 0 on entry, because a repeated run of the case would otherwise start with the old
    // result.
    static std::atomic<int> ran_on{0};  // 1: the main loop thread; 2: another
    ran_on = 0;
    // A command of the test's own, gone again at its end.
    zmp_register_command(
        &*zmp_commands, "x-where-am-i", [](ZDict*, Ref<ZObject>*, Error**) { ran_on = in_main_loop_thread() ? 1 : 2; },
        ZCO_ALLOW_PRECONFIG, 0);
    FakeMonitorIo* io = nullptr;
    MonitorZmp* mon = connect(&io, false);
    take_messages(io);
    exchange(mon, io, R"({"execute": "zmp_capabilities"})");

    // The dispatcher takes the request and moves on to run it; then the other thread gets the lock.
    send(mon, R"({"execute": "x-where-am-i", "id": 1})");
    // An empty queue means that the request has been taken, not that it has run: `ran_on` may
    // still be 0, and this gap is what the case needs. The lock is held for the look at the queue
    // because other threads may use it too.
    run_until([mon] {
        LockGuard guard(mon->queue_lock);
        return mon->zmp_requests.empty();
    });
    {
        // The waiter needs the big lock, which this thread holds. Joining without giving it up
        // would leave both threads waiting for each other.
        BigUnlockGuard unlocked;
        ZovaThread waiter;
        zova_thread_create(
            &waiter, "waiter",
            [&] {
                // The waiter runs all that the main context holds, and what that brings in turn, until nothing is
                // left: a request that could run there has run by then.
                BigLockGuard locked;
                // With `false` the poll does not block and returns false when it made no progress,
                // so the loop ends either when the command has run or when the context has nothing
                // left to do.
                while (ran_on == 0 && aio_poll(zova_get_aio_context(), false)) {
                }
            },
            ZOVA_THREAD_JOINABLE);
        zova_thread_join(&waiter);
    }
    // Sends nothing: the empty text just lets the main loop run until the reply to the earlier
    // request arrives.
    const std::vector<Ref<ZDict>> replies = exchange(mon, io, "", 1);
    EXPECT_EQ(zdict_get_integer(replies[0].get(), "id"), 1);
    EXPECT_EQ(ran_on, 1) << zobject_to_json_string(replies[0].get());
    monitor_zmp_chr_event(mon, MonitorChrEvent::Closed);
    // Removes the last entry, so it relies on nothing having been registered since. Left in place,
    // the command would be listed by query-commands but absent from the schema, and the case that
    // compares the two would fail.
    zmp_commands->pop_back();
}

TEST_F(Monitors, ARequestThatComesAfterTheDispatcherHasEndedWaits) {
    FakeMonitorIo* io = nullptr;
    MonitorZmp* mon = connect(&io, false);
    take_messages(io);
    exchange(mon, io, R"({"execute": "zmp_capabilities"})");

    // The device of a monitor with its own thread can still deliver a request as the process ends: it is queued
    // and wakes nothing.
    monitor_zmp_dispatcher_shutdown();
    send(mon, R"({"execute": "query-version", "id": "late"})");
    EXPECT_EQ(mon->zmp_requests.size(), 1u);
    EXPECT_TRUE(take_messages(io).empty());

    // A dispatcher started again takes it.
    monitor_zmp_dispatcher_start();
    std::vector<Ref<ZDict>> replies;
    // `replies` is replaced on each turn, and the loop stops at the first turn that brings
    // something.
    run_until([&] {
        replies = take_messages(io);
        return !replies.empty();
    });
    EXPECT_STREQ(zdict_get_string(replies[0].get(), "id"), "late");
}

TEST_F(Monitors, EventsReachOnlyNegotiatedClients) {
    FakeMonitorIo* io_a = nullptr;
    FakeMonitorIo* io_b = nullptr;
    MonitorZmp* a = connect(&io_a, false);
    connect(&io_b, false);
    // A monitor whose device never opened has no client at all.
    auto* io_c = new FakeMonitorIo;
    monitor_zmp_create_on(std::unique_ptr<MonitorIo>(io_c), false, false);
    // Two messages: the greeting, which has not been taken yet, and the reply. Only this client
    // negotiates; the other one is left at its greeting.
    exchange(a, io_a, R"({"execute": "zmp_capabilities"})", 2);
    take_messages(io_b);

    const Ref<ZDict> event = zmp_event_dict_new("RESUME");
    zapi_event_sink(ZAPI_EVENT_RESUME, event.get());
    auto got = take_messages(io_a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(zdict_get_string(got[0].get(), "event"), "RESUME");
    EXPECT_TRUE(take_messages(io_b).empty());
    EXPECT_TRUE(take_messages(io_c).empty());

    // A limited kind: the second within the window is held back. The windows are the process's, and the last one
    // sent opens another: each run of the case has ports of its own.
    static int run = 0;
    // An id not used before starts without a window. If a repeated run used the same ids, its
    // first event could fall into a window still open from the last run and be held back.
    const std::string one = "one" + std::to_string(run), two = "two" + std::to_string(run);
    run++;
    // Windows are kept per id. The first "one" goes out at once and opens a window, the second
    // "one" falls into it and waits, and "two" has a window of its own and goes out at once, so
    // the messages received are "one", "two".
    for (const std::string* id : {&one, &one, &two}) {
        const Ref<ZDict> change = zmp_event_dict_new("VSERPORT_CHANGE");
        zdict_put_value(change.get(), "data", zdict_from_jsonf_nofail("{'id': %s, 'open': true}", id->c_str()));
        zapi_event_sink(ZAPI_EVENT_VSERPORT_CHANGE, change.get());
    }
    got = take_messages(io_a);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(zdict_get_string(zdict_get_dict(got[1].get(), "data"), "id"), two);

    // The held-back one goes out when its window ends, with the time at which it was raised. Meanwhile the main
    // loop may finish what earlier cases began, such as the deletion of their devices, and announce it.
    run_until([&] {
        for (Ref<ZDict>& message : take_messages(io_a)) {
            if (std::string_view(zdict_get_string(message.get(), "event")) == "VSERPORT_CHANGE") {
                got.push_back(std::move(message));
            }
        }
        return got.size() == 3;
    });
    EXPECT_EQ(zdict_get_string(zdict_get_dict(got[2].get(), "data"), "id"), one);
    // Joins both parts of the stamp into one number that can be compared: 2 seconds and 5
    // microseconds give 2000005.
    const auto micros = [](const ZDict* message) {
        const ZDict* stamp = zdict_get_dict(message, "timestamp");
        return zdict_get_integer(stamp, "seconds") * 1000000 + zdict_get_integer(stamp, "microseconds");
    };
    // The events were raised in the order got[0], got[2], got[1], and the stamps must follow that
    // order although got[2] arrived last. A stamp made at sending time would be later than that of
    // got[1].
    EXPECT_LE(micros(got[0].get()), micros(got[2].get()));
    EXPECT_LE(micros(got[2].get()), micros(got[1].get()));
}

TEST_F(Monitors, AMonitorWhoseClientLeftNegotiatesAgainBeforeItGetsEvents) {
    FakeMonitorIo* io = nullptr;
    MonitorZmp* mon = connect(&io, false);
    exchange(mon, io, R"({"execute": "zmp_capabilities"})", 2);
    // Events are passed to the monitors directly by the sink, so their effect on `sent` can be
    // checked without running the loop.
    const auto raise = [] {
        const Ref<ZDict> event = zmp_event_dict_new("RESUME");
        zapi_event_sink(ZAPI_EVENT_RESUME, event.get());
    };
    raise();
    ASSERT_EQ(take_messages(io).size(), 1u);

    // Nothing goes to the device while no one is there, nor to the next client before it negotiates.
    monitor_zmp_chr_event(mon, MonitorChrEvent::Closed);
    // Raised between two clients. Had it been kept for later, it would show up before or after the
    // greeting that is counted below.
    raise();
    EXPECT_EQ(io->sent, "");
    monitor_zmp_chr_event(mon, MonitorChrEvent::Opened);
    ASSERT_EQ(take_messages(io).size(), 1u);  // the greeting
    raise();
    EXPECT_TRUE(take_messages(io).empty());
    // Negotiation belongs to a connection, not to the monitor: the new client is refused commands
    // exactly as the first one was before it negotiated.
    const auto reply = exchange(mon, io, R"({"execute": "query-version"})");
    EXPECT_EQ(error_desc(reply[0].get()), "Expecting capabilities negotiation with 'zmp_capabilities'");
    exchange(mon, io, R"({"execute": "zmp_capabilities"})");
    raise();
    const auto got = take_messages(io);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(zdict_get_string(got[0].get(), "event"), "RESUME");
}

TEST_F(Monitors, AClientThatReadsNothingHoldsABoundedBacklogAndLosesNoAnswer) {
    FakeMonitorIo* io = nullptr;
    MonitorZmp* mon = connect(&io, false);
    exchange(mon, io, R"({"execute": "zmp_capabilities"})", 2);
    // From here the device accepts no bytes, as if the client had stopped reading, so output
    // gathers in the monitor.
    io->room = 0;

    const Ref<ZDict> event = zmp_event_dict_new("RESUME");
    // The two extra bytes are the "\r\n" that ends a message on the wire.
    const size_t line = zobject_to_json_string(event.get()).size() + 2;
    // Enough events for twice the limit. With a limit of 1000 bytes and lines of 100, for example,
    // 20 are raised and 11 are kept.
    const size_t raised = 2 * MONITOR_EVENT_BACKLOG_MAX / line;
    for (size_t i = 0; i < raised; ++i) {
        zapi_event_sink(ZAPI_EVENT_RESUME, event.get());
    }
    // Together the two bounds say that an event is still accepted while the backlog is not above
    // the limit, so the backlog may pass it by less than or exactly one line: 1100 bytes in the
    // example of a 1000-byte limit.
    EXPECT_GT(monitor_output_waiting(mon), MONITOR_EVENT_BACKLOG_MAX);
    EXPECT_LE(monitor_output_waiting(mon), MONITOR_EVENT_BACKLOG_MAX + line);
    // Nor is the client read meanwhile: its request waits, and is answered once it has read.
    const std::string request = R"({"execute": "query-version", "id": "after"})";
    monitor_read_input(mon, {reinterpret_cast<const uint8_t*>(request.data()), request.size()});
    // The whole request is put aside unparsed, so a client that does not read cannot make answers
    // pile up either.
    EXPECT_EQ(std::string_view(mon->held_input), request);

    io->drain(SIZE_MAX / 2);
    std::vector<Ref<ZDict>> got;
    // The answer comes after the kept events, so a last message with "return" marks the end.
    run_until([&] {
        for (Ref<ZDict>& message : take_messages(io)) {
            got.push_back(std::move(message));
        }
        return !got.empty() && zdict_has_key(got.back().get(), "return");
    });
    EXPECT_STREQ(zdict_get_string(got.back().get(), "id"), "after");
    // One of the messages is the answer and the rest are events. Fewer than were raised proves
    // that some were dropped, and the lower bound proves that it was not more than the limit
    // requires.
    EXPECT_LT(got.size() - 1, raised);
    EXPECT_GE(got.size() - 1, MONITOR_EVENT_BACKLOG_MAX / line);
    EXPECT_EQ(monitor_can_take_input(mon), MONITOR_INPUT_CHUNK);
    // Events flow again.
    zapi_event_sink(ZAPI_EVENT_RESUME, event.get());
    EXPECT_EQ(take_messages(io).size(), 1u);
}

// Closed means that a type named by an entry is itself described in the schema. Commands and
// events are kept out of `names`, so a reference to one of them counts as unresolved.
TEST_F(Monitors, SchemaIsClosedAndAgreesWithTheCommandList) {
    const Ref<ZObject> tree = zobject_from_zlit(zmp_schema_zlit);
    const ZList* entries = zobject_to<ZList>(tree.get());
    ASSERT_TRUE(entries);
    std::set<std::string> names;
    std::set<std::string> commands;
    std::vector<std::string> references;
    for (const Ref<ZObject>& element : entries->elements) {
        const ZDict* entry = zobject_to<ZDict>(element.get());
        const std::string name = zdict_get_string(entry, "name");
        const std::string meta = zdict_get_string(entry, "meta-type");
        if (meta == "command") {
            commands.insert(name);
        } else if (meta != "event") {
            names.insert(name);
        }
        // Entries of different kinds carry different keys, so an absent one is passed over. The
        // same holds below for members that have no type.
        for (const char* key : {"arg-type", "ret-type", "element-type"}) {
            if (const char* type = zdict_get_string_opt(entry, key)) {
                references.emplace_back(type);
            }
        }
        for (const char* list : {"members", "variants"}) {
            if (const ZList* members = zdict_get_list(entry, list)) {
                for (const Ref<ZObject>& member : members->elements) {
                    if (const char* type = zdict_get_string_opt(zobject_to<ZDict>(member.get()), "type")) {
                        references.emplace_back(type);
                    }
                }
            }
        }
    }
    // Checked after the whole list has been read, because an entry may refer to a type that is
    // described further on.
    for (const std::string& reference : references) {
        EXPECT_TRUE(names.contains(reference)) << reference;
    }
    std::set<std::string> listed;
    for (const CommandInfo& info : zmp_query_commands(&error_abort)) {
        listed.insert(info.name);
    }
    // Comparing whole sets finds a difference in either direction: a command described but not
    // registered, or registered but not described.
    EXPECT_EQ(listed, commands);
}

// Adds a human monitor with a line editor and a machine that counts as ready. run() hands a line
// straight to the interpreter and shows the command's output alone, while type() sends keys
// through the device and so also returns what the line editor echoes.
class HumanMonitor : public Monitors {
protected:
    // The members are initialised before this body runs, so the device already exists here. The
    // monitor takes ownership of it and `io` remains as a view into it.
    HumanMonitor() { mon = monitor_hmp_create_on(std::unique_ptr<MonitorIo>(io), true); }

    // Output is buffered, so it is flushed before it is read: a command whose text does not end in
    // a newline would otherwise seem to have printed less.
    std::string run(const char* line) {
        io->sent.clear();
        handle_hmp_command(mon, line);
        monitor_flush_out(mon);
        return io->sent;
    }
    std::string type(std::string_view keys) {
        io->sent.clear();
        hmp_chardev_read(mon, {reinterpret_cast<const uint8_t*>(keys.data()), keys.size()});
        return io->sent;
    }

    MachinePhaseScope ready{PHASE_MACHINE_READY};  // Most commands wait for a machine that is ready.
    FakeMonitorIo* io = new FakeMonitorIo;
    MonitorHmp* mon = nullptr;
};

TEST_F(HumanMonitor, LookupAndArgumentErrors) {
    struct Case {
        const char* line;
        const char* output;
    };
    // The operators do not bind as in C. In "8-4|1" the "|" goes first: 4|1 is 5 and 8-5 is 3,
    // where C would give 5. Division rounds toward zero, so -7/2 is -3 with remainder -1. The
    // smallest 64-bit number divided by -1 has no 64-bit result; it has to come back unchanged
    // instead of stopping the process.
    const Case cases[] = {
        {"   ", ""},
        {"nosuch", "unknown command: 'nosuch'\r\n"},
        {"info nosuch", "unknown command: 'info nosuch'\r\n"},
        {"q 1", "quit|q: extraneous characters at the end of line\r\nTry \"help q\" for more information\r\n"},
        {"print 255", "0xff\r\n"},
        {"print/d -1", "-1\r\n"},
        {"print/c 10", "'\\n'\r\n"},
        {"p/x (1+2)*3", "0x9\r\n"},
        {"p/x 8-4|1", "0x3\r\n"},
        {"p/d -7/2", "-3\r\n"},
        {"p/d -7%2", "-1\r\n"},
        {"p/d 0x8000000000000000/-1", "-9223372036854775808\r\n"},
        {"p 1/0", "division by zero\r\nTry \"help p\" for more information\r\n"},
        {"p 'A", "missing terminating ' character\r\nTry \"help p\" for more information\r\n"},
        {"p $pc", "unknown register\r\nTry \"help p\" for more information\r\n"},
        {"p (1+2", "')' expected\r\nTry \"help p\" for more information\r\n"},
        {"p 0x1ffffffffffffffff", "number too large\r\nTry \"help p\" for more information\r\n"},
        {"p abc", "invalid char 'a' in expression\r\nTry \"help p\" for more information\r\n"},
        {"sum 0 -1", "'sum' has failed: integer is for 32-bit values\r\nTry \"help sum\" for more information\r\n"},
        {"balloon 0x100000000001", "value too large\r\nTry \"help balloon\" for more information\r\n"},
        {"x/99999999999999999999x 0", "invalid count in format\r\nTry \"help x\" for more information\r\n"},
        {"info usbhost", "Command \"info usbhost\" is not available.\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.line), c.output) << c.line;
    }
    // Deep nesting is refused, not recursed into.
    const std::string deep = "p " + std::string(1'000'000, '(') + "1";
    EXPECT_NE(run(deep.c_str()).find("too deeply nested"), std::string::npos);
}

TEST_F(HumanMonitor, TracedLinesShowNoSecrets) {
    TraceEvent* traced = trace_event_name("handle_hmp_command");
    ASSERT_TRUE(traced);
    LogCapture log(LOGMASK_TRACE);
    trace_event_set_state_dynamic(traced, true);
    run("set_password vnc PW-secret");
    // A line without a password is traced in full, which shows that the event was on while the
    // password line ran.
    run("info version");
    trace_event_set_state_dynamic(traced, false);
    const std::string trace = log.take();
    EXPECT_NE(trace.find("info version"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("PW-secret"), std::string::npos) << trace;
}

// Calls the handlers directly with parsed arguments, so that copies made by the handlers are
// examined apart from those made while a command line is read.
TEST_F(HumanMonitor, PasswordCommandsWipeTheirCopiesOfThePassword) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "the sanitizer's allocator is its own";
    }
    // Long enough that a string keeps it on the heap rather than in itself.
    static constexpr char TAIL[] = "-characters-TAIL";
    struct Case {
        const char* command;
        const char* arguments;
    };
    // The additions come before the removals of the same id. The object is described once as JSON
    // and once as key=value text, since both notations have to be read without leaving the data
    // behind.
    const Case cases[] = {
        {"set_password", R"({"protocol": "vnc", "password": "monitor-password-of-forty-characters-TAIL"})"},
        {"change", R"({"device": "vnc", "target": "password", "arg": "monitor-password-of-forty-characters-TAIL"})"},
        {"object_add", R"({"object": "{\"zom-type\": \"secret\", \"id\": \"hmp-wiped\",)"
                       R"( \"data\": \"monitor-password-of-forty-characters-TAIL\"}"})"},
        {"object_del", R"({"id": "hmp-wiped"})"},
        {"object_add", R"({"object": "secret,id=hmp-kv,data=monitor-password-of-forty-characters-TAIL"})"},
        {"object_del", R"({"id": "hmp-kv"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const HmpHandler* handler = hmp_find_handler(c.command);
        ASSERT_TRUE(handler && handler->cmd);
        // The arguments, which the caller owns, outlive the watch.
        const Ref<ZObject> parsed = zobject_parse_json(c.arguments, &error_abort);
        const ZDict* args = zobject_to<ZDict>(parsed.get());
        ASSERT_TRUE(args);
        // Declared last, so it ends before the parsed arguments are released, and started after
        // the parser's temporary memory has gone. Neither is counted against the handler.
        const FreedMemoryWatch watch(TAIL);
        handler->cmd(mon, args);
        EXPECT_EQ(watch.hits(), 0u);
    }
}

TEST_F(HumanMonitor, TokensAreKeptWhole) {
    std::vector<std::string> words;
    const std::string long_name(2000, 'f');
    // The line holds a bare word, a quoted one with an escaped quote inside, and a 2000-character
    // name both bare and quoted. The outer quotes are dropped and the escaped one is kept, giving
    // four words at full length.
    ASSERT_TRUE(hmp_split_words(("a \"a\\\"b\" " + long_name + " \"" + long_name + "\"").c_str(), &words));
    EXPECT_EQ(words, (std::vector<std::string>{"a", "a\"b", long_name, long_name}));
    // A command's argument too: the error names the whole device.
    EXPECT_EQ(run(("ringbuf_read " + long_name + " 10").c_str()), "Error: Device '" + long_name + "' not found\r\n");
    EXPECT_FALSE(hmp_split_words("\"open", &words));
    std::string many;
    // Seventeen words are more than the splitter accepts, and it reports that by returning false
    // instead of cutting the list short.
    for (int i = 0; i < 17; ++i) {
        many += "w ";
    }
    EXPECT_FALSE(hmp_split_words(many.c_str(), &words));
}

TEST_F(HumanMonitor, HumanMonitorCommandCollectsTheOutput) {
    // The output is returned as a string and the monitor of the fixture is not involved. The
    // second call names a CPU that does not exist, which is an error instead of a silent default.
    EXPECT_EQ(zmp_human_monitor_command("print/x 1+1", std::nullopt, &error_abort), "0x2\r\n");
    LocalError err;
    zmp_human_monitor_command("print 1", 7, err.out());
    EXPECT_STREQ(err.message(), "Parameter 'cpu-index' expects a CPU number");
}

TEST_F(HumanMonitor, LineEditing) {
    hmp_start_line(mon, true);
    type("ab\x1b[D");
    // The left arrow moved the cursor from behind the "b" to between the two letters.
    EXPECT_EQ(mon->rs->cursor_pos, 1);
    // Insert in the middle, go home, delete under the cursor, and accept.
    type("X\x1bOH\x1b[3~");
    EXPECT_EQ(mon->rs->line_text, "Xb");
    // The cursor is at the start, so deleting the word before it finds nothing and echoes nothing.
    // The next line moves to the end first, and then the same key empties the line.
    EXPECT_EQ(type("\x17"), "");
    type("\x05\x17");
    EXPECT_EQ(mon->rs->line_text, "");
    type("print 1\r");
    type("print 2\r");
    type("print 1\r");
    // Entering a line that is already in the history moves it to the end instead of adding it
    // twice, so three inputs leave two entries.
    EXPECT_EQ(std::string(readline_state_history(mon->rs.get(), 0)), "print 2");
    EXPECT_EQ(std::string(readline_state_history(mon->rs.get(), 1)), "print 1");
    // The third Up has nowhere to go and stays on the oldest entry. From there two Downs pass
    // "print 1" and arrive at the empty new line.
    type("\x1b[A\x1b[A\x1b[A");
    EXPECT_EQ(mon->rs->line_text, "print 2");
    type("\x1b[B\x1b[B");
    EXPECT_EQ(mon->rs->line_text, "");
    // An endless number in a sequence saturates instead of overflowing: 2^32 + 3 is no delete key.
    type("\x1b[" + std::string(50, '9') + "~");
    // Ctrl-A puts the cursor on the "a", so a number that wrapped to 3 would act as Delete and
    // leave "bc".
    type("abc\x01\x1b[4294967299~");
    EXPECT_EQ(mon->rs->line_text, "abc");
    type("\x05\x17");
    // Completion: a unique command, then the choices.
    type("inf\t");
    EXPECT_EQ(mon->rs->line_text, "info ");
    type("\x15\x01\x0b");
    // The text and the cursor are reset together, since the cursor is a position in the text and
    // must not point past its end.
    mon->rs->line_text.clear();
    mon->rs->cursor_pos = 0;
    const std::string listing = type("migrate_set_c\t");
    EXPECT_EQ(mon->rs->line_text, "migrate_set_capability ");
    // Both "on" and "off" begin with "o", so the typed text stays as it is and the choices are
    // printed.
    type("xbzrle o\t");
    EXPECT_EQ(mon->rs->line_text, "migrate_set_capability xbzrle o");
    EXPECT_NE(io->sent.find("on"), std::string::npos);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(HumanMonitor, InformationCommands) {
    EXPECT_EQ(run("info version"), "7.2.0\r\n");
    EXPECT_EQ(run("info kvm"), "kvm support: not compiled\r\n");
    EXPECT_EQ(run("info name"), "");
    EXPECT_EQ(run("sync-profile BOGUS"), "Error: Invalid parameter 'BOGUS'\r\n");
    // The report makes rows only for the entries there are, whatever count is asked for.
    const std::string report = run("info sync-profile");
    EXPECT_EQ(run("info sync-profile 2147483647"), report);
    EXPECT_EQ(run("cpu 5"), "invalid CPU index\r\n");
    EXPECT_EQ(run("memsave 0 16 out.bin"), "No CPU available\r\n");
    EXPECT_EQ(run("dump-guest-memory -z -l f"), "Error: only one of '-z|-l|-s|-w' can be set\r\n");
    // Compares just the heading, which is 29 characters long with its carriage return. The list of
    // items follows it.
    EXPECT_EQ(run("log nosuchitem").substr(0, 29), "Log items (comma separated):\r");
    // An empty range is valid and sums to zero, printed with five digits.
    EXPECT_EQ(run("sum 0 0"), "00000\r\n");
    const std::string help = run("help");
    // The help is sorted by name: "block_job_cancel" comes before "block_resize" and "cont" before
    // "cpu". The blank in "cpu " makes the search match the complete name.
    EXPECT_LT(help.find("block_job_cancel"), help.find("block_resize"));
    EXPECT_LT(help.find("cont|c"), help.find("cpu "));
    EXPECT_NE(run("help info").find("info version  -- show the version of ZOVA"), std::string::npos);
}

TEST_F(HumanMonitor, RingBufferReadShowsEveryByteTaken) {
    zmp_chardev_add("rb-hmp", {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, &error_abort);
    zmp_ringbuf_write("rb-hmp", "YWIAY2Q=", DATA_FORMAT_BASE64, &error_abort);  // "ab", a zero byte, "cd"
    EXPECT_EQ(run("ringbuf_read rb-hmp 10"), "ab\\u0000cd\r\n");
    // Reading takes the bytes out of the buffer, so the second read has nothing left to show.
    EXPECT_EQ(run("ringbuf_read rb-hmp 10"), "\r\n");
    zmp_chardev_remove("rb-hmp", &error_abort);
}

/// A range that ends at 4 GiB is summed, not taken as empty.
TEST_F(HumanMonitor, SumReachesTheEndOfTheFirst4GiB) {
    GuestRam low(0x1000, "sum-low");  // makes the system address space
    std::vector<uint8_t> bytes(0x1000);
    uint16_t expected = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = uint8_t(i * 7 + 1);
        // The sum is turned right by one bit in 16 bits before the next byte is added. The first
        // bytes are 1, 8 and 15: 0 becomes 1, then 0x8000 + 8 = 0x8008, then 0x4004 + 15 = 0x4013.
        expected = uint16_t(((expected >> 1) | (expected << 15)) + bytes[i]);
    }
    MemoryRegion high;
    // The region works on the vector's own memory, so `bytes` has to stay in place and unchanged
    // in size until the region is gone.
    memory_region_init_ram_ptr(&high, nullptr, "sum-high", bytes.size(), bytes.data());
    memory_region_attach_subregion(system_address_space.root, 0xfffff000, &high);
    char line[16];
    snprintf(line, sizeof line, "%05d\r\n", expected);
    EXPECT_EQ(run("sum 0xfffff000 0x1000"), line);
    memory_region_del_subregion(system_address_space.root, &high);
    // Readers may still hold the old memory map after the region is detached. The callbacks that
    // release it must finish before `high` and `bytes` leave this scope.
    rcu_drain_callbacks();
    object_unparent(&high);
}

TEST_F(HumanMonitor, PasswordsAndClients) {
    const auto expire = [](DisplayProtocol protocol, const char* time) {
        LocalError err;
        zmp_expire_password(ExpirePasswordOptions{.protocol = protocol, .time = time}, err.out());
        return std::string(err.message());
    };
    // The words are matched exactly, so a capital or a trailing blank is refused. The twenty nines
    // do not fit in 64 bits, and the last value does fit but would overflow once added to the
    // present time.
    for (const char* bad : {"Never", "+x", "now ", "99999999999999999999", "+9223372036854775807"}) {
        EXPECT_EQ(expire(DISPLAY_PROTOCOL_VNC, bad), "Parameter 'time' expects 'now', 'never', or a number of seconds")
            << bad;
    }
    // The time is valid here, so the call gets past reading it and fails on the protocol.
    EXPECT_EQ(expire(DISPLAY_PROTOCOL_SPICE, "+60"), "SPICE is not in use");
    LocalError err;
    zmp_expire_password({.protocol = DISPLAY_PROTOCOL_VNC, .time = "never", .u = ExpirePasswordOptionsVnc{"nosuch"}},
                        err.out());
    EXPECT_STREQ(err.message(), "Could not set password expire time");
    err.reset();

    // A client that no display takes is refused and its descriptor closed: without a display, any client; with one
    // (a display lives as long as the process, and an earlier case may have made one), a descriptor that is no
    // socket.
    const CurrentMonitorScope scope(mon);
    const bool displayed = !zmp_query_vnc_servers(&error_abort).empty();
    int pair[2];
    ASSERT_EQ(displayed ? pipe(pair) : socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    // From here the monitor owns the descriptor, and the case does not close pair[0] itself.
    mon->named_fds.push_back({.fd_name = "client", .fd = pair[0]});
    zmp_add_client("vnc", "client", std::nullopt, std::nullopt, err.out());
    if (displayed) {
        EXPECT_TRUE(std::string(err.message()).starts_with("Unable to query remote socket address")) << err.message();
    } else {
        EXPECT_STREQ(err.message(), "Can not find vnc display");
    }
    // F_GETFD fails on a number that is no open descriptor, so a negative result shows that the
    // refused client was closed.
    EXPECT_LT(fcntl(pair[0], F_GETFD), 0);
    err.reset();
    // The name is looked up before the protocol, and the failed attempt above has already taken it
    // off the list: a descriptor can be handed over once, even if the client is then refused.
    zmp_add_client("nosuch", "client", std::nullopt, std::nullopt, err.out());
    EXPECT_STREQ(err.message(), "File descriptor named 'client' has not been found");
}

TEST_F(HumanMonitor, ObjectModelCommands) {
    LocalError err;
    zmp_zom_list("/no/such/object", err.out());
    EXPECT_STREQ(err.message(), "Device '/no/such/object' not found");
    EXPECT_EQ(err->error_class, ErrorClass::DeviceNotFound);
    err.reset();
    // An unknown type to derive from gives an empty list, not an error; with error_abort an error
    // would end the test.
    EXPECT_TRUE(zmp_zom_list_types(std::string("no-such-type"), std::nullopt, &error_abort).empty());
    // Without a request for them, abstract types are left out.
    for (const ObjectTypeInfo& info : zmp_zom_list_types(std::nullopt, std::nullopt, &error_abort)) {
        EXPECT_FALSE(info.abstract) << info.name;
    }
    zmp_zom_list_properties("no-such-type", err.out());
    EXPECT_STREQ(err.message(), "Class 'no-such-type' not found");
    err.reset();
    // "object" is a known type, so this fails for not being a device, where the call before failed
    // for not being found.
    zmp_device_list_properties("object", err.out());
    EXPECT_STREQ(err.message(), "Parameter 'typename' expects a non-abstract device type");
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

// Supplies fixed values for six names and leaves out those that the caller's filter does not
// match. One name has no entry in fake_schemas(), so the report meets a value it cannot label.
void fake_stats(std::vector<StatsResult>* results, StatsTarget, const std::optional<std::vector<std::string>>& names,
                const std::optional<std::vector<std::string>>&, Error**) {
    std::vector<Stats> stats;
    for (const char* name : {"memory", "latency", "cycles", "odd", "hist", "missing"}) {
        if (stats_name_filter_match(name, names)) {
            Stats stat{.name = name};
            if (std::string_view(name) == "hist") {
                stat.value.u = std::vector<uint64_t>{4, 5, 6};
            } else {
                // The explicit 64-bit type picks the single-number form of the value. The vector
                // above picks the form that is printed bucket by bucket.
                stat.value.u = uint64_t(7);
            }
            stats.push_back(std::move(stat));
        }
    }
    stats_result_add(results, STATS_PROVIDER_KVM, nullptr, std::move(stats));
}

void fake_schemas(std::vector<StatsSchema>* schemas, Error**) {
    const auto value = [](const char* name, StatsUnit unit, int base, int exponent) {
        return StatsSchemaValue{.name = name,
                                .type = STATS_TYPE_INSTANT,
                                .unit = unit,
                                .base = int8_t(base),
                                .exponent = int16_t(exponent)};
    };
    // The scale of a value is base to the power of exponent. 2^20 bytes is printed as MiB and
    // 10^-9 seconds as ns; 10^4 has no prefix and is written out as "* 10^4 bytes"; a base of 0
    // means no scale.
    stats_schema_add(schemas, STATS_PROVIDER_KVM, STATS_TARGET_VM,
                     {value("memory", STATS_UNIT_BYTES, 2, 20), value("latency", STATS_UNIT_SECONDS, 10, -9),
                      value("cycles", STATS_UNIT_CYCLES, 0, 0), value("odd", STATS_UNIT_BYTES, 10, 4),
                      value("hist", STATS_UNIT_CYCLES, 0, 0)});
}

TEST_F(HumanMonitor, StatisticsAreLabelledByTheirSchemas) {
    // Providers register once, at start-up: a second registration would list the same statistics twice.
    static bool registered = false;
    // With no provider there is nothing to report. This can be checked only in the first run
    // within a process, because the registration stays.
    if (!registered) {
        EXPECT_EQ(run("info stats vm"), "");
    }
    EXPECT_EQ(run("info stats nonsense"), "invalid stats target nonsense\r\n");
    EXPECT_EQ(run("info stats vcpu"), "No CPU available\r\n");
    if (!std::exchange(registered, true)) {
        stats_provider_register(STATS_PROVIDER_KVM, fake_stats, fake_schemas);
    }
    // Buckets are numbered from 1, so the values 4, 5 and 6 stand at [1], [2] and [3]. The value
    // without a schema gives a message and does not spoil the lines before it.
    EXPECT_EQ(run("info stats vm"), "provider: kvm\r\n"
                                    "    memory (instant, MiB): 7\r\n"
                                    "    latency (instant, ns): 7\r\n"
                                    "    cycles (instant, cycles): 7\r\n"
                                    "    odd (instant, * 10^4 bytes): 7\r\n"
                                    "    hist (instant, cycles): [1]=4 [2]=5 [3]=6 \r\n"
                                    "failed to find schema entry for missing\r\n");
    // Names the provider, so its heading line is left out. Names that were not asked for are
    // filtered before labelling, so the message about the missing schema does not appear either.
    EXPECT_EQ(run("info stats vm memory,cycles kvm"), "    memory (instant, MiB): 7\r\n"
                                                      "    cycles (instant, cycles): 7\r\n");
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST(HostPhysicalAddress, ReadOnlyPagesAreTouchedByAReadAndHiddenFramesAreRefused) {
    // A fresh anonymous page has no frame until it is touched, and this one may not be written to:
    // touching it by a write would end the process.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    LocalError err;
    // An offset of 5 into the page has to reappear in the result. A page in frame 3, for example,
    // gives 3 * 4096 + 5 = 12293.
    const int64_t physical = vtop(static_cast<uint8_t*>(page) + 5, true, err.out());
    // Linux shows frame numbers only to privileged processes, so both outcomes are accepted,
    // depending on who runs the test.
    if (physical < 0) {
        EXPECT_STREQ(err.message(), "Cannot read the host physical address: the page map hides frame numbers");
    } else {
        // Frame 0 is never a page of a process: an offset alone is no address.
        EXPECT_GE(physical, 4096);
        EXPECT_EQ(physical % 4096, 5);
    }
    munmap(page, 4096);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

// Calls the completer on its own line state, with output callbacks that do nothing, and returns a
// copy of the candidates because the state ends with this function. It needs the command tables,
// which the fixture of its callers has set up.
std::vector<std::string> complete(const char* text) {
    auto rs = readline_state_new([](std::string_view) {}, [] {}, {hmp_complete_line, nullptr});
    hmp_complete_line(nullptr, rs.get(), text);
    return rs->candidates;
}

TEST(LineEditor, APasswordTypedAtASecretPromptIsWipedOnceTakenOrLeft) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "the sanitizer's allocator is its own";
    }
    // Long enough that a string keeps it on the heap rather than in itself.
    static constexpr char TAIL[] = "-characters-TAIL";
    const std::string password = "typed-password-of-forty-characters-TAIL";
    for (const bool entered : {true, false}) {
        SCOPED_TRACE(entered ? "entered" : "left while typed");
        // Started after `password` was made, and that string outlives the loop, so the test's own
        // copy is not counted.
        const FreedMemoryWatch watch(TAIL);
        bool taken = false;
        {
            auto rs = readline_state_new([](std::string_view) {}, [] {}, {});
            // The callback compares the line in place and keeps no copy, so a hit can come only
            // from the line editor's memory.
            readline_state_start(rs.get(), "Password: ", true,
                                 [&taken, &password](const char* line) { taken = line == password; });
            for (const char c : password) {
                readline_state_feed(rs.get(), uint8_t(c));
            }
            if (entered) {
                readline_state_feed(rs.get(), '\r');
            }
        }
        EXPECT_EQ(taken, entered);
        EXPECT_EQ(watch.hits(), 0u);
    }
}

TEST_F(HumanMonitor, CompletionOffersWhatCanFollow) {
    // An empty line offers the command names, and a command with two names, such as "quit|q",
    // gives a candidate for each.
    const std::vector<std::string> all = complete("");
    EXPECT_NE(std::ranges::find(all, "q"), all.end());
    EXPECT_NE(std::ranges::find(all, "quit"), all.end());
    EXPECT_EQ(complete("inf"), std::vector<std::string>{"info"});
    EXPECT_EQ(complete("info mt"), std::vector<std::string>{"mtree"});
    EXPECT_EQ(complete("help inf"), std::vector<std::string>{"info"});
    // Past the last argument, or at an argument without completion, nothing is offered.
    for (const char* text : {"stop ", "info mtree ", "x /4x", "print 1 2 3 "}) {
        EXPECT_TRUE(complete(text).empty()) << text;
    }
    EXPECT_EQ(complete("migrate_set_capability xbzrle o"), (std::vector<std::string>{"on", "off"}));
    // Keys are joined by "-", and just the part behind the last one is completed, so the
    // candidates are single key names.
    const std::vector<std::string> keys = complete("sendkey ctrl-alt-f1");
    EXPECT_NE(std::ranges::find(keys, "f1"), keys.end());
}

TEST_F(HumanMonitor, WithoutALineEditorEachMessageIsOneLine) {
    auto* raw_io = new FakeMonitorIo;
    MonitorHmp* raw = monitor_hmp_create_on(std::unique_ptr<MonitorIo>(raw_io), false);
    // The text has nine characters, so its terminating zero is not sent. Without a line editor a
    // message must end in that zero, and one that does not is refused whole.
    hmp_chardev_read(raw, {reinterpret_cast<const uint8_t*>("print/x 5"), 9});
    EXPECT_EQ(raw_io->sent, "corrupted command\r\n");
    raw_io->sent.clear();
    // Ten bytes include the zero that ends the literal, and the same command is run.
    hmp_chardev_read(raw, {reinterpret_cast<const uint8_t*>("print/x 5"), 10});
    EXPECT_EQ(raw_io->sent, "0x5\r\n");
    // Hiding what is typed is the work of the line editor, so a monitor without one cannot ask for
    // a password.
    EXPECT_EQ(hmp_prompt_password(raw, [](Monitor*, const char*) {}), -ENOTTY);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(HumanMonitor, AMultiplexerHoldsOutputWhileItsFocusIsElsewhere) {
    hmp_chardev_event(mon, MonitorChrEvent::Opened);
    EXPECT_NE(io->sent.find("ZOVA 7.2.0 monitor - type 'help' for more information"), std::string::npos);
    // The terminal now belongs to another user of the multiplexer, so the monitor takes no keys
    // and holds its output back, even the complete line printed below.
    hmp_chardev_event(mon, MonitorChrEvent::MuxOut);
    EXPECT_EQ(monitor_can_take_input(mon), 0);
    io->sent.clear();
    monitor_print_fmt(mon, "later\n");
    EXPECT_EQ(io->sent, "");
    hmp_chardev_event(mon, MonitorChrEvent::MuxIn);
    EXPECT_EQ(monitor_can_take_input(mon), MONITOR_INPUT_CHUNK);
    // Searched for and not compared whole, because regaining the focus may write more than the
    // held text.
    EXPECT_NE(io->sent.find("later\r\n"), std::string::npos);
    // The fixture's destructor hangs up the protocol monitors in `connected_`, and this one is not
    // among them, so the case closes it itself.
    hmp_chardev_event(mon, MonitorChrEvent::Closed);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

// One counter of three is not zero, so the report below shows whether idle interrupts are left
// out.
struct CountingIntc : Object {
    uint64_t counts[3] = {0, 5, 0};
};

// Hands out a pointer to the object's own array and no copy, so the counts are valid as long as
// the object is.
bool counting_intc_counts(Object* obj, uint64_t** counts, unsigned* nb_irqs) {
    *counts = static_cast<CountingIntc*>(obj)->counts;
    *nb_irqs = 3;
    return true;
}

// Sets just the callback for the counters. The interface's other report stays unset, which is why
// "info pic" says that the information is not available.
void counting_intc_class_init(ObjectClass* klass) {
    INTERRUPT_STATS_PROVIDER_CLASS(klass)->get_irq_counts = counting_intc_counts;
}

const TypeRegistration<CountingIntc> counting_intc_type{{
    .name = "test-counting-intc",
    .parent = TYPE_OBJECT,
    .class_init = hook<counting_intc_class_init>,
    .interfaces = {TYPE_INTERRUPT_STATS_PROVIDER},
}};

TEST_F(HumanMonitor, InterruptControllersReportTheirCounters) {
    Object* intc = object_new("test-counting-intc");
    object_property_add_child(object_get_root(), "test-intc", intc);
    // The parent holds a reference of its own since the line above, so the one from object_new()
    // is given up and object_unparent() below releases the object.
    object_unref(intc);
    // Interrupts 0 and 2 have a count of zero and get no line.
    EXPECT_EQ(run("info irq"), "IRQ statistics for test-counting-intc:\r\n 1: 5\r\n");
    EXPECT_EQ(run("info pic"), "Interrupt controller information not available for test-counting-intc.\r\n");
    object_unparent(intc);
}

}  // namespace
}  // namespace zova
