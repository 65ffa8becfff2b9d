// The socket back end with a peer that this test plays: telnet negotiation and stripping, and clients that
// come and go.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "host/chardev/char_fe.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

struct Recorder {
    std::string input;
    std::vector<CharEvent> events;
    int room = 4096;
    int largest = 0;  ///< The most bytes given at once.
    /// The test is running the context that serves the back end; events that come otherwise are counted.
    bool serving = false;
    int events_elsewhere = 0;

    static int can_read(void* opaque) { return static_cast<Recorder*>(opaque)->room; }
    static void read(void* opaque, const uint8_t* buf, int len) {
        auto* rec = static_cast<Recorder*>(opaque);
        rec->input.append(reinterpret_cast<const char*>(buf), size_t(len));
        rec->largest = std::max(rec->largest, len);
    }
    static void event(void* opaque, CharEvent event) {
        auto* rec = static_cast<Recorder*>(opaque);
        rec->events.push_back(event);
        rec->events_elsewhere += !rec->serving;
    }
};

class SocketChardevTest : public MainLoopTest {
protected:
    ~SocketChardevTest() override {
        zova_chr_fe_deinit(&fe, true);
        if (context) {
            g_main_context_unref(context);
        }
    }

    CharFrontEnd fe;
    Recorder rec;
    int port = 0;
    /// Where the back end is served, when not in the main loop.
    GMainContext* context = nullptr;

    void start(bool telnet, bool tn3270 = false, bool websocket = false, const std::string& logfile = {}) {
        ChardevSocket sock;
        if (!logfile.empty()) {
            sock.logfile = logfile;
        }
        sock.websocket = websocket;
        sock.addr = {.type = SOCKET_ADDRESS_TYPE_INET, .u = InetSocketAddress{{"127.0.0.1", "0"}}};
        sock.server = true;
        sock.wait = false;
        sock.telnet = telnet;
        sock.tn3270 = tn3270;
        zmp_chardev_add("s", {.type = CHARDEV_BACKEND_KIND_SOCKET, .u = sock}, &error_abort);
        Chardev* chr = zova_chr_find("s");
        ASSERT_TRUE(chr);
        const std::string& name = chr->filename;
        port = std::stoi(name.substr(name.rfind(':') + 1));
        zova_chr_fe_init(&fe, chr, &error_abort);
        zova_chr_fe_set_handlers(&fe, {Recorder::can_read, &rec}, {Recorder::read, &rec}, {Recorder::event, &rec},
                                 nullptr, context, true);
    }

    /// Runs `context` until `done`, as the thread that serves the back end does.
    template <class F>
    void serve(F done) {
        rec.serving = true;
        for (int i = 0; i < 100000 && !done(); i++) {
            g_main_context_iteration(context, FALSE);
            g_usleep(100);
        }
        rec.serving = false;
        ASSERT_TRUE(done());
    }

    int connect_client() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(uint16_t(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        return fd;
    }

    std::string receive(int fd, size_t n) {
        std::string got;
        while (got.size() < n) {
            main_loop_wait(true);
            char buf[256];
            const ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (r > 0) {
                got.append(buf, size_t(r));
            }
        }
        return got;
    }
};

TEST_F(SocketChardevTest, TelnetCommandsAreStripped) {
    start(true);
    const int fd = connect_client();
    EXPECT_EQ(receive(fd, 12), std::string("\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00", 12));
    run_until([&] { return !rec.events.empty(); });
    EXPECT_EQ(rec.events.back(), CHAR_EVENT_OPENED);

    // IAC IAC is one 0xff; IAC NOP has no option byte; IAC WILL ECHO is split across two writes; IAC BREAK
    // is an event.
    const std::string parts[] = {"a\xff\xff"
                                 "b\xff\xf1"
                                 "c\xff",
                                 "\xfb\x01"
                                 "d\xff\xf3"
                                 "e"};
    for (const std::string& part : parts) {
        ASSERT_EQ(send(fd, part.data(), part.size(), 0), ssize_t(part.size()));
        const size_t before = rec.input.size();
        run_until([&] { return rec.input.size() > before; });
    }
    run_until([&] { return rec.input.size() >= 5; });
    EXPECT_EQ(rec.input, "a\xff"
                         "bcde");
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), CHAR_EVENT_BREAK), rec.events.end());

    // A client that leaves an IAC half parsed does not spoil the next one's first byte.
    ASSERT_EQ(send(fd, "\xff", 1, 0), 1);
    main_loop_wait(false);
    close(fd);
    run_until([&] { return rec.events.back() == CHAR_EVENT_CLOSED; });
    rec.input.clear();
    const int again = connect_client();
    receive(again, 12);
    ASSERT_EQ(send(again, "xy", 2, 0), 2);
    run_until([&] { return rec.input.size() >= 2; });
    EXPECT_EQ(rec.input, "xy");
    close(again);
}

TEST_F(SocketChardevTest, Tn3270KeepsRecordBoundaries) {
    start(true, true);
    const int fd = connect_client();
    EXPECT_EQ(receive(fd, 21).substr(0, 3), "\xff\xfd\x19");
    const std::string data = "rec\xff\xef";
    ASSERT_EQ(send(fd, data.data(), data.size(), 0), ssize_t(data.size()));
    run_until([&] { return rec.input.size() >= 5; });
    EXPECT_EQ(rec.input, "rec\xff\xef");

    // A boundary whose IAC ended the previous read neither overwrites the bytes after it nor makes the
    // front end take more than it has room for.
    struct Case {
        int room;
        std::string first, second, expected;
    };
    for (const Case& c : {Case{4096, "ab\xff",
                               "\xef"
                               "cd",
                               "ab\xff\xef"
                               "cd"},
                          Case{4096, "ab\xff", "\xef", "ab\xff\xef"},
                          Case{3, "x\xff",
                               "\xef"
                               "yz",
                               "x\xff\xef"
                               "yz"}}) {
        rec.input.clear();
        rec.room = c.room;
        rec.largest = 0;
        ASSERT_EQ(send(fd, c.first.data(), c.first.size(), 0), ssize_t(c.first.size()));
        run_until([&] { return rec.input.size() >= c.first.size() - 1; });
        ASSERT_EQ(send(fd, c.second.data(), c.second.size(), 0), ssize_t(c.second.size()));
        run_until([&] { return rec.input.size() >= c.expected.size(); });
        EXPECT_EQ(rec.input, c.expected) << c.room;
        EXPECT_LE(rec.largest, c.room);
    }
    close(fd);
}

/// A back end that goes while a WebSocket handshake waits takes the handshake with it: the client that then
/// finishes it reaches nothing that has gone.
TEST_F(SocketChardevTest, RemovalCancelsAPendingWebsocketHandshake) {
    start(false, false, true);
    const int fd = connect_client();
    for (int i = 0; i < 20; i++) {
        main_loop_wait(true);
    }
    zova_chr_fe_deinit(&fe, true);
    EXPECT_FALSE(zova_chr_find("s"));
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    for (int i = 0; i < 20; i++) {
        main_loop_wait(true);
    }
    close(fd);
    for (int i = 0; i < 20; i++) {
        main_loop_wait(true);
    }
}

TEST_F(SocketChardevTest, ServesOneClientAtATime) {
    start(false);
    const int first = connect_client();
    run_until([&] { return !rec.events.empty(); });
    const int second = connect_client();
    ASSERT_EQ(send(second, "2", 1, 0), 1);
    ASSERT_EQ(send(first, "1", 1, 0), 1);
    run_until([&] { return rec.input == "1"; });
    close(first);
    run_until([&] { return rec.input == "12"; });
    EXPECT_EQ(rec.events, (std::vector<CharEvent>{CHAR_EVENT_OPENED, CHAR_EVENT_CLOSED, CHAR_EVENT_OPENED}));
    close(second);
}

/// A connection served in a context of its own ends in that context, once its front end has taken what it holds:
/// a write from another thread that finds the peer gone does not report the close itself, which would overtake
/// the input that the serving thread is handing over or that the front end still holds.
TEST_F(SocketChardevTest, AWriteFromElsewhereLeavesTheCloseToTheServingContext) {
    context = g_main_context_new();
    start(false);
    const int fd = connect_client();
    serve([&] { return !rec.events.empty(); });
    ASSERT_EQ(send(fd, "abc", 3, 0), 3);
    serve([&] { return rec.input == "abc"; });
    // The front end holds that input and takes no more for now, as a monitor does while it runs a command.
    rec.room = 0;
    close(fd);
    // The first write after the peer's close is taken; the reset that it draws makes a later one fail.
    int written = 0;
    for (int i = 0; i < 10000 && written >= 0; i++) {
        written = zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>("x"), 1);
        g_usleep(100);
    }
    ASSERT_LT(written, 0);
    EXPECT_EQ(rec.events, std::vector<CharEvent>{CHAR_EVENT_OPENED});
    serve([&] { return rec.events.size() == 2; });
    EXPECT_EQ(rec.events.back(), CHAR_EVENT_CLOSED);
    EXPECT_EQ(rec.events_elsewhere, 0);
}

// A write that the peer cannot take yet is tried again later: the log gets those bytes once, when they go.
TEST_F(SocketChardevTest, TheLogHoldsWhatThePeerGotOnceEach) {
    char dir[] = "/tmp/chardev-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/log";
    start(false, false, false, log);
    const int fd = connect_client();
    run_until([&] { return !rec.events.empty(); });
    std::string sent;
    std::string block(4096, 'a');
    int refused = 0;
    for (int i = 0; refused < 3; i++) {
        block.assign(block.size(), char('a' + i % 26));
        const int written = zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>(block.data()), int(block.size()));
        if (written > 0) {
            sent += block.substr(0, size_t(written));
        } else {
            ASSERT_EQ(errno, EAGAIN);
            refused++;
        }
    }
    std::string got;
    char buf[65536];
    while (got.size() < sent.size()) {
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(r, 0);
        got.append(buf, size_t(r));
    }
    EXPECT_EQ(got, sent);
    gchar* logged = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents(log.c_str(), &logged, &length, nullptr));
    EXPECT_EQ(length, sent.size());
    EXPECT_TRUE(std::string(logged, length) == sent);
    g_free(logged);
    close(fd);
    unlink(log.c_str());
    rmdir(dir);
}

// A device that writes from a vCPU thread adds its watch for room there, while the main loop sleeps in its poll
// without the big lock: the loop must come round to poll the new watch, or the bytes that wait for it stay unsent
// until something else wakes it.
TEST_F(SocketChardevTest, AWatchAddedFromAnotherThreadWhileTheLoopSleepsFires) {
    start(false);
    const int fd = connect_client();
    run_until([&] { return !rec.events.empty(); });
    for (int round = 0; round < 30; round++) {
        // Filled, so that the watch waits for the peer.
        const std::string block(65536, 'x');
        while (zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>(block.data()), int(block.size())) > 0) {
        }
        std::atomic<bool> fired{false};
        std::atomic<bool> gave_up{false};
        ZovaThread writer;
        const auto add_then_drain = [&] {
            g_usleep(g_random_int_range(0, 2000));
            {
                // Taken only while the main loop polls: it holds the lock everywhere else.
                BigLockGuard locked;
                zova_chr_fe_add_watch(
                    &fe, G_IO_OUT,
                    [](ZIOChannel*, GIOCondition, void* flag) {
                        static_cast<std::atomic<bool>*>(flag)->store(true);
                        return gboolean(G_SOURCE_REMOVE);
                    },
                    &fired);
            }
            char buf[65536];
            const int64_t deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
            while (!fired && g_get_monotonic_time() < deadline) {
                while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                }
                g_usleep(1000);
            }
            if (!fired) {
                gave_up = true;
                main_loop_wakeup();
            }
        };
        zova_thread_create(&writer, "writer", add_then_drain, ZOVA_THREAD_JOINABLE);
        run_until([&] { return fired || gave_up; });
        {
            BigUnlockGuard unlocked;
            zova_thread_join(&writer);
        }
        ASSERT_FALSE(gave_up) << "round " << round;
    }
    close(fd);
}

/// A client retries after the time it was given: a long one is not cut to a short one.
TEST(SocketChardevReconnect, RetriesAfterTheTimeGiven) {
    BigLockGuard big_lock;
    const struct {
        const char* id;
        int64_t reconnect;
        bool retries_soon;
    } cases[] = {{"soon", 1, true}, {"late", 4294968, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reconnect);
        // Bound but not yet listening: the first attempt is refused.
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        socklen_t len = sizeof(sin);
        ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&sin), &len), 0);
        ChardevSocket sock;
        sock.addr = {.type = SOCKET_ADDRESS_TYPE_INET,
                     .u = InetSocketAddress{{"127.0.0.1", std::to_string(ntohs(sin.sin_port))}}};
        sock.server = false;
        sock.reconnect = c.reconnect;
        zmp_chardev_add(c.id, {.type = CHARDEV_BACKEND_KIND_SOCKET, .u = sock}, &error_abort);
        const auto run_for_ms = [](int ms) {
            const gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
            while (g_get_monotonic_time() < end) {
                main_loop_wait(true);
                g_usleep(1000);
            }
        };
        run_for_ms(300);
        ASSERT_EQ(listen(server, 1), 0);
        bool connected = false;
        for (int i = 0; i < 30 && !connected; i++) {
            run_for_ms(100);
            const int peer = accept(server, nullptr, nullptr);
            if (peer >= 0) {
                connected = true;
                close(peer);
            }
        }
        EXPECT_EQ(connected, c.retries_soon);
        zmp_chardev_remove(c.id, &error_abort);
        close(server);
    }
}

}  // namespace
}  // namespace zova
