// A ring of bytes.

#include "base/util/fifo8.h"

#include <algorithm>
#include <cassert>

namespace zova {

// Keeps bytes in a ring: pushes write after the newest byte, pops read from `head`, and `head`
// plus `num`, modulo the capacity, is the next free place.
Fifo8::Fifo8(uint32_t capacity) : data(std::make_unique<uint8_t[]>(capacity)), capacity(capacity) {}

void fifo8_push(Fifo8* fifo, uint8_t byte) { fifo8_push_all(fifo, {&byte, 1}); }

void fifo8_push_all(Fifo8* fifo, std::span<const uint8_t> bytes) {
    assert(bytes.size() <= fifo8_free_space(fifo));
    // Also keeps a ring of capacity 0 away from the modulo.
    if (bytes.empty()) {
        return;
    }
    const size_t tail = (size_t{fifo->head} + fifo->num) % fifo->capacity;
    // With capacity 8, head 6 and num 1, three bytes go to places 7, 0 and 1.
    const size_t before_wrap = std::min(bytes.size(), fifo->capacity - tail);
    std::ranges::copy(bytes.first(before_wrap), &fifo->data[tail]);
    std::ranges::copy(bytes.subspan(before_wrap), &fifo->data[0]);
    fifo->num += bytes.size();
}

uint8_t fifo8_pop(Fifo8* fifo) { return fifo8_pop_buf(fifo, 1).front(); }

std::span<const uint8_t> fifo8_pop_buf(Fifo8* fifo, uint32_t max) {
    assert(max > 0 && max <= fifo->num);
    // With capacity 8, head 6 and num 5, asking for 5 gives 2 bytes, and a second call gets the
    // other 3.
    const std::span<const uint8_t> bytes(&fifo->data[fifo->head], std::min(max, fifo->capacity - fifo->head));
    fifo->head = (fifo->head + bytes.size()) % fifo->capacity;
    fifo->num -= bytes.size();
    return bytes;
}

}  // namespace zova
