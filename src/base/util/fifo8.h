// Fifo8: a ring of bytes with a fixed capacity, for devices. Overflow and underflow are assertion
// failures, so check before acting on anything that a guest controls.

#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace zova {

struct VMStateDescription;

struct Fifo8 {
    Fifo8() = default;
    explicit Fifo8(uint32_t capacity);

    std::unique_ptr<uint8_t[]> data;
    uint32_t capacity = 0;
    uint32_t head = 0;  ///< The index of the oldest byte.
    uint32_t num = 0;
};

/// For a capacity that is known only after construction.
inline void fifo8_create(Fifo8* fifo, uint32_t capacity) { *fifo = Fifo8(capacity); }

void fifo8_push(Fifo8* fifo, uint8_t byte);
void fifo8_push_all(Fifo8* fifo, std::span<const uint8_t> bytes);
uint8_t fifo8_pop(Fifo8* fifo);
/// Pops `max` bytes, or fewer where the ring wraps. The result is good until the next push.
std::span<const uint8_t> fifo8_pop_buf(Fifo8* fifo, uint32_t max);

inline void fifo8_empty_out(Fifo8* fifo) { fifo->head = fifo->num = 0; }
inline bool fifo8_is_empty_check(const Fifo8* fifo) { return fifo->num == 0; }
inline bool fifo8_is_full_check(const Fifo8* fifo) { return fifo->num == fifo->capacity; }
inline uint32_t fifo8_free_space(const Fifo8* fifo) { return fifo->capacity - fifo->num; }
inline uint32_t fifo8_used_count(const Fifo8* fifo) { return fifo->num; }

extern const VMStateDescription vmstate_fifo8;

}  // namespace zova
