// The vhost-user-blk export served to a front end that this test plays over the export's socket: the messages
// that hand it the guest's memory and a queue, and a driver that keeps the queue full while the export serves it.

#include <glib.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/async/aio_context.h"
#include "base/util/bytes.h"
#include "base/util/error.h"
#include "base/util/host_memory.h"
#include "base/util/unique_fd.h"
#include "host/block/core/block.h"
#include "host/export/export.h"
#include "schema/block_export.h"
#include "schema/sockets.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

constexpr uint32_t GET_FEATURES = 1, SET_FEATURES = 2, SET_OWNER = 3, SET_MEM_TABLE = 5, SET_VRING_NUM = 8;
constexpr uint32_t SET_VRING_ADDR = 9, SET_VRING_BASE = 10, SET_VRING_KICK = 12, SET_VRING_CALL = 13;
constexpr uint32_t VERSION = 1;
constexpr uint64_t V1 = 1ull << 32;

// The guest's memory: one region, which the front end has at ZVAD.
constexpr uint64_t MEM_SIZE = 4 << 20, GPA = 0, ZVAD = 0x7000'0000;
constexpr uint64_t DESC = 0x0, AVAIL = 0x4000, USED = 0x8000, HDR = 0x100000, BUF = 0x200000, STATUS = 0x300000;
constexpr uint16_t QSIZE = 256;
constexpr uint32_t T_GET_ID = 8;
constexpr uint16_t F_NEXT = 1, F_WRITE = 2;
constexpr uint8_t S_OK = 0;

class VhostUserBlkExportTest : public MainLoopTest {
public:
    VhostUserBlkExportTest() {
        static int tests = 0;
        const int n = tests++;
        disk_.data.resize(1 << 20);
        mem_disk_current = &disk_;
        node_name_ = "vu-blk-disk" + std::to_string(n);
        socket_name_ = "zova-vu-blk-test-" + std::to_string(getpid()) + "-" + std::to_string(n);
        node_ = bdrv_new_open_driver(&mem_disk_driver, node_name_.c_str(), BDRV_O_RDWR, &error_abort);
        mem_ = static_cast<uint8_t*>(zova_memfd_alloc("vu-blk-test", MEM_SIZE, 0, &memfd_, nullptr));
        memset(mem_, 0, MEM_SIZE);
    }
    ~VhostUserBlkExportTest() override {
        sock_.reset();
        if (exp_) {
            blk_exp_request_shutdown(std::exchange(exp_, nullptr));
            run_until([] { return !blk_exp_lookup("exp"); });
        }
        bdrv_unref(node_);
        zova_memfd_unmap_close(mem_, MEM_SIZE, memfd_);
    }

    /// The export on an abstract socket, and the front end connected to it.
    void add_and_connect() {
        BlockExportOptionsVhostUserBlk vopts;
        vopts.addr = {.type = SOCKET_ADDRESS_TYPE_UNIX, .u = UnixSocketAddress{socket_name_, true, true}};
        BlockExportOptions opts;
        opts.type = BLOCK_EXPORT_TYPE_VHOST_USER_BLK;
        opts.id = "exp";
        opts.node_name = node_name_;
        opts.writable = true;
        opts.u = vopts;
        exp_ = blk_exp_add(opts, &error_abort);
        ASSERT_NE(exp_, nullptr);
        sock_.reset(socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path + 1, socket_name_.data(), socket_name_.size());
        const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + socket_name_.size());
        ASSERT_EQ(connect(sock_.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
    }

    /// Sends one message with the descriptors that go with it, which the export then owns.
    void send_msg(uint32_t request, std::span<const uint8_t> payload = {}, std::vector<UniqueFd> owned = {}) {
        const uint32_t header[3] = {request, VERSION, uint32_t(payload.size())};
        std::vector<uint8_t> bytes(std::begin(bytes_of(header)), std::end(bytes_of(header)));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        std::vector<int> fds;
        for (const UniqueFd& fd : owned) {
            fds.push_back(fd.get());
        }
        iovec iov{bytes.data(), bytes.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * fds.size()));
        if (!fds.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
        }
        ASSERT_EQ(sendmsg(sock_.get(), &msg, 0), ssize_t(bytes.size()));
    }
    void send_u64(uint32_t request, uint64_t value) { send_msg(request, bytes_of(value)); }
    void send_state(uint32_t request, uint32_t index, uint32_t num) {
        const uint32_t state[2] = {index, num};
        send_msg(request, bytes_of(state));
    }
    /// A descriptor of its own for the export, of the same file as `fd`.
    static std::vector<UniqueFd> copy_of(int fd) {
        std::vector<UniqueFd> copy;
        copy.emplace_back(dup(fd));
        return copy;
    }

    /// The features, asked for and waited for: the export has handled every message sent before.
    uint64_t get_features() {
        send_msg(GET_FEATURES);
        run_until([&] {
            pollfd p{sock_.get(), POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        });
        uint32_t header[3];
        uint64_t features = 0;
        EXPECT_EQ(recv(sock_.get(), header, sizeof header, MSG_WAITALL), ssize_t(sizeof header));
        EXPECT_EQ(header[2], 8u);
        EXPECT_EQ(recv(sock_.get(), &features, 8, MSG_WAITALL), 8);
        return features;
    }

    /// The front end hands over its memory and queue 0, with the rings at DESC, AVAIL and USED.
    void start_queue() {
        send_msg(SET_OWNER);
        send_u64(SET_FEATURES, V1);
        struct {
            uint32_t n, pad;
            uint64_t gpa, size, zvad, offset;
        } table{1, 0, GPA, MEM_SIZE, ZVAD, 0};
        send_msg(SET_MEM_TABLE, bytes_of(table), copy_of(memfd_));
        send_state(SET_VRING_NUM, 0, QSIZE);
        struct {
            uint32_t index, flags;
            uint64_t desc, used, avail, log;
        } addr{0, 0, ZVAD + DESC, ZVAD + USED, ZVAD + AVAIL, 0};
        send_msg(SET_VRING_ADDR, bytes_of(addr));
        send_state(SET_VRING_BASE, 0, 0);
        kick_.reset(eventfd(0, EFD_CLOEXEC));
        call_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        uint64_t index = 0;
        send_msg(SET_VRING_CALL, bytes_of(index), copy_of(call_.get()));
        send_msg(SET_VRING_KICK, bytes_of(index), copy_of(kick_.get()));
        get_features();
    }

    template <class T>
    T& at(uint64_t offset) {
        return *reinterpret_cast<T*>(mem_ + offset);
    }
    std::atomic_ref<uint16_t> ring16(uint64_t offset) { return std::atomic_ref<uint16_t>(at<uint16_t>(offset)); }

    /// A request for the disk's ID in slots 3c to 3c + 2: its header, 20 bytes for the ID and its status byte.
    void get_id_chain(unsigned c) {
        at<uint32_t>(HDR + 16 * c) = T_GET_ID;
        at<uint8_t>(STATUS + c) = 0xee;
        const struct {
            uint64_t addr;
            uint32_t len;
            uint16_t flags;
        } descs[] = {{HDR + 16 * c, 16, F_NEXT}, {BUF + 0x100 * c, 20, F_NEXT | F_WRITE}, {STATUS + c, 1, F_WRITE}};
        for (unsigned i = 0; i < 3; i++) {
            const uint64_t d = DESC + 16 * (3 * c + i);
            at<uint64_t>(d) = GPA + descs[i].addr;
            at<uint32_t>(d + 8) = descs[i].len;
            at<uint16_t>(d + 12) = descs[i].flags;
            at<uint16_t>(d + 14) = uint16_t(3 * c + i + 1);
        }
    }

    void kick() { ASSERT_EQ(eventfd_write(kick_.get(), 1), 0); }

    MemDisk disk_;
    std::string node_name_;
    std::string socket_name_;
    BlockNode* node_ = nullptr;
    BlockExport* exp_ = nullptr;
    UniqueFd sock_;
    int memfd_ = -1;  ///< Closed with the mapping.
    UniqueFd kick_;
    UniqueFd call_;
    uint8_t* mem_ = nullptr;
};

TEST_F(VhostUserBlkExportTest, TheExportServesTheQueueItIsHanded) {
    add_and_connect();
    // Version 1, the block features, the protocol features and the library's own, and no read-only bit for a
    // writable export.
    EXPECT_EQ(get_features(), 0x175007E46u);
    start_queue();
    get_id_chain(0);
    ring16(AVAIL + 4).store(0);
    ring16(AVAIL + 2).store(1);
    kick();
    run_until([&] { return ring16(USED + 2).load() == 1; });
    EXPECT_EQ(at<uint8_t>(STATUS), S_OK);
    EXPECT_EQ(memcmp(mem_ + BUF, "vhost_user_blk", 15), 0);
    // The ID with its NUL and the status byte.
    EXPECT_EQ(at<uint32_t>(USED + 4 + 4), 16u);
    eventfd_t calls = 0;
    EXPECT_EQ(eventfd_read(call_.get(), &calls), 0);
    EXPECT_GE(calls, 1u);
}

// An ID is answered as soon as it is taken. A driver on another CPU that offers each request again as soon as it
// comes back gets at most a ring's worth a kick, and the rest in the loop's next turns.
TEST_F(VhostUserBlkExportTest, ADriverThatKeepsTheRingFullDoesNotHoldTheKick) {
    // Far more requests than a kick may take, and few enough turns for a loaded host, where each waits for the
    // driver's thread to be scheduled; both threads give way whenever they have nothing to do.
    constexpr unsigned CHAINS = 16, REQUESTS = 2000;
    add_and_connect();
    start_queue();
    for (unsigned c = 0; c < CHAINS; c++) {
        get_id_chain(c);
        ring16(AVAIL + 4 + 2 * c).store(uint16_t(3 * c));
    }
    ring16(AVAIL + 2).store(CHAINS, std::memory_order_release);
    std::atomic<bool> started{false};
    std::thread driver([&] {
        started = true;
        for (uint16_t seen = 0, next = CHAINS; next < REQUESTS;) {
            const uint16_t now = ring16(USED + 2).load(std::memory_order_acquire);
            if (seen == now) {
                std::this_thread::yield();
            }
            for (; seen != now && next < REQUESTS; seen++, next++) {
                const uint32_t id = std::atomic_ref<uint32_t>(at<uint32_t>(USED + 4 + 8 * (seen % QSIZE))).load();
                ring16(AVAIL + 4 + 2 * (next % QSIZE)).store(uint16_t(id), std::memory_order_relaxed);
                ring16(AVAIL + 2).store(uint16_t(next + 1), std::memory_order_release);
            }
        }
    });
    while (!started) {
    }
    kick();
    aio_poll(zova_get_aio_context(), false);
    const uint16_t first = ring16(USED + 2).load(std::memory_order_acquire);
    // The driver kicks again for what it offered since.
    while (ring16(USED + 2).load(std::memory_order_acquire) != uint16_t(REQUESTS)) {
        kick();
        while (aio_poll(zova_get_aio_context(), false)) {
        }
        std::this_thread::yield();
    }
    driver.join();
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, QSIZE);
    EXPECT_EQ(at<uint8_t>(STATUS + CHAINS - 1), S_OK);
}

// A front end that keeps the socket full does not hold the loop that serves it for as long as it sends: what else
// the loop has to do runs while most of the messages still wait.
TEST_F(VhostUserBlkExportTest, AFrontEndThatKeepsTheSocketFullDoesNotHoldTheLoop) {
    add_and_connect();
    get_features();
    // As many messages as a deep socket holds, all there before the export reads the first: messages that need no
    // answer, one after another, each write going on where the last one stopped.
    const int depth = 4 << 20;
    ASSERT_EQ(setsockopt(sock_.get(), SOL_SOCKET, SO_SNDBUF, &depth, sizeof depth), 0);
    constexpr size_t MESSAGE = 20, BATCH = 4096;
    std::vector<uint8_t> messages;
    for (size_t i = 0; i <= BATCH; i++) {
        const uint32_t message[5] = {SET_VRING_NUM, VERSION, 8, 0, QSIZE};
        const auto* bytes = reinterpret_cast<const uint8_t*>(message);
        messages.insert(messages.end(), bytes, bytes + MESSAGE);
    }
    size_t sent = 0;
    for (ssize_t n; (n = send(sock_.get(), messages.data() + sent % MESSAGE, BATCH * MESSAGE, MSG_DONTWAIT)) > 0;) {
        sent += size_t(n);
    }
    ASSERT_EQ(errno, EAGAIN);
    int full = 0;
    ASSERT_EQ(ioctl(sock_.get(), SIOCOUTQ, &full), 0);
    // Other work of the loop: a descriptor that is always ready, and counts the turns it gets while more than half
    // of the messages wait.
    const UniqueFd other(eventfd(1, EFD_CLOEXEC));
    ASSERT_TRUE(other);
    struct Other {
        int sock, full;
        unsigned turns = 0;
        bool drained = false;
    } work{sock_.get(), full};
    AioFdHandlers handlers;
    handlers.read = [w = &work] {
        int waiting = 0;
        ASSERT_EQ(ioctl(w->sock, SIOCOUTQ, &waiting), 0);
        w->turns += waiting > w->full / 2;
        w->drained = waiting < int(BATCH * MESSAGE);
    };
    aio_context_set_fd_handler(zova_get_aio_context(), other.get(), handlers);
    run_until([&] { return work.drained; });
    aio_context_set_fd_handler(zova_get_aio_context(), other.get(), {});
    EXPECT_GE(work.turns, 2u) << "the loop served " << sent / MESSAGE << " messages before anything else";
}

// A front end that asks and does not read the answers fills its socket: the export waits for it to read, as it
// waits for requests, and the loop goes on with its other work meanwhile.
TEST_F(VhostUserBlkExportTest, AFrontEndThatReadsNoAnswersDoesNotHoldTheLoop) {
    add_and_connect();
    get_features();
    const int depth = 4 << 20;
    ASSERT_EQ(setsockopt(sock_.get(), SOL_SOCKET, SO_SNDBUF, &depth, sizeof depth), 0);
    constexpr size_t QUESTIONS = 8192;
    std::vector<uint32_t> questions;
    for (size_t i = 0; i < QUESTIONS; i++) {
        questions.insert(questions.end(), {GET_FEATURES, VERSION, 0});
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(questions.data());
    const size_t total = questions.size() * sizeof(uint32_t);
    for (size_t sent = 0; sent < total;) {
        const ssize_t n = send(sock_.get(), bytes + sent, total - sent, 0);
        ASSERT_GT(n, 0);
        sent += size_t(n);
    }
    // Other work of the loop, which counts the turns it gets in a row while the export writes no more answers and
    // questions wait: the socket is full, and the loop is not held.
    const UniqueFd other(eventfd(1, EFD_CLOEXEC));
    ASSERT_TRUE(other);
    struct Other {
        int sock;
        int last_unread = -1;
        unsigned turns = 0;
    } work{sock_.get()};
    AioFdHandlers handlers;
    handlers.read = [w = &work] {
        int unread = 0, unanswered = 0;
        ASSERT_EQ(ioctl(w->sock, FIONREAD, &unread), 0);
        ASSERT_EQ(ioctl(w->sock, SIOCOUTQ, &unanswered), 0);
        w->turns = unread > 0 && unanswered > 0 && unread == w->last_unread ? w->turns + 1 : 0;
        w->last_unread = unread;
    };
    aio_context_set_fd_handler(zova_get_aio_context(), other.get(), handlers);
    // Where the export held the loop until the answers were read, only reading them would let it go: after a
    // while this thread reads them, so that the test ends and tells.
    std::atomic<bool> done{false}, rescued{false};
    std::thread rescue([&] {
        for (int i = 0; i < 200 && !done; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!done) {
            rescued = true;
            uint8_t sink[4096];
            while (!done) {
                if (recv(sock_.get(), sink, sizeof sink, MSG_DONTWAIT) <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        }
    });
    run_until([&] { return work.turns >= 8 || rescued; });
    aio_context_set_fd_handler(zova_get_aio_context(), other.get(), {});
    done = true;
    rescue.join();
    ASSERT_FALSE(rescued) << "the loop was held while the front end read no answers";
    // Every question is answered once the front end reads.
    size_t answered = 0;
    std::vector<uint8_t> answer(20);
    run_until([&] {
        while (recv(sock_.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_WAITALL) == 20) {
            EXPECT_EQ(answer[4], 5);
            answered++;
        }
        return answered == QUESTIONS;
    });
}

// The export follows its node into another thread, which then serves the queue, and back.
TEST_F(VhostUserBlkExportTest, TheQueueIsServedWhereTheNodeIs) {
    add_and_connect();
    start_queue();
    get_id_chain(0);
    get_id_chain(1);
    ring16(AVAIL + 4).store(0);
    ring16(AVAIL + 6).store(3);
    LoopThread thread;
    {
        AioContextGuard guard(zova_get_aio_context());
        ASSERT_EQ(bdrv_try_change_aio_context(node_, thread.ctx(), nullptr, &error_abort), 0);
    }
    EXPECT_EQ(exp_->ctx, thread.ctx());
    // Served by the thread, which an export left behind would never see kicked.
    if (exp_->ctx == thread.ctx()) {
        ring16(AVAIL + 2).store(1, std::memory_order_release);
        kick();
        // The main loop is not woken by the thread's progress: wait by looking, for as long as the thread takes.
        while (ring16(USED + 2).load(std::memory_order_acquire) != 1) {
            g_usleep(1000);
        }
        EXPECT_EQ(at<uint8_t>(STATUS), S_OK);
    }
    {
        AioContextGuard guard(thread.ctx());
        ASSERT_EQ(bdrv_try_change_aio_context(node_, zova_get_aio_context(), nullptr, &error_abort), 0);
    }
    EXPECT_EQ(exp_->ctx, zova_get_aio_context());
    ring16(AVAIL + 2).store(2, std::memory_order_release);
    kick();
    run_until([&] { return ring16(USED + 2).load(std::memory_order_acquire) == 2; });
    EXPECT_EQ(at<uint8_t>(STATUS + 1), S_OK);
    EXPECT_EQ(memcmp(mem_ + BUF + 0x100, "vhost_user_blk", 15), 0);
}

}  // namespace
}  // namespace zova
