// What all memory back ends share: size, advice, NUMA binding and preallocation.

#include "machine/memory/host_memory_backend.h"

#include <numaif.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/zapi/visitor.h"
#include "base/zom/user_creatable.h"
#include "machine/board/machine.h"
#include "machine/memory/ram_block.h"
#include "schema/common_fwd.h"

namespace zova {
namespace {

using Backend = HostMemoryBackend;

// Shared by set_prealloc and set_reserve, which each refuse the setting that would complete the
// forbidden pair, whichever property comes first.
constexpr char PREALLOC_NEEDS_RESERVE[] = "'prealloc=on' and 'reserve=off' are incompatible";

// Does nothing before allocation, so a setter may call it at any time: the flag stays in its field
// and host_memory_backend_memory_complete gives the advice once the region exists.
void advise(Backend* backend, int advice) {
    if (host_memory_backend_mr_inited(backend)) {
        zova_madvise(memory_region_get_ram_ptr(&backend->mr), memory_region_size(&backend->mr), advice);
    }
}

// Needs an allocated region, since it works on the region's descriptor, pointer and size. The
// thread count is a uint32_t and is capped to what a signed int can hold: 3000000000 becomes
// 2147483647.
bool preallocate(Backend* backend, Error** errp) {
    MemoryRegion* mr = &backend->mr;
    return zova_prealloc_mem(memory_region_backing_fd(mr), memory_region_get_ram_ptr(mr), memory_region_size(mr),
                             std::min<uint32_t>(backend->prealloc_threads, INT32_MAX), backend->prealloc_context, errp);
}

// Accepts two combinations: no nodes with the default policy, or some nodes with another policy.
// The setters do not check the pair, so this is where a mismatch is reported.
bool bind_to_host_nodes(Backend* backend, Error** errp) {
    if (backend->host_nodes.none()) {
        if (backend->policy != MPOL_DEFAULT) {
            error_set_msg(errp, "host-nodes must be set for policy %s", zapi_enum_name(HostMemPolicy(backend->policy)));
        }
        // With the default policy and no nodes there is nothing to bind, which counts as success,
        // so preallocation can still go ahead.
        return backend->policy == MPOL_DEFAULT;
    }
    if (backend->policy == MPOL_DEFAULT) {
        error_set_msg(
            errp,
            "host-nodes must be empty for policy default, or you should explicitly specify a policy other than default");
        return false;
    }

    // The kernel reads one node fewer than it is told.
    std::array<uint64_t, bitmap_words(MAX_HOST_NODES + 1)> mask{};
    // Nodes are visited in ascending order, so the highest one sets the final count. Nodes 0 and 3
    // give 5, of which the kernel reads bits 0 to 3. Node 127 gives 129, which is why the mask has
    // room for one bit more than MAX_HOST_NODES.
    unsigned node_count = 0;
    for (unsigned node = 0; node < MAX_HOST_NODES; node++) {
        if (backend->host_nodes[node]) {
            set_bit(node, mask.data());
            node_count = node + 2;
        }
    }
    // Pages may already be present when the policy is set. MPOL_MF_MOVE has them moved, and
    // MPOL_MF_STRICT turns pages that stay misplaced into an error instead of leaving them there
    // silently.
    if (mbind(memory_region_get_ram_ptr(&backend->mr), memory_region_size(&backend->mr), backend->policy, mask.data(),
              node_count, MPOL_MF_STRICT | MPOL_MF_MOVE) != 0) {
        error_set_errno_msg(errp, errno, "cannot bind memory to host NUMA nodes");
        return false;
    }
    return true;
}

// Runs as the `complete` hook, after the user's properties have been set. Allocation must come
// first, because advice, binding and preallocation all work on the mapped memory; the first
// failure among allocation and binding ends the sequence, with the reason in `errp`.
void host_memory_backend_memory_complete(Backend* backend, Error** errp) {
    const auto alloc = static_cast<HostMemoryBackendClass*>(object_get_class(backend))->alloc;
    if (!alloc) {
        return;
    }
    // Size 0 could not work even if `alloc` accepted it: a region of size 0 is how
    // host_memory_backend_mr_inited recognises memory that is not allocated yet.
    if (backend->size == 0) {
        error_set_msg(errp, "can't create backend with size 0");
        return;
    }
    if (!alloc(backend, errp)) {
        return;
    }
    // Only departures from the kernel's defaults need advice here: fresh memory is not mergeable
    // and is included in core dumps.
    if (backend->merge) {
        advise(backend, MADV_MERGEABLE);
    }
    if (!backend->dump) {
        advise(backend, MADV_DONTDUMP);
    }
    // Binding comes first, so that the pages are allocated where they belong.
    if (bind_to_host_nodes(backend, errp) && backend->prealloc) {
        // The result is not needed, since this is the last step and a failure reaches the caller
        // through `errp`.
        preallocate(backend, errp);
    }
}

bool host_memory_backend_can_be_deleted(Backend* backend) { return !backend->is_mapped; }

// One getter for every plain field. The unused Error** is there to fit the signature that property
// getters have.
template <auto Member>
auto get_member(Backend* backend, Error**) {
    return backend->*Member;
}

// std::exchange yields the old value, so advice is given only on a real change. Before allocation
// the new value is merely stored.
void set_merge(Backend* backend, bool merge, Error**) {
    if (std::exchange(backend->merge, merge) != merge) {
        advise(backend, merge ? MADV_MERGEABLE : MADV_UNMERGEABLE);
    }
}

void set_dump(Backend* backend, bool dump, Error**) {
    if (std::exchange(backend->dump, dump) != dump) {
        advise(backend, dump ? MADV_DODUMP : MADV_DONTDUMP);
    }
}

// Before allocation this only records the wish, and host_memory_backend_memory_complete acts on
// it. Afterwards, switching it on populates the memory at once, inside the setter. Switching it
// off then matches no branch and leaves the flag as it was.
void set_prealloc(Backend* backend, bool prealloc, Error** errp) {
    if (prealloc && !backend->reserve) {
        error_set_msg(errp, PREALLOC_NEEDS_RESERVE);
    } else if (!host_memory_backend_mr_inited(backend)) {
        backend->prealloc = prealloc;
    } else if (prealloc && !backend->prealloc) {
        // The flag records the outcome, so after a failure it stays false and the property can be
        // set again to retry.
        backend->prealloc = preallocate(backend, errp);
    }
}

// Fixed once memory exists, because `alloc` has by then turned the value into RAM flags through
// host_memory_backend_ram_flags.
void set_share(Backend* backend, bool share, Error** errp) {
    if (host_memory_backend_mr_inited(backend)) {
        error_set_msg(errp, "cannot change property value");
    } else {
        backend->share = share;
    }
}

// Mirrors the check in set_prealloc: with `prealloc` already on, `reserve` cannot be switched off.
// Like `share`, it is consumed as a RAM flag during allocation.
void set_reserve(Backend* backend, bool reserve, Error** errp) {
    if (host_memory_backend_mr_inited(backend)) {
        error_set_msg(errp, "cannot change property value");
    } else if (backend->prealloc && !reserve) {
        error_set_msg(errp, PREALLOC_NEEDS_RESERVE);
    } else {
        backend->reserve = reserve;
    }
}

// Agreement with `host_nodes` is left to bind_to_host_nodes, so the two properties can be set in
// either order. The value is applied when the back end is completed.
void set_policy(Backend* backend, int policy, Error**) { backend->policy = policy; }

void get_prealloc_threads(Backend* backend, Visitor* v, const char* name, void*, Error** errp) {
    visit_type_uint32(v, name, &backend->prealloc_threads, errp);
}

// Parses into a local, so that a failed visit or a refused 0 leaves the previous count in place.
void set_prealloc_threads(Backend* backend, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t threads;
    if (!visit_type_uint32(v, name, &threads, errp)) {
        return;
    }
    if (threads == 0) {
        error_set_msg(errp, "property '%s' of %s doesn't take value '%d'", name, object_get_typename(backend), threads);
        return;
    }
    backend->prealloc_threads = threads;
}

void get_size(Backend* backend, Visitor* v, const char* name, void*, Error** errp) {
    visit_type_size(v, name, &backend->size, errp);
}

// The size is locked once the region exists, as the region was created with it. Input goes through
// a local, so bad input or 0 keeps the old value.
void set_size(Backend* backend, Visitor* v, const char* name, void*, Error** errp) {
    if (host_memory_backend_mr_inited(backend)) {
        error_set_msg(errp, "cannot change property %s of %s ", name, object_get_typename(backend));
        return;
    }
    uint64_t size;
    if (!visit_type_size(v, name, &size, errp)) {
        return;
    }
    if (size == 0) {
        error_set_msg(errp, "property '%s' of %s doesn't take value '%lu'", name, object_get_typename(backend), size);
        return;
    }
    backend->size = size;
}

// Turns the bit set into an ascending list: bits 0 and 3 become [0, 3].
void get_host_nodes(Backend* backend, Visitor* v, const char* name, void*, Error** errp) {
    std::vector<uint16_t> nodes;
    for (uint16_t node = 0; node < MAX_HOST_NODES; node++) {
        if (backend->host_nodes[node]) {
            nodes.push_back(node);
        }
    }
    visit_type(v, name, &nodes, errp);
}

// Adds to the nodes already chosen rather than replacing them: [1] set after [0] leaves both 0 and
// 1.
void set_host_nodes(Backend* backend, Visitor* v, const char* name, void*, Error** errp) {
    std::vector<uint16_t> nodes;
    if (!visit_type(v, name, &nodes, errp)) {
        return;
    }
    // Works on a copy, so that a bad entry changes nothing. With [1, 200], node 1 is marked in the
    // copy, 200 is refused for not being below 128, and the copy is dropped.
    auto host_nodes = backend->host_nodes;
    for (uint16_t node : nodes) {
        if (node >= MAX_HOST_NODES) {
            error_set_msg(errp, "Invalid host-nodes value: %d", node);
            return;
        }
        host_nodes[node] = true;
    }
    backend->host_nodes = host_nodes;
}

// Takes defaults from the machine if there is one. A back end created before that keeps the values
// in the struct: no merging, left out of dumps, one thread.
void host_memory_backend_init(Backend* backend) {
    if (current_machine) {
        backend->merge = current_machine->mem_merge;
        backend->dump = current_machine->dump_guest_core;
        backend->prealloc_threads = current_machine->smp.cpus;
    }
}

// Pairs the generic getter for a field with a setter of its own, for switches whose change has a
// side effect or a precondition.
template <auto Member, auto Setter>
void add_switch(ObjectClass* klass, std::string_view name, const char* description) {
    object_class_property_add_bool(klass, name, hook<get_member<Member>>, hook<Setter>)->description = description;
}

void host_memory_backend_class_init(ObjectClass* klass) {
    UserCreatableClass* creatable = USER_CREATABLE_CLASS(klass);
    creatable->complete = hook<host_memory_backend_memory_complete>;
    creatable->can_be_deleted = hook<host_memory_backend_can_be_deleted>;

    add_switch<&Backend::merge, set_merge>(klass, "merge", "Mark memory as mergeable");
    add_switch<&Backend::dump, set_dump>(klass, "dump", "Set to 'off' to exclude from core dump");
    add_switch<&Backend::prealloc, set_prealloc>(klass, "prealloc", "Preallocate memory");
    object_class_property_add(klass, "prealloc-threads", "int", hook<get_prealloc_threads>, hook<set_prealloc_threads>)
        ->description = "Number of CPU threads to use for prealloc";
    // A strong link keeps the thread context referenced for as long as the property points to it.
    object_class_property_add_link(klass, "prealloc-context", "thread-context", offsetof(Backend, prealloc_context),
                                   object_property_allow_set_link, OBJ_PROP_LINK_STRONG)
        ->description = "Context to use for creating CPU threads for preallocation";
    object_class_property_add(klass, "size", "int", hook<get_size>, hook<set_size>)->description =
        "Size of the memory region (ex: 500M)";
    object_class_property_add(klass, "host-nodes", "int", hook<get_host_nodes>, hook<set_host_nodes>)->description =
        "Binds memory to the list of NUMA host nodes";
    object_class_property_add_enum(klass, "policy", "HostMemPolicy", zapi_enum_table(HostMemPolicy{}),
                                   hook<get_member<&Backend::policy>>, hook<set_policy>)
        ->description = "Set the NUMA policy";
    add_switch<&Backend::share, set_share>(klass, "share", "Mark the memory as private to ZOVA or shared");
    add_switch<&Backend::reserve, set_reserve>(klass, "reserve", "Reserve swap space (or huge pages) if applicable");
    object_class_property_add_field<&Backend::use_canonical_path>(klass, "x-use-canonical-path-for-ramblock-id");
}

// Abstract, because the base supplies no `alloc`; each concrete kind sets one in its own class
// initialiser.
const TypeRegistration<HostMemoryBackend, HostMemoryBackendClass> host_memory_backend_type{{
    .name = TYPE_MEMORY_BACKEND,
    .parent = TYPE_OBJECT,
    .instance_init = hook<host_memory_backend_init>,
    .instance_post_init = object_apply_compat_props,
    .abstract = true,
    .class_init = hook<host_memory_backend_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

/// Only the target type of a machine property; no kind of it exists.
const TypeRegistration<> confidential_guest_support_type{{
    .name = TYPE_CONFIDENTIAL_GUEST_SUPPORT,
    .parent = TYPE_OBJECT,
    .abstract = true,
}};

// Looks through the children of the user's object root, skips whatever is not a back end, and
// keeps those marked as mapped. Back ends that exist but are not in use do not affect the result.
std::vector<int64_t> mapped_backend_page_sizes() {
    std::vector<int64_t> sizes;
    for (Object* obj : object_children(object_get_objects_root())) {
        if (const auto* backend = object_dynamic_cast<Backend>(obj, TYPE_MEMORY_BACKEND);
            backend && backend->is_mapped) {
            sizes.push_back(host_memory_backend_pagesize(backend));
        }
    }
    return sizes;
}

}  // namespace

// Reads the region's RAM block, so it is meant for a back end whose memory has been allocated.
size_t host_memory_backend_pagesize(const HostMemoryBackend* backend) {
    return zova_ram_pagesize(backend->mr.ram_block);
}

// The whole path or just its last component, depending on `use_canonical_path`. The kinds pass the
// result to the region when they allocate, so the choice has to be made before that.
std::string host_memory_backend_get_name(const HostMemoryBackend* backend) {
    return backend->use_canonical_path ? object_get_canonical_path(backend)
                                       : text_or(object_get_canonical_path_component(backend));
}

// The two switches have opposite senses: `share` on adds a flag, while `reserve` on adds none. The
// base defaults, share off and reserve on, therefore give 0.
uint32_t host_memory_backend_ram_flags(const HostMemoryBackend* backend) {
    return (backend->share ? RAM_SHARED : 0u) | (backend->reserve ? 0u : RAM_NORESERVE);
}

// The empty case needs its own answer, because std::ranges::min must not be given an empty range.
// INT64_MAX is neutral for a caller that goes on to take a minimum.
int64_t host_backend_pagesize_min() {
    const std::vector<int64_t> sizes = mapped_backend_page_sizes();
    return sizes.empty() ? INT64_MAX : std::ranges::min(sizes);
}

// As with the minimum, an empty list is handled apart; 0 is neutral when taking a maximum.
int64_t host_backend_pagesize_max() {
    const std::vector<int64_t> sizes = mapped_backend_page_sizes();
    return sizes.empty() ? 0 : std::ranges::max(sizes);
}

}  // namespace zova
