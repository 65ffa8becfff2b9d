// "nvme": a PCI Express NVM Express controller. The guest enables it through the register file of BAR 0,
// builds submission and completion queues in its memory and rings their doorbells; commands are fetched in a
// bottom half of each submission queue, run on the namespaces' block backends, and posted with their phase tag
// by a bottom half of each completion queue, which then raises the queue's MSI-X vector or the pin. This file holds
// its access to guest memory, its state, the register file and the device; queues.cpp holds the queues.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/async/clock.h"
#include "base/async/event_notifier.h"
#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/bytes.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/util/reentrancy_guard.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "hw/nvme/ctrl_internal.h"
#include "hw/nvme/nvme.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_sriov.h"
#include "machine/board/boot_order.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Turns guest accesses to BAR 0 into register changes and queue work, and builds and tears down
// the device around them. A write below the end of the register file goes to nvme_write_bar, where
// the enable bit of CC starts or resets the controller; a write above it is a doorbell, which
// records a new head or tail and schedules bottom halves instead of running commands in the
// access. The register bytes are the shared state: start, reset, the interrupt masks and the
// memory buffer code read their settings back from them. Start needs the admin queue slots to be
// empty, so a reset has to come between two enables. Realize fills the PCI configuration before
// the Identify data, which copies identifiers from it.
ZOVA_TRACE_EVENT(pci_nvme_pci_reset, "PCI Function Level Reset");
ZOVA_TRACE_EVENT(pci_nvme_mmio_read, "addr 0x%lx size %d");
ZOVA_TRACE_EVENT(pci_nvme_mmio_write, "addr 0x%lx data 0x%lx size %d");
ZOVA_TRACE_EVENT(pci_nvme_mmio_intm_set, "wrote MMIO, interrupt mask set, data=0x%lx, new_mask=0x%x");
ZOVA_TRACE_EVENT(pci_nvme_mmio_intm_clr, "wrote MMIO, interrupt mask clr, data=0x%lx, new_mask=0x%x");
ZOVA_TRACE_EVENT(pci_nvme_mmio_cfg, "wrote MMIO, config controller config=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_mmio_aqattr, "wrote MMIO, admin queue attributes=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_mmio_asqaddr, "wrote MMIO, admin submission queue address=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_mmio_acqaddr, "wrote MMIO, admin completion queue address=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_mmio_asqaddr_hi, "wrote MMIO, admin submission queue high half=0x%lx, new_address=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_mmio_acqaddr_hi, "wrote MMIO, admin completion queue high half=0x%lx, new_address=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_mmio_start_success, "setting controller enable bit succeeded");
ZOVA_TRACE_EVENT(pci_nvme_mmio_stopped, "cleared controller enable bit");
ZOVA_TRACE_EVENT(pci_nvme_mmio_shutdown_set, "shutdown bit set");
ZOVA_TRACE_EVENT(pci_nvme_mmio_shutdown_cleared, "shutdown bit cleared");
ZOVA_TRACE_EVENT(pci_nvme_mmio_doorbell_sq, "sqid %u new_tail %u");
ZOVA_TRACE_EVENT(pci_nvme_mmio_doorbell_cq, "cqid %u new_head %u");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail, "setting controller enable bit failed");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_cq, "nvme_start_ctrl failed because there are non-admin completion queues");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_sq, "nvme_start_ctrl failed because there are non-admin submission queues");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_asq_misaligned,
                 "nvme_start_ctrl failed because the admin submission queue address is misaligned: 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_acq_misaligned,
                 "nvme_start_ctrl failed because the admin completion queue address is misaligned: 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_css, "nvme_start_ctrl failed because invalid command set selected:%u");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_page_too_small,
                 "nvme_start_ctrl failed because the page size is too small: log2size=%u, min=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_page_too_large,
                 "nvme_start_ctrl failed because the page size is too large: log2size=%u, max=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_cqent_too_small,
                 "nvme_start_ctrl failed because the completion queue entry size is too small: log2size=%u, min=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_cqent_too_large,
                 "nvme_start_ctrl failed because the completion queue entry size is too large: log2size=%u, max=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_sqent_too_small,
                 "nvme_start_ctrl failed because the submission queue entry size is too small: log2size=%u, min=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_sqent_too_large,
                 "nvme_start_ctrl failed because the submission queue entry size is too large: log2size=%u, max=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_asqent_sz_zero,
                 "nvme_start_ctrl failed because the admin submission queue size is zero");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_acqent_sz_zero,
                 "nvme_start_ctrl failed because the admin completion queue size is zero");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_ssreset_unsupported,
                 "attempted NVM subsystem reset but CAP.NSSRS is zero (not supported)");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiord_misaligned32, "MMIO read not 32-bit aligned, offset=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiord_toosmall, "MMIO read smaller than 32-bits, offset=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiord_invalid_ofs, "MMIO read beyond last register, offset=0x%lx, returning 0");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_misaligned32, "MMIO write not 32-bit aligned, offset=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_toosmall, "MMIO write smaller than 32-bits, offset=0x%lx, size=%u");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_intmask_with_msix, "undefined access to interrupt mask set when MSI-X is enabled");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_ro_csts, "attempted to set a read only bit of controller status");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_ssreset_w1c_unsupported,
                 "attempted to W1C CSTS.NSSRO but CAP.NSSRS is zero (not supported)");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_cmbloc_reserved, "invalid write to reserved CMBLOC when CMBSZ is zero, ignored");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_cmbsz_readonly, "invalid write to read only CMBSZ, ignored");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_pmrcap_readonly, "invalid write to PMRCAP register, ignored");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_pmrsts_readonly, "invalid write to PMRSTS register, ignored");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_pmrebs_readonly, "invalid write to PMREBS register, ignored");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_pmrswtp_readonly, "invalid write to PMRSWTP register, ignored");
ZOVA_TRACE_EVENT(pci_nvme_ub_mmiowr_invalid, "invalid MMIO write, offset=0x%lx, data=%lx");
ZOVA_TRACE_EVENT(pci_nvme_ub_db_wr_misaligned, "doorbell write not 32-bit aligned, offset=0x%lx, ignoring");
ZOVA_TRACE_EVENT(pci_nvme_ub_db_wr_invalid_sq,
                 "submission queue doorbell write for nonexistent queue, sqid=%u, ignoring");
ZOVA_TRACE_EVENT(pci_nvme_ub_db_wr_invalid_sqtail,
                 "submission queue doorbell write value beyond queue size, sqid=%u, new_tail=%u, ignoring");
ZOVA_TRACE_EVENT(pci_nvme_ub_db_wr_invalid_cq,
                 "completion queue doorbell write for nonexistent queue, cqid=%u, ignoring");
ZOVA_TRACE_EVENT(pci_nvme_ub_db_wr_invalid_cqhead,
                 "completion queue doorbell write value beyond queue size, cqid=%u, new_head=%u, ignoring");
ZOVA_TRACE_EVENT(pci_nvme_err_ignored_mmio_vf_offline, "addr 0x%lx size %d");
ZOVA_TRACE_EVENT(pci_nvme_err_startfail_virt_state, "nvme_start_ctrl failed because the controller resources are in "
                                                    "an invalid state: nvi=%u nvq=%u %s");
ZOVA_TRACE_EVENT(pci_nvme_err_addr_read, "addr 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_addr_write, "addr 0x%lx");

}  // namespace

// ---- DMA ----

void nvme_host_copy(NvmeCtrl* n, uint8_t* host, std::span<uint8_t> buf, bool to_host) {
    // With to_host false the bytes go from host memory into buf; with true they go from buf into
    // host memory.
    if (!to_host) {
        std::memcpy(buf.data(), host, buf.size());
        return;
    }
    // This store goes straight through a host pointer, so the memory core does not see it. If the
    // target lies in the persistent region, the written range has to be marked dirty by hand, or
    // users of the dirty log would miss the change.
    std::memcpy(host, buf.data(), buf.size());
    if (n->pmr.dev) {
        MemoryRegion* mr = host_memory_backend_get_memory(n->pmr.dev);
        const uint8_t* ram = memory_region_get_ram_ptr(mr);
        // Only the start is compared with the region, so a caller that passes a pointer into it
        // must already know that the whole buffer fits. nvme_addr_write makes sure of that with
        // nvme_range_is_pmr.
        if (host >= ram && host < ram + nvme_pmr_size(n)) {
            memory_region_set_dirty(mr, hwaddr(host - ram), buf.size());
        }
    }
}

// Every access of the controller to guest memory goes through these two, from a doorbell, a bottom half or a block
// completion alike, so they hold its guard: no range that the guest chose can reach its registers.
bool nvme_addr_read(NvmeCtrl* n, uint64_t addr, std::span<uint8_t> buf) {
    const ReentrancyScope dma(&n->mem_reentrancy_guard);
    const uint64_t len = buf.size();
    // Refuses a range that wraps past the top of the address space: 0x20 bytes at
    // 0xfffffffffffffff0 would end at 0xf, while 0x10 bytes there end exactly at the last address
    // and pass. This comes before the buffer tests because those look at the ends of the range.
    // The length is tested first since len - 1 would underflow for an empty buffer.
    if (len && addr + (len - 1) < addr) {
        return false;
    }
    // The buffer is contiguous, so a range whose first and last byte are inside it is wholly
    // inside, and one memcpy is enough. A range that straddles its edge fails this test and is
    // left to the paths below.
    if (len && nvme_range_is_cmb(n, addr, len)) {
        std::memcpy(buf.data(), nvme_addr_to_cmb(n, addr), len);
        return true;
    }
    if (len && nvme_range_is_pmr(n, addr, len)) {
        std::memcpy(buf.data(), nvme_addr_to_pmr(n, addr), len);
        return true;
    }
    // Everything else, an empty buffer included, goes through the PCI address space of the
    // function. A false return tells the caller that buf does not hold valid data.
    if (address_space_read_bytes(pci_get_address_space(n), addr, MEMTXATTRS_UNSPECIFIED, buf) != MEMTX_OK) {
        trace_pci_nvme_err_addr_read(addr);
        return false;
    }
    return true;
}

// The mirror of nvme_addr_read, with the same wrap check and the same order of targets: controller
// memory buffer, persistent region, then the PCI address space.
bool nvme_addr_write(NvmeCtrl* n, uint64_t addr, std::span<const uint8_t> buf) {
    const ReentrancyScope dma(&n->mem_reentrancy_guard);
    const uint64_t len = buf.size();
    if (len && addr + (len - 1) < addr) {
        return false;
    }
    if (len && nvme_range_is_cmb(n, addr, len)) {
        std::memcpy(nvme_addr_to_cmb(n, addr), buf.data(), len);
        return true;
    }
    if (len && nvme_range_is_pmr(n, addr, len)) {
        // The copy goes through nvme_host_copy and not a bare memcpy so that the persistent region
        // is marked dirty. The const_cast is needed because that function serves both directions
        // with one span type; with to_host true it only reads from the span.
        nvme_host_copy(n, nvme_addr_to_pmr(n, addr), std::span(const_cast<uint8_t*>(buf.data()), len), true);
        return true;
    }
    if (address_space_write(pci_get_address_space(n), addr, MEMTXATTRS_UNSPECIFIED, buf) != MEMTX_OK) {
        trace_pci_nvme_err_addr_write(addr);
        return false;
    }
    return true;
}

// ---- Controller state ----

namespace {

// Offset of the Message Control word within the MSI-X capability.
constexpr unsigned PCI_MSIX_FLAGS = 2;

// The low 11 bits of Message Control hold the table size less one.
constexpr uint16_t PCI_MSIX_FLAGS_QSIZE = 0x07ff;

/// The MSI-X Table Size that the function shows: the interrupt resources it has now.
void nvme_update_msixcap_ts(NvmeCtrl* n, uint32_t table_size) {
    // Without the capability there is no word to patch. This happens when msix_init reports that
    // MSI-X is not supported and realize carries on with a warning.
    if (!msix_present(n)) {
        return;
    }
    // Zero cannot be expressed in the field, which is why nvme_init_state gives a function with no
    // interrupt resources a size of 1. The upper bound keeps the guest from being shown vectors
    // that the table does not have.
    assert(table_size > 0 && table_size <= uint32_t(n->msix_entries_nr));
    uint8_t* ctrl = &n->config[n->msix_cap + PCI_MSIX_FLAGS];
    // The field is zero-based, so 65 vectors are stored as 64. The other bits of the word, such as
    // the enable and function mask bits, are kept.
    pci_set_word(ctrl, uint16_t((pci_get_word(ctrl) & ~PCI_MSIX_FLAGS_QSIZE) | (table_size - 1)));
}

}  // namespace

// Brings the controller back to its disabled state, for a cleared enable bit, a PCI reset or the
// removal of the device. AQA, ASQ and ACQ are left alone, so a guest may enable the controller
// again without programming the admin queues anew. The type is handed on to
// nvme_reset_virt_resources, which is the one step here that depends on it.
void nvme_reset_controller(NvmeCtrl* n, NvmeResetType type) {
    // Requests in flight still refer to the queues, so the namespaces are drained before any queue
    // is released.
    nvme_ns_drain_all(n);
    // Submission queues go before completion queues, because a completion queue keeps a list of
    // the submission queues that post to it. The loops run over the whole arrays and not just the
    // configured pairs.
    for (uint32_t i = 0; i < n->sq.size(); i++) {
        nvme_release_sq(n, uint16_t(i));
    }
    for (uint32_t i = 0; i < n->cq.size(); i++) {
        nvme_release_cq(n, uint16_t(i));
    }
    n->aer_queue.clear();
    n->aer_queued = 0;
    nvme_reset_virt_resources(n, type);
    n->aer_mask = 0;
    n->outstanding_aers = 0;
    n->qs_created = false;
    nvme_update_msixcap_ts(n, n->conf_msix_qsize);
    n->irq_status = 0;
    n->cq_pending = 0;
    // An offline secondary controller reports a fatal status here, and CSTS is also the one
    // register that nvme_mmio_read still shows for it. Any other controller comes back with ready,
    // failed and shutdown status all clear.
    nvme_set_reg32(n, NVME_REG_CSTS, nvme_vf_offline(n) ? CSTS_CFS : 0);
    nvme_set_reg32(n, NVME_REG_INTMS, 0);
    nvme_set_reg32(n, NVME_REG_INTMC, 0);
    nvme_set_reg32(n, NVME_REG_CC, 0);
    // The shadow doorbell addresses belong to the guest that set them up. They are forgotten here
    // so that a later admin doorbell does not write into memory the guest may have put to another
    // use.
    n->dbbuf_dbs = n->dbbuf_eis = 0;
    n->dbbuf_enabled = false;
    pci_irq_deassert(n);
}

namespace {

// Handles a shutdown notification by flushing the persistent region and shutting down each
// attached namespace. It releases no queues and does not disable the controller; the guest does
// that with the enable bit.
void nvme_shutdown_controller(NvmeCtrl* n) {
    if (n->pmr.dev) {
        nvme_pmr_sync(n);
    }
    for (NvmeNamespace* ns : n->namespaces) {
        // The table is indexed by namespace ID, so IDs with nothing attached, and slot 0, are
        // null.
        if (ns) {
            nvme_ns_shutdown(ns);
        }
    }
}

// Checks the values the guest programmed and, if all of them hold, creates the admin queue pair.
// The checks come before the first change to the controller, so a failed start leaves no queue
// behind and the guest can correct the registers and try again. The settings are read from the
// register file, hence nvme_write_cc has to store CC before it calls this.
bool nvme_start_ctrl(NvmeCtrl* n) {
    const uint64_t cap = nvme_reg64(n, NVME_REG_CAP);
    const uint32_t cc = nvme_reg32(n, NVME_REG_CC);
    const uint32_t aqa = nvme_reg32(n, NVME_REG_AQA);
    const uint64_t asq = nvme_reg64(n, NVME_REG_ASQ);
    const uint64_t acq = nvme_reg64(n, NVME_REG_ACQ);
    // The field counts powers of two above 4 KiB: 0 gives 12 bits and 4096 bytes, 1 gives 13 bits
    // and 8192 bytes.
    const uint32_t page_bits = cc_mps(cc) + 12;
    const uint32_t page_size = 1u << page_bits;
    // Bit 0 of the state is the online bit. A secondary controller cannot start until it has been
    // brought online; a null entry means that this is not a secondary controller.
    if (NvmeSecondaryCtrlEntry* sctrl = nvme_sctrl(n); sctrl && !(sctrl->scs & 1)) {
        trace_pci_nvme_err_startfail_virt_state(unsigned(uint16_t(sctrl->nvi)), unsigned(uint16_t(sctrl->nvq)),
                                                "OFFLINE");
        return false;
    }
    // An admin queue that still exists means the controller was not reset since its last start.
    // Going on would replace queues that may still be in use.
    if (n->cq[0]) {
        trace_pci_nvme_err_startfail_cq();
        return false;
    }
    if (n->sq[0]) {
        trace_pci_nvme_err_startfail_sq();
        return false;
    }
    // The page size is a power of two, so the mask picks out the offset within a page. With 8 KiB
    // pages an admin queue at 0x1000 is refused although it would do for 4 KiB pages.
    if (asq & (page_size - 1)) {
        trace_pci_nvme_err_startfail_asq_misaligned(asq);
        return false;
    }
    if (acq & (page_size - 1)) {
        trace_pci_nvme_err_startfail_acq_misaligned(acq);
        return false;
    }
    // CAP holds a bit map of supported command sets and CC the number of the selected one, so a
    // selection of 6 needs bit 6 of the map.
    if (!(cap_css(cap) & (1u << cc_css(cc)))) {
        trace_pci_nvme_err_startfail_css(cc_css(cc));
        return false;
    }
    if (cc_mps(cc) < cap_mpsmin(cap)) {
        trace_pci_nvme_err_startfail_page_too_small(cc_mps(cc), cap_mpsmin(cap));
        return false;
    }
    if (cc_mps(cc) > cap_mpsmax(cap)) {
        trace_pci_nvme_err_startfail_page_too_large(cc_mps(cc), cap_mpsmax(cap));
        return false;
    }
    const unsigned cqes = n->id_ctrl.cqes;
    const unsigned sqes = n->id_ctrl.sqes;
    // The Identify byte holds the smallest entry size in its low nibble and the largest in its
    // high one, both as powers of two. With the 0x44 set in nvme_init_ctrl only 4 is accepted,
    // which means 16-byte completion entries.
    if (cc_iocqes(cc) < (cqes & 0xf)) {
        trace_pci_nvme_err_startfail_cqent_too_small(cc_iocqes(cc), cqes & 0xf);
        return false;
    }
    if (cc_iocqes(cc) > (cqes >> 4)) {
        trace_pci_nvme_err_startfail_cqent_too_large(cc_iocqes(cc), cqes >> 4);
        return false;
    }
    // The same test for submission entries: 0x66 leaves 6 as the only choice, which means 64-byte
    // commands.
    if (cc_iosqes(cc) < (sqes & 0xf)) {
        trace_pci_nvme_err_startfail_sqent_too_small(cc_iosqes(cc), sqes & 0xf);
        return false;
    }
    if (cc_iosqes(cc) > (sqes >> 4)) {
        trace_pci_nvme_err_startfail_sqent_too_large(cc_iosqes(cc), sqes >> 4);
        return false;
    }
    // Both admin queue sizes are stored less one, so zero asks for a queue of one entry. A ring
    // that counts as empty when head equals tail could never hold anything at that size.
    if (!(aqa & 0xfff)) {
        trace_pci_nvme_err_startfail_asqent_sz_zero();
        return false;
    }
    if (!((aqa >> 16) & 0xfff)) {
        trace_pci_nvme_err_startfail_acqent_sz_zero();
        return false;
    }
    n->page_bits = uint16_t(page_bits);
    n->page_size = page_size;
    // A PRP entry is 8 bytes long, so a 4096-byte page holds 512 of them.
    n->max_prp_ents = uint16_t(page_size / 8);
    n->cqe_size = uint16_t(1u << cc_iocqes(cc));
    n->sqe_size = uint16_t(1u << cc_iosqes(cc));
    // The completion queue is put in place first, as the admin submission queue created next posts
    // to it.
    n->cq[0] = std::make_unique<NvmeCompletionQueue>();
    // One is added because the field is zero-based: an AQA of 0x001f001f yields 32 entries in both
    // queues.
    nvme_init_cq(n->cq[0].get(), n, acq, 0, 0, ((aqa >> 16) & 0xfff) + 1, 1);
    n->sq[0] = std::make_unique<NvmeSubmissionQueue>();
    nvme_init_sq(n->sq[0].get(), n, asq, 0, 0, (aqa & 0xfff) + 1);
    trace_pci_nvme_setfeat_timestamp(uint64_t(0));
    // The timestamp starts again from zero with every enable, and the current time is noted as the
    // point from which it runs.
    n->host_timestamp = 0;
    n->timestamp_set_ms = nvme_now_ms();
    // What a namespace offers depends on the command set selected in CC, so the choice is made
    // again at each start.
    for (NvmeNamespace* ns : n->namespaces) {
        if (ns) {
            nvme_select_ns_iocs(n, ns);
        }
    }
    return true;
}

// Acts on the edges of the shutdown and enable fields by comparing the new value with the old one.
// Writing the same value again therefore neither restarts the controller nor shuts it down twice.
void nvme_write_cc(NvmeCtrl* n, uint32_t value) {
    const uint32_t old = nvme_reg32(n, NVME_REG_CC);
    uint32_t csts = nvme_reg32(n, NVME_REG_CSTS);
    // Has to come before the actions below, since nvme_start_ctrl reads its configuration from the
    // register and nvme_reset_controller clears it.
    nvme_set_reg32(n, NVME_REG_CC, value);
    trace_pci_nvme_mmio_cfg(uint64_t(value));
    if (cc_shn(value) && !cc_shn(old)) {
        trace_pci_nvme_mmio_shutdown_set();
        nvme_shutdown_controller(n);
        // The shutdown has finished by the time the call returns, so the status goes straight to
        // complete and the guest never sees the state in between.
        csts = (csts & ~CSTS_SHST_MASK) | CSTS_SHST_COMPLETE;
    } else if (!cc_shn(value) && cc_shn(old)) {
        trace_pci_nvme_mmio_shutdown_cleared();
        csts &= ~CSTS_SHST_MASK;
    }
    if ((value & CC_EN) && !(old & CC_EN)) {
        if (nvme_start_ctrl(n)) {
            trace_pci_nvme_mmio_start_success();
            // A start replaces the status as a whole, so a shutdown state worked out above is
            // dropped when the same write also enables the controller.
            csts = CSTS_RDY;
        } else {
            trace_pci_nvme_err_startfail();
            csts = CSTS_CFS;
        }
    } else if (!(value & CC_EN) && (old & CC_EN)) {
        trace_pci_nvme_mmio_stopped();
        nvme_reset_controller(n, NvmeResetType::Control);
        // The reset has already written CSTS and cleared CC. Falling through would put back the
        // status read before the reset, with the ready bit still set.
        return;
    }
    nvme_set_reg32(n, NVME_REG_CSTS, csts);
}

// Applies a write to the register file. The offset picks the register, and registers that the
// guest may not change are logged and left as they are.
void nvme_write_bar(NvmeCtrl* n, hwaddr offset, uint64_t data, unsigned size) {
    // These checks only log. A misaligned offset then matches none of the register cases and ends
    // in the default one, while a short write to an aligned register still takes effect.
    if (offset & 3) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_misaligned32, "nvme_write_bar", "MMIO write not 32-bit aligned, offset=0x%lx",
                       offset);
    } else if (size < 4) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_toosmall, "nvme_write_bar",
                       "MMIO write smaller than 32-bits, offset=0x%lx, size=%u", offset, size);
    }
    // Most registers are 32 bits wide and take this low half. The cases that accept a 64-bit write
    // use data and size instead.
    const uint32_t value = uint32_t(data);
    switch (offset) {
    case NVME_REG_INTMS: {
        if (msix_enabled(n)) {
            NVME_GUEST_ERR(pci_nvme_ub_mmiowr_intmask_with_msix, "nvme_write_bar",
                           "undefined access to interrupt mask set when MSI-X is enabled");
        }
        // Writing ones sets mask bits and zeros change nothing: a mask of 0x1 and a write of 0x4
        // give 0x5. Both registers receive the result, so either one reads back as the current
        // mask.
        const uint32_t mask = nvme_reg32(n, NVME_REG_INTMS) | value;
        nvme_set_reg32(n, NVME_REG_INTMS, mask);
        nvme_set_reg32(n, NVME_REG_INTMC, mask);
        trace_pci_nvme_mmio_intm_set(data, mask);
        // Masking or unmasking can change the level of the interrupt pin at once, without any new
        // completion.
        nvme_update_pin_irq(n);
        break;
    }
    case NVME_REG_INTMC: {
        if (msix_enabled(n)) {
            log_guest_error("pci_nvme_ub_mmiowr_intmask_with_msix in nvme_write_bar: "
                            "undefined access to interrupt mask clr when MSI-X is enabled\n");
            trace_pci_nvme_ub_mmiowr_intmask_with_msix();
        }
        // Writing ones clears mask bits: a mask of 0x5 and a write of 0x4 leave 0x1. A vector with
        // entries pending may now raise the pin, so it is worked out again below.
        const uint32_t mask = nvme_reg32(n, NVME_REG_INTMS) & ~value;
        nvme_set_reg32(n, NVME_REG_INTMS, mask);
        nvme_set_reg32(n, NVME_REG_INTMC, mask);
        trace_pci_nvme_mmio_intm_clr(data, mask);
        nvme_update_pin_irq(n);
        break;
    }
    case NVME_REG_CC: nvme_write_cc(n, value); break;
    case NVME_REG_CSTS:
        // No write changes the status register. The two branches differ only in what is logged.
        if (value & CSTS_NSSRO) {
            NVME_GUEST_ERR(pci_nvme_ub_mmiowr_ssreset_w1c_unsupported, "nvme_write_bar",
                           "attempted to W1C CSTS.NSSRO but CAP.NSSRS is zero (not supported)");
        } else if (value) {
            NVME_GUEST_ERR(pci_nvme_ub_mmiowr_ro_csts, "nvme_write_bar",
                           "attempted to set a read only bit of controller status");
        }
        break;
    case NVME_REG_NSSR:
        // The magic value asks for a subsystem reset, which is not supported. The request is
        // traced and nothing is reset.
        if (value == NVME_NSSR_MAGIC) {
            trace_pci_nvme_ub_mmiowr_ssreset_unsupported();
        }
        break;
    case NVME_REG_AQA:
        nvme_set_reg32(n, NVME_REG_AQA, value);
        trace_pci_nvme_mmio_aqattr(data);
        break;
    case NVME_REG_ASQ:
    case NVME_REG_ACQ: {
        // As many bytes as the write carries.
        for (unsigned i = 0; i < size; i++) {
            nvme_reg_bytes(n)[offset + i] = uint8_t(data >> (8 * i));
        }
        if (offset == NVME_REG_ASQ) {
            trace_pci_nvme_mmio_asqaddr(data);
        } else {
            trace_pci_nvme_mmio_acqaddr(data);
        }
        break;
    }
    // A guest may program a 64-bit address as two 32-bit halves. This is the upper half; the low
    // half arrives through the case above, which leaves these bytes alone when the write is 4
    // bytes long.
    case NVME_REG_ASQ + 4:
        nvme_set_reg32(n, NVME_REG_ASQ + 4, value);
        trace_pci_nvme_mmio_asqaddr_hi(data, nvme_reg64(n, NVME_REG_ASQ));
        break;
    case NVME_REG_ACQ + 4:
        nvme_set_reg32(n, NVME_REG_ACQ + 4, value);
        trace_pci_nvme_mmio_acqaddr_hi(data, nvme_reg64(n, NVME_REG_ACQ));
        break;
    case NVME_REG_CMBLOC:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_cmbloc_reserved, "nvme_write_bar",
                       "invalid write to reserved CMBLOC when CMBSZ is zero, ignored");
        break;
    case NVME_REG_CMBSZ:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_cmbsz_readonly, "nvme_write_bar",
                       "invalid write to read only CMBSZ, ignored");
        break;
    case NVME_REG_CMBMSC:
        // The capability bit is set when a buffer size was configured. Without a buffer the write
        // is dropped, so nvme_write_cmbmsc can count on having one.
        if (nvme_reg64(n, NVME_REG_CAP) & CAP_CMBS) {
            nvme_write_cmbmsc(n, data, size);
        }
        break;
    case NVME_REG_CMBMSC + 4: nvme_set_reg32(n, NVME_REG_CMBMSC + 4, value); break;
    case NVME_REG_PMRCAP:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_pmrcap_readonly, "nvme_write_bar",
                       "invalid write to PMRCAP register, ignored");
        break;
    case NVME_REG_PMRCTL:
        if (nvme_reg64(n, NVME_REG_CAP) & CAP_PMRS) {
            nvme_write_pmrctl(n, value);
        }
        break;
    case NVME_REG_PMRSTS:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_pmrsts_readonly, "nvme_write_bar",
                       "invalid write to PMRSTS register, ignored");
        break;
    case NVME_REG_PMREBS:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_pmrebs_readonly, "nvme_write_bar",
                       "invalid write to PMREBS register, ignored");
        break;
    case NVME_REG_PMRSWTP:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_pmrswtp_readonly, "nvme_write_bar",
                       "invalid write to PMRSWTP register, ignored");
        break;
    case NVME_REG_PMRMSCL:
        if (nvme_reg64(n, NVME_REG_CAP) & CAP_PMRS) {
            nvme_write_pmrmscl(n, value);
        }
        break;
    case NVME_REG_PMRMSCU:
        if (nvme_reg64(n, NVME_REG_CAP) & CAP_PMRS) {
            nvme_set_reg32(n, NVME_REG_PMRMSCU, value);
        }
        break;
    default:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_invalid, "nvme_write_bar", "invalid MMIO write, offset=0x%lx, data=%lx",
                       offset, data);
        break;
    }
}

// Decodes a doorbell offset into a queue and stores the new head or tail. An unknown queue or a
// value outside the ring leaves the queue as it was. Commands are not run here; the bottom halves
// do that later.
void nvme_process_db(NvmeCtrl* n, hwaddr addr, uint32_t val) {
    if (addr & 3) {
        NVME_GUEST_ERR(pci_nvme_ub_db_wr_misaligned, "nvme_process_db",
                       "doorbell write not 32-bit aligned, offset=0x%lx, ignoring", addr);
        return;
    }
    // Errors are turned into events only while the guest has an Asynchronous Event Request
    // outstanding that could carry them.
    const bool aer = n->outstanding_aers != 0;
    // Doorbells are 4 bytes wide and alternate, submission before completion, for each queue ID.
    // Offset 0x14 from the first is slot 5, which is odd and so a completion doorbell, and (0x14 -
    // 4) >> 3 gives queue 2. Offset 0x10 is slot 4, the submission doorbell of the same queue.
    if (((addr - NVME_REG_DBS) >> 2) & 1) {
        const uint16_t qid = uint16_t((addr - (NVME_REG_DBS + 4)) >> 3);
        const uint16_t new_head = uint16_t(val);
        // The limit is the number of pairs configured now, which can be less than the arrays hold.
        // It is tested first so that the index is known to be in range.
        if (qid > n->conf_ioqpairs || !n->cq[qid]) {
            NVME_GUEST_ERR(pci_nvme_ub_db_wr_invalid_cq, "nvme_process_db",
                           "completion queue doorbell write for nonexistent queue, cqid=%u, ignoring", unsigned(qid));
            if (aer) {
                nvme_queue_event(n, NVME_AER_TYPE_ERROR, NVME_AER_INFO_ERR_INVALID_DB_REGISTER, NVME_LOG_ERROR_INFO);
            }
            return;
        }
        NvmeCompletionQueue* cq = n->cq[qid].get();
        // Heads run from 0 to size - 1, so the size itself is already outside the ring.
        if (new_head >= cq->size) {
            NVME_GUEST_ERR(pci_nvme_ub_db_wr_invalid_cqhead, "nvme_process_db",
                           "completion queue doorbell write value beyond queue size, cqid=%u, new_head=%u, ignoring",
                           unsigned(qid), unsigned(new_head));
            if (aer) {
                nvme_queue_event(n, NVME_AER_TYPE_ERROR, NVME_AER_INFO_ERR_INVALID_DB_VALUE, NVME_LOG_ERROR_INFO);
            }
            return;
        }
        trace_pci_nvme_mmio_doorbell_cq(cq->cqid, new_head);
        // Both conditions describe the queue before the guest's update, so they have to be taken
        // before head is overwritten.
        const bool was_full = nvme_cq_full(cq);
        const bool was_empty = cq->head == cq->tail;
        cq->head = new_head;
        // The admin queue is rung through the register even when shadow doorbells are in use, so
        // its shadow entry is kept in step here.
        if (!qid && n->dbbuf_enabled) {
            nvme_shadow_write(n, cq->db_addr, cq->head);
        }
        // With the queue full, completions could not be posted and command processing may have
        // stopped for lack of room. Freed entries raise no event of their own, so the submission
        // queues and the posting bottom half are scheduled again; otherwise they could stay idle
        // for good.
        if (was_full) {
            for (NvmeSubmissionQueue* sq : cq->sq_list) {
                bh_schedule(sq->bh);
            }
            bh_schedule(cq->bh);
        }
        // The guest has now consumed everything: with the tail at 5, a head moved from 3 to 5
        // empties the queue. The queue no longer counts as pending and gives up its claim on the
        // interrupt.
        if (cq->tail == cq->head) {
            // Only a queue that held entries was counted: a head written again on an empty queue counts nothing.
            if (cq->irq_enabled && !was_empty) {
                n->cq_pending--;
            }
            nvme_irq_deassert(n, cq);
        }
    } else {
        const uint16_t qid = uint16_t((addr - NVME_REG_DBS) >> 3);
        const uint16_t new_tail = uint16_t(val);
        // The same checks as for a completion doorbell, against the submission queues.
        if (qid > n->conf_ioqpairs || !n->sq[qid]) {
            NVME_GUEST_ERR(pci_nvme_ub_db_wr_invalid_sq, "nvme_process_db",
                           "submission queue doorbell write for nonexistent queue, sqid=%u, ignoring", unsigned(qid));
            if (aer) {
                nvme_queue_event(n, NVME_AER_TYPE_ERROR, NVME_AER_INFO_ERR_INVALID_DB_REGISTER, NVME_LOG_ERROR_INFO);
            }
            return;
        }
        NvmeSubmissionQueue* sq = n->sq[qid].get();
        if (new_tail >= sq->size) {
            NVME_GUEST_ERR(pci_nvme_ub_db_wr_invalid_sqtail, "nvme_process_db",
                           "submission queue doorbell write value beyond queue size, sqid=%u, new_tail=%u, ignoring",
                           unsigned(qid), unsigned(new_tail));
            if (aer) {
                nvme_queue_event(n, NVME_AER_TYPE_ERROR, NVME_AER_INFO_ERR_INVALID_DB_VALUE, NVME_LOG_ERROR_INFO);
            }
            return;
        }
        trace_pci_nvme_mmio_doorbell_sq(sq->sqid, new_tail);
        // The tail is where the guest will put its next command. Entries between head and tail are
        // fetched by the bottom half scheduled below, so several doorbells in a row can be served
        // by one run.
        sq->tail = new_tail;
        if (!qid && n->dbbuf_enabled) {
            nvme_shadow_write(n, sq->db_addr, sq->tail);
        }
        bh_schedule(sq->bh);
    }
}

// Serves reads of the register file. Alignment and size problems are logged but still answered,
// while a read that would run past the last register returns zero.
uint64_t nvme_mmio_read(NvmeCtrl* n, hwaddr addr, unsigned size) {
    trace_pci_nvme_mmio_read(addr, int(size));
    if (addr & 3) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiord_misaligned32, "nvme_mmio_read", "MMIO read not 32-bit aligned, offset=0x%lx",
                       addr);
    } else if (size < 4) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiord_toosmall, "nvme_mmio_read", "MMIO read smaller than 32-bits, offset=0x%lx",
                       addr);
    }
    // The whole access has to fit, so a 4-byte read may start no later than NVME_REG_SIZE - 4.
    // Doorbells lie beyond this limit and read as zero.
    if (addr > NVME_REG_SIZE - size) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiord_invalid_ofs, "nvme_mmio_read",
                       "MMIO read beyond last register, offset=0x%lx, returning 0", addr);
        return 0;
    }
    // An offline secondary controller shows only its status.
    if (addr != NVME_REG_CSTS && nvme_vf_offline(n)) {
        trace_pci_nvme_err_ignored_mmio_vf_offline(addr, int(size));
        return 0;
    }
    // A read of the status is the write barrier that makes the region's contents persistent.
    if (addr == NVME_REG_PMRSTS && (nvme_reg32(n, NVME_REG_PMRCAP) & PMRCAP_PMRWBM_READ)) {
        nvme_pmr_sync(n);
    }
    // The registers are kept as little-endian bytes. Putting the value together byte by byte gives
    // the same result on any host and lets a read cover part of a register or two neighbours.
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        value |= uint64_t(nvme_reg_bytes(n)[addr + i]) << (8 * i);
    }
    return value;
}

// Splits the region at NVME_REG_SIZE: registers below it, doorbells from there on. For an offline
// secondary controller writes are dropped, except those to CSTS, which change nothing anyway.
void nvme_mmio_write(NvmeCtrl* n, hwaddr addr, uint64_t data, unsigned size) {
    trace_pci_nvme_mmio_write(addr, data, int(size));
    if (addr != NVME_REG_CSTS && nvme_vf_offline(n)) {
        trace_pci_nvme_err_ignored_mmio_vf_offline(addr, int(size));
        return;
    }
    if (addr < NVME_REG_SIZE) {
        nvme_write_bar(n, addr, data, size);
    } else {
        nvme_process_db(n, addr, uint32_t(data));
    }
}

constexpr MemoryRegionOps nvme_mmio_ops{
    .read = hook<nvme_mmio_read>,
    .write = hook<nvme_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 2, .max_access_size = 8},
};

// ---- Device ----

constexpr uint8_t PCI_CAP_ID_PM = 0x01;

// Length in bytes of the power management capability.
constexpr uint8_t PCI_PM_SIZEOF = 8;

// Offset of the power management capabilities word.
constexpr unsigned PCI_PM_PMC = 2;

// Offset of the control and status word, which holds the power state.
constexpr unsigned PCI_PM_CTRL = 4;

// The two bits that select a power state from D0 to D3hot.
constexpr uint16_t PCI_PM_CTRL_STATE_MASK = 0x0003;

// Tells the guest that going from D3hot back to D0 does not reset the function, so it need not set
// the device up again.
constexpr uint16_t PCI_PM_CTRL_NO_SOFT_RESET = 0x0008;

constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;

// Validates the properties before anything is built from them, and sets errp at the first one that
// fails. It also changes one: the old num_queues is converted here, so max_ioqpairs must not be
// used before this call.
bool nvme_check_constraints(NvmeCtrl* n, Error** errp) {
    NvmeCtrlParams* params = &n->params;
    if (params->num_queues) {
        warn_report_msg("num_queues is deprecated; please use max_ioqpairs instead");
        // The old property counts the admin queue and the new one does not, so 65 queues become 64
        // pairs. A value of 1 gives zero pairs and fails the range check below.
        params->max_ioqpairs = params->num_queues - 1;
    }
    // A drive set directly on the controller becomes its private namespace 1, which cannot be
    // combined with a subsystem.
    if (n->ns.blkconf.blk && n->subsys) {
        error_set_msg(errp, "subsystem support is unavailable with legacy namespace ('drive' property)");
        return false;
    }
    if (params->max_ioqpairs < 1 || params->max_ioqpairs > 65535) {
        error_set_msg(errp, "max_ioqpairs must be between 1 and %d", 65535);
        return false;
    }
    if (params->msix_qsize < 1 || params->msix_qsize > PCI_MSIX_VECTORS_MAX) {
        error_set_msg(errp, "msix_qsize must be between 1 and %d", int(PCI_MSIX_VECTORS_MAX));
        return false;
    }
    if (params->serial.empty()) {
        error_set_msg(errp, "serial property not set");
        return false;
    }
    if (n->pmr.dev && !nvme_check_pmr_constraints(n, errp)) {
        return false;
    }
    if (params->zasl > params->mdts) {
        error_set_msg(errp, "zoned.zasl (Zone Append Size Limit) must be less than or equal to mdts (Maximum Data "
                            "Transfer Size)");
        return false;
    }
    if (!params->vsl) {
        error_set_msg(errp, "vsl must be non-zero");
        return false;
    }
    if (params->sriov_max_vfs && !nvme_check_sriov_constraints(n, errp)) {
        return false;
    }
    return true;
}

// Fills the Identify Controller data and the fixed registers. The vendor IDs are copied from the
// configuration space, and the controller ID and subsystem must be settled too, so this runs late
// in realize.
void nvme_init_ctrl(NvmeCtrl* n) {
    NvmeIdentifyCtrl* id = &n->id_ctrl;
    const uint8_t* conf = n->config.data();
    id->vid = pci_get_word(conf + PCI_VENDOR_ID);
    id->ssvid = pci_get_word(conf + PCI_SUBSYSTEM_VENDOR_ID);
    nvme_put_padded(id->sn, n->params.serial);
    nvme_put_padded(id->mn, "ZOVA NVMe Ctrl");
    nvme_put_padded(id->fr, "7.2.0");
    id->rab = 6;
    if (n->params.use_intel_id) {
        // The bytes are stored least significant first, so this is the identifier 00-02-b3 and the
        // other branch is 52-54-00.
        id->ieee[0] = 0xb3;
        id->ieee[1] = 0x02;
        id->ieee[2] = 0x00;
    } else {
        id->ieee[0] = 0x00;
        id->ieee[1] = 0x54;
        id->ieee[2] = 0x52;
    }
    id->mdts = n->params.mdts;
    id->cntlid = n->cntlid;
    if (n->subsys) {
        id->cmic |= 0x02;  // this controller is one of several in its subsystem
    }
    id->ver = NVME_VS;
    id->oaes = 0x00000100;    // namespace attribute notices
    id->ctratt = 0x00008000;  // extended LBA formats
    id->cntrltype = 1;        // I/O controller
    // Format NVM and Doorbell Buffer Config. Namespace Management is not offered: its commands do not exist here.
    id->oacs = 0x0102;
    id->acl = 3;
    id->aerl = n->params.aerl;
    id->frmw = 0x03;  // one slot, read-only
    id->lpa = 0x07;   // SMART per namespace, commands supported and effects, extended data
    // Temperatures are in kelvin: a warning at 343, about 70 degrees Celsius, and a critical level
    // at 373, about 100.
    id->wctemp = 343;
    id->cctemp = 373;
    id->sqes = 0x66;
    id->cqes = 0x44;
    id->nn = NVME_MAX_NAMESPACES;
    id->oncs = 0x015d;  // Compare, DSM, Write Zeroes, SV, Timestamp, Copy
    id->vwc = 0x07;
    id->ocfs = 0x0003;  // copy formats 0 and 1
    id->sgls = 0x00000001;
    // Controllers of one subsystem must report the same name, so it comes from the subsystem. A
    // controller on its own derives one from its serial number, cut to 255 characters.
    if (n->subsys) {
        std::copy(n->subsys->subnqn.begin(), n->subsys->subnqn.end(), id->subnqn);
    } else {
        const std::string subnqn = "nqn.2019-08.org.zova:" + n->params.serial;
        const size_t len = std::min<size_t>(subnqn.size(), 255);
        std::copy_n(subnqn.begin(), len, id->subnqn);
    }
    id->psd[0].mp = 2500;
    id->psd[0].enlat = 16;
    id->psd[0].exlat = 4;

    // The optional capability bits follow the configuration. nvme_write_bar tests them before it
    // accepts writes to the matching control registers.
    uint64_t cap = NVME_CAP_DEFAULT;
    if (n->params.cmb_size_mb) {
        cap |= CAP_CMBS;
    }
    if (n->pmr.dev) {
        cap |= CAP_PMRS;
    }
    nvme_set_reg64(n, NVME_REG_CAP, cap);
    nvme_set_reg32(n, NVME_REG_VS, NVME_VS);
    nvme_set_reg32(n, NVME_REG_INTMS, 0);
    nvme_set_reg32(n, NVME_REG_INTMC, 0);
}

/// The resources of the controller: a virtual function has those assigned to its secondary controller, a
/// physical function its private ones plus the flexible ones allocated to it.
void nvme_init_state(NvmeCtrl* n) {
    const NvmeCtrlParams* params = &n->params;
    if (NvmeSecondaryCtrlEntry* sctrl = nvme_sctrl(n)) {
        const uint16_t nvq = sctrl->nvq;
        const uint16_t nvi = sctrl->nvi;
        // One of the assigned queues is the admin queue: 9 queue resources give 8 I/O pairs. With
        // none assigned the count stays 0 and does not wrap.
        n->conf_ioqpairs = nvq ? nvq - 1u : 0u;
        n->conf_msix_qsize = nvi ? nvi : 1u;
    } else {
        n->conf_ioqpairs = params->max_ioqpairs;
        n->conf_msix_qsize = params->msix_qsize;
    }
    // Sized for the configured maximum plus the admin queue, not for the pairs available now, so
    // the assignment can change later without resizing the arrays. The slots start out null, which
    // marks a queue that does not exist.
    n->sq.resize(params->max_ioqpairs + 1);
    n->cq.resize(params->max_ioqpairs + 1);
    n->temperature = 323;
    n->temp_thresh_hi = 343;
    n->start_time_ms = nvme_now_ms();
    // The limit is zero-based, so the default of 3 makes room for 4 outstanding event requests.
    n->aer_reqs.assign(size_t(params->aerl) + 1, nullptr);

    nvme_init_pri_ctrl_cap(n);
}

}  // namespace

// Lays out BAR 0 as registers and doorbells, then the MSI-X table, then its pending bits, with the
// table and the pending bits each starting on a 4 KiB boundary. The size is rounded up to a power
// of two because a PCI BAR must be one. With 65 queues, 65 vectors and a 4096-byte register file,
// the table starts at 8192, the pending bits at 12288, and the BAR is 16384 bytes.
NvmeBarLayout nvme_bar_layout(uint64_t nr_queues, uint64_t nr_vectors) {
    NvmeBarLayout l;
    // Each queue ID has two doorbells of 4 bytes.
    l.reg_size = align_up<uint64_t>(NVME_REG_SIZE + 2 * nr_queues * 4, 4096);
    l.msix_table_offset = l.reg_size;
    l.msix_pba_offset = align_up<uint64_t>(l.msix_table_offset + nr_vectors * PCI_MSIX_ENTRY_SIZE, 4096);
    // The pending bits take one bit per vector in 64-bit words, so 65 vectors need 128 bits or 16
    // bytes.
    l.bar_size = std::bit_ceil(l.msix_pba_offset + align_up<uint64_t>(nr_vectors, 64) / 8);
    return l;
}

namespace {

// Builds the device in dependency order: properties, subsystem registration, state, configuration
// space, BARs and MSI-X, optional memory regions, Identify data, and last the namespace of a
// directly attached drive. A failure is reported through errp and ends the work at that point.
void nvme_realize(NvmeCtrl* n, Error** errp) {
    NvmeCtrl* pf = pci_is_vf(n) ? static_cast<NvmeCtrl*>(pcie_sriov_get_pf(n)) : nullptr;
    if (pf) {
        // A virtual function has no settings of its own. It takes over those of its physical
        // function, and the checks below then run on the copy.
        n->params = pf->params;
        // The link holds its own reference, which unrealize gives back.
        n->subsys = pf->subsys;
        if (n->subsys) {
            object_ref(n->subsys);
        }
    }
    if (!nvme_check_constraints(n, errp)) {
        return;
    }
    zbus_init(&n->bus, TYPE_NVME_BUS, n, n->id);
    // This is the length of the span that nvme_ctrl_secondary_ctrls returns, so a virtual function
    // exposes no secondary controllers.
    n->sec_ctrl_list.numcntl = pf ? 0 : n->params.sriov_max_vfs;
    if (n->subsys) {
        const int cntlid = nvme_subsys_register_ctrl(n, errp);
        if (cntlid < 0) {
            return;
        }
        n->cntlid = uint16_t(cntlid);
    }
    nvme_init_state(n);

    uint8_t* conf = n->config.data();
    // Interrupt pin A, used when MSI-X is not enabled.
    conf[PCI_INTERRUPT_PIN] = 1;
    conf[PCI_CLASS_PROG] = 0x02;
    pci_set_word(conf + PCI_CLASS_DEVICE, PCI_CLASS_STORAGE_EXPRESS);
    if (n->params.use_intel_id) {
        pci_set_word(conf + PCI_VENDOR_ID, PCI_VENDOR_ID_INTEL);
        pci_set_word(conf + PCI_DEVICE_ID, PCI_DEVICE_ID_INTEL_NVME);
    } else {
        pci_set_word(conf + PCI_VENDOR_ID, PCI_VENDOR_ID_ZOVA);
        pci_set_word(conf + PCI_DEVICE_ID, PCI_DEVICE_ID_ZOVA_NVME);
    }
    LocalError pm_err;
    const int pm = pci_add_capability(n, PCI_CAP_ID_PM, 0x60, PCI_PM_SIZEOF, pm_err.out());
    if (pm < 0) {
        // The device works without power management, so the failure is reported and realize goes
        // on.
        error_report_and_free(pm_err.release());
    } else {
        n->exp.pm_cap = uint8_t(pm);
        pci_set_word(conf + pm + PCI_PM_PMC, 0x0003);
        pci_set_word(conf + pm + PCI_PM_CTRL, PCI_PM_CTRL_NO_SOFT_RESET);
        // Only the power state bits become writable for the guest.
        pci_set_word(n->wmask.data() + pm + PCI_PM_CTRL, PCI_PM_CTRL_STATE_MASK);
    }
    pcie_endpoint_cap_init(n, 0x80);
    pcie_cap_flr_init(n);
    if (!pf && n->params.sriov_max_vfs) {
        pcie_ari_init(n, 0x100, 1);
    }

    // A virtual function's BAR is one of the slices its physical function's VF BAR describes: sized for the
    // most queues and interrupts a secondary controller can be given.
    const uint64_t nr_queues = pf ? uint16_t(pf->pri_ctrl_cap.vqfrsm) : n->params.max_ioqpairs + 1;
    // The queue count above includes the admin queue in both cases. For a virtual function both
    // numbers are maximums from the primary controller's capabilities, while nvme_init_state holds
    // what is assigned right now.
    const uint64_t nr_vectors = pf ? uint16_t(pf->pri_ctrl_cap.vifrsm) : n->params.msix_qsize;
    const NvmeBarLayout bar = nvme_bar_layout(nr_queues, nr_vectors);
    // The container spans the whole BAR. The register region covers its start, and msix_init
    // places the table and pending bits behind it.
    memory_region_init_container(&n->bar0, n, "nvme-bar0", bar.bar_size);
    memory_region_init_with_ops(&n->iomem, n, &nvme_mmio_ops, n, "nvme", bar.reg_size);
    memory_region_attach_subregion(&n->bar0, 0, &n->iomem);
    if (pf) {
        pcie_sriov_vf_register_bar(n, 0, &n->bar0);
    } else {
        pci_register_bar(n, 0, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, &n->bar0);
    }
    LocalError msix_err;
    const int rc = msix_init(n, uint16_t(nr_vectors), &n->bar0, 0, unsigned(bar.msix_table_offset), &n->bar0, 0,
                             unsigned(bar.msix_pba_offset), 0, msix_err.out());
    // A platform without MSI-X support leaves the controller with its interrupt pin, so this is
    // only a warning. Any other failure ends realize.
    if (rc == -ENOTSUP) {
        warn_report_msg("%s", error_message_text(msix_err.get()));
    } else if (rc < 0) {
        msix_err.forward(errp);
        return;
    }
    // The table was created for the largest number of vectors; the guest is shown the number it
    // has now. This needs the capability that msix_init adds.
    nvme_update_msixcap_ts(n, n->conf_msix_qsize);

    if (n->params.cmb_size_mb) {
        nvme_init_cmb(n);
    }
    if (n->pmr.dev) {
        nvme_init_pmr(n);
    }
    if (!pf && n->params.sriov_max_vfs) {
        nvme_init_sriov(n);
    }

    nvme_init_ctrl(n);
    // In legacy mode the guest finds the buffer through BAR 2 and never programs a base address.
    // The registers are filled and the address checks switched on here, or nvme_addr_is_cmb would
    // refuse every address.
    if (n->params.cmb_size_mb && n->params.legacy_cmb) {
        nvme_cmb_enable_regs(n);
        n->cmb.cmse = true;
    }
    if (n->ns.blkconf.blk) {
        // A drive given on the controller itself is always namespace 1 and is not shared with
        // other controllers.
        n->ns.nsid = n->ns.params.nsid = 1;
        n->ns.params.shared = false;
        if (!nvme_ns_setup(&n->ns, errp)) {
            return;
        }
        nvme_attach_ns(n, &n->ns);
    }
}

// Takes the device apart. The reset comes first because it drains requests and releases queues by
// walking the arrays that are cleared further down.
void nvme_exit(NvmeCtrl* n) {
    nvme_reset_controller(n, NvmeResetType::Function);
    if (n->subsys) {
        for (NvmeNamespace*& ns : n->namespaces) {
            if (ns) {
                // A namespace of a subsystem outlives this controller, so its count of attached
                // controllers has to be given back and the pointer dropped.
                ns->attached--;
                ns = nullptr;
            }
        }
        nvme_subsys_release_ctrl(n->subsys, n);
    }
    n->sq.clear();
    n->cq.clear();
    n->aer_reqs.clear();
    n->cmb.buf.reset();
    if (n->pmr.dev) {
        host_memory_backend_set_mapped(n->pmr.dev, false);
    }
    if (!pci_is_vf(n) && n->params.sriov_max_vfs) {
        pcie_sriov_pf_exit(n);
    }
    if (msix_present(n)) {
        msix_uninit(n, &n->bar0, &n->bar0);
    }
    memory_region_del_subregion(&n->bar0, &n->iomem);
}

// Function level and bus resets arrive here. They use the Function type, unlike the reset through
// CC, which uses Control.
void nvme_pci_reset(Device* dev) {
    trace_pci_nvme_pci_reset();
    NvmeCtrl* n = static_cast<NvmeCtrl*>(PCI_DEVICE(dev));
    nvme_reset_controller(n, NvmeResetType::Function);
}

void nvme_pci_write_config(PCIDevice* dev, uint32_t address, uint32_t val, int len) {
    // The order matters: this hook runs while the configuration space still holds the old values,
    // the default handler then stores the write, and the function level reset handler runs on the
    // stored result.
    nvme_sriov_pre_write_ctrl(static_cast<NvmeCtrl*>(dev), address, val, len);
    pci_default_write_config(dev, address, val, len);
    pcie_cap_flr_write_config(dev, address, val, len);
}

void nvme_get_smart_warning(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint8_t value = static_cast<NvmeCtrl*>(PCI_DEVICE(obj))->smart_critical_warning;
    visit_type_uint8(v, name, &value, errp);
}

// Lets a management client simulate SMART warnings. Unsupported bits are refused before anything
// changes. An event is queued only for a bit that goes from clear to set and that the guest has
// enabled in its event configuration.
void nvme_set_smart_warning(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    NvmeCtrl* n = static_cast<NvmeCtrl*>(PCI_DEVICE(obj));
    uint8_t value;
    if (!visit_type_uint8(v, name, &value, errp)) {
        return;
    }
    // Bit 5 (persistent memory region read-only) only with such a region.
    uint8_t cap = 0x1f;
    if (nvme_reg64(n, NVME_REG_CAP) & (uint64_t(1) << 56)) {
        cap |= 0x20;
    }
    if (value & ~cap) {
        error_set_msg(errp, "unsupported smart critical warning bits: 0x%x", unsigned(value & ~cap));
        return;
    }
    // The old value is kept to find the bits that are new. With 0x01 before, 0x03 now and both
    // enabled, bit 0 is skipped and only bit 1 queues an event. Clearing a bit queues nothing.
    const uint8_t old = n->smart_critical_warning;
    n->smart_critical_warning = value;
    for (unsigned bit = 0; bit < 6; bit++) {
        const uint8_t mask = uint8_t(1u << bit);
        if (!(value & mask) || (old & mask) || !(n->async_config & mask)) {
            continue;
        }
        // Maps the bit to the event information: bit 0, spare capacity, gives 2; bit 1,
        // temperature, gives 1; the others count as reliability and give 0.
        const uint8_t info = bit == 0 ? 0x02 : bit == 1 ? 0x01 : 0x00;
        nvme_queue_event(n, NVME_AER_TYPE_SMART, info, NVME_LOG_SMART_INFO);
    }
}

void nvme_instance_init(NvmeCtrl* n) {
    bootindex_property_add(n, &n->ns.blkconf.bootindex, "bootindex", "/namespace@1,0", n);
    object_property_add(n, "smart_critical_warning", "uint8", nvme_get_smart_warning, nvme_set_smart_warning);
}

// The defaults of 64 I/O pairs and 65 vectors fit together: one vector for each pair and one for
// the admin queue. num_queues defaults to 0, which means not set.
constexpr Property nvme_properties[] = {
    BLOCK_PROPERTIES(NvmeCtrl, ns.blkconf),
    PROPERTY(NvmeCtrl, params.serial, "serial"),
    PROPERTY_LINK(NvmeCtrl, pmr.dev, "pmrdev", TYPE_MEMORY_BACKEND),
    PROPERTY_LINK(NvmeCtrl, subsys, "subsys", TYPE_NVME_SUBSYS),
    PROPERTY(NvmeCtrl, params.cmb_size_mb, "cmb_size_mb", 0u),
    PROPERTY(NvmeCtrl, params.num_queues, "num_queues", 0u),
    PROPERTY(NvmeCtrl, params.max_ioqpairs, "max_ioqpairs", 64u),
    PROPERTY(NvmeCtrl, params.msix_qsize, "msix_qsize", uint16_t(65)),
    PROPERTY(NvmeCtrl, params.aerl, "aerl", uint8_t(3)),
    PROPERTY(NvmeCtrl, params.aer_max_queued, "aer_max_queued", 64u),
    PROPERTY(NvmeCtrl, params.mdts, "mdts", uint8_t(7)),
    PROPERTY(NvmeCtrl, params.vsl, "vsl", uint8_t(7)),
    PROPERTY(NvmeCtrl, params.use_intel_id, "use-intel-id", false),
    PROPERTY(NvmeCtrl, params.legacy_cmb, "legacy-cmb", false),
    PROPERTY(NvmeCtrl, params.ioeventfd, "ioeventfd", false),
    PROPERTY(NvmeCtrl, params.zasl, "zoned.zasl", uint8_t(0)),
    PROPERTY(NvmeCtrl, params.auto_transition_zones, "zoned.auto_transition", true),
    PROPERTY(NvmeCtrl, params.sriov_max_vfs, "sriov_max_vfs", uint8_t(0)),
    PROPERTY(NvmeCtrl, params.sriov_vq_flexible, "sriov_vq_flexible", uint16_t(0)),
    PROPERTY(NvmeCtrl, params.sriov_vi_flexible, "sriov_vi_flexible", uint16_t(0)),
    PROPERTY(NvmeCtrl, params.sriov_max_vi_per_vf, "sriov_max_vi_per_vf", uint8_t(0)),
    PROPERTY(NvmeCtrl, params.sriov_max_vq_per_vf, "sriov_max_vq_per_vf", uint8_t(0)),
};

// The device has no migration state and is marked so that a machine containing it cannot be
// migrated.
constexpr VMStateDescription nvme_vmstate{.name = "nvme", .unmigratable = true};

void nvme_class_init(PCIDeviceClass* pc) {
    pc->realize = hook<nvme_realize>;
    pc->exit = hook<nvme_exit>;
    pc->config_write = nvme_pci_write_config;
    pc->class_id = PCI_CLASS_STORAGE_EXPRESS;
    pc->revision = 2;
    pc->categories |= DEVICE_CATEGORY_STORAGE;
    pc->desc = "Non-Volatile Memory Express";
    pc->vmsd = &nvme_vmstate;
    pc->reset = nvme_pci_reset;
    device_class_set_props(pc, nvme_properties);
}

const TypeRegistration<NvmeCtrl> nvme_type{{
    .name = TYPE_NVME,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<nvme_instance_init>,
    .class_init = hook<nvme_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

const TypeRegistration<NvmeBus> nvme_bus_type{{
    .name = TYPE_NVME_BUS,
    .parent = TYPE_BUS,
}};

}  // namespace

// Enters a namespace in the table under its ID and counts the attachment, which nvme_exit takes
// back for controllers in a subsystem.
void nvme_attach_ns(NvmeCtrl* n, NvmeNamespace* ns) {
    assert(ns->nsid >= 1 && ns->nsid <= NVME_MAX_NAMESPACES);
    n->namespaces[ns->nsid] = ns;
    ns->attached++;
    // The deallocation limit is 2 GiB less 512 bytes, expressed in logical blocks: 4194303 blocks
    // of 512 bytes, or 524287 of 4096. The controller reports a single limit, so the smallest
    // among its namespaces is kept; zero means that none has been attached yet.
    const uint32_t dmrsl = 0x7ffffe00u >> ns->lbaf_ds;
    n->dmrsl = n->dmrsl ? std::min(n->dmrsl, dmrsl) : dmrsl;
}

NvmeSubsys* nvme_ctrl_subsys(NvmeCtrl* n) { return n->subsys; }

const std::string& nvme_ctrl_serial(NvmeCtrl* n) { return n->params.serial; }

void nvme_ctrl_set_cntlid(NvmeCtrl* n, uint16_t cntlid) { n->cntlid = cntlid; }

// The span points into the controller itself, so it is valid as long as the controller is, and
// changes made through it are seen by the controller.
std::span<NvmeSecondaryCtrlEntry> nvme_ctrl_secondary_ctrls(NvmeCtrl* n) {
    return std::span(n->sec_ctrl_list.sec, n->sec_ctrl_list.numcntl);
}

// The bus was created in realize with the controller as its parent, so the cast back is valid for
// a bus of this type.
NvmeCtrl* nvme_bus_ctrl(Bus* bus) { return static_cast<NvmeCtrl*>(PCI_DEVICE(bus->parent)); }

// Returns null for ID 0, for IDs beyond the table and for valid IDs with nothing attached, so
// callers can pass an ID taken from a command and need just one check.
NvmeNamespace* nvme_ns(NvmeCtrl* n, uint32_t nsid) {
    return nsid && nsid <= NVME_MAX_NAMESPACES ? n->namespaces[nsid] : nullptr;
}

}  // namespace zova
