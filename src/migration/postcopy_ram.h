// Postcopy RAM on the destination: guest RAM emptied and registered with a userfault descriptor, a fault thread
// that turns the guest's faults on missing pages into requests to the source, and the placing of arriving pages.
// The source's part of postcopy RAM (discards, the preemption channel, recovery) is declared here too.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/memory/postcopy_notify.h"
#include "migration/migration.h"

namespace zova {

struct RAMBlock;

/// The destination's postcopy state, one atomic word for the process.
enum PostcopyState : uint32_t {
    POSTCOPY_INCOMING_NONE = 0,
    POSTCOPY_INCOMING_ADVISE = 1,
    POSTCOPY_INCOMING_DISCARD = 2,
    POSTCOPY_INCOMING_LISTENING = 3,
    POSTCOPY_INCOMING_RUNNING = 4,
    POSTCOPY_INCOMING_END = 5,
};

PostcopyState postcopy_incoming_state_get();
/// Returns the old state.
PostcopyState postcopy_incoming_state_set(PostcopyState state);

/// A host page being put together from the target pages of a stream before it is placed at once.
struct PostcopyAssemblyPage {
    uint8_t* buffer = nullptr;    ///< A buffer of the largest host page size.
    void* host_page = nullptr;    ///< Where the page goes.
    uint32_t pages_received = 0;  ///< Target pages gathered so far.
    bool zero_only = true;        ///< Whether all of them were zero pages.
};

/// Per-vCPU time spent blocked on missing pages.
struct BlocktimeRecord {
    explicit BlocktimeRecord(size_t cpus);

    std::vector<std::atomic<uint32_t>> fault_start;
    std::vector<std::atomic<uintptr_t>> fault_addr;
    std::vector<std::atomic<uint32_t>> vcpu_ms;
    std::atomic<uint32_t> total_ms = 0;
    std::atomic<uint32_t> last_begin_ms = 0;
    std::atomic<uint32_t> vcpus_blocked = 0;
    int64_t start_ms = 0;
};

// The destination.

/// Whether this host can run postcopy, with a message when not.
bool postcopy_ram_supported_by_host(MigrationIncomingState* mis);
/// Empties guest RAM at the advise. Returns 0 or -1.
int postcopy_incoming_empty_ram(MigrationIncomingState* mis);
int postcopy_enter_discard_phase(MigrationIncomingState* mis);
/// Registers guest RAM and starts the fault thread at the listen. Returns 0 or -1.
int postcopy_ram_incoming_setup(MigrationIncomingState* mis);
int postcopy_incoming_cleanup(MigrationIncomingState* mis);
/// At the end of the process: guest RAM leaves the userfault descriptor, so that the threads that wait for a page
/// that may never come, a vCPU's or the main loop's, go on and can be stopped, and no other thread waits for one.
void postcopy_incoming_shutdown(MigrationIncomingState* mis);
void postcopy_fault_thread_notify(MigrationIncomingState* mis);

/// Places one host page from `from`. Returns 0 or a negative errno.
int postcopy_place_page(MigrationIncomingState* mis, void* host, void* from, RAMBlock* rb);
int postcopy_place_page_zero(MigrationIncomingState* mis, void* host, RAMBlock* rb);
/// Asks the source for a page that faulted; `offset` is aligned to the block's host page size.
int postcopy_request_page(MigrationIncomingState* mis, RAMBlock* rb, uint64_t offset, uint64_t haddr);

/// Fills the hooks by which other processes' faults are served.
void postcopy_shared_hooks_init();
void postcopy_shared_ufd_register(PostcopySharedUfd* client);
void postcopy_shared_ufd_unregister(PostcopySharedUfd* client);
/// A client's fault on a page of `rb`: wakes it at once when the page is here, else asks the source for it.
int postcopy_request_shared_page(PostcopySharedUfd* client, RAMBlock* rb, uint64_t client_addr, uint64_t offset);
int postcopy_wake_shared(PostcopySharedUfd* client, uint64_t client_addr, RAMBlock* rb);

/// Fills the blocktime members of `info` when blocktime is measured.
void postcopy_blocktime_report(MigrationInfo* info);

/// Whether the page at `offset` of `rb` has arrived on the destination.
bool ramblock_recv_bitmap_test_byte_offset(const RAMBlock* rb, uint64_t offset);
void ramblock_recv_bitmap_set_range(RAMBlock* rb, void* host, size_t pages);
/// The page of the preemption channel's loader, the main channel's being 0.
inline constexpr int RAM_CHANNEL_PRECOPY = 0;
inline constexpr int RAM_CHANNEL_POSTCOPY = 1;

// The preemption channel.

void postcopy_preempt_new_channel(MigrationIncomingState* mis, ZOVAFile* f);
/// The body of "fault-fast", which loads the preemption channel's pages.
void postcopy_preempt_thread(MigrationIncomingState* mis);
int postcopy_preempt_setup(MigrationState* s, Error** errp);
int postcopy_preempt_wait_channel(MigrationState* s);
void postcopy_preempt_end_stream(MigrationState* s);

// The source.

/// The pages that the destination holds stale copies of, sent as discard commands. Guest stopped.
void ram_postcopy_send_discard_bitmap(MigrationState* ms);
void postcopy_discard_batch_start(MigrationState* ms, const char* name);
void postcopy_discard_batch_range(MigrationState* ms, uint64_t start, uint64_t length);
void postcopy_discard_batch_finish(MigrationState* ms);
void ram_release_migrated_memory(MigrationState* ms);
/// Returns 0 or a negative number.
int ram_discard_range(const char* name, uint64_t start, size_t length);

// Recovery.

/// Writes the received bitmap of a block. Returns the bytes written, or a negative number.
int64_t ramblock_recv_bitmap_send(ZOVAFile* f, const char* block_name);
/// Asks the destination for the received bitmap of `block`; only a bitmap asked for is reloaded, once.
void ram_dirty_bitmap_request(MigrationState* s, RAMBlock* block);
/// Rebuilds the source's dirty bitmap of `block` from the destination's received bitmap. Returns 0 or negative.
int ram_dirty_bitmap_reload(MigrationState* s, RAMBlock* block);
/// The "ram" section's preparation for resuming a paused postcopy migration.
int ram_resume_prepare(void* opaque, MigrationState* s);
/// Loads the pages of one part of the "ram" section in postcopy, from channel `channel`.
int ram_load_postcopy(ZOVAFile* f, int channel);

}  // namespace zova
