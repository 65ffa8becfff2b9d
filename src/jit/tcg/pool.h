// The memory of one translation: taken by bumping a pointer, and given back all at once.

#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace zova {

/// Keeps its chunks from one translation to the next, and is never destroyed.
class TCGPool {
public:
    template <class T>
    T* make() {
        static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= ALIGNMENT && sizeof(T) <= CHUNK_SIZE);
        constexpr size_t size = (sizeof(T) + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
        if (size_t(end_ - cursor_) < size) [[unlikely]] {
            advance();
        }
        void* place = cursor_;
        cursor_ += size;
        return new (place) T;
    }

    void reset() {
        current_ = nullptr;
        cursor_ = end_ = nullptr;
    }

private:
    static constexpr size_t ALIGNMENT = 8;
    static constexpr size_t CHUNK_SIZE = 32768;

    struct Chunk {
        Chunk* next = nullptr;
        uint8_t data[CHUNK_SIZE];
    };

    void advance() {
        Chunk*& next = current_ ? current_->next : first_;
        if (!next) {
            next = new Chunk;
        }
        current_ = next;
        cursor_ = current_->data;
        end_ = cursor_ + CHUNK_SIZE;
    }

    Chunk* first_ = nullptr;
    Chunk* current_ = nullptr;
    uint8_t* cursor_ = nullptr;
    uint8_t* end_ = nullptr;
};

}  // namespace zova
