// Advanced error reporting, and the monitor command that injects errors.

#include "hw/pci/pcie_aer.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "base/hmp/hmp.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/numbers.h"
#include "base/util/range.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"

namespace zova {

namespace {

constexpr uint16_t PCI_STATUS_SIG_SYSTEM_ERROR = 0x4000;
constexpr uint16_t PCI_SEC_STATUS_RCV_SYSTEM_ERROR = 0x4000;
constexpr uint16_t PCI_BRIDGE_CTL_SERR = 0x2;
// These three enables must keep the numeric values of the matching PCIEAERSeverity members,
// because pcie_aer_msg_alldev masks Device Control with the severity itself.
constexpr uint16_t PCI_EXP_DEVCTL_CERE = 0x1;
constexpr uint16_t PCI_EXP_DEVCTL_NFERE = 0x2;
constexpr uint16_t PCI_EXP_DEVCTL_FERE = 0x4;
constexpr uint16_t PCI_EXP_DEVCTL_URRE = 0x8;
constexpr uint16_t PCI_EXP_DEVSTA_CED = 0x1;
constexpr uint16_t PCI_EXP_DEVSTA_NFED = 0x2;
constexpr uint16_t PCI_EXP_DEVSTA_FED = 0x4;
constexpr uint16_t PCI_EXP_DEVSTA_URD = 0x8;
constexpr uint32_t PCI_EXP_DEVCAP2_EETLPP = 0x200000;
constexpr uint8_t PCI_EXP_TYPE_UPSTREAM_PORT = 0x5;

// Each value is one bit of the uncorrectable or the correctable status register, and the flag
// picks which. The flag is needed because values repeat: 0x1000 is POISON_TLP when uncorrectable
// and REP_TIMER when correctable.
constexpr PCIEAERErrName err_names[] = {
    {"DLP", 0x10, false},
    {"SDN", 0x20, false},
    {"POISON_TLP", 0x1000, false},
    {"FCP", 0x2000, false},
    {"COMP_TIME", 0x4000, false},
    {"COMP_ABORT", 0x8000, false},
    {"UNX_COMP", 0x10000, false},
    {"RX_OVER", 0x20000, false},
    {"MALF_TLP", 0x40000, false},
    {"ECRC", 0x80000, false},
    {"UNSUP", 0x100000, false},
    {"ACSV", 0x200000, false},
    {"INTN", 0x400000, false},
    {"MCBTLP", 0x800000, false},
    {"ATOP_EBLOCKED", 0x1000000, false},
    {"TLP_PRF_BLOCKED", 0x2000000, false},
    {"RCVR", 0x1, true},
    {"BAD_TLP", 0x40, true},
    {"BAD_DLLP", 0x80, true},
    {"REP_ROLL", 0x100, true},
    {"REP_TIMER", 0x1000, true},
    {"ADV_NONFATAL", 0x2000, true},
    {"INTERNAL", 0x4000, true},
    {"HL_OVERFLOW", 0x8000, true},
};

// An `aer_cap` of 0 means no capability, and the result would then point at the standard header.
// Callers have to know that the capability exists before they use the pointer.
uint8_t* aer_regs(PCIDevice* dev) { return dev->config.data() + dev->exp.aer_cap; }

// These types have a bridge header, so Bridge Control and Secondary Status may be touched only
// when this returns true.
bool is_port(PCIDevice* dev) {
    const uint8_t type = pcie_cap_get_type(dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

// The logs keep TLP bytes in transmission order, unlike the little-endian registers around them:
// the dword 0x40000001 is stored as 40 00 00 01.
void store_dwords_be(uint8_t* to, const std::array<uint32_t, 4>& dwords) {
    for (size_t i = 0; i < dwords.size(); ++i) {
        store_be<uint32_t>(to + 4 * i, dwords[i]);
    }
}

// Loads the header log, the first error pointer and the prefix log from `err`.
void pcie_aer_update_log(PCIDevice* dev, const PCIEAERErr& err) {
    uint8_t* aer = aer_regs(dev);
    uint32_t errcap = pci_get_long(aer + PCI_ERR_CAP);
    // Only the first error pointer and the prefix flag are replaced; the ECRC and multiple-header
    // bits that share the register survive.
    errcap &= ~(PCI_ERR_CAP_FEP_MASK | PCI_ERR_CAP_TLP);
    // The pointer is the index of the error's status bit, so MALF_TLP, 0x40000, gives 18. This
    // relies on `status` holding exactly one bit.
    errcap |= uint32_t(std::countr_zero(err.status));
    if (err.flags & PCIE_AER_ERR_HEADER_VALID) {
        store_dwords_be(aer + PCI_ERR_HEADER_LOG, err.header);
    } else {
        assert(!(err.flags & PCIE_AER_ERR_TLP_PREFIX_PRESENT));
        // Without a header the log is zeroed, or the header of an earlier error would be read as
        // belonging to this one.
        std::memset(aer + PCI_ERR_HEADER_LOG, 0, 16);
    }
    const uint32_t devcap2 = dev->exp.exp_cap ? pci_get_long(&dev->config[dev->exp.exp_cap + PCI_EXP_DEVCAP2]) : 0;
    // A prefix is logged only if Device Capabilities 2 announces End-End prefix support. Otherwise
    // the prefix log is zeroed and the flag cleared above stays clear.
    if ((err.flags & PCIE_AER_ERR_TLP_PREFIX_PRESENT) && (devcap2 & PCI_EXP_DEVCAP2_EETLPP)) {
        store_dwords_be(aer + PCI_ERR_TLP_PREFIX_LOG, err.prefix);
        errcap |= PCI_ERR_CAP_TLP;
    } else {
        std::memset(aer + PCI_ERR_TLP_PREFIX_LOG, 0, 16);
    }
    pci_set_long(aer + PCI_ERR_CAP, errcap);
}

void aer_clear_log(PCIDevice* dev) {
    uint8_t* aer = aer_regs(dev);
    // The pointer returns to 0. The log counts as occupied only while the status bit named by the
    // pointer is set, so this and the cleared status together mark it free.
    pci_set_long(aer + PCI_ERR_CAP, pci_get_long(aer + PCI_ERR_CAP) & ~(PCI_ERR_CAP_FEP_MASK | PCI_ERR_CAP_TLP));
    std::memset(aer + PCI_ERR_HEADER_LOG, 0, 16);
    std::memset(aer + PCI_ERR_TLP_PREFIX_LOG, 0, 16);
}

// True when the queue was full and the error is lost.
bool pcie_aer_record_error(PCIDevice* dev, const PCIEAERErr& err) {
    uint8_t* aer = aer_regs(dev);
    const uint32_t errcap = pci_get_long(aer + PCI_ERR_CAP);
    const uint32_t fep = errcap & PCI_ERR_CAP_FEP_MASK;
    PCIEAERLog& log = dev->exp.aer_log;
    // The log is occupied while the status bit its pointer names is still set. With pointer 18 and
    // 0x40000 uncleared, a further error is queued if the guest enabled multiple header recording;
    // without that enable it replaces the logged one at once.
    if ((errcap & PCI_ERR_CAP_MHRE) && (pci_get_long(aer + PCI_ERR_UNCOR_STATUS) & (1u << fep))) {
        // `log_max` is the configured limit, while the vector's size guards the storage itself,
        // which pcie_aer_exit empties without changing `log_max`.
        if (log.log_num >= log.log_max || log.log_num >= log.log.size()) {
            return true;
        }
        log.log[log.log_num++] = err;
        return false;
    }
    pcie_aer_update_log(dev, err);
    return false;
}

void aer_set_queued_status(PCIDevice* dev) {
    uint8_t* aer = aer_regs(dev);
    const PCIEAERLog& log = dev->exp.aer_log;
    // A queued error is still outstanding, so its status bit has to come back even if the guest
    // has just written 1 to clear it, perhaps for an earlier error of the same kind.
    for (uint16_t i = 0; i < log.log_num; ++i) {
        pci_long_test_and_set_mask(aer + PCI_ERR_UNCOR_STATUS, log.log[i].status);
    }
}

// The enables of Root Error Command that the received messages in `status` call for.
uint32_t aer_root_pending(uint32_t status) {
    uint32_t pending = 0;
    if (status & PCI_ERR_ROOT_COR_RCV) {
        pending |= PCI_ERR_ROOT_CMD_COR_EN;
    }
    if (status & PCI_ERR_ROOT_NONFATAL_RCV) {
        pending |= PCI_ERR_ROOT_CMD_NONFATAL_EN;
    }
    if (status & PCI_ERR_ROOT_FATAL_RCV) {
        pending |= PCI_ERR_ROOT_CMD_FATAL_EN;
    }
    return pending;
}

unsigned aer_root_vector(PCIDevice* dev) {
    // The message number is the topmost field of the register, so the shift alone isolates it.
    return pci_get_long(aer_regs(dev) + PCI_ERR_ROOT_STATUS) >> PCI_ERR_ROOT_IRQ_SHIFT;
}

void pcie_aer_root_notify(PCIDevice* dev) {
    // MSI-X is tried first, then MSI, then the pin; a function with none of them raises nothing.
    // The messages are one-shot, but the pin is a level that pcie_aer_root_write_config later
    // lowers.
    if (msix_enabled(dev)) {
        msix_notify(dev, aer_root_vector(dev));
    } else if (msi_enabled(dev)) {
        msi_notify(dev, aer_root_vector(dev));
    } else if (dev->config[PCI_INTERRUPT_PIN]) {
        pci_irq_assert(dev);
    }
}

void pcie_aer_msg_root_port(PCIDevice* dev, const PCIEAERMsg& msg) {
    uint8_t* aer = aer_regs(dev);
    const uint32_t cmd = pci_get_long(aer + PCI_ERR_ROOT_COMMAND);
    // The status from before this message is kept because the interrupt decision at the end
    // depends on what was already pending.
    const uint32_t prev = pci_get_long(aer + PCI_ERR_ROOT_STATUS);
    uint32_t status = prev;
    switch (msg.severity) {
    case PCIEAERSeverity::correctable:
        // Only the first correctable message stores its source ID. Later ones set the "multiple"
        // bit, so the ID still names the first sender until the guest clears the received bit.
        if (status & PCI_ERR_ROOT_COR_RCV) {
            status |= PCI_ERR_ROOT_MULTI_COR_RCV;
        } else {
            pci_set_word(aer + PCI_ERR_ROOT_ERR_SRC, msg.source_id);
        }
        status |= PCI_ERR_ROOT_COR_RCV;
        break;
    case PCIEAERSeverity::non_fatal: status |= PCI_ERR_ROOT_NONFATAL_RCV; break;
    case PCIEAERSeverity::fatal:
        // This has to be tested before PCI_ERR_ROOT_UNCOR_RCV is set further down. If a non-fatal
        // message came first and a fatal one follows, "first fatal" stays clear, the "multiple"
        // bit is set and the source ID remains that of the non-fatal sender.
        if (!(status & PCI_ERR_ROOT_UNCOR_RCV)) {
            status |= PCI_ERR_ROOT_FIRST_FATAL;
        }
        status |= PCI_ERR_ROOT_FATAL_RCV;
        break;
    }
    if (msg.severity != PCIEAERSeverity::correctable) {
        if (status & PCI_ERR_ROOT_UNCOR_RCV) {
            status |= PCI_ERR_ROOT_MULTI_UNCOR_RCV;
        } else {
            pci_set_word(aer + PCI_ERR_ROOT_SRC, msg.source_id);
        }
        status |= PCI_ERR_ROOT_UNCOR_RCV;
    }
    pci_set_long(aer + PCI_ERR_ROOT_STATUS, status);
    // Interrupts only when this severity is enabled and no enabled message was pending before. If
    // an enabled correctable message is already waiting, a non-fatal one changes the status but
    // raises no second interrupt. The status is stored first, so that whoever handles the
    // interrupt finds it.
    if ((cmd & uint32_t(msg.severity)) && !(cmd & aer_root_pending(prev))) {
        pcie_aer_root_notify(dev);
    }
}

// Whether `dev` passes the message on. Uncorrectable messages go under SERR# Enable or the reporting enable
// of their severity; correctable ones under Correctable Error Reporting Enable alone.
bool pcie_aer_msg_alldev(PCIDevice* dev, const PCIEAERMsg& msg) {
    // Without an Express capability the enables read as 0, so only SERR# can let an uncorrectable
    // message through.
    const uint16_t devctl = dev->exp.exp_cap ? pci_get_word(&dev->config[dev->exp.exp_cap + PCI_EXP_DEVCTL]) : 0;
    if (msg.severity != PCIEAERSeverity::correctable && (pci_get_word(&dev->config[PCI_COMMAND]) & PCI_COMMAND_SERR)) {
        pci_word_test_and_set_mask(&dev->config[PCI_STATUS], PCI_STATUS_SIG_SYSTEM_ERROR);
        return true;
    }
    return devctl & uint16_t(msg.severity);
}

// Walks from the reporting function towards the root, starting with the function itself, and any
// device on the way can stop the message. The walk ends at a root port, at a root bus, or at a
// parent that is null or not Express.
void pcie_aer_msg(PCIDevice* dev, const PCIEAERMsg& msg) {
    while (dev && pci_is_express(dev)) {
        const uint8_t type = pcie_cap_get_type(dev);
        if (is_port(dev)) {
            if (msg.severity != PCIEAERSeverity::correctable) {
                // The receipt is recorded before the forwarding check, so it shows in Secondary
                // Status even when SERR# forwarding is off and the message stops here.
                pci_word_test_and_set_mask(&dev->config[PCI_SEC_STATUS], PCI_SEC_STATUS_RCV_SYSTEM_ERROR);
            }
            if (!(pci_get_word(&dev->config[PCI_BRIDGE_CONTROL]) & PCI_BRIDGE_CTL_SERR)) {
                return;
            }
        }
        if (!pcie_aer_msg_alldev(dev, msg)) {
            return;
        }
        if (type == PCI_EXP_TYPE_ROOT_PORT) {
            if (dev->exp.aer_cap) {
                pcie_aer_msg_root_port(dev, msg);
            }
            return;
        }
        PCIBus* bus = pci_get_bus(dev);
        // A function directly on a root bus has no port above it to collect the message, so it is
        // dropped.
        if (pci_bus_is_root(bus)) {
            return;
        }
        dev = bus->parent_dev;
    }
}

// Working state of one injection. Each of the two methods updates the status registers and returns
// whether a message goes out; `msg.severity` is set only when the answer is true. `log_overflow`
// is independent of that answer and is acted on after sending.
struct Injection {
    PCIDevice* dev;
    uint8_t* aer;  ///< Null when the function has no capability.
    uint16_t devctl = 0;
    uint16_t devsta = 0;
    bool unsupported_request = false;
    bool log_overflow = false;
    PCIEAERMsg msg;

    void store_devsta() {
        if (dev->exp.exp_cap) {
            pci_set_word(&dev->config[dev->exp.exp_cap + PCI_EXP_DEVSTA], devsta);
        }
    }

    // `status` is the correctable bit; `uncor_status` the error's own bit when it is an advisory one.
    bool correctable(const PCIEAERErr& err, uint32_t status, uint32_t uncor_status, bool advisory) {
        // Detection is recorded before any mask or enable is looked at, so Device Status shows the
        // error even when nothing is reported.
        devsta |= PCI_EXP_DEVSTA_CED;
        if (unsupported_request) {
            devsta |= PCI_EXP_DEVSTA_URD;
        }
        store_devsta();
        if (aer) {
            pci_long_test_and_set_mask(aer + PCI_ERR_COR_STATUS, status);
            // A masked correctable error still sets its status bit. For an advisory error, a
            // masked ADV_NONFATAL returns here, before the header log and the uncorrectable status
            // are touched.
            if (pci_get_long(aer + PCI_ERR_COR_MASK) & status) {
                return false;
            }
            if (advisory) {
                // The uncorrectable mask suppresses only the logging of an advisory error; its
                // status bit is set either way, and the message can still go out as correctable.
                if (!(pci_get_long(aer + PCI_ERR_UNCOR_MASK) & uncor_status)) {
                    log_overflow = pcie_aer_record_error(dev, err);
                }
                pci_long_test_and_set_mask(aer + PCI_ERR_UNCOR_STATUS, uncor_status);
            }
        }
        // An unsupported request needs two enables here: its own reporting enable and, below, the
        // one for correctable errors.
        if (unsupported_request && !(devctl & PCI_EXP_DEVCTL_URRE)) {
            return false;
        }
        if (!(devctl & PCI_EXP_DEVCTL_CERE)) {
            return false;
        }
        msg.severity = PCIEAERSeverity::correctable;
        return true;
    }

    bool uncorrectable(const PCIEAERErr& err, bool fatal) {
        devsta |= fatal ? PCI_EXP_DEVSTA_FED : PCI_EXP_DEVSTA_NFED;
        if (unsupported_request) {
            devsta |= PCI_EXP_DEVSTA_URD;
        }
        store_devsta();
        if (aer) {
            // A masked error sets its status bit but leaves no header log and sends no message.
            if (pci_get_long(aer + PCI_ERR_UNCOR_MASK) & err.status) {
                pci_long_test_and_set_mask(aer + PCI_ERR_UNCOR_STATUS, err.status);
                return false;
            }
            // Recording must come before the status bit is set. If the pointer still held 18 from
            // an older MALF_TLP, setting 0x40000 first would make the log look occupied by this
            // very error, and it would be queued instead of logged.
            log_overflow = pcie_aer_record_error(dev, err);
            pci_long_test_and_set_mask(aer + PCI_ERR_UNCOR_STATUS, err.status);
        }
        const bool serr = pci_get_word(&dev->config[PCI_COMMAND]) & PCI_COMMAND_SERR;
        // With its own enable clear, an unsupported request passes only under SERR#, and the fatal
        // and non-fatal enables are not consulted. With it set, the request goes through the
        // severity checks below like any other error.
        if (unsupported_request && !(devctl & PCI_EXP_DEVCTL_URRE)) {
            if (!serr) {
                return false;
            }
        } else if (fatal) {
            if (!serr && !(devctl & PCI_EXP_DEVCTL_FERE)) {
                return false;
            }
        } else if (!serr && !(devctl & PCI_EXP_DEVCTL_NFERE)) {
            return false;
        }
        msg.severity = fatal ? PCIEAERSeverity::fatal : PCIEAERSeverity::non_fatal;
        return true;
    }
};

// Bounds the loaded count by the size the queue was given in pcie_aer_init, so the array load
// cannot run past its storage.
bool log_num_valid(const PCIEAERLog* log, int) { return log->log_num <= log->log_max; }

// A queued error holds one status bit, as raising it ensures: with none, the first error pointer it loads would be
// 32 and spill into the capability's next bits. A prefix is logged only with its header.
int aer_err_post_load(PCIEAERErr* err, int) {
    if (!std::has_single_bit(err->status)) {
        return -EINVAL;
    }
    if ((err->flags & PCIE_AER_ERR_TLP_PREFIX_PRESENT) && !(err->flags & PCIE_AER_ERR_HEADER_VALID)) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField aer_err_fields[] = {
    VMSTATE(PCIEAERErr, status), VMSTATE(PCIEAERErr, source_id), VMSTATE(PCIEAERErr, flags),
    VMSTATE(PCIEAERErr, header), VMSTATE(PCIEAERErr, prefix),
};

}  // namespace

const std::span<const PCIEAERErrName> pcie_aer_err_names{err_names};

constexpr VMStateDescription vmstate_pcie_aer_err{.name = "PCIE_AER_ERROR",
                                                  .version_id = 1,
                                                  .minimum_version_id = 1,
                                                  .post_load = hook<aer_err_post_load>,
                                                  .fields = aer_err_fields};

namespace {
// The order matters: the count and limit are loaded and checked before the array, whose length is
// the count. The limit must equal the one configured on the loading side.
constexpr VMStateField aer_log_fields[] = {
    VMSTATE(PCIEAERLog, log_num),
    VMSTATE_EQUAL(PCIEAERLog, log_max),
    VMSTATE_VALIDATE("log_num <= log_max", hook<log_num_valid>),
    VMSTATE_STRUCT_VARRAY(PCIEAERLog, log, log_num, vmstate_pcie_aer_err),
};
}  // namespace

constexpr VMStateDescription vmstate_pcie_aer_log{
    .name = "PCIE_AER_ERROR_LOG", .version_id = 1, .minimum_version_id = 1, .fields = aer_log_fields};

int pcie_aer_init(PCIDevice* dev, uint8_t cap_ver, uint16_t offset, uint16_t size, Error** errp) {
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ERR, cap_ver, offset, size);
    dev->exp.aer_cap = offset;
    // `log_max` has to be set before this call, since it sizes the queue here.
    PCIEAERLog& log = dev->exp.aer_log;
    if (log.log_max > PCIE_AER_LOG_MAX_LIMIT) {
        error_set_msg(errp, "Invalid aer_log_max %d. The max number of aer log is %d", log.log_max,
                      PCIE_AER_LOG_MAX_LIMIT);
        return -EINVAL;
    }
    log.log_num = 0;
    log.log.assign(log.log_max, PCIEAERErr{});

    // `w1cmask` marks bits the guest clears by writing 1, `wmask` bits it can write freely, and
    // `config` holds the starting values. Status registers therefore go into the first and masks
    // and severities into the second.
    pci_set_long(&dev->w1cmask[offset + PCI_ERR_UNCOR_STATUS], PCI_ERR_UNC_SUPPORTED);
    pci_set_long(&dev->wmask[offset + PCI_ERR_UNCOR_MASK], PCI_ERR_UNC_SUPPORTED);
    pci_set_long(&dev->config[offset + PCI_ERR_UNCOR_SEVER], PCI_ERR_UNC_SEVERITY_DEFAULT);
    pci_set_long(&dev->wmask[offset + PCI_ERR_UNCOR_SEVER], PCI_ERR_UNC_SUPPORTED);
    pci_long_test_and_set_mask(&dev->w1cmask[offset + PCI_ERR_COR_STATUS], PCI_ERR_COR_SUPPORTED);
    pci_set_long(&dev->config[offset + PCI_ERR_COR_MASK], PCI_ERR_COR_MASK_DEFAULT);
    pci_set_long(&dev->wmask[offset + PCI_ERR_COR_MASK], PCI_ERR_COR_SUPPORTED);
    // With no queue, multiple header recording is neither announced nor writable, so the enable
    // stays clear and pcie_aer_record_error never tries to queue.
    if (log.log_max) {
        pci_set_long(&dev->config[offset + PCI_ERR_CAP],
                     PCI_ERR_CAP_ECRC_GENC | PCI_ERR_CAP_ECRC_CHKC | PCI_ERR_CAP_MHRC);
        pci_set_long(&dev->wmask[offset + PCI_ERR_CAP],
                     PCI_ERR_CAP_ECRC_GENE | PCI_ERR_CAP_ECRC_CHKE | PCI_ERR_CAP_MHRE);
    } else {
        pci_set_long(&dev->config[offset + PCI_ERR_CAP], PCI_ERR_CAP_ECRC_GENC | PCI_ERR_CAP_ECRC_CHKC);
        pci_set_long(&dev->wmask[offset + PCI_ERR_CAP], PCI_ERR_CAP_ECRC_GENE | PCI_ERR_CAP_ECRC_CHKE);
    }
    if (is_port(dev)) {
        // Lets the guest set the SERR# bit that pcie_aer_msg requires before a port forwards
        // anything.
        pci_word_test_and_set_mask(&dev->wmask[PCI_BRIDGE_CONTROL], PCI_BRIDGE_CTL_SERR);
        pci_word_test_and_set_mask(&dev->w1cmask[PCI_STATUS], PCI_STATUS_SIG_SYSTEM_ERROR);
    }
    return 0;
}

void pcie_aer_exit(PCIDevice* dev) {
    dev->exp.aer_log.log.clear();
    dev->exp.aer_log.log.shrink_to_fit();
    dev->exp.aer_log.log_num = 0;
}

void pcie_aer_write_config(PCIDevice* dev, uint32_t addr, uint32_t, int len) {
    // The checks below read the registers back, so this must run after the write has been applied
    // to configuration space.
    if (!dev->exp.aer_cap || !ranges_overlap(addr, uint64_t(len), dev->exp.aer_cap, PCI_ERR_SIZEOF)) {
        return;
    }
    uint8_t* aer = aer_regs(dev);
    const uint32_t errcap = pci_get_long(aer + PCI_ERR_CAP);
    const uint32_t fep = errcap & PCI_ERR_CAP_FEP_MASK;
    PCIEAERLog& log = dev->exp.aer_log;
    if (pci_get_long(aer + PCI_ERR_UNCOR_STATUS) & (1u << fep)) {
        // The header log is still occupied: queued errors keep their status bits set.
        if (errcap & PCI_ERR_CAP_MHRE) {
            aer_set_queued_status(dev);
        } else {
            log.log_num = 0;
        }
        return;
    }
    if ((errcap & PCI_ERR_CAP_MHRE) && log.log_num) {
        // Runs while the oldest error is still in the queue, so that its bit is set again too.
        // With 0x40000 and 0x1000 queued, both bits return, the pointer becomes 18, one entry
        // remains, and the log is occupied again.
        aer_set_queued_status(dev);
        // Taken by value because the shift on the next line overwrites slot 0. With a single entry
        // the copied range is empty.
        const PCIEAERErr first = log.log[0];
        std::copy(log.log.begin() + 1, log.log.begin() + log.log_num, log.log.begin());
        --log.log_num;
        pcie_aer_update_log(dev, first);
        return;
    }
    aer_clear_log(dev);
}

void pcie_aer_root_init(PCIDevice* dev) {
    // Needs pcie_aer_init to have run, as that sets `aer_cap`.
    const uint16_t pos = dev->exp.aer_cap;
    pci_set_long(&dev->wmask[pos + PCI_ERR_ROOT_COMMAND], PCI_ERR_ROOT_CMD_EN_MASK);
    pci_set_long(&dev->w1cmask[pos + PCI_ERR_ROOT_STATUS], PCI_ERR_ROOT_STATUS_REPORT_MASK);
    // The interrupt message number is not compared when saved state is loaded.
    pci_set_long(&dev->cmask[pos + PCI_ERR_ROOT_STATUS], ~PCI_ERR_ROOT_IRQ);
}

// Only the enables are cleared; Root Error Status and the source IDs are left as they were.
void pcie_aer_root_reset(PCIDevice* dev) { pci_set_long(aer_regs(dev) + PCI_ERR_ROOT_COMMAND, 0); }

void pcie_aer_root_set_vector(PCIDevice* dev, unsigned vector) {
    assert(vector < PCI_ERR_ROOT_IRQ_MAX);
    uint8_t* status = aer_regs(dev) + PCI_ERR_ROOT_STATUS;
    // The old number is cleared before the new one is ORed in, and the received bits beside it are
    // kept. The assertion above keeps the number within its field.
    pci_set_long(status, (pci_get_long(status) & ~PCI_ERR_ROOT_IRQ) | vector << PCI_ERR_ROOT_IRQ_SHIFT);
}

void pcie_aer_root_write_config(PCIDevice* dev, uint32_t addr, uint32_t, int len, uint32_t root_cmd_prev) {
    // The eight bytes are Root Error Command and the Root Error Status that follows it; writes
    // elsewhere cannot change the interrupt condition.
    if (!dev->exp.aer_cap || !ranges_overlap(addr, uint64_t(len), dev->exp.aer_cap + PCI_ERR_ROOT_COMMAND, 8)) {
        return;
    }
    uint8_t* aer = aer_regs(dev);
    const uint32_t cmd = pci_get_long(aer + PCI_ERR_ROOT_COMMAND);
    const uint32_t pending = aer_root_pending(pci_get_long(aer + PCI_ERR_ROOT_STATUS));
    if (msix_enabled(dev) || msi_enabled(dev)) {
        // `root_cmd_prev` is the command from before the write. A message goes out only when the
        // write turns "nothing enabled is pending" into "something is": enabling correctable
        // reporting with a correctable message waiting sends one, and writing the same enable
        // again does not.
        if (!(root_cmd_prev & pending) && (cmd & pending)) {
            pcie_aer_root_notify(dev);
        }
        return;
    }
    // The level follows what is pending and enabled, so clearing Root Error Status lowers it as well.
    if (dev->config[PCI_INTERRUPT_PIN]) {
        pci_set_irq(dev, (cmd & pending) != 0);
    }
}

int pcie_aer_inject_error(PCIDevice* dev, const PCIEAERErr* err) {
    if (!pci_is_express(dev)) {
        return -ENOSYS;
    }
    const bool is_cor = err->flags & PCIE_AER_ERR_IS_CORRECTABLE;
    // Unsupported bits are dropped first, and exactly one supported bit must remain. Zero bits, or
    // two supported ones, give -EINVAL before any register is changed.
    const uint32_t status = err->status & (is_cor ? PCI_ERR_COR_SUPPORTED : PCI_ERR_UNC_SUPPORTED);
    if (!std::has_single_bit(status)) {
        return -EINVAL;
    }
    PCIEAERErr e = *err;
    e.status = status;
    Injection inj{.dev = dev, .aer = dev->exp.aer_cap ? aer_regs(dev) : nullptr};
    if (inj.aer && dev->exp.exp_cap) {
        inj.devctl = pci_get_word(&dev->config[dev->exp.exp_cap + PCI_EXP_DEVCTL]);
        inj.devsta = pci_get_word(&dev->config[dev->exp.exp_cap + PCI_EXP_DEVSTA]);
    }
    // The correctable flag matters because the same bit value in the correctable register would
    // not mean an unsupported request.
    inj.unsupported_request = !is_cor && status == PCI_ERR_UNC_UNSUP;
    inj.msg.source_id = e.source_id;

    bool send;
    if (is_cor) {
        send = inj.correctable(e, status, 0, false);
    } else {
        // Severity comes from the guest-writable register when the capability exists, otherwise
        // from the default set.
        const bool fatal =
            inj.aer ? (pci_get_long(inj.aer + PCI_ERR_UNCOR_SEVER) & status) : (PCI_ERR_UNC_SEVERITY_DEFAULT & status);
        if (!fatal && (e.flags & PCIE_AER_ERR_MAYBE_ADVISORY)) {
            // A non-fatal error that may be advisory is reported as correctable. UNX_COMP sets
            // ADV_NONFATAL, 0x2000, in the correctable status and its own 0x10000 in the
            // uncorrectable one. A fatal error ignores the advisory flag.
            send = inj.correctable(e, PCI_ERR_COR_ADV_NONFATAL, status, true);
        } else {
            send = inj.uncorrectable(e, fatal);
        }
    }
    if (send) {
        pcie_aer_msg(dev, inj.msg);
    }
    if (inj.log_overflow) {
        const PCIEAERErr overflow{.status = PCI_ERR_COR_HL_OVERFLOW, .flags = PCIE_AER_ERR_IS_CORRECTABLE};
        // The lost error is reported as a correctable one of its own. The recursion goes one level
        // deep, because a plain correctable error never enters the queue and so cannot overflow
        // it.
        [[maybe_unused]] const int rc = pcie_aer_inject_error(dev, &overflow);
        assert(!rc);
    }
    return 0;
}

namespace {

void hmp_pcie_aer_inject_error(Monitor* mon, const ZDict* args) {
    const char* id = zdict_get_string(args, "id");
    const char* error_name = zdict_get_string(args, "error_status");
    PCIDevice* dev = nullptr;
    if (pci_zdev_find_device(id, &dev) < 0) {
        monitor_print_fmt(mon, "id or pci device path is invalid or device not found. %s\n", id);
        return;
    }
    if (!pci_is_express(dev)) {
        monitor_print_fmt(mon, "the device doesn't support pci express. %s\n", id);
        return;
    }
    PCIEAERErr err;
    bool correctable = zdict_get_bool_or(args, "correctable", false);
    bool named = false;
    // A known name also decides which register is meant and overrides the "correctable" argument;
    // that argument counts only for a numeric status.
    for (const PCIEAERErrName& e : pcie_aer_err_names) {
        if (std::strcmp(error_name, e.name) == 0) {
            err.status = e.val;
            correctable = e.correctable;
            named = true;
            break;
        }
    }
    if (!named) {
        unsigned value = 0;
        if (zova_strtoui(error_name, nullptr, 0, &value) < 0) {
            monitor_print_fmt(mon, "invalid error status value. \"%s\"", error_name);
            return;
        }
        err.status = value;
    }
    err.source_id = pci_requester_id(dev);
    if (correctable) {
        err.flags |= PCIE_AER_ERR_IS_CORRECTABLE;
    }
    if (zdict_get_bool_or(args, "advisory_non_fatal", false)) {
        err.flags |= PCIE_AER_ERR_MAYBE_ADVISORY;
    }
    // Only the presence of header0 marks the header as valid. Missing dwords count as 0, and
    // header1 to header3 given without header0 are stored but not logged.
    if (zdict_has_key(args, "header0")) {
        err.flags |= PCIE_AER_ERR_HEADER_VALID;
    }
    if (zdict_has_key(args, "prefix0")) {
        err.flags |= PCIE_AER_ERR_TLP_PREFIX_PRESENT;
    }
    for (size_t i = 0; i < 4; ++i) {
        err.header[i] = uint32_t(zdict_get_integer_or(args, "header" + std::to_string(i), 0));
        err.prefix[i] = uint32_t(zdict_get_integer_or(args, "prefix" + std::to_string(i), 0));
    }
    const int ret = pcie_aer_inject_error(dev, &err);
    if (ret < 0) {
        monitor_print_fmt(mon, "failed to inject error: %s\n", std::strerror(-ret));
        return;
    }
    // `devfn` packs the slot above three function bits, so 0x1a is printed as 3.2.
    monitor_print_fmt(mon, "OK id: %s root bus: %s, bus: %x devfn: %x.%x\n", id, pci_root_bus_path(dev).c_str(),
                      pci_dev_bus_num(dev), PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
}

const HmpRegistration aer_commands{
    {"pcie_aer_inject_error", hmp_pcie_aer_inject_error},
};

}  // namespace
}  // namespace zova
