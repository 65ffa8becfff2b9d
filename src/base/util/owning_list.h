// An intrusive list that owns its elements: they are handed to it whole, and it destroys those that leave it
// unless they are taken out.

#pragma once

#include <memory>

#include "base/util/intrusive_list.h"

namespace zova {

/// Order, lookup and iteration are those of `IntrusiveList`: a loop may erase the element that it stands on.
template <class T, ListLink T::*Link>
class OwningList {
public:
    OwningList() = default;
    OwningList(const OwningList&) = delete;
    OwningList& operator=(const OwningList&) = delete;
    ~OwningList() {
        while (T* element = list_.front()) {
            erase(element);
        }
    }

    bool empty() const { return list_.empty(); }
    T* front() const { return list_.front(); }
    T* back() const { return list_.back(); }
    static T* next(const T* element) { return IntrusiveList<T, Link>::next(element); }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }
    size_t size() const { return list_.size(); }
    template <class Predicate>
    T* find_if(Predicate matches) const {
        return list_.find_if(matches);
    }

    /// The element, which now lives in the list.
    T* push_front(std::unique_ptr<T> element) {
        list_.push_front(element.get());
        return element.release();
    }
    T* push_back(std::unique_ptr<T> element) {
        list_.push_back(element.get());
        return element.release();
    }

    /// Unlinks the element and hands it back to the caller.
    std::unique_ptr<T> take(T* element) {
        list_.remove(element);
        return std::unique_ptr<T>(element);
    }
    void erase(T* element) { take(element).reset(); }

private:
    IntrusiveList<T, Link> list_;
};

}  // namespace zova
