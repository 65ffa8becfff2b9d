// The semihosting system calls, on the host or by way of the debugger.

#include "control/semihosting/syscalls.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/util/byte_order.h"
#include "control/semihosting/console.h"
#include "machine/cpu/cpu.h"

namespace zova {
namespace {

constexpr uint64_t MAX_LENGTH = INT32_MAX;
/// The most that a host buffer of a read or a write holds: a longer call goes in pieces, so that the guest's
/// length never sizes an allocation of ours.
constexpr uint64_t PIECE_LENGTH = 1 << 20;

/// A copy of guest memory, written back only when asked.
std::optional<std::vector<uint8_t>> semihost_lock_guest(CPU* cpu, uint64_t addr, uint64_t len, bool copy_in) {
    std::vector<uint8_t> buffer(len);
    if (copy_in && len && cpu_debug_memory_rw(cpu, addr, buffer.data(), len, false) != 0) {
        return std::nullopt;
    }
    return buffer;
}

/// Whether the first `count` bytes reached the guest.
bool semihost_unlock_guest(CPU* cpu, const std::vector<uint8_t>& buffer, uint64_t addr, uint64_t count) {
    return count == 0 || cpu_debug_memory_rw(cpu, addr, const_cast<uint8_t*>(buffer.data()), count, true) == 0;
}

/// The guest string at `addr`, whose length with the NUL has been checked. Only its last byte has been read, so
/// it is copied piece by piece: the copy grows only as far as guest memory holds it.
std::optional<std::string> semihost_lock_guest_string(CPU* cpu, uint64_t addr, uint64_t len_with_nul) {
    std::string text;
    for (uint64_t done = 0; done < len_with_nul;) {
        const uint64_t want = std::min(len_with_nul - done, PIECE_LENGTH);
        text.resize(size_t(done + want));
        if (cpu_debug_memory_rw(cpu, addr + done, text.data() + done, want, false) != 0) {
            return std::nullopt;
        }
        done += want;
    }
    text.pop_back();
    return text;
}

void complete_errno(CPU* cpu, const GdbCompletion& complete, int error) { complete(cpu, uint64_t(-1), error); }

/// The result of a host call: its value, or -1 and errno.
void complete_host(CPU* cpu, const GdbCompletion& complete, int64_t result) {
    complete(cpu, uint64_t(result), result < 0 ? errno : 0);
}

int host_open_flags(int gdb_flags) {
    int flags = gdb_flags & GDB_O_WRONLY ? O_WRONLY : gdb_flags & GDB_O_RDWR ? O_RDWR : O_RDONLY;
    flags |= gdb_flags & GDB_O_CREAT ? O_CREAT : 0;
    flags |= gdb_flags & GDB_O_TRUNC ? O_TRUNC : 0;
    flags |= gdb_flags & GDB_O_EXCL ? O_EXCL : 0;
    flags |= gdb_flags & GDB_O_APPEND ? O_APPEND : 0;
    return flags | O_CLOEXEC;
}

/// A checked name for a host call, or null after completing with the error.
/// The length of the guest's string at `addr`, checked against the `len` it gave, in `checked`; false, with the
/// call completed with the error, when the check refuses it.
bool checked_length(CPU* cpu, const GdbCompletion& complete, uint64_t addr, uint64_t len, int64_t* checked) {
    *checked = semihost_check_strlen(cpu, addr, len);
    if (*checked < 0) {
        complete_errno(cpu, complete, int(-*checked));
        return false;
    }
    return true;
}

std::optional<std::string> host_name(CPU* cpu, const GdbCompletion& complete, uint64_t addr, uint64_t len,
                                     int64_t* checked) {
    if (!checked_length(cpu, complete, addr, len, checked)) {
        return std::nullopt;
    }
    std::optional<std::string> name = semihost_lock_guest_string(cpu, addr, uint64_t(*checked));
    if (!name) {
        complete_errno(cpu, complete, EFAULT);
    }
    return name;
}

}  // namespace

int64_t semihost_guest_strlen(CPU* cpu, uint64_t addr) {
    // A byte at a time, so that a string in device memory is read no further than its end.
    for (int64_t length = 0; length < int64_t(MAX_LENGTH); length++) {
        char byte;
        if (cpu_debug_memory_rw(cpu, addr + uint64_t(length), &byte, 1, false) != 0) {
            return -1;
        }
        if (byte == '\0') {
            return length;
        }
    }
    return -1;
}

int64_t semihost_check_strlen(CPU* cpu, uint64_t addr, uint64_t len) {
    if (len == 0) {
        const int64_t measured = semihost_guest_strlen(cpu, addr);
        if (measured < 0) {
            return -EFAULT;
        }
        if (uint64_t(measured) >= MAX_LENGTH) {
            return -ENAMETOOLONG;
        }
        return measured + 1;
    }
    if (len > MAX_LENGTH) {
        return -ENAMETOOLONG;
    }
    char last;
    if (cpu_debug_memory_rw(cpu, addr + len - 1, &last, 1, false) != 0) {
        return -EFAULT;
    }
    return last == '\0' ? int64_t(len) : -EINVAL;
}

int semihost_put_stat(CPU* cpu, uint64_t addr, const struct stat& st) {
    if (st.st_dev > UINT32_MAX || st.st_ino > UINT32_MAX) {
        return -EOVERFLOW;
    }
    uint8_t record[64];
    store_be<uint32_t>(record + 0, uint32_t(st.st_dev));
    store_be<uint32_t>(record + 4, uint32_t(st.st_ino));
    store_be<uint32_t>(record + 8, uint32_t(st.st_mode));
    store_be<uint32_t>(record + 12, uint32_t(st.st_nlink));
    store_be<uint32_t>(record + 16, uint32_t(st.st_uid));
    store_be<uint32_t>(record + 20, uint32_t(st.st_gid));
    store_be<uint32_t>(record + 24, uint32_t(st.st_rdev));
    store_be<uint64_t>(record + 28, uint64_t(st.st_size));
    store_be<uint64_t>(record + 36, uint64_t(st.st_blksize));
    store_be<uint64_t>(record + 44, uint64_t(st.st_blocks));
    store_be<uint32_t>(record + 52, uint32_t(st.st_atime));
    store_be<uint32_t>(record + 56, uint32_t(st.st_mtime));
    store_be<uint32_t>(record + 60, uint32_t(st.st_ctime));
    return cpu_debug_memory_rw(cpu, addr, record, sizeof record, true) == 0 ? 0 : -EFAULT;
}

void semihost_sys_open(CPU* cpu, GdbCompletion complete, uint64_t fname, uint64_t fname_len, int gdb_flags, int mode) {
    int64_t len;
    if (!checked_length(cpu, complete, fname, fname_len, &len)) {
        return;
    }
    if (gdb_syscalls_in_use()) {
        // The descriptor that the debugger gives becomes a guest one when it answers. Only one request is ever
        // pending, since the machine stops until the answer.
        static constinit GdbCompletion pending;
        pending = complete;
        gdb_request_syscall(
            cpu,
            [](CPU* c, uint64_t result, int error) {
                if (error == 0) {
                    const int guestfd = guestfd_alloc();
                    associate_guestfd(guestfd, int(result));
                    result = uint64_t(guestfd);
                }
                pending(c, result, error);
            },
            "open,%s,%x,%x", fname, int(len), uint64_t(gdb_flags), uint64_t(mode));
        return;
    }
    const std::optional<std::string> name = semihost_lock_guest_string(cpu, fname, uint64_t(len));
    if (!name) {
        complete_errno(cpu, complete, EFAULT);
        return;
    }
    const int hostfd = open(name->c_str(), host_open_flags(gdb_flags), mode);
    if (hostfd < 0) {
        complete_errno(cpu, complete, errno);
        return;
    }
    const int guestfd = guestfd_alloc();
    associate_guestfd(guestfd, hostfd);
    complete(cpu, uint64_t(guestfd), 0);
}

void semihost_sys_close(CPU* cpu, GdbCompletion complete, int fd) {
    GuestFD* gf = guestfd_lookup(fd);
    if (!gf) {
        complete_errno(cpu, complete, EBADF);
        return;
    }
    switch (gf->type) {
    case GuestFDType::Gdb: gdb_request_syscall(cpu, complete, "close,%x", uint64_t(gf->hostfd)); break;
    case GuestFDType::Host:
        // The host's own standard streams stay open.
        if (gf->hostfd > 2 && close(gf->hostfd) != 0) {
            complete_errno(cpu, complete, errno);
        } else {
            complete(cpu, 0, 0);
        }
        break;
    default: complete(cpu, 0, 0); break;
    }
    dealloc_guestfd(fd);
}

void semihost_sys_read_gf(CPU* cpu, GdbCompletion complete, GuestFD* gf, uint64_t buf, uint64_t len) {
    len = std::min(len, MAX_LENGTH);
    switch (gf->type) {
    case GuestFDType::Gdb: gdb_request_syscall(cpu, complete, "read,%x,%x,%x", uint64_t(gf->hostfd), buf, len); return;
    case GuestFDType::Host: {
        // A regular file is read piece by piece to the length asked for or its end; anything else, a pipe or a
        // terminal, gives what one read of it does, as it would to a single call.
        struct stat st;
        const bool regular = fstat(gf->hostfd, &st) == 0 && S_ISREG(st.st_mode);
        std::vector<uint8_t> piece(std::min(len, PIECE_LENGTH));
        uint64_t done = 0;
        while (done < len) {
            const size_t want = size_t(std::min<uint64_t>(len - done, piece.size()));
            ssize_t count;
            do {
                count = read(gf->hostfd, piece.data(), want);
            } while (count < 0 && errno == EINTR);
            if (count < 0) {
                if (done) {
                    break;
                }
                complete_errno(cpu, complete, errno);
                return;
            }
            if (!semihost_unlock_guest(cpu, piece, buf + done, uint64_t(count))) {
                complete_errno(cpu, complete, EFAULT);  // What was read would be lost.
                return;
            }
            done += uint64_t(count);
            if (size_t(count) < want || !regular) {
                break;
            }
        }
        complete(cpu, done, 0);
        return;
    }
    case GuestFDType::Static: {
        const uint64_t count = std::min<uint64_t>(len, gf->staticfile.size() - gf->offset);
        if (count &&
            cpu_debug_memory_rw(cpu, buf, const_cast<uint8_t*>(gf->staticfile.data() + gf->offset), count, true) != 0) {
            complete_errno(cpu, complete, EFAULT);
            return;
        }
        gf->offset += count;
        complete(cpu, count, 0);
        return;
    }
    case GuestFDType::Console: {
        // Waiting for input leaves by a long jump, so nothing with a destructor may be live yet.
        zova_semihosting_console_block_until_ready(cpu);
        const size_t want = size_t(std::min(len, PIECE_LENGTH));
        std::vector<uint8_t> buffer(std::max<size_t>(want, 1));
        const size_t count = want ? semihosting_console_read(cpu, buffer.data(), want) : 0;
        if (!semihost_unlock_guest(cpu, buffer, buf, count)) {
            complete_errno(cpu, complete, EFAULT);
        } else {
            complete(cpu, count, 0);
        }
        return;
    }
    case GuestFDType::Unused: break;
    }
    complete_errno(cpu, complete, EBADF);
}

void semihost_sys_read(CPU* cpu, GdbCompletion complete, int fd, uint64_t buf, uint64_t len) {
    if (GuestFD* gf = guestfd_lookup(fd)) {
        semihost_sys_read_gf(cpu, complete, gf, buf, len);
    } else {
        complete_errno(cpu, complete, EBADF);
    }
}

void semihost_sys_write_gf(CPU* cpu, GdbCompletion complete, GuestFD* gf, uint64_t buf, uint64_t len) {
    len = std::min(len, MAX_LENGTH);
    switch (gf->type) {
    case GuestFDType::Gdb: gdb_request_syscall(cpu, complete, "write,%x,%x,%x", uint64_t(gf->hostfd), buf, len); return;
    case GuestFDType::Host:
    case GuestFDType::Console: {
        // Piece by piece, up to the first piece that goes short or fails: what went before it counts as written.
        uint64_t done = 0;
        do {
            const uint64_t want = std::min(len - done, PIECE_LENGTH);
            const std::optional<std::vector<uint8_t>> piece = semihost_lock_guest(cpu, buf + done, want, true);
            if (!piece) {
                if (done) {
                    break;
                }
                complete_errno(cpu, complete, EFAULT);
                return;
            }
            size_t count;
            if (gf->type == GuestFDType::Host) {
                const ssize_t written = write(gf->hostfd, piece->data(), want);
                if (written < 0) {
                    if (done) {
                        break;
                    }
                    complete_host(cpu, complete, written);
                    return;
                }
                count = size_t(written);
            } else {
                count = semihosting_console_write(piece->data(), want);
                if (count == 0 && want != 0) {
                    if (done) {
                        break;
                    }
                    complete_errno(cpu, complete, EIO);
                    return;
                }
            }
            done += count;
            if (count < want) {
                break;
            }
        } while (done < len);
        complete(cpu, done, 0);
        return;
    }
    case GuestFDType::Static:
    case GuestFDType::Unused: break;
    }
    complete_errno(cpu, complete, EBADF);
}

void semihost_sys_write(CPU* cpu, GdbCompletion complete, int fd, uint64_t buf, uint64_t len) {
    if (GuestFD* gf = guestfd_lookup(fd)) {
        semihost_sys_write_gf(cpu, complete, gf, buf, len);
    } else {
        complete_errno(cpu, complete, EBADF);
    }
}

void semihost_sys_lseek(CPU* cpu, GdbCompletion complete, int fd, int64_t offset, int whence) {
    GuestFD* gf = guestfd_lookup(fd);
    if (!gf) {
        complete_errno(cpu, complete, EBADF);
        return;
    }
    switch (gf->type) {
    case GuestFDType::Gdb:
        gdb_request_syscall(cpu, complete, "lseek,%x,%lx,%x", uint64_t(gf->hostfd), uint64_t(offset), uint64_t(whence));
        return;
    case GuestFDType::Host: complete_host(cpu, complete, lseek(gf->hostfd, offset, whence)); return;
    case GuestFDType::Static: {
        const int64_t size = int64_t(gf->staticfile.size());
        int64_t position;
        switch (whence) {
        case SEEK_SET: position = offset; break;
        case SEEK_CUR: position = offset + int64_t(gf->offset); break;
        case SEEK_END: position = offset + size; break;
        default: complete_errno(cpu, complete, EINVAL); return;
        }
        if (position < 0 || position > size) {
            complete_errno(cpu, complete, EINVAL);
            return;
        }
        gf->offset = size_t(position);
        complete(cpu, uint64_t(position), 0);
        return;
    }
    default: complete_errno(cpu, complete, ESPIPE); return;
    }
}

void semihost_sys_isatty(CPU* cpu, GdbCompletion complete, int fd) {
    GuestFD* gf = guestfd_lookup(fd);
    if (!gf) {
        complete(cpu, 0, EBADF);
        return;
    }
    switch (gf->type) {
    case GuestFDType::Gdb: gdb_request_syscall(cpu, complete, "isatty,%x", uint64_t(gf->hostfd)); return;
    case GuestFDType::Host: {
        const int answer = isatty(gf->hostfd);
        complete(cpu, uint64_t(answer), answer ? 0 : errno);
        return;
    }
    case GuestFDType::Static: complete(cpu, 0, ENOTTY); return;
    default: complete(cpu, 1, 0); return;
    }
}

void semihost_sys_flen(CPU* cpu, GdbCompletion fstat_complete, GdbCompletion flen_complete, int fd,
                       uint64_t fstat_addr) {
    GuestFD* gf = guestfd_lookup(fd);
    if (!gf) {
        complete_errno(cpu, flen_complete, EBADF);
        return;
    }
    switch (gf->type) {
    case GuestFDType::Gdb:
        gdb_request_syscall(cpu, fstat_complete, "fstat,%x,%x", uint64_t(gf->hostfd), fstat_addr);
        return;
    case GuestFDType::Host: {
        struct stat st;
        if (fstat(gf->hostfd, &st) != 0) {
            complete_errno(cpu, flen_complete, errno);
        } else {
            flen_complete(cpu, uint64_t(st.st_size), 0);
        }
        return;
    }
    case GuestFDType::Static: flen_complete(cpu, gf->staticfile.size(), 0); return;
    default: complete_errno(cpu, flen_complete, EBADF); return;  // A console has no length.
    }
}

void semihost_sys_fstat(CPU* cpu, GdbCompletion complete, int fd, uint64_t addr) {
    GuestFD* gf = guestfd_lookup(fd);
    if (!gf) {
        complete_errno(cpu, complete, EBADF);
        return;
    }
    struct stat st = {};
    switch (gf->type) {
    case GuestFDType::Gdb: gdb_request_syscall(cpu, complete, "fstat,%x,%x", uint64_t(gf->hostfd), addr); return;
    case GuestFDType::Host:
        if (fstat(gf->hostfd, &st) != 0) {
            complete_errno(cpu, complete, errno);
            return;
        }
        break;
    case GuestFDType::Console:
        st.st_mode = 020666;
        st.st_rdev = 5;
        break;
    default: complete_errno(cpu, complete, EBADF); return;
    }
    const int put = semihost_put_stat(cpu, addr, st);
    complete(cpu, put < 0 ? uint64_t(-1) : 0, put < 0 ? -put : 0);
}

void semihost_sys_stat(CPU* cpu, GdbCompletion complete, uint64_t fname, uint64_t fname_len, uint64_t addr) {
    int64_t len;
    if (gdb_syscalls_in_use()) {
        if (checked_length(cpu, complete, fname, fname_len, &len)) {
            gdb_request_syscall(cpu, complete, "stat,%s,%x", fname, int(len), addr);
        }
        return;
    }
    const std::optional<std::string> name = host_name(cpu, complete, fname, fname_len, &len);
    if (!name) {
        return;
    }
    struct stat st;
    if (stat(name->c_str(), &st) != 0) {
        complete_errno(cpu, complete, errno);
        return;
    }
    const int put = semihost_put_stat(cpu, addr, st);
    complete(cpu, put < 0 ? uint64_t(-1) : 0, put < 0 ? -put : 0);
}

void semihost_sys_remove(CPU* cpu, GdbCompletion complete, uint64_t fname, uint64_t fname_len) {
    int64_t len;
    if (gdb_syscalls_in_use()) {
        if (checked_length(cpu, complete, fname, fname_len, &len)) {
            gdb_request_syscall(cpu, complete, "unlink,%s", fname, int(len));
        }
        return;
    }
    if (const std::optional<std::string> name = host_name(cpu, complete, fname, fname_len, &len)) {
        complete_host(cpu, complete, remove(name->c_str()));
    }
}

void semihost_sys_rename(CPU* cpu, GdbCompletion complete, uint64_t oname, uint64_t oname_len, uint64_t nname,
                         uint64_t nname_len) {
    int64_t olen, nlen;
    if (gdb_syscalls_in_use()) {
        if (checked_length(cpu, complete, oname, oname_len, &olen) &&
            checked_length(cpu, complete, nname, nname_len, &nlen)) {
            gdb_request_syscall(cpu, complete, "rename,%s,%s", oname, int(olen), nname, int(nlen));
        }
        return;
    }
    const std::optional<std::string> old_name = host_name(cpu, complete, oname, oname_len, &olen);
    if (!old_name) {
        return;
    }
    if (const std::optional<std::string> new_name = host_name(cpu, complete, nname, nname_len, &nlen)) {
        complete_host(cpu, complete, rename(old_name->c_str(), new_name->c_str()));
    }
}

void semihost_sys_system(CPU* cpu, GdbCompletion complete, uint64_t cmd, uint64_t cmd_len) {
    int64_t len;
    if (gdb_syscalls_in_use()) {
        if (checked_length(cpu, complete, cmd, cmd_len, &len)) {
            gdb_request_syscall(cpu, complete, "system,%s", cmd, int(len));
        }
        return;
    }
    if (const std::optional<std::string> command = host_name(cpu, complete, cmd, cmd_len, &len)) {
        const int status = system(command->c_str());
        complete(cpu, uint64_t(int64_t(status)), status == -1 ? errno : 0);
    }
}

void semihost_sys_gettimeofday(CPU* cpu, GdbCompletion complete, uint64_t tv_addr, uint64_t tz_addr) {
    if (gdb_syscalls_in_use()) {
        gdb_request_syscall(cpu, complete, "gettimeofday,%x,%x", tv_addr, tz_addr);
        return;
    }
    if (tz_addr != 0) {
        complete_errno(cpu, complete, EINVAL);
        return;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    uint8_t record[12];
    store_be<uint32_t>(record, uint32_t(now.tv_sec));
    store_be<uint64_t>(record + 4, uint64_t(now.tv_usec));
    if (cpu_debug_memory_rw(cpu, tv_addr, record, sizeof record, true) != 0) {
        complete_errno(cpu, complete, EFAULT);
        return;
    }
    complete(cpu, 0, 0);
}

void semihost_sys_poll_one(CPU* cpu, GdbCompletion complete, int fd, int events, int timeout) {
    GuestFD* gf = guestfd_lookup(fd);
    if (!gf || gf->type == GuestFDType::Gdb || gf->type == GuestFDType::Static) {
        complete(cpu, SEMIHOST_POLLNVAL, 1);
        return;
    }
    if (gf->type == GuestFDType::Host) {
        complete(cpu, uint64_t(events & (SEMIHOST_POLLIN | SEMIHOST_POLLOUT)), 0);
        return;
    }
    if (events == SEMIHOST_POLLIN && timeout < 0) {
        zova_semihosting_console_block_until_ready(cpu);
        complete(cpu, SEMIHOST_POLLIN, 0);
    } else if (events & SEMIHOST_POLLIN) {
        complete(cpu, uint64_t(zova_semihosting_console_ready() ? events : events & SEMIHOST_POLLOUT), 0);
    } else {
        complete(cpu, uint64_t(events & SEMIHOST_POLLOUT), 0);
    }
}

}  // namespace zova
