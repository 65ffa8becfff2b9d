// UniqueFd: the one owner of a file descriptor.

#include "base/util/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace zova {

void UniqueFd::reset(int fd) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
        const int saved_errno = errno;
        close(old);
        errno = saved_errno;
    }
}

}  // namespace zova
