// Zoned namespaces: the zone state machine with its open and active resources, implicit opening by writes, the
// zone random write area, the checks of reads and writes against zones, and Zone Management Send and Receive.

#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/async/aiocb.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "hw/nvme/ctrl_internal.h"

namespace zova {
namespace {

// Drives zones through their states and keeps the counters and lists that follow from them. The
// state in a zone's descriptor decides which list holds it, while nr_open_zones, nr_active_zones
// and numzrwa track the limited resources. Writes are checked against w_ptr before they run and
// move d.wp on completion, which finishes a zone once its capacity is reached. Management Send
// changes zones one at a time or by walking the lists, with reset running asynchronously because
// it zeroes the data first; Management Receive reports them.
ZOVA_TRACE_EVENT(pci_nvme_err_insuff_active_res, "max_active=%u zone resources");
ZOVA_TRACE_EVENT(pci_nvme_err_insuff_open_res, "max_open=%u zone resources");
ZOVA_TRACE_EVENT(pci_nvme_err_zone_invalid_write, "slba 0x%lx wp 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_write_not_at_wp, "slba 0x%lx zone 0x%lx wp 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_zone_boundary, "lba 0x%lx nlb %u zone boundary 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_zone_is_read_only, "zslba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_zone_is_full, "zslba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_zone_is_offline, "zslba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_zoned_zrwa_implicit_flush, "zslba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_clear_ns_reset, "state 0x%x zslba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_clear_ns_close, "state 0x%x zslba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_unaligned_zone_cmd, "action 0x%x slba 0x%lx zslba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_close_zone, "slba 0x%lx idx %u all %d");
ZOVA_TRACE_EVENT(pci_nvme_finish_zone, "slba 0x%lx idx %u all %d");
ZOVA_TRACE_EVENT(pci_nvme_open_zone, "slba 0x%lx idx %u all %d");
ZOVA_TRACE_EVENT(pci_nvme_reset_zone, "slba 0x%lx idx %u all %d");
ZOVA_TRACE_EVENT(pci_nvme_offline_zone, "slba 0x%lx idx %u all %d");
ZOVA_TRACE_EVENT(pci_nvme_set_descriptor_extension, "slba 0x%lx idx %u");
ZOVA_TRACE_EVENT(pci_nvme_zd_extension_set, "zone_idx %u");
ZOVA_TRACE_EVENT(pci_nvme_err_zd_extension_map_error, "zone_idx %u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_mgmt_action, "action 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_zone_state_transition, "action 0x%x slba 0x%lx attrs 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_zns_zone_reset, "zslba 0x%lx");

// Masks that select zones by state when a command applies to all of them; a mask of 0 stands for
// the single zone addressed.
constexpr int NVME_PROC_OPENED_ZONES = 1 << 0;
constexpr int NVME_PROC_CLOSED_ZONES = 1 << 1;
constexpr int NVME_PROC_READ_ONLY_ZONES = 1 << 2;

enum NvmeZoneSendAction : uint8_t {
    NVME_ZONE_ACTION_CLOSE = 0x01,
    NVME_ZONE_ACTION_FINISH = 0x02,
    NVME_ZONE_ACTION_OPEN = 0x03,
    NVME_ZONE_ACTION_RESET = 0x04,
    NVME_ZONE_ACTION_OFFLINE = 0x05,
    NVME_ZONE_ACTION_SET_ZD_EXT = 0x10,
    NVME_ZONE_ACTION_ZRWA_FLUSH = 0x11,
};

// Writes the state alone, in the upper four bits of the byte. Lists and counters are left as they
// are, so use nvme_assign_zone_state unless the caller unlinks the zone itself, as
// nvme_zoned_ns_shutdown does.
void nvme_set_zone_state(NvmeZone* zone, NvmeZoneState state) { zone->d.zs = uint8_t(state << 4); }

// Null for empty, read-only and offline zones, which are kept in no list and can be found only by
// scanning zone_array.
NvmeZoneList* nvme_zone_list(NvmeNamespace* ns, NvmeZoneState state) {
    switch (state) {
    case NVME_ZONE_STATE_EXPLICITLY_OPEN: return &ns->exp_open_zones;
    case NVME_ZONE_STATE_IMPLICITLY_OPEN: return &ns->imp_open_zones;
    case NVME_ZONE_STATE_CLOSED: return &ns->closed_zones;
    case NVME_ZONE_STATE_FULL: return &ns->full_zones;
    default: return nullptr;
    }
}

// Moves a zone between states and lists but not counters; callers adjust those themselves.
void nvme_assign_zone_state(NvmeNamespace* ns, NvmeZone* zone, NvmeZoneState state) {
    // The old state names the list to unlink from, so this must happen before the state is
    // overwritten.
    if (NvmeZoneList* list = nvme_zone_list(ns, nvme_get_zone_state(zone)); list && zone->entry.linked()) {
        list->remove(zone);
    }
    nvme_set_zone_state(zone, state);
    switch (state) {
    case NVME_ZONE_STATE_EXPLICITLY_OPEN:
    case NVME_ZONE_STATE_IMPLICITLY_OPEN:
    case NVME_ZONE_STATE_CLOSED:
    // Appending keeps the lists in order of arrival, which nvme_zrm_auto_transition_zone uses to
    // find the oldest implicitly opened zone.
    case NVME_ZONE_STATE_FULL: nvme_zone_list(ns, state)->push_back(zone); break;
    case NVME_ZONE_STATE_READ_ONLY: break;
    // Empty and offline zones lose their attributes, including the random write area flag. Whoever
    // holds such an area must release it first, or numzrwa would never get it back.
    default: zone->d.za = 0; break;
    }
}

// Resource counting: a counter runs only while its limit is set.
void nvme_aor_inc_open(NvmeNamespace* ns) {
    assert(ns->nr_open_zones >= 0);
    if (ns->params.max_open_zones) {
        ns->nr_open_zones++;
        assert(ns->nr_open_zones <= int32_t(ns->params.max_open_zones));
    }
}

void nvme_aor_dec_open(NvmeNamespace* ns) {
    if (ns->params.max_open_zones) {
        assert(ns->nr_open_zones > 0);
        ns->nr_open_zones--;
    }
    assert(ns->nr_open_zones >= 0);
}

void nvme_aor_inc_active(NvmeNamespace* ns) {
    assert(ns->nr_active_zones >= 0);
    if (ns->params.max_active_zones) {
        ns->nr_active_zones++;
        assert(ns->nr_active_zones <= int32_t(ns->params.max_active_zones));
    }
}

void nvme_aor_dec_active(NvmeNamespace* ns) {
    if (ns->params.max_active_zones) {
        assert(ns->nr_active_zones > 0);
        ns->nr_active_zones--;
        // Open zones are active too, so a zone leaving both counts must leave the open one first:
        // with both at 1, dropping the active count first would trip this assertion.
        assert(ns->nr_active_zones >= ns->nr_open_zones);
    }
    assert(ns->nr_active_zones >= 0);
}

// Asks whether act more active zones, opn more open zones and zrwa more random write areas would
// fit; it takes nothing itself. With max_open_zones 8 and 8 open, one more gives 9 and is refused.
// A limit of 0 means no limit for active and open zones.
uint16_t nvme_zns_check_resources(NvmeNamespace* ns, uint32_t act, uint32_t opn, uint32_t zrwa) {
    if (ns->params.max_active_zones && uint32_t(ns->nr_active_zones) + act > ns->params.max_active_zones) {
        trace_pci_nvme_err_insuff_active_res(ns->params.max_active_zones);
        return NVME_ZONE_TOO_MANY_ACTIVE | NVME_DNR;
    }
    if (ns->params.max_open_zones && uint32_t(ns->nr_open_zones) + opn > ns->params.max_open_zones) {
        trace_pci_nvme_err_insuff_open_res(ns->params.max_open_zones);
        return NVME_ZONE_TOO_MANY_OPEN | NVME_DNR;
    }
    if (int64_t(zrwa) > ns->numzrwa) {
        return NVME_ZONE_NO_ZRWA | NVME_DNR;
    }
    return NVME_SUCCESS;
}

uint16_t nvme_check_zone_state_for_read(NvmeZone* zone) {
    if (nvme_get_zone_state(zone) == NVME_ZONE_STATE_OFFLINE) {
        trace_pci_nvme_err_zone_is_offline(uint64_t(zone->d.zslba));
        return NVME_ZONE_OFFLINE;
    }
    return NVME_SUCCESS;
}

// Gives up the open resource only. A closed zone stays active and keeps its write pointer and any
// random write area.
uint16_t nvme_zrm_close(NvmeNamespace* ns, NvmeZone* zone) {
    switch (nvme_get_zone_state(zone)) {
    case NVME_ZONE_STATE_EXPLICITLY_OPEN:
    case NVME_ZONE_STATE_IMPLICITLY_OPEN:
        nvme_aor_dec_open(ns);
        nvme_assign_zone_state(ns, zone, NVME_ZONE_STATE_CLOSED);
        [[fallthrough]];
    case NVME_ZONE_STATE_CLOSED: return NVME_SUCCESS;
    default: return NVME_ZONE_INVAL_TRANSITION;
    }
}

void nvme_zrm_release_zrwa(NvmeNamespace* ns, NvmeZone* zone) {
    if (zone->d.za & NVME_ZA_ZRWA_VALID) {
        zone->d.za &= uint8_t(~NVME_ZA_ZRWA_VALID);
        // The flag is cleared in any case, but the pool is refilled only where numzrwa is
        // configured.
        if (ns->params.numzrwa) {
            ns->numzrwa++;
        }
    }
}

// The cases fall through from the state holding the most resources to the one holding none, so a
// zone gives back just what it has: an open one its open and active counts, a closed one only the
// active count, a full one neither.
uint16_t nvme_zrm_reset(NvmeNamespace* ns, NvmeZone* zone) {
    switch (nvme_get_zone_state(zone)) {
    case NVME_ZONE_STATE_EXPLICITLY_OPEN:
    case NVME_ZONE_STATE_IMPLICITLY_OPEN: nvme_aor_dec_open(ns); [[fallthrough]];
    case NVME_ZONE_STATE_CLOSED:
        nvme_aor_dec_active(ns);
        // Comes before the move to empty, which clears the attribute byte that records the area.
        nvme_zrm_release_zrwa(ns, zone);
        [[fallthrough]];
    case NVME_ZONE_STATE_FULL:
        zone->d.wp = uint64_t(zone->d.zslba);
        zone->w_ptr = uint64_t(zone->d.zslba);
        nvme_assign_zone_state(ns, zone, NVME_ZONE_STATE_EMPTY);
        [[fallthrough]];
    case NVME_ZONE_STATE_EMPTY: return NVME_SUCCESS;
    default: return NVME_ZONE_INVAL_TRANSITION;
    }
}

// Acts only when the open limit is reached. If only explicitly opened zones are open, nothing is
// closed, and the resource check that follows refuses the new one.
void nvme_zrm_auto_transition_zone(NvmeNamespace* ns) {
    if (ns->params.max_open_zones && ns->nr_open_zones == int32_t(ns->params.max_open_zones)) {
        if (NvmeZone* zone = ns->imp_open_zones.front()) {
            // Close the oldest implicitly opened zone to make room.
            nvme_zrm_close(ns, zone);
        }
    }
}

void nvme_zrm_take_zrwa(NvmeNamespace* ns, NvmeZone* zone) {
    ns->numzrwa--;
    zone->d.za |= NVME_ZA_ZRWA_VALID;
}

// Settles a zone that was open or closed at shutdown. The caller has already unlinked it and
// dropped its counts, so only the state is written here.
void nvme_clear_zone(NvmeNamespace* ns, NvmeZone* zone) {
    const NvmeZoneState state = nvme_get_zone_state(zone);
    // Falls back to the descriptor's write pointer, dropping any lead that w_ptr had gained over
    // it.
    zone->w_ptr = uint64_t(zone->d.wp);
    // Nothing written and no descriptor extension means there is nothing to keep, so the zone
    // becomes empty; otherwise it ends up closed. A zone starting at 0x1000 with wp 0x1000 is
    // emptied, one with wp 0x1008 is closed.
    if (uint64_t(zone->d.wp) == uint64_t(zone->d.zslba) && !(zone->d.za & NVME_ZA_ZD_EXT_VALID)) {
        trace_pci_nvme_clear_ns_reset(state, uint64_t(zone->d.zslba));
        // The area goes back to the pool before the attributes are zeroed below.
        if (zone->d.za & NVME_ZA_ZRWA_VALID) {
            zone->d.za &= uint8_t(~NVME_ZA_ZRWA_VALID);
            ns->numzrwa++;
        }
        nvme_set_zone_state(zone, NVME_ZONE_STATE_EMPTY);
        zone->d.za = 0;
    } else if (state != NVME_ZONE_STATE_CLOSED) {
        trace_pci_nvme_clear_ns_close(state, uint64_t(zone->d.zslba));
        nvme_set_zone_state(zone, NVME_ZONE_STATE_CLOSED);
    }
}

// ---- Zone Management Send ----

uint16_t nvme_get_mgmt_zone_slba_idx(NvmeNamespace* ns, const NvmeSqe* cmd, uint64_t* slba, uint32_t* zone_idx) {
    // Commands that address a single zone rely on this test to refuse namespaces without zones;
    // nvme_zone_mgmt_send repeats it for the form that covers all zones.
    if (!ns->params.zoned) {
        trace_pci_nvme_err_invalid_opc(cmd->opcode);
        return NVME_INVALID_OPCODE | NVME_DNR;
    }
    *slba = uint64_t(uint32_t(cmd->cdw10)) | uint64_t(uint32_t(cmd->cdw11)) << 32;
    const uint64_t nsze = load_le<uint64_t>(&ns->id_ns[0]);
    if (*slba >= nsze) {
        trace_pci_nvme_err_invalid_lba_range(*slba, uint64_t(0), nsze);
        return NVME_LBA_RANGE | NVME_DNR;
    }
    *zone_idx = nvme_zone_idx(ns, *slba);
    assert(*zone_idx < ns->num_zones);
    return NVME_SUCCESS;
}

using OpHandler = uint16_t (*)(NvmeCtrl* n, NvmeNamespace* ns, NvmeZone* zone, NvmeZoneState state, NvmeRequest* req);

uint16_t nvme_open_zone(NvmeCtrl* n, NvmeNamespace* ns, NvmeZone* zone, NvmeZoneState, NvmeRequest* req) {
    const bool zrwaa = (uint32_t(req->cmd.cdw13) >> 9) & 1;
    if (zrwaa) {
        if (!(ns->id_ns_zoned->ozcs & NVME_ID_NS_ZONED_OZCS_ZRWASUP)) {
            return NVME_ZONE_INVALID_OP | NVME_DNR;
        }
        // Commits move w_ptr in multiples of zrwafg, so an area may start only on such a multiple:
        // with zrwafg 16, a w_ptr of 40 is refused and 48 accepted.
        if (zone->w_ptr % ns->zrwafg) {
            return NVME_ZONE_NO_ZRWA | NVME_DNR;
        }
        return nvme_zrm_open_flags(n, ns, zone, NVME_ZRM_ZRWA);
    }
    return nvme_zrm_open_flags(n, ns, zone, 0);
}

uint16_t nvme_close_zone(NvmeCtrl*, NvmeNamespace* ns, NvmeZone* zone, NvmeZoneState, NvmeRequest*) {
    return nvme_zrm_close(ns, zone);
}

uint16_t nvme_finish_zone(NvmeCtrl*, NvmeNamespace* ns, NvmeZone* zone, NvmeZoneState, NvmeRequest*) {
    return nvme_zrm_finish(ns, zone);
}

// Only a read-only zone can be taken offline, and repeating the action on an offline zone
// succeeds.
uint16_t nvme_offline_zone(NvmeCtrl*, NvmeNamespace* ns, NvmeZone* zone, NvmeZoneState state, NvmeRequest*) {
    switch (state) {
    case NVME_ZONE_STATE_READ_ONLY: nvme_assign_zone_state(ns, zone, NVME_ZONE_STATE_OFFLINE); [[fallthrough]];
    case NVME_ZONE_STATE_OFFLINE: return NVME_SUCCESS;
    default: return NVME_ZONE_INVAL_TRANSITION;
    }
}

// Attaching an extension makes an empty zone active but not open, so it takes one active resource
// and moves to closed. Any other state is an invalid transition.
uint16_t nvme_set_zd_ext(NvmeNamespace* ns, NvmeZone* zone) {
    if (nvme_get_zone_state(zone) == NVME_ZONE_STATE_EMPTY) {
        if (uint16_t status = nvme_zns_check_resources(ns, 1, 0, 0)) {
            return status;
        }
        nvme_aor_inc_active(ns);
        zone->d.za |= NVME_ZA_ZD_EXT_VALID;
        nvme_assign_zone_state(ns, zone, NVME_ZONE_STATE_CLOSED);
        return NVME_SUCCESS;
    }
    return NVME_ZONE_INVAL_TRANSITION;
}

// Applies the handler only if the zone's current state is in the mask; zones in other states are
// skipped with success.
uint16_t nvme_bulk_proc_zone(NvmeCtrl* n, NvmeNamespace* ns, NvmeZone* zone, int proc_mask, OpHandler op_hndlr,
                             NvmeRequest* req) {
    const NvmeZoneState zs = nvme_get_zone_state(zone);
    bool proc_zone;
    switch (zs) {
    case NVME_ZONE_STATE_IMPLICITLY_OPEN:
    case NVME_ZONE_STATE_EXPLICITLY_OPEN: proc_zone = proc_mask & NVME_PROC_OPENED_ZONES; break;
    case NVME_ZONE_STATE_CLOSED: proc_zone = proc_mask & NVME_PROC_CLOSED_ZONES; break;
    case NVME_ZONE_STATE_READ_ONLY: proc_zone = proc_mask & NVME_PROC_READ_ONLY_ZONES; break;
    default: proc_zone = false; break;
    }
    return proc_zone ? op_hndlr(n, ns, zone, zs, req) : uint16_t(NVME_SUCCESS);
}

uint16_t nvme_walk_list(NvmeCtrl* n, NvmeNamespace* ns, NvmeZoneList* list, int proc_mask, OpHandler op_hndlr,
                        NvmeRequest* req, uint16_t* status) {
    // The handler may move the zone to another list: take the next one first.
    for (NvmeZone* zone = list->front(); zone;) {
        NvmeZone* next = NvmeZoneList::next(zone);
        *status = nvme_bulk_proc_zone(n, ns, zone, proc_mask, op_hndlr, req);
        // The walk stops at the first failure, and zones handled before it keep their new state.
        if (*status && *status != NVME_NO_COMPLETE) {
            return *status;
        }
        zone = next;
    }
    return NVME_SUCCESS;
}

// Runs the handler on the one zone given, or on those the mask selects. The callers' handlers
// either leave the selected lists or target states outside the mask, as when finishing moves zones
// to the full list.
uint16_t nvme_do_zone_op(NvmeCtrl* n, NvmeNamespace* ns, NvmeZone* zone, int proc_mask, OpHandler op_hndlr,
                         NvmeRequest* req) {
    uint16_t status = NVME_SUCCESS;
    if (!proc_mask) {
        return op_hndlr(n, ns, zone, nvme_get_zone_state(zone), req);
    }
    // Closed zones are walked before open ones, so a command that covers both visits the two
    // groups in this order.
    if (proc_mask & NVME_PROC_CLOSED_ZONES) {
        if (nvme_walk_list(n, ns, &ns->closed_zones, proc_mask, op_hndlr, req, &status)) {
            return status;
        }
    }
    if (proc_mask & NVME_PROC_OPENED_ZONES) {
        if (nvme_walk_list(n, ns, &ns->imp_open_zones, proc_mask, op_hndlr, req, &status) ||
            nvme_walk_list(n, ns, &ns->exp_open_zones, proc_mask, op_hndlr, req, &status)) {
            return status;
        }
    }
    if (proc_mask & NVME_PROC_READ_ONLY_ZONES) {
        // Read-only zones are in no list, so the whole array is scanned for them.
        for (uint32_t i = 0; i < ns->num_zones; i++) {
            status = nvme_bulk_proc_zone(n, ns, &ns->zone_array[i], proc_mask, op_hndlr, req);
            if (status && status != NVME_NO_COMPLETE) {
                return status;
            }
        }
    }
    return status;
}

/// The zones of a reset, one after the other.
struct NvmeZoneResetAIOCB : Aiocb {
    NvmeRequest* req = nullptr;
    Aiocb* aiocb = nullptr;
    int ret = 0;
    bool all = false;
    uint32_t idx = 0;
    NvmeZone* zone = nullptr;
};

// Recording the error and moving idx past the last zone both keep the chain from starting another
// zone. A zeroing in flight is cancelled as well, and its callback then completes the request.
void nvme_zone_reset_cancel(Aiocb* aiocb) {
    auto* iocb = static_cast<NvmeZoneResetAIOCB*>(aiocb);
    iocb->ret = -ECANCELED;
    iocb->idx = iocb->req->ns->num_zones;
    if (iocb->aiocb) {
        blk_aio_cancel_async(iocb->aiocb);
    }
}

constexpr AiocbInfo nvme_zone_reset_aiocb_info{.cancel_async = nvme_zone_reset_cancel, .get_aio_context = nullptr};

void nvme_zone_reset_cb(NvmeZoneResetAIOCB* iocb, int ret);

void nvme_zone_reset_epilogue_cb(NvmeZoneResetAIOCB* iocb, int ret) {
    // Without metadata there is nothing more to zero for the zone.
    nvme_zone_reset_cb(iocb, ret);
}

/// Starts zeroing the next zone to reset, after resetting the one just zeroed; false when none is left.
bool nvme_zone_reset_start_next(NvmeZoneResetAIOCB* iocb) {
    NvmeNamespace* ns = iocb->req->ns;
    // The state changes only once the zeroing has succeeded, so a zone whose zeroing fails keeps
    // its write pointer and its resources.
    if (iocb->zone) {
        nvme_zrm_reset(ns, iocb->zone);
        iocb->zone = nullptr;
        // A reset of a single zone ends here; otherwise idx already points past the finished zone
        // and the scan goes on.
        if (!iocb->all) {
            return false;
        }
    }
    while (iocb->idx < ns->num_zones) {
        NvmeZone* zone = &ns->zone_array[iocb->idx++];
        switch (nvme_get_zone_state(zone)) {
        case NVME_ZONE_STATE_EMPTY:
            // An empty zone needs no zeroing, so a single reset completes at once and a reset of
            // all zones moves on.
            if (!iocb->all) {
                return false;
            }
            continue;
        case NVME_ZONE_STATE_EXPLICITLY_OPEN:
        case NVME_ZONE_STATE_IMPLICITLY_OPEN:
        case NVME_ZONE_STATE_CLOSED:
        case NVME_ZONE_STATE_FULL: iocb->zone = zone; break;
        default:
            if (!iocb->all) {
                return false;
            }
            continue;
        }
        trace_pci_nvme_zns_zone_reset(uint64_t(zone->d.zslba));
        // Blocks become bytes by shifting: with lbaf_ds 12, a zone at block 0x1000 starts at byte
        // 0x1000000. The whole zone_size is zeroed, not just the writable capacity.
        iocb->aiocb = blk_aio_pwrite_zeroes(ns->blkconf.blk, int64_t(uint64_t(zone->d.zslba) << ns->lbaf_ds),
                                            int64_t(ns->zone_size << ns->lbaf_ds), BDRV_REQ_UNMAP_OK,
                                            {nvme_zone_reset_epilogue_cb, iocb});
        return true;
    }
    return false;
}

// Both the entry point, called with 0 to start the chain, and the step after each zeroing. It
// returns while another zeroing is under way, and otherwise delivers the result.
void nvme_zone_reset_cb(NvmeZoneResetAIOCB* iocb, int ret) {
    iocb->aiocb = nullptr;
    if (ret < 0) {
        iocb->ret = ret;
    }
    // After an error nothing more is started, so zones already reset stay reset and the failed one
    // is left as it was.
    if (iocb->ret >= 0 && nvme_zone_reset_start_next(iocb)) {
        return;
    }
    const int result = iocb->ret;
    // Copied out first, because the reference dropped on the next line may free iocb.
    AioCompletion cb = iocb->cb;
    zova_aio_unref(iocb);
    cb(result);
}

void nvme_zone_reset_done(NvmeRequest* req, int ret) {
    if (ret < 0) {
        nvme_aio_err(req, ret);
    }
    nvme_req_complete(req);
}

// Commits the random write area up to and including elba by moving the write pointer past it.
uint16_t nvme_zone_mgmt_send_zrwa_flush(NvmeCtrl* n, NvmeZone* zone, uint64_t elba, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    if (!(ns->id_ns_zoned->ozcs & NVME_ID_NS_ZONED_OZCS_ZRWASUP)) {
        return NVME_ZONE_INVALID_OP | NVME_DNR;
    }
    if (!(zone->d.za & NVME_ZA_ZRWA_VALID)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    const uint64_t wp = uint64_t(zone->d.wp);
    if (elba < wp || elba > wp + ns->zrwas) {
        return NVME_ZONE_BOUNDARY_ERROR | NVME_DNR;
    }
    // Both ends count: with wp 0x100 and elba 0x10f, 16 blocks are committed, which a zrwafg of 16
    // accepts.
    const uint64_t nlbc = elba + 1 - wp;
    if (nlbc % ns->zrwafg) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // Done before the pointers move, so a refusal leaves them untouched.
    if (uint16_t status = nvme_zrm_auto(n, ns, zone)) {
        return status;
    }
    // Both pointers move by the same amount, since w_ptr marks where the area starts and later
    // writes are checked against it.
    zone->w_ptr += nlbc;
    zone->d.wp = wp + nlbc;
    // wp has reached the end of the writable capacity, so nothing can be written any more and the
    // zone becomes full.
    if (uint64_t(zone->d.wp) == uint64_t(zone->d.zslba) + uint64_t(zone->d.zcap)) {
        nvme_zrm_finish(ns, zone);
    }
    return NVME_SUCCESS;
}

// Filter 0 accepts any zone and an unknown value none; nvme_zone_mgmt_recv refuses values above 7
// beforehand.
bool nvme_zone_matches_filter(uint32_t zafs, NvmeZone* zl) {
    const NvmeZoneState zs = nvme_get_zone_state(zl);
    switch (zafs) {
    case 0: return true;
    case 1: return zs == NVME_ZONE_STATE_EMPTY;
    case 2: return zs == NVME_ZONE_STATE_IMPLICITLY_OPEN;
    case 3: return zs == NVME_ZONE_STATE_EXPLICITLY_OPEN;
    case 4: return zs == NVME_ZONE_STATE_CLOSED;
    case 5: return zs == NVME_ZONE_STATE_FULL;
    case 6: return zs == NVME_ZONE_STATE_READ_ONLY;
    case 7: return zs == NVME_ZONE_STATE_OFFLINE;
    default: return false;
    }
}

}  // namespace

// Shifts when a log2 is set and divides otherwise. With a zone size of 0x80000 and log2 19, block
// 0x100010 lies in zone 2.
uint32_t nvme_zone_idx(NvmeNamespace* ns, uint64_t slba) {
    return uint32_t(ns->zone_size_log2 > 0 ? slba >> ns->zone_size_log2 : slba / ns->zone_size);
}

NvmeZone* nvme_get_zone_by_slba(NvmeNamespace* ns, uint64_t slba) {
    const uint32_t zone_idx = nvme_zone_idx(ns, slba);
    assert(zone_idx < ns->num_zones);
    return &ns->zone_array[zone_idx];
}

// Makes a zone full from any writable state, giving back what it holds on the way. An empty zone
// holds no counted resource, so it joins at the last step; a full one is left alone.
uint16_t nvme_zrm_finish(NvmeNamespace* ns, NvmeZone* zone) {
    switch (nvme_get_zone_state(zone)) {
    case NVME_ZONE_STATE_EXPLICITLY_OPEN:
    case NVME_ZONE_STATE_IMPLICITLY_OPEN: nvme_aor_dec_open(ns); [[fallthrough]];
    case NVME_ZONE_STATE_CLOSED: nvme_aor_dec_active(ns); [[fallthrough]];
    case NVME_ZONE_STATE_EMPTY:
        nvme_zrm_release_zrwa(ns, zone);
        nvme_assign_zone_state(ns, zone, NVME_ZONE_STATE_FULL);
        return NVME_SUCCESS;
    case NVME_ZONE_STATE_FULL: return NVME_SUCCESS;
    default: return NVME_ZONE_INVAL_TRANSITION;
    }
}

// Checks state, position and capacity without changing the zone. The codes returned lack the
// do-not-retry bit.
uint16_t nvme_check_zone_state_for_write(NvmeNamespace* ns, NvmeZone* zone, uint64_t slba, uint32_t nlb) {
    const uint64_t zcap = uint64_t(zone->d.zslba) + uint64_t(zone->d.zcap);
    switch (nvme_get_zone_state(zone)) {
    case NVME_ZONE_STATE_EMPTY:
    case NVME_ZONE_STATE_IMPLICITLY_OPEN:
    case NVME_ZONE_STATE_EXPLICITLY_OPEN:
    case NVME_ZONE_STATE_CLOSED:
        if (zone->d.za & NVME_ZA_ZRWA_VALID) {
            // Writes may land in the area or in the equally long stretch after it, which commits
            // its start on completion. With w_ptr 100 and zrwas 32, blocks 100 to 163 are
            // accepted.
            const uint64_t ezrwa = zone->w_ptr + 2 * uint64_t(ns->zrwas);
            if (slba < zone->w_ptr || slba + nlb > ezrwa) {
                trace_pci_nvme_err_zone_invalid_write(slba, zone->w_ptr);
                return NVME_ZONE_INVALID_WRITE;
            }
        } else if (slba != zone->w_ptr) {
            // Without a random write area, a write must start exactly at w_ptr.
            trace_pci_nvme_err_write_not_at_wp(slba, uint64_t(zone->d.zslba), zone->w_ptr);
            return NVME_ZONE_INVALID_WRITE;
        }
        // The limit is the writable capacity, which can be smaller than the zone size.
        if (slba + nlb > zcap) {
            trace_pci_nvme_err_zone_boundary(slba, nlb, zcap);
            return NVME_ZONE_BOUNDARY_ERROR;
        }
        return NVME_SUCCESS;
    case NVME_ZONE_STATE_FULL: trace_pci_nvme_err_zone_is_full(uint64_t(zone->d.zslba)); return NVME_ZONE_FULL;
    case NVME_ZONE_STATE_OFFLINE: trace_pci_nvme_err_zone_is_offline(uint64_t(zone->d.zslba)); return NVME_ZONE_OFFLINE;
    case NVME_ZONE_STATE_READ_ONLY:
        trace_pci_nvme_err_zone_is_read_only(uint64_t(zone->d.zslba));
        return NVME_ZONE_READ_ONLY;
    default: assert(false && "unknown zone state"); return NVME_INTERNAL_DEV_ERROR;
    }
}

// Reading needs only that the zones touched are not offline; the write pointer plays no part. The
// range must already lie within the namespace, as the loop steps through the zones without a bound
// of its own.
uint16_t nvme_check_zone_read(NvmeNamespace* ns, uint64_t slba, uint32_t nlb) {
    NvmeZone* zone = nvme_get_zone_by_slba(ns, slba);
    const uint64_t end = slba + nlb;
    uint64_t bndry = uint64_t(zone->d.zslba) + ns->zone_size;
    uint16_t status = nvme_check_zone_state_for_read(zone);
    if (status) {
        return status;
    }
    // With zones of 0x1000 blocks, reading 0x20 from 0xff0 ends at 0x1010, so zone 1 is checked
    // too; that end is below 0x2000 and the loop stops there.
    if (end > bndry) {
        if (!ns->params.cross_zone_read) {
            return NVME_ZONE_BOUNDARY_ERROR;
        }
        // Every zone that the read touches must be readable.
        do {
            zone++;
            status = nvme_check_zone_state_for_read(zone);
            if (status) {
                break;
            }
        } while (end > uint64_t(zone->d.zslba) + ns->zone_size);
    }
    return status;
}

// Opens a zone implicitly with NVME_ZRM_AUTO, as writes do, or explicitly without it. The cases
// fall through, so an empty or closed zone takes its resources first and is then treated like one
// already open.
uint16_t nvme_zrm_open_flags(NvmeCtrl* n, NvmeNamespace* ns, NvmeZone* zone, int flags) {
    const NvmeZoneState state = nvme_get_zone_state(zone);
    switch (state) {
    case NVME_ZONE_STATE_EMPTY:
    case NVME_ZONE_STATE_CLOSED: {
        // A closed zone already counts as active, so only an empty one needs a new active
        // resource.
        const uint32_t act = state == NVME_ZONE_STATE_EMPTY ? 1 : 0;
        // Room is made before the check, which would otherwise refuse the zone at the open limit.
        if (n->params.auto_transition_zones) {
            nvme_zrm_auto_transition_zone(ns);
        }
        if (uint16_t status = nvme_zns_check_resources(ns, act, 1, (flags & NVME_ZRM_ZRWA) ? 1 : 0)) {
            return status;
        }
        if (act) {
            nvme_aor_inc_active(ns);
        }
        nvme_aor_inc_open(ns);
        if (flags & NVME_ZRM_AUTO) {
            nvme_assign_zone_state(ns, zone, NVME_ZONE_STATE_IMPLICITLY_OPEN);
            return NVME_SUCCESS;
        }
        [[fallthrough]];
    }
    case NVME_ZONE_STATE_IMPLICITLY_OPEN:
        // An implicit open leaves a zone that is already open as it is, so a write never turns an
        // explicit open into an implicit one.
        if (flags & NVME_ZRM_AUTO) {
            return NVME_SUCCESS;
        }
        nvme_assign_zone_state(ns, zone, NVME_ZONE_STATE_EXPLICITLY_OPEN);
        [[fallthrough]];
    case NVME_ZONE_STATE_EXPLICITLY_OPEN:
        if (flags & NVME_ZRM_ZRWA) {
            nvme_zrm_take_zrwa(ns, zone);
        }
        return NVME_SUCCESS;
    default: return NVME_ZONE_INVAL_TRANSITION;
    }
}

// Moves the write pointer after a write, taking the range from the command itself; the block count
// there is zero-based, hence the + 1.
void nvme_finalize_zoned_write(NvmeNamespace* ns, NvmeRequest* req) {
    const uint64_t slba = uint64_t(uint32_t(req->cmd.cdw10)) | uint64_t(uint32_t(req->cmd.cdw11)) << 32;
    const uint32_t nlb = (uint32_t(req->cmd.cdw12) & 0xffff) + 1;
    NvmeZone* zone = nvme_get_zone_by_slba(ns, slba);
    if (zone->d.za & NVME_ZA_ZRWA_VALID) {
        const uint64_t ezrwa = zone->w_ptr + ns->zrwas - 1;
        const uint64_t elba = slba + nlb - 1;
        // With w_ptr 0, zrwas 32 and zrwafg 8, a write of blocks 30 to 35 ends 4 past the area;
        // that is rounded up to 8, so the area then covers 8 to 39. A write that stays inside the
        // area commits nothing.
        if (elba > ezrwa) {
            // Writes beyond the random write area commit its start.
            const uint64_t nlbc = (elba - ezrwa + ns->zrwafg - 1) / ns->zrwafg * ns->zrwafg;
            trace_pci_nvme_zoned_zrwa_implicit_flush(uint64_t(zone->d.zslba), uint32_t(nlbc));
            zone->w_ptr += nlbc;
            zone->d.wp = uint64_t(zone->d.wp) + nlbc;
        }
    } else {
        // Only the descriptor's pointer moves here. New writes are checked against w_ptr, which
        // this branch leaves alone.
        zone->d.wp = uint64_t(zone->d.wp) + nlb;
    }
    if (uint64_t(zone->d.wp) >= uint64_t(zone->d.zslba) + uint64_t(zone->d.zcap)) {
        nvme_zrm_finish(ns, zone);
    }
}

// Brings the zones to a state that can be kept: those open or closed end up empty or closed, and
// the open count must reach zero.
void nvme_zoned_ns_shutdown(NvmeNamespace* ns) {
    for (NvmeZone* zone = ns->closed_zones.front(); zone;) {
        // Taken before the zone is unlinked, since removal ends its place in the list.
        NvmeZone* next = NvmeZoneList::next(zone);
        ns->closed_zones.remove(zone);
        nvme_aor_dec_active(ns);
        nvme_clear_zone(ns, zone);
        zone = next;
    }
    for (NvmeZoneList* list : {&ns->imp_open_zones, &ns->exp_open_zones}) {
        for (NvmeZone* zone = list->front(); zone;) {
            NvmeZone* next = NvmeZoneList::next(zone);
            list->remove(zone);
            // The open count drops first, because nvme_aor_dec_active asserts that it never
            // exceeds the active count.
            nvme_aor_dec_open(ns);
            nvme_aor_dec_active(ns);
            nvme_clear_zone(ns, zone);
            zone = next;
        }
    }
    // The zones that stayed closed are active again, at the head of their list.
    for (uint32_t i = 0; i < ns->num_zones; i++) {
        NvmeZone* zone = &ns->zone_array[i];
        if (nvme_get_zone_state(zone) == NVME_ZONE_STATE_CLOSED && !zone->entry.linked()) {
            nvme_aor_inc_active(ns);
            ns->closed_zones.push_front(zone);
        }
    }
    assert(ns->nr_open_zones == 0);
}

// Decodes the action and runs it on one zone or, with bit 8 of dword 13, on all zones that
// qualify. Reset completes later and returns NVME_NO_COMPLETE; the other actions return their
// status directly.
uint16_t nvme_zone_mgmt_send(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint32_t dw13 = req->cmd.cdw13;
    const uint8_t action = uint8_t(dw13);
    const bool all = (dw13 >> 8) & 1;
    uint64_t slba = 0;
    uint32_t zone_idx = 0;
    uint16_t status;
    req->status = NVME_SUCCESS;
    if (!all) {
        status = nvme_get_mgmt_zone_slba_idx(ns, &req->cmd, &slba, &zone_idx);
        if (status) {
            return status;
        }
    } else if (!ns->params.zoned) {
        trace_pci_nvme_err_invalid_opc(req->cmd.opcode);
        return NVME_INVALID_OPCODE | NVME_DNR;
    }
    // For a command on all zones, index and address both stay 0, so zone 0 stands in and passes
    // the alignment check below.
    NvmeZone* zone = &ns->zone_array[zone_idx];
    // Actions must name the first block of a zone. The flush is exempt because its address is the
    // last block to commit.
    if (slba != uint64_t(zone->d.zslba) && action != NVME_ZONE_ACTION_ZRWA_FLUSH) {
        trace_pci_nvme_err_unaligned_zone_cmd(action, slba, uint64_t(zone->d.zslba));
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    switch (action) {
    case NVME_ZONE_ACTION_OPEN:
        trace_pci_nvme_open_zone(slba, zone_idx, all);
        status = nvme_do_zone_op(n, ns, zone, all ? NVME_PROC_CLOSED_ZONES : 0, nvme_open_zone, req);
        break;
    case NVME_ZONE_ACTION_CLOSE:
        trace_pci_nvme_close_zone(slba, zone_idx, all);
        status = nvme_do_zone_op(n, ns, zone, all ? NVME_PROC_OPENED_ZONES : 0, nvme_close_zone, req);
        break;
    case NVME_ZONE_ACTION_FINISH:
        trace_pci_nvme_finish_zone(slba, zone_idx, all);
        status = nvme_do_zone_op(n, ns, zone, all ? NVME_PROC_OPENED_ZONES | NVME_PROC_CLOSED_ZONES : 0,
                                 nvme_finish_zone, req);
        break;
    case NVME_ZONE_ACTION_RESET: {
        trace_pci_nvme_reset_zone(slba, zone_idx, all);
        auto* iocb = blk_aio_get<NvmeZoneResetAIOCB>(&nvme_zone_reset_aiocb_info, ns->blkconf.blk,
                                                     AioCompletion({nvme_zone_reset_done, req}));
        iocb->req = req;
        iocb->ret = 0;
        iocb->all = all;
        iocb->idx = zone_idx;
        iocb->zone = nullptr;
        // Starts the chain, which may finish within this call if there is nothing to zero. The
        // request may then be complete and iocb released, so neither is touched afterwards.
        nvme_zone_reset_cb(iocb, 0);
        return NVME_NO_COMPLETE;
    }
    case NVME_ZONE_ACTION_OFFLINE:
        trace_pci_nvme_offline_zone(slba, zone_idx, all);
        status = nvme_do_zone_op(n, ns, zone, all ? NVME_PROC_READ_ONLY_ZONES : 0, nvme_offline_zone, req);
        break;
    case NVME_ZONE_ACTION_SET_ZD_EXT: {
        trace_pci_nvme_set_descriptor_extension(slba, zone_idx);
        if (all || !ns->params.zd_extension_size) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        // The extensions lie in one buffer, a fixed-size piece for each zone in index order.
        std::span<uint8_t> ext(ns->zd_extensions.data() + size_t(zone_idx) * ns->params.zd_extension_size,
                               ns->params.zd_extension_size);
        status = nvme_tx_from_host(n, ext, req);
        if (status) {
            trace_pci_nvme_err_zd_extension_map_error(zone_idx);
            return status;
        }
        status = nvme_set_zd_ext(ns, zone);
        if (status == NVME_SUCCESS) {
            trace_pci_nvme_zd_extension_set(zone_idx);
            return status;
        }
        break;
    }
    case NVME_ZONE_ACTION_ZRWA_FLUSH:
        if (all) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        return nvme_zone_mgmt_send_zrwa_flush(n, zone, slba, req);
    default:
        trace_pci_nvme_err_invalid_mgmt_action(action);
        status = NVME_INVALID_FIELD;
        break;
    }
    if (status == NVME_ZONE_INVAL_TRANSITION) {
        trace_pci_nvme_err_invalid_zone_state_transition(action, slba, zone->d.za);
    }
    // Adds the do-not-retry bit for statuses that came back without it, such as a plain invalid
    // transition.
    if (status && status != NVME_NO_COMPLETE) {
        status |= NVME_DNR;
    }
    return status;
}

// Builds a header with the zone count followed by entries, starting at the zone that contains the
// given address.
uint16_t nvme_zone_mgmt_recv(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint32_t dw13 = req->cmd.cdw13;
    const uint32_t zra = dw13 & 0xff;
    const uint32_t zrasf = (dw13 >> 8) & 0xff;
    const bool partial = (dw13 >> 16) & 1;
    uint64_t slba = 0;
    uint32_t zone_idx = 0;
    req->status = NVME_SUCCESS;
    if (uint16_t status = nvme_get_mgmt_zone_slba_idx(ns, &req->cmd, &slba, &zone_idx)) {
        return status;
    }
    // The length counts 4-byte words and is zero-based: 0x3ff means 4096 bytes.
    const uint64_t data_size = (uint64_t(uint32_t(req->cmd.cdw12)) + 1) << 2;
    if (zra != 0 && zra != 1) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (zra == 1 && !ns->params.zd_extension_size) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (zrasf > 7) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // At least the header must fit; this also keeps the subtraction for max_zones from wrapping.
    if (data_size < sizeof(NvmeZoneDescr)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (nvme_check_transfer_limit(n, data_size)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    const size_t zone_entry_sz = sizeof(NvmeZoneDescr) + (zra == 1 ? ns->params.zd_extension_size : 0);
    // The header takes the size of one descriptor: at 64 bytes each, a 4096-byte buffer without
    // extensions has room for 63 zones.
    const uint64_t max_zones = (data_size - sizeof(NvmeZoneDescr)) / zone_entry_sz;
    uint64_t nr_zones = 0;
    for (uint32_t i = zone_idx; i < ns->num_zones; i++) {
        // A partial report counts only zones that fit the buffer, while a full one counts all
        // matches, telling the host how much room it would need.
        if (partial && nr_zones >= max_zones) {
            break;
        }
        if (nvme_zone_matches_filter(zrasf, &ns->zone_array[i])) {
            nr_zones++;
        }
    }
    // The report holds the header and the entries that fit; the rest of the host's buffer, which can be gigabytes
    // with no transfer limit, is zeroes and is not built here.
    std::vector<uint8_t> buf(sizeof(NvmeZoneDescr) + std::min(nr_zones, max_zones) * zone_entry_sz, 0);
    store_le<uint64_t>(buf.data(), nr_zones);
    uint8_t* out = buf.data() + sizeof(NvmeZoneDescr);
    uint64_t written = 0;
    for (uint32_t i = zone_idx; i < ns->num_zones && written < max_zones; i++) {
        NvmeZone* zone = &ns->zone_array[i];
        if (!nvme_zone_matches_filter(zrasf, zone)) {
            continue;
        }
        NvmeZoneDescr z = {};
        z.zt = zone->d.zt;
        z.zs = zone->d.zs;
        z.za = zone->d.za;
        z.zcap = uint64_t(zone->d.zcap);
        z.zslba = uint64_t(zone->d.zslba);
        switch (nvme_get_zone_state(zone)) {
        case NVME_ZONE_STATE_READ_ONLY:
        case NVME_ZONE_STATE_FULL:
        // These zones have no meaningful write pointer, so all ones is reported instead.
        case NVME_ZONE_STATE_OFFLINE: z.wp = UINT64_MAX; break;
        default: z.wp = uint64_t(zone->d.wp); break;
        }
        std::memcpy(out, &z, sizeof(z));
        out += sizeof(z);
        if (zra == 1) {
            if (zone->d.za & NVME_ZA_ZD_EXT_VALID) {
                std::memcpy(out, ns->zd_extensions.data() + size_t(i) * ns->params.zd_extension_size,
                            ns->params.zd_extension_size);
            }
            // Advances even without a valid extension, leaving zeroes there, so that entries keep
            // a fixed size.
            out += ns->params.zd_extension_size;
        }
        written++;
    }
    return nvme_tx_to_host_zero_filled(n, buf, data_size, req);
}

}  // namespace zova
