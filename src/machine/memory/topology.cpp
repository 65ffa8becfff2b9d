// Memory transactions and the life of address spaces: where changes of the tree become new flat views.

#include "machine/memory/topology.h"

#include <unordered_map>
#include <utility>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/never_destroyed.h"
#include "machine/memory/portio.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

constexpr uint64_t IO_SPACE_SIZE = 65536;

struct Topology {
    unsigned transaction_depth = 0;
    uint64_t generation = 0;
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

// Not constinit: clang cannot build a std::string in a constant expression.
NeverDestroyed<MemoryRegion> system_memory_root, system_io_root, unassigned_region;
NeverDestroyed<AddressSpace> system_space, io_space;

/// The view that the space should have, rendered now unless another space shares it.
Ref<FlatView> flatview_for(const AddressSpace* as) {
    MemoryRegion* root = memory_region_render_root(as->root);
    if (!root) {
        static FlatView* const empty_flatview = new FlatView(nullptr);
        return Ref(empty_flatview);
    }
    Ref<FlatView>& view = topology().flatview_table[root];
    if (!view) {
        view = make_ref<FlatView>(root);
    }
    return view;
}

void address_space_set_flatview(AddressSpace* as, Ref<FlatView> view) {
    if (view != address_space_to_flatview(as)) {
        address_space_topology_diff(as, *view);
        flatview_unref(as->current_view.exchange(view.release()));
    }
}

void publish_new_views() {
    topology().generation++;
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

uint64_t memory_map_generation() { return topology().generation; }

void memory_region_transaction_commit() {
    Topology& state = topology();
    assert(state.transaction_depth > 0);
    assert(zova_mutex_iothread_locked());
    if (--state.transaction_depth > 0) {
        return;
    }
    if (state.update_pending) {
        publish_new_views();
        // A guest that changes the map again and again, as DMA into a flash can, would otherwise queue views faster
        // than a busy host reclaims them.
        rcu_unlocked_keep_up();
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
    as->root_owner = root->owner;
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
    call_rcu([view = address_space_to_flatview(as), owner = as->root_owner] {
        flatview_unref(view);
        object_unref(owner);
    });
    as->root = nullptr;
    as->root_owner = nullptr;
}

AddressSpace::~AddressSpace() {
    if (root) {
        address_space_teardown(this);
    }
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
    finalize_target_page_bits();
    memory_region_init_with_ops(&io_mem_unassigned, nullptr, &unassigned_region_ops, nullptr, "", UINT64_MAX);

    memory_region_init_container(get_system_memory_root(), nullptr, "system", UINT64_MAX);
    address_space_setup(&system_address_space, get_system_memory_root(), "memory");

    memory_region_init_with_ops(get_system_io_root(), nullptr, &unassigned_port_ops, nullptr, "io", IO_SPACE_SIZE);
    address_space_setup(&io_address_space, get_system_io_root(), "I/O");
}

}  // namespace zova
