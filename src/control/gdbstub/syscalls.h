// The debugger's side of semihosting: whether calls go to an attached gdb, and the File-I/O requests that carry
// them there. Called on the vCPU thread that makes the call, with the big lock held.

#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "base/util/callback.h"

namespace zova {

struct CPU;

/// Called once with the calling CPU, the result and a host errno value.
using GdbCompletion = Callback<void(CPU* cpu, uint64_t result, int error)>;

/// Whether semihosting calls go to the debugger. With target "auto" the first answer is kept.
bool gdb_syscalls_in_use();

/// Sends a File-I/O request to the debugger. In `format`, "%x" is an address-sized argument (uint64_t), "%lx" a
/// 64-bit one, and "%s" a guest string as two arguments, its address (uint64_t) and its length with the NUL (int).
/// Without a debugger the call completes at once with -1 and EIO.
void gdb_request_syscall(CPU* cpu, GdbCompletion complete, const char* format, ...);

/// The request text for `format` and its arguments, as it is sent: 'F' first, at most 255 characters.
std::string gdb_syscall_request_text(const char* format, va_list args);

/// Tells an attached debugger that the program exits, and lets it go.
void gdb_notify_exit(int code);

// The stub's side of the seam.
/// Whether the stub is running and has a CPU to continue.
bool gdb_debugger_attached();
/// Stops the machine and sends `request` once it has stopped; the reply completes the call on `cpu`.
void gdb_send_syscall_request(CPU* cpu, GdbCompletion complete, std::string request);
/// Sends later calls to the host: the debugger has let go of every process.
void gdb_syscalls_disable();

}  // namespace zova
