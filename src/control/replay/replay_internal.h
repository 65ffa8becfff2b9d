// What the parts of record and replay share: the log, its primitives and the state saved with snapshots.
// Everything here needs the replay lock.

#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "control/replay/replay.h"

namespace zova {

/// The kinds of the log's events. The numbers are the file format.
enum ReplayEventKind : uint32_t {
    EVENT_INSTRUCTION = 0,
    EVENT_INTERRUPT = 1,
    EVENT_EXCEPTION = 2,
    EVENT_ASYNC = 3,
    EVENT_ASYNC_LAST = EVENT_ASYNC + uint32_t(REPLAY_ASYNC_COUNT) - 1,
    EVENT_SHUTDOWN = 10,
    EVENT_SHUTDOWN_LAST = EVENT_SHUTDOWN + 11,
    EVENT_CHAR_WRITE = 22,
    EVENT_CHAR_READ_ALL = 23,
    EVENT_CHAR_READ_ALL_ERROR = 24,
    EVENT_AUDIO_OUT = 25,
    EVENT_AUDIO_IN = 26,
    EVENT_RANDOM = 27,
    EVENT_CLOCK = 28,
    EVENT_CLOCK_LAST = EVENT_CLOCK + uint32_t(REPLAY_CLOCK_COUNT) - 1,
    EVENT_CHECKPOINT = 30,
    EVENT_CHECKPOINT_LAST = EVENT_CHECKPOINT + uint32_t(CHECKPOINT_COUNT) - 1,
    EVENT_END = 39,
    EVENT_COUNT = 40,
};
static_assert(EVENT_CLOCK_LAST + 1 == EVENT_CHECKPOINT && EVENT_CHECKPOINT_LAST + 1 == EVENT_END);

/// The first dword of a completed log.
inline constexpr uint32_t REPLAY_VERSION = 0xe0200c;
/// The version and a reserved qword come before the first event.
inline constexpr long REPLAY_HEADER_SIZE = 12;
inline constexpr uint32_t REPLAY_NO_EVENT = UINT32_MAX;
inline constexpr uint64_t REPLAY_NO_ID = UINT64_MAX;

/// Saved with every snapshot, so that a loaded one resumes the log where it was.
struct ReplayState {
    int64_t cached_clock[int(REPLAY_CLOCK_COUNT)] = {};
    uint64_t current_icount = 0;
    /// While replaying: what is left of the held instruction event.
    int32_t instruction_count = 0;
    uint32_t data_kind = REPLAY_NO_EVENT;
    /// Whether `data_kind` holds an event that was fetched and not yet used up; a bool saved as a dword.
    uint32_t has_unread_data = 0;
    uint64_t file_offset = 0;
    uint64_t block_request_id = 0;
    /// The id of a held bottom-half or block event, read once while it waits for its match.
    uint64_t read_event_id = REPLAY_NO_ID;
};

extern ReplayState replay_state;
extern FILE* replay_file;
extern uint64_t replay_break_icount;

/// Starts using `file` as the log of `mode`, which takes ownership. Positions it after the header and, while
/// replaying, checks the version and fetches the first event; ends the program if the log is bad.
void replay_log_open(FILE* file, ReplayMode mode);
/// Ends the log of `mode`: a recording gets its closing events and the version that marks it finished. A failure to
/// write what is still buffered is reported as a write error.
void replay_log_close(ReplayMode mode);

void replay_put_event(uint32_t kind);
void replay_write_u8(uint8_t value);
void replay_write_u16(uint16_t value);
void replay_write_u32(uint32_t value);
void replay_write_u64(uint64_t value);
void replay_write_blob(std::span<const uint8_t> bytes);

uint8_t replay_read_u8();
uint16_t replay_read_u16();
uint32_t replay_read_u32();
uint64_t replay_read_u64();
/// Reads an array into `buffer` and returns its length. A longer one than fits ends the program.
size_t replay_read_blob(std::span<uint8_t> buffer);
std::vector<uint8_t> replay_read_blob_alloc();

/// The held event is used up: the next is fetched.
void replay_consume_event();
void replay_fetch_data_kind();
void replay_check_log_error();
/// Ends the program for a log that cannot be right.
[[noreturn, gnu::format(printf, 1, 2)]] void replay_log_damaged(const char* format, ...);

bool replay_next_event_is(uint32_t kind);
void replay_advance_current_icount(uint64_t count);

// The event queue.
void replay_event_queue_init();
void replay_event_queue_start();
void replay_event_queue_stop();
void replay_event_queue_finish();
void replay_save_events();
void replay_read_events();
void replay_register_events_hooks();

/// Arms the break timer once the breakpoint's count is reached.
void replay_break_reached();
/// A seek that leaves the machine stopped, for the caller to start.
bool replay_seek_prepare(int64_t icount, ReplayBreakCallback callback, Error** errp);
/// Forgets a breakpoint that execution has passed.
void replay_drop_past_break();
/// The rrsnapshot option, or null.
const char* replay_snapshot_name();

}  // namespace zova
