// The replay log: big-endian fields after a 12-byte header, each event a kind byte and its payload.

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "control/replay/replay_internal.h"
#include "machine/runstate/runstate.h"

namespace zova {

// Moves the event log between a stdio stream and the state that is saved with snapshots. While
// replaying, one event is held at a time: replay_fetch_data_kind reads its kind and raises
// `has_unread_data`, and replay_consume_event drops it and fetches the next. Payloads other than
// an instruction count stay in the stream for the code that handles the event. A failed write is
// reported once and recording goes on, while a failed read ends the program. With no log open,
// writes do nothing and reads give zero or nothing.
ZOVA_TRACE_EVENT(replay_log_event, "kind %u");

ReplayState replay_state;
FILE* replay_file = nullptr;

namespace {

/// A failed write is reported once, and recording goes on.
bool write_error_reported = false;

void report_write_error() {
    if (!write_error_reported) {
        error_report_msg("replay write error");
        write_error_reported = true;
    }
}

[[noreturn]] void read_error() {
    error_report_msg("error reading the replay data");
    exit(EXIT_FAILURE);
}

}  // namespace

void replay_log_damaged(const char* format, ...) {
    va_list args;
    va_start(args, format);
    error_report_msg_v(format, args);
    va_end(args);
    exit(EXIT_FAILURE);
}

void replay_log_open(FILE* file, ReplayMode mode) {
    replay_file = file;
    write_error_reported = false;
    // Clearing the state also clears `has_unread_data`; left set, it would make the first fetch
    // below return without reading.
    replay_state = {};
    if (mode == REPLAY_MODE_RECORD) {
        // Leaves a gap for the header. The version is written there by replay_log_close, so a new
        // file whose recording was cut short is refused on replay.
        fseek(replay_file, REPLAY_HEADER_SIZE, SEEK_SET);
        return;
    }
    if (replay_read_u32() != REPLAY_VERSION) {
        fprintf(stderr, "Replay: invalid input log file version\n");
        exit(EXIT_FAILURE);
    }
    fseek(replay_file, REPLAY_HEADER_SIZE, SEEK_SET);
    replay_fetch_data_kind();
}

void replay_log_close(ReplayMode mode) {
    if (mode == REPLAY_MODE_RECORD) {
        replay_put_event(EVENT_SHUTDOWN + uint32_t(SHUTDOWN_CAUSE_HOST_SIGNAL));
        replay_put_event(EVENT_END);
        // Most of a short log is still in the buffer here: failing to write it is as much a write error as a
        // failed byte, and is reported the same way.
        if (fflush(replay_file) != 0) {
            report_write_error();
        }
        fseek(replay_file, 0, SEEK_SET);
        replay_write_u32(REPLAY_VERSION);
    }
    // fclose has to stay the first operand: it must run in both modes, and only a recording
    // reports its failure.
    if (fclose(replay_file) != 0 && mode == REPLAY_MODE_RECORD) {
        report_write_error();
    }
    replay_file = nullptr;
}

void replay_put_event(uint32_t kind) {
    assert(kind < EVENT_COUNT);
    replay_write_u8(uint8_t(kind));
}

void replay_write_u8(uint8_t value) {
    // putc returns the byte as a non-negative int, so a value of 0xff is not mistaken for EOF.
    if (replay_file && putc(value, replay_file) == EOF) {
        report_write_error();
    }
}

void replay_write_u16(uint16_t value) {
    // High byte first whatever the host's order: 0x1234 is stored as 0x12, 0x34. The wider writers
    // split their value in the same way.
    replay_write_u8(uint8_t(value >> 8));
    replay_write_u8(uint8_t(value));
}

void replay_write_u32(uint32_t value) {
    replay_write_u16(uint16_t(value >> 16));
    replay_write_u16(uint16_t(value));
}

void replay_write_u64(uint64_t value) {
    replay_write_u32(uint32_t(value >> 32));
    replay_write_u32(uint32_t(value));
}

void replay_write_blob(std::span<const uint8_t> bytes) {
    // The length goes out even for an empty array, since the reader expects it: three bytes take
    // seven in the log.
    replay_write_u32(uint32_t(bytes.size()));
    if (replay_file && !bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), replay_file) != bytes.size()) {
        report_write_error();
    }
}

uint8_t replay_read_u8() {
    if (!replay_file) {
        return 0;
    }
    const int byte = getc(replay_file);
    if (byte == EOF) {
        read_error();
    }
    return uint8_t(byte);
}

uint16_t replay_read_u16() {
    // The high half is read in its own statement because C++ does not fix the order in which the
    // operands of | are evaluated; two reads in one expression could swap the halves.
    const uint16_t high = replay_read_u8();
    return uint16_t(high << 8 | replay_read_u8());
}

uint32_t replay_read_u32() {
    const uint32_t high = replay_read_u16();
    return high << 16 | replay_read_u16();
}

uint64_t replay_read_u64() {
    const uint64_t high = replay_read_u32();
    return high << 32 | replay_read_u32();
}

size_t replay_read_blob(std::span<uint8_t> buffer) {
    const uint32_t length = replay_read_u32();
    if (!replay_file) {
        return 0;
    }
    // Checked before anything is copied, as the length comes from the file and fread would write
    // past `buffer`.
    if (length > buffer.size()) {
        replay_log_damaged("Replay: an array of %u bytes where at most %zu fit", length, buffer.size());
    }
    if (length && fread(buffer.data(), 1, length, replay_file) != length) {
        read_error();
    }
    return length;
}

std::vector<uint8_t> replay_read_blob_alloc() {
    const uint32_t length = replay_read_u32();
    if (!replay_file) {
        return {};
    }
    // Read in pieces, so that a damaged length cannot make us allocate more than the file holds.
    std::vector<uint8_t> bytes;
    uint8_t piece[4096];
    // A length of 10000 is read as 4096, 4096 and 1808 bytes.
    for (uint32_t left = length; left;) {
        const size_t count = std::min<size_t>(left, sizeof(piece));
        if (fread(piece, 1, count, replay_file) != count) {
            read_error();
        }
        bytes.insert(bytes.end(), piece, piece + count);
        left -= uint32_t(count);
    }
    return bytes;
}

void replay_check_log_error() {
    if (!replay_file) {
        return;
    }
    if (ferror(replay_file)) {
        error_report_msg("replay file is over or something goes wrong");
        vmstop_request_prepare();
        vmstop_request(RUN_STATE_INTERNAL_ERROR);
    } else if (feof(replay_file)) {
        error_report_msg("replay file is over");
        vmstop_request_prepare();
        vmstop_request(RUN_STATE_PAUSED);
    }
}

void replay_fetch_data_kind() {
    // An event still held must not be fetched over: the next byte may belong to its payload and
    // would be taken for a kind.
    if (!replay_file || replay_state.has_unread_data) {
        return;
    }
    replay_state.data_kind = replay_read_u8();
    trace_replay_log_event(replay_state.data_kind);
    if (replay_state.data_kind >= EVENT_COUNT) {
        replay_log_damaged("Replay: unknown event kind %d", int(replay_state.data_kind));
    }
    if (replay_state.data_kind == EVENT_SHUTDOWN + SHUTDOWN_CAUSE__MAX) {
        replay_log_damaged("Replay: shutdown event with unknown cause %d", SHUTDOWN_CAUSE__MAX);
    }
    if (replay_state.data_kind == EVENT_INSTRUCTION) {
        const uint32_t count = replay_read_u32();
        // A count of 0 would never be used up, and one past INT32_MAX breaks the accounting.
        if (count == 0 || count > uint32_t(INT32_MAX)) {
            replay_log_damaged("Replay: invalid instruction count %u", count);
        }
        replay_state.instruction_count = int32_t(count);
    }
    replay_check_log_error();
    replay_state.has_unread_data = 1;
}

// The payload must have been read by now, as the next byte is taken for a kind. The flag is
// cleared first, or the fetch would do nothing.
void replay_consume_event() {
    replay_state.has_unread_data = 0;
    replay_fetch_data_kind();
}

}  // namespace zova
