// Growable byte buffers.

#include "base/util/buffer.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdarg>
#include <cstring>
#include <utility>

#include <glib.h>

#include "base/trace/trace.h"
#include "base/util/format.h"

namespace zova {
namespace {

// Keeps the bytes in use packed at the start of one heap block, so appending writes at offset and
// consuming slides the rest down. Callers make room first and then append; consuming or resetting
// lowers offset and then updates the average and the block size. Both growth and shrinking go
// through buffer_resize, which may relocate the block, so pointers into it must be fetched again
// afterwards. Moves hand over the block when the target holds no data and copy otherwise.
constexpr size_t BUFFER_MIN_INIT_SIZE = 4096;
constexpr size_t BUFFER_MIN_SHRINK_SIZE = 65536;
/// The average is smoothed by 1/128 of each new value, and kept scaled by 128.
constexpr unsigned BUFFER_AVG_SIZE_SHIFT = 7;

ZOVA_TRACE_EVENT(buffer_resize, "%s: old %zd, new %zd");
ZOVA_TRACE_EVENT(buffer_move_empty, "%s: %zd bytes from %s");
ZOVA_TRACE_EVENT(buffer_move, "%s: %zd bytes from %s");
ZOVA_TRACE_EVENT(buffer_free, "%s: capacity %zd");

const char* buffer_name(const Buffer* buffer) { return buffer->name.empty() ? "unnamed" : buffer->name.c_str(); }

/// What the storage must hold for `len` more bytes.
size_t buffer_req_size(const Buffer* buffer, size_t len) {
    // With 5000 bytes in use and 100 more wanted, 5100 rounds up to 8192. A total of 0 still gives
    // 4096.
    return std::max(BUFFER_MIN_INIT_SIZE, std::bit_ceil(buffer->offset + len));
}

void buffer_take_storage(Buffer* to, Buffer* from) {
    // The old pointer in `to` is overwritten, so the caller must have freed it. Name and average
    // stay with their own buffer.
    to->buffer = std::exchange(from->buffer, nullptr);
    to->offset = std::exchange(from->offset, 0);
    to->capacity = std::exchange(from->capacity, 0);
}

}  // namespace

Buffer::~Buffer() { g_free(buffer); }

void buffer_setup(Buffer* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    buffer->name = string_vprintf(format, args);
    va_end(args);
}

void buffer_resize(Buffer* buffer, size_t len) {
    const size_t old = buffer->capacity;
    const size_t size = buffer_req_size(buffer, len);
    if (size != old) {
        // The new size is never below offset, so the data survives. A null pointer makes this the
        // first allocation, and g_realloc ends the program if memory runs out.
        buffer->buffer = static_cast<uint8_t*>(g_realloc(buffer->buffer, size));
        buffer->capacity = size;
    }
    trace_buffer_resize(buffer_name(buffer), old, buffer->capacity);
    // A buffer that has just grown should not shrink again soon.
    buffer->avg_size = std::max<uint64_t>(buffer->avg_size, uint64_t{buffer->capacity} << BUFFER_AVG_SIZE_SHIFT);
}

void buffer_shrink_maybe(Buffer* buffer) {
    // A steady need of 4096 settles at 524288, which is 4096 * 128: the decay leaves 520192 and
    // the next line adds 4096 back.
    buffer->avg_size = buffer->avg_size * ((1 << BUFFER_AVG_SIZE_SHIFT) - 1) >> BUFFER_AVG_SIZE_SHIFT;
    buffer->avg_size += buffer_req_size(buffer, 0);
    const size_t average = buffer->avg_size >> BUFFER_AVG_SIZE_SHIFT;
    const size_t target = buffer_req_size(buffer, average);
    if (target < buffer->capacity >> 3 && target >= BUFFER_MIN_SHRINK_SIZE) {
        buffer_resize(buffer, average);
    }
    buffer_resize(buffer, 0);
}

void buffer_ensure_room(Buffer* buffer, size_t len) {
    // Since offset never exceeds capacity, the subtraction cannot wrap, whereas offset + len
    // could.
    if (buffer->capacity - buffer->offset < len) {
        buffer_resize(buffer, len);
    }
}

void buffer_append_bytes(Buffer* buffer, const void* data, size_t len) {
    assert(buffer->capacity - buffer->offset >= len);
    if (len) {
        std::memcpy(buffer->buffer + buffer->offset, data, len);
        buffer->offset += len;
    }
}

void buffer_consume_front(Buffer* buffer, size_t len) {
    assert(len <= buffer->offset);
    // Source and destination can overlap, hence memmove. Offset must drop before the shrink step,
    // which sizes by it.
    std::memmove(buffer->buffer, buffer->buffer + len, buffer->offset - len);
    buffer->offset -= len;
    buffer_shrink_maybe(buffer);
}

void buffer_reset_data(Buffer* buffer) {
    buffer->offset = 0;
    buffer_shrink_maybe(buffer);
}

void buffer_free(Buffer* buffer) {
    // Traced first, while the name and capacity are still there.
    trace_buffer_free(buffer_name(buffer), buffer->capacity);
    g_free(buffer->buffer);
    buffer->buffer = nullptr;
    buffer->offset = 0;
    buffer->capacity = 0;
    buffer->name.clear();
}

void buffer_move_empty(Buffer* to, Buffer* from) {
    trace_buffer_move_empty(buffer_name(to), from->offset, buffer_name(from));
    assert(to->offset == 0);
    // `to` holds no data but may still own a block.
    g_free(to->buffer);
    buffer_take_storage(to, from);
}

void buffer_move(Buffer* to, Buffer* from) {
    if (to->offset == 0) {
        buffer_move_empty(to, from);
        return;
    }
    trace_buffer_move(buffer_name(to), from->offset, buffer_name(from));
    buffer_ensure_room(to, from->offset);
    buffer_append_bytes(to, from->buffer, from->offset);
    g_free(from->buffer);
    from->buffer = nullptr;
    from->offset = 0;
    from->capacity = 0;
}

}  // namespace zova
