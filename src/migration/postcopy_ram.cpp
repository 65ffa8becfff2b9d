// Postcopy RAM on the destination: the host check, emptying and registering guest RAM, the fault thread that asks
// the source for missing pages, placing arrived pages, the vCPUs' blocked time, and the clean-up.

#include "migration/postcopy_ram.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/async/clock.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/vmstate/stream.h"
#include "machine/cpu/cpu_list.h"
#include "machine/memory/flatview.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/ram_discard_manager.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/settings.h"

namespace zova {
namespace {

// Lets the machine run on the destination while part of its RAM is still on the source. Emptied
// guest RAM is registered with a userfaultfd, so touching a missing page stops the toucher and
// sends a message to the fault thread, which asks the source for the page; placing the page later
// fills it, wakes the waiter and tells the shared clients. Order matters: emptying records the
// postcopy_len that the discard phase and setup use, and cleanup ends the threads before it closes
// the descriptors. The sides share MigrationIncomingState, each block's received bitmap and the
// optional blocktime record.
ZOVA_TRACE_EVENT(get_mem_fault_cpu_index, "cpu: %d, pid: %u");
ZOVA_TRACE_EVENT(mark_postcopy_blocktime_begin, "addr: 0x%lx, dd: %p, time: %u, cpu: %d, already_received: %d");
ZOVA_TRACE_EVENT(mark_postcopy_blocktime_end, "addr: 0x%lx, dd: %p, time: %u, affected_cpu: %d");
ZOVA_TRACE_EVENT(postcopy_cleanup_range, "%s: %p offset=0x%zx length=0x%zx");
ZOVA_TRACE_EVENT(postcopy_init_range, "%s: %p offset=0x%zx length=0x%zx");
ZOVA_TRACE_EVENT(postcopy_nhp_range, "%s: %p offset=0x%zx length=0x%zx");
ZOVA_TRACE_EVENT(postcopy_page_req_del, "resolved page req %p total %d");
ZOVA_TRACE_EVENT(postcopy_pause_fault_thread, "");
ZOVA_TRACE_EVENT(postcopy_pause_fault_thread_continued, "");
ZOVA_TRACE_EVENT(postcopy_place_page, "host=%p");
ZOVA_TRACE_EVENT(postcopy_place_page_zero, "host=%p");
ZOVA_TRACE_EVENT(postcopy_ram_enable_notify, "");
ZOVA_TRACE_EVENT(postcopy_ram_fault_thread_entry, "");
ZOVA_TRACE_EVENT(postcopy_ram_fault_thread_exit, "");
ZOVA_TRACE_EVENT(postcopy_ram_fault_thread_fds_core, "ufd: %d quitfd: %d");
ZOVA_TRACE_EVENT(postcopy_ram_fault_thread_fds_extra, "%zd/%s: %d");
ZOVA_TRACE_EVENT(postcopy_ram_fault_thread_quit, "");
ZOVA_TRACE_EVENT(postcopy_ram_fault_thread_request, "Request for HVA=0x%lx rb=%s offset=0x%zx pid=%u");
ZOVA_TRACE_EVENT(postcopy_ram_incoming_cleanup_blocktime, "total blocktime %lu");
ZOVA_TRACE_EVENT(postcopy_ram_incoming_cleanup_closeuf, "");
ZOVA_TRACE_EVENT(postcopy_ram_incoming_cleanup_entry, "");
ZOVA_TRACE_EVENT(postcopy_ram_incoming_cleanup_exit, "");
ZOVA_TRACE_EVENT(postcopy_ram_incoming_cleanup_join, "");
ZOVA_TRACE_EVENT(postcopy_request_shared_page, "for %s in %s offset 0x%lx");
ZOVA_TRACE_EVENT(postcopy_request_shared_page_present, "%s already %s offset 0x%lx");
ZOVA_TRACE_EVENT(postcopy_wake_shared, "at 0x%lx in %s");

// The ioctls that a registration must offer, as bits of its ioctl set.
constexpr uint64_t UFFD_IOCTL_REGISTER = uint64_t{1} << _UFFDIO_REGISTER;
constexpr uint64_t UFFD_IOCTL_UNREGISTER = uint64_t{1} << _UFFDIO_UNREGISTER;
constexpr uint64_t UFFD_IOCTL_WAKE = uint64_t{1} << _UFFDIO_WAKE;
constexpr uint64_t UFFD_IOCTL_COPY = uint64_t{1} << _UFFDIO_COPY;
constexpr uint64_t UFFD_IOCTL_ZEROPAGE = uint64_t{1} << _UFFDIO_ZEROPAGE;

// Process-wide and atomic, so that the state can be read and exchanged from different threads
// without a lock.
std::atomic<uint32_t> incoming_postcopy_state{POSTCOPY_INCOMING_NONE};

// Goes through syscall() because the C library offers no wrapper. The result is a descriptor, or
// -1 with errno set, which the callers print.
int userfaultfd_open(int flags) { return int(syscall(SYS_userfaultfd, O_CLOEXEC | flags)); }

/// A userfault descriptor that is closed on every way out.
class UffdHolder {
public:
    explicit UffdHolder(int fd) : fd_(fd) {}
    UffdHolder(const UffdHolder&) = delete;
    UffdHolder& operator=(const UffdHolder&) = delete;
    // A failed open leaves a negative number here, which must not reach close().
    ~UffdHolder() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

/// The features of this host's userfaultfd, learnt once.
bool receive_ufd_features(uint64_t* features) {
    // The two statics are written in a fixed order, supported before known, so a thread that reads
    // known as true also finds the features filled in. Two threads that both come first merely ask
    // the kernel twice and store the same answer.
    static std::atomic<bool> known = false;
    static std::atomic<uint64_t> supported = 0;
    if (known) {
        *features = supported;
        return true;
    }
    // A descriptor of its own, because the UFFDIO_API handshake settles a descriptor's features:
    // asking with none here and then again with the wanted ones on the caller's descriptor needs
    // two of them.
    const UffdHolder ufd(userfaultfd_open(0));
    if (ufd.get() < 0) {
        error_report_msg("%s: syscall __NR_userfaultfd failed: %s", "receive_ufd_features", strerror(errno));
        return false;
    }
    uffdio_api api{.api = UFFD_API, .features = 0};
    if (ioctl(ufd.get(), UFFDIO_API, &api)) {
        error_report_msg("%s: UFFDIO_API failed: %s", "receive_ufd_features", strerror(errno));
        return false;
    }
    supported = api.features;
    known = true;
    *features = api.features;
    return true;
}

// Does the handshake that a descriptor needs before any other userfault ioctl works. The kernel
// refuses it when a feature is asked for that it lacks, so callers pass only bits that
// receive_ufd_features returned.
bool request_ufd_features(int ufd, uint64_t features) {
    uffdio_api api{.api = UFFD_API, .features = features};
    if (ioctl(ufd, UFFDIO_API, &api)) {
        error_report_msg("%s failed: UFFDIO_API failed: %s", "request_ufd_features", strerror(errno));
        return false;
    }
    const uint64_t needed = UFFD_IOCTL_REGISTER | UFFD_IOCTL_UNREGISTER;
    // Both bits must be there, so the test compares with the whole mask instead of checking for
    // non-zero. The message prints just the bits that are absent.
    if ((api.ioctls & needed) != needed) {
        error_report_msg("Missing userfault features: %" PRIx64, uint64_t(~api.ioctls & needed));
        return false;
    }
    return true;
}

/// The OR of the page sizes of all blocks that are not ignored.
uint64_t ram_page_size_mask() {
    uint64_t mask = 0;
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!ram_block_is_ignored(block)) {
            mask |= zova_ram_pagesize(block);
        }
    }
    return mask;
}

// Runs once on the throwaway descriptor of the host check and again on the real one in setup,
// since the handshake belongs to a descriptor. The blocktime record is made by whichever call
// comes first and kept by the next, so its start time does not move.
bool ufd_check_and_apply(int ufd, MigrationIncomingState* mis) {
    uint64_t supported = 0;
    if (!receive_ufd_features(&supported)) {
        error_report_msg("%s failed", "ufd_check_and_apply");
        return false;
    }
    uint64_t asked = 0;
    // Without thread ids a fault cannot be tied to a vCPU, so the blocktime record is made only
    // when the kernel can supply them. The rest of postcopy works without this feature.
    if (supported & UFFD_FEATURE_THREAD_ID) {
        asked |= UFFD_FEATURE_THREAD_ID;
        if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_BLOCKTIME) && !mis->blocktime) {
            size_t cpus = 0;
            for ([[maybe_unused]] CPU* cpu : all_cpus()) {
                ++cpus;
            }
            mis->blocktime = std::make_unique<BlocktimeRecord>(cpus);
        }
    }
    if (!request_ufd_features(ufd, asked)) {
        error_report_msg("%s failed: features %" PRIu64, "ufd_check_and_apply", asked);
        return false;
    }
    // The mask equals the host page size only if every block that counts uses that size. With 4
    // KiB host pages and one block of 2 MiB pages it is 0x1000 | 0x200000 = 0x201000, which
    // differs, and then the kernel must support missing faults on hugetlbfs.
    if (zova_real_host_page_size() != ram_page_size_mask() && !(supported & UFFD_FEATURE_MISSING_HUGETLBFS)) {
        error_report_msg("Userfault on this host does not support huge pages");
        return false;
    }
    return true;
}

/// Milliseconds since the record was made, at least 1, as 32 bits.
uint32_t get_low_time_offset(const BlocktimeRecord* dc) {
    // The floor of 1 keeps 0 free to mean "no fault" in fault_start, and also covers a realtime
    // clock that was set back. Differences of two results are taken in 32-bit unsigned arithmetic,
    // so they stay right across one wrap.
    const int64_t offset = zova_clock_now_ms(ZovaClockType::Realtime) - dc->start_ms;
    return uint32_t(offset < 1 ? 1 : offset);
}

// Turns the faulting thread's id into the vCPU's position in all_cpus(), which is the index used
// by the vectors of BlocktimeRecord. A thread that is no vCPU gives -1, and its wait is not
// counted.
int get_mem_fault_cpu_index(uint32_t pid) {
    int index = 0;
    for (CPU* cpu : all_cpus()) {
        if (uint32_t(cpu->thread_id) == pid) {
            trace_get_mem_fault_cpu_index(index, pid);
            return index;
        }
        ++index;
    }
    trace_get_mem_fault_cpu_index(-1, pid);
    return -1;
}

// Opens a vCPU's waiting period; mark_postcopy_blocktime_end closes it when the page is placed.
// Does nothing without a record or with thread id 0, which is what the message holds when the
// thread id feature is off.
void mark_postcopy_blocktime_begin(MigrationIncomingState* mis, uintptr_t addr, uint32_t ptid, RAMBlock* rb) {
    BlocktimeRecord* dc = mis->blocktime.get();
    if (!dc || ptid == 0) {
        return;
    }
    const int cpu = get_mem_fault_cpu_index(ptid);
    // The vectors were sized when the record was made, so a vCPU added since then has no slot and
    // is left out.
    if (cpu < 0 || size_t(cpu) >= dc->fault_addr.size()) {
        return;
    }
    const uint32_t low_time_offset = get_low_time_offset(dc);
    // A non-zero address means that this vCPU already counts as blocked. Counting it again would
    // leave vcpus_blocked too high once the page comes.
    if (dc->fault_addr[size_t(cpu)] == 0) {
        dc->vcpus_blocked++;
    }
    dc->last_begin_ms.exchange(low_time_offset);
    dc->fault_start[size_t(cpu)].exchange(low_time_offset);
    // The address is published before the bitmap is tested, while postcopy_notify_placed sets the
    // bitmap before it scans the addresses. A page that lands in between is therefore noticed by
    // at least one side, and the vCPU does not stay marked as blocked.
    dc->fault_addr[size_t(cpu)].exchange(addr);
    // The page may have come between the fault and now: then the vCPU never waited.
    const bool already_received =
        ramblock_recv_bitmap_test_byte_offset(rb, zova_ram_block_host_offset(rb, reinterpret_cast<void*>(addr)));
    if (already_received) {
        dc->fault_addr[size_t(cpu)].exchange(0);
        dc->fault_start[size_t(cpu)].exchange(0);
        dc->vcpus_blocked--;
    }
    trace_mark_postcopy_blocktime_begin(addr, dc, dc->fault_start[size_t(cpu)], cpu, already_received);
}

// Ends the wait of each vCPU recorded at this address. Example with two vCPUs that fault on
// different pages at 10 and 25 ms: when the first one's page is placed at 40, its own time grows
// by 30, and the total by 15, the span from the last begin at 25 during which both stood still.
void mark_postcopy_blocktime_end(MigrationIncomingState* mis, uintptr_t addr) {
    BlocktimeRecord* dc = mis->blocktime.get();
    if (!dc) {
        return;
    }
    const uint32_t low_time_offset = get_low_time_offset(dc);
    const size_t cpus = dc->fault_addr.size();
    int affected_cpu = 0;
    bool vcpu_total_blocktime = false;
    for (size_t i = 0; i < cpus; ++i) {
        if (dc->fault_addr[i] != addr) {
            continue;
        }
        const uint32_t start = dc->fault_start[i];
        // A zero start means that no complete record stands in this slot, as the begin side writes
        // the start before the address.
        if (start == 0) {
            continue;
        }
        dc->fault_addr[i].exchange(0);
        dc->vcpu_ms[i] += low_time_offset - start;
        // vcpus_blocked is lowered only after the loop, so the comparison sees the count from
        // before this page arrived, even when several vCPUs waited for it.
        if (!vcpu_total_blocktime && dc->vcpus_blocked == cpus) {
            vcpu_total_blocktime = true;
        }
        ++affected_cpu;
    }
    dc->vcpus_blocked -= uint32_t(affected_cpu);
    // The total grows only when the whole machine was stopped. It runs from the latest begin,
    // since until then at least one vCPU was still running.
    if (vcpu_total_blocktime) {
        dc->total_ms += low_time_offset - dc->last_begin_ms;
    }
    trace_mark_postcopy_blocktime_end(addr, dc, dc->total_ms, affected_cpu);
}

/// Marks a host page placed: its target pages arrived, its request is answered, and the clients hear of it.
int postcopy_notify_placed(MigrationIncomingState* mis, void* host, RAMBlock* rb) {
    const size_t pagesize = zova_ram_pagesize(rb);
    {
        // The received bits and the list of open requests change under one lock, so no holder of
        // it sees a page as received while its request still counts as open.
        LockGuard guard(mis->page_request_mutex);
        // One host page may cover many target pages: 2 MiB with 4 KiB target pages sets 512 bits.
        ramblock_recv_bitmap_set_range(rb, host, pagesize / TARGET_PAGE_SIZE);
        // A page that the source sent unasked has no entry, and then the count must stay as it is.
        if (mis->page_requested.erase(reinterpret_cast<uintptr_t>(host))) {
            mis->page_requested_count--;
            trace_postcopy_page_req_del(host, mis->page_requested_count);
        }
    }
    mark_postcopy_blocktime_end(mis, reinterpret_cast<uintptr_t>(host));
    const uint64_t offset = zova_ram_block_host_offset(rb, host);
    for (PostcopySharedUfd& client : mis->postcopy_remote_fds) {
        if (client.on_placed) {
            if (const int ret = client.on_placed(&client, rb, offset)) {
                return ret;
            }
        }
    }
    return 0;
}

/// Waits until recovery brings a return path back.
void postcopy_pause_fault_thread(MigrationIncomingState* mis) {
    trace_postcopy_pause_fault_thread();
    // Each post lets one wait through. The callers do not take the wake-up as proof of success:
    // the request is tried again and comes back here if it still cannot go out.
    zova_sem_wait(&mis->postcopy_pause_sem_fault);
    trace_postcopy_pause_fault_thread_continued();
}

/// Reads one fault message of a descriptor. Returns 1 for a message, 0 when none is there, -1 on a failure.
int read_fault_message(int fd, uffd_msg* msg, const char* what, short revents) {
    const ssize_t length = read(fd, msg, sizeof(*msg));
    if (length == ssize_t(sizeof(*msg))) {
        return 1;
    }
    if (length < 0) {
        // Normal on a non-blocking descriptor: a fault that poll reported can be resolved before
        // it is read, and then there is no message left.
        if (errno == EAGAIN) {
            return 0;
        }
        if (*what) {
            error_report_msg("%s: Failed to read full userfault message: %s (shared) revents=%d",
                             "postcopy_ram_fault_thread", strerror(errno), revents);
        } else {
            error_report_msg("%s: Failed to read full userfault message: %s", "postcopy_ram_fault_thread",
                             strerror(errno));
        }
        return -1;
    }
    error_report_msg("%s: Read %d bytes from userfaultfd expected %zd%s", "postcopy_ram_fault_thread", int(length),
                     sizeof(*msg), what);
    return -1;
}

// Runs until cleanup sets fault_thread_quit and wakes it, or until poll, a read of its own
// descriptor or the lookup of a fault address fails. It does not wait for the pages it asks for;
// they are placed by others through the same userfaultfd.
void postcopy_ram_fault_thread(MigrationIncomingState* mis) {
    trace_postcopy_ram_fault_thread_entry();
    RcuThreadGuard rcu_thread;
    {
        // Cleared before the starter is released, so the first request of this run cannot be taken
        // as a continuation of a block named in an earlier one.
        LockGuard guard(mis->rp_mutex);
        mis->last_requested_block.clear();
    }
    zova_sem_post(&mis->thread_ready_sem);

    // Built once for the thread's life: entry 2 + i stands for postcopy_remote_fds[i], and the
    // loop below maps back with index - 2. Clients must be registered before the thread starts,
    // and the list must keep its order while it runs.
    std::vector<pollfd> pfd(2 + mis->postcopy_remote_fds.size());
    trace_postcopy_ram_fault_thread_fds_core(mis->ufd, mis->ufd_quit_fd);
    pfd[0] = {.fd = mis->ufd, .events = POLLIN};
    pfd[1] = {.fd = mis->ufd_quit_fd, .events = POLLIN};
    for (size_t i = 0; i < mis->postcopy_remote_fds.size(); ++i) {
        const PostcopySharedUfd& client = mis->postcopy_remote_fds[i];
        pfd[2 + i] = {.fd = client.fd, .events = POLLIN};
        trace_postcopy_ram_fault_thread_fds_extra(ssize_t(2 + i), client.name, client.fd);
    }

    for (;;) {
        // No timeout: with no fault pending, only the quit descriptor gets the thread out of here.
        // That is why postcopy_fault_thread_notify also serves to make it look at to_src_file
        // again.
        int poll_result = poll(pfd.data(), pfd.size(), -1);
        if (poll_result == -1) {
            if (errno == EINTR) {
                continue;
            }
            error_report_msg("%s: userfault poll: %s", "postcopy_ram_fault_thread", strerror(errno));
            break;
        }
        if (!mis->to_src_file) {
            // The return path broke: no request can go out until recovery connects a new one.
            postcopy_pause_fault_thread(mis);
        }
        if (pfd[1].revents) {
            uint64_t value = 0;
            // Reading sets the eventfd's counter back to zero; left unread, it would make every
            // later poll return at once. A wake without fault_thread_quit just lets the loop go
            // on.
            if (read(mis->ufd_quit_fd, &value, sizeof(value)) != ssize_t(sizeof(value))) {
                error_report_msg("%s: read() failed", "postcopy_ram_fault_thread");
            }
            if (mis->fault_thread_quit) {
                trace_postcopy_ram_fault_thread_quit();
                break;
            }
        }
        if (pfd[0].revents) {
            --poll_result;
            uffd_msg msg{};
            const int got = read_fault_message(mis->ufd, &msg, "", pfd[0].revents);
            if (got < 0) {
                break;
            }
            // Skips the clients for this turn too. Nothing is lost, as poll reports a descriptor
            // again for as long as it has something to read.
            if (got == 0) {
                continue;
            }
            if (msg.event != UFFD_EVENT_PAGEFAULT) {
                error_report_msg("%s: Read unexpected event %ud from userfaultfd", "postcopy_ram_fault_thread",
                                 unsigned(msg.event));
                continue;
            }
            const uintptr_t address = uintptr_t(msg.arg.pagefault.address);
            ram_addr_t offset = 0;
            RAMBlock* rb = ram_block_from_host_ptr(reinterpret_cast<void*>(address), true, &offset);
            if (!rb) {
                error_report_msg("postcopy_ram_fault_thread: Fault outside guest: %" PRIx64, uint64_t(address));
                break;
            }
            // Moves to the start of the block's own page, the unit that is requested and placed.
            // With 2 MiB pages, offset 0x345000 becomes 0x200000.
            offset &= ~uint64_t(zova_ram_pagesize(rb) - 1);
            const uint32_t ptid = msg.arg.pagefault.feat.ptid;
            trace_postcopy_ram_fault_thread_request(address, rb->idstr, offset, ptid);
            mark_postcopy_blocktime_begin(mis, address, ptid, rb);
            // A request that cannot go out waits for the return path to come back, and goes again.
            while (postcopy_request_page(mis, rb, offset, address) < 0) {
                postcopy_pause_fault_thread(mis);
            }
        }
        // poll_result holds how many ready descriptors are left, so the scan can stop before the
        // end of the list.
        for (size_t index = 2; index < pfd.size() && poll_result > 0; ++index) {
            if (!pfd[index].revents) {
                continue;
            }
            --poll_result;
            PostcopySharedUfd* client = &mis->postcopy_remote_fds[index - 2];
            if (pfd[index].revents & POLLERR) {
                error_report_msg("%s: POLLERR on poll %zd fd=%d", "postcopy_ram_fault_thread", ssize_t(index),
                                 pfd[index].fd);
                pfd[index].events = 0;
                continue;
            }
            uffd_msg msg{};
            const int got = read_fault_message(pfd[index].fd, &msg, " (shared)", pfd[index].revents);
            if (got < 0) {
                // Leaves only the scan of the clients. The thread goes on serving the guest's own
                // faults, whereas a failed read of its own descriptor ends it.
                break;
            }
            if (got == 0) {
                continue;
            }
            if (msg.event != UFFD_EVENT_PAGEFAULT) {
                error_report_msg("%s: Read unexpected event %ud from userfaultfd (shared)", "postcopy_ram_fault_thread",
                                 unsigned(msg.event));
                continue;
            }
            // The client turns its own address into a block and offset, as the address in the
            // message belongs to another process. A failure is reported and the loop goes on, so
            // one client cannot stop the others.
            if (client->on_fault(client, msg.arg.pagefault.address)) {
                error_report_msg("%s: Failed to resolve shared fault on %zd/%s", "postcopy_ram_fault_thread",
                                 ssize_t(index), client->name);
            }
        }
    }
    trace_postcopy_ram_fault_thread_exit();
}

/// Starts a thread, and returns once it has said that it runs.
void postcopy_thread_start(MigrationIncomingState* mis, ZovaThread* thread, const char* name, Closure<void()> body) {
    // The semaphore is shared by the threads started here, so a post left from an earlier start
    // must not release this wait too early. It also means that threads are started one after
    // another, and that the body has to post it or the caller waits for good.
    mis->thread_ready_sem.count = 0;
    zova_thread_create(thread, name, std::move(body), ZOVA_THREAD_JOINABLE);
    zova_sem_wait(&mis->thread_ready_sem);
}

void* map_anonymous(size_t length) {
    void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap fails with MAP_FAILED, which is not null; turning it into null lets the callers test
    // the pointer simply. errno is left as mmap set it, and they print it.
    return area == MAP_FAILED ? nullptr : area;
}

// Makes one assembly buffer for each channel, each large enough for the largest page of any block,
// plus the zero page. On a failure the buffers already mapped stay recorded, and
// postcopy_incoming_cleanup unmaps them.
int postcopy_temp_pages_setup(MigrationIncomingState* mis) {
    mis->postcopy_channels = migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT) ? 2 : 1;
    mis->assembly_pages.assign(size_t(mis->postcopy_channels), PostcopyAssemblyPage{});
    for (int i = 0; i < mis->postcopy_channels; ++i) {
        void* buffer = map_anonymous(mis->largest_page_size);
        if (!buffer) {
            error_report_msg("%s: Failed to map postcopy_tmp_pages[%d]: %s", "postcopy_temp_pages_setup", i,
                             strerror(errno));
            return -1;
        }
        mis->assembly_pages[size_t(i)].buffer = static_cast<uint8_t*>(buffer);
    }
    mis->zero_host_page = map_anonymous(mis->largest_page_size);
    if (!mis->zero_host_page) {
        error_report_msg("%s: Failed to map large zero page %s", "postcopy_temp_pages_setup", strerror(errno));
        return -1;
    }
    // New anonymous memory already reads as zero; writing to it also gives it real pages before it
    // serves as a copy source.
    memset(mis->zero_host_page, 0, mis->largest_page_size);
    return 0;
}

// Needs postcopy_len from postcopy_incoming_empty_ram. From here on, touching a missing page of
// the block stops the toucher until the page is placed, so the fault thread must already be
// running.
int ram_block_enable_notify(MigrationIncomingState* mis, RAMBlock* rb) {
    uffdio_register reg{.range = {.start = reinterpret_cast<uintptr_t>(rb->host), .len = rb->postcopy_len},
                        .mode = UFFDIO_REGISTER_MODE_MISSING};
    if (ioctl(mis->ufd, UFFDIO_REGISTER, &reg)) {
        error_report_msg("%s userfault register: %s", "ram_block_enable_notify", strerror(errno));
        return -1;
    }
    // COPY is a must, since every non-zero page is placed with it. ZEROPAGE is optional: hugetlbfs
    // memory lacks it, and postcopy_place_page_zero then copies zero_host_page instead.
    if (!(reg.ioctls & UFFD_IOCTL_COPY)) {
        error_report_msg("%s userfault: Region doesn't support COPY", "ram_block_enable_notify");
        return -1;
    }
    if (reg.ioctls & UFFD_IOCTL_ZEROPAGE) {
        ram_block_set_uf_zeroable(rb);
    }
    return 0;
}

// Covers the same range as ram_block_enable_notify, by using postcopy_len again. The descriptor
// must still be open, and callers hold ufd_lock so that it cannot be closed meanwhile.
int cleanup_range(MigrationIncomingState* mis, RAMBlock* rb) {
    trace_postcopy_cleanup_range(rb->idstr, rb->host, size_t(0), size_t(rb->postcopy_len));
    // Transparent huge pages were kept off while pages arrived one by one.
    zova_madvise(rb->host, rb->postcopy_len, MADV_HUGEPAGE);
    uffdio_range range{.start = reinterpret_cast<uintptr_t>(rb->host), .len = rb->postcopy_len};
    if (ioctl(mis->ufd, UFFDIO_UNREGISTER, &range)) {
        error_report_msg("%s: userfault unregister %s", "cleanup_range", strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

// The per-vCPU vectors start at zero, which reads as "not waiting". They hold atomics, which
// cannot be moved, so their length is fixed for the life of the record.
BlocktimeRecord::BlocktimeRecord(size_t cpus)
    : fault_start(cpus), fault_addr(cpus), vcpu_ms(cpus), start_ms(zova_clock_now_ms(ZovaClockType::Realtime)) {}

MigrationIncomingState::MigrationIncomingState() = default;
MigrationIncomingState::~MigrationIncomingState() = default;

PostcopyState postcopy_incoming_state_get() { return PostcopyState(incoming_postcopy_state.load()); }

// Returns the state from before the change, in one atomic step, so a caller can tell which
// transition it made.
PostcopyState postcopy_incoming_state_set(PostcopyState state) {
    return PostcopyState(incoming_postcopy_state.exchange(state));
}

bool ramblock_recv_bitmap_test_byte_offset(const RAMBlock* rb, uint64_t offset) {
    const uint64_t page = offset >> TARGET_PAGE_BITS;
    // A block without a bitmap, or an offset past its end, counts as not received. With 4 KiB
    // target pages and 64-bit words, offset 0x46000 is page 70 and is looked up in word 1.
    if (page >= rb->receivedmap.size() * BITS_PER_WORD) {
        return false;
    }
    const uint64_t word = std::atomic_ref<const uint64_t>(rb->receivedmap[page / BITS_PER_WORD]).load();
    return word & bitmap_bit(page);
}

void ramblock_recv_bitmap_set_range(RAMBlock* rb, void* host, size_t pages) {
    const uint64_t first = zova_ram_block_host_offset(rb, host) >> TARGET_PAGE_BITS;
    // All or nothing: a range that would run past the bitmap sets no bit, instead of writing
    // beyond the vector.
    if (first + pages > rb->receivedmap.size() * BITS_PER_WORD) {
        return;
    }
    bitmap_set_atomic(rb->receivedmap.data(), int64_t(first), int64_t(pages));
}

// Beyond answering, this has effects that stay: it may make the blocktime record, and it unlocks
// the process's memory. postcopy_incoming_cleanup locks the memory again if the settings ask for
// it.
bool postcopy_ram_supported_by_host(MigrationIncomingState* mis) {
    // The kernel places whole host pages, so a target page must not be larger than one. Several
    // target pages in one host page are fine.
    if (TARGET_PAGE_SIZE > zova_real_host_page_size()) {
        error_report_msg("Target page size bigger than host page size");
        return false;
    }
    const UffdHolder ufd(userfaultfd_open(0));
    if (ufd.get() == -1) {
        error_report_msg("%s: userfaultfd not available: %s", "postcopy_ram_supported_by_host", strerror(errno));
        return false;
    }
    LocalError err;
    // Gives other parts of the program that listen for this event the chance to refuse postcopy.
    if (postcopy_notify_all(POSTCOPY_NOTIFY_PROBE, err.out())) {
        err.report();
        return false;
    }
    if (!ufd_check_and_apply(ufd.get(), mis)) {
        return false;
    }
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (ram_block_is_ignored(block)) {
                continue;
            }
            // Pages are registered and placed whole, so a block that ends inside a page could not
            // be handled. With 2 MiB pages, for example, a length of 3 MiB is refused.
            if (block->used_length % zova_ram_pagesize(block)) {
                error_report_msg("Postcopy requires RAM blocks to be a page size multiple, block %s is 0x%" PRIx64
                                 " bytes with a page size of 0x%zx",
                                 block->idstr.c_str(), block->used_length, zova_ram_pagesize(block));
                return false;
            }
        }
    }
    // Locked memory could not be emptied and refilled page by page.
    if (munlockall()) {
        error_report_msg("%s: munlockall: %s", "postcopy_ram_supported_by_host", strerror(errno));
        return false;
    }
    const size_t pagesize = zova_real_host_page_size();
    void* test_area = mmap(nullptr, pagesize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (test_area == MAP_FAILED) {
        error_report_msg("%s: Failed to map test area: %s", "postcopy_ram_supported_by_host", strerror(errno));
        return false;
    }
    bool ret = false;
    // The ioctls a range supports become known only by registering one, so a single anonymous page
    // is registered as a trial. ZEROPAGE is required here, for ordinary memory, though single
    // blocks may lack it.
    uffdio_register reg{.range = {.start = reinterpret_cast<uintptr_t>(test_area), .len = pagesize},
                        .mode = UFFDIO_REGISTER_MODE_MISSING};
    if (ioctl(ufd.get(), UFFDIO_REGISTER, &reg)) {
        error_report_msg("%s userfault register: %s", "postcopy_ram_supported_by_host", strerror(errno));
    } else {
        uffdio_range range{.start = reinterpret_cast<uintptr_t>(test_area), .len = pagesize};
        if (ioctl(ufd.get(), UFFDIO_UNREGISTER, &range)) {
            error_report_msg("%s userfault unregister: %s", "postcopy_ram_supported_by_host", strerror(errno));
        } else {
            const uint64_t needed = UFFD_IOCTL_WAKE | UFFD_IOCTL_COPY | UFFD_IOCTL_ZEROPAGE;
            if ((reg.ioctls & needed) != needed) {
                error_report_msg("Missing userfault map features: %" PRIx64, uint64_t(~reg.ioctls & needed));
            } else {
                ret = true;
            }
        }
    }
    // All outcomes of the trial come through here, so the page is unmapped whether or not it went
    // well.
    munmap(test_area, pagesize);
    return ret;
}

// Drops what the blocks hold, because only a missing page raises a fault; old contents would be
// read by the guest as if they were current. A failure stops at once, and the blocks before it
// stay emptied.
int postcopy_incoming_empty_ram(MigrationIncomingState*) {
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (ram_block_is_ignored(block)) {
            continue;
        }
        trace_postcopy_init_range(block->idstr, block->host, size_t(0), size_t(block->used_length));
        // The length is noted once so that the later madvise, register and unregister calls cover
        // the same range even if used_length changes.
        block->postcopy_len = block->used_length;
        if (ram_discard_range(block->idstr.c_str(), 0, block->used_length)) {
            return -1;
        }
    }
    return 0;
}

// Comes after postcopy_incoming_empty_ram, which sets the postcopy_len used here, and before pages
// are placed. cleanup_range turns huge pages on again.
int postcopy_enter_discard_phase(MigrationIncomingState*) {
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (ram_block_is_ignored(block)) {
            continue;
        }
        trace_postcopy_nhp_range(block->idstr, block->host, size_t(0), size_t(block->postcopy_len));
        // Huge pages would be filled as a whole on a fault, which breaks placing pages one by one.
        zova_madvise(block->host, block->postcopy_len, MADV_NOHUGEPAGE);
    }
    postcopy_incoming_state_set(POSTCOPY_INCOMING_DISCARD);
    return 0;
}

// On most failures this returns with things half made and leaves the undoing to
// postcopy_incoming_cleanup, which goes by fault_thread_running, postcopy_prio_thread_created and
// the descriptor values to see how far it got.
int postcopy_ram_incoming_setup(MigrationIncomingState* mis) {
    // Non-blocking, so that a fault resolved between poll and read gives EAGAIN and does not hang
    // the fault thread.
    mis->ufd = userfaultfd_open(O_NONBLOCK);
    if (mis->ufd == -1) {
        error_report_msg("%s: Failed to open userfault fd: %s", "postcopy_ram_incoming_setup", strerror(errno));
        return -1;
    }
    if (!ufd_check_and_apply(mis->ufd, mis)) {
        return -1;
    }
    mis->ufd_quit_fd = eventfd(0, EFD_CLOEXEC);
    if (mis->ufd_quit_fd == -1) {
        error_report_msg("%s: Opening userfault_event_fd: %s", "postcopy_ram_incoming_setup", strerror(errno));
        close(std::exchange(mis->ufd, -1));
        return -1;
    }
    // The thread starts before any block is registered: once a range is registered, whoever
    // touches a missing page sleeps until somebody serves the fault.
    postcopy_thread_start(mis, &mis->fault_thread, "fault-default", [mis] { postcopy_ram_fault_thread(mis); });
    mis->fault_thread_running = true;
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (!ram_block_is_ignored(block) && ram_block_enable_notify(mis, block)) {
                error_report_msg("ram_block_enable_notify failed");
                return -1;
            }
        }
    }
    if (postcopy_temp_pages_setup(mis)) {
        return -1;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
        postcopy_thread_start(mis, &mis->postcopy_prio_thread, "fault-fast", [mis] { postcopy_preempt_thread(mis); });
        mis->postcopy_prio_thread_created = true;
    }
    trace_postcopy_ram_enable_notify();
    return 0;
}

// Adds 1 to the eventfd's counter, which ends the fault thread's poll. Several calls before it
// wakes add up and are cleared by one read. An eventfd takes writes of eight bytes, hence the
// 64-bit value.
void postcopy_fault_thread_notify(MigrationIncomingState* mis) {
    const uint64_t value = 1;
    if (write(mis->ufd_quit_fd, &value, sizeof(value)) != ssize_t(sizeof(value))) {
        error_report_msg("%s: incrementing failed: %s", "postcopy_fault_thread_notify", strerror(errno));
    }
}

// Undoes setup from any point it reached. Errors are remembered in the result but do not stop the
// work, so the remaining blocks, descriptors and buffers are still released.
int postcopy_incoming_cleanup(MigrationIncomingState* mis) {
    trace_postcopy_ram_incoming_cleanup_entry();
    int ret = 0;
    if (mis->postcopy_prio_thread_created) {
        // Nothing here tells this thread to stop: it must be ending for another reason, or the
        // join waits.
        zova_thread_join(&mis->postcopy_prio_thread);
        mis->postcopy_prio_thread_created = false;
    }
    if (mis->fault_thread_running) {
        // Set before the wake-up, because the thread looks at the flag only after it has read the
        // eventfd. The other way round it could miss the flag and go back to sleep in poll, and
        // the join would hang.
        mis->fault_thread_quit = true;
        postcopy_fault_thread_notify(mis);
        trace_postcopy_ram_incoming_cleanup_join();
        zova_thread_join(&mis->fault_thread);
        LocalError err;
        // Told only after the fault thread has ended, so no on_fault callback can still be running
        // when the listeners take down their side.
        if (postcopy_notify_all(POSTCOPY_NOTIFY_INBOUND_END, err.out())) {
            err.report();
            ret = -1;
        }
        // Held until the descriptors are closed and set to -1, so postcopy_incoming_shutdown
        // either works on an open one or sees that it is gone.
        LockGuard guard(mis->ufd_lock);
        {
            RcuReadGuard rcu;
            for (RAMBlock* block : ram_blocks()) {
                if (!ram_block_is_ignored(block) && cleanup_range(mis, block)) {
                    ret = -1;
                }
            }
        }
        trace_postcopy_ram_incoming_cleanup_closeuf();
        close(std::exchange(mis->ufd, -1));
        close(std::exchange(mis->ufd_quit_fd, -1));
        mis->fault_thread_running = false;
    } else {
        // Setup failed before the fault thread ran, so no block was registered and there are only
        // descriptors to close, if they were opened at all.
        LockGuard guard(mis->ufd_lock);
        if (mis->ufd >= 0) {
            close(std::exchange(mis->ufd, -1));
        }
        if (mis->ufd_quit_fd >= 0) {
            close(std::exchange(mis->ufd_quit_fd, -1));
        }
    }
    // Makes up for the munlockall of the host check. It waits until the RAM is no longer
    // registered, and a failure is reported without changing the result.
    if (system_settings().mem_lock && mlockall(MCL_CURRENT | MCL_FUTURE)) {
        error_report_msg("mlock: %s", strerror(errno));
    }
    for (PostcopyAssemblyPage& page : mis->assembly_pages) {
        if (page.buffer) {
            // munmap needs the length that was mapped, so largest_page_size must not change
            // between setup and here.
            munmap(page.buffer, mis->largest_page_size);
        }
    }
    mis->assembly_pages.clear();
    if (mis->zero_host_page) {
        munmap(std::exchange(mis->zero_host_page, nullptr), mis->largest_page_size);
    }
    // The record itself is kept, so postcopy_blocktime_report can still give the times after the
    // cleanup.
    trace_postcopy_ram_incoming_cleanup_blocktime(uint64_t(mis->blocktime ? mis->blocktime->total_ms.load() : 0));
    trace_postcopy_ram_incoming_cleanup_exit();
    return ret;
}

// Frees threads that are stuck on missing pages without waiting for the fault thread. The
// descriptor stays open; closing it is left to postcopy_incoming_cleanup.
void postcopy_incoming_shutdown(MigrationIncomingState* mis) {
    LockGuard guard(mis->ufd_lock);
    if (mis->ufd < 0) {
        return;
    }
    // Taking a range out of the descriptor wakes the threads that wait on its missing pages: they find them empty,
    // which no longer matters to a machine that stops for good. Pages that still come fail to be placed, and their
    // load with them.
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!ram_block_is_ignored(block)) {
            cleanup_range(mis, block);
        }
    }
}

// UFFDIO_COPY fills the missing page in one step and wakes its waiters, so nobody sees it half
// written. The buffer must hold a whole page of the block, and host must be aligned to that size.
// A page that is already there makes it fail with EEXIST, returned as a negative number.
int postcopy_place_page(MigrationIncomingState* mis, void* host, void* from, RAMBlock* rb) {
    const size_t pagesize = zova_ram_pagesize(rb);
    uffdio_copy copy{
        .dst = reinterpret_cast<uintptr_t>(host), .src = reinterpret_cast<uintptr_t>(from), .len = pagesize, .mode = 0};
    if (ioctl(mis->ufd, UFFDIO_COPY, &copy)) {
        // Saved first, because reporting the error may itself change errno.
        const int error = errno;
        error_report_msg("%s: %s copy host: %p from: %p (size: %zd)", "postcopy_place_page", strerror(error), host,
                         from, pagesize);
        return -error;
    }
    trace_postcopy_place_page(host);
    return postcopy_notify_placed(mis, host, rb);
}

// Has the kernel supply the zeros where the block allows it, which saves copying a page. Otherwise
// zero_host_page is copied; it is as large as the largest page, so it is enough for any block.
int postcopy_place_page_zero(MigrationIncomingState* mis, void* host, RAMBlock* rb) {
    trace_postcopy_place_page_zero(host);
    if (!ram_block_is_uf_zeroable(rb)) {
        return postcopy_place_page(mis, host, mis->zero_host_page, rb);
    }
    uffdio_zeropage zero{.range = {.start = reinterpret_cast<uintptr_t>(host), .len = zova_ram_pagesize(rb)},
                         .mode = 0};
    if (ioctl(mis->ufd, UFFDIO_ZEROPAGE, &zero)) {
        const int error = errno;
        error_report_msg("%s: %s zero host: %p", "postcopy_place_page_zero", strerror(error), host);
        return -error;
    }
    return postcopy_notify_placed(mis, host, rb);
}

// Called by the fault thread and for shared clients, both with an offset already rounded down to
// the block's page. A negative result makes the fault thread wait for recovery and try again.
int postcopy_request_page(MigrationIncomingState* mis, RAMBlock* rb, uint64_t offset, uint64_t haddr) {
    const size_t pagesize = zova_ram_pagesize(rb);
    void* aligned = reinterpret_cast<void*>(uintptr_t(haddr) & ~uintptr_t(pagesize - 1));
    if (Object* manager = memory_region_discard_manager(rb->mr)) {
        const MemoryRegionSection section{.size = pagesize, .mr = rb->mr, .offset_within_region = offset};
        if (!ram_discard_manager_is_populated(manager, section)) {
            // A discarded part of the region is never migrated: the page is zero, and served here.
            if (ramblock_recv_bitmap_test_byte_offset(rb, offset)) {
                return 0;
            }
            return postcopy_place_page_zero(mis, aligned, rb);
        }
    }
    return migrate_send_rp_req_pages(mis, rb, offset, haddr);
}

void postcopy_shared_hooks_init() {
    postcopy_shared_hooks.shared_ufd_register = postcopy_shared_ufd_register;
    postcopy_shared_hooks.shared_ufd_unregister = postcopy_shared_ufd_unregister;
    postcopy_shared_hooks.request_shared_page = postcopy_request_shared_page;
    postcopy_shared_hooks.wake_shared = postcopy_wake_shared;
}

// The fault thread takes its poll list from these entries when it starts, so registration has to
// come before that.
void postcopy_shared_ufd_register(PostcopySharedUfd* client) {
    // A copy, so that the client may keep its own record as it likes.
    migration_incoming_get_current()->postcopy_remote_fds.push_back(*client);
}

void postcopy_shared_ufd_unregister(PostcopySharedUfd* client) {
    // Entries are matched by descriptor number, because the list holds copies and the client's
    // pointer is not in it. The client must therefore still have the same fd in its record as when
    // it registered.
    std::erase_if(migration_incoming_get_current()->postcopy_remote_fds,
                  [client](const PostcopySharedUfd& entry) { return entry.fd == client->fd; });
}

// Wakes a thread of the client whose page has come. The address is in the client's own address
// space and goes to the client's descriptor, but the page size is that of the block, since both
// map the same memory.
int postcopy_wake_shared(PostcopySharedUfd* client, uint64_t client_addr, RAMBlock* rb) {
    const size_t pagesize = zova_ram_pagesize(rb);
    const uint64_t aligned = client_addr & ~uint64_t(pagesize - 1);
    trace_postcopy_wake_shared(client_addr, rb->idstr);
    uffdio_range range{.start = aligned, .len = pagesize};
    if (ioctl(client->fd, UFFDIO_WAKE, &range)) {
        const int error = errno;
        error_report_msg("%s: Failed to wake: %" PRIx64 " in %s (%s)", "postcopy_wake_shared", client_addr,
                         rb->idstr.c_str(), strerror(error));
        return -error;
    }
    return 0;
}

int postcopy_request_shared_page(PostcopySharedUfd* client, RAMBlock* rb, uint64_t client_addr, uint64_t offset) {
    trace_postcopy_request_shared_page(client->name, rb->idstr, offset);
    const uint64_t aligned = offset & ~uint64_t(zova_ram_pagesize(rb) - 1);
    // A page that has already arrived will not be announced again through on_placed, so the client
    // must be woken now or its thread would sleep on.
    if (ramblock_recv_bitmap_test_byte_offset(rb, aligned)) {
        trace_postcopy_request_shared_page_present(client->name, rb->idstr, offset);
        return postcopy_wake_shared(client, client_addr, rb);
    }
    // Open requests are kept by this process's address of the page, which is what
    // postcopy_notify_placed looks up, so the address is built from the block's host pointer and
    // not from client_addr. The client is woken later, through its on_placed callback.
    postcopy_request_page(migration_incoming_get_current(), rb, aligned, uint64_t(uintptr_t(rb->host) + aligned));
    return 0;
}

void postcopy_blocktime_report(MigrationInfo* info) {
    const BlocktimeRecord* dc = migration_incoming_get_current()->blocktime.get();
    // With no record the fields of info stay untouched, so the reader can tell "not measured" from
    // a blocktime of 0 ms.
    if (!dc) {
        return;
    }
    info->postcopy_blocktime = dc->total_ms.load();
    std::vector<uint32_t> vcpus;
    // Copied one by one, since atomics cannot be copied as a vector. The order is that of
    // all_cpus(), as in get_mem_fault_cpu_index.
    for (const std::atomic<uint32_t>& ms : dc->vcpu_ms) {
        vcpus.push_back(ms.load());
    }
    info->postcopy_vcpu_blocktime = std::move(vcpus);
}

}  // namespace zova
