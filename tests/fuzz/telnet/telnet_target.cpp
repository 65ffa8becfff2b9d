// The socket character device's telnet negotiation: the input is what a client sends to a telnet server (or a
// tn3270 one), through a local socket. The first byte is how much the front end takes at a time. The front end
// must never get more than it said it had room for.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glib.h>

#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

constexpr int MAX_ROUNDS = 2000;

struct Server {
    std::string folder, path;
    CharFrontEnd fe;
    int room = 1;       ///< What the front end takes at a time.
    bool open = false;  ///< Between OPENED and CLOSED.
    size_t opened = 0;  ///< How many connections it has taken.
    size_t received = 0;
};
/// Never destroyed: the process can end from any thread while another still uses it.
Server& server = *new Server;

int telnet_can_read(void*) { return server.room; }

void telnet_read(void*, const uint8_t*, int size) {
    if (size > server.room) {
        fprintf(stderr, "The front end got %d bytes when it had room for %d\n", size, server.room);
        abort();
    }
    server.received += size;
}

void telnet_event(void*, CharEvent event) {
    if (event == CHAR_EVENT_OPENED) {
        server.open = true;
        server.opened++;
    } else if (event == CHAR_EVENT_CLOSED) {
        server.open = false;
    }
}

void remove_folder() {
    unlink(server.path.c_str());
    rmdir(server.folder.c_str());
}

bool telnet_init(std::string_view config) {
    if (!config.empty() && config != "tn3270") {
        fprintf(stderr, "No telnet configuration '%.*s'; they are telnet and telnet-tn3270\n",
                static_cast<int>(config.size()), config.data());
        return false;
    }
    main_loop_setup(&error_abort);
    zova_mutex_lock_iothread();
    gchar* folder = g_dir_make_tmp("zova-fuzz-XXXXXX", nullptr);
    if (!folder) {
        perror("g_dir_make_tmp");
        return false;
    }
    server.folder = folder;
    g_free(folder);
    server.path = server.folder + "/telnet";
    atexit(remove_folder);
    const std::string spec =
        "unix:" + server.path + ",server=on,wait=off," + (config.empty() ? "telnet=on" : "tn3270=on");
    Chardev* chr = zova_chr_new("fuzz-telnet", spec.c_str(), nullptr);
    if (!chr) {
        return false;
    }
    zova_chr_fe_init(&server.fe, chr, &error_abort);
    zova_chr_fe_set_handlers(&server.fe, {telnet_can_read, nullptr}, {telnet_read, nullptr}, {telnet_event, nullptr},
                             nullptr, nullptr, true);
    return true;
}

void telnet_run(std::span<const uint8_t> input) {
    server.room = input.empty() ? 1 : input[0] % 64 + 1;
    const auto data = input.empty() ? input : input.subspan(1);

    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", server.path.c_str());
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        perror("connect");
        abort();
    }
    // The server's own negotiation is read and dropped, so that its writes never block. The front end may take one
    // byte a round, so the rounds grow with the input.
    const size_t opened = server.opened;
    const size_t rounds = MAX_ROUNDS + data.size();
    size_t sent = 0;
    for (size_t round = 0; round < rounds && (sent < data.size() || server.opened == opened); round++) {
        if (sent < data.size()) {
            const ssize_t n = write(client, data.data() + sent, data.size() - sent);
            sent += n > 0 ? n : 0;
        }
        uint8_t drop[4096];
        while (read(client, drop, sizeof(drop)) > 0) {
        }
        main_loop_wait(true);
    }
    close(client);
    for (size_t round = 0; round < rounds && (server.open || server.opened == opened); round++) {
        main_loop_wait(true);
    }
    // A connection left behind would be the next input's, and those that follow it would wait in the listener's
    // queue until it is full.
    if (server.open || server.opened == opened) {
        fprintf(stderr, "The server has not taken the connection and seen it end after %zu rounds\n", rounds);
        abort();
    }
}

const FuzzTargetRegistration telnet_target{{.name = "telnet", .init = telnet_init, .run = telnet_run}};

}  // namespace
}  // namespace zova::fuzz
