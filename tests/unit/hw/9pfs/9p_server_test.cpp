// The 9P server over a host directory, as a client drives it: the connection, walks, file I/O, directories,
// renames, extended attributes, the security models' host storage, and hostile requests.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/async/thread_pool.h"
#include "machine/runstate/hooks.h"
#include "tests/unit/hw/9pfs/9p_client.h"
#include "tests/unit/support/hook_override.h"

namespace zova {
namespace {

constexpr uint32_t L_RDONLY = 0, L_WRONLY = 1, L_RDWR = 2, L_CREATE = 0x40, L_EXCL = 0x80, L_TRUNC = 0x200;

void put_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

V9fsString str(const char* text) {
    V9fsString s;
    v9fs_string_sprintf(&s, "%s", text);
    return s;
}

class P9Local : public P9Test {
protected:
    void open_session(const char* model = "none", const char* extra = "") {
        ASSERT_EQ(start(std::string("local,security_model=") + model + extra), "");
        version();
        root_qid = attach(0);
    }
    V9fsQID root_qid;
};

TEST_F(P9Local, RealizeChecksItsExport) {
    put_file(host("plain"), "x");
    EXPECT_EQ(start("local,security_model=none,path=" + host("missing"), false).rfind("cannot initialize fsdev", 0),
              0u);
    EXPECT_NE(start("local,security_model=none,path=" + host("plain"), false)
                  .find("': failed to open '" + host("plain") + "': Not a directory"),
              std::string::npos);
    s()->fsconf.tag = std::string(32, 't');
    EXPECT_EQ(start("local,security_model=none").rfind("mount tag '", 0), 0u);
    s()->fsconf.tag = std::string(31, 't');
    EXPECT_EQ(start("local,security_model=none"), "");
}

TEST_F(P9Local, VersionNegotiatesTheDialect) {
    ASSERT_EQ(start("local,security_model=none"), "");
    // Before a dialect is chosen, errors carry their text.
    P9Reply r = call(P9_TSTATFS, "d", 7u);
    EXPECT_EQ(r.id, P9_RERROR);
    EXPECT_EQ(r.error(), ENOENT);
    V9fsString plain = str("9P2000");
    r = call(P9_TVERSION, "ds", 9000u, &plain);
    V9fsString answer;
    uint32_t msize = 0;
    r.get(0, "ds", &msize, &answer);
    EXPECT_EQ(msize, 9000u);
    EXPECT_STREQ(answer.data, "unknown");
    EXPECT_EQ(s()->proto_version, 0);
    v9fs_string_free(&answer);
    v9fs_string_free(&plain);

    V9fsString dotl = str("9P2000.L");
    r = call(P9_TVERSION, "ds", 4095u, &dotl);
    EXPECT_EQ(r.id, P9_RLERROR);
    EXPECT_EQ(r.error(), EMSGSIZE);
    v9fs_string_free(&dotl);

    // Compared as a signed number: 2^31 is below the minimum.
    dotl = str("9P2000.L");
    EXPECT_EQ(call(P9_TVERSION, "ds", 1u << 31, &dotl).error(), EMSGSIZE);
    v9fs_string_free(&dotl);
    version();
    EXPECT_EQ(s()->proto_version, V9FS_PROTO_2000L);
    for (uint8_t type : {uint8_t(P9_TAUTH), uint8_t(P9_TLERROR), uint8_t(200), uint8_t(127)}) {
        r = call_raw(type, {});
        EXPECT_EQ(r.id, P9_RLERROR);
        EXPECT_EQ(r.error(), EOPNOTSUPP) << int(type);
    }
}

// The session's msize is the smallest there is until a Tversion is accepted, and a refused one leaves it: the I/O
// unit that follows from it is never negative.
TEST_F(P9Local, IoUnitBeforeAndAfterARefusedVersion) {
    ASSERT_EQ(start("local,security_model=none"), "");
    put_file(host("f"), "data");
    const auto iounit = [this] {
        attach(0);
        EXPECT_EQ(walk(0, 1, "f"), 0);
        const P9Reply r = call(P9_TLOPEN, "dd", 1u, L_RDONLY);
        EXPECT_EQ(r.error(), 0);
        V9fsQID qid;
        uint32_t unit = 0;
        r.get(0, "Qd", &qid, &unit);
        EXPECT_EQ(clunk(1), 0);
        EXPECT_EQ(clunk(0), 0);
        return unit;
    };
    const uint32_t small = iounit();
    EXPECT_GT(small, 0u);
    EXPECT_LE(small, 4096u - 24);
    V9fsString dotl = str("9P2000.L");
    EXPECT_EQ(call(P9_TVERSION, "ds", 100u, &dotl).error(), EMSGSIZE);
    v9fs_string_free(&dotl);
    EXPECT_EQ(iounit(), small);
    version("9P2000.L", 65536);
    EXPECT_GT(iounit(), 4096u);
}

// A guest can send refused versions and flushes of themselves as fast as it likes: each is answered, and told of
// on standard error once in the process's life at most.
TEST_F(P9Local, RepeatedBadVersionsAndSelfFlushesAreReportedOnce) {
    ASSERT_EQ(start("local,security_model=none"), "");
    testing::internal::CaptureStderr();
    for (unsigned i = 0; i < 50; i++) {
        V9fsString dotl = str("9P2000.L");
        EXPECT_EQ(call(P9_TVERSION, "ds", 100u, &dotl).error(), EMSGSIZE);
        v9fs_string_free(&dotl);
        EXPECT_EQ(wait(submit(P9_TFLUSH, 7, "w", 7)).id, P9_RFLUSH);
    }
    const std::string out = testing::internal::GetCapturedStderr();
    const auto count = [&](const char* text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            n++;
        }
        return n;
    };
    EXPECT_LE(count("Client requested msize < minimum msize"), 1u) << out;
    EXPECT_LE(count("self-referencing 9P flush request"), 1u) << out;
}

// Both dialects' creates reply the new file's qid, as a walk to it gives it, and the I/O unit that an open of a
// file beside it gives.
TEST_F(P9Local, CreatesReplyTheQidAndIoUnitOfTheNewFile) {
    ASSERT_EQ(start("local,security_model=none"), "");
    put_file(host("beside"), "data");
    for (const char* dialect : {"9P2000.L", "9P2000.u"}) {
        SCOPED_TRACE(dialect);
        const bool dot_l = dialect[7] == 'L';
        version(dialect);
        attach(0);
        ASSERT_EQ(walk(0, 1, "beside"), 0);
        const P9Reply opened = dot_l ? call(P9_TLOPEN, "dd", 1u, L_RDONLY) : call(P9_TOPEN, "db", 1u, 0);
        ASSERT_EQ(opened.error(), 0);
        V9fsQID qid;
        uint32_t open_unit = 0;
        opened.get(0, "Qd", &qid, &open_unit);
        ASSERT_EQ(walk(0, 2, ""), 0);
        V9fsString name = str(dot_l ? "made_l" : "made_u"), none = str("");
        const P9Reply made = dot_l ? call(P9_TLCREATE, "dsddd", 2u, &name, L_RDWR | L_CREATE, 0644u, 0u)
                                   : call(P9_TCREATE, "dsdbs", 2u, &name, 0644u, 2, &none);
        ASSERT_EQ(made.id, dot_l ? P9_RLCREATE : P9_RCREATE);
        uint32_t unit = 0;
        made.get(0, "Qd", &qid, &unit);
        EXPECT_GT(unit, 0u);
        EXPECT_EQ(unit, open_unit);
        std::vector<V9fsQID> walked;
        ASSERT_EQ(walk(0, 3, name.data, &walked), 0);
        ASSERT_EQ(walked.size(), 1u);
        EXPECT_EQ(qid.path, walked[0].path);
        EXPECT_EQ(qid.type, walked[0].type);
        v9fs_string_free(&name);
        v9fs_string_free(&none);
        for (uint32_t fid : {3u, 2u, 1u, 0u}) {
            EXPECT_EQ(clunk(fid), 0);
        }
    }
}

TEST_F(P9Local, WalksStayInsideTheExport) {
    mkdir(host("a").c_str(), 0755);
    put_file(host("a/b"), "inside");
    put_file(host("../outside-" + std::to_string(getpid())), "secret");
    symlink(("../outside-" + std::to_string(getpid())).c_str(), host("escape").c_str());
    symlink("a", host("to-a").c_str());
    symlink("/", host("slash").c_str());
    open_session();

    std::vector<V9fsQID> qids;
    EXPECT_EQ(walk(0, 1, "a/b", &qids), 0);
    ASSERT_EQ(qids.size(), 2u);
    EXPECT_EQ(qids[0].type, P9_QTDIR);
    EXPECT_EQ(walk(0, 2, "a/missing", &qids), 0);
    EXPECT_EQ(qids.size(), 1u);
    EXPECT_EQ(call(P9_TGETATTR, "dq", 2u, uint64_t(0x7ff)).error(), ENOENT);  // not made
    EXPECT_EQ(walk(0, 2, "missing/a"), ENOENT);
    EXPECT_EQ(walk(0, 2, "x/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p"), EINVAL);
    EXPECT_EQ(walk(0, 1, "a"), EINVAL);  // newfid in use
    EXPECT_EQ(walk(0, 3, ""), 0);        // a clone

    // ".." at the root is the root, however often.
    EXPECT_EQ(walk(0, 4, "../..", &qids), 0);
    ASSERT_EQ(qids.size(), 2u);
    EXPECT_EQ(qids[1].path, root_qid.path);
    EXPECT_EQ(qids[0].path, root_qid.path);
    EXPECT_EQ(walk(1, 5, "../../../..", &qids), 0);
    EXPECT_EQ(qids.back().path, root_qid.path);

    // Host links are the guest's to follow: the server never goes through one.
    EXPECT_EQ(walk(0, 6, "escape", &qids), 0);
    EXPECT_EQ(qids[0].type, P9_QTSYMLINK);
    EXPECT_EQ(lopen(6, L_RDONLY), ELOOP);
    // Only the link itself is walked.
    for (const char* through : {"to-a/b", "slash/etc", "escape/x"}) {
        EXPECT_EQ(walk(0, 7, through, &qids), 0) << through;
        EXPECT_EQ(qids.size(), 1u) << through;
        EXPECT_EQ(call(P9_TGETATTR, "dq", 7u, uint64_t(0x7ff)).error(), ENOENT) << through;
    }
    EXPECT_EQ(lcreate(6, "x", L_RDWR | L_CREATE), 0 + ENOTDIR);
    V9fsString target;
    P9Reply r = call(P9_TREADLINK, "d", 6u);
    r.get(0, "s", &target);
    EXPECT_EQ(std::string(target.data), "../outside-" + std::to_string(getpid()));
    v9fs_string_free(&target);

    // Names that would leave their directory.
    for (const char* name : {"..", "."}) {
        EXPECT_EQ(lcreate(3, name, L_RDWR | L_CREATE), EEXIST) << name;
    }
    EXPECT_EQ(lcreate(3, "a/../../x", L_RDWR | L_CREATE), ENOENT);
    EXPECT_EQ(lcreate(3, "", L_RDWR | L_CREATE), ENOENT);
    unlink(host("../outside-" + std::to_string(getpid())).c_str());
}

TEST_F(P9Local, ReadsAndWritesMoveAllTheData) {
    open_session();
    ASSERT_EQ(walk(0, 1, ""), 0);
    ASSERT_EQ(lcreate(1, "f", L_RDWR | L_CREATE | L_TRUNC), 0);
    EXPECT_EQ(lopen(1, L_RDONLY), EINVAL);  // already open
    std::string data(20000, 0);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = char('a' + i % 23);
    }
    EXPECT_EQ(write(1, 0, data), int64_t(data.size()));
    EXPECT_EQ(file_text(host("f")), data);
    EXPECT_EQ(read(1, 0, 0), "");
    EXPECT_EQ(read(1, 5, 7), data.substr(5, 7));
    EXPECT_EQ(read(1, 19990, 100), data.substr(19990));
    EXPECT_EQ(read(1, 30000, 100), "");

    // A count beyond the message moves only what it holds.
    std::vector<uint8_t> body(16);
    const uint32_t fid = 1, count = 1000;
    const uint64_t offset = 0;
    memcpy(body.data(), &fid, 4);
    memcpy(body.data() + 4, &offset, 8);
    memcpy(body.data() + 12, &count, 4);
    body.insert(body.end(), {'X', 'Y', 'Z'});
    P9Reply r = call_raw(P9_TWRITE, body);
    uint32_t written = 0;
    r.get(0, "d", &written);
    EXPECT_EQ(written, 3u);
    // So does a reply buffer shorter than the count.
    next_reply_size(11 + 4);
    EXPECT_EQ(read(1, 0, 100), "XYZd");
    // And one with no room for data at all.
    next_reply_size(11);
    EXPECT_EQ(read(1, 0, 100), "errno " + std::to_string(ENOBUFS));
    EXPECT_EQ(clunk(1), 0);
    EXPECT_EQ(clunk(1), ENOENT);
    // Neither a fid that is not open nor one that does not exist can be read.
    ASSERT_EQ(walk(0, 2, "f"), 0);
    EXPECT_EQ(read(2, 0, 10), "errno " + std::to_string(EINVAL));
    EXPECT_EQ(write(99, 0, "x"), -EINVAL);
}

TEST_F(P9Local, TruncatedRequestsFail) {
    open_session();
    // Three names are announced, one is there.
    P9Reply r = call_raw(P9_TWALK, {0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 1, 0, 'a'});
    EXPECT_EQ(r.id, P9_RLERROR);
    EXPECT_EQ(r.error(), ENOBUFS);
    // A string longer than the message.
    r = call_raw(P9_TLCREATE, {0, 0, 0, 0, 0xff, 0xff, 'n'});
    EXPECT_EQ(r.error(), ENOBUFS);
    r = call_raw(P9_TREAD, {});
    EXPECT_EQ(r.error(), ENOBUFS);
    EXPECT_EQ(call_raw(P9_TFLUSH, {1}).error(), ENOBUFS);
    // The server still answers.
    EXPECT_EQ(walk(0, 1, ""), 0);
}

TEST_F(P9Local, ReaddirListsABigDirectoryInPieces) {
    mkdir(host("big").c_str(), 0755);
    std::set<std::string> expected{".", ".."};
    for (int i = 0; i < 300; i++) {
        const std::string name = "entry-with-a-long-name-" + std::to_string(i);
        put_file(host("big/" + name), "");
        expected.insert(name);
    }
    open_session();
    ASSERT_EQ(walk(0, 1, "big"), 0);
    ASSERT_EQ(lopen(1, L_RDONLY | 0x10000), 0);
    std::set<std::string> seen;
    uint64_t offset = 0;
    for (int rounds = 0; rounds < 1000; rounds++) {
        const P9Reply r = call(P9_TREADDIR, "dqd", 1u, offset, 1000u);
        ASSERT_EQ(r.id, P9_RREADDIR) << r.error();
        uint32_t count = 0;
        r.get(0, "d", &count);
        EXPECT_LE(count, 1000u);
        if (!count) {
            break;
        }
        for (size_t at = 4; at < 4 + count;) {
            V9fsQID qid;
            uint8_t type;
            V9fsString name;
            at += size_t(r.get(at, "Qqbs", &qid, &offset, &type, &name));
            EXPECT_TRUE(seen.insert(name.data).second) << name.data;
            v9fs_string_free(&name);
        }
    }
    EXPECT_EQ(seen, expected);
    // A count beyond the message size is cut to it.
    const P9Reply r = call(P9_TREADDIR, "dqd", 1u, uint64_t(0), 1u << 30);
    uint32_t count = 0;
    r.get(0, "d", &count);
    EXPECT_LE(count, uint32_t(s()->msize - 11));
    EXPECT_GT(count, 0u);
    // The other dialect lists directories with Tread.
    ASSERT_EQ(walk(0, 2, "big"), 0);
    EXPECT_EQ(call(P9_TREADDIR, "dqd", 2u, uint64_t(0), 100u).error(), EINVAL);
}

// With the device numbers remapped, each entry's qid comes from its attributes: the one a walk to it gives.
TEST_F(P9Local, ReaddirWithRemappedDevicesTakesEachEntrysAttributes) {
    mkdir(host("d").c_str(), 0755);
    put_file(host("d/f"), "x");
    mkdir(host("d/sub").c_str(), 0755);
    open_session("none", ",multidevs=remap");
    ASSERT_EQ(walk(0, 1, "d"), 0);
    ASSERT_EQ(lopen(1, L_RDONLY | 0x10000), 0);
    const P9Reply r = call(P9_TREADDIR, "dqd", 1u, uint64_t(0), 1000u);
    ASSERT_EQ(r.id, P9_RREADDIR) << r.error();
    uint32_t count = 0;
    r.get(0, "d", &count);
    std::map<std::string, uint64_t> paths;
    for (size_t at = 4; at < 4 + count;) {
        V9fsQID qid;
        uint64_t offset;
        uint8_t type;
        V9fsString name;
        at += size_t(r.get(at, "Qqbs", &qid, &offset, &type, &name));
        paths[name.data] = qid.path;
        v9fs_string_free(&name);
    }
    ASSERT_EQ(paths.size(), 4u);
    for (const char* name : {"f", "sub"}) {
        std::vector<V9fsQID> qids;
        ASSERT_EQ(walk(0, 2, std::string("d/") + name, &qids), 0) << name;
        EXPECT_EQ(paths[name], qids.back().path) << name;
        call(P9_TCLUNK, "d", 2u);
    }
}

TEST_F(P9Local, RenamesCarryTheFidsBelow) {
    mkdir(host("d").c_str(), 0755);
    put_file(host("d/f"), "in d");
    put_file(host("df"), "sibling");
    open_session();
    ASSERT_EQ(walk(0, 1, "d"), 0);
    ASSERT_EQ(walk(0, 2, "d/f"), 0);
    ASSERT_EQ(walk(0, 3, "df"), 0);
    V9fsString e = str("e");
    EXPECT_EQ(call(P9_TRENAME, "dds", 1u, P9_NOFID, &e).id, P9_RRENAME);
    v9fs_string_free(&e);
    EXPECT_EQ(file_text(host("e/f")), "in d");
    ASSERT_EQ(lopen(2, L_RDONLY), 0);
    EXPECT_EQ(read(2, 0, 100), "in d");
    ASSERT_EQ(lopen(3, L_RDONLY), 0);
    EXPECT_EQ(read(3, 0, 100), "sibling");
    // An open fid cannot be renamed; ".." is a directory.
    V9fsString g = str("g"), dotdot = str("..");
    EXPECT_EQ(call(P9_TRENAME, "dds", 2u, P9_NOFID, &g).error(), EINVAL);
    EXPECT_EQ(call(P9_TRENAME, "dds", 1u, P9_NOFID, &dotdot).error(), EISDIR);
    V9fsString f = str("f"), h = str("h");
    EXPECT_EQ(call(P9_TRENAMEAT, "dsds", 1u, &f, P9_NOFID, &h).id, P9_RRENAMEAT);
    EXPECT_EQ(file_text(host("e/h")), "in d");
    EXPECT_EQ(call(P9_TRENAMEAT, "dsds", 1u, &h, 0u, &dotdot).error(), EISDIR);
    for (V9fsString* x : {&g, &dotdot, &f, &h}) {
        v9fs_string_free(x);
    }
}

TEST_F(P9Local, UnlinkatNamesAndFlags) {
    mkdir(host("d").c_str(), 0755);
    put_file(host("file"), "x");
    open_session();
    struct Case {
        const char* name;
        uint32_t flags;
        int error;
    };
    for (const Case& c : {Case{".", 0, EINVAL}, Case{"..", 0, ENOTEMPTY}, Case{"file", 0x201, EINVAL},
                          Case{"a/b", 0, ENOENT}, Case{"d", 0, EISDIR}, Case{"d", 0x200, 0}, Case{"file", 0, 0}}) {
        V9fsString name = str(c.name);
        EXPECT_EQ(call(P9_TUNLINKAT, "dsd", 0u, &name, c.flags).error(), c.error) << c.name;
        v9fs_string_free(&name);
    }
    EXPECT_EQ(access(host("d").c_str(), F_OK), -1);
    EXPECT_EQ(access(host("file").c_str(), F_OK), -1);
    V9fsString dotdot = str("..");
    EXPECT_EQ(call(P9_TMKDIR, "dsdd", 0u, &dotdot, 0755u, 0u).error(), EEXIST);
    v9fs_string_free(&dotdot);
    // A directory fid that is not there: no such entry, or for a symbolic link a bad argument; nothing is made.
    V9fsString entry = str("e");
    EXPECT_EQ(call(P9_TMKDIR, "dsdd", 42u, &entry, 0755u, 0u).error(), ENOENT);
    EXPECT_EQ(call(P9_TMKNOD, "dsdddd", 42u, &entry, uint32_t(S_IFIFO | 0600), 0u, 0u, 0u).error(), ENOENT);
    EXPECT_EQ(call(P9_TSYMLINK, "dssd", 42u, &entry, &entry, 0u).error(), EINVAL);
    EXPECT_EQ(access(host("e").c_str(), F_OK), -1);
    v9fs_string_free(&entry);
}

TEST_F(P9Local, UnlinkedFilesStayReadableThroughTheirFids) {
    put_file(host("gone"), "still here");
    open_session();
    ASSERT_EQ(walk(0, 1, "gone"), 0);
    ASSERT_EQ(lopen(1, L_RDONLY), 0);
    // Reclaim would like to close it; the unlink pins it.
    V9fsString name = str("gone");
    EXPECT_EQ(call(P9_TUNLINKAT, "dsd", 0u, &name, 0u).id, P9_RUNLINKAT);
    v9fs_string_free(&name);
    EXPECT_EQ(read(1, 0, 100), "still here");
    EXPECT_EQ(call(P9_TLOCK, "dbdqqds", 1u, 0, 2u, uint64_t(0), uint64_t(0), 1u, &name).error(), EINVAL);
    V9fsString client = str("c");
    const P9Reply lock = call(P9_TLOCK, "dbdqqds", 1u, 0, 1u, uint64_t(0), uint64_t(0), 1u, &client);
    EXPECT_EQ(lock.id, P9_RLOCK);
    v9fs_string_free(&client);
}

TEST_F(P9Local, ReclaimClosesIdleDescriptorsAndReopensThem) {
    open_session();
    const int saved_hw = open_fd_hw;
    open_fd_hw = total_open_fd + 2;
    for (uint32_t fid = 1; fid <= 6; fid++) {
        ASSERT_EQ(walk(0, fid, ""), 0);
        const std::string name = "file" + std::to_string(fid);
        ASSERT_EQ(lcreate(fid, name.c_str(), L_RDWR | L_CREATE | L_TRUNC | (fid == 6 ? L_EXCL : 0)), 0);
        EXPECT_EQ(write(fid, 0, name), int64_t(name.size()));
    }
    // Two passes: the first only clears the marks of recent use.
    ASSERT_EQ(walk(0, 7, ""), 0);
    ASSERT_EQ(lcreate(7, "file7", L_RDWR | L_CREATE), 0);
    int closed = 0;
    for (auto& [number, fidp] : s()->fids) {
        closed += fidp->fid_type == P9_FID_FILE && fidp->fs.fd == -1;
    }
    EXPECT_GT(closed, 0);
    // Exclusive creates are never closed.
    EXPECT_NE(s()->fids[6]->fs.fd, -1);
    for (uint32_t fid = 1; fid <= 6; fid++) {
        // Reopened without truncating again.
        EXPECT_EQ(read(fid, 0, 100), "file" + std::to_string(fid));
    }
    open_fd_hw = saved_hw;
}

TEST_F(P9Local, ReadOnlyExportsServeOnlyReads) {
    put_file(host("f"), "ro");
    ASSERT_EQ(start("local,security_model=none,readonly=on"), "");
    version();
    attach(0);
    ASSERT_EQ(walk(0, 1, "f"), 0);
    EXPECT_EQ(lopen(1, L_RDWR), EROFS);
    EXPECT_EQ(lopen(1, L_RDONLY | L_TRUNC), EROFS);
    EXPECT_EQ(lopen(1, L_RDONLY), 0);
    EXPECT_EQ(read(1, 0, 10), "ro");
    EXPECT_EQ(write(1, 0, "x"), -EROFS);
    EXPECT_EQ(lcreate(0, "new", L_RDWR | L_CREATE), EROFS);
    EXPECT_EQ(clunk(1), 0);
}

bool host_has_user_xattrs(const std::string& dir) {
    const std::string probe = dir + "/.probe";
    put_file(probe, "");
    const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

TEST_F(P9Local, ExtendedAttributesTravelThroughFids) {
    if (!host_has_user_xattrs(host())) {
        GTEST_SKIP() << "the host's file system keeps no user attributes";
    }
    put_file(host("f"), "");
    open_session("mapped-xattr");
    ASSERT_EQ(walk(0, 1, "f"), 0);
    V9fsString name = str("user.colour");
    EXPECT_EQ(call(P9_TXATTRCREATE, "dsqd", 1u, &name, uint64_t(65537), 0u).error(), E2BIG);
    EXPECT_EQ(call(P9_TXATTRCREATE, "dsqd", 1u, &name, uint64_t(4), 4u).error(), EINVAL);
    ASSERT_EQ(call(P9_TXATTRCREATE, "dsqd", 1u, &name, uint64_t(4), 0u).id, P9_RXATTRCREATE);
    EXPECT_EQ(write(1, 0, "blue"), 4);
    EXPECT_EQ(clunk(1), 0);
    char value[16] = {};
    EXPECT_EQ(getxattr(host("f").c_str(), "user.colour", value, sizeof(value)), 4);
    EXPECT_STREQ(value, "blue");

    // A value written only partly is dropped at the clunk.
    ASSERT_EQ(walk(0, 2, "f"), 0);
    ASSERT_EQ(call(P9_TXATTRCREATE, "dsqd", 2u, &name, uint64_t(3), 0u).id, P9_RXATTRCREATE);
    EXPECT_EQ(write(2, 1, "12345"), 2);
    EXPECT_EQ(clunk(2), EINVAL);
    ASSERT_EQ(walk(0, 2, "f"), 0);
    ASSERT_EQ(lopen(2, L_RDONLY), 0);
    EXPECT_EQ(call(P9_TXATTRCREATE, "dsqd", 2u, &name, uint64_t(3), 0u).error(), EINVAL);

    // The list shows the guest's names only, never the stored credentials.
    setxattr(host("f").c_str(), "user.zedivo.uid", "\1\0\0\0", 4, 0);
    V9fsString all = str("");
    P9Reply r = call(P9_TXATTRWALK, "dds", 0u, 3u, &all);
    uint64_t size = 0;
    r.get(0, "q", &size);
    ASSERT_EQ(walk(0, 4, "f"), 0);
    r = call(P9_TXATTRWALK, "dds", 4u, 5u, &all);
    r.get(0, "q", &size);
    EXPECT_EQ(read(5, 0, 1000), std::string("user.colour\0", 12));
    EXPECT_EQ(read(5, 100, 1000), "");
    V9fsString stored = str("user.zedivo.uid"), missing = str("user.missing"), acl = str("system.posix_acl_access");
    EXPECT_EQ(call(P9_TXATTRWALK, "dds", 4u, 6u, &stored).error(), ENODATA);
    EXPECT_EQ(call(P9_TXATTRWALK, "dds", 4u, 6u, &missing).error(), ENODATA);
    EXPECT_EQ(call(P9_TGETATTR, "dq", 6u, uint64_t(0x7ff)).error(), ENOENT);  // not left behind
    ASSERT_EQ(walk(0, 6, "f"), 0);
    EXPECT_EQ(call(P9_TXATTRCREATE, "dsqd", 6u, &stored, uint64_t(1), 0u).id, P9_RXATTRCREATE);
    EXPECT_EQ(write(6, 0, "x"), 1);
    EXPECT_EQ(clunk(6), EACCES);
    // A guest ACL is kept under the server's own name and listed under the guest's.
    ASSERT_EQ(walk(0, 6, "f"), 0);
    ASSERT_EQ(call(P9_TXATTRCREATE, "dsqd", 6u, &acl, uint64_t(2), 0u).id, P9_RXATTRCREATE);
    EXPECT_EQ(write(6, 0, "ab"), 2);
    EXPECT_EQ(clunk(6), 0);
    EXPECT_EQ(getxattr(host("f").c_str(), "user.zedivo.system.posix_acl_access", value, sizeof(value)), 2);
    ASSERT_EQ(walk(0, 7, "f"), 0);
    r = call(P9_TXATTRWALK, "dds", 7u, 8u, &all);
    const std::string names = read(8, 0, 1000);
    EXPECT_NE(names.find(std::string("system.posix_acl_access\0", 24)), std::string::npos);
    EXPECT_EQ(names.find("zedivo"), std::string::npos);
    // A size of 0 removes.
    ASSERT_EQ(walk(0, 9, "f"), 0);
    ASSERT_EQ(call(P9_TXATTRCREATE, "dsqd", 9u, &name, uint64_t(0), 0u).id, P9_RXATTRCREATE);
    EXPECT_EQ(clunk(9), 0);
    EXPECT_EQ(getxattr(host("f").c_str(), "user.colour", value, sizeof(value)), -1);
    for (V9fsString* x : {&name, &all, &stored, &missing, &acl}) {
        v9fs_string_free(x);
    }
}

class P9Mapped : public P9Local, public testing::WithParamInterface<const char*> {};

TEST_P(P9Mapped, KeepTheGuestsOwnersAndTypes) {
    const char* model = GetParam();
    {
        if (!strcmp(model, "mapped-xattr") && !host_has_user_xattrs(host())) {
            GTEST_SKIP() << "the host's file system keeps no user attributes";
        }
        open_session(model);
        ASSERT_EQ(walk(0, 1, ""), 0);
        ASSERT_EQ(lcreate(1, "f", L_RDWR | L_CREATE, 0644), 0);
        V9fsString link = str("l"), target = str("f"), dev = str("dev");
        EXPECT_EQ(call(P9_TSYMLINK, "dssd", 0u, &link, &target, 0u).id, P9_RSYMLINK);
        EXPECT_EQ(call(P9_TMKNOD, "dsdddd", 0u, &dev, uint32_t(S_IFCHR | 0600), 4u, 64u, 0u).id, P9_RMKNOD);
        // On the host: plain files, whose guest types live in the metadata.
        struct stat st;
        ASSERT_EQ(lstat(host("l").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(file_text(host("l")), "f");
        ASSERT_EQ(lstat(host("dev").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // fmode
        ASSERT_EQ(walk(0, 2, "l"), 0);
        V9fsStatL attrs;
        P9Reply r = call(P9_TGETATTR, "dq", 2u, uint64_t(0x7ff));
        r.get(0, "qQdddqq", &attrs.st_result_mask, &attrs.qid, &attrs.st_mode, &attrs.st_uid, &attrs.st_gid,
              &attrs.st_nlink, &attrs.st_rdev);
        EXPECT_TRUE(S_ISLNK(attrs.st_mode));
        EXPECT_EQ(attrs.qid.type, P9_QTSYMLINK);
        V9fsString text;
        call(P9_TREADLINK, "d", 2u).get(0, "s", &text);
        EXPECT_STREQ(text.data, "f");
        v9fs_string_free(&text);
        ASSERT_EQ(walk(0, 3, "dev"), 0);
        r = call(P9_TGETATTR, "dq", 3u, uint64_t(0x7ff));
        r.get(0, "qQdddqq", &attrs.st_result_mask, &attrs.qid, &attrs.st_mode, &attrs.st_uid, &attrs.st_gid,
              &attrs.st_nlink, &attrs.st_rdev);
        EXPECT_TRUE(S_ISCHR(attrs.st_mode));
        EXPECT_EQ(attrs.st_rdev, makedev(4, 64));
        if (!strcmp(model, "mapped-file")) {
            const std::string meta = file_text(host(".zedivo_metadata/f"));
            EXPECT_NE(meta.find("zedivo.mode=33188\n"), std::string::npos) << meta;
            // The metadata's names are the server's own.
            V9fsString meta_name = str(".zedivo_metadata");
            EXPECT_EQ(walk(0, 4, ".zedivo_metadata"), EINVAL);
            EXPECT_EQ(lcreate(1, ".zedivo_metadata_root", L_RDWR | L_CREATE), EINVAL);
            EXPECT_EQ(call(P9_TMKDIR, "dsdd", 0u, &meta_name, 0755u, 0u).error(), EINVAL);
            EXPECT_EQ(call(P9_TMKNOD, "dsdddd", 0u, &meta_name, 0644u | S_IFREG, 0u, 0u, 0u).error(), EINVAL);
            EXPECT_EQ(call(P9_TSYMLINK, "dssd", 0u, &meta_name, &meta_name, 0u).error(), EINVAL);
            v9fs_string_free(&meta_name);
            // A renamed entry takes its metadata along; a removed one leaves none behind.
            V9fsString g = str("g");
            EXPECT_EQ(call(P9_TRENAMEAT, "dsds", 0u, &target, 0u, &g).id, P9_RRENAMEAT);
            EXPECT_NE(file_text(host(".zedivo_metadata/g")).find("zedivo.mode=33188"), std::string::npos);
            // So does a hard link.
            V9fsString h = str("h");
            ASSERT_EQ(walk(0, 9, "g"), 0);
            EXPECT_EQ(call(P9_TLINK, "dds", 0u, 9u, &h).id, P9_RLINK);
            EXPECT_NE(file_text(host(".zedivo_metadata/h")).find("zedivo.mode=33188"), std::string::npos);
            EXPECT_EQ(clunk(9), 0);
            EXPECT_EQ(call(P9_TUNLINKAT, "dsd", 0u, &h, 0u).id, P9_RUNLINKAT);
            v9fs_string_free(&h);
            EXPECT_EQ(call(P9_TUNLINKAT, "dsd", 0u, &g, 0u).id, P9_RUNLINKAT);
            EXPECT_EQ(access(host(".zedivo_metadata/g").c_str(), F_OK), -1);
            v9fs_string_free(&g);
        }
        for (V9fsString* x : {&link, &target, &dev}) {
            v9fs_string_free(x);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, P9Mapped, testing::Values("mapped-xattr", "mapped-file"));

// Under mapped-file, a removal or rename that fails on the host changes no metadata and loses no entry.
TEST_F(P9Local, MappedFileFailuresKeepMetadataAndTargets) {
    open_session("mapped-file");
    V9fsString d = str("d");
    ASSERT_EQ(call(P9_TMKDIR, "dsdd", 0u, &d, 0711u, 0u).id, P9_RMKDIR);
    ASSERT_EQ(access(host(".zedivo_metadata/d").c_str(), F_OK), 0);
    put_file(host("d/from-the-host"), "x");
    EXPECT_EQ(call(P9_TUNLINKAT, "dsd", 0u, &d, 0x200u).error(), ENOTEMPTY);
    EXPECT_EQ(access(host(".zedivo_metadata/d").c_str(), F_OK), 0);
    v9fs_string_free(&d);

    // The old directory has no metadata folder, which fails the rename before it replaces anything.
    mkdir(host("a").c_str(), 0755);
    mkdir(host("b").c_str(), 0755);
    put_file(host("a/x"), "X");
    put_file(host("b/y"), "Y");
    ASSERT_EQ(walk(0, 1, "a"), 0);
    ASSERT_EQ(walk(0, 2, "b"), 0);
    V9fsString x = str("x"), y = str("y");
    EXPECT_NE(call(P9_TRENAMEAT, "dsds", 1u, &x, 2u, &y).error(), 0);
    EXPECT_EQ(file_text(host("a/x")), "X");
    EXPECT_EQ(file_text(host("b/y")), "Y");
    v9fs_string_free(&x);
    v9fs_string_free(&y);
}

TEST_F(P9Local, DotUStatAndCreate) {
    mkdir(host("d").c_str(), 0755);
    put_file(host("d/x"), "12345");
    ASSERT_EQ(start("local,security_model=none"), "");
    version("9P2000.u");
    attach(0);
    ASSERT_EQ(walk(0, 1, "d/x"), 0);
    P9Reply r = call(P9_TSTAT, "d", 1u);
    ASSERT_EQ(r.id, P9_RSTAT);
    V9fsStat st;
    uint16_t zero;
    r.get(0, "wS", &zero, &st);
    EXPECT_STREQ(st.name.data, "x");
    EXPECT_EQ(st.length, 5u);
    EXPECT_STREQ(st.extension.data, "HARDLINKCOUNT 1");
    EXPECT_EQ(st.size, 61 + 1 + 15);
    v9fs_stat_free(&st);
    // Directories are read with Tread, in stat records; Treaddir is the other dialect's.
    ASSERT_EQ(walk(0, 2, "d"), 0);
    ASSERT_EQ(call(P9_TOPEN, "db", 2u, 0).id, P9_ROPEN);
    EXPECT_EQ(call(P9_TREADDIR, "dqd", 2u, uint64_t(0), 100u).error(), EOPNOTSUPP);
    r = call(P9_TREAD, "dqd", 2u, uint64_t(0), 4000u);
    ASSERT_EQ(r.id, P9_RREAD);
    uint32_t count = 0;
    r.get(0, "d", &count);
    std::set<std::string> names;
    for (size_t at = 4; at < 4 + count;) {
        V9fsStat entry;
        at += size_t(r.get(at, "S", &entry));
        names.insert(entry.name.data);
        v9fs_stat_free(&entry);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "x"}));
    // A device that does not parse, and a named pipe.
    V9fsString dev = str("dev"), bad = str("x"), pipe = str("pipe"), none = str("");
    EXPECT_NE(call(P9_TCREATE, "dsdbs", 0u, &dev, 0x00800000u | 0600, 0, &bad).error(), 0);
    ASSERT_EQ(walk(0, 3, ""), 0);
    EXPECT_EQ(call(P9_TCREATE, "dsdbs", 3u, &pipe, 0x00200000u | 0600, 0, &none).id, P9_RCREATE);
    struct stat hst;
    ASSERT_EQ(lstat(host("pipe").c_str(), &hst), 0);
    EXPECT_TRUE(S_ISFIFO(hst.st_mode));
    // Errors carry their text in this dialect.
    r = call(P9_TSTAT, "d", 99u);
    EXPECT_EQ(r.id, P9_RERROR);
    EXPECT_EQ(r.error(), ENOENT);
    for (V9fsString* x : {&dev, &bad, &pipe, &none}) {
        v9fs_string_free(x);
    }
}

// A named pipe (or a device node) in the export is never opened, whether as it stands or by a create of its name;
// its file system is still reported.
TEST_F(P9Local, OnlyFilesAndDirectoriesAreOpened) {
    ASSERT_EQ(mkfifo(host("pipe").c_str(), 0666), 0);
    open_session();
    for (const uint32_t flags : {L_RDONLY, L_RDWR}) {
        ASSERT_EQ(walk(0, 1, "pipe"), 0);
        EXPECT_EQ(lopen(1, flags), ENXIO) << flags;
        EXPECT_EQ(clunk(1), 0);
    }
    ASSERT_EQ(walk(0, 1, ""), 0);
    EXPECT_EQ(lcreate(1, "pipe", L_CREATE | L_RDONLY), ENXIO);
    EXPECT_EQ(clunk(1), 0);
    ASSERT_EQ(walk(0, 1, "pipe"), 0);
    EXPECT_EQ(call(P9_TSTATFS, "d", 1u).id, P9_RSTATFS);
    // A regular file and a directory open as ever.
    put_file(host("f"), "x");
    ASSERT_EQ(walk(0, 2, "f"), 0);
    EXPECT_EQ(lopen(2, L_RDWR), 0);
    ASSERT_EQ(walk(0, 3, ""), 0);
    EXPECT_EQ(lopen(3, L_RDONLY), 0);
    ASSERT_EQ(walk(0, 4, ""), 0);
    EXPECT_EQ(lcreate(4, "f", L_CREATE | L_EXCL | L_RDWR), EEXIST);
    // Only the open directory is read as one; an open file and an unopened fid are not.
    EXPECT_EQ(call(P9_TREADDIR, "dqd", 3u, uint64_t(0), 4000u).id, P9_RREADDIR);
    for (const uint32_t fid : {2u, 4u}) {
        EXPECT_EQ(call(P9_TREADDIR, "dqd", fid, uint64_t(0), 4000u).error(), EINVAL) << fid;
    }
}

TEST_F(P9Local, SetattrAndStatfs) {
    put_file(host("f"), "abcdef");
    open_session();
    ASSERT_EQ(walk(0, 1, "f"), 0);
    V9fsIattr ia;
    // mode and size, then a given mtime: a truncation would set the time again.
    P9Reply r = call(P9_TSETATTR, "dddddqqqqq", 1u, 0x1u | 0x8u, 0600u, 0u, 0u, uint64_t(3), uint64_t(0), uint64_t(0),
                     uint64_t(0), uint64_t(0));
    EXPECT_EQ(r.id, P9_RSETATTR) << r.error();
    r = call(P9_TSETATTR, "dddddqqqqq", 1u, 0x20u | 0x100u, 0u, 0u, 0u, uint64_t(0), uint64_t(0), uint64_t(0),
             uint64_t(1000000), uint64_t(5));
    EXPECT_EQ(r.id, P9_RSETATTR) << r.error();
    (void)ia;
    struct stat st;
    ASSERT_EQ(stat(host("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    EXPECT_EQ(call(P9_TSETATTR, "dddddqqqqq", 77u, 1u, 0u, 0u, 0u, uint64_t(0), uint64_t(0), uint64_t(0), uint64_t(0),
                   uint64_t(0))
                  .error(),
              EINVAL);
    r = call(P9_TSTATFS, "d", 0u);
    ASSERT_EQ(r.id, P9_RSTATFS);
    uint32_t type, bsize;
    r.get(0, "dd", &type, &bsize);
    EXPECT_EQ(bsize % 4096, 0u);
    // With generation number asked for, the mask says whether the file system had one.
    r = call(P9_TGETATTR, "dq", 1u, uint64_t(0x3fff));
    uint64_t mask;
    r.get(0, "q", &mask);
    EXPECT_EQ(mask & 0x7ff, 0x7ffu);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(P9Local, PathsBeyondTheirSizeAreRefused) {
    // Nested directories made on the host one level at a time, so that the deepest path's size, "./" and the
    // names with their slashes and the terminator, is exactly 65535: 2 + 260 * 251 + 256 + 17.
    std::vector<std::string> names(260, std::string(250, 'd'));
    names.push_back(std::string(255, 'e'));
    names.push_back(std::string(16, 'f'));
    names.push_back("g");
    int fd = open(host().c_str(), O_DIRECTORY | O_RDONLY);
    for (const std::string& name : names) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
        close(fd);
        fd = next;
    }
    close(fd);
    open_session();
    uint32_t fid = 0;
    for (size_t i = 0; i + 1 < names.size(); i++, fid++) {
        ASSERT_EQ(walk(fid, fid + 1, names[i]), 0) << i;
    }
    EXPECT_EQ(s()->fids[fid]->path.size, UINT16_MAX);
    EXPECT_EQ(walk(fid, fid + 1, "g"), ENAMETOOLONG);
    EXPECT_EQ(call(P9_TGETATTR, "dq", fid, uint64_t(0x7ff)).id, P9_RGETATTR);
    // A rename above it would give it a path one byte too long: refused before it is made.
    V9fsString old_name = str(names[0].c_str()), longer = str((names[0] + "x").c_str());
    EXPECT_EQ(call(P9_TRENAMEAT, "dsds", 0u, &old_name, 0u, &longer).error(), ENAMETOOLONG);
    EXPECT_EQ(access(host(names[0]).c_str(), F_OK), 0);
    EXPECT_EQ(call(P9_TRENAME, "dds", 1u, P9_NOFID, &longer).error(), ENAMETOOLONG);
    v9fs_string_free(&old_name);
    v9fs_string_free(&longer);
}

TEST_F(P9Local, WstatRenamesOnlyWithinTheDirectory) {
    mkdir(host("d").c_str(), 0755);
    put_file(host("d/f"), "x");
    ASSERT_EQ(start("local,security_model=none"), "");
    version("9P2000.u");
    attach(0);
    ASSERT_EQ(walk(0, 1, "d/f"), 0);
    // A record that changes only the name.
    V9fsStat st;
    st.type = UINT16_MAX;
    st.dev = UINT32_MAX;
    st.qid = {UINT8_MAX, UINT32_MAX, UINT64_MAX};
    st.mode = st.atime = st.mtime = UINT32_MAX;
    st.length = UINT64_MAX;
    st.n_uid = st.n_gid = st.n_muid = UINT32_MAX;
    for (const char* bad : {"../escaped", "x/y", ".."}) {
        v9fs_string_sprintf(&st.name, "%s", bad);
        EXPECT_NE(call(P9_TWSTAT, "dwS", 1u, 0, &st).error(), 0) << bad;
    }
    EXPECT_EQ(access(host("escaped").c_str(), F_OK), -1);
    v9fs_string_sprintf(&st.name, "g");
    EXPECT_EQ(call(P9_TWSTAT, "dwS", 1u, 0, &st).id, P9_RWSTAT);
    EXPECT_EQ(file_text(host("d/g")), "x");
    // One that changes nothing syncs the open file, and is answered like any other.
    v9fs_string_free(&st.name);
    ASSERT_EQ(call(P9_TOPEN, "db", 1u, 0).id, P9_ROPEN);
    const P9Reply synced = call(P9_TWSTAT, "dwS", 1u, 0, &st);
    EXPECT_EQ(synced.id, P9_RWSTAT);
    EXPECT_EQ(synced.error(), 0);
    v9fs_stat_free(&st);
}

TEST_F(P9Local, HugeMappedLinksAreNotReadIntoMemory) {
    open_session("mapped-file");
    V9fsString link = str("l"), target = str("t");
    ASSERT_EQ(call(P9_TSYMLINK, "dssd", 0u, &link, &target, 0u).id, P9_RSYMLINK);
    // The guest's link is a host file, which anyone with the file can make long.
    put_file(host("l"), std::string(200000, 't'));
    ASSERT_EQ(walk(0, 1, "l"), 0);
    EXPECT_EQ(call(P9_TREADLINK, "d", 1u).error(), ENAMETOOLONG);
    put_file(host("l"), std::string(4096, 't'));
    V9fsString text;
    ASSERT_EQ(call(P9_TREADLINK, "d", 1u).get(0, "s", &text), 2 + 4096);
    v9fs_string_free(&text);
    v9fs_string_free(&link);
    v9fs_string_free(&target);
}

// A stat record counts its own length in 16 bits: a mapped link whose target leaves no room for that is refused,
// in a Tstat and in a directory read, rather than described by a length that has wrapped.
TEST_F(P9Local, StatRecordsThatOutgrowTheirLengthAreRefused) {
    open_session("mapped-file");
    V9fsString link = str("l"), target = str("t");
    ASSERT_EQ(call(P9_TSYMLINK, "dssd", 0u, &link, &target, 0u).id, P9_RSYMLINK);
    v9fs_string_free(&link);
    v9fs_string_free(&target);
    version("9P2000.u", 1 << 20);
    attach(0);
    ASSERT_EQ(walk(0, 1, "l"), 0);
    ASSERT_EQ(walk(0, 2, ""), 0);
    ASSERT_EQ(call(P9_TOPEN, "db", 2u, 0).id, P9_ROPEN);
    // 61 bytes of fixed fields and the name "l": the largest target that fits, and the smallest that does not.
    for (const size_t length : {size_t(UINT16_MAX - 62), size_t(UINT16_MAX - 61)}) {
        SCOPED_TRACE(length);
        put_file(host("l"), std::string(length, 't'));
        const bool fits = length == UINT16_MAX - 62;
        P9Reply r = call(P9_TSTAT, "d", 1u);
        if (fits) {
            ASSERT_EQ(r.id, P9_RSTAT);
            V9fsStat st;
            uint16_t zero;
            r.get(0, "wS", &zero, &st);
            EXPECT_EQ(st.size, UINT16_MAX);
            EXPECT_EQ(st.extension.size, length);
            v9fs_stat_free(&st);
        } else {
            EXPECT_EQ(r.error(), ENAMETOOLONG);
        }
        // A read of the folder that asks for less than the record takes never gets it.
        r = call(P9_TREAD, "dqd", 2u, uint64_t(0), 4000u);
        if (fits) {
            ASSERT_EQ(r.id, P9_RREAD);
            uint32_t count = 0;
            r.get(0, "d", &count);
            EXPECT_LE(count, 4000u);
        } else {
            EXPECT_EQ(r.error(), ENAMETOOLONG);
        }
    }
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(P9Local, HostileMessagesGetErrorsOrReplies) {
    // The export is a folder of the test's, beside a file that must stay as it is.
    const std::string inner = host("inner");
    mkdir(inner.c_str(), 0755);
    mkdir((inner + "/d").c_str(), 0755);
    put_file(inner + "/d/f", "data");
    put_file(host("outside"), "keep");
    symlink("../outside", (inner + "/up").c_str());
    symlink("/", (inner + "/root-link").c_str());
    ASSERT_EQ(start("local,security_model=mapped-file,path=" + inner, false), "");
    version();
    attach(0);
    // A few fids for the messages to find: the root, a directory, an open file, a link.
    ASSERT_EQ(walk(0, 1, "d"), 0);
    ASSERT_EQ(walk(0, 2, "d/f"), 0);
    ASSERT_EQ(lopen(2, L_RDWR), 0);
    ASSERT_EQ(walk(0, 3, "up"), 0);
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245 + 12345;
        return seed >> 8;
    };
    for (int i = 0; i < 20000; i++) {
        const uint8_t type = uint8_t(next() % 128);
        if (type == P9_TVERSION && next() % 4) {
            continue;  // now and then, so that the session lives on
        }
        std::vector<uint8_t> body(next() % 64);
        for (uint8_t& byte : body) {
            // Small numbers, so that fids, counts and lengths often mean something.
            byte = uint8_t(next() % 3 ? next() % 4 : next());
        }
        const P9Reply r = call_raw(type, body);
        ASSERT_TRUE(r.pushed) << int(type);
    }
    // Nothing reached beyond the export, and the server still serves.
    EXPECT_EQ(file_text(host("outside")), "keep");
    DIR* dir = opendir(host().c_str());
    std::set<std::string> beside;
    while (dirent* e = readdir(dir)) {
        beside.insert(e->d_name);
    }
    closedir(dir);
    EXPECT_EQ(beside, (std::set<std::string>{".", "..", "inner", "outside"}));
    version();
    attach(0);
    EXPECT_EQ(walk(0, 1, "d"), 0);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

/// The migration blockers that the server holds, as it adds and takes them back while this lives.
class BlockerLog {
public:
    BlockerLog() { blockers_.clear(); }
    const std::set<Error*>& blockers() const { return blockers_; }

private:
    static inline std::set<Error*> blockers_;
    const HookOverride<decltype(run_control_hooks.migration_blocker_add)> add_{
        run_control_hooks.migration_blocker_add, [](Error* reason, Error**) { return blockers_.insert(reason), 0; }};
    const HookOverride<decltype(run_control_hooks.migration_blocker_remove)> remove_{
        run_control_hooks.migration_blocker_remove, [](Error* reason) { blockers_.erase(reason); }};
};

// A server that goes while the guest has its export mounted takes back the migration blocker of the mount, which
// would otherwise block migration for good in the name of a device that is no more.
TEST_F(P9Local, AServerThatGoesWhileMountedUnblocksMigration) {
    const BlockerLog log;
    const std::set<Error*>& blockers = log.blockers();
    open_session();
    EXPECT_EQ(blockers.size(), 1u);
    v9fs_device_unrealize_common(s());
    EXPECT_TRUE(blockers.empty());
    EXPECT_EQ(s()->migration_blocker, nullptr);
}

// Nor does it keep its fids: their records go, and the files they had open are closed on the host.
TEST_F(P9Local, AServerThatGoesWhileMountedClosesItsFids) {
    put_file(host("f"), "x");
    open_session();
    ASSERT_EQ(walk(0, 1, "f"), 0);
    ASSERT_EQ(lopen(1, L_RDONLY), 0);
    const int fd = s()->fids.at(1)->fs.fd;
    ASSERT_GE(fd, 0);
    const int open_before = total_open_fd;
    v9fs_device_unrealize_common(s());
    EXPECT_TRUE(s()->fids.empty());
    EXPECT_EQ(total_open_fd, open_before - 1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the file that fid 1 had open stayed open on the host";
}

TEST_F(P9Local, FidsFromAttachToResetAndRemove) {
    put_file(host("f"), "x");
    mkdir(host("full").c_str(), 0755);
    put_file(host("full/child"), "");
    open_session("mapped-file");
    // A second attach: the first keeps the root fid and the blocker.
    attach(9);
    EXPECT_EQ(s()->root_fid, 0u);
    EXPECT_NE(s()->migration_blocker, nullptr);
    EXPECT_EQ(walk(9, 10, "f"), 0);

    // A file unlinked while open: locks still answer, since the attributes of the open file are the path's.
    ASSERT_EQ(walk(0, 1, "f"), 0);
    ASSERT_EQ(lopen(1, L_RDWR), 0);
    V9fsString name = str("f"), client = str("me");
    ASSERT_EQ(call(P9_TUNLINKAT, "dsd", 0u, &name, 0u).id, P9_RUNLINKAT);
    EXPECT_EQ(call(P9_TLOCK, "dbdqqds", 1u, 0, 0u, uint64_t(0), uint64_t(10), 7u, &client).id, P9_RLOCK);
    const P9Reply lock = call(P9_TGETLOCK, "dbqqds", 1u, 1, uint64_t(5), uint64_t(10), 7u, &client);
    uint8_t type;
    uint64_t start, length;
    uint32_t proc;
    lock.get(0, "bqqd", &type, &start, &length, &proc);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(start, 5u);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(proc, 7u);

    // A remove that fails clunks the fid all the same.
    ASSERT_EQ(walk(0, 2, "full"), 0);
    EXPECT_EQ(call(P9_TREMOVE, "d", 2u).error(), ENOTEMPTY);
    EXPECT_EQ(clunk(2), ENOENT);
    ASSERT_EQ(walk(0, 2, "full/child"), 0);
    EXPECT_EQ(call(P9_TREMOVE, "d", 2u).id, P9_RREMOVE);
    EXPECT_EQ(access(host("full/child").c_str(), F_OK), -1);

    // Reset drops every fid and keeps the dialect; the root fid's end takes the blocker away.
    v9fs_reset(s());
    EXPECT_TRUE(s()->fids.empty());
    EXPECT_EQ(s()->migration_blocker, nullptr);
    EXPECT_EQ(s()->proto_version, V9FS_PROTO_2000L);
    EXPECT_EQ(walk(0, 1, ""), ENOENT);
    v9fs_string_free(&name);
    v9fs_string_free(&client);
}

TEST_F(P9Local, AConnectionHoldsNoMoreFidsThanTheBound) {
    // Each clone of fid 0 costs the server a record: the table takes MAX_FIDS, and a clone, attach or
    // extended-attribute walk past that is refused for lack of room, not taken. Clunking one makes room for one,
    // and a reset drops them all.
    open_session();
    put_file(host("f"), "");
    const auto clone_body = [](uint32_t newfid) {
        std::vector<uint8_t> body(10);
        const uint32_t fid = 0;
        memcpy(body.data(), &fid, 4);
        memcpy(body.data() + 4, &newfid, 4);
        return body;
    };
    // Walks fid 0 to each fid of [first, end), a server's worth of requests at a time; the first that failed, or 0.
    const auto clone_all = [&](uint32_t first, uint32_t end) -> uint32_t {
        for (uint32_t batch = first; batch < end; batch += MAX_REQ) {
            // A request answered at once frees its slot for the next: its reply is read before that is sent.
            std::vector<std::pair<int, uint32_t>> waiting;
            for (uint32_t newfid = batch; newfid < std::min<uint64_t>(end, uint64_t(batch) + MAX_REQ); newfid++) {
                next_reply_size(64);
                const int slot = submit_raw(P9_TWALK, uint16_t(newfid % MAX_REQ), clone_body(newfid));
                if (!pushed(slot)) {
                    waiting.emplace_back(slot, newfid);
                } else if (wait(slot).id != P9_RWALK) {
                    return newfid;
                }
            }
            for (const auto& [slot, newfid] : waiting) {
                if (wait(slot).id != P9_RWALK) {
                    return newfid;
                }
            }
        }
        return 0;
    };
    // All but the last server's worth are taken as a clone takes them, through the server's own allocation of a
    // fid, for speed: a million requests cost half a minute of thread switches.
    V9fsPDU* pdu = pdu_alloc(s());
    ASSERT_NE(pdu, nullptr);
    const V9fsPath* root = &s()->fids.at(0)->path;
    for (uint32_t newfid = 1; newfid < MAX_FIDS - MAX_REQ; newfid++) {
        V9fsFidState* fidp = alloc_fid(pdu, newfid);
        ASSERT_NE(fidp, nullptr) << newfid;
        v9fs_fid_set_path(s(), fidp, root);
        put_fid(pdu, fidp);
    }
    pdu_free(pdu);
    ASSERT_EQ(clone_all(MAX_FIDS - MAX_REQ, MAX_FIDS), 0u);
    EXPECT_EQ(s()->fids.size(), MAX_FIDS);
    EXPECT_EQ(walk(0, MAX_FIDS, ""), ENFILE);
    EXPECT_EQ(walk(0, MAX_FIDS, "f"), ENFILE);
    V9fsString uname = str("root"), aname = str(""), xname = str("user.x");
    EXPECT_EQ(call(P9_TATTACH, "ddssd", uint32_t(MAX_FIDS), P9_NOFID, &uname, &aname, 0u).error(), ENFILE);
    EXPECT_EQ(call(P9_TXATTRWALK, "dds", 0u, uint32_t(MAX_FIDS), &xname).error(), ENFILE);
    EXPECT_EQ(s()->fids.size(), MAX_FIDS);
    // A number in use is still refused as one.
    EXPECT_EQ(walk(0, 7, ""), EINVAL);
    EXPECT_EQ(clunk(7), 0);
    EXPECT_EQ(walk(0, MAX_FIDS, ""), 0);
    EXPECT_EQ(walk(0, MAX_FIDS + 1, ""), ENFILE);

    // A reset keeps the dialect and drops every fid: none of the numbers is known afterwards, and each can be
    // taken again.
    v9fs_reset(s());
    EXPECT_TRUE(s()->fids.empty());
    attach(0);
    for (const uint32_t fid : {1u, uint32_t(MAX_FIDS / 2), uint32_t(MAX_FIDS)}) {
        EXPECT_EQ(call(P9_TGETATTR, "dq", fid, uint64_t(0x3fff)).error(), ENOENT) << fid;
    }
    for (const uint32_t first : {1u, uint32_t(MAX_FIDS / 2), uint32_t(MAX_FIDS + 1 - MAX_REQ)}) {
        EXPECT_EQ(clone_all(first, first + MAX_REQ), 0u) << first;
    }
    v9fs_string_free(&uname);
    v9fs_string_free(&aname);
    v9fs_string_free(&xname);
}

TEST_F(P9Local, AConnectionsFidsHoldNoMorePathBytesThanTheBound) {
    // Clones of a fid at a path of 65535 bytes, which nested folders give, fill the connection's bytes of fid paths
    // in about four thousand fids, and clones of the root, two bytes each, fill what is left: a clone past that is
    // refused, and so are a create and a rename that would give a fid a longer path, before the host's entries
    // change. A clunk makes room, and the count is back to nothing once the fids are gone.
    std::vector<std::string> names(260, std::string(250, 'd'));
    names.push_back(std::string(255, 'e'));
    names.push_back(std::string(16, 'f'));
    ASSERT_EQ(mkdir(host("s").c_str(), 0755), 0);
    int fd = open(host().c_str(), O_DIRECTORY | O_RDONLY);
    for (const std::string& name : names) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
        close(fd);
        fd = next;
    }
    close(fd);
    open_session();
    ASSERT_EQ(walk(0, 1, "s"), 0);
    uint32_t deep = 0;
    for (size_t i = 0; i < names.size(); i++) {
        const uint32_t next = i == 0 ? 2 : deep + 1;
        ASSERT_EQ(walk(deep, next, names[i]), 0) << i;
        deep = next;
    }
    ASSERT_EQ(s()->fids[deep]->path.size, UINT16_MAX);
    // Walks `fid` to one new fid after another until one is refused, or `most` were taken: the refusal (0 for
    // none), and the first fid not taken.
    uint32_t newfid = deep + 1;
    const auto clone_until_refused = [&](uint32_t fid, uint64_t most) {
        int err = 0;
        for (uint64_t n = 0; n < most && (err = walk(fid, newfid, "")) == 0; n++) {
            newfid++;
        }
        return err;
    };
    ASSERT_EQ(clone_until_refused(deep, MAX_FID_PATH_BYTES / UINT16_MAX + 1), ENFILE);
    EXPECT_GE(newfid - deep - 1, MAX_FID_PATH_BYTES / UINT16_MAX - names.size());
    ASSERT_EQ(clone_until_refused(0, UINT16_MAX / 2 + 1), ENFILE);
    EXPECT_EQ(s()->fids.count(newfid), 0u);
    EXPECT_LE(s()->fid_path_bytes, MAX_FID_PATH_BYTES);
    EXPECT_GT(s()->fid_path_bytes + 2, MAX_FID_PATH_BYTES);
    const uint64_t held = s()->fid_path_bytes;
    EXPECT_EQ(walk(newfid - 1, newfid - 1, ""), 0);  // in place, no longer
    EXPECT_EQ(lcreate(1, "x", L_RDWR | L_CREATE), ENOSPC);
    EXPECT_NE(access(host("s/x").c_str(), F_OK), 0);
    V9fsString longer = str("s-and-more");
    EXPECT_EQ(call(P9_TRENAME, "dds", 1u, P9_NOFID, &longer).error(), ENOSPC);
    v9fs_string_free(&longer);
    EXPECT_EQ(access(host("s").c_str(), F_OK), 0);
    EXPECT_EQ(s()->fid_path_bytes, held);
    ASSERT_EQ(clunk(deep + 1), 0);
    EXPECT_EQ(walk(deep, deep + 1, ""), 0);
    v9fs_reset(s());
    EXPECT_TRUE(s()->fids.empty());
    EXPECT_EQ(s()->fid_path_bytes, 0u);
}

// The first lstat (or read) after the gate is armed waits on a worker until the test opens the gate; then it fails
// with EIO if the gate says so.
std::atomic<bool> gate_armed{false}, gate_reached{false}, gate_open{false}, gate_fails{false};
int (*unguarded_lstat)(FsContext* ctx, V9fsPath* path, struct stat* stbuf);
ssize_t (*unguarded_preadv)(FsContext* ctx, V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset);

/// Whether the call passed the gate and is to fail.
bool pass_gate() {
    if (!gate_armed.exchange(false)) {
        return false;
    }
    gate_reached = true;
    while (!gate_open) {
        usleep(1000);
    }
    return gate_fails;
}

int gated_lstat(FsContext* ctx, V9fsPath* path, struct stat* stbuf) {
    if (pass_gate()) {
        errno = EIO;
        return -1;
    }
    return unguarded_lstat(ctx, path, stbuf);
}

ssize_t gated_preadv(FsContext* ctx, V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset) {
    if (pass_gate()) {
        errno = EIO;
        return -1;
    }
    return unguarded_preadv(ctx, fs, iov, iovcnt, offset);
}

/// Puts the gate in the server's lstat and reads, closed; returns the operations to put back.
const FileOperations* gate_lstat(V9fsState* s) {
    const FileOperations* local = s->ops;
    static FileOperations gated;
    gated = *local;
    unguarded_lstat = gated.lstat;
    unguarded_preadv = gated.preadv;
    gated.lstat = gated_lstat;
    gated.preadv = gated_preadv;
    s->ops = &gated;
    gate_reached = false;
    gate_open = false;
    gate_fails = false;
    return local;
}

/// Serves the main loop until a request has reached the gate.
void wait_at_gate() {
    // The worker sets the flag with nothing to wake the loop: it is served without blocking.
    while (!gate_reached) {
        main_loop_wait(true);
        usleep(1000);
    }
}

// A walk copies its fid's path on the main thread, so only the main thread may replace a fid's path: a Tlcreate
// whose worker replaced it could free the text that a walk of the same fid was copying.
TEST_F(P9Local, ACreatedFilesFidTakesItsPathOnlyWhenTheRequestResumes) {
    open_session();
    ASSERT_EQ(walk(0, 1, ""), 0);
    const FileOperations* local = gate_lstat(s());
    const auto path_of = [this](uint32_t fid) { return std::string(s()->fids.at(fid)->path.data); };
    const std::string before = path_of(1);

    // The worker's calls for the request have ended once it hands the request back; the request resumes only when
    // the main loop runs, which it does not meanwhile.
    static std::atomic<int> ran{0};
    ran = 0;
    HookOverride hook(thread_pool_test_hooks.request_ran, [](ThreadPool*) { ran++; });
    gate_armed = true;
    V9fsString name = str("made");
    const int slot = submit(P9_TLCREATE, 50, "dsddd", 1u, &name, L_RDWR | L_CREATE, 0644u, 0u);
    wait_at_gate();
    const int before_open = ran;
    gate_open = true;
    while (ran == before_open) {
        usleep(1000);
    }
    EXPECT_EQ(path_of(1), before) << "a worker replaced the fid's path";
    EXPECT_EQ(wait(slot).id, P9_RLCREATE);
    EXPECT_NE(path_of(1), before);
    EXPECT_EQ(path_of(1).substr(path_of(1).size() - 4), "made");
    s()->ops = local;
    v9fs_string_free(&name);
}

// A fid is opened once. Two Tlopen of one fid at once both passed the check that it was not open, and each left its
// directory stream in the fid: one stream was lost, open for as long as the process ran.
TEST_F(P9Local, AFidThatARequestIsOpeningTakesNoOtherOpen) {
    open_session();
    ASSERT_EQ(walk(0, 1, ""), 0);
    ASSERT_EQ(walk(0, 2, ""), 0);
    const FileOperations* local = gate_lstat(s());

    gate_armed = true;
    const int first = submit(P9_TLOPEN, 50, "dd", 1u, L_RDONLY);
    wait_at_gate();
    EXPECT_EQ(lopen(1, L_RDONLY), EINVAL) << "a second open of the fid while the first waited";
    V9fsString name = str("made");
    EXPECT_EQ(call(P9_TLCREATE, "dsddd", 1u, &name, L_RDWR | L_CREATE, 0644u, 0u).error(), EINVAL);
    EXPECT_EQ(call(P9_TXATTRCREATE, "dsqd", 1u, &name, uint64_t(0), 0u).error(), EINVAL);
    // Another fid of the same directory opens as ever.
    EXPECT_EQ(lopen(2, L_RDONLY), 0);
    gate_open = true;
    EXPECT_EQ(wait(first).id, P9_RLOPEN);
    EXPECT_EQ(lopen(1, L_RDONLY), EINVAL);
    EXPECT_EQ(clunk(1), 0);
    EXPECT_EQ(clunk(2), 0);
    s()->ops = local;
    v9fs_string_free(&name);
}

// A reset of the server does not wait for the requests in flight, one of which may wait in a host call that never
// returns: with the main loop waiting for it, the process hung. The request ends without a reply once the call
// returns, and the fid it held goes with it; a flush of its tag in the next session does not wait for it.
TEST_F(P9Local, AResetDoesNotWaitForARequestThatAHostCallHolds) {
    open_session();
    ASSERT_EQ(walk(0, 1, ""), 0);
    const FileOperations* local = gate_lstat(s());
    gate_armed = true;
    const int slot = submit(P9_TGETATTR, 50, "dq", 1u, uint64_t(0x3fff));
    wait_at_gate();

    // Opens the gate long after a reset that does not wait has returned, so that one that waits fails and does
    // not hang.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread opener([&] {
        std::unique_lock guard(lock);
        if (!done.wait_for(guard, std::chrono::seconds(30), [&] { return finished; })) {
            gate_open = true;
        }
    });
    v9fs_reset(s());
    EXPECT_FALSE(gate_open) << "the reset waited for the request";
    // The tag is free in the next session: a flush of it is answered at once, not once the orphan ends.
    EXPECT_EQ(wait(submit(P9_TFLUSH, 51, "w", 50)).id, P9_RFLUSH);
    EXPECT_FALSE(gate_open) << "the flush waited for the request of the session before the reset";
    {
        std::lock_guard guard(lock);
        finished = true;
    }
    done.notify_one();
    opener.join();

    EXPECT_TRUE(s()->fids.empty());
    gate_open = true;
    run_until([&] { return s()->active_list.empty(); });
    EXPECT_FALSE(pushed(slot)) << "a request of the session before the reset was answered";
    EXPECT_TRUE(released(slot));
    s()->ops = local;

    // The server serves the next session.
    version();
    attach(0);
    EXPECT_EQ(walk(0, 1, ""), 0);
    EXPECT_EQ(clunk(1), 0);
}

// A request that a reset orphaned ends in the session after it, or later: it neither adds a fid to that session's
// table nor takes one out. A walk that a host call held across the reset added its new fid to the next session's
// table, and an attach whose lstat failed late removed the next session's fid of the same number.
TEST_F(P9Local, ARequestThatAResetOrphanedLeavesTheNextSessionsFidsAlone) {
    open_session();
    ASSERT_EQ(walk(0, 1, ""), 0);
    const FileOperations* local = gate_lstat(s());
    gate_armed = true;
    const int walking = submit(P9_TWALK, 50, "ddw", 1u, 5u, uint16_t(0));
    wait_at_gate();
    v9fs_reset(s());
    version();
    attach(0);
    gate_open = true;
    run_until([&] { return released(walking); });
    EXPECT_FALSE(s()->fids.count(5)) << "the walk of the session before the reset added its fid";
    EXPECT_EQ(walk(0, 5, ""), 0);

    // The gate again, closed, and this time the lstat fails.
    gate_reached = false;
    gate_open = false;
    gate_fails = true;
    gate_armed = true;
    V9fsString uname = str("root"), aname = str("");
    const int attaching = submit(P9_TATTACH, 51, "ddssd", 8u, P9_NOFID, &uname, &aname, 0u);
    wait_at_gate();
    v9fs_reset(s());
    version();
    attach(0);
    ASSERT_EQ(walk(0, 8, ""), 0);
    gate_open = true;
    run_until([&] { return released(attaching); });
    EXPECT_TRUE(s()->fids.count(8)) << "the failed attach of the session before the reset removed its fid";
    EXPECT_EQ(clunk(8), 0);
    EXPECT_EQ(s()->root_fid, 0u);
    s()->ops = local;
    v9fs_string_free(&uname);
    v9fs_string_free(&aname);
}

// The migration blocker of a mount is the session's: a reset takes it back, and the root fid of the session before,
// which an orphaned request held until after the next session's attach, took back that session's.
TEST_F(P9Local, TheRootFidOfASessionBeforeAResetKeepsNoneOfTheNextSessionsBlocker) {
    const BlockerLog log;
    const std::set<Error*>& blockers = log.blockers();
    open_session();
    const FileOperations* local = gate_lstat(s());
    gate_armed = true;
    const int walking = submit(P9_TWALK, 50, "ddw", 0u, 5u, uint16_t(0));
    wait_at_gate();
    v9fs_reset(s());
    EXPECT_TRUE(blockers.empty()) << "nothing is mounted after the reset";
    version();
    attach(0);
    EXPECT_EQ(blockers.size(), 1u);
    gate_open = true;
    run_until([&] { return released(walking); });
    EXPECT_EQ(blockers.size(), 1u) << "the root fid of the session before took back the mount's blocker";
    EXPECT_NE(s()->migration_blocker, nullptr);
    s()->ops = local;
    EXPECT_EQ(clunk(0), 0);
    EXPECT_TRUE(blockers.empty());
}

// After a reset the server writes nothing into the buffers that the driver gave before it, which may be the
// guest's again: a read that a reset orphaned in its host call put the file's data into them when the call returned.
TEST_F(P9Local, AReadThatAResetOrphanedWritesNothingIntoItsBuffers) {
    const std::string data(6000, 'r');
    std::ofstream(host("file")) << data;
    open_session();
    ASSERT_EQ(walk(0, 1, "file"), 0);
    ASSERT_EQ(lopen(1, L_RDONLY), 0);
    EXPECT_EQ(read(1, 0, 6000), data);

    const FileOperations* local = gate_lstat(s());
    gate_armed = true;
    const int reading = submit(P9_TREAD, 50, "dqd", 1u, uint64_t(0), 6000u);
    wait_at_gate();
    v9fs_reset(s());
    gate_open = true;
    run_until([&] { return released(reading); });
    const std::vector<uint8_t>& buffers = reply_buffers(reading);
    EXPECT_EQ(std::count(buffers.begin(), buffers.end(), 'r'), 0) << "the orphaned read wrote into its buffers";
    s()->ops = local;

    version();
    attach(0);
    ASSERT_EQ(walk(0, 1, "file"), 0);
    ASSERT_EQ(lopen(1, L_RDONLY), 0);
    EXPECT_EQ(read(1, 1000, 6000), data.substr(1000));
    EXPECT_EQ(clunk(1), 0);
}

}  // namespace
}  // namespace zova
