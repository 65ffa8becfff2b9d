// File-I/O requests for semihosting, and the choice between the host and the debugger.

#include "control/gdbstub/syscalls.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/util/error_report.h"
#include "control/semihosting/config.h"

namespace zova {
namespace {

enum class SyscallMode { Unknown, Enabled, Disabled };

constinit SyscallMode gdb_syscall_mode = SyscallMode::Unknown;

}  // namespace

bool gdb_syscalls_in_use() {
    switch (semihosting_target()) {
    case SemihostingTarget::Native: return false;
    case SemihostingTarget::Gdb: return true;
    case SemihostingTarget::Auto: break;
    }
    if (gdb_syscall_mode == SyscallMode::Unknown) {
        gdb_syscall_mode = gdb_debugger_attached() ? SyscallMode::Enabled : SyscallMode::Disabled;
    }
    return gdb_syscall_mode == SyscallMode::Enabled;
}

std::string gdb_syscall_request_text(const char* format, va_list args) {
    constexpr size_t LIMIT = 255;
    std::string text = "F";
    char piece[64];
    for (const char* p = format; *p && text.size() < LIMIT; p++) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        if (p[1] == 'x') {
            snprintf(piece, sizeof piece, "%016" PRIx64, va_arg(args, uint64_t));
            p++;
        } else if (p[1] == 'l' && p[2] == 'x') {
            snprintf(piece, sizeof piece, "%" PRIx64, va_arg(args, uint64_t));
            p += 2;
        } else if (p[1] == 's') {
            const uint64_t address = va_arg(args, uint64_t);
            const int length = va_arg(args, int);
            snprintf(piece, sizeof piece, "%016" PRIx64 "/%x", address, length);
            p++;
        } else {
            error_report_msg("gdbstub: Bad syscall format string '%s'", p);
            continue;
        }
        text += piece;
    }
    text.resize(std::min(text.size(), LIMIT));
    return text;
}

void gdb_request_syscall(CPU* cpu, GdbCompletion complete, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string request = gdb_syscall_request_text(format, args);
    va_end(args);
    if (!gdb_debugger_attached()) {
        // Nobody will answer: a call that waited for a reply would never complete.
        complete(cpu, uint64_t(-1), EIO);
        return;
    }
    gdb_send_syscall_request(cpu, std::move(complete), request);
}

void gdb_syscalls_disable() { gdb_syscall_mode = SyscallMode::Disabled; }

}  // namespace zova
