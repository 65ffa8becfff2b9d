// "tpm-emulator": a back end that drives a software TPM running as a process of its own.
//
// Two channels lead to the process. The control channel, a character device, carries numbered commands
// (initialise, stop, locality, buffer size, state blobs, ...): a big-endian command number and its input,
// answered by a fixed-size output. The data channel, one end of a socket pair whose other end travels to the
// process with a control command, carries the TPM commands themselves. The TPM's state moves with the machine
// as three blobs.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/unique_fd.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/io/channel.h"
#include "host/io/channel_socket.h"
#include "host/tpm/tpm_backend.h"
#include "host/tpm/tpm_util.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Runs guest TPM commands in a separate process reached over two channels. tpm_emulator_create
// connects the control channel, passes one end of a socket pair through it, finds the TPM's
// version and checks the capabilities. Control commands then go through `ctrl_chr` under `mutex`,
// while TPM commands use `data_ioc` in a worker thread without that lock. Changing the buffer size
// or loading state stops the TPM, which needs CMD_INIT afterwards. pre_save fetches the state into
// `state_blobs`; post_load sends it to the process and resumes from it.
constexpr char TYPE_TPM_EMULATOR[] = "tpm-emulator";

ZOVA_TRACE_EVENT(tpm_emulator_set_locality, "setting locality to %d");
ZOVA_TRACE_EVENT(tpm_emulator_handle_request, "processing TPM command");
ZOVA_TRACE_EVENT(tpm_emulator_probe_caps, "capabilities: 0x%lx");
ZOVA_TRACE_EVENT(tpm_emulator_set_buffer_size, "buffer size: %u, min: %u, max: %u");
ZOVA_TRACE_EVENT(tpm_emulator_startup_tpm_resume, "is_resume: %d, buffer size: %zu");
ZOVA_TRACE_EVENT(tpm_emulator_get_tpm_established_flag, "got established flag: %d");
ZOVA_TRACE_EVENT(tpm_emulator_cancel_cmd_not_supt, "Backend does not support CANCEL_TPM_CMD");
ZOVA_TRACE_EVENT(tpm_emulator_handle_device_opts_tpm12, "TPM Version 1.2");
ZOVA_TRACE_EVENT(tpm_emulator_handle_device_opts_tpm2, "TPM Version 2");
ZOVA_TRACE_EVENT(tpm_emulator_handle_device_opts_unspec, "TPM Version Unspecified");
ZOVA_TRACE_EVENT(tpm_emulator_handle_device_opts_startup_error, "Startup error");
ZOVA_TRACE_EVENT(tpm_emulator_get_state_blob, "got state blob type %d, %u bytes, flags 0x%08x");
ZOVA_TRACE_EVENT(tpm_emulator_set_state_blob, "set state blob type %d, %u bytes, flags 0x%08x");
ZOVA_TRACE_EVENT(tpm_emulator_set_state_blobs, "setting state blobs");
ZOVA_TRACE_EVENT(tpm_emulator_set_state_blobs_error, "error while setting state blobs: %s");
ZOVA_TRACE_EVENT(tpm_emulator_set_state_blobs_done, "Done setting state blobs");
ZOVA_TRACE_EVENT(tpm_emulator_pre_save, "");
ZOVA_TRACE_EVENT(tpm_emulator_inst_init, "");
ZOVA_TRACE_EVENT(tpm_emulator_vm_state_change, "state: %d");
ZOVA_TRACE_EVENT(tpm_emulator_lock_storage_cmd_not_supt, "Backend does not support CMD_LOCK_STORAGE");

/// The control commands.
enum PtmCmd : uint32_t {
    // The values go to the process as they stand, so they must not be renumbered; the gaps are
    // numbers that this back end doesn't use.
    CMD_GET_CAPABILITY = 1,
    CMD_INIT = 2,
    CMD_SHUTDOWN = 3,
    CMD_GET_TPMESTABLISHED = 4,
    CMD_SET_LOCALITY = 5,
    CMD_CANCEL_TPM_CMD = 9,
    CMD_RESET_TPMESTABLISHED = 11,
    CMD_GET_STATEBLOB = 12,
    CMD_SET_STATEBLOB = 13,
    CMD_STOP = 14,
    CMD_SET_DATAFD = 16,
    CMD_SET_BUFFERSIZE = 17,
    CMD_LOCK_STORAGE = 19,
};

// Capability bits.
constexpr uint64_t PTM_CAP_CANCEL_TPM_CMD = 1 << 5;
constexpr uint64_t PTM_CAP_GET_STATEBLOB = 1 << 8;
constexpr uint64_t PTM_CAP_SET_STATEBLOB = 1 << 9;
constexpr uint64_t PTM_CAP_STOP = 1 << 10;
constexpr uint64_t PTM_CAP_LOCK_STORAGE = 1 << 16;
// 0x100 | 0x200 | 0x400 = 0x700. A process that lacks one of these bits is still usable, but
// tpm_emulator_block_migration then forbids migration.
constexpr uint64_t TPM_EMULATOR_MIGRATION_CAPS = PTM_CAP_GET_STATEBLOB | PTM_CAP_SET_STATEBLOB | PTM_CAP_STOP;
// Contains PTM_CAP_STOP (0x400) but neither state blob bit (0x100 and 0x200), so a process can
// pass this check and still be unable to migrate.
constexpr uint64_t TPM_EMULATOR_CAPS_REQUIRED_1_2 = 0x340f;
// The set for 1.2 with 0x80 added.
constexpr uint64_t TPM_EMULATOR_CAPS_REQUIRED_2 = 0x348f;

constexpr uint32_t PTM_INIT_FLAG_DELETE_VOLATILE = 0;
constexpr uint32_t PTM_INIT_FLAG_RESUME = 1;
constexpr uint32_t PTM_STATE_FLAG_DECRYPTED = 1;
/// A result with this bit set still carries a blob.
constexpr uint32_t TPM_RESULT_STATE_BLOB_BIT = 0x800;
constexpr uint32_t TPM_EMULATOR_LOCK_STORAGE_RETRIES = 300;

// Sent to the process as the blob's type, and used by tpm_emulator_blob to pick the buffer.
enum : uint32_t { PTM_BLOB_TYPE_PERMANENT = 1, PTM_BLOB_TYPE_VOLATILE = 2, PTM_BLOB_TYPE_SAVESTATE = 3 };

/// The largest state blob that a migration stream may bring.
constexpr size_t TPM_EMULATOR_BLOB_LIMIT = 16 << 20;

// What tpm_emulator_get_buffer_size answers when the exchange with the process fails.
constexpr size_t TPM_EMULATOR_DEFAULT_BUFFER_SIZE = 4096;

// Messages on the control channel; the command number goes before the input.

struct PtmRes {
    // The be32 fields hold the channel's byte order themselves, so these structs are sent and
    // received as raw bytes and their layout is the message format.
    be32 tpm_result;
};

struct PtmInit {
    be32 init_flags;
};

struct PtmEst {
    be32 tpm_result;
    uint8_t bit;
    // Fills the reply up to eight bytes. The size of the struct is the number of bytes read, so a
    // wrong size would put the next reply out of step.
    uint8_t pad[3];
};
static_assert(sizeof(PtmEst) == 8);

// Input of both CMD_SET_LOCALITY and CMD_RESET_TPMESTABLISHED, padded to four bytes.
struct PtmLoc {
    uint8_t loc;
    uint8_t pad[3];
};

struct PtmGetStateIn {
    be32 state_flags;
    be32 type;
    // Sent as 0, because a blob is fetched in one piece.
    be32 offset;
};

struct PtmGetStateOut {
    be32 tpm_result;
    be32 state_flags;
    // `totlength` is the size of the blob and `length` the size of the part that follows this
    // header; tpm_emulator_get_state_blob insists that they are equal.
    be32 totlength;
    be32 length;
};
static_assert(sizeof(PtmGetStateOut) == 16);

// Followed on the channel by `length` bytes of blob; the process's PtmRes is read after those.
struct PtmSetStateIn {
    be32 state_flags;
    be32 type;
    be32 length;
};

struct PtmSetBufferSizeOut {
    be32 tpm_result;
    be32 buffersize;
    be32 minsize;
    be32 maxsize;
};

struct PtmLockStorageIn {
    be32 retries;
};

// The size is kept apart from the vector because it is a field of its own in the migration stream.
// After a successful fetch it equals buffer.size(), and 0 means that there is no blob.
struct TPMSizedBuffer {
    uint32_t size = 0;
    std::vector<uint8_t> buffer;

    void clear() {
        size = 0;
        buffer.clear();
    }
};

// Filled from the process before a save and from the stream on an incoming machine. The flags are
// stored as the process gave them and handed back with the blob.
struct TPMBlobBuffers {
    uint32_t permanent_flags = 0;
    TPMSizedBuffer permanent;
    uint32_t volatil_flags = 0;
    TPMSizedBuffer volatil;
    uint32_t savestate_flags = 0;
    TPMSizedBuffer savestate;
};

// The object is set up in stages, and the finaliser runs even when a stage failed. `has_options`
// tells it whether the control channel was connected, while `data_ioc` and `migration_blocker`
// stay null until they are in use.
struct TPMEmulator : TPMBackend {
    TPMEmulatorOptions options;
    bool has_options = false;
    CharFrontEnd ctrl_chr;
    // This side's end of the socket pair, held by a reference that the finaliser drops.
    ZIOChannel* data_ioc = nullptr;
    TPMVersion tpm_version = TPMVersion::Unspec;
    // The capability bits as probed once at creation; optional commands are checked against them
    // before they are sent.
    uint64_t caps = 0;
    /// The locality last sent to the process.
    uint8_t cur_locty_number = 0xff;
    // Owned here and non-null only while it is registered as a blocker, so the finaliser can use
    // it as the sign that there is something to remove.
    Error* migration_blocker = nullptr;
    /// Makes each control exchange, its write and its read, one step for the other threads.
    std::mutex mutex;
    bool established_flag = false;
    // Whether `established_flag` holds an answer of the process; cleared after a successful reset
    // of the flag.
    bool established_flag_cached = false;
    TPMBlobBuffers state_blobs;
    // Set once the state has been fetched for a save; from then on, a change to the running state
    // asks the process to lock its storage again.
    bool relock_storage = false;
    VMStateChangeEntry* vmstate = nullptr;
};

inline constexpr ObjectCast<TPMEmulator> TPM_EMULATOR{TYPE_TPM_EMULATOR};

// Unknown codes give an empty string, so that the messages, which print the number as well, can
// append the text without a check.
const char* tpm_emulator_strerror(uint32_t tpm_result) {
    switch (tpm_result) {
    case 0x3: return "a parameter is bad";
    case 0x9: return "operation failed";
    case 0xd: return "key could not be found";
    case 0x19: return "bad parameter size";
    case 0x20: return "encryption error";
    case 0x21: return "decryption error";
    case 0x28: return "bad key property";
    case 0x2c: return "bad (encryption) mode";
    case 0x2e: return "bad version identifier";
    case 0x3d: return "bad locality";
    case 0x101: return "operation failed";
    case 0x907: return "bad locality";
    case 0x9a: return "insufficient amount of data";
    default: return "";
    }
}

/// One exchange with the caller holding the mutex: the command and its input out, then `msg_len_out` bytes
/// of output back into `msg`. 0, or -1 with the host error in errno.
int tpm_emulator_ctrlcmd_locked(TPMEmulator* tpm, uint32_t cmd, void* msg, size_t msg_len_in, size_t msg_len_out) {
    // Command and input are joined into one buffer and sent by a single write. Setting a buffer
    // size of 4096, for example, sends eight bytes: 00 00 00 11 for command 17, then 00 00 10 00.
    std::vector<uint8_t> buf(sizeof(uint32_t) + msg_len_in);
    store_be<uint32_t>(buf.data(), cmd);
    if (msg_len_in) {
        memcpy(buf.data() + sizeof(uint32_t), msg, msg_len_in);
    }
    // A short write or a reply cut short is a failed exchange: what was left of the request in the buffer would
    // otherwise be read as the result.
    int n = zova_chr_fe_write_all(&tpm->ctrl_chr, buf.data(), int(buf.size()));
    if (n != int(buf.size())) {
        // A short count is not a system error and leaves errno without a meaning, so EIO is put
        // there for the callers, which print strerror(errno).
        if (n >= 0) {
            errno = EIO;
        }
        return -1;
    }
    // With an output length of 0 nothing is read here; CMD_SET_STATEBLOB relies on this, since its
    // reply comes after the blob.
    if (msg_len_out) {
        n = zova_chr_fe_read_all(&tpm->ctrl_chr, static_cast<uint8_t*>(msg), int(msg_len_out));
        if (n != int(msg_len_out)) {
            if (n >= 0) {
                errno = EIO;
            }
            return -1;
        }
    }
    return 0;
}

// Takes the mutex for one complete exchange. It isn't recursive, so code that already holds it, as
// the state blob functions do, must call the _locked variant.
template <class Msg>
int tpm_emulator_ctrlcmd(TPMEmulator* tpm, uint32_t cmd, Msg* msg, size_t msg_len_in, size_t msg_len_out) {
    std::lock_guard guard(tpm->mutex);
    return tpm_emulator_ctrlcmd_locked(tpm, cmd, msg, msg_len_in, msg_len_out);
}

// Fails both when the exchange breaks and when the process answers with a non-zero result, and
// reports either case itself.
int tpm_emulator_stop_tpm(TPMEmulator* tpm) {
    PtmRes res{};
    if (tpm_emulator_ctrlcmd(tpm, CMD_STOP, &res, 0, sizeof(res)) < 0) {
        error_report_msg("tpm-emulator: Could not stop TPM: %s", strerror(errno));
        return -1;
    }
    if (const uint32_t result = res.tpm_result) {
        error_report_msg("tpm-emulator: TPM result for CMD_STOP: 0x%x %s", result, tpm_emulator_strerror(result));
        return -1;
    }
    return 0;
}

// Stops the TPM before it sends the size, so whoever calls this has to see that CMD_INIT follows
// before TPM commands are run again. A wanted size of 0 keeps the present size and serves as a
// query.
int tpm_emulator_set_buffer_size(TPMEmulator* tpm, size_t wanted_size, size_t* actual_size) {
    if (tpm_emulator_stop_tpm(tpm) < 0) {
        return -1;
    }
    // Request and reply share the storage. This works because the exchange copies the four input
    // bytes into its own buffer before it reads the 16 bytes of output over them.
    union {
        be32 buffersize;
        PtmSetBufferSizeOut out;
    } psbs{};
    psbs.buffersize = uint32_t(wanted_size);
    if (tpm_emulator_ctrlcmd(tpm, CMD_SET_BUFFERSIZE, &psbs, sizeof(psbs.buffersize), sizeof(psbs.out)) < 0) {
        error_report_msg("tpm-emulator: Could not set buffer size: %s", strerror(errno));
        return -1;
    }
    if (const uint32_t result = psbs.out.tpm_result) {
        error_report_msg("tpm-emulator: TPM result for set buffer size : 0x%x %s", result,
                         tpm_emulator_strerror(result));
        return -1;
    }
    // Written on success only; a caller must not read it after -1.
    if (actual_size) {
        *actual_size = psbs.out.buffersize;
    }
    trace_tpm_emulator_set_buffer_size(uint32_t(psbs.out.buffersize), uint32_t(psbs.out.minsize),
                                       uint32_t(psbs.out.maxsize));
    return 0;
}

// Sets the buffer size, if one is given, and then sends CMD_INIT. The order matters, because
// setting the size stops the TPM and the initialisation starts it again.
int tpm_emulator_startup_tpm_resume(TPMEmulator* tpm, size_t buffersize, bool is_resume) {
    trace_tpm_emulator_startup_tpm_resume(int(is_resume), buffersize);
    if (buffersize != 0 && tpm_emulator_set_buffer_size(tpm, buffersize, nullptr) < 0) {
        return -1;
    }
    union {
        PtmInit in;
        PtmRes out;
    } init{};
    // Resuming tells the process to go on from the state blobs it was just given; a fresh start
    // has it delete the volatile state.
    init.in.init_flags = is_resume ? PTM_INIT_FLAG_RESUME : PTM_INIT_FLAG_DELETE_VOLATILE;
    if (tpm_emulator_ctrlcmd(tpm, CMD_INIT, &init, sizeof(init.in), sizeof(init.out)) < 0) {
        error_report_msg("tpm-emulator: could not send INIT: %s", strerror(errno));
        return -1;
    }
    if (const uint32_t result = init.out.tpm_result) {
        error_report_msg("tpm-emulator: TPM result for CMD_INIT: 0x%x %s", result, tpm_emulator_strerror(result));
        return -1;
    }
    return 0;
}

int tpm_emulator_startup_tpm(TPMEmulator* tpm, size_t buffersize) {
    // An incoming machine gets its TPM started by post_load, with the migrated state.
    if (runstate_is(RUN_STATE_INMIGRATE)) {
        // The size is set now because post_load later starts the TPM with size 0, which leaves the
        // size alone.
        if (buffersize != 0) {
            return tpm_emulator_set_buffer_size(tpm, buffersize, nullptr);
        }
        return 0;
    }
    return tpm_emulator_startup_tpm_resume(tpm, buffersize, false);
}

/// Fails the command, leaving the fatal-error response for the guest.
void tpm_emulator_fail_cmd(TPMBackendCmd* cmd) { tpm_util_write_fatal_error_response(cmd->out, cmd->out_len); }

// Sends the locality only when it differs from the last one sent, which saves a control exchange
// on most commands from the same locality. The first command with a locality other than 0xff is
// sent, since the remembered number starts at 0xff.
int tpm_emulator_set_locality(TPMEmulator* tpm, uint8_t locty_number, Error** errp) {
    if (tpm->cur_locty_number == locty_number) {
        return 0;
    }
    trace_tpm_emulator_set_locality(int(locty_number));
    union {
        PtmLoc in;
        PtmRes out;
    } loc{};
    loc.in.loc = locty_number;
    if (tpm_emulator_ctrlcmd(tpm, CMD_SET_LOCALITY, &loc, sizeof(loc.in), sizeof(loc.out)) < 0) {
        error_set_msg(errp, "tpm-emulator: could not set locality : %s", strerror(errno));
        return -1;
    }
    if (const uint32_t result = loc.out.tpm_result) {
        error_set_msg(errp, "tpm-emulator: TPM result for set locality : 0x%x", result);
        return -1;
    }
    // Remembered only after the process has agreed, so a failed attempt is repeated with the next
    // command.
    tpm->cur_locty_number = locty_number;
    return 0;
}

/// Reads and drops what is left of a response that does not fit, so that the next one starts in step.
void tpm_emulator_skip_response(TPMEmulator* tpm, uint32_t count) {
    uint8_t scratch[256];
    while (count) {
        // A rest of 600 bytes is read as 256, 256 and 88.
        const uint32_t chunk = std::min<uint32_t>(count, sizeof scratch);
        // An error ends the skipping without a report, as the caller is about to return its own
        // error for this command.
        if (zio_channel_read_all(tpm->data_ioc, scratch, chunk, nullptr) < 0) {
            return;
        }
        count -= chunk;
    }
}

int tpm_emulator_unix_tx_bufs(TPMEmulator* tpm, TPMBackendCmd* cmd, bool* selftest_done, Error** errp) {
    // Must be worked out before the response is read: `out` may be the same buffer as `in`, and
    // the response would then overwrite the request.
    const bool is_selftest = tpm_util_is_selftest(cmd->in, cmd->in_len);
    if (zio_channel_write_all(tpm->data_ioc, cmd->in, cmd->in_len, errp) != 0) {
        return -1;
    }
    if (cmd->out_len < TPM_HEADER_SIZE) {
        error_set_msg(errp, "tpm-emulator: response buffer of %u bytes is too small", cmd->out_len);
        return -1;
    }
    // The header is read by itself first, because only its length field tells how many more bytes
    // belong to the response.
    if (zio_channel_read_all(tpm->data_ioc, cmd->out, TPM_HEADER_SIZE, errp) != 0) {
        return -1;
    }
    const uint32_t len = tpm_cmd_get_size(cmd->out);
    // Without this check a length of 4, say, would make the unsigned `len - TPM_HEADER_SIZE` below
    // wrap round to a huge count.
    if (len < TPM_HEADER_SIZE) {
        error_set_msg(errp, "tpm-emulator: response of %u bytes is shorter than its header", len);
        return -1;
    }
    // With a 4096-byte buffer and a response of 5000 bytes, the header's 10 bytes have been read
    // and the other 4990 are dropped.
    if (len > cmd->out_len) {
        tpm_emulator_skip_response(tpm, len - TPM_HEADER_SIZE);
        error_set_msg(errp, "tpm-emulator: response of %u bytes does not fit into %u bytes", len, cmd->out_len);
        return -1;
    }
    // A response that is just a header has len 10 and leaves 0 bytes to read.
    if (zio_channel_read_all(tpm->data_ioc, cmd->out + TPM_HEADER_SIZE, len - TPM_HEADER_SIZE, errp) != 0) {
        return -1;
    }
    if (is_selftest) {
        *selftest_done = tpm_cmd_get_errcode(cmd->out) == 0;
    }
    return 0;
}

void tpm_emulator_handle_request(TPMEmulator* tpm, TPMBackendCmd* cmd, Error** errp) {
    trace_tpm_emulator_handle_request();
    // If the locality can't be set, the command is not sent at all. Either failure leaves `errp`
    // set for the worker to report and a well-formed error response for the guest.
    if (tpm_emulator_set_locality(tpm, cmd->locty, errp) < 0 ||
        tpm_emulator_unix_tx_bufs(tpm, cmd, &cmd->selftest_done, errp) < 0) {
        tpm_emulator_fail_cmd(cmd);
    }
}

// Unlike the other replies, this one is a bare 64-bit mask without a result field, so a failed
// exchange is the one error that can be seen.
int tpm_emulator_probe_caps(TPMEmulator* tpm) {
    be64 caps{};
    if (tpm_emulator_ctrlcmd(tpm, CMD_GET_CAPABILITY, &caps, 0, sizeof(caps)) < 0) {
        error_report_msg("tpm-emulator: probing failed : %s", strerror(errno));
        return -1;
    }
    tpm->caps = caps;
    trace_tpm_emulator_probe_caps(tpm->caps);
    return 0;
}

// Needs both the version and the capabilities, so it comes after tpm_util_test_tpmdev and
// tpm_emulator_probe_caps. A TPM whose version stayed unspecified is refused.
int tpm_emulator_check_caps(TPMEmulator* tpm) {
    uint64_t caps;
    const char* tpm_version;
    switch (tpm->tpm_version) {
    case TPMVersion::V1_2:
        caps = TPM_EMULATOR_CAPS_REQUIRED_1_2;
        tpm_version = "1.2";
        break;
    case TPMVersion::V2_0:
        caps = TPM_EMULATOR_CAPS_REQUIRED_2;
        tpm_version = "2";
        break;
    case TPMVersion::Unspec:
    default: error_report_msg("tpm-emulator: TPM version has not been set"); return -1;
    }
    // Compares with the whole mask, as a plain non-zero test would pass on a single bit: 0x700 &
    // 0x340f is 0x400, which is not 0x340f, so that process is refused.
    if ((tpm->caps & caps) != caps) {
        error_report_msg("tpm-emulator: TPM does not implement minimum set of required capabilities for TPM %s (0x%x)",
                         tpm_version, unsigned(caps));
        return -1;
    }
    return 0;
}

// Asks the process once and then answers from the cache, until a reset of the flag clears it.
bool tpm_emulator_get_tpm_established_flag(TPMEmulator* tpm) {
    if (tpm->established_flag_cached) {
        return tpm->established_flag;
    }
    PtmEst est{};
    // A failed exchange reads as false but is not cached, so the next call asks the process again.
    if (tpm_emulator_ctrlcmd(tpm, CMD_GET_TPMESTABLISHED, &est, 0, sizeof(est)) < 0) {
        error_report_msg("tpm-emulator: Could not get the TPM established flag: %s", strerror(errno));
        return false;
    }
    trace_tpm_emulator_get_tpm_established_flag(int(est.bit));
    tpm->established_flag_cached = true;
    tpm->established_flag = est.bit != 0;
    return tpm->established_flag;
}

int tpm_emulator_reset_tpm_established_flag(TPMEmulator* tpm, uint8_t) {
    // Only a TPM 2.0 can reset the flag; the process takes the locality in use, not the one asked for.
    if (tpm->tpm_version != TPMVersion::V2_0) {
        return 0;
    }
    union {
        PtmLoc in;
        PtmRes out;
    } reset_est{};
    reset_est.in.loc = tpm->cur_locty_number;
    if (tpm_emulator_ctrlcmd(tpm, CMD_RESET_TPMESTABLISHED, &reset_est, sizeof(reset_est.in), sizeof(reset_est.out)) <
        0) {
        error_report_msg("tpm-emulator: Could not reset the establishment bit: %s", strerror(errno));
        return -1;
    }
    if (const uint32_t result = reset_est.out.tpm_result) {
        error_report_msg("tpm-emulator: TPM result for rest established flag: 0x%x %s", result,
                         tpm_emulator_strerror(result));
        return -1;
    }
    // The cached value is dropped rather than set to false, so the next read fetches what the
    // process now says.
    tpm->established_flag_cached = false;
    return 0;
}

// Can get through while a command is running, because the worker holds the mutex for the locality
// exchange but not while it waits on the data channel. Nothing here ends the command: `cmd` stays
// set until the worker has returned and its completion has run.
void tpm_emulator_cancel_cmd(TPMEmulator* tpm) {
    if (!(tpm->caps & PTM_CAP_CANCEL_TPM_CMD)) {
        trace_tpm_emulator_cancel_cmd_not_supt();
        return;
    }
    PtmRes res{};
    if (tpm_emulator_ctrlcmd(tpm, CMD_CANCEL_TPM_CMD, &res, 0, sizeof(res)) < 0) {
        error_report_msg("tpm-emulator: Could not cancel command: %s", strerror(errno));
    } else if (const uint32_t result = res.tpm_result) {
        error_report_msg("tpm-emulator: Failed to cancel TPM: 0x%x", result);
    }
}

TPMVersion tpm_emulator_get_tpm_version(TPMEmulator* tpm) { return tpm->tpm_version; }

// A query with a side effect: asking for the size goes through tpm_emulator_set_buffer_size and so
// stops the TPM. Call it before the TPM is started, not while the guest is using it.
size_t tpm_emulator_get_buffer_size(TPMEmulator* tpm) {
    size_t actual_size;
    if (tpm_emulator_set_buffer_size(tpm, 0, &actual_size) < 0) {
        return TPM_EMULATOR_DEFAULT_BUFFER_SIZE;
    }
    return actual_size;
}

// Returns 0 both when migration is possible and when the blocker has been registered; -1 means
// that the blocker was refused, and creation then fails.
int tpm_emulator_block_migration(TPMEmulator* tpm) {
    if ((tpm->caps & TPM_EMULATOR_MIGRATION_CAPS) == TPM_EMULATOR_MIGRATION_CAPS) {
        return 0;
    }
    error_set_msg(&tpm->migration_blocker, "Migration disabled: TPM emulator does not support migration");
    LocalError err;
    if (run_control_hooks.migration_blocker_add(tpm->migration_blocker, err.out()) < 0) {
        error_report_and_free(err.release());
        // Destroyed and set to null at once, so that the finaliser doesn't try to remove a blocker
        // that was not added.
        error_destroy(tpm->migration_blocker);
        tpm->migration_blocker = nullptr;
        return -1;
    }
    return 0;
}

// Makes a socket pair, sends one end to the process along with CMD_SET_DATAFD and wraps the other
// in a channel. The control channel must be connected already and able to carry file descriptors.
int tpm_emulator_prepare_data_fd(TPMEmulator* tpm) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
        error_report_msg("tpm-emulator: Failed to create socketpair");
        return -1;
    }
    // The two owners close the descriptors on every early return. On success `theirs` is still
    // closed here, so this side doesn't hold the process's end open.
    UniqueFd ours(fds[0]);
    UniqueFd theirs(fds[1]);
    int passed = theirs.get();
    // Set before the command is written, since the descriptor travels with the next message on the
    // control channel.
    zova_chr_fe_set_msgfds(&tpm->ctrl_chr, &passed, 1);
    PtmRes res{};
    if (tpm_emulator_ctrlcmd(tpm, CMD_SET_DATAFD, &res, 0, sizeof(res)) < 0 || res.tpm_result != 0) {
        // A refusal by the process says nothing through errno, so EIO is reported for it. The
        // value is saved because the call below may change errno.
        const int saved = res.tpm_result != 0 ? EIO : errno;
        zova_chr_fe_set_msgfds(&tpm->ctrl_chr, nullptr, 0);
        error_report_msg("tpm-emulator: Failed to send CMD_SET_DATAFD: %s", strerror(saved));
        return -1;
    }
    LocalError err;
    ZIOChannelSocket* ioc = zio_channel_socket_new_fd(ours.get(), err.out());
    if (!ioc) {
        error_report_prefixed(err.release(), "tpm-emulator: Failed to create io channel: ");
        return -1;
    }
    (void)ours.release();
    // The worker's transfers then wait in the channel's own loop, which a termination signal ends: a process that
    // never answers must not keep the clean-up waiting for the worker.
    zio_channel_set_blocking(ioc, false, nullptr);
    tpm->data_ioc = ioc;
    return 0;
}

// Connects the control channel, hands over the data channel, detects the version and checks the
// capabilities, in that order, since each step uses what the one before it set up. On failure it
// returns false with the object partly set up and leaves the undoing to the finaliser.
bool tpm_emulator_handle_device_opts(TPMEmulator* tpm, ZovaOpts* opts) {
    const char* value = zova_opt_value(opts, "chardev");
    if (!value) {
        error_report_msg("tpm-emulator: parameter 'chardev' is missing");
        return false;
    }
    Chardev* dev = zova_chr_find(value);
    if (!dev) {
        error_report_msg("tpm-emulator: tpm chardev '%s' not found", value);
        return false;
    }
    LocalError err;
    if (!zova_chr_fe_init(&tpm->ctrl_chr, dev, err.out())) {
        error_report_prefixed(err.release(), "tpm-emulator: No valid chardev found at '%s': ", value);
        return false;
    }
    tpm->options.chardev = value;
    // Set once the control channel is connected; from here on the finaliser sends CMD_SHUTDOWN.
    tpm->has_options = true;

    if (tpm_emulator_prepare_data_fd(tpm) < 0) {
        return false;
    }
    // The version answers on the data channel, like any TPM.
    if (tpm_util_test_tpmdev(ZIO_CHANNEL_SOCKET(tpm->data_ioc)->fd, &tpm->tpm_version)) {
        error_report_msg("'%s' is not emulating TPM device. Error: %s", tpm->options.chardev.c_str(), strerror(errno));
        return false;
    }
    switch (tpm->tpm_version) {
    case TPMVersion::V1_2: trace_tpm_emulator_handle_device_opts_tpm12(); break;
    case TPMVersion::V2_0: trace_tpm_emulator_handle_device_opts_tpm2(); break;
    case TPMVersion::Unspec: trace_tpm_emulator_handle_device_opts_unspec(); break;
    }
    // Stops at the first failure. The blocker comes last, so a process that is refused for its
    // capabilities doesn't register one.
    return tpm_emulator_probe_caps(tpm) == 0 && tpm_emulator_check_caps(tpm) == 0 &&
           tpm_emulator_block_migration(tpm) == 0;
}

TPMBackend* tpm_emulator_create(ZovaOpts* opts) {
    TPMEmulator* tpm = TPM_EMULATOR(object_new(TYPE_TPM_EMULATOR));
    if (!tpm_emulator_handle_device_opts(tpm, opts)) {
        trace_tpm_emulator_handle_device_opts_startup_error();
        // Drops the only reference made here, so the finaliser cleans up whatever stages had been
        // reached.
        object_unref(tpm);
        return nullptr;
    }
    return tpm;
}

TpmTypeOptions tpm_emulator_get_tpm_options(TPMEmulator* tpm) {
    TpmTypeOptions options;
    options.type = TPM_TYPE_EMULATOR;
    options.u = tpm->options;
    return options;
}

// ---- Migration ----

TPMSizedBuffer* tpm_emulator_blob(TPMEmulator* tpm, uint32_t type, uint32_t** flags) {
    TPMBlobBuffers& b = tpm->state_blobs;
    switch (type) {
    // Any type other than permanent and volatile falls to the savestate buffer.
    case PTM_BLOB_TYPE_PERMANENT: *flags = &b.permanent_flags; return &b.permanent;
    case PTM_BLOB_TYPE_VOLATILE: *flags = &b.volatil_flags; return &b.volatil;
    default: *flags = &b.savestate_flags; return &b.savestate;
    }
}

// Fetches one blob into `state_blobs`: a request, a 16-byte header and then the blob itself on the
// same channel. The buffer is emptied first and its size is set last, so a failure leaves size 0.
int tpm_emulator_get_state_blob(TPMEmulator* tpm, uint32_t type) {
    uint32_t* flags;
    TPMSizedBuffer* tsb = tpm_emulator_blob(tpm, type, &flags);
    tsb->clear();

    // Held over the header and the blob, because a control command from another thread in between
    // would read blob bytes as its reply.
    std::lock_guard guard(tpm->mutex);
    union {
        PtmGetStateIn in;
        PtmGetStateOut out;
    } pgs{};
    pgs.in.state_flags = PTM_STATE_FLAG_DECRYPTED;
    pgs.in.type = type;
    pgs.in.offset = 0;
    if (tpm_emulator_ctrlcmd_locked(tpm, CMD_GET_STATEBLOB, &pgs, sizeof(pgs.in), sizeof(pgs.out)) < 0) {
        error_report_msg("tpm-emulator: could not get state blob type %d : %s", int(type), strerror(errno));
        return -1;
    }
    const uint32_t result = pgs.out.tpm_result;
    // Result 0x9 has the bit 0x800 clear and is an error, while 0x800 has it set and the blob is
    // read as usual.
    if (result != 0 && !(result & TPM_RESULT_STATE_BLOB_BIT)) {
        error_report_msg("tpm-emulator: Getting the stateblob (type %d) failed with a TPM error 0x%x %s", int(type),
                         result, tpm_emulator_strerror(result));
        return -1;
    }
    const uint32_t totlength = pgs.out.totlength;
    const uint32_t length = pgs.out.length;
    // Only offset 0 is requested, so the blob must come in a single part: a reply of 9000 and 9000
    // is taken, one of 9000 and 4096 is an error.
    if (totlength != length) {
        error_report_msg("tpm-emulator: Expecting to read %u bytes but would get %u", totlength, length);
        return -1;
    }
    *flags = pgs.out.state_flags;
    if (totlength > 0) {
        // The limit of 16 MiB (16777216 bytes) is the one the loading side applies to the stream,
        // so a larger blob could not be restored anyway. It also keeps the length within the int
        // that the read takes.
        if (totlength > TPM_EMULATOR_BLOB_LIMIT) {
            error_report_msg("tpm-emulator: Out of memory allocating %u bytes", totlength);
            return -1;
        }
        tsb->buffer.resize(totlength);
        const int n = zova_chr_fe_read_all(&tpm->ctrl_chr, tsb->buffer.data(), int(totlength));
        if (n != int(totlength)) {
            error_report_msg("tpm-emulator: Could not read stateblob (type %d); expected %u bytes, got %zd", int(type),
                             totlength, ssize_t(n));
            tsb->clear();
            return -1;
        }
    }
    // Reached with 0 as well: an empty blob is a success, and the loading side skips it.
    tsb->size = totlength;
    trace_tpm_emulator_get_state_blob(int(type), tsb->size, *flags);
    return 0;
}

// Sends a header, the blob and then reads the result, with the mutex held throughout so that no
// other exchange falls between these parts.
int tpm_emulator_set_state_blob(TPMEmulator* tpm, uint32_t type, const TPMSizedBuffer& tsb, uint32_t flags) {
    // An empty blob is not sent at all, so the process is not told about it.
    if (tsb.size == 0) {
        return 0;
    }
    std::lock_guard guard(tpm->mutex);
    PtmSetStateIn pss{};
    pss.state_flags = flags;
    pss.type = type;
    pss.length = tsb.size;
    // The output length is 0 because the process doesn't reply until it has the blob; waiting for
    // a reply here would hang both sides.
    if (tpm_emulator_ctrlcmd_locked(tpm, CMD_SET_STATEBLOB, &pss, sizeof(pss), 0) < 0) {
        error_report_msg("tpm-emulator: could not set state blob type %d : %s", int(type), strerror(errno));
        return -1;
    }
    int n = zova_chr_fe_write_all(&tpm->ctrl_chr, tsb.buffer.data(), int(tsb.size));
    if (n != int(tsb.size)) {
        error_report_msg("tpm-emulator: Writing the stateblob (type %d) failed; could not write %u bytes, but only %zd",
                         int(type), tsb.size, ssize_t(n));
        return -1;
    }
    PtmRes res{};
    n = zova_chr_fe_read_all(&tpm->ctrl_chr, reinterpret_cast<uint8_t*>(&res), int(sizeof(res)));
    if (n != int(sizeof(res))) {
        error_report_msg("tpm-emulator: Reading response from writing stateblob (type %d) failed; expected %zu "
                         "bytes, got %zd",
                         int(type), sizeof(res), ssize_t(n));
        return -1;
    }
    // The blob has been transferred in full by now; a result here means that the process would not
    // accept it.
    if (const uint32_t result = res.tpm_result) {
        error_report_msg("tpm-emulator: Setting the stateblob (type %d) failed with a TPM error 0x%x %s", int(type),
                         result, tpm_emulator_strerror(result));
        return -1;
    }
    trace_tpm_emulator_set_state_blob(int(type), tsb.size, flags);
    return 0;
}

int tpm_emulator_get_state_blobs(TPMEmulator* tpm) {
    if (tpm_emulator_get_state_blob(tpm, PTM_BLOB_TYPE_PERMANENT) < 0 ||
        tpm_emulator_get_state_blob(tpm, PTM_BLOB_TYPE_VOLATILE) < 0 ||
        tpm_emulator_get_state_blob(tpm, PTM_BLOB_TYPE_SAVESTATE) < 0) {
        // One failure empties the three buffers, so that a blob from this attempt is never left
        // beside missing ones.
        tpm->state_blobs.permanent.clear();
        tpm->state_blobs.volatil.clear();
        tpm->state_blobs.savestate.clear();
        return -1;
    }
    return 0;
}

// Stops the TPM, then sends the permanent, volatile and savestate blobs. The TPM stays stopped,
// and the caller has to start it with the resume flag.
int tpm_emulator_set_state_blobs(TPMEmulator* tpm) {
    trace_tpm_emulator_set_state_blobs();
    if (tpm_emulator_stop_tpm(tpm) < 0) {
        trace_tpm_emulator_set_state_blobs_error("Could not stop TPM");
        return -EIO;
    }
    const TPMBlobBuffers& b = tpm->state_blobs;
    if (tpm_emulator_set_state_blob(tpm, PTM_BLOB_TYPE_PERMANENT, b.permanent, b.permanent_flags) < 0 ||
        tpm_emulator_set_state_blob(tpm, PTM_BLOB_TYPE_VOLATILE, b.volatil, b.volatil_flags) < 0 ||
        tpm_emulator_set_state_blob(tpm, PTM_BLOB_TYPE_SAVESTATE, b.savestate, b.savestate_flags) < 0) {
        // The blob that failed has reported the reason itself; the ones after it are not sent.
        return -EIO;
    }
    trace_tpm_emulator_set_state_blobs_done();
    return 0;
}

int tpm_emulator_pre_save(TPMEmulator* tpm) {
    trace_tpm_emulator_pre_save();
    // The worker changes the TPM's state while a command runs, so the blobs are fetched only after
    // it has finished.
    tpm_backend_finish_sync(tpm);
    // The process's storage stays locked by the destination; take it back if this machine runs on.
    const int ret = tpm_emulator_get_state_blobs(tpm);
    // Assigned on each save, so a failed fetch also clears the mark that an earlier save left.
    tpm->relock_storage = ret == 0;
    return ret;
}

// Runs after the fields have been loaded, when `state_blobs` holds the migrated state, and gives
// that to the process before starting it.
int tpm_emulator_post_load(TPMEmulator* tpm, int) {
    if (tpm_emulator_set_state_blobs(tpm) < 0) {
        return -EIO;
    }
    // Size 0 avoids another stop and keeps the size that tpm_emulator_startup_tpm set while the
    // migration was coming in.
    if (tpm_emulator_startup_tpm_resume(tpm, 0, true) < 0) {
        return -EIO;
    }
    return 0;
}

// The order is the format of the stream. A size has to come before its buffer, because on loading
// the buffer is allocated from it, up to the limit.
constexpr VMStateField tpm_emulator_fields[] = {
    VMSTATE(TPMEmulator, state_blobs.permanent_flags),
    VMSTATE(TPMEmulator, state_blobs.permanent.size),
    VMSTATE_VBUFFER_ALLOC(TPMEmulator, state_blobs.permanent.buffer, state_blobs.permanent.size,
                          TPM_EMULATOR_BLOB_LIMIT),
    VMSTATE(TPMEmulator, state_blobs.volatil_flags),
    VMSTATE(TPMEmulator, state_blobs.volatil.size),
    VMSTATE_VBUFFER_ALLOC(TPMEmulator, state_blobs.volatil.buffer, state_blobs.volatil.size, TPM_EMULATOR_BLOB_LIMIT),
    VMSTATE(TPMEmulator, state_blobs.savestate_flags),
    VMSTATE(TPMEmulator, state_blobs.savestate.size),
    VMSTATE_VBUFFER_ALLOC(TPMEmulator, state_blobs.savestate.buffer, state_blobs.savestate.size,
                          TPM_EMULATOR_BLOB_LIMIT),
};

// pre_save fills the buffers that the fields describe, and post_load passes them on. An error from
// either hook is how a failed exchange with the process reaches the migration code.
constexpr VMStateDescription tpm_emulator_vmstate{
    .name = "tpm-emulator",
    .version_id = 0,
    .post_load = hook<tpm_emulator_post_load>,
    .pre_save = hook<tpm_emulator_pre_save>,
    .fields = tpm_emulator_fields,
};

// Returns nothing: a failure is reported, but the machine runs on without the lock.
void tpm_emulator_lock_storage(TPMEmulator* tpm) {
    if (!(tpm->caps & PTM_CAP_LOCK_STORAGE)) {
        trace_tpm_emulator_lock_storage_cmd_not_supt();
        return;
    }
    // The destination may still hold the lock for a while; the process retries every 10 ms.
    union {
        PtmLockStorageIn in;
        PtmRes out;
    } pls{};
    // 300 tries at 10 ms each make the 3 seconds named in the message below, so the two must be
    // changed together.
    pls.in.retries = TPM_EMULATOR_LOCK_STORAGE_RETRIES;
    if (tpm_emulator_ctrlcmd(tpm, CMD_LOCK_STORAGE, &pls, sizeof(pls.in), sizeof(pls.out)) < 0) {
        error_report_msg("tpm-emulator: Could not lock storage within 3 seconds: %s", strerror(errno));
        return;
    }
    if (const uint32_t result = pls.out.tpm_result) {
        error_report_msg("tpm-emulator: TPM result for CMD_LOCK_STORAGE: 0x%x %s", result,
                         tpm_emulator_strerror(result));
    }
}

void tpm_emulator_vm_state_change(TPMEmulator* tpm, bool running, RunState state) {
    trace_tpm_emulator_vm_state_change(int(state));
    // The mark is false until a save has fetched the state, so ordinary stops and starts of the
    // machine don't touch the storage.
    if (!running || !tpm->relock_storage) {
        return;
    }
    // The outgoing migration failed or was cancelled, and this side runs on.
    tpm_emulator_lock_storage(tpm);
}

// Runs from object_new, before the options are known, so the handler registered here must cope
// with an object that has no process yet; it does, as `relock_storage` starts out false.
void tpm_emulator_inst_init(TPMEmulator* tpm) {
    trace_tpm_emulator_inst_init();
    tpm->vmstate = vm_state_change_handler_add({tpm_emulator_vm_state_change, tpm});
    // Registered with the object as its opaque pointer, so it must be deregistered before the
    // object goes away.
    vmstate_register(nullptr, VMSTATE_INSTANCE_ID_ANY, &tpm_emulator_vmstate, tpm);
}

// Tells the process to end. An error is only reported, as the object is going away in any case.
void tpm_emulator_shutdown(TPMEmulator* tpm) {
    PtmRes res{};
    // Without a connected control channel there is no process to tell; creation got no further
    // than the "chardev" option.
    if (!tpm->has_options) {
        return;
    }
    if (tpm_emulator_ctrlcmd(tpm, CMD_SHUTDOWN, &res, 0, sizeof(res)) < 0) {
        error_report_msg("tpm-emulator: Could not cleanly shutdown the TPM: %s", strerror(errno));
    } else if (const uint32_t result = res.tpm_result) {
        error_report_msg("tpm-emulator: TPM result for shutdown: 0x%x %s", result, tpm_emulator_strerror(result));
    }
}

// Undoes creation from whatever stage it reached. CMD_SHUTDOWN goes first because it needs the
// control channel, which is released further down.
void tpm_emulator_inst_finalize(TPMEmulator* tpm) {
    tpm_emulator_shutdown(tpm);
    if (tpm->data_ioc) {
        object_unref(tpm->data_ioc);
        tpm->data_ioc = nullptr;
    }
    zova_chr_fe_deinit(&tpm->ctrl_chr, false);
    // Removed before it is destroyed, since the list of blockers still refers to it.
    if (tpm->migration_blocker) {
        run_control_hooks.migration_blocker_remove(tpm->migration_blocker);
        error_destroy(tpm->migration_blocker);
        tpm->migration_blocker = nullptr;
    }
    // With this and the next call, nothing outside still refers to the object through the
    // registrations of tpm_emulator_inst_init.
    vm_state_change_handler_remove(tpm->vmstate);
    vmstate_deregister(nullptr, &tpm_emulator_vmstate, tpm);
}

// The table that tpm_init_tpmdev validates -tpmdev against. "chardev" is listed as optional here,
// and its absence is caught in tpm_emulator_handle_device_opts.
constexpr ZovaOptDesc tpm_emulator_cmdline_opts[] = {
    {"type", ZOVA_OPT_STR, "Type of TPM backend"},
    {"chardev", ZOVA_OPT_STR, "Character device to use for out-of-band control messages"},
};

// Fills in the hooks that tpm_backend.cpp calls. `reset` stays null, so resetting this kind only
// waits for the pending command and clears the start-up error.
void tpm_emulator_class_init(TPMBackendClass* tbc) {
    tbc->type = TPM_TYPE_EMULATOR;
    tbc->opts = tpm_emulator_cmdline_opts;
    tbc->desc = "TPM emulator backend driver";
    tbc->create = tpm_emulator_create;
    // hook<> bridges the types: the class wants functions on TPMBackend*, while the ones here take
    // TPMEmulator*.
    tbc->startup_tpm = hook<tpm_emulator_startup_tpm>;
    tbc->cancel_cmd = hook<tpm_emulator_cancel_cmd>;
    tbc->get_tpm_established_flag = hook<tpm_emulator_get_tpm_established_flag>;
    tbc->reset_tpm_established_flag = hook<tpm_emulator_reset_tpm_established_flag>;
    tbc->get_tpm_version = hook<tpm_emulator_get_tpm_version>;
    tbc->get_buffer_size = hook<tpm_emulator_get_buffer_size>;
    tbc->get_tpm_options = hook<tpm_emulator_get_tpm_options>;
    tbc->handle_request = hook<tpm_emulator_handle_request>;
}

const TypeRegistration<TPMEmulator> tpm_emulator_type{{
    .name = TYPE_TPM_EMULATOR,
    .parent = TYPE_TPM_BACKEND,
    .instance_init = hook<tpm_emulator_inst_init>,
    .instance_finalize = hook<tpm_emulator_inst_finalize>,
    .class_init = hook<tpm_emulator_class_init>,
}};

}  // namespace
}  // namespace zova
