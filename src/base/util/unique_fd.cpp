// UniqueFd: the one owner of a file descriptor.

#include "base/util/unique_fd.h"

#include <cerrno>

#include "base/util/file.h"

namespace zova {

void UniqueFd::reset(int fd) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
        const int saved_errno = errno;
        zova_close_fd(old);
        errno = saved_errno;
    }
}

}  // namespace zova
