// Channels: the whole-transfer loops, the simple channels, socket descriptor passing, commands, and the
// WebSocket server against a client that this test plays.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/util/error.h"
#include "host/io/channel_command.h"
#include "host/io/channel_file.h"
#include "host/io/channel_socket.h"
#include "host/io/channel_tls.h"
#include "host/io/channel_websock.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

TEST(Channel, BufferAndNull) {
    ZIOChannelBuffer* buf = zio_channel_buffer_new(0);
    ASSERT_EQ(zio_channel_write(buf, "abc", 3, &error_abort), 3);
    zio_channel_io_seek(buf, 0, SEEK_SET, &error_abort);
    char out[10];
    EXPECT_EQ(zio_channel_read(buf, out, sizeof(out), &error_abort), 3);
    EXPECT_EQ(zio_channel_read(buf, out, sizeof(out), &error_abort), 0);
    zio_channel_io_seek(buf, 6, SEEK_CUR, &error_abort);
    zio_channel_write(buf, "z", 1, &error_abort);
    EXPECT_EQ(std::string(buf->data.begin(), buf->data.begin() + ptrdiff_t(buf->usage)), std::string("abc\0\0\0z", 7));
    object_unref(buf);

    ZIOChannelNull* null = zio_channel_null_new();
    std::vector<char> big(4096);
    EXPECT_EQ(zio_channel_write(null, big.data(), big.size(), &error_abort), 4096);
    EXPECT_EQ(zio_channel_read_all_eof(null, out, sizeof(out), &error_abort), 0);
    LocalError err;
    EXPECT_EQ(zio_channel_read_all(null, out, sizeof(out), err.out()), -1);
    EXPECT_STREQ(err.message(), "Unexpected end-of-file before all data were read");
    zio_channel_close(null, &error_abort);
    err.reset();
    EXPECT_EQ(zio_channel_write(null, "x", 1, err.out()), -1);
    EXPECT_STREQ(err.message(), "Channel is closed: Invalid argument");
    object_unref(null);
}

TEST(Channel, SocketsPassDescriptorsOverUnixOnly) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ZIOChannelSocket* a = zio_channel_socket_new_fd(pair[0], &error_abort);
    ZIOChannelSocket* b = zio_channel_socket_new_fd(pair[1], &error_abort);
    ASSERT_TRUE(zio_channel_has_feature(a, ZIO_CHANNEL_FEATURE_FD_PASS));
    std::vector<int> fds(17, 0);
    const iovec iov{const_cast<char*>("x"), 1};
    LocalError err;
    EXPECT_EQ(zio_channel_writev_full(a, &iov, 1, fds, 0, err.out()), -1);
    EXPECT_STREQ(err.message(), "Only 16 FDs can be sent, got 17: Invalid argument");
    const int sent[] = {0, 1};
    ASSERT_EQ(zio_channel_writev_full_all(a, &iov, 1, sent, 0, &error_abort), 0);
    char byte;
    const iovec in{&byte, 1};
    std::vector<int> got;
    ASSERT_EQ(zio_channel_readv_full_all(b, &in, 1, &got, &error_abort), 0);
    ASSERT_EQ(got.size(), 2u);
    for (const int fd : got) {
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        close(fd);
    }
    zio_channel_set_blocking(b, false, &error_abort);
    EXPECT_EQ(zio_channel_read(b, &byte, 1, &error_abort), ZIO_CHANNEL_ERR_BLOCK);
    object_unref(a);
    object_unref(b);

    ZIOChannelSocket* listener = zio_channel_socket_new();
    const SocketAddress addr{.type = SOCKET_ADDRESS_TYPE_INET, .u = InetSocketAddress{{"127.0.0.1", "0"}}};
    ASSERT_EQ(zio_channel_socket_listen_sync(listener, addr, 1, &error_abort), 0);
    EXPECT_FALSE(zio_channel_has_feature(listener, ZIO_CHANNEL_FEATURE_FD_PASS));
    err.reset();
    EXPECT_EQ(zio_channel_readv_full(listener, &in, 1, &got, err.out()), -1);
    EXPECT_STREQ(err.message(), "Channel does not support file descriptor passing: Invalid argument");
    object_unref(listener);
}

/// A pipe whose other end has gone reports only a hang-up or an error, which ends a wait for either direction.
TEST(Channel, WaitingEndsWhenThePeerHangsUp) {
    for (const bool reading : {true, false}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[reading ? 1 : 0]);
        ZIOChannel* ioc = zio_channel_new_fd(fds[reading ? 0 : 1], &error_abort);
        EXPECT_TRUE(zio_channel_wait(ioc, reading ? G_IO_IN : G_IO_OUT)) << reading;
        object_unref(ioc);
    }
}

TEST(Channel, CommandsReportHowTheyEnded) {
    const char* echo[] = {"/bin/echo", "hello", nullptr};
    ZIOChannelCommand* reader = zio_channel_command_new_spawn(echo, O_RDONLY, &error_abort);
    char out[6];
    ASSERT_EQ(zio_channel_read_all(reader, out, 6, &error_abort), 0);
    EXPECT_EQ(std::string(out, 6), "hello\n");
    EXPECT_EQ(zio_channel_close(reader, &error_abort), 0);
    EXPECT_EQ(reader->pid, 0);
    object_unref(reader);

    // A command that took the data and then failed must not pass for success.
    const char* failing[] = {"/bin/sh", "-c", "cat >/dev/null; exit 3", nullptr};
    ZIOChannelCommand* writer = zio_channel_command_new_spawn(failing, O_WRONLY, &error_abort);
    ASSERT_EQ(zio_channel_write_all(writer, "data", 4, &error_abort), 0);
    LocalError err;
    EXPECT_EQ(zio_channel_close(writer, err.out()), -1);
    EXPECT_STREQ(err.message(), "Command failed with exit status 3");
    object_unref(writer);

    const char* stubborn[] = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done", nullptr};
    ZIOChannelCommand* child = zio_channel_command_new_spawn(stubborn, O_RDWR, &error_abort);
    const pid_t pid = child->pid;
    object_unref(child);
    // The finalizer reaps the child that its second signal killed within its 20 ms; on a loaded host the child may
    // not have exited by then, and is left for its parent to reap. Either way SIGKILL ended it. Its pid may serve
    // another process soon after, so it is asked of the parent's children, not of the pid's owner.
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    for (int tries = 0; reaped == 0 && tries < 1000; tries++) {
        usleep(10 * 1000);
        reaped = waitpid(pid, &status, WNOHANG);
    }
    if (reaped == pid) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was killed";
    } else {
        EXPECT_EQ(reaped, -1) << "the child was killed and reaped";
        EXPECT_EQ(errno, ECHILD);
    }

    const char* missing[] = {"no-such-program", nullptr};
    err.reset();
    EXPECT_FALSE(zio_channel_command_new_spawn(missing, O_RDONLY, err.out()));
    EXPECT_TRUE(err);
}

// A reader's watch on a command whose child has closed its input: the input pipe's error must not wake the loop
// for a source that will not dispatch, or the loop spins; the watch still fires when the output ends.
TEST(Channel, CommandsClosedInputDoesNotWakeAReader) {
    const char* closes_input[] = {"/bin/sh", "-c", "exec 0<&- 2>/dev/null; echo; exec sleep 100", nullptr};
    ZIOChannelCommand* cioc = zio_channel_command_new_spawn(closes_input, O_RDWR, &error_abort);
    char line;
    ASSERT_EQ(zio_channel_read_all(cioc, &line, 1, &error_abort), 0);

    GMainContext* ctx = g_main_context_new();
    bool fired = false;
    GSource* watch = zio_channel_create_watch(cioc, GIOCondition(G_IO_IN | G_IO_HUP));
    g_source_set_callback(watch, zio_source_func([](ZIOChannel*, GIOCondition, gpointer opaque) -> gboolean {
                              *static_cast<bool*>(opaque) = true;
                              return FALSE;
                          }),
                          &fired, nullptr);
    g_source_attach(watch, ctx);
    g_main_context_iteration(ctx, FALSE);  // takes the wake-up that attaching sent

    ASSERT_TRUE(g_main_context_acquire(ctx));
    gint priority = 0;
    g_main_context_prepare(ctx, &priority);
    GPollFD fds[8];
    gint timeout = 0;
    const gint nfds = g_main_context_query(ctx, priority, &timeout, fds, 8);
    const int woken = poll(reinterpret_cast<pollfd*>(fds), nfds_t(nfds), 0);
    const bool ready = g_main_context_check(ctx, priority, fds, nfds);
    g_main_context_dispatch(ctx);
    g_main_context_release(ctx);
    EXPECT_EQ(woken, 0) << "the poll woke without a source to dispatch: " << ready;

    kill(cioc->pid, SIGKILL);
    while (!fired) {
        g_main_context_iteration(ctx, TRUE);
    }
    g_source_destroy(watch);
    g_source_unref(watch);
    g_main_context_unref(ctx);
    zio_channel_close(cioc, nullptr);
    object_unref(cioc);
}

class WebsockTest : public MainLoopTest {
protected:
    int pair[2] = {-1, -1};
    ZIOChannelWebsock* ws = nullptr;
    bool done = false;
    std::string handshake_error;

    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ZIOChannelSocket* master = zio_channel_socket_new_fd(pair[0], &error_abort);
        zio_channel_set_blocking(master, false, &error_abort);
        ws = zio_channel_websock_new_server(master);
        object_unref(master);
    }

    void TearDown() override {
        object_unref(ws);
        close(pair[1]);
    }

    static void on_handshake(ZIOTask* task, gpointer opaque) {
        auto* self = static_cast<WebsockTest*>(opaque);
        LocalError err;
        zio_task_propagate_error(task, err.out());
        self->handshake_error = err.message();
        self->done = true;
    }

    std::string peer_read() {
        char buf[65536];
        const ssize_t n = read(pair[1], buf, sizeof(buf));
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

    std::string handshake(const std::string& request) {
        zio_channel_websock_handshake(ws, on_handshake, this, nullptr);
        EXPECT_EQ(write(pair[1], request.data(), request.size()), ssize_t(request.size()));
        run_until([&] { return done; });
        return peer_read();
    }

    static std::string frame(uint8_t first, const std::string& payload, bool masked = true) {
        std::string out(1, char(first));
        const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
        const uint8_t bit = masked ? 0x80 : 0;
        if (payload.size() <= 125) {
            out += char(bit | payload.size());
        } else {
            out += char(bit | 126);
            out += char(payload.size() >> 8);
            out += char(payload.size() & 0xff);
        }
        if (masked) {
            out.append(reinterpret_cast<const char*>(mask), 4);
        }
        for (size_t i = 0; i < payload.size(); i++) {
            out += char(payload[i] ^ (masked ? mask[i % 4] : 0));
        }
        return out;
    }

    std::string read_some() {
        char buf[8192];
        ssize_t n;
        while ((n = zio_channel_read(ws, buf, sizeof(buf), nullptr)) == ZIO_CHANNEL_ERR_BLOCK) {
            main_loop_wait(false);
        }
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
};

constexpr char REQUEST[] = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Protocol: binary, base64\r\n\r\n";

TEST_F(WebsockTest, HandshakeAndFrames) {
    const std::string reply = handshake(REQUEST);
    EXPECT_EQ(handshake_error, "");
    EXPECT_NE(reply.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Sec-WebSocket-Protocol: binary\r\n"), std::string::npos);

    // A fragmented binary message with a ping between its parts: the continuation still counts as binary.
    const std::string wire = frame(0x02, "hello ") + frame(0x89, "ping!") + frame(0x80, "world");
    ASSERT_EQ(write(pair[1], wire.data(), wire.size()), ssize_t(wire.size()));
    std::string got;
    while (got.size() < 11) {
        got += read_some();
    }
    EXPECT_EQ(got, "hello world");
    main_loop_wait(true);
    EXPECT_EQ(peer_read(), "\x8a\x05ping!");

    // Writes are bounded, and become unmasked binary frames.
    std::string big(10000, 'b');
    EXPECT_EQ(zio_channel_write(ws, big.data(), big.size(), &error_abort), 8192);
    EXPECT_EQ(zio_channel_write(ws, big.data(), 0, nullptr), ZIO_CHANNEL_ERR_BLOCK);
}

TEST_F(WebsockTest, RefusesBadRequestsAndFrames) {
    EXPECT_NE(handshake("GET /chat HTTP/1.1\r\nHost: x\r\n\r\n").find("404 Not Found"), std::string::npos);
    EXPECT_EQ(handshake_error, "Unexpected HTTP path /chat");
}

TEST_F(WebsockTest, RequestsThatAreNotUpgradesGetABadRequest) {
    const std::string reply =
        handshake("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: close\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\nServer: ZOVA VNC\r\nDate: ", 0), 0u);
    EXPECT_NE(reply.find(" GMT\r\nConnection: close\r\nSec-WebSocket-Version: 13\r\n\r\n"), std::string::npos);
    EXPECT_EQ(handshake_error, "No connection upgrade requested 'close'");
}

TEST_F(WebsockTest, UnmaskedFramesEndTheConnection) {
    handshake(REQUEST);
    const std::string wire = frame(0x82, "abcd", false);
    ASSERT_EQ(write(pair[1], wire.data(), wire.size()), ssize_t(wire.size()));
    char buf[16];
    LocalError err;
    ssize_t n;
    while ((n = zio_channel_read(ws, buf, sizeof(buf), err.out())) == ZIO_CHANNEL_ERR_BLOCK) {
        main_loop_wait(false);
    }
    EXPECT_EQ(n, -1);
    EXPECT_STREQ(err.message(), "client websocket frames must be masked");
    EXPECT_EQ(peer_read(), std::string("\x88\x1e\x03\xea", 4) + "client frames must be masked");
}

TEST_F(WebsockTest, DataBeforeACloseFrameIsDeliveredFirst) {
    handshake(REQUEST);
    // A read with nothing there leaves the background watch armed.
    char buf[16];
    EXPECT_EQ(zio_channel_read(ws, buf, sizeof(buf), nullptr), ZIO_CHANNEL_ERR_BLOCK);
    const std::string wire = frame(0x82, "last words") + frame(0x88, "");
    ASSERT_EQ(write(pair[1], wire.data(), wire.size()), ssize_t(wire.size()));
    // Let the background watch decode both frames before anyone reads.
    for (int i = 0; i < 10; i++) {
        main_loop_wait(true);
    }
    EXPECT_EQ(read_some(), "last words");
    LocalError err;
    EXPECT_EQ(zio_channel_read(ws, buf, sizeof(buf), err.out()), -1);
    EXPECT_STREQ(err.message(), "websocket closed by peer");
}

/// While the user reads nothing, the background watch decodes no more than a buffer's worth; the rest waits in
/// the socket.
TEST_F(WebsockTest, AUserThatDoesNotReadHoldsBackThePeer) {
    handshake(REQUEST);
    char buf[16];
    EXPECT_EQ(zio_channel_read(ws, buf, sizeof(buf), nullptr), ZIO_CHANNEL_ERR_BLOCK);
    const std::string chunk(1000, 'p');
    std::string wire;
    for (int i = 0; i < 64; i++) {
        wire += frame(0x82, chunk);
    }
    ASSERT_EQ(write(pair[1], wire.data(), wire.size()), ssize_t(wire.size()));
    for (int i = 0; i < 200; i++) {
        main_loop_wait(true);
    }
    EXPECT_LT(ws->rawinput.offset, ZIO_CHANNEL_WEBSOCK_MAX_BUFFER + 4096);
    size_t got = 0;
    while (got < 64 * chunk.size()) {
        got += read_some().size();
    }
    EXPECT_EQ(got, 64 * chunk.size());
}

TEST_F(WebsockTest, PeerThatClosesMidFrameIsAtEndOfFile) {
    handshake(REQUEST);
    const std::string wire = frame(0x82, "complete") + frame(0x82, "cut short").substr(0, 8);
    ASSERT_EQ(write(pair[1], wire.data(), wire.size()), ssize_t(wire.size()));
    shutdown(pair[1], SHUT_WR);
    EXPECT_EQ(read_some(), "complete");
    char buf[16];
    ssize_t n;
    while ((n = zio_channel_read(ws, buf, sizeof(buf), nullptr)) == ZIO_CHANNEL_ERR_BLOCK) {
        main_loop_wait(false);
    }
    EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST(Channel, TlsNeedsASessionThatThisBuildCannotMake) {
    ZIOChannelNull* master = zio_channel_null_new();
    LocalError err;
    EXPECT_FALSE(zio_channel_tls_new_client(master, nullptr, "host", err.out()));
    EXPECT_STREQ(err.message(), "TLS requires GNUTLS support");
    err.reset();
    EXPECT_FALSE(zio_channel_tls_new_server(master, nullptr, nullptr, err.out()));
    EXPECT_STREQ(err.message(), "TLS requires GNUTLS support");
    EXPECT_EQ(master->ref.load(), 1u) << "the half-made channel let go of its master";
    object_unref(master);

    err.reset();
    EXPECT_FALSE(object_new_with_props(TYPE_ZCRYPTO_TLS_CREDS_X509, object_get_objects_root(), "tls",
                                       {{"endpoint", "server"}, {"dir", "/tmp"}}, err.out()));
    EXPECT_STREQ(err.message(), "TLS credentials support requires GNUTLS");
}

}  // namespace
}  // namespace zova
