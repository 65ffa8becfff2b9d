// A back end of the vhost-user library in a thread of its own, for the tests of the devices whose queues a
// vhost-user back end serves: it listens on a socket of its own, serves one front end, answers configuration
// reads as a disk of 1 MiB would, and hangs up on a chosen request, or when told to.

#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/vhost/libvhost_user.h"
#include "host/vhost/vhost_user_protocol.h"

namespace zova::test {

inline void vu_test_ignore_panic(VuDev*, const char*) {}
inline void vu_test_no_watch(VuDev*, int, int, VuWatchCb, void*) {}
inline void vu_test_no_remove(VuDev*, int) {}

/// Serves one front end, and hangs up on the first `hang_up_on` request once armed (0: never).
class HangingBackEnd {
public:
    explicit HangingBackEnd(uint32_t hang_up_on) : hang_up_on_(hang_up_on) {
        unlink(path_.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{.sun_family = AF_UNIX};
        path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        thread_ = std::thread([this] { serve(); });
    }
    HangingBackEnd(const HangingBackEnd&) = delete;
    ~HangingBackEnd() { join(); }

    /// Waits until the front end has gone; what it sent is then all in requests().
    void join() {
        if (thread_.joinable()) {
            shutdown(listener_, SHUT_RDWR);
            thread_.join();
            close(listener_);
            unlink(path_.c_str());
        }
    }
    void arm() { armed_ = true; }
    /// Offered on top of the library's protocol features; set before the front end connects.
    uint64_t protocol_features = 0;
    /// Answers a request in the library's place when it returns true, with the message made the reply; set before
    /// the front end connects. The descriptors of the reply stay the test's.
    std::function<bool(VhostUserMsgBackend*)> answer;
    /// Ends the connection from the back end's side, as a back end that goes away.
    void hang_up() { shutdown(conn_, SHUT_RDWR); }
    /// Offers the front end `size` bytes of `fd` at `offset` as queue `queue`'s host notifier, on the back end's
    /// own channel, and waits for the answer; whether the front end took the page. It blocks until the front end's
    /// main loop serves the channel, so it is called from a thread other than that loop's.
    /// The back end's end of its own channel, for a test that writes there by hand; -1 without one.
    int channel() {
        Dev* dev = dev_;
        return dev ? dev->backend_fd : -1;
    }
    bool offer_host_notifier(int queue, int fd, int size, int offset) {
        Dev* dev = dev_;
        return dev && size_t(queue) < dev->vq.size() &&
               vu_set_queue_host_notifier(dev, &dev->vq[size_t(queue)], fd, size, offset);
    }
    const std::string& path() const { return path_; }
    std::vector<uint32_t> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    struct Dev : VuDev {
        HangingBackEnd* owner = nullptr;
        bool done = false;
    };

    static int get_config(VuDev*, uint8_t* config, uint32_t len) {
        // A capacity of 2048 sectors, blocks of 512 bytes, one queue.
        uint8_t bytes[64] = {};
        const uint64_t capacity = 2048;
        const uint32_t blk_size = 512;
        const uint16_t num_queues = 1;
        memcpy(bytes, &capacity, 8);
        memcpy(bytes + 20, &blk_size, 4);
        memcpy(bytes + 34, &num_queues, 2);
        memset(config, 0, len);
        memcpy(config, bytes, std::min<size_t>(len, sizeof(bytes)));
        return 0;
    }
    static int set_config(VuDev*, const uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; }

    static int process_msg(VuDev* vu, VhostUserMsgBackend* msg, int* do_reply) {
        Dev* dev = static_cast<Dev*>(vu);
        HangingBackEnd* self = dev->owner;
        if (msg->request == VHOST_USER_NONE) {
            dev->done = true;
            *do_reply = 0;
            return 1;
        }
        if (self->armed_) {
            std::lock_guard lock(self->mutex_);
            self->requests_.push_back(msg->request);
        }
        if (self->armed_ && msg->request == self->hang_up_on_) {
            shutdown(dev->sock, SHUT_RDWR);
            dev->done = true;
            *do_reply = 0;
            return 1;
        }
        if (self->answer && self->answer(msg)) {
            *do_reply = 1;
            return 1;
        }
        return 0;
    }
    static uint64_t get_protocol_features(VuDev* vu) { return static_cast<Dev*>(vu)->owner->protocol_features; }

    void serve() {
        const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            return;
        }
        conn_ = conn;
        static constexpr VuDevIface iface{.get_protocol_features = get_protocol_features,
                                          .process_msg = process_msg,
                                          .get_config = get_config,
                                          .set_config = set_config};
        Dev dev;
        dev.owner = this;
        if (vu_init(&dev, 1, conn, vu_test_ignore_panic, nullptr, vu_test_no_watch, vu_test_no_remove, &iface)) {
            dev_ = &dev;
            while (!dev.done && vu_handle_message(&dev)) {
            }
            dev_ = nullptr;
            conn_ = -1;
            vu_deinit(&dev);
        } else {
            close(conn);
        }
    }

    std::string path_ = testing::TempDir() + "vhost-user-back-end." + std::to_string(getpid());
    const uint32_t hang_up_on_;
    std::atomic<bool> armed_ = false;
    int listener_ = -1;
    std::atomic<int> conn_ = -1;
    std::atomic<Dev*> dev_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<uint32_t> requests_;
};

}  // namespace zova::test
