// The calls of the OSS back end to the host's DSP device, in one table so that tests can stand in for a device
// that the host does not have. The defaults are the system calls.

#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zova {

struct OssHostOps {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    ssize_t (*read)(int fd, void* buf, size_t len);
    ssize_t (*write)(int fd, const void* buf, size_t len);
    void* (*mmap)(size_t len, int prot, int flags, int fd);
    int (*munmap)(void* addr, size_t len);
    int (*access)(const char* path, int mode);
};

extern OssHostOps oss_host_ops;

}  // namespace zova
