// TPM back ends and the interface of the devices that use them.
//
// A front end (a device model) collects a guest's command in its buffer and hands it to its back end, which
// runs it on a real or software TPM in a worker thread, leaves the response in the same buffer and calls the
// front end back in the main thread. Everything here but `handle_request` runs in the main thread under the
// big lock.

#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/util/intrusive_list.h"
#include "base/util/ref.h"
#include "base/zom/object.h"
#include "base/zom/type.h"
#include "schema/tpm.h"

namespace zova {

struct ZovaOpts;
struct ZovaOptDesc;

inline constexpr char TYPE_TPM_BACKEND[] = "tpm-backend";
inline constexpr char TYPE_TPM_IF[] = "tpm-if";
inline constexpr char TYPE_TPM_TIS_ISA[] = "tpm-tis";
inline constexpr char TYPE_TPM_TIS_SYSBUS[] = "tpm-tis-device";
inline constexpr char TYPE_TPM_CRB[] = "tpm-crb";

enum class TPMVersion { Unspec = 0, V1_2 = 1, V2_0 = 2 };

/// Both headers are ten bytes of big-endian fields: tag, the length of the whole message, and then the ordinal
/// of a request or the return code of a response.
inline constexpr uint32_t TPM_HEADER_SIZE = 10;

/// Owned by the front end and lent to the back end while it executes. `out` is the front end's buffer, often
/// the same as `in`.
struct TPMBackendCmd {
    uint8_t locty = 0;
    const uint8_t* in = nullptr;
    uint32_t in_len = 0;
    uint8_t* out = nullptr;
    uint32_t out_len = 0;
    /// Set by the back end when the command was a TPM 1.2 self-test that succeeded.
    bool selftest_done = false;
};

struct TPMBackend : Object {
    /// The front end that uses this back end, held by a reference from tpm_backend_init() on.
    Ref<Object> tpmif;
    /// The last start-up failed: the front end then answers reads with 0 and ignores writes.
    bool had_startup_error = false;
    /// The command being executed; there is at most one.
    TPMBackendCmd* cmd = nullptr;
    std::string id;
    ListLink link;
};

struct TPMBackendClass : ObjectClass {
    TpmType type{};
    /// The -tpmdev options that this kind accepts.
    std::span<const ZovaOptDesc> opts;
    const char* desc = nullptr;

    /// Makes the back end from its -tpmdev options, or reports why not and returns null.
    TPMBackend* (*create)(ZovaOpts* opts) = nullptr;
    /// Buffer size 0 keeps the present one. Returns 0 or a negative number.
    int (*startup_tpm)(TPMBackend* t, size_t buffersize) = nullptr;
    void (*reset)(TPMBackend* t) = nullptr;
    void (*cancel_cmd)(TPMBackend* t) = nullptr;
    bool (*get_tpm_established_flag)(TPMBackend* t) = nullptr;
    int (*reset_tpm_established_flag)(TPMBackend* t, uint8_t locty) = nullptr;
    TPMVersion (*get_tpm_version)(TPMBackend* t) = nullptr;
    size_t (*get_buffer_size)(TPMBackend* t) = nullptr;
    TpmTypeOptions (*get_tpm_options)(TPMBackend* t) = nullptr;
    /// Runs in a worker thread. Leaves a response in `cmd->out` whatever happens: the fatal-error response
    /// when the command could not be executed.
    void (*handle_request)(TPMBackend* t, TPMBackendCmd* cmd, Error** errp) = nullptr;
};

struct TPMIfClass : InterfaceClass {
    TpmModel model{};
    /// The back end's call when a command has completed, in the main thread.
    void (*request_completed)(Object* obj, int ret) = nullptr;
    TPMVersion (*get_version)(Object* obj) = nullptr;
};

inline constexpr ObjectCast<TPMBackend> TPM_BACKEND{TYPE_TPM_BACKEND};
inline constexpr ClassCast<TPMBackendClass> TPM_BACKEND_CLASS{TYPE_TPM_BACKEND};
inline constexpr ClassOf<TPMBackendClass> TPM_BACKEND_GET_CLASS{TYPE_TPM_BACKEND};
inline constexpr ClassCast<TPMIfClass> TPM_IF_CLASS{TYPE_TPM_IF};
inline constexpr ClassOf<TPMIfClass> TPM_IF_GET_CLASS{TYPE_TPM_IF};

/// Binds the back end to its one front end; fails if it already has one.
int tpm_backend_init(TPMBackend* s, Object* tpmif, Error** errp);
/// Waits for a pending command, then starts the TPM. The result is also remembered as a start-up error.
int tpm_backend_startup_tpm(TPMBackend* s, size_t buffersize);
bool tpm_backend_had_startup_error(const TPMBackend* s);
void tpm_backend_reset(TPMBackend* s);
/// Runs `cmd` in a worker and then calls the front end's request_completed. A second command while one is
/// pending is reported and dropped: it never completes.
void tpm_backend_deliver_request(TPMBackend* s, TPMBackendCmd* cmd);
/// Runs the main loop until no command is pending.
void tpm_backend_finish_sync(TPMBackend* s);
void tpm_backend_cancel_cmd(TPMBackend* s);
bool tpm_backend_get_tpm_established_flag(TPMBackend* s);
int tpm_backend_reset_tpm_established_flag(TPMBackend* s, uint8_t locty);
TPMVersion tpm_backend_get_tpm_version(TPMBackend* s);
size_t tpm_backend_get_buffer_size(TPMBackend* s);
TPMInfo tpm_backend_query_tpm(TPMBackend* s);

/// The machine's one TPM front end, or null when there is none or more than one.
inline Object* tpm_find() {
    bool ambiguous = false;
    Object* obj = object_resolve_path_type("", TYPE_TPM_IF, &ambiguous);
    return ambiguous ? nullptr : obj;
}

TPMVersion tpm_get_version(Object* ti);

}  // namespace zova
