// The block-export framework: creating, listing, shutting down and deleting exports, and the monitor
// commands that do so.

#include "host/export/export.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/bottom_half.h"
#include "base/async/iothread.h"
#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/util/strings.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "schema/events.h"

namespace zova {

// Keeps one list of live exports and drives each one through its driver's function table. Adding
// an export finds the node, takes its context lock, optionally moves it to an iothread, puts a
// block backend on it and lets the driver build its own part. Removal has two stages: a shutdown
// request stops the driver and drops the user's reference, and the last reference to go schedules
// a bottom half that unlists and frees the export. An export can therefore stay listed, with its
// id taken, for some time after its shutdown was requested.
extern const BlockExportDriver blk_exp_nbd;
extern const BlockExportDriver blk_exp_vhost_user_blk;
extern const BlockExportDriver blk_exp_vduse_blk;

namespace {

// Looked up by type in this order.
const BlockExportDriver* const export_drivers[] = {&blk_exp_nbd, &blk_exp_vhost_user_blk, &blk_exp_vduse_blk};

/// Newest first.
std::vector<BlockExport*>& block_exports() {
    // Allocated once and never freed, so no static destructor can take the list away from code
    // that still runs at exit.
    static auto* list = new std::vector<BlockExport*>;
    return *list;
}

const BlockExportDriver* blk_exp_find_driver(BlockExportType type) {
    for (const BlockExportDriver* drv : export_drivers) {
        if (drv->type == type) {
            return drv;
        }
    }
    return nullptr;
}

// Mirrors the allocation in blk_exp_add: the driver ends the object's lifetime, then the raw
// storage goes back with the same alignment. The driver pointer is read first because the record
// is gone after destroy.
void blk_exp_free(BlockExport* exp) {
    const BlockExportDriver* drv = exp->drv;
    drv->destroy(exp);
    ::operator delete (static_cast<void*>(exp), std::align_val_t{alignof(std::max_align_t)});
}

void blk_exp_delete_bh(BlockExport* exp) {
    // Kept in a local because the export is freed before the lock is released.
    AioContext* ctx = exp->ctx;
    aio_context_lock(ctx);
    assert(exp->refcount == 0);
    auto& list = block_exports();
    list.erase(std::find(list.begin(), list.end(), exp));
    // The driver goes first, while the backend still exists for it to detach from; the event needs
    // the id, so it precedes the free.
    exp->drv->del(exp);
    blk_unref(exp->blk);
    zapi_event_emit_block_export_deleted(exp->id);
    blk_exp_free(exp);
    aio_context_unlock(ctx);
}

bool blk_exp_has_type(BlockExportType type, bool all_types) {
    return std::any_of(block_exports().begin(), block_exports().end(),
                       [&](const BlockExport* exp) { return all_types || exp->drv->type == type; });
}

void blk_exp_close_all_of(BlockExportType type, bool all_types) {
    assert(in_aio_context_home_thread(zova_get_aio_context()));
    // A copy, since a shutdown may remove an export from the list.
    const std::vector<BlockExport*> exports = block_exports();
    for (BlockExport* exp : exports) {
        if (all_types || exp->drv->type == type) {
            if (std::find(block_exports().begin(), block_exports().end(), exp) != block_exports().end()) {
                blk_exp_request_shutdown(exp);
            }
        }
    }
    // A shutdown request only drops the user's reference, so this runs the event loop until
    // clients have let go and the bottom halves have emptied the list of matching exports.
    aio_wait_while(nullptr, [type, all_types] { return blk_exp_has_type(type, all_types); });
}

}  // namespace

BlockExport* blk_exp_lookup(const char* id) {
    for (BlockExport* exp : block_exports()) {
        if (exp->id == id) {
            return exp;
        }
    }
    return nullptr;
}

BlockExport* blk_exp_add(const BlockExportOptions& opts, Error** errp) {
    if (!id_wellformed(opts.id)) {
        error_set_msg(errp, "Invalid block export id");
        return nullptr;
    }
    // An export that is shutting down still counts here: its id can be reused only once the bottom
    // half has unlisted it.
    if (blk_exp_lookup(opts.id.c_str())) {
        error_set_msg(errp, "Block export id '%s' is already in use", opts.id.c_str());
        return nullptr;
    }
    const BlockExportDriver* drv = blk_exp_find_driver(opts.type);
    if (!drv) {
        error_set_msg(errp, "No driver found for the requested export type");
        return nullptr;
    }
    BlockNode* bs = bdrv_lookup_bs(nullptr, opts.node_name.c_str(), errp);
    if (!bs) {
        return nullptr;
    }
    const bool writable = opts.writable.value_or(false);
    if (bdrv_is_read_only(bs) && writable) {
        error_set_msg(errp, "Cannot export read-only node as writable");
        return nullptr;
    }

    AioContext* ctx = bdrv_get_aio_context(bs);
    aio_context_lock(ctx);
    const bool fixed_iothread = opts.fixed_iothread.value_or(false);
    BlockBackend* blk = nullptr;
    // Captures by reference, so it unlocks whichever context is current, even after the switch
    // below, and drops the backend only if one was made.
    auto fail = [&] {
        if (blk) {
            blk_unref(blk);
        }
        aio_context_unlock(ctx);
        return nullptr;
    };

    if (opts.iothread) {
        IOThread* iothread = iothread_find(*opts.iothread);
        if (!iothread) {
            error_set_msg(errp, "iothread \"%s\" not found", opts.iothread->c_str());
            return fail();
        }
        AioContext* new_ctx = iothread_get_aio_context(iothread);
        // Without fixed-iothread a failed move is not an error: no message is set and the export
        // stays in the node's present context.
        const int ret = bdrv_try_change_aio_context(bs, new_ctx, nullptr, fixed_iothread ? errp : nullptr);
        if (ret == 0) {
            aio_context_unlock(ctx);
            aio_context_lock(new_ctx);
            ctx = new_ctx;
        } else if (fixed_iothread) {
            return fail();
        }
    }

    // The node may still be inactive from an incoming migration; an export needs it writable.
    bdrv_activate(bs, nullptr);

    uint64_t perm = BLK_PERM_CONSISTENT_READ;
    if (writable) {
        perm |= BLK_PERM_WRITE;
    }
    blk = blk_new(ctx, perm, BLK_PERM_ALL);
    // A fixed export withholds this permission, so its backend does not agree to later context
    // changes.
    if (!fixed_iothread) {
        blk_permit_aio_context_change(blk);
    }
    if (blk_insert_bs(blk, bs, errp) < 0) {
        return fail();
    }
    blk_set_enable_write_cache(blk, !opts.writethrough.value_or(false));

    assert(drv->instance_size >= sizeof(BlockExport));
    void* storage = ::operator new (drv->instance_size, std::align_val_t{alignof(std::max_align_t)});
    BlockExport* exp = drv->construct(storage);
    // These fields are filled in before create, which may already use the id, context and backend.
    exp->drv = drv;
    exp->refcount = 1;
    exp->user_owned = true;
    exp->id = opts.id;
    exp->ctx = ctx;
    exp->blk = blk;

    if (drv->create(exp, opts, errp) < 0) {
        // Freed directly, without del: a failed create has undone its own work, and the export was
        // never listed.
        blk_exp_free(exp);
        return fail();
    }
    assert(exp->blk);
    block_exports().insert(block_exports().begin(), exp);
    aio_context_unlock(ctx);
    return exp;
}

void blk_exp_ref(BlockExport* exp) {
    // A count of zero means deletion is already scheduled, so the export cannot be revived.
    assert(exp->refcount > 0);
    exp->refcount++;
}

void blk_exp_unref(BlockExport* exp) {
    assert(exp->refcount > 0);
    if (--exp->refcount == 0) {
        // The list is only touched in the main thread.
        aio_bh_schedule_once(
            zova_get_aio_context(), [exp] { blk_exp_delete_bh(exp); }, "blk_exp_delete_bh");
    }
}

void blk_exp_request_shutdown(BlockExport* exp) {
    AioContext* ctx = exp->ctx;
    aio_context_lock(ctx);
    // Makes repeated requests harmless: the user's reference is dropped once, and later calls do
    // nothing.
    if (exp->user_owned) {
        exp->drv->request_shutdown(exp);
        assert(exp->user_owned);
        exp->user_owned = false;
        blk_exp_unref(exp);
    }
    aio_context_unlock(ctx);
}

void blk_exp_close_all_type(BlockExportType type) { blk_exp_close_all_of(type, false); }

// The type given here is only a filler, ignored because all types match.
void blk_exp_close_all() { blk_exp_close_all_of(BlockExportType{}, true); }

void zmp_block_export_add(const BlockExportOptions& arguments, Error** errp) { blk_exp_add(arguments, errp); }

void zmp_block_export_del(const std::string& id, std::optional<BlockExportRemoveMode> mode, Error** errp) {
    BlockExport* exp = blk_exp_lookup(id.c_str());
    if (!exp) {
        error_set_msg(errp, "Export '%s' is not found", id.c_str());
        return;
    }
    if (!exp->user_owned) {
        error_set_msg(errp, "Export '%s' is already shutting down", id.c_str());
        return;
    }
    // Safe is the default mode. With only the user's reference the count is 1 and removal goes on;
    // one client makes it 2, and only hard mode proceeds.
    if (mode.value_or(BLOCK_EXPORT_REMOVE_MODE_SAFE) == BLOCK_EXPORT_REMOVE_MODE_SAFE && exp->refcount > 1) {
        ErrorGuard guard(errp);
        error_set_msg(errp, "export '%s' still in use", id.c_str());
        error_append_hint(errp, "Use mode='hard' to force client disconnect\n");
        return;
    }
    blk_exp_request_shutdown(exp);
}

std::vector<BlockExportInfo> zmp_query_block_exports(Error**) {
    std::vector<BlockExportInfo> result;
    for (const BlockExport* exp : block_exports()) {
        result.push_back({.id = exp->id,
                          .type = exp->drv->type,
                          .node_name = bdrv_get_node_name(blk_root_bs(exp->blk)),
                          .shutting_down = !exp->user_owned});
    }
    return result;
}

}  // namespace zova
