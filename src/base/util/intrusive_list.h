// A doubly linked list whose links live in the elements: no allocation, and removal in constant time.

#pragma once

#include <cassert>
#include <cstddef>
#include <utility>

namespace zova {

/// An element's place in at most one list. All zeros means in none.
struct ListLink {
    void* next = nullptr;
    void* prev = nullptr;  ///< The first element's is the last element.

    constexpr bool linked() const { return prev != nullptr; }
};

/// The list does not own its elements, and an element is removed before it is destroyed. All zeros is
/// an empty list. A loop may remove the element that it stands on, but not the one after it; an
/// element appended while the loop stands on the last one is not visited.
template <class T, ListLink T::*Link>
class IntrusiveList {
public:
    template <T* (*Step)(const T*)>
    class Iterator {
    public:
        using value_type = T*;
        using difference_type = std::ptrdiff_t;

        explicit Iterator(T* at = nullptr) : at_(at), following_(at ? Step(at) : nullptr) {}
        T* operator*() const { return at_; }
        Iterator& operator++() { return *this = Iterator(following_); }
        Iterator operator++(int) { return std::exchange(*this, Iterator(following_)); }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        T* at_;
        T* following_;
    };

    constexpr IntrusiveList() = default;
    constexpr IntrusiveList(IntrusiveList&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
    IntrusiveList& operator=(IntrusiveList&& other) noexcept {
        assert(empty());
        head_ = std::exchange(other.head_, nullptr);
        return *this;
    }

    bool empty() const { return head_ == nullptr; }

    // These four return null where there is no such element.
    T* front() const { return head_; }
    T* back() const { return head_ ? ring_prev(head_) : nullptr; }
    static T* next(const T* element) { return static_cast<T*>((element->*Link).next); }
    static T* prev(const T* element) {
        T* before = ring_prev(element);
        return next(before) ? before : nullptr;
    }

    /// Iteration yields pointers: `for (Timer* timer : timers)`.
    auto begin() const { return Iterator<next>(head_); }
    auto end() const { return Iterator<next>(); }

    /// The elements from last to first.
    auto reversed() const {
        struct Range {
            T* last;
            auto begin() const { return Iterator<prev>(last); }
            auto end() const { return Iterator<prev>(); }
        };
        return Range{back()};
    }

    /// Walks the whole list.
    size_t size() const {
        size_t count = 0;
        for (const T* element = head_; element; element = next(element)) {
            ++count;
        }
        return count;
    }

    /// The first element that satisfies `matches`, or null.
    template <class Predicate>
    T* find_if(Predicate matches) const {
        T* element = head_;
        while (element && !matches(element)) {
            element = next(element);
        }
        return element;
    }

    void push_front(T* element) { insert_before(head_, element); }
    void push_back(T* element) { insert_before(nullptr, element); }
    void insert_after(T* position, T* element) { insert_before(next(position), element); }

    /// A null `position` is the end of the list.
    void insert_before(T* position, T* element) {
        ListLink& link = element->*Link;
        assert(!link.linked());
        link.next = position;
        if (!head_) {
            link.prev = element;
            head_ = element;
            return;
        }
        T* successor = position ? position : head_;
        link.prev = std::exchange((successor->*Link).prev, element);
        if (position == head_) {
            head_ = element;
        } else {
            (ring_prev(element)->*Link).next = element;
        }
    }

    void remove(T* element) {
        assert((element->*Link).linked());
        T* before = ring_prev(element);
        T* after = next(element);
        if (element == head_) {
            head_ = after;
        } else {
            (before->*Link).next = after;
        }
        if (T* successor = after ? after : head_) {
            (successor->*Link).prev = before;
        }
        element->*Link = {};
    }

    /// Removes and returns the first element, or null.
    T* pop_front() {
        T* element = head_;
        if (element) {
            remove(element);
        }
        return element;
    }

    /// Moves all of `other` to the end of this list.
    void splice_back(IntrusiveList& other) {
        T* first = std::exchange(other.head_, nullptr);
        if (!head_) {
            head_ = first;
        } else if (first) {
            (back()->*Link).next = first;
            std::swap((head_->*Link).prev, (first->*Link).prev);
        }
    }

private:
    static T* ring_prev(const T* element) { return static_cast<T*>((element->*Link).prev); }

    T* head_ = nullptr;
};

}  // namespace zova
