// The persistent-reservation managers: lookup, the monitor's list, and the helper client's side of the
// exchange against a stand-in helper.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/util/error.h"
#include "base/zapi/event.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block_backend.h"
#include "host/scsi/pr_manager.h"
#include "schema/block.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

// Each test plays the helper on a Unix socket in a directory of its own and drives the manager as
// its client. serve() starts a thread that accepts one connection, exchanges greetings and runs
// the test's handler; create() then makes the manager, which connects, and run() issues a command
// through an sg_io_hdr. Handlers write into the test's locals, so a test calls join() before it
// reads them. Outcomes show in three places: the return value, the header's status, sense and
// residual fields, and the status events collected in a list shared under a lock.
std::mutex events_lock;
// One string per event, such as "PR_MANAGER_STATUS_CHANGED pr0 true". It is global because the
// sink that fills it is a lambda without captures, and it is touched only under events_lock.
std::vector<std::string> events;

/// One accepted connection of the stand-in helper.
struct HelperConn {
    int fd;

    // Loops until n bytes have come, since a stream may deliver them in pieces, and returns false
    // when the peer closes or an error comes first. *passed_fd is written only if a descriptor
    // arrives, so callers preset it to -1; the caller then owns the descriptor and closes it.
    bool read_exact(void* buf, size_t n, int* passed_fd = nullptr) const {
        auto* p = static_cast<uint8_t*>(buf);
        while (n > 0) {
            iovec iov{p, n};
            // The buffer has room for one descriptor and is aligned because CMSG_FIRSTHDR reads it
            // as a cmsghdr. It and msg are set up anew in each round, as recvmsg overwrites
            // msg_controllen with the length it received.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            const ssize_t got = recvmsg(fd, &msg, 0);
            if (got <= 0) {
                return false;
            }
            if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS && passed_fd) {
                std::memcpy(passed_fd, CMSG_DATA(c), sizeof(int));
            }
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    void write_exact(const void* buf, size_t n) const { ASSERT_EQ(write(fd, buf, n), ssize_t(n)); }
    // The answer is a 104-byte header followed by the data: result in bytes 0 to 3, data length in
    // bytes 4 to 7, both big-endian, then 96 sense bytes. With eight data bytes the length field
    // is 8 and 112 bytes go out.
    void respond(uint32_t result, std::vector<uint8_t> data, uint8_t sense_fill = 0, uint32_t sz_override = ~0u) {
        std::array<uint8_t, 104> rsp{};
        const uint32_t be_result = htonl(result);
        const uint32_t be_sz = htonl(sz_override != ~0u ? sz_override : uint32_t(data.size()));
        std::memcpy(rsp.data(), &be_result, 4);
        std::memcpy(rsp.data() + 4, &be_sz, 4);
        std::memset(rsp.data() + 8, sense_fill, 96);
        // One write, so that a client which gives up on the header cannot close the socket before the data.
        std::vector<uint8_t> message(rsp.begin(), rsp.end());
        message.insert(message.end(), data.begin(), data.end());
        write_exact(message.data(), message.size());
    }
};

/// A helper that greets each connection and hands it to the test's handler.
class StandInHelper {
public:
    using Handler = std::function<void(HelperConn&)>;

    // The socket listens from construction on, so a client may connect before the serving thread
    // reaches accept(): the connection waits in the backlog. Since addr starts zeroed and the copy
    // stops one byte short, the path stays terminated.
    explicit StandInHelper(std::string path) : path_(std::move(path)) {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{.sun_family = AF_UNIX};
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(listen_fd_, 4), 0);
    }
    ~StandInHelper() { stop(); }

    /// Serves one connection in the background: the greeting, then `handler`.
    void serve(Handler handler) {
        // The previous thread must have been joined before this assignment, because assigning over
        // a joinable std::thread ends the process. Whatever the handler captures by reference has
        // to live until join() returns.
        thread_ = std::thread([this, handler = std::move(handler)] {
            HelperConn conn{accept(listen_fd_, nullptr, nullptr)};
            const uint32_t flags = 0xffffffff;
            conn.write_exact(&flags, 4);
            uint32_t client_flags = 1;
            conn.read_exact(&client_flags, 4);
            client_flags_ = client_flags;
            handler(conn);
            // A handler that returns hangs up on the client. An empty handler therefore gives a
            // helper that greets and leaves at once.
            close(conn.fd);
        });
    }
    // After this returns, what the handler wrote can be read without a lock. It waits for the
    // handler to finish, so a handler that is waiting for the client must be released first.
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The thread is joined before the listening socket closes, as it may still be using it.
    // Unlinking the path makes later connection attempts fail. A second call finds the descriptor
    // at -1 and does nothing, so a test may stop the helper before the destructors do.
    void stop() {
        join();
        if (listen_fd_ >= 0) {
            close(listen_fd_);
            unlink(path_.c_str());
            listen_fd_ = -1;
        }
    }
    // The flags the client answered the greeting with, to be read after join(). Starting from 1
    // tells a received 0 from no answer at all.
    uint32_t client_flags_ = 1;

private:
    std::string path_;
    int listen_fd_ = -1;
    std::thread thread_;
};

class PRManagerTest : public MainLoopTest {
protected:
    PRManagerTest() : old_sink_(zapi_event_sink) {
        // As the program does at start-up: a helper that hangs up makes a write fail, not end the process.
        signal(SIGPIPE, SIG_IGN);
        zapi_event_sink = [](ZapiEvent, ZDict* message) {
            ZDict* data = zdict_get_dict(message, "data");
            const std::lock_guard guard(events_lock);
            events.push_back(std::string(zdict_get_string(message, "event")) + " " + zdict_get_string(data, "id") +
                             (zdict_get_bool(data, "connected") ? " true" : " false"));
        };
        // The list outlives the fixture, which is built anew for each test, so events of an
        // earlier test are dropped here.
        const std::lock_guard guard(events_lock);
        events.clear();
    }
    // The order matters. Stopping the helper joins its thread and unlinks the socket, without
    // which rmdir would find the directory not empty. The sink is restored only after the manager
    // is gone, so events it sends while going still reach this fixture's sink. Because the join
    // comes before the manager goes, a handler that waits for the client to disconnect needs the
    // test to remove the manager itself.
    ~PRManagerTest() override {
        helper.stop();
        if (manager) {
            object_unparent(manager);
        }
        zapi_event_sink = old_sink_;
        close(device_fd);
        rmdir(dir.c_str());
    }

    // The manager becomes the child "pr0" of the objects root, the id by which the host device
    // test refers to it. It is removed with object_unparent, not with an unref. On failure the
    // member is left null, and the destructor has nothing to remove.
    PRManager* create(Error** errp) {
        Object* obj =
            object_new_with_props(TYPE_PR_MANAGER_HELPER, object_get_objects_root(), "pr0", {{"path", path}}, errp);
        manager = obj ? PR_MANAGER(obj) : nullptr;
        return manager;
    }
    // Calls the class's run hook directly, so the command blocks the calling thread until it is
    // answered or has failed.
    int run(sg_io_hdr* hdr) { return PR_MANAGER_GET_CLASS(manager)->run(manager, device_fd, hdr); }
    std::vector<std::string> seen_events() {
        const std::lock_guard guard(events_lock);
        return events;
    }

    // Members are initialised in the order they are declared: the directory must exist before path
    // is built from it, and path before the helper binds to it.
    std::string dir = [] {
        char pattern[] = "/tmp/zova-pr-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    std::string path = dir + "/helper.sock";
    StandInHelper helper{path};
    int device_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Null whenever no manager is alive. A test that unparents it early must clear this too, or
    // the destructor would unparent it again.
    PRManager* manager = nullptr;
    decltype(zapi_event_sink) old_sink_;
};

// Fields not set here start at zero, so a test that later finds status or sb_len_wr at 0 knows
// that nothing was reported. The header only points at the caller's buffers, which must outlive
// the command. For vectors, the caller passes the array as data and sets iovec_count afterwards.
sg_io_hdr make_hdr(uint8_t* cdb, uint8_t cdb_len, int direction, uint8_t* data, uint32_t data_len, uint8_t* sense,
                   uint8_t sense_len) {
    sg_io_hdr hdr{};
    hdr.interface_id = 'S';
    hdr.cmdp = cdb;
    hdr.cmd_len = cdb_len;
    hdr.dxfer_direction = direction;
    hdr.dxferp = data;
    hdr.dxfer_len = data_len;
    hdr.sbp = sense;
    hdr.mx_sb_len = sense_len;
    return hdr;
}

// A descriptor passed over a socket gets a new number in the receiver, so the files are compared
// by device and inode.
bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TEST_F(PRManagerTest, ReserveInSendsPaddedCdbWithDescriptorAndReturnsData) {
    std::array<uint8_t, 16> got_cdb{};
    int passed_fd = -1;
    helper.serve([&](HelperConn& conn) {
        ASSERT_TRUE(conn.read_exact(got_cdb.data(), 16, &passed_fd));
        conn.respond(0, {1, 2, 3, 4, 5, 6, 7, 8});
    });
    ASSERT_TRUE(create(&error_abort));
    EXPECT_EQ(seen_events(), std::vector<std::string>{"PR_MANAGER_STATUS_CHANGED pr0 true"});

    // Bytes 7 and 8 hold the length, big-endian: 0x0020 is 32. The last byte is nonzero so that
    // the comparison of all ten bytes shows it was sent too, ahead of the six zero bytes that pad
    // the CDB to 16.
    uint8_t cdb[10] = {PERSISTENT_RESERVE_IN, 0x01, 0, 0, 0, 0, 0, 0x00, 0x20, 0x99};
    std::array<uint8_t, 32> data{};
    std::array<uint8_t, 32> sense{};
    sg_io_hdr hdr = make_hdr(cdb, 10, SG_DXFER_FROM_DEV, data.data(), 32, sense.data(), 32);
    EXPECT_EQ(run(&hdr), 0);
    helper.join();
    EXPECT_EQ(helper.client_flags_, 0u);
    EXPECT_EQ(0, std::memcmp(got_cdb.data(), cdb, 10));
    EXPECT_EQ(got_cdb[10] | got_cdb[11] | got_cdb[12] | got_cdb[13] | got_cdb[14] | got_cdb[15], 0);
    ASSERT_GE(passed_fd, 0);
    EXPECT_TRUE(same_file(passed_fd, device_fd));
    close(passed_fd);
    EXPECT_EQ(hdr.status, 0);
    // The residual is what was asked for less what came: 32 - 8 = 24. The bytes past the eighth
    // keep their zeros.
    EXPECT_EQ(hdr.resid, 32 - 8);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[7], 8);
    EXPECT_EQ(data[8], 0);
}

TEST_F(PRManagerTest, ReserveOutSendsParameterListAndPassesCheckConditionSense) {
    // A padded 16-byte CDB and 24 parameter bytes. The handler answers only once all 40 have
    // arrived.
    std::vector<uint8_t> received(40);
    helper.serve([&](HelperConn& conn) {
        ASSERT_TRUE(conn.read_exact(received.data(), received.size()));
        conn.respond(2, {}, 0xab);
    });
    ASSERT_TRUE(create(&error_abort));
    uint8_t cdb[10] = {PERSISTENT_RESERVE_OUT, 0x00, 0x13, 0, 0, 0, 0, 0x00, 24, 0};
    std::array<uint8_t, 64> data{};
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i + 1);
    }
    std::array<uint8_t, 252> sense{};
    sg_io_hdr hdr = make_hdr(cdb, 10, SG_DXFER_TO_DEV, data.data(), 64, sense.data(), 252);
    EXPECT_EQ(run(&hdr), 0);
    helper.join();
    EXPECT_EQ(received[0], PERSISTENT_RESERVE_OUT);
    EXPECT_EQ(0, std::memcmp(received.data() + 16, data.data(), 24));
    // The CDB's length decides how much is sent, not the larger buffer: 24 of 64 bytes go out and
    // 40 remain.
    EXPECT_EQ(hdr.resid, 64 - 24);
    EXPECT_EQ(hdr.status, 2);
    EXPECT_EQ(hdr.driver_status, 0x08);
    // The sense buffer has room for 252 bytes but the answer carries 96, so 96 is reported and
    // byte 96 keeps its zero.
    EXPECT_EQ(hdr.sb_len_wr, 96);
    EXPECT_EQ(sense[95], 0xab);
    EXPECT_EQ(sense[96], 0);
}

TEST_F(PRManagerTest, DataInSeveralVectorsIsGatheredAndScattered) {
    // As a virtio disk passes a guest's command through: the header points at an array of vectors.
    for (const uint8_t opcode : {PERSISTENT_RESERVE_IN, PERSISTENT_RESERVE_OUT}) {
        SCOPED_TRACE(int(opcode));
        const bool out = opcode == PERSISTENT_RESERVE_OUT;
        std::vector<uint8_t> received(16 + (out ? 24 : 0));
        std::vector<uint8_t> answer(out ? 0 : 24);
        for (size_t i = 0; i < answer.size(); i++) {
            answer[i] = uint8_t(0xa0 + i);
        }
        helper.serve([&](HelperConn& conn) {
            ASSERT_TRUE(conn.read_exact(received.data(), received.size()));
            conn.respond(0, answer);
        });
        ASSERT_TRUE(create(&error_abort));
        std::array<uint8_t, 4> first{};
        std::array<uint8_t, 40> second{};
        for (size_t i = 0; out && i < second.size(); i++) {
            // Continues the 1 to 4 of the first vector, so the bytes sent should read 1 to 24
            // without a break: four from the first vector and twenty from the second. When
            // reading, the second vector stays zero, which lets second[20] show that nothing was
            // written past the 24 bytes.
            second[i] = uint8_t(i + 5);
        }
        first = {1, 2, 3, 4};
        std::array<iovec, 2> vectors{{{first.data(), first.size()}, {second.data(), second.size()}}};
        // Kept to check that the caller's vectors come back unchanged, even though the 24-byte
        // transfer ends in the middle of the second one.
        const std::array<iovec, 2> as_given = vectors;
        uint8_t cdb[10] = {opcode, 0, 0, 0, 0, 0, 0, 0, 24, 0};
        std::array<uint8_t, 32> sense{};
        sg_io_hdr hdr = make_hdr(cdb, 10, out ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV,
                                 reinterpret_cast<uint8_t*>(vectors.data()), 44, sense.data(), 32);
        hdr.iovec_count = 2;
        EXPECT_EQ(run(&hdr), 0);
        helper.join();
        EXPECT_EQ(0, std::memcmp(vectors.data(), as_given.data(), sizeof(vectors)));
        EXPECT_EQ(hdr.resid, 44 - 24);
        if (out) {
            const std::vector<uint8_t> sent(received.begin() + 16, received.end());
            std::vector<uint8_t> expected{1, 2, 3, 4};
            expected.insert(expected.end(), second.begin(), second.begin() + 20);
            EXPECT_EQ(sent, expected);
        } else {
            EXPECT_EQ(0, std::memcmp(first.data(), answer.data(), 4));
            EXPECT_EQ(0, std::memcmp(second.data(), answer.data() + 4, 20));
            EXPECT_EQ(second[20], 0);
        }
        // The next round creates "pr0" again under the same root, so this one has to go first.
        object_unparent(manager);
        manager = nullptr;
    }
}

TEST_F(PRManagerTest, VectorsShorterThanTheDataLengthBoundTheTransfer) {
    std::array<uint8_t, 8> small{};
    std::array<iovec, 1> vectors{{{small.data(), small.size()}}};
    uint8_t cdb[10] = {PERSISTENT_RESERVE_OUT, 0, 0, 0, 0, 0, 0, 0, 24, 0};
    std::array<uint8_t, 32> sense{};
    sg_io_hdr hdr =
        make_hdr(cdb, 10, SG_DXFER_TO_DEV, reinterpret_cast<uint8_t*>(vectors.data()), 64, sense.data(), 32);
    hdr.iovec_count = 1;
    helper.serve([](HelperConn&) {});
    ASSERT_TRUE(create(&error_abort));
    // The CDB's 24 bytes fit the header's claimed 64 but not the 8 the vector really holds. Status
    // stays 0 because the request itself is refused; a failed exchange with the helper would
    // report status 2.
    EXPECT_EQ(run(&hdr), -EINVAL);
    EXPECT_EQ(hdr.status, 0);
}

TEST_F(PRManagerTest, MalformedRequestsFailBeforeAnythingIsSent) {
    helper.serve([](HelperConn& conn) {
        uint8_t byte;
        EXPECT_FALSE(conn.read_exact(&byte, 1));  // nothing arrives before the client goes
    });
    ASSERT_TRUE(create(&error_abort));
    struct Case {
        uint8_t opcode;
        uint8_t cdb_len;
        int direction;
        uint8_t length;  // the CDB's transfer length
        uint32_t data_len;
    };
    const Case cases[] = {
        {PERSISTENT_RESERVE_IN, 0, SG_DXFER_FROM_DEV, 8, 32},   // no CDB
        {PERSISTENT_RESERVE_IN, 17, SG_DXFER_FROM_DEV, 8, 32},  // CDB too long
        {PERSISTENT_RESERVE_IN, 10, SG_DXFER_TO_DEV, 8, 32},    // wrong direction
        {PERSISTENT_RESERVE_OUT, 10, SG_DXFER_FROM_DEV, 8, 32},
        {PERSISTENT_RESERVE_OUT, 10, SG_DXFER_TO_DEV, 40, 32},  // more than the buffer
    };
    for (const Case& c : cases) {
        // Seventeen bytes, so that the case with a CDB length of 17 still points at memory that
        // exists. The length goes in byte 8, the low byte of the field.
        uint8_t cdb[17] = {c.opcode, 0, 0, 0, 0, 0, 0, 0, c.length};
        std::array<uint8_t, 32> data{};
        std::array<uint8_t, 32> sense{};
        sg_io_hdr hdr = make_hdr(cdb, c.cdb_len, c.direction, data.data(), c.data_len, sense.data(), 32);
        EXPECT_EQ(run(&hdr), -EINVAL) << int(c.opcode) << " " << int(c.cdb_len);
        EXPECT_EQ(hdr.status, 0);
        EXPECT_EQ(hdr.sb_len_wr, 0);
    }
    // This must happen before the fixture's destructor, which joins the helper's thread first:
    // that thread is blocked in read_exact() until the connection closes.
    object_unparent(std::exchange(manager, nullptr));  // closes the connection: the helper sees the end
}

TEST_F(PRManagerTest, OversizedAnswerIsRefusedAsACommunicationFailure) {
    helper.serve([](HelperConn& conn) {
        std::array<uint8_t, 16> cdb;
        ASSERT_TRUE(conn.read_exact(cdb.data(), 16));
        conn.respond(0, std::vector<uint8_t>(64, 0xee));
    });
    ASSERT_TRUE(create(&error_abort));
    uint8_t cdb[10] = {PERSISTENT_RESERVE_IN, 0, 0, 0, 0, 0, 0, 0, 16, 0};
    std::array<uint8_t, 32> data{};  // 16 asked for, room for 32, 64 offered
    std::array<uint8_t, 8> sense{};
    sg_io_hdr hdr = make_hdr(cdb, 10, SG_DXFER_FROM_DEV, data.data(), 16, sense.data(), 8);
    EXPECT_LT(run(&hdr), 0);
    helper.join();
    // The 64 bytes announced exceed the 16 asked for, and the answer is refused before any of it
    // reaches the buffer.
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(hdr.status, 2);
    // The sense data is made up on the client's side, in fixed format (0x70) with the key for an
    // aborted command (0x0b). It is cut to the 8 bytes the caller has room for; with a 32-byte
    // buffer the next test gets 18.
    EXPECT_EQ(hdr.sb_len_wr, 8);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x0b);
    EXPECT_FALSE(pr_manager_is_connected(manager));
}

TEST_F(PRManagerTest, HelperGoneFailsAfterFiveAttemptsAndIsListedDisconnected) {
    helper.serve([](HelperConn&) {});
    ASSERT_TRUE(create(&error_abort));
    // Now nothing listens and the socket's path is gone, so attempts to reconnect fail as well.
    helper.stop();
    std::vector<PRManagerInfo> list = zmp_query_pr_managers(&error_abort);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "pr0");

    uint8_t cdb[10] = {PERSISTENT_RESERVE_IN, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    std::array<uint8_t, 8> data{};
    std::array<uint8_t, 32> sense{};
    sg_io_hdr hdr = make_hdr(cdb, 10, SG_DXFER_FROM_DEV, data.data(), 8, sense.data(), 32);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(run(&hdr), 0);
    // Five attempts with a second between them make four pauses. Only the lower bound is checked,
    // so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(hdr.status, 2);
    EXPECT_EQ(hdr.driver_status, 0x08);
    EXPECT_EQ(hdr.sb_len_wr, 18);
    EXPECT_EQ(sense[2], 0x0b);
    EXPECT_EQ(sense[12], 0x08);
    EXPECT_EQ(sense[13], 0x00);
    // The loss is announced once, however many attempts follow it.
    EXPECT_EQ(seen_events(),
              (std::vector<std::string>{"PR_MANAGER_STATUS_CHANGED pr0 true", "PR_MANAGER_STATUS_CHANGED pr0 false"}));
    list = zmp_query_pr_managers(&error_abort);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].connected);
}

TEST_F(PRManagerTest, TheMonitorIsAnsweredWhileAHelperHoldsACommand) {
    // cdb_seen tells the test that the command has reached the helper, so the list is asked for
    // while the command is truly outstanding. hang_up lets the handler return, which closes the
    // connection without an answer.
    std::promise<void> cdb_seen;
    std::promise<void> hang_up;
    std::shared_future<void> hung_up = hang_up.get_future().share();
    helper.serve([&](HelperConn& conn) {
        std::array<uint8_t, 16> cdb;
        ASSERT_TRUE(conn.read_exact(cdb.data(), 16));
        cdb_seen.set_value();
        hung_up.wait();  // and never answers
    });
    ASSERT_TRUE(create(&error_abort));
    uint8_t cdb[10] = {PERSISTENT_RESERVE_IN, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    std::array<uint8_t, 8> data{};
    std::array<uint8_t, 32> sense{};
    sg_io_hdr hdr = make_hdr(cdb, 10, SG_DXFER_FROM_DEV, data.data(), 8, sense.data(), 32);
    int result = 0;
    std::thread worker([&] { result = run(&hdr); });
    cdb_seen.get_future().wait();

    // The command waits for its answer; the list the monitor asks for must not wait with it.
    auto listed = std::async(std::launch::async, [] { return zmp_query_pr_managers(&error_abort); });
    // The wait is bounded so that a list blocked behind the command shows up as a failed check and
    // not as a hang.
    const bool answered = listed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The helper is released and both threads are joined before the first ASSERT. An assertion
    // that returned earlier would destroy a joinable thread, which ends the process.
    hang_up.set_value();
    helper.join();
    worker.join();
    ASSERT_TRUE(answered);
    std::vector<PRManagerInfo> list = listed.get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].connected);
    EXPECT_LT(result, 0);
    EXPECT_EQ(hdr.status, 2);
    EXPECT_FALSE(pr_manager_is_connected(manager));
}

TEST_F(PRManagerTest, HostDeviceHandsOnlyReservationCommandsToItsManager) {
    std::array<uint8_t, 16> got_cdb{};
    helper.serve([&](HelperConn& conn) {
        ASSERT_TRUE(conn.read_exact(got_cdb.data(), 16));
        conn.respond(0, {0xaa, 0xbb});
    });
    ASSERT_TRUE(create(&error_abort));
    BlockBackend* blk = blk_new_open(
        nullptr, nullptr, node_options(R"({"driver": "host_device", "filename": "/dev/null", "pr-manager": "pr0"})"), 0,
        &error_abort);
    // The header and its buffers live on this lambda's stack, so it runs the loop until the
    // request completes before returning. The 1 in ret means "not yet completed", as results here
    // are 0 or negative. The second data byte is returned to show that the helper's answer came
    // through.
    const auto issue = [&](uint8_t opcode) {
        uint8_t cdb[10] = {opcode, 0, 0, 0, 0, 0, 0, 0, 2, 0};
        std::array<uint8_t, 8> data{};
        std::array<uint8_t, 32> sense{};
        sg_io_hdr hdr = make_hdr(cdb, 10, SG_DXFER_FROM_DEV, data.data(), 8, sense.data(), 32);
        int ret = 1;
        blk_aio_passthrough(blk, SG_IO, &hdr, [&ret](int r) { ret = r; });
        run_until([&] { return ret != 1; });
        return std::pair(ret, data[1]);
    };
    EXPECT_EQ(issue(PERSISTENT_RESERVE_IN), std::pair(0, uint8_t(0xbb)));
    helper.join();
    EXPECT_EQ(got_cdb[0], PERSISTENT_RESERVE_IN);
    // Anything else goes to the device itself, which here is no SCSI device.
    EXPECT_LT(issue(0x12).first, 0);
    blk_unref(blk);
}

TEST_F(PRManagerTest, CreationAndLookupErrors) {
    // With no one listening the manager cannot connect, and creation itself fails.
    helper.stop();
    LocalError err;
    EXPECT_FALSE(create(err.out()));
    EXPECT_TRUE(err);
    err.reset();
    EXPECT_FALSE(pr_manager_lookup("absent", err.out()));
    EXPECT_STREQ(err.message(), "No persistent reservation manager with id 'absent'");
    err.reset();
    // An object of another type under the same root, so the lookup finds the id but must still
    // refuse it, with a message different from that for an absent id.
    Object* other =
        object_new_with_props("authz-simple", object_get_objects_root(), "notpr", {{"identity", "x"}}, &error_abort);
    EXPECT_FALSE(pr_manager_lookup("notpr", err.out()));
    EXPECT_STREQ(err.message(), "Object with id 'notpr' is not a persistent reservation manager");
    object_unparent(other);
    // The failed creation has left no manager behind, and the object of another type was never one
    // to list.
    EXPECT_TRUE(zmp_query_pr_managers(&error_abort).empty());
}

}  // namespace
}  // namespace zova
