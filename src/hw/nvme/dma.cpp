// The data of an NVM Express command: its PRP list or SGL descriptors mapped to guest memory ranges, and the
// copies between those ranges and the controller's own buffers.

#include <algorithm>
#include <array>
#include <cstring>

#include "hw/nvme/ctrl_internal.h"

namespace zova {
namespace {

// Turns the pointers of a command into an NvmeSg, a list of address and length entries, and then
// moves bytes through that list. PRP and SGL mappers both add their ranges through
// nvme_map_addr(), which decides whether a range may join. NVME_SG_DMA is settled when a mapping
// starts and read again by the copy functions: with it the entries hold guest addresses, without
// it host pointers into the controller's memory windows. A mapping therefore has to precede a
// copy, and its entries must all be of one kind.
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_prplist_ent, "PRP list entry 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_prp2_align, "PRP2 is not page aligned: 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_sgl_excess_length, "excess length in SGL descriptor: %u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_dma, "PRP/SGL is too small for transfer size");
ZOVA_TRACE_EVENT(pci_nvme_map_addr, "addr 0x%lx len %lu");
ZOVA_TRACE_EVENT(pci_nvme_map_prp, "trans_len %lu len %lu prp1 0x%lx prp2 0x%lx num_prps %lu");
ZOVA_TRACE_EVENT(pci_nvme_map_sgl, "type 0x%x len %lu");
ZOVA_TRACE_EVENT(pci_nvme_ub_too_many_mappings, "number of mappings exceed 1024");

ZOVA_TRACE_EVENT(pci_nvme_map_addr_cmb, "addr 0x%lx len %lu");

// Bounds the entries of one mapping and, through the constants derived from it, how far a guest's
// descriptor chain is followed.
constexpr size_t NVME_MAX_MAPPINGS = 1024;

/// A mapping is a host vector when its first address lies in the controller memory buffer or the persistent
/// memory region.
bool nvme_addr_is_host(NvmeCtrl* n, uint64_t addr) { return nvme_addr_is_cmb(n, addr) || nvme_addr_is_pmr(n, addr); }

uint16_t nvme_too_many_mappings() {
    NVME_GUEST_ERR(pci_nvme_ub_too_many_mappings, "nvme_map_addr", "number of mappings exceed 1024");
    return NVME_INTERNAL_DEV_ERROR | NVME_DNR;
}

// Appends one range to a mapping. The controller's own registers are no place for data, and a mapping is
// either wholly in the controller's memory windows or wholly in guest memory.
uint16_t nvme_map_addr(NvmeCtrl* n, NvmeSg* sg, uint64_t addr, uint64_t len) {
    // An empty range adds no entry, so callers need not test for it.
    if (!len) {
        return NVME_SUCCESS;
    }
    trace_pci_nvme_map_addr(addr, len);
    const uint64_t bar = pci_get_bar_addr(n, 0);
    // The subtraction is made only once addr >= bar holds, so neither side of the comparison can
    // wrap.
    if (bar != PCI_BAR_UNMAPPED && addr >= bar && addr - bar < memory_region_size(&n->iomem)) {
        return NVME_DATA_TRAS_ERROR;
    }
    const bool cmb = nvme_addr_is_cmb(n, addr);
    if (cmb || nvme_addr_is_pmr(n, addr)) {
        // The flag was fixed by nvme_sg_init() before the first entry, so a window address cannot
        // join a guest-memory mapping; the converse is refused further down. nvme_tx() reads one
        // flag for the whole list and could not tell mixed entries apart.
        if (sg->flags & NVME_SG_DMA) {
            return NVME_INVALID_USE_OF_CMB | NVME_DNR;
        }
        if (sg->entries.size() == NVME_MAX_MAPPINGS) {
            return nvme_too_many_mappings();
        }
        uint8_t* host;
        if (cmb) {
            trace_pci_nvme_map_addr_cmb(addr, len);
            // The first address chose the window; the last byte must lie in it too, because the
            // entry becomes one plain host pointer with a length.
            if (!nvme_addr_is_cmb(n, addr + len - 1)) {
                return NVME_DATA_TRAS_ERROR;
            }
            host = nvme_addr_to_cmb(n, addr);
        } else {
            if (!nvme_addr_is_pmr(n, addr + len - 1)) {
                return NVME_DATA_TRAS_ERROR;
            }
            host = nvme_addr_to_pmr(n, addr);
        }
        // The host pointer is kept as an integer in the address field, and nvme_tx() casts it back
        // when the DMA flag is clear.
        sg->entries.push_back({uint64_t(uintptr_t(host)), len});
        sg->size += len;
        return NVME_SUCCESS;
    }
    if (!(sg->flags & NVME_SG_DMA)) {
        return NVME_INVALID_USE_OF_CMB | NVME_DNR;
    }
    if (sg->entries.size() == NVME_MAX_MAPPINGS) {
        return nvme_too_many_mappings();
    }
    sg->entries.push_back({addr, len});
    sg->size += len;
    return NVME_SUCCESS;
}

// PRP1 may start inside a page and covers the rest of it. With 4096-byte pages, PRP1 0x1200 and
// 8192 bytes, the first entry takes 3584 and leaves 4608. That is more than a page, so PRP2 is
// read as a list, whose two entries take 4096 and 512.
uint16_t nvme_map_prp(NvmeCtrl* n, NvmeSg* sg, uint64_t prp1, uint64_t prp2, uint64_t len) {
    const uint64_t page = n->page_size;
    uint64_t trans = std::min(len, page - (prp1 % page));
    trace_pci_nvme_map_prp(trans, len, prp1, prp2, (len >> n->page_bits) + 1);
    nvme_sg_init(sg, !nvme_addr_is_host(n, prp1));
    if (uint16_t status = nvme_map_addr(n, sg, prp1, trans)) {
        return status;
    }
    len -= trans;
    if (!len) {
        return NVME_SUCCESS;
    }
    // With a page or less to go, PRP2 is the data page itself and must be page aligned, unlike
    // PRP1.
    if (len <= page) {
        if (prp2 & (page - 1)) {
            trace_pci_nvme_err_invalid_prp2_align(prp2);
            return NVME_INVALID_PRP_OFFSET | NVME_DNR;
        }
        return nvme_map_addr(n, sg, prp2, len);
    }
    // PRP2 points at a list; the last entry of a list page chains to the next while more than a page remains. The
    // list is made of 8-byte entries: a pointer that is not on one would leave no entry in its page.
    if (prp2 & 7) {
        trace_pci_nvme_err_invalid_prp2_align(prp2);
        return NVME_INVALID_PRP_OFFSET | NVME_DNR;
    }
    std::vector<le64> list(n->max_prp_ents);
    uint64_t list_addr = prp2;
    // PRP2 may point into the middle of a list page, and only the entries up to that page's end
    // belong to it. At offset 4080 of a 4096-byte page there are two.
    unsigned nents = unsigned(std::min<uint64_t>((page - (prp2 % page)) / 8, n->max_prp_ents));
    if (!nvme_addr_read(n, list_addr, bytes_of(std::span(list).first(nents)))) {
        return NVME_DATA_TRAS_ERROR;
    }
    unsigned i = 0;
    while (len) {
        uint64_t ent = list[i];
        // The last slot is a pointer only when more than a page is left; otherwise it is the final
        // data page. With 512 slots, 512 remaining pages fit in one list, while 513 use 511 slots
        // for data and the last for the link.
        if (i == nents - 1 && len > page) {
            if (ent & (page - 1)) {
                trace_pci_nvme_err_invalid_prplist_ent(ent);
                return NVME_INVALID_PRP_OFFSET | NVME_DNR;
            }
            list_addr = ent;
            // Reads no more entries than the remaining pages need. Entry 0 of the new list is then
            // used as data below, so each turn of the loop maps something and a looping chain
            // still ends.
            nents = unsigned(std::min<uint64_t>(n->max_prp_ents, (len + page - 1) / page));
            if (!nvme_addr_read(n, list_addr, bytes_of(std::span(list).first(nents)))) {
                return NVME_DATA_TRAS_ERROR;
            }
            i = 0;
            ent = list[0];
        }
        if (ent & (page - 1)) {
            trace_pci_nvme_err_invalid_prplist_ent(ent);
            return NVME_INVALID_PRP_OFFSET | NVME_DNR;
        }
        trans = std::min(len, page);
        if (uint16_t status = nvme_map_addr(n, sg, ent, trans)) {
            return status;
        }
        len -= trans;
        i++;
    }
    return NVME_SUCCESS;
}

struct NvmeSglDescriptor {
    le64 addr;
    le32 len;
    uint8_t rsvd[3];
    uint8_t type;
};

// Descriptors are copied from guest memory as raw bytes, and segment lengths are divided by 16, so
// the layout must have no padding.
static_assert(sizeof(NvmeSglDescriptor) == 16);

enum : uint8_t { NVME_SGL_DATA_BLOCK = 0, NVME_SGL_SEGMENT = 2, NVME_SGL_LAST_SEGMENT = 3 };

constexpr uint32_t NVME_SGLS_EXCESS_LENGTH = 1u << 18;

/// The segments of one command's list that are followed; no transfer needs more than it has mappings.
constexpr unsigned NVME_MAX_SGL_SEGMENTS = NVME_MAX_MAPPINGS;

/// The descriptors of one command's list, over all its segments. A transfer needs a data descriptor for each
/// mapping and a segment descriptor at most for each of those; this leaves room for descriptors that map nothing,
/// while a guest's segment of gigabytes of them is refused before it is read.
constexpr unsigned NVME_MAX_SGL_DESCRIPTORS = 16 * NVME_MAX_MAPPINGS;

// Maps a run of descriptors and takes the mapped bytes off *len, so the caller can go on with the
// next run. A segment descriptor is refused here because the caller strips the one allowed at the
// end of a segment.
uint16_t nvme_map_sgl_data(NvmeCtrl* n, NvmeSg* sg, std::span<const NvmeSglDescriptor> descrs, uint64_t* len) {
    for (const NvmeSglDescriptor& d : descrs) {
        const unsigned type = d.type >> 4;
        if (type == NVME_SGL_SEGMENT || type == NVME_SGL_LAST_SEGMENT) {
            return NVME_INVALID_NUM_SGL_DESCRS | NVME_DNR;
        }
        if (type != NVME_SGL_DATA_BLOCK) {
            return NVME_SGL_DESCR_TYPE_INVALID | NVME_DNR;
        }
        const uint32_t dlen = d.len;
        if (!dlen) {
            continue;
        }
        if (!*len) {
            // Without SGL Excess Length support a descriptor beyond the transfer is an error.
            if (uint32_t(n->id_ctrl.sgls) & NVME_SGLS_EXCESS_LENGTH) {
                break;
            }
            trace_pci_nvme_err_invalid_sgl_excess_length(dlen);
            return NVME_DATA_SGL_LEN_INVALID | NVME_DNR;
        }
        const uint64_t addr = d.addr;
        if (addr + dlen < addr) {
            return NVME_DATA_SGL_LEN_INVALID | NVME_DNR;
        }
        // A descriptor longer than the rest of the transfer is mapped only as far as the transfer
        // goes.
        const uint64_t trans = std::min<uint64_t>(*len, dlen);
        if (uint16_t status = nvme_map_addr(n, sg, addr, trans)) {
            return status;
        }
        *len -= trans;
    }
    return NVME_SUCCESS;
}

uint16_t nvme_map_sgl(NvmeCtrl* n, NvmeSg* sg, NvmeSglDescriptor sgl, uint64_t len) {
    trace_pci_nvme_map_sgl(sgl.type >> 4, len);
    // The kind of the mapping is settled from the address in the command's own descriptor, before
    // any descriptor of a segment has been read.
    nvme_sg_init(sg, !nvme_addr_is_host(n, sgl.addr));
    if ((sgl.type >> 4) == NVME_SGL_DATA_BLOCK) {
        if (uint16_t status = nvme_map_sgl_data(n, sg, std::span(&sgl, 1), &len)) {
            return status;
        }
        // Bytes left over mean that the descriptors describe less than the transfer needs.
        return len ? NVME_DATA_SGL_LEN_INVALID | NVME_DNR : NVME_SUCCESS;
    }
    std::array<NvmeSglDescriptor, 256> segment;
    // A chain may loop, or carry only descriptors that map nothing: it is followed for a bounded number of segments
    // and descriptors.
    unsigned descriptors = 0;
    for (unsigned segments = 0;; segments++) {
        if (segments == NVME_MAX_SGL_SEGMENTS) {
            return NVME_INVALID_SGL_SEG_DESCR | NVME_DNR;
        }
        const unsigned type = sgl.type >> 4;
        if (type != NVME_SGL_SEGMENT && type != NVME_SGL_LAST_SEGMENT) {
            return NVME_INVALID_SGL_SEG_DESCR | NVME_DNR;
        }
        const uint32_t seg_len = sgl.len;
        uint64_t addr = sgl.addr;
        if (!seg_len || seg_len % 16) {
            return NVME_INVALID_SGL_SEG_DESCR | NVME_DNR;
        }
        if (addr + seg_len < addr) {
            return NVME_DATA_SGL_LEN_INVALID | NVME_DNR;
        }
        unsigned count = seg_len / 16;
        // The running total never passes the limit, so this subtraction cannot wrap.
        if (count > NVME_MAX_SGL_DESCRIPTORS - descriptors) {
            return NVME_INVALID_NUM_SGL_DESCRS | NVME_DNR;
        }
        descriptors += count;
        // Segments are read a page at a time, 256 descriptors of 16 bytes. One with 300 is read as
        // 256 and then 44. The comparison is strict so that at least one descriptor is left for
        // the code after the loop, which looks at the last.
        while (count > segment.size()) {
            if (!nvme_addr_read(n, addr, bytes_of(std::span(segment)))) {
                return NVME_DATA_TRAS_ERROR;
            }
            if (uint16_t status = nvme_map_sgl_data(n, sg, segment, &len)) {
                return status;
            }
            addr += 4096;
            count -= unsigned(segment.size());
        }
        if (!nvme_addr_read(n, addr, bytes_of(std::span(segment).first(count)))) {
            return NVME_DATA_TRAS_ERROR;
        }
        // The type of the last descriptor decides what follows: a data block ends the list,
        // anything else is taken as the link to the next segment and has its type checked at the
        // top of the loop.
        if ((segment[count - 1].type >> 4) == NVME_SGL_DATA_BLOCK) {
            if (uint16_t status = nvme_map_sgl_data(n, sg, std::span(segment).first(count), &len)) {
                return status;
            }
            break;
        }
        if (type == NVME_SGL_LAST_SEGMENT) {
            return NVME_INVALID_SGL_SEG_DESCR | NVME_DNR;
        }
        if (uint16_t status = nvme_map_sgl_data(n, sg, std::span(segment).first(count - 1), &len)) {
            return status;
        }
        sgl = segment[count - 1];
        // A guest can chain segments for ever; every segment it makes must carry data.
        if (sg->entries.size() >= NVME_MAX_MAPPINGS) {
            return nvme_too_many_mappings();
        }
    }
    return len ? NVME_DATA_SGL_LEN_INVALID | NVME_DNR : NVME_SUCCESS;
}

}  // namespace

// Drops any earlier mapping first, so one NvmeSg can be used again, and leaves it unmapped after a
// failure.
uint16_t nvme_map_dptr(NvmeCtrl* n, NvmeSg* sg, uint64_t len, const NvmeSqe* cmd) {
    nvme_sg_unmap(sg);
    uint16_t status;
    switch ((cmd->flags >> 6) & 3) {
    case 0: status = nvme_map_prp(n, sg, cmd->prp1, cmd->prp2, len); break;
    case 1:
    case 2: {
        NvmeSglDescriptor sgl;
        std::memcpy(&sgl, &cmd->prp1, sizeof(sgl));
        status = nvme_map_sgl(n, sg, sgl, len);
        break;
    }
    default: return NVME_INVALID_FIELD;
    }
    if (status) {
        nvme_sg_unmap(sg);
    }
    return status;
}

uint16_t nvme_map_mptr(NvmeCtrl* n, NvmeSg* sg, uint64_t len, const NvmeSqe* cmd) {
    nvme_sg_unmap(sg);
    const uint64_t mptr = cmd->mptr;
    uint16_t status;
    // With this setting MPTR holds the address of a single SGL descriptor, otherwise that of one
    // contiguous buffer.
    if (((cmd->flags >> 6) & 3) == 2) {
        NvmeSglDescriptor sgl;
        if (!nvme_addr_read(n, mptr, bytes_of(sgl))) {
            return NVME_DATA_TRAS_ERROR;
        }
        status = nvme_map_sgl(n, sg, sgl, len);
        // Only the low byte is compared, so that the DNR bit does not hide the code. A length
        // error is then reported as one of the metadata.
        if ((status & 0xff) == NVME_DATA_SGL_LEN_INVALID) {
            status = NVME_MD_SGL_LEN_INVALID | NVME_DNR;
        }
    } else {
        nvme_sg_init(sg, !nvme_addr_is_host(n, mptr));
        status = nvme_map_addr(n, sg, mptr, len);
    }
    if (status) {
        nvme_sg_unmap(sg);
    }
    return status;
}

uint16_t nvme_tx(NvmeCtrl* n, const NvmeSg* sg, std::span<uint8_t> buf, bool to_host) {
    assert(sg->flags & NVME_SG_ALLOC);
    // Tested before the first byte moves, so a mapping that is too small transfers nothing. A
    // larger one is fine; the rest stays untouched.
    if (sg->size < buf.size()) {
        trace_pci_nvme_err_invalid_dma();
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    size_t offset = 0;
    for (const NvmeSgEntry& e : sg->entries) {
        if (offset >= buf.size()) {
            break;
        }
        const size_t len = size_t(std::min<uint64_t>(e.len, buf.size() - offset));
        if (!(sg->flags & NVME_SG_DMA)) {
            nvme_host_copy(n, reinterpret_cast<uint8_t*>(uintptr_t(e.addr)), buf.subspan(offset, len), to_host);
        } else if (!(to_host ? nvme_addr_write(n, e.addr, buf.subspan(offset, len))
                             : nvme_addr_read(n, e.addr, buf.subspan(offset, len)))) {
            return NVME_DATA_TRAS_ERROR;
        }
        offset += len;
    }
    return NVME_SUCCESS;
}

// Copies runs of `bytes` that lie `skip_bytes` apart, after passing over `offset`. For metadata of
// 8 bytes behind 512-byte blocks, the arguments 8, 512 and 512 pick bytes 512 to 519 and 1032 to
// 1039 of the mapping.
uint16_t nvme_tx_interleaved(NvmeCtrl* n, const NvmeSg* sg, std::span<uint8_t> buf, uint32_t bytes, uint32_t skip_bytes,
                             uint64_t offset, bool to_host) {
    assert(sg->flags & NVME_SG_ALLOC);
    assert(bytes > 0);
    size_t done = 0;
    uint64_t run_left = bytes;
    uint64_t skip = offset;
    for (const NvmeSgEntry& e : sg->entries) {
        uint64_t pos = 0;
        while (pos < e.len && done < buf.size()) {
            // The gap and the run are counted outside the entry loop, so either may begin in one
            // entry and end in the next.
            if (skip) {
                const uint64_t s = std::min(skip, e.len - pos);
                pos += s;
                skip -= s;
                continue;
            }
            const size_t t = size_t(std::min({run_left, e.len - pos, uint64_t(buf.size() - done)}));
            const std::span<uint8_t> piece = buf.subspan(done, t);
            if (!(sg->flags & NVME_SG_DMA)) {
                nvme_host_copy(n, reinterpret_cast<uint8_t*>(uintptr_t(e.addr + pos)), piece, to_host);
            } else if (!(to_host ? nvme_addr_write(n, e.addr + pos, piece) : nvme_addr_read(n, e.addr + pos, piece))) {
                return NVME_DATA_TRAS_ERROR;
            }
            pos += t;
            done += t;
            run_left -= t;
            if (!run_left) {
                run_left = bytes;
                skip = skip_bytes;
            }
        }
    }
    // Gaps make the needed size awkward to know ahead, so shortage shows only here, after the
    // bytes that did fit have been copied.
    if (done < buf.size()) {
        trace_pci_nvme_err_invalid_dma();
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    return NVME_SUCCESS;
}

// Copies a structure the controller built to the host through the command's data pointer.
uint16_t nvme_tx_to_host(NvmeCtrl* n, std::span<const uint8_t> data, NvmeRequest* req) {
    const uint16_t status = nvme_map_dptr(n, &req->sg, data.size(), &req->cmd);
    if (status) {
        return status;
    }
    // nvme_tx() serves both directions and takes a writable span, hence the copy of the constant
    // data.
    std::vector<uint8_t> copy(data.begin(), data.end());
    return nvme_tx(n, &req->sg, copy, true);
}

uint16_t nvme_tx_to_host_zero_filled(NvmeCtrl* n, std::span<const uint8_t> data, uint64_t len, NvmeRequest* req) {
    assert(data.size() <= len);
    const uint16_t status = nvme_map_dptr(n, &req->sg, len, &req->cmd);
    if (status) {
        return status;
    }
    if (req->sg.size < len) {
        trace_pci_nvme_err_invalid_dma();
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    std::vector<uint8_t> copy(data.begin(), data.end());
    std::array<uint8_t, 4096> zeros = {};
    uint64_t done = 0;
    for (const NvmeSgEntry& e : req->sg.entries) {
        for (uint64_t pos = 0; pos < e.len && done < len;) {
            // Takes from the structure until it is used up, then from the zero page, at most 4096
            // bytes a turn. With 100 bytes of data, a length of 10000 and one entry, the pieces
            // are 100, 4096, 4096 and 1708.
            std::span<uint8_t> piece = done < copy.size() ? std::span(copy).subspan(size_t(done)) : std::span(zeros);
            piece = piece.first(size_t(std::min<uint64_t>({piece.size(), e.len - pos, len - done})));
            if (!(req->sg.flags & NVME_SG_DMA)) {
                nvme_host_copy(n, reinterpret_cast<uint8_t*>(uintptr_t(e.addr + pos)), piece, true);
            } else if (!nvme_addr_write(n, e.addr + pos, piece)) {
                return NVME_DATA_TRAS_ERROR;
            }
            pos += piece.size();
            done += piece.size();
        }
    }
    return NVME_SUCCESS;
}

uint16_t nvme_tx_zero_page(NvmeCtrl* n, NvmeRequest* req) {
    static constexpr std::array<uint8_t, 4096> zero_page = {};
    return nvme_tx_to_host(n, zero_page, req);
}

uint16_t nvme_tx_from_host(NvmeCtrl* n, std::span<uint8_t> data, NvmeRequest* req) {
    const uint16_t status = nvme_map_dptr(n, &req->sg, data.size(), &req->cmd);
    if (status) {
        return status;
    }
    return nvme_tx(n, &req->sg, data, false);
}

}  // namespace zova
