// What postcopy migration offers those who map guest RAM in another process (vhost-user back ends): notifiers of
// its steps on the destination, and the registry of their userfault descriptors, whose faults postcopy resolves.
// Migration fills `postcopy_shared_hooks` at start-up; without it nobody can take part. Main thread, except where
// noted.

#pragma once

#include <cstdint>

namespace zova {

struct Error;
struct RAMBlock;

enum PostcopyNotifyReason {
    POSTCOPY_NOTIFY_PROBE = 0,
    POSTCOPY_NOTIFY_INBOUND_ADVISE = 1,
    POSTCOPY_NOTIFY_INBOUND_LISTEN = 2,
    POSTCOPY_NOTIFY_INBOUND_END = 3,
};

struct PostcopyNotifier {
    /// Returns 0 or a negative errno, with an error.
    int (*notify)(PostcopyNotifier* notifier, PostcopyNotifyReason reason, Error** errp) = nullptr;
    void* opaque = nullptr;
};

/// At the head of the list.
void postcopy_notifier_add(PostcopyNotifier* notifier);
/// Does nothing for a notifier that was never added.
void postcopy_notifier_remove(PostcopyNotifier* notifier);
/// Tells every notifier, and stops at the first that fails. Returns 0 or a negative errno, with an error.
int postcopy_notify_all(PostcopyNotifyReason reason, Error** errp);

/// Another process's userfault descriptor over guest memory. Both handlers run in postcopy's threads.
struct PostcopySharedUfd {
    /// Asks for the page that faulted at `address` in the client's own address space. Returns 0 or negative.
    int (*on_fault)(PostcopySharedUfd* client, uint64_t address) = nullptr;
    /// A page arrived: the client wakes its threads that wait for it. Returns 0 or negative.
    int (*on_placed)(PostcopySharedUfd* client, RAMBlock* block, uint64_t offset) = nullptr;
    void* data = nullptr;
    int fd = -1;
    const char* name = "";
};

struct PostcopySharedHooks {
    void (*shared_ufd_register)(PostcopySharedUfd* client) = [](PostcopySharedUfd*) {};
    void (*shared_ufd_unregister)(PostcopySharedUfd* client) = [](PostcopySharedUfd*) {};
    /// A client's fault on the page at `offset` of `rb`, which it maps at `client_addr`.
    int (*request_shared_page)(PostcopySharedUfd* client, RAMBlock* rb, uint64_t client_addr,
                               uint64_t offset) = [](PostcopySharedUfd*, RAMBlock*, uint64_t, uint64_t) { return -1; };
    /// Wakes the client's threads that wait for the page it maps at `client_addr`.
    int (*wake_shared)(PostcopySharedUfd* client, uint64_t client_addr, RAMBlock* rb) = [](PostcopySharedUfd*, uint64_t,
                                                                                           RAMBlock*) { return 0; };
};

extern PostcopySharedHooks postcopy_shared_hooks;

}  // namespace zova
