// "nvme": a PCI Express NVM Express controller. The guest enables it through the register file of BAR 0,
// builds submission and completion queues in its memory and rings their doorbells; commands are fetched in a
// bottom half of each submission queue, run on the namespaces' block backends, and posted with their phase tag
// by a bottom half of each completion queue, which then raises the queue's MSI-X vector or the pin.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/bytes.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "host/block/block.h"
#include "host/block/block_backend.h"
#include "host/block/block_int.h"
#include "hw/nvme/nvme.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "machine/board/boot_order.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// ---- Registers ----

enum NvmeReg : hwaddr {
    NVME_REG_CAP = 0x00,
    NVME_REG_VS = 0x08,
    NVME_REG_INTMS = 0x0c,
    NVME_REG_INTMC = 0x10,
    NVME_REG_CC = 0x14,
    NVME_REG_CSTS = 0x1c,
    NVME_REG_NSSR = 0x20,
    NVME_REG_AQA = 0x24,
    NVME_REG_ASQ = 0x28,
    NVME_REG_ACQ = 0x30,
    NVME_REG_CMBLOC = 0x38,
    NVME_REG_CMBSZ = 0x3c,
    NVME_REG_DBS = 0x1000,
};

constexpr uint64_t NVME_CAP_DEFAULT = 0x004018200f0107ffULL;
constexpr uint32_t NVME_VS = 0x00010400;
constexpr uint32_t NVME_MQES = 0x7ff;
constexpr unsigned NVME_REG_SIZE = 0x1000;
constexpr uint32_t NVME_NSSR_MAGIC = 0x4e564d65;

constexpr uint32_t CC_EN = 1u << 0;
constexpr unsigned cc_css(uint32_t cc) { return (cc >> 4) & 7; }
constexpr unsigned cc_mps(uint32_t cc) { return (cc >> 7) & 0xf; }
constexpr unsigned cc_shn(uint32_t cc) { return (cc >> 14) & 3; }
constexpr unsigned cc_iosqes(uint32_t cc) { return (cc >> 16) & 0xf; }
constexpr unsigned cc_iocqes(uint32_t cc) { return (cc >> 20) & 0xf; }

constexpr uint32_t NVME_DULBE = 1u << 16;  // Error Recovery: deallocated or unwritten block errors

constexpr uint32_t CSTS_RDY = 1u << 0;
constexpr uint32_t CSTS_CFS = 1u << 1;
constexpr uint32_t CSTS_SHST_COMPLETE = 2u << 2;
constexpr uint32_t CSTS_SHST_MASK = 3u << 2;
constexpr uint32_t CSTS_NSSRO = 1u << 4;

constexpr unsigned cap_css(uint64_t cap) { return unsigned(cap >> 37) & 0xff; }
constexpr unsigned cap_mpsmin(uint64_t cap) { return unsigned(cap >> 48) & 0xf; }
constexpr unsigned cap_mpsmax(uint64_t cap) { return unsigned(cap >> 52) & 0xf; }

// ---- Statuses ----

enum : uint16_t {
    NVME_SUCCESS = 0x0000,
    NVME_INVALID_OPCODE = 0x0001,
    NVME_INVALID_FIELD = 0x0002,
    NVME_DATA_TRAS_ERROR = 0x0004,
    NVME_INTERNAL_DEV_ERROR = 0x0006,
    NVME_INVALID_NSID = 0x000b,
    NVME_CMD_SEQ_ERROR = 0x000c,
    NVME_INVALID_SGL_SEG_DESCR = 0x000d,
    NVME_INVALID_NUM_SGL_DESCRS = 0x000e,
    NVME_DATA_SGL_LEN_INVALID = 0x000f,
    NVME_SGL_DESCR_TYPE_INVALID = 0x0011,
    NVME_INVALID_PRP_OFFSET = 0x0013,
    NVME_LBA_RANGE = 0x0080,
    NVME_FORMAT_IN_PROGRESS = 0x0084,
    NVME_INVALID_FORMAT = 0x010a,
    NVME_CMD_SIZE_LIMIT = 0x0183,
    NVME_INVALID_CQID = 0x0100,
    NVME_INVALID_QID = 0x0101,
    NVME_MAX_QSIZE_EXCEEDED = 0x0102,
    NVME_AER_LIMIT_EXCEEDED = 0x0105,
    NVME_INVALID_IRQ_VECTOR = 0x0108,
    NVME_INVALID_LOG_ID = 0x0109,
    NVME_INVALID_QUEUE_DEL = 0x010c,
    NVME_FID_NOT_SAVEABLE = 0x010d,
    NVME_FEAT_NOT_CHANGEABLE = 0x010e,
    NVME_FEAT_NOT_NS_SPEC = 0x010f,
    NVME_DULB = 0x0287,
    NVME_WRITE_FAULT = 0x0280,
    NVME_UNRECOVERED_READ = 0x0281,
    NVME_CMP_FAILURE = 0x0285,
    NVME_INVALID_IOCS_COMBINATION = 0x002c,
    NVME_NS_ALREADY_ATTACHED = 0x0118,
    NVME_NS_PRIVATE = 0x0119,
    NVME_NS_NOT_ATTACHED = 0x011a,
    NVME_NS_CTRL_LIST_INVALID = 0x011c,
    NVME_DNR = 0x4000,
};

// ---- Opcodes ----

enum : uint8_t {
    NVME_ADM_CMD_DELETE_SQ = 0x00,
    NVME_ADM_CMD_CREATE_SQ = 0x01,
    NVME_ADM_CMD_GET_LOG_PAGE = 0x02,
    NVME_ADM_CMD_DELETE_CQ = 0x04,
    NVME_ADM_CMD_CREATE_CQ = 0x05,
    NVME_ADM_CMD_IDENTIFY = 0x06,
    NVME_ADM_CMD_ABORT = 0x08,
    NVME_ADM_CMD_SET_FEATURES = 0x09,
    NVME_ADM_CMD_GET_FEATURES = 0x0a,
    NVME_ADM_CMD_ASYNC_EV_REQ = 0x0c,
    NVME_ADM_CMD_NS_ATTACHMENT = 0x15,
    NVME_ADM_CMD_DBBUF_CONFIG = 0x7c,
    NVME_ADM_CMD_FORMAT_NVM = 0x80,
};

enum : uint8_t {
    NVME_NVM_CMD_FLUSH = 0x00,
    NVME_NVM_CMD_WRITE = 0x01,
    NVME_NVM_CMD_READ = 0x02,
    NVME_NVM_CMD_COMPARE = 0x05,
    NVME_NVM_CMD_WRITE_ZEROES = 0x08,
    NVME_NVM_CMD_VERIFY = 0x0c,
    NVME_NVM_CMD_COPY = 0x19,
    NVME_NVM_CMD_DSM = 0x09,
};

// Features.
enum : uint8_t {
    NVME_ARBITRATION = 0x01,
    NVME_POWER_MANAGEMENT = 0x02,
    NVME_TEMPERATURE_THRESHOLD = 0x04,
    NVME_ERROR_RECOVERY = 0x05,
    NVME_VOLATILE_WRITE_CACHE = 0x06,
    NVME_NUMBER_OF_QUEUES = 0x07,
    NVME_INTERRUPT_COALESCING = 0x08,
    NVME_INTERRUPT_VECTOR_CONF = 0x09,
    NVME_WRITE_ATOMICITY = 0x0a,
    NVME_ASYNCHRONOUS_EVENT_CONF = 0x0b,
    NVME_TIMESTAMP = 0x0e,
};

// Log pages.
enum : uint8_t {
    NVME_LOG_ERROR_INFO = 0x01,
    NVME_LOG_SMART_INFO = 0x02,
    NVME_LOG_FW_SLOT_INFO = 0x03,
    NVME_LOG_CHANGED_NSLIST = 0x04,
    NVME_LOG_CMD_EFFECTS = 0x05,
};

// Asynchronous event types and information.
enum : uint8_t {
    NVME_AER_TYPE_ERROR = 0,
    NVME_AER_TYPE_SMART = 1,
    NVME_AER_TYPE_NOTICE = 2,
    NVME_AER_INFO_ERR_INVALID_DB_REGISTER = 0,
    NVME_AER_INFO_ERR_INVALID_DB_VALUE = 1,
};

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
ZOVA_TRACE_EVENT(pci_nvme_setfeat_timestamp, "set feature timestamp = 0x%lx");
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
ZOVA_TRACE_EVENT(pci_nvme_admin_cmd, "cid %u sqid %u opc 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_io_cmd, "cid %u nsid 0x%x sqid %u opc 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_enqueue_req_completion, "cid %u cqid %u dw0 0x%x dw1 0x%x status 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_irq_msix, "raising MSI-X IRQ vector %u");
ZOVA_TRACE_EVENT(pci_nvme_irq_pin, "pulsing IRQ pin");
ZOVA_TRACE_EVENT(pci_nvme_irq_masked, "IRQ is masked");
ZOVA_TRACE_EVENT(pci_nvme_err_addr_read, "addr 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_addr_write, "addr 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_opc, "invalid opcode 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_admin_opc, "invalid admin opcode 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_prp_ofs, "prp offset 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_prplist_ent, "PRP list entry 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_prp2_align, "PRP2 is not page aligned: 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_sgl_excess_length, "excess length in SGL descriptor: %u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_dma, "PRP/SGL is too small for transfer size");
ZOVA_TRACE_EVENT(pci_nvme_map_addr, "addr 0x%lx len %lu");
ZOVA_TRACE_EVENT(pci_nvme_map_prp, "trans_len %lu len %lu prp1 0x%lx prp2 0x%lx num_prps %lu");
ZOVA_TRACE_EVENT(pci_nvme_map_sgl, "type 0x%x len %lu");
ZOVA_TRACE_EVENT(pci_nvme_ub_too_many_mappings, "number of mappings exceed 1024");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_lba_range, "start %lu count %lu limit %lu");
ZOVA_TRACE_EVENT(pci_nvme_err_mdts, "len %lu");
ZOVA_TRACE_EVENT(pci_nvme_create_sq, "create submission queue, addr=0x%lx, sqid=%u, cqid=%u, qsize=%u, qflags=%u");
ZOVA_TRACE_EVENT(pci_nvme_create_cq,
                 "create completion queue, addr=0x%lx, cqid=%u, vector=%u, qsize=%u, qflags=%u, ien=%d");
ZOVA_TRACE_EVENT(pci_nvme_del_sq, "deleting submission queue sqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_cq_cqid, "failed creating completion queue, cqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_cq_size, "failed creating completion queue, size=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_cq_addr, "failed creating completion queue, addr=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_cq_vector, "failed creating completion queue, vector=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_cq_qflags, "failed creating completion queue, qflags=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_sq_cqid, "failed creating submission queue, invalid cqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_sq_sqid, "failed creating submission queue, invalid sqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_sq_size, "failed creating submission queue, invalid qsize=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_sq_addr, "failed creating submission queue, addr=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_sq_qflags, "failed creating submission queue, qflags=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_del_sq, "invalid submission queue deletion, sid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_del_cq_cqid, "failed to delete completion queue, cqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_del_cq_notempty, "failed to delete completion queue, it is not empty, cqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_del_cq, "deleted completion queue, cqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_identify, "cid %u cns 0x%x cntid %u csi 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_identify_ctrl, "identify controller");
ZOVA_TRACE_EVENT(pci_nvme_identify_ctrl_csi, "identify controller, csi=0x%x");
ZOVA_TRACE_EVENT(pci_nvme_identify_ns, "nsid %u");
ZOVA_TRACE_EVENT(pci_nvme_identify_ns_csi, "nsid=%u, csi=0x%x");
ZOVA_TRACE_EVENT(pci_nvme_identify_nslist, "nsid %u");
ZOVA_TRACE_EVENT(pci_nvme_identify_nslist_csi, "nsid=%u, csi=0x%x");
ZOVA_TRACE_EVENT(pci_nvme_identify_ns_descr_list, "nsid %u");
ZOVA_TRACE_EVENT(pci_nvme_identify_cmd_set, "identify i/o command set");
ZOVA_TRACE_EVENT(pci_nvme_identify_ctrl_list, "cns 0x%x cntid %u");
ZOVA_TRACE_EVENT(pci_nvme_identify_pri_ctrl_cap, "identify primary controller capabilities cntlid=%u");
ZOVA_TRACE_EVENT(pci_nvme_identify_sec_ctrl_list, "identify secondary controller list cntlid=%u numcntl=%u");
ZOVA_TRACE_EVENT(pci_nvme_ns_attachment, "cid %u, sel=0x%x");
ZOVA_TRACE_EVENT(pci_nvme_format_set, "nsid %u lbaf %u mset %u pi %u pil %u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_identify_cns, "identify, invalid cns 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_getfeat, "cid %u nsid 0x%x fid 0x%x sel 0x%x cdw11 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_setfeat, "cid %u nsid 0x%x fid 0x%x save 0x%x cdw11 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_getfeat_numq, "get feature number of queues, result=%d");
ZOVA_TRACE_EVENT(pci_nvme_setfeat_numq, "requested cq_count=%d sq_count=%d, responding with cq_count=%d sq_count=%d");
ZOVA_TRACE_EVENT(pci_nvme_block_status, "offset %ld bytes %ld pnum %ld ret 0x%x zeroed %d");
ZOVA_TRACE_EVENT(pci_nvme_err_aio, "cid %u err '%s' status 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_get_log, "cid %u lid 0x%x lsp 0x%x len %u off %lu");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_log_page, "cid %u lid 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_log_page_offset, "cid %u off %lu");
ZOVA_TRACE_EVENT(pci_nvme_aer, "cid %u");
ZOVA_TRACE_EVENT(pci_nvme_aer_aerl_exceeded, "aerl exceeded");
ZOVA_TRACE_EVENT(pci_nvme_enqueue_event, "type 0x%x info 0x%x lid 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_enqueue_event_noqueue, "queued %d");
ZOVA_TRACE_EVENT(pci_nvme_no_outstanding_aers, "ignoring event; no outstanding AERs");
ZOVA_TRACE_EVENT(pci_nvme_aer_masked, "type 0x%x mask 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_aer_post_cqe, "type 0x%x info 0x%x lid 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_process_aers, "queued %d");
ZOVA_TRACE_EVENT(pci_nvme_read, "cid %u nsid %u nlb %u count %lu lba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_write, "cid %u opname '%s' nsid %u nlb %u count %lu lba 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_req_status, "cid %u nsid %u status 0x%x opc 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_getfeat_vwcache, "get feature volatile write cache, result=%s");
ZOVA_TRACE_EVENT(pci_nvme_getfeat_timestamp, "get feature timestamp = 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_rw_cb, "cid %u blk '%s'");
ZOVA_TRACE_EVENT(pci_nvme_flush, "cid %u nsid %u");
ZOVA_TRACE_EVENT(pci_nvme_copy, "cid %u nsid %u nr %u format 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_copy_invalid_format, "format 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_copy_source_range, "slba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_copy_out, "slba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_verify, "cid %u nsid %u slba 0x%lx nlb %u");
ZOVA_TRACE_EVENT(pci_nvme_dbbuf_config, "dbs_addr=0x%lx eis_addr=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_shadow_doorbell_cq, "cqid %u new_shadow_doorbell %u");
ZOVA_TRACE_EVENT(pci_nvme_shadow_doorbell_sq, "sqid %u new_shadow_doorbell %u");
ZOVA_TRACE_EVENT(pci_nvme_eventidx_sq, "sqid %u new_eventidx %u");
ZOVA_TRACE_EVENT(pci_nvme_dsm, "nr %u attr 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_write_zeroes, "cid %u nsid %u slba %lu nlb %u");

// The guest errors of the register file: a trace event and, with "guest_errors", a log line.
#define NVME_GUEST_ERR(event, func, fmt, ...)                                         \
    do {                                                                              \
        trace_##event(__VA_ARGS__);                                                   \
        log_guest_error(#event " in %s: " fmt "\n", func __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

struct NvmePendingEvent {
    uint8_t type = 0;
    uint8_t info = 0;
    uint8_t log_page = 0;
};

struct NvmeCtrlParams {
    std::string serial;
    uint32_t num_queues = 0;
    uint32_t max_ioqpairs = 64;
    uint16_t msix_qsize = 65;
    uint32_t cmb_size_mb = 0;
    uint8_t aerl = 3;
    uint32_t aer_max_queued = 64;
    uint8_t mdts = 7;
    uint8_t vsl = 7;
    bool use_intel_id = false;
    uint8_t zasl = 0;
    bool auto_transition_zones = true;
    bool legacy_cmb = false;
    bool ioeventfd = false;
    uint8_t sriov_max_vfs = 0;
    uint16_t sriov_vq_flexible = 0;
    uint16_t sriov_vi_flexible = 0;
    uint8_t sriov_max_vq_per_vf = 0;
    uint8_t sriov_max_vi_per_vf = 0;
};

}  // namespace

struct NvmeCtrl : PCIDevice {
    MemoryRegion bar0;
    MemoryRegion iomem;
    std::array<uint8_t, NVME_REG_SIZE> regs = {};
    NvmeCtrlParams params;
    NvmeBus bus;
    NvmeSubsys* subsys = nullptr;     ///< The "subsys" link.
    std::vector<uint16_t> sec_scids;  ///< Identifiers kept for the secondary controllers; none are offered.
    uint16_t cntlid = 0;
    bool qs_created = false;
    uint32_t page_size = 0;
    uint16_t page_bits = 0;
    uint16_t max_prp_ents = 0;
    uint16_t cqe_size = 0;
    uint16_t sqe_size = 0;
    uint8_t outstanding_aers = 0;
    uint32_t irq_status = 0;
    int cq_pending = 0;
    uint64_t host_timestamp = 0;
    uint64_t timestamp_set_ms = 0;
    uint64_t start_time_ms = 0;
    uint16_t temperature = 323;
    uint8_t smart_critical_warning = 0;
    uint32_t conf_msix_qsize = 0;
    uint32_t conf_ioqpairs = 0;
    uint8_t aer_mask = 0;
    std::vector<NvmeRequest*> aer_reqs;
    std::deque<NvmePendingEvent> aer_queue;
    int aer_queued = 0;
    uint32_t dmrsl = 0;
    std::array<bool, NVME_MAX_NAMESPACES + 1> changed_nsids = {};
    NvmeNamespace ns;
    std::array<NvmeNamespace*, NVME_MAX_NAMESPACES + 1> namespaces = {};
    std::vector<std::unique_ptr<NvmeSubmissionQueue>> sq;
    std::vector<std::unique_ptr<NvmeCompletionQueue>> cq;
    std::array<uint8_t, 4096> id_ctrl = {};
    uint16_t temp_thresh_hi = 343;
    uint16_t temp_thresh_low = 0;
    uint32_t async_config = 0;
    uint64_t dbbuf_dbs = 0;
    uint64_t dbbuf_eis = 0;
    bool dbbuf_enabled = false;
    std::array<uint32_t, 0x20> feature_values = {};
};

namespace {

// ---- Register file access ----

uint32_t reg32(const NvmeCtrl* n, hwaddr offset) {
    uint32_t v;
    std::memcpy(&v, &n->regs[offset], 4);
    return le32toh(v);
}
void set_reg32(NvmeCtrl* n, hwaddr offset, uint32_t value) {
    const uint32_t v = htole32(value);
    std::memcpy(&n->regs[offset], &v, 4);
}
uint64_t reg64(const NvmeCtrl* n, hwaddr offset) { return reg32(n, offset) | uint64_t(reg32(n, offset + 4)) << 32; }
void set_reg64(NvmeCtrl* n, hwaddr offset, uint64_t value) {
    set_reg32(n, offset, uint32_t(value));
    set_reg32(n, offset + 4, uint32_t(value >> 32));
}

template <class T>
void put(std::span<uint8_t> buf, size_t offset, T value) {
    for (size_t i = 0; i < sizeof(T); i++) {
        buf[offset + i] = uint8_t(uint64_t(value) >> (8 * i));
    }
}

uint16_t get_le16(std::span<const uint8_t> buf, size_t offset) { return uint16_t(buf[offset] | buf[offset + 1] << 8); }

void put_padded(std::span<uint8_t> buf, size_t offset, size_t len, std::string_view text) {
    for (size_t i = 0; i < len; i++) {
        buf[offset + i] = i < text.size() ? uint8_t(text[i]) : ' ';
    }
}

uint64_t now_ms() { return uint64_t(zova_clock_now_ns(ZovaClockType::Virtual) / 1000000); }

// ---- DMA ----

bool nvme_addr_read(NvmeCtrl* n, uint64_t addr, std::span<uint8_t> buf) {
    if (address_space_read_bytes(pci_get_address_space(n), addr, MEMTXATTRS_UNSPECIFIED, buf) != MEMTX_OK) {
        trace_pci_nvme_err_addr_read(addr);
        return false;
    }
    return true;
}

bool nvme_addr_write(NvmeCtrl* n, uint64_t addr, std::span<const uint8_t> buf) {
    if (address_space_write(pci_get_address_space(n), addr, MEMTXATTRS_UNSPECIFIED, buf) != MEMTX_OK) {
        trace_pci_nvme_err_addr_write(addr);
        return false;
    }
    return true;
}

// ---- Interrupts ----

void nvme_irq_check(NvmeCtrl* n) {
    if (msix_enabled(n)) {
        return;
    }
    if (~reg32(n, NVME_REG_INTMS) & n->irq_status) {
        pci_irq_assert(n);
    } else {
        pci_irq_deassert(n);
    }
}

void nvme_irq_assert(NvmeCtrl* n, NvmeCompletionQueue* cq) {
    if (!cq->irq_enabled) {
        trace_pci_nvme_irq_masked();
        return;
    }
    if (msix_enabled(n)) {
        trace_pci_nvme_irq_msix(cq->vector);
        msix_notify(n, cq->vector);
        return;
    }
    trace_pci_nvme_irq_pin();
    assert(cq->vector < 32);
    n->irq_status |= 1u << cq->vector;
    nvme_irq_check(n);
}

void nvme_irq_deassert(NvmeCtrl* n, NvmeCompletionQueue* cq) {
    if (cq->irq_enabled && !msix_enabled(n)) {
        assert(cq->vector < 32);
        n->irq_status &= ~(1u << cq->vector);
        nvme_irq_check(n);
    }
}

// ---- Queues ----

bool nvme_cq_full(const NvmeCompletionQueue* cq) { return (cq->tail + 1) % cq->size == cq->head; }

void nvme_set_failed(NvmeCtrl* n) { set_reg32(n, NVME_REG_CSTS, reg32(n, NVME_REG_CSTS) | CSTS_CFS); }

// The shadow doorbells: 4-byte slots that the guest updates in its memory without a lock, hence the barriers.
bool nvme_shadow_read(NvmeCtrl* n, uint64_t addr, uint32_t* value) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    le32 v;
    if (!nvme_addr_read(n, addr, bytes_of(v))) {
        return false;
    }
    *value = v;
    return true;
}

void nvme_shadow_write(NvmeCtrl* n, uint64_t addr, uint32_t value) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const le32 v = value;
    nvme_addr_write(n, addr, bytes_of(v));
}

// A shadow value beyond the queue is the guest's mistake: the queue keeps the position it had.
void nvme_update_cq_head(NvmeCompletionQueue* cq) {
    uint32_t head;
    if (nvme_shadow_read(cq->ctrl, cq->db_addr, &head) && head < cq->size) {
        trace_pci_nvme_shadow_doorbell_cq(cq->cqid, uint16_t(head));
        cq->head = head;
    }
}

void nvme_update_sq_tail(NvmeSubmissionQueue* sq) {
    uint32_t tail;
    if (nvme_shadow_read(sq->ctrl, sq->db_addr, &tail) && tail < sq->size) {
        trace_pci_nvme_shadow_doorbell_sq(sq->sqid, uint16_t(tail));
        sq->tail = tail;
    }
}

void nvme_post_cqes(NvmeCompletionQueue* cq) {
    NvmeCtrl* n = cq->ctrl;
    const bool pending = cq->head != cq->tail;
    while (!cq->req_list.empty()) {
        if (n->dbbuf_enabled) {
            nvme_update_cq_head(cq);
        }
        if (nvme_cq_full(cq)) {
            break;
        }
        NvmeRequest* req = cq->req_list.front();
        NvmeSubmissionQueue* sq = req->sq;
        req->cqe.status = uint16_t(req->status << 1 | cq->phase);
        req->cqe.sq_id = sq->sqid;
        req->cqe.sq_head = uint16_t(sq->head);
        const uint64_t addr = cq->dma_addr + uint64_t(cq->tail) * n->cqe_size;
        if (!nvme_addr_write(n, addr, bytes_of(req->cqe))) {
            nvme_set_failed(n);
            break;
        }
        cq->req_list.pop_front();
        if (++cq->tail >= cq->size) {
            cq->tail = 0;
            cq->phase = uint8_t(!cq->phase);
        }
        std::erase(sq->out_req_list, req);
        sq->req_list.push_back(req);
        // A request freed here may let the submission queue fetch again.
        if (sq->head != sq->tail) {
            bh_schedule(sq->bh);
        }
    }
    if (cq->tail != cq->head) {
        if (cq->irq_enabled && !pending) {
            n->cq_pending++;
        }
        nvme_irq_assert(n, cq);
    }
}

void nvme_enqueue_req_completion(NvmeCompletionQueue* cq, NvmeRequest* req) {
    assert(cq->cqid == req->sq->cqid);
    trace_pci_nvme_enqueue_req_completion(unsigned(req->cqe.cid), cq->cqid, uint32_t(req->cqe.result),
                                          uint32_t(req->cqe.dw1), req->status);
    if (req->status) {
        trace_pci_nvme_err_req_status(unsigned(req->cqe.cid), req->ns ? req->ns->nsid : 0, req->status,
                                      req->cmd.opcode);
    }
    cq->req_list.push_back(req);
    bh_schedule(cq->bh);
}

void nvme_req_complete(NvmeRequest* req) {
    NvmeCtrl* n = req->sq->ctrl;
    nvme_enqueue_req_completion(n->cq[req->sq->cqid].get(), req);
}

void nvme_process_sq(NvmeSubmissionQueue* sq);

void nvme_init_sq(NvmeSubmissionQueue* sq, NvmeCtrl* n, uint64_t dma_addr, uint16_t sqid, uint16_t cqid,
                  uint32_t size) {
    sq->ctrl = n;
    sq->dma_addr = dma_addr;
    sq->sqid = sqid;
    sq->size = size;
    sq->cqid = cqid;
    sq->head = sq->tail = 0;
    sq->io_req = std::make_unique<NvmeRequest[]>(size);
    for (uint32_t i = 0; i < size; i++) {
        sq->io_req[i].sq = sq;
        sq->req_list.push_back(&sq->io_req[i]);
    }
    sq->bh = main_loop_bh_create({nvme_process_sq, sq}, "nvme_process_sq", &n->mem_reentrancy_guard);
    n->cq[cqid]->sq_list.push_back(sq);
}

void nvme_init_cq(NvmeCompletionQueue* cq, NvmeCtrl* n, uint64_t dma_addr, uint16_t cqid, uint16_t vector,
                  uint32_t size, uint16_t irq_enabled) {
    cq->ctrl = n;
    cq->cqid = cqid;
    cq->size = size;
    cq->dma_addr = dma_addr;
    cq->phase = 1;
    cq->irq_enabled = irq_enabled;
    cq->vector = vector;
    cq->head = cq->tail = 0;
    if (msix_enabled(n) || msix_present(n)) {
        msix_vector_use(n, vector);
    }
    cq->bh = main_loop_bh_create({nvme_post_cqes, cq}, "nvme_post_cqes", &n->mem_reentrancy_guard);
}

void nvme_ns_drain_all(NvmeCtrl* n) {
    for (NvmeNamespace* ns : n->namespaces) {
        if (ns) {
            nvme_ns_drain(ns);
        }
    }
}

void nvme_release_sq(NvmeCtrl* n, uint16_t sqid) {
    std::unique_ptr<NvmeSubmissionQueue> sq = std::move(n->sq[sqid]);
    if (!sq) {
        return;
    }
    if (NvmeCompletionQueue* cq = n->cq[sq->cqid].get()) {
        std::erase(cq->sq_list, sq.get());
        // Completions of this queue that wait for room are dropped with it.
        std::erase_if(cq->req_list, [&](NvmeRequest* req) { return req->sq == sq.get(); });
    }
    if (sqid == 0) {
        n->aer_reqs.assign(n->aer_reqs.size(), nullptr);
        n->outstanding_aers = 0;
    }
}

void nvme_release_cq(NvmeCtrl* n, uint16_t cqid) {
    std::unique_ptr<NvmeCompletionQueue> cq = std::move(n->cq[cqid]);
    if (!cq) {
        return;
    }
    if (cq->irq_enabled && cq->head != cq->tail) {
        n->cq_pending--;
    }
    if (msix_present(n)) {
        msix_vector_unuse(n, cq->vector);
    }
    nvme_irq_deassert(n, cq.get());
}

// ---- Asynchronous events ----

void nvme_deliver_events(NvmeCtrl* n) {
    trace_pci_nvme_process_aers(n->aer_queued);
    for (auto it = n->aer_queue.begin(); it != n->aer_queue.end();) {
        if (!n->outstanding_aers) {
            trace_pci_nvme_no_outstanding_aers();
            break;
        }
        const NvmePendingEvent event = *it;
        // An event type stays masked until its log page is read.
        if (n->aer_mask & (1u << event.type)) {
            trace_pci_nvme_aer_masked(event.type, n->aer_mask);
            ++it;
            continue;
        }
        it = n->aer_queue.erase(it);
        n->aer_queued--;
        n->aer_mask |= uint8_t(1u << event.type);
        n->outstanding_aers--;
        NvmeRequest* req = n->aer_reqs[n->outstanding_aers];
        n->aer_reqs[n->outstanding_aers] = nullptr;
        req->cqe.result = uint32_t(event.type) | uint32_t(event.info) << 8 | uint32_t(event.log_page) << 16;
        req->status = NVME_SUCCESS;
        trace_pci_nvme_aer_post_cqe(event.type, event.info, event.log_page);
        nvme_req_complete(req);
    }
}

void nvme_queue_event(NvmeCtrl* n, uint8_t type, uint8_t info, uint8_t log_page) {
    trace_pci_nvme_enqueue_event(type, info, log_page);
    if (n->aer_queued == int(n->params.aer_max_queued)) {
        trace_pci_nvme_enqueue_event_noqueue(n->aer_queued);
        return;
    }
    n->aer_queue.push_back({type, info, log_page});
    n->aer_queued++;
    nvme_deliver_events(n);
}

void nvme_unmask_event_type(NvmeCtrl* n, uint8_t type) {
    n->aer_mask &= uint8_t(~(1u << type));
    if (!n->aer_queue.empty()) {
        nvme_deliver_events(n);
    }
}

uint16_t nvme_aer(NvmeCtrl* n, NvmeRequest* req) {
    trace_pci_nvme_aer(unsigned(req->cmd.cid));
    if (n->outstanding_aers > n->params.aerl) {
        trace_pci_nvme_aer_aerl_exceeded();
        return NVME_AER_LIMIT_EXCEEDED;
    }
    n->aer_reqs[n->outstanding_aers++] = req;
    if (!n->aer_queue.empty()) {
        nvme_deliver_events(n);
    }
    return NVME_NO_COMPLETE;
}

// ---- Data transfer ----

constexpr size_t NVME_MAX_MAPPINGS = 1024;

// Appends one guest range to a mapping. The controller's own registers are no place for data.
uint16_t nvme_map_addr(NvmeCtrl* n, NvmeSg* sg, uint64_t addr, uint64_t len) {
    trace_pci_nvme_map_addr(addr, len);
    if (!len) {
        return NVME_SUCCESS;
    }
    const uint64_t bar = pci_get_bar_addr(n, 0);
    if (bar != PCI_BAR_UNMAPPED && addr >= bar && addr - bar < memory_region_size(&n->iomem)) {
        return NVME_DATA_TRAS_ERROR;
    }
    if (sg->entries.size() == NVME_MAX_MAPPINGS) {
        NVME_GUEST_ERR(pci_nvme_ub_too_many_mappings, "nvme_map_addr", "number of mappings exceed 1024");
        return NVME_INTERNAL_DEV_ERROR | NVME_DNR;
    }
    sg->entries.push_back({addr, len});
    sg->size += len;
    return NVME_SUCCESS;
}

uint16_t nvme_map_prp(NvmeCtrl* n, NvmeSg* sg, uint64_t prp1, uint64_t prp2, uint64_t len) {
    const uint64_t page = n->page_size;
    uint64_t trans = std::min(len, page - (prp1 % page));
    trace_pci_nvme_map_prp(trans, len, prp1, prp2, (len >> n->page_bits) + 1);
    if (uint16_t status = nvme_map_addr(n, sg, prp1, trans)) {
        return status;
    }
    len -= trans;
    if (!len) {
        return NVME_SUCCESS;
    }
    if (len <= page) {
        if (prp2 & (page - 1)) {
            trace_pci_nvme_err_invalid_prp2_align(prp2);
            return NVME_INVALID_PRP_OFFSET | NVME_DNR;
        }
        return nvme_map_addr(n, sg, prp2, len);
    }
    // PRP2 points at a list; the last entry of a list page chains to the next while more than a page remains.
    std::vector<le64> list(n->max_prp_ents);
    uint64_t list_addr = prp2;
    unsigned nents = unsigned(std::min<uint64_t>((page - (prp2 % page)) / 8, n->max_prp_ents));
    if (!nvme_addr_read(n, list_addr, bytes_of(std::span(list).first(nents)))) {
        return NVME_DATA_TRAS_ERROR;
    }
    unsigned i = 0;
    while (len) {
        uint64_t ent = list[i];
        if (i == nents - 1 && len > page) {
            if (ent & (page - 1)) {
                trace_pci_nvme_err_invalid_prplist_ent(ent);
                return NVME_INVALID_PRP_OFFSET | NVME_DNR;
            }
            list_addr = ent;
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
static_assert(sizeof(NvmeSglDescriptor) == 16);

enum : uint8_t { NVME_SGL_DATA_BLOCK = 0, NVME_SGL_SEGMENT = 2, NVME_SGL_LAST_SEGMENT = 3 };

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
            // No excess length support: a descriptor beyond the transfer is an error.
            trace_pci_nvme_err_invalid_sgl_excess_length(dlen);
            return NVME_DATA_SGL_LEN_INVALID | NVME_DNR;
        }
        const uint64_t addr = d.addr;
        if (addr + dlen < addr) {
            return NVME_DATA_SGL_LEN_INVALID | NVME_DNR;
        }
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
    if ((sgl.type >> 4) == NVME_SGL_DATA_BLOCK) {
        if (uint16_t status = nvme_map_sgl_data(n, sg, std::span(&sgl, 1), &len)) {
            return status;
        }
        return len ? NVME_DATA_SGL_LEN_INVALID | NVME_DNR : NVME_SUCCESS;
    }
    std::array<NvmeSglDescriptor, 256> segment;
    // Each segment is at least one descriptor long, so a chain ends within the transfer's own bytes.
    for (;;) {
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
            NVME_GUEST_ERR(pci_nvme_ub_too_many_mappings, "nvme_map_addr", "number of mappings exceed 1024");
            return NVME_INTERNAL_DEV_ERROR | NVME_DNR;
        }
    }
    return len ? NVME_DATA_SGL_LEN_INVALID | NVME_DNR : NVME_SUCCESS;
}

uint16_t nvme_map_dptr(NvmeCtrl* n, NvmeSg* sg, uint64_t len, const NvmeCmd* cmd) {
    sg->entries.clear();
    sg->size = 0;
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
        sg->entries.clear();
        sg->size = 0;
    }
    return status;
}

uint16_t nvme_sg_copy(NvmeCtrl* n, const NvmeSg* sg, std::span<uint8_t> buf, bool to_host) {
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
        const bool ok = to_host ? nvme_addr_write(n, e.addr, buf.subspan(offset, len))
                                : nvme_addr_read(n, e.addr, buf.subspan(offset, len));
        if (!ok) {
            return NVME_DATA_TRAS_ERROR;
        }
        offset += len;
    }
    return NVME_SUCCESS;
}

// Copies a structure the controller built to the host through the command's data pointer.
uint16_t nvme_c2h(NvmeCtrl* n, std::span<const uint8_t> data, NvmeRequest* req) {
    const uint16_t status = nvme_map_dptr(n, &req->sg, data.size(), &req->cmd);
    if (status) {
        return status;
    }
    std::vector<uint8_t> copy(data.begin(), data.end());
    return nvme_sg_copy(n, &req->sg, copy, true);
}

uint16_t nvme_h2c(NvmeCtrl* n, std::span<uint8_t> data, NvmeRequest* req) {
    const uint16_t status = nvme_map_dptr(n, &req->sg, data.size(), &req->cmd);
    if (status) {
        return status;
    }
    return nvme_sg_copy(n, &req->sg, data, false);
}

// ---- I/O commands ----

uint16_t nvme_check_mdts(NvmeCtrl* n, uint64_t len) {
    if (n->params.mdts && len > uint64_t(n->page_size) << n->params.mdts) {
        trace_pci_nvme_err_mdts(len);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    return NVME_SUCCESS;
}

uint16_t nvme_check_bounds(NvmeNamespace* ns, uint64_t slba, uint32_t nlb) {
    if (slba + nlb < slba || slba + nlb > ns->nlbas) {
        trace_pci_nvme_err_invalid_lba_range(slba, uint64_t(nlb), ns->nlbas);
        return NVME_LBA_RANGE | NVME_DNR;
    }
    return NVME_SUCCESS;
}

// A block request failed: the command ends with the error its kind implies, and the host's log says why.
void nvme_aio_err(NvmeRequest* req, int ret) {
    uint16_t status;
    switch (req->cmd.opcode) {
    case NVME_NVM_CMD_FLUSH:
    case NVME_NVM_CMD_WRITE:
    case NVME_NVM_CMD_WRITE_ZEROES: status = NVME_WRITE_FAULT; break;
    case NVME_NVM_CMD_READ: status = NVME_UNRECOVERED_READ; break;
    default: status = NVME_INTERNAL_DEV_ERROR; break;
    }
    trace_pci_nvme_err_aio(unsigned(req->cqe.cid), strerror(-ret), status);
    error_report_msg("aio failed: %s", strerror(-ret));
    if (!req->status || status == NVME_INTERNAL_DEV_ERROR) {
        req->status = status;
    }
}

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
    case NVME_NVM_CMD_READ:
    case NVME_NVM_CMD_WRITE:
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

uint16_t nvme_rw(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint64_t slba = uint64_t(req->cmd.cdw10) | uint64_t(uint32_t(req->cmd.cdw11)) << 32;
    const uint32_t nlb = (uint32_t(req->cmd.cdw12) & 0xffff) + 1;
    const uint64_t len = uint64_t(nlb) << ns->lbaf_ds;
    const uint8_t opc = req->cmd.opcode;
    if (opc == NVME_NVM_CMD_WRITE) {
        trace_pci_nvme_write(unsigned(req->cqe.cid), "write", ns->nsid, nlb, len, slba);
    } else {
        trace_pci_nvme_read(unsigned(req->cqe.cid), ns->nsid, nlb, len, slba);
    }
    BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
    const BlockAcctType type = opc == NVME_NVM_CMD_WRITE ? BLOCK_IO_WRITE : BLOCK_IO_READ;
    if (uint16_t status = nvme_check_mdts(n, len)) {
        block_acct_invalid(stats, type);
        return status;
    }
    if (uint16_t status = nvme_check_bounds(ns, slba, nlb)) {
        block_acct_invalid(stats, type);
        return status;
    }
    if (opc == NVME_NVM_CMD_READ && (ns->error_recovery & NVME_DULBE)) {
        if (uint16_t status = nvme_check_dulbe(ns, slba, nlb)) {
            block_acct_invalid(stats, type);
            return status | NVME_DNR;
        }
    }
    if (uint16_t status = nvme_map_dptr(n, &req->sg, len, &req->cmd)) {
        return status;
    }
    req->bounce.assign(size_t(len), 0);
    if (opc == NVME_NVM_CMD_WRITE) {
        if (uint16_t status = nvme_sg_copy(n, &req->sg, req->bounce, false)) {
            return status;
        }
    }
    zova_iovec_init_over_buf(&req->ziov, req->bounce.data(), req->bounce.size());
    req->aio_pending = 1;
    req->aio_error = 0;
    const int64_t offset = int64_t(slba << ns->lbaf_ds);
    block_acct_start(stats, &req->acct, int64_t(len), type);
    if (opc == NVME_NVM_CMD_WRITE) {
        blk_aio_pwritev(ns->blkconf.blk, offset, &req->ziov, 0, {nvme_aio_cb, req});
    } else {
        blk_aio_preadv(ns->blkconf.blk, offset, &req->ziov, 0, {nvme_aio_cb, req});
    }
    return NVME_NO_COMPLETE;
}

uint16_t nvme_write_zeroes(NvmeCtrl*, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint64_t slba = uint64_t(req->cmd.cdw10) | uint64_t(uint32_t(req->cmd.cdw11)) << 32;
    const uint32_t nlb = (uint32_t(req->cmd.cdw12) & 0xffff) + 1;
    trace_pci_nvme_write_zeroes(unsigned(req->cqe.cid), ns->nsid, slba, nlb);
    if (uint16_t status = nvme_check_bounds(ns, slba, nlb)) {
        return status;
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
    const uint64_t slba = uint64_t(req->cmd.cdw10) | uint64_t(uint32_t(req->cmd.cdw11)) << 32;
    const uint32_t nlb = (uint32_t(req->cmd.cdw12) & 0xffff) + 1;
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
    req->copy_slba = uint64_t(req->cmd.cdw10) | uint64_t(uint32_t(req->cmd.cdw11)) << 32;
    req->copy_idx = 0;
    req->copy_nr = nr;
    req->bounce.assign(size_t(uint64_t(ns->params.mssrl) << ns->lbaf_ds), 0);
    nvme_do_copy(req);
    return NVME_NO_COMPLETE;
}

uint16_t nvme_verify(NvmeCtrl* n, NvmeRequest* req) {
    NvmeNamespace* ns = req->ns;
    const uint64_t slba = uint64_t(req->cmd.cdw10) | uint64_t(uint32_t(req->cmd.cdw11)) << 32;
    const uint32_t nlb = (uint32_t(req->cmd.cdw12) & 0xffff) + 1;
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

// Commands Supported and Effects: bit 0 supported, bit 1 changes logical block content, bit 3 changes the
// namespace inventory.
constexpr std::pair<uint8_t, uint32_t> nvme_admin_effects[] = {
    {NVME_ADM_CMD_DELETE_SQ, 0x1},    {NVME_ADM_CMD_CREATE_SQ, 0x1},     {NVME_ADM_CMD_GET_LOG_PAGE, 0x1},
    {NVME_ADM_CMD_DELETE_CQ, 0x1},    {NVME_ADM_CMD_CREATE_CQ, 0x1},     {NVME_ADM_CMD_IDENTIFY, 0x1},
    {NVME_ADM_CMD_ABORT, 0x1},        {NVME_ADM_CMD_SET_FEATURES, 0x1},  {NVME_ADM_CMD_GET_FEATURES, 0x1},
    {NVME_ADM_CMD_ASYNC_EV_REQ, 0x1}, {NVME_ADM_CMD_NS_ATTACHMENT, 0x9}, {NVME_ADM_CMD_DBBUF_CONFIG, 0x1},
    {NVME_ADM_CMD_FORMAT_NVM, 0x3},
};
constexpr std::pair<uint8_t, uint32_t> nvme_nvm_effects[] = {
    {NVME_NVM_CMD_FLUSH, 0x3},   {NVME_NVM_CMD_WRITE, 0x3},        {NVME_NVM_CMD_READ, 0x1},
    {NVME_NVM_CMD_COMPARE, 0x1}, {NVME_NVM_CMD_WRITE_ZEROES, 0x3}, {NVME_NVM_CMD_DSM, 0x3},
    {NVME_NVM_CMD_VERIFY, 0x1},  {NVME_NVM_CMD_COPY, 0x3},
};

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

// Chooses the I/O commands a namespace accepts from the command sets the host enabled (CC.CSS): NVM namespaces
// take the NVM set unless only admin commands are enabled.
void nvme_select_ns_iocs(NvmeCtrl* n, NvmeNamespace* ns) {
    ns->iocs = nullptr;
    if (ns->csi == 0 && cc_css(reg32(n, NVME_REG_CC)) != 7) {
        ns->iocs = nvme_nvm_iocs.data();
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
    case NVME_NVM_CMD_WRITE: return nvme_rw(n, req);
    case NVME_NVM_CMD_WRITE_ZEROES: return nvme_write_zeroes(n, req);
    case NVME_NVM_CMD_DSM: return nvme_dsm(n, req);
    case NVME_NVM_CMD_COMPARE: return nvme_compare(n, req);
    case NVME_NVM_CMD_VERIFY: return nvme_verify(n, req);
    case NVME_NVM_CMD_COPY: return nvme_copy(n, req);
    default: trace_pci_nvme_err_invalid_opc(req->cmd.opcode); return NVME_INVALID_OPCODE | NVME_DNR;
    }
}

// ---- Admin commands ----

uint16_t nvme_del_sq(NvmeCtrl* n, NvmeRequest* req) {
    const uint16_t qid = uint16_t(uint32_t(req->cmd.cdw10));
    if (!qid || qid > n->conf_ioqpairs || !n->sq[qid]) {
        trace_pci_nvme_err_invalid_del_sq(qid);
        return NVME_INVALID_QID | NVME_DNR;
    }
    trace_pci_nvme_del_sq(qid);
    // Commands of the queue in flight finish first: their requests belong to it.
    nvme_ns_drain_all(n);
    nvme_release_sq(n, qid);
    return NVME_SUCCESS;
}

uint16_t nvme_create_sq(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint16_t sqid = uint16_t(dw10);
    const uint16_t qsize = uint16_t(dw10 >> 16);
    const uint16_t qflags = uint16_t(dw11);
    const uint16_t cqid = uint16_t(dw11 >> 16);
    const uint64_t prp1 = req->cmd.prp1;
    trace_pci_nvme_create_sq(prp1, sqid, cqid, qsize, qflags);
    if (!cqid || cqid > n->conf_ioqpairs || !n->cq[cqid]) {
        trace_pci_nvme_err_invalid_create_sq_cqid(cqid);
        return NVME_INVALID_CQID | NVME_DNR;
    }
    if (!sqid || sqid > n->conf_ioqpairs || n->sq[sqid]) {
        trace_pci_nvme_err_invalid_create_sq_sqid(sqid);
        return NVME_INVALID_QID | NVME_DNR;
    }
    if (!qsize || qsize > NVME_MQES) {
        trace_pci_nvme_err_invalid_create_sq_size(qsize);
        return NVME_MAX_QSIZE_EXCEEDED | NVME_DNR;
    }
    if (!prp1 || (prp1 & (n->page_size - 1))) {
        trace_pci_nvme_err_invalid_create_sq_addr(prp1);
        return NVME_INVALID_PRP_OFFSET | NVME_DNR;
    }
    if (!(qflags & 1)) {
        trace_pci_nvme_err_invalid_create_sq_qflags(qflags);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    n->sq[sqid] = std::make_unique<NvmeSubmissionQueue>();
    nvme_init_sq(n->sq[sqid].get(), n, prp1, sqid, cqid, uint32_t(qsize) + 1);
    if (n->dbbuf_enabled) {
        n->sq[sqid]->db_addr = n->dbbuf_dbs + 8 * uint64_t(sqid);
        n->sq[sqid]->ei_addr = n->dbbuf_eis + 8 * uint64_t(sqid);
    }
    return NVME_SUCCESS;
}

uint16_t nvme_del_cq(NvmeCtrl* n, NvmeRequest* req) {
    const uint16_t qid = uint16_t(uint32_t(req->cmd.cdw10));
    if (!qid || qid > n->conf_ioqpairs || !n->cq[qid]) {
        trace_pci_nvme_err_invalid_del_cq_cqid(qid);
        return NVME_INVALID_CQID | NVME_DNR;
    }
    if (!n->cq[qid]->sq_list.empty()) {
        trace_pci_nvme_err_invalid_del_cq_notempty(qid);
        return NVME_INVALID_QUEUE_DEL;
    }
    trace_pci_nvme_del_cq(qid);
    nvme_release_cq(n, qid);
    return NVME_SUCCESS;
}

uint16_t nvme_create_cq(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint16_t cqid = uint16_t(dw10);
    const uint16_t qsize = uint16_t(dw10 >> 16);
    const uint16_t qflags = uint16_t(dw11);
    const uint16_t vector = uint16_t(dw11 >> 16);
    const uint64_t prp1 = req->cmd.prp1;
    trace_pci_nvme_create_cq(prp1, cqid, vector, qsize, qflags, (qflags >> 1) & 1);
    if (!cqid || cqid > n->conf_ioqpairs || n->cq[cqid]) {
        trace_pci_nvme_err_invalid_create_cq_cqid(cqid);
        return NVME_INVALID_QID | NVME_DNR;
    }
    if (!qsize || qsize > NVME_MQES) {
        trace_pci_nvme_err_invalid_create_cq_size(qsize);
        return NVME_MAX_QSIZE_EXCEEDED | NVME_DNR;
    }
    if (!prp1 || (prp1 & (n->page_size - 1))) {
        trace_pci_nvme_err_invalid_create_cq_addr(prp1);
        return NVME_INVALID_PRP_OFFSET | NVME_DNR;
    }
    if ((!msix_enabled(n) && vector) || vector >= n->conf_msix_qsize) {
        trace_pci_nvme_err_invalid_create_cq_vector(vector);
        return NVME_INVALID_IRQ_VECTOR | NVME_DNR;
    }
    if (!(qflags & 1)) {
        trace_pci_nvme_err_invalid_create_cq_qflags(qflags);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    n->cq[cqid] = std::make_unique<NvmeCompletionQueue>();
    nvme_init_cq(n->cq[cqid].get(), n, prp1, cqid, vector, uint32_t(qsize) + 1, uint16_t((qflags >> 1) & 1));
    if (n->dbbuf_enabled) {
        n->cq[cqid]->db_addr = n->dbbuf_dbs + 8 * uint64_t(cqid) + 4;
        n->cq[cqid]->ei_addr = n->dbbuf_eis + 8 * uint64_t(cqid) + 4;
    }
    n->qs_created = true;
    return NVME_SUCCESS;
}

const std::array<uint8_t, 4096> nvme_zero_page = {};

// The namespace attached at `nsid`, or with `allocated` the subsystem's one when none is attached.
NvmeNamespace* nvme_identify_lookup(NvmeCtrl* n, uint32_t nsid, bool allocated) {
    NvmeNamespace* ns = n->namespaces[nsid];
    if (!ns && allocated && n->subsys) {
        ns = nvme_subsys_ns(n->subsys, nsid);
    }
    return ns;
}

uint16_t nvme_identify_ns(NvmeCtrl* n, NvmeRequest* req, bool active) {
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_identify_ns(nsid);
    if (!nsid || nsid > NVME_MAX_NAMESPACES) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    NvmeNamespace* ns = nvme_identify_lookup(n, nsid, !active);
    if (!ns) {
        return nvme_c2h(n, nvme_zero_page, req);
    }
    if (ns->csi != 0) {
        return NVME_INVALID_IOCS_COMBINATION | NVME_DNR;
    }
    return nvme_c2h(n, ns->id_ns, req);
}

// The controllers of the subsystem from CNTID up, with `attached_nsid` only those that have it attached.
uint16_t nvme_identify_ctrl_list(NvmeCtrl* n, NvmeRequest* req, bool attached_nsid) {
    const uint32_t dw10 = req->cmd.cdw10;
    const unsigned min_id = dw10 >> 16;
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_identify_ctrl_list(uint8_t(dw10), min_id);
    if (!n->subsys) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (attached_nsid && !nvme_subsys_ns(n->subsys, nsid)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    std::array<uint8_t, 4096> list = {};
    unsigned count = 0;
    for (unsigned id = min_id; id < NVME_MAX_CONTROLLERS; id++) {
        NvmeCtrl* ctrl = n->subsys->ctrls[id].ctrl;
        if (!ctrl || (attached_nsid && !ctrl->namespaces[nsid])) {
            continue;
        }
        put<uint16_t>(list, ++count * 2, uint16_t(id));
    }
    put<uint16_t>(list, 0, uint16_t(count));
    return nvme_c2h(n, list, req);
}

uint16_t nvme_identify_nslist(NvmeCtrl* n, NvmeRequest* req, int csi, bool allocated) {
    const uint32_t min_nsid = req->cmd.nsid;
    if (csi < 0) {
        trace_pci_nvme_identify_nslist(min_nsid);
    } else {
        trace_pci_nvme_identify_nslist_csi(min_nsid, unsigned(csi));
    }
    if (min_nsid >= 0xfffffffe) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    if (csi > 0 && csi != 2) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    std::array<uint8_t, 4096> list = {};
    size_t count = 0;
    for (uint32_t i = 1; i <= NVME_MAX_NAMESPACES && count < 1024; i++) {
        NvmeNamespace* ns = nvme_identify_lookup(n, i, allocated);
        // Every namespace here uses the NVM command set.
        if (!ns || ns->nsid <= min_nsid || csi == 2) {
            continue;
        }
        put<uint32_t>(list, count++ * 4, ns->nsid);
    }
    return nvme_c2h(n, list, req);
}

uint16_t nvme_identify_ns_descr_list(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_identify_ns_descr_list(nsid);
    if (!nsid || nsid > NVME_MAX_NAMESPACES) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    NvmeNamespace* ns = n->namespaces[nsid];
    if (!ns) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    std::array<uint8_t, 4096> list = {};
    size_t pos = 0;
    if (std::any_of(ns->params.uuid.bytes.begin(), ns->params.uuid.bytes.end(), [](uint8_t b) { return b != 0; })) {
        list[pos] = 3;
        list[pos + 1] = 16;
        std::copy(ns->params.uuid.bytes.begin(), ns->params.uuid.bytes.end(), list.begin() + long(pos) + 4);
        pos += 20;
    }
    if (ns->params.eui64) {
        list[pos] = 1;
        list[pos + 1] = 8;
        for (int i = 0; i < 8; i++) {
            list[pos + 4 + size_t(i)] = uint8_t(ns->params.eui64 >> (56 - 8 * i));
        }
        pos += 12;
    }
    list[pos] = 4;
    list[pos + 1] = 1;
    list[pos + 4] = 0;  // NVM command set
    return nvme_c2h(n, list, req);
}

// The primary controller capabilities of a function without virtual functions: every queue and interrupt
// resource is its own, none flexible.
uint16_t nvme_identify_pri_ctrl_cap(NvmeCtrl* n, NvmeRequest* req) {
    trace_pci_nvme_identify_pri_ctrl_cap(n->cntlid);
    std::array<uint8_t, 4096> caps = {};
    const unsigned vfs = std::max<unsigned>(n->params.sriov_max_vfs, 1);
    const uint32_t vqfrt = n->params.sriov_vq_flexible;
    const uint32_t vifrt = n->params.sriov_vi_flexible;
    put<uint16_t>(caps, 0, n->cntlid);
    caps[4] = 0x03;  // CRT: queue and interrupt resources
    put<uint32_t>(caps, 32, vqfrt);
    put<uint16_t>(caps, 40, uint16_t(vqfrt));  // VQRFAP
    put<uint16_t>(caps, 42, uint16_t(n->params.max_ioqpairs - vqfrt + 1));
    put<uint16_t>(
        caps, 44,
        uint16_t(n->params.sriov_max_vq_per_vf ? n->params.sriov_max_vq_per_vf : std::max<uint32_t>(vqfrt / vfs, 1)));
    put<uint16_t>(caps, 46, 1);  // VQGRAN
    put<uint32_t>(caps, 64, vifrt);
    put<uint16_t>(caps, 72, uint16_t(vifrt));  // VIRFAP
    put<uint16_t>(caps, 74, uint16_t(n->params.msix_qsize - vifrt));
    put<uint16_t>(
        caps, 76,
        uint16_t(n->params.sriov_max_vi_per_vf ? n->params.sriov_max_vi_per_vf : std::max<uint32_t>(vifrt / vfs, 1)));
    put<uint16_t>(caps, 78, 1);  // VIGRAN
    return nvme_c2h(n, caps, req);
}

uint16_t nvme_identify(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint8_t cns = uint8_t(dw10);
    const uint8_t csi = uint8_t(uint32_t(req->cmd.cdw11) >> 24);
    trace_pci_nvme_identify(unsigned(req->cmd.cid), cns, dw10 >> 16, csi);
    switch (cns) {
    case 0x00: return nvme_identify_ns(n, req, true);
    case 0x11: return nvme_identify_ns(n, req, false);
    case 0x01: trace_pci_nvme_identify_ctrl(); return nvme_c2h(n, n->id_ctrl, req);
    case 0x02: return nvme_identify_nslist(n, req, -1, false);
    case 0x10: return nvme_identify_nslist(n, req, -1, true);
    case 0x03: return nvme_identify_ns_descr_list(n, req);
    case 0x05:
    case 0x1b: {
        const uint32_t nsid = req->cmd.nsid;
        trace_pci_nvme_identify_ns_csi(nsid, csi);
        if (!nsid || nsid > NVME_MAX_NAMESPACES) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        if (!nvme_identify_lookup(n, nsid, cns == 0x1b) || csi == 0) {
            return nvme_c2h(n, nvme_zero_page, req);
        }
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    case 0x06: {
        trace_pci_nvme_identify_ctrl_csi(csi);
        std::array<uint8_t, 4096> id = {};
        if (csi == 0) {
            id[0] = n->params.vsl;
            put<uint32_t>(id, 4, n->dmrsl);
        } else if (csi == 2) {
            id[0] = n->params.zasl;
        } else {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        return nvme_c2h(n, id, req);
    }
    case 0x07: return nvme_identify_nslist(n, req, csi, false);
    case 0x1a: return nvme_identify_nslist(n, req, csi, true);
    case 0x12: return nvme_identify_ctrl_list(n, req, true);
    case 0x14: return nvme_identify_pri_ctrl_cap(n, req);
    case 0x15:
        // No secondary controllers are offered: the list is empty.
        trace_pci_nvme_identify_sec_ctrl_list(dw10 >> 16, 0u);
        return nvme_c2h(n, nvme_zero_page, req);
    case 0x13: return nvme_identify_ctrl_list(n, req, false);
    case 0x1c: {
        trace_pci_nvme_identify_cmd_set();
        std::array<uint8_t, 4096> list = {};
        list[0] = 0x05;
        return nvme_c2h(n, list, req);
    }
    default: trace_pci_nvme_err_invalid_identify_cns(cns); return NVME_INVALID_FIELD | NVME_DNR;
    }
}

uint16_t nvme_get_feature(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint8_t fid = uint8_t(dw10);
    const uint8_t sel = uint8_t((dw10 >> 8) & 7);
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_getfeat(unsigned(req->cmd.cid), nsid, fid, sel, dw11);
    uint32_t result = 0;
    if (fid == NVME_ERROR_RECOVERY) {
        if (!nsid || nsid > NVME_MAX_NAMESPACES) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        if (!n->namespaces[nsid]) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    }
    switch (fid) {
    case NVME_TEMPERATURE_THRESHOLD:
        // Only the composite sensor (0) has thresholds.
        if (((dw11 >> 16) & 0xf) == 0) {
            result = ((dw11 >> 20) & 3) == 0 ? n->temp_thresh_hi : ((dw11 >> 20) & 3) == 1 ? n->temp_thresh_low : 0;
        }
        break;
    case NVME_VOLATILE_WRITE_CACHE: {
        for (NvmeNamespace* ns : n->namespaces) {
            if (ns && blk_enable_write_cache(ns->blkconf.blk)) {
                result = 1;
            }
        }
        trace_pci_nvme_getfeat_vwcache(result ? "enabled" : "disabled");
        break;
    }
    case NVME_NUMBER_OF_QUEUES:
        result = (n->conf_ioqpairs - 1) | (n->conf_ioqpairs - 1) << 16;
        trace_pci_nvme_getfeat_numq(int(result));
        break;
    case NVME_ASYNCHRONOUS_EVENT_CONF: result = n->async_config; break;
    case NVME_TIMESTAMP: {
        const uint64_t ts = (n->host_timestamp + (now_ms() - n->timestamp_set_ms)) & 0xffffffffffffULL;
        trace_pci_nvme_getfeat_timestamp(ts);
        std::array<uint8_t, 8> data = {};
        put<uint64_t>(data, 0, ts | uint64_t(n->host_timestamp ? 1 : 0) << 49);
        return nvme_c2h(n, data, req);
    }
    case NVME_INTERRUPT_VECTOR_CONF: {
        const uint16_t iv = uint16_t(dw11);
        if (iv >= n->conf_ioqpairs + 1) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        result = iv;
        if (iv == n->params.num_queues - 1 || iv == 0) {
            result |= 1u << 16;
        }
        break;
    }
    case NVME_ERROR_RECOVERY: result = n->namespaces[nsid]->error_recovery; break;
    case NVME_ARBITRATION:
    case NVME_POWER_MANAGEMENT:
    case NVME_INTERRUPT_COALESCING:
    case NVME_WRITE_ATOMICITY: result = n->feature_values[fid]; break;
    default: return NVME_INVALID_FIELD | NVME_DNR;
    }
    req->cqe.result = result;
    return NVME_SUCCESS;
}

uint16_t nvme_set_feature(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint8_t fid = uint8_t(dw10);
    const bool save = dw10 >> 31;
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_setfeat(unsigned(req->cmd.cid), nsid, fid, save, dw11);
    if (save) {
        return NVME_FID_NOT_SAVEABLE | NVME_DNR;
    }
    if (fid == NVME_ERROR_RECOVERY) {
        if (nsid != 0xffffffff && (!nsid || nsid > NVME_MAX_NAMESPACES)) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        if (nsid != 0xffffffff && !n->namespaces[nsid]) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    } else if (nsid && nsid != 0xffffffff) {
        return nsid <= NVME_MAX_NAMESPACES ? NVME_FEAT_NOT_NS_SPEC | NVME_DNR : NVME_INVALID_NSID | NVME_DNR;
    }
    switch (fid) {
    case NVME_TEMPERATURE_THRESHOLD:
        if (((dw11 >> 16) & 0xf) != 0) {
            break;
        }
        if (((dw11 >> 20) & 3) == 0) {
            n->temp_thresh_hi = uint16_t(dw11);
        } else if (((dw11 >> 20) & 3) == 1) {
            n->temp_thresh_low = uint16_t(dw11);
        } else {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        if ((n->temp_thresh_hi && n->temperature >= n->temp_thresh_hi) ||
            (n->temp_thresh_low && n->temperature <= n->temp_thresh_low)) {
            nvme_queue_event(n, NVME_AER_TYPE_SMART, 0x01, NVME_LOG_SMART_INFO);
        }
        break;
    case NVME_VOLATILE_WRITE_CACHE:
        for (NvmeNamespace* ns : n->namespaces) {
            if (ns) {
                if (!(dw11 & 1) && blk_enable_write_cache(ns->blkconf.blk)) {
                    blk_flush(ns->blkconf.blk);
                }
                blk_set_enable_write_cache(ns->blkconf.blk, dw11 & 1);
            }
        }
        break;
    case NVME_NUMBER_OF_QUEUES: {
        if (n->qs_created) {
            return NVME_CMD_SEQ_ERROR | NVME_DNR;
        }
        // 0xffff in either count is invalid.
        if ((dw11 & 0xffff) == 0xffff || (dw11 >> 16) == 0xffff) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        trace_pci_nvme_setfeat_numq(int(dw11 & 0xffff) + 1, int(dw11 >> 16) + 1, int(n->conf_ioqpairs),
                                    int(n->conf_ioqpairs));
        req->cqe.result = (n->conf_ioqpairs - 1) | (n->conf_ioqpairs - 1) << 16;
        return NVME_SUCCESS;
    }
    case NVME_ASYNCHRONOUS_EVENT_CONF: n->async_config = dw11; break;
    case NVME_TIMESTAMP: {
        std::array<uint8_t, 8> data = {};
        if (uint16_t status = nvme_h2c(n, data, req)) {
            return status;
        }
        uint64_t ts = 0;
        for (int i = 5; i >= 0; i--) {
            ts = ts << 8 | data[size_t(i)];
        }
        trace_pci_nvme_setfeat_timestamp(ts);
        n->host_timestamp = ts;
        n->timestamp_set_ms = now_ms();
        break;
    }
    case NVME_ARBITRATION:
    case NVME_POWER_MANAGEMENT:
    case NVME_ERROR_RECOVERY:
        for (NvmeNamespace* ns : n->namespaces) {
            // Only a namespace that can report deallocated blocks takes the setting.
            if (ns && (nsid == 0xffffffff || ns->nsid == nsid) && (ns->id_ns[24] & 0x04)) {
                ns->error_recovery = dw11;
            }
        }
        break;
    case NVME_INTERRUPT_COALESCING:
    case NVME_WRITE_ATOMICITY: n->feature_values[fid] = dw11; break;
    default: return NVME_FEAT_NOT_CHANGEABLE | NVME_DNR;
    }
    return NVME_SUCCESS;
}

uint16_t nvme_get_log(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint64_t off = uint64_t(uint32_t(req->cmd.cdw12)) | uint64_t(uint32_t(req->cmd.cdw13)) << 32;
    const uint8_t lid = uint8_t(dw10);
    const uint8_t lsp = uint8_t((dw10 >> 8) & 0xf);
    const bool rae = (dw10 >> 15) & 1;
    const uint32_t numdl = dw10 >> 16;
    const uint32_t numdu = dw11 & 0xffff;
    const uint64_t len = ((uint64_t(numdu) << 16 | numdl) + 1) << 2;
    trace_pci_nvme_get_log(unsigned(req->cmd.cid), lid, lsp, uint32_t(len), off);
    if (off & 3) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (uint16_t status = nvme_check_mdts(n, len)) {
        return status;
    }
    std::vector<uint8_t> log;
    uint8_t event_type = 0xff;
    switch (lid) {
    case NVME_LOG_ERROR_INFO:
        log.assign(64, 0);
        event_type = NVME_AER_TYPE_ERROR;
        break;
    case NVME_LOG_SMART_INFO: {
        const uint32_t nsid = req->cmd.nsid;
        if (nsid != 0xffffffff && !nvme_ns(n, nsid)) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        log.assign(512, 0);
        uint64_t units_read = 0, units_written = 0, reads = 0, writes = 0;
        for (NvmeNamespace* ns : n->namespaces) {
            if (!ns || (nsid != 0xffffffff && ns->nsid != nsid)) {
                continue;
            }
            const BlockAcctStats* stats = blk_get_stats(ns->blkconf.blk);
            units_read += stats->byte_count[BLOCK_IO_READ] / 512;
            units_written += stats->byte_count[BLOCK_IO_WRITE] / 512;
            reads += stats->op_count[BLOCK_IO_READ];
            writes += stats->op_count[BLOCK_IO_WRITE];
        }
        uint8_t warning = n->smart_critical_warning;
        if (n->temperature >= n->temp_thresh_hi || (n->temp_thresh_low && n->temperature <= n->temp_thresh_low)) {
            warning |= 0x02;
        }
        log[0] = warning;
        put<uint16_t>(log, 1, n->temperature);
        log[3] = 100;  // available spare
        log[4] = 10;   // spare threshold
        // Data units are thousands of 512-byte units, rounded up.
        put<uint64_t>(log, 32, (units_read + 999) / 1000);
        put<uint64_t>(log, 48, (units_written + 999) / 1000);
        put<uint64_t>(log, 64, reads);
        put<uint64_t>(log, 80, writes);
        const uint64_t hours = (now_ms() - n->start_time_ms) / 1000 / 3600;
        put<uint64_t>(log, 128, hours);
        event_type = NVME_AER_TYPE_SMART;
        break;
    }
    case NVME_LOG_FW_SLOT_INFO:
        log.assign(512, 0);
        log[0] = 1;
        put_padded(log, 8, 8, "1.0");
        break;
    case NVME_LOG_CHANGED_NSLIST: {
        if (off >= 4096) {
            trace_pci_nvme_err_invalid_log_page_offset(unsigned(req->cmd.cid), off);
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        log.assign(4096, 0);
        size_t count = 0;
        for (uint32_t i = 1; i <= NVME_MAX_NAMESPACES; i++) {
            if (n->changed_nsids[i]) {
                n->changed_nsids[i] = false;
                put<uint32_t>(log, count++ * 4, i);
            }
        }
        event_type = NVME_AER_TYPE_NOTICE;
        break;
    }
    case NVME_LOG_CMD_EFFECTS: {
        if (off >= 4096) {
            trace_pci_nvme_err_invalid_log_page_offset(unsigned(req->cmd.cid), off);
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        log.assign(4096, 0);
        for (const auto& [opcode, effects] : nvme_admin_effects) {
            put<uint32_t>(log, size_t(opcode) * 4, effects);
        }
        const unsigned css = cc_css(reg32(n, NVME_REG_CC));
        if (css == 0 || css == 6) {
            // Every namespace here uses the NVM command set.
            for (const auto& [opcode, effects] : nvme_nvm_effects) {
                put<uint32_t>(log, 1024 + size_t(opcode) * 4, effects);
            }
        }
        break;
    }
    default: trace_pci_nvme_err_invalid_log_page(unsigned(req->cmd.cid), lid); return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (off >= log.size()) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    const size_t trans = size_t(std::min<uint64_t>(log.size() - off, len));
    if (!rae && event_type != 0xff) {
        nvme_unmask_event_type(n, event_type);
    }
    return nvme_c2h(n, std::span(log).subspan(size_t(off), trans), req);
}

uint16_t nvme_dbbuf_config(NvmeCtrl* n, NvmeRequest* req) {
    const uint64_t dbs = req->cmd.prp1;
    const uint64_t eis = req->cmd.prp2;
    if ((dbs | eis) & (n->page_size - 1)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    n->dbbuf_dbs = dbs;
    n->dbbuf_eis = eis;
    n->dbbuf_enabled = true;
    for (uint32_t i = 0; i < n->sq.size(); i++) {
        if (NvmeSubmissionQueue* sq = n->sq[i].get()) {
            sq->db_addr = dbs + 8 * uint64_t(i);
            sq->ei_addr = eis + 8 * uint64_t(i);
            nvme_shadow_write(n, sq->db_addr, sq->tail);
        }
        if (NvmeCompletionQueue* cq = n->cq[i].get()) {
            cq->db_addr = dbs + 8 * uint64_t(i) + 4;
            cq->ei_addr = eis + 8 * uint64_t(i) + 4;
            nvme_shadow_write(n, cq->db_addr, cq->head);
        }
    }
    // TODO(nvme): event notifiers for the doorbells ("ioeventfd").
    trace_pci_nvme_dbbuf_config(dbs, eis);
    return NVME_SUCCESS;
}

void nvme_update_dmrsl(NvmeCtrl* n) {
    for (NvmeNamespace* ns : n->namespaces) {
        if (ns) {
            const uint32_t dmrsl = 0x7ffffe00u >> ns->lbaf_ds;
            n->dmrsl = n->dmrsl ? std::min(n->dmrsl, dmrsl) : dmrsl;
        }
    }
}

// Attaches or detaches one subsystem namespace for each controller of the host's list, in order; those before a
// failing entry stay changed.
uint16_t nvme_ns_attachment(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t nsid = req->cmd.nsid;
    const uint32_t sel = uint32_t(req->cmd.cdw10) & 0xf;
    trace_pci_nvme_ns_attachment(unsigned(req->cmd.cid), sel);
    if (!nsid || (nsid > NVME_MAX_NAMESPACES && nsid != 0xffffffff)) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    NvmeNamespace* ns = n->subsys && nsid != 0xffffffff ? nvme_subsys_ns(n->subsys, nsid) : nullptr;
    if (!ns) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    std::array<uint8_t, 4096> list = {};
    const uint16_t status = nvme_h2c(n, list, req);
    if (status) {
        return status;
    }
    const unsigned numid = std::min<unsigned>(get_le16(list, 0), 2047);
    if (!numid) {
        return NVME_NS_CTRL_LIST_INVALID | NVME_DNR;
    }
    for (unsigned i = 1; i <= numid; i++) {
        const unsigned cntlid = get_le16(list, i * 2);
        NvmeCtrl* ctrl = cntlid < NVME_MAX_CONTROLLERS ? n->subsys->ctrls[cntlid].ctrl : nullptr;
        if (!ctrl) {
            return NVME_NS_CTRL_LIST_INVALID | NVME_DNR;
        }
        if (sel == 0) {
            if (ctrl->namespaces[nsid]) {
                return NVME_NS_ALREADY_ATTACHED | NVME_DNR;
            }
            if (ns->attached && !ns->params.shared) {
                return NVME_NS_PRIVATE | NVME_DNR;
            }
            nvme_attach_ns(ctrl, ns);
            nvme_select_ns_iocs(ctrl, ns);
        } else if (sel == 1) {
            if (!ctrl->namespaces[nsid]) {
                return NVME_NS_NOT_ATTACHED | NVME_DNR;
            }
            ctrl->namespaces[nsid] = nullptr;
            ns->attached--;
            nvme_update_dmrsl(ctrl);
        } else {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        if (!ctrl->changed_nsids[nsid]) {
            ctrl->changed_nsids[nsid] = true;
            nvme_queue_event(ctrl, NVME_AER_TYPE_NOTICE, 0x00, NVME_LOG_CHANGED_NSLIST);
        }
    }
    return NVME_SUCCESS;
}

// ---- Format NVM: each namespace in turn is checked, zeroed in chunks and then takes the new format ----

void nvme_format_next_ns(NvmeRequest* req);

void nvme_format_finish(NvmeRequest* req) {
    if (req->format_ret < 0) {
        req->status = NVME_INTERNAL_DEV_ERROR;
    }
    nvme_req_complete(req);
}

void nvme_format_ns_cb(NvmeRequest* req, int ret) {
    NvmeNamespace* ns = req->ns;
    if (req->format_ret < 0 || ret < 0) {
        // The namespace keeps Format In Progress: its contents are neither old nor new.
        req->format_ret = req->format_ret < 0 ? req->format_ret : ret;
        nvme_format_next_ns(req);
        return;
    }
    if (req->format_offset < ns->size) {
        const int64_t len = std::min<int64_t>(ns->size - req->format_offset, 0x7ffffe00);
        const int64_t offset = req->format_offset;
        req->format_offset += len;
        blk_aio_pwrite_zeroes(ns->blkconf.blk, offset, len, BDRV_REQ_UNMAP_OK, {nvme_format_ns_cb, req});
        return;
    }
    trace_pci_nvme_format_set(ns->nsid, req->format_lbaf, req->format_mset, req->format_pi, req->format_pil);
    ns->id_ns[29] = uint8_t(req->format_pi | req->format_pil << 3);  // DPS
    ns->id_ns[26] = uint8_t((req->format_lbaf & 0xf) | req->format_mset << 4 | (req->format_lbaf >> 4) << 5);
    nvme_ns_init_format(ns);
    ns->status = 0;
    req->format_offset = 0;
    if (!req->format_broadcast) {
        req->ns = nullptr;
    }
    nvme_format_next_ns(req);
}

uint16_t nvme_format_check(NvmeRequest* req, NvmeNamespace* ns) {
    const uint8_t lbaf = req->format_lbaf;
    if (ns->params.zoned || lbaf > ns->id_ns[25]) {
        return NVME_INVALID_FORMAT | NVME_DNR;
    }
    const size_t entry = 128 + size_t(lbaf) * 4;
    const uint16_t ms = uint16_t(ns->id_ns[entry] | ns->id_ns[entry + 1] << 8);
    const unsigned tuple = ns->params.pif == 2 ? 16 : 8;
    if (req->format_pi && ms < tuple) {
        return NVME_INVALID_FORMAT | NVME_DNR;
    }
    if (req->format_pi > 3) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // TODO(nvme): metadata and protection information; until the I/O path carries them, formats with metadata
    // are refused.
    if (ms || req->format_pi) {
        return NVME_INVALID_FORMAT | NVME_DNR;
    }
    return NVME_SUCCESS;
}

void nvme_format_next_ns(NvmeRequest* req) {
    NvmeCtrl* n = req->sq->ctrl;
    if (req->format_ret < 0) {
        nvme_format_finish(req);
        return;
    }
    if (req->format_broadcast) {
        req->ns = nullptr;
        while (!req->ns && req->format_nsid < NVME_MAX_NAMESPACES) {
            req->ns = n->namespaces[++req->format_nsid];
        }
    }
    if (!req->ns) {
        nvme_format_finish(req);
        return;
    }
    if (uint16_t status = nvme_format_check(req, req->ns)) {
        req->status = status;
        nvme_format_finish(req);
        return;
    }
    req->ns->status = NVME_FORMAT_IN_PROGRESS;
    nvme_format_ns_cb(req, 0);
}

uint16_t nvme_format(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t nsid = req->cmd.nsid;
    // The upper bits of the format index (LBAFU) count only once the host enables extended formats, which this
    // controller does not offer.
    req->format_lbaf = uint8_t(dw10 & 0xf);
    req->format_mset = uint8_t((dw10 >> 4) & 1);
    req->format_pi = uint8_t((dw10 >> 5) & 7);
    req->format_pil = uint8_t((dw10 >> 8) & 1);
    req->format_broadcast = nsid == 0xffffffff;
    req->format_nsid = 0;
    req->format_offset = 0;
    req->format_ret = 0;
    req->ns = nullptr;
    if (!req->format_broadcast) {
        if (!nsid || nsid > NVME_MAX_NAMESPACES) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        req->ns = n->namespaces[nsid];
        if (!req->ns) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    }
    nvme_format_next_ns(req);
    return NVME_NO_COMPLETE;
}

uint16_t nvme_abort(NvmeCtrl* n, NvmeRequest* req) {
    // Commands are never held long enough to be aborted: report "not aborted".
    req->cqe.result = 1;
    const uint16_t sqid = uint16_t(uint32_t(req->cmd.cdw10));
    if (sqid > n->conf_ioqpairs || !n->sq[sqid]) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    return NVME_SUCCESS;
}

uint16_t nvme_admin_cmd(NvmeCtrl* n, NvmeRequest* req) {
    trace_pci_nvme_admin_cmd(unsigned(req->cmd.cid), req->sq->sqid, req->cmd.opcode);
    // Admin commands take only PRPs.
    if ((req->cmd.flags >> 6) & 3) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    switch (req->cmd.opcode) {
    case NVME_ADM_CMD_DELETE_SQ: return nvme_del_sq(n, req);
    case NVME_ADM_CMD_CREATE_SQ: return nvme_create_sq(n, req);
    case NVME_ADM_CMD_GET_LOG_PAGE: return nvme_get_log(n, req);
    case NVME_ADM_CMD_DELETE_CQ: return nvme_del_cq(n, req);
    case NVME_ADM_CMD_CREATE_CQ: return nvme_create_cq(n, req);
    case NVME_ADM_CMD_IDENTIFY: return nvme_identify(n, req);
    case NVME_ADM_CMD_ABORT: return nvme_abort(n, req);
    case NVME_ADM_CMD_SET_FEATURES: return nvme_set_feature(n, req);
    case NVME_ADM_CMD_GET_FEATURES: return nvme_get_feature(n, req);
    case NVME_ADM_CMD_ASYNC_EV_REQ: return nvme_aer(n, req);
    case NVME_ADM_CMD_DBBUF_CONFIG: return nvme_dbbuf_config(n, req);
    case NVME_ADM_CMD_NS_ATTACHMENT: return nvme_ns_attachment(n, req);
    case NVME_ADM_CMD_FORMAT_NVM: return nvme_format(n, req);
    default: trace_pci_nvme_err_invalid_admin_opc(req->cmd.opcode); return NVME_INVALID_OPCODE | NVME_DNR;
    }
}

void nvme_process_sq(NvmeSubmissionQueue* sq) {
    NvmeCtrl* n = sq->ctrl;
    NvmeCompletionQueue* cq = n->cq[sq->cqid].get();
    if (n->dbbuf_enabled) {
        nvme_update_sq_tail(sq);
    }
    while (!(reg32(n, NVME_REG_CSTS) & CSTS_CFS) && sq->head != sq->tail && !sq->req_list.empty()) {
        NvmeCmd cmd;
        const uint64_t addr = sq->dma_addr + uint64_t(sq->head) * n->sqe_size;
        if (!nvme_addr_read(n, addr, bytes_of(cmd))) {
            nvme_set_failed(n);
            break;
        }
        sq->head = (sq->head + 1) % sq->size;
        NvmeRequest* req = sq->req_list.back();
        sq->req_list.pop_back();
        sq->out_req_list.push_back(req);
        req->cmd = cmd;
        req->cqe = {};
        req->cqe.cid = cmd.cid;
        req->ns = nullptr;
        req->status = NVME_SUCCESS;
        req->aio_pending = 0;
        const uint16_t status = sq->sqid ? nvme_io_cmd(n, req) : nvme_admin_cmd(n, req);
        if (status != NVME_NO_COMPLETE) {
            req->status = status;
            nvme_enqueue_req_completion(cq, req);
        }
        if (n->dbbuf_enabled && n->sq[sq->sqid].get() == sq) {
            trace_pci_nvme_eventidx_sq(sq->sqid, uint16_t(sq->tail));
            nvme_shadow_write(n, sq->ei_addr, sq->tail);
            nvme_update_sq_tail(sq);
        }
        // A command may have deleted this very queue (admin queue deletions are refused, so only I/O).
        if (n->sq[0].get() != sq && sq->sqid == 0) {
            return;
        }
    }
}

// ---- Controller state ----

void nvme_reset_controller(NvmeCtrl* n) {
    nvme_ns_drain_all(n);
    for (uint32_t i = 0; i < n->sq.size(); i++) {
        nvme_release_sq(n, uint16_t(i));
    }
    for (uint32_t i = 0; i < n->cq.size(); i++) {
        nvme_release_cq(n, uint16_t(i));
    }
    n->aer_queue.clear();
    n->aer_queued = 0;
    n->aer_mask = 0;
    n->outstanding_aers = 0;
    n->qs_created = false;
    n->irq_status = 0;
    n->cq_pending = 0;
    set_reg32(n, NVME_REG_CSTS, 0);
    set_reg32(n, NVME_REG_INTMS, 0);
    set_reg32(n, NVME_REG_INTMC, 0);
    set_reg32(n, NVME_REG_CC, 0);
    n->dbbuf_dbs = n->dbbuf_eis = 0;
    n->dbbuf_enabled = false;
    pci_irq_deassert(n);
}

void nvme_shutdown_controller(NvmeCtrl* n) {
    for (NvmeNamespace* ns : n->namespaces) {
        if (ns) {
            nvme_ns_shutdown(ns);
        }
    }
}

bool nvme_start_ctrl(NvmeCtrl* n) {
    const uint64_t cap = reg64(n, NVME_REG_CAP);
    const uint32_t cc = reg32(n, NVME_REG_CC);
    const uint32_t aqa = reg32(n, NVME_REG_AQA);
    const uint64_t asq = reg64(n, NVME_REG_ASQ);
    const uint64_t acq = reg64(n, NVME_REG_ACQ);
    const uint32_t page_bits = cc_mps(cc) + 12;
    const uint32_t page_size = 1u << page_bits;
    if (n->cq[0]) {
        trace_pci_nvme_err_startfail_cq();
        return false;
    }
    if (n->sq[0]) {
        trace_pci_nvme_err_startfail_sq();
        return false;
    }
    if (asq & (page_size - 1)) {
        trace_pci_nvme_err_startfail_asq_misaligned(asq);
        return false;
    }
    if (acq & (page_size - 1)) {
        trace_pci_nvme_err_startfail_acq_misaligned(acq);
        return false;
    }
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
    const unsigned cqes = n->id_ctrl[513];
    const unsigned sqes = n->id_ctrl[512];
    if (cc_iocqes(cc) < (cqes & 0xf)) {
        trace_pci_nvme_err_startfail_cqent_too_small(cc_iocqes(cc), cqes & 0xf);
        return false;
    }
    if (cc_iocqes(cc) > (cqes >> 4)) {
        trace_pci_nvme_err_startfail_cqent_too_large(cc_iocqes(cc), cqes >> 4);
        return false;
    }
    if (cc_iosqes(cc) < (sqes & 0xf)) {
        trace_pci_nvme_err_startfail_sqent_too_small(cc_iosqes(cc), sqes & 0xf);
        return false;
    }
    if (cc_iosqes(cc) > (sqes >> 4)) {
        trace_pci_nvme_err_startfail_sqent_too_large(cc_iosqes(cc), sqes >> 4);
        return false;
    }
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
    n->max_prp_ents = uint16_t(page_size / 8);
    n->cqe_size = uint16_t(1u << cc_iocqes(cc));
    n->sqe_size = uint16_t(1u << cc_iosqes(cc));
    n->cq[0] = std::make_unique<NvmeCompletionQueue>();
    nvme_init_cq(n->cq[0].get(), n, acq, 0, 0, ((aqa >> 16) & 0xfff) + 1, 1);
    n->sq[0] = std::make_unique<NvmeSubmissionQueue>();
    nvme_init_sq(n->sq[0].get(), n, asq, 0, 0, (aqa & 0xfff) + 1);
    trace_pci_nvme_setfeat_timestamp(uint64_t(0));
    n->host_timestamp = 0;
    n->timestamp_set_ms = now_ms();
    for (NvmeNamespace* ns : n->namespaces) {
        if (ns) {
            nvme_select_ns_iocs(n, ns);
        }
    }
    return true;
}

void nvme_write_cc(NvmeCtrl* n, uint32_t value) {
    const uint32_t old = reg32(n, NVME_REG_CC);
    uint32_t csts = reg32(n, NVME_REG_CSTS);
    set_reg32(n, NVME_REG_CC, value);
    trace_pci_nvme_mmio_cfg(uint64_t(value));
    if (cc_shn(value) && !cc_shn(old)) {
        trace_pci_nvme_mmio_shutdown_set();
        nvme_shutdown_controller(n);
        csts = (csts & ~CSTS_SHST_MASK) | CSTS_SHST_COMPLETE;
    } else if (!cc_shn(value) && cc_shn(old)) {
        trace_pci_nvme_mmio_shutdown_cleared();
        csts &= ~CSTS_SHST_MASK;
    }
    if ((value & CC_EN) && !(old & CC_EN)) {
        if (nvme_start_ctrl(n)) {
            trace_pci_nvme_mmio_start_success();
            csts = CSTS_RDY;
        } else {
            trace_pci_nvme_err_startfail();
            csts = CSTS_CFS;
        }
    } else if (!(value & CC_EN) && (old & CC_EN)) {
        trace_pci_nvme_mmio_stopped();
        nvme_reset_controller(n);
        return;
    }
    set_reg32(n, NVME_REG_CSTS, csts);
}

void nvme_write_bar(NvmeCtrl* n, hwaddr offset, uint64_t data, unsigned size) {
    if (offset & 3) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_misaligned32, "nvme_write_bar", "MMIO write not 32-bit aligned, offset=0x%lx",
                       offset);
    } else if (size < 4) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_toosmall, "nvme_write_bar",
                       "MMIO write smaller than 32-bits, offset=0x%lx, size=%u", offset, size);
    }
    const uint32_t value = uint32_t(data);
    switch (offset) {
    case NVME_REG_INTMS: {
        if (msix_enabled(n)) {
            NVME_GUEST_ERR(pci_nvme_ub_mmiowr_intmask_with_msix, "nvme_write_bar",
                           "undefined access to interrupt mask set when MSI-X is enabled");
        }
        const uint32_t mask = reg32(n, NVME_REG_INTMS) | value;
        set_reg32(n, NVME_REG_INTMS, mask);
        set_reg32(n, NVME_REG_INTMC, mask);
        trace_pci_nvme_mmio_intm_set(data, mask);
        nvme_irq_check(n);
        break;
    }
    case NVME_REG_INTMC: {
        if (msix_enabled(n)) {
            log_guest_error("pci_nvme_ub_mmiowr_intmask_with_msix in nvme_write_bar: "
                            "undefined access to interrupt mask clr when MSI-X is enabled\n");
            trace_pci_nvme_ub_mmiowr_intmask_with_msix();
        }
        const uint32_t mask = reg32(n, NVME_REG_INTMS) & ~value;
        set_reg32(n, NVME_REG_INTMS, mask);
        set_reg32(n, NVME_REG_INTMC, mask);
        trace_pci_nvme_mmio_intm_clr(data, mask);
        nvme_irq_check(n);
        break;
    }
    case NVME_REG_CC: nvme_write_cc(n, value); break;
    case NVME_REG_CSTS:
        if (value & CSTS_NSSRO) {
            NVME_GUEST_ERR(pci_nvme_ub_mmiowr_ssreset_w1c_unsupported, "nvme_write_bar",
                           "attempted to W1C CSTS.NSSRO but CAP.NSSRS is zero (not supported)");
        } else if (value) {
            NVME_GUEST_ERR(pci_nvme_ub_mmiowr_ro_csts, "nvme_write_bar",
                           "attempted to set a read only bit of controller status");
        }
        break;
    case NVME_REG_NSSR:
        if (value == NVME_NSSR_MAGIC) {
            trace_pci_nvme_ub_mmiowr_ssreset_unsupported();
        }
        break;
    case NVME_REG_AQA:
        set_reg32(n, NVME_REG_AQA, value);
        trace_pci_nvme_mmio_aqattr(data);
        break;
    case NVME_REG_ASQ:
    case NVME_REG_ACQ: {
        // As many bytes as the write carries.
        for (unsigned i = 0; i < size; i++) {
            n->regs[offset + i] = uint8_t(data >> (8 * i));
        }
        if (offset == NVME_REG_ASQ) {
            trace_pci_nvme_mmio_asqaddr(data);
        } else {
            trace_pci_nvme_mmio_acqaddr(data);
        }
        break;
    }
    case NVME_REG_ASQ + 4:
        set_reg32(n, NVME_REG_ASQ + 4, value);
        trace_pci_nvme_mmio_asqaddr_hi(data, reg64(n, NVME_REG_ASQ));
        break;
    case NVME_REG_ACQ + 4:
        set_reg32(n, NVME_REG_ACQ + 4, value);
        trace_pci_nvme_mmio_acqaddr_hi(data, reg64(n, NVME_REG_ACQ));
        break;
    case NVME_REG_CMBLOC:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_cmbloc_reserved, "nvme_write_bar",
                       "invalid write to reserved CMBLOC when CMBSZ is zero, ignored");
        break;
    case NVME_REG_CMBSZ:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_cmbsz_readonly, "nvme_write_bar",
                       "invalid write to read only CMBSZ, ignored");
        break;
    default:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_invalid, "nvme_write_bar", "invalid MMIO write, offset=0x%lx, data=%lx",
                       offset, data);
        break;
    }
}

void nvme_process_db(NvmeCtrl* n, hwaddr addr, uint32_t val) {
    if (addr & 3) {
        NVME_GUEST_ERR(pci_nvme_ub_db_wr_misaligned, "nvme_process_db",
                       "doorbell write not 32-bit aligned, offset=0x%lx, ignoring", addr);
        return;
    }
    const bool aer = n->outstanding_aers != 0;
    if (((addr - NVME_REG_DBS) >> 2) & 1) {
        const uint16_t qid = uint16_t((addr - (NVME_REG_DBS + 4)) >> 3);
        const uint16_t new_head = uint16_t(val);
        if (qid > n->conf_ioqpairs || !n->cq[qid]) {
            NVME_GUEST_ERR(pci_nvme_ub_db_wr_invalid_cq, "nvme_process_db",
                           "completion queue doorbell write for nonexistent queue, cqid=%u, ignoring", unsigned(qid));
            if (aer) {
                nvme_queue_event(n, NVME_AER_TYPE_ERROR, NVME_AER_INFO_ERR_INVALID_DB_REGISTER, NVME_LOG_ERROR_INFO);
            }
            return;
        }
        NvmeCompletionQueue* cq = n->cq[qid].get();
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
        const bool was_full = nvme_cq_full(cq);
        cq->head = new_head;
        if (!qid && n->dbbuf_enabled) {
            nvme_shadow_write(n, cq->db_addr, cq->head);
        }
        if (was_full) {
            for (NvmeSubmissionQueue* sq : cq->sq_list) {
                bh_schedule(sq->bh);
            }
            bh_schedule(cq->bh);
        }
        if (cq->tail == cq->head) {
            if (cq->irq_enabled) {
                n->cq_pending--;
            }
            nvme_irq_deassert(n, cq);
        }
    } else {
        const uint16_t qid = uint16_t((addr - NVME_REG_DBS) >> 3);
        const uint16_t new_tail = uint16_t(val);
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
        sq->tail = new_tail;
        if (!qid && n->dbbuf_enabled) {
            nvme_shadow_write(n, sq->db_addr, sq->tail);
        }
        bh_schedule(sq->bh);
    }
}

uint64_t nvme_mmio_read(NvmeCtrl* n, hwaddr addr, unsigned size) {
    trace_pci_nvme_mmio_read(addr, int(size));
    if (addr & 3) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiord_misaligned32, "nvme_mmio_read", "MMIO read not 32-bit aligned, offset=0x%lx",
                       addr);
    } else if (size < 4) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiord_toosmall, "nvme_mmio_read", "MMIO read smaller than 32-bits, offset=0x%lx",
                       addr);
    }
    if (addr > NVME_REG_SIZE - size) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiord_invalid_ofs, "nvme_mmio_read",
                       "MMIO read beyond last register, offset=0x%lx, returning 0", addr);
        return 0;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        value |= uint64_t(n->regs[addr + i]) << (8 * i);
    }
    return value;
}

void nvme_mmio_write(NvmeCtrl* n, hwaddr addr, uint64_t data, unsigned size) {
    trace_pci_nvme_mmio_write(addr, data, int(size));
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
constexpr uint8_t PCI_PM_SIZEOF = 8;
constexpr unsigned PCI_PM_PMC = 2;
constexpr unsigned PCI_PM_CTRL = 4;
constexpr uint16_t PCI_PM_CTRL_STATE_MASK = 0x0003;
constexpr uint16_t PCI_PM_CTRL_NO_SOFT_RESET = 0x0008;
constexpr uint16_t PCI_DEVICE_ID_ZOVA_NVME = 0x0010;
constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint16_t PCI_DEVICE_ID_INTEL_NVME = 0x5845;
constexpr uint16_t PCI_CLASS_STORAGE_EXPRESS = 0x0108;

uint64_t round_up(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

bool nvme_check_constraints(NvmeCtrl* n, Error** errp) {
    NvmeCtrlParams* params = &n->params;
    if (params->num_queues) {
        warn_report_msg("num_queues is deprecated; please use max_ioqpairs instead");
        params->max_ioqpairs = params->num_queues - 1;
    }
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
    if (params->zasl > params->mdts) {
        error_set_msg(errp, "zoned.zasl (Zone Append Size Limit) must be less than or equal to mdts (Maximum Data "
                            "Transfer Size)");
        return false;
    }
    if (!params->vsl) {
        error_set_msg(errp, "vsl must be non-zero");
        return false;
    }
    // TODO(nvme): persistent memory regions, memory buffers and SR-IOV.
    if (params->cmb_size_mb) {
        error_set_msg(errp, "cmb_size_mb is not supported yet");
        return false;
    }
    if (params->sriov_max_vfs) {
        if (!n->subsys) {
            error_set_msg(errp, "subsystem is required for the use of SR-IOV");
        } else {
            error_set_msg(errp, "sriov_max_vfs is not supported yet");
        }
        return false;
    }
    if (params->ioeventfd) {
        error_set_msg(errp, "ioeventfd is not supported yet");
        return false;
    }
    return true;
}

void nvme_init_ctrl(NvmeCtrl* n) {
    std::span<uint8_t> id(n->id_ctrl);
    const uint8_t* conf = n->config.data();
    put<uint16_t>(id, 0, pci_get_word(conf + PCI_VENDOR_ID));
    put<uint16_t>(id, 2, pci_get_word(conf + PCI_SUBSYSTEM_VENDOR_ID));
    put_padded(id, 4, 20, n->params.serial);
    put_padded(id, 24, 40, "ZOVA NVMe Ctrl");
    put_padded(id, 64, 8, "7.2.0");
    id[72] = 6;
    if (n->params.use_intel_id) {
        id[73] = 0xb3;
        id[74] = 0x02;
        id[75] = 0x00;
    } else {
        id[73] = 0x00;
        id[74] = 0x54;
        id[75] = 0x52;
    }
    id[77] = n->params.mdts;
    put<uint16_t>(id, 78, n->cntlid);
    if (n->subsys) {
        id[76] |= 0x02;  // CMIC: this controller is one of several in its subsystem
    }
    put<uint32_t>(id, 80, NVME_VS);
    put<uint32_t>(id, 92, 0x00000100);
    put<uint32_t>(id, 96, 0x00008000);
    id[111] = 1;
    put<uint16_t>(id, 256, 0x0100);  // Doorbell Buffer Config
    id[258] = 3;
    id[259] = n->params.aerl;
    id[260] = 0x03;
    id[261] = 0x04;  // extended log page data
    put<uint16_t>(id, 266, 343);
    put<uint16_t>(id, 268, 373);
    id[512] = 0x66;
    id[513] = 0x44;
    put<uint32_t>(id, 516, NVME_MAX_NAMESPACES);
    put<uint16_t>(id, 520, 0x015d);  // Compare, DSM, Write Zeroes, SV, Timestamp, Copy
    id[525] = 0x07;
    put<uint16_t>(id, 534, 0x0001);  // copy format 0
    put<uint32_t>(id, 536, 0x00000001);
    if (n->subsys) {
        std::copy(n->subsys->subnqn.begin(), n->subsys->subnqn.end(), id.begin() + 768);
    } else {
        const std::string subnqn = "nqn.2019-08.org.zova:" + n->params.serial;
        const size_t len = std::min<size_t>(subnqn.size(), 255);
        std::copy_n(subnqn.begin(), len, id.begin() + 768);
    }
    put<uint16_t>(id, 2048, 2500);
    put<uint32_t>(id, 2052, 16);
    put<uint32_t>(id, 2056, 4);

    set_reg64(n, NVME_REG_CAP, NVME_CAP_DEFAULT);
    set_reg32(n, NVME_REG_VS, NVME_VS);
    set_reg32(n, NVME_REG_INTMS, 0);
    set_reg32(n, NVME_REG_INTMC, 0);
}

void nvme_realize(NvmeCtrl* n, Error** errp) {
    if (!nvme_check_constraints(n, errp)) {
        return;
    }
    zbus_init(&n->bus, TYPE_NVME_BUS, n, n->id);
    n->sec_scids.assign(n->params.sriov_max_vfs, 0);
    if (n->subsys) {
        const int cntlid = nvme_subsys_register_ctrl(n, errp);
        if (cntlid < 0) {
            return;
        }
        n->cntlid = uint16_t(cntlid);
    }
    n->conf_ioqpairs = n->params.max_ioqpairs;
    n->conf_msix_qsize = n->params.msix_qsize;
    n->sq.resize(n->params.max_ioqpairs + 1);
    n->cq.resize(n->params.max_ioqpairs + 1);
    n->temperature = 323;
    n->temp_thresh_hi = 343;
    n->start_time_ms = now_ms();
    n->aer_reqs.assign(size_t(n->params.aerl) + 1, nullptr);

    uint8_t* conf = n->config.data();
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
        error_report_and_free(pm_err.release());
    } else {
        n->exp.pm_cap = uint8_t(pm);
        pci_set_word(conf + pm + PCI_PM_PMC, 0x0003);
        pci_set_word(conf + pm + PCI_PM_CTRL, PCI_PM_CTRL_NO_SOFT_RESET);
        pci_set_word(n->wmask.data() + pm + PCI_PM_CTRL, PCI_PM_CTRL_STATE_MASK);
    }
    pcie_endpoint_cap_init(n, 0x80);
    pcie_cap_flr_init(n);

    // Registers and doorbells, then the MSI-X table and pending bits, each on a 4 KiB boundary.
    const uint64_t nr_queues = n->params.max_ioqpairs + 1;
    const uint64_t nr_vectors = n->params.msix_qsize;
    const uint64_t reg_size = round_up(NVME_REG_SIZE + 2 * nr_queues * 4, 4096);
    const uint64_t msix_table_offset = reg_size;
    const uint64_t msix_pba_offset = round_up(msix_table_offset + nr_vectors * PCI_MSIX_ENTRY_SIZE, 4096);
    const uint64_t pba_size = round_up(nr_vectors, 64) / 8;
    const uint64_t bar_size = std::bit_ceil(msix_pba_offset + pba_size);
    memory_region_init_container(&n->bar0, n, "nvme-bar0", bar_size);
    memory_region_init_with_ops(&n->iomem, n, &nvme_mmio_ops, n, "nvme", reg_size);
    memory_region_attach_subregion(&n->bar0, 0, &n->iomem);
    pci_register_bar(n, 0, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, &n->bar0);
    LocalError msix_err;
    const int rc = msix_init(n, uint16_t(nr_vectors), &n->bar0, 0, unsigned(msix_table_offset), &n->bar0, 0,
                             unsigned(msix_pba_offset), 0, msix_err.out());
    if (rc == -ENOTSUP) {
        warn_report_msg("%s", error_message_text(msix_err.get()));
    } else if (rc < 0) {
        msix_err.forward(errp);
        return;
    }

    nvme_init_ctrl(n);
    if (n->ns.blkconf.blk) {
        n->ns.nsid = n->ns.params.nsid = 1;
        n->ns.params.shared = false;
        if (!nvme_ns_setup(&n->ns, errp)) {
            return;
        }
        nvme_attach_ns(n, &n->ns);
    }
}

void nvme_exit(NvmeCtrl* n) {
    nvme_reset_controller(n);
    if (n->subsys) {
        for (NvmeNamespace*& ns : n->namespaces) {
            if (ns) {
                ns->attached--;
                ns = nullptr;
            }
        }
        nvme_subsys_release_ctrl(n->subsys, n);
    }
    n->sq.clear();
    n->cq.clear();
    n->aer_reqs.clear();
    if (msix_present(n)) {
        msix_uninit(n, &n->bar0, &n->bar0);
    }
    memory_region_del_subregion(&n->bar0, &n->iomem);
}

void nvme_pci_reset(Device* dev) {
    trace_pci_nvme_pci_reset();
    NvmeCtrl* n = static_cast<NvmeCtrl*>(PCI_DEVICE(dev));
    nvme_reset_controller(n);
}

void nvme_pci_write_config(PCIDevice* dev, uint32_t address, uint32_t val, int len) {
    pci_default_write_config(dev, address, val, len);
    pcie_cap_flr_write_config(dev, address, val, len);
}

void nvme_get_smart_warning(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint8_t value = static_cast<NvmeCtrl*>(PCI_DEVICE(obj))->smart_critical_warning;
    visit_type_uint8(v, name, &value, errp);
}

void nvme_set_smart_warning(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    NvmeCtrl* n = static_cast<NvmeCtrl*>(PCI_DEVICE(obj));
    uint8_t value;
    if (!visit_type_uint8(v, name, &value, errp)) {
        return;
    }
    // Bit 5 (persistent memory region read-only) only with such a region.
    uint8_t cap = 0x1f;
    if (reg64(n, NVME_REG_CAP) & (uint64_t(1) << 56)) {
        cap |= 0x20;
    }
    if (value & ~cap) {
        error_set_msg(errp, "unsupported smart critical warning bits: 0x%x", unsigned(value & ~cap));
        return;
    }
    const uint8_t old = n->smart_critical_warning;
    n->smart_critical_warning = value;
    for (unsigned bit = 0; bit < 6; bit++) {
        const uint8_t mask = uint8_t(1u << bit);
        if (!(value & mask) || (old & mask) || !(n->async_config & mask)) {
            continue;
        }
        const uint8_t info = bit == 0 ? 0x02 : bit == 1 ? 0x01 : 0x00;
        nvme_queue_event(n, NVME_AER_TYPE_SMART, info, NVME_LOG_SMART_INFO);
    }
}

void nvme_instance_init(NvmeCtrl* n) {
    bootindex_property_add(n, &n->ns.blkconf.bootindex, "bootindex", "/namespace@1,0", n);
    object_property_add(n, "smart_critical_warning", "uint8", nvme_get_smart_warning, nvme_set_smart_warning);
}

constexpr Property nvme_properties[] = {
    BLOCK_PROPERTIES(NvmeCtrl, ns.blkconf),
    PROPERTY(NvmeCtrl, params.serial, "serial"),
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

void nvme_attach_ns(NvmeCtrl* n, NvmeNamespace* ns) {
    assert(ns->nsid >= 1 && ns->nsid <= NVME_MAX_NAMESPACES);
    n->namespaces[ns->nsid] = ns;
    ns->attached++;
    const uint32_t dmrsl = 0x7ffffe00u >> ns->lbaf_ds;
    n->dmrsl = n->dmrsl ? std::min(n->dmrsl, dmrsl) : dmrsl;
}

NvmeSubsys* nvme_ctrl_subsys(NvmeCtrl* n) { return n->subsys; }

const std::string& nvme_ctrl_serial(NvmeCtrl* n) { return n->params.serial; }

void nvme_ctrl_set_cntlid(NvmeCtrl* n, uint16_t cntlid) { n->cntlid = cntlid; }

std::span<uint16_t> nvme_ctrl_secondary_ids(NvmeCtrl* n) { return n->sec_scids; }

NvmeCtrl* nvme_bus_ctrl(Bus* bus) { return static_cast<NvmeCtrl*>(PCI_DEVICE(bus->parent)); }

NvmeNamespace* nvme_ns(NvmeCtrl* n, uint32_t nsid) {
    return nsid && nsid <= NVME_MAX_NAMESPACES ? n->namespaces[nsid] : nullptr;
}

}  // namespace zova
