// The region tree: the object type, regions without RAM of their own, mapping and changing.

#include "machine/memory/memory_region.h"

#include <algorithm>
#include <utility>

#include "base/util/format.h"
#include "base/zapi/visitor.h"
#include "machine/device/device.h"
#include "machine/device/realize_record.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/topology.h"

namespace zova {
namespace {

Int128 size_from_u64(uint64_t size) { return size == UINT64_MAX ? ADDRESS_SPACE_SIZE : Int128{size}; }

/// The name with the characters that mean something in a path written as \xNN.
std::string escape_name(std::string_view name) {
    std::string escaped;
    for (char c : name) {
        if (c == '/' || c == '[' || c == '\\' || c == ']') {
            string_append_printf(escaped, "\\x%02x", c);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

/// A container keeps the owners of its subregions alive, except its own, which would then never end.
bool holds_owner_of(const MemoryRegion* container, const MemoryRegion* subregion) {
    return !subregion->owner || subregion->owner != container->owner;
}

template <class T>
void change_field(MemoryRegion* mr, T MemoryRegion::*field, T value, bool visible) {
    if (std::exchange(mr->*field, value) != value) {
        memory_topology_changed(visible);
    }
}

void get_container(MemoryRegion* mr, Visitor* v, const char* name, void*, Error** errp) {
    std::string path = mr->container ? object_get_canonical_path(mr->container) : "";
    visit_type_str(v, name, &path, errp);
}

Object* resolve_container(MemoryRegion* mr, void*) { return mr->container; }

void get_priority(MemoryRegion* mr, Visitor* v, const char* name, void*, Error** errp) {
    visit_type_int32(v, name, &mr->priority, errp);
}

void get_size(MemoryRegion* mr, Visitor* v, const char* name, void*, Error** errp) {
    uint64_t size = memory_region_size(mr);
    visit_type_uint64(v, name, &size, errp);
}

void get_addr(MemoryRegion* mr, Visitor* v, const char* name, void*, Error** errp) {
    visit_type_uint64(v, name, &mr->addr, errp);
}

void memory_region_class_init(ObjectClass* klass) {
    object_class_property_add(klass, "container", "link<memory-region>", hook<get_container>, nullptr)->resolve =
        hook<resolve_container>;
    object_class_property_add(klass, "addr", "uint64", hook<get_addr>, nullptr);
    object_class_property_add(klass, "priority", "uint32", hook<get_priority>, nullptr);
    object_class_property_add(klass, "size", "uint64", hook<get_size>, nullptr);
}

void memory_region_finalize(MemoryRegion* mr) {
    // No address space shows the region any more, so none of what follows renders anything.
    mr->enabled = false;
    if (mr->container) {
        assert(!holds_owner_of(mr->container, mr));
        memory_region_del_subregion(mr->container, mr);
    }
    while (!mr->subregions.empty()) {
        memory_region_del_subregion(mr, mr->subregions.front());
    }
    zova_ram_release(std::exchange(mr->ram_block, nullptr));
    memory_region_drop_coalescing(mr);
}

const TypeRegistration<MemoryRegion> memory_region_type{{
    .name = TYPE_MEMORY_REGION,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<memory_region_finalize>,
    .class_init = hook<memory_region_class_init>,
}};

}  // namespace

void memory_region_setup_common(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size) {
    mr->size = size_from_u64(size);
    mr->name = name;
    mr->owner = owner;
    if (Device* dev = object_dynamic_cast<Device>(owner, TYPE_DEVICE)) {
        mr->reentrancy_guard = &dev->mem_reentrancy_guard;
        if (name.empty()) {
            zdev_note_unnamed_region(dev, mr);
        }
    }
    if (!name.empty()) {
        Object* parent = owner ? owner : container_get(object_get_root(), "/machine/unattached");
        object_property_add_child(parent, escape_name(name) + "[*]", mr);
        object_unref(mr);
    }
}

void memory_region_init_container(MemoryRegion* mr, Object* owner, std::string_view name, uint64_t size) {
    object_initialize(mr, TYPE_MEMORY_REGION);
    memory_region_setup_common(mr, owner, name, size);
}

void memory_region_init_with_ops(MemoryRegion* mr, Object* owner, const MemoryRegionOps* ops, void* opaque,
                                 std::string_view name, uint64_t size) {
    memory_region_init_container(mr, owner, name, size);
    mr->ops = ops ? ops : &unassigned_region_ops;
    mr->opaque = opaque;
    mr->is_terminal = true;
}

void memory_region_init_as_alias(MemoryRegion* mr, Object* owner, std::string_view name, MemoryRegion* target,
                                 hwaddr offset, uint64_t size) {
    memory_region_init_container(mr, owner, name, size);
    mr->alias = target;
    mr->alias_offset = offset;
}

void memory_region_attach_subregion_prio(MemoryRegion* container, hwaddr offset, MemoryRegion* subregion,
                                         int32_t priority) {
    assert(!subregion->container);
    subregion->container = container;
    subregion->addr = offset;
    subregion->priority = priority;
    for (MemoryRegion* target = subregion->alias; target; target = target->alias) {
        target->mapped_via_alias++;
    }
    if (holds_owner_of(container, subregion)) {
        memory_region_ref_owner(subregion);
    }

    auto obscured = std::ranges::find_if(container->subregions,
                                         [&](const MemoryRegion* sibling) { return sibling->priority <= priority; });
    container->subregions.insert(obscured, subregion);
    memory_topology_changed(container->enabled && subregion->enabled);
    if (auto* owner = object_dynamic_cast<Device>(container->owner, TYPE_DEVICE)) {
        zdev_note_mapping(owner, container, subregion);
    }
}

void memory_region_attach_subregion(MemoryRegion* container, hwaddr offset, MemoryRegion* subregion) {
    memory_region_attach_subregion_prio(container, offset, subregion, 0);
}

void memory_region_release(MemoryRegion* mr) {
    if (!mr->klass) {
        return;
    }
    if (mr->container) {
        memory_region_del_subregion(mr->container, mr);
    }
    if (mr->parent) {
        object_unparent(mr);
    } else if (mr->ref > 0) {
        object_unref(mr);  // an unnamed region, which only its maker holds
    }
}

void memory_region_del_subregion(MemoryRegion* container, MemoryRegion* subregion) {
    assert(subregion->container == container);
    subregion->container = nullptr;
    for (MemoryRegion* target = subregion->alias; target; target = target->alias) {
        target->mapped_via_alias--;
        assert(target->mapped_via_alias >= 0);
    }
    std::erase(container->subregions, subregion);
    memory_topology_changed(container->enabled && subregion->enabled);
    if (holds_owner_of(container, subregion)) {
        memory_region_unref_owner(subregion);
    }
}

void memory_region_move(MemoryRegion* mr, hwaddr addr) {
    MemoryRegion* container = mr->container;
    if (std::exchange(mr->addr, addr) == addr || !container) {
        return;
    }
    const Ref<Object> owner(mr->owner);
    MemoryTransaction transaction;
    memory_region_del_subregion(container, mr);
    memory_region_attach_subregion_prio(container, addr, mr, mr->priority);
}

void memory_region_change_size(MemoryRegion* mr, uint64_t size) {
    change_field(mr, &MemoryRegion::size, size_from_u64(size), true);
}

void memory_region_set_alias_offset(MemoryRegion* mr, hwaddr offset) {
    assert(mr->alias);
    change_field(mr, &MemoryRegion::alias_offset, offset, mr->enabled);
}

void memory_region_set_enabled_flag(MemoryRegion* mr, bool enabled) {
    change_field(mr, &MemoryRegion::enabled, enabled, true);
}

void memory_region_set_read_only(MemoryRegion* mr, bool read_only) {
    change_field(mr, &MemoryRegion::read_only, read_only, mr->enabled);
}

void memory_region_set_nonvolatile_flag(MemoryRegion* mr, bool nonvolatile) {
    change_field(mr, &MemoryRegion::nonvolatile, nonvolatile, mr->enabled);
}

void memory_region_set_romd_mode(MemoryRegion* mr, bool romd) {
    change_field(mr, &MemoryRegion::romd, romd, mr->enabled);
}

void memory_region_ref_owner(MemoryRegion* mr) {
    if (mr) {
        object_ref(mr->owner);
    }
}

void memory_region_unref_owner(MemoryRegion* mr) {
    if (mr) {
        object_unref(mr->owner);
    }
}

uint64_t memory_region_size(const MemoryRegion* mr) {
    assert(mr->size <= ADDRESS_SPACE_SIZE);
    return mr->size == ADDRESS_SPACE_SIZE ? UINT64_MAX : static_cast<uint64_t>(mr->size);
}

const char* memory_region_get_name(const MemoryRegion* mr) {
    return mr->name.empty() ? text_or(object_get_canonical_path_component(mr)) : mr->name.c_str();
}

const char* memory_region_kind_label(const MemoryRegion* mr) {
    if (mr->alias) {
        return memory_region_kind_label(mr->alias);
    }
    if (mr->is_ram_device) {
        return "ramd";
    }
    if (memory_region_is_romd(mr)) {
        return "romd";
    }
    if (mr->is_ram) {
        return mr->read_only ? "rom" : "ram";
    }
    return "i/o";
}

}  // namespace zova
