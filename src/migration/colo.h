// COLO: after a migration with "x-colo", the destination keeps running as a replica of the source. The primary
// is checkpointed periodically and whenever the guests' network output diverges; each checkpoint stops both
// machines, sends RAM and device state to the secondary and starts both again. When one side is lost, failover
// lets the other go on alone.
//
// The primary loop runs in the migration thread, the secondary loop in the "COLO incoming" thread; failover
// runs in the main loop. The failover status is one atomic value, changed only by compare-and-swap.

#pragma once

#include <cstdint>

#include "machine/memory/hwaddr.h"
#include "schema/migration.h"

namespace zova {

struct Error;
struct MigrationIncomingState;
struct MigrationState;
struct RAMBlock;
struct ZIOChannelBuffer;
struct ZOVAFile;

// ---- Messages on the streams ----

void colo_send_message(ZOVAFile* f, COLOMessage msg, Error** errp);
void colo_send_message_value(ZOVAFile* f, COLOMessage msg, uint64_t value, Error** errp);
COLOMessage colo_receive_message(ZOVAFile* f, Error** errp);
void colo_receive_check_message(ZOVAFile* f, COLOMessage expect_msg, Error** errp);
uint64_t colo_receive_message_value(ZOVAFile* f, COLOMessage expect_msg, Error** errp);
/// The device state of one checkpoint, on the secondary: its announced size, then as many bytes, which end up in
/// `bioc` from its start.
bool colo_receive_vmstate(ZOVAFile* f, ZIOChannelBuffer* bioc, Error** errp);

// ---- Modes and failover ----

COLOMode get_colo_mode();
bool migration_in_colo_state();
bool migration_incoming_in_colo_state();

void failover_init_state();
/// The status found, which is `old_state` when it changed.
FailoverStatus failover_set_state(FailoverStatus old_state, FailoverStatus new_state);
FailoverStatus failover_get_state();
/// Starts a failover from the main loop; fails when one is already under way.
void failover_request_active(Error** errp);
void colo_do_failover();

// ---- The loops ----

/// In the migration thread, just before the migration moves to "colo": readies what a failover and a request for a
/// checkpoint use, since either may come from then on, before the loop runs.
void colo_prepare_primary(MigrationState* s);
/// The primary, in the migration thread once the migration reached "colo". Called and returns with the big lock.
void migrate_start_colo_process(MigrationState* s);
/// The body of the secondary's "COLO incoming" thread.
void colo_process_incoming_thread(MigrationIncomingState* mis);
/// Asks for a checkpoint now and re-arms the periodic one.
void colo_checkpoint_notify(MigrationState* s);
/// At exit, before migration is cancelled: wakes the COLO thread.
void colo_shutdown();

/// Points where a test can hold a COLO loop. They do nothing unless a test sets them.
struct ColoTestHooks {
    /// The loop of `mode` starts: its side reports the COLO state, so a failover may be asked for already.
    void (*loop_starting)(COLOMode mode) = [](COLOMode) {};
};
extern ColoTestHooks colo_test_hooks;

// ---- The secondary's side of the first migration ----

/// When the source announces COLO: RAM may no longer be discarded. 0, or -EBUSY when something needs discards.
int migration_incoming_enable_colo();
void migration_incoming_disable_colo();
bool migration_incoming_colo_enabled();

// ---- The secondary's RAM cache ----

/// Under the big lock, when the source enables COLO. 0 or -errno.
int colo_init_ram_cache();
void colo_start_dirty_log();
void colo_flush_ram_cache();
void colo_free_ram_cache();
/// Where the loader puts a page of `block` at `offset` while COLO is enabled; null when it lies outside.
/// With `record_bitmap` (COLO state) the page is marked for the next checkpoint.
uint8_t* colo_cache_from_block_offset(RAMBlock* block, ram_addr_t offset, bool record_bitmap);

}  // namespace zova
