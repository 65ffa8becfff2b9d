// Live migration: the one migration state of the process, its capabilities and parameters, the outgoing run and
// the incoming side. Commands run in the main thread under the big lock; the migration thread reads the state
// without locks and changes it only by compare-and-swap.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/notifier.h"
#include "base/util/ref.h"
#include "host/net/announce.h"
#include "machine/device/device.h"
#include "machine/memory/postcopy_notify.h"
#include "schema/migration.h"
#include "schema/yank.h"

namespace zova {

struct BlocktimeRecord;
struct Error;
struct PostcopyAssemblyPage;
struct RAMBlock;
struct ZIOChannel;
struct ZIOChannelBuffer;
struct ZIOTask;
struct ZIOChannelTLS;
struct ZOVAFile;
struct ZovaCoroutine;
class StreamChannel;

inline constexpr char TYPE_MIGRATION[] = "migration";

/// The instance record of the "migration" object, of which there is one.
struct MigrationState : Device {
    MigrationParameters parameters;
    std::array<bool, MIGRATION_CAPABILITY__MAX> capabilities{};
    bool store_global_state = true;
    bool send_configuration = true;
    bool send_section_footer = true;
    bool postcopy_preempt_break_huge = true;
    bool decompress_error_check = true;
    uint8_t clear_bitmap_shift = 18;

    std::atomic<int> state{int(MIGRATION_STATUS_NONE)};
    Error* error = nullptr;  ///< The first error of the current migration.
    ZovaMutex error_mutex;
    /// Either stream pointer is replaced, or shut down from another thread, only under `file_lock`.
    ZOVAFile* to_dst_file = nullptr;
    ZOVAFile* postcopy_zovafile_src = nullptr;  ///< The channel of urgent postcopy pages.
    ZovaMutex file_lock;
    BottomHalfPtr cleanup_bh;
    /// The run has ended and `cleanup_bh` is due: until it runs, the last run's streams and yank instance remain.
    std::atomic<bool> cleanup_pending = false;
    BottomHalfPtr vm_start_bh;  ///< Restarts the guest early in a background snapshot.
    ZovaThread thread;
    bool thread_running = false;

    // The return path: what the destination tells the source.
    ZOVAFile* from_dst_file = nullptr;
    ZovaThread rp_thread;
    bool rp_thread_created = false;
    std::atomic<bool> rp_error = false;
    ZovaSem rp_sem;  ///< A resume acknowledgement, or a received bitmap, arrived.

    ZovaSem urgent_sem;
    ZovaSem pause_sem;
    ZovaSem postcopy_pause_sem;
    ZovaSem postcopy_pause_rp_sem;
    ZovaSem wait_unplug_sem;
    ZovaSem postcopy_preempt_sem;

    // COLO's, on the primary.
    ZovaEvent colo_checkpoint_event;
    Timer colo_delay_timer;
    int64_t colo_checkpoint_time = 0;
    std::unique_ptr<ZovaSem> colo_exit_sem;

    std::string hostname;  ///< Of the URI, for TLS.
    /// The transport can open further channels to the destination: it is a socket.
    bool multi_channel = false;
    bool vm_was_running = false;
    std::atomic<bool> start_postcopy = false;
    bool postcopy_after_devices = false;
    bool block_inactive = false;
    /// The migrate command itself turned block migration on, to be turned off at clean-up.
    bool block_options_added = false;
    /// The device state of a background snapshot, written after its RAM.
    ZIOChannelBuffer* snapshot_buffer = nullptr;

    int64_t start_time = 0;
    int64_t total_time = 0;
    int64_t setup_time = 0;
    int64_t downtime_start = 0;
    int64_t downtime = 0;
    int64_t expected_downtime = 0;
    int64_t iteration_start_time = 0;
    uint64_t iteration_initial_bytes = 0;
    uint64_t iteration_initial_pages = 0;
    uint64_t threshold_size = 0;
    double mbps = -1.0;
    double pages_per_second = -1.0;

    MigrationState() = default;
    MigrationState(const MigrationState&) = delete;
    MigrationState& operator=(const MigrationState&) = delete;
    ~MigrationState() { error_destroy(error); }
};

/// The incoming side's record.
struct MigrationIncomingState {
    MigrationIncomingState();
    ~MigrationIncomingState();

    std::atomic<int> state{int(MIGRATION_STATUS_NONE)};
    /// The main incoming stream. A load that may reach postcopy replaces or closes it only under `file_lock`, under
    /// which migrate-pause shuts it down from the monitor's out-of-band thread.
    ZOVAFile* from_src_file = nullptr;
    ZovaMutex file_lock;
    /// The return path to the source, written only under `rp_mutex`.
    ZOVAFile* to_src_file = nullptr;
    ZovaMutex rp_mutex;
    ZOVAFile* postcopy_zovafile_dst = nullptr;  ///< The channel of urgent postcopy pages.
    /// The addresses listened on, which query-migrate gives while the transport lasts.
    std::vector<SocketAddress> socket_addresses;
    /// What the transport gives up when it is done with, and its argument.
    void (*transport_cleanup)(void* data) = nullptr;
    void* transport_data = nullptr;
    /// Further channels, for multifd, may connect: the transport is a socket.
    bool multi_channel = false;
    BottomHalfPtr bh;
    int load_result = 0;
    AnnounceTimer announce_timer;
    ZovaCoroutine* incoming_co = nullptr;
    BottomHalfPtr run_bh;  ///< Starts the guest once postcopy runs.
    size_t largest_page_size = 0;

    // Page requests of postcopy: host addresses of the pages asked for and not yet placed.
    ZovaMutex page_request_mutex;
    std::set<uintptr_t> page_requested;
    int page_requested_count = 0;
    /// The name of the block of the last page request, under rp_mutex; empty when the next one must name its block.
    std::string last_requested_block;

    ZovaEvent main_thread_load_event;
    ZovaSem postcopy_pause_sem_dst;
    ZovaSem postcopy_pause_sem_fault;
    ZovaSem postcopy_pause_sem_fast_load;
    ZovaMutex postcopy_prio_thread_mutex;
    /// Other processes that map guest memory and take part in resolving its faults.
    std::vector<PostcopySharedUfd> postcopy_remote_fds;

    // Postcopy RAM: the userfault descriptor over guest RAM and the thread that turns its faults into requests.
    int ufd = -1;
    /// `ufd` is closed under this, under which the end of the process takes guest RAM out of it.
    ZovaMutex ufd_lock;
    int ufd_quit_fd = -1;
    ZovaThread fault_thread;
    bool fault_thread_running = false;
    std::atomic<bool> fault_thread_quit = false;
    bool have_listen_thread = false;
    ZovaSem thread_ready_sem;
    int postcopy_channels = 0;
    std::vector<PostcopyAssemblyPage> assembly_pages;
    void* zero_host_page = nullptr;
    std::unique_ptr<BlocktimeRecord> blocktime;
    ZovaThread postcopy_prio_thread;
    bool postcopy_prio_thread_created = false;

    // COLO's, on the secondary.
    std::unique_ptr<ZovaSem> colo_incoming_sem;
    ZovaThread colo_incoming_thread;
    bool colo_incoming_thread_created = false;
};

void migration_object_init();
void migration_shutdown();
MigrationState* migrate_get_current();
MigrationIncomingState* migration_incoming_get_current();

/// Changes `*state` from `old_state` to `new_state` if it still holds `old_state`.
void migrate_set_state(std::atomic<int>* state, int old_state, int new_state);

/// The types of the messages that the destination sends on the return path.
enum MigRpMessageType : uint16_t {
    MIG_RP_MSG_INVALID = 0,
    MIG_RP_MSG_SHUT = 1,
    MIG_RP_MSG_PONG = 2,
    MIG_RP_MSG_REQ_PAGES_ID = 3,
    MIG_RP_MSG_REQ_PAGES = 4,
    MIG_RP_MSG_RECV_BITMAP = 5,
    MIG_RP_MSG_RESUME_ACK = 6,
    MIG_RP_MSG_MAX = 7,
};

/// What the destination acknowledges a resume with when it is ready.
inline constexpr uint32_t MIGRATION_RESUME_ACK_VALUE = 1;

// The destination's side of the return path. Writes are serialised by `rp_mutex`.

/// Returns the stream's error, or -EIO without a return path.
int migrate_send_rp_message(MigrationIncomingState* mis, MigRpMessageType type, uint16_t len, const void* data);
void migrate_send_rp_shut(MigrationIncomingState* mis, uint32_t value);
void migrate_send_rp_pong(MigrationIncomingState* mis, uint32_t value);
void migrate_send_rp_resume_ack(MigrationIncomingState* mis, uint32_t value);
/// Asks for the host page at `start` of `rb` unless it is here or asked for already. Returns 0 or negative.
int migrate_send_rp_req_pages(MigrationIncomingState* mis, RAMBlock* rb, uint64_t start, uint64_t haddr);
/// Asks for the host page at `start` of `rb`, whatever was asked before.
int migrate_send_rp_message_req_pages(MigrationIncomingState* mis, RAMBlock* rb, uint64_t start);
/// The message, then the block's received bitmap. Only in recovery.
void migrate_send_rp_recv_bitmap(MigrationIncomingState* mis, const char* block_name);

// The source's side.

/// Reads and handles one message. Returns false when the return path ends, with `*done` set after SHUT, and
/// `rp_error` set when it failed.
bool source_return_path_process_message(MigrationState* s, ZOVAFile* rp, bool* done);
/// Opens the return path on the outgoing stream, and starts its thread unless one is waiting for it.
int open_return_path_on_source(MigrationState* s, bool create_thread);
/// Joins the thread once the destination is done. Returns -1 when the return path failed.
int await_return_path_close_on_source(MigrationState* s);

/// Wakes the migration thread from its rate limit, for an urgent page.
void migration_make_urgent_request();
void migration_consume_urgent_request();

bool migration_is_idle();
/// Active or postcopy-active.
bool migration_is_active(int state);
bool migration_in_background_snapshot();
bool migration_in_postcopy();
bool migration_in_postcopy_after_devices();
bool migration_is_running(int state);
bool migration_is_setup_or_active(int state);
bool migration_has_finished(const MigrationState* s);
/// The current migration is being set up.
bool migration_state_is_setup();
/// The current migration ended in failure or was cancelled.
bool migration_failed_or_cancelled();

/// Takes one of the outgoing run's streams, `to_dst_file`, `postcopy_zovafile_src` or `from_dst_file`, out of `s`
/// under `file_lock`, after which no other thread can shut it down: the caller owns it. Null when there was none.
ZOVAFile* migration_take_stream(MigrationState* s, ZOVAFile* MigrationState::*stream);

/// Readies the state for a new run, outgoing or into a snapshot, and moves it from none to setup.
void migrate_init(MigrationState* s);

/// The yank instance under which the channels of the migration are cut. Registering fails when it is already.
YankInstance migration_yank_instance();
bool migration_yank_register(Error** errp);
void migration_yank_unregister();
/// Socket and TLS channels can be cut by yanking the migration; others are left alone.
void migration_channel_register_yank(ZIOChannel* ioc);
void migration_channel_unregister_yank(ZIOChannel* ioc);
/// The same for the channel under a stream.
void migration_file_unregister_yank(ZOVAFile* f);
/// Closes the incoming stream and ends what was set up for loading, the yank instance included.
void migration_incoming_state_destroy();
/// Fails the incoming migration that is in `from`. `why` is recorded first, as the migration's first error, so that
/// whoever sees the failed state can ask query-migrate for it.
void migration_incoming_fail(MigrationIncomingState* mis, MigrationStatus from, const Error* why);
/// Records an address that the incoming side listens on.
void migrate_add_address(const SocketAddress& address);

/// Cancels the outgoing migration, recording `error` as its first when there is one.
void migration_cancel(const Error* error);
/// Notifiers hear with the migration state when an outgoing migration starts, when postcopy has sent the device
/// state, and at its clean-up.
void migration_state_notifier_add(Notifier* notifier);
void migration_state_notifier_remove(Notifier* notifier);
/// Records a copy of `error` as the first error of the migration; later ones are dropped.
void migrate_set_error(MigrationState* s, const Error* error);
/// Fails the migration that is connecting with `error`, which it takes over.
void migrate_fd_error(MigrationState* s, const Error* error);
/// Ends an outgoing migration: waits for its thread, closes its streams, gives the disks back where it did not
/// complete, and tells the notifiers.
void migrate_fd_cleanup(MigrationState* s);
/// Block migration asked for by the migrate command lasts only as long as that migration.
void migrate_undo_block_options(MigrationState* s);

// Blockers: reasons, owned by those who add them, why migration is impossible now.

/// Returns 0, or -EACCES under "only-migratable" and -EBUSY while a migration or snapshot runs, with an error.
int migration_blocker_add(Error* reason, Error** errp);
/// The same without the "only-migratable" check.
int migration_blocker_add_internal(Error* reason, Error** errp);
void migration_blocker_remove(Error* reason);
/// True, with a copy of the newest reason or of the unmigratable device's, when migration is impossible.
bool migration_is_blocked(Error** errp);
/// The reasons, newest first.
std::vector<Error*>& migration_blockers();

// Capabilities and parameters.

bool migrate_capability(MigrationCapability capability);
bool migrate_caps_check(std::array<bool, MIGRATION_CAPABILITY__MAX>& caps,
                        const std::vector<MigrationCapabilityStatus>& requested, Error** errp);
bool migrate_params_check(const MigrationParameters& params, Error** errp);
MigrationParameters migration_default_parameters();
/// How the destination announces the guest's cards once it runs: the announce-* parameters.
AnnounceParameters migration_announce_params();
uint64_t migrate_max_bandwidth();
uint64_t migrate_downtime_limit();
bool migrate_use_tls();
/// Postcopy of RAM or of block dirty bitmaps.
bool migrate_postcopy();

// Channels.

void migration_socket_outgoing(MigrationState* s, const char* address, Error** errp);
void migration_socket_incoming(const char* address, Error** errp);
void migration_exec_outgoing(MigrationState* s, const char* command, Error** errp);
void migration_exec_incoming(const char* command, Error** errp);
void migration_fd_outgoing(MigrationState* s, const char* fdname, Error** errp);
void migration_fd_incoming(const char* fdname, Error** errp);
/// A stream channel over `ioc`, which it references. In a coroutine a read that would block yields.
Ref<StreamChannel> migration_channel_stream(ZIOChannel* ioc);
/// Opens one more connection to the destination of the outgoing migration; `done` runs in the main loop with a
/// task whose source is the channel, or whose error says why there is none.
void socket_send_channel_create(void (*done)(ZIOTask* task, void* opaque), void* opaque);
/// A client TLS channel over `ioc` with the credentials of the tls-creds parameter, for `hostname` unless the
/// tls-hostname parameter names another; null with an error.
ZIOChannelTLS* migration_tls_client_new(ZIOChannel* ioc, const char* hostname, Error** errp);
/// Whether a channel must still get TLS before migration data can go over it.
bool migration_channel_needs_tls(ZIOChannel* ioc);
/// Called once the outgoing channel is connected, or with the error that kept it from connecting.
void migration_set_outgoing_channel(MigrationState* s, ZIOChannel* ioc, const char* hostname, Error* error);
void migration_set_incoming_channel(ZIOChannel* ioc);

/// The connected outgoing stream: starts the migration thread, or fails the migration with `error`.
void migrate_fd_connect(MigrationState* s, Error* error);
/// The accepted incoming stream: loads it in a coroutine of the main loop.
void migration_fd_process_incoming(ZOVAFile* f);
/// An accepted connection: the main stream, or a further channel of multifd or postcopy. The load starts once
/// all are in.
void migration_ioc_process_incoming(ZIOChannel* ioc);
/// Listens on `uri` for the source.
void zova_start_incoming_migration(const char* uri, Error** errp);
/// Whether every channel that the migration needs is connected.
bool migration_has_all_channels();

/// Registers the "ram" section.
void ram_mig_init();
/// Queues a page range that the destination needs now; a null name is the block of the last request.
/// Returns 0 or -1 with a message. Called by the return path's thread.
int ram_save_queue_pages(const char* rbname, uint64_t start, uint64_t len);
/// Brings the dirty bitmaps up to date and starts the search from the first block again.
void ram_bitmap_sync_and_reset_search();
void ram_dirty_pages_add(uint64_t pages);
/// Starts a new period of the statistics by which auto-converge throttles the guest, from now.
void ram_throttle_period_reset();
/// Counts the dirty pages anew from the bitmaps, and starts the search again.
uint64_t ram_dirty_pages_recount();
/// Not migrated, or shared under "x-ignore-shared".
bool ram_block_is_ignored(const RAMBlock* block);
/// The sum of the used lengths of the blocks that migrate.
uint64_t ram_bytes_total();
uint64_t ram_bytes_remaining();

/// The RAM counters of the running or last migration.
struct RAMStats {
    std::atomic<uint64_t> transferred{0};
    std::atomic<uint64_t> duplicate{0};
    std::atomic<uint64_t> normal{0};
    std::atomic<uint64_t> dirty_sync_count{0};
    std::atomic<uint64_t> precopy_bytes{0};
    std::atomic<uint64_t> downtime_bytes{0};
    std::atomic<uint64_t> dirty_pages_rate{0};
    std::atomic<uint64_t> multifd_bytes{0};
    std::atomic<uint64_t> dirty_sync_missed_zero_copy{0};
    std::atomic<uint64_t> postcopy_requests{0};
    std::atomic<uint64_t> postcopy_bytes{0};
};
extern RAMStats ram_counters;
void ram_counters_reset();
/// A sync found that zero-copy sends were copied after all.
void ram_count_missed_zero_copy();
/// Counts bytes sent, by when: while the guest ran, in postcopy, or while it was stopped.
void ram_count_transferred(uint64_t bytes);

}  // namespace zova
