// Commands in the migration stream, by which the source steers the destination: the return path, pings, the
// postcopy handshake, packaged device state, recovery and COLO. Senders run in the migration thread; the
// dispatcher runs inside the load loop, in the incoming coroutine or in the postcopy listen thread.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/vmstate/savevm.h"

namespace zova {

struct MigrationIncomingState;
struct ZOVAFile;

enum MigCmd : uint16_t {
    MIG_CMD_INVALID = 0,
    MIG_CMD_OPEN_RETURN_PATH = 1,
    MIG_CMD_PING = 2,
    MIG_CMD_POSTCOPY_ADVISE = 3,
    MIG_CMD_POSTCOPY_LISTEN = 4,
    MIG_CMD_POSTCOPY_RUN = 5,
    MIG_CMD_POSTCOPY_RAM_DISCARD = 6,
    MIG_CMD_PACKAGED = 7,
    MIG_CMD_ENABLE_COLO = 8,
    MIG_CMD_POSTCOPY_RESUME = 9,
    MIG_CMD_RECV_BITMAP = 10,
    MIG_CMD_MAX = 11,
};

/// Reads into `data` from its start the `length` bytes that the stream announced, and returns how many came. The
/// length is the stream's word: `data` grows only as far as bytes come, so that a damaged stream does not make the
/// process take gigabytes before its end shows.
size_t loadvm_read_announced(ZOVAFile* f, std::vector<uint8_t>& data, uint64_t length);

/// Writes the command and flushes the stream.
void savevm_command_send(ZOVAFile* f, MigCmd command, uint16_t length, std::span<const uint8_t> data);
void savevm_send_open_return_path(ZOVAFile* f);
void savevm_send_ping(ZOVAFile* f, uint32_t value);
void zova_savevm_send_postcopy_advise(ZOVAFile* f);
void savevm_send_postcopy_listen(ZOVAFile* f);
void savevm_send_postcopy_run(ZOVAFile* f);
void savevm_send_postcopy_resume(ZOVAFile* f);
void savevm_send_colo_enable(ZOVAFile* f);
/// The bytes follow the command. Returns 0, or -1 when they are too many to count in 32 bits.
int zova_savevm_send_packaged(ZOVAFile* f, std::span<const uint8_t> buffer);
void zova_savevm_send_postcopy_ram_discard(ZOVAFile* f, const char* name, uint16_t count, const uint64_t* starts,
                                           const uint64_t* lengths);
void savevm_send_recv_bitmap(ZOVAFile* f, const char* block_name);

/// A command of the stream being loaded, after its type byte. Returns 0, LOADVM_QUIT or a negative errno.
int loadvm_process_command(ZOVAFile* f);

/// After a postcopy load lost its stream: waits for recovery to connect a new one. Returns true to go on with it.
bool postcopy_pause_incoming(MigrationIncomingState* mis);

/// Fills the load loop's hooks of the stream commands and the postcopy listen thread.
void stream_commands_init();

}  // namespace zova
