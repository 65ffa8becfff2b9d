// IntegerRange: the list elements that text such as "3-7" stands for, for the visitors that read text.

#pragma once

#include <cstdint>

namespace zova {

/// Serves signed and unsigned values alike, since only their bits are counted up.
class IntegerRange {
public:
    static constexpr uint64_t MAX_ELEMENTS = 65536;

    /// False if the range runs backwards or is too long.
    template <class T>
    bool start(T first, T last) {
        const uint64_t span = uint64_t(last) - uint64_t(first);
        if (last < first || span >= MAX_ELEMENTS) {
            return false;
        }
        next_ = uint64_t(first);
        remaining_ = span + 1;
        return true;
    }

    bool empty() const { return remaining_ == 0; }

    uint64_t take() {
        remaining_--;
        return next_++;
    }

private:
    uint64_t next_ = 0;
    uint64_t remaining_ = 0;
};

}  // namespace zova
