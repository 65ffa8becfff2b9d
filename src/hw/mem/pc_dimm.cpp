// "pc-dimm": slot choice, realize against its back end, and the memory-device hooks.

#include "hw/mem/pc_dimm.h"

#include <cinttypes>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "hw/mem/memory_device.h"
#include "hw/mem/nvdimm.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"
#include "machine/device/properties.h"
#include "machine/memory/host_memory_backend.h"
#include "schema/machine.h"

namespace zova {
namespace {

// Gives a DIMM its slot and address, ties it to one memory back end and answers the memory-device
// hooks. Pre-plug checks the requested slot, stores the chosen one and has memory_device_pre_plug
// store the address. Realize checks the NUMA node and claims the back end through its mapped flag;
// plug then maps the region and registers the memory with vmstate. Unplug reverses plug, and
// unrealize calls it too before it releases the back end. Taken slots are found by scanning the
// realized DIMMs, so a stored slot counts as taken only once its device is realized.
ZOVA_TRACE_EVENT(mhp_pc_dimm_assigned_slot, "%d");

// The lowest free slot, or the one asked for when it is free; -1 with `errp` set otherwise.
int pc_dimm_get_free_slot(const int* hint, int max_slots, Error** errp) {
    if (max_slots <= 0) {
        error_set_msg(errp, "no slots where allocated, please specify the 'slots' option");
        return -1;
    }
    std::vector<bool> used(size_t(max_slots), false);
    object_child_foreach_recursive(object_get_root(), [&](Object* obj) {
        if (object_dynamic_cast(obj, TYPE_PC_DIMM) && static_cast<Device*>(obj)->realized) {
            const int32_t slot = PC_DIMM(obj)->slot;
            // A realized DIMM may still have slot -1 if it never went through pre-plug; without
            // this test it would index outside the vector.
            if (slot >= 0 && slot < max_slots) {
                used[size_t(slot)] = true;
            }
        }
        return 0;
    });
    if (hint) {
        // The hint must not be negative, as it is used as an index below; pc_dimm_pre_plug passes
        // null in place of -1 and refuses anything lower.
        if (*hint >= max_slots) {
            error_set_msg(errp, "invalid slot# %d, should be less than %d", *hint, max_slots);
            return -1;
        }
        if (used[size_t(*hint)]) {
            error_set_msg(errp, "slot %d is busy", *hint);
            return -1;
        }
        return *hint;
    }
    // With slots 0, 1 and 3 of four taken, this returns 2: gaps left by removed DIMMs are filled
    // first.
    for (int slot = 0; slot < max_slots; ++slot) {
        if (!used[size_t(slot)]) {
            return slot;
        }
    }
    error_set_msg(errp, "no free slots available");
    return -1;
}

MemoryRegion* pc_dimm_get_memory_region(PCDIMMDevice* dimm, Error** errp) {
    if (!dimm->hostmem) {
        error_set_msg(errp, "'memdev' property must be set");
        return nullptr;
    }
    return host_memory_backend_get_memory(dimm->hostmem);
}

void pc_dimm_realize(Device* dev, Error** errp) {
    PCDIMMDevice* dimm = PC_DIMM(dev);
    PCDIMMDeviceClass* ddc = PC_DIMM_GET_CLASS(dimm);
    if (const Machine* ms = current_machine) {
        if (ms->numa_state) {
            const int nodes = ms->numa_state->num_nodes;
            // With two nodes, 0 and 1 are accepted. With none configured, node 0 still passes,
            // because it is the property's default.
            if ((nodes > 0 && dimm->node >= uint32_t(nodes)) || (nodes == 0 && dimm->node > 0)) {
                error_set_msg(errp,
                              "'DIMM property node has value %" PRIu32 "' which exceeds the number of numa nodes: %d",
                              dimm->node, nodes ? nodes : 1);
                return;
            }
        } else if (dimm->node > 0) {
            error_set_msg(errp, "machine doesn't support NUMA");
            return;
        }
    }
    if (!dimm->hostmem) {
        error_set_msg(errp, "'memdev' property is not set");
        return;
    }
    // A back end serves one device at a time; two DIMMs on the same one would show the guest the
    // same memory twice.
    if (host_memory_backend_is_mapped(dimm->hostmem)) {
        error_set_msg(errp, "can't use already busy memdev: %s", object_get_canonical_path_component(dimm->hostmem));
        return;
    }
    if (ddc->realize) {
        // The hook returns nothing and `errp` may be null, so a local error is needed to notice a
        // failure.
        LocalError err;
        ddc->realize(dimm, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    // Claimed only after every check and the subtype's realize have succeeded, so that a failed
    // realize leaves the back end free for another device.
    host_memory_backend_set_mapped(dimm->hostmem, true);
}

void pc_dimm_unrealize(Device* dev) {
    PCDIMMDevice* dimm = PC_DIMM(dev);
    PCDIMMDeviceClass* ddc = PC_DIMM_GET_CLASS(dimm);
    // Unplugged, the DIMM has left the guest's memory already. Unrealized from the monitor it has not: it does
    // so here, so that the guest no longer reaches it and a later realize can map it again.
    if (current_machine) {
        pc_dimm_unplug(dimm, current_machine);
    }
    // Runs after the unmapping, so a subtype tears down its state when the guest can no longer
    // reach the region.
    if (ddc->unrealize) {
        ddc->unrealize(dimm);
    }
    // Makes the back end available again to the busy check in pc_dimm_realize.
    host_memory_backend_set_mapped(dimm->hostmem, false);
}

void pc_dimm_get_size(PCDIMMDevice* dimm, Visitor* v, const char* name, void*, Error** errp) {
    MemoryRegion* mr = pc_dimm_get_memory_region(dimm, errp);
    if (!mr) {
        return;
    }
    uint64_t value = memory_region_size(mr);
    visit_type_uint64(v, name, &value, errp);
}

void pc_dimm_init(PCDIMMDevice* dimm) { object_property_add(dimm, "size", "uint64", hook<pc_dimm_get_size>, nullptr); }

// The memory-device hooks.

uint64_t pc_dimm_md_get_addr(Object* md) { return PC_DIMM(md)->addr; }

// Goes through the property instead of the field, so a refusal comes back in `errp` and stops the
// pre-plug.
void pc_dimm_md_set_addr(Object* md, uint64_t addr, Error** errp) { object_property_set_uint(md, "addr", addr, errp); }

MemoryRegion* pc_dimm_md_get_memory_region(Object* md, Error** errp) {
    return pc_dimm_get_memory_region(PC_DIMM(md), errp);
}

// A DIMM is in use as a whole, so its plugged size equals its region size. The region comes from
// the class hook, which for an nvdimm is the part without the label area.
uint64_t pc_dimm_md_get_plugged_size(Object* md, Error** errp) { return memory_device_get_region_size(md, errp); }

void pc_dimm_md_fill_device_info(Object* md, MemoryDeviceInfo* info) {
    PCDIMMDevice* dimm = PC_DIMM(md);
    PCDIMMDeviceInfo di;
    // An unnamed device leaves the id unset instead of reporting an empty string.
    if (!dimm->id.empty()) {
        di.id = dimm->id;
    }
    di.addr = int64_t(dimm->addr);
    di.size = int64_t(object_property_get_uint(dimm, "size", nullptr));
    di.slot = dimm->slot;
    di.node = dimm->node;
    di.memdev = object_get_canonical_path(dimm->hostmem);
    di.hotplugged = dimm->hotplugged;
    di.hotpluggable = DEVICE_GET_CLASS(dimm)->hotpluggable;
    // An nvdimm is also a pc-dimm and uses the same info structure; only the kind tells the two
    // apart.
    info->type = object_dynamic_cast(dimm, TYPE_NVDIMM) ? MemoryDeviceInfoKind::MEMORY_DEVICE_INFO_KIND_NVDIMM
                                                        : MemoryDeviceInfoKind::MEMORY_DEVICE_INFO_KIND_DIMM;
    info->u = std::move(di);
}

constexpr Property pc_dimm_properties[] = {
    PROPERTY(PCDIMMDevice, addr, "addr", uint64_t{0}),
    PROPERTY(PCDIMMDevice, node, "node", uint32_t{0}),
    PROPERTY(PCDIMMDevice, slot, "slot", int32_t{-1}),
    PROPERTY_LINK(PCDIMMDevice, hostmem, "memdev", TYPE_MEMORY_BACKEND),
};

void pc_dimm_class_init(PCDIMMDeviceClass* ddc) {
    DeviceClass* dc = ddc;
    dc->realize = hook<pc_dimm_realize>;
    dc->unrealize = hook<pc_dimm_unrealize>;
    dc->desc = "DIMM memory module";
    device_class_set_props(dc, pc_dimm_properties);
    // get_min_alignment stays unset, so the region's own alignment decides, unless the board
    // passes a legacy one.
    MemoryDeviceClass* mdc = MEMORY_DEVICE_CLASS(ddc);
    mdc->get_addr = pc_dimm_md_get_addr;
    mdc->set_addr = pc_dimm_md_set_addr;
    mdc->get_plugged_size = pc_dimm_md_get_plugged_size;
    mdc->get_memory_region = pc_dimm_md_get_memory_region;
    mdc->fill_device_info = pc_dimm_md_fill_device_info;
}

const TypeRegistration<PCDIMMDevice, PCDIMMDeviceClass> pc_dimm_type{{
    .name = TYPE_PC_DIMM,
    .parent = TYPE_DEVICE,
    .instance_init = hook<pc_dimm_init>,
    .class_init = hook<pc_dimm_class_init>,
    .interfaces = {TYPE_MEMORY_DEVICE},
}};

}  // namespace

void pc_dimm_pre_plug(PCDIMMDevice* dimm, Machine* machine, const uint64_t* legacy_align, Error** errp) {
    const int32_t requested = dimm->slot;
    // -1 asks for automatic choice. The sign is tested before the cast, since a negative number
    // would turn into a huge unsigned one.
    if (requested < -1 || (requested >= 0 && uint64_t(requested) >= machine->ram_slots)) {
        error_set_msg(errp, "invalid slot number %d, valid range is [0-%" PRIu64 "]", requested,
                      machine->ram_slots - 1);
        return;
    }
    const int max_slots = int(int32_t(machine->ram_slots));
    LocalError err;
    const int slot = pc_dimm_get_free_slot(requested == -1 ? nullptr : &requested, max_slots, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    // The slot is settled before the address, so a DIMM without a free slot fails before the
    // window is searched.
    if (!object_property_set_int(dimm, "slot", slot, errp)) {
        return;
    }
    trace_mhp_pc_dimm_assigned_slot(slot);
    memory_device_pre_plug(dimm, machine, legacy_align, errp);
}

void pc_dimm_plug(PCDIMMDevice* dimm, Machine* machine) {
    memory_device_plug(dimm, machine);
    // Registers the back end's whole memory, not the region from the hook, so that an nvdimm's
    // label area is covered as well.
    vmstate_register_ram_region(host_memory_backend_get_memory(dimm->hostmem), dimm);
}

void pc_dimm_unplug(PCDIMMDevice* dimm, Machine* machine) {
    // Once is enough: a DIMM unrealized from the monitor has left the guest's memory before it is unplugged.
    const MemoryRegion* mr = MEMORY_DEVICE_GET_CLASS(dimm)->get_memory_region(dimm, nullptr);
    // The container is set while the region is mapped. This test makes a second call harmless, and
    // it also covers a DIMM that was realized but never plugged.
    if (!mr || !mr->container) {
        return;
    }
    memory_device_unplug(dimm, machine);
    // Must name the same region that pc_dimm_plug registered, which is the back end's and not the
    // one from the hook.
    vmstate_unregister_ram_region(host_memory_backend_get_memory(dimm->hostmem));
}

}  // namespace zova
