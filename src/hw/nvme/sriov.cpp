// Single-root I/O virtualization of an NVM Express controller: the physical function is the primary controller,
// each virtual function a secondary controller whose queues and interrupts the host assigns from the flexible
// resources through Virtualization Management and which it brings online and offline.

#include <algorithm>
#include <cstdint>

#include "base/util/error.h"
#include "hw/nvme/ctrl_internal.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_sriov.h"

namespace zova {
namespace {

// Splits a pool of flexible queues and interrupts between a physical function and its virtual
// functions. pri_ctrl_cap records the pool and what is taken from it, sec_ctrl_list holds the
// share (nvq, nvi) and online bit (bit 0 of scs) of the secondaries, and next_pri_ctrl_cap holds
// the primary's requested share until its next function reset. A host shrinks the primary's share,
// resets it, assigns resources to an offline secondary and then brings that online.
// nvme_reset_virt_resources turns shares into working queue and vector counts, and going offline
// returns a share to the pool.
ZOVA_TRACE_EVENT(pci_nvme_virt_mngmt, "cid %u act=0x%x ctrlid=%u %s nr=%u");

constexpr unsigned NVME_MAX_VFS = 127;

// This offset and the next count from the start of the SR-IOV capability, so exp.sriov_cap is
// added before either is used.
constexpr unsigned PCI_SRIOV_CTRL = 0x08;

constexpr unsigned PCI_SRIOV_NUM_VF = 0x10;

constexpr uint16_t PCI_SRIOV_CTRL_VFE = 0x01;

// A null result is how callers learn that the host named an identifier that belongs to none of
// this controller's secondaries.
NvmeSecondaryCtrlEntry* nvme_sctrl_for_cntlid(NvmeCtrl* n, uint16_t cntlid) {
    for (unsigned i = 0; i < n->sec_ctrl_list.numcntl; i++) {
        if (n->sec_ctrl_list.sec[i].scid == cntlid) {
            return &n->sec_ctrl_list.sec[i];
        }
    }
    return nullptr;
}

enum : uint8_t {
    NVME_VIRT_MNGMT_ACTION_PRM_ALLOC = 0x01,
    NVME_VIRT_MNGMT_ACTION_SEC_OFFLINE = 0x07,
    NVME_VIRT_MNGMT_ACTION_SEC_ASSIGN = 0x08,
    NVME_VIRT_MNGMT_ACTION_SEC_ONLINE = 0x09,
};

enum : uint8_t { NVME_VIRT_RES_QUEUE = 0, NVME_VIRT_RES_INTERRUPT = 1 };

// Flexible resources for this primary controller itself, from its next function reset.
uint16_t nvme_assign_virt_res_to_prim(NvmeCtrl* n, NvmeRequest* req, uint16_t cntlid, uint8_t rt, uint16_t nr) {
    NvmePrimaryCtrlCaps* cap = &n->pri_ctrl_cap;
    if (cntlid != n->cntlid) {
        return NVME_INVALID_CTRL_ID | NVME_DNR;
    }
    const uint32_t frt = rt == NVME_VIRT_RES_QUEUE ? uint32_t(cap->vqfrt) : uint32_t(cap->vifrt);
    const uint32_t rfa = rt == NVME_VIRT_RES_QUEUE ? uint32_t(cap->vqrfa) : uint32_t(cap->virfa);
    if (nr > frt) {
        return NVME_INVALID_NUM_RESOURCES | NVME_DNR;
    }
    // What the secondaries hold cannot be claimed: with 8 flexible resources and 6 assigned, the
    // primary may ask for at most 2.
    if (nr > frt - rfa) {
        return NVME_INVALID_RESOURCE_ID | NVME_DNR;
    }
    if (rt == NVME_VIRT_RES_QUEUE) {
        // Only the pending value changes. nvme_assign_virt_res_to_sec keeps counting the old
        // vqrfap as taken until a function reset copies this one over.
        n->next_pri_ctrl_cap.vqrfap = nr;
    } else {
        n->next_pri_ctrl_cap.virfap = nr;
    }
    req->cqe.result = nr;
    return NVME_SUCCESS;
}

// Sets a secondary's share to exactly nr, not by nr more. The pool counter moves by the
// difference, so vqrfa and virfa stay the sums of the secondaries' nvq and nvi.
uint16_t nvme_assign_virt_res_to_sec(NvmeCtrl* n, NvmeRequest* req, uint16_t cntlid, uint8_t rt, uint16_t nr) {
    NvmePrimaryCtrlCaps* cap = &n->pri_ctrl_cap;
    NvmeSecondaryCtrlEntry* sctrl = nvme_sctrl_for_cntlid(n, cntlid);
    if (!sctrl) {
        return NVME_INVALID_CTRL_ID | NVME_DNR;
    }
    // An online secondary already runs with counts derived from its share, so the share may change
    // only while it is offline.
    if (sctrl->scs & 1) {
        return NVME_INVALID_SEC_CTRL_STATE | NVME_DNR;
    }
    if (rt == NVME_VIRT_RES_QUEUE) {
        const uint16_t nvq = sctrl->nvq;
        if (nr > uint16_t(cap->vqfrsm)) {
            return NVME_INVALID_NUM_RESOURCES | NVME_DNR;
        }
        // Giving resources back always fits.
        const uint32_t free = uint32_t(cap->vqfrt) - uint32_t(cap->vqrfap) - uint32_t(cap->vqrfa);
        // With vqfrt 8, vqrfap 2 and vqrfa 4, two are free: raising nvq from 2 to 4 takes both,
        // while asking for 5 needs three and is refused.
        if (nr > nvq && uint32_t(nr - nvq) > free) {
            return NVME_INVALID_RESOURCE_ID | NVME_DNR;
        }
        // The old share is already inside vqrfa, so it is taken out again: 4 + 4 - 2 gives 6.
        cap->vqrfa = uint32_t(cap->vqrfa) + nr - nvq;
        sctrl->nvq = nr;
    } else {
        const uint16_t nvi = sctrl->nvi;
        if (nr > uint16_t(cap->vifrsm)) {
            return NVME_INVALID_NUM_RESOURCES | NVME_DNR;
        }
        const uint32_t free = uint32_t(cap->vifrt) - uint32_t(cap->virfap) - uint32_t(cap->virfa);
        if (nr > nvi && uint32_t(nr - nvi) > free) {
            return NVME_INVALID_RESOURCE_ID | NVME_DNR;
        }
        cap->virfa = uint32_t(cap->virfa) + nr - nvi;
        sctrl->nvi = nr;
    }
    req->cqe.result = nr;
    return NVME_SUCCESS;
}

}  // namespace

// Null means that n is not a virtual function, and callers use it as that test. The list is
// indexed from 0 by virtual function number, while the vfn stored in an entry is one higher.
NvmeSecondaryCtrlEntry* nvme_sctrl(NvmeCtrl* n) {
    if (!pci_is_vf(n)) {
        return nullptr;
    }
    NvmeCtrl* pf = static_cast<NvmeCtrl*>(pcie_sriov_get_pf(n));
    return &pf->sec_ctrl_list.sec[pcie_sriov_vf_number(n)];
}

bool nvme_vf_offline(NvmeCtrl* n) {
    NvmeSecondaryCtrlEntry* sctrl = nvme_sctrl(n);
    return sctrl && !(sctrl->scs & 1);
}

// A virtual function adopts the share its entry holds at a function reset. A physical function
// takes its secondaries offline on any reset type, but changes its own share only on a function
// reset.
void nvme_reset_virt_resources(NvmeCtrl* n, NvmeResetType type) {
    if (NvmeSecondaryCtrlEntry* sctrl = nvme_sctrl(n)) {
        if (type == NvmeResetType::Function) {
            const uint16_t nvq = sctrl->nvq;
            const uint16_t nvi = sctrl->nvi;
            n->pri_ctrl_cap.vqprt = nvq;
            n->pri_ctrl_cap.viprt = nvi;
            // One of the assigned queue pairs is the admin pair: nvq 3 leaves 2 for I/O. The test
            // for zero keeps an offline function's count from wrapping.
            n->conf_ioqpairs = nvq ? nvq - 1u : 0u;
            n->conf_msix_qsize = nvi ? nvi : 1u;
        }
    } else if (n->params.sriov_max_vfs) {
        // This comes before the virtual functions are disabled, while nvme_virt_set_state can
        // still find them and reset them. It also brings vqrfa and virfa down to zero, so the new
        // primary share below cannot collide with assigned resources.
        for (unsigned i = 0; i < n->sec_ctrl_list.numcntl; i++) {
            nvme_virt_set_state(n, n->sec_ctrl_list.sec[i].scid, false);
        }
        if (type == NvmeResetType::Function) {
            pcie_sriov_pf_disable_vfs(n);
            n->pri_ctrl_cap.vqrfap = n->next_pri_ctrl_cap.vqrfap;
            n->pri_ctrl_cap.virfap = n->next_pri_ctrl_cap.virfap;
            // With max_ioqpairs 10 and 8 flexible, vqprt is 3; a pending share of 2 gives 3 + 2 -
            // 1 = 4 I/O queue pairs, the one taken off being the admin pair.
            n->conf_ioqpairs = uint16_t(n->pri_ctrl_cap.vqprt) + n->next_pri_ctrl_cap.vqrfap - 1u;
            n->conf_msix_qsize = uint16_t(n->pri_ctrl_cap.viprt) + n->next_pri_ctrl_cap.virfap;
        }
    }
}

// Virtual functions share the controller's queues and interrupts: each needs at least an admin queue pair and
// one interrupt, and the physical function keeps two queue pairs and one interrupt of its own.
bool nvme_check_sriov_constraints(NvmeCtrl* n, Error** errp) {
    const NvmeCtrlParams* params = &n->params;
    if (!n->subsys) {
        error_set_msg(errp, "subsystem is required for the use of SR-IOV");
        return false;
    }
    if (params->sriov_max_vfs > NVME_MAX_VFS) {
        error_set_msg(errp, "sriov_max_vfs must be between 0 and %d", int(NVME_MAX_VFS));
        return false;
    }
    if (params->cmb_size_mb) {
        error_set_msg(errp, "CMB is not supported with SR-IOV");
        return false;
    }
    if (n->pmr.dev) {
        error_set_msg(errp, "PMR is not supported with SR-IOV");
        return false;
    }
    if (!params->sriov_vq_flexible || !params->sriov_vi_flexible) {
        error_set_msg(errp, "both sriov_vq_flexible and sriov_vi_flexible must be set for the use of SR-IOV");
        return false;
    }
    // Four virtual functions need at least 8 flexible queue pairs, and the next check then asks
    // for a max_ioqpairs of at least 10.
    if (params->sriov_vq_flexible < params->sriov_max_vfs * 2) {
        error_set_msg(errp, "sriov_vq_flexible must be greater than or equal to %d (sriov_max_vfs * 2)",
                      params->sriov_max_vfs * 2);
        return false;
    }
    if (params->max_ioqpairs < params->sriov_vq_flexible + 2u) {
        error_set_msg(errp, "(max_ioqpairs - sriov_vq_flexible) must be greater than or equal to 2");
        return false;
    }
    if (params->sriov_vi_flexible < params->sriov_max_vfs) {
        error_set_msg(errp, "sriov_vi_flexible must be greater than or equal to %d (sriov_max_vfs)",
                      int(params->sriov_max_vfs));
        return false;
    }
    if (params->msix_qsize < params->sriov_vi_flexible + 1) {
        error_set_msg(errp, "(msix_qsize - sriov_vi_flexible) must be greater than or equal to 1");
        return false;
    }
    // Zero is allowed and selects an even split in nvme_init_pri_ctrl_cap. One would leave room
    // for the admin pair alone, and nvme_virt_set_state brings nothing online with fewer than two.
    if (params->sriov_max_vq_per_vf == 1) {
        error_set_msg(errp,
                      "sriov_max_vq_per_vf must meet: (sriov_max_vq_per_vf - 1) %% %d == 0 and "
                      "sriov_max_vq_per_vf >= 2",
                      1);
        return false;
    }
    return true;
}

// Needs n->cntlid to be set already, since it is copied into the secondary entries and the
// capabilities. A physical function starts with the whole flexible pool as its own share, so
// nothing is free for secondaries until the host lowers it and resets.
void nvme_init_pri_ctrl_cap(NvmeCtrl* n) {
    NvmePrimaryCtrlCaps* cap = &n->pri_ctrl_cap;
    const NvmeCtrlParams* params = &n->params;
    for (unsigned i = 0; i < n->sec_ctrl_list.numcntl; i++) {
        n->sec_ctrl_list.sec[i].pcid = n->cntlid;
        n->sec_ctrl_list.sec[i].vfn = uint16_t(i + 1);
    }
    cap->cntlid = n->cntlid;
    cap->crt = 0x03;  // queue and interrupt resources
    if (pci_is_vf(n)) {
        cap->vqprt = uint16_t(n->conf_ioqpairs + 1);
        cap->viprt = uint16_t(n->conf_msix_qsize);
    } else {
        // At least 1, because it divides the flexible counts below.
        const unsigned vfs = std::max<unsigned>(params->sriov_max_vfs, 1);
        // The extra one is the admin pair, which max_ioqpairs does not count: 10 - 8 + 1 gives 3
        // private pairs.
        cap->vqprt = uint16_t(params->max_ioqpairs - params->sriov_vq_flexible + 1);
        cap->vqfrt = params->sriov_vq_flexible;
        cap->vqrfap = params->sriov_vq_flexible;
        // Without a configured limit the pool is split evenly: 8 flexible pairs over 4 functions
        // allow 2 for each.
        cap->vqfrsm = uint16_t(params->sriov_max_vq_per_vf ? params->sriov_max_vq_per_vf
                                                           : std::max<unsigned>(params->sriov_vq_flexible / vfs, 1));
        cap->vqgran = 1;
        cap->viprt = uint16_t(params->msix_qsize - params->sriov_vi_flexible);
        cap->vifrt = params->sriov_vi_flexible;
        cap->virfap = params->sriov_vi_flexible;
        cap->vifrsm = uint16_t(params->sriov_max_vi_per_vf ? params->sriov_max_vi_per_vf
                                                           : std::max<unsigned>(params->sriov_vi_flexible / vfs, 1));
        cap->vigran = 1;
    }
    // Until Virtualization Management changes it, a function reset keeps the allocation it has.
    n->next_pri_ctrl_cap.vqrfap = cap->vqrfap;
    n->next_pri_ctrl_cap.virfap = cap->virfap;
}

// Must follow nvme_init_pri_ctrl_cap, which computes vqfrsm and vifrsm. The BAR is sized for these
// maxima, so it fits whatever share is assigned later.
void nvme_init_sriov(NvmeCtrl* n) {
    const uint16_t vf_dev_id = n->params.use_intel_id ? PCI_DEVICE_ID_INTEL_NVME : PCI_DEVICE_ID_ZOVA_NVME;
    pcie_sriov_pf_init(n, 0x120, TYPE_NVME, vf_dev_id, n->params.sriov_max_vfs, n->params.sriov_max_vfs, 1, 1);
    const NvmeBarLayout vf_bar = nvme_bar_layout(uint16_t(n->pri_ctrl_cap.vqfrsm), uint16_t(n->pri_ctrl_cap.vifrsm));
    pcie_sriov_pf_init_vf_bar(n, 0, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, vf_bar.bar_size);
}

// Clearing VF Enable takes every secondary controller offline before its virtual function goes.
void nvme_sriov_pre_write_ctrl(NvmeCtrl* n, uint32_t address, uint32_t val, int len) {
    const uint16_t sriov_cap = n->exp.sriov_cap;
    if (!sriov_cap) {
        return;
    }
    const uint32_t ctrl = sriov_cap + PCI_SRIOV_CTRL;
    // Handles only writes that cover the low byte of the control register, where VF Enable sits;
    // one that starts above it or ends before it is ignored.
    if (address > ctrl || address + uint32_t(len) <= ctrl) {
        return;
    }
    // Shifts the register down to bit 0 of the value: a 4-byte write starting 2 bytes below it is
    // shifted by 16.
    if ((val >> ((ctrl - address) * 8)) & PCI_SRIOV_CTRL_VFE) {
        return;
    }
    // Read from the configuration space as it stands before the write, so it still tells how many
    // functions are in use.
    const uint16_t num_vfs = pci_get_word(&n->config[sriov_cap + PCI_SRIOV_NUM_VF]);
    for (unsigned i = 0; i < num_vfs && i < n->sec_ctrl_list.numcntl; i++) {
        nvme_virt_set_state(n, n->sec_ctrl_list.sec[i].scid, false);
    }
}

// Decodes the command and dispatches it. A dword 10 of 0x00030108 means action 8 (assign),
// resource type 1 (interrupts) and controller 3; the low half of dword 11 is the count.
uint16_t nvme_virt_mngmt(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint8_t act = uint8_t(dw10 & 0xf);
    const uint8_t rt = uint8_t((dw10 >> 8) & 0x7);
    const uint16_t cntlid = uint16_t(dw10 >> 16);
    const uint16_t nr = uint16_t(dw11);
    trace_pci_nvme_virt_mngmt(unsigned(req->cmd.cid), act, cntlid, rt ? "VI" : "VQ", nr);
    if (rt > NVME_VIRT_RES_INTERRUPT) {
        return NVME_INVALID_RESOURCE_ID | NVME_DNR;
    }
    switch (act) {
    case NVME_VIRT_MNGMT_ACTION_SEC_ASSIGN: return nvme_assign_virt_res_to_sec(n, req, cntlid, rt, nr);
    case NVME_VIRT_MNGMT_ACTION_PRM_ALLOC: return nvme_assign_virt_res_to_prim(n, req, cntlid, rt, nr);
    case NVME_VIRT_MNGMT_ACTION_SEC_ONLINE: return nvme_virt_set_state(n, cntlid, true);
    case NVME_VIRT_MNGMT_ACTION_SEC_OFFLINE: return nvme_virt_set_state(n, cntlid, false);
    default: return NVME_INVALID_FIELD | NVME_DNR;
    }
}

// Shared by the host command, resets and the VF Enable hook. Repeating a state is harmless: going
// online twice resets once, and going offline twice subtracts a share that is already zero.
uint16_t nvme_virt_set_state(NvmeCtrl* n, uint16_t cntlid, bool online) {
    NvmeSecondaryCtrlEntry* sctrl = nvme_sctrl_for_cntlid(n, cntlid);
    if (!sctrl) {
        return NVME_INVALID_CTRL_ID | NVME_DNR;
    }
    NvmePrimaryCtrlCaps* cap = &n->pri_ctrl_cap;
    PCIDevice* vf = n->exp.sriov_cap ? pcie_sriov_get_vf_at_index(n, int(uint16_t(sctrl->vfn)) - 1) : nullptr;
    NvmeCtrl* sn = vf ? static_cast<NvmeCtrl*>(vf) : nullptr;
    if (online) {
        // Going online takes an interrupt, an admin pair plus at least one I/O pair, and a virtual
        // function that exists.
        if (!uint16_t(sctrl->nvi) || uint16_t(sctrl->nvq) < 2 || !sn) {
            return NVME_INVALID_SEC_CTRL_STATE | NVME_DNR;
        }
        if (!(sctrl->scs & 1)) {
            // Set before the reset, so that nvme_vf_offline already reports the function as online
            // while the reset runs.
            sctrl->scs = 1;
            nvme_reset_controller(sn, NvmeResetType::Function);
        }
    } else {
        // The share returns to the pool even if the secondary was offline with resources assigned.
        // It is cleared before the reset below, so a function reset reads zero counts.
        cap->virfa = uint32_t(cap->virfa) - uint16_t(sctrl->nvi);
        sctrl->nvi = 0;
        cap->vqrfa = uint32_t(cap->vqrfa) - uint16_t(sctrl->nvq);
        sctrl->nvq = 0;
        if (sctrl->scs & 1) {
            sctrl->scs = 0;
            if (sn) {
                nvme_reset_controller(sn, NvmeResetType::Function);
            }
        }
    }
    return NVME_SUCCESS;
}

}  // namespace zova
