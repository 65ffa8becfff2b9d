// The file and system operations of semihosting, whatever the guest's calling convention. Each is carried out
// on the host, or sent to the debugger when the descriptor is the debugger's or semihosting goes there.
//
// Each takes the calling CPU and a completion, which it calls exactly once: before it returns on the host, or
// when the debugger answers. Errors are host errno values. All run on the vCPU thread, with the big lock held.

#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "control/gdbstub/syscalls.h"

namespace zova {

struct GuestFD;

/// File-I/O open flags, in the debugger protocol's numbering.
enum : int {
    GDB_O_RDONLY = 0,
    GDB_O_WRONLY = 1,
    GDB_O_RDWR = 2,
    GDB_O_APPEND = 8,
    GDB_O_CREAT = 0x200,
    GDB_O_TRUNC = 0x400,
    GDB_O_EXCL = 0x800,
};

/// Poll conditions.
enum : int { SEMIHOST_POLLIN = 1, SEMIHOST_POLLOUT = 4, SEMIHOST_POLLNVAL = 32 };

/// A length of 0 measures the name in guest memory; otherwise it counts the NUL, which must be there.
void semihost_sys_open(CPU* cpu, GdbCompletion complete, uint64_t fname, uint64_t fname_len, int gdb_flags, int mode);
void semihost_sys_close(CPU* cpu, GdbCompletion complete, int fd);
void semihost_sys_read(CPU* cpu, GdbCompletion complete, int fd, uint64_t buf, uint64_t len);
void semihost_sys_read_gf(CPU* cpu, GdbCompletion complete, GuestFD* gf, uint64_t buf, uint64_t len);
void semihost_sys_write(CPU* cpu, GdbCompletion complete, int fd, uint64_t buf, uint64_t len);
void semihost_sys_write_gf(CPU* cpu, GdbCompletion complete, GuestFD* gf, uint64_t buf, uint64_t len);
void semihost_sys_lseek(CPU* cpu, GdbCompletion complete, int fd, int64_t offset, int whence);
void semihost_sys_isatty(CPU* cpu, GdbCompletion complete, int fd);
/// The length of a file: `fstat_complete` when the debugger answers into the 64-byte record at `fstat_addr`,
/// `flen_complete` with the length otherwise.
void semihost_sys_flen(CPU* cpu, GdbCompletion fstat_complete, GdbCompletion flen_complete, int fd,
                       uint64_t fstat_addr);
void semihost_sys_fstat(CPU* cpu, GdbCompletion complete, int fd, uint64_t addr);
void semihost_sys_stat(CPU* cpu, GdbCompletion complete, uint64_t fname, uint64_t fname_len, uint64_t addr);
void semihost_sys_remove(CPU* cpu, GdbCompletion complete, uint64_t fname, uint64_t fname_len);
void semihost_sys_rename(CPU* cpu, GdbCompletion complete, uint64_t oname, uint64_t oname_len, uint64_t nname,
                         uint64_t nname_len);
void semihost_sys_system(CPU* cpu, GdbCompletion complete, uint64_t cmd, uint64_t cmd_len);
void semihost_sys_gettimeofday(CPU* cpu, GdbCompletion complete, uint64_t tv_addr, uint64_t tz_addr);
void semihost_sys_poll_one(CPU* cpu, GdbCompletion complete, int fd, int events, int timeout);

/// The length of a guest string with its NUL, or a negative errno value.
int64_t semihost_check_strlen(CPU* cpu, uint64_t addr, uint64_t len);
/// The length of a guest string without its NUL, or -1 when it cannot be read.
int64_t semihost_guest_strlen(CPU* cpu, uint64_t addr);
/// Writes the debugger's 64-byte status record, big-endian. Returns 0 or a negative errno value.
int semihost_put_stat(CPU* cpu, uint64_t addr, const struct stat& st);

}  // namespace zova
