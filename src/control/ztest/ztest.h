// The test protocol: a driver outside the process reads and writes guest memory and ports, drives and watches
// the interrupt lines of one device and moves the virtual clock, one command per line. With the accelerator
// "ztest" no guest code runs and the virtual clock moves only when the driver says so. Main loop, big lock.

#pragma once

#include <string_view>

#include "base/util/callback.h"

namespace zova {

struct Error;

inline constexpr char TYPE_ZTEST[] = "ztest";

/// Starts the server on a new character device made from `spec`. `log` may be null.
bool ztest_server_init(const char* spec, const char* log, Error** errp);

/// Whether a driver is connected through a server.
bool ztest_has_driver();

/// Where replies and events go in place of the character device, for a driver inside the process.
using ZTestSendHandler = Callback<void(std::string_view text)>;
void ztest_set_send_handler(ZTestSendHandler handler);
/// Input from a driver inside the process. Complete lines are run at once.
void ztest_inproc_recv(std::string_view text);

/// The virtual clock while the test accelerator runs. Any thread.
int64_t ztest_virtual_clock();
/// Moves the virtual clock to `dest`, running each timer at its own deadline on the way.
void ztest_clock_warp(int64_t dest);

}  // namespace zova
