// The VNC server's client messages: the input is what a client sends after the server's greeting (its version,
// the security type, the client init, then messages), on a connection of its own, to a server with no
// authentication that shows a 64 by 48 console. The server's output is read and dropped.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/async/main_loop.h"
#include "base/options/command_line.h"
#include "base/util/error.h"
#include "base/util/process.h"
#include "machine/runstate/data_dirs.h"
#include "tests/fuzz/fuzz_target.h"
#include "ui/console.h"
#include "ui/vnc.h"

namespace zova::fuzz {
namespace {

constexpr int MAX_ROUNDS = 4000;
constexpr int W = 64, H = 48;

bool vnc_init(std::string_view) {
    main_loop_setup(&error_abort);
    zova_mutex_lock_iothread();
    // The keyboard layouts, found from the program's folder.
    exec_dir_init("/proc/self/exe");
    data_dirs_add_builtin();
    command_line_handler("vnc")("none,key-delay-ms=0");
    vnc_init_displays();
    ZovaConsole* con = graphic_console_create(nullptr, 0, nullptr, nullptr);
    zova_console_resize(con, W, H);
    console_make_active(con->index);
    auto* pixels = static_cast<uint32_t*>(surface_data(con->surface));
    for (int i = 0; i < surface_stride(con->surface) / 4 * H; i++) {
        pixels[i] = static_cast<uint32_t>(i * 2654435761u) & 0xffffff;
    }
    return true;
}

void vnc_run(std::span<const uint8_t> input) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) < 0) {
        perror("socketpair");
        abort();
    }
    const int client = fds[0];
    if (!vnc_display_accept_fd(nullptr, fds[1], false, &error_abort)) {
        abort();
    }
    size_t sent = 0;
    int idle = 0;
    for (int round = 0; round < MAX_ROUNDS && idle < 50; round++) {
        bool moved = false;
        if (sent < input.size()) {
            const ssize_t n = write(client, input.data() + sent, input.size() - sent);
            sent += n > 0 ? n : 0;
            moved = n > 0;
        }
        uint8_t drop[65536];
        ssize_t n;
        while ((n = read(client, drop, sizeof(drop))) > 0) {
            moved = true;
        }
        if (n == 0) {
            break;  // the server hung up
        }
        main_loop_wait(true);
        idle = moved || sent < input.size() ? 0 : idle + 1;
    }
    close(client);
    // The server sees the hang-up and lets the client go.
    for (int round = 0; round < 20; round++) {
        main_loop_wait(true);
    }
}

const FuzzTargetRegistration vnc_target{{.name = "vnc", .init = vnc_init, .run = vnc_run}};

}  // namespace
}  // namespace zova::fuzz
