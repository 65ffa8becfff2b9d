// Block exports: block nodes made available to outside clients, over NBD or as devices of other kinds.
//
// The framework owns the export record, its references and the list of exports; each export type gives a
// driver record. Everything here runs in the main thread; creation, shutdown requests and deletion hold the
// export's context lock while they call the driver, whose own callbacks run in that context.

#pragma once

#include <string>

#include "schema/block_export.h"

namespace zova {

struct AioContext;
struct BlockBackend;
struct BlockExportDriver;
struct Error;

/// The first member of the instance record of every export type.
struct BlockExport {
    std::string id;
    const BlockExportDriver* drv = nullptr;
    /// 1 at creation, the user's; users of the export (clients, requests) hold the others.
    int refcount = 0;
    /// Until a shutdown is requested; the user's reference exists exactly while this is true.
    bool user_owned = false;
    BlockBackend* blk = nullptr;
    /// Null while the backend's context is being changed.
    AioContext* ctx = nullptr;
};

struct BlockExportDriver {
    BlockExportType type{};
    size_t instance_size = 0;
    /// The instance record, constructed in `storage`, and destroyed by `destroy`.
    BlockExport* (*construct)(void* storage) = nullptr;
    void (*destroy)(BlockExport* exp) = nullptr;
    /// Sets up the type's part of the export; on failure undoes its own work.
    int (*create)(BlockExport* exp, const BlockExportOptions& opts, Error** errp) = nullptr;
    void (*del)(BlockExport* exp) = nullptr;
    /// Stops serving; the clients let go of their references as they end.
    void (*request_shutdown)(BlockExport* exp) = nullptr;
};

BlockExport* blk_exp_add(const BlockExportOptions& opts, Error** errp);
BlockExport* blk_exp_lookup(const char* id);
void blk_exp_ref(BlockExport* exp);
/// The last reference deletes the export later, from the main loop.
void blk_exp_unref(BlockExport* exp);
void blk_exp_request_shutdown(BlockExport* exp);
/// Shuts down every export of `type` and waits until they are all deleted. Main loop thread only.
void blk_exp_close_all_type(BlockExportType type);
/// The same for every export, at exit.
void blk_exp_close_all();

}  // namespace zova
