// What the NVM Express controller's files share: its register map, statuses and opcodes, the controller
// record and the functions that one part of the controller calls in another. Everything here runs under the
// global lock.

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "hw/nvme/nvme.h"
#include "machine/memory/host_memory_backend.h"
#include "machine/memory/memory_region.h"

namespace zova {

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
    NVME_REG_CMBMSC = 0x50,
    NVME_REG_CMBSTS = 0x58,
    NVME_REG_PMRCAP = 0xe00,
    NVME_REG_PMRCTL = 0xe04,
    NVME_REG_PMRSTS = 0xe08,
    NVME_REG_PMREBS = 0xe0c,
    NVME_REG_PMRSWTP = 0xe10,
    NVME_REG_PMRMSCL = 0xe14,
    NVME_REG_PMRMSCU = 0xe18,
    NVME_REG_DBS = 0x1000,
};

/// The controller register file at the start of BAR 0, below the doorbells.
struct NvmeRegisters {
    le64 cap;
    le32 vs;
    le32 intms;
    le32 intmc;
    le32 cc;
    uint8_t rsvd24[4];
    le32 csts;
    le32 nssr;
    le32 aqa;
    le64 asq;
    le64 acq;
    le32 cmbloc;
    le32 cmbsz;
    le32 bpinfo;
    le32 bprsel;
    le64 bpmbl;
    le64 cmbmsc;
    le32 cmbsts;
    uint8_t rsvd92[3492];
    le32 pmrcap;
    le32 pmrctl;
    le32 pmrsts;
    le32 pmrebs;
    le32 pmrswtp;
    le32 pmrmscl;
    le32 pmrmscu;
    uint8_t css[484];
};
static_assert(sizeof(NvmeRegisters) == 4096);
static_assert(offsetof(NvmeRegisters, csts) == NVME_REG_CSTS && offsetof(NvmeRegisters, cmbmsc) == NVME_REG_CMBMSC);
static_assert(offsetof(NvmeRegisters, pmrcap) == NVME_REG_PMRCAP &&
              offsetof(NvmeRegisters, pmrmscu) == NVME_REG_PMRMSCU);

constexpr uint64_t NVME_CAP_DEFAULT = 0x004018200f0107ffULL;

constexpr uint32_t NVME_VS = 0x00010400;

constexpr uint64_t CAP_PMRS = uint64_t(1) << 56;

constexpr uint64_t CAP_CMBS = uint64_t(1) << 57;

// The controller memory buffer: CMBMSC enables its registers (CRE) and its controller base address (CMSE);
// CMBLOC then says it lies in BAR 2 and CMBSZ offers queues, lists and data in MiB units.
constexpr uint64_t CMBMSC_CRE = 1u << 0;

constexpr uint64_t CMBMSC_CMSE = 1u << 1;

constexpr uint32_t CMBLOC_ENABLED = 0x62;  // BIR 2, CDPMLS, CDPCILS

constexpr uint32_t CMBSZ_ENABLED = 0x21d;  // SQS, LISTS, RDS, WDS, size unit 1 MiB

constexpr uint32_t CMBSTS_CBAI = 1u << 0;

// The persistent memory region: read and write data, BIR 4, the write-barrier mechanism that a PMRSTS read
// triggers, and a controller base address.
constexpr uint32_t NVME_PMRCAP = 0x01000898;

constexpr uint32_t PMRCAP_PMRWBM_READ = 1u << 11;

constexpr uint32_t PMRCTL_EN = 1u << 0;

constexpr uint32_t PMRSTS_NRDY = 1u << 8;

constexpr uint32_t PMRSTS_CBAI = 1u << 12;

constexpr uint32_t PMRMSC_CMSE = 1u << 1;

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
    NVME_MD_SGL_LEN_INVALID = 0x0010,
    NVME_SGL_DESCR_TYPE_INVALID = 0x0011,
    NVME_INVALID_USE_OF_CMB = 0x0012,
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
    NVME_IOCS_COMBINATION_REJECTED = 0x002b,
    NVME_INVALID_IOCS_COMBINATION = 0x002c,
    NVME_NS_ALREADY_ATTACHED = 0x0118,
    NVME_NS_PRIVATE = 0x0119,
    NVME_NS_NOT_ATTACHED = 0x011a,
    NVME_NS_CTRL_LIST_INVALID = 0x011c,
    NVME_INVALID_CTRL_ID = 0x011f,
    NVME_INVALID_SEC_CTRL_STATE = 0x0120,
    NVME_INVALID_NUM_RESOURCES = 0x0121,
    NVME_INVALID_RESOURCE_ID = 0x0122,
    NVME_INVALID_PROT_INFO = 0x0181,
    NVME_ZONE_INVALID_OP = 0x41b6,  ///< Not for this zone: no ZRWA support, or an append to a zone with one.
    NVME_ZONE_NO_ZRWA = 0x41b7,     ///< No ZRWA resource left.
    NVME_ZONE_BOUNDARY_ERROR = 0x01b8,
    NVME_ZONE_FULL = 0x01b9,
    NVME_ZONE_READ_ONLY = 0x01ba,
    NVME_ZONE_OFFLINE = 0x01bb,
    NVME_ZONE_INVALID_WRITE = 0x01bc,
    NVME_ZONE_TOO_MANY_ACTIVE = 0x41bd,
    NVME_ZONE_TOO_MANY_OPEN = 0x41be,
    NVME_ZONE_INVAL_TRANSITION = 0x01bf,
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
    NVME_ADM_CMD_VIRT_MNGMT = 0x1c,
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
    NVME_ZONED_CMD_MGMT_SEND = 0x79,
    NVME_ZONED_CMD_MGMT_RECV = 0x7a,
    NVME_ZONED_CMD_ZONE_APPEND = 0x7d,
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
    NVME_HOST_BEHAVIOR_SUPPORT = 0x16,
    NVME_COMMAND_SET_PROFILE = 0x19,
};

/// One power state of the controller.
struct NvmePSD {
    le16 mp;  ///< Maximum power, in 0.01 W.
    uint8_t rsvd2[2];
    le32 enlat;
    le32 exlat;
    uint8_t rsvd12[20];
};
static_assert(sizeof(NvmePSD) == 32);

/// Identify Controller data.
struct NvmeIdentifyCtrl {
    le16 vid;
    le16 ssvid;
    char sn[20];
    char mn[40];
    char fr[8];
    uint8_t rab;
    uint8_t ieee[3];
    uint8_t cmic;
    uint8_t mdts;
    le16 cntlid;
    le32 ver;
    le32 rtd3r;
    le32 rtd3e;
    le32 oaes;
    le32 ctratt;
    uint8_t rsvd100[11];
    uint8_t cntrltype;
    uint8_t fguid[16];
    uint8_t rsvd128[128];
    le16 oacs;
    uint8_t acl;
    uint8_t aerl;
    uint8_t frmw;
    uint8_t lpa;
    uint8_t elpe;
    uint8_t npss;
    uint8_t avscc;
    uint8_t apsta;
    le16 wctemp;
    le16 cctemp;
    uint8_t rsvd270[242];
    uint8_t sqes;
    uint8_t cqes;
    le16 maxcmd;
    le32 nn;
    le16 oncs;
    le16 fuses;
    uint8_t fna;
    uint8_t vwc;
    le16 awun;
    le16 awupf;
    uint8_t nvscc;
    uint8_t nwpc;
    le16 acwu;
    le16 ocfs;
    le32 sgls;
    uint8_t rsvd540[228];
    char subnqn[256];
    uint8_t rsvd1024[1024];
    NvmePSD psd[32];
    uint8_t vs[1024];
};
static_assert(sizeof(NvmeIdentifyCtrl) == 4096);
static_assert(offsetof(NvmeIdentifyCtrl, oacs) == 256 && offsetof(NvmeIdentifyCtrl, sqes) == 512);
static_assert(offsetof(NvmeIdentifyCtrl, sgls) == 536 && offsetof(NvmeIdentifyCtrl, subnqn) == 768);
static_assert(offsetof(NvmeIdentifyCtrl, psd) == 2048);

/// What the host tells the controller of itself (Set Features, Host Behavior Support).
struct NvmeHostBehaviorSupport {
    uint8_t acre;
    uint8_t etdas;
    uint8_t lbafee;  ///< LBA format extension enable: format indexes above 15.
    uint8_t rsvd3[509];
};
static_assert(sizeof(NvmeHostBehaviorSupport) == 512);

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

ZOVA_TRACE_EVENT(pci_nvme_setfeat_timestamp, "set feature timestamp = 0x%lx");
// Fired by the I/O commands of more than one command set.
ZOVA_TRACE_EVENT(pci_nvme_block_status, "offset %ld bytes %ld pnum %ld ret 0x%x zeroed %d");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_opc, "invalid opcode 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_lba_range, "start %lu count %lu limit %lu");

// The guest errors of the register file: a trace event and, with "guest_errors", a log line.
#define NVME_GUEST_ERR(event, func, fmt, ...)                                         \
    do {                                                                              \
        trace_##event(__VA_ARGS__);                                                   \
        log_guest_error(#event " in " func ": " fmt "\n" __VA_OPT__(, ) __VA_ARGS__); \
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

/// The controller memory buffer of BAR 2, held in host memory.
struct NvmeCmb {
    MemoryRegion mem;
    std::unique_ptr<uint8_t[]> buf;
    bool cmse = false;  ///< Controller memory space enabled.
    uint64_t cba = 0;   ///< Controller base address.
};

/// The persistent memory region of BAR 4: the RAM of a memory back end.
struct NvmePmr {
    HostMemoryBackend* dev = nullptr;  ///< The "pmrdev" link.
    bool cmse = false;
    uint64_t cba = 0;
};

struct NvmeCtrl : PCIDevice {
    MemoryRegion bar0;
    MemoryRegion iomem;
    NvmeRegisters regs = {};
    NvmeCtrlParams params;
    NvmeBus bus;
    NvmeSubsys* subsys = nullptr;  ///< The "subsys" link.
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
    NvmeIdentifyCtrl id_ctrl = {};
    uint16_t temp_thresh_hi = 343;
    uint16_t temp_thresh_low = 0;
    uint32_t async_config = 0;
    NvmeHostBehaviorSupport hbs = {};
    uint64_t dbbuf_dbs = 0;
    uint64_t dbbuf_eis = 0;
    bool dbbuf_enabled = false;
    NvmeCmb cmb;
    NvmePmr pmr;
    std::array<uint32_t, 0x20> feature_values = {};
    NvmePrimaryCtrlCaps pri_ctrl_cap = {};
    NvmeSecondaryCtrlList sec_ctrl_list = {};  ///< A physical function's: one entry per virtual function.
    /// Flexible resources allocated to this primary controller from its next function reset.
    struct {
        uint16_t vqrfap = 0;
        uint16_t virfap = 0;
    } next_pri_ctrl_cap;
};

/// How much a reset does: a function reset (device reset, function-level reset, unrealize, a secondary
/// controller's state change) also takes the virtual functions' resources; a controller reset (CC.EN cleared)
/// does not.
enum class NvmeResetType { Function, Control };

// ---- Register file access ----

/// The register file as the guest reads it, byte by byte.
inline std::span<uint8_t, NVME_REG_SIZE> nvme_reg_bytes(NvmeCtrl* n) {
    return std::span<uint8_t, NVME_REG_SIZE>(reinterpret_cast<uint8_t*>(&n->regs), NVME_REG_SIZE);
}

inline uint32_t nvme_reg32(const NvmeCtrl* n, hwaddr offset) {
    return load_le<uint32_t>(reinterpret_cast<const uint8_t*>(&n->regs) + offset);
}

inline void nvme_set_reg32(NvmeCtrl* n, hwaddr offset, uint32_t value) {
    store_le<uint32_t>(nvme_reg_bytes(n).data() + offset, value);
}

inline uint64_t nvme_reg64(const NvmeCtrl* n, hwaddr offset) {
    return nvme_reg32(n, offset) | uint64_t(nvme_reg32(n, offset + 4)) << 32;
}

inline void nvme_set_reg64(NvmeCtrl* n, hwaddr offset, uint64_t value) {
    nvme_set_reg32(n, offset, uint32_t(value));
    nvme_set_reg32(n, offset + 4, uint32_t(value >> 32));
}

/// Writes `text` into a character field of an identify structure, padded with spaces.
template <size_t N>
void nvme_put_padded(char (&field)[N], std::string_view text) {
    for (size_t i = 0; i < N; i++) {
        field[i] = i < text.size() ? text[i] : ' ';
    }
}

/// Writes `text` into a field of `len` bytes of an identify or log structure, padded with spaces.
inline void nvme_put_padded(std::span<uint8_t> buf, size_t offset, size_t len, std::string_view text) {
    for (size_t i = 0; i < len; i++) {
        buf[offset + i] = i < text.size() ? uint8_t(text[i]) : ' ';
    }
}

inline uint64_t nvme_now_ms() { return uint64_t(zova_clock_now_ns(ZovaClockType::Virtual) / 1000000); }

// Commands Supported and Effects: bit 0 supported, bit 1 changes logical block content, bit 3 changes the
// namespace inventory.
inline constexpr std::pair<uint8_t, uint32_t> nvme_admin_effects[] = {
    {NVME_ADM_CMD_DELETE_SQ, 0x1},    {NVME_ADM_CMD_CREATE_SQ, 0x1},     {NVME_ADM_CMD_GET_LOG_PAGE, 0x1},
    {NVME_ADM_CMD_DELETE_CQ, 0x1},    {NVME_ADM_CMD_CREATE_CQ, 0x1},     {NVME_ADM_CMD_IDENTIFY, 0x1},
    {NVME_ADM_CMD_ABORT, 0x1},        {NVME_ADM_CMD_SET_FEATURES, 0x1},  {NVME_ADM_CMD_GET_FEATURES, 0x1},
    {NVME_ADM_CMD_ASYNC_EV_REQ, 0x1}, {NVME_ADM_CMD_NS_ATTACHMENT, 0x9}, {NVME_ADM_CMD_VIRT_MNGMT, 0x1},
    {NVME_ADM_CMD_DBBUF_CONFIG, 0x1}, {NVME_ADM_CMD_FORMAT_NVM, 0x3},
};

inline constexpr std::pair<uint8_t, uint32_t> nvme_nvm_effects[] = {
    {NVME_NVM_CMD_FLUSH, 0x3},   {NVME_NVM_CMD_WRITE, 0x3},        {NVME_NVM_CMD_READ, 0x1},
    {NVME_NVM_CMD_COMPARE, 0x1}, {NVME_NVM_CMD_WRITE_ZEROES, 0x3}, {NVME_NVM_CMD_DSM, 0x3},
    {NVME_NVM_CMD_VERIFY, 0x1},  {NVME_NVM_CMD_COPY, 0x3},
};

inline constexpr std::pair<uint8_t, uint32_t> nvme_zoned_effects[] = {
    {NVME_NVM_CMD_FLUSH, 0x3},       {NVME_NVM_CMD_WRITE, 0x3},         {NVME_NVM_CMD_READ, 0x1},
    {NVME_NVM_CMD_COMPARE, 0x1},     {NVME_NVM_CMD_WRITE_ZEROES, 0x3},  {NVME_NVM_CMD_DSM, 0x3},
    {NVME_NVM_CMD_VERIFY, 0x1},      {NVME_NVM_CMD_COPY, 0x3},          {NVME_ZONED_CMD_MGMT_SEND, 0x3},
    {NVME_ZONED_CMD_MGMT_RECV, 0x1}, {NVME_ZONED_CMD_ZONE_APPEND, 0x3},
};

// ---- Shared between the controller's files ----

// ctrl.cpp: guest memory.

/// Copies between `buf` and `host`, a byte of the controller memory buffer or the persistent memory region;
/// what lands in the latter is marked dirty.
void nvme_host_copy(NvmeCtrl* n, uint8_t* host, std::span<uint8_t> buf, bool to_host);

/// Reads or writes guest memory for the controller; false where the address is not memory.
bool nvme_addr_read(NvmeCtrl* n, uint64_t addr, std::span<uint8_t> buf);
bool nvme_addr_write(NvmeCtrl* n, uint64_t addr, std::span<const uint8_t> buf);

// queues.cpp: interrupts, queues and asynchronous events.

/// Drives the pin from the vectors raised and not masked in INTMS; nothing while MSI-X is on.
void nvme_update_pin_irq(NvmeCtrl* n);
/// Lowers the queue's vector on the pin; nothing under MSI-X or while the queue's interrupts are off.
void nvme_irq_deassert(NvmeCtrl* n, NvmeCompletionQueue* cq);
bool nvme_cq_full(const NvmeCompletionQueue* cq);
void nvme_shadow_write(NvmeCtrl* n, uint64_t addr, uint32_t value);
/// Posts the request's completion on its queue.
void nvme_req_complete(NvmeRequest* req);
void nvme_init_sq(NvmeSubmissionQueue* sq, NvmeCtrl* n, uint64_t dma_addr, uint16_t sqid, uint16_t cqid, uint32_t size);
void nvme_init_cq(NvmeCompletionQueue* cq, NvmeCtrl* n, uint64_t dma_addr, uint16_t cqid, uint16_t vector,
                  uint32_t size, uint16_t irq_enabled);
/// Makes writes at the queue's doorbell wake its notifier in the main loop rather than the register file; sets
/// ioeventfd_enabled when that works. Does nothing to a queue that has its notifier already.
void nvme_init_sq_ioeventfd(NvmeSubmissionQueue* sq);
void nvme_init_cq_ioeventfd(NvmeCompletionQueue* cq);
void nvme_ns_drain_all(NvmeCtrl* n);
void nvme_release_sq(NvmeCtrl* n, uint16_t sqid);
void nvme_release_cq(NvmeCtrl* n, uint16_t cqid);
void nvme_queue_event(NvmeCtrl* n, uint8_t type, uint8_t info, uint8_t log_page);
void nvme_unmask_event_type(NvmeCtrl* n, uint8_t type);
/// Asynchronous Event Request: held until an event is delivered.
uint16_t nvme_aer(NvmeCtrl* n, NvmeRequest* req);

// dma.cpp: a command's data.

uint16_t nvme_map_dptr(NvmeCtrl* n, NvmeSg* sg, uint64_t len, const NvmeSqe* cmd);
/// Maps `len` bytes of separate metadata at MPTR: one buffer, or with PSDT 2 the SGL descriptor there.
uint16_t nvme_map_mptr(NvmeCtrl* n, NvmeSg* sg, uint64_t len, const NvmeSqe* cmd);
uint16_t nvme_tx(NvmeCtrl* n, const NvmeSg* sg, std::span<uint8_t> buf, bool to_host);
/// Copies `buf` to or from every other run of an interleaved mapping: from byte `offset` of the mapping, runs of
/// `bytes` bytes with `skip_bytes` skipped after each.
uint16_t nvme_tx_interleaved(NvmeCtrl* n, const NvmeSg* sg, std::span<uint8_t> buf, uint32_t bytes, uint32_t skip_bytes,
                             uint64_t offset, bool to_host);
/// Copies a structure the controller built to the host through the command's data pointer.
uint16_t nvme_tx_to_host(NvmeCtrl* n, std::span<const uint8_t> data, NvmeRequest* req);
/// As `nvme_tx_to_host`, through a data pointer of `len` bytes, at least the structure's: the bytes past it are
/// zeroes, which the controller does not hold in a buffer of that size.
uint16_t nvme_tx_to_host_zero_filled(NvmeCtrl* n, std::span<const uint8_t> data, uint64_t len, NvmeRequest* req);
uint16_t nvme_tx_from_host(NvmeCtrl* n, std::span<uint8_t> data, NvmeRequest* req);
/// Writes a page of zeroes through the command's data pointer.
uint16_t nvme_tx_zero_page(NvmeCtrl* n, NvmeRequest* req);

// io.cpp: the NVM command set.

uint16_t nvme_check_transfer_limit(NvmeCtrl* n, uint64_t len);
/// Chooses the I/O commands a namespace accepts from the command sets the host enabled (CC.CSS): NVM namespaces
/// take the NVM set unless only admin commands are enabled.
void nvme_select_ns_iocs(NvmeCtrl* n, NvmeNamespace* ns);
uint16_t nvme_io_cmd(NvmeCtrl* n, NvmeRequest* req);
/// Adds the backend's accounted sectors read and written and its read and write operations to the counters.
void nvme_set_blk_stats(BlockBackend* blk, uint64_t* units_read, uint64_t* units_written, uint64_t* reads,
                        uint64_t* writes);
/// A block request of the command failed: the request's status says so, by the kind of command.
void nvme_aio_err(NvmeRequest* req, int ret);

// dif.cpp: end-to-end data protection.

inline constexpr uint16_t NVME_E2E_GUARD_ERROR = 0x0282;
inline constexpr uint16_t NVME_E2E_APP_ERROR = 0x0283;
inline constexpr uint16_t NVME_E2E_REF_ERROR = 0x0284;

/// PRINFO bits.
inline constexpr uint8_t NVME_PRINFO_PRACT = 0x8;
inline constexpr uint8_t NVME_PRINFO_PRCHK_GUARD = 0x4;
inline constexpr uint8_t NVME_PRINFO_PRCHK_APP = 0x2;
inline constexpr uint8_t NVME_PRINFO_PRCHK_REF = 0x1;
inline constexpr uint8_t NVME_PRINFO_PRCHK_MASK = 0x7;

inline unsigned nvme_ns_pi_type(const NvmeNamespace* ns) { return ns->id_ns[29] & 7; }
inline unsigned nvme_ns_tuple_size(const NvmeNamespace* ns) { return ns->params.pif == 0 ? 8 : 16; }
/// Where the protection tuple lies in a block's metadata: first, or last.
inline unsigned nvme_ns_pil(const NvmeNamespace* ns) {
    return (ns->id_ns[29] & 0x08) ? 0 : ns->ms - nvme_ns_tuple_size(ns);
}
/// Whether metadata travels with the data of each block (extended LBAs) rather than through MPTR.
inline bool nvme_ns_ext(const NvmeNamespace* ns) { return (ns->id_ns[26] & 0x10) != 0; }

uint16_t crc16_t10dif(uint16_t crc, std::span<const uint8_t> data);
/// Continues `crc`, a finished value, over `data` and finishes it again.
uint64_t crc64_nvme(uint64_t crc, std::span<const uint8_t> data);
uint16_t nvme_check_prinfo(NvmeNamespace* ns, uint8_t prinfo, uint64_t slba, uint64_t reftag);
void nvme_dif_pract_generate_dif(NvmeNamespace* ns, std::span<const uint8_t> data, std::span<uint8_t> mdata,
                                 uint16_t apptag, uint64_t* reftag);
uint16_t nvme_dif_check(NvmeNamespace* ns, std::span<const uint8_t> data, std::span<uint8_t> mdata, uint8_t prinfo,
                        uint64_t slba, uint16_t apptag, uint16_t appmask, uint64_t* reftag);
/// Makes the tuples of blocks that read as zeroes unchecked.
uint16_t nvme_dif_mangle_mdata(NvmeNamespace* ns, std::span<uint8_t> mdata, uint64_t slba);
/// The same for blocks whose data and tuple both hold only zero bytes: blocks never written, which the backend
/// may still report as data when a write nearby allocated the space around them.
void nvme_dif_mangle_unwritten(NvmeNamespace* ns, std::span<const uint8_t> data, std::span<uint8_t> mdata);

// zns.cpp: the zone model of zoned namespaces and the zone management commands.

inline constexpr int NVME_ZRM_AUTO = 1 << 0;
inline constexpr int NVME_ZRM_ZRWA = 1 << 1;

uint16_t nvme_check_zone_read(NvmeNamespace* ns, uint64_t slba, uint32_t nlb);
uint16_t nvme_check_zone_state_for_write(NvmeNamespace* ns, NvmeZone* zone, uint64_t slba, uint32_t nlb);
uint16_t nvme_zrm_open_flags(NvmeCtrl* n, NvmeNamespace* ns, NvmeZone* zone, int flags);
uint16_t nvme_zrm_finish(NvmeNamespace* ns, NvmeZone* zone);
inline uint16_t nvme_zrm_auto(NvmeCtrl* n, NvmeNamespace* ns, NvmeZone* zone) {
    return nvme_zrm_open_flags(n, ns, zone, NVME_ZRM_AUTO);
}
/// At the completion of a write, write zeroes or append, whether or not it worked: the descriptor's write
/// pointer follows, and a zone that reaches its capacity is full.
void nvme_finalize_zoned_write(NvmeNamespace* ns, NvmeRequest* req);
uint16_t nvme_zone_mgmt_send(NvmeCtrl* n, NvmeRequest* req);
uint16_t nvme_zone_mgmt_recv(NvmeCtrl* n, NvmeRequest* req);

// ctrl.cpp: the controller's state.

inline constexpr uint16_t PCI_DEVICE_ID_ZOVA_NVME = 0x0010;
inline constexpr uint16_t PCI_DEVICE_ID_INTEL_NVME = 0x5845;

void nvme_reset_controller(NvmeCtrl* n, NvmeResetType type);

/// Where BAR 0 places its parts.
struct NvmeBarLayout {
    uint64_t reg_size;
    uint64_t msix_table_offset;
    uint64_t msix_pba_offset;
    uint64_t bar_size;
};

/// Registers and doorbells for `nr_queues` queue pairs, then the MSI-X table and pending bits, each on a 4 KiB
/// boundary; the whole rounded up to a power of two.
NvmeBarLayout nvme_bar_layout(uint64_t nr_queues, uint64_t nr_vectors);

// admin.cpp.

uint16_t nvme_admin_cmd(NvmeCtrl* n, NvmeRequest* req);

// cmb.cpp: the controller memory buffer.

/// Whether `addr` lies in the buffer while it is enabled.
bool nvme_addr_is_cmb(NvmeCtrl* n, uint64_t addr);
/// Whether [addr, addr + len) lies wholly in the enabled buffer; the caller checked that it does not wrap.
bool nvme_range_is_cmb(NvmeCtrl* n, uint64_t addr, uint64_t len);
/// The host byte of an address that nvme_addr_is_cmb accepted.
uint8_t* nvme_addr_to_cmb(NvmeCtrl* n, uint64_t addr);
/// Shows the buffer in CMBLOC and CMBSZ.
void nvme_cmb_enable_regs(NvmeCtrl* n);
void nvme_write_cmbmsc(NvmeCtrl* n, uint64_t data, unsigned size);
/// Allocates the buffer and registers it as BAR 2.
void nvme_init_cmb(NvmeCtrl* n);

// pmr.cpp: the persistent memory region.

uint64_t nvme_pmr_size(const NvmeCtrl* n);
/// Whether `addr` lies in the region while it is enabled.
bool nvme_addr_is_pmr(NvmeCtrl* n, uint64_t addr);
/// Whether [addr, addr + len) lies wholly in the enabled region; the caller checked that it does not wrap.
bool nvme_range_is_pmr(NvmeCtrl* n, uint64_t addr, uint64_t len);
/// The host byte of an address that nvme_addr_is_pmr accepted.
uint8_t* nvme_addr_to_pmr(NvmeCtrl* n, uint64_t addr);
void nvme_pmr_sync(NvmeCtrl* n);
void nvme_write_pmrctl(NvmeCtrl* n, uint32_t value);
void nvme_write_pmrmscl(NvmeCtrl* n, uint32_t value);
/// Refuses a back end that another user maps already or whose size is not a power of two; else maps it.
bool nvme_check_pmr_constraints(NvmeCtrl* n, Error** errp);
/// Registers the back end's RAM as BAR 4, hidden until the guest enables it.
void nvme_init_pmr(NvmeCtrl* n);

// sriov.cpp: the primary controller, its secondary controllers and their resources.

/// Whether the controller is a virtual function whose secondary controller is offline.
bool nvme_vf_offline(NvmeCtrl* n);
/// What a reset of `type` does to the resources: a virtual function takes those assigned to it now, a
/// physical function takes every secondary controller offline and, on a function reset, its virtual functions
/// away and the flexible allocation that Virtualization Management asked for.
void nvme_reset_virt_resources(NvmeCtrl* n, NvmeResetType type);
bool nvme_check_sriov_constraints(NvmeCtrl* n, Error** errp);
/// The Primary Controller Capabilities and the secondary controller list, from the properties.
void nvme_init_pri_ctrl_cap(NvmeCtrl* n);
/// The SR-IOV capability and the virtual functions' BAR.
void nvme_init_sriov(NvmeCtrl* n);
/// Before a configuration write lands: clearing VF Enable takes every secondary controller offline.
void nvme_sriov_pre_write_ctrl(NvmeCtrl* n, uint32_t address, uint32_t val, int len);
/// Virtualization Management.
uint16_t nvme_virt_mngmt(NvmeCtrl* n, NvmeRequest* req);
/// Brings the secondary controller `cntlid` of a physical function online (which needs two queues and an
/// interrupt assigned to it, and its virtual function enabled) or offline (which takes its resources back);
/// its virtual function is reset when the state changes.
uint16_t nvme_virt_set_state(NvmeCtrl* n, uint16_t cntlid, bool online);

}  // namespace zova
