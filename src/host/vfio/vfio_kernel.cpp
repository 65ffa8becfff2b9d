// The real table of VFIO host calls.

#include "host/vfio/vfio_kernel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace zova {

// Binds each entry of the call table to the system call it names through captureless lambdas,
// which convert to plain function pointers, with open adding O_CLOEXEC so that descriptors do not
// pass into programs the process executes.
const VfioSyscalls vfio_host_syscalls{
    .open = [](const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); },
    .close = [](int fd) { return ::close(fd); },
    .ioctl = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
    .readlink = [](const char* path, char* buf, size_t size) { return ::readlink(path, buf, size); },
    .pread = [](int fd, void* buf, size_t count, off_t offset) { return ::pread(fd, buf, count, offset); },
    .pwrite = [](int fd, const void* buf, size_t count, off_t offset) { return ::pwrite(fd, buf, count, offset); },
    .mmap = [](void* addr, size_t length, int prot, int flags, int fd,
               off_t offset) { return ::mmap(addr, length, prot, flags, fd, offset); },
    .munmap = [](void* addr, size_t length) { return ::munmap(addr, length); },
    .stat = [](const char* path, struct stat* st) { return ::stat(path, st); },
    .realpath = [](const char* path, char* resolved) { return ::realpath(path, resolved); },
};

// A copy, so replacing entries here leaves the real table intact for restoring them. It stands
// after that table because the two are initialised in this order.
VfioSyscalls vfio_syscalls = vfio_host_syscalls;

}  // namespace zova
