// The NBD server's wire: the input is what a client sends, from the first byte after the greeting through
// option haggling to requests, through a local socket. The export is a writable null disk of 1 MiB. The server's
// replies are read and dropped; each input is a connection of its own, which ends when the input does.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/export/export.h"
#include "host/nbd/server.h"
#include "schema/block_export.h"
#include "schema/sockets.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

constexpr int MAX_ROUNDS = 4000;

// Never destroyed: the process can end from any thread while another still uses it.
std::string& folder = *new std::string;
std::string& path = *new std::string;

void remove_folder() {
    unlink(path.c_str());
    rmdir(folder.c_str());
}

bool nbd_server_init(std::string_view) {
    main_loop_setup(&error_abort);
    zova_mutex_lock_iothread();
    gchar* made = g_dir_make_tmp("zova-fuzz-XXXXXX", nullptr);
    if (!made) {
        perror("g_dir_make_tmp");
        return false;
    }
    folder = made;
    g_free(made);
    path = folder + "/nbd";
    atexit(remove_folder);

    Ref<ZDict> options = zdict_create();
    zdict_put_string(options.get(), "driver", "null-co");
    zdict_put_string(options.get(), "node-name", "disk");
    zdict_put_string(options.get(), "size", "1048576");
    zdict_put_string(options.get(), "read-zeroes", "on");
    BlockNode* disk = bdrv_open(nullptr, nullptr, std::move(options), BDRV_O_RDWR, &error_abort);
    (void)disk;

    SocketAddress address{.type = SOCKET_ADDRESS_TYPE_UNIX};
    address.u = UnixSocketAddress{.path = path};
    nbd_server_start(address, nullptr, nullptr, 0, &error_abort);
    BlockExportOptions exp;
    exp.type = BLOCK_EXPORT_TYPE_NBD;
    exp.id = "disk";
    exp.node_name = "disk";
    exp.writable = true;
    exp.u = BlockExportOptionsNbd{{.name = "disk", .description = "the fuzzed export"}};
    blk_exp_add(exp, &error_abort);
    return true;
}

bool has_clients() {
    NBDExport* exp = nbd_export_lookup("disk");
    return exp && !exp->clients.empty();
}

void nbd_server_run(std::span<const uint8_t> input) {
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        perror("connect");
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
    for (int round = 0; round < MAX_ROUNDS && has_clients(); round++) {
        main_loop_wait(true);
    }
}

const FuzzTargetRegistration nbd_server_target{{.name = "nbd-server", .init = nbd_server_init, .run = nbd_server_run}};

}  // namespace
}  // namespace zova::fuzz
