// How "u2f-passthru" reaches a key of the host: a Linux hidraw node. The operations are a table so that tests
// can stand in for the host's node.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zova {

struct U2FHidrawOps {
    /// A descriptor open for reading and writing, or -1.
    int (*open)(const char* path) = nullptr;
    /// The node's HID report descriptor; 0 or a negative errno.
    int (*report_descriptor)(int fd, std::vector<uint8_t>* descriptor) = nullptr;
    ssize_t (*read)(int fd, uint8_t* buf, size_t len) = nullptr;
    ssize_t (*write)(int fd, const uint8_t* buf, size_t len) = nullptr;
    void (*close)(int fd) = nullptr;
};

/// The host's own unless a test replaces it.
extern const U2FHidrawOps* u2f_hidraw_ops;

}  // namespace zova
