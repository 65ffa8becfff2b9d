// The calls of the parallel port back end on the host's ppdev node, in one table so that tests can stand in for a
// port where the host has none.

#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zova {

/// Each returns what the system call would, with errno set on failure.
struct ParportOps {
    int (*ioctl)(int fd, unsigned long request, void* arg);
    ssize_t (*read)(int fd, void* buf, size_t len);
    ssize_t (*write)(int fd, const void* buf, size_t len);
};

/// The real calls by default.
extern ParportOps parport_ops;

}  // namespace zova
