// The NVM subsystem device: hands out controller identifiers, keeps those of a physical function's secondary
// controllers, holds the namespaces that several controllers may share and gives its controllers one qualified
// name. Realize and unrealize run in the main loop under the global lock.

#include <algorithm>

#include "base/util/error.h"
#include "hw/nvme/nvme.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Keeps a table of controller slots, each free, reserved for a virtual function or occupied, and
// the namespaces that controllers share. Registering a physical function takes the lowest free
// slot and reserves further ones for its secondaries; a virtual function later moves into its
// reserved slot, and releasing it turns the slot back into a reservation. The identifiers reserved
// are stored as scid in the physical function's secondary entries, so virtual functions must be
// released before their physical function.
void nvme_subsys_realize(NvmeSubsys* subsys, Error**) {
    zbus_init(&subsys->bus, TYPE_NVME_BUS, subsys, subsys->id);
    const std::string name = subsys->nqn.empty() ? subsys->id : subsys->nqn;
    const std::string subnqn = "nqn.2019-08.org.zova:" + name;
    // Cut to leave one byte, so that the zero-filled array always ends in a terminator.
    const size_t len = std::min<size_t>(subnqn.size(), subsys->subnqn.size() - 1);
    subsys->subnqn = {};
    std::copy_n(subnqn.begin(), len, subsys->subnqn.begin());
}

constexpr Property nvme_subsys_properties[] = {
    PROPERTY(NvmeSubsys, nqn, "nqn"),
};

void nvme_subsys_class_init(DeviceClass* dc) {
    dc->categories |= DEVICE_CATEGORY_STORAGE;
    dc->realize = hook<nvme_subsys_realize>;
    dc->desc = "Virtual NVMe subsystem";
    dc->hotpluggable = false;
    device_class_set_props(dc, nvme_subsys_properties);
}

const TypeRegistration<NvmeSubsys> nvme_subsys_type{{
    .name = TYPE_NVME_SUBSYS,
    .parent = TYPE_DEVICE,
    .class_init = hook<nvme_subsys_class_init>,
}};

void nvme_subsys_unreserve_cntlids(NvmeSubsys* subsys, NvmeCtrl* n) {
    for (NvmeSecondaryCtrlEntry& sctrl : nvme_ctrl_secondary_ctrls(n)) {
        const uint16_t scid = sctrl.scid;
        // Zero means that nothing was reserved, which lets this undo a reservation that stopped
        // halfway. Secondaries never get identifier 0, as the search for them starts at 1 or
        // higher.
        if (!scid) {
            continue;
        }
        NvmeSubsysSlot& slot = subsys->ctrls[scid];
        assert(slot.reserved && !slot.ctrl);
        slot.reserved = false;
        sctrl.scid = 0;
    }
}

// Keeps an identifier for each secondary controller, walking upwards from `first`; false (keeping none) when
// the free slots run out.
bool nvme_subsys_reserve_cntlids(NvmeSubsys* subsys, NvmeCtrl* n, unsigned first) {
    std::span<NvmeSecondaryCtrlEntry> scids = nvme_ctrl_secondary_ctrls(n);
    size_t next = 0;
    // Occupied and reserved slots are skipped, so identifiers need not be adjacent: from 1 with
    // slot 2 taken, two secondaries get 1 and 3.
    for (unsigned id = first; id < NVME_MAX_CONTROLLERS && next < scids.size(); id++) {
        NvmeSubsysSlot& slot = subsys->ctrls[id];
        if (slot.ctrl || slot.reserved) {
            continue;
        }
        slot.reserved = true;
        scids[next++].scid = uint16_t(id);
    }
    if (next < scids.size()) {
        nvme_subsys_unreserve_cntlids(subsys, n);
        return false;
    }
    return true;
}

// Namespace identifiers start at 1 and index the table directly, so the last one is included.
void nvme_subsys_attach_shared(NvmeSubsys* subsys, NvmeCtrl* n) {
    for (uint32_t nsid = 1; nsid <= NVME_MAX_NAMESPACES; nsid++) {
        NvmeNamespace* ns = subsys->namespaces[nsid];
        if (ns && ns->params.shared && !ns->params.detached) {
            nvme_attach_ns(n, ns);
        }
    }
}

}  // namespace

int nvme_subsys_register_ctrl(NvmeCtrl* n, Error** errp) {
    NvmeSubsys* subsys = nvme_ctrl_subsys(n);
    unsigned cntlid = 0;
    if (NvmeSecondaryCtrlEntry* sctrl = nvme_sctrl(n)) {
        // A virtual function takes the identifier its physical function kept for it.
        cntlid = sctrl->scid;
        assert(subsys->ctrls[cntlid].reserved && !subsys->ctrls[cntlid].ctrl);
        subsys->ctrls[cntlid] = {n, false};
        nvme_ctrl_set_cntlid(n, uint16_t(cntlid));
        nvme_subsys_attach_shared(subsys, n);
        return int(cntlid);
    }
    while (cntlid < NVME_MAX_CONTROLLERS && (subsys->ctrls[cntlid].ctrl || subsys->ctrls[cntlid].reserved)) {
        cntlid++;
    }
    if (cntlid == NVME_MAX_CONTROLLERS) {
        error_set_msg(errp, "no more free controller id");
        return -1;
    }
    if (!nvme_subsys_reserve_cntlids(subsys, n, cntlid + 1)) {
        error_set_msg(errp, "no more free controller ids for secondary controllers");
        return -1;
    }
    const std::string& serial = nvme_ctrl_serial(n);
    // The first controller sets the subsystem's serial, and later ones must match it.
    if (subsys->serial.empty()) {
        subsys->serial = serial;
    } else if (subsys->serial != serial) {
        nvme_subsys_unreserve_cntlids(subsys, n);
        error_set_msg(errp, "invalid controller serial");
        return -1;
    }
    // The slot is filled only after the last check, so a failed registration leaves no slot taken.
    subsys->ctrls[cntlid].ctrl = n;
    nvme_ctrl_set_cntlid(n, uint16_t(cntlid));
    nvme_subsys_attach_shared(subsys, n);
    return int(cntlid);
}

// Must run while the secondary entry can still be found, since nvme_sctrl decides whether the slot
// becomes free or reserved again.
void nvme_subsys_release_ctrl(NvmeSubsys* subsys, NvmeCtrl* n) {
    // A virtual function's identifier stays kept for it.
    const bool vf = nvme_sctrl(n) != nullptr;
    for (NvmeSubsysSlot& slot : subsys->ctrls) {
        if (slot.ctrl == n) {
            slot = {nullptr, vf};
        }
    }
    if (!vf) {
        nvme_subsys_unreserve_cntlids(subsys, n);
    }
    nvme_ctrl_set_cntlid(n, 0xffff);
}

// Identifier 0, one above the limit and an empty slot all give null.
NvmeNamespace* nvme_subsys_ns(NvmeSubsys* subsys, uint32_t nsid) {
    return nsid && nsid <= NVME_MAX_NAMESPACES ? subsys->namespaces[nsid] : nullptr;
}

}  // namespace zova
