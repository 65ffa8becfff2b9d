// The virtio target's vhost-user back end: a thread that polls the connection and one that polls the queues' kick
// descriptors, which hand what comes to the back-end library under one lock.

#include "tests/fuzz/virtio/vhost_user_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "host/vhost/libvhost_user.h"
#include "host/vhost/vhost_user_protocol.h"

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

/// A message of the GPU's display protocol on its way to the front end, with the descriptor that goes with its
/// first byte.
struct DisplayMessage {
    std::vector<uint8_t> bytes;
    int fd = -1;
    size_t written = 0;
};

struct Peer {
    VuDev dev;
    VhostUserPeerDevice device = VhostUserPeerDevice::Entropy;
    int frontend = -1;  ///< The front end's end of the connection.
    /// Held while either thread uses the library or any of this, and never while it polls.
    std::mutex lock;
    bool serving = false;
    bool shut = false;  ///< The connection has been ended.
    std::vector<Watch> watches;
    /// The GPU's display socket, from the front end's GPU-set-socket request, and what waits to go out on it:
    /// the front end reads one message at a time from its main loop, so the threads never block on it.
    int display = -1;
    std::deque<DisplayMessage> display_out;
    size_t display_queued = 0;
    /// Which scanout shows a resource, as the guest's set-scanout commands said, and whether as a blob.
    std::map<uint32_t, std::pair<uint32_t, bool>> scanout_of;
};

Peer& peer() {
    static Peer* const p = new Peer;  // Never destroyed: the process may end from any thread.
    return *p;
}

/// The watches changed: the queues' thread polls them afresh.
int rewatch = -1;

void peer_set_watch(VuDev*, int fd, int, VuWatchCb cb, void* data) {
    auto& watches = peer().watches;
    auto it = std::find_if(watches.begin(), watches.end(), [fd](const Watch& w) { return w.fd == fd; });
    if (it != watches.end()) {
        *it = {fd, cb, data};
    } else {
        watches.push_back({fd, cb, data});
    }
    eventfd_write(rewatch, 1);
}

void peer_remove_watch(VuDev*, int fd) {
    auto& watches = peer().watches;
    std::erase_if(watches, [fd](const Watch& w) { return w.fd == fd; });
    eventfd_write(rewatch, 1);
}

void peer_panic(VuDev*, const char*) {
    // The library has marked the device broken; the front end finds out when the connection ends below.
    peer().serving = false;
}

// ---- The GPU's display protocol ----

enum DisplayRequest : uint32_t {
    DISPLAY_GET_PROTOCOL_FEATURES = 1,
    DISPLAY_SET_PROTOCOL_FEATURES = 2,
    DISPLAY_GET_DISPLAY_INFO = 3,
    DISPLAY_CURSOR_POS = 4,
    DISPLAY_CURSOR_POS_HIDE = 5,
    DISPLAY_CURSOR_UPDATE = 6,
    DISPLAY_SCANOUT = 7,
    DISPLAY_UPDATE = 8,
    DISPLAY_DMABUF_SCANOUT = 9,
    DISPLAY_DMABUF_UPDATE = 10,
};

/// What waits for the front end at most; a message past it is dropped whole.
constexpr size_t MAX_DISPLAY_QUEUED = 4 << 20;
/// The pixels of one update at most: a larger rectangle goes out with what fits, as a back end that sends a
/// short update would.
constexpr uint64_t MAX_UPDATE_PIXEL_BYTES = 256 * 1024;
constexpr size_t CURSOR_PIXEL_BYTES = 64 * 64 * 4;

// The guest's commands, by the virtio GPU standard.
constexpr uint32_t GPU_CMD_GET_DISPLAY_INFO = 0x100;
constexpr uint32_t GPU_CMD_SET_SCANOUT = 0x103;
constexpr uint32_t GPU_CMD_RESOURCE_FLUSH = 0x104;
constexpr uint32_t GPU_CMD_SET_SCANOUT_BLOB = 0x10d;
constexpr uint32_t GPU_CMD_UPDATE_CURSOR = 0x300;
constexpr uint32_t GPU_CMD_MOVE_CURSOR = 0x301;
constexpr size_t GPU_HDR_SIZE = 24;
/// A command that no GPU has: this back end sends what follows its header to the front end as a display message
/// as it stands, its request, a word whose bit 0 asks for a descriptor to go with it, then its payload. So the
/// input reaches what a back end that sends strange messages does to the front end.
constexpr uint32_t GPU_CMD_RAW_DISPLAY_MESSAGE = 0xff00;
/// What the back end reads of a command at most.
constexpr size_t MAX_GPU_COMMAND = 64 * 1024;

void display_close() {
    Peer& p = peer();
    if (p.display >= 0) {
        close(p.display);
        p.display = -1;
    }
    for (DisplayMessage& m : p.display_out) {
        if (m.fd >= 0) {
            close(m.fd);
        }
    }
    p.display_out.clear();
    p.display_queued = 0;
    p.scanout_of.clear();
}

/// Writes what the socket takes now.
void display_flush() {
    Peer& p = peer();
    while (p.display >= 0 && !p.display_out.empty()) {
        DisplayMessage& m = p.display_out.front();
        iovec iov{m.bytes.data() + m.written, m.bytes.size() - m.written};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (m.written == 0 && m.fd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_len = CMSG_LEN(sizeof(int));
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            memcpy(CMSG_DATA(c), &m.fd, sizeof(int));
        }
        const ssize_t n = sendmsg(p.display, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                display_close();
            }
            return;
        }
        if (m.fd >= 0) {
            close(m.fd);
            m.fd = -1;
        }
        m.written += size_t(n);
        if (m.written == m.bytes.size()) {
            p.display_queued -= m.bytes.size();
            p.display_out.pop_front();
        }
    }
}

/// Queues a message of the display protocol: the request, flags 0, the payload's size, the payload. The words
/// are in the host's byte order, as the protocol has them.
void display_send(uint32_t request, std::span<const uint8_t> payload, int fd = -1) {
    Peer& p = peer();
    const size_t size = 12 + payload.size();
    if (p.display < 0 || p.display_queued + size > MAX_DISPLAY_QUEUED) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    DisplayMessage m;
    m.bytes.resize(size);
    const uint32_t hdr[3] = {request, 0, uint32_t(payload.size())};
    memcpy(m.bytes.data(), hdr, sizeof(hdr));
    if (!payload.empty()) {
        memcpy(m.bytes.data() + 12, payload.data(), payload.size());
    }
    m.fd = fd;
    p.display_queued += size;
    p.display_out.push_back(std::move(m));
    display_flush();
}

void display_send_words(uint32_t request, std::initializer_list<uint32_t> words, size_t zeros = 0) {
    std::vector<uint8_t> payload(words.size() * 4 + zeros);
    size_t at = 0;
    for (uint32_t w : words) {
        memcpy(payload.data() + at, &w, 4);
        at += 4;
    }
    display_send(request, payload);
}

/// What the front end writes back (replies, releases of DMA-buffer updates) is read and dropped.
void display_read() {
    Peer& p = peer();
    uint8_t discard[4096];
    const ssize_t n = recv(p.display, discard, sizeof(discard), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        display_close();
    }
}

/// The front end's GPU-set-socket request: the display socket, on which a back end first asks for the
/// protocol's features and the displays.
int gpu_process_msg(VuDev*, VhostUserMsgBackend* msg, int* do_reply) {
    if (msg->request != VHOST_USER_GPU_SET_SOCKET) {
        return 0;
    }
    *do_reply = 0;
    display_close();
    if (msg->fd_num < 1) {
        return 1;
    }
    Peer& p = peer();
    p.display = msg->fds[0];
    for (int i = 1; i < msg->fd_num; i++) {
        close(msg->fds[i]);
    }
    msg->fd_num = 0;
    display_send(DISPLAY_GET_PROTOCOL_FEATURES, {});
    const uint64_t none = 0;
    display_send(DISPLAY_SET_PROTOCOL_FEATURES, std::span(reinterpret_cast<const uint8_t*>(&none), sizeof(none)));
    display_send(DISPLAY_GET_DISPLAY_INFO, {});
    return 1;
}

uint32_t word_at(std::span<const uint8_t> bytes, size_t at) {
    uint32_t w = 0;
    if (at + 4 <= bytes.size()) {
        memcpy(&w, bytes.data() + at, 4);
    }
    return w;
}

/// Tells the front end what one of the guest's commands changed on the displays, as a GPU back end would,
/// with the scanouts and sizes that the guest wrote.
void gpu_command(int qidx, std::span<const uint8_t> cmd) {
    if (cmd.size() < GPU_HDR_SIZE) {
        return;
    }
    Peer& p = peer();
    const uint32_t type = word_at(cmd, 0);
    // The rectangle of the commands that have one follows the header.
    const uint32_t x = word_at(cmd, 24), y = word_at(cmd, 28), width = word_at(cmd, 32), height = word_at(cmd, 36);
    if (qidx == 1) {
        const uint32_t scanout = word_at(cmd, 24), cx = word_at(cmd, 28), cy = word_at(cmd, 32);
        if (type == GPU_CMD_MOVE_CURSOR) {
            display_send_words(DISPLAY_CURSOR_POS, {scanout, cx, cy});
        } else if (type == GPU_CMD_UPDATE_CURSOR && word_at(cmd, 40) == 0) {
            display_send_words(DISPLAY_CURSOR_POS_HIDE, {scanout, cx, cy});
        } else if (type == GPU_CMD_UPDATE_CURSOR) {
            display_send_words(DISPLAY_CURSOR_UPDATE, {scanout, cx, cy, word_at(cmd, 44), word_at(cmd, 48)},
                               CURSOR_PIXEL_BYTES);
        }
        return;
    }
    switch (type) {
    case GPU_CMD_RAW_DISPLAY_MESSAGE:
        if (cmd.size() >= GPU_HDR_SIZE + 8) {
            const int fd = (word_at(cmd, 28) & 1) ? memfd_create("fuzz-gpu-message", MFD_CLOEXEC) : -1;
            display_send(word_at(cmd, 24), cmd.subspan(GPU_HDR_SIZE + 8), fd);
        }
        break;
    case GPU_CMD_GET_DISPLAY_INFO: display_send(DISPLAY_GET_DISPLAY_INFO, {}); break;
    case GPU_CMD_SET_SCANOUT: {
        const uint32_t scanout = word_at(cmd, 40), resource = word_at(cmd, 44);
        p.scanout_of[resource] = {scanout, false};
        display_send_words(DISPLAY_SCANOUT, {scanout, resource ? width : 0, resource ? height : 0});
        break;
    }
    case GPU_CMD_SET_SCANOUT_BLOB: {
        const uint32_t scanout = word_at(cmd, 40), resource = word_at(cmd, 44);
        p.scanout_of[resource] = {scanout, true};
        // The blob's memory stands for the buffer; none turns the scan-out off.
        const int fd = resource ? memfd_create("fuzz-gpu-blob", MFD_CLOEXEC) : -1;
        const uint32_t words[10] = {
            scanout, x, y, width, height, word_at(cmd, 48), word_at(cmd, 52), word_at(cmd, 64), 0, word_at(cmd, 56)};
        display_send(DISPLAY_DMABUF_SCANOUT, std::span(reinterpret_cast<const uint8_t*>(words), sizeof(words)), fd);
        break;
    }
    case GPU_CMD_RESOURCE_FLUSH: {
        const uint32_t resource = word_at(cmd, 40);
        const auto it = p.scanout_of.find(resource);
        const uint32_t scanout = it != p.scanout_of.end() ? it->second.first : resource;
        if (it != p.scanout_of.end() && it->second.second) {
            display_send_words(DISPLAY_DMABUF_UPDATE, {scanout, x, y, width, height});
            break;
        }
        const uint64_t pixel_bytes = std::min<uint64_t>(uint64_t{width} * height * 4, MAX_UPDATE_PIXEL_BYTES);
        display_send_words(DISPLAY_UPDATE, {scanout, x, y, width, height}, size_t(pixel_bytes));
        break;
    }
    default: break;
    }
}

// Runs with the peer's lock held, which it lets go between two requests, so that the front end's messages (a reset,
// a queue's stop) come in the middle of a kick's work as they would to a back end whose queues have a thread of
// their own. The library's kick handler does nothing after this returns.
void peer_handle_queue(VuDev* dev, int qidx) {
    VuVirtq* vq = vu_get_queue(dev, qidx);
    for (unsigned n = 0; n < MAX_REQUESTS_PER_KICK; n++) {
        if (n) {
            peer().lock.unlock();
            std::this_thread::yield();
            peer().lock.lock();
            // The queue may have stopped meanwhile, or the back end given up.
            if (!peer().serving || vq->handler != peer_handle_queue) {
                return;
            }
        }
        std::unique_ptr<VuVirtqElement> elem = vu_queue_pop<VuVirtqElement>(dev, vq);
        if (!elem) {
            break;
        }
        if (peer().device == VhostUserPeerDevice::Gpu) {
            static thread_local std::vector<uint8_t> cmd;
            cmd.clear();
            for (const iovec& iov : elem->out_sg) {
                const size_t n = std::min(iov.iov_len, MAX_GPU_COMMAND - cmd.size());
                const auto* bytes = static_cast<const uint8_t*>(iov.iov_base);
                cmd.insert(cmd.end(), bytes, bytes + n);
            }
            gpu_command(qidx, cmd);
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

// A SCSI target that keeps its requests in the front end's in-flight area and resets when told to.
uint64_t scsi_get_protocol_features(VuDev*) {
    return (uint64_t{1} << VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD) | (uint64_t{1} << VHOST_USER_PROTOCOL_F_RESET_DEVICE);
}

int scsi_process_msg(VuDev* dev, VhostUserMsgBackend* msg, int* do_reply) {
    if (msg->request != VHOST_USER_RESET_DEVICE) {
        return 0;
    }
    // As a reset of the owner: every queue waits to be enabled again.
    for (VuVirtq& vq : dev->vq) {
        vq.enable = 0;
    }
    *do_reply = 0;
    return 1;
}

// A socket device of context 3 with sequential-packet sockets.
constexpr unsigned VSOCK_F_SEQPACKET = 1;

uint64_t vsock_get_features(VuDev*) { return uint64_t{1} << VSOCK_F_SEQPACKET; }

int vsock_get_config(VuDev*, uint8_t* config, uint32_t len) {
    const uint64_t guest_cid = 3;
    memset(config, 0, len);
    memcpy(config, &guest_cid, std::min<size_t>(len, sizeof(guest_cid)));
    return 0;
}

// A GPU with EDID and one scanout: events_read, events_clear, num_scanouts, num_capsets.
constexpr unsigned GPU_F_EDID = 1;

uint64_t gpu_get_features(VuDev*) { return uint64_t{1} << GPU_F_EDID; }

int gpu_get_config(VuDev*, uint8_t* config, uint32_t len) {
    const uint32_t words[4] = {0, 0, 1, 0};
    memset(config, 0, len);
    memcpy(config, words, std::min<size_t>(len, sizeof(words)));
    return 0;
}

// An I2C adapter that takes requests without a buffer.
constexpr unsigned I2C_F_ZERO_LENGTH_REQUEST = 0;

uint64_t i2c_get_features(VuDev*) { return uint64_t{1} << I2C_F_ZERO_LENGTH_REQUEST; }

constexpr VuDevIface fs_iface{.queue_set_started = peer_queue_set_started};
constexpr VuDevIface scsi_iface{.get_protocol_features = scsi_get_protocol_features,
                                .process_msg = scsi_process_msg,
                                .queue_set_started = peer_queue_set_started};
constexpr VuDevIface vsock_iface{.get_features = vsock_get_features,
                                 .queue_set_started = peer_queue_set_started,
                                 .get_config = vsock_get_config,
                                 .set_config = any_set_config};
constexpr VuDevIface gpu_iface{.get_features = gpu_get_features,
                               .process_msg = gpu_process_msg,
                               .queue_set_started = peer_queue_set_started,
                               .get_config = gpu_get_config,
                               .set_config = any_set_config};
constexpr VuDevIface i2c_iface{.get_features = i2c_get_features, .queue_set_started = peer_queue_set_started};

const VuDevIface* iface_of(VhostUserPeerDevice device) {
    switch (device) {
    case VhostUserPeerDevice::Entropy: return &rng_iface;
    case VhostUserPeerDevice::Block: return &blk_iface;
    case VhostUserPeerDevice::Gpio: return &gpio_iface;
    case VhostUserPeerDevice::Input: return &input_iface;
    case VhostUserPeerDevice::FileSystem: return &fs_iface;
    case VhostUserPeerDevice::Scsi: return &scsi_iface;
    case VhostUserPeerDevice::Socket: return &vsock_iface;
    case VhostUserPeerDevice::Gpu: return &gpu_iface;
    case VhostUserPeerDevice::I2c: return &i2c_iface;
    }
    return &rng_iface;
}

/// One of the back end's two threads: `Messages` serves the connection (and the GPU's display socket), `Queues` the
/// queues' kicks. A back end that serves its queues apart from its messages can be in the middle of a queue's work
/// as a reset's messages come, which one thread for both would have waited for.
enum class Side { Messages, Queues };

struct Server {
    int stop = -1;     ///< An eventfd that ends the thread.
    int settle = -1;   ///< An eventfd that asks the thread to serve what is ready and say so.
    int settled = -1;  ///< The thread's answer: 1, or 2 if it served anything.
    std::thread thread;
};

Server& server(Side side) {
    static Server* const servers = new Server[2];  // Never destroyed, as the peer.
    return servers[side == Side::Messages ? 0 : 1];
}

/// Serves what is ready on one side, waiting up to `timeout` ms for something. False once told to stop; `*idle`
/// says whether nothing was ready.
bool peer_serve_once(Side side, int timeout, bool* idle) {
    Peer& p = peer();
    Server& self = server(side);
    static thread_local std::vector<pollfd> fds;
    static thread_local std::vector<Watch> ready;
    int display = -1;
    {
        std::lock_guard guard(p.lock);
        fds.assign({{self.stop, POLLIN, 0}, {self.settle, POLLIN, 0}});
        if (side == Side::Messages) {
            if (!p.serving && !p.shut) {
                // As a back end that gives up: the front end sees the connection end.
                shutdown(p.dev.sock, SHUT_RDWR);
                p.shut = true;
            }
            if (p.serving) {
                fds.push_back({p.dev.sock, POLLIN, 0});
            }
            display = p.display;
            if (display >= 0) {
                fds.push_back({display, short(POLLIN | (p.display_out.empty() ? 0 : POLLOUT)), 0});
            }
        } else {
            fds.push_back({rewatch, POLLIN, 0});
            ready = p.watches;
            for (const Watch& w : ready) {
                fds.push_back({w.fd, POLLIN, 0});
            }
        }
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
        eventfd_read(self.settle, &value);
        bool quiet = false;
        bool served = false;
        for (unsigned round = 0; !quiet && round < MAX_SETTLE_ROUNDS; round++) {
            if (!peer_serve_once(side, 0, &quiet)) {
                return false;
            }
            served = served || !quiet;
        }
        eventfd_write(self.settled, served ? 2 : 1);
        *idle = false;
        return true;
    }
    std::lock_guard guard(p.lock);
    if (side == Side::Messages) {
        size_t at = 2;
        if (p.serving && fds[at++].revents && !vu_handle_message(&p.dev)) {
            p.serving = false;
        }
        if (display >= 0) {
            const short revents = fds[at++].revents;
            if (revents & POLLOUT) {
                display_flush();
            }
            if (p.display == display && (revents & (POLLIN | POLLHUP | POLLERR))) {
                display_read();
            }
        }
        return true;
    }
    if (fds[2].revents) {
        eventfd_t value;
        eventfd_read(rewatch, &value);
    }
    // The messages and a callback may change the watches: each is served only while it is still there, and still
    // ready, since its descriptor may have been closed and its number taken again after the poll.
    for (size_t i = 0; i < ready.size(); i++) {
        const Watch& w = ready[i];
        if (!fds[3 + i].revents) {
            continue;
        }
        const bool still = std::any_of(p.watches.begin(), p.watches.end(), [&w](const Watch& now) {
            return now.fd == w.fd && now.cb == w.cb && now.data == w.data;
        });
        pollfd again{w.fd, POLLIN, 0};
        if (still && poll(&again, 1, 0) == 1 && (again.revents & POLLIN)) {
            w.cb(&p.dev, VU_WATCH_IN, w.data);
        }
    }
    return true;
}

void peer_start() {
    for (const Side side : {Side::Messages, Side::Queues}) {
        server(side).thread = std::thread([side] {
            bool idle;
            while (peer_serve_once(side, -1, &idle)) {
            }
        });
    }
}

/// Asks one side to serve what is ready; whether it served anything.
bool peer_settle_side(Side side) {
    Server& s = server(side);
    eventfd_write(s.settle, 1);
    eventfd_t value = 0;
    eventfd_read(s.settled, &value);
    return value > 1;
}

}  // namespace

int vhost_user_peer_open(VhostUserPeerDevice device) {
    Peer& p = peer();
    p.device = device;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("socketpair");
        return -1;
    }
    rewatch = eventfd(0, EFD_CLOEXEC);
    for (const Side side : {Side::Messages, Side::Queues}) {
        Server& s = server(side);
        s.stop = eventfd(0, EFD_CLOEXEC);
        s.settle = eventfd(0, EFD_CLOEXEC);
        s.settled = eventfd(0, EFD_CLOEXEC);
        if (rewatch < 0 || s.stop < 0 || s.settle < 0 || s.settled < 0) {
            perror("eventfd");
            return -1;
        }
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
    for (const Side side : {Side::Messages, Side::Queues}) {
        Server& s = server(side);
        if (!s.thread.joinable()) {
            continue;
        }
        eventfd_write(s.stop, 1);
        s.thread.join();
        eventfd_t value;
        eventfd_read(s.stop, &value);
    }
}

void vhost_user_peer_settle() {
    if (!server(Side::Messages).thread.joinable()) {
        return;
    }
    // Until neither side finds anything more: a message may start a queue, and a queue's work send a message.
    for (unsigned round = 0; round < MAX_SETTLE_ROUNDS; round++) {
        const bool messages = peer_settle_side(Side::Messages);
        if (!peer_settle_side(Side::Queues) && !messages) {
            break;
        }
    }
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
