// The NBD client's side: a block node of the NBD driver connects, through a local socket, to a server in this
// process that answers its negotiation and its requests from the input. Once the node is open it is read,
// written, zeroed, discarded, asked for block status and flushed, and closed.
//
// The first byte of the input chooses the node's options: bit 0 asks for a dirty bitmap's context in place of
// "base:allocation". The rest is a sequence of chunks, each a kind (1 byte), a length (2 bytes) and that many
// bytes, which the server sends in turn:
// - kind 0: as they stand;
// - kind 1: after it has read the client's next option, with the option's number written over bytes 8 to 11,
//   where an option reply has it;
// - kind 2: after it has read the client's next request (and what a write carries), with the request's cookie
//   written over bytes 8 to 15, where every reply has it;
// - kind 3: with the last request's cookie written over bytes 8 to 15, as the next chunk of a structured reply.
// What the client sends before the magic of an option or a request (its flags after the greeting) is skipped.
// Once the chunks are sent the server hangs up, and the client's requests fail from then on.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

constexpr size_t MAX_CHUNKS = 256;
/// How long, in all, the server of one input waits for the client to send something.
constexpr int64_t WAIT_BUDGET_MS = 500;
constexpr int WAIT_ONE_MS = 20;
constexpr size_t MAX_SKIPPED = 64;
constexpr uint32_t MAX_PAYLOAD = 32 << 20;
constexpr int64_t IO_SIZE = 64 * 1024;

constexpr uint8_t OPTION_MAGIC[] = {'I', 'H', 'A', 'V', 'E', 'O', 'P', 'T'};
constexpr uint8_t REQUEST_MAGIC[] = {0x25, 0x60, 0x95, 0x13};
constexpr uint16_t CMD_WRITE = 1;

// Never destroyed: the process can end from any thread while another still uses it.
std::string& folder = *new std::string;
std::string& path = *new std::string;
int listener = -1;
unsigned connections = 0;

void remove_folder() {
    unlink(path.c_str());
    rmdir(folder.c_str());
}

bool nbd_client_init(std::string_view) {
    main_loop_setup(&error_abort);
    zova_mutex_lock_iothread();
    gchar* made = g_dir_make_tmp("zova-fuzz-XXXXXX", nullptr);
    if (!made) {
        perror("g_dir_make_tmp");
        return false;
    }
    folder = made;
    g_free(made);
    atexit(remove_folder);
    return true;
}

/// A socket of its own for each input, at a path of its own: a connection that an earlier input's client makes
/// late (its connecting thread can outlive the node) is refused, and cannot be taken for this one's.
bool listen_anew() {
    path = folder + "/nbd-" + std::to_string(connections++);
    unlink(path.c_str());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 ||
        listen(listener, 4) < 0) {
        perror("nbd-client: listen");
        return false;
    }
    return true;
}

/// The threads of the process. The client's connecting threads are detached and end by themselves once they have
/// handed their result over, and one may start in the background as the node tries to reconnect; on its way out such
/// a thread still holds memory that only its thread-specific data points to, which the fuzzer's leak check after the
/// input would take for lost.
size_t thread_count() {
    GDir* dir = g_dir_open("/proc/self/task", 0, nullptr);
    if (!dir) {
        return 0;
    }
    size_t count = 0;
    while (g_dir_read_name(dir)) {
        count++;
    }
    g_dir_close(dir);
    return count;
}

/// The server's side of one connection.
class FakeServer {
public:
    explicit FakeServer(std::span<const uint8_t> chunks) : chunks_(chunks) {}

    /// Until the chunks are sent, or the client has gone.
    void serve() {
        budget_end_ms_ = now_ms() + WAIT_BUDGET_MS;
        // The node connects as it opens, or fails to open without connecting: the connection is waited for until
        // the client has finished, since one left in the queue would wait for a greeting for ever.
        pollfd p{.fd = listener, .events = POLLIN};
        while (!done_ && poll(&p, 1, 10) <= 0) {
        }
        if (done_) {
            return;
        }
        fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0) {
            return;
        }
        size_t at = 0;
        for (size_t n = 0; n < MAX_CHUNKS && at + 3 <= chunks_.size() && !gone_; n++) {
            const uint8_t kind = chunks_[at] % 4;
            const size_t length = std::min<size_t>(chunks_[at + 1] | chunks_[at + 2] << 8, chunks_.size() - at - 3);
            std::vector<uint8_t> bytes(chunks_.begin() + at + 3, chunks_.begin() + at + 3 + length);
            at += 3 + length;
            if (kind == 1 && read_option(&option_)) {
                overwrite(bytes, 8, option_, 4);
            } else if (kind == 2 && read_request(&cookie_)) {
                overwrite(bytes, 8, cookie_, 8);
            } else if (kind == 3) {
                overwrite(bytes, 8, cookie_, 8);
            }
            send_all(bytes);
        }
        close(fd_);
    }

    /// The client has finished: the server waits for it no more.
    void stop_waiting() { done_ = true; }

private:
    static int64_t now_ms() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
    }

    bool wait_readable(int fd) {
        for (;;) {
            const int64_t left = budget_end_ms_ - now_ms();
            pollfd p{.fd = fd, .events = POLLIN};
            const int wait = done_ ? 0 : static_cast<int>(std::clamp<int64_t>(left, 0, WAIT_ONE_MS));
            const int n = poll(&p, 1, wait);
            if (n > 0) {
                return true;
            }
            if ((n < 0 && errno != EINTR) || wait < WAIT_ONE_MS || done_) {
                return false;
            }
        }
    }

    /// Reads until `buffer_` holds `count` bytes; false if the client is silent or has gone.
    bool fill(size_t count) {
        while (buffer_.size() < count) {
            if (!wait_readable(fd_)) {
                return false;
            }
            uint8_t bytes[65536];
            const ssize_t n = read(fd_, bytes, std::min(sizeof(bytes), count - buffer_.size()));
            if (n <= 0) {
                gone_ = n == 0 || errno != EINTR;
                return false;
            }
            buffer_.insert(buffer_.end(), bytes, bytes + n);
        }
        return true;
    }

    /// Skips to `magic` and takes a message of `size` bytes that begins with it.
    bool take_message(std::span<const uint8_t> magic, size_t size, std::vector<uint8_t>* message) {
        for (size_t skipped = 0; skipped <= MAX_SKIPPED; skipped++) {
            if (!fill(magic.size())) {
                return false;
            }
            if (std::equal(magic.begin(), magic.end(), buffer_.begin())) {
                if (!fill(size)) {
                    return false;
                }
                message->assign(buffer_.begin(), buffer_.begin() + size);
                buffer_.erase(buffer_.begin(), buffer_.begin() + size);
                return true;
            }
            buffer_.erase(buffer_.begin());
        }
        return false;
    }

    /// Drops what follows a message: an option's data, a write's payload.
    bool skip(uint32_t count) {
        while (count) {
            const size_t step = std::min<size_t>(count, 65536);
            if (!fill(step)) {
                return false;
            }
            buffer_.erase(buffer_.begin(), buffer_.begin() + step);
            count -= step;
        }
        return true;
    }

    static uint64_t be(const std::vector<uint8_t>& bytes, size_t at, size_t size) {
        uint64_t value = 0;
        for (size_t i = 0; i < size; i++) {
            value = value << 8 | bytes[at + i];
        }
        return value;
    }

    /// An option: its magic, number and length, then its data.
    bool read_option(uint64_t* option) {
        std::vector<uint8_t> header;
        if (!take_message(OPTION_MAGIC, 16, &header)) {
            return false;
        }
        *option = be(header, 8, 4);
        return skip(static_cast<uint32_t>(std::min<uint64_t>(be(header, 12, 4), MAX_PAYLOAD)));
    }

    /// A request: magic, flags, type, cookie, offset and length, then a write's data.
    bool read_request(uint64_t* cookie) {
        std::vector<uint8_t> header;
        if (!take_message(REQUEST_MAGIC, 28, &header)) {
            return false;
        }
        *cookie = be(header, 8, 8);
        if (be(header, 6, 2) == CMD_WRITE) {
            return skip(static_cast<uint32_t>(std::min<uint64_t>(be(header, 24, 4), MAX_PAYLOAD)));
        }
        return true;
    }

    static void overwrite(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t size) {
        for (size_t i = 0; i < size && at + i < bytes.size(); i++) {
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
        }
    }

    void send_all(const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                gone_ = true;
                return;
            }
            sent += n;
        }
    }

    std::span<const uint8_t> chunks_;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    uint64_t option_ = 0, cookie_ = 0;
    int64_t budget_end_ms_ = 0;
    bool gone_ = false;
    std::atomic<bool> done_{false};
};

/// What a user of the node does: every kind of request, at its start, middle and end.
void exercise(BlockNode* bs) {
    LocalError err;
    BlockBackend* blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, err.out());
    if (!blk) {
        return;
    }
    std::vector<uint8_t> buf(IO_SIZE, 0x5a);
    const int64_t length = blk_getlength(blk);
    if (length > 0) {
        const int64_t last = std::max<int64_t>(0, length - IO_SIZE) & ~int64_t{511};
        for (const int64_t at : {int64_t{0}, (length / 2) & ~int64_t{511}, last}) {
            const int64_t bytes = std::min(IO_SIZE, length - at);
            blk_pread(blk, at, bytes, buf.data(), 0);
            int64_t pnum = 0, map = 0;
            BlockNode* file = nullptr;
            bdrv_block_status(bs, at, bytes, &pnum, &map, &file);
        }
        blk_pwrite(blk, 0, std::min<int64_t>(length, 4096), buf.data(), 0);
        blk_pwrite(blk, last, std::min<int64_t>(length - last, 4096), buf.data(), BDRV_REQ_FORCE_UNIT_ACCESS);
        blk_pwrite_zeroes(blk, 0, std::min<int64_t>(length, 8192), BDRV_REQ_UNMAP_OK);
        blk_pdiscard(blk, last, std::min<int64_t>(length - last, IO_SIZE));
        blk_flush(blk);
    }
    blk_unref(blk);
}

void nbd_client_run(std::span<const uint8_t> input) {
    if (input.empty()) {
        return;
    }
    const size_t threads = thread_count();
    if (!listen_anew()) {
        abort();
    }
    FakeServer server(input.subspan(1));
    std::thread thread([&server] { server.serve(); });

    Ref<ZDict> options = zdict_create();
    zdict_put_string(options.get(), "driver", "nbd");
    zdict_put_string(options.get(), "server.type", "unix");
    zdict_put_string(options.get(), "server.path", path.c_str());
    zdict_put_string(options.get(), "export", "disk");
    if (input[0] & 1) {
        zdict_put_string(options.get(), "x-dirty-bitmap", "zova:dirty-bitmap:fuzz");
    }
    LocalError err;
    if (BlockNode* bs = bdrv_open(nullptr, nullptr, std::move(options), BDRV_O_RDWR, err.out())) {
        exercise(bs);
        bdrv_unref(bs);
    } else if (!err) {
        fprintf(stderr, "An open failed without saying why\n");
        abort();
    }
    server.stop_waiting();
    thread.join();
    close(listener);
    unlink(path.c_str());
    main_loop_wait(true);
    // The input ends with the threads it started.
    for (int waited_ms = 0; waited_ms < WAIT_BUDGET_MS && thread_count() > threads; waited_ms++) {
        usleep(1000);
    }
}

const FuzzTargetRegistration nbd_client_target{{.name = "nbd-client", .init = nbd_client_init, .run = nbd_client_run}};

}  // namespace
}  // namespace zova::fuzz
