// ZOVAFile: the buffered, batched byte stream of saved state, with its sticky error and its counters.

#include "base/vmstate/stream.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/async/mutex.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"

namespace zova {
namespace {

// Emitted by zova_fclose after the ZOVAFile has been deleted, so it carries no arguments from the
// stream.
ZOVA_TRACE_EVENT(zova_file_fclose, "");

// Upper bound on the entries of one write batch. add_to_iovec flushes as soon as the 64th entry is
// in, so a healthy stream is never left with a full batch.
constexpr size_t MAX_IOV_SIZE = 64;

}  // namespace

// One direction of a channel. A writer collects iov entries, pointing either into buf or at memory
// of the caller, and zova_fflush sends them together. A reader refills buf through
// zova_fill_buffer and hands bytes out from it. The first failure sticks: later puts do nothing
// and later refills give nothing, so callers may check the error once after a run of operations.
struct ZOVAFile {
    explicit ZOVAFile(Ref<StreamChannel> channel, bool writable) : ioc(std::move(channel)), is_writable(writable) {}
    ~ZOVAFile() {
        if (last_error_obj) {
            error_destroy(last_error_obj);
        }
    }

    Ref<StreamChannel> ioc;
    bool is_writable;
    // Zero means no limit. rate_limit_used grows when bytes are queued, whereas total_transferred
    // grows only when a batch has been written or bytes have been read.
    int64_t rate_limit_max = 0;
    int64_t rate_limit_used = 0;
    int64_t total_transferred = 0;
    // For a writer, the end of the bytes placed in buf since the last flush; for a reader, the
    // next unread byte. buf_size matters only to a reader, which keeps buf_index <= buf_size.
    size_t buf_index = 0;
    size_t buf_size = 0;
    std::array<uint8_t, IO_BUF_SIZE> buf{};
    // Runs parallel to iov: bit i says whether the memory behind entry i may be dropped once the
    // batch is flushed.
    std::bitset<MAX_IOV_SIZE> may_free;
    std::array<iovec, MAX_IOV_SIZE> iov{};
    size_t iovcnt = 0;
    // Zero while the stream is healthy. It goes from zero to an errno once, by
    // compare-and-exchange, and can be read without the lock.
    std::atomic<int> last_error = 0;
    /// Set with `last_error`, under `error_lock`, so that whoever finds the stream failed can read why.
    Error* last_error_obj = nullptr;
    ZovaMutex error_lock;
    std::atomic<bool> shutdown = false;
    /// A return path leaves the channel to the stream it came from, which may still be using it.
    bool closes_channel = true;
};

namespace {

// False for a reader too, which lets zova_fclose and zova_file_transferred flush without asking
// for the direction.
bool can_flush(const ZOVAFile* f) { return f->is_writable && !f->shutdown.load(); }

/// Gives back to the host the memory of the queued entries that may be freed, merging entries that touch.
void release_may_free(ZOVAFile* f) {
    // The run collected so far; length 0 means there is none. Entries of 0x1000 bytes at 0x1000
    // and at 0x2000 become a single madvise of 0x2000 bytes at 0x1000.
    uint8_t* start = nullptr;
    size_t length = 0;
    const auto release = [&] {
        if (length != 0 && zova_madvise(start, length, MADV_DONTNEED) < 0) {
            error_report_msg("migrate: madvise DONTNEED failed %p %zd: %s", static_cast<void*>(start), length,
                             strerror(errno));
        }
        length = 0;
    };
    for (size_t i = 0; i < f->iovcnt; ++i) {
        if (!f->may_free[i]) {
            continue;
        }
        auto* base = static_cast<uint8_t*>(f->iov[i].iov_base);
        if (length != 0 && start + length == base) {
            length += f->iov[i].iov_len;
            continue;
        }
        release();
        start = base;
        length = f->iov[i].iov_len;
    }
    // The last run has no following entry to push it out, so it is released here.
    release();
    f->may_free.reset();
}

/// Returns 1 when the batch was flushed, or could not take the entry.
int add_to_iovec(ZOVAFile* f, const uint8_t* base, size_t size, bool may_free) {
    if (f->iovcnt > 0) {
        iovec& last = f->iov[f->iovcnt - 1];
        // Consecutive small puts grow one entry: the four bytes of a zova_file_put_be32 on an
        // empty batch make one entry of length 4. The may_free flags must match, or the stream's
        // own buf could be dropped along with a page, or a page kept that should go.
        if (static_cast<uint8_t*>(last.iov_base) + last.iov_len == base && f->may_free[f->iovcnt - 1] == may_free) {
            last.iov_len += size;
            return 0;
        }
    }
    if (f->iovcnt >= MAX_IOV_SIZE) {
        // Only a flush that could not run, on a stream that was shut down, leaves the batch full.
        assert(!can_flush(f));
        return 1;
    }
    f->may_free[f->iovcnt] = may_free;
    f->iov[f->iovcnt++] = {const_cast<uint8_t*>(base), size};
    if (f->iovcnt >= MAX_IOV_SIZE) {
        // The entry just added goes out with this flush, which also resets buf_index. The return
        // of 1 tells add_buf_to_iovec not to advance it.
        zova_fflush(f);
        return 1;
    }
    return 0;
}

// Queues size bytes that the caller has already placed at buf_index.
void add_buf_to_iovec(ZOVAFile* f, size_t size) {
    if (add_to_iovec(f, f->buf.data() + f->buf_index, size, false) == 0) {
        // Advance only if no flush took place: after one, buf_index is 0 and adding size would
        // leave a gap in front of the next bytes.
        f->buf_index += size;
        if (f->buf_index == IO_BUF_SIZE) {
            zova_fflush(f);
        }
    }
}

/// Records `error` with the words of `err`, which it takes over, unless a failure came first. Returns whether it
/// did; `err` is then either recorded or freed.
bool zova_file_record_error(ZOVAFile* f, int error, Error* err) {
    LockGuard guard(f->error_lock);
    int none = 0;
    if (!f->last_error.compare_exchange_strong(none, error)) {
        // The earlier failure stands, and err is still in the caller's hands: the end-of-file and
        // shutdown paths destroy it, while zova_file_set_error_obj reports it.
        return false;
    }
    f->last_error_obj = err;
    return true;
}

/// Records the end of the stream, which comes only where more bytes were wanted, unless a failure came first.
void zova_file_set_end_error(ZOVAFile* f) {
    Error* err = nullptr;
    error_set_msg(&err, "Unexpected end-of-file before all data were read");
    if (!zova_file_record_error(f, -EIO, err)) {
        error_destroy(err);
    }
}

/// Returns the count read; 0 at the end, once shut down or after a failure; or -EIO. Whenever it gives nothing,
/// the stream's error is set.
ssize_t zova_fill_buffer(ZOVAFile* f) {
    assert(!f->is_writable);
    // Unread bytes move to the front so that the read can use all the space behind them. With
    // buf_index 100 and buf_size 130, 30 bytes move to offset 0 and the read continues at offset
    // 30. This invalidates indexes and spans into buf taken before the call.
    const size_t pending = f->buf_size - f->buf_index;
    if (pending > 0) {
        memmove(f->buf.data(), f->buf.data() + f->buf_index, pending);
    }
    f->buf_index = 0;
    f->buf_size = pending;
    // A stream that failed reads no further: the channel may be gone, or wait for ever, and its first failure is
    // the one that tells why.
    if (f->shutdown.load() || zova_file_last_error(f) != 0) {
        zova_file_set_error(f, -EIO);
        return 0;
    }

    Error* err = nullptr;
    const ssize_t length = f->ioc->read(std::span(f->buf).subspan(pending), &err);
    if (length > 0) {
        f->buf_size += length;
        f->total_transferred += length;
        return length;
    }
    // A read of 0 without an error object is the plain end of the channel; with one, the channel's
    // own message is recorded instead.
    if (length == 0 && !err) {
        zova_file_set_end_error(f);
        return 0;
    }
    zova_file_set_error_obj(f, -EIO, err);
    return length == 0 ? 0 : -EIO;
}

}  // namespace

// The default for channels that cannot be shut down; zova_file_shutdown passes this value through
// unchanged.
int StreamChannel::shutdown() { return -ENOSYS; }

ZOVAFile* zova_file_new_output(Ref<StreamChannel> channel) { return new ZOVAFile(std::move(channel), true); }

ZOVAFile* zova_file_new_input(Ref<StreamChannel> channel) { return new ZOVAFile(std::move(channel), false); }

// Shares the channel but runs the other way: a writer gets a reader and the reverse. Buffer, error
// and counters are separate, so a failure on one stream is not recorded on the other.
ZOVAFile* zova_file_get_return_path(ZOVAFile* f) {
    auto* rp = new ZOVAFile(f->ioc, !f->is_writable);
    rp->closes_channel = false;
    return rp;
}

int zova_fclose(ZOVAFile* f) {
    // Flushing first lets a failure of the last write show up in the result. The stream's own
    // error takes precedence over that of closing the channel, and f is gone afterwards in either
    // case.
    zova_fflush(f);
    int result = zova_file_last_error(f);
    const int closed = f->closes_channel ? f->ioc->close() : 0;
    if (result == 0) {
        result = closed;
    }
    delete f;
    trace_zova_file_fclose();
    return result;
}

int zova_file_shutdown(ZOVAFile* f, const char* format, ...) {
    // The failure comes before the mark, so that a reader or writer on another thread that finds the stream shut
    // down also finds it failed, and why, and a blocked one sees it before the channel goes away.
    Error* reason = nullptr;
    va_list args;
    va_start(args, format);
    error_setv(&reason, ErrorClass::GenericError, format, args);
    va_end(args);
    if (!zova_file_record_error(f, -EIO, reason)) {
        error_destroy(reason);
    }
    f->shutdown = true;
    const int result = f->ioc->shutdown();
    // Kept apart from other failures, which all become -EIO, so that a caller can tell a channel
    // without shutdown support.
    if (result == -ENOSYS) {
        return result;
    }
    return result < 0 ? -EIO : 0;
}

void zova_file_set_blocking(ZOVAFile* f, bool blocking) { f->ioc->set_blocking(blocking); }

StreamChannel* zova_file_get_ioc(ZOVAFile* f) { return f->ioc.get(); }

bool zova_file_is_writable(const ZOVAFile* f) { return f->is_writable; }

// Returns true for a bad mode. Only "rb" and "wb" are accepted; a null mode is rejected.
bool zova_file_mode_is_not_valid(const char* mode) {
    if (mode && (strcmp(mode, "rb") == 0 || strcmp(mode, "wb") == 0)) {
        return false;
    }
    fprintf(stderr, "zova_fopen: Argument validity check failed\n");
    return true;
}

int zova_file_last_error(const ZOVAFile* f) { return f->last_error.load(); }

// Records a failure without a message, so last_error_obj can be null on a failed stream. Zero is
// ignored, as it would mean healthy.
void zova_file_set_error(ZOVAFile* f, int error) {
    int none = 0;
    if (error != 0) {
        f->last_error.compare_exchange_strong(none, error);
    }
}

void zova_file_set_error_obj(ZOVAFile* f, int error, Error* err) {
    // An error object that is not recorded, because error is 0 or another failure came first, is
    // reported rather than lost. Either way the caller gives it up.
    if ((error == 0 || !zova_file_record_error(f, error, err)) && err) {
        error_report_and_free(err);
    }
}

int zova_file_get_error_obj(ZOVAFile* f, Error** errp) {
    // The lock keeps the code and its message together: zova_file_record_error sets both while
    // holding it.
    LockGuard guard(f->error_lock);
    const int error = zova_file_last_error(f);
    if (errp) {
        *errp = f->last_error_obj ? error_duplicate(f->last_error_obj) : nullptr;
    }
    return error;
}

std::string zova_file_error_text(ZOVAFile* f) {
    LocalError reason;
    const int error = zova_file_get_error_obj(f, reason.out());
    // The recorded message comes first, then the text of the errno for failures set without one,
    // and an empty string for a healthy stream.
    return reason ? reason.message() : error != 0 ? strerror(-error) : "";
}

void zova_file_error_with_reason(ZOVAFile* f, ErrorSite site, const char* format, ...) {
    const std::string why = zova_file_error_text(f);
    va_list args;
    va_start(args, format);
    error_setv(site, ErrorClass::GenericError, format, args, why.empty() ? nullptr : why.c_str());
    va_end(args);
}

// Either stream may be null. If both failed, the first one's error is returned; if neither did,
// the result is 0 and errp is left untouched.
int zova_file_get_error_obj_any(ZOVAFile* first, ZOVAFile* second, Error** errp) {
    for (ZOVAFile* f : {first, second}) {
        if (f && zova_file_last_error(f) != 0) {
            return zova_file_get_error_obj(f, errp);
        }
    }
    return 0;
}

void zova_fflush(ZOVAFile* f) {
    if (!can_flush(f)) {
        return;
    }
    if (f->iovcnt > 0) {
        Error* err = nullptr;
        if (f->ioc->write_all(std::span(f->iov.data(), f->iovcnt), &err)) {
            for (size_t i = 0; i < f->iovcnt; ++i) {
                f->total_transferred += f->iov[i].iov_len;
            }
        } else {
            zova_file_set_error_obj(f, -EIO, err);
        }
    }
    // Must follow the write, which reads straight from these pages, and precede the reset of
    // iovcnt, which bounds the walk over the batch.
    release_may_free(f);
    f->buf_index = 0;
    f->iovcnt = 0;
}

void zova_file_put_byte(ZOVAFile* f, uint8_t value) {
    assert(f->is_writable);
    if (zova_file_last_error(f) != 0) {
        return;
    }
    f->buf[f->buf_index] = value;
    f->rate_limit_used += 1;
    add_buf_to_iovec(f, 1);
}

// The wider puts split high half first down to single bytes, which gives big-endian order on any
// host: 0x1234 goes out as 0x12, 0x34.
void zova_file_put_be16(ZOVAFile* f, uint16_t value) {
    zova_file_put_byte(f, value >> 8);
    zova_file_put_byte(f, value);
}

void zova_file_put_be32(ZOVAFile* f, uint32_t value) {
    zova_file_put_be16(f, value >> 16);
    zova_file_put_be16(f, value);
}

void zova_file_put_be64(ZOVAFile* f, uint64_t value) {
    zova_file_put_be32(f, value >> 32);
    zova_file_put_be32(f, value);
}

void zova_file_put_buffer(ZOVAFile* f, std::span<const uint8_t> bytes) {
    assert(f->is_writable);
    // The error check also ends the loop on a stream that was shut down. There flushes no longer
    // run and buf_index stops moving, but zova_file_shutdown records the failure before it sets
    // the flag.
    while (!bytes.empty() && zova_file_last_error(f) == 0) {
        const size_t piece = std::min(bytes.size(), IO_BUF_SIZE - f->buf_index);
        memcpy(f->buf.data() + f->buf_index, bytes.data(), piece);
        f->rate_limit_used += piece;
        add_buf_to_iovec(f, piece);
        bytes = bytes.subspan(piece);
    }
}

// Queues the memory without copying it, so the bytes must stay valid and unchanged until the batch
// is flushed. With may_free set, the flush then gives the memory back to the host, and its
// contents must not be needed any more.
void zova_file_put_buffer_async(ZOVAFile* f, std::span<const uint8_t> bytes, bool may_free) {
    assert(f->is_writable);
    if (zova_file_last_error(f) != 0 || bytes.empty()) {
        return;
    }
    f->rate_limit_used += bytes.size();
    add_to_iovec(f, bytes.data(), bytes.size(), may_free);
}

void zova_put_counted_string(ZOVAFile* f, std::string_view text) {
    // The length travels in a single byte, so 255 characters is the most that fits. "ram" is sent
    // as 0x03 0x72 0x61 0x6d, and an empty string as a lone 0x00.
    assert(text.size() < 256);
    zova_file_put_byte(f, text.size());
    zova_file_put_buffer(f, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

ssize_t zova_file_put_compression_data(ZOVAFile* f, z_stream_s* deflater, std::span<const uint8_t> page) {
    // Checked before the subtraction below, which is unsigned: with 2 bytes left, 2 - 4 would wrap
    // to a huge space.
    if (IO_BUF_SIZE - f->buf_index < 4) {
        return -1;
    }
    const size_t space = IO_BUF_SIZE - f->buf_index - 4;
    if (space < compressBound(page.size())) {
        return -1;
    }
    if (deflateReset(deflater) != Z_OK) {
        return -1;
    }
    deflater->next_in = const_cast<Bytef*>(page.data());
    deflater->avail_in = page.size();
    deflater->next_out = f->buf.data() + f->buf_index + 4;
    deflater->avail_out = space;
    // The whole page has to finish in this one call. Up to here output went only beyond buf_index
    // and nothing was queued, so a return of -1 leaves the stream's contents as they were.
    if (deflate(deflater, Z_FINISH) != Z_STREAM_END) {
        return -1;
    }
    const size_t length = space - deflater->avail_out;
    zova_file_put_be32(f, length);
    add_buf_to_iovec(f, length);
    return length + 4;
}

// Moves the bytes held in the buffer of src to dst and empties src without writing to its channel.
// Entries queued by zova_file_put_buffer_async lie outside that buffer and are not carried over,
// so src must not hold such entries.
size_t zova_file_put_file(ZOVAFile* dst, ZOVAFile* src) {
    const size_t length = src->buf_index;
    if (length != 0) {
        zova_file_put_buffer(dst, std::span(src->buf).first(length));
        src->buf_index = 0;
    }
    src->iovcnt = 0;
    src->may_free.reset();
    return length;
}

std::span<const uint8_t> zova_peek_buffer(ZOVAFile* f, size_t size, size_t offset) {
    assert(!f->is_writable);
    // A refill moves unread bytes to offset 0, so a request within these limits fits in buf, and a
    // refill made for it has room to read into.
    assert(offset < IO_BUF_SIZE && size <= IO_BUF_SIZE - offset);
    size_t index = f->buf_index + offset;
    while (f->buf_size < index + size) {
        if (zova_fill_buffer(f) <= 0) {
            break;
        }
        index = f->buf_index + offset;
    }
    if (f->buf_size <= index) {
        return {};
    }
    return std::span(f->buf).subspan(index, std::min(size, f->buf_size - index));
}

// Looks at a byte without consuming it, with at most one refill. A result of 0 may be a real byte
// or the lack of one; zova_file_last_error tells them apart when the refill failed.
uint8_t zova_peek_byte(ZOVAFile* f, size_t offset) {
    assert(!f->is_writable);
    assert(offset < IO_BUF_SIZE);
    size_t index = f->buf_index + offset;
    if (index >= f->buf_size) {
        zova_fill_buffer(f);
        // The refill may have moved the unread bytes and reset buf_index, so the old index no
        // longer points at the same byte.
        index = f->buf_index + offset;
        if (index >= f->buf_size) {
            return 0;
        }
    }
    return f->buf[index];
}

void zova_file_skip(ZOVAFile* f, size_t size) {
    // Skips only what is already buffered; a larger size changes nothing. This is why readers peek
    // first, and why zova_file_get_byte does not move past the end.
    if (f->buf_index + size <= f->buf_size) {
        f->buf_index += size;
    }
}

uint8_t zova_file_get_byte(ZOVAFile* f) {
    const uint8_t value = zova_peek_byte(f, 0);
    zova_file_skip(f, 1);
    return value;
}

uint16_t zova_file_get_be16(ZOVAFile* f) {
    // The high part is read in a statement of its own because C++ does not fix the order in which
    // the operands of | are evaluated. Bytes 0x12, 0x34 give 0x1234. The wider reads do the same.
    const uint16_t high = zova_file_get_byte(f);
    return high << 8 | zova_file_get_byte(f);
}

uint32_t zova_file_get_be32(ZOVAFile* f) {
    const uint32_t high = zova_file_get_be16(f);
    return high << 16 | zova_file_get_be16(f);
}

uint64_t zova_file_get_be64(ZOVAFile* f) {
    const uint64_t high = zova_file_get_be32(f);
    return high << 32 | zova_file_get_be32(f);
}

size_t zova_file_get_buffer(ZOVAFile* f, std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        // Requests are capped at the size of buf, as zova_peek_buffer asserts; larger buffers are
        // filled in several rounds. A count below buffer.size() means that a refill gave nothing,
        // and the stream's error is then set.
        const auto piece = zova_peek_buffer(f, std::min(buffer.size() - done, IO_BUF_SIZE), 0);
        if (piece.empty()) {
            break;
        }
        memcpy(buffer.data() + done, piece.data(), piece.size());
        zova_file_skip(f, piece.size());
        done += piece.size();
    }
    return done;
}

// Avoids a copy when the bytes can be had from buf in one piece. The result then points into the
// stream and holds only until a later read refills it; otherwise it points into fallback. Callers
// must use the returned span, not fallback, and check its size, which is shorter after a failure.
std::span<const uint8_t> zova_file_get_buffer_in_place(ZOVAFile* f, std::span<uint8_t> fallback) {
    const size_t size = fallback.size();
    if (size < IO_BUF_SIZE) {
        const auto peeked = zova_peek_buffer(f, size, 0);
        if (peeked.size() == size) {
            zova_file_skip(f, size);
            return peeked;
        }
    }
    return fallback.first(zova_file_get_buffer(f, fallback));
}

void zova_file_discard(ZOVAFile* f, size_t size) {
    while (size > 0) {
        const auto piece = zova_peek_buffer(f, std::min(size, IO_BUF_SIZE), 0);
        // Stops quietly when the data runs out; the failed refill has set the stream's error.
        if (piece.empty()) {
            return;
        }
        zova_file_skip(f, piece.size());
        size -= piece.size();
    }
}

std::string zova_get_counted_string(ZOVAFile* f) {
    const size_t length = zova_file_get_byte(f);
    std::string text(length, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(text.data());
    // A truncated string comes back empty, just like one of length 0; only the stream's error
    // distinguishes them.
    if (zova_file_get_buffer(f, {bytes, length}) != length) {
        return {};
    }
    return text;
}

int64_t zova_file_transferred(ZOVAFile* f) {
    // Flushing makes the total include queued bytes, at the price of a write.
    // zova_file_transferred_fast adds up the queue instead and sends nothing.
    zova_fflush(f);
    return f->total_transferred;
}

int64_t zova_file_transferred_fast(const ZOVAFile* f) {
    int64_t total = f->total_transferred;
    for (size_t i = 0; i < f->iovcnt; ++i) {
        total += f->iov[i].iov_len;
    }
    return total;
}

// Adds to the total without touching the rate limit; zova_file_acct_rate_limit does the opposite.
void zova_file_credit_transfer(ZOVAFile* f, size_t size) { f->total_transferred += size; }

bool zova_file_rate_limit(const ZOVAFile* f) {
    if (f->shutdown.load() || zova_file_last_error(f) != 0) {
        // A failed stream reports its limit as exceeded, so a loop that sends until this turns
        // true ends instead of feeding a dead stream.
        return true;
    }
    // Reaching the limit exactly is still allowed: with a maximum of 1000, 1000 bytes used gives
    // false and 1001 gives true.
    return f->rate_limit_max > 0 && f->rate_limit_used > f->rate_limit_max;
}

int64_t zova_file_get_rate_limit(const ZOVAFile* f) { return f->rate_limit_max; }

void zova_file_set_rate_limit(ZOVAFile* f, int64_t bytes) { f->rate_limit_max = bytes; }

void zova_file_reset_rate_limit(ZOVAFile* f) { f->rate_limit_used = 0; }

void zova_file_acct_rate_limit(ZOVAFile* f, int64_t bytes) { f->rate_limit_used += bytes; }

void zova_file_ram_load_hook(ZOVAFile* f, uint64_t flags, void*) {
    // This flag fails the load with -EINVAL; other flags are ignored.
    if (flags == RAM_CONTROL_HOOK) {
        zova_file_set_error(f, -EINVAL);
    }
}

}  // namespace zova
