// A growable byte array, appended to at its end and consumed from its front: the queues of network
// connections. It grows to powers of two, and shrinks only once its smoothed use has fallen far below its size.
// A buffer belongs to one connection and is used under that owner's lock.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zova {

struct Buffer {
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    std::string name;       ///< For trace events.
    size_t capacity = 0;    ///< Bytes allocated.
    size_t offset = 0;      ///< Bytes in use: the data is buffer[0 .. offset).
    uint64_t avg_size = 0;  ///< The smoothed average of the size needed, times 128.
    uint8_t* buffer = nullptr;
};

[[gnu::format(printf, 2, 3)]] void buffer_setup(Buffer* buffer, const char* format, ...);
/// Makes room for `len` more bytes.
void buffer_ensure_room(Buffer* buffer, size_t len);
/// The room must have been made.
void buffer_append_bytes(Buffer* buffer, const void* data, size_t len);
inline uint8_t* buffer_write_ptr(Buffer* buffer) { return buffer->buffer + buffer->offset; }
inline bool buffer_is_empty_check(const Buffer* buffer) { return buffer->offset == 0; }
/// Drops the first `len` bytes, which must be there.
void buffer_consume_front(Buffer* buffer, size_t len);
void buffer_reset_data(Buffer* buffer);
void buffer_shrink_maybe(Buffer* buffer);
/// Sizes the storage for `len` bytes more than are in use.
void buffer_resize(Buffer* buffer, size_t len);
void buffer_free(Buffer* buffer);
/// Hands the data of `from` to `to`, which must be empty.
void buffer_move_empty(Buffer* to, Buffer* from);
/// Appends the data of `from` to `to`, leaving `from` empty.
void buffer_move(Buffer* to, Buffer* from);

}  // namespace zova
