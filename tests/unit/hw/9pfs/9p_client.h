// A 9P client for tests: a server over a temporary host directory (or a synthetic tree) behind a transport
// whose buffers are plain memory, cut into two elements each so that fields cross element boundaries.

#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "hw/9pfs/9p.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {

struct P9Reply {
    uint8_t id = 0;
    uint16_t tag = 0;
    std::vector<uint8_t> body;  ///< After the header.
    bool pushed = false;
    bool released = false;  ///< Let go of unanswered, as a reset orphaned it.
    uint32_t size = 0;      ///< As the server pushed it; 0 for a flushed request.

    /// Unpacks from the body.
    ssize_t get(size_t offset, const char* fmt, ...) const;
    /// The errno of an Rlerror or Rerror, else 0.
    int error() const;
};

class P9Test : public MainLoopTest {
protected:
    P9Test();
    ~P9Test() override;

    /// Makes the export and realizes the server: "" or the error's message.
    std::string start(const std::string& fsdev_options, bool with_path = true);
    /// The test's host directory.
    std::string host(const std::string& name = "") const { return dir_ + (name.empty() ? "" : "/" + name); }

    /// Sends a request and waits for its reply.
    P9Reply call(uint8_t type, const char* fmt, ...);
    /// Sends a request and returns its slot at once; wait() for its reply.
    int submit(uint8_t type, uint16_t tag, const char* fmt, ...);
    int submit_raw(uint8_t type, uint16_t tag, const std::vector<uint8_t>& body);
    P9Reply wait(int slot);
    /// Whether the request in that slot has had its reply pushed.
    bool pushed(int slot) const;
    /// Whether the request in that slot was let go of unanswered.
    bool released(int slot) const;
    /// The reply buffers of the request in that slot, as the server left them.
    const std::vector<uint8_t>& reply_buffers(int slot) const;
    /// The body of a Twrite.
    static std::vector<uint8_t> write_body(uint32_t fid, uint64_t offset, const std::string& data);
    /// The next request's reply buffers hold this many bytes.
    void next_reply_size(size_t size) { reply_size_ = size; }
    /// Sends these request bytes after the header as they stand.
    P9Reply call_raw(uint8_t type, const std::vector<uint8_t>& body);

    // Short forms.
    void version(const char* dialect = "9P2000.L", uint32_t msize = 65536);
    V9fsQID attach(uint32_t fid = 0);
    /// 0 or the errno of a walk of `names` ("a/b" walks a, then b) from `fid` to `newfid`.
    int walk(uint32_t fid, uint32_t newfid, const std::string& names, std::vector<V9fsQID>* qids = nullptr);
    int lopen(uint32_t fid, uint32_t flags);
    int lcreate(uint32_t fid, const char* name, uint32_t flags, uint32_t mode = 0644);
    int clunk(uint32_t fid);
    /// The count written, or the negated errno.
    int64_t write(uint32_t fid, uint64_t offset, const std::string& data);
    /// The data, or the errno as text "errno N".
    std::string read(uint32_t fid, uint64_t offset, uint32_t count);

    V9fsState* s();

public:
    struct Server;

private:
    Server* server_ = nullptr;
    std::string dir_;
    size_t reply_size_ = 0;
    uint16_t next_tag_ = 1;
    P9Reply send(uint8_t type, uint16_t tag, const std::vector<uint8_t>& body, bool wait_for_it, int* slot);
    std::vector<uint8_t> pack(const char* fmt, va_list ap);
};

}  // namespace zova
