// The monitor core: output, suspension and the current monitor; the descriptors that clients pass in.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async/coroutine.h"
#include "base/hmp/hmp.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "control/monitor/monitor.h"
#include "schema/misc.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/control/monitor/fake_io.h"
#include "tests/unit/support/hook_override.h"

namespace zova {
namespace {

// Drives the monitor core with a recording monitor on top and a fake character device below. Text
// printed to the monitor goes through its output buffer to the device, whose room the cases limit
// to force partial writes; input goes the other way, and a semicolon suspends the monitor until a
// case resumes it. Work that a resume leaves to the main loop is awaited with run_until. The later
// cases pass descriptors through the same fake device into names, and put others into numbered
// sets.
struct TestMonitor : Monitor {
    bool interactive() const override { return line_editing; }
    /// Takes what it is given; a ";" suspends it, as a complete request does.
    void take_input(std::span<const uint8_t> bytes) override {
        taken.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (bytes.size() == 1 && bytes[0] == ';') {
            monitor_suspend(this);
        }
    }
    void connection_event(MonitorChrEvent event) override { events.push_back(event); }
    bool line_editing = true;
    std::string taken;
    std::vector<MonitorChrEvent> events;
};

void read_input(Monitor* mon, std::string_view text) {
    monitor_read_input(mon, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

class MonitorCore : public MainLoopTest {
protected:
    MonitorCore() {
        monitor_core_init();
        monitor_record_init(&mon, false, false, false);
        mon.front_end = std::unique_ptr<MonitorIo>(io);
    }

    // The constructor hands this object to mon.front_end, which owns it from then on. The plain
    // pointer stays for the cases to inspect and must not be deleted.
    FakeMonitorIo* io = new FakeMonitorIo;
    TestMonitor mon;
    // The descriptor sets let go of what the machine no longer needs only while it runs, which the process's
    // monitor set-up asks of the run state: the cases run with a machine that runs, unless they say otherwise.
    HookOverride<bool (*)()> machine_running{monitor_fdsets_machine_running, [] { return true; }};
};

TEST_F(MonitorCore, LinesAreSentWithCarriageReturnsAndTheRestWaits) {
    // The result counts the bytes of the text given, 3, without the carriage return that is added.
    // The newline sends what precedes it; the b stays buffered until the explicit flush.
    EXPECT_EQ(monitor_write_text(&mon, "a\nb"), 3);
    EXPECT_EQ(io->sent, "a\r\n");
    monitor_flush_out(&mon);
    EXPECT_EQ(io->sent, "a\r\nb");
}

TEST_F(MonitorCore, PartialWritesWaitForOneWatchAndKeepOrder) {
    // With the carriage returns 15 bytes are queued and 2 fit. The second write finds a watch
    // pending and adds none. Draining 3 sends "rst" and needs a new watch for the 10 bytes left,
    // which the last drain sends.
    io->room = 2;
    monitor_write_text(&mon, "first\n");
    monitor_write_text(&mon, "second\n");
    EXPECT_EQ(io->sent, "fi");
    EXPECT_EQ(io->watches, 1);
    io->drain(3);
    EXPECT_EQ(io->sent, "first");
    EXPECT_EQ(io->watches, 2);
    io->drain(100);
    EXPECT_EQ(io->sent, "first\r\nsecond\r\n");
    EXPECT_EQ(mon.out_watch_id, 0u);
}

TEST_F(MonitorCore, AWriteErrorDropsTheOutput) {
    // Unlike EAGAIN, which leaves the output waiting for a watch, this error empties the buffer,
    // and no retry is scheduled.
    io->fail_errno = EIO;
    monitor_write_text(&mon, "lost\n");
    EXPECT_TRUE(mon.out_buf.empty());
    EXPECT_EQ(io->watches, 0);
}

TEST_F(MonitorCore, NoFlushCollectsEverything) {
    mon.no_flush = true;
    monitor_print_fmt(&mon, "%d\n", 42);
    EXPECT_EQ(mon.out_buf, "42\r\n");
    // Even the newline causes no write here, though the carriage return is still put into the
    // buffer.
    EXPECT_EQ(io->writes, 0);
}

TEST_F(MonitorCore, SuspensionsNestAndOnlyTheLastResumeAcceptsInput) {
    EXPECT_EQ(monitor_can_take_input(&mon), MONITOR_INPUT_CHUNK);
    ASSERT_EQ(monitor_suspend(&mon), 0);
    ASSERT_EQ(monitor_suspend(&mon), 0);
    EXPECT_EQ(monitor_can_take_input(&mon), 0);
    monitor_resume(&mon);
    EXPECT_EQ(monitor_can_take_input(&mon), 0);
    monitor_resume(&mon);
    EXPECT_EQ(monitor_can_take_input(&mon), MONITOR_INPUT_CHUNK);
    // The device is told from the main loop that input is wanted again, so the case runs the loop
    // instead of expecting the call as soon as the resume returns.
    run_until([&] { return io->accepted == 1; });
}

TEST_F(MonitorCore, InputStopsAtTheByteThatSuspendsAndTheRestWaitsForTheResume) {
    // The monitor gets the text byte by byte, so the first semicolon suspends it with "cd;ef"
    // held. The first resume takes "cd;" and is suspended again, which is why the device is not
    // asked for more until the second one has taken "ef".
    read_input(&mon, "ab;cd;ef");
    EXPECT_EQ(mon.taken, "ab;");
    EXPECT_EQ(monitor_can_take_input(&mon), 0);
    monitor_resume(&mon);
    run_until([&] { return mon.taken == "ab;cd;"; });
    EXPECT_EQ(io->accepted, 0);
    EXPECT_EQ(monitor_can_take_input(&mon), 0);
    monitor_resume(&mon);
    run_until([&] { return io->accepted == 1; });
    EXPECT_EQ(mon.taken, "ab;cd;ef");
    EXPECT_EQ(monitor_can_take_input(&mon), MONITOR_INPUT_CHUNK);

    // Without line editing nothing can stop it: a read is one message.
    mon.line_editing = false;
    // The three bytes arrive in one call, so the semicolon is not seen alone and TestMonitor does
    // not suspend itself.
    read_input(&mon, "x;y");
    EXPECT_EQ(mon.taken, "ab;cd;efx;y");
}

TEST_F(MonitorCore, InputHeldAtAHangUpIsTakenBeforeTheClose) {
    using enum MonitorChrEvent;
    read_input(&mon, "a;b;c");
    // At this point "b;c" is still held, so the close is put off. The first resume takes "b;" and
    // stops again; the second takes "c", and then the close is reported.
    monitor_connection_event(&mon, Closed);
    EXPECT_TRUE(mon.events.empty());
    monitor_resume(&mon);
    run_until([&] { return mon.taken == "a;b;"; });
    EXPECT_TRUE(mon.events.empty());
    monitor_resume(&mon);
    run_until([&] { return !mon.events.empty(); });
    EXPECT_EQ(mon.taken, "a;b;c");
    EXPECT_EQ(mon.events, std::vector{Closed});

    // A client that connects first ends the wait: what the one before left is dropped.
    read_input(&mon, "d;e");
    monitor_connection_event(&mon, Closed);
    monitor_connection_event(&mon, Opened);
    // The first Closed is from the part above. The postponed one is delivered ahead of Opened, so
    // the front end still sees the two connections in order.
    EXPECT_EQ(mon.events, (std::vector{Closed, Closed, Opened}));
    EXPECT_TRUE(mon.held_input.empty());
    // The new connection does not lift the suspension that "d;" caused; input is accepted again
    // after the resume below.
    EXPECT_EQ(io->accepted, 1);
    monitor_resume(&mon);
    run_until([&] { return io->accepted == 2; });
    EXPECT_EQ(mon.taken, "a;b;cd;");
}

/// A protocol monitor stops its input for each request until that request has run, and a close would drop the
/// requests that wait: the close waits for them too, as for the last one of a client that hung up right after it.
TEST_F(MonitorCore, AProtocolMonitorClosesOnceTheRequestThatStoppedItHasRun) {
    using enum MonitorChrEvent;
    mon.is_zmp = true;
    // With "a;b;" a request is still held when the client hangs up. With "a;" nothing is held, and
    // the suspension alone has to delay the close.
    for (const std::string input : {"a;b;", "a;"}) {
        SCOPED_TRACE(input);
        mon.taken.clear();
        mon.events.clear();
        read_input(&mon, input);
        monitor_connection_event(&mon, Closed);
        // Each resume takes the held input, up to the next request, and lets the device go on.
        const auto resume = [&] {
            // The count runs on across both inputs, so each resume is measured from its own
            // starting value.
            const int accepted = io->accepted;
            monitor_resume(&mon);
            run_until([&] { return io->accepted > accepted; });
        };
        while (mon.taken != input) {
            EXPECT_TRUE(mon.events.empty());
            resume();
        }
        // The last request has been taken, and has yet to run.
        EXPECT_TRUE(mon.events.empty());
        // This resume stands for the end of the last request; with no input held and no request
        // waiting, the close goes through.
        resume();
        EXPECT_EQ(mon.events, std::vector{Closed});
    }
}

TEST_F(MonitorCore, AClientThatReadsNothingIsNotReadEither) {
    io->room = 0;
    const std::string line(1023, 'o');
    // The device takes nothing, so each pass adds 1025 bytes: 1023 letters, a carriage return and
    // a newline. The loop ends once the backlog passes the pause limit, which it can exceed by one
    // line at most.
    while (monitor_taking_input(&mon)) {
        monitor_print_fmt(&mon, "%s\n", line.c_str());
    }
    EXPECT_GT(monitor_output_waiting(&mon), MONITOR_OUT_PAUSE);
    EXPECT_LE(monitor_output_waiting(&mon), MONITOR_OUT_PAUSE + line.size() + 2);
    EXPECT_EQ(monitor_can_take_input(&mon), 0);
    // What the device delivered meanwhile waits.
    read_input(&mon, "held");
    EXPECT_EQ(mon.taken, "");

    // Taking some of the output is not enough; taking most of it is.
    io->drain(MONITOR_OUT_PAUSE - MONITOR_OUT_RESUME);
    EXPECT_TRUE(io->pending_watch);
    EXPECT_FALSE(monitor_taking_input(&mon));
    io->drain(line.size() + 2);
    run_until([&] { return io->accepted == 1; });
    EXPECT_EQ(mon.taken, "held");
    EXPECT_TRUE(monitor_taking_input(&mon));
    EXPECT_EQ(monitor_can_take_input(&mon), MONITOR_INPUT_CHUNK);
    // Half of SIZE_MAX is ample for the rest, and adding it to the room does not wrap round.
    io->drain(SIZE_MAX / 2);
    EXPECT_EQ(monitor_output_waiting(&mon), 0u);
}

TEST_F(MonitorCore, AMonitorWithoutLineEditingCannotBeSuspended) {
    mon.line_editing = false;
    EXPECT_EQ(monitor_suspend(&mon), -ENOTTY);
    // A refused suspension leaves the count alone, so the caller owes no resume.
    EXPECT_EQ(mon.suspend_count.load(), 0);
}

TEST_F(MonitorCore, ReportsGoToTheCurrentHumanMonitorOnly) {
    EXPECT_EQ(monitor_cur(), nullptr);
    {
        const CurrentMonitorScope scope(&mon);
        EXPECT_EQ(monitor_cur(), &mon);
        EXPECT_FALSE(monitor_cur_is_zmp());
        error_print_fmt("to the monitor\n");
        error_print_fmt_unless_zmp("again\n");
        EXPECT_EQ(io->sent, "to the monitor\r\nagain\r\n");

        // A protocol monitor becomes current inside the human one's scope. Plain text would break
        // its message stream, so all three print calls return -1. It is given no front end, as
        // nothing is to be written.
        TestMonitor machine;
        monitor_record_init(&machine, true, false, false);
        const CurrentMonitorScope inner(&machine);
        EXPECT_TRUE(monitor_cur_is_zmp());
        EXPECT_EQ(monitor_print_fmt(&machine, "x"), -1);
        EXPECT_EQ(print_fmt_to_file(nullptr, "dropped"), -1);
        EXPECT_EQ(error_print_fmt_unless_zmp("dropped"), -1);
    }
    EXPECT_EQ(monitor_cur(), nullptr);
}

TEST_F(MonitorCore, ACoroutineKeepsItsOwnMonitor) {
    // Starts as a monitor, not null, so that the null checked below must have come from the
    // coroutine.
    Monitor* seen = &mon;
    ZovaCoroutine* co = zova_coroutine_new([&] {
        seen = monitor_cur();
        zova_coroutine_yield();
        seen = monitor_cur();
    });
    const CurrentMonitorScope scope(&mon);
    zova_coroutine_run(co);
    // The coroutine does not inherit the monitor of the code that enters it.
    EXPECT_EQ(seen, nullptr);
    TestMonitor other;
    // Bound while the coroutine is suspended, the monitor is seen at its next run, and the
    // caller's own current monitor stays as it was.
    monitor_bind_to_coroutine(co, &other);
    zova_coroutine_run(co);
    EXPECT_EQ(seen, &other);
    EXPECT_EQ(monitor_cur(), &mon);
    // Removes the binding before the local monitor it names goes out of scope.
    monitor_bind_to_coroutine(co, nullptr);
}

TEST_F(MonitorCore, ErrorsPrintWithTheirPrefix) {
    // Null means that there was no error: the result is false and nothing is printed, as the exact
    // comparison of the output below confirms.
    EXPECT_FALSE(hmp_report_error(&mon, nullptr));
    Error* err = nullptr;
    error_set_msg(&err, "broken %d", 7);
    EXPECT_TRUE(hmp_report_error(&mon, err));
    EXPECT_EQ(io->sent, "Error: broken 7\r\n");
}

int open_fd(int flags) {
    const int fd = open("/dev/null", flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

// F_GETFD fails on a closed descriptor. A later open may reuse the number, so a check for closure
// has to come before anything else is opened.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST_F(MonitorCore, NamedDescriptors) {
    const CurrentMonitorScope scope(&mon);
    LocalError err;
    zmp_getfd("x", err.out());
    EXPECT_STREQ(err.message(), "No file descriptor supplied via SCM_RIGHTS");
    err.reset();

    const int digit = open_fd(O_RDONLY);
    io->fds.push_back(digit);
    // A leading digit is refused because monitor_fd_param reads such text as a descriptor number,
    // as with "17" below. The descriptor has already been received by then and is closed so that
    // it does not leak.
    zmp_getfd("3fd", err.out());
    EXPECT_STREQ(err.message(), "Parameter 'fdname' expects a name not starting with a digit");
    EXPECT_FALSE(is_open(digit));
    err.reset();

    const int first = open_fd(O_RDONLY);
    const int second = open_fd(O_RDONLY);
    io->fds = {first, second};
    zmp_getfd("disk", &error_abort);
    // Using a name again replaces its descriptor and closes the old one.
    zmp_getfd("disk", &error_abort);
    EXPECT_FALSE(is_open(first));
    // Looking a name up hands its descriptor over: the name is gone at the next lookup, and the
    // case has to close the descriptor itself.
    EXPECT_EQ(monitor_fd_param(&mon, "disk", &error_abort), second);
    EXPECT_EQ(monitor_get_fd(&mon, "disk", err.out()), -1);
    EXPECT_STREQ(err.message(), "File descriptor named 'disk' has not been found");
    close(second);
    err.reset();

    EXPECT_EQ(monitor_fd_param(&mon, "17", &error_abort), 17);
    // Without a monitor there are no names to search, so the text has to be a number.
    EXPECT_EQ(monitor_fd_param(nullptr, "disk", err.out()), -1);
    EXPECT_STREQ(err.message(), "Invalid file descriptor number 'disk'");
    err.reset();
    zmp_closefd("disk", err.out());
    EXPECT_STREQ(err.message(), "File descriptor named 'disk' not found");
}

std::vector<int64_t> set_ids() {
    std::vector<int64_t> ids;
    for (const FdsetInfo& info : zmp_query_fdsets(&error_abort)) {
        ids.push_back(info.fdset_id);
    }
    return ids;
}

TEST_F(MonitorCore, DescriptorSetsKeepTheirOrderAndFillGaps) {
    for (const int64_t id : {0, 1, 3}) {
        monitor_fdset_add_fd(open_fd(O_RDONLY), id, std::nullopt, &error_abort);
    }
    // With no number given, the set gets the lowest free one: 0, 1 and 3 are taken, so 2.
    EXPECT_EQ(monitor_fdset_add_fd(open_fd(O_RDONLY), std::nullopt, "note", &error_abort)->fdset_id, 2);
    monitor_fdset_add_fd(open_fd(O_RDONLY), 9, std::nullopt, &error_abort);
    monitor_fdset_add_fd(open_fd(O_RDONLY), 5, std::nullopt, &error_abort);
    EXPECT_EQ(set_ids(), (std::vector<int64_t>{9, 5, 3, 2, 1, 0}));

    LocalError err;
    const int fd = open_fd(O_RDONLY);
    EXPECT_FALSE(monitor_fdset_add_fd(fd, -1, std::nullopt, err.out()));
    EXPECT_STREQ(err.message(), "Parameter 'fdset-id' expects a non-negative value");
    // A refused descriptor still belongs to the caller.
    close(fd);
    err.reset();

    zmp_remove_fd(7, std::nullopt, err.out());
    EXPECT_STREQ(err.message(), "File descriptor named 'fdset-id:7' not found");
    err.reset();
    // Set 2 exists but does not hold this descriptor, so the message names both numbers.
    zmp_remove_fd(2, 1000, err.out());
    EXPECT_STREQ(err.message(), "File descriptor named 'fdset-id:2, fd:1000' not found");

    // Removed whole, the sets go.
    for (const int64_t id : set_ids()) {
        zmp_remove_fd(id, std::nullopt, &error_abort);
    }
    EXPECT_TRUE(set_ids().empty());
}

TEST_F(MonitorCore, OpeningASetMatchesTheAccessModeAndSkipsRemovedOnes) {
    // Paused at the start of each run of the case, not only the first.
    static bool running;
    running = false;
    // The hook is a plain function pointer, so the lambda cannot capture; that is why the flag is
    // static.
    monitor_fdsets_machine_running = [] { return running; };
    const int reader = open_fd(O_RDONLY);
    const int writer = open_fd(O_WRONLY);
    monitor_fdset_add_fd(reader, 4, std::nullopt, &error_abort);
    // A set without a descriptor of the wanted access mode gives EACCES, and a set that does not
    // exist gives ENOENT.
    EXPECT_EQ(monitor_fdset_dup_descriptor(4, O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(monitor_fdset_dup_descriptor(8, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);

    // Removed while the machine is paused: kept, but never handed out again.
    monitor_fdset_add_fd(writer, 4, std::nullopt, &error_abort);
    // The null and zero devices have different device numbers, so st_rdev below tells which of the
    // two writers was duplicated.
    const int second_writer = open("/dev/zero", O_WRONLY | O_CLOEXEC);  // ahead of the first, and another file
    monitor_fdset_add_fd(second_writer, 4, std::nullopt, &error_abort);
    zmp_remove_fd(4, second_writer, &error_abort);
    EXPECT_TRUE(is_open(second_writer));
    const int dup_fd = monitor_fdset_dup_descriptor(4, O_WRONLY);
    ASSERT_GE(dup_fd, 0);
    EXPECT_EQ(monitor_fdset_find_dup(dup_fd), 4);
    EXPECT_EQ(fcntl(dup_fd, F_GETFL) & O_ACCMODE, O_WRONLY);
    struct stat got, live;
    ASSERT_EQ(fstat(dup_fd, &got), 0);
    ASSERT_EQ(fstat(writer, &live), 0);
    EXPECT_EQ(got.st_rdev, live.st_rdev) << "a dup of the removed descriptor";

    running = true;
    // This only takes the dup out of the set's records, so the case closes it itself. As the last
    // dup, and with the machine now running, it lets the set close what it holds, including the
    // writer removed earlier.
    monitor_fdset_remove_dup(dup_fd);
    close(dup_fd);
    EXPECT_EQ(monitor_fdset_find_dup(dup_fd), -1);
    EXPECT_FALSE(is_open(second_writer));
    // Nobody is connected and nothing is handed out, so the idle set goes.
    EXPECT_FALSE(is_open(reader));
    EXPECT_TRUE(set_ids().empty());
}

}  // namespace
}  // namespace zova
