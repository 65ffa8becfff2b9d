// What the vhost-user front end's files share: the private state of a group of queues and the requests that
// one part sends for another.

#pragma once

#include <array>
#include <vector>

#include <glib.h>

#include "base/trace/trace.h"
#include "base/util/unique_fd.h"
#include "hw/virtio/vhost_user.h"
#include "hw/virtio/virtio.h"
#include "machine/memory/postcopy_notify.h"

namespace zova {

ZOVA_TRACE_EVENT(vhost_user_write, "req:%d flags:0x%x");
ZOVA_TRACE_EVENT(vhost_user_read, "req:%d flags:0x%x");

constexpr size_t VHOST_USER_CHANNEL_MAX_FDS = 8;

/// The private state of one group.
struct VhostUser {
    VhostDev* dev = nullptr;
    VhostUserState* user = nullptr;
    UniqueFd backend_channel_fd;
    GSource* backend_channel_src = nullptr;
    /// The back end's request as far as it has come on the channel, and the descriptors that came with it.
    VhostUserMsg backend_channel_msg;
    size_t backend_channel_got = 0;
    std::vector<int> backend_channel_fds;
    /// Requests on the back end's channel that could not be served have been told of: a back end can send them as
    /// fast as it likes, so each kind is told of once for the connection.
    bool backend_channel_unexpected_reported = false;
    bool backend_channel_config_change_reported = false;
    /// The regions the back end has, when it configures memory slots.
    std::vector<VhostMemoryRegion> shadow_regions;

    // Postcopy: the back end's userfault descriptor, and where it mapped each region of the table.
    PostcopyNotifier postcopy_notifier;
    PostcopySharedUfd postcopy_fd;
    std::array<uint64_t, VHOST_USER_MAX_RAM_SLOTS> postcopy_client_bases{};
    std::vector<RAMBlock*> region_rb;
    std::vector<ram_addr_t> region_rb_offset;
    bool postcopy_listen = false;
};

inline VhostUser* vhost_user_of(VhostDev* dev) { return static_cast<VhostUser*>(dev->opaque); }

inline bool vhost_user_has_protocol(VhostDev* dev, unsigned bit) {
    return virtio_has_feature(dev->protocol_features, bit);
}

// ---- Shared between the front end's files ----

void vhost_user_backend_update_read_handler(VhostDev* dev, GMainContext* ctxt);
void vhost_user_close_backend_channel(VhostUser* u);
void vhost_user_host_notifier_remove(VhostUserHostNotifier* n, VirtIODevice* vdev);
void vhost_user_backend_install_watch(VhostDev* dev, GMainContext* ctxt);
int vhost_user_process_message_reply(VhostDev* dev, const VhostUserMsg* msg);

/// Postcopy no longer serves the back end's faults.
void vhost_user_postcopy_unregister(VhostUser* u);

int vhost_user_postcopy_notifier(PostcopyNotifier* notifier, PostcopyNotifyReason reason, Error** errp);
int vhost_user_set_mem_table(VhostDev* dev, VhostMemory* mem);
bool vhost_user_mem_section_filter(VhostDev*, const MemoryRegionSection& section);
bool vhost_user_can_merge(VhostDev*, uint64_t start1, uint64_t, uint64_t start2, uint64_t);
inline int vhost_user_memslots_limit(VhostDev* dev) { return vhost_user_of(dev)->user->memory_slots; }

}  // namespace zova
