// The host calls of the kernel vhost back end, in one table so that tests can stand in for the kernel.

#pragma once

#include <sys/types.h>

#include <string>

namespace zova {

struct VhostKernelSyscalls {
    constexpr VhostKernelSyscalls();
    int (*ioctl)(int fd, unsigned long request, void* arg);
    ssize_t (*read)(int fd, void* buf, size_t len);
    ssize_t (*write)(int fd, const void* buf, size_t len);
    int (*close)(int fd);
    /// Opens a vhost character device; -1 with errno on failure.
    int (*open)(const char* path, int flags);
    /// The kernel module's region limit as text; empty when it cannot be read.
    std::string (*max_mem_regions)();
};

extern VhostKernelSyscalls vhost_kernel_syscalls;

/// The limit that the module's text gives: 64 when it is unreadable or out of range.
int vhost_kernel_parse_memslots(const std::string& text);

}  // namespace zova
