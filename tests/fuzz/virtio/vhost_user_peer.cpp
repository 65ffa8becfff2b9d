// The virtio target's vhost-user back end: a thread that polls the connection and the queues' kick descriptors and
// hands what comes to the back-end library.

#include "tests/fuzz/virtio/vhost_user_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "host/vhost/libvhost_user.h"

namespace zova::fuzz {
namespace {

/// What one request gets written at most: a back end answers from what it has, not from what the guest asks.
constexpr size_t MAX_REPLY = 64 * 1024;
/// The requests that one kick completes at most; the rest wait for the next.
constexpr unsigned MAX_REQUESTS_PER_KICK = 256;
/// The rounds of ready descriptors that one settling serves at most.
constexpr unsigned MAX_SETTLE_ROUNDS = 64;

struct Watch {
    int fd;
    VuWatchCb cb;
    void* data;
};

struct Peer {
    VuDev dev;
    int frontend = -1;  ///< The front end's end of the connection.
    int stop = -1;      ///< An eventfd that ends the thread.
    int settle = -1;    ///< An eventfd that asks the thread to serve what is ready and say so.
    int settled = -1;   ///< The thread's answer.
    bool serving = false;
    bool shut = false;  ///< The connection has been ended.
    std::vector<Watch> watches;
    std::thread thread;
};

Peer& peer() {
    static Peer* const p = new Peer;  // Never destroyed: the process may end from any thread.
    return *p;
}

void peer_set_watch(VuDev*, int fd, int, VuWatchCb cb, void* data) {
    auto& watches = peer().watches;
    auto it = std::find_if(watches.begin(), watches.end(), [fd](const Watch& w) { return w.fd == fd; });
    if (it != watches.end()) {
        *it = {fd, cb, data};
    } else {
        watches.push_back({fd, cb, data});
    }
}

void peer_remove_watch(VuDev*, int fd) {
    auto& watches = peer().watches;
    std::erase_if(watches, [fd](const Watch& w) { return w.fd == fd; });
}

void peer_panic(VuDev*, const char*) {
    // The library has marked the device broken; the front end finds out when the connection ends below.
    peer().serving = false;
}

void peer_handle_queue(VuDev* dev, int qidx) {
    VuVirtq* vq = vu_get_queue(dev, qidx);
    for (unsigned n = 0; n < MAX_REQUESTS_PER_KICK; n++) {
        std::unique_ptr<VuVirtqElement> elem = vu_queue_pop<VuVirtqElement>(dev, vq);
        if (!elem) {
            break;
        }
        size_t written = 0;
        for (const iovec& iov : elem->in_sg) {
            const size_t n = std::min(iov.iov_len, MAX_REPLY - written);
            memset(iov.iov_base, 0, n);
            written += n;
        }
        vu_queue_push(dev, vq, elem.get(), unsigned(written));
    }
    vu_queue_notify(dev, vq);
}

void peer_queue_set_started(VuDev* dev, int qidx, bool started) {
    vu_set_queue_handler(dev, vu_get_queue(dev, qidx), started ? peer_handle_queue : nullptr);
}

constexpr VuDevIface rng_iface{.queue_set_started = peer_queue_set_started};

// A disk of 1 MiB with 512-byte blocks, which flushes, discards and writes zeroes, with one queue.
constexpr uint64_t BLK_FEATURES = (1u << 1) | (1u << 2) | (1u << 6) | (1u << 9) | (1u << 13) | (1u << 14);

uint64_t blk_get_features(VuDev*) { return BLK_FEATURES; }

int blk_get_config(VuDev*, uint8_t* config, uint32_t len) {
    // capacity (sectors), size_max, seg_max, the geometry, blk_size, the topology, writeback, a byte, num_queues.
    uint8_t bytes[64] = {};
    const uint64_t capacity = 2048;
    const uint32_t size_max = 65536, seg_max = 126, blk_size = 512;
    const uint16_t num_queues = 1;
    memcpy(bytes + 0, &capacity, 8);
    memcpy(bytes + 8, &size_max, 4);
    memcpy(bytes + 12, &seg_max, 4);
    memcpy(bytes + 20, &blk_size, 4);
    memcpy(bytes + 34, &num_queues, 2);
    memset(config, 0, len);
    memcpy(config, bytes, std::min<size_t>(len, sizeof(bytes)));
    return 0;
}

int any_set_config(VuDev*, const uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; }

// A GPIO controller of eight lines without names.
int gpio_get_config(VuDev*, uint8_t* config, uint32_t len) {
    memset(config, 0, len);
    if (len >= 2) {
        config[0] = 8;
    }
    return 0;
}

// An input device with no record for any select: its configuration reads as zeros.
int input_get_config(VuDev*, uint8_t* config, uint32_t len) {
    memset(config, 0, len);
    return 0;
}

constexpr VuDevIface blk_iface{.get_features = blk_get_features,
                               .queue_set_started = peer_queue_set_started,
                               .get_config = blk_get_config,
                               .set_config = any_set_config};
constexpr VuDevIface gpio_iface{
    .queue_set_started = peer_queue_set_started, .get_config = gpio_get_config, .set_config = any_set_config};
constexpr VuDevIface input_iface{
    .queue_set_started = peer_queue_set_started, .get_config = input_get_config, .set_config = any_set_config};

const VuDevIface* iface_of(VhostUserPeerDevice device) {
    switch (device) {
    case VhostUserPeerDevice::Entropy: return &rng_iface;
    case VhostUserPeerDevice::Block: return &blk_iface;
    case VhostUserPeerDevice::Gpio: return &gpio_iface;
    case VhostUserPeerDevice::Input: return &input_iface;
    }
    return &rng_iface;
}

/// Serves what is ready, waiting up to `timeout` ms for something. False once told to stop; `*idle` says whether
/// nothing was ready.
bool peer_serve_once(int timeout, bool* idle) {
    Peer& p = peer();
    static thread_local std::vector<pollfd> fds;
    static thread_local std::vector<Watch> ready;
    if (!p.serving && !p.shut) {
        // As a back end that gives up: the front end sees the connection end.
        shutdown(p.dev.sock, SHUT_RDWR);
        p.shut = true;
    }
    fds.assign({{p.stop, POLLIN, 0}, {p.settle, POLLIN, 0}});
    if (p.serving) {
        fds.push_back({p.dev.sock, POLLIN, 0});
    }
    for (const Watch& w : p.watches) {
        fds.push_back({w.fd, POLLIN, 0});
    }
    const int n = poll(fds.data(), fds.size(), timeout);
    *idle = n <= 0;
    if (n <= 0) {
        return true;
    }
    if (fds[0].revents) {
        return false;
    }
    if (fds[1].revents) {
        // Whatever the front end has sent or kicked is there already: serve it all, then answer.
        eventfd_t value;
        eventfd_read(p.settle, &value);
        bool quiet = false;
        for (unsigned round = 0; !quiet && round < MAX_SETTLE_ROUNDS; round++) {
            if (!peer_serve_once(0, &quiet)) {
                return false;
            }
        }
        eventfd_write(p.settled, 1);
        *idle = false;
        return true;
    }
    size_t at = 2;
    if (p.serving && fds[at++].revents && !vu_handle_message(&p.dev)) {
        p.serving = false;
    }
    // A callback may change the watches.
    ready.clear();
    for (const Watch& w : p.watches) {
        if (at < fds.size() && fds[at].fd == w.fd && fds[at].revents) {
            ready.push_back(w);
        }
        at++;
    }
    for (const Watch& w : ready) {
        const bool still = std::any_of(p.watches.begin(), p.watches.end(),
                                       [&w](const Watch& now) { return now.fd == w.fd && now.cb == w.cb; });
        if (still) {
            w.cb(&p.dev, VU_WATCH_IN, w.data);
        }
    }
    return true;
}

void peer_serve() {
    bool idle;
    while (peer_serve_once(-1, &idle)) {
    }
}

void peer_start() {
    Peer& p = peer();
    p.thread = std::thread(peer_serve);
}

}  // namespace

int vhost_user_peer_open(VhostUserPeerDevice device) {
    Peer& p = peer();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("socketpair");
        return -1;
    }
    p.stop = eventfd(0, EFD_CLOEXEC);
    p.settle = eventfd(0, EFD_CLOEXEC);
    p.settled = eventfd(0, EFD_CLOEXEC);
    if (p.stop < 0 || p.settle < 0 || p.settled < 0) {
        perror("eventfd");
        return -1;
    }
    if (!vu_init(&p.dev, 8, pair[1], peer_panic, nullptr, peer_set_watch, peer_remove_watch, iface_of(device))) {
        fprintf(stderr, "vhost-user back end: the queues cannot be allocated\n");
        return -1;
    }
    p.frontend = pair[0];
    p.serving = true;
    peer_start();
    return p.frontend;
}

void vhost_user_peer_stop() {
    Peer& p = peer();
    if (!p.thread.joinable()) {
        return;
    }
    eventfd_write(p.stop, 1);
    p.thread.join();
    eventfd_t value;
    eventfd_read(p.stop, &value);
}

void vhost_user_peer_settle() {
    Peer& p = peer();
    if (!p.thread.joinable()) {
        return;
    }
    eventfd_write(p.settle, 1);
    eventfd_t value;
    eventfd_read(p.settled, &value);
}

void vhost_user_peer_restart_in_child() {
    Peer& p = peer();
    if (p.frontend < 0) {
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return;
    }
    for (const auto& [fresh, old] : {std::pair{pair[0], p.frontend}, std::pair{pair[1], p.dev.sock}}) {
        // Each end keeps its mode (the character device may have made its end non-blocking).
        const int flags = fcntl(old, F_GETFL);
        dup3(fresh, old, O_CLOEXEC);
        close(fresh);
        if (flags >= 0) {
            fcntl(old, F_SETFL, flags);
        }
    }
    peer_start();
}

}  // namespace zova::fuzz
