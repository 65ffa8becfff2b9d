// What both roles of the NBD protocol share: the names of its values, its error mapping, skipping input and
// waiting for a TLS handshake.

#include <glib.h>

#include <cerrno>
#include <memory>

#include "base/async/coroutine.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "host/io/channel_tls.h"
#include "host/nbd/nbd.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(nbd_unknown_error, "Squashing unexpected error %d to EINVAL");

}  // namespace

const char* nbd_opt_name(uint32_t opt) {
    switch (opt) {
    case NBD_OPT_EXPORT_NAME: return "export name";
    case NBD_OPT_ABORT: return "abort";
    case NBD_OPT_LIST: return "list";
    case NBD_OPT_STARTTLS: return "starttls";
    case NBD_OPT_INFO: return "info";
    case NBD_OPT_GO: return "go";
    case NBD_OPT_STRUCTURED_REPLY: return "structured reply";
    case NBD_OPT_LIST_META_CONTEXT: return "list meta context";
    case NBD_OPT_SET_META_CONTEXT: return "set meta context";
    default: return "<unknown>";
    }
}

const char* nbd_rep_name(uint32_t type) {
    switch (type) {
    case NBD_REP_ACK: return "ack";
    case NBD_REP_SERVER: return "server";
    case NBD_REP_INFO: return "info";
    case NBD_REP_META_CONTEXT: return "meta context";
    case NBD_REP_ERR_UNSUP: return "unsupported";
    case NBD_REP_ERR_POLICY: return "denied by policy";
    case NBD_REP_ERR_INVALID: return "invalid";
    case NBD_REP_ERR_PLATFORM: return "platform lacks support";
    case NBD_REP_ERR_TLS_REQD: return "TLS required";
    case NBD_REP_ERR_UNKNOWN: return "export unknown";
    case NBD_REP_ERR_SHUTDOWN: return "server shutting down";
    case NBD_REP_ERR_BLOCK_SIZE_REQD: return "block size required";
    default: return "<unknown>";
    }
}

const char* nbd_info_name(uint32_t info) {
    switch (info) {
    case NBD_INFO_EXPORT: return "export";
    case NBD_INFO_NAME: return "name";
    case NBD_INFO_DESCRIPTION: return "description";
    case NBD_INFO_BLOCK_SIZE: return "block size";
    default: return "<unknown>";
    }
}

const char* nbd_cmd_name(uint32_t cmd) {
    switch (cmd) {
    case NBD_CMD_READ: return "read";
    case NBD_CMD_WRITE: return "write";
    case NBD_CMD_DISC: return "disconnect";
    case NBD_CMD_FLUSH: return "flush";
    case NBD_CMD_TRIM: return "trim";
    case NBD_CMD_CACHE: return "cache";
    case NBD_CMD_WRITE_ZEROES: return "write zeroes";
    case NBD_CMD_BLOCK_STATUS: return "block status";
    default: return "<unknown>";
    }
}

const char* nbd_reply_type_name(uint32_t type) {
    switch (type) {
    case NBD_REPLY_TYPE_NONE: return "none";
    case NBD_REPLY_TYPE_OFFSET_DATA: return "data";
    case NBD_REPLY_TYPE_OFFSET_HOLE: return "hole";
    case NBD_REPLY_TYPE_BLOCK_STATUS: return "block status";
    case NBD_REPLY_TYPE_ERROR: return "generic error";
    case NBD_REPLY_TYPE_ERROR_OFFSET: return "error at offset";
    default: return nbd_reply_type_is_error(static_cast<uint16_t>(type)) ? "<unknown error>" : "<unknown>";
    }
}

const char* nbd_err_name(uint32_t err) {
    switch (err) {
    case NBD_SUCCESS: return "success";
    case NBD_EPERM: return "EPERM";
    case NBD_EIO: return "EIO";
    case NBD_ENOMEM: return "ENOMEM";
    case NBD_EINVAL: return "EINVAL";
    case NBD_ENOSPC: return "ENOSPC";
    case NBD_EOVERFLOW: return "EOVERFLOW";
    case NBD_ENOTSUP: return "ENOTSUP";
    case NBD_ESHUTDOWN: return "ESHUTDOWN";
    default: return "<unknown>";
    }
}

uint32_t nbd_err_from_errno(int error) {
    switch (error) {
    case 0: return NBD_SUCCESS;
    case EPERM:
    case EROFS: return NBD_EPERM;
    case EIO: return NBD_EIO;
    case ENOMEM: return NBD_ENOMEM;
    case EFBIG:
    case ENOSPC:
    case EDQUOT: return NBD_ENOSPC;
    case EOVERFLOW: return NBD_EOVERFLOW;
    case ENOTSUP: return NBD_ENOTSUP;
    case ESHUTDOWN: return NBD_ESHUTDOWN;
    default: return NBD_EINVAL;
    }
}

int nbd_err_to_errno(uint32_t err) {
    switch (err) {
    case NBD_SUCCESS: return 0;
    case NBD_EPERM: return EPERM;
    case NBD_EIO: return EIO;
    case NBD_ENOMEM: return ENOMEM;
    case NBD_EINVAL: return EINVAL;
    case NBD_ENOSPC: return ENOSPC;
    case NBD_EOVERFLOW: return EOVERFLOW;
    case NBD_ENOTSUP: return ENOTSUP;
    case NBD_ESHUTDOWN: return ESHUTDOWN;
    default: trace_nbd_unknown_error(static_cast<int>(err)); return EINVAL;
    }
}

int nbd_skip_input(ZIOChannel* ioc, size_t size, Error** errp) {
    constexpr size_t small = 1024;
    constexpr size_t piece_max = 65536;
    if (size == 0) {
        return 0;
    }
    uint8_t scratch[small];
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* buffer = scratch;
    size_t capacity = small;
    if (size > small) {
        capacity = std::min(size, piece_max);
        heap = std::make_unique<uint8_t[]>(capacity);
        buffer = heap.get();
    }
    while (size > 0) {
        const size_t piece = std::min(size, capacity);
        if (zio_channel_read_all(ioc, buffer, piece, errp) < 0) {
            return -EIO;
        }
        size -= piece;
    }
    return 0;
}

namespace {

/// What a side keeps while its TLS handshake runs.
struct NBDTLSWait {
    ZovaCoroutine* co = nullptr;  ///< The coroutine that waits, or null.
    bool complete = false;
    Error* error = nullptr;
};

void nbd_tls_wait_done(ZIOTask* task, NBDTLSWait* wait) {
    zio_task_propagate_error(task, &wait->error);
    wait->complete = true;
    if (wait->co && wait->co != zova_coroutine_self()) {
        aio_co_resume(wait->co);
    }
}

/// How often a thread that waits for a handshake looks for a termination signal.
constexpr guint TERMINATION_CHECK_MS = 100;

}  // namespace

bool nbd_tls_handshake_wait(ZIOChannelTLS* tioc, Error** errp) {
    NBDTLSWait wait;
    if (zova_in_coroutine()) {
        // The completion runs from the default context, where this coroutine's loop also runs; the
        // coroutine yields and the rest of the process goes on meanwhile.
        wait.co = zova_coroutine_self();
        zio_channel_tls_handshake(tioc, hook<nbd_tls_wait_done>, &wait, nullptr, nullptr);
        if (!wait.complete) {
            zova_coroutine_yield();
        }
    } else {
        // A thread of its own: wait in a private context, on which nothing but this handshake runs. A peer that
        // never answers must not keep the process from ending: once a termination signal has come, the handshake
        // is left pending in a context that nobody runs again, with what it works on, as the process ends.
        auto pending = std::make_unique<NBDTLSWait>();
        GMainContext* context = g_main_context_new();
        GSource* check = g_timeout_source_new(TERMINATION_CHECK_MS);
        g_source_set_callback(
            check, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr, nullptr);
        g_source_attach(check, context);
        zio_channel_tls_handshake(tioc, hook<nbd_tls_wait_done>, pending.get(), nullptr, context);
        while (!pending->complete && !zova_termination_requested()) {
            g_main_context_iteration(context, TRUE);
        }
        if (!pending->complete) {
            error_set_msg(errp, "TLS handshake ended by a termination signal");
            (void)pending.release();
            return false;
        }
        g_source_destroy(check);
        g_source_unref(check);
        g_main_context_unref(context);
        wait.error = pending->error;
    }
    if (wait.error) {
        error_forward(errp, wait.error);
        return false;
    }
    return true;
}

}  // namespace zova
