// The synthetic driver's tree as the server serves it, and a flush that cancels a write in progress.

#include "host/fsdev/synth.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "machine/cpu/accel.h"
#include "tests/unit/hw/9pfs/9p_client.h"

namespace zova {
namespace {

ssize_t pending_until_flushed(void* buf, int, off_t, void*) {
    // A nonzero first byte keeps the write retrying until the request is cancelled.
    if (static_cast<char*>(buf)[0]) {
        errno = EINTR;
        return -1;
    }
    return 1;
}

ssize_t one_byte(void*, int, off_t, void*) { return 1; }

ssize_t hello(void* buf, int len, off_t offset, void*) {
    static const char text[] = "hello";
    if (offset >= 5) {
        return 0;
    }
    const int n = std::min<int>(len, 5 - int(offset));
    memcpy(buf, text + offset, size_t(n));
    return n;
}

class P9Synth : public P9Test {
protected:
    void SetUp() override {
        ASSERT_EQ(start("synth", false), "");
        version();
        attach(0);
    }
};

std::vector<std::string> listing(const P9Reply& r) {
    std::vector<std::string> names;
    uint32_t count = 0;
    r.get(0, "d", &count);
    for (size_t at = 4; at < 4 + count;) {
        V9fsQID qid;
        uint64_t offset;
        uint8_t type;
        V9fsString name;
        at += size_t(r.get(at, "Qqbs", &qid, &offset, &type, &name));
        names.push_back(name.data);
        v9fs_string_free(&name);
    }
    return names;
}

TEST_F(P9Synth, TreeListingAndLimits) {
    V9fsSynthNode* dir = nullptr;
    ASSERT_EQ(synth_mkdir(nullptr, 0777, "dir", &dir), 0);
    EXPECT_EQ(synth_mkdir(nullptr, 0777, "dir", &dir), EEXIST);
    EXPECT_EQ(dir->attr->mode, S_IFDIR | 0555);
    EXPECT_EQ(synth_add_file(dir, 0644, "one", hello, nullptr, nullptr), 0);
    EXPECT_EQ(synth_add_file(dir, 0644, "two", nullptr, one_byte, nullptr), 0);
    EXPECT_EQ(synth_add_file(dir, 0644, std::string(255, 'n').c_str(), nullptr, nullptr, nullptr), EINVAL);
    EXPECT_EQ(synth_add_file(dir, 0644, std::string(254, 'n').c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(synth_add_file(nullptr, 0644, nullptr, nullptr, nullptr, nullptr), EINVAL);

    ASSERT_EQ(walk(0, 1, "dir"), 0);
    ASSERT_EQ(lopen(1, 0), 0);
    const P9Reply r = call(P9_TREADDIR, "dqd", 1u, uint64_t(0), 4000u);
    // The newest first, and "." and ".." last.
    EXPECT_EQ(listing(r), (std::vector<std::string>{std::string(254, 'n'), "two", "one", ".", ".."}));
    EXPECT_EQ(walk(1, 2, "."), EINVAL);
    EXPECT_EQ(walk(0, 2, "dir/one"), 0);
    ASSERT_EQ(lopen(2, 0), 0);
    EXPECT_EQ(read(2, 0, 100), "hello");
    EXPECT_EQ(write(2, 0, "x"), -EPERM);
    EXPECT_EQ(walk(0, 3, "dir/two"), 0);
    ASSERT_EQ(lopen(3, 1), 0);
    EXPECT_EQ(read(3, 0, 10), "errno " + std::to_string(EPERM));
    // One byte a call: each call of the server writes what is left.
    EXPECT_EQ(write(3, 0, "abcdef"), 6);
    ASSERT_EQ(walk(0, 5, "dir"), 0);
    EXPECT_EQ(lcreate(5, "new", 0x42), ENOSYS);
    V9fsString name;
    v9fs_string_sprintf(&name, "x");
    EXPECT_EQ(call(P9_TMKDIR, "dsdd", 0u, &name, 0755u, 0u).error(), EPERM);
    // Paths are node handles: there is nothing to rename.
    ASSERT_EQ(walk(0, 4, "dir"), 0);
    EXPECT_EQ(call(P9_TRENAME, "dds", 4u, P9_NOFID, &name).error(), EOPNOTSUPP);
    v9fs_string_free(&name);
    const P9Reply fs = call(P9_TSTATFS, "d", 0u);
    uint32_t type = 0, bsize = 0;
    uint64_t blocks = 1, bfree = 1, bavail = 1, files = 0, ffree = 1, fsid = 1;
    fs.get(0, "ddqqqqqq", &type, &bsize, &blocks, &bfree, &bavail, &files, &ffree, &fsid);
    EXPECT_EQ(type, 0xABCDu);
    // What the driver leaves alone is zero, not whatever the stack held.
    EXPECT_EQ(bfree, 0u);
    EXPECT_EQ(bavail, 0u);
    EXPECT_EQ(ffree, 0u);
    EXPECT_EQ(fsid, 0u);
    EXPECT_GE(files, 4u);
}

TEST_F(P9Synth, FlushCancelsAPendingWrite) {
    ASSERT_EQ(synth_add_file(nullptr, 0222, "FLUSH", nullptr, pending_until_flushed, nullptr), 0);
    ASSERT_EQ(walk(0, 1, "FLUSH"), 0);
    ASSERT_EQ(lopen(1, 1), 0);
    // A flush of a tag that is not in flight is answered at once, and so is one of itself.
    EXPECT_EQ(call(P9_TFLUSH, "w", 77).id, P9_RFLUSH);
    const int self = submit(P9_TFLUSH, 0x55, "w", 0x55);
    EXPECT_EQ(wait(self).id, P9_RFLUSH);

    // The write keeps retrying until it is flushed, twice: both flushes are answered once it ended, and the
    // write itself gets no reply.
    const int writing = submit_raw(P9_TWRITE, 0x8001, write_body(1, 0, "\1"));
    const int flush1 = submit(P9_TFLUSH, 0x10, "w", 0x8001);
    const int flush2 = submit(P9_TFLUSH, 0x11, "w", 0x8001);
    EXPECT_EQ(wait(flush1).id, P9_RFLUSH);
    EXPECT_EQ(wait(flush2).id, P9_RFLUSH);
    ASSERT_TRUE(pushed(writing));
    EXPECT_EQ(wait(writing).size, 0u);
    // Every request has gone back to the pool.
    run_until([&] { return s()->active_list.empty(); });
    EXPECT_EQ(write(1, 0, std::string(1, '\0')), 1);
}

V9fsStat no_change() {
    V9fsStat st;
    st.type = UINT16_MAX;
    st.dev = UINT32_MAX;
    st.qid = {UINT8_MAX, UINT32_MAX, UINT64_MAX};
    st.mode = st.atime = st.mtime = UINT32_MAX;
    st.length = UINT64_MAX;
    st.n_uid = st.n_gid = st.n_muid = UINT32_MAX;
    return st;
}

// A synthetic fid's path is a node handle, not text: Tstat names no host bytes and the rename of Twstat is not
// offered; requests that act on an open file refuse a fid that was never opened.
TEST_F(P9Synth, NodeHandlesAreNotPathsAndUnopenedFidsAreRefused) {
    ASSERT_EQ(synth_add_file(nullptr, 0644, "file", hello, one_byte, nullptr), 0);
    ASSERT_EQ(walk(0, 1, "file"), 0);
    P9Reply r = call(P9_TSTAT, "d", 1u);
    ASSERT_EQ(r.error(), 0);
    uint16_t size = 0;
    V9fsStat st;
    r.get(0, "wS", &size, &st);
    EXPECT_EQ(st.name.size, 0u);
    v9fs_stat_free(&st);

    V9fsStat rename = no_change();
    v9fs_string_sprintf(&rename.name, "other");
    EXPECT_EQ(call(P9_TWSTAT, "dwS", 1u, 0, &rename).error(), EOPNOTSUPP);
    v9fs_stat_free(&rename);

    V9fsStat nothing = no_change();
    V9fsString client = {};
    v9fs_string_sprintf(&client, "c");
    const int errors[] = {
        call(P9_TFSYNC, "dd", 1u, 0u).error(),
        call(P9_TLOCK, "dbdqqds", 1u, 0, 0u, uint64_t(0), uint64_t(1), 1u, &client).error(),
        call(P9_TGETLOCK, "dbqqds", 1u, 0, uint64_t(0), uint64_t(1), 1u, &client).error(),
        call(P9_TWSTAT, "dwS", 1u, 0, &nothing).error(),
    };
    for (size_t i = 0; i < std::size(errors); i++) {
        EXPECT_EQ(errors[i], EINVAL) << i;
    }
    v9fs_string_free(&client);
    v9fs_stat_free(&nothing);
    // Opened, the same requests are served.
    ASSERT_EQ(lopen(1, 2), 0);
    EXPECT_EQ(call(P9_TFSYNC, "dd", 1u, 0u).error(), 0);
}

// Fails at the offset the file's private data names, and fills whatever else it is asked for.
ssize_t fails_at(void* buf, int len, off_t offset, void* arg) {
    if (offset == *static_cast<off_t*>(arg)) {
        errno = EIO;
        return -1;
    }
    memset(buf, 'x', size_t(len));
    return len;
}

// A callback's failure ends a transfer of several buffers: what moved before it is the count, and a failure of
// the first buffer is the failure, never a count.
TEST_F(P9Synth, CallbackFailureEndsTheTransfer) {
    off_t failing_offset = 0;
    ASSERT_EQ(synth_add_file(nullptr, 0644, "failing", fails_at, fails_at, &failing_offset), 0);
    ASSERT_EQ(walk(0, 1, "failing"), 0);
    ASSERT_EQ(lopen(1, 2), 0);
    V9fsFidOpenState* fs = &s()->fids.at(1)->fs;
    char a[8], b[8];
    iovec iov[2] = {{a, sizeof a}, {b, sizeof b}};
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write);
        const auto transfer = [&] {
            errno = 0;
            return write ? s()->ops->pwritev(&s()->ctx, fs, iov, 2, 0) : s()->ops->preadv(&s()->ctx, fs, iov, 2, 0);
        };
        failing_offset = 0;
        EXPECT_EQ(transfer(), -1);
        EXPECT_EQ(errno, EIO);
        failing_offset = 8;
        EXPECT_EQ(transfer(), 8);
    }
}

// A clunked fid that a flushed request still held is closed when that request lets go of it.
TEST_F(P9Synth, FlushedRequestClosesTheFidItHeld) {
    V9fsSynthNode* dir = nullptr;
    ASSERT_EQ(synth_mkdir(nullptr, 0777, "held", &dir), 0);
    ASSERT_EQ(synth_add_file(dir, 0222, "f", nullptr, pending_until_flushed, nullptr), 0);
    V9fsSynthNode* node = dir->child.load();
    ASSERT_EQ(walk(0, 1, "held/f"), 0);
    ASSERT_EQ(lopen(1, 1), 0);
    EXPECT_EQ(node->open_refs, 1);
    const int writing = submit_raw(P9_TWRITE, 0x8001, write_body(1, 0, "\1"));
    EXPECT_EQ(clunk(1), 0);
    const int flush = submit(P9_TFLUSH, 0x10, "w", 0x8001);
    EXPECT_EQ(wait(flush).id, P9_RFLUSH);
    wait(writing);
    run_until([&] { return s()->active_list.empty(); });
    EXPECT_EQ(node->open_refs, 0);
}

class P9SynthTestTree : public P9Test {};

TEST_F(P9SynthTestTree, TheTestAcceleratorsTreeIsThere) {
    // Only while the export starts: the flag moves the monitor's and other timers to the guest's clock.
    ztest_allowed = true;
    const std::string started = start("synth", false);
    ztest_allowed = false;
    ASSERT_EQ(started, "");
    version();
    attach(0);
    std::string walk16;
    for (int i = 0; i < 16; i++) {
        walk16 += (i ? "/WALK" : "WALK") + std::to_string(i);
    }
    std::vector<V9fsQID> qids;
    EXPECT_EQ(walk(0, 1, walk16, &qids), 0);
    EXPECT_EQ(qids.size(), 16u);
    ASSERT_EQ(walk(0, 2, "WRITE"), 0);
    ASSERT_EQ(lopen(2, 1), 0);
    EXPECT_EQ(write(2, 0, "abc"), 3);
    ASSERT_EQ(walk(0, 3, "ReadDirDir"), 0);
    ASSERT_EQ(lopen(3, 0), 0);
    const std::vector<std::string> names = listing(call(P9_TREADDIR, "dqd", 3u, uint64_t(0), 60000u));
    EXPECT_EQ(names.size(), 102u);
    EXPECT_EQ(names.front(), "ReadDirFile99");
    uint64_t files = 0;
    call(P9_TSTATFS, "d", 0u).get(32, "q", &files);
    EXPECT_GE(files, 120u);
    ASSERT_EQ(walk(0, 4, "LOPEN"), 0);
    EXPECT_EQ(lopen(4, 0), 0);
}

}  // namespace
}  // namespace zova
