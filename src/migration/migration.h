// Live migration: the one migration state of the process, its capabilities and parameters, the outgoing run and
// the incoming side. Commands run in the main thread under the big lock; the migration thread reads the state
// without locks and changes it only by compare-and-swap.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/util/error.h"
#include "base/util/ref.h"
#include "host/net/announce.h"
#include "schema/migration.h"
#include "schema/yank.h"

namespace zova {

struct Error;
struct ZIOChannel;
struct ZIOTask;
struct ZIONetListener;
struct ZOVAFile;
struct ZovaCoroutine;
class StreamChannel;

struct MigrationState {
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
    ZOVAFile* to_dst_file = nullptr;
    ZovaMutex file_lock;
    BottomHalfPtr cleanup_bh;
    ZovaThread thread;
    bool thread_running = false;
    ZovaSem urgent_sem;
    ZovaSem pause_sem;

    std::string hostname;  ///< Of the URI, for TLS.
    /// The transport can open further channels to the destination: it is a socket.
    bool multi_channel = false;
    bool vm_was_running = false;
    bool block_inactive = false;

    int64_t start_time = 0;
    int64_t total_time = 0;
    int64_t setup_time = 0;
    int64_t downtime_start = 0;
    int64_t downtime = 0;
    int64_t expected_downtime = 0;
    int64_t iteration_start_time = 0;
    uint64_t iteration_initial_bytes = 0;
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
    std::atomic<int> state{int(MIGRATION_STATUS_NONE)};
    ZOVAFile* from_src_file = nullptr;
    ZIONetListener* listener = nullptr;
    std::vector<SocketAddress> socket_address_list;
    /// Further channels, for multifd, may connect: the transport is a socket.
    bool multi_channel = false;
    BottomHalfPtr bh;
    int load_result = 0;
    AnnounceTimer announce_timer;
};

void migration_object_init();
void migration_shutdown();
MigrationState* migrate_get_current();
MigrationIncomingState* migration_incoming_get_current();

/// Changes `*state` from `old_state` to `new_state` if it still holds `old_state`.
void migrate_set_state(std::atomic<int>* state, int old_state, int new_state);

bool migration_is_idle();
bool migration_is_running(int state);
bool migration_is_setup_or_active(int state);
bool migration_has_finished(const MigrationState* s);
/// Whether the outgoing migration is in postcopy now.
bool migration_in_postcopy();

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

/// Records the first error of the migration; takes over `error`.
void migrate_set_error(MigrationState* s, const Error* error);
/// Fails the migration that is connecting with `error`, which it takes over.
void migrate_fd_error(MigrationState* s, const Error* error);

// Blockers: reasons, owned by those who add them, why migration is impossible now.

/// Returns 0, or -EACCES under "only-migratable" and -EBUSY while a migration or snapshot runs, with an error.
int migration_blocker_add(Error* reason, Error** errp);
/// The same without the "only-migratable" check.
int migration_blocker_add_internal(Error* reason, Error** errp);
void migration_blocker_remove(Error* reason);
/// True, with a copy of the newest reason or of the unmigratable device's, when migration is impossible.
bool migration_is_blocked(Error** errp);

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
/// Whether a channel must still get TLS before migration data can go over it.
bool migration_channel_needs_tls(ZIOChannel* ioc);
/// Called once the outgoing channel is connected, or with the error that kept it from connecting.
void migration_set_outgoing_channel(MigrationState* s, ZIOChannel* ioc, const char* hostname, Error* error);
void migration_set_incoming_channel(ZIOChannel* ioc);

/// The connected outgoing stream: starts the migration thread, or fails the migration with `error`.
void migrate_fd_connect(MigrationState* s, Error* error);
/// The accepted incoming stream: loads it in a coroutine of the main loop.
void migration_incoming_process(ZOVAFile* f);
/// An accepted connection: the main stream, or with multifd one of its channels. The load starts once all are in.
void migration_ioc_process_incoming(ZIOChannel* ioc);

/// Registers the "ram" section.
void ram_mig_init();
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
};
extern RAMStats ram_counters;
void ram_counters_reset();
/// A sync found that zero-copy sends were copied after all.
void ram_count_missed_zero_copy();

}  // namespace zova
