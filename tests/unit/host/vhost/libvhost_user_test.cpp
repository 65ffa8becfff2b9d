// The vhost-user back-end library driven over a socket pair as a front end would: memory shared through
// memfds, split rings in it, and front ends that send what they must not.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/util/host_memory.h"
#include "host/vhost/libvhost_user.h"

namespace zova {
namespace {

constexpr uint32_t GET_FEATURES = 1, SET_FEATURES = 2, SET_MEM_TABLE = 5, SET_VRING_NUM = 8, SET_VRING_ADDR = 9;
constexpr uint32_t SET_VRING_BASE = 10, GET_VRING_BASE = 11, SET_VRING_KICK = 12, SET_PROTOCOL_FEATURES = 16;
constexpr uint32_t GET_QUEUE_NUM = 17, GET_INFLIGHT_FD = 31, SET_INFLIGHT_FD = 32, ADD_MEM_REG = 37, REM_MEM_REG = 38;
constexpr uint32_t SET_LOG_BASE = 6, POSTCOPY_ADVISE = 28, POSTCOPY_LISTEN = 29, POSTCOPY_END = 30;
constexpr uint32_t VERSION = 1, NEED_REPLY = 8;
constexpr uint64_t F_VERSION_1 = 1ull << 32;
constexpr uint64_t PROTOCOL_F_INFLIGHT_SHMFD = 1ull << 12;
constexpr uint64_t NOFD = 0x100;

// Guest memory: two regions of one memfd, contiguous in guest physical space.
constexpr uint64_t REGION_SIZE = 0x10000;
constexpr uint64_t GPA0 = 0x100000, GPA1 = GPA0 + REGION_SIZE;
constexpr uint64_t ZVAD0 = 0x7000000, ZVAD1 = 0x9000000;
constexpr unsigned QSIZE = 16;

std::vector<std::string> panics;

void record_panic(VuDev*, const char* err) { panics.emplace_back(err); }
void no_watch(VuDev*, int, int, VuWatchCb, void*) {}
void no_remove(VuDev*, int) {}

struct Request : VuVirtqElement {};

bool in_order(VuDev*, int) { return false; }
const VuDevIface iface{.queue_is_processed_in_order = in_order};

class LibVhostUserTest : public ::testing::Test {
public:
    void SetUp() override {
        panics.clear();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer_ = sv[0];
        ASSERT_TRUE(vu_init(&dev_, 2, sv[1], record_panic, nullptr, no_watch, no_remove, &iface));
        mem_ = static_cast<uint8_t*>(zova_memfd_alloc("libvhost-user-test", 2 * REGION_SIZE, 0, &memfd_, nullptr));
        ASSERT_NE(mem_, nullptr);
        memset(mem_, 0, 2 * REGION_SIZE);
    }

    void TearDown() override {
        vu_deinit(&dev_);
        close(peer_);
        zova_memfd_unmap_close(mem_, 2 * REGION_SIZE, memfd_);
    }

    /// Sends one message and lets the device handle it; returns the reply's payload, if one came.
    std::vector<uint8_t> dispatch(uint32_t request, const void* payload, uint32_t size, std::vector<int> fds = {},
                                  uint32_t flags = VERSION) {
        VhostUserMsgBackend msg;
        msg.request = request;
        msg.flags = flags;
        msg.size = size;
        if (size) {
            memcpy(msg.payload, payload, size);
        }
        msg.fd_num = int(fds.size());
        std::copy(fds.begin(), fds.end(), msg.fds);
        VuDev writer;
        writer.panic = record_panic;
        EXPECT_TRUE(vu_message_write(&writer, peer_, &msg));
        vu_handle_message(&dev_);
        std::vector<uint8_t> reply;
        uint32_t header[3];
        if (recv(peer_, header, sizeof(header), MSG_DONTWAIT) == sizeof(header)) {
            reply.resize(header[2]);
            if (header[2]) {
                EXPECT_EQ(recv(peer_, reply.data(), reply.size(), MSG_WAITALL), ssize_t(reply.size()));
            }
            last_flags_ = header[1];
        }
        return reply;
    }

    void send_u64(uint32_t request, uint64_t value) { dispatch(request, &value, 8); }
    void send_state(uint32_t request, uint32_t index, uint32_t num) {
        const uint32_t s[2] = {index, num};
        dispatch(request, s, 8);
    }

    void set_mem_table() {
        struct {
            uint32_t n, pad;
            uint64_t r[2][4];
        } table{2, 0, {{GPA0, REGION_SIZE, ZVAD0, 0}, {GPA1, REGION_SIZE, ZVAD1, REGION_SIZE}}};
        dispatch(SET_MEM_TABLE, &table, sizeof(table), {dup(memfd_), dup(memfd_)});
    }

    /// Rings of queue 0 at the start of region 0.
    void set_up_queue(uint64_t protocol_features = 0) {
        send_u64(SET_PROTOCOL_FEATURES, protocol_features);
        send_u64(SET_FEATURES, F_VERSION_1 | (1ull << 30));
        set_mem_table();
        send_state(SET_VRING_NUM, 0, QSIZE);
        struct {
            uint32_t index, flags;
            uint64_t desc, used, avail, log;
        } addr{0, 0, ZVAD0 + DESC, ZVAD0 + USED, ZVAD0 + AVAIL, 0};
        dispatch(SET_VRING_ADDR, &addr, sizeof(addr));
        send_state(SET_VRING_BASE, 0, 0);
    }

    void put_desc(unsigned i, uint64_t gpa, uint32_t len, uint16_t flags, uint16_t next) {
        const VringDesc d{gpa, len, flags, next};
        memcpy(mem_ + DESC + 16 * i, &d, sizeof(d));
    }
    void make_available(uint16_t head) {
        uint16_t idx;
        memcpy(&idx, mem_ + AVAIL + 2, 2);
        memcpy(mem_ + AVAIL + 4 + 2 * (idx % QSIZE), &head, 2);
        idx++;
        memcpy(mem_ + AVAIL + 2, &idx, 2);
    }

    static constexpr uint64_t DESC = 0x0, AVAIL = 0x1000, USED = 0x2000;

    VuDev dev_;
    int peer_ = -1;
    int memfd_ = -1;
    uint8_t* mem_ = nullptr;
    uint32_t last_flags_ = 0;
};

TEST_F(LibVhostUserTest, RepliesCarryTheVersionAndTheReplyBit) {
    const std::vector<uint8_t> features = dispatch(GET_FEATURES, nullptr, 0);
    ASSERT_EQ(features.size(), 8u);
    uint64_t value;
    memcpy(&value, features.data(), 8);
    EXPECT_EQ(value & 0x175000000ull, 0x175000000ull);
    EXPECT_EQ(last_flags_, 5u);
    const std::vector<uint8_t> queues = dispatch(GET_QUEUE_NUM, nullptr, 0);
    memcpy(&value, queues.data(), 8);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(last_flags_, 5u);
    // A request without an answer of its own is acknowledged only when asked.
    uint64_t v1 = F_VERSION_1;
    EXPECT_EQ(dispatch(SET_FEATURES, &v1, 8, {}, VERSION | NEED_REPLY).size(), 8u);
    EXPECT_TRUE(dispatch(SET_FEATURES, &v1, 8).empty());
}

TEST_F(LibVhostUserTest, RegionsAddedWhilePostcopyListensGetTheirFaultsServedOnceTheFrontEndIsReady) {
    send_u64(SET_FEATURES, F_VERSION_1 | (1ull << 30));
    dispatch(POSTCOPY_ADVISE, nullptr, 0);
    if (!panics.empty()) {
        GTEST_SKIP() << "no userfaultfd here: " << panics.front();
    }
    dispatch(POSTCOPY_LISTEN, nullptr, 0);
    ASSERT_TRUE(dev_.postcopy_listening);
    mem_[0] = 0x5a;
    struct {
        uint64_t padding;
        uint64_t region[4];
    } add{0, {GPA0, REGION_SIZE, ZVAD0, 0}};
    const std::vector<uint8_t> reply = dispatch(ADD_MEM_REG, &add, sizeof(add), {dup(memfd_)});
    ASSERT_EQ(reply.size(), sizeof(add));
    uint64_t mapped;
    memcpy(&mapped, reply.data() + 8 + 16, 8);
    EXPECT_EQ(mapped, dev_.regions[0].mmap_addr);
    // After the regions, the front end says that it can serve faults now: the same request, no descriptor and
    // a zero word. It is no region, and it gives the new region its access.
    send_u64(ADD_MEM_REG, 0);
    ASSERT_TRUE(panics.empty()) << panics.front();
    EXPECT_EQ(dev_.nregions, 1u);
    EXPECT_EQ(*reinterpret_cast<volatile uint8_t*>(uintptr_t(mapped)), 0x5a);
    // Outside postcopy the same message is a region without its descriptor.
    dispatch(POSTCOPY_END, nullptr, 0);
    send_u64(ADD_MEM_REG, 0);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_NE(panics[0].find("received 0 fds"), std::string::npos);
}

// A front end may advise postcopy as often as it likes, and go away in the middle of one: each userfaultfd is
// closed once the next replaces it or the connection ends.
TEST_F(LibVhostUserTest, PostcopyLeavesNoDescriptorBehind) {
    const auto open_fds = [] {
        size_t n = 0;
        for (int fd = 0; fd < 4096; fd++) {
            n += fcntl(fd, F_GETFD) != -1;
        }
        return n;
    };
    const size_t before = open_fds();
    dispatch(POSTCOPY_ADVISE, nullptr, 0);
    if (!panics.empty()) {
        GTEST_SKIP() << "no userfaultfd here: " << panics.front();
    }
    dispatch(POSTCOPY_ADVISE, nullptr, 0);
    EXPECT_EQ(open_fds(), before + 1);
    dispatch(POSTCOPY_END, nullptr, 0);
    EXPECT_EQ(open_fds(), before);
    dispatch(POSTCOPY_ADVISE, nullptr, 0);
    vu_deinit(&dev_);
    // The connection's socket went with it.
    EXPECT_EQ(open_fds(), before - 1);
    EXPECT_TRUE(panics.empty());
}

// A back-end request on a channel that does not block and that the front end leaves full fails, and breaks the
// device, where it was tried again at once for as long as the front end left it so.
TEST_F(LibVhostUserTest, AFullChannelThatDoesNotBlockFailsTheWrite) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    const uint8_t fill[4096] = {};
    while (send(sv[1], fill, sizeof fill, 0) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    VhostUserMsgBackend msg;
    msg.request = 4;
    msg.flags = VERSION;
    msg.size = 8;
    EXPECT_FALSE(vu_message_write(&dev_, sv[1], &msg));
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0], std::string("Error while writing: ") + strerror(EAGAIN));
    close(sv[0]);
    close(sv[1]);
}

// While postcopy listens, a region is mapped without access until its faults can be served: until then nothing is
// translated into it, which would fault the process on the first touch.
TEST_F(LibVhostUserTest, ARegionWaitingForItsFaultsIsNotTranslatedInto) {
    send_u64(SET_FEATURES, F_VERSION_1 | (1ull << 30));
    dispatch(POSTCOPY_LISTEN, nullptr, 0);
    ASSERT_TRUE(dev_.postcopy_listening);
    const uint64_t add[5] = {0, GPA0, REGION_SIZE, ZVAD0, 0};
    dispatch(ADD_MEM_REG, add, sizeof(add), {dup(memfd_)});
    ASSERT_EQ(dev_.nregions, 1u);
    uint64_t len = 16;
    EXPECT_EQ(vu_gpa_to_va(&dev_, &len, GPA0), nullptr);
    send_state(SET_VRING_NUM, 0, QSIZE);
    struct {
        uint32_t index, flags;
        uint64_t desc, used, avail, log;
    } addr{0, 0, ZVAD0 + DESC, ZVAD0 + USED, ZVAD0 + AVAIL, 0};
    dispatch(SET_VRING_ADDR, &addr, sizeof(addr));
    ASSERT_FALSE(panics.empty());
    EXPECT_EQ(panics.back(), "Invalid vring_addr message");
}

TEST_F(LibVhostUserTest, ABufferAcrossTwoRegionsBecomesTwoPieces) {
    set_up_queue();
    put_desc(0, GPA1 - 0x100, 0x200, 0, 0);
    for (unsigned i = 0; i < 0x200; i++) {
        mem_[REGION_SIZE - 0x100 + i] = uint8_t(i * 7);
    }
    make_available(0);
    std::unique_ptr<Request> req = vu_queue_pop<Request>(&dev_, vu_get_queue(&dev_, 0));
    ASSERT_TRUE(req);
    ASSERT_EQ(req->out_sg.size(), 2u);
    EXPECT_EQ(req->out_sg[0].iov_len, 0x100u);
    EXPECT_EQ(req->out_sg[1].iov_len, 0x100u);
    // The pieces hold the bytes the guest put there, through each region's own mapping.
    EXPECT_EQ(memcmp(req->out_sg[0].iov_base, mem_ + REGION_SIZE - 0x100, 0x100), 0);
    EXPECT_EQ(memcmp(req->out_sg[1].iov_base, mem_ + REGION_SIZE, 0x100), 0);
    vu_queue_push(&dev_, vu_get_queue(&dev_, 0), req.get(), 0);
    uint16_t used_idx;
    memcpy(&used_idx, mem_ + USED + 2, 2);
    EXPECT_EQ(used_idx, 1);
    EXPECT_TRUE(panics.empty());
}

TEST_F(LibVhostUserTest, BadChainsPanicTheDevice) {
    struct Case {
        const char* name;
        void (*build)(LibVhostUserTest*);
        const char* panic;
    };
    const Case cases[] = {
        {"loop", [](LibVhostUserTest* t) { t->put_desc(0, GPA0 + 0x8000, 16, 1, 0); }, "Looped descriptor"},
        {"order",
         [](LibVhostUserTest* t) {
             t->put_desc(0, GPA0 + 0x8000, 16, 1 | 2, 1);
             t->put_desc(1, GPA0 + 0x9000, 16, 0, 0);
         },
         "Incorrect order for descriptors"},
        {"unmapped", [](LibVhostUserTest* t) { t->put_desc(0, 0x40000000, 16, 0, 0); },
         "virtio: invalid address for buffers"},
        {"empty", [](LibVhostUserTest* t) { t->put_desc(0, GPA0 + 0x8000, 0, 0, 0); },
         "virtio: zero sized buffers are not allowed"},
        {"indirect size", [](LibVhostUserTest* t) { t->put_desc(0, GPA0 + 0x8000, 16385, 4, 0); },
         "Invalid size for indirect buffer table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        set_up_queue();
        c.build(this);
        make_available(0);
        EXPECT_FALSE(vu_queue_pop<Request>(&dev_, vu_get_queue(&dev_, 0)));
        ASSERT_FALSE(panics.empty());
        EXPECT_EQ(panics.back(), c.panic);
        EXPECT_TRUE(dev_.broken);
    }
}

TEST_F(LibVhostUserTest, AnAvailableIndexBeyondTheRingPanicsBeforeAHeadIsTaken) {
    set_up_queue();
    put_desc(0, GPA0 + 0x8000, 16, 0, 0);
    // Every entry of the ring names the same chain, and the index claims 65535 of them.
    const uint16_t idx = 0xffff;
    memcpy(mem_ + AVAIL + 2, &idx, 2);
    VuVirtq* vq = vu_get_queue(&dev_, 0);
    unsigned taken = 0;
    while (std::unique_ptr<Request> req = vu_queue_pop<Request>(&dev_, vq)) {
        vu_queue_push(&dev_, vq, req.get(), 0);
        taken++;
    }
    EXPECT_EQ(taken, 0u);
    ASSERT_FALSE(panics.empty());
    EXPECT_EQ(panics.back(), "Guest moved used index from 0 to 65535");
    EXPECT_TRUE(dev_.broken);
}

// The rings' sizes follow from the queue's size: a new size for rings already mapped maps them again, and when
// their addresses do not hold rings that large, the queue has none until the front end gives addresses that do.
TEST_F(LibVhostUserTest, ANewQueueSizeMapsTheRingsAgain) {
    set_up_queue();
    VuVirtq* vq = vu_get_queue(&dev_, 0);
    put_desc(0, GPA0 + 0x8000, 16, 0, 0);
    make_available(0);
    // A table of 32768 descriptors from the start of region 0 would reach far beyond it.
    send_state(SET_VRING_NUM, 0, 32768);
    EXPECT_FALSE(vu_queue_pop<Request>(&dev_, vq));
    EXPECT_EQ(vq->vring.avail, nullptr);
    EXPECT_TRUE(panics.empty());
    // Back to a size that the addresses hold: the queue serves again.
    send_state(SET_VRING_NUM, 0, QSIZE / 2);
    std::unique_ptr<Request> req = vu_queue_pop<Request>(&dev_, vq);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->index, 0u);
    EXPECT_TRUE(panics.empty());
}

// What a request wrote is logged by walking its chain again, in the table the queue has when it completes: a
// request whose head lies beyond that table (the queue got a smaller one meanwhile) logs nothing read past it.
TEST_F(LibVhostUserTest, ARequestBeyondTheNewTableLogsNothingReadPastIt) {
    set_up_queue();
    send_u64(SET_FEATURES, F_VERSION_1 | (1ull << 30) | (1ull << 26));
    int log_fd = -1;
    auto* log = static_cast<uint8_t*>(zova_memfd_alloc("vhost-log-test", 4096, 0, &log_fd, nullptr));
    ASSERT_NE(log, nullptr);
    memset(log, 0, 4096);
    const uint64_t log_base[2] = {4096, 0};
    dispatch(SET_LOG_BASE, log_base, sizeof(log_base), {dup(log_fd)});
    ASSERT_TRUE(panics.empty()) << panics.front();
    VuVirtq* vq = vu_get_queue(&dev_, 0);
    put_desc(QSIZE - 1, GPA0 + 0x8000, 16, 2, 0);
    make_available(QSIZE - 1);
    std::unique_ptr<Request> req = vu_queue_pop<Request>(&dev_, vq);
    ASSERT_TRUE(req);
    // A table of half the size, and past its end what would read as a buffer the device wrote.
    constexpr uint64_t NEW_DESC = 0x3000;
    send_state(SET_VRING_NUM, 0, QSIZE / 2);
    struct {
        uint32_t index, flags;
        uint64_t desc, used, avail, log;
    } addr{0, 0, ZVAD0 + NEW_DESC, ZVAD0 + USED, ZVAD0 + AVAIL, 0};
    dispatch(SET_VRING_ADDR, &addr, sizeof(addr));
    const uint64_t past = GPA0 + 0x5000;
    const VringDesc stray{past, 16, 2, 0};
    memcpy(mem_ + NEW_DESC + 16 * (QSIZE - 1), &stray, sizeof(stray));
    vu_queue_push(&dev_, vq, req.get(), 16);
    const uint64_t page = past / 4096;
    EXPECT_EQ(log[page / 8] & (1u << (page % 8)), 0) << "a descriptor past the table was logged";
    EXPECT_TRUE(panics.empty());
    zova_memfd_unmap_close(log, 4096, log_fd);
}

TEST_F(LibVhostUserTest, ValuesFromTheFrontEndAreCheckedBeforeUse) {
    struct Case {
        const char* name;
        void (*send)(LibVhostUserTest*);
        const char* panic;
    };
    const Case cases[] = {
        {"num index", [](LibVhostUserTest* t) { t->send_state(SET_VRING_NUM, 2, 16); }, "Invalid queue index: 2"},
        {"base index", [](LibVhostUserTest* t) { t->send_state(SET_VRING_BASE, 300, 0); }, "Invalid queue index: 300"},
        {"get base index", [](LibVhostUserTest* t) { t->send_state(GET_VRING_BASE, 9, 0); }, "Invalid queue index: 9"},
        {"kick index", [](LibVhostUserTest* t) { t->send_u64(SET_VRING_KICK, 5 | NOFD); }, "Invalid queue index: 5"},
        {"queue size", [](LibVhostUserTest* t) { t->send_state(SET_VRING_NUM, 0, 32769); },
         "Invalid queue size: 32769"},
        {"ring past its region",
         [](LibVhostUserTest* t) {
             t->set_mem_table();
             t->send_state(SET_VRING_NUM, 0, 256);
             // The used ring of 256 entries does not fit in the last 16 bytes of region 1.
             struct {
                 uint32_t index, flags;
                 uint64_t desc, used, avail, log;
             } addr{0, 0, ZVAD0, ZVAD1 + REGION_SIZE - 16, ZVAD0 + 0x1000, 0};
             t->dispatch(SET_VRING_ADDR, &addr, sizeof(addr));
         },
         "Invalid vring_addr message"},
        {"rings out of alignment",
         [](LibVhostUserTest* t) {
             t->set_mem_table();
             t->send_state(SET_VRING_NUM, 0, 16);
             // The available ring's words would be read across their alignment.
             struct {
                 uint32_t index, flags;
                 uint64_t desc, used, avail, log;
             } addr{0, 0, ZVAD0, ZVAD0 + 0x2000, ZVAD0 + 0x1001, 0};
             t->dispatch(SET_VRING_ADDR, &addr, sizeof(addr));
         },
         "Invalid vring_addr message"},
        {"regions without descriptors",
         [](LibVhostUserTest* t) {
             struct {
                 uint32_t n, pad;
                 uint64_t r[8][4];
             } table{8, 0, {}};
             t->dispatch(SET_MEM_TABLE, &table, sizeof(table), {dup(t->memfd_)});
         },
         "Invalid memory table: 8 regions with 1 fds"},
        // The area is the device's memory, sized by the front end: only for queues this device has, of sizes it takes.
        {"inflight area for more queues",
         [](LibVhostUserTest* t) {
             const uint64_t inflight[3] = {0, 0, 3 | (128u << 16)};
             t->dispatch(GET_INFLIGHT_FD, inflight, 24);
         },
         "Invalid get_inflight_fd message: 3 queues of size 128"},
        {"inflight area for larger queues",
         [](LibVhostUserTest* t) {
             const uint64_t inflight[3] = {0, 0, 1 | (65535u << 16)};
             t->dispatch(GET_INFLIGHT_FD, inflight, 24);
         },
         "Invalid get_inflight_fd message: 1 queues of size 65535"},
        // A region whose size and offset together wrap would be mapped short, and translated beyond its mapping.
        {"added region that wraps",
         [](LibVhostUserTest* t) {
             const uint64_t reg[5] = {0, GPA0, REGION_SIZE, ZVAD0, ~uint64_t(0) - REGION_SIZE / 2};
             t->dispatch(ADD_MEM_REG, reg, sizeof(reg), {dup(t->memfd_)});
             EXPECT_EQ(t->dev_.nregions, 0u);
         },
         "region mmap error: Invalid argument"},
        {"unknown region",
         [](LibVhostUserTest* t) {
             const uint64_t reg[5] = {0, 0x5000000, 0x1000, 0x1000, 0};
             t->dispatch(REM_MEM_REG, reg, sizeof(reg));
         },
         "Specified region not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.send(this);
        ASSERT_FALSE(panics.empty());
        EXPECT_EQ(panics.back(), c.panic);
    }
}

TEST_F(LibVhostUserTest, RequestsInProgressAreResubmittedOldestFirst) {
    struct {
        uint64_t mmap_size, mmap_offset;
        uint16_t num_queues, queue_size;
        uint32_t pad;
    } inflight{0, 0, 2, 128, 0};
    send_u64(SET_PROTOCOL_FEATURES, PROTOCOL_F_INFLIGHT_SHMFD);
    std::vector<uint8_t> answer = dispatch(GET_INFLIGHT_FD, &inflight, sizeof(inflight));
    ASSERT_EQ(answer.size(), sizeof(inflight));
    memcpy(&inflight, answer.data(), sizeof(inflight));
    EXPECT_EQ(inflight.mmap_size, 4224u);

    // An area of a previous back end, with three requests under way.
    int area_fd = -1;
    const size_t block = 2112;
    auto* area = static_cast<uint8_t*>(zova_memfd_alloc("inflight-test", 2 * block, 0, &area_fd, nullptr));
    ASSERT_NE(area, nullptr);
    memset(area, 0, 2 * block);
    auto* q0 = reinterpret_cast<VuVirtqInflight*>(area);
    q0->version = 1;
    const uint64_t counters[3] = {5, 7, 6};
    for (unsigned i = 0; i < 3; i++) {
        q0->desc[i].inflight = 1;
        q0->desc[i].counter = counters[i];
        put_desc(i, GPA0 + 0x8000 + 0x100 * i, 0x10, 0, 0);
        make_available(uint16_t(i));
    }
    inflight = {2 * block, 0, 2, QSIZE, 0};
    set_up_queue(PROTOCOL_F_INFLIGHT_SHMFD);
    inflight.queue_size = 128;
    dispatch(SET_INFLIGHT_FD, &inflight, sizeof(inflight), {area_fd});
    send_u64(SET_VRING_KICK, 0 | NOFD);
    ASSERT_TRUE(panics.empty()) << panics.front();
    VuVirtq* vq = vu_get_queue(&dev_, 0);
    std::vector<unsigned> order;
    while (std::unique_ptr<Request> req = vu_queue_pop<Request>(&dev_, vq)) {
        order.push_back(req->index);
    }
    EXPECT_EQ(order, (std::vector<unsigned>{0, 2, 1}));
    EXPECT_EQ(vq->counter, 8u);
    munmap(area, 2 * block);
}

// A request that the device holds but that no record of the area names (it was taken before the area came) is
// counted as in use, and there is nothing to hand out again.
TEST_F(LibVhostUserTest, AKickWithRequestsTheAreaDoesNotNameResubmitsNothing) {
    set_up_queue(PROTOCOL_F_INFLIGHT_SHMFD);
    VuVirtq* vq = vu_get_queue(&dev_, 0);
    put_desc(0, GPA0 + 0x8000, 0x10, 0, 0);
    make_available(0);
    std::unique_ptr<Request> held = vu_queue_pop<Request>(&dev_, vq);
    ASSERT_TRUE(held);
    // An area of an earlier back end, with no request under way.
    int area_fd = -1;
    constexpr size_t block = 320;  // a queue of sixteen entries, rounded to 64 bytes
    auto* area = static_cast<uint8_t*>(zova_memfd_alloc("inflight-test", block, 0, &area_fd, nullptr));
    ASSERT_NE(area, nullptr);
    memset(area, 0, block);
    reinterpret_cast<VuVirtqInflight*>(area)->version = 1;
    struct {
        uint64_t mmap_size, mmap_offset;
        uint16_t num_queues, queue_size;
        uint32_t pad;
    } inflight{block, 0, 1, QSIZE, 0};
    dispatch(SET_INFLIGHT_FD, &inflight, sizeof(inflight), {area_fd});
    send_u64(SET_VRING_KICK, 0 | NOFD);
    ASSERT_TRUE(panics.empty()) << panics.front();
    EXPECT_FALSE(vu_queue_pop<Request>(&dev_, vq));
    EXPECT_EQ(vq->last_avail_idx, 1u);
    vu_queue_push(&dev_, vq, held.get(), 0);
    EXPECT_EQ(vq->inuse, 0u);
    munmap(area, block);
}

// A new area that the front end asks for replaces the one the queues were given: they have none until the front
// end gives them one, and nothing is written where the old one was.
TEST_F(LibVhostUserTest, ANewInflightAreaLeavesTheQueuesWithoutTheOld) {
    set_up_queue(PROTOCOL_F_INFLIGHT_SHMFD);
    constexpr size_t block = 320;  // a queue of sixteen entries, rounded to 64 bytes
    int area_fd = -1;
    void* area = zova_memfd_alloc("inflight-test", block, 0, &area_fd, nullptr);
    ASSERT_NE(area, nullptr);
    struct {
        uint64_t mmap_size, mmap_offset;
        uint16_t num_queues, queue_size;
        uint32_t pad;
    } inflight{block, 0, 1, QSIZE, 0};
    dispatch(SET_INFLIGHT_FD, &inflight, sizeof(inflight), {dup(area_fd)});
    VuVirtq* vq = vu_get_queue(&dev_, 0);
    ASSERT_NE(vq->inflight, nullptr);
    inflight = {0, 0, 1, QSIZE, 0};
    dispatch(GET_INFLIGHT_FD, &inflight, sizeof(inflight));
    ASSERT_TRUE(panics.empty()) << panics.front();
    EXPECT_EQ(vq->inflight, nullptr);
    put_desc(0, GPA0 + 0x8000, 0x10, 0, 0);
    make_available(0);
    std::unique_ptr<Request> req = vu_queue_pop<Request>(&dev_, vq);
    ASSERT_TRUE(req);
    vu_queue_push(&dev_, vq, req.get(), 0);
    EXPECT_TRUE(panics.empty());
    zova_memfd_unmap_close(area, block, area_fd);
}

// Shared memory past the end of its file faults the process on its first touch: a region, an inflight area or a
// log that reaches past the end of the file it comes in is refused, and the front end's other regions stay.
TEST_F(LibVhostUserTest, SharedMemoryPastTheEndOfItsFileIsRefused) {
    const int short_fd = memfd_create("libvhost-user-short", MFD_CLOEXEC);
    ASSERT_GE(short_fd, 0);
    ASSERT_EQ(ftruncate(short_fd, REGION_SIZE), 0);
    struct {
        uint32_t n, pad;
        uint64_t r[2][4];
    } table{2, 0, {{GPA0, REGION_SIZE, ZVAD0, 0}, {GPA1, REGION_SIZE, ZVAD1, REGION_SIZE}}};
    dispatch(SET_MEM_TABLE, &table, sizeof(table), {dup(memfd_), dup(short_fd)});
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_NE(panics[0].find("past the end"), std::string::npos) << panics[0];
    EXPECT_NE(dev_.regions[0].mmap_addr, 0u);
    EXPECT_EQ(dev_.regions[1].mmap_addr, 0u);

    struct {
        uint64_t mmap_size, mmap_offset;
        uint16_t num_queues, queue_size;
        uint32_t pad;
    } inflight{REGION_SIZE, REGION_SIZE / 2, 1, QSIZE, 0};
    dispatch(SET_INFLIGHT_FD, &inflight, sizeof(inflight), {dup(short_fd)});
    ASSERT_EQ(panics.size(), 2u);
    EXPECT_EQ(vu_get_queue(&dev_, 0)->inflight, nullptr);

    const uint64_t log[2] = {REGION_SIZE, 1};
    const std::vector<uint8_t> reply = dispatch(SET_LOG_BASE, log, sizeof(log), {dup(short_fd)});
    EXPECT_EQ(dev_.log_table, nullptr);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[0], 0);
    close(short_fd);
}

// The area's count of entries is the front end's to write at any time: the back end keeps to the count that the
// area was given with, and a request past it writes nothing into the block of the next queue.
TEST_F(LibVhostUserTest, TheInflightAreaIsTrackedOnlyAsFarAsItWasGiven) {
    constexpr uint16_t AREA_ENTRIES = 4;
    constexpr size_t block = 128;  // a queue of four entries, rounded to 64 bytes
    int area_fd = -1;
    auto* area = static_cast<uint8_t*>(zova_memfd_alloc("inflight-test", 2 * block, 0, &area_fd, nullptr));
    ASSERT_NE(area, nullptr);
    memset(area, 0, 2 * block);
    struct {
        uint64_t mmap_size, mmap_offset;
        uint16_t num_queues, queue_size;
        uint32_t pad;
    } inflight{2 * block, 0, 2, AREA_ENTRIES, 0};
    set_up_queue(PROTOCOL_F_INFLIGHT_SHMFD);
    dispatch(SET_INFLIGHT_FD, &inflight, sizeof(inflight), {area_fd});
    send_u64(SET_VRING_KICK, 0 | NOFD);
    ASSERT_TRUE(panics.empty()) << panics.front();
    auto* q0 = reinterpret_cast<VuVirtqInflight*>(area);
    EXPECT_EQ(q0->desc_num, AREA_ENTRIES);
    q0->desc_num = QSIZE;
    const std::vector<uint8_t> next_block(area + block, area + 2 * block);
    for (const uint16_t head : {uint16_t(2), uint16_t(8), uint16_t(QSIZE - 1)}) {
        put_desc(head, GPA0 + 0x8000, 0x10, 0, 0);
        make_available(head);
        std::unique_ptr<Request> req = vu_queue_pop<Request>(&dev_, vu_get_queue(&dev_, 0));
        ASSERT_TRUE(req);
        EXPECT_EQ(req->index, head);
    }
    EXPECT_EQ(q0->desc[2].inflight, 1);
    EXPECT_EQ(std::vector<uint8_t>(area + block, area + 2 * block), next_block);
    // A new area for one queue only: the other has none, not its part of the old one, which is unmapped.
    int small_fd = -1;
    void* small = zova_memfd_alloc("inflight-test", block, 0, &small_fd, nullptr);
    ASSERT_NE(small, nullptr);
    inflight = {block, 0, 1, AREA_ENTRIES, 0};
    dispatch(SET_INFLIGHT_FD, &inflight, sizeof(inflight), {small_fd});
    ASSERT_TRUE(panics.empty()) << panics.front();
    EXPECT_EQ(vu_get_queue(&dev_, 1)->inflight, nullptr);
    munmap(small, block);
    munmap(area, 2 * block);
}

TEST_F(LibVhostUserTest, RandomChainsStayInsideTheFrontEndsMemory) {
    set_up_queue();
    // This seed puts an indirect table at an odd address.
    std::mt19937 random(77);
    const auto pick = [&](uint64_t n) { return uint64_t(random() % n); };
    VuVirtq* vq = vu_get_queue(&dev_, 0);
    unsigned served = 0;
    for (int round = 0; round < 300 && !dev_.broken; round++) {
        for (unsigned i = 0; i < QSIZE; i++) {
            put_desc(i, GPA0 + pick(2 * REGION_SIZE + 0x400) - 0x200, uint32_t(pick(0x12000)), uint16_t(pick(8)),
                     uint16_t(pick(QSIZE + 3)));
        }
        for (unsigned i = 0; i < 64; i++) {
            const VringDesc d{GPA0 + pick(2 * REGION_SIZE), uint32_t(pick(0x3000)), uint16_t(pick(8)),
                              uint16_t(pick(70))};
            memcpy(mem_ + 0x8000 + 16 * i, &d, 16);
        }
        for (unsigned n = pick(5); n > 0; n--) {
            make_available(uint16_t(pick(QSIZE + 2)));
        }
        std::vector<std::unique_ptr<Request>> popped;
        while (std::unique_ptr<Request> r = vu_queue_pop<Request>(&dev_, vq)) {
            // Every buffer is the front end's memory: writable where the device writes, readable where it reads.
            for (const iovec& v : r->in_sg) {
                memset(v.iov_base, 0x77, v.iov_len);
            }
            for (const iovec& v : r->out_sg) {
                volatile uint8_t last = static_cast<uint8_t*>(v.iov_base)[v.iov_len - 1];
                (void)last;
            }
            popped.push_back(std::move(r));
            served++;
        }
        for (auto& r : popped) {
            vu_queue_push(&dev_, vq, r.get(), unsigned(pick(100)));
            vu_queue_notify(&dev_, vq);
        }
    }
    // A chain it cannot serve breaks the device, which then takes nothing more.
    EXPECT_TRUE(served > 0 || dev_.broken);
}

}  // namespace
}  // namespace zova
