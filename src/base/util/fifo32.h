// Fifo32: a ring of 32-bit words kept in a Fifo8, four bytes a word with the low byte first, so that it saves
// as a Fifo8 does. Overflow and underflow are assertion failures, as in Fifo8.

#pragma once

#include <cstdint>

#include "base/util/fifo8.h"

namespace zova {

struct Fifo32 {
    Fifo8 fifo;
};

inline void fifo32_create(Fifo32* fifo, uint32_t capacity) { fifo8_create(&fifo->fifo, capacity * 4); }
inline void fifo32_reset(Fifo32* fifo) { fifo8_empty_out(&fifo->fifo); }
inline uint32_t fifo32_num_free(const Fifo32* fifo) { return fifo8_free_space(&fifo->fifo) / 4; }
inline uint32_t fifo32_num_used(const Fifo32* fifo) { return fifo8_used_count(&fifo->fifo) / 4; }
inline bool fifo32_is_empty(const Fifo32* fifo) { return fifo8_is_empty_check(&fifo->fifo); }
inline bool fifo32_is_full(const Fifo32* fifo) { return fifo8_free_space(&fifo->fifo) < 4; }

inline void fifo32_push(Fifo32* fifo, uint32_t data) {
    for (int i = 0; i < 4; i++) {
        fifo8_push(&fifo->fifo, uint8_t(data >> (8 * i)));
    }
}

inline uint32_t fifo32_pop(Fifo32* fifo) {
    uint32_t data = 0;
    for (int i = 0; i < 4; i++) {
        data |= uint32_t(fifo8_pop(&fifo->fifo)) << (8 * i);
    }
    return data;
}

}  // namespace zova
