// The abstract persistent-reservation manager, its lookup and the monitor's list of managers.

#include "host/scsi/pr_manager.h"

#include "base/async/aio_context.h"
#include "base/async/thread_pool.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/ref.h"
#include "base/zom/user_creatable.h"
#include "schema/block.h"

namespace zova {
namespace {

// Runs persistent-reservation commands through whichever concrete manager the user created, and
// finds or lists those managers among the user-created objects. Execution moves from the calling
// coroutine to a worker thread, where the class's run hook does the work; lookup and listing both
// filter by type, since other objects share the same root.
ZOVA_TRACE_EVENT(pr_manager_execute, "fd=%d cmd=0x%02x service action=0x%02x");
ZOVA_TRACE_EVENT(pr_manager_run, "fd=%d cmd=0x%02x service action=0x%02x");

const TypeRegistration<PRManager, PRManagerClass> pr_manager_type{{
    .name = TYPE_PR_MANAGER,
    .parent = TYPE_OBJECT,
    .abstract = true,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace

// `hdr` and its buffers are passed by pointer, not copied, so they must stay valid until the
// worker is done. The command needs at least two bytes, as both traces read them.
int pr_manager_execute(PRManager* pr_mgr, AioContext* ctx, int fd, sg_io_hdr* hdr) {
    trace_pr_manager_execute(fd, hdr->cmdp[0], hdr->cmdp[1]);
    // The worker keeps the manager alive even if it is deleted while the command runs.
    return thread_pool_submit_co(aio_context_thread_pool(ctx), [ref = Ref<PRManager>(pr_mgr), fd, hdr] {
        trace_pr_manager_run(fd, hdr->cmdp[0], hdr->cmdp[1]);
        return PR_MANAGER_GET_CLASS(ref.get())->run(ref.get(), fd, hdr);
    });
}

bool pr_manager_is_connected(PRManager* pr_mgr) {
    const PRManagerClass* pc = PR_MANAGER_GET_CLASS(pr_mgr);
    return !pc->is_connected || pc->is_connected(pr_mgr);
}

PRManager* pr_manager_lookup(const char* id, Error** errp) {
    Object* obj = object_resolve_path_component(object_get_objects_root(), id);
    if (!obj) {
        error_set_msg(errp, "No persistent reservation manager with id '%s'", id);
        return nullptr;
    }
    // Ids are shared with other kinds of objects, so a match may be of the wrong type and gets its
    // own message.
    if (!object_dynamic_cast(obj, TYPE_PR_MANAGER)) {
        error_set_msg(errp, "Object with id '%s' is not a persistent reservation manager", id);
        return nullptr;
    }
    return PR_MANAGER(obj);
}

// Bytes 7 and 8 hold the length, high byte first: 0x01 and 0x2c give 256 + 44 = 300. The result
// never exceeds 65535.
uint32_t pr_cdb_xfer(std::span<const uint8_t, 16> cdb) { return uint32_t(cdb[7]) << 8 | cdb[8]; }

std::vector<PRManagerInfo> zmp_query_pr_managers(Error**) {
    std::vector<PRManagerInfo> list;
    object_child_foreach(object_get_objects_root(), [&](Object* child) {
        if (auto* pr_mgr = object_dynamic_cast<PRManager>(child, TYPE_PR_MANAGER)) {
            list.push_back(
                {.id = object_get_canonical_path_component(child), .connected = pr_manager_is_connected(pr_mgr)});
        }
        return 0;
    });
    return list;
}

}  // namespace zova
