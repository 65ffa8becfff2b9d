// The persistent-reservation manager that forwards each command to a privileged helper over a Unix socket.
//
// The exchange: the helper greets with 4 bytes of feature flags and the client answers with its own (none).
// Each command is then 16 bytes of CDB, carrying the device's descriptor, followed for PERSISTENT RESERVE
// OUT by its parameter list; the helper answers with the SCSI status and the number of data bytes (both
// big-endian), 96 bytes of sense, and for PERSISTENT RESERVE IN the data.
//
// The socket never blocks. Commands run in a worker thread, which waits for the helper in a private loop; the
// greeting at creation is awaited in the main loop. Either wait ends when a termination signal comes, so a
// helper that accepts and then never answers cannot keep the process from ending.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/util/ref.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "host/io/channel_socket.h"
#include "host/scsi/pr_manager.h"
#include "machine/runstate/runstate.h"
#include "schema/block.h"

namespace zova {
namespace {

constexpr size_t PR_HELPER_CDB_SIZE = 16;
constexpr size_t PR_HELPER_SENSE_SIZE = 96;
constexpr uint32_t PR_HELPER_DATA_SIZE = 8192;
constexpr size_t PR_HELPER_RESPONSE_SIZE = 8 + PR_HELPER_SENSE_SIZE;
constexpr int PR_HELPER_CONNECT_ATTEMPTS = 5;
constexpr auto PR_HELPER_RETRY_DELAY = std::chrono::seconds(1);
/// How often the wait between attempts looks for a termination signal.
constexpr auto PR_HELPER_TERMINATION_CHECK = std::chrono::milliseconds(100);

constexpr int STATUS_CHECK_CONDITION = 0x02;
constexpr uint16_t DRIVER_SENSE = 0x08;

struct PRManagerHelper : PRManager {
    std::string path;
    ZovaMutex lock;
    Ref<ZIOChannel> ioc;  ///< Null while disconnected.
    /// Whether `ioc` is set, readable without the lock: a command holds the lock for as long as the helper takes to
    /// answer, and the monitor's question must not wait for that.
    std::atomic<bool> connected{false};
};

inline constexpr ObjectCast<PRManagerHelper> PR_MANAGER_HELPER{TYPE_PR_MANAGER_HELPER};

void pr_manager_send_status_changed_event(PRManagerHelper* pr_mgr) {
    const char* id = object_get_canonical_path_component(pr_mgr);
    if (id) {
        zapi_event_emit_pr_manager_status_changed(id, pr_mgr->connected.load());
    }
}

/// Drops the connection after a failed read or write. Called with the lock held.
int pr_manager_helper_disconnect(PRManagerHelper* pr_mgr) {
    pr_mgr->ioc = nullptr;
    pr_mgr->connected = false;
    pr_manager_send_status_changed_event(pr_mgr);
    return -EINVAL;
}

/// Waits until the helper's socket may be ready for `condition`. False when a termination signal ended the wait in a
/// worker; on the main thread such a signal ends the process from inside the wait.
bool pr_manager_helper_wait(PRManagerHelper* pr_mgr, GIOCondition condition) {
    ZIOChannel* ioc = pr_mgr->ioc.get();
    if (!in_main_loop_thread()) {
        return zio_channel_wait(ioc, condition);
    }
    AioContext* ctx = zova_get_aio_context();
    bool ready = false;
    Callback<void()> woken = [&ready] { ready = true; };
    zio_channel_set_aio_fd_handler(ioc, ctx, condition == G_IO_IN ? woken : Callback<void()>(),
                                   condition == G_IO_OUT ? woken : Callback<void()>());
    aio_wait_while(ctx, [&ready] { return !ready; });
    zio_channel_set_aio_fd_handler(ioc, ctx, nullptr, nullptr);
    return true;
}

void set_terminated_error(Error** errp) {
    error_set_msg(errp, "Wait for the persistent reservation helper ended by a termination signal");
}

int pr_manager_helper_read(PRManagerHelper* pr_mgr, void* buf, size_t sz, Error** errp) {
    auto* p = static_cast<uint8_t*>(buf);
    while (sz > 0) {
        const ssize_t n = zio_channel_read(pr_mgr->ioc.get(), p, sz, errp);
        if (n == ZIO_CHANNEL_ERR_BLOCK) {
            if (!pr_manager_helper_wait(pr_mgr, G_IO_IN)) {
                set_terminated_error(errp);
                return pr_manager_helper_disconnect(pr_mgr);
            }
            continue;
        }
        if (n == 0) {
            error_set_msg(errp, "Unexpected end-of-file before all data were read");
        }
        if (n <= 0) {
            return pr_manager_helper_disconnect(pr_mgr);
        }
        p += n;
        sz -= size_t(n);
    }
    return 0;
}

/// Writes all of `buf`; the descriptor, if any, goes with the first piece.
int pr_manager_helper_write(PRManagerHelper* pr_mgr, int fd, const void* buf, size_t sz, Error** errp) {
    const std::array<int, 1> fds{fd};
    std::span<const int> attached = fd >= 0 ? std::span<const int>(fds) : std::span<const int>();
    auto* p = static_cast<const uint8_t*>(buf);
    while (sz > 0) {
        const iovec iov{const_cast<uint8_t*>(p), sz};
        const ssize_t n = zio_channel_writev_full(pr_mgr->ioc.get(), &iov, 1, attached, 0, errp);
        if (n == ZIO_CHANNEL_ERR_BLOCK) {
            if (!pr_manager_helper_wait(pr_mgr, G_IO_OUT)) {
                set_terminated_error(errp);
                return pr_manager_helper_disconnect(pr_mgr);
            }
            continue;
        }
        if (n < 0) {
            return pr_manager_helper_disconnect(pr_mgr);
        }
        attached = {};
        p += n;
        sz -= size_t(n);
    }
    return 0;
}

/// Sleeps between connection attempts, or less once a termination signal has come.
void pr_manager_helper_retry_delay() {
    for (auto slept = std::chrono::milliseconds(0); slept < PR_HELPER_RETRY_DELAY && !zova_termination_requested();
         slept += PR_HELPER_TERMINATION_CHECK) {
        std::this_thread::sleep_for(PR_HELPER_TERMINATION_CHECK);
    }
}

/// Connects to the helper and exchanges the feature flags. Called with the lock held, while disconnected.
int pr_manager_helper_initialize(PRManagerHelper* pr_mgr, Error** errp) {
    Ref<ZIOChannelSocket> sioc = Ref<ZIOChannelSocket>::adopt(zio_channel_socket_new());
    zio_channel_set_name(sioc.get(), "pr-manager-helper");
    const SocketAddress addr{.type = SOCKET_ADDRESS_TYPE_UNIX, .u = UnixSocketAddress{.path = pr_mgr->path}};
    if (zio_channel_socket_connect_wait(sioc.get(), addr, errp) < 0) {
        return -ENOTCONN;
    }
    zio_channel_set_delay(sioc.get(), false);
    if (zio_channel_set_blocking(sioc.get(), false, errp) < 0) {
        return -ENOTCONN;
    }
    pr_mgr->ioc = std::move(sioc);
    pr_mgr->connected = true;

    uint32_t flags = 0;
    if (int r = pr_manager_helper_read(pr_mgr, &flags, sizeof(flags), errp); r < 0) {
        return r;
    }
    flags = 0;
    if (int r = pr_manager_helper_write(pr_mgr, -1, &flags, sizeof(flags), errp); r < 0) {
        return r;
    }
    pr_manager_send_status_changed_event(pr_mgr);
    return 0;
}

/// ABORTED COMMAND, LOGICAL UNIT COMMUNICATION FAILURE: the key, ASC and ASCQ.
constexpr std::array<uint8_t, 3> sense_code_LUN_COMM_FAILURE{0x0b, 0x08, 0x00};

/// The guest sees a failed exchange with the helper as a failed command, in fixed-format sense.
void fill_comm_failure_sense(sg_io_hdr* hdr) {
    std::array<uint8_t, 18> sense{};
    sense[0] = 0x70;
    sense[2] = sense_code_LUN_COMM_FAILURE[0];
    sense[7] = 10;  // additional length
    sense[12] = sense_code_LUN_COMM_FAILURE[1];
    sense[13] = sense_code_LUN_COMM_FAILURE[2];
    const size_t n = std::min<size_t>(hdr->mx_sb_len, sense.size());
    std::memcpy(hdr->sbp, sense.data(), n);
    hdr->sb_len_wr = uint8_t(n);
    hdr->status = STATUS_CHECK_CONDITION;
    hdr->driver_status = DRIVER_SENSE;
}

/// Sends the CDB, reconnecting first when needed. Called with the lock held; the lock is let go while
/// waiting between attempts.
int pr_manager_helper_send_cdb(PRManagerHelper* pr_mgr, int fd, const std::array<uint8_t, 16>& cdb) {
    int ret = -ENOTCONN;
    for (int attempt = 0; attempt < PR_HELPER_CONNECT_ATTEMPTS; attempt++) {
        if (!pr_mgr->ioc) {
            ret = pr_manager_helper_initialize(pr_mgr, nullptr);
            if (ret < 0) {
                pr_mgr->lock.unlock();
                pr_manager_helper_retry_delay();
                pr_mgr->lock.lock();
                continue;
            }
        }
        ret = pr_manager_helper_write(pr_mgr, fd, cdb.data(), cdb.size(), nullptr);
        if (ret >= 0) {
            return 0;
        }
    }
    return ret;
}

/// The command's data buffer: flat, or, when the header counts vectors, that many vectors.
struct PRDataBuffer {
    uint8_t* flat = nullptr;
    std::span<const iovec> vectors;
    uint32_t len = 0;  ///< What the buffer can take: the data length, or less when the vectors hold less.
};

PRDataBuffer pr_data_buffer(const sg_io_hdr* hdr) {
    if (!hdr->iovec_count) {
        return {.flat = static_cast<uint8_t*>(hdr->dxferp), .len = hdr->dxfer_len};
    }
    const std::span<const iovec> vectors(static_cast<const iovec*>(hdr->dxferp), hdr->iovec_count);
    return {.vectors = vectors, .len = uint32_t(std::min<size_t>(hdr->dxfer_len, iov_total_length(vectors)))};
}

/// Sends the first `n` bytes of the buffer; at most the largest parameter list, so they go through one copy.
int pr_manager_helper_send_data(PRManagerHelper* pr_mgr, const PRDataBuffer& data, uint32_t n) {
    if (data.flat) {
        return pr_manager_helper_write(pr_mgr, -1, data.flat, n, nullptr);
    }
    std::array<uint8_t, PR_HELPER_DATA_SIZE> bounce;
    iov_to_buf_full(data.vectors, 0, bounce.data(), n);
    return pr_manager_helper_write(pr_mgr, -1, bounce.data(), n, nullptr);
}

/// Reads `n` bytes of data into the buffer, which can take them.
int pr_manager_helper_receive_data(PRManagerHelper* pr_mgr, const PRDataBuffer& data, uint32_t n) {
    if (data.flat) {
        return pr_manager_helper_read(pr_mgr, data.flat, n, nullptr);
    }
    std::array<uint8_t, PR_HELPER_DATA_SIZE> bounce;
    for (uint32_t done = 0; done < n;) {
        const uint32_t piece = std::min<uint32_t>(n - done, PR_HELPER_DATA_SIZE);
        if (int r = pr_manager_helper_read(pr_mgr, bounce.data(), piece, nullptr); r < 0) {
            return r;
        }
        iov_from_buf_full(data.vectors, done, bounce.data(), piece);
        done += piece;
    }
    return 0;
}

int pr_manager_helper_exchange(PRManagerHelper* pr_mgr, int fd, sg_io_hdr* hdr, const std::array<uint8_t, 16>& cdb,
                               const PRDataBuffer& data, uint32_t expected) {
    if (int r = pr_manager_helper_send_cdb(pr_mgr, fd, cdb); r < 0) {
        return r;
    }
    if (cdb[0] == PERSISTENT_RESERVE_OUT) {
        hdr->resid = int(data.len - expected);
        if (int r = pr_manager_helper_send_data(pr_mgr, data, expected); r < 0) {
            return r;
        }
    }
    std::array<uint8_t, PR_HELPER_RESPONSE_SIZE> rsp;
    if (int r = pr_manager_helper_read(pr_mgr, rsp.data(), rsp.size(), nullptr); r < 0) {
        return r;
    }
    uint32_t result, sz;
    std::memcpy(&result, rsp.data(), 4);
    std::memcpy(&sz, rsp.data() + 4, 4);
    result = ntohl(result);
    sz = ntohl(sz);
    if (cdb[0] == PERSISTENT_RESERVE_OUT ? sz != 0 : sz > data.len) {
        // A helper that answers with more than was asked for breaks the protocol: what it sent cannot be
        // told apart from the next answer.
        return pr_manager_helper_disconnect(pr_mgr);
    }
    if (cdb[0] == PERSISTENT_RESERVE_IN) {
        if (int r = pr_manager_helper_receive_data(pr_mgr, data, sz); r < 0) {
            return r;
        }
        hdr->resid = int(data.len - sz);
    }
    hdr->status = uint8_t(result);
    if (result == STATUS_CHECK_CONDITION) {
        const size_t n = std::min<size_t>(hdr->mx_sb_len, PR_HELPER_SENSE_SIZE);
        hdr->driver_status = DRIVER_SENSE;
        hdr->sb_len_wr = uint8_t(n);
        std::memcpy(hdr->sbp, rsp.data() + 8, n);
    }
    return 0;
}

int pr_manager_helper_run(PRManagerHelper* pr_mgr, int fd, sg_io_hdr* hdr) {
    if (hdr->cmd_len == 0 || hdr->cmd_len > PR_HELPER_CDB_SIZE) {
        return -EINVAL;
    }
    std::array<uint8_t, PR_HELPER_CDB_SIZE> cdb{};
    std::memcpy(cdb.data(), hdr->cmdp, hdr->cmd_len);
    assert(cdb[0] == PERSISTENT_RESERVE_IN || cdb[0] == PERSISTENT_RESERVE_OUT);
    const int direction = cdb[0] == PERSISTENT_RESERVE_OUT ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    if (hdr->dxfer_direction != direction) {
        return -EINVAL;
    }
    const PRDataBuffer data = pr_data_buffer(hdr);
    const uint32_t expected = pr_cdb_xfer(cdb);
    if (expected > data.len || expected > PR_HELPER_DATA_SIZE) {
        return -EINVAL;
    }

    const std::lock_guard guard(pr_mgr->lock);
    const int ret = pr_manager_helper_exchange(pr_mgr, fd, hdr, cdb, data, expected);
    if (ret < 0) {
        fill_comm_failure_sense(hdr);
    }
    return ret;
}

bool pr_manager_helper_is_connected(PRManagerHelper* pr_mgr) { return pr_mgr->connected.load(); }

void pr_manager_helper_complete(Object* obj, Error** errp) {
    PRManagerHelper* pr_mgr = PR_MANAGER_HELPER(obj);
    const std::lock_guard guard(pr_mgr->lock);
    pr_manager_helper_initialize(pr_mgr, errp);
}

std::string get_path(Object* obj, Error**) { return PR_MANAGER_HELPER(obj)->path; }
void set_path(Object* obj, const std::string& value, Error**) { PR_MANAGER_HELPER(obj)->path = value; }

void pr_manager_helper_class_init(ObjectClass* oc) {
    USER_CREATABLE_CLASS(oc)->complete = pr_manager_helper_complete;
    PR_MANAGER_CLASS(oc)->run = hook<pr_manager_helper_run>;
    PR_MANAGER_CLASS(oc)->is_connected = hook<pr_manager_helper_is_connected>;
    object_class_property_add_str(oc, "path", get_path, set_path);
}

const TypeRegistration<PRManagerHelper, PRManagerClass> pr_manager_helper_type{{
    .name = TYPE_PR_MANAGER_HELPER,
    .parent = TYPE_PR_MANAGER,
    .class_init = hook<pr_manager_helper_class_init>,
}};

}  // namespace
}  // namespace zova
