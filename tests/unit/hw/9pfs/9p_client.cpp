// The test client of the 9P server.

#include "tests/unit/hw/9pfs/9p_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error.h"

namespace zova {

// Runs the 9P server in-process: send() lays a request out in a slot of plain memory and submits
// it, and the server answers into the same slot. The transport callbacks get just a PDU, so they
// find their buffers through the_server and the PDU's index. test_push copies the finished reply
// into the slot's result, and wait() runs the main loop until that has happened. The typed helpers
// sit on call() and call_raw() and turn replies into errnos, counts or text. start() hands the
// server its transport, so it comes before requests.
struct P9Test::Server {
    V9fsState state;
    struct Slot {
        std::vector<uint8_t> request;
        std::vector<uint8_t> reply;
        iovec out[2];
        iovec in[2];
        P9Reply result;
    } slots[MAX_REQ];
};

namespace {

// Set by the fixture's constructor and cleared by its destructor, so one P9Test can live at a
// time.
P9Test::Server* the_server;
// Never reset, so that each start() in the process registers its export under a new id, even after
// a failed one.
int fsdev_count;

/// Removes a tree through descriptors, which no path length limits.
void remove_tree_at(int parent, const char* name) {
    // O_NOFOLLOW fails the open of a symbolic link, which then has the link itself unlinked below
    // and its target left alone.
    const int fd = openat(parent, name, O_DIRECTORY | O_RDONLY | O_NOFOLLOW);
    if (fd >= 0) {
        DIR* dir = fdopendir(fd);
        // The names are gathered before anything is removed, since removing entries during a
        // readdir() pass can disturb it.
        std::vector<std::string> entries;
        while (dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
                entries.push_back(e->d_name);
            }
        }
        for (const std::string& entry : entries) {
            remove_tree_at(fd, entry.c_str());
        }
        // Closes fd too, which fdopendir() took over, so it has to follow the recursion that uses
        // fd as parent.
        closedir(dir);
        unlinkat(parent, name, AT_REMOVEDIR);
    } else {
        unlinkat(parent, name, 0);
    }
}

P9Test::Server::Slot& slot_of(V9fsPDU* pdu) { return the_server->slots[pdu->idx]; }

ssize_t test_vmarshal(V9fsPDU* pdu, size_t offset, const char* fmt, va_list ap) {
    return v9fs_iov_vmarshal(slot_of(pdu).in, 2, offset, true, fmt, ap);
}

ssize_t test_vunmarshal(V9fsPDU* pdu, size_t offset, const char* fmt, va_list ap) {
    return v9fs_iov_vunmarshal(slot_of(pdu).out, 2, offset, true, fmt, ap);
}

// Ignores the size asked for and offers the whole reply buffer, so a buffer shortened by
// next_reply_size() reaches the server as it is.
void test_init_in(V9fsPDU* pdu, iovec** piov, unsigned* pniov, size_t) {
    *piov = slot_of(pdu).in;
    *pniov = 2;
}

void test_init_out(V9fsPDU* pdu, iovec** piov, unsigned* pniov, size_t) {
    *piov = slot_of(pdu).out;
    *pniov = 2;
}

// A flushed request is pushed with size 0: it counts as pushed, which ends wait(), but its id
// stays 0 and its body empty. The range check keeps the copy within the reply buffer and past the
// 7 header bytes.
void test_push(V9fsPDU* pdu) {
    auto& slot = slot_of(pdu);
    P9Reply& r = slot.result;
    r.pushed = true;
    r.size = pdu->size;
    if (pdu->size >= 7 && pdu->size <= slot.reply.size()) {
        r.id = slot.reply[4];
        // Low byte first: bytes 0x32, 0x01 give tag 0x0132.
        r.tag = uint16_t(slot.reply[5] | slot.reply[6] << 8);
        r.body.assign(slot.reply.begin() + 7, slot.reply.begin() + pdu->size);
    }
}

void test_release(V9fsPDU* pdu) { slot_of(pdu).result.released = true; }

constexpr V9fsTransport test_transport = {
    .pdu_vmarshal = test_vmarshal,
    .pdu_vunmarshal = test_vunmarshal,
    .init_in_iov_from_pdu = test_init_in,
    .init_out_iov_from_pdu = test_init_out,
    .push_and_notify = test_push,
    .release = test_release,
};

/// Two elements over `bytes`, the first of `first` bytes at most.
void split(std::vector<uint8_t>& bytes, iovec* iov, size_t first) {
    // Without this bound the second length would wrap below zero: a bare 7-byte header split at 10
    // gives elements of 7 and 0 bytes.
    first = std::min(first, bytes.size());
    iov[0] = {bytes.data(), first};
    iov[1] = {bytes.data() + first, bytes.size() - first};
}

}  // namespace

V9fsState* P9Test::s() { return &server_->state; }

// Returns the number of bytes consumed, which callers add to their offset to step through packed
// records. The const_cast is there because iovec has no const form; unpacking only reads the body.
ssize_t P9Reply::get(size_t offset, const char* fmt, ...) const {
    iovec iov{const_cast<uint8_t*>(body.data()), body.size()};
    va_list ap;
    va_start(ap, fmt);
    const ssize_t ret = v9fs_iov_vunmarshal(&iov, 1, offset, true, fmt, ap);
    va_end(ap);
    return ret;
}

int P9Reply::error() const {
    uint32_t err = 0;
    if (id == P9_RLERROR) {
        get(0, "d", &err);
    } else if (id == P9_RERROR) {
        V9fsString text;
        const ssize_t len = get(0, "s", &text);
        // The text's length prefix and bytes are what get() consumed, so len is the errno's
        // offset: a 5-byte text puts it at 7.
        v9fs_string_free(&text);
        get(size_t(len), "d", &err);
    }
    return int(err);
}

P9Test::P9Test() {
    char pattern[] = "/tmp/zova-9p-XXXXXX";
    dir_ = mkdtemp(pattern);
    server_ = new Server;
    the_server = server_;
}

P9Test::~P9Test() {
    if (s()->transport) {
        v9fs_reset(s());
        v9fs_device_unrealize_common(s());
    }
    remove_tree_at(AT_FDCWD, dir_.c_str());
    the_server = nullptr;
    // Requests may still hold coroutines that ended; the record outlives nothing of them.
    delete server_;
}

// Can be called again after a failure. Pass with_path as false when the options name their own
// path or need none.
std::string P9Test::start(const std::string& fsdev_options, bool with_path) {
    const std::string id = "fs" + std::to_string(fsdev_count++);
    std::string text = fsdev_options + ",id=" + id;
    if (with_path) {
        text += ",path=" + dir_;
    }
    LocalError err;
    const UniqueOpts opts(zova_opts_parse_text(zova_find_opts_group("fsdev", &error_abort), text, true, err.out()));
    if (!opts || zova_fsdev_add(opts.get(), err.out()) < 0) {
        return err.message();
    }
    s()->fsconf.fsdev_id = id;
    // A tag that the test set beforehand is kept, so that its length can be tested.
    if (s()->fsconf.tag.empty()) {
        s()->fsconf.tag = "tag";
    }
    if (v9fs_device_realize_common(s(), &test_transport, err.out())) {
        return err.message();
    }
    return "";
}

// Packs into 1 MiB of scratch space and trims it to the bytes written; a packing failure fails the
// test and yields an empty body.
std::vector<uint8_t> P9Test::pack(const char* fmt, va_list ap) {
    std::vector<uint8_t> body(1 << 20);
    iovec iov{body.data(), body.size()};
    const ssize_t len = v9fs_iov_vmarshal(&iov, 1, 0, true, fmt, ap);
    EXPECT_GE(len, 0);
    body.resize(size_t(std::max<ssize_t>(len, 0)));
    return body;
}

P9Reply P9Test::send(uint8_t type, uint16_t tag, const std::vector<uint8_t>& body, bool wait_for_it, int* slot_out) {
    V9fsPDU* pdu = pdu_alloc(s());
    EXPECT_NE(pdu, nullptr);
    if (!pdu) {
        return {};
    }
    auto& slot = server_->slots[pdu->idx];
    // Slots are reused: a stale pushed flag would make wait() return the previous request's reply.
    slot.result = P9Reply{};
    // Room for the header of size (4 bytes), type (1) and tag (2), filled in once the body's
    // length is known. A 4-byte body makes a size of 11.
    slot.request.assign(7, 0);
    slot.request.insert(slot.request.end(), body.begin(), body.end());
    const uint32_t size = uint32_t(slot.request.size());
    memcpy(slot.request.data(), &size, 4);
    slot.request[4] = type;
    memcpy(slot.request.data() + 5, &tag, 2);
    // Ten bytes are the header and three of the body, so a leading 4-byte fid straddles the two
    // elements.
    split(slot.request, slot.out, 10);
    // Without an override the buffer follows the session's msize within bounds: 4096 gives 8192
    // bytes, 65536 stays as it is.
    slot.reply.assign(reply_size_ ? reply_size_ : size_t(std::clamp(s()->msize, 8192, 1 << 20)), 0);
    // The override holds for one request.
    reply_size_ = 0;
    split(slot.reply, slot.in, 9);
    P9MsgHeader hdr;
    memcpy(&hdr, slot.request.data(), sizeof(hdr));
    // Taken before the submit, during which the request may already finish and give its PDU back.
    const int index = int(pdu->idx);
    pdu_submit(pdu, &hdr);
    if (slot_out) {
        *slot_out = index;
    }
    return wait_for_it ? wait(index) : P9Reply{};
}

// Ends on a push alone. For a request that a reset orphaned, wait on released() instead.
P9Reply P9Test::wait(int slot) {
    auto& result = server_->slots[slot].result;
    run_until([&] { return result.pushed; });
    return result;
}

// Variadic arguments are not converted to the format: "q" needs a 64-bit value, and "s" a pointer
// to a V9fsString.
P9Reply P9Test::call(uint8_t type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::vector<uint8_t> body = pack(fmt, ap);
    va_end(ap);
    return send(type, next_tag_++, body, true, nullptr);
}

// The caller picks the tag, so that a later flush can name it. Returns -1 if no PDU was free.
int P9Test::submit(uint8_t type, uint16_t tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::vector<uint8_t> body = pack(fmt, ap);
    va_end(ap);
    int slot = -1;
    send(type, tag, body, false, &slot);
    return slot;
}

int P9Test::submit_raw(uint8_t type, uint16_t tag, const std::vector<uint8_t>& body) {
    int slot = -1;
    send(type, tag, body, false, &slot);
    return slot;
}

bool P9Test::pushed(int slot) const { return server_->slots[slot].result.pushed; }

bool P9Test::released(int slot) const { return server_->slots[slot].result.released; }

const std::vector<uint8_t>& P9Test::reply_buffers(int slot) const { return server_->slots[slot].reply; }

// The fid is at 0, the offset at 4, the count at 12 and the data from 16: five bytes of data make
// a body of 21.
std::vector<uint8_t> P9Test::write_body(uint32_t fid, uint64_t offset, const std::string& data) {
    std::vector<uint8_t> body(16);
    memcpy(body.data(), &fid, 4);
    memcpy(body.data() + 4, &offset, 8);
    const uint32_t count = uint32_t(data.size());
    memcpy(body.data() + 12, &count, 4);
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

P9Reply P9Test::call_raw(uint8_t type, const std::vector<uint8_t>& body) {
    return send(type, next_tag_++, body, true, nullptr);
}

namespace {

// The caller frees the result with v9fs_string_free().
V9fsString str(const char* text) {
    V9fsString s;
    v9fs_string_sprintf(&s, "%s", text);
    return s;
}

}  // namespace

void P9Test::version(const char* dialect, uint32_t msize) {
    V9fsString v = str(dialect);
    const P9Reply r = call(P9_TVERSION, "ds", msize, &v);
    v9fs_string_free(&v);
    ASSERT_EQ(r.id, P9_RVERSION);
}

V9fsQID P9Test::attach(uint32_t fid) {
    V9fsString uname = str("root"), aname = str("");
    const P9Reply r = call(P9_TATTACH, "ddssd", fid, P9_NOFID, &uname, &aname, 0u);
    v9fs_string_free(&uname);
    v9fs_string_free(&aname);
    V9fsQID qid;
    EXPECT_EQ(r.id, P9_RATTACH) << r.error();
    r.get(0, "Q", &qid);
    return qid;
}

// A walk that stops partway still returns 0: only fewer qids than names show it, and newfid is
// then not made. On an error, qids is left as it was.
int P9Test::walk(uint32_t fid, uint32_t newfid, const std::string& names, std::vector<V9fsQID>* qids) {
    std::vector<std::string> parts;
    size_t at = 0;
    // "a/b" gives "a", then "b" from position 2. An empty string gives no names, which clones the
    // fid; a trailing slash gives an empty last name.
    while (!names.empty() && at <= names.size()) {
        const size_t slash = names.find('/', at);
        parts.push_back(names.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) {
            break;
        }
        at = slash + 1;
    }
    std::vector<uint8_t> body(10);
    memcpy(body.data(), &fid, 4);
    memcpy(body.data() + 4, &newfid, 4);
    const uint16_t n = uint16_t(parts.size());
    memcpy(body.data() + 8, &n, 2);
    for (const std::string& p : parts) {
        const uint16_t len = uint16_t(p.size());
        body.push_back(uint8_t(len));
        body.push_back(uint8_t(len >> 8));
        body.insert(body.end(), p.begin(), p.end());
    }
    const P9Reply r = call_raw(P9_TWALK, body);
    if (r.id != P9_RWALK) {
        return r.error();
    }
    uint16_t nwqid = 0;
    r.get(0, "w", &nwqid);
    if (qids) {
        qids->resize(nwqid);
        for (uint16_t i = 0; i < nwqid; i++) {
            // The qids follow the 2-byte count, 13 bytes each, so the second starts at 15.
            r.get(2 + 13 * size_t(i), "Q", &(*qids)[i]);
        }
    }
    return 0;
}

int P9Test::lopen(uint32_t fid, uint32_t flags) { return call(P9_TLOPEN, "dd", fid, flags).error(); }

int P9Test::lcreate(uint32_t fid, const char* name, uint32_t flags, uint32_t mode) {
    V9fsString n = str(name);
    const P9Reply r = call(P9_TLCREATE, "dsddd", fid, &n, flags, mode, 0u);
    v9fs_string_free(&n);
    return r.error();
}

int P9Test::clunk(uint32_t fid) { return call(P9_TCLUNK, "d", fid).error(); }

int64_t P9Test::write(uint32_t fid, uint64_t offset, const std::string& data) {
    const P9Reply r = call_raw(P9_TWRITE, write_body(fid, offset, data));
    if (r.id != P9_RWRITE) {
        return -r.error();
    }
    uint32_t written = 0;
    r.get(0, "d", &written);
    return written;
}

std::string P9Test::read(uint32_t fid, uint64_t offset, uint32_t count) {
    const P9Reply r = call(P9_TREAD, "dqd", fid, offset, count);
    if (r.id != P9_RREAD) {
        return "errno " + std::to_string(r.error());
    }
    uint32_t n = 0;
    r.get(0, "d", &n);
    // Skips the 4-byte count: for n = 7 the data is bytes 4 to 10 of the body.
    return std::string(r.body.begin() + 4, r.body.begin() + 4 + n);
}

}  // namespace zova
