// Memory from the host.

#include "base/util/host_memory.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/numbers.h"
#include "base/util/unique_fd.h"
#include "base/util/units.h"

namespace zova {

int icache_line_size, icache_line_size_log2;
int dcache_line_size, dcache_line_size_log2;

namespace {

ZOVA_TRACE_EVENT(zova_anon_ram_alloc, "size %zu ptr %p");
ZOVA_TRACE_EVENT(zova_anon_ram_free, "ptr %p size %zu");
ZOVA_TRACE_EVENT(zova_memalign, "alignment %zu size %zu ptr %p");
ZOVA_TRACE_EVENT(zova_vfree, "ptr %p");

constexpr size_t HOST_PAGE = zova_real_host_page_size();
constexpr int MEMFD_HUGE_SHIFT = 26;

[[gnu::constructor]] void init_cache_info() {
    constexpr long DEFAULT_LINE = 64;
    const long icache = sysconf(_SC_LEVEL1_ICACHE_LINESIZE);
    const long dcache = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    const unsigned isize = icache > 0 ? icache : dcache > 0 ? dcache : DEFAULT_LINE;
    const unsigned dsize = dcache > 0 ? dcache : isize;
    assert(std::has_single_bit(isize) && std::has_single_bit(dsize));
    icache_line_size = isize;
    icache_line_size_log2 = std::countr_zero(isize);
    dcache_line_size = dsize;
    dcache_line_size_log2 = std::countr_zero(dsize);
}

/// Whether MAP_NORESERVE would have its effect. Reports why not.
bool can_skip_swap_reservation(int fd, uint32_t flags) {
    constexpr const char* POLICY_FILE = "/proc/sys/vm/overcommit_memory";
    constexpr unsigned NEVER_OVERCOMMIT = 2;

    // Only private writable memory, and shared anonymous memory, is accounted at all.
    if (fd_page_size(fd) != HOST_PAGE || (flags & RAM_MAP_READONLY) || ((flags & RAM_MAP_SHARED) && fd >= 0)) {
        return true;
    }
    g_autofree char* text = nullptr;
    const char* end;
    unsigned policy;
    if (!g_file_get_contents(POLICY_FILE, &text, nullptr, nullptr) || zova_strtoui(text, &end, 0, &policy) < 0 ||
        (*end && *end != '\n')) {
        error_report_msg("Skipping reservation of swap space is not supported: Could not read: \"%s\"", POLICY_FILE);
        return false;
    }
    if (policy == NEVER_OVERCOMMIT) {
        error_report_msg("Skipping reservation of swap space is not supported: \"%s\" is \"%u\"", POLICY_FILE, policy);
        return false;
    }
    return true;
}

int zova_mprotect__osdep(void* address, size_t size, int protection) {
    assert(is_aligned(reinterpret_cast<uintptr_t>(address), HOST_PAGE) && is_aligned(size, HOST_PAGE));
    if (mprotect(address, size, protection) < 0) {
        error_report_msg("%s: mprotect failed: %s", __func__, strerror(errno));
        return -1;
    }
    return 0;
}

UniqueFd create_unnamed_file(size_t size) {
    std::string name = string_printf("%s/memfd-XXXXXX", g_get_tmp_dir());
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        return {};
    }
    unlink(name.c_str());
    return ftruncate(fd.get(), size) == 0 ? std::move(fd) : UniqueFd();
}

[[noreturn]] void abort_with_errno(const char* message) {
    perror(message);
    abort();
}

}  // namespace

size_t fd_page_size(int fd) {
    struct statfs info;
    if (fd >= 0 && retry_on_eintr([&] { return fstatfs(fd, &info); }) == 0 && info.f_type == HUGETLBFS_MAGIC) {
        return info.f_bsize;
    }
    return HOST_PAGE;
}

size_t host_physical_memory_size() {
    const size_t pages = std::max(sysconf(_SC_PHYS_PAGES), 0L);
    return pages > SIZE_MAX / HOST_PAGE ? SIZE_MAX : pages * HOST_PAGE;
}

void* zova_ram_mmap(int fd, size_t size, size_t align, uint32_t flags, off_t offset) {
    assert(std::has_single_bit(align) && align >= HOST_PAGE);
    if (size > SIZE_MAX - align - HOST_PAGE) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    if ((flags & RAM_MAP_NORESERVE) && !can_skip_swap_reservation(fd, flags)) {
        errno = EINVAL;
        return MAP_FAILED;
    }

    // Reserve enough address space to hold an aligned mapping and its guard page, then trim.
    const size_t kept = align_up(size, HOST_PAGE) + HOST_PAGE;
    const size_t reserved = kept - HOST_PAGE + align;
    auto* reservation = static_cast<uint8_t*>(mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (reservation == MAP_FAILED) {
        return MAP_FAILED;
    }
    const size_t lead = -reinterpret_cast<uintptr_t>(reservation) % align;
    uint8_t* start = reservation + lead;

    const int protection = PROT_READ | (flags & RAM_MAP_READONLY ? 0 : PROT_WRITE);
    const int mode = MAP_FIXED | (fd < 0 ? MAP_ANONYMOUS : 0) | (flags & RAM_MAP_SHARED ? MAP_SHARED : MAP_PRIVATE) |
                     (flags & RAM_MAP_NORESERVE ? MAP_NORESERVE : 0);
    if (mmap(start, size, protection, mode, fd, offset) == MAP_FAILED) {
        munmap(reservation, reserved);
        return MAP_FAILED;
    }
    if (lead > 0) {
        munmap(reservation, lead);
    }
    if (reserved > lead + kept) {
        munmap(start + kept, reserved - lead - kept);
    }
    return start;
}

void zova_ram_unmap(int, void* address, size_t size) {
    if (address) {
        munmap(address, size + HOST_PAGE);
    }
}

void* zova_anon_ram_alloc(size_t size, uint64_t* align, bool shared, bool noreserve) {
    const uint32_t flags = (shared ? RAM_MAP_SHARED : 0u) | (noreserve ? RAM_MAP_NORESERVE : 0u);
    void* address = zova_ram_mmap(-1, size, ANON_RAM_ALIGN, flags, 0);
    if (address == MAP_FAILED) {
        return nullptr;
    }
    if (align) {
        *align = ANON_RAM_ALIGN;
    }
    trace_zova_anon_ram_alloc(size, address);
    return address;
}

void zova_anon_ram_free(void* address, size_t size) {
    trace_zova_anon_ram_free(address, size);
    zova_ram_unmap(-1, address, size);
}

void* stack_alloc_guarded(size_t* size) {
    const size_t minimum = std::max(sysconf(_SC_THREAD_STACK_MIN), 0L);
    *size = align_up(std::max(*size, minimum), HOST_PAGE) + HOST_PAGE;
    void* base = mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        abort_with_errno("failed to allocate memory for stack");
    }
    if (mprotect(base, HOST_PAGE, PROT_NONE) < 0) {
        abort_with_errno("failed to set up stack guard page");
    }
    return base;
}

void stack_free_guarded(void* base, size_t size) { munmap(base, size); }

int zova_memfd_create(const char* name, size_t size, bool huge_pages, uint64_t huge_page_size, unsigned seals,
                      Error** errp) {
    if (huge_page_size != 0 && !std::has_single_bit(huge_page_size)) {
        error_set_msg(errp, "Hugepage size must be a power of 2");
        return -1;
    }
    unsigned flags = MFD_CLOEXEC | (seals ? MFD_ALLOW_SEALING : 0);
    if (huge_pages) {
        flags |= MFD_HUGETLB | (huge_page_size ? std::countr_zero(huge_page_size) : 0) << MEMFD_HUGE_SHIFT;
    }
    UniqueFd fd(memfd_create(name, flags));
    if (!fd) {
        error_set_errno_msg(errp, errno, "failed to create memfd with flags 0x%x", flags);
        return -1;
    }
    if (ftruncate(fd.get(), size) < 0) {
        error_set_errno_msg(errp, errno, "failed to resize memfd to %zu", size);
        return -1;
    }
    if (seals && fcntl(fd.get(), F_ADD_SEALS, seals) < 0) {
        error_set_errno_msg(errp, errno, "failed to add seals 0x%x", seals);
        return -1;
    }
    return fd.release();
}

void* zova_memfd_alloc(const char* name, size_t size, unsigned seals, int* fd, Error** errp) {
    UniqueFd file(zova_memfd_create(name, size, false, 0, seals, nullptr));
    if (!file) {
        file.reset(zova_memfd_create(name, size, false, 0, 0, nullptr));
    }
    if (!file) {
        file = create_unnamed_file(size);
    }
    void* address = file ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0) : MAP_FAILED;
    if (address == MAP_FAILED) {
        error_set_errno_msg(errp, errno, "failed to allocate shared memory");
        return nullptr;
    }
    *fd = file.release();
    return address;
}

void zova_memfd_unmap_close(void* address, size_t size, int fd) {
    if (address) {
        munmap(address, size);
    }
    if (fd >= 0) {
        close(fd);
    }
}

bool zova_memfd_usable() {
    static const bool usable = [] {
        int fd = -1;
        void* address = zova_memfd_alloc("test", HOST_PAGE, 0, &fd, nullptr);
        zova_memfd_unmap_close(address, HOST_PAGE, fd);
        return address != nullptr;
    }();
    return usable;
}

bool zova_memfd_flags_supported(unsigned flags) {
    return static_cast<bool>(UniqueFd(memfd_create("test", flags | MFD_CLOEXEC)));
}

void* zova_try_memalign(size_t alignment, size_t size) {
    alignment = std::max(alignment, sizeof(void*));
    assert(std::has_single_bit(alignment));
    size = std::max<size_t>(size, 1);
    void* block = nullptr;
    if (const int error = posix_memalign(&block, alignment, size)) {
        errno = error;
        block = nullptr;
    }
    trace_zova_memalign(alignment, size, block);
    return block;
}

void* zova_memalign(size_t alignment, size_t size) {
    void* block = zova_try_memalign(alignment, size);
    if (!block) {
        fprintf(stderr, "zova_memalign: failed to allocate %zu bytes at alignment %zu: %s\n", size, alignment,
                strerror(errno));
        abort();
    }
    return block;
}

void zova_vfree(void* block) {
    trace_zova_vfree(block);
    free(block);
}

int zova_mprotect_rw(void* address, size_t size) { return zova_mprotect__osdep(address, size, PROT_READ | PROT_WRITE); }

int zova_mprotect_rwx(void* address, size_t size) {
    return zova_mprotect__osdep(address, size, PROT_READ | PROT_WRITE | PROT_EXEC);
}

int zova_mprotect_none(void* address, size_t size) { return zova_mprotect__osdep(address, size, PROT_NONE); }

int zova_madvise(void* address, size_t length, int advice) {
    if (advice == MADVISE_UNAVAILABLE) {
        errno = EINVAL;
        return -1;
    }
    return madvise(address, length, advice);
}

int zova_msync_range(void* address, size_t length) {
    const size_t lead = reinterpret_cast<uintptr_t>(address) % HOST_PAGE;
    return msync(static_cast<uint8_t*>(address) - lead, align_up(length + lead, HOST_PAGE), MS_SYNC);
}

}  // namespace zova
