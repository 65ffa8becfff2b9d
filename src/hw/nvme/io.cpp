// The I/O commands of the NVM command set on an NVM Express controller: reads, writes, compares, copies and
// the rest, each run on the namespace's block backend.

#include <cstring>
#include <vector>

#include "base/util/error_report.h"
#include "host/block/block.h"
#include "host/block/block_backend.h"
#include "host/block/block_int.h"
#include "hw/nvme/ctrl_internal.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(pci_nvme_io_cmd, "cid %u nsid 0x%x sqid %u opc 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_opc, "invalid opcode 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_lba_range, "start %lu count %lu limit %lu");
ZOVA_TRACE_EVENT(pci_nvme_err_mdts, "len %lu");
ZOVA_TRACE_EVENT(pci_nvme_block_status, "offset %ld bytes %ld pnum %ld ret 0x%x zeroed %d");
ZOVA_TRACE_EVENT(pci_nvme_err_aio, "cid %u err '%s' status 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_read, "cid %u nsid %u nlb %u count %lu lba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_write, "cid %u opname '%s' nsid %u nlb %u count %lu lba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_rw_cb, "cid %u blk '%s'");
ZOVA_TRACE_EVENT(pci_nvme_flush, "cid %u nsid %u");
ZOVA_TRACE_EVENT(pci_nvme_copy, "cid %u nsid %u nr %u format 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_copy_invalid_format, "format 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_copy_source_range, "slba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_copy_out, "slba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_verify, "cid %u nsid %u slba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_dsm, "nr %u attr 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_write_zeroes, "cid %u nsid %u slba %lu nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_err_zone_read_not_ok, "slba 0x%lx nlb %u status 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_append_not_at_start, "slba 0x%lx zone 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_zasl, "len %lu");

/// The first logical block of a command on a range, in CDW10 and CDW11.
uint64_t nvme_cmd_slba(const NvmeCmd& cmd) { return uint64_t(cmd.cdw10) | uint64_t(uint32_t(cmd.cdw11)) << 32; }

/// The number of logical blocks of a command on a range, which CDW12 holds less one.
uint32_t nvme_cmd_nlb(const NvmeCmd& cmd) { return (uint32_t(cmd.cdw12) & 0xffff) + 1; }

}  // namespace

uint16_t nvme_check_mdts(NvmeCtrl* n, uint64_t len) {
    if (n->params.mdts && len > uint64_t(n->page_size) << n->params.mdts) {
        trace_pci_nvme_err_mdts(len);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    return NVME_SUCCESS;
}

namespace {

uint16_t nvme_check_bounds(NvmeNamespace* ns, uint64_t slba, uint32_t nlb) {
    if (slba + nlb < slba || slba + nlb > ns->nlbas) {
        trace_pci_nvme_err_invalid_lba_range(slba, uint64_t(nlb), ns->nlbas);
        return NVME_LBA_RANGE | NVME_DNR;
    }
    return NVME_SUCCESS;
}

}  // namespace

// A block request failed: the command ends with the error its kind implies, and the host's log says why.
void nvme_aio_err(NvmeRequest* req, int ret) {
    uint16_t status;
    switch (req->cmd.opcode) {
    case NVME_NVM_CMD_FLUSH:
    case NVME_NVM_CMD_WRITE:
    case NVME_NVM_CMD_WRITE_ZEROES:
    case NVME_ZONED_CMD_ZONE_APPEND: status = NVME_WRITE_FAULT; break;
    case NVME_NVM_CMD_READ: status = NVME_UNRECOVERED_READ; break;
    default: status = NVME_INTERNAL_DEV_ERROR; break;
    }
    trace_pci_nvme_err_aio(unsigned(req->cqe.cid), strerror(-ret), status);
    error_report_msg("aio failed: %s", strerror(-ret));
    if (!req->status || status == NVME_INTERNAL_DEV_ERROR) {
        req->status = status;
    }
}

namespace {

void nvme_aio_done(NvmeRequest* req, int ret) {
    if (ret < 0 && !req->aio_error) {
        req->aio_error = ret;
    }
    assert(req->aio_pending > 0);
    if (--req->aio_pending) {
        return;
    }
    NvmeCtrl* n = req->sq->ctrl;
    switch (req->cmd.opcode) {
    case NVME_NVM_CMD_WRITE:
    case NVME_NVM_CMD_WRITE_ZEROES:
    case NVME_ZONED_CMD_ZONE_APPEND:
        // Whether or not the write worked, the zone's write pointer moves past it.
        if (req->ns->params.zoned) {
            nvme_finalize_zoned_write(req->ns, req);
        }
        break;
    default: break;
    }
    switch (req->cmd.opcode) {
    case NVME_NVM_CMD_READ:
    case NVME_NVM_CMD_WRITE:
    case NVME_ZONED_CMD_ZONE_APPEND:
    case NVME_NVM_CMD_COMPARE: {
        BlockAcctStats* stats = blk_get_stats(req->ns->blkconf.blk);
        if (req->aio_error) {
            block_acct_failed(stats, &req->acct);
        } else {
            block_acct_done(stats, &req->acct);
        }
        break;
    }
    default: break;
    }
    if (req->aio_error) {
        nvme_aio_err(req, req->aio_error);
    } else if (req->cmd.opcode == NVME_NVM_CMD_READ) {
        req->status = nvme_sg_copy(n, &req->sg, req->bounce, true);
    } else if (req->cmd.opcode == NVME_NVM_CMD_COMPARE) {
        std::vector<uint8_t> host(req->bounce.size());
        req->status = nvme_sg_copy(n, &req->sg, host, false);
        if (!req->status && host != req->bounce) {
            req->status = NVME_CMP_FAILURE;
        }
    }
    trace_pci_nvme_rw_cb(unsigned(req->cqe.cid), blk_name(req->ns->blkconf.blk));
    req->bounce.clear();
    req->bounce.shrink_to_fit();
    nvme_req_complete(req);
}

void nvme_aio_cb(NvmeRequest* req, int ret) { nvme_aio_done(req, ret); }

// Whether any block of the range lacks all of `flags` in the backend: 1 when one does, 0 when none, or a
// negative error.
int nvme_block_status_all(NvmeNamespace* ns, uint64_t slba, uint32_t nlb, int flags) {
    BlockNode* bs = blk_bs(ns->blkconf.blk);
    int64_t offset = int64_t(slba << ns->lbaf_ds);
    int64_t bytes = int64_t(uint64_t(nlb) << ns->lbaf_ds);
    while (bytes > 0) {
        int64_t pnum = 0;
        const int ret = bdrv_block_status(bs, offset, bytes, &pnum, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        trace_pci_nvme_block_status(offset, bytes, pnum, ret, (ret & BDRV_BLOCK_ZERO) != 0);
        if (!(ret & flags)) {
            return 1;
        }
        if (pnum <= 0) {
            break;
        }
        offset += pnum;
        bytes -= pnum;
    }
    return 0;
}

// With deallocated-block errors enabled, a read that touches unwritten blocks fails.
uint16_t nvme_check_dulbe(NvmeNamespace* ns, uint64_t slba, uint32_t nlb) {
    const int ret = nvme_block_status_all(ns, slba, nlb, BDRV_BLOCK_DATA);
    if (ret < 0) {
        error_report_msg("unable to get block status: %s", strerror(-ret));
        return NVME_INTERNAL_DEV_ERROR;
    }
    return ret ? NVME_DULB : NVME_SUCCESS;
}

/// The zone checks of a write, write zeroes or append, which move the zone's accepted write pointer. An append
/// learns here where its data goes: the command's SLBA and the completion's first two dwords.
uint16_t nvme_zoned_write_prepare(NvmeCtrl* n, NvmeRequest* req, uint64_t* slba, uint32_t nlb, uint64_t data_size,
                                  bool append, BlockAcctStats* stats) {
    NvmeNamespace* ns = req->ns;
    NvmeZone* zone = nvme_get_zone_by_slba(ns, *slba);
    if (append) {
        if (zone->d.za & NVME_ZA_ZRWA_VALID) {
            return NVME_ZONE_INVALID_OP | NVME_DNR;
        }
        if (*slba != uint64_t(zone->d.zslba)) {
            trace_pci_nvme_err_append_not_at_start(*slba, uint64_t(zone->d.zslba));
            block_acct_invalid(stats, BLOCK_IO_WRITE);
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        if (n->params.zasl && data_size > uint64_t(n->page_size) << n->params.zasl) {
            trace_pci_nvme_err_zasl(data_size);
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        *slba = zone->w_ptr;
        req->cmd.cdw10 = uint32_t(*slba);
        req->cmd.cdw11 = uint32_t(*slba >> 32);
        req->cqe.result = uint32_t(*slba);
        req->cqe.dw1 = uint32_t(*slba >> 32);
    }
    if (uint16_t status = nvme_check_zone_state_for_write(ns, zone, *slba, nlb)) {
        block_acct_invalid(stats, BLOCK_IO_WRITE);
        return status | NVME_DNR;
    }
    if (uint16_t status = nvme_zrm_auto(n, ns, zone)) {
        block_acct_invalid(stats, BLOCK_IO_WRITE);
        return status | NVME_DNR;
    }
    if (!(zone->d.za & NVME_ZA_ZRWA_VALID)) {
        zone->w_ptr += nlb;
    }
    return NVME_SUCCESS;
}

uint16_t nvme_rw(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    uint64_t slba = nvme_cmd_slba(req->cmd);
    const uint32_t nlb = nvme_cmd_nlb(req->cmd);
    const uint64_t len = uint64_t(nlb) << ns->lbaf_ds;
    const uint8_t opc = req->cmd.opcode;
    const bool append = opc == NVME_ZONED_CMD_ZONE_APPEND;
    const bool is_write = opc == NVME_NVM_CMD_WRITE || append;
    if (is_write) {
        trace_pci_nvme_write(unsigned(req->cqe.cid), append ? "zone append" : "write", ns->nsid, nlb, len, slba);
    } else {
        trace_pci_nvme_read(unsigned(req->cqe.cid), ns->nsid, nlb, len, slba);
    }
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    const BlockAcctType type = is_write ? BLOCK_IO_WRITE : BLOCK_IO_READ;
    if (uint16_t status = nvme_check_mdts(n, len)) {
        block_acct_invalid(stats, type);
        return status;
    }
    if (uint16_t status = nvme_check_bounds(ns, slba, nlb)) {
        block_acct_invalid(stats, type);
        return status;
    }
    if (ns->params.zoned) {
        if (is_write) {
            if (uint16_t status = nvme_zoned_write_prepare(n, req, &slba, nlb, len, append, stats)) {
                return status;
            }
        } else if (uint16_t status = nvme_check_zone_read(ns, slba, nlb)) {
            trace_pci_nvme_err_zone_read_not_ok(slba, nlb, status);
            block_acct_invalid(stats, type);
            return status | NVME_DNR;
        }
    }
    if (!is_write && (ns->error_recovery & NVME_DULBE)) {
        if (uint16_t status = nvme_check_dulbe(ns, slba, nlb)) {
            block_acct_invalid(stats, type);
            return status | NVME_DNR;
        }
    }
    uint16_t status = nvme_map_dptr(n, &req->sg, len, &req->cmd);
    req->bounce.assign(size_t(len), 0);
    if (!status && is_write) {
        status = nvme_sg_copy(n, &req->sg, req->bounce, false);
    }
    if (status) {
        // The write already took its place in the zone: the write pointer moves past it as past a failed write,
        // or the zone would refuse every later write.
        if (is_write && ns->params.zoned) {
            nvme_finalize_zoned_write(ns, req);
        }
        req->bounce.clear();
        block_acct_invalid(stats, type);
        return status | NVME_DNR;
    }
    zova_iovec_init_over_buf(&req->ziov, req->bounce.data(), req->bounce.size());
    req->aio_pending = 1;
    req->aio_error = 0;
    const int64_t offset = int64_t(slba << ns->lbaf_ds);
    block_acct_start(stats, &req->acct, int64_t(len), type);
    if (is_write) {
        blk_aio_pwritev(ns->blkconf.blk, offset, &req->ziov, 0, {nvme_aio_cb, req});
    } else {
        blk_aio_preadv(ns->blkconf.blk, offset, &req->ziov, 0, {nvme_aio_cb, req});
    }
    return NVME_NO_COMPLETE;
}

uint16_t nvme_write_zeroes(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    uint64_t slba = nvme_cmd_slba(req->cmd);
    const uint32_t nlb = nvme_cmd_nlb(req->cmd);
    trace_pci_nvme_write_zeroes(unsigned(req->cqe.cid), ns->nsid, slba, nlb);
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    if (uint16_t status = nvme_check_bounds(ns, slba, nlb)) {
        block_acct_invalid(stats, BLOCK_IO_WRITE);
        return status;
    }
    if (ns->params.zoned) {
        if (uint16_t status = nvme_zoned_write_prepare(n, req, &slba, nlb, 0, false, stats)) {
            return status;
        }
    }
    // Deallocate (bit 25) lets the backend unmap the range.
    const BdrvReqFlags flags = (uint32_t(req->cmd.cdw12) & (1u << 25)) ? BDRV_REQ_UNMAP_OK : BdrvReqFlags(0);
    req->aio_pending = 1;
    req->aio_error = 0;
    blk_aio_pwrite_zeroes(ns->blkconf.blk, int64_t(slba << ns->lbaf_ds), int64_t(uint64_t(nlb) << ns->lbaf_ds), flags,
                          {nvme_aio_cb, req});
    return NVME_NO_COMPLETE;
}

uint16_t nvme_flush(NvmeCtrl* n, NvmeRequest* req) {
    trace_pci_nvme_flush(unsigned(req->cqe.cid), uint32_t(req->cmd.nsid));
    req->aio_pending = 0;
    req->aio_error = 0;
    // The broadcast identifier flushes every attached namespace.
    std::vector<NvmeNamespace*> targets;
    if (uint32_t(req->cmd.nsid) == 0xffffffff) {
        for (NvmeNamespace* ns : n->namespaces) {
            if (ns) {
                targets.push_back(ns);
            }
        }
    } else {
        targets.push_back(req->ns);
    }
    if (targets.empty()) {
        return NVME_SUCCESS;
    }
    req->aio_pending = unsigned(targets.size());
    for (NvmeNamespace* ns : targets) {
        blk_aio_flush(ns->blkconf.blk, {nvme_aio_cb, req});
    }
    return NVME_NO_COMPLETE;
}

struct NvmeDsmRange {
    le32 cattr;
    le32 nlb;
    le64 slba;
};

static_assert(sizeof(NvmeDsmRange) == 16);

uint16_t nvme_dsm(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint32_t attr = uint32_t(req->cmd.cdw11);
    const unsigned nr = (uint32_t(req->cmd.cdw10) & 0xff) + 1;
    trace_pci_nvme_dsm(nr, attr);
    if (!(attr & (1u << 2))) {
        return NVME_SUCCESS;
    }
    std::vector<NvmeDsmRange> ranges(nr);
    if (uint16_t status = nvme_h2c(n, bytes_of(std::span(ranges)), req)) {
        return status;
    }
    req->aio_pending = 1;  // held until every range is issued
    req->aio_error = 0;
    for (const NvmeDsmRange& range : ranges) {
        const uint64_t slba = range.slba;
        const uint32_t nlb = range.nlb;
        if (!nlb) {
            continue;
        }
        if (nvme_check_bounds(ns, slba, nlb) || (n->dmrsl && nlb > n->dmrsl)) {
            continue;
        }
        req->aio_pending++;
        blk_aio_pdiscard(ns->blkconf.blk, int64_t(slba << ns->lbaf_ds), int64_t(uint64_t(nlb) << ns->lbaf_ds),
                         {nvme_aio_cb, req});
    }
    nvme_aio_done(req, 0);
    return NVME_NO_COMPLETE;
}

uint16_t nvme_compare(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint64_t slba = nvme_cmd_slba(req->cmd);
    const uint32_t nlb = nvme_cmd_nlb(req->cmd);
    const uint64_t len = uint64_t(nlb) << ns->lbaf_ds;
    if (uint16_t status = nvme_check_mdts(n, len)) {
        return status;
    }
    if (uint16_t status = nvme_check_bounds(ns, slba, nlb)) {
        return status;
    }
    if (uint16_t status = nvme_map_dptr(n, &req->sg, len, &req->cmd)) {
        return status;
    }
    req->bounce.assign(size_t(len), 0);
    zova_iovec_init_over_buf(&req->ziov, req->bounce.data(), req->bounce.size());
    req->aio_pending = 1;
    req->aio_error = 0;
    block_acct_start(blk_get_stats(ns->blkconf.blk), &req->acct, int64_t(len), BLOCK_IO_READ);
    blk_aio_preadv(ns->blkconf.blk, int64_t(slba << ns->lbaf_ds), &req->ziov, 0, {nvme_aio_cb, req});
    return NVME_NO_COMPLETE;
}

constexpr size_t NVME_COPY_FORMAT0_SIZE = 32;

void nvme_copy_source_range(const NvmeRequest* req, unsigned idx, uint64_t* slba, uint32_t* nlb) {
    const uint8_t* range = req->copy_ranges.data() + idx * NVME_COPY_FORMAT0_SIZE;
    uint64_t lba = 0;
    for (int i = 7; i >= 0; i--) {
        lba = lba << 8 | range[8 + i];
    }
    *slba = lba;
    *nlb = uint32_t(range[16] | range[17] << 8) + 1;
}

void nvme_copy_finish(NvmeRequest* req) {
    if (req->copy_idx < req->copy_nr) {
        req->cqe.result = req->copy_idx;
    }
    req->bounce.clear();
    req->copy_ranges.clear();
    nvme_req_complete(req);
}

void nvme_do_copy(NvmeRequest* req);

void nvme_copy_out_cb(NvmeRequest* req, int ret) {
    if (ret < 0) {
        req->status = NVME_INTERNAL_DEV_ERROR;
        nvme_copy_finish(req);
        return;
    }
    uint64_t slba;
    uint32_t nlb;
    nvme_copy_source_range(req, req->copy_idx, &slba, &nlb);
    req->copy_slba += nlb;
    req->copy_idx++;
    nvme_do_copy(req);
}

void nvme_copy_in_cb(NvmeRequest* req, int ret) {
    if (ret < 0) {
        req->status = NVME_INTERNAL_DEV_ERROR;
        nvme_copy_finish(req);
        return;
    }
    NvmeNamespace* ns = req->ns;
    uint64_t slba;
    uint32_t nlb;
    nvme_copy_source_range(req, req->copy_idx, &slba, &nlb);
    trace_pci_nvme_copy_out(req->copy_slba, nlb);
    if (uint16_t status = nvme_check_bounds(ns, req->copy_slba, nlb)) {
        req->status = status;
        nvme_copy_finish(req);
        return;
    }
    zova_iovec_init_over_buf(&req->ziov, req->bounce.data(), size_t(uint64_t(nlb) << ns->lbaf_ds));
    blk_aio_pwritev(ns->blkconf.blk, int64_t(req->copy_slba << ns->lbaf_ds), &req->ziov, 0, {nvme_copy_out_cb, req});
}

void nvme_do_copy(NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    if (req->copy_idx >= req->copy_nr) {
        nvme_copy_finish(req);
        return;
    }
    uint64_t slba;
    uint32_t nlb;
    nvme_copy_source_range(req, req->copy_idx, &slba, &nlb);
    trace_pci_nvme_copy_source_range(slba, nlb);
    if (nlb > ns->params.mssrl) {
        req->status = NVME_CMD_SIZE_LIMIT | NVME_DNR;
        nvme_copy_finish(req);
        return;
    }
    if (uint16_t status = nvme_check_bounds(ns, slba, nlb)) {
        req->status = status;
        nvme_copy_finish(req);
        return;
    }
    zova_iovec_init_over_buf(&req->ziov, req->bounce.data(), size_t(uint64_t(nlb) << ns->lbaf_ds));
    blk_aio_preadv(ns->blkconf.blk, int64_t(slba << ns->lbaf_ds), &req->ziov, 0, {nvme_copy_in_cb, req});
}

uint16_t nvme_copy(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint32_t dw12 = req->cmd.cdw12;
    const unsigned nr = (dw12 & 0xff) + 1;
    const unsigned format = (dw12 >> 8) & 0xf;
    trace_pci_nvme_copy(unsigned(req->cqe.cid), ns->nsid, nr, format);
    // Only the first source range format: the second carries 64-bit guards, which need protection information.
    if (format != 0) {
        trace_pci_nvme_err_copy_invalid_format(format);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (nr > unsigned(ns->params.msrc) + 1) {
        return NVME_CMD_SIZE_LIMIT | NVME_DNR;
    }
    req->copy_ranges.assign(nr * NVME_COPY_FORMAT0_SIZE, 0);
    if (uint16_t status = nvme_h2c(n, req->copy_ranges, req)) {
        req->copy_ranges.clear();
        return status;
    }
    req->copy_slba = nvme_cmd_slba(req->cmd);
    req->copy_idx = 0;
    req->copy_nr = nr;
    req->bounce.assign(size_t(uint64_t(ns->params.mssrl) << ns->lbaf_ds), 0);
    nvme_do_copy(req);
    return NVME_NO_COMPLETE;
}

uint16_t nvme_verify(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint64_t slba = nvme_cmd_slba(req->cmd);
    const uint32_t nlb = nvme_cmd_nlb(req->cmd);
    const uint64_t len = uint64_t(nlb) << ns->lbaf_ds;
    trace_pci_nvme_verify(unsigned(req->cqe.cid), ns->nsid, slba, nlb);
    // Limited by the verify size limit, not by the transfer size.
    if (len > uint64_t(n->page_size) << n->params.vsl) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (uint16_t status = nvme_check_bounds(ns, slba, nlb)) {
        return status;
    }
    req->bounce.assign(size_t(len), 0);
    zova_iovec_init_over_buf(&req->ziov, req->bounce.data(), req->bounce.size());
    req->aio_pending = 1;
    req->aio_error = 0;
    blk_aio_preadv(ns->blkconf.blk, int64_t(slba << ns->lbaf_ds), &req->ziov, 0, {nvme_aio_cb, req});
    return NVME_NO_COMPLETE;
}

using NvmeEffectsTable = std::array<uint32_t, 256>;

template <size_t N>
constexpr NvmeEffectsTable nvme_effects_table(const std::pair<uint8_t, uint32_t> (&entries)[N]) {
    NvmeEffectsTable table = {};
    for (const auto& [opcode, effects] : entries) {
        table[opcode] = effects;
    }
    return table;
}

constexpr NvmeEffectsTable nvme_nvm_iocs = nvme_effects_table(nvme_nvm_effects);
constexpr NvmeEffectsTable nvme_zoned_iocs = nvme_effects_table(nvme_zoned_effects);

}  // namespace

// Chooses the I/O commands a namespace accepts from the command sets the host enabled (CC.CSS): NVM namespaces
// take the NVM set unless only admin commands are enabled.
void nvme_select_ns_iocs(NvmeCtrl* n, NvmeNamespace* ns) {
    ns->iocs = nullptr;
    const unsigned css = cc_css(nvme_reg32(n, NVME_REG_CC));
    if (ns->csi == 0 && css != 7) {
        ns->iocs = nvme_nvm_iocs.data();
    } else if (ns->csi == 2) {
        // A zoned namespace takes zone commands only when the host enabled every I/O command set.
        if (css == 6) {
            ns->iocs = nvme_zoned_iocs.data();
        } else if (css == 0) {
            ns->iocs = nvme_nvm_iocs.data();
        }
    }
}

uint16_t nvme_io_cmd(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_io_cmd(unsigned(req->cmd.cid), nsid, req->sq->sqid, req->cmd.opcode);
    // A flush to every namespace needs no namespace of its own.
    if (req->cmd.opcode == NVME_NVM_CMD_FLUSH && nsid == 0xffffffff) {
        return nvme_flush(n, req);
    }
    if (nsid == 0 || nsid > NVME_MAX_NAMESPACES) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    req->ns = n->namespaces[nsid];
    if (!req->ns) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (req->cmd.opcode != NVME_NVM_CMD_FLUSH) {
        // A namespace attached after the controller was enabled, other than by Namespace Attachment, accepts no
        // command set until the next enable.
        if (!req->ns->iocs || !(req->ns->iocs[req->cmd.opcode] & 1)) {
            trace_pci_nvme_err_invalid_opc(req->cmd.opcode);
            return NVME_INVALID_OPCODE | NVME_DNR;
        }
        if (req->ns->status) {
            return req->ns->status;
        }
        if ((req->cmd.flags & 3) != 0) {
            return NVME_INVALID_FIELD;  // fused operations are not offered
        }
    }
    switch (req->cmd.opcode) {
    case NVME_NVM_CMD_FLUSH: return nvme_flush(n, req);
    case NVME_NVM_CMD_READ:
    case NVME_NVM_CMD_WRITE:
    case NVME_ZONED_CMD_ZONE_APPEND: return nvme_rw(n, req);
    case NVME_ZONED_CMD_MGMT_SEND: return nvme_zone_mgmt_send(n, req);
    case NVME_ZONED_CMD_MGMT_RECV: return nvme_zone_mgmt_recv(n, req);
    case NVME_NVM_CMD_WRITE_ZEROES: return nvme_write_zeroes(n, req);
    case NVME_NVM_CMD_DSM: return nvme_dsm(n, req);
    case NVME_NVM_CMD_COMPARE: return nvme_compare(n, req);
    case NVME_NVM_CMD_VERIFY: return nvme_verify(n, req);
    case NVME_NVM_CMD_COPY: return nvme_copy(n, req);
    default: trace_pci_nvme_err_invalid_opc(req->cmd.opcode); return NVME_INVALID_OPCODE | NVME_DNR;
    }
}

}  // namespace zova
