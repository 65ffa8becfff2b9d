// Read-only protocol drivers for files on HTTP, HTTPS, FTP and FTPS servers, through libcurl. The size is
// probed once at open; each read is served from a transfer buffer that holds or awaits its bytes, or starts
// a ranged transfer of them with some readahead. Up to 8 transfers share one multi handle, whose sockets and
// timer the node's context drives.

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/async/aio_context.h"
#include "base/async/clock.h"
#include "base/async/co_lock.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/async/timer.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_library.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/crypto/cipher.h"
#include "host/crypto/secret.h"

namespace zova {
namespace {

// The functions of libcurl that these drivers call. The library, and the TLS and authentication libraries that it
// brings, are opened when the first of these nodes opens, so that other runs do not map them; once bound it stays.
struct CurlLibrary : HostLibrary {
    // Each pointer takes its type from the declaration in the libcurl header and stays null until
    // curl_global_ready binds it by name. A function newly called by this driver needs both a
    // member here and a line in that binding list.
    decltype(&::curl_easy_cleanup) curl_easy_cleanup = nullptr;
    decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
    decltype(&::curl_easy_init) curl_easy_init = nullptr;
    decltype(&::curl_easy_perform) curl_easy_perform = nullptr;
    decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
    decltype(&::curl_global_init) curl_global_init = nullptr;
    decltype(&::curl_multi_add_handle) curl_multi_add_handle = nullptr;
    decltype(&::curl_multi_cleanup) curl_multi_cleanup = nullptr;
    decltype(&::curl_multi_info_read) curl_multi_info_read = nullptr;
    decltype(&::curl_multi_init) curl_multi_init = nullptr;
    decltype(&::curl_multi_remove_handle) curl_multi_remove_handle = nullptr;
    decltype(&::curl_multi_setopt) curl_multi_setopt = nullptr;
    decltype(&::curl_multi_socket_action) curl_multi_socket_action = nullptr;
};

// Null until curl_global_ready has bound and initialised everything. The other functions use it
// unchecked, which holds because curl_open makes that call before it touches any handle.
const CurlLibrary* libcurl;

ZOVA_TRACE_EVENT(curl_timer_cb, "timer callback timeout_ms %ld");
ZOVA_TRACE_EVENT(curl_sock_cb, "sock action %d on fd %d");
ZOVA_TRACE_EVENT(curl_read_cb, "just reading %zu bytes");
ZOVA_TRACE_EVENT(curl_open, "opening %s");
ZOVA_TRACE_EVENT(curl_open_size, "size = %lu");
ZOVA_TRACE_EVENT(curl_setup_preadv, "reading %lu at %lu (%s)");
ZOVA_TRACE_EVENT(curl_close, "close");

constexpr int CURL_NUM_STATES = 8;
// Limits the reads attached to a single transfer. A read that finds all these slots taken is not
// refused: it looks at the other buffers and, failing those, starts a transfer of its own.
constexpr int CURL_NUM_ACB = 8;
constexpr int CURL_TIMEOUT_MAX = 10000;
constexpr uint64_t READ_AHEAD_DEFAULT = 256 * 1024;
// In seconds, as CURLOPT_TIMEOUT counts them, and for the whole transfer rather than just its
// connection phase.
constexpr int CURL_TIMEOUT_DEFAULT = 5;
constexpr char PROTOCOLS[] = "http,https,ftp,ftps";

struct CurlDriverState;

// One read in progress. It lives in the frame of curl_co_preadv, and transfers merely point to it,
// so nobody may touch it once its coroutine has been resumed with a final result.
struct CurlWaiter {
    ZovaCoroutine* co = nullptr;
    ZovaIovec* ziov = nullptr;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    // -EINPROGRESS marks an unfinished read; any other value ends the wait loop in curl_co_preadv.
    int ret = -EINPROGRESS;
    // start and end are positions in the transfer's buffer, not in the file. end stops at the
    // file's last byte, so end - start can be less than bytes, and the difference is filled with
    // zeros.
    size_t start = 0;
    size_t end = 0;
};

// A slot for one ranged request, with its buffer and easy handle. The slot outlives the request:
// once in_use is false, the buffer can still serve later reads, and the handle is reused with its
// options already set.
struct CurlTransfer {
    CurlDriverState* s = nullptr;
    CurlWaiter* acb[CURL_NUM_ACB] = {};
    CURL* curl = nullptr;
    AlignedBuffer orig_buf;
    // The buffer maps file offsets from buf_start up to buf_start + buf_len, of which the first
    // buf_off bytes have arrived. buf_off never exceeds buf_len, because curl_read_cb cuts what it
    // copies.
    uint64_t buf_start = 0;
    size_t buf_off = 0;
    size_t buf_len = 0;
    char range[128] = {};
    char errmsg[CURL_ERROR_SIZE] = {};
    bool in_use = false;
};

// The argument of the fd handlers. The map in CurlDriverState owns it through a pointer, so its
// address stays the same while other sockets come and go.
struct CurlSocket {
    int fd = -1;
    CurlDriverState* s = nullptr;
};

// State of one node. A read goes from curl_setup_preadv to a slot in states; libcurl then asks
// through curl_sock_cb and curl_timer_cb for events, and their handlers drive the multi handle and
// complete the waiting reads. The easy handles point back into states, so this object must stay
// where it is while any of them exists.
struct CurlDriverState : DriverState {
    CURLM* multi = nullptr;
    Timer timer;
    bool timer_set = false;
    // File size in bytes, set by the probe in curl_open. Requests are clamped to it, so no range
    // reaches past the end.
    uint64_t len = 0;
    CurlTransfer states[CURL_NUM_STATES];
    std::map<int, std::unique_ptr<CurlSocket>> sockets;
    std::string url;
    size_t readahead_size = 0;
    bool sslverify = true;
    uint64_t timeout = 0;
    std::optional<std::string> cookie;
    bool accept_range = false;
    AioContext* aio_context = nullptr;
    // Guards the slots, the sockets and the use of the multi handle. The libcurl callbacks do not
    // lock it themselves, since they can run inside calls made with it held.
    ZovaMutex mutex;
    // Reads that found every slot busy wait here; curl_clean_state wakes one each time it frees a
    // slot.
    ZovaCoQueue free_state_waitq;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> proxyusername;
    std::optional<std::string> proxypassword;

    // The passwords came from secrets: nothing of them goes back to the allocator.
    ~CurlDriverState() {
        for (std::optional<std::string>* secret : {&password, &proxypassword}) {
            if (*secret) {
                zcrypto_memzero((*secret)->data(), (*secret)->size());
            }
        }
    }
};

CurlDriverState* state_of(BlockNode* bs) { return driver_state<CurlDriverState>(bs); }

constexpr ZovaOptDesc curl_runtime_opt_descs[] = {
    {"url", ZOVA_OPT_STR, "URL to open"},
    {"readahead", ZOVA_OPT_SIZE, "Readahead size"},
    {"sslverify", ZOVA_OPT_BOOL, "Verify SSL certificate"},
    {"timeout", ZOVA_OPT_NUMBER, "Curl timeout"},
    {"cookie", ZOVA_OPT_STR, "Pass the cookie or list of cookies with each request"},
    {"cookie-secret", ZOVA_OPT_STR, "ID of secret used as cookie passed with each request"},
    {"username", ZOVA_OPT_STR, "Username for HTTP auth"},
    {"password-secret", ZOVA_OPT_STR, "ID of secret used as password for HTTP auth"},
    {"proxy-username", ZOVA_OPT_STR, "Username for HTTP proxy auth"},
    {"proxy-password-secret", ZOVA_OPT_STR, "ID of secret used as password for HTTP proxy auth"},
};
constinit ZovaOptsGroup curl_runtime_opts{.name = "curl", .desc = curl_runtime_opt_descs};

// Leaves out readahead and timeout, which affect how the bytes are fetched but not which file is
// read or with what credentials. The null pointer ends the list.
constexpr const char* curl_strong_runtime_opts[] = {
    "url",      "sslverify",       "cookie",         "cookie-secret",
    "username", "password-secret", "proxy-username", "proxy-password-secret",
    nullptr};

/// Whether the header line says the server serves byte ranges.
size_t curl_header_cb(void* ptr, size_t size, size_t nmemb, void* opaque) {
    auto* s = static_cast<CurlDriverState*>(opaque);
    const size_t realsize = size * nmemb;
    const char* header = static_cast<const char*>(ptr);
    const char* end = header + realsize;
    constexpr char accept_ranges[] = "accept-ranges:";
    constexpr char bytes[] = "bytes";
    // The header line comes with a length and no terminating zero, so each step is checked against
    // end. Header names are compared without regard to case.
    if (realsize >= strlen(accept_ranges) && strncasecmp(header, accept_ranges, strlen(accept_ranges)) == 0) {
        const char* p = header + strlen(accept_ranges);
        while (p < end && (*p == ' ' || *p == '\t')) {
            p++;
        }
        if (end - p >= static_cast<ptrdiff_t>(strlen(bytes)) && strncmp(p, bytes, strlen(bytes)) == 0) {
            p += strlen(bytes);
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
                p++;
            }
            // Only white space may follow the word: "Accept-Ranges: bytes" with its line end sets
            // the flag, while "none" or "bytes, other" leaves it as it was.
            if (p == end || !*p) {
                s->accept_range = true;
            }
        }
    }
    // Reporting fewer bytes than were passed would make libcurl abort the transfer.
    return realsize;
}

// Receives body data from libcurl, in pieces of any size, and appends it to the slot's buffer.
// Bytes beyond buf_len are dropped, as is everything when the slot has no buffer.
size_t curl_read_cb(void* ptr, size_t size, size_t nmemb, void* opaque) {
    auto* state = static_cast<CurlTransfer*>(opaque);
    const size_t realsize = size * nmemb;
    trace_curl_read_cb(realsize);
    if (!state || !state->orig_buf || state->buf_off >= state->buf_len) {
        return realsize;
    }
    const size_t piece = std::min(realsize, state->buf_len - state->buf_off);
    memcpy(state->orig_buf.get() + state->buf_off, ptr, piece);
    state->buf_off += piece;
    // All of it counts as consumed, or the transfer would fail.
    return realsize;
}

// Gives a slot back. The caller must hold the mutex and must already have emptied the waiter
// slots. The buffer and the easy handle are kept: curl_find_buf can still read the one, and
// curl_init_state reuses the other.
void curl_clean_state(CurlTransfer* state) {
    CurlDriverState* s = state->s;
    for (CurlWaiter* waiter : state->acb) {
        assert(!waiter);
    }
    // During the probe in curl_open there is no multi handle yet, so there is nothing to remove
    // the easy handle from.
    if (s->multi && state->curl) {
        libcurl->curl_multi_remove_handle(s->multi, state->curl);
    }
    state->in_use = false;
    zova_co_queue_wake_next(&s->free_state_waitq, &s->mutex);
}

/// Serves the read from a buffer that holds or awaits its bytes. Under the mutex.
bool curl_find_buf(CurlDriverState* s, uint64_t start, uint64_t len, CurlWaiter* acb) {
    const uint64_t end = start + len;
    // The caller has made sure that start lies before s->len; otherwise the subtraction on the
    // next line would wrap around.
    const uint64_t clamped_end = std::min(end, s->len);
    const uint64_t clamped_len = clamped_end - start;
    for (CurlTransfer& state : s->states) {
        // A transfer that has not delivered its first byte is passed over as well, even if its
        // range covers the read.
        if (!state.orig_buf || !state.buf_off || state.buf_start > start) {
            continue;
        }
        const uint64_t buf_end = state.buf_start + state.buf_off;
        const uint64_t buf_fend = state.buf_start + state.buf_len;
        // Everything wanted has arrived. With buf_start 0 and buf_off 65536, a read of 4096 bytes
        // at 8192 ends at 12288 and is copied at once, whether or not the transfer is still
        // running.
        if (clamped_end <= buf_end) {
            const size_t buf_offset = start - state.buf_start;
            zova_iovec_copy_from_buf(acb->ziov, 0, state.orig_buf.get() + buf_offset, clamped_len);
            if (clamped_len < len) {
                zova_iovec_fill(acb->ziov, clamped_len, 0, len - clamped_len);
            }
            acb->ret = 0;
            return true;
        }
        // The bytes are still on their way. With buf_start 0, buf_off 65536 and buf_len 266240, a
        // read of 4096 bytes at 131072 gets start 131072 and end 135168 and waits. An idle slot
        // does not qualify, as nothing more will arrive in it.
        if (state.in_use && clamped_end <= buf_fend) {
            acb->start = start - state.buf_start;
            acb->end = acb->start + clamped_len;
            for (CurlWaiter*& slot : state.acb) {
                if (!slot) {
                    slot = acb;
                    // True here means queued, not done: ret is still -EINPROGRESS, and
                    // curl_multi_check_completion finishes the read.
                    return true;
                }
            }
        }
    }
    return false;
}

// Claims the first idle slot, or returns null if there is none. The caller holds the mutex, or two
// reads could claim the same slot. A claimed slot goes back through curl_clean_state.
CurlTransfer* curl_find_state(CurlDriverState* s) {
    for (CurlTransfer& state : s->states) {
        if (!state.in_use) {
            state.in_use = true;
            return &state;
        }
    }
    return nullptr;
}

// Creates the slot's easy handle on first use and sets the options that stay the same for each
// request; the range is set per read. If any option is refused, the handle is freed, so that no
// later read picks up a half-configured one.
int curl_init_state(CurlDriverState* s, CurlTransfer* state) {
    if (!state->curl) {
        state->curl = libcurl->curl_easy_init();
        if (!state->curl) {
            return -EIO;
        }
        CURL* c = state->curl;
        // CURLOPT_PRIVATE and CURLOPT_WRITEDATA both carry the slot, which is how the callbacks
        // find their way back to it. CURLOPT_FAILONERROR turns HTTP statuses of 400 and above into
        // failed transfers, so that an error page is not taken for file data. CURLOPT_NOSIGNAL
        // keeps libcurl from using signals, which do not suit a process with several threads.
        const bool ok =
            libcurl->curl_easy_setopt(c, CURLOPT_URL, s->url.c_str()) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, long{s->sslverify}) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, s->sslverify ? 2L : 0L) == CURLE_OK &&
            (!s->cookie || libcurl->curl_easy_setopt(c, CURLOPT_COOKIE, s->cookie->c_str()) == CURLE_OK) &&
            libcurl->curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(s->timeout)) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_read_cb) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_WRITEDATA, state) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_PRIVATE, state) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_AUTOREFERER, 1L) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_ERRORBUFFER, state->errmsg) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
            (!s->username || libcurl->curl_easy_setopt(c, CURLOPT_USERNAME, s->username->c_str()) == CURLE_OK) &&
            (!s->password || libcurl->curl_easy_setopt(c, CURLOPT_PASSWORD, s->password->c_str()) == CURLE_OK) &&
            (!s->proxyusername ||
             libcurl->curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, s->proxyusername->c_str()) == CURLE_OK) &&
            (!s->proxypassword ||
             libcurl->curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s->proxypassword->c_str()) == CURLE_OK) &&
            // Redirects must not reach file: or any other protocol.
            libcurl->curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, PROTOCOLS) == CURLE_OK &&
            libcurl->curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, PROTOCOLS) == CURLE_OK;
        if (!ok) {
            libcurl->curl_easy_cleanup(c);
            state->curl = nullptr;
            return -EIO;
        }
    }
    state->s = s;
    return 0;
}

/// Whether the body of a finished ranged transfer starts at the asked offset: an HTTP server that answers
/// a range with the whole file (200) does not.
bool curl_body_is_at_offset(CurlDriverState* s, CurlTransfer* state) {
    // The prefix matches https as well. For FTP there is no such status to compare, so its result
    // is accepted as it is.
    if (strncasecmp(s->url.c_str(), "http", 4) != 0) {
        return true;
    }
    long code = 0;
    libcurl->curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &code);
    // Status 206 means that the server honoured the range. A full answer is still usable when the
    // request began at offset 0, because curl_read_cb drops whatever exceeds the buffer.
    return code == 206 || state->buf_start == 0;
}

// Shared by all nodes, whose mutexes are separate, hence atomic. Reports are printed while the
// value before the decrement is positive: the hundredth sees 1 and adds the notice that further
// ones are suppressed.
std::atomic<int> curl_error_reports{100};

/// Completes every finished transfer. Under the mutex.
void curl_multi_check_completion(CurlDriverState* s) {
    for (;;) {
        int msgs_in_queue = 0;
        // The message belongs to libcurl and becomes invalid when its easy handle is removed, so
        // nothing reads it after curl_clean_state at the end of the loop.
        CURLMsg* msg = libcurl->curl_multi_info_read(s->multi, &msgs_in_queue);
        if (!msg) {
            return;
        }
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CurlTransfer* state = nullptr;
        // libcurl hands the private pointer back as a char*, whatever type was stored, which
        // explains the cast.
        libcurl->curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&state));
        int ret = 0;
        if (msg->data.result != CURLE_OK) {
            ret = -EIO;
            const int left = curl_error_reports.fetch_sub(1);
            if (left > 0) {
                error_report_msg("curl: %s", state->errmsg);
                if (left == 1) {
                    error_report_msg("curl: further errors suppressed");
                }
            }
        } else if (!curl_body_is_at_offset(s, state)) {
            ret = -EIO;
        }
        // One transfer can carry several reads. A transfer error fails them all, but a short body
        // fails only those whose end lies beyond the received bytes: with buf_off 5000, a read
        // ending at 4096 succeeds and one ending at 8192 gets -EIO.
        for (CurlWaiter*& slot : state->acb) {
            CurlWaiter* acb = slot;
            if (!acb) {
                continue;
            }
            int result = ret;
            if (result == 0) {
                // A body that ended early never delivered these bytes.
                if (acb->end > state->buf_off) {
                    result = -EIO;
                } else {
                    const size_t size = acb->end - acb->start;
                    zova_iovec_copy_from_buf(acb->ziov, 0, state->orig_buf.get() + acb->start, size);
                    // Only a read that crosses the end of the file has a size below its byte
                    // count; the rest of its buffer becomes zeros.
                    if (size < acb->bytes) {
                        zova_iovec_fill(acb->ziov, size, 0, acb->bytes - size);
                    }
                }
            }
            // The result has to be stored and the slot emptied before the coroutine resumes,
            // because the waiter lives in that coroutine's frame and can be gone right afterwards.
            acb->ret = result;
            slot = nullptr;
            // The resumed coroutine may issue its next read straight away, which takes this mutex
            // in curl_setup_preadv. The slot stays marked in_use meanwhile, so nobody claims it.
            s->mutex.unlock();
            aio_co_resume(acb->co);
            s->mutex.lock();
        }
        curl_clean_state(state);
    }
}

// Runs when a socket becomes readable or writable. The event mask of 0 tells libcurl to find out
// for itself what the descriptor is ready for, so one handler serves both directions. Transfers
// finished by this step are completed before the mutex is released.
void curl_multi_do(CurlSocket* socket) {
    CurlDriverState* s = socket->s;
    LockGuard guard(s->mutex);
    if (!s->multi) {
        return;
    }
    int running = 0;
    while (libcurl->curl_multi_socket_action(s->multi, socket->fd, 0, &running) == CURLM_CALL_MULTI_PERFORM) {
    }
    curl_multi_check_completion(s);
}

// Runs when the timer that libcurl asked for expires. CURL_SOCKET_TIMEOUT stands in for a
// descriptor and makes libcurl handle its timeouts and start newly added transfers.
void curl_multi_timeout_do(CurlDriverState* s) {
    if (!s->multi) {
        return;
    }
    LockGuard guard(s->mutex);
    int running = 0;
    libcurl->curl_multi_socket_action(s->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    curl_multi_check_completion(s);
}

// libcurl calls this to change its single timer: -1 cancels it, and any other value replaces the
// deadline. The delay is relative and in milliseconds, so it is scaled and added to the current
// time. The work itself is left to curl_multi_timeout_do, as libcurl must not be re-entered from
// this callback.
int curl_timer_cb(CURLM*, long timeout_ms, void* opaque) {
    auto* s = static_cast<CurlDriverState*>(opaque);
    trace_curl_timer_cb(timeout_ms);
    if (timeout_ms == -1) {
        timer_cancel(&s->timer);
    } else {
        timer_arm_ns(&s->timer, zova_clock_now_ns(ZovaClockType::Realtime) + int64_t{timeout_ms} * SCALE_MS);
    }
    return 0;
}

// libcurl calls this to say which events it wants on a socket. It finds the node through the slot
// stored in the easy handle, which is why no data pointer is registered for it on the multi
// handle.
int curl_sock_cb(CURL* curl, curl_socket_t fd, int action, void*, void*) {
    CurlTransfer* state = nullptr;
    libcurl->curl_easy_getinfo(curl, CURLINFO_PRIVATE, reinterpret_cast<char**>(&state));
    CurlDriverState* s = state->s;
    // The lookup inserts an empty entry for a descriptor not seen before, which is then filled in.
    // Later calls for the same descriptor reuse the record.
    auto& entry = s->sockets[fd];
    if (!entry) {
        entry = std::make_unique<CurlSocket>();
        entry->fd = fd;
        entry->s = s;
    }
    CurlSocket* socket = entry.get();
    trace_curl_sock_cb(action, static_cast<int>(fd));
    switch (action) {
    case CURL_POLL_IN: aio_context_set_fd_handler(s->aio_context, fd, {.read = {curl_multi_do, socket}}); break;
    case CURL_POLL_OUT: aio_context_set_fd_handler(s->aio_context, fd, {.write = {curl_multi_do, socket}}); break;
    case CURL_POLL_INOUT:
        aio_context_set_fd_handler(s->aio_context, fd,
                                   {.read = {curl_multi_do, socket}, .write = {curl_multi_do, socket}});
        break;
    case CURL_POLL_REMOVE:
        // The handler goes first, because erasing the entry destroys the CurlSocket that the
        // handler has as its argument.
        aio_context_set_fd_handler(s->aio_context, fd, {});
        s->sockets.erase(fd);
        break;
    default: break;
    }
    return 0;
}

// Binds the node to an event loop: at the end of curl_open, and again when the node is given
// another context. The state must be detached, as the assertion on multi demands. Easy handles are
// not created here but by the first read that needs them.
void curl_attach_aio_context(CurlDriverState* s, AioContext* ctx) {
    timer_setup(&s->timer, aio_context_timers(ctx), ZovaClockType::Realtime, SCALE_NS, 0, {curl_multi_timeout_do, s});
    s->timer_set = true;
    assert(!s->multi);
    s->multi = libcurl->curl_multi_init();
    s->aio_context = ctx;
    libcurl->curl_multi_setopt(s->multi, CURLMOPT_SOCKETFUNCTION, curl_sock_cb);
    libcurl->curl_multi_setopt(s->multi, CURLMOPT_TIMERDATA, s);
    libcurl->curl_multi_setopt(s->multi, CURLMOPT_TIMERFUNCTION, curl_timer_cb);
}

// Undoes the attachment, both for a change of context and for closing. Transfers in flight do not
// survive it: their reads end with -EIO. A second call finds no sockets, handles or timer and
// changes nothing.
void curl_detach_aio_context(CurlDriverState* s) {
    {
        LockGuard guard(s->mutex);
        for (auto& [fd, socket] : s->sockets) {
            aio_context_set_fd_handler(s->aio_context, fd, {});
        }
        s->sockets.clear();
        for (CurlTransfer& state : s->states) {
            if (state.in_use) {
                // Abandoned: the reads waiting on it fail.
                for (CurlWaiter*& slot : state.acb) {
                    if (CurlWaiter* acb = std::exchange(slot, nullptr)) {
                        acb->ret = -EIO;
                        aio_co_resume(acb->co);
                    }
                }
                // The slot must leave the multi handle before its easy handle is freed below, and
                // the multi handle is freed only after all the easy ones.
                curl_clean_state(&state);
            }
            if (state.curl) {
                libcurl->curl_easy_cleanup(state.curl);
                state.curl = nullptr;
            }
            state.orig_buf.reset();
        }
        if (s->multi) {
            libcurl->curl_multi_cleanup(s->multi);
            s->multi = nullptr;
        }
    }
    // The timer goes last, since the libcurl calls above may still invoke curl_timer_cb, which
    // needs a timer that is set up.
    if (s->timer_set) {
        timer_cancel(&s->timer);
        timer_deinit(&s->timer);
        s->timer_set = false;
    }
}

// The filename is passed on whole as the url option; curl_open checks its scheme.
void curl_parse_filename(const char* filename, ZDict* options, Error**) { zdict_put_string(options, "url", filename); }

/// Opens, binds and initialises the library on first use. Nodes are opened on the main thread, one at a time.
bool curl_global_ready(Error** errp) {
    if (libcurl) {
        return true;
    }
    // The library is built in a local object and published only when complete. After a failure
    // libcurl is still null, so the next open tries again from the start.
    auto library = std::make_unique<CurlLibrary>();
    if (!library->open("libcurl.so.4", errp) ||
        !(ZOVA_HOST_BIND(*library, curl_easy_cleanup, errp) && ZOVA_HOST_BIND(*library, curl_easy_getinfo, errp) &&
          ZOVA_HOST_BIND(*library, curl_easy_init, errp) && ZOVA_HOST_BIND(*library, curl_easy_perform, errp) &&
          ZOVA_HOST_BIND(*library, curl_easy_setopt, errp) && ZOVA_HOST_BIND(*library, curl_global_init, errp) &&
          ZOVA_HOST_BIND(*library, curl_multi_add_handle, errp) && ZOVA_HOST_BIND(*library, curl_multi_cleanup, errp) &&
          ZOVA_HOST_BIND(*library, curl_multi_info_read, errp) && ZOVA_HOST_BIND(*library, curl_multi_init, errp) &&
          ZOVA_HOST_BIND(*library, curl_multi_remove_handle, errp) &&
          ZOVA_HOST_BIND(*library, curl_multi_setopt, errp) &&
          ZOVA_HOST_BIND(*library, curl_multi_socket_action, errp))) {
        return false;
    }
    const CURLcode code = library->curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        error_set_msg(errp, "libcurl initialization failed with %d", static_cast<int>(code));
        return false;
    }
    libcurl = library.release();
    return true;
}

// Returns the text of the secret whose ID the option holds. An empty result has two meanings, so
// failed tells them apart: it stays untouched when the option is absent and becomes true when the
// lookup fails, with the reason in errp.
std::optional<std::string> curl_secret(ZovaOpts* opts, const char* name, Error** errp, bool* failed) {
    if (const char* id = zova_opt_value(opts, name)) {
        std::optional<std::string> value = zcrypto_secret_lookup_as_utf8(id, errp);
        if (!value) {
            *failed = true;
        }
        return value;
    }
    return std::nullopt;
}

// Checks the options, then asks the server for the file's size with a blocking request, and
// attaches the event loop only once that has succeeded. Any failure after the read-only and
// library checks returns -EINVAL.
int curl_open(CurlDriverState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    int ret = bdrv_apply_auto_read_only(bs, "curl driver does not support writes", errp);
    if (ret < 0) {
        return ret;
    }
    if (!curl_global_ready(errp)) {
        return -EIO;
    }
    auto fail = [&] { return -EINVAL; };
    UniqueOpts opts(zova_opts_create(&curl_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return fail();
    }
    // The readahead has to be a whole number of 512-byte sectors; 0 passes the check and turns
    // readahead off.
    s->readahead_size = zova_opt_size_value(opts.get(), "readahead", READ_AHEAD_DEFAULT);
    if (s->readahead_size % BDRV_SECTOR_SIZE) {
        error_set_msg(errp, "HTTP_READAHEAD_SIZE %zd is not a multiple of 512", s->readahead_size);
        return fail();
    }
    s->timeout = zova_opt_number_value(opts.get(), "timeout", CURL_TIMEOUT_DEFAULT);
    // The field is unsigned, so a negative number that arrives wrapped around is huge and fails
    // the same test.
    if (s->timeout > CURL_TIMEOUT_MAX) {
        error_set_msg(errp, "timeout parameter is too large or negative");
        return fail();
    }
    s->sslverify = zova_opt_bool_value(opts.get(), "sslverify", true);
    const char* cookie = zova_opt_value(opts.get(), "cookie");
    const char* cookie_secret = zova_opt_value(opts.get(), "cookie-secret");
    if (cookie && cookie_secret) {
        error_set_msg(errp, "curl driver cannot handle both cookie and cookie secret");
        return fail();
    }
    bool failed = false;
    if (cookie_secret) {
        s->cookie = curl_secret(opts.get(), "cookie-secret", errp, &failed);
        if (failed) {
            return fail();
        }
    } else if (cookie) {
        s->cookie = cookie;
    }
    const char* url = zova_opt_value(opts.get(), "url");
    if (!url) {
        error_set_msg(errp, "curl block driver requires an 'url' option");
        return fail();
    }
    const char* protocol = bs->drv->protocol_name;
    const std::string prefix = std::string(protocol) + "://";
    if (strncmp(url, prefix.c_str(), prefix.size()) != 0) {
        error_set_msg(errp, "%s curl driver cannot handle the URL '%s' (does not start with '%s://')", protocol, url,
                      protocol);
        return fail();
    }
    if (const char* user = zova_opt_value(opts.get(), "username")) {
        s->username = user;
    }
    s->password = curl_secret(opts.get(), "password-secret", errp, &failed);
    if (failed) {
        return fail();
    }
    if (const char* user = zova_opt_value(opts.get(), "proxy-username")) {
        s->proxyusername = user;
    }
    s->proxypassword = curl_secret(opts.get(), "proxy-password-secret", errp, &failed);
    if (failed) {
        return fail();
    }

    trace_curl_open(url);
    s->aio_context = bdrv_get_aio_context(bs);
    s->url = url;

    // The probe borrows an ordinary slot, so it runs with the same credentials, TLS settings and
    // protocol limits as the reads that follow.
    CurlTransfer* state = nullptr;
    {
        LockGuard guard(s->mutex);
        state = curl_find_state(s);
    }
    // Reports the text in errmsg, which either libcurl wrote through CURLOPT_ERRORBUFFER or the
    // failing step below printed there itself.
    auto probe_failed = [&] {
        error_set_msg(errp, "CURL: Error opening file: %s", state->errmsg);
        if (state->curl) {
            libcurl->curl_easy_cleanup(state->curl);
            state->curl = nullptr;
        }
        return fail();
    };
    if (curl_init_state(s, state) < 0) {
        snprintf(state->errmsg, sizeof state->errmsg, "curl library initialization failed.");
        return probe_failed();
    }
    // The header callback only ever sets this flag, so it has to be cleared before the request.
    s->accept_range = false;
    // With CURLOPT_NOBODY the server is asked for headers alone (HEAD in HTTP), which is enough to
    // learn the length and the range support.
    if (libcurl->curl_easy_setopt(state->curl, CURLOPT_NOBODY, 1L) != CURLE_OK ||
        libcurl->curl_easy_setopt(state->curl, CURLOPT_HEADERFUNCTION, curl_header_cb) != CURLE_OK ||
        libcurl->curl_easy_setopt(state->curl, CURLOPT_HEADERDATA, s) != CURLE_OK) {
        snprintf(state->errmsg, sizeof state->errmsg, "curl library initialization failed.");
        return probe_failed();
    }
    if (libcurl->curl_easy_perform(state->curl) != CURLE_OK) {
        return probe_failed();
    }
    // libcurl reports -1 when the length is unknown. A length of 0 is accepted: the node opens,
    // and its reads return zeros.
    curl_off_t length = -1;
    if (libcurl->curl_easy_getinfo(state->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        snprintf(state->errmsg, sizeof state->errmsg, "Server didn't report file size.");
        return probe_failed();
    }
    s->len = static_cast<uint64_t>(length);
    // Reads depend on ranges, so an HTTP server has to announce them. FTP has no such header, and
    // the test is skipped for it.
    if ((strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0) && !s->accept_range) {
        snprintf(state->errmsg, sizeof state->errmsg, "Server does not support 'range' (byte ranges).");
        return probe_failed();
    }
    trace_curl_open_size(s->len);
    {
        LockGuard guard(s->mutex);
        curl_clean_state(state);
    }
    // The probe's handle is discarded because it still has CURLOPT_NOBODY set; a read reusing it
    // would receive no data. The first read in this slot creates a new one.
    libcurl->curl_easy_cleanup(state->curl);
    state->curl = nullptr;
    curl_attach_aio_context(state_of(bs), bdrv_get_aio_context(bs));
    return 0;
}

// Serves the read from a buffer, queues it on a running transfer or starts a new one. On return
// acb->ret is either final or still -EINPROGRESS, in which case curl_multi_check_completion or a
// detach sets it later.
void curl_setup_preadv(BlockNode* bs, CurlWaiter* acb) {
    CurlDriverState* s = state_of(bs);
    const uint64_t start = acb->offset;
    if (start >= s->len) {
        // The node counts whole sectors; what lies behind the file's last byte reads as zeros.
        zova_iovec_fill(acb->ziov, 0, 0, acb->bytes);
        acb->ret = 0;
        return;
    }
    LockGuard guard(s->mutex);
    if (curl_find_buf(s, start, acb->bytes, acb)) {
        return;
    }
    CurlTransfer* state = nullptr;
    for (;;) {
        state = curl_find_state(s);
        if (state) {
            break;
        }
        // The wait is given the mutex so that other reads and the completion handlers can go on
        // meanwhile. A slot freed by one read may be claimed by another first, so the search is
        // repeated after each wake-up.
        zova_co_queue_wait(&s->free_state_waitq, &s->mutex);
    }
    if (curl_init_state(s, state) < 0) {
        curl_clean_state(state);
        acb->ret = -EIO;
        return;
    }
    acb->start = 0;
    acb->end = std::min<uint64_t>(acb->bytes, s->len - start);
    state->buf_off = 0;
    state->orig_buf.reset();
    state->buf_start = start;
    // A read of 4096 bytes at 0 in a large file, with the default readahead, asks for 4096 +
    // 262144 = 266240 bytes. In a file of 1000 bytes, 512 bytes at 512 are cut to 488, and the
    // last 24 bytes of the caller's buffer become zeros on completion.
    state->buf_len = std::min<uint64_t>(acb->end + s->readahead_size, s->len - start);
    if (state->buf_len) {
        state->orig_buf.reset(static_cast<uint8_t*>(zova_try_memalign(alignof(std::max_align_t), state->buf_len)));
        if (!state->orig_buf) {
            curl_clean_state(state);
            acb->ret = -ENOMEM;
            return;
        }
    }
    state->acb[0] = acb;
    // Both ends of the range are inclusive, hence the - 1: start 512 and buf_len 488 give
    // "512-999".
    snprintf(state->range, sizeof state->range - 1, "%lu-%lu", start, start + state->buf_len - 1);
    trace_curl_setup_preadv(acb->bytes, start, state->range);
    if (libcurl->curl_easy_setopt(state->curl, CURLOPT_RANGE, state->range) != CURLE_OK ||
        libcurl->curl_multi_add_handle(s->multi, state->curl) != CURLM_OK) {
        // The waiter has to be taken out first, because curl_clean_state asserts that no slot
        // still holds one.
        state->acb[0] = nullptr;
        acb->ret = -EIO;
        curl_clean_state(state);
        return;
    }
    int running = 0;
    // Gets the new transfer going at once instead of at the next event. Its completion is picked
    // up later, by the socket and timer handlers.
    libcurl->curl_multi_socket_action(s->multi, CURL_SOCKET_TIMEOUT, 0, &running);
}

int curl_co_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    CurlWaiter acb{.co = zova_coroutine_self(),
                   .ziov = ziov,
                   .offset = static_cast<uint64_t>(offset),
                   .bytes = static_cast<uint64_t>(bytes)};
    curl_setup_preadv(bs, &acb);
    // A read that was served at once never yields. The loop makes the coroutine go back to waiting
    // if something wakes it before its result is set.
    while (acb.ret == -EINPROGRESS) {
        zova_coroutine_yield();
    }
    return acb.ret;
}

void curl_close(CurlDriverState* s) {
    trace_curl_close();
    curl_detach_aio_context(s);
}

int64_t curl_getlength(CurlDriverState* s) { return static_cast<int64_t>(s->len); }

// Sets the exact filename only when the URL describes the node completely; a URL longer than
// BDRV_FILENAME_MAX yields an empty name rather than a cut one.
void curl_refresh_filename(CurlDriverState* s) {
    BlockNode* bs = s->bs;
    // Without these the URL alone opens the same node.
    if (s->sslverify && !s->cookie && !s->username && !s->password && !s->proxyusername && !s->proxypassword) {
        bs->exact_filename = s->url.size() <= BDRV_FILENAME_MAX ? s->url : std::string();
    }
}

// Builds the table shared by the four drivers, which differ only in the protocol name. That name
// is also the URL scheme curl_open insists on. There is no write callback, in keeping with the
// read-only check at open.
constexpr BlockDriver curl_driver(const char* protocol) {
    return {
        .format_name = protocol,
        .state_new = driver_state_new<CurlDriverState>,
        .state_delete = driver_state_delete<CurlDriverState>,
        .protocol_name = protocol,
        .strong_runtime_opts = curl_strong_runtime_opts,
        .bdrv_parse_filename = curl_parse_filename,
        .bdrv_file_open = hook<curl_open>,
        .bdrv_close = hook<curl_close>,
        .bdrv_refresh_filename = hook<curl_refresh_filename>,
        .bdrv_detach_aio_context = hook<curl_detach_aio_context>,
        .bdrv_attach_aio_context = hook<curl_attach_aio_context>,
        .bdrv_co_preadv = curl_co_preadv,
        .bdrv_getlength = hook<curl_getlength>,
    };
}

}  // namespace

// Without these declarations the const tables below would have internal linkage and could not be
// referenced from other source files.
extern const BlockDriver bdrv_http;
extern const BlockDriver bdrv_https;
extern const BlockDriver bdrv_ftp;
extern const BlockDriver bdrv_ftps;
const BlockDriver bdrv_http = curl_driver("http");
const BlockDriver bdrv_https = curl_driver("https");
const BlockDriver bdrv_ftp = curl_driver("ftp");
const BlockDriver bdrv_ftps = curl_driver("ftps");

}  // namespace zova
