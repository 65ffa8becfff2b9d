// End-to-end data protection of NVMe namespaces: the protection tuple in each block's metadata with its CRC
// guard, application tag and reference tag, generated for the host or checked as it asks.

#include <algorithm>
#include <array>
#include <cstring>

#include "base/util/error_report.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "hw/nvme/ctrl_internal.h"

namespace zova {
namespace {

// Computes and compares the tuple that sits after the first nvme_ns_pil() bytes of a block's
// metadata, in an 8-byte or a 16-byte layout chosen by params.pif. The generator and the checker
// walk a data buffer and a metadata buffer in step and take the reference tag by pointer, so a
// caller can carry a sequence over several calls. Code that reads blocks back from the disc first
// runs the two mangle functions, which fill the tuples of unwritten blocks with 0xff, and then the
// check, which skips such tuples. The backend is touched only to ask for block status.
ZOVA_TRACE_EVENT(pci_nvme_dif_pract_generate_dif_crc16, "len %zu lba_size %zu chksum_len %zu apptag 0x%x reftag 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_dif_pract_generate_dif_crc64, "len %zu lba_size %zu chksum_len %zu apptag 0x%x reftag 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_dif_check, "prinfo 0x%x chksum_len %zu");
ZOVA_TRACE_EVENT(pci_nvme_dif_prchk_disabled_crc16, "apptag 0x%x reftag 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_dif_prchk_disabled_crc64, "apptag 0x%x reftag 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_dif_prchk_guard_crc16, "guard 0x%x crc 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_dif_prchk_guard_crc64, "guard 0x%lx crc 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_dif_prchk_apptag, "apptag 0x%x elbat 0x%x elbatm 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_dif_prchk_reftag_crc16, "reftag 0x%x elbrt 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_dif_prchk_reftag_crc64, "reftag 0x%lx elbrt 0x%lx");

// Built at compile time, one entry per value of the byte that leaves the top of the register.
// Entry 1 starts as 0x0100 and reaches 0x8000 after seven shifts; the eighth drops the top bit and
// xors the constant in, so t[1] is 0x8bb7.
constexpr std::array<uint16_t, 256> crc16_table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t crc = uint16_t(i << 8);
        for (int b = 0; b < 8; b++) {
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x8bb7 : crc << 1);
        }
        t[i] = crc;
    }
    return t;
}();

// Bits leave at the low end here, the opposite of the table above, so the byte starts unshifted.
// Entry 0x80 becomes 1 after seven shifts and the eighth turns it into the constant itself.
constexpr std::array<uint64_t, 256> crc64_table = [] {
    std::array<uint64_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint64_t crc = i;
        for (int b = 0; b < 8; b++) {
            crc = (crc & 1) ? (crc >> 1) ^ 0x9a6c9329ac4bc9b5ULL : crc >> 1;
        }
        t[i] = crc;
    }
    return t;
}();

// Advances the bare register, without the inversions that crc64_nvme() puts around it. The low
// byte of the register selects the entry, to match the right-shifting table.
uint64_t crc64_raw(uint64_t reg, std::span<const uint8_t> data) {
    for (uint8_t byte : data) {
        reg = crc64_table[(reg ^ byte) & 0xff] ^ (reg >> 8);
    }
    return reg;
}

/// The tuple of one block, in the 16-bit or the 64-bit guard format.
struct Tuple {
    uint64_t guard;
    uint16_t apptag;
    uint64_t reftag;
};

// With pif 0 the tuple takes 8 bytes: guard at 0, application tag at 2, reference tag at 4.
// Otherwise it takes 16: guard at 0, application tag at 8, a 48-bit reference tag at 10. The
// fields are big-endian, and tuple_write() must keep the same offsets.
Tuple tuple_read(const NvmeNamespace* ns, const uint8_t* pi) {
    if (ns->params.pif == 0) {
        return {load_be<uint16_t>(pi), load_be<uint16_t>(pi + 2), load_be<uint32_t>(pi + 4)};
    }
    uint64_t ref = 0;
    for (int i = 0; i < 6; i++) {
        ref = ref << 8 | pi[10 + i];
    }
    return {load_be<uint64_t>(pi), load_be<uint16_t>(pi + 8), ref};
}

void tuple_write(const NvmeNamespace* ns, uint8_t* pi, const Tuple& t) {
    if (ns->params.pif == 0) {
        store_be<uint16_t>(pi, uint16_t(t.guard));
        store_be<uint16_t>(pi + 2, t.apptag);
        store_be<uint32_t>(pi + 4, uint32_t(t.reftag));
        return;
    }
    store_be<uint64_t>(pi, t.guard);
    store_be<uint16_t>(pi + 8, t.apptag);
    for (int i = 0; i < 6; i++) {
        // Shifts run from 40 down to 0, so tag 0x010203040506 is stored as 01 02 03 04 05 06. Bits
        // above the 48th are dropped.
        pi[10 + i] = uint8_t(t.reftag >> (40 - 8 * i));
    }
}

// The guard covers the data and then the metadata ahead of the tuple; the tuple and anything after
// it are left out. Generator and checker both call this, so a change of order or coverage would
// make tuples already on disc fail. The 16-bit result is widened so that both formats compare as
// one type.
uint64_t block_guard(const NvmeNamespace* ns, std::span<const uint8_t> block, std::span<const uint8_t> prefix) {
    if (ns->params.pif == 0) {
        return crc16_t10dif(crc16_t10dif(0, block), prefix);
    }
    // One CRC over the data and the metadata before the tuple.
    return crc64_nvme(crc64_nvme(0, block), prefix);
}

// The widest reference tag of the format. It cuts a running 64-bit tag or an SLBA to the stored
// width, and it is also the all-ones value nvme_dif_check() looks for.
uint64_t reftag_mask(const NvmeNamespace* ns) { return ns->params.pif == 0 ? 0xffffffffULL : 0xffffffffffffULL; }

}  // namespace

uint16_t crc16_t10dif(uint16_t crc, std::span<const uint8_t> data) {
    for (uint8_t byte : data) {
        crc = uint16_t((crc << 8) ^ crc16_table[((crc >> 8) ^ byte) & 0xff]);
    }
    return crc;
}

// The inversions on entry and exit cancel between chained calls, so crc64_nvme(crc64_nvme(0, a),
// b) equals one pass over a followed by b, which block_guard() relies on. Empty data returns crc
// unchanged.
uint64_t crc64_nvme(uint64_t crc, std::span<const uint8_t> data) { return ~crc64_raw(~crc, data); }

uint16_t nvme_check_prinfo(NvmeNamespace* ns, uint8_t prinfo, uint64_t slba, uint64_t reftag) {
    const unsigned type = nvme_ns_pi_type(ns);
    // Type 1 ties the reference tag to the address: the SLBA, cut to the tag's width, must equal
    // the command's tag. With a 32-bit tag, SLBA 0x100000005 needs tag 5.
    if (type == 1 && (prinfo & NVME_PRINFO_PRCHK_REF) && (slba & reftag_mask(ns)) != reftag) {
        return NVME_INVALID_PROT_INFO | NVME_DNR;
    }
    if (type == 3 && (prinfo & NVME_PRINFO_PRCHK_REF)) {
        return NVME_INVALID_PROT_INFO;
    }
    return NVME_SUCCESS;
}

// Leaves *reftag at the value for the block after the last, so the Write Zeroes path can call this
// block by block. Metadata ahead of the tuple must already be in mdata, because the guard covers
// it.
void nvme_dif_pract_generate_dif(NvmeNamespace* ns, std::span<const uint8_t> data, std::span<uint8_t> mdata,
                                 uint16_t apptag, uint64_t* reftag) {
    const size_t lbasz = size_t(1) << ns->lbaf_ds;
    const unsigned pil = nvme_ns_pil(ns);
    if (ns->params.pif == 0) {
        trace_pci_nvme_dif_pract_generate_dif_crc16(data.size(), lbasz, lbasz + pil, apptag, uint32_t(*reftag));
    } else {
        trace_pci_nvme_dif_pract_generate_dif_crc64(data.size(), lbasz, lbasz + pil, apptag, *reftag);
    }
    // Both buffers must hold a further whole block for the loop to go on; a shorter tail in either
    // is left alone.
    for (size_t off = 0, moff = 0; off + lbasz <= data.size() && moff + ns->ms <= mdata.size();
         off += lbasz, moff += ns->ms) {
        uint8_t* md = mdata.data() + moff;
        const uint64_t guard = block_guard(ns, data.subspan(off, lbasz), {md, pil});
        tuple_write(ns, md + pil, {guard, apptag, *reftag & reftag_mask(ns)});
        // Type 3 keeps one tag for all blocks, the other types count up by one per block.
        if (nvme_ns_pi_type(ns) != 3) {
            (*reftag)++;
        }
    }
}

uint16_t nvme_dif_check(NvmeNamespace* ns, std::span<const uint8_t> data, std::span<uint8_t> mdata, uint8_t prinfo,
                        uint64_t slba, uint16_t apptag, uint16_t appmask, uint64_t* reftag) {
    if (uint16_t status = nvme_check_prinfo(ns, prinfo, slba, *reftag)) {
        return status;
    }
    const size_t lbasz = size_t(1) << ns->lbaf_ds;
    const unsigned pil = nvme_ns_pil(ns);
    const unsigned type = nvme_ns_pi_type(ns);
    trace_pci_nvme_dif_check(prinfo, lbasz + pil);
    bool first = true;
    for (size_t off = 0, moff = 0; off + lbasz <= data.size() && moff + ns->ms <= mdata.size();
         off += lbasz, moff += ns->ms, first = false) {
        uint8_t* md = mdata.data() + moff;
        const Tuple t = tuple_read(ns, md + pil);
        const bool all_ones_ref = t.reftag == reftag_mask(ns);
        // An application tag of 0xffff switches the checks off for this block; type 3 asks for an
        // all-ones reference tag as well. Tuples filled by the mangle functions are 0xff
        // throughout and meet either rule. The reference tag still advances for a skipped block,
        // so later blocks stay in sequence.
        if (t.apptag == 0xffff && (type != 3 || all_ones_ref)) {
            if (ns->params.pif == 0) {
                trace_pci_nvme_dif_prchk_disabled_crc16(t.apptag, uint32_t(t.reftag));
            } else {
                trace_pci_nvme_dif_prchk_disabled_crc64(t.apptag, t.reftag);
            }
        } else {
            if (prinfo & NVME_PRINFO_PRCHK_GUARD) {
                const std::span<const uint8_t> block = data.subspan(off, lbasz);
                const uint64_t crc = block_guard(ns, block, {md, pil});
                if (ns->params.pif == 0) {
                    trace_pci_nvme_dif_prchk_guard_crc16(uint16_t(t.guard), uint16_t(crc));
                } else {
                    trace_pci_nvme_dif_prchk_guard_crc64(t.guard, crc);
                }
                if (t.guard != crc) {
                    // Block 0 of a disc never written holds zeroes and no tuple: accept that, and only that.
                    if (!(first && slba == 0) ||
                        !std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; })) {
                        return NVME_E2E_GUARD_ERROR;
                    }
                    std::memset(md + pil, 0xff, nvme_ns_tuple_size(ns));
                }
            }
            if (prinfo & NVME_PRINFO_PRCHK_APP) {
                trace_pci_nvme_dif_prchk_apptag(t.apptag, apptag, appmask);
                // Only bits set in the mask count: tag 0x1234 against 0x1200 with mask 0xff00
                // passes, since the difference 0x0034 is masked away.
                if ((t.apptag ^ apptag) & appmask) {
                    return NVME_E2E_APP_ERROR;
                }
            }
            if (prinfo & NVME_PRINFO_PRCHK_REF) {
                if (ns->params.pif == 0) {
                    trace_pci_nvme_dif_prchk_reftag_crc16(uint32_t(t.reftag), uint32_t(*reftag));
                } else {
                    trace_pci_nvme_dif_prchk_reftag_crc64(t.reftag, *reftag);
                }
                if (t.reftag != *reftag) {
                    return NVME_E2E_REF_ERROR;
                }
            }
        }
        if (type != 3) {
            (*reftag)++;
        }
    }
    return NVME_SUCCESS;
}

// Judges by content alone: data and tuple that are both zero bytes mean a block without a tuple.
// It complements nvme_dif_mangle_mdata(), as it also catches zeroes that the block layer does not
// report as such.
void nvme_dif_mangle_unwritten(NvmeNamespace* ns, std::span<const uint8_t> data, std::span<uint8_t> mdata) {
    const size_t lbasz = size_t(1) << ns->lbaf_ds;
    const unsigned pil = nvme_ns_pil(ns);
    const unsigned tuple = nvme_ns_tuple_size(ns);
    auto zero = [](std::span<const uint8_t> bytes) {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    };
    for (size_t off = 0, moff = 0; off + lbasz <= data.size() && moff + ns->ms <= mdata.size();
         off += lbasz, moff += ns->ms) {
        std::span<uint8_t> pi = mdata.subspan(moff + pil, tuple);
        if (zero(pi) && zero(data.subspan(off, lbasz))) {
            std::memset(pi.data(), 0xff, tuple);
        }
    }
}

uint16_t nvme_dif_mangle_mdata(NvmeNamespace* ns, std::span<uint8_t> mdata, uint64_t slba) {
    BlockNode* bs = blk_root_bs(ns->blkconf.blk);
    const unsigned pil = nvme_ns_pil(ns);
    int64_t offset = int64_t(slba << ns->lbaf_ds);
    // The length of the data range follows from the metadata: 64 bytes at 8 per block are 8
    // blocks, which is 4096 bytes with 512-byte blocks.
    int64_t bytes = int64_t((mdata.size() / ns->ms) << ns->lbaf_ds);
    size_t mpos = 0;
    while (bytes > 0) {
        int64_t pnum = 0;
        const int ret = bdrv_block_status(bs, offset, bytes, &pnum, nullptr, nullptr);
        if (ret < 0) {
            error_report_msg("unable to get block status: %s", strerror(-ret));
            return NVME_INTERNAL_DEV_ERROR;
        }
        trace_pci_nvme_block_status(offset, bytes, pnum, ret, (ret & BDRV_BLOCK_ZERO) != 0);
        // Without progress the loop would never end, so the walk stops here and the remaining
        // tuples stay as they were.
        if (pnum <= 0) {
            break;
        }
        const size_t blocks = size_t(uint64_t(pnum) >> ns->lbaf_ds);
        if (ret & BDRV_BLOCK_ZERO) {
            for (size_t i = 0; i < blocks && mpos + (i + 1) * ns->ms <= mdata.size(); i++) {
                std::memset(mdata.data() + mpos + i * ns->ms + pil, 0xff, nvme_ns_tuple_size(ns));
            }
        }
        // Keeps the metadata position in step with the disc offset: a run of 1024 bytes with
        // 512-byte blocks moves it by the metadata of two blocks.
        mpos += blocks * ns->ms;
        offset += pnum;
        bytes -= pnum;
    }
    return NVME_SUCCESS;
}

}  // namespace zova
