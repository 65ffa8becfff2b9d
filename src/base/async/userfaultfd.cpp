// Thin wrappers over Linux's userfaultfd.

#include "base/async/userfaultfd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/trace/trace.h"
#include "base/util/error_report.h"

namespace zova {
namespace {

constexpr uint64_t REQUIRED_IOCTLS = 1 << _UFFDIO_REGISTER | 1 << _UFFDIO_UNREGISTER;

ZOVA_TRACE_EVENT(uffd_query_features_nosys, "errno: %i");
ZOVA_TRACE_EVENT(uffd_query_features_api_failed, "errno: %i");
ZOVA_TRACE_EVENT(uffd_create_fd_nosys, "errno: %i");
ZOVA_TRACE_EVENT(uffd_create_fd_api_failed, "errno: %i");
ZOVA_TRACE_EVENT(uffd_create_fd_api_noioctl, "required 0x%lx reported 0x%llx");
ZOVA_TRACE_EVENT(uffd_register_memory_failed, "addr: %p length: %lu mode: 0x%lx errno: %i");
ZOVA_TRACE_EVENT(uffd_unregister_memory_failed, "addr: %p length: %lu errno: %i");

UniqueFd uffd_open(int flags) { return UniqueFd(syscall(SYS_userfaultfd, O_CLOEXEC | flags)); }

uffdio_range range_of(const void* address, uint64_t length) {
    return {.start = reinterpret_cast<uintptr_t>(address), .len = length};
}

}  // namespace

int uffd_query_features(uint64_t* features) {
    const UniqueFd uffd = uffd_open(0);
    if (!uffd) {
        trace_uffd_query_features_nosys(errno);
        return -1;
    }
    uffdio_api api{.api = UFFD_API};
    if (ioctl(uffd.get(), UFFDIO_API, &api) < 0) {
        trace_uffd_query_features_api_failed(errno);
        return -1;
    }
    *features = api.features;
    return 0;
}

UniqueFd uffd_create_fd(uint64_t features, bool non_blocking) {
    UniqueFd uffd = uffd_open(non_blocking ? O_NONBLOCK : 0);
    if (!uffd) {
        trace_uffd_create_fd_nosys(errno);
        return {};
    }
    uffdio_api api{.api = UFFD_API, .features = features};
    if (ioctl(uffd.get(), UFFDIO_API, &api) < 0) {
        trace_uffd_create_fd_api_failed(errno);
        return {};
    }
    if ((api.ioctls & REQUIRED_IOCTLS) != REQUIRED_IOCTLS) {
        trace_uffd_create_fd_api_noioctl(REQUIRED_IOCTLS, api.ioctls);
        return {};
    }
    return uffd;
}

int uffd_register_memory(int uffd, void* address, uint64_t length, uint64_t mode, uint64_t* ioctls) {
    uffdio_register request{.range = range_of(address, length), .mode = mode};
    if (ioctl(uffd, UFFDIO_REGISTER, &request) < 0) {
        trace_uffd_register_memory_failed(address, length, mode, errno);
        return -1;
    }
    if (ioctls) {
        *ioctls = request.ioctls;
    }
    return 0;
}

int uffd_unregister_memory(int uffd, void* address, uint64_t length) {
    uffdio_range range = range_of(address, length);
    if (ioctl(uffd, UFFDIO_UNREGISTER, &range) < 0) {
        trace_uffd_unregister_memory_failed(address, length, errno);
        return -1;
    }
    return 0;
}

int uffd_change_protection(int uffd, void* address, uint64_t length, bool write_protect, bool dont_wake) {
    // Protecting wakes nobody, and the kernel refuses to be told so.
    const uint64_t mode = write_protect ? UFFDIO_WRITEPROTECT_MODE_WP
                          : dont_wake   ? UFFDIO_WRITEPROTECT_MODE_DONTWAKE
                                        : 0;
    uffdio_writeprotect request{.range = range_of(address, length), .mode = mode};
    if (ioctl(uffd, UFFDIO_WRITEPROTECT, &request) < 0) {
        error_report_msg("uffd_change_protection() failed: addr=%p len=%lu mode=%lx errno=%i", address, length, mode,
                         errno);
        return -1;
    }
    return 0;
}

int uffd_copy_page(int uffd, void* destination, const void* source, uint64_t length, bool dont_wake) {
    const uint64_t mode = dont_wake ? UFFDIO_COPY_MODE_DONTWAKE : 0;
    uffdio_copy request{.dst = reinterpret_cast<uintptr_t>(destination),
                        .src = reinterpret_cast<uintptr_t>(source),
                        .len = length,
                        .mode = mode};
    if (ioctl(uffd, UFFDIO_COPY, &request) < 0) {
        error_report_msg("uffd_copy_page() failed: dst_addr=%p src_addr=%p length=%lu mode=%lx errno=%i", destination,
                         source, length, mode, errno);
        return -1;
    }
    return 0;
}

int uffd_zero_page(int uffd, void* address, uint64_t length, bool dont_wake) {
    const uint64_t mode = dont_wake ? UFFDIO_ZEROPAGE_MODE_DONTWAKE : 0;
    uffdio_zeropage request{.range = range_of(address, length), .mode = mode};
    if (ioctl(uffd, UFFDIO_ZEROPAGE, &request) < 0) {
        error_report_msg("uffd_zero_page() failed: addr=%p length=%lu mode=%lx errno=%i", address, length, mode, errno);
        return -1;
    }
    return 0;
}

int uffd_wakeup(int uffd, void* address, uint64_t length) {
    uffdio_range range = range_of(address, length);
    if (ioctl(uffd, UFFDIO_WAKE, &range) < 0) {
        error_report_msg("uffd_wakeup() failed: addr=%p length=%lu errno=%i", address, length, errno);
        return -1;
    }
    return 0;
}

int uffd_read_events(int uffd, std::span<uffd_msg> events) {
    const ssize_t length = TEMP_FAILURE_RETRY(read(uffd, events.data(), events.size_bytes()));
    if (length >= 0) {
        return length / sizeof(uffd_msg);
    }
    if (errno == EAGAIN) {
        return 0;
    }
    error_report_msg("uffd_read_events() failed: errno=%i", errno);
    return -1;
}

bool uffd_poll_events(int uffd, int timeout_ms) {
    pollfd entry{.fd = uffd, .events = POLLIN};
    if (TEMP_FAILURE_RETRY(poll(&entry, 1, timeout_ms)) < 0) {
        error_report_msg("uffd_poll_events() failed: errno=%i", errno);
        return false;
    }
    return entry.revents & POLLIN;
}

}  // namespace zova
