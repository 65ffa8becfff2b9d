// The NBD export type and the built-in NBD server: exports under names, the listening socket with its
// connection limit and TLS settings, and the monitor commands that start, fill and stop the server.

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/async/aio_context.h"
#include "base/async/sockets.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/notifier.h"
#include "base/zom/object.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/crypto/tls_session.h"
#include "host/io/channel_socket.h"
#include "host/io/net_listener.h"
#include "host/nbd/server.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(nbd_blk_aio_attached, "Export %s: Attaching clients to AIO context %p");
ZOVA_TRACE_EVENT(nbd_blk_aio_detach, "Export %s: Detaching clients from AIO context %p");

/// How long a drain waits for a client that takes none of its replies before it disconnects the client: the drain
/// waits for every request in flight, and one whose reply the client never reads would hold it, and the loop that
/// waits, for ever.
constexpr int64_t NBD_DRAIN_STALL_SECONDS = 10;

struct NBDExportInstance : NBDExport {
    Notifier eject_notifier;
    Timer drain_stall_timer;  ///< Of the main loop; armed while the export is drained.
};

struct NBDServer {
    ZIONetListener* listener = nullptr;
    ZCryptoTLSCreds* tlscreds = nullptr;
    std::optional<std::string> tlsauthz;
    uint32_t max_connections = 0;
    uint32_t connections = 0;
};

NBDServer* nbd_server = nullptr;

/// Creation order.
std::vector<NBDExport*>& exports() {
    static auto* list = new std::vector<NBDExport*>;
    return *list;
}

NBDExport* nbd_exp(BlockExport* exp) { return static_cast<NBDExport*>(exp); }

void nbd_update_server_watch(NBDServer* s);

void nbd_blockdev_client_closed(NBDClient* client, bool) {
    nbd_client_put(client);
    if (!nbd_server) {
        // The server stopped while the client was still negotiating.
        return;
    }
    assert(nbd_server->connections > 0);
    nbd_server->connections--;
    nbd_update_server_watch(nbd_server);
}

void nbd_server_accept(ZIONetListener*, ZIOChannelSocket* cioc, NBDServer* s) {
    s->connections++;
    nbd_update_server_watch(s);
    zio_channel_set_name(cioc, "nbd-server");
    nbd_client_create(cioc, s->tlscreds, s->tlsauthz ? s->tlsauthz->c_str() : nullptr, nbd_blockdev_client_closed);
}

void nbd_update_server_watch(NBDServer* s) {
    if (!s->max_connections || s->connections < s->max_connections) {
        zio_net_listener_set_client_func(s->listener, hook<nbd_server_accept>, s, nullptr);
    } else {
        // Further connections wait in the backlog until one closes.
        zio_net_listener_set_client_func(s->listener, nullptr, nullptr, nullptr);
    }
}

void nbd_server_free(NBDServer* server) {
    std::unique_ptr<NBDServer> owner(server);
    if (server->listener) {
        zio_net_listener_disconnect(server->listener);
        object_unref(server->listener);
    }
    if (server->tlscreds) {
        object_unref(server->tlscreds);
    }
}

// Drains and context moves of the export's backend.

void nbd_drain_stall_arm(NBDExportInstance* exp) {
    for (NBDClient* client : exp->clients) {
        client->replies_seen = client->replies_sent;
    }
    timer_arm_ns(&exp->drain_stall_timer,
                 zova_clock_now_ns(ZovaClockType::Realtime) + NBD_DRAIN_STALL_SECONDS * 1'000'000'000);
}

/// A client whose reply has waited on it for a whole period, while the drain waits for the reply, goes: the close
/// ends its writes, and with them its requests. In the main loop, under the export's context as a shutdown is.
void nbd_drain_stall_check(NBDExportInstance* exp) {
    AioContext* ctx = exp->ctx;
    if (!ctx) {
        // Between two contexts: the clients have no requests in flight.
        return;
    }
    AioContextGuard guard(ctx);
    const std::vector<NBDClient*> clients = exp->clients;
    bool draining = false;
    for (NBDClient* client : clients) {
        draining |= client->quiescing;
        if (client->quiescing && !client->closing && client->send_coroutine &&
            client->replies_sent == client->replies_seen) {
            error_report_msg("Disconnect client, due to: it took no reply for %d seconds while its export was drained",
                             int(NBD_DRAIN_STALL_SECONDS));
            nbd_client_close(client, true);
        }
    }
    if (draining) {
        nbd_drain_stall_arm(exp);
    }
}

void nbd_drained_begin(BlockExport* s) {
    for (NBDClient* client : nbd_exp(s)->clients) {
        client->quiescing = true;
    }
    nbd_drain_stall_arm(static_cast<NBDExportInstance*>(s));
}

void nbd_drained_end(BlockExport* s) {
    timer_cancel(&static_cast<NBDExportInstance*>(s)->drain_stall_timer);
    for (NBDClient* client : nbd_exp(s)->clients) {
        client->quiescing = false;
        nbd_client_start_receive(client);
    }
}

bool nbd_drained_poll(BlockExport* s) {
    bool busy = false;
    for (NBDClient* client : nbd_exp(s)->clients) {
        if (client->nb_requests != 0 || client->recv_coroutine) {
            // A receive that waits for input must see the drain and end.
            nbd_client_wake_for_drain(client);
            busy = true;
        }
    }
    return busy;
}

constexpr BlockDevOps nbd_block_ops{
    .drained_begin = hook<nbd_drained_begin>,
    .drained_end = hook<nbd_drained_end>,
    .drained_poll = hook<nbd_drained_poll>,
};

void blk_aio_attached(AioContext* ctx, BlockExport* blk_exp) {
    NBDExport* exp = nbd_exp(blk_exp);
    trace_nbd_blk_aio_attached(exp->name.value_or(""), ctx);
    exp->ctx = ctx;
    for (NBDClient* client : exp->clients) {
        assert(client->nb_requests == 0 && !client->recv_coroutine && !client->send_coroutine);
        zio_channel_attach_aio_context(client->ioc, ctx);
    }
}

void blk_aio_detach(BlockExport* s) {
    NBDExport* exp = nbd_exp(s);
    trace_nbd_blk_aio_detach(exp->name.value_or(""), exp->ctx);
    for (NBDClient* client : exp->clients) {
        zio_channel_detach_aio_context(client->ioc);
    }
    exp->ctx = nullptr;
}

BlockExport* nbd_export_construct(void* storage) { return new (storage) NBDExportInstance; }

void nbd_export_destroy(BlockExport* exp) { static_cast<NBDExportInstance*>(exp)->~NBDExportInstance(); }

/// A bitmap of the node or of the first node down its filtered and backing children that has one.
BdrvDirtyBitmap* nbd_find_bitmap(BlockNode* bs, const char* name) {
    for (BlockNode* node = bs; node; node = bdrv_filter_or_cow_bs(node)) {
        if (BdrvDirtyBitmap* bitmap = bdrv_find_dirty_bitmap(node, name)) {
            return bitmap;
        }
    }
    return nullptr;
}

int nbd_export_create(BlockExport* blk_exp, const BlockExportOptions& exp_args, Error** errp) {
    auto* exp = static_cast<NBDExportInstance*>(blk_exp);
    assert(exp_args.type == BLOCK_EXPORT_TYPE_NBD);
    const BlockExportOptionsNbd& arg = exp_args.u.get<BlockExportOptionsNbd>();
    BlockBackend* blk = blk_exp->blk;
    const bool readonly = !exp_args.writable.value_or(false);

    if (!nbd_server) {
        error_set_msg(errp, "NBD server not running");
        return -EINVAL;
    }
    const std::string name = arg.name.value_or(exp_args.node_name);
    if (name.size() > NBD_MAX_STRING_SIZE) {
        error_set_msg(errp, "export name '%s' too long", name.c_str());
        return -EINVAL;
    }
    if (arg.description && arg.description->size() > NBD_MAX_STRING_SIZE) {
        error_set_msg(errp, "description '%s' too long", arg.description->c_str());
        return -EINVAL;
    }
    if (nbd_export_lookup(name.c_str())) {
        error_set_msg(errp, "NBD server already has export named '%s'", name.c_str());
        return -EEXIST;
    }
    const int64_t size = blk_getlength(blk);
    if (size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-size), "Failed to determine the NBD export's length");
        return static_cast<int>(size);
    }
    // The node may not change its size while it is exported.
    uint64_t perm = 0;
    uint64_t shared_perm = 0;
    blk_get_perm(blk, &perm, &shared_perm);
    const int ret = blk_set_perm(blk, perm, shared_perm & ~BLK_PERM_RESIZE, errp);
    if (ret < 0) {
        return ret;
    }

    exp->clients.clear();
    exp->name = name;
    exp->description = arg.description;
    exp->nbdflags = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_FUA | NBD_FLAG_SEND_CACHE;
    if (nbd_server_connection_limit() != 1) {
        exp->nbdflags |= NBD_FLAG_CAN_MULTI_CONN;
    }
    if (readonly) {
        exp->nbdflags |= NBD_FLAG_READ_ONLY;
    } else {
        exp->nbdflags |= NBD_FLAG_SEND_TRIM | NBD_FLAG_SEND_WRITE_ZEROES | NBD_FLAG_SEND_FAST_ZERO;
    }
    exp->size = static_cast<uint64_t>(size) & ~uint64_t{BDRV_SECTOR_SIZE - 1};

    auto fail = [&](int rc) {
        exp->export_bitmaps.clear();
        exp->name.reset();
        exp->description.reset();
        return rc;
    };
    if (arg.bitmaps) {
        for (const BlockDirtyBitmapOrStr& ref : *arg.bitmaps) {
            BdrvDirtyBitmap* bitmap = nullptr;
            if (const std::string* bitmap_name = ref.u.get_if<std::string>()) {
                bitmap = nbd_find_bitmap(blk_root_bs(blk), bitmap_name->c_str());
                if (!bitmap) {
                    error_set_msg(errp, "Bitmap '%s' is not found", bitmap_name->c_str());
                    return fail(-ENOENT);
                }
                if (readonly && bdrv_is_writable(bitmap->bs) && bdrv_dirty_bitmap_enabled(bitmap)) {
                    error_set_msg(errp, "Enabled bitmap '%s' incompatible with readonly export", bitmap_name->c_str());
                    return fail(-EINVAL);
                }
            } else {
                const BlockDirtyBitmap& pair = ref.u.get<BlockDirtyBitmap>();
                bitmap = block_dirty_bitmap_lookup(pair.node.c_str(), pair.name.c_str(), nullptr, errp);
                if (!bitmap) {
                    return fail(-ENOENT);
                }
            }
            if (bdrv_dirty_bitmap_check(bitmap, DIRTY_BITMAP_CHECK_ALLOW_RO, errp)) {
                return fail(-EINVAL);
            }
            assert(strlen(bdrv_dirty_bitmap_name(bitmap)) <= BDRV_BITMAP_MAX_NAME_SIZE);
            exp->export_bitmaps.push_back(bitmap);
        }
    }
    // A bitmap may lie on any node: the export holds that node, so that neither blockdev-del nor a new medium
    // closes it under the bitmap.
    for (BdrvDirtyBitmap* bitmap : exp->export_bitmaps) {
        bdrv_dirty_bitmap_set_busy(bitmap, true);
        bdrv_ref(bitmap->bs);
    }
    exp->allocation_depth = arg.allocation_depth.value_or(false);

    // The export's own coroutines must never wait for a drained section to end.
    blk_set_no_request_queuing(blk, true);
    // Through the backend, so that they follow it to the node that a job may later put under it.
    blk_add_aio_context_notifier(blk, hook<blk_aio_attached>, hook<blk_aio_detach>, exp);
    timer_setup(&exp->drain_stall_timer, aio_context_timers(zova_get_aio_context()), ZovaClockType::Realtime, SCALE_NS,
                0, {nbd_drain_stall_check, exp});
    blk_set_dev_ops(blk, &nbd_block_ops, exp);
    exports().push_back(exp);
    return 0;
}

void nbd_export_request_close(BlockExport* blk_exp) {
    NBDExport* exp = nbd_exp(blk_exp);
    blk_exp_ref(exp);
    // A copy: a client may leave the list while it closes.
    const std::vector<NBDClient*> clients = exp->clients;
    for (NBDClient* client : clients) {
        nbd_client_close(client, true);
    }
    if (exp->name) {
        exp->name.reset();
        std::erase(exports(), exp);
    }
    blk_exp_unref(exp);
}

void nbd_export_delete(BlockExport* blk_exp) {
    auto* exp = static_cast<NBDExportInstance*>(blk_exp);
    assert(!exp->name);
    assert(exp->clients.empty());
    exp->description.reset();
    if (BlockBackend* blk = exp->blk) {
        if (exp->eject_notifier_blk) {
            notifier_unlink(&exp->eject_notifier);
            blk_unref(exp->eject_notifier_blk);
            exp->eject_notifier_blk = nullptr;
        }
        blk_remove_aio_context_notifier(blk, hook<blk_aio_attached>, hook<blk_aio_detach>, exp);
        blk_set_no_request_queuing(blk, false);
        timer_cancel(&exp->drain_stall_timer);
    }
    for (BdrvDirtyBitmap* bitmap : exp->export_bitmaps) {
        BlockNode* bs = bitmap->bs;
        bdrv_dirty_bitmap_set_busy(bitmap, false);
        bdrv_unref(bs);
    }
    exp->export_bitmaps.clear();
}

void nbd_eject_notifier(NBDExportInstance* exp) { blk_exp_request_shutdown(exp); }

}  // namespace

extern const BlockExportDriver blk_exp_nbd;
const BlockExportDriver blk_exp_nbd{
    .type = BLOCK_EXPORT_TYPE_NBD,
    .instance_size = sizeof(NBDExportInstance),
    .construct = nbd_export_construct,
    .destroy = nbd_export_destroy,
    .create = nbd_export_create,
    .del = nbd_export_delete,
    .request_shutdown = nbd_export_request_close,
};

NBDExport* nbd_export_lookup(const char* name) {
    for (NBDExport* exp : exports()) {
        if (exp->name && *exp->name == name) {
            return exp;
        }
    }
    return nullptr;
}

const std::vector<NBDExport*>& nbd_export_list() { return exports(); }

AioContext* nbd_export_context(NBDExport* exp) { return exp->ctx; }

void nbd_export_set_on_eject_blk(BlockExport* blk_exp, BlockBackend* blk) {
    auto* exp = static_cast<NBDExportInstance*>(blk_exp);
    assert(exp->drv == &blk_exp_nbd);
    assert(!exp->eject_notifier_blk);
    blk_ref(blk);
    exp->eject_notifier_blk = blk;
    exp->eject_notifier.bind<nbd_eject_notifier>(exp);
    blk_add_remove_bs_notifier(blk, &exp->eject_notifier);
}

void nbd_server_start(const SocketAddress& addr, const char* tls_creds, const char* tls_authz, uint32_t max_connections,
                      Error** errp) {
    if (nbd_server) {
        error_set_msg(errp, "NBD server already running");
        return;
    }
    // Without credentials no TLS handshake runs, and so the authorization would never be checked.
    if (tls_authz && !tls_creds) {
        error_set_msg(errp, "'tls-authz' is supported only when 'tls-creds' is set");
        return;
    }
    auto* server = std::make_unique<NBDServer>().release();
    server->max_connections = max_connections;
    server->listener = zio_net_listener_new();
    zio_net_listener_set_name(server->listener, "nbd-listener");
    if (zio_net_listener_open_sync(server->listener, addr, 128, errp) < 0) {
        nbd_server_free(server);
        return;
    }
    if (tls_creds) {
        server->tlscreds = zcrypto_tls_creds_find(tls_creds, ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp);
        if (!server->tlscreds) {
            nbd_server_free(server);
            return;
        }
    }
    if (tls_authz) {
        server->tlsauthz = tls_authz;
    }
    nbd_server = server;
    nbd_update_server_watch(server);
}

bool nbd_server_running() { return nbd_server != nullptr; }

int nbd_server_connection_limit() { return nbd_server ? static_cast<int>(nbd_server->max_connections) : -1; }

void zmp_nbd_server_start(const SocketAddressLegacy& addr, const std::optional<std::string>& tls_creds,
                          const std::optional<std::string>& tls_authz, std::optional<uint32_t> max_connections,
                          Error** errp) {
    const std::optional<SocketAddress> flat = socket_address_from_legacy(&addr);
    if (!flat) {
        error_set_msg(errp, "Invalid socket address");
        return;
    }
    nbd_server_start(*flat, tls_creds ? tls_creds->c_str() : nullptr, tls_authz ? tls_authz->c_str() : nullptr,
                     max_connections.value_or(0), errp);
}

void zmp_nbd_server_add(const NbdServerAddOptions& arg, Error** errp) {
    BlockNode* bs = bdrv_lookup_bs(arg.device.c_str(), arg.device.c_str(), errp);
    if (!bs) {
        return;
    }
    BlockExportOptions export_opts{
        .type = BLOCK_EXPORT_TYPE_NBD,
        .id = arg.name.value_or(arg.device),
        .node_name = bdrv_get_node_name(bs),
        .writable = arg.writable,
    };
    BlockExportOptionsNbd nbd;
    nbd.name = arg.name.value_or(arg.device);
    nbd.description = arg.description;
    if (arg.bitmap) {
        nbd.bitmaps = std::vector<BlockDirtyBitmapOrStr>{BlockDirtyBitmapOrStr{.u = *arg.bitmap}};
    }
    export_opts.u = std::move(nbd);
    // A read-only node is exported read-only rather than refused.
    if (bdrv_is_read_only(bs)) {
        export_opts.writable = false;
    }
    BlockExport* exp = blk_exp_add(export_opts, errp);
    if (!exp) {
        return;
    }
    // Replacing the medium of the device shuts the export down.
    if (BlockBackend* on_eject_blk = blk_by_name(arg.device.c_str())) {
        nbd_export_set_on_eject_blk(exp, on_eject_blk);
    }
}

void zmp_nbd_server_remove(const std::string& name, std::optional<BlockExportRemoveMode> mode, Error** errp) {
    BlockExport* exp = blk_exp_lookup(name.c_str());
    if (exp && exp->drv->type != BLOCK_EXPORT_TYPE_NBD) {
        error_set_msg(errp, "Block export '%s' is not an NBD export", name.c_str());
        return;
    }
    zmp_block_export_del(name, mode, errp);
}

void zmp_nbd_server_stop(Error** errp) {
    if (!nbd_server) {
        error_set_msg(errp, "NBD server not running");
        return;
    }
    blk_exp_close_all_type(BLOCK_EXPORT_TYPE_NBD);
    nbd_server_free(nbd_server);
    nbd_server = nullptr;
}

}  // namespace zova
