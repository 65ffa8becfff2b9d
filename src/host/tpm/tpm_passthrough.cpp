// "tpm-passthrough": a back end that hands the guest's commands to a TPM character device of the host and
// cancels them through the host driver's "cancel" file.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "host/tpm/tpm_backend.h"
#include "host/tpm/tpm_util.h"

namespace zova {
namespace {

constexpr char TYPE_TPM_PASSTHROUGH[] = "tpm-passthrough";
constexpr char TPM_PASSTHROUGH_DEFAULT_DEVICE[] = "/dev/tpm0";
constexpr size_t TPM_PASSTHROUGH_DEFAULT_BUFFER_SIZE = 4096;
constexpr size_t TPM_PASSTHROUGH_PATH_MAX = 4096;

ZOVA_TRACE_EVENT(tpm_passthrough_handle_request, "processing command %p");
ZOVA_TRACE_EVENT(tpm_passthrough_reset, "reset");

struct TPMPassthruState : TPMBackend {
    TPMPassthroughOptions options;
    std::string tpm_dev;
    int tpm_fd = -1;
    /// A command is being written to the host TPM; read by the main thread to decide on a cancel.
    std::atomic<bool> tpm_executing = false;
    std::atomic<bool> tpm_op_canceled = false;
    int cancel_fd = -1;
    TPMVersion tpm_version = TPMVersion::Unspec;
    size_t tpm_buffersize = 0;
};

inline constexpr ObjectCast<TPMPassthruState> TPM_PASSTHROUGH{TYPE_TPM_PASSTHROUGH};

/// All of `buf`, unless the host fails; the number of bytes written, or -1 with errno.
ssize_t tpm_passthrough_unix_write(int fd, const uint8_t* buf, uint32_t len) {
    uint32_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += uint32_t(n);
    }
    return ssize_t(done);
}

ssize_t tpm_passthrough_unix_read(int fd, uint8_t* buf, uint32_t len) {
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && (errno == EINTR || errno == EAGAIN));
    return n;
}

void tpm_passthrough_unix_tx_bufs(TPMPassthruState* tpm_pt, TPMBackendCmd* cmd, Error** errp) {
    tpm_pt->tpm_op_canceled = false;
    tpm_pt->tpm_executing = true;
    cmd->selftest_done = false;
    const bool is_selftest = tpm_util_is_selftest(cmd->in, cmd->in_len);

    const ssize_t written = tpm_passthrough_unix_write(tpm_pt->tpm_fd, cmd->in, cmd->in_len);
    if (written != ssize_t(cmd->in_len)) {
        if (!tpm_pt->tpm_op_canceled || errno != ECANCELED) {
            error_set_errno_msg(errp, written < 0 ? errno : EIO,
                                "tpm_passthrough: error while transmitting data to TPM");
        }
        tpm_pt->tpm_executing = false;
        tpm_util_write_fatal_error_response(cmd->out, cmd->out_len);
        return;
    }
    tpm_pt->tpm_executing = false;

    const ssize_t ret = tpm_passthrough_unix_read(tpm_pt->tpm_fd, cmd->out, cmd->out_len);
    if (ret < 0) {
        if (!tpm_pt->tpm_op_canceled || errno != ECANCELED) {
            error_set_errno_msg(errp, errno, "tpm_passthrough: error while reading data from TPM");
        }
    } else if (ret < ssize_t(TPM_HEADER_SIZE) || tpm_cmd_get_size(cmd->out) != uint32_t(ret)) {
        error_set_msg(errp, "tpm_passthrough: received invalid response packet from TPM");
    } else {
        if (is_selftest) {
            cmd->selftest_done = tpm_cmd_get_errcode(cmd->out) == 0;
        }
        return;
    }
    tpm_util_write_fatal_error_response(cmd->out, cmd->out_len);
}

void tpm_passthrough_handle_request(TPMPassthruState* tpm_pt, TPMBackendCmd* cmd, Error** errp) {
    trace_tpm_passthrough_handle_request(static_cast<void*>(cmd));
    tpm_passthrough_unix_tx_bufs(tpm_pt, cmd, errp);
}

/// Only a command that is still being written can be cancelled.
void tpm_passthrough_cancel_cmd(TPMPassthruState* tpm_pt) {
    if (!tpm_pt->tpm_executing) {
        return;
    }
    if (tpm_pt->cancel_fd < 0) {
        error_report_msg("Cannot cancel TPM command due to missing TPM sysfs cancel entry");
        return;
    }
    tpm_pt->tpm_op_canceled = true;
    const ssize_t n = write(tpm_pt->cancel_fd, "-", 1);
    if (n != 1) {
        error_report_msg("Canceling TPM command failed: %s", strerror(errno));
    }
}

void tpm_passthrough_reset(TPMPassthruState* tpm_pt) {
    trace_tpm_passthrough_reset();
    tpm_passthrough_cancel_cmd(tpm_pt);
}

bool tpm_passthrough_get_tpm_established_flag(TPMPassthruState*) { return false; }

int tpm_passthrough_reset_tpm_established_flag(TPMPassthruState*, uint8_t) { return 0; }

TPMVersion tpm_passthrough_get_tpm_version(TPMPassthruState* tpm_pt) { return tpm_pt->tpm_version; }

size_t tpm_passthrough_get_buffer_size(TPMPassthruState* tpm_pt) {
    if (tpm_util_get_buffer_size(tpm_pt->tpm_fd, tpm_pt->tpm_version, &tpm_pt->tpm_buffersize) < 0) {
        tpm_pt->tpm_buffersize = TPM_PASSTHROUGH_DEFAULT_BUFFER_SIZE;
    }
    return tpm_pt->tpm_buffersize;
}

int tpm_passthrough_startup_tpm(TPMPassthruState* tpm_pt, size_t buffersize) {
    if (buffersize && buffersize < tpm_pt->tpm_buffersize) {
        error_report_msg("Requested buffer size of %zu is smaller than host TPM's fixed buffer size of %zu", buffersize,
                         tpm_pt->tpm_buffersize);
        return -1;
    }
    return 0;
}

/// The host driver's cancel file: the one given, or the one beside the device's entry in sysfs.
int tpm_passthrough_open_sysfs_cancel(TPMPassthruState* tpm_pt) {
    if (tpm_pt->options.cancel_path) {
        const int fd = zova_open_plain(tpm_pt->options.cancel_path->c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            error_report_msg("tpm_passthrough: Could not open TPM cancel path: %s", strerror(errno));
        }
        return fd;
    }
    const size_t slash = tpm_pt->tpm_dev.rfind('/');
    if (slash == std::string::npos) {
        error_report_msg("tpm_passthrough: Bad TPM device path %s", tpm_pt->tpm_dev.c_str());
        return -1;
    }
    const std::string dev = tpm_pt->tpm_dev.substr(slash + 1);
    const std::string candidates[] = {
        string_printf("/sys/class/tpm/%s/device/cancel", dev.c_str()),
        string_printf("/sys/class/misc/%s/device/cancel", dev.c_str()),
    };
    for (const std::string& path : candidates) {
        if (path.size() >= TPM_PASSTHROUGH_PATH_MAX) {
            continue;
        }
        const int fd = zova_open_plain(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            // Found, not given: it stays out of the options, which query-tpm reports.
            return fd;
        }
    }
    error_report_msg("tpm_passthrough: Could not guess TPM cancel path");
    return -1;
}

bool tpm_passthrough_handle_device_opts(TPMPassthruState* tpm_pt, ZovaOpts* opts) {
    if (const char* value = zova_opt_value(opts, "cancel-path")) {
        tpm_pt->options.cancel_path = value;
    }
    const char* value = zova_opt_value(opts, "path");
    if (value) {
        tpm_pt->options.path = value;
    }
    tpm_pt->tpm_dev = value ? value : TPM_PASSTHROUGH_DEFAULT_DEVICE;
    tpm_pt->tpm_fd = zova_open_plain(tpm_pt->tpm_dev.c_str(), O_RDWR | O_CLOEXEC);
    if (tpm_pt->tpm_fd < 0) {
        error_report_msg("Cannot access TPM device using '%s': %s", tpm_pt->tpm_dev.c_str(), strerror(errno));
        return false;
    }
    if (tpm_util_test_tpmdev(tpm_pt->tpm_fd, &tpm_pt->tpm_version)) {
        error_report_msg("'%s' is not a TPM device.", tpm_pt->tpm_dev.c_str());
        return false;
    }
    tpm_pt->cancel_fd = tpm_passthrough_open_sysfs_cancel(tpm_pt);
    return tpm_pt->cancel_fd >= 0;
}

TPMBackend* tpm_passthrough_create(ZovaOpts* opts) {
    TPMPassthruState* tpm_pt = TPM_PASSTHROUGH(object_new(TYPE_TPM_PASSTHROUGH));
    if (!tpm_passthrough_handle_device_opts(tpm_pt, opts)) {
        object_unref(tpm_pt);
        return nullptr;
    }
    return tpm_pt;
}

TpmTypeOptions tpm_passthrough_get_tpm_options(TPMPassthruState* tpm_pt) {
    TpmTypeOptions options;
    options.type = TPM_TYPE_PASSTHROUGH;
    options.u = tpm_pt->options;
    return options;
}

void tpm_passthrough_inst_finalize(TPMPassthruState* tpm_pt) {
    tpm_passthrough_cancel_cmd(tpm_pt);
    if (tpm_pt->tpm_fd >= 0) {
        zova_close_fd(tpm_pt->tpm_fd);
    }
    if (tpm_pt->cancel_fd >= 0) {
        zova_close_fd(tpm_pt->cancel_fd);
    }
}

constexpr ZovaOptDesc tpm_passthrough_cmdline_opts[] = {
    {"type", ZOVA_OPT_STR, "Type of TPM backend"},
    {"cancel-path", ZOVA_OPT_STR, "Sysfs file entry for canceling TPM commands"},
    {"path", ZOVA_OPT_STR, "Path to TPM device on the host"},
};

void tpm_passthrough_class_init(TPMBackendClass* tbc) {
    tbc->type = TPM_TYPE_PASSTHROUGH;
    tbc->opts = tpm_passthrough_cmdline_opts;
    tbc->desc = "Passthrough TPM backend driver";
    tbc->create = tpm_passthrough_create;
    tbc->startup_tpm = hook<tpm_passthrough_startup_tpm>;
    tbc->reset = hook<tpm_passthrough_reset>;
    tbc->cancel_cmd = hook<tpm_passthrough_cancel_cmd>;
    tbc->get_tpm_established_flag = hook<tpm_passthrough_get_tpm_established_flag>;
    tbc->reset_tpm_established_flag = hook<tpm_passthrough_reset_tpm_established_flag>;
    tbc->get_tpm_version = hook<tpm_passthrough_get_tpm_version>;
    tbc->get_buffer_size = hook<tpm_passthrough_get_buffer_size>;
    tbc->get_tpm_options = hook<tpm_passthrough_get_tpm_options>;
    tbc->handle_request = hook<tpm_passthrough_handle_request>;
}

const TypeRegistration<TPMPassthruState> tpm_passthrough_type{{
    .name = TYPE_TPM_PASSTHROUGH,
    .parent = TYPE_TPM_BACKEND,
    .instance_finalize = hook<tpm_passthrough_inst_finalize>,
    .class_init = hook<tpm_passthrough_class_init>,
}};

}  // namespace
}  // namespace zova
