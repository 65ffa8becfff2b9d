// Data object exchange and its discovery protocol.

#include "hw/pci/pcie_doe.h"

#include <algorithm>

#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"

namespace zova {
namespace {

// Guest configuration writes fill a request mailbox dword by dword, and a go passes the whole
// object to the handler that matches its first dword. The handler appends its answer to the read
// mailbox, where the guest reads and acknowledges one dword at a time until the last
// acknowledgement empties both mailboxes. The status bits in DOECap carry the exchange from one
// access to the next, and an error halts it until the guest aborts. pcie_doe_init must come first,
// because it sizes both mailboxes.
constexpr uint32_t DOE_CTRL_ABORT = 0x1;
constexpr uint32_t DOE_CTRL_INTR_EN = 0x2;
constexpr uint32_t DOE_CTRL_GO = 0x80000000;
constexpr uint32_t DOE_STATUS_INTR = 0x2;
constexpr uint32_t DOE_LENGTH_MASK = PCI_DOE_DW_SIZE_MAX - 1;
constexpr uint32_t DOE_DISCOVERY_REQ_LEN = 3;

// Whether `addr` is one of the capability's registers after its header.
bool doe_owns(const DOECap* doe, uint32_t addr) {
    const uint32_t start = doe->offset;
    return addr >= start + PCI_EXP_DOE_CAP && addr < start + PCI_DOE_SIZEOF;
}

// Leaves the status bits alone, so a caller that ends an exchange clears ready, and on abort
// error, itself.
void doe_reset_mbox(DOECap* doe) {
    doe->read_mbox_idx = 0;
    doe->read_mbox_len = 0;
    doe->write_mbox_len = 0;
    std::fill(doe->read_mbox.begin(), doe->read_mbox.end(), 0);
    std::fill(doe->write_mbox.begin(), doe->write_mbox.end(), 0);
}

// A set status.intr suppresses further notifications until the guest writes 1 to that bit, so
// events in between raise no second interrupt.
void doe_irq_assert(DOECap* doe) {
    PCIDevice* dev = doe->pdev;
    if (!doe->cap.intr || !doe->ctrl.intr || doe->status.intr) {
        return;
    }
    doe->status.intr = true;
    if (msix_enabled(dev)) {
        msix_notify(dev, doe->cap.vec);
    } else if (msi_enabled(dev)) {
        msi_notify(dev, doe->cap.vec);
    }
}

bool doe_discovery(DOECap* doe) {
    const std::span<const uint32_t> req = pcie_doe_get_write_mbox_ptr(doe);
    // doe_go has already matched the length to the dwords written, so a length of at least 3 also
    // proves that req[2] exists.
    if (pcie_doe_get_obj_len(req) < DOE_DISCOVERY_REQ_LEN) {
        return false;
    }
    const uint8_t index = uint8_t(req[2] & 0xff);
    uint16_t vendor_id = 0xffff;
    uint8_t type = 0xff;
    if (index == 0) {
        vendor_id = PCI_VENDOR_ID_PCI_SIG;
        type = PCI_SIG_DOE_DISCOVERY;
    } else if (index < doe->protocol_num) {
        vendor_id = doe->protocols[index - 1].vendor_id;
        type = doe->protocols[index - 1].data_obj_type;
    }
    // Discovery itself takes index 0, so table entry i answers to index i + 1. With two entries
    // protocol_num is 3: index 1 reports protocols[0] and next 2, index 2 reports protocols[1] and
    // next 0, which ends the guest's walk.
    const uint32_t next = index + 1u == doe->protocol_num ? 0 : index + 1u;
    const uint32_t rsp[] = {
        uint32_t(PCI_SIG_DOE_DISCOVERY) << 16 | PCI_VENDOR_ID_PCI_SIG,
        DOE_DISCOVERY_REQ_LEN,
        vendor_id | uint32_t(type) << 16 | (next & 0xff) << 24,
    };
    return pcie_doe_set_rsp(doe, rsp);
}

void doe_go(DOECap* doe) {
    if (doe->status.error) {
        return;
    }
    // A response that the guest has not read yet stays; a second go would append past it.
    if (doe->status.ready) {
        return;
    }
    const uint32_t header = doe->write_mbox[0];
    bool (*handler)(DOECap*) = nullptr;
    if (header == (uint32_t(PCI_SIG_DOE_DISCOVERY) << 16 | PCI_VENDOR_ID_PCI_SIG)) {
        handler = doe_discovery;
    } else {
        for (uint16_t i = 0; i + 1 < doe->protocol_num; ++i) {
            if (pcie_doe_build_protocol(doe->protocols[i]) == header && doe->protocols[i].handle_request) {
                handler = doe->protocols[i].handle_request;
                break;
            }
        }
    }
    // The length test precedes the handler call, so a handler only sees a request as long as its
    // header says. A refused request is discarded without setting error or raising an interrupt;
    // the guest just never sees ready.
    if (!handler || pcie_doe_get_obj_len(pcie_doe_get_write_mbox_ptr(doe)) != doe->write_mbox_len || !handler(doe)) {
        doe_reset_mbox(doe);
        return;
    }
    doe->status.ready = true;
    doe_irq_assert(doe);
}

}  // namespace

// The table must end with an entry whose vendor_id is 0 and must outlive `doe`, which keeps only
// the pointer. A null table leaves discovery as the sole protocol.
void pcie_doe_init(PCIDevice* dev, DOECap* doe, uint16_t offset, const DOEProtocol* protocols, bool intr,
                   uint16_t vec) {
    pcie_add_capability(dev, PCI_EXT_CAP_ID_DOE, PCI_DOE_VER, offset, PCI_DOE_SIZEOF);
    doe->pdev = dev;
    doe->offset = offset;
    if (intr && (msi_present(dev) || msix_present(dev))) {
        doe->cap.intr = true;
        doe->cap.vec = vec;
    }
    doe->write_mbox.assign(PCI_DOE_DW_SIZE_MAX, 0);
    doe->read_mbox.assign(PCI_DOE_DW_SIZE_MAX, 0);
    doe_reset_mbox(doe);
    doe->protocols = protocols;
    unsigned count = 0;
    while (protocols && protocols[count].vendor_id) {
        ++count;
    }
    assert(count + 1 < PCI_DOE_PROTOCOL_NUM_MAX);
    doe->protocol_num = uint16_t(count + 1);
}

// Leaves the mailboxes without elements, while a go still reads write_mbox[0], so configuration
// accesses must have stopped.
void pcie_doe_fini(DOECap* doe) {
    doe->write_mbox = {};
    doe->read_mbox = {};
}

std::span<const uint32_t> pcie_doe_get_write_mbox_ptr(DOECap* doe) {
    return {doe->write_mbox.data(), doe->write_mbox_len};
}

uint32_t pcie_doe_get_obj_len(std::span<const uint32_t> obj) {
    if (obj.size() < 2) {
        return 0;
    }
    const uint32_t len = obj[1] & DOE_LENGTH_MASK;
    // A length field of 0 stands for the largest object, whereas the 0 returned above means that
    // there is no complete header.
    return len ? len : PCI_DOE_DW_SIZE_MAX;
}

// Appends after what is already in the read mailbox. The length comes from the object's own
// header, so surplus dwords in `rsp` are ignored; on failure nothing is copied.
bool pcie_doe_set_rsp(DOECap* doe, std::span<const uint32_t> rsp) {
    const uint32_t len = pcie_doe_get_obj_len(rsp);
    if (!len || len > rsp.size() || len > doe->read_mbox.size() - doe->read_mbox_len) {
        return false;
    }
    std::copy_n(rsp.begin(), len, doe->read_mbox.begin() + doe->read_mbox_len);
    doe->read_mbox_len += len;
    return true;
}

bool pcie_doe_read_config(DOECap* doe, uint32_t addr, int size, uint32_t* buf) {
    if (!doe_owns(doe, addr)) {
        return false;
    }
    const uint32_t reg = (addr - doe->offset) & ~3u;
    const unsigned shift = addr & 3;
    uint32_t value = 0;
    switch (reg) {
    case PCI_EXP_DOE_CAP: value = (uint32_t(doe->cap.intr) | uint32_t(doe->cap.vec) << 1) & 0xfff; break;
    case PCI_EXP_DOE_CTRL: value = uint32_t(doe->ctrl.intr) << 1; break;
    case PCI_EXP_DOE_STATUS:
        value = uint32_t(doe->status.busy) | uint32_t(doe->status.intr) << 1 | uint32_t(doe->status.error) << 2 |
                uint32_t(doe->status.ready) << 31;
        break;
    case PCI_EXP_DOE_RD_DATA_MBOX:
        // Reading does not advance the mailbox; the guest must write to this register to move to
        // the next dword.
        if (doe->status.ready && size == 4 && shift == 0) {
            value = doe->status.error ? 0 : doe->read_mbox[doe->read_mbox_idx];
        }
        break;
    default: break;
    }
    value >>= shift * 8;
    // A shift by 32 would be undefined, hence the guard. A one-byte read at offset 3 of the status
    // register returns ready as 0x80.
    if (size < 4) {
        value &= (1u << (size * 8)) - 1;
    }
    *buf = value;
    return true;
}

void pcie_doe_write_config(DOECap* doe, uint32_t addr, uint32_t val, int size) {
    if (!doe_owns(doe, addr)) {
        return;
    }
    const uint32_t reg = (addr - doe->offset) & ~3u;
    const unsigned shift = addr & 3;
    if (size < 4) {
        val &= (1u << (size * 8)) - 1;
    }
    val |= val << (shift * 8);
    switch (reg) {
    case PCI_EXP_DOE_CTRL:
        // Abort takes precedence over a go in the same write, and leaves the interrupt enable and
        // a pending interrupt status as they were.
        if (val & DOE_CTRL_ABORT) {
            doe->status.ready = false;
            doe->status.error = false;
            doe_reset_mbox(doe);
            return;
        }
        // The go runs before the enable below is updated, so its interrupt depends on the enable
        // set by earlier writes.
        if (val & DOE_CTRL_GO) {
            doe_go(doe);
        }
        if (val & DOE_CTRL_INTR_EN) {
            doe->ctrl.intr = true;
        } else if (shift == 0) {
            doe->ctrl.intr = false;
        }
        break;
    case PCI_EXP_DOE_STATUS:
        if (val & DOE_STATUS_INTR) {
            doe->status.intr = false;
        }
        break;
    case PCI_EXP_DOE_RD_DATA_MBOX:
        if (size != 4) {
            break;
        }
        // The written value is irrelevant. For a 3-dword response the third write empties the
        // mailboxes and drops ready; a further one makes the index 1 against a length of 0, which
        // sets error.
        ++doe->read_mbox_idx;
        if (doe->read_mbox_idx == doe->read_mbox_len) {
            doe_reset_mbox(doe);
            doe->status.ready = false;
        } else if (doe->read_mbox_idx > doe->read_mbox_len) {
            doe->status.error = true;
            doe_irq_assert(doe);
        }
        break;
    case PCI_EXP_DOE_WR_DATA_MBOX:
        // Dwords beyond the longest object are dropped; the length check at go then refuses the request.
        if (size == 4 && doe->write_mbox_len < doe->write_mbox.size()) {
            doe->write_mbox[doe->write_mbox_len++] = val;
        }
        break;
    default: break;
    }
}

}  // namespace zova
