// Socket addresses of each kind, parsed, listened on and connected to over loopback.

#include <glib.h>
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/async/sockets.h"
#include "base/util/error.h"
#include "schema/sockets.h"

namespace zova {
namespace {

std::string take_error(Error** err) {
    // The text is copied before the error is destroyed. The caller's pointer is null afterwards,
    // so the same variable can go into the next call; with no error set the result is an empty
    // string.
    std::string text = *err ? (*err)->message : "";
    error_destroy(std::exchange(*err, nullptr));
    return text;
}

/// Accepts one connection on `listener` and checks that bytes pass both ways.
void exchange(int listener, int client) {
    ASSERT_GE(listener, 0);
    ASSERT_GE(client, 0);
    // One thread can play both ends because the kernel completes a connection into the listener's
    // backlog. The client is therefore connected already when accept() is called.
    const int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    ASSERT_EQ(write(client, "ping", 4), 4);
    char text[4];
    ASSERT_EQ(read(server, text, 4), 4);
    EXPECT_EQ(std::string(text, 4), "ping");
    ASSERT_EQ(write(server, "pong", 4), 4);
    ASSERT_EQ(read(client, text, 4), 4);
    EXPECT_EQ(std::string(text, 4), "pong");
    // All three descriptors end here, including the two passed in, so callers must not close them
    // again.
    close(server);
    close(client);
    close(listener);
}

TEST(Sockets, InetListensOnAnyFreePortAndConnects) {
    Error* err = nullptr;
    std::optional<SocketAddress> address = socket_parse("127.0.0.1:0", &err);
    ASSERT_TRUE(address) << take_error(&err);
    const int listener = socket_listen(*address, 1, &err);
    ASSERT_GE(listener, 0) << take_error(&err);
    // Port 0 lets the kernel choose, so the port to connect to is known only from the bound
    // socket.
    const std::optional<SocketAddress> local = socket_local_address(listener, &err);
    ASSERT_TRUE(local);
    const auto& inet = local->u.get<InetSocketAddress>();
    EXPECT_EQ(inet.host, "127.0.0.1");
    EXPECT_NE(inet.port, "0");

    const int client = socket_connect_address(*local, &err);
    exchange(listener, client);
}

TEST(Sockets, InetTriesTheNextPortOfARange) {
    Error* err = nullptr;
    const int first = socket_listen(*socket_parse("127.0.0.1:0", &err), 1, &err);
    ASSERT_GE(first, 0);
    const std::string busy = socket_local_address(first, &err)->u.get<InetSocketAddress>().port;
    const int port = std::atoi(busy.c_str());
    // 65535 is the highest port, so there would be no next one to offer.
    if (port >= 65535) {
        GTEST_SKIP() << "no port above the busy one";
    }
    const std::string text = "127.0.0.1:" + busy + ",to=" + std::to_string(port + 1);
    const int second = socket_listen(*socket_parse(text.c_str(), &err), 1, &err);
    // Another process may hold that single port, which says nothing about the code under test, so
    // the test is skipped.
    if (second < 0) {
        close(first);
        GTEST_SKIP() << "the next port is taken too: " << take_error(&err);
    }
    EXPECT_EQ(socket_local_address(second, &err)->u.get<InetSocketAddress>().port, std::to_string(port + 1));
    close(second);
    close(first);
}

/// Makes socket() refuse IPv4 in this process, as a host without it would.
void refuse_ipv4_sockets() {
    // The filter loads the system call's number and, unless it is socket(), jumps three
    // instructions ahead to the final ALLOW. For socket() it loads the first argument, the address
    // family, and jumps one ahead to the same ALLOW unless that is AF_INET. Only socket(AF_INET,
    // ...) reaches the ERRNO return and fails with EAFNOSUPPORT. Adding or removing an instruction
    // means recounting both jumps.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{.len = std::size(filter), .filter = filter};
    // Without the no-new-privileges flag an ordinary user may not install a filter, so it is set
    // first. A filter cannot be taken off again, so this belongs only in a process that is about
    // to end.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) < 0) {
        _exit(2);
    }
}

// The wildcard address resolves to an IPv4 result and then an IPv6 one. Where the first kind of socket cannot be
// made at all, a range of ports goes on with the next result rather than failing at the next port.
TEST(SocketsDeathTest, AResultWhoseSocketsCannotBeMadeGivesWayToTheNext) {
    // The body runs in a child process, which keeps the filter away from the other tests. The exit
    // code tells the outcomes apart: 0 for an IPv6 listener, 1 when listening failed, 2 when the
    // filter could not be installed, and 3 when the local address is unknown or not IPv6.
    EXPECT_EXIT(
        {
            refuse_ipv4_sockets();
            Error* err = nullptr;
            const int listener = socket_listen(*socket_parse(":0,to=3", &err), 1, &err);
            if (listener < 0) {
                fprintf(stderr, "%s\n", take_error(&err).c_str());
                _exit(1);
            }
            const std::optional<SocketAddress> local = socket_local_address(listener, &err);
            _exit(local && local->u.get<InetSocketAddress>().host.find(':') != std::string::npos ? 0 : 3);  // IPv6
        },
        testing::ExitedWithCode(0), "");
}

TEST(Sockets, UnixListensOnAPathAndConnects) {
    char folder[] = "/tmp/zova-sockets-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/socket";
    Error* err = nullptr;
    const std::optional<SocketAddress> address = socket_parse(("unix:" + path).c_str(), &err);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->type, SOCKET_ADDRESS_TYPE_UNIX);
    const int listener = socket_listen(*address, 1, &err);
    ASSERT_GE(listener, 0) << take_error(&err);
    // Unlike an address with port 0, the path is fixed in advance, so the client can use the very
    // address that was listened on.
    exchange(listener, socket_connect_address(*address, &err));
    // Closing a Unix socket leaves its file behind, and rmdir() needs an empty folder.
    unlink(path.c_str());
    rmdir(folder);
}

TEST(Sockets, AUnixListenerTakesThePlaceOfAStaleSocketAlone) {
    char folder[] = "/tmp/zova-sockets-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/name";
    const std::string target = std::string(folder) + "/target";
    ASSERT_TRUE(g_file_set_contents(target.c_str(), "kept", 4, nullptr));
    // `make` puts something at the path before the attempt to listen there, and `listens` says
    // whether the attempt should succeed. Only the link case uses the target.
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const std::string& target);
        bool listens;
    };
    const Case cases[] = {
        {"a stale socket",
         [](const std::string& name, const std::string&) {
             Error* err = nullptr;
             // Closing the listener leaves its file with nobody behind it, which is what makes the
             // socket stale.
             close(unix_listen_path(name.c_str(), &err));
             ASSERT_EQ(err, nullptr);
         },
         true},
        {"a file",
         [](const std::string& name, const std::string&) {
             ASSERT_TRUE(g_file_set_contents(name.c_str(), "x", 1, nullptr));
         },
         false},
        {"a pipe", [](const std::string& name, const std::string&) { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); },
         false},
        {"a link",
         [](const std::string& name, const std::string& to) { ASSERT_EQ(symlink(to.c_str(), name.c_str()), 0); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(path, target);
        struct stat before;
        // lstat() looks at the link itself where stat() would follow it to the target. This also
        // catches a failed `make`, whose own assertion returns only from the lambda.
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        Error* err = nullptr;
        const int listener = unix_listen_path(path.c_str(), &err);
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        if (c.listens) {
            ASSERT_GE(listener, 0) << take_error(&err);
            EXPECT_TRUE(S_ISSOCK(after.st_mode));
            close(listener);
        } else {
            EXPECT_EQ(listener, -1);
            EXPECT_NE(take_error(&err).find("Failed to bind socket to " + path), std::string::npos);
            // The same inode and mode show that the entry was left alone, not deleted and made
            // anew.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        // Each case needs the name to be free again, whether the listener's socket or the refused
        // entry holds it.
        unlink(path.c_str());
    }
    gchar* kept = nullptr;
    // The link pointed here, so unchanged contents show that the refused attempt did not write
    // through it.
    ASSERT_TRUE(g_file_get_contents(target.c_str(), &kept, nullptr, nullptr));
    EXPECT_STREQ(kept, "kept");
    g_free(kept);
    unlink(target.c_str());
    rmdir(folder);
}

TEST(Sockets, ACleanupLeavesAFileThatTookTheSocketsPlace) {
    char folder[] = "/tmp/zova-sockets-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/socket";
    Error* err = nullptr;
    const int listener = unix_listen_path(path.c_str(), &err);
    ASSERT_GE(listener, 0) << take_error(&err);
    // The listener stays open while its file is swapped for a regular one. The socket still
    // carries the path it was bound to, so cleaning up by name alone would delete the newcomer.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "x", 1, nullptr));
    socket_listen_cleanup(listener, &err);
    EXPECT_EQ(err, nullptr) << take_error(&err);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    close(listener);
    unlink(path.c_str());
    rmdir(folder);
}

TEST(Sockets, AUnixAddressWithoutAPathListensOnANewNameInTheTemporaryFolder) {
    Error* err = nullptr;
    const SocketAddress address{.type = SOCKET_ADDRESS_TYPE_UNIX, .u = UnixSocketAddress{}};
    const int listener = socket_listen(address, 1, &err);
    ASSERT_GE(listener, 0) << take_error(&err);
    const std::optional<SocketAddress> bound = socket_local_address(listener, &err);
    ASSERT_TRUE(bound) << take_error(&err);
    const std::string path = bound->u.get<UnixSocketAddress>().path;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(path.rfind(std::string(g_get_tmp_dir()) + "/zova-socket-", 0), 0u) << path;
    // The six X's of the template are replaced one for one, so the real name has the template's
    // length.
    EXPECT_EQ(path.size(), std::string(g_get_tmp_dir()).size() + std::string("/zova-socket-XXXXXX").size());
    // The client needs the bound address, as the requested one names no path.
    exchange(listener, socket_connect_address(*bound, &err));
    // Success here also shows that the socket had a real file at the reported path.
    EXPECT_EQ(unlink(path.c_str()), 0);
}

TEST(Sockets, AbstractUnixNamesNeedNoFile) {
    Error* err = nullptr;
    // The process id keeps two runs of the test apart, since abstract names are shared by the
    // whole network namespace. Such a name goes away with its socket, so nothing is unlinked at
    // the end.
    const SocketAddress address{
        .type = SOCKET_ADDRESS_TYPE_UNIX,
        .u = UnixSocketAddress{.path = "zova-test-" + std::to_string(getpid()), .abstract = true}};
    const int listener = socket_listen(address, 1, &err);
    ASSERT_GE(listener, 0) << take_error(&err);
    exchange(listener, socket_connect_address(address, &err));
}

TEST(Sockets, BadAddressesAreRefused) {
    Error* err = nullptr;
    EXPECT_FALSE(socket_parse("no-port-here", &err));
    EXPECT_NE(take_error(&err), "");
    // It serves first as the local end and then as the peer, and either use must be refused with
    // the same message.
    const SocketAddress unix_address{.type = SOCKET_ADDRESS_TYPE_UNIX, .u = UnixSocketAddress{.path = "/x"}};
    const SocketAddress inet_address = *socket_parse("127.0.0.1:9", &err);
    // A datagram socket has internet addresses only, at both ends.
    EXPECT_EQ(socket_dgram(inet_address, &unix_address, &err), -1);
    EXPECT_EQ(take_error(&err), "socket type unsupported for datagram");
    EXPECT_EQ(socket_dgram(unix_address, nullptr, &err), -1);
    EXPECT_EQ(take_error(&err), "socket type unsupported for datagram");

    // The same address without the option is an ordinary one, so the refusal below comes from
    // keep-alive alone.
    SocketAddress keep_alive = inet_address;
    keep_alive.u.get<InetSocketAddress>().keep_alive = true;
    EXPECT_EQ(socket_listen(keep_alive, 1, &err), -1);
    EXPECT_EQ(take_error(&err), "keep-alive option is not supported for passive sockets");
}

TEST(Sockets, DatagramsPassBetweenTwoConnectedEnds) {
    // A datagram socket takes only what its peer sends, so each end is made with the other's address.
    Error* err = nullptr;
    const SocketAddress any_port = *socket_parse("127.0.0.1:0", &err);
    // Each end needs the other's port before it exists, so a probe finds a free one first. Its
    // peer, port 9, is only a placeholder: connecting a datagram socket sends nothing, so nobody
    // has to listen there.
    const int probe = socket_dgram(*socket_parse("127.0.0.1:9", &err), &any_port, &err);
    ASSERT_GE(probe, 0) << take_error(&err);
    const SocketAddress first_end = *socket_local_address(probe, &err);
    const int second = socket_dgram(first_end, &any_port, &err);
    ASSERT_GE(second, 0) << take_error(&err);
    // The probe must release its port before `first` binds it. Say the probe got 40001 and
    // `second` got 40002: `second` already sends to 40001, and `first` now takes 40001 with 40002
    // as its peer.
    close(probe);
    const int first = socket_dgram(*socket_local_address(second, &err), &first_end, &err);
    ASSERT_GE(first, 0) << take_error(&err);

    ASSERT_EQ(write(second, "datagram", 8), 8);
    pollfd ready{.fd = first, .events = POLLIN};
    // The ten-second limit turns a lost datagram into a failure instead of a hang.
    ASSERT_EQ(poll(&ready, 1, 10'000), 1);
    // The buffer is larger than the message, so a result of 8 is the datagram's true length and
    // not a cut at the buffer's end.
    char text[16];
    EXPECT_EQ(recv(first, text, sizeof text, 0), 8);
    close(first);
    close(second);
}

}  // namespace
}  // namespace zova
