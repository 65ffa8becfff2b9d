// input-linux: passes a host evdev device through to the guest. The device calls go through a small table so
// that tests can stand in for the kernel.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zova {

/// The evdev requests the object makes; each returns what the system call would, with errno set on failure.
struct EvdevOps {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buf, size_t len);
    int (*get_version)(int fd, int* version);
    int (*get_bits)(int fd, int type, void* bits, size_t len);  ///< Type 0: the supported event types.
    int (*get_abs)(int fd, int axis, int32_t* min, int32_t* max);
    int (*get_key_state)(int fd, void* bits, size_t len);
    int (*grab)(int fd, int on);
};

/// The real device calls by default.
extern EvdevOps evdev_ops;

}  // namespace zova
