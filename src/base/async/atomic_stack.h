// A lock-free intrusive stack: any thread pushes, and a consumer takes everything at once.

#pragma once

#include <atomic>
#include <utility>

namespace zova {

template <class T, T* T::*Next>
class AtomicStack {
public:
    void push(T* element) {
        T* head = head_.load(std::memory_order_relaxed);
        do {
            element->*Next = head;
        } while (!head_.compare_exchange_weak(head, element));
    }

    /// The newest element. Only the consumer may follow its link.
    T* peek() const { return head_.load(); }

    /// Both return a chain that ends in null.
    T* take_newest_first() { return head_.exchange(nullptr); }
    T* take_oldest_first() {
        T* reversed = nullptr;
        for (T* element = take_newest_first(); element;) {
            T* following = std::exchange(element->*Next, reversed);
            reversed = std::exchange(element, following);
        }
        return reversed;
    }

    /// Removes and returns the first element of a taken chain, or null.
    static T* pop(T*& chain) { return chain ? std::exchange(chain, chain->*Next) : nullptr; }

private:
    std::atomic<T*> head_{nullptr};
};

}  // namespace zova
