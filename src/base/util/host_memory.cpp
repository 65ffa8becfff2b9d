// Memory from the host.

#include "base/util/host_memory.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/magic.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/async/thread_context.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/numbers.h"
#include "base/util/unique_fd.h"
#include "base/util/units.h"

namespace zova {

// Obtains host memory for the rest of the program: aligned RAM mappings with a guard page, memory
// backed by file descriptors, guarded stacks and heap blocks. RAM mappings go through one path
// that reserves inaccessible address space, maps over the aligned part and trims the rest, and
// their release depends on being given the same size again. Preallocation faults pages in from
// several threads under a temporary SIGBUS handler; that handler and its saved predecessor are
// process-wide state, so such runs take turns. Failures come back as null, MAP_FAILED, -1 or false
// with errno or an Error set, except in the helpers that abort.
int icache_line_size, icache_line_size_log2;
int dcache_line_size, dcache_line_size_log2;

namespace {

ZOVA_TRACE_EVENT(zova_anon_ram_alloc, "size %zu ptr %p");
ZOVA_TRACE_EVENT(zova_anon_ram_free, "ptr %p size %zu");
ZOVA_TRACE_EVENT(zova_memalign, "alignment %zu size %zu ptr %p");
ZOVA_TRACE_EVENT(zova_vfree, "ptr %p");

constexpr size_t HOST_PAGE = zova_real_host_page_size();
// The log2 of an explicit huge page size is placed in the memfd flags from this bit upwards.
constexpr int MEMFD_HUGE_SHIFT = 26;

// Runs before main. sysconf gives 0 or -1 for an unknown line size, so each cache borrows the
// other's value before falling back to 64: with the instruction size unknown and a data size of
// 128, both become 128 and both logarithms 7. The logarithms are exact because the sizes are
// asserted to be powers of two.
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
    // The kernel ends the number with a newline, so "1\n" is accepted, while any other trailing
    // text counts as unreadable and refuses the request.
    if (!g_file_get_contents(POLICY_FILE, &text, nullptr, nullptr) || zova_strtoui(text, &end, 0, &policy) < 0 ||
        (*end && *end != '\n')) {
        error_report_msg("Skipping reservation of swap space is not supported: Could not read: \"%s\"", POLICY_FILE);
        return false;
    }
    // In this mode the kernel ignores MAP_NORESERVE and accounts for the mapping anyway, so the
    // request is refused rather than silently not honoured.
    if (policy == NEVER_OVERCOMMIT) {
        error_report_msg("Skipping reservation of swap space is not supported: \"%s\" is \"%u\"", POLICY_FILE, policy);
        return false;
    }
    return true;
}

// Both address and size must be multiples of the host page, which is asserted. A failing mprotect
// is reported here, so callers need only pass on the -1.
int zova_mprotect__osdep(void* address, size_t size, int protection) {
    assert(is_aligned(reinterpret_cast<uintptr_t>(address), HOST_PAGE) && is_aligned(size, HOST_PAGE));
    if (mprotect(address, size, protection) < 0) {
        error_report_msg("%s: mprotect failed: %s", __func__, strerror(errno));
        return -1;
    }
    return 0;
}

// Gives a file that lives only as long as its descriptor. mkostemp writes the chosen name over the
// X characters, so the string must be writable, and unlink then removes that same name. Failure at
// either creation or resizing yields an empty descriptor.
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

// Preallocation. Each thread touches one slice of the area; the threads start together, once all exist, so
// that their page faults do not slow the creation of the later ones.

// This host has no advice that populates pages for writing, so the touching method is the one that runs.
constexpr int MADVISE_POPULATE_WRITE = MADVISE_UNAVAILABLE;
constexpr int PREALLOC_MAX_THREADS = 16;
constexpr size_t PREALLOC_BYTES_PER_THREAD = 64 * MiB;

struct PreallocRun;

// One worker's slice, numpages pages of hpagesize bytes from addr. env is where the SIGBUS handler
// jumps back to, and result is written by the worker and read after the join.
struct PreallocThread {
    char* addr = nullptr;
    size_t numpages = 0;
    size_t hpagesize = 0;
    ZovaThread thread;
    sigjmp_buf env;
    PreallocRun* run = nullptr;
    int result = 0;
};

// The records are held by pointer so that their addresses stay fixed while workers and the signal
// handler use them. The vector is complete before the first thread is spawned and does not change
// afterwards, which lets the handler walk it without a lock. all_threads_created is guarded by
// prealloc_start_mutex.
struct PreallocRun {
    bool all_threads_created = false;
    std::vector<std::unique_ptr<PreallocThread>> threads;
};

constinit ZovaMutex prealloc_start_mutex;
constinit ZovaCond prealloc_start_cond;
// Held from installing the SIGBUS handler until the previous one is back. Two overlapping runs
// would otherwise overwrite sigbus_oldact and sigbus_run for each other.
constinit ZovaMutex sigbus_mutex;
struct sigaction sigbus_oldact;
/// The run whose threads the SIGBUS handler serves.
constinit std::atomic<PreallocRun*> sigbus_run{nullptr};

// A fault in one of the run's own workers jumps back into that worker, which then reports -EFAULT.
// SIGBUS in another thread goes to the previous handler if that one was installed with SA_SIGINFO.
void prealloc_sigbus_handler(int signal, siginfo_t* info, void* context) {
    if (PreallocRun* run = sigbus_run.load()) {
        for (const auto& thread : run->threads) {
            if (zova_thread_is_current(&thread->thread)) {
                siglongjmp(thread->env, 1);
            }
        }
    }
    if (sigbus_oldact.sa_flags & SA_SIGINFO) {
        sigbus_oldact.sa_sigaction(signal, info, context);
        return;
    }
    warn_report_msg("zova_prealloc_mem: unrelated SIGBUS detected and ignored");
}

void prealloc_wait_for_start(const PreallocThread* thread) {
    const std::lock_guard guard(prealloc_start_mutex);
    // The loop rechecks the flag after each wake-up, and testing it under the mutex means a
    // broadcast cannot slip in between the test and the wait.
    while (!thread->run->all_threads_created) {
        zova_cond_wait(&prealloc_start_cond, &prealloc_start_mutex);
    }
}

int prealloc_touch_worker(PreallocThread* thread) {
    prealloc_wait_for_start(thread);
    sigset_t set, oldset;
    sigemptyset(&set);
    sigaddset(&set, SIGBUS);
    // A new thread inherits its creator's signal mask. If SIGBUS were still blocked when a page
    // fault raised it, the kernel would kill the process instead of running the handler.
    pthread_sigmask(SIG_UNBLOCK, &set, &oldset);
    int result = 0;
    // The jump point is set before the first touch, so the handler has a valid env for any fault
    // in the loop. The argument 1 saves the signal mask as well; without it SIGBUS would stay
    // blocked after jumping out of the handler.
    if (sigsetjmp(thread->env, 1)) {
        result = -EFAULT;
    } else {
        // Read and write back the first byte of each page, which faults it in and keeps its contents.
        for (size_t page = 0; page < thread->numpages; page++) {
            auto* byte = reinterpret_cast<volatile char*>(thread->addr + page * thread->hpagesize);
            *byte = *byte;
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
    return result;
}

int prealloc_populate_worker(PreallocThread* thread) {
    prealloc_wait_for_start(thread);
    if (thread->numpages != 0 &&
        zova_madvise(thread->addr, thread->numpages * thread->hpagesize, MADVISE_POPULATE_WRITE) != 0) {
        return -errno;
    }
    return 0;
}

// Bounded by the online processors, the caller's maximum, the fixed maximum, the page count and
// one thread per 64 MiB. For example, 100 MiB gets one thread, and 1 GiB in 4 KiB pages allows 16,
// cut to 8 on a host with 8 processors. Two 1 GiB pages get at most two threads. With no pages the
// result is 0, which the caller raises to 1.
int prealloc_thread_count(int max_threads, size_t hpagesize, size_t numpages) {
    const long host_procs = sysconf(_SC_NPROCESSORS_ONLN);
    int count = 1;
    if (host_procs > 0) {
        count = static_cast<int>(std::min<long>({host_procs, max_threads, PREALLOC_MAX_THREADS}));
    }
    count = static_cast<int>(std::min<size_t>(count, numpages));
    return static_cast<int>(
        std::min<size_t>(count, std::max<size_t>(1, hpagesize * numpages / PREALLOC_BYTES_PER_THREAD)));
}

int prealloc_touch_all_pages(char* area, size_t hpagesize, size_t numpages, int max_threads, ThreadContext* context,
                             bool use_madv_populate_write) {
    const int num_threads = std::max(prealloc_thread_count(max_threads, hpagesize, numpages), 1);
    // With a single thread there is nothing to start together, so the advice is given directly
    // from the calling thread.
    if (use_madv_populate_write && num_threads == 1) {
        return zova_madvise(area, hpagesize * numpages, MADVISE_POPULATE_WRITE) != 0 ? -errno : 0;
    }

    PreallocRun run;
    // The remainder is spread one page at a time over the first threads: 10 pages over 4 threads
    // become slices of 3, 3, 2 and 2.
    const size_t numpages_per_thread = numpages / num_threads;
    size_t leftover = numpages % num_threads;
    char* addr = area;
    for (int i = 0; i < num_threads; i++) {
        auto thread = std::make_unique<PreallocThread>();
        thread->addr = addr;
        thread->numpages = numpages_per_thread + (leftover ? 1 : 0);
        leftover -= leftover ? 1 : 0;
        thread->hpagesize = hpagesize;
        thread->run = &run;
        addr += thread->numpages * hpagesize;
        run.threads.push_back(std::move(thread));
    }
    for (const auto& owned : run.threads) {
        PreallocThread* thread = owned.get();
        Closure<void()> body = [thread, use_madv_populate_write] {
            thread->result = use_madv_populate_write ? prealloc_populate_worker(thread) : prealloc_touch_worker(thread);
        };
        if (context) {
            thread_context_spawn_thread(context, &thread->thread, "touch_pages", std::move(body), ZOVA_THREAD_JOINABLE);
        } else {
            zova_thread_create(&thread->thread, "touch_pages", std::move(body), ZOVA_THREAD_JOINABLE);
        }
    }
    if (!use_madv_populate_write) {
        // Must be set before the workers are released below, since the first touch can already
        // raise SIGBUS and the handler finds its threads through this pointer.
        sigbus_run = &run;
    }
    {
        const std::lock_guard guard(prealloc_start_mutex);
        run.all_threads_created = true;
        zova_cond_broadcast(&prealloc_start_cond);
    }
    int result = 0;
    // Every thread is joined even after a failure, because the workers use run, which lives on
    // this stack frame. If several fail, the error of the last one in slice order is returned.
    for (const auto& thread : run.threads) {
        zova_thread_join(&thread->thread);
        if (thread->result != 0) {
            result = thread->result;
        }
    }
    if (!use_madv_populate_write) {
        // Cleared only after the joins, when no worker can fault any more, and before run goes out
        // of scope and would leave the handler a dangling pointer.
        sigbus_run = nullptr;
    }
    return result;
}

// Tries the advice on the first page. EINVAL means it is not available; any other error still
// counts as available, so that the real run meets and reports it.
bool madv_populate_write_possible(char* area, size_t pagesize) {
    return !zova_madvise(area, pagesize, MADVISE_POPULATE_WRITE) || errno != EINVAL;
}

}  // namespace

// On hugetlbfs the file system's block size is the huge page size. A negative descriptor, a
// failing fstatfs or any other file system gives the host page size.
size_t fd_page_size(int fd) {
    struct statfs info;
    if (fd >= 0 && retry_on_eintr([&] { return fstatfs(fd, &info); }) == 0 && info.f_type == HUGETLBFS_MAGIC) {
        return info.f_bsize;
    }
    return HOST_PAGE;
}

size_t host_physical_memory_size() {
    const size_t pages = std::max(sysconf(_SC_PHYS_PAGES), 0L);
    // Saturates at SIZE_MAX instead of wrapping; an unknown page count has become 0 above.
    return pages > SIZE_MAX / HOST_PAGE ? SIZE_MAX : pages * HOST_PAGE;
}

// Returns an address aligned to align, followed by one inaccessible guard page, or MAP_FAILED with
// errno set. The result is to be released with zova_ram_unmap and the same size, as the guard page
// has to go too.
void* zova_ram_mmap(int fd, size_t size, size_t align, uint32_t flags, off_t offset) {
    assert(std::has_single_bit(align) && align >= HOST_PAGE);
    // Keeps the rounding and additions below from wrapping around.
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
    // The distance up to the next multiple of align. Both values are page-aligned, so lead is at
    // most align - HOST_PAGE and lead + kept fits in reserved. With 4 KiB pages, a size of 1 MiB
    // and an align of 2 MiB, 3 MiB are reserved; if they begin 1 MiB past a boundary, lead is 1
    // MiB and 1020 KiB are trimmed from the tail.
    const size_t lead = -reinterpret_cast<uintptr_t>(reservation) % align;
    uint8_t* start = reservation + lead;

    const int protection = PROT_READ | (flags & RAM_MAP_READONLY ? 0 : PROT_WRITE);
    const int mode = MAP_FIXED | (fd < 0 ? MAP_ANONYMOUS : 0) | (flags & RAM_MAP_SHARED ? MAP_SHARED : MAP_PRIVATE) |
                     (flags & RAM_MAP_NORESERVE ? MAP_NORESERVE : 0);
    // MAP_FIXED replaces the reserved pages in place, so no other thread can take the range in
    // between. The page after the mapping keeps PROT_NONE from the reservation and serves as the
    // guard.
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
        // munmap rounds the length up to whole pages, so an unrounded size still covers the guard:
        // with 4 KiB pages, 5000 + 4096 becomes 12288, two data pages and the guard.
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

// Faults in every page of the area, keeping its contents. The page size comes from fd, and a
// partial last page counts as a whole one: 5 MiB in 2 MiB pages is 3 pages.
bool zova_prealloc_mem(int fd, void* area, size_t size, int max_threads, ThreadContext* context, Error** errp) {
    const size_t hpagesize = fd_page_size(fd);
    const size_t numpages = (size + hpagesize - 1) / hpagesize;
    const bool use_madv_populate_write = madv_populate_write_possible(static_cast<char*>(area), hpagesize);

    std::unique_lock<ZovaMutex> sigbus_guard;
    if (!use_madv_populate_write) {
        sigbus_guard = std::unique_lock(sigbus_mutex);
        struct sigaction act = {};
        act.sa_sigaction = prealloc_sigbus_handler;
        act.sa_flags = SA_SIGINFO;
        sigemptyset(&act.sa_mask);
        if (sigaction(SIGBUS, &act, &sigbus_oldact) != 0) {
            error_set_errno_msg(errp, errno, "zova_prealloc_mem: failed to install signal handler");
            return false;
        }
    }

    const int result = prealloc_touch_all_pages(static_cast<char*>(area), hpagesize, numpages, max_threads, context,
                                                use_madv_populate_write);
    if (result != 0) {
        error_set_errno_msg(errp, -result, "zova_prealloc_mem: preallocating memory failed");
    }
    // Runs after a failed preallocation too. The process exits if the old handler cannot be put
    // back, rather than go on with the temporary one.
    if (!use_madv_populate_write && sigaction(SIGBUS, &sigbus_oldact, nullptr) != 0) {
        perror("zova_prealloc_mem: failed to reinstall signal handler");
        exit(1);
    }
    return result == 0;
}

void* zova_zero_pages_alloc(size_t size) {
    void* address =
        mmap(nullptr, align_up(size, HOST_PAGE), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
        abort_with_errno("failed to allocate zeroed memory");
    }
    return address;
}

// size is both input and output: it returns the whole mapping including the guard, and that value
// is what stack_free_guarded needs. With 4 KiB pages and a smaller system minimum, 100000 becomes
// 102400 + 4096 = 106496.
void* stack_alloc_guarded(size_t* size) {
    const size_t minimum = std::max(sysconf(_SC_THREAD_STACK_MIN), 0L);
    *size = align_up(std::max(*size, minimum), HOST_PAGE) + HOST_PAGE;
    void* base = mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        abort_with_errno("failed to allocate memory for stack");
    }
    // Stacks grow downwards, so the guard is the lowest page and an overflow faults there instead
    // of running into neighbouring memory.
    if (mprotect(base, HOST_PAGE, PROT_NONE) < 0) {
        abort_with_errno("failed to set up stack guard page");
    }
    return base;
}

void stack_free_guarded(void* base, size_t size) { munmap(base, size); }

// Only regular files have a size to check against, so anything else, or a failing fstat, is let
// through as true.
bool fd_holds_range(int fd, uint64_t offset, uint64_t length) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return true;
    }
    const auto size = uint64_t(st.st_size);
    // Subtracting after the first test avoids the overflow that offset + length could have. In a
    // file of 8192 bytes, offset 4096 with length 4096 fits and length 4097 does not.
    return offset <= size && length <= size - offset;
}

int zova_memfd_create(const char* name, size_t size, bool huge_pages, uint64_t huge_page_size, unsigned seals,
                      Error** errp) {
    if (huge_page_size != 0 && !std::has_single_bit(huge_page_size)) {
        error_set_msg(errp, "Hugepage size must be a power of 2");
        return -1;
    }
    unsigned flags = MFD_CLOEXEC | (seals ? MFD_ALLOW_SEALING : 0);
    if (huge_pages) {
        // A size of 0 leaves the choice to the system's default huge page; 2 MiB is encoded as 21.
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
    // Sealing comes after the resize, because a seal against growing or shrinking would make
    // ftruncate fail.
    if (seals && fcntl(fd.get(), F_ADD_SEALS, seals) < 0) {
        error_set_errno_msg(errp, errno, "failed to add seals 0x%x", seals);
        return -1;
    }
    return fd.release();
}

// Falls back from a sealed memfd to an unsealed one and then to an unlinked temporary file, so
// success does not promise that the seals are in place. The first attempts discard their errors,
// and fd is written only on success, when the caller takes ownership of it.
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
    // The static runs the probe once, on first use, and later calls return the stored answer.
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

// posix_memalign wants an alignment of at least a pointer's size, and a size of 0 is raised to 1
// so that null can only mean failure. It returns its error instead of setting errno, hence the
// copy.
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
    // Gives the same errno as the kernel does for advice it does not know, so callers need one
    // check for both cases.
    if (advice == MADVISE_UNAVAILABLE) {
        errno = EINVAL;
        return -1;
    }
    return madvise(address, length, advice);
}

// msync requires a page-aligned address, so the range is widened to whole pages at both ends. With
// 4 KiB pages, 0x1000 bytes at 0x1234 become 0x2000 bytes from 0x1000.
int zova_msync_range(void* address, size_t length) {
    const size_t lead = reinterpret_cast<uintptr_t>(address) % HOST_PAGE;
    return msync(static_cast<uint8_t*>(address) - lead, align_up(length + lead, HOST_PAGE), MS_SYNC);
}

}  // namespace zova
