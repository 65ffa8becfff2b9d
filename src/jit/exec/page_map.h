// PageMap: a sparse table with a record for each page of RAM, which any thread may read or extend without a lock.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zova {

/// A radix tree with `Levels` levels of pointers above its records. Nodes are made on demand and never freed.
template <class Record, int Levels>
class PageMap {
    using Child = PageMap<Record, Levels - 1>;
    static constexpr int NODE_BITS = 11;

public:
    static constexpr int INDEX_BITS = Child::INDEX_BITS + NODE_BITS;

    /// Null when the record does not exist and `create` is not set.
    Record* find(uint64_t index, bool create) {
        std::atomic<Child*>& slot = children_[(index >> Child::INDEX_BITS) % (1 << NODE_BITS)];
        Child* child = slot.load(std::memory_order_acquire);
        if (!child && create) {
            Child* fresh = new Child;
            if (slot.compare_exchange_strong(child, fresh)) {
                child = fresh;
            } else {
                delete fresh;
            }
        }
        return child ? child->find(index, create) : nullptr;
    }

    template <class F>
    void for_each(F visit) {
        for (Child* child : children_) {
            if (child) {
                child->for_each(visit);
            }
        }
    }

private:
    std::atomic<Child*> children_[1 << NODE_BITS] = {};
};

template <class Record>
class PageMap<Record, 0> {
public:
    static constexpr int INDEX_BITS = 10;

    Record* find(uint64_t index, bool) { return &records_[index % (1 << INDEX_BITS)]; }

    template <class F>
    void for_each(F visit) {
        for (Record& record : records_) {
            visit(record);
        }
    }

private:
    Record records_[1 << INDEX_BITS] = {};
};

}  // namespace zova
