// The TPM back-end base type and the interface of the TPM devices.

#include "host/tpm/tpm_backend.h"

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/thread_pool.h"
#include "base/util/error.h"
#include "base/util/error_report.h"

namespace zova {

// Forwards a front end's calls to the class hooks of its back end and keeps the state that the
// kinds share: the bound device, the pending command and the start-up result. A command goes from
// tpm_backend_deliver_request to a worker, which runs handle_request, and then back to the main
// thread for the device's request_completed. A non-null `cmd` marks work in progress, and
// tpm_backend_finish_sync waits on it. tpm_backend_init must come before the first command, since
// completion goes through `tpmif`.
int tpm_backend_init(TPMBackend* s, Object* tpmif, Error** errp) {
    if (s->tpmif) {
        error_set_msg(errp, "TPM backend '%s' is already initialized", s->id.c_str());
        return -1;
    }
    s->tpmif = Ref<Object>(tpmif);
    s->had_startup_error = false;
    return 0;
}

int tpm_backend_startup_tpm(TPMBackend* s, size_t buffersize) {
    tpm_backend_finish_sync(s);
    auto* k = TPM_BACKEND_GET_CLASS(s);
    // A kind without this hook counts as started.
    const int res = k->startup_tpm ? k->startup_tpm(s, buffersize) : 0;
    s->had_startup_error = res != 0;
    return res;
}

bool tpm_backend_had_startup_error(const TPMBackend* s) { return s->had_startup_error; }

void tpm_backend_reset(TPMBackend* s) {
    if (auto* k = TPM_BACKEND_GET_CLASS(s); k->reset) {
        k->reset(s);
    }
    // Waits after the hook, so a command from before the reset has completed when this returns.
    tpm_backend_finish_sync(s);
    s->had_startup_error = false;
}

void tpm_backend_deliver_request(TPMBackend* s, TPMBackendCmd* cmd) {
    if (s->cmd) {
        error_report_msg("There is a TPM request pending");
        return;
    }
    s->cmd = cmd;
    // Keeps the back end alive until `done` has run, even if its other references go meanwhile.
    object_ref(s);
    auto worker = [s, cmd] {
        LocalError err;
        TPM_BACKEND_GET_CLASS(s)->handle_request(s, cmd, err.out());
        // An error is reported here in the worker and reaches the front end only as -1.
        if (err) {
            error_report_and_free(err.release());
            return -1;
        }
        return 0;
    };
    auto done = [s](int ret) {
        auto* i = TPM_IF_GET_CLASS(s->tpmif.get());
        i->request_completed(s->tpmif.get(), ret);
        // Cleared after the callback, so a command delivered from inside request_completed is
        // refused as still pending.
        s->cmd = nullptr;
        object_unref(s);
    };
    thread_pool_submit(aio_context_thread_pool(zova_get_aio_context()), worker, done);
}

void tpm_backend_finish_sync(TPMBackend* s) {
    aio_wait_while(zova_get_aio_context(), [s] { return s->cmd != nullptr; });
}

void tpm_backend_cancel_cmd(TPMBackend* s) { TPM_BACKEND_GET_CLASS(s)->cancel_cmd(s); }

bool tpm_backend_get_tpm_established_flag(TPMBackend* s) {
    auto* k = TPM_BACKEND_GET_CLASS(s);
    return k->get_tpm_established_flag ? k->get_tpm_established_flag(s) : false;
}

int tpm_backend_reset_tpm_established_flag(TPMBackend* s, uint8_t locty) {
    auto* k = TPM_BACKEND_GET_CLASS(s);
    return k->reset_tpm_established_flag ? k->reset_tpm_established_flag(s, locty) : 0;
}

TPMVersion tpm_backend_get_tpm_version(TPMBackend* s) { return TPM_BACKEND_GET_CLASS(s)->get_tpm_version(s); }

size_t tpm_backend_get_buffer_size(TPMBackend* s) { return TPM_BACKEND_GET_CLASS(s)->get_buffer_size(s); }

TPMInfo tpm_backend_query_tpm(TPMBackend* s) {
    TPMInfo info;
    info.id = s->id;
    info.model = TPM_IF_GET_CLASS(s->tpmif.get())->model;
    info.options = TPM_BACKEND_GET_CLASS(s)->get_tpm_options(s);
    return info;
}

TPMVersion tpm_get_version(Object* ti) {
    if (!ti) {
        return TPMVersion::Unspec;
    }
    return TPM_IF_GET_CLASS(ti)->get_version(ti);
}

namespace {

const TypeRegistration<TPMBackend, TPMBackendClass> tpm_backend_type{{
    .name = TYPE_TPM_BACKEND,
    .parent = TYPE_OBJECT,
    .abstract = true,
}};

const InterfaceRegistration<TPMIfClass> tpm_if_type{TYPE_TPM_IF};

}  // namespace
}  // namespace zova
