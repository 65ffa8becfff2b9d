// The proxy driver's side of the helper protocol, against a helper played by the test on the other end of a
// socket pair: replies are queued before each call, and the request is read back after it.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/fsdev/file_ops.h"

namespace zova {
namespace {

class ProxyTest : public testing::Test {
protected:
    ProxyTest() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        ctx_.export_flags = FS_PROXY_SOCK_FD;
        ctx_.share_path = std::to_string(fds_[0]);
        EXPECT_EQ(proxy_ops.init(&ctx_, nullptr), 0);
        EXPECT_TRUE(ctx_.export_flags & FS_EXPORT_PATHNAMES);
        EXPECT_TRUE(ctx_.share_path.empty());
        v9fs_path_sprintf(&root_, "/");
    }
    ~ProxyTest() override {
        proxy_ops.cleanup(&ctx_);
        // The inherited socket is its owner's to close, unless the connection broke.
        if (!broken_) {
            EXPECT_NE(fcntl(fds_[0], F_GETFD), -1);
            close(fds_[0]);
        }
        if (fds_[1] != -1) {
            close(fds_[1]);
        }
        v9fs_path_free(&root_);
    }

    /// Queues a reply: header, then the payload.
    void reply(uint32_t type, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> frame(8);
        const uint32_t size = uint32_t(payload.size());
        memcpy(frame.data(), &type, 4);
        memcpy(frame.data() + 4, &size, 4);
        frame.insert(frame.end(), payload.begin(), payload.end());
        ASSERT_EQ(::write(fds_[1], frame.data(), frame.size()), ssize_t(frame.size()));
    }
    void status(int32_t value) {
        std::vector<uint8_t> payload(4);
        memcpy(payload.data(), &value, 4);
        reply(0, payload);
    }
    /// The request the driver sent: its type and payload.
    std::vector<uint8_t> request(uint32_t* type) {
        uint32_t header[2];
        EXPECT_EQ(::read(fds_[1], header, 8), 8);
        *type = header[0];
        std::vector<uint8_t> payload(header[1]);
        if (header[1]) {
            EXPECT_EQ(::read(fds_[1], payload.data(), payload.size()), ssize_t(payload.size()));
        }
        return payload;
    }

    template <class T>
    static void append(std::vector<uint8_t>& bytes, T value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(value));
    }

    int fds_[2] = {-1, -1};
    bool broken_ = false;
    FsContext ctx_;
    V9fsPath root_;
};

TEST_F(ProxyTest, LstatSendsTheFidPathAndTakesTheStatRecord) {
    std::vector<uint8_t> st;
    for (uint64_t v : {1, 2, 3}) {
        append(st, v);  // device, inode, links
    }
    for (uint32_t v : {uint32_t(S_IFDIR | 0755), 10u, 20u}) {
        append(st, v);  // mode, uid, gid
    }
    for (uint64_t v : {4, 5, 4096, 8, 100, 101, 200, 201, 300, 301}) {
        append(st, v);
    }
    ASSERT_EQ(st.size(), 116u);
    reply(0, st);
    struct stat stbuf;
    ASSERT_EQ(proxy_ops.lstat(&ctx_, &root_, &stbuf), 0);
    uint32_t type;
    // The path's length counts its terminator, which travels too.
    EXPECT_EQ(request(&type), (std::vector<uint8_t>{2, 0, '/', 0}));
    EXPECT_EQ(type, 8u);
    EXPECT_EQ(stbuf.st_ino, 2u);
    EXPECT_EQ(stbuf.st_mode, mode_t(S_IFDIR | 0755));
    EXPECT_EQ(stbuf.st_gid, 20u);
    EXPECT_EQ(stbuf.st_size, 5);
    EXPECT_EQ(stbuf.st_mtim.tv_nsec, 201);
    EXPECT_EQ(stbuf.st_ctim.tv_sec, 300);

    // The helper's error.
    std::vector<uint8_t> enoent;
    append(enoent, int32_t(-ENOENT));
    reply(1, enoent);
    errno = 0;
    EXPECT_EQ(proxy_ops.lstat(&ctx_, &root_, &stbuf), -1);
    EXPECT_EQ(errno, ENOENT);
    request(&type);
    // A record cut short is the helper's mistake, not a reason to read beyond it.
    reply(0, std::vector<uint8_t>(20));
    EXPECT_EQ(proxy_ops.lstat(&ctx_, &root_, &stbuf), -1);
    EXPECT_EQ(errno, EIO);
    request(&type);
}

TEST_F(ProxyTest, AnErrorReplyFailsWhateverStatusItCarries) {
    // An error reply whose status is no negative errno leaves the record unfilled: the request failed all the same.
    for (const int32_t value : {0, 7}) {
        SCOPED_TRACE(value);
        std::vector<uint8_t> payload;
        append(payload, value);
        uint32_t type;

        reply(1, payload);
        struct stat stbuf;
        errno = 0;
        EXPECT_EQ(proxy_ops.lstat(&ctx_, &root_, &stbuf), -1);
        EXPECT_EQ(errno, EIO);
        request(&type);

        reply(1, payload);
        char target[16];
        memset(target, 'x', sizeof(target) - 1);
        target[sizeof(target) - 1] = 0;
        errno = 0;
        EXPECT_EQ(proxy_ops.readlink(&ctx_, &root_, target, sizeof(target)), -1);
        EXPECT_EQ(errno, EIO);
        request(&type);
    }
}

TEST_F(ProxyTest, OversizedResponsesAreDiscardedAndTheConnectionGoesOn) {
    reply(0, std::vector<uint8_t>(100000, 7));
    struct statfs stfs;
    EXPECT_EQ(proxy_ops.statfs(&ctx_, &root_, &stfs), -1);
    EXPECT_EQ(errno, ENOBUFS);
    uint32_t type;
    request(&type);
    EXPECT_EQ(type, 10u);

    std::vector<uint8_t> payload;
    for (uint64_t v : {0xabcdull, 4096ull, 10ull, 9ull, 8ull, 7ull, 6ull, 0x1111111122222222ull, 0x3333333344444444ull,
                       255ull, 4096ull}) {
        append(payload, v);
    }
    reply(0, payload);
    ASSERT_EQ(proxy_ops.statfs(&ctx_, &root_, &stfs), 0);
    request(&type);
    EXPECT_EQ(stfs.f_type, 0xabcd);
    EXPECT_EQ(stfs.f_bavail, 8u);
    int fsid[2];
    memcpy(fsid, &stfs.f_fsid, sizeof(fsid));
    // The low half of the first word and the high half of the second.
    EXPECT_EQ(uint32_t(fsid[0]), 0x22222222u);
    EXPECT_EQ(uint32_t(fsid[1]), 0x33333333u);
}

TEST_F(ProxyTest, StatusRepliesCarryResultsAndSizes) {
    status(0);
    FsCred cred;
    cred_init(&cred);
    cred.fc_mode = 0640;
    EXPECT_EQ(proxy_ops.chmod(&ctx_, &root_, &cred), 0);
    uint32_t type;
    std::vector<uint8_t> sent = request(&type);
    EXPECT_EQ(type, 11u);
    EXPECT_EQ(sent.size(), 4u + 4u);

    const struct timespec times[2] = {{1, 2}, {3, 4}};
    status(-EPERM);
    EXPECT_EQ(proxy_ops.utimensat(&ctx_, &root_, times), -EPERM);
    EXPECT_EQ(errno, EPERM);
    sent = request(&type);
    EXPECT_EQ(type, 14u);
    uint64_t t[4];
    ASSERT_EQ(sent.size(), 4u + 32u);
    memcpy(t, sent.data() + 4, 32);
    EXPECT_EQ(t[0], 1u);
    EXPECT_EQ(t[1], 2u);
    EXPECT_EQ(t[2], 3u);
    EXPECT_EQ(t[3], 4u);

    // A probe gets the value's size as the status; a fetch gets the value and 0.
    status(5);
    EXPECT_EQ(proxy_ops.lgetxattr(&ctx_, &root_, "user.x", nullptr, 0), 5);
    request(&type);
    std::vector<uint8_t> value{5, 0, 'h', 'e', 'l', 'l', 'o'};
    reply(0, value);
    char buf[8] = {};
    EXPECT_EQ(proxy_ops.lgetxattr(&ctx_, &root_, "user.x", buf, 5), 0);
    EXPECT_STREQ(buf, "hello");
    sent = request(&type);
    EXPECT_EQ(type, 17u);

    // Names that the driver builds travel without a terminator.
    status(0);
    EXPECT_EQ(proxy_ops.remove(&ctx_, "//a"), 0);
    EXPECT_EQ(request(&type), (std::vector<uint8_t>{3, 0, '/', '/', 'a'}));
    V9fsPath a;
    ASSERT_EQ(proxy_ops.name_to_path(&ctx_, &root_, "a", &a), 0);
    EXPECT_STREQ(a.data, "//a");
    v9fs_path_free(&a);
}

/// Sends a descriptor reply: the data word, and `fd` beside it unless it is -1.
void send_descriptor_reply(int sock, uint32_t word, int fd) {
    iovec iov{&word, 4};
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd != -1) {
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }
    ASSERT_EQ(sendmsg(sock, &msg, 0), 4);
}

TEST_F(ProxyTest, APathLongerThanItsCountCanSayIsNotSent) {
    // "//" and the name make 65542 bytes: a count cut to 16 bits would say 6, and the helper would act on "//aaaa".
    const std::string name(65540, 'a');
    FsCred cred;
    cred_init(&cred);
    V9fsFidOpenState fs;
    const struct Case {
        const char* slot;
        int result;
        bool descriptor_reply;
        int (*call)(FsContext*, V9fsPath*, const char*, FsCred*, V9fsFidOpenState*);
    } cases[] = {
        {"mkdir", -1, false,
         [](FsContext* c, V9fsPath* d, const char* n, FsCred* cr, V9fsFidOpenState*) {
             return proxy_ops.mkdir(c, d, n, cr);
         }},
        {"open2", -1, true,
         [](FsContext* c, V9fsPath* d, const char* n, FsCred* cr, V9fsFidOpenState* f) {
             return proxy_ops.open2(c, d, n, O_CREAT | O_RDWR, cr, f);
         }},
        {"unlinkat", -ENAMETOOLONG, false,
         [](FsContext* c, V9fsPath* d, const char* n, FsCred*, V9fsFidOpenState*) {
             return proxy_ops.unlinkat(c, d, n, 0);
         }},
        {"renameat", -ENAMETOOLONG, false,
         [](FsContext* c, V9fsPath* d, const char* n, FsCred*, V9fsFidOpenState*) {
             return proxy_ops.renameat(c, d, n, d, "b");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        // What the helper would answer, were anything sent.
        if (c.descriptor_reply) {
            const uint32_t word = 0;
            ASSERT_EQ(::write(fds_[1], &word, 4), 4);
        } else {
            status(0);
        }
        errno = 0;
        EXPECT_EQ(c.call(&ctx_, &root_, name.c_str(), &cred, &fs), c.result);
        EXPECT_EQ(errno, ENAMETOOLONG);
        // Nothing went to the helper.
        uint8_t byte;
        EXPECT_EQ(recv(fds_[1], &byte, 1, MSG_DONTWAIT), -1);
    }
}

TEST_F(ProxyTest, OpensTakeTheHelpersDescriptor) {
    const int file = open("/dev/null", O_RDONLY);
    uint32_t word = 0x7FFFFFFF;
    send_descriptor_reply(fds_[1], word, file);
    close(file);
    V9fsFidOpenState fs;
    const int fd = proxy_ops.open(&ctx_, &root_, O_RDONLY, &fs);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fs.fd, fd);
    struct stat st;
    ASSERT_EQ(proxy_ops.fstat(&ctx_, P9_FID_FILE, &fs, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(proxy_ops.close(&ctx_, &fs), 0);
    uint32_t type;
    request(&type);
    EXPECT_EQ(type, 2u);

    // An announcement without a descriptor, and a plain error.
    ASSERT_EQ(::write(fds_[1], &word, 4), 4);
    EXPECT_EQ(proxy_ops.open(&ctx_, &root_, O_RDONLY, &fs), -1);
    EXPECT_EQ(errno, ENFILE);
    request(&type);
    word = uint32_t(-EACCES);
    ASSERT_EQ(::write(fds_[1], &word, 4), 4);
    EXPECT_EQ(proxy_ops.open(&ctx_, &root_, O_RDONLY, &fs), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(fs.fd, -1);
    request(&type);
}

TEST_F(ProxyTest, OnlyAnAnnouncedDescriptorIsTaken) {
    // A word that is neither an error nor the announcement names no descriptor of the helper's: the driver's own
    // descriptors with that number (standard input, for 0) are not the file.
    for (const uint32_t word : {0u, uint32_t(fds_[0]), 5u}) {
        SCOPED_TRACE(word);
        V9fsFidOpenState fs;
        send_descriptor_reply(fds_[1], word, -1);
        EXPECT_EQ(proxy_ops.open(&ctx_, &root_, O_RDONLY, &fs), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(fs.fd, -1);
        uint32_t type;
        request(&type);
    }

    // A descriptor that comes with an error is not kept open behind the driver's back: once the test lets go of
    // the pipe's write end, the read end sees the end of the data.
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_NONBLOCK | O_CLOEXEC), 0);
    send_descriptor_reply(fds_[1], uint32_t(-EACCES), pipefd[1]);
    close(pipefd[1]);
    V9fsFidOpenState fs;
    EXPECT_EQ(proxy_ops.open(&ctx_, &root_, O_RDONLY, &fs), -1);
    EXPECT_EQ(errno, EACCES);
    char byte;
    EXPECT_EQ(::read(pipefd[0], &byte, 1), 0);
    close(pipefd[0]);
    uint32_t type;
    request(&type);
}

TEST_F(ProxyTest, ABrokenConnectionFailsEveryRequest) {
    close(fds_[1]);
    fds_[1] = -1;
    struct stat st;
    EXPECT_EQ(proxy_ops.lstat(&ctx_, &root_, &st), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(proxy_ops.lstat(&ctx_, &root_, &st), -1);
    EXPECT_EQ(errno, EIO);
    // The driver let go of its end.
    EXPECT_EQ(fcntl(fds_[0], F_GETFD), -1);
    broken_ = true;
}

}  // namespace
}  // namespace zova
