// The WebSocket server channel: the input is what a client sends, the upgrade request and then its frames, through
// a local socket whose far end it then shuts. The channel must answer, decode and come to an end of its stream or
// an error within a bounded number of rounds, and never hold more decoded input than its limit allows.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "host/io/channel_socket.h"
#include "host/io/channel_websock.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

constexpr size_t MAX_ROUNDS = 2000;

struct Handshake {
    bool done = false;
    bool ok = false;
};

void handshake_done(ZIOTask* task, gpointer opaque) {
    auto* handshake = static_cast<Handshake*>(opaque);
    handshake->ok = !zio_task_propagate_error(task, nullptr);
    handshake->done = true;
}

bool websocket_init(std::string_view) {
    main_loop_setup(&error_abort);
    zova_mutex_lock_iothread();
    return true;
}

/// Writes what the peer still has to send, and drops what the server sent it, so that neither side blocks.
void peer_round(int peer, std::span<const uint8_t> data, size_t* sent) {
    if (*sent < data.size()) {
        const ssize_t n = write(peer, data.data() + *sent, data.size() - *sent);
        *sent += n > 0 ? size_t(n) : 0;
        if (*sent == data.size()) {
            shutdown(peer, SHUT_WR);
        }
    }
    uint8_t drop[4096];
    while (read(peer, drop, sizeof(drop)) > 0) {
    }
}

void websocket_run(std::span<const uint8_t> input) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) < 0) {
        perror("socketpair");
        abort();
    }
    ZIOChannelSocket* master = zio_channel_socket_new_fd(pair[0], &error_abort);
    ZIOChannelWebsock* ws = zio_channel_websock_new_server(master);
    object_unref(master);
    Handshake handshake;
    zio_channel_websock_handshake(ws, handshake_done, &handshake, nullptr);

    size_t sent = 0;
    if (input.empty()) {
        shutdown(pair[1], SHUT_WR);
    }
    const size_t rounds = MAX_ROUNDS + input.size();
    for (size_t round = 0; round < rounds && !handshake.done; round++) {
        peer_round(pair[1], input, &sent);
        main_loop_wait(true);
    }
    if (!handshake.done) {
        fprintf(stderr, "The handshake has not ended after %zu rounds\n", rounds);
        abort();
    }

    bool ended = !handshake.ok;
    if (handshake.ok) {
        static const char reply[] = "a reply that the peer drops";
        zio_channel_write(ws, reply, sizeof(reply), nullptr);
    }
    for (size_t round = 0; round < rounds && !ended; round++) {
        peer_round(pair[1], input, &sent);
        uint8_t buf[4096];
        ssize_t n;
        while ((n = zio_channel_read(ws, buf, sizeof(buf), nullptr)) > 0) {
        }
        ended = n == 0 || n == -1;
        if (ws->rawinput.offset > 2 * ZIO_CHANNEL_WEBSOCK_MAX_BUFFER) {
            fprintf(stderr, "The channel holds %zu decoded bytes\n", ws->rawinput.offset);
            abort();
        }
        main_loop_wait(true);
    }
    if (!ended) {
        fprintf(stderr, "The stream has not ended after %zu rounds, with %zu of %zu bytes sent\n", rounds, sent,
                input.size());
        abort();
    }
    zio_channel_close(ws, nullptr);
    object_unref(ws);
    close(pair[1]);
    // Watches that the channel left behind go before the next input.
    for (int i = 0; i < 4; i++) {
        main_loop_wait(true);
    }
}

const FuzzTargetRegistration websocket_target{{.name = "websocket", .init = websocket_init, .run = websocket_run}};

}  // namespace
}  // namespace zova::fuzz
