// UniqueFd: the one owner of a file descriptor.

#pragma once

#include <utility>

namespace zova {

class UniqueFd {
public:
    constexpr UniqueFd() = default;
    /// Takes over `fd`. A negative one, as a failed system call returns, means none.
    constexpr explicit UniqueFd(int fd) : fd_(fd) {}
    constexpr UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    constexpr int get() const { return fd_; }
    constexpr explicit operator bool() const { return fd_ >= 0; }

    /// Hands the descriptor to the caller.
    [[nodiscard]] constexpr int release() { return std::exchange(fd_, -1); }

    /// Closes the descriptor (one that a descriptor set gave goes back to its set), leaving errno as it was, and
    /// takes over `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace zova
