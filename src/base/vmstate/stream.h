// ZOVAFile: the buffered byte stream that saved state travels in, in one direction.
//
// The first failure sticks: later writes are dropped and later reads give zeros without going to the channel, so a
// caller does a run of them and asks for the error once. A stream that ends where more was wanted has failed too.
// One thread or coroutine drives a stream; any may shut it down or read its error.

#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/util/error.h"
#include "base/util/ref.h"

struct z_stream_s;

namespace zova {

struct Error;
struct ZOVAFile;

/// What carries a stream's bytes: an I/O channel, a snapshot area or memory.
class StreamChannel : public RefCounted<StreamChannel> {
public:
    virtual ~StreamChannel() = default;

    /// Writes everything, or fails.
    virtual bool write_all(std::span<const iovec> buffers, Error** errp) = 0;
    /// Waits for data, by yielding if in a coroutine. Returns the count, 0 at the end, or -1 with an error.
    virtual ssize_t read(std::span<uint8_t> buffer, Error** errp) = 0;
    /// Returns 0 or a negative number.
    virtual int close() { return 0; }
    /// Makes blocked reads and writes fail. Returns 0, -EIO, or -ENOSYS where the channel cannot.
    virtual int shutdown();
    virtual void set_blocking(bool) {}
};

inline constexpr size_t IO_BUF_SIZE = 32768;

// Each stream is closed exactly once, with zova_fclose.

ZOVAFile* zova_file_new_output(Ref<StreamChannel> channel);
ZOVAFile* zova_file_new_input(Ref<StreamChannel> channel);
/// A stream in the other direction on the same channel. Closing it leaves the channel open.
ZOVAFile* zova_file_get_return_path(ZOVAFile* f);
/// Flushes, closes and frees. Returns the stream's error, or else the result of closing the channel.
int zova_fclose(ZOVAFile* f);
/// Fails the stream with the reason that the format gives, unless it failed already, and wakes a thread that is
/// blocked on it.
[[gnu::format(printf, 2, 3)]] int zova_file_shutdown(ZOVAFile* f, const char* format, ...);

void zova_file_set_blocking(ZOVAFile* f, bool blocking);
StreamChannel* zova_file_get_ioc(ZOVAFile* f);
bool zova_file_is_writable(const ZOVAFile* f);
/// True, with a message, for anything but "rb" and "wb".
bool zova_file_mode_is_not_valid(const char* mode);

// Errors are negative errno values.

int zova_file_last_error(const ZOVAFile* f);
void zova_file_set_error(ZOVAFile* f, int error);
/// Takes over `err`, and reports it if it is not the first.
void zova_file_set_error_obj(ZOVAFile* f, int error, Error* err);
/// The error, and a copy of its object if it has one.
int zova_file_get_error_obj(ZOVAFile* f, Error** errp);
/// The same for the first of two streams, either of which may be null, that has failed.
int zova_file_get_error_obj_any(ZOVAFile* first, ZOVAFile* second, Error** errp);
/// Why the stream failed: the words of its error where it has them, else the text of its error number; empty while
/// it has not failed.
std::string zova_file_error_text(ZOVAFile* f);
/// Sets an error of the message that the format gives, then ": " and why the stream failed, as above.
[[gnu::format(printf, 3, 4)]] void zova_file_error_with_reason(ZOVAFile* f, ErrorSite site, const char* format, ...);

// Writing.

void zova_file_put_byte(ZOVAFile* f, uint8_t value);
void zova_file_put_be16(ZOVAFile* f, uint16_t value);
void zova_file_put_be32(ZOVAFile* f, uint32_t value);
void zova_file_put_be64(ZOVAFile* f, uint64_t value);
void zova_file_put_buffer(ZOVAFile* f, std::span<const uint8_t> bytes);
/// Queues the caller's memory, which must last until the next flush. With `may_free` its pages then go back to
/// the host.
void zova_file_put_buffer_async(ZOVAFile* f, std::span<const uint8_t> bytes, bool may_free);
/// A length byte and at most 255 bytes.
void zova_put_counted_string(ZOVAFile* f, std::string_view text);
/// Writes the deflated page after its be32 length. Returns the bytes queued, or -1 if they might not fit.
ssize_t zova_file_put_compression_data(ZOVAFile* f, z_stream_s* deflater, std::span<const uint8_t> page);
/// Moves what `src` has buffered to `dst`, and returns how much that was.
size_t zova_file_put_file(ZOVAFile* dst, ZOVAFile* src);
void zova_fflush(ZOVAFile* f);

// Reading. A span into the stream's buffer is good until the next read.

/// Up to `size` bytes, `offset` ahead, without consuming them. Both together fit in IO_BUF_SIZE.
std::span<const uint8_t> zova_peek_buffer(ZOVAFile* f, size_t size, size_t offset);
uint8_t zova_peek_byte(ZOVAFile* f, size_t offset);
/// Consumes bytes that have been peeked.
void zova_file_skip(ZOVAFile* f, size_t size);
uint8_t zova_file_get_byte(ZOVAFile* f);
uint16_t zova_file_get_be16(ZOVAFile* f);
uint32_t zova_file_get_be32(ZOVAFile* f);
uint64_t zova_file_get_be64(ZOVAFile* f);
/// Returns how many bytes arrived.
size_t zova_file_get_buffer(ZOVAFile* f, std::span<uint8_t> buffer);
/// As many bytes as `fallback` holds: in the stream's own buffer where possible, else copied to `fallback`.
std::span<const uint8_t> zova_file_get_buffer_in_place(ZOVAFile* f, std::span<uint8_t> fallback);
/// Reads and drops bytes.
void zova_file_discard(ZOVAFile* f, size_t size);
/// Empty if the stream ends within it.
std::string zova_get_counted_string(ZOVAFile* f);

// Counters and the rate limit.

/// Flushes first.
int64_t zova_file_transferred(ZOVAFile* f);
/// Counts queued bytes as transferred.
int64_t zova_file_transferred_fast(const ZOVAFile* f);
/// Counts bytes that went by another route.
void zova_file_credit_transfer(ZOVAFile* f, size_t size);
/// Whether a writer should stop for now: the window's budget is spent, or the stream has failed.
bool zova_file_rate_limit(const ZOVAFile* f);
int64_t zova_file_get_rate_limit(const ZOVAFile* f);
/// 0 or less is no limit.
void zova_file_set_rate_limit(ZOVAFile* f, int64_t bytes);
/// Starts a new window.
void zova_file_reset_rate_limit(ZOVAFile* f);
void zova_file_acct_rate_limit(ZOVAFile* f, int64_t bytes);

// The points at which a transport that moves RAM pages itself would act. No transport does.

inline constexpr uint64_t RAM_CONTROL_HOOK = 2;
inline constexpr int RAM_SAVE_CONTROL_NOT_SUPP = -1000;

inline void zova_file_ram_before_iterate(ZOVAFile*, uint64_t) {}
inline void zova_file_ram_after_iterate(ZOVAFile*, uint64_t) {}
/// Fails the stream if the sender relied on such a transport.
void zova_file_ram_load_hook(ZOVAFile* f, uint64_t flags, void* data);
inline int zova_file_ram_save_page(ZOVAFile*, uint64_t, uint64_t, size_t, uint64_t*) {
    return RAM_SAVE_CONTROL_NOT_SUPP;
}

}  // namespace zova
