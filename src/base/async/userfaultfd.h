// Thin wrappers over Linux's userfaultfd. Those that return an int give 0, or -1 on failure.

#pragma once

#include <linux/userfaultfd.h>

#include <cstdint>
#include <span>

#include "base/util/unique_fd.h"

namespace zova {

int uffd_query_features(uint64_t* features);
/// Empty when the host lacks userfaultfd or one of the features.
UniqueFd uffd_create_fd(uint64_t features, bool non_blocking);

/// `ioctls`, if given, receives the requests that the range allows.
int uffd_register_memory(int uffd, void* address, uint64_t length, uint64_t mode, uint64_t* ioctls);
int uffd_unregister_memory(int uffd, void* address, uint64_t length);
int uffd_change_protection(int uffd, void* address, uint64_t length, bool write_protect, bool dont_wake);

// Resolving faults.
int uffd_copy_page(int uffd, void* destination, const void* source, uint64_t length, bool dont_wake);
int uffd_zero_page(int uffd, void* address, uint64_t length, bool dont_wake);
int uffd_wakeup(int uffd, void* address, uint64_t length);

/// Returns the number of events read, 0 when there are none, or -1.
int uffd_read_events(int uffd, std::span<uffd_msg> events);
/// Whether an event came within the timeout.
bool uffd_poll_events(int uffd, int timeout_ms);

}  // namespace zova
