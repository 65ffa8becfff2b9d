// The built-in NBD server's records: exports and their clients, shared by the export type, the option
// phase and the request loop.
//
// A client negotiates in the main loop, then runs in coroutines of its export's context. Exports are
// created and removed in the main thread.

#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/co_lock.h"
#include "base/util/host_memory.h"
#include "host/export/export.h"
#include "host/nbd/nbd.h"

namespace zova {

struct BdrvDirtyBitmap;
struct NBDClient;
struct NBDExport;
struct ZCryptoTLSCreds;
struct ZIOChannelSocket;

/// The metadata contexts one client selected for one export.
struct NBDMetaContexts {
    uint64_t export_serial = 0;  ///< The export it was made for, which it does not keep alive.
    size_t count = 0;            ///< Contexts sent in the last successful reply; 0: BLOCK_STATUS is off.
    bool base_allocation = false;
    bool allocation_depth = false;
    std::vector<bool> bitmaps;  ///< One for each bitmap the export offers, in its order.
};

/// Numbers no two exports of one run alike, so that a record can name an export without holding it.
inline uint64_t nbd_export_next_serial() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

struct NBDExport : BlockExport {
    const uint64_t serial = nbd_export_next_serial();
    std::optional<std::string> name;  ///< Cleared when the export stops being offered.
    std::optional<std::string> description;
    uint64_t size = 0;
    uint16_t nbdflags = 0;
    std::vector<NBDClient*> clients;  ///< In attach order.
    std::vector<BdrvDirtyBitmap*> export_bitmaps;
    bool allocation_depth = false;
    BlockBackend* eject_notifier_blk = nullptr;
    bool eject_notifier_registered = false;
};

using NBDClientCloseFn = void (*)(NBDClient* client, bool negotiated);

struct NBDClient {
    int refcount = 1;
    NBDClientCloseFn close_fn = nullptr;
    NBDExport* exp = nullptr;
    ZCryptoTLSCreds* tlscreds = nullptr;  ///< Referenced.
    std::optional<std::string> tlsauthz;
    ZIOChannelSocket* sioc = nullptr;  ///< Referenced.
    ZIOChannel* ioc = nullptr;         ///< Referenced: the socket, or the TLS channel after STARTTLS.
    ZovaCoroutine* recv_coroutine = nullptr;
    ZovaCoMutex send_lock;
    ZovaCoroutine* send_coroutine = nullptr;
    bool read_yielding = false;
    bool quiescing = false;
    uint64_t replies_sent = 0;  ///< Writes of replies and reply chunks that completed.
    uint64_t replies_seen = 0;  ///< `replies_sent` as a drain last found it.
    int nb_requests = 0;
    bool closing = false;
    uint32_t check_align = 0;
    bool structured_reply = false;
    NBDMetaContexts export_meta;
    uint32_t opt = 0;     ///< The option being handled.
    uint32_t optlen = 0;  ///< Bytes of its payload not read yet.
    /// Part of a request header read before a drain interrupted the read; the next read goes on from it.
    uint8_t partial_header[sizeof(NBDRequestWire)] = {};
    size_t partial_header_len = 0;
    /// A WRITE whose data a drain interrupted: its header, its buffer and how much of the data came. The next
    /// receive goes on from it, so that a client that stops in the middle of its data holds no drain.
    struct PartialWrite {
        NBDRequestHeader request;
        AlignedBuffer data;
        size_t done = 0;
    };
    std::optional<PartialWrite> partial_write;
    /// A reference on `exp` is held once GO or EXPORT_NAME attached the client, until the client ends: an option's
    /// replies wait on the client, and hold no export while they do.
    bool holds_export = false;
};

// Exports.
NBDExport* nbd_export_lookup(const char* name);
AioContext* nbd_export_context(NBDExport* exp);
/// Every export, in creation order, for NBD_OPT_LIST.
const std::vector<NBDExport*>& nbd_export_list();
void nbd_export_set_on_eject_blk(BlockExport* exp, BlockBackend* blk);
/// Starts the built-in server on `addr`; `max_connections` 0 is no limit.
void nbd_server_start(const SocketAddress& addr, const char* tls_creds, const char* tls_authz, uint32_t max_connections,
                      Error** errp);
bool nbd_server_running();
/// The server's limit, or -1 when none runs.
int nbd_server_connection_limit();

// Clients.
void nbd_client_create(ZIOChannelSocket* sioc, ZCryptoTLSCreds* tlscreds, const char* tlsauthz,
                       NBDClientCloseFn close_fn);
void nbd_client_get(NBDClient* client);
void nbd_client_put(NBDClient* client);
void nbd_client_close(NBDClient* client, bool negotiated);
/// Starts reading the next request, if the client may.
void nbd_client_start_receive(NBDClient* client);
/// Wakes a receive coroutine that waits for input, so that it sees the drain and ends.
void nbd_client_wake_for_drain(NBDClient* client);
/// Clears a metadata-context selection.
void nbd_meta_contexts_clear(NBDMetaContexts* meta);

}  // namespace zova
