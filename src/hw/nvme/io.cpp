// The I/O commands of the NVM command set on an NVM Express controller: reads, writes, compares, copies and
// the rest, each run on the namespace's block backend.

#include <cstring>
#include <vector>

#include "base/util/error_report.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "hw/nvme/ctrl_internal.h"

namespace zova {
namespace {

// Decodes an I/O command, checks it and runs it as a chain of asynchronous block requests, in
// which one callback starts the next. Reads, writes, compares and verifies keep their state in the
// request, above all in its two bounce buffers. Flush, Dataset Management and Copy keep theirs in
// a control block derived from Aiocb, which can be cancelled. The handlers here return
// NVME_NO_COMPLETE once a chain has taken over the request, and a plain status if it ended before
// that. The chains end in nvme_req_complete().
ZOVA_TRACE_EVENT(pci_nvme_io_cmd, "cid %u nsid 0x%x sqid %u opc 0x%x opname '%s'");
ZOVA_TRACE_EVENT(pci_nvme_err_mdts, "len %lu");
ZOVA_TRACE_EVENT(pci_nvme_err_aio, "cid %u err '%s' status 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_read, "cid %u nsid %u nlb %u count %lu lba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_write, "cid %u opname '%s' nsid %u nlb %u count %lu lba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_rw_cb, "cid %u blk '%s'");
ZOVA_TRACE_EVENT(pci_nvme_rw_complete_cb, "cid %u blk '%s'");
ZOVA_TRACE_EVENT(pci_nvme_dif_rw, "pract 0x%x prinfo 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_dif_rw_cb, "cid %u blk '%s'");
ZOVA_TRACE_EVENT(pci_nvme_dif_rw_mdata_in_cb, "cid %u blk '%s'");
ZOVA_TRACE_EVENT(pci_nvme_dif_rw_mdata_out_cb, "cid %u blk '%s'");
ZOVA_TRACE_EVENT(pci_nvme_dif_rw_check_cb, "cid %u prinfo 0x%x apptag 0x%x appmask 0x%x reftag 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_compare, "cid %u nsid %u slba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_compare_data_cb, "cid %u");
ZOVA_TRACE_EVENT(pci_nvme_compare_mdata_cb, "cid %u");
ZOVA_TRACE_EVENT(pci_nvme_verify_mdata_in_cb, "cid %u blk '%s'");
ZOVA_TRACE_EVENT(pci_nvme_verify_cb, "cid %u prinfo 0x%x apptag 0x%x appmask 0x%x reftag 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_flush_ns, "nsid 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_dsm_deallocate, "slba %lu nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_dsm_single_range_limit_exceeded, "nlb %u dmrsl %u");
ZOVA_TRACE_EVENT(pci_nvme_misc_cb, "cid %u");
ZOVA_TRACE_EVENT(pci_nvme_flush, "cid %u nsid %u");
ZOVA_TRACE_EVENT(pci_nvme_copy, "cid %u nsid %u nr %u format 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_copy_invalid_format, "format 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_copy_source_range, "slba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_copy_out, "slba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_verify, "cid %u nsid %u slba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_dsm, "nr %u attr 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_zone_read_not_ok, "slba 0x%lx nlb %u status 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_append_not_at_start, "slba 0x%lx zone 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_zasl, "len %lu");

/// The first logical block of a command on a range, in CDW10 and CDW11.
uint64_t nvme_cmd_slba(const NvmeSqe& cmd) { return uint64_t(cmd.cdw10) | uint64_t(uint32_t(cmd.cdw11)) << 32; }

/// The number of logical blocks of a command on a range, which CDW12 holds less one.
uint32_t nvme_cmd_nlb(const NvmeSqe& cmd) { return (uint32_t(cmd.cdw12) & 0xffff) + 1; }

}  // namespace

// An mdts of 0 sets no limit. Otherwise the limit is the page size times a power of two: 4096-byte
// pages with mdts 7 allow 524288 bytes.
uint16_t nvme_check_transfer_limit(NvmeCtrl* n, uint64_t len) {
    if (n->params.mdts && len > uint64_t(n->page_size) << n->params.mdts) {
        trace_pci_nvme_err_mdts(len);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    return NVME_SUCCESS;
}

namespace {

// The names of the I/O opcodes in traces.
const char* nvme_io_opc_str(uint8_t opcode) {
    switch (opcode) {
    case NVME_NVM_CMD_FLUSH: return "NVME_NVM_CMD_FLUSH";
    case NVME_NVM_CMD_WRITE: return "NVME_NVM_CMD_WRITE";
    case NVME_NVM_CMD_READ: return "NVME_NVM_CMD_READ";
    case NVME_NVM_CMD_COMPARE: return "NVME_NVM_CMD_COMPARE";
    case NVME_NVM_CMD_WRITE_ZEROES: return "NVME_NVM_CMD_WRITE_ZEROES";
    case NVME_NVM_CMD_DSM: return "NVME_NVM_CMD_DSM";
    case NVME_NVM_CMD_VERIFY: return "NVME_NVM_CMD_VERIFY";
    case NVME_NVM_CMD_COPY: return "NVME_NVM_CMD_COPY";
    case NVME_ZONED_CMD_MGMT_SEND: return "NVME_ZONED_CMD_MGMT_SEND";
    case NVME_ZONED_CMD_MGMT_RECV: return "NVME_ZONED_CMD_MGMT_RECV";
    case NVME_ZONED_CMD_ZONE_APPEND: return "NVME_ZONED_CMD_ZONE_APPEND";
    default: return "NVME_NVM_CMD_UNKNOWN";
    }
}

uint16_t nvme_check_bounds(NvmeNamespace* ns, uint64_t slba, uint32_t nlb) {
    // The first test catches a sum that wraps past 64 bits, which the second alone would let
    // through. A range that ends exactly at nlbas is accepted.
    if (slba + nlb < slba || slba + nlb > ns->nlbas) {
        trace_pci_nvme_err_invalid_lba_range(slba, uint64_t(nlb), ns->nlbas);
        return NVME_LBA_RANGE | NVME_DNR;
    }
    return NVME_SUCCESS;
}

}  // namespace

// Adds to the caller's totals instead of setting them, so several backends can be summed. Bytes
// are counted in units of 512 with the remainder dropped: 1600 bytes count as 3.
void nvme_set_blk_stats(BlockBackend* blk, uint64_t* units_read, uint64_t* units_written, uint64_t* reads,
                        uint64_t* writes) {
    const BlockAcctStats* stats = blk_get_stats(blk);
    *units_read += stats->byte_count[BLOCK_IO_READ] / 512;
    *units_written += stats->byte_count[BLOCK_IO_WRITE] / 512;
    *reads += stats->op_count[BLOCK_IO_READ];
    *writes += stats->op_count[BLOCK_IO_WRITE];
}

// A block request failed: the command ends with the error its kind implies, and the host's log says why.
void nvme_aio_err(NvmeRequest* req, int ret) {
    uint16_t status;
    // Commands not named here, such as Compare, Verify, Copy and Dataset Management, end with an
    // internal device error.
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
    // A status set earlier is kept, except that an internal device error replaces it.
    if (!req->status || status == NVME_INTERNAL_DEV_ERROR) {
        req->status = status;
    }
}

namespace {

// Whether any block of the range lacks all of `flags` in the backend: 1 when one does, 0 when none, or a
// negative error.
int nvme_block_status_all(NvmeNamespace* ns, uint64_t slba, uint32_t nlb, int flags) {
    BlockNode* bs = blk_root_bs(ns->blkconf.blk);
    int64_t offset = int64_t(slba << ns->lbaf_ds);
    int64_t bytes = int64_t(uint64_t(nlb) << ns->lbaf_ds);
    while (bytes > 0) {
        int64_t pnum = 0;
        const int ret = bdrv_block_status(bs, offset, bytes, &pnum, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        trace_pci_nvme_block_status(offset, bytes, pnum, ret, (ret & BDRV_BLOCK_ZERO) != 0);
        // An extent with none of the flags settles the answer, so the rest of the range is not
        // queried.
        if (!(ret & flags)) {
            return 1;
        }
        // Without progress the loop would never end; the answer then covers what was seen up to
        // here.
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
    // A single extent without the data flag makes the walk return 1, and the whole command then
    // ends with NVME_DULB.
    const int ret = nvme_block_status_all(ns, slba, nlb, BDRV_BLOCK_DATA);
    if (ret < 0) {
        error_report_msg("unable to get block status: %s", strerror(-ret));
        return NVME_INTERNAL_DEV_ERROR;
    }
    return ret ? NVME_DULB : NVME_SUCCESS;
}

// One entry of the range list as it lies in host memory. nvme_dsm() copies the list straight onto
// an array of these, so the order and size of the fields are fixed.
struct NvmeDsmRange {
    le32 cattr;
    le32 nlb;
    le64 slba;
};
static_assert(sizeof(NvmeDsmRange) == 16);

// ---- The data and metadata of a command ----

/// The values of a command on a range of blocks.
struct NvmeRwArgs {
    uint64_t slba;
    uint32_t nlb;
    // Bytes of data alone. The metadata is counted apart in mlen, because it shares a transfer
    // with the data only in some layouts.
    uint64_t data_size;
    uint64_t mlen;
    uint8_t prinfo;
    uint64_t reftag;  ///< CDW3:CDW14.
    uint16_t apptag;
    uint16_t appmask;
};

// Callbacks decode the command again instead of keeping a copy of these values. Code that changes
// one of them must therefore write it back to the command, as nvme_zoned_write_prepare() does.
NvmeRwArgs nvme_rw_args(const NvmeNamespace* ns, const NvmeSqe& cmd) {
    NvmeRwArgs a;
    a.slba = nvme_cmd_slba(cmd);
    a.nlb = nvme_cmd_nlb(cmd);
    a.data_size = uint64_t(a.nlb) << ns->lbaf_ds;
    a.mlen = uint64_t(a.nlb) * ns->ms;
    // Bits 29:26 of CDW12, which hold PRACT and the bits that select the checks.
    a.prinfo = uint8_t((uint32_t(cmd.cdw12) >> 26) & 0xf);
    a.reftag = uint64_t(uint32_t(cmd.cdw3)) << 32 | uint32_t(cmd.cdw14);
    a.apptag = uint16_t(uint32_t(cmd.cdw15));
    // CDW15 packs two values: the expected tag in the low half and, here, the mask of the tag bits
    // that are compared.
    a.appmask = uint16_t(uint32_t(cmd.cdw15) >> 16);
    return a;
}

bool nvme_pi(const NvmeNamespace* ns) { return nvme_ns_pi_type(ns) != 0; }

/// With PRACT and metadata that is only the tuple, the host sends and receives data alone.
bool nvme_pract_tuple_only(const NvmeNamespace* ns, uint8_t prinfo) {
    // Metadata larger than the tuple still travels even with PRACT, since its other bytes belong
    // to the host.
    return nvme_pi(ns) && (prinfo & NVME_PRINFO_PRACT) && ns->ms == nvme_ns_tuple_size(ns);
}

/// Whether the metadata travels interleaved with the data of the command.
bool nvme_mdata_in_data(const NvmeNamespace* ns, uint8_t prinfo) {
    return ns->ms && nvme_ns_ext(ns) && !nvme_pract_tuple_only(ns, prinfo);
}

/// Whether the host gives or takes metadata for the command at all: with extended LBAs, or through a non-zero
/// MPTR; separate metadata without MPTR transfers none.
bool nvme_host_mdata(const NvmeNamespace* ns, const NvmeSqe& cmd, uint8_t prinfo) {
    if (!ns->ms || nvme_pract_tuple_only(ns, prinfo)) {
        return false;
    }
    return nvme_ns_ext(ns) || uint64_t(cmd.mptr) != 0;
}

// The size of the buffer behind the data pointer. For 8 blocks of 512 bytes with 8 bytes of
// metadata it is 4160 when they are interleaved and 4096 when the metadata is separate.
uint64_t nvme_mapped_len(const NvmeNamespace* ns, const NvmeRwArgs& a) {
    return a.data_size + (nvme_mdata_in_data(ns, a.prinfo) ? a.mlen : 0);
}

/// Splits a mapping of interleaved blocks into the runs of their data and of their metadata; either destination
/// may be null.
void nvme_sg_split(const NvmeSg* sg, const NvmeNamespace* ns, NvmeSg* data, NvmeSg* mdata) {
    const uint64_t lbasz = uint64_t(1) << ns->lbaf_ds;
    const uint64_t stride = lbasz + ns->ms;
    // Counts over the whole mapping and is not reset for an entry, so a block that straddles two
    // entries keeps its place.
    uint64_t pos = 0;
    for (const NvmeSgEntry& e : sg->entries) {
        uint64_t done = 0;
        while (done < e.len) {
            const uint64_t in_block = pos % stride;
            const bool is_data = in_block < lbasz;
            // A run ends at the end of the entry or at the next border between data and metadata,
            // whichever comes first. With blocks of 512 and 8 bytes, one entry of 1040 gives runs
            // of 512, 8, 512 and 8.
            const uint64_t run = std::min(e.len - done, is_data ? lbasz - in_block : stride - in_block);
            NvmeSg* dst = is_data ? data : mdata;
            if (dst) {
                dst->entries.push_back({e.addr + done, run});
                dst->size += run;
            }
            done += run;
            pos += run;
        }
    }
}

/// Maps the command's data into the request's mapping: with extended LBAs only the data runs of the blocks.
uint16_t nvme_map_data(NvmeCtrl* n, uint32_t nlb, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const NvmeRwArgs a = nvme_rw_args(ns, req->cmd);
    (void)nlb;
    if (nvme_mdata_in_data(ns, a.prinfo)) {
        NvmeSg whole;
        if (uint16_t status = nvme_map_dptr(n, &whole, a.data_size + a.mlen, &req->cmd)) {
            return status;
        }
        // The runs are cut from the addresses of `whole`, so they must carry its DMA flag, which
        // tells the copy functions whether those are guest addresses or host pointers.
        nvme_sg_init(&req->sg, whole.flags & NVME_SG_DMA);
        nvme_sg_split(&whole, ns, &req->sg, nullptr);
        return NVME_SUCCESS;
    }
    return nvme_map_dptr(n, &req->sg, a.data_size, &req->cmd);
}

/// Maps the command's metadata into `req->msg`: the metadata runs of extended LBAs, or the buffer at MPTR.
uint16_t nvme_map_mdata(NvmeCtrl* n, uint32_t nlb, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint64_t mlen = uint64_t(nlb) * ns->ms;
    // One request may map its metadata twice: an unprotected read does so before the disc is read
    // and again for the copy.
    nvme_sg_unmap(&req->msg);
    if (nvme_ns_ext(ns)) {
        NvmeSg whole;
        if (uint16_t status = nvme_map_dptr(n, &whole, (uint64_t(nlb) << ns->lbaf_ds) + mlen, &req->cmd)) {
            return status;
        }
        nvme_sg_init(&req->msg, whole.flags & NVME_SG_DMA);
        nvme_sg_split(&whole, ns, nullptr, &req->msg);
        return NVME_SUCCESS;
    }
    return nvme_map_mptr(n, &req->msg, mlen, &req->cmd);
}

/// Moves the command's data between the host and `buf`.
uint16_t nvme_bounce_data(NvmeCtrl* n, std::span<uint8_t> buf, bool to_host, NvmeRequest* req) {
    // Needs req->sg to be filled by nvme_map_data() first, unlike the metadata counterpart below,
    // which maps for itself.
    return nvme_tx(n, &req->sg, buf, to_host);
}

/// Moves the command's metadata between the host and `buf`, mapping it first.
uint16_t nvme_bounce_mdata(NvmeCtrl* n, std::span<uint8_t> buf, bool to_host, NvmeRequest* req) {
    const uint32_t nlb = nvme_cmd_nlb(req->cmd);
    NvmeNamespace* ns = req->ns;
    if (nvme_ns_ext(ns)) {
        // Each block's metadata follows its data in the host's buffer.
        const uint64_t lbasz = uint64_t(1) << ns->lbaf_ds;
        NvmeSg whole;
        if (uint16_t status = nvme_map_dptr(n, &whole, uint64_t(nlb) * (lbasz + ns->ms), &req->cmd)) {
            return status;
        }
        // Skips the first block's data, then alternates between copying ms bytes and skipping
        // lbasz, so `buf` receives the metadata packed without gaps.
        return nvme_tx_interleaved(n, &whole, buf, ns->ms, uint32_t(lbasz), lbasz, to_host);
    }
    if (uint16_t status = nvme_map_mdata(n, nlb, req)) {
        return status;
    }
    return nvme_tx(n, &req->msg, buf, to_host);
}

// clear() alone keeps the capacity, so shrink_to_fit() follows to ask for the memory back;
// otherwise a request could hold on to the largest buffers it ever used.
void nvme_release_buffers(NvmeRequest* req) {
    req->bctx.data.bounce.clear();
    req->bctx.data.bounce.shrink_to_fit();
    req->bctx.mdata.bounce.clear();
    req->bctx.mdata.bounce.shrink_to_fit();
}

// The vector points into the bounce buffer, which must have its final size by now and must not be
// resized or released before the callback has run.
Aiocb* nvme_blk_read(BlockBackend* blk, int64_t offset, AioCompletion cb, NvmeRequest* req) {
    zova_iovec_init_over_buf(&req->bctx.data.iov, req->bctx.data.bounce.data(), req->bctx.data.bounce.size());
    return blk_aio_preadv(blk, offset, &req->bctx.data.iov, 0, cb);
}

Aiocb* nvme_blk_write(BlockBackend* blk, int64_t offset, AioCompletion cb, NvmeRequest* req) {
    zova_iovec_init_over_buf(&req->bctx.data.iov, req->bctx.data.bounce.data(), req->bctx.data.bounce.size());
    return blk_aio_pwritev(blk, offset, &req->bctx.data.iov, 0, cb);
}

Aiocb* nvme_blk_mdata(NvmeNamespace* ns, uint64_t slba, bool write, AioCompletion cb, NvmeRequest* req) {
    zova_iovec_init_over_buf(&req->bctx.mdata.iov, req->bctx.mdata.bounce.data(), req->bctx.mdata.bounce.size());
    // Metadata lies apart from the data on the same backend, packed from moff on. With ms 8, that
    // of block 100 starts at moff + 800.
    const int64_t offset = int64_t(ns->moff + slba * ns->ms);
    return write ? blk_aio_pwritev(ns->blkconf.blk, offset, &req->bctx.mdata.iov, 0, cb)
                 : blk_aio_preadv(ns->blkconf.blk, offset, &req->bctx.mdata.iov, 0, cb);
}

// ---- Read, Write, Write Zeroes and Zone Append ----

/// The zone checks of a write, write zeroes or append, which move the zone's accepted write pointer. An append
/// learns here where its data goes: the command's SLBA and the completion's first two dwords.
uint16_t nvme_zoned_write_prepare(NvmeCtrl* n, NvmeRequest* req, NvmeRwArgs* a, bool append, BlockAcctStats* stats) {
    NvmeNamespace* ns = req->ns;
    NvmeZone* zone = nvme_get_zone_by_slba(ns, a->slba);
    if (append) {
        // In such a zone w_ptr is not advanced below, so successive appends would be given the
        // same address.
        if (zone->d.za & NVME_ZA_ZRWA_VALID) {
            return NVME_ZONE_INVALID_OP | NVME_DNR;
        }
        // An append names its zone by the first block; the place inside the zone is chosen here,
        // not by the host.
        if (a->slba != uint64_t(zone->d.zslba)) {
            trace_pci_nvme_err_append_not_at_start(a->slba, uint64_t(zone->d.zslba));
            block_acct_invalid(stats, BLOCK_IO_WRITE);
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        // Works like the mdts limit, with 0 for none, but counts the data without its metadata.
        if (n->params.zasl && a->data_size > uint64_t(n->page_size) << n->params.zasl) {
            trace_pci_nvme_err_zasl(a->data_size);
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        const uint64_t zslba = a->slba;
        // w_ptr is advanced when a write is accepted, not when it ends, so two appends in flight
        // together land on different blocks.
        a->slba = zone->w_ptr;
        // nvme_dif_rw() and the callbacks decode the command again, so the new address has to go
        // back into it. If only *a changed, the metadata would be written as if the append had
        // landed at the start of the zone.
        req->cmd.cdw10 = uint32_t(a->slba);
        req->cmd.cdw11 = uint32_t(a->slba >> 32);
        req->cqe.result = uint32_t(a->slba);
        req->cqe.dw1 = uint32_t(a->slba >> 32);
        // With PIREMAP the reference tags follow the blocks to where they land.
        const bool piremap = (uint32_t(req->cmd.cdw12) >> 25) & 1;
        switch (nvme_ns_pi_type(ns)) {
        case 1:
            // Type 1 ties the tag to the address, and the host cannot know the address of an
            // append beforehand, so the tag has to be remapped.
            if (!piremap) {
                return NVME_INVALID_PROT_INFO | NVME_DNR;
            }
            [[fallthrough]];
        case 2:
            if (piremap) {
                // Moves the tag by the distance from the zone's start. An append to a zone at
                // 0x1000 that lands on 0x1010 turns tag 0x1000 into 0x1010. The sum is kept to 32
                // bits, and the upper half of a->reftag stays as it was.
                req->cmd.cdw14 = uint32_t(req->cmd.cdw14) + uint32_t(a->slba - zslba);
                a->reftag = (a->reftag & ~uint64_t(0xffffffff)) | uint32_t(req->cmd.cdw14);
            }
            break;
        case 3:
            // A type 3 tag does not count with the blocks, so there is nothing to remap.
            if (piremap) {
                return NVME_INVALID_PROT_INFO | NVME_DNR;
            }
            break;
        default: break;
        }
    }
    // Comes after the append has its address, so that the write is judged where it will land.
    if (uint16_t status = nvme_check_zone_state_for_write(ns, zone, a->slba, a->nlb)) {
        block_acct_invalid(stats, BLOCK_IO_WRITE);
        return status | NVME_DNR;
    }
    if (uint16_t status = nvme_zrm_auto(n, ns, zone)) {
        block_acct_invalid(stats, BLOCK_IO_WRITE);
        return status | NVME_DNR;
    }
    // Nothing after this point in the function can refuse the write. From here on, a caller that
    // gives up must go through nvme_write_refused(), so that the zone learns the write is over.
    if (!(zone->d.za & NVME_ZA_ZRWA_VALID)) {
        zone->w_ptr += a->nlb;
    }
    return NVME_SUCCESS;
}

bool nvme_is_write(uint8_t opc) {
    return opc == NVME_NVM_CMD_WRITE || opc == NVME_ZONED_CMD_ZONE_APPEND || opc == NVME_NVM_CMD_WRITE_ZEROES;
}

/// A write that was refused after it took its place in its zone still moves the zone's write pointer, as a
/// failed write does, or the zone would refuse every later write.
uint16_t nvme_write_refused(NvmeRequest* req, uint16_t status) {
    // nvme_dif_rw() sends refused reads here as well; for those just the buffers are released.
    if (req->ns->params.zoned && nvme_is_write(req->cmd.opcode)) {
        nvme_finalize_zoned_write(req->ns, req);
    }
    nvme_release_buffers(req);
    return status;
}

/// The end of Read, Write, Write Zeroes and Zone Append, protected or not.
void nvme_rw_complete_cb(NvmeRequest* req, int ret) {
    NvmeCtrl* n = req->sq->ctrl;
    NvmeNamespace* ns = req->ns;
    const uint8_t opc = req->cmd.opcode;
    trace_pci_nvme_rw_complete_cb(unsigned(req->cqe.cid), blk_name(ns->blkconf.blk));
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    // Write Zeroes never starts an accounting record, so there is none to close.
    if (opc != NVME_NVM_CMD_WRITE_ZEROES) {
        if (ret) {
            block_acct_failed(stats, &req->acct);
        } else {
            block_acct_done(stats, &req->acct);
        }
    }
    if (ret) {
        nvme_aio_err(req, ret);
    } else if (opc == NVME_NVM_CMD_READ && !nvme_pi(ns)) {
        // Copying waits until data and metadata have both been read, so a failed disc read
        // transfers nothing. Protected reads were already checked and copied in
        // nvme_dif_rw_check_cb().
        req->status = nvme_bounce_data(n, req->bctx.data.bounce, true, req);
        if (!req->status && nvme_host_mdata(ns, req->cmd, 0)) {
            req->status = nvme_bounce_mdata(n, req->bctx.mdata.bounce, true, req);
        }
    }
    if (ns->params.zoned && nvme_is_write(opc)) {
        // Whether or not the write worked, the zone's write pointer moves past it.
        nvme_finalize_zoned_write(ns, req);
    }
    nvme_release_buffers(req);
    nvme_req_complete(req);
}

/// The data phase is done: the metadata follows.
void nvme_rw_cb(NvmeRequest* req, int ret) {
    NvmeCtrl* n = req->sq->ctrl;
    NvmeNamespace* ns = req->ns;
    trace_pci_nvme_rw_cb(unsigned(req->cqe.cid), blk_name(ns->blkconf.blk));
    // Reached by unprotected commands; the protected path has callbacks of its own. Without
    // metadata the command ends right after its data.
    if (ret == 0 && ns->ms) {
        const NvmeRwArgs a = nvme_rw_args(ns, req->cmd);
        const uint8_t opc = req->cmd.opcode;
        if (opc == NVME_NVM_CMD_WRITE_ZEROES) {
            // The metadata of a zeroed range is zeroed as well, and the completion of this second
            // request ends the command.
            blk_aio_pwrite_zeroes(ns->blkconf.blk, int64_t(ns->moff + a.slba * ns->ms), int64_t(a.mlen),
                                  BDRV_REQ_UNMAP_OK, {nvme_rw_complete_cb, req});
            return;
        }
        // The protection bits are passed as 0 because this namespace has no protection. When the
        // host gives no metadata, a write leaves the stored metadata as it is.
        if (nvme_host_mdata(ns, req->cmd, 0)) {
            req->bctx.mdata.bounce.assign(size_t(a.mlen), 0);
            if (opc != NVME_NVM_CMD_READ && nvme_bounce_mdata(n, req->bctx.mdata.bounce, false, req)) {
                nvme_rw_complete_cb(req, -EFAULT);
                return;
            }
            // Maps ahead of the disc read so that a bad pointer is found early. The mapping is
            // made anew when nvme_rw_complete_cb() copies to the host.
            if (opc == NVME_NVM_CMD_READ && nvme_map_mdata(n, a.nlb, req)) {
                nvme_rw_complete_cb(req, -EFAULT);
                return;
            }
            nvme_blk_mdata(ns, a.slba, opc != NVME_NVM_CMD_READ, {nvme_rw_complete_cb, req}, req);
            return;
        }
    }
    nvme_rw_complete_cb(req, ret);
}

// ---- Protected reads and writes ----

void nvme_dif_rw_cb(NvmeRequest* req, int ret) {
    trace_pci_nvme_dif_rw_cb(unsigned(req->cqe.cid), blk_name(req->ns->blkconf.blk));
    nvme_rw_complete_cb(req, ret);
}

// Last step of a protected read, with data and metadata both in the bounce buffers. The tag is
// copied to a local because the check advances it. A block error skips all of this and goes to the
// common end.
void nvme_dif_rw_check_cb(NvmeRequest* req, int ret) {
    NvmeCtrl* n = req->sq->ctrl;
    NvmeNamespace* ns = req->ns;
    const NvmeRwArgs a = nvme_rw_args(ns, req->cmd);
    trace_pci_nvme_dif_rw_check_cb(unsigned(req->cqe.cid), a.prinfo, a.apptag, a.appmask, a.reftag);
    if (ret == 0) {
        uint64_t reftag = a.reftag;
        // Both mangle steps must precede the check, or blocks that were never written would fail
        // it. They also change what the host receives as metadata for those blocks.
        uint16_t status = nvme_dif_mangle_mdata(ns, req->bctx.mdata.bounce, a.slba);
        nvme_dif_mangle_unwritten(ns, req->bctx.data.bounce, req->bctx.mdata.bounce);
        if (!status) {
            status = nvme_dif_check(ns, req->bctx.data.bounce, req->bctx.mdata.bounce, a.prinfo, a.slba, a.apptag,
                                    a.appmask, &reftag);
        }
        // Data goes out only after the check has passed for the whole range, so the host does not
        // get part of a bad transfer.
        if (!status) {
            status = nvme_bounce_data(n, req->bctx.data.bounce, true, req);
        }
        if (!status && nvme_host_mdata(ns, req->cmd, a.prinfo)) {
            status = nvme_bounce_mdata(n, req->bctx.mdata.bounce, true, req);
        }
        req->status = status;
    }
    nvme_dif_rw_cb(req, ret);
}

// Runs when the data has been read and starts the read of the metadata, which
// nvme_dif_rw_check_cb() then judges.
void nvme_dif_rw_mdata_in_cb(NvmeRequest* req, int ret) {
    NvmeNamespace* ns = req->ns;
    trace_pci_nvme_dif_rw_mdata_in_cb(unsigned(req->cqe.cid), blk_name(ns->blkconf.blk));
    if (ret) {
        nvme_dif_rw_cb(req, ret);
        return;
    }
    nvme_blk_mdata(ns, nvme_cmd_slba(req->cmd), false, {nvme_dif_rw_check_cb, req}, req);
}

void nvme_dif_rw_mdata_out_cb(NvmeRequest* req, int ret) {
    NvmeNamespace* ns = req->ns;
    trace_pci_nvme_dif_rw_mdata_out_cb(unsigned(req->cqe.cid), blk_name(ns->blkconf.blk));
    // The buffer is empty for Write Zeroes without PRACT. No tuples are written then, and the
    // command ends with its data phase.
    if (ret || req->bctx.mdata.bounce.empty()) {
        nvme_dif_rw_cb(req, ret);
        return;
    }
    nvme_blk_mdata(ns, nvme_cmd_slba(req->cmd), true, {nvme_dif_rw_cb, req}, req);
}

// Reads go to disc and are checked in the callbacks; writes are checked or given tuples here,
// before anything reaches the disc. Data and metadata are separate block requests, data first. The
// metadata buffer has its full size even when the host sends none, because the tuples are stored
// on disc in either case.
uint16_t nvme_dif_rw(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const NvmeRwArgs a = nvme_rw_args(ns, req->cmd);
    const uint8_t opc = req->cmd.opcode;
    const bool pract = a.prinfo & NVME_PRINFO_PRACT;
    trace_pci_nvme_dif_rw(pract, a.prinfo);
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    if (opc == NVME_NVM_CMD_WRITE_ZEROES) {
        // No tuple comes from the host with this command, so a request to check one is refused.
        if (a.prinfo & NVME_PRINFO_PRCHK_MASK) {
            return nvme_write_refused(req, NVME_INVALID_PROT_INFO | NVME_DNR);
        }
        BdrvReqFlags flags = BDRV_REQ_UNMAP_OK;
        if (pract) {
            // Tuples for blocks of zeroes, which must stay allocated to keep them.
            req->bctx.mdata.bounce.assign(size_t(a.mlen), 0);
            const std::vector<uint8_t> zero(size_t(1) << ns->lbaf_ds, 0);
            uint64_t reftag = a.reftag;
            // One block of zeroes stands for all of them, paired with the next slice of metadata
            // each time. reftag lives outside the loop, so the tags run on: with tag 5 and a type
            // other than 3, three blocks get 5, 6 and 7.
            for (uint32_t i = 0; i < a.nlb; i++) {
                nvme_dif_pract_generate_dif(
                    ns, zero, std::span(req->bctx.mdata.bounce).subspan(size_t(i) * ns->ms, ns->ms), a.apptag, &reftag);
            }
            flags = 0;
        }
        blk_aio_pwrite_zeroes(ns->blkconf.blk, int64_t(a.slba << ns->lbaf_ds), int64_t(a.data_size), flags,
                              {nvme_dif_rw_mdata_out_cb, req});
        return NVME_NO_COMPLETE;
    }
    if (uint16_t status = nvme_map_data(n, a.nlb, req)) {
        return nvme_write_refused(req, status);
    }
    req->bctx.data.bounce.assign(size_t(a.data_size), 0);
    req->bctx.mdata.bounce.assign(size_t(a.mlen), 0);
    if (opc == NVME_NVM_CMD_READ) {
        block_acct_start(stats, &req->acct, int64_t(a.data_size), BLOCK_IO_READ);
        nvme_blk_read(ns->blkconf.blk, int64_t(a.slba << ns->lbaf_ds), {nvme_dif_rw_mdata_in_cb, req}, req);
        return NVME_NO_COMPLETE;
    }
    if (uint16_t status = nvme_bounce_data(n, req->bctx.data.bounce, false, req)) {
        return nvme_write_refused(req, status);
    }
    // Must come before the guard is computed, since the guard covers the host's metadata ahead of
    // the tuple. If the host sends only data, that buffer stays zero until the tuples are written
    // into it.
    if (nvme_host_mdata(ns, req->cmd, a.prinfo)) {
        if (uint16_t status = nvme_bounce_mdata(n, req->bctx.mdata.bounce, false, req)) {
            return nvme_write_refused(req, status);
        }
    }
    if (uint16_t status = nvme_check_prinfo(ns, a.prinfo, a.slba, a.reftag)) {
        return nvme_write_refused(req, status);
    }
    uint64_t reftag = a.reftag;
    // With PRACT the tuples are overwritten by fresh ones; without it the host's own tuples must
    // pass the check before they are stored.
    if (pract) {
        nvme_dif_pract_generate_dif(ns, req->bctx.data.bounce, req->bctx.mdata.bounce, a.apptag, &reftag);
    } else if (uint16_t status = nvme_dif_check(ns, req->bctx.data.bounce, req->bctx.mdata.bounce, a.prinfo, a.slba,
                                                a.apptag, a.appmask, &reftag)) {
        return nvme_write_refused(req, status);
    }
    block_acct_start(stats, &req->acct, int64_t(a.data_size), BLOCK_IO_WRITE);
    nvme_blk_write(ns->blkconf.blk, int64_t(a.slba << ns->lbaf_ds), {nvme_dif_rw_mdata_out_cb, req}, req);
    return NVME_NO_COMPLETE;
}

uint16_t nvme_read(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const NvmeRwArgs a = nvme_rw_args(ns, req->cmd);
    const uint64_t len = nvme_mapped_len(ns, a);
    trace_pci_nvme_read(unsigned(req->cqe.cid), ns->nsid, a.nlb, len, a.slba);
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    if (uint16_t status = nvme_check_transfer_limit(n, len)) {
        block_acct_invalid(stats, BLOCK_IO_READ);
        return status;
    }
    if (uint16_t status = nvme_check_bounds(ns, a.slba, a.nlb)) {
        block_acct_invalid(stats, BLOCK_IO_READ);
        return status;
    }
    if (ns->params.zoned) {
        if (uint16_t status = nvme_check_zone_read(ns, a.slba, a.nlb)) {
            trace_pci_nvme_err_zone_read_not_ok(a.slba, a.nlb, status);
            block_acct_invalid(stats, BLOCK_IO_READ);
            return status | NVME_DNR;
        }
    }
    if (ns->error_recovery & NVME_DULBE) {
        if (uint16_t status = nvme_check_dulbe(ns, a.slba, a.nlb)) {
            block_acct_invalid(stats, BLOCK_IO_READ);
            return status | NVME_DNR;
        }
    }
    // The paths part only after the checks that protected and plain reads share, so nvme_dif_rw()
    // need not repeat them.
    if (nvme_pi(ns)) {
        return nvme_dif_rw(n, req);
    }
    if (uint16_t status = nvme_map_data(n, a.nlb, req)) {
        block_acct_invalid(stats, BLOCK_IO_READ);
        return status | NVME_DNR;
    }
    req->bctx.data.bounce.assign(size_t(a.data_size), 0);
    block_acct_start(stats, &req->acct, int64_t(a.data_size), BLOCK_IO_READ);
    nvme_blk_read(ns->blkconf.blk, int64_t(a.slba << ns->lbaf_ds), {nvme_rw_cb, req}, req);
    return NVME_NO_COMPLETE;
}

// The order of the steps matters for zones. Limits and bounds come first and may simply return;
// nvme_zoned_write_prepare() then moves the write pointer, and refusals after it go through
// nvme_write_refused().
uint16_t nvme_do_write(NvmeCtrl* n, NvmeRequest* req, bool append, bool wrz) {
    NvmeNamespace* ns = req->ns;
    NvmeRwArgs a = nvme_rw_args(ns, req->cmd);
    const uint64_t len = nvme_mapped_len(ns, a);
    trace_pci_nvme_write(unsigned(req->cqe.cid),
                         wrz      ? "write zeroes"
                         : append ? "zone append"
                                  : "write",
                         ns->nsid, a.nlb, len, a.slba);
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    // Write Zeroes moves no data from the host, so the transfer limit does not apply to it.
    if (!wrz) {
        if (uint16_t status = nvme_check_transfer_limit(n, len)) {
            block_acct_invalid(stats, BLOCK_IO_WRITE);
            return status;
        }
    }
    if (uint16_t status = nvme_check_bounds(ns, a.slba, a.nlb)) {
        block_acct_invalid(stats, BLOCK_IO_WRITE);
        return status;
    }
    if (ns->params.zoned) {
        // Passes `a` by pointer because an append changes the address there; the offsets computed
        // below must use the new one.
        if (uint16_t status = nvme_zoned_write_prepare(n, req, &a, append, stats)) {
            return status;
        }
    }
    if (nvme_pi(ns)) {
        return nvme_dif_rw(n, req);
    }
    if (wrz) {
        // Deallocate (bit 25) lets the backend unmap the range.
        const BdrvReqFlags flags = (uint32_t(req->cmd.cdw12) & (1u << 25)) ? BDRV_REQ_UNMAP_OK : BdrvReqFlags(0);
        blk_aio_pwrite_zeroes(ns->blkconf.blk, int64_t(a.slba << ns->lbaf_ds), int64_t(a.data_size), flags,
                              {nvme_rw_cb, req});
        return NVME_NO_COMPLETE;
    }
    uint16_t status = nvme_map_data(n, a.nlb, req);
    req->bctx.data.bounce.assign(size_t(a.data_size), 0);
    if (!status) {
        status = nvme_bounce_data(n, req->bctx.data.bounce, false, req);
    }
    // Failures of mapping and of copying meet here. The zone has already accepted the write, so a
    // plain return would leave its write pointer behind.
    if (status) {
        block_acct_invalid(stats, BLOCK_IO_WRITE);
        return nvme_write_refused(req, status | NVME_DNR);
    }
    block_acct_start(stats, &req->acct, int64_t(a.data_size), BLOCK_IO_WRITE);
    nvme_blk_write(ns->blkconf.blk, int64_t(a.slba << ns->lbaf_ds), {nvme_rw_cb, req}, req);
    return NVME_NO_COMPLETE;
}

// ---- Compare and Verify ----

void nvme_compare_finish(NvmeRequest* req) {
    nvme_release_buffers(req);
    nvme_req_complete(req);
}

// Second half of Compare; the data already matched. Without protection the metadata must match
// byte for byte. With it, the stored tuples are checked against the command's tags and just the
// remaining bytes are compared.
void nvme_compare_mdata_cb(NvmeRequest* req, int ret) {
    NvmeCtrl* n = req->sq->ctrl;
    NvmeNamespace* ns = req->ns;
    const NvmeRwArgs a = nvme_rw_args(ns, req->cmd);
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    trace_pci_nvme_compare_mdata_cb(unsigned(req->cqe.cid));
    if (ret) {
        block_acct_failed(stats, &req->acct);
        nvme_aio_err(req, ret);
        nvme_compare_finish(req);
        return;
    }
    // The host's bytes need a buffer of their own, as the bounce buffer holds those read from the
    // disc.
    std::vector<uint8_t> host(req->bctx.mdata.bounce.size());
    if (uint16_t status = nvme_bounce_mdata(n, host, false, req)) {
        req->status = status;
        nvme_compare_finish(req);
        return;
    }
    if (!nvme_pi(ns)) {
        if (host != req->bctx.mdata.bounce) {
            req->status = NVME_CMP_FAILURE;
        } else {
            block_acct_done(stats, &req->acct);
        }
        nvme_compare_finish(req);
        return;
    }
    uint64_t reftag = a.reftag;
    req->status = nvme_dif_check(ns, req->bctx.data.bounce, req->bctx.mdata.bounce, a.prinfo, a.slba, a.apptag,
                                 a.appmask, &reftag);
    if (!req->status) {
        // The bytes of the metadata outside the tuple must match.
        const unsigned pil = nvme_ns_pil(ns);
        const unsigned tuple = nvme_ns_tuple_size(ns);
        for (size_t i = 0; i < host.size() && !req->status; i++) {
            const unsigned j = unsigned(i % ns->ms);
            // j is the position inside one block's metadata. With ms 16, pil 8 and a tuple of 8,
            // bytes 0 to 7 are compared and 8 to 15 left out.
            if ((j < pil || j >= pil + tuple) && host[i] != req->bctx.mdata.bounce[i]) {
                req->status = NVME_CMP_FAILURE;
            }
        }
    }
    nvme_compare_finish(req);
}

void nvme_compare_data_cb(NvmeRequest* req, int ret) {
    NvmeCtrl* n = req->sq->ctrl;
    NvmeNamespace* ns = req->ns;
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    trace_pci_nvme_compare_data_cb(unsigned(req->cqe.cid));
    if (ret) {
        block_acct_failed(stats, &req->acct);
        nvme_aio_err(req, ret);
        nvme_compare_finish(req);
        return;
    }
    std::vector<uint8_t> host(req->bctx.data.bounce.size());
    if (uint16_t status = nvme_bounce_data(n, host, false, req)) {
        req->status = status;
        nvme_compare_finish(req);
        return;
    }
    // A difference in the data decides the result, so the metadata is then not read at all.
    if (host != req->bctx.data.bounce) {
        req->status = NVME_CMP_FAILURE;
        nvme_compare_finish(req);
        return;
    }
    if (ns->ms) {
        req->bctx.mdata.bounce.assign(size_t(uint64_t(nvme_cmd_nlb(req->cmd)) * ns->ms), 0);
        nvme_blk_mdata(ns, nvme_cmd_slba(req->cmd), false, {nvme_compare_mdata_cb, req}, req);
        return;
    }
    block_acct_done(stats, &req->acct);
    nvme_compare_finish(req);
}

uint16_t nvme_compare(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const NvmeRwArgs a = nvme_rw_args(ns, req->cmd);
    trace_pci_nvme_compare(unsigned(req->cqe.cid), ns->nsid, a.slba, a.nlb);
    // Compare neither generates nor strips tuples, so PRACT is refused. That is also why the
    // length below counts the metadata of any extended namespace: the case where the host sends
    // data alone cannot occur.
    if (nvme_pi(ns) && (a.prinfo & NVME_PRINFO_PRACT)) {
        return NVME_INVALID_PROT_INFO | NVME_DNR;
    }
    const uint64_t len = a.data_size + (nvme_ns_ext(ns) ? a.mlen : 0);
    if (uint16_t status = nvme_check_transfer_limit(n, len)) {
        return status;
    }
    if (uint16_t status = nvme_check_bounds(ns, a.slba, a.nlb)) {
        return status;
    }
    if (ns->error_recovery & NVME_DULBE) {
        if (uint16_t status = nvme_check_dulbe(ns, a.slba, a.nlb)) {
            return status;
        }
    }
    if (uint16_t status = nvme_map_data(n, a.nlb, req)) {
        return status;
    }
    req->bctx.data.bounce.assign(size_t(a.data_size), 0);
    // Compare is accounted as a read, since reading is all it does to the disc.
    block_acct_start(blk_get_stats(ns->blkconf.blk), &req->acct, int64_t(a.data_size), BLOCK_IO_READ);
    nvme_blk_read(ns->blkconf.blk, int64_t(a.slba << ns->lbaf_ds), {nvme_compare_data_cb, req}, req);
    return NVME_NO_COMPLETE;
}

// Verify moves nothing to the host; its result is the status alone. The disc read is accounted as
// done before the check, because a bad tuple is not a failed read.
void nvme_verify_cb(NvmeRequest* req, int ret) {
    NvmeNamespace* ns = req->ns;
    const NvmeRwArgs a = nvme_rw_args(ns, req->cmd);
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    trace_pci_nvme_verify_cb(unsigned(req->cqe.cid), a.prinfo, a.apptag, a.appmask, a.reftag);
    if (ret) {
        block_acct_failed(stats, &req->acct);
        nvme_aio_err(req, ret);
    } else {
        block_acct_done(stats, &req->acct);
        if (nvme_pi(ns)) {
            uint64_t reftag = a.reftag;
            // The same order as in nvme_dif_rw_check_cb(): unwritten blocks are marked first, so
            // that the check passes over them.
            req->status = nvme_dif_mangle_mdata(ns, req->bctx.mdata.bounce, a.slba);
            nvme_dif_mangle_unwritten(ns, req->bctx.data.bounce, req->bctx.mdata.bounce);
            if (!req->status) {
                req->status = nvme_dif_check(ns, req->bctx.data.bounce, req->bctx.mdata.bounce, a.prinfo, a.slba,
                                             a.apptag, a.appmask, &reftag);
            }
        }
    }
    nvme_compare_finish(req);
}

void nvme_verify_mdata_in_cb(NvmeRequest* req, int ret) {
    NvmeNamespace* ns = req->ns;
    trace_pci_nvme_verify_mdata_in_cb(unsigned(req->cqe.cid), blk_name(ns->blkconf.blk));
    if (ret) {
        nvme_verify_cb(req, ret);
        return;
    }
    req->bctx.mdata.bounce.assign(size_t(uint64_t(nvme_cmd_nlb(req->cmd)) * ns->ms), 0);
    nvme_blk_mdata(ns, nvme_cmd_slba(req->cmd), false, {nvme_verify_cb, req}, req);
}

uint16_t nvme_verify(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const NvmeRwArgs a = nvme_rw_args(ns, req->cmd);
    trace_pci_nvme_verify(unsigned(req->cqe.cid), ns->nsid, a.slba, a.nlb);
    if (nvme_pi(ns)) {
        // Refuses a bad combination of fields before any disc access; nvme_verify_cb() checks the
        // blocks themselves.
        if (uint16_t status = nvme_check_prinfo(ns, a.prinfo, a.slba, uint32_t(req->cmd.cdw14))) {
            return status;
        }
        if (a.prinfo & NVME_PRINFO_PRACT) {
            return NVME_INVALID_PROT_INFO | NVME_DNR;
        }
    }
    // Limited by the verify size limit, not by the transfer size.
    if (a.data_size > uint64_t(n->page_size) << n->params.vsl) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (uint16_t status = nvme_check_bounds(ns, a.slba, a.nlb)) {
        return status;
    }
    if (ns->error_recovery & NVME_DULBE) {
        if (uint16_t status = nvme_check_dulbe(ns, a.slba, a.nlb)) {
            return status;
        }
    }
    req->bctx.data.bounce.assign(size_t(a.data_size), 0);
    block_acct_start(blk_get_stats(ns->blkconf.blk), &req->acct, int64_t(a.data_size), BLOCK_IO_READ);
    nvme_blk_read(ns->blkconf.blk, int64_t(a.slba << ns->lbaf_ds), {nvme_verify_mdata_in_cb, req}, req);
    return NVME_NO_COMPLETE;
}

// ---- Flush and Dataset Management ----

/// Posts a command that ran as a chain of block requests.
void nvme_finish_aio_cmd(NvmeRequest* req, int ret) {
    trace_pci_nvme_misc_cb(unsigned(req->cqe.cid));
    // The control block is already released or on its way out, so the request must no longer point
    // at it. A result of 0 leaves req->status as a step of the chain may have set it.
    req->aiocb = nullptr;
    if (ret < 0) {
        nvme_aio_err(req, ret);
    }
    nvme_req_complete(req);
}

void nvme_chain_cancel(Aiocb* acb);

// One cancel function serves the three kinds of chain, which works because it touches nothing but
// the fields of NvmeChainAIOCB.
constexpr AiocbInfo nvme_chain_aiocb_info{.cancel_async = nvme_chain_cancel, .get_aio_context = nullptr};

/// The block requests of Flush, Dataset Management and Copy, one after the other.
struct NvmeChainAIOCB : Aiocb {
    NvmeRequest* req = nullptr;
    // The block request in flight, null between steps. Callbacks clear it first, so that a cancel
    // does not reach for a request that has ended.
    Aiocb* aiocb = nullptr;
    // Negative once a step failed or the chain was cancelled. The steps test it before they issue
    // another request.
    int ret = 0;
    // Position in the list of ranges, with nr as its length. Dataset Management moves it on when a
    // range is started, Copy when a range is finished.
    unsigned idx = 0;
    unsigned nr = 0;
};

struct NvmeFlushAIOCB : NvmeChainAIOCB {
    // The namespace still to be flushed. nvme_flush_ns_cb() clears it as it issues the flush,
    // which is how the same function knows its second call is the completion.
    NvmeNamespace* ns = nullptr;
    uint32_t nsid = 0;
    bool broadcast = false;
};

struct NvmeDsmAIOCB : NvmeChainAIOCB {
    std::vector<NvmeDsmRange> range;
};

// Setting both ret and idx stops the chain at its next step, even if the request in flight still
// succeeds. Nothing is freed here: the callback of that request runs the normal end of the chain.
void nvme_chain_cancel(Aiocb* acb) {
    auto* iocb = static_cast<NvmeChainAIOCB*>(acb);
    iocb->ret = -ECANCELED;
    iocb->idx = iocb->nr;
    if (iocb->aiocb) {
        blk_aio_cancel_async(iocb->aiocb);
    }
}

// req and ret are read out before the unref, which may free the control block.
void nvme_chain_finish(NvmeChainAIOCB* iocb) {
    NvmeRequest* req = iocb->req;
    const int ret = iocb->ret;
    zova_aio_unref(iocb);
    nvme_finish_aio_cmd(req, ret);
}

void nvme_do_flush(NvmeFlushAIOCB* iocb);

// Called twice for a namespace. The first call, from nvme_do_flush(), finds ns set and issues the
// flush; the second is its completion, finds ns null and goes back to nvme_do_flush() for the next
// one.
void nvme_flush_ns_cb(NvmeFlushAIOCB* iocb, int ret) {
    iocb->aiocb = nullptr;
    if (ret < 0) {
        iocb->ret = ret;
    } else if (iocb->ret >= 0 && iocb->ns) {
        trace_pci_nvme_flush_ns(iocb->nsid);
        NvmeNamespace* ns = iocb->ns;
        iocb->ns = nullptr;
        iocb->aiocb = blk_aio_flush(ns->blkconf.blk, {nvme_flush_ns_cb, iocb});
        return;
    }
    nvme_do_flush(iocb);
}

void nvme_do_flush(NvmeFlushAIOCB* iocb) {
    NvmeCtrl* n = iocb->req->sq->ctrl;
    if (iocb->ret >= 0) {
        if (iocb->broadcast) {
            // Every attached namespace, in the order of their identifiers.
            for (uint32_t i = iocb->nsid + 1; i <= NVME_MAX_NAMESPACES; i++) {
                if (n->namespaces[i]) {
                    iocb->nsid = i;
                    iocb->ns = n->namespaces[i];
                    nvme_flush_ns_cb(iocb, 0);
                    return;
                }
            }
        } else if (iocb->ns) {
            nvme_flush_ns_cb(iocb, 0);
            return;
        }
    }
    nvme_chain_finish(iocb);
}

uint16_t nvme_flush(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_flush(unsigned(req->cqe.cid), nsid);
    auto* iocb = zova_aio_alloc<NvmeFlushAIOCB>(&nvme_chain_aiocb_info, nullptr, nullptr);
    iocb->req = req;
    iocb->broadcast = nsid == 0xffffffff;
    if (!iocb->broadcast) {
        // The range is tested before the lookup because nsid comes from the host and indexes the
        // array.
        if (nsid == 0 || nsid > NVME_MAX_NAMESPACES || !n->namespaces[nsid]) {
            zova_aio_unref(iocb);
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        iocb->ns = n->namespaces[nsid];
        iocb->nsid = nsid;
    }
    // Must be set before the chain starts. A broadcast with no namespace attached finishes inside
    // nvme_do_flush(), and nvme_finish_aio_cmd() clears the pointer there.
    req->aiocb = iocb;
    nvme_do_flush(iocb);
    return NVME_NO_COMPLETE;
}

void nvme_dsm_cb(NvmeDsmAIOCB* iocb, int ret);

void nvme_dsm_md_cb(NvmeDsmAIOCB* iocb, int ret) {
    NvmeNamespace* ns = iocb->req->ns;
    iocb->aiocb = nullptr;
    if (ret >= 0 && iocb->ret >= 0 && ns->ms) {
        // nvme_dsm_cb() has already moved idx on, so the range just discarded is the one before
        // it. The tests of ret come first, since a cancel changes idx.
        const NvmeDsmRange& range = iocb->range[iocb->idx - 1];
        const uint64_t slba = range.slba;
        const uint32_t nlb = range.nlb;
        // Metadata of blocks that now read as zeroes reads as zeroes too.
        const int zeroed = nvme_block_status_all(ns, slba, nlb, BDRV_BLOCK_ZERO);
        if (zeroed < 0) {
            ret = zeroed;
        } else if (zeroed == 0) {
            iocb->aiocb =
                blk_aio_pwrite_zeroes(ns->blkconf.blk, int64_t(ns->moff + slba * ns->ms),
                                      int64_t(uint64_t(nlb) * ns->ms), BDRV_REQ_UNMAP_OK, {nvme_dsm_cb, iocb});
            return;
        }
    }
    nvme_dsm_cb(iocb, ret);
}

// Starts the discard for one range and returns; the chain comes back here by way of
// nvme_dsm_md_cb(). A range that is too long or out of bounds is passed over without failing the
// command, so one call may step over several.
void nvme_dsm_cb(NvmeDsmAIOCB* iocb, int ret) {
    NvmeCtrl* n = iocb->req->sq->ctrl;
    NvmeNamespace* ns = iocb->req->ns;
    iocb->aiocb = nullptr;
    if (ret < 0) {
        iocb->ret = ret;
    }
    while (iocb->ret >= 0 && iocb->idx < iocb->nr) {
        const NvmeDsmRange& range = iocb->range[iocb->idx++];
        const uint64_t slba = range.slba;
        const uint32_t nlb = range.nlb;
        trace_pci_nvme_dsm_deallocate(slba, nlb);
        if (n->dmrsl && nlb > n->dmrsl) {
            trace_pci_nvme_dsm_single_range_limit_exceeded(nlb, n->dmrsl);
            continue;
        }
        if (nvme_check_bounds(ns, slba, nlb)) {
            continue;
        }
        iocb->aiocb = blk_aio_pdiscard(ns->blkconf.blk, int64_t(slba << ns->lbaf_ds),
                                       int64_t(uint64_t(nlb) << ns->lbaf_ds), {nvme_dsm_md_cb, iocb});
        // `range` refers into iocb, so the function must leave here: the callback now owns the
        // next step.
        return;
    }
    nvme_chain_finish(iocb);
}

uint16_t nvme_dsm(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t attr = uint32_t(req->cmd.cdw11);
    const unsigned nr = (uint32_t(req->cmd.cdw10) & 0xff) + 1;
    trace_pci_nvme_dsm(nr, attr);
    // Only the deallocate bit leads to work. Without it the command succeeds at once and the range
    // list is not even read.
    if (!(attr & (1u << 2))) {
        return NVME_SUCCESS;
    }
    auto* iocb = zova_aio_alloc<NvmeDsmAIOCB>(&nvme_chain_aiocb_info, nullptr, nullptr);
    iocb->req = req;
    iocb->range.resize(nr);
    iocb->nr = nr;
    // Until the chain has started the control block belongs to this function, so a failed transfer
    // releases it here and returns the status directly.
    if (uint16_t status = nvme_tx_from_host(n, bytes_of(std::span(iocb->range)), req)) {
        zova_aio_unref(iocb);
        return status;
    }
    req->aiocb = iocb;
    nvme_dsm_cb(iocb, 0);
    return NVME_NO_COMPLETE;
}

// ---- Copy ----

constexpr size_t NVME_COPY_FORMAT0_SIZE = 32;
constexpr size_t NVME_COPY_FORMAT1_SIZE = 40;

struct NvmeCopyAIOCB : NvmeChainAIOCB {
    // The source ranges as raw bytes from the host, decoded one at a time by
    // nvme_copy_source_range().
    std::vector<uint8_t> ranges;
    unsigned format = 0;
    // Holds one source range at a time: the data of all its blocks, followed by their metadata.
    std::vector<uint8_t> bounce;
    ZovaIovec iov;
    BlockAcctCookie acct_read;
    BlockAcctCookie acct_write;
    // First destination block of the current range. It moves on by the range's length once that
    // range is written, so the sources land one behind the other.
    uint64_t slba = 0;
    // Reference tag of the next destination block. It runs on over all ranges, while a source
    // range brings a tag of its own.
    uint64_t reftag = 0;
    // The zone of the first destination block, looked up once; null for a namespace without zones.
    NvmeZone* zone = nullptr;
};

struct NvmeCopySource {
    uint64_t slba;
    uint32_t nlb;
    uint64_t reftag;
    uint16_t apptag;
    uint16_t appmask;
};

struct NvmeCopySourceRangeFormat0 {
    uint8_t rsvd0[8];
    le64 slba;
    le16 nlb;
    uint8_t rsvd18[6];
    le32 reftag;
    le16 apptag;
    le16 appmask;
};
// Ranges are found at idx times this size and copied out as raw bytes, so padding would shift
// every range after the first.
static_assert(sizeof(NvmeCopySourceRangeFormat0) == NVME_COPY_FORMAT0_SIZE);

struct NvmeCopySourceRangeFormat1 {
    uint8_t rsvd0[8];
    le64 slba;
    le16 nlb;
    uint8_t rsvd18[8];
    uint8_t sr[10];  ///< Storage and reference tags: the 48-bit reference tag in the last six, big-endian.
    le16 apptag;
    le16 appmask;
};
static_assert(sizeof(NvmeCopySourceRangeFormat1) == NVME_COPY_FORMAT1_SIZE);

// Brings both formats to one form, with the length counted from one: a stored 0 is one block, and
// 0xffff is 65536, which is why the field is widened before the addition.
NvmeCopySource nvme_copy_source_range(const NvmeCopyAIOCB* iocb, unsigned idx) {
    NvmeCopySource src;
    if (iocb->format == 0) {
        NvmeCopySourceRangeFormat0 r;
        std::memcpy(&r, iocb->ranges.data() + idx * sizeof(r), sizeof(r));
        src = {r.slba, uint32_t(r.nlb) + 1, r.reftag, r.apptag, r.appmask};
    } else {
        NvmeCopySourceRangeFormat1 r;
        std::memcpy(&r, iocb->ranges.data() + idx * sizeof(r), sizeof(r));
        uint64_t reftag = 0;
        // Bytes 4 to 9 are put together highest first. The four bytes before them are not part of
        // the reference tag and are skipped.
        for (int i = 4; i < 10; i++) {
            reftag = reftag << 8 | r.sr[i];
        }
        src = {r.slba, uint32_t(r.nlb) + 1, reftag, r.apptag, r.appmask};
    }
    return src;
}

void nvme_do_copy(NvmeCopyAIOCB* iocb);

void nvme_copy_out_completed_cb(NvmeCopyAIOCB* iocb, int ret) {
    NvmeNamespace* ns = iocb->req->ns;
    iocb->aiocb = nullptr;
    if (ret < 0) {
        iocb->ret = ret;
    } else if (iocb->ret >= 0) {
        const NvmeCopySource src = nvme_copy_source_range(iocb, iocb->idx);
        if (ns->params.zoned) {
            NvmeZone* zone = iocb->zone;
            // d.wp follows finished writes, while w_ptr was moved when the write was issued. At
            // the end of the zone's capacity the zone is finished: with start 0x1000 and capacity
            // 0x800, that is at 0x1800.
            zone->d.wp = uint64_t(zone->d.wp) + src.nlb;
            if (uint64_t(zone->d.wp) == uint64_t(zone->d.zslba) + uint64_t(zone->d.zcap)) {
                nvme_zrm_finish(ns, zone);
            }
        }
        // idx and the destination move on only after data and metadata are both written. After a
        // failure idx thus still names the range that failed, which nvme_do_copy() reports.
        iocb->idx++;
        iocb->slba += src.nlb;
    }
    nvme_do_copy(iocb);
}

// The data of the range is written; its metadata follows from the second part of the bounce
// buffer. Without metadata, or after an error, this step is passed through.
void nvme_copy_out_cb(NvmeCopyAIOCB* iocb, int ret) {
    NvmeNamespace* ns = iocb->req->ns;
    iocb->aiocb = nullptr;
    if (ret >= 0 && iocb->ret >= 0 && ns->ms) {
        const NvmeCopySource src = nvme_copy_source_range(iocb, iocb->idx);
        const size_t data = size_t(src.nlb) << ns->lbaf_ds;
        zova_iovec_init_over_buf(&iocb->iov, iocb->bounce.data() + data, size_t(src.nlb) * ns->ms);
        iocb->aiocb = blk_aio_pwritev(ns->blkconf.blk, int64_t(ns->moff + iocb->slba * ns->ms), &iocb->iov, 0,
                                      {nvme_copy_out_completed_cb, iocb});
        return;
    }
    nvme_copy_out_completed_cb(iocb, ret);
}

/// Ends the copy at the current range with `status`.
void nvme_copy_stop(NvmeCopyAIOCB* iocb, uint16_t status) {
    // The value -1 means that the status is already set. nvme_do_copy() tells it apart from the
    // error of a block request and leaves the status alone.
    iocb->req->status = status;
    iocb->ret = -1;
    nvme_do_copy(iocb);
}

// The source range is now in memory. It is checked against its own tags, then given tuples or
// checked for the destination, and written only if all of that passed.
void nvme_copy_in_completed_cb(NvmeCopyAIOCB* iocb, int ret) {
    NvmeRequest* req = iocb->req;
    NvmeNamespace* ns = req->ns;
    iocb->aiocb = nullptr;
    if (ret < 0) {
        iocb->ret = ret;
    }
    if (iocb->ret < 0) {
        nvme_do_copy(iocb);
        return;
    }
    const NvmeCopySource src = nvme_copy_source_range(iocb, iocb->idx);
    trace_pci_nvme_copy_out(iocb->slba, src.nlb);
    const size_t data_len = size_t(src.nlb) << ns->lbaf_ds;
    std::span<uint8_t> data(iocb->bounce.data(), data_len);
    // The metadata starts right behind the data. Four blocks of 512 bytes with 8 bytes each fill
    // bytes 0 to 2047 with data and 2048 to 2079 with metadata.
    std::span<uint8_t> mdata(iocb->bounce.data() + data_len, size_t(src.nlb) * ns->ms);
    if (nvme_pi(ns)) {
        const uint32_t dw12 = req->cmd.cdw12;
        // Copy has two sets of protection bits: this one for reading the source, the next for
        // writing the destination.
        const uint8_t prinfor = uint8_t((dw12 >> 12) & 0xf);
        const uint8_t prinfow = uint8_t((dw12 >> 26) & 0xf);
        const uint16_t apptag = uint16_t(uint32_t(req->cmd.cdw15));
        const uint16_t appmask = uint16_t(uint32_t(req->cmd.cdw15) >> 16);
        uint16_t status = nvme_dif_mangle_mdata(ns, mdata, src.slba);
        nvme_dif_mangle_unwritten(ns, data, mdata);
        if (!status) {
            // A local copy, since the check advances the tag and this sequence ends with the
            // range.
            uint64_t reftag = src.reftag;
            status = nvme_dif_check(ns, data, mdata, prinfor, src.slba, src.apptag, src.appmask, &reftag);
        }
        if (!status) {
            if (prinfow & NVME_PRINFO_PRACT) {
                status = nvme_check_prinfo(ns, prinfow, iocb->slba, iocb->reftag);
                if (!status) {
                    // Passes the running tag itself, so that the next range goes on where this one
                    // ends.
                    nvme_dif_pract_generate_dif(ns, data, mdata, apptag, &iocb->reftag);
                }
            } else {
                status = nvme_dif_check(ns, data, mdata, prinfow, iocb->slba, apptag, appmask, &iocb->reftag);
            }
        }
        if (status) {
            nvme_copy_stop(iocb, status);
            return;
        }
    }
    // The destination is checked range by range, as the total length is not added up beforehand.
    // Ranges already copied stay written when a later one is refused.
    if (uint16_t status = nvme_check_bounds(ns, iocb->slba, src.nlb)) {
        nvme_copy_stop(iocb, status);
        return;
    }
    if (ns->params.zoned) {
        if (uint16_t status = nvme_check_zone_state_for_write(ns, iocb->zone, iocb->slba, src.nlb)) {
            nvme_copy_stop(iocb, status);
            return;
        }
        // Moves w_ptr only after the zone has accepted the range, and before the write is issued,
        // so that other writes to the zone are placed behind it.
        if (!(iocb->zone->d.za & NVME_ZA_ZRWA_VALID)) {
            iocb->zone->w_ptr += src.nlb;
        }
    }
    zova_iovec_init_over_buf(&iocb->iov, data.data(), data.size());
    iocb->aiocb =
        blk_aio_pwritev(ns->blkconf.blk, int64_t(iocb->slba << ns->lbaf_ds), &iocb->iov, 0, {nvme_copy_out_cb, iocb});
}

// The data of the source range has been read; its metadata is read in behind it, at the offset the
// later steps expect.
void nvme_copy_in_cb(NvmeCopyAIOCB* iocb, int ret) {
    NvmeNamespace* ns = iocb->req->ns;
    iocb->aiocb = nullptr;
    if (ret >= 0 && iocb->ret >= 0 && ns->ms) {
        const NvmeCopySource src = nvme_copy_source_range(iocb, iocb->idx);
        const size_t data = size_t(src.nlb) << ns->lbaf_ds;
        zova_iovec_init_over_buf(&iocb->iov, iocb->bounce.data() + data, size_t(src.nlb) * ns->ms);
        iocb->aiocb = blk_aio_preadv(ns->blkconf.blk, int64_t(ns->moff + src.slba * ns->ms), &iocb->iov, 0,
                                     {nvme_copy_in_completed_cb, iocb});
        return;
    }
    nvme_copy_in_completed_cb(iocb, ret);
}

// The head of the loop: starts the next range or, after the last one or an error, ends the
// command. Callbacks come back here on both success and failure, which keeps the release of the
// control block in one place.
void nvme_do_copy(NvmeCopyAIOCB* iocb) {
    NvmeRequest* req = iocb->req;
    NvmeNamespace* ns = req->ns;
    if (iocb->ret >= 0 && iocb->idx < iocb->nr) {
        const NvmeCopySource src = nvme_copy_source_range(iocb, iocb->idx);
        trace_pci_nvme_copy_source_range(src.slba, src.nlb);
        uint16_t status = NVME_SUCCESS;
        // The bounce buffer has room for mssrl blocks, so this test must come before the read is
        // set up. The tests after it run in order, and the first that fails gives the status.
        if (src.nlb > ns->params.mssrl) {
            status = NVME_CMD_SIZE_LIMIT | NVME_DNR;
        } else if ((status = nvme_check_bounds(ns, src.slba, src.nlb))) {
        } else if ((ns->error_recovery & NVME_DULBE) && (status = nvme_check_dulbe(ns, src.slba, src.nlb))) {
        } else if (ns->params.zoned) {
            status = nvme_check_zone_read(ns, src.slba, src.nlb);
        }
        if (!status) {
            zova_iovec_init_over_buf(&iocb->iov, iocb->bounce.data(), size_t(src.nlb) << ns->lbaf_ds);
            iocb->aiocb = blk_aio_preadv(ns->blkconf.blk, int64_t(src.slba << ns->lbaf_ds), &iocb->iov, 0,
                                         {nvme_copy_in_cb, iocb});
            return;
        }
        req->status = status;
        iocb->ret = -1;
    }
    // Stopped before the end: the completion tells the host which range was not copied, so 2 means
    // that ranges 0 and 1 were.
    if (iocb->idx < iocb->nr) {
        req->cqe.result = iocb->idx;
    }
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    if (iocb->ret < 0) {
        block_acct_failed(stats, &iocb->acct_read);
        block_acct_failed(stats, &iocb->acct_write);
    } else {
        block_acct_done(stats, &iocb->acct_read);
        block_acct_done(stats, &iocb->acct_write);
    }
    // A check that stopped the copy set the status; only a failed block request goes through the error path.
    const int ret = iocb->ret == -1 ? 0 : iocb->ret;
    // The pointer is cleared before the unref, so that the request does not refer to a released
    // control block.
    req->aiocb = nullptr;
    zova_aio_unref(iocb);
    nvme_finish_aio_cmd(req, ret);
}

uint16_t nvme_copy(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint32_t dw12 = req->cmd.cdw12;
    const unsigned nr = (dw12 & 0xff) + 1;
    const unsigned format = (dw12 >> 8) & 0xf;
    const uint8_t prinfor = uint8_t((dw12 >> 12) & 0xf);
    const uint8_t prinfow = uint8_t((dw12 >> 26) & 0xf);
    trace_pci_nvme_copy(unsigned(req->cqe.cid), ns->nsid, nr, format);
    // PRACT must be set for both sides of the copy or for neither.
    if (nvme_pi(ns) && ((prinfor ^ prinfow) & NVME_PRINFO_PRACT)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (format > 15 || !(uint16_t(n->id_ctrl.ocfs) & (1u << format))) {
        trace_pci_nvme_err_copy_invalid_format(format);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (nr > unsigned(ns->params.msrc) + 1) {
        return NVME_CMD_SIZE_LIMIT | NVME_DNR;
    }
    // The entry format goes with the guard format: 32-byte entries for pif 0 and 40-byte entries,
    // with their wider reference tag, for the others.
    if ((ns->params.pif == 0 && format != 0) || (ns->params.pif != 0 && format != 1)) {
        return NVME_INVALID_FORMAT | NVME_DNR;
    }
    auto* iocb = blk_aio_get<NvmeCopyAIOCB>(&nvme_chain_aiocb_info, ns->blkconf.blk, nullptr);
    iocb->req = req;
    iocb->format = format;
    iocb->nr = nr;
    iocb->ranges.assign(nr * (format ? NVME_COPY_FORMAT1_SIZE : NVME_COPY_FORMAT0_SIZE), 0);
    if (uint16_t status = nvme_tx_from_host(n, iocb->ranges, req)) {
        zova_aio_unref(iocb);
        return status;
    }
    iocb->slba = nvme_cmd_slba(req->cmd);
    if (ns->params.zoned) {
        // Tested before the lookup, so that a zone is sought only for a block that exists.
        if (iocb->slba >= ns->nlbas) {
            zova_aio_unref(iocb);
            return NVME_LBA_RANGE | NVME_DNR;
        }
        iocb->zone = nvme_get_zone_by_slba(ns, iocb->slba);
        if (uint16_t status = nvme_zrm_auto(n, ns, iocb->zone)) {
            zova_aio_unref(iocb);
            return status;
        }
    }
    iocb->reftag = uint64_t(uint32_t(req->cmd.cdw3)) << 32 | uint32_t(req->cmd.cdw14);
    // Sized once for the largest range allowed, with metadata, and used again for each range. The
    // vectors of the block requests point into it, so it must not be resized while the copy runs.
    iocb->bounce.assign(size_t(ns->params.mssrl) * ((size_t(1) << ns->lbaf_ds) + ns->ms), 0);
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    block_acct_start(stats, &iocb->acct_read, 0, BLOCK_IO_READ);
    block_acct_start(stats, &iocb->acct_write, 0, BLOCK_IO_WRITE);
    // Set before the start, because a first range that is refused ends the whole command inside
    // nvme_do_copy(), which clears the pointer again.
    req->aiocb = iocb;
    nvme_do_copy(iocb);
    return NVME_NO_COMPLETE;
}

using NvmeEffectsTable = std::array<uint32_t, 256>;

// Spreads a short list of pairs over a table with a slot for each opcode. Opcodes not listed stay
// 0, which nvme_io_cmd() reads as not supported.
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
    // Null means that no command but Flush is accepted, so a case that none of the branches below
    // covers stays closed.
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
    trace_pci_nvme_io_cmd(unsigned(req->cmd.cid), nsid, req->sq->sqid, req->cmd.opcode,
                          nvme_io_opc_str(req->cmd.opcode));
    // A flush to every namespace needs no namespace of its own.
    if (req->cmd.opcode == NVME_NVM_CMD_FLUSH && nsid == 0xffffffff) {
        return nvme_flush(n, req);
    }
    // nsid comes from the host and indexes the array below, so its range is tested first.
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
        // Comes after the opcode test, so an unsupported command is reported as such even when the
        // namespace has an error status of its own.
        if (req->ns->status) {
            return req->ns->status;
        }
        if ((req->cmd.flags & 3) != 0) {
            return NVME_INVALID_FIELD;  // fused operations are not offered
        }
    }
    switch (req->cmd.opcode) {
    // Flush skips the opcode, status and fuse tests above. nvme_flush() looks the namespace up
    // again by its identifier.
    case NVME_NVM_CMD_FLUSH: return nvme_flush(n, req);
    case NVME_NVM_CMD_READ: return nvme_read(n, req);
    case NVME_NVM_CMD_WRITE: return nvme_do_write(n, req, false, false);
    case NVME_ZONED_CMD_ZONE_APPEND: return nvme_do_write(n, req, true, false);
    case NVME_ZONED_CMD_MGMT_SEND: return nvme_zone_mgmt_send(n, req);
    case NVME_ZONED_CMD_MGMT_RECV: return nvme_zone_mgmt_recv(n, req);
    case NVME_NVM_CMD_WRITE_ZEROES: return nvme_do_write(n, req, false, true);
    case NVME_NVM_CMD_DSM: return nvme_dsm(n, req);
    case NVME_NVM_CMD_COMPARE: return nvme_compare(n, req);
    case NVME_NVM_CMD_VERIFY: return nvme_verify(n, req);
    case NVME_NVM_CMD_COPY: return nvme_copy(n, req);
    default: trace_pci_nvme_err_invalid_opc(req->cmd.opcode); return NVME_INVALID_OPCODE | NVME_DNR;
    }
}

}  // namespace zova
