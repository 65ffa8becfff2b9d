// Memory transactions and the life of address spaces: where changes of the tree become new flat views.

#include "machine/memory/topology.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/async/big_lock.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/util/never_destroyed.h"
#include "machine/memory/portio.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

constexpr uint64_t IO_SPACE_SIZE = 65536;

struct Topology {
    unsigned transaction_depth = 0;
    bool update_pending = false;
    bool ioeventfds_pending = false;
    std::vector<AddressSpace*> address_spaces;
    /// One view for each render root.
    std::unordered_map<MemoryRegion*, Ref<FlatView>> flatview_table;
};

Topology& topology() {
    static NeverDestroyed<Topology> instance;
    return *instance;
}

/// Views that changes of the trees replaced, kept until a grace period has passed since then.
///
/// Nothing replaced within one long read section can be reclaimed before the section ends, and one register
/// write can make a device's DMA change the trees again and again: a flash that the DMA keeps taking in and
/// out of its command mode, say. A change that brings a tree back to a shape that it had a moment ago then
/// publishes again the view that it had, rather than a new one, so the memory that a guest can hold this way
/// stays bounded.
struct ReplacedViews {
    /// At most this many are kept; an older one is let go as any replaced view is.
    static constexpr size_t LIMIT = 16;

    struct Entry {
        uint64_t replaced;  ///< The generation in which it was replaced.
        Ref<FlatView> view;
    };

    /// Also taken by the reclaim callback, which runs without the big lock.
    ZovaMutex lock;
    std::vector<Entry> entries;  ///< Oldest first.
    uint64_t generation = 0;
    bool release_queued = false;
};

ReplacedViews& replaced_views() {
    static NeverDestroyed<ReplacedViews> instance;
    return *instance;
}

void replaced_views_release(uint64_t generation);

/// With the lock held.
void replaced_views_queue_release(ReplacedViews& replaced) {
    if (!std::exchange(replaced.release_queued, true)) {
        call_rcu([generation = replaced.generation] { replaced_views_release(generation); });
    }
}

/// A grace period has passed since `generation`: no reader still finds what was replaced until then.
void replaced_views_release(uint64_t generation) {
    ReplacedViews& replaced = replaced_views();
    std::vector<Ref<FlatView>> released;
    LockGuard guard(replaced.lock);
    std::erase_if(replaced.entries, [&](ReplacedViews::Entry& entry) {
        if (entry.replaced > generation) {
            return false;
        }
        released.push_back(std::move(entry.view));
        return true;
    });
    replaced.release_queued = false;
    if (!replaced.entries.empty()) {
        replaced_views_queue_release(replaced);
    }
    // The views themselves go a grace period after their last reference, as always.
}

/// Takes over the reference of a space that no longer shows `view`.
void replaced_views_add(FlatView* view) {
    if (!view->root) {
        flatview_unref(view);
        return;
    }
    ReplacedViews& replaced = replaced_views();
    Ref<FlatView> reference = Ref<FlatView>::adopt(view);
    Ref<FlatView> evicted;
    LockGuard guard(replaced.lock);
    const uint64_t generation = ++replaced.generation;
    auto same = std::ranges::find_if(replaced.entries, [&](const auto& entry) { return entry.view.get() == view; });
    if (same != replaced.entries.end()) {
        // Another space that showed it let go of it too.
        replaced.entries.erase(same);
    } else if (replaced.entries.size() == ReplacedViews::LIMIT) {
        evicted = std::move(replaced.entries.front().view);
        replaced.entries.erase(replaced.entries.begin());
    }
    replaced.entries.push_back({generation, std::move(reference)});
    replaced_views_queue_release(replaced);
}

/// A view that was replaced a moment ago and shows what `root` would now, or null.
Ref<FlatView> replaced_views_take(MemoryRegion* root, const std::vector<FlatRange>& rendered) {
    ReplacedViews& replaced = replaced_views();
    LockGuard guard(replaced.lock);
    auto same = std::ranges::find_if(replaced.entries, [&](const auto& entry) {
        return entry.view->root == root && entry.view->ranges == rendered;
    });
    if (same == replaced.entries.end()) {
        return {};
    }
    Ref<FlatView> view = std::move(same->view);
    replaced.entries.erase(same);
    return view;
}

constinit NeverDestroyed<MemoryRegion> system_memory_root, system_io_root, unassigned_region;
constinit NeverDestroyed<AddressSpace> system_space, io_space;

/// The view that the space should have, rendered now unless another space shares it.
Ref<FlatView> flatview_for(const AddressSpace* as) {
    MemoryRegion* root = memory_region_render_root(as->root);
    if (!root) {
        static FlatView* const empty_flatview = new FlatView(nullptr);
        return Ref(empty_flatview);
    }
    Ref<FlatView>& view = topology().flatview_table[root];
    if (!view) {
        std::vector<FlatRange> rendered = flatview_render(root);
        view = replaced_views_take(root, rendered);
        if (!view) {
            view = make_ref<FlatView>(root, std::move(rendered));
        }
    }
    return view;
}

void address_space_set_flatview(AddressSpace* as, Ref<FlatView> view) {
    if (view != address_space_to_flatview(as)) {
        address_space_topology_diff(as, *view);
        replaced_views_add(as->current_view.exchange(view.release()));
    }
}

void publish_new_views() {
    topology().flatview_table.clear();
    listeners_call_forward(memory_listener_list(), &MemoryListener::begin);
    for (AddressSpace* as : address_space_list()) {
        address_space_set_flatview(as, flatview_for(as));
        address_space_refresh_ioeventfds(as);
    }
    topology().update_pending = topology().ioeventfds_pending = false;
    listeners_call_forward(memory_listener_list(), &MemoryListener::commit);
}

}  // namespace

constinit AddressSpace& system_address_space = *system_space;
constinit AddressSpace& io_address_space = *io_space;
constinit MemoryRegion& io_mem_unassigned = *unassigned_region;

MemoryRegion* get_system_memory_root() { return system_memory_root.get(); }

MemoryRegion* get_system_io_root() { return system_io_root.get(); }

std::span<AddressSpace* const> address_space_list() { return topology().address_spaces; }

void memory_region_transaction_enter() { topology().transaction_depth++; }

void memory_region_transaction_commit() {
    Topology& state = topology();
    assert(state.transaction_depth > 0);
    assert(zova_mutex_iothread_locked());
    if (--state.transaction_depth > 0) {
        return;
    }
    if (state.update_pending) {
        publish_new_views();
    } else if (std::exchange(state.ioeventfds_pending, false)) {
        for (AddressSpace* as : address_space_list()) {
            address_space_refresh_ioeventfds(as);
        }
    }
}

void memory_topology_changed(bool visible) {
    MemoryTransaction transaction;
    topology().update_pending |= visible;
}

void memory_ioeventfds_changed(bool visible) {
    MemoryTransaction transaction;
    topology().ioeventfds_pending |= visible;
}

void address_space_setup(AddressSpace* as, MemoryRegion* root, std::string_view name) {
    assert(as->listeners.empty());
    memory_region_ref_owner(root);
    as->root = root;
    as->name = name.empty() ? "anonymous" : name;
    as->current_view = flatview_for(as).release();
    topology().address_spaces.push_back(as);
    address_space_refresh_ioeventfds(as);
}

void address_space_teardown(AddressSpace* as) {
    assert(as->listeners.empty());
    std::erase(topology().address_spaces, as);
    // The table's view would keep the root's owner alive until the next change of any tree.
    topology().flatview_table.erase(address_space_to_flatview(as)->root);
    call_rcu([view = address_space_to_flatview(as), owner = as->root->owner] {
        flatview_unref(view);
        object_unref(owner);
    });
}

void address_space_drop_listeners(AddressSpace* as) {
    while (!as->listeners.empty()) {
        memory_listener_remove(as->listeners.front());
    }
}

void memory_map_create() {
    // Everything that ever saw the spaces holds them: making them again would pull them from under it.
    static constinit bool created = false;
    if (std::exchange(created, true)) {
        return;
    }
    target_page_bits_finalize();
    memory_region_init_with_ops(&io_mem_unassigned, nullptr, &unassigned_region_ops, nullptr, "", UINT64_MAX);

    memory_region_init_container(get_system_memory_root(), nullptr, "system", UINT64_MAX);
    address_space_setup(&system_address_space, get_system_memory_root(), "memory");

    memory_region_init_with_ops(get_system_io_root(), nullptr, &unassigned_port_ops, nullptr, "io", IO_SPACE_SIZE);
    address_space_setup(&io_address_space, get_system_io_root(), "I/O");
}

}  // namespace zova
