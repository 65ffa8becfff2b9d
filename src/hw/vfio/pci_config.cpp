// The configuration space of an assigned PCI function as the guest sees it: read from the function except for
// the bits this model emulates, written to both, with the side effects of MSI, MSI-X and BAR writes; and the
// capability list rebuilt at realize so that the PCI core knows each capability.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "hw/vfio/pci.h"

namespace zova {

// Each configuration bit has an owner, recorded in `emulated_config_bits`: a set bit is answered
// from `vdev->config`, a clear one from the function through `pread`. `vfio_add_capabilities`
// fills that mask while it relinks the standard list from its tail, then the extended list, so
// guest reads follow the rebuilt links and not the device's. The walks over the standard list stop
// only at a zero link, so `vfio_pci_end_bad_cap_chain` has to run before them. Guest writes go to
// the device first and then to the emulated copy, and the change seen in that copy drives
// interrupt mode switches and BAR remapping.
ZOVA_TRACE_EVENT(vfio_check_pcie_flr, "%s Supports FLR via PCIe cap");
ZOVA_TRACE_EVENT(vfio_check_pm_reset, "%s Supports PM reset");
ZOVA_TRACE_EVENT(vfio_check_af_flr, "%s Supports FLR via AF cap");
ZOVA_TRACE_EVENT(vfio_add_ext_cap_dropped, "%s 0x%x@0x%x");
ZOVA_TRACE_EVENT(vfio_pci_read_config, " (%s, @0x%x, len=0x%x) 0x%x");
ZOVA_TRACE_EVENT(vfio_pci_write_config, " (%s, @0x%x, 0x%x, len=0x%x)");

namespace {

constexpr uint8_t PCI_STATUS_CAP_LIST_BIT = 0x10;

// Assembles up to four bytes in PCI's little-endian order whatever the host's byte order. The cast
// to `uint32_t` comes before the shift because a byte of 0x80 or more shifted by 24 would overflow
// a signed int.
uint32_t le_bits(const uint8_t* p, int len) {
    uint32_t v = 0;
    for (int i = 0; i < len; i++) {
        v |= uint32_t(p[i]) << (8 * i);
    }
    return v;
}

void set_le_bits(uint8_t* p, uint32_t v, int len) {
    for (int i = 0; i < len; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// ---- Capabilities ----

constexpr uint8_t PCI_CAP_ID_PM_ = 0x01, PCI_CAP_ID_MSI_ = 0x05, PCI_CAP_ID_VNDR_ = 0x09, PCI_CAP_ID_EXP_ = 0x10,
                  PCI_CAP_ID_MSIX_ = 0x11, PCI_CAP_ID_AF_ = 0x13;
constexpr uint16_t PCI_EXT_CAP_ID_ARI_ = 0x000e, PCI_EXT_CAP_ID_SRIOV_ = 0x0010, PCI_EXT_CAP_ID_REBAR_ = 0x0015;
constexpr uint16_t PCI_EXP_TYPE_ENDPOINT_ = 0, PCI_EXP_TYPE_LEG_END_ = 1, PCI_EXP_TYPE_RC_END_ = 9;

/// The distance from `pos` to the next capability start above it in the chain, or to `end`.
uint32_t vfio_std_cap_max_size(PCIDevice* pdev, uint8_t pos) {
    // 0xff serves as "none found": `vfio_pci_end_bad_cap_chain` lets no capability start above
    // 0xfc, so it cannot be a real position.
    uint8_t next = PCI_CONFIG_SPACE_SIZE - 1;
    for (uint8_t tmp = pdev->config[PCI_CAPABILITY_LIST]; tmp; tmp = pdev->config[tmp + 1]) {
        if (tmp > pos && tmp < next) {
            next = tmp;
        }
    }
    // With capabilities at 0x50 and 0x70, the one at 0x50 gets 0x20 bytes and the one at 0x70 gets
    // 0x100 - 0x70 = 0x90. The chain may be in any order, and `pos` itself need not be linked in
    // it.
    return next == PCI_CONFIG_SPACE_SIZE - 1 ? PCI_CONFIG_SPACE_SIZE - pos : uint32_t(next - pos);
}

// The extended counterpart of `vfio_std_cap_max_size`. It takes a raw copy of the space and relies
// on `vfio_end_bad_ext_cap_chain` having made the chain finite and kept every link in bounds.
uint32_t vfio_ext_cap_max_size(const uint8_t* config, uint16_t pos) {
    uint16_t next = PCIE_CONFIG_SPACE_SIZE;
    // The next pointer is the top 12 bits of the header, and its low two bits are reserved, so
    // they are masked off before use as an offset.
    for (uint16_t tmp = PCI_CONFIG_SPACE_SIZE; tmp; tmp = (pci_get_long(config + tmp) >> 20) & ~3u) {
        if (tmp > pos && tmp < next) {
            next = tmp;
        }
    }
    return next - pos;
}

void vfio_add_emulated_word(VFIOPCIDevice* vdev, int pos, uint16_t val, uint16_t mask) {
    vfio_add_emulated(vdev, pos, val, mask, 2);
}

void vfio_add_emulated_long(VFIOPCIDevice* vdev, int pos, uint32_t val, uint32_t mask) {
    vfio_add_emulated(vdev, pos, val, mask, 4);
}

// Adapts the PCI Express capability to the place the guest sees the function in, then links it. A
// return of 0 without linking is a success: the guest simply does not see the capability. That
// happens on a conventional bus under an Express root and for a legacy endpoint on the root bus.
int vfio_setup_pcie_cap(VFIOPCIDevice* vdev, int pos, uint8_t size, Error** errp) {
    uint16_t flags = pci_get_word(&vdev->config[pos + 2]);
    const uint16_t type = (flags & 0x00f0) >> 4;
    if (type != PCI_EXP_TYPE_ENDPOINT_ && type != PCI_EXP_TYPE_LEG_END_ && type != PCI_EXP_TYPE_RC_END_) {
        error_set_msg(errp, "assignment of PCIe type 0x%x devices is not currently supported", type);
        return -EINVAL;
    }
    // Only registers inside the capability are emulated: one that ends the space may be shorter than its version's.
    const auto fits = [size](unsigned offset, unsigned len) { return offset + len <= size; };
    PCIBus* bus = pci_get_bus(vdev);
    if (!pci_bus_is_express(bus)) {
        // A conventional bus whose root is PCI Express cannot show a PCI Express function.
        while (!pci_bus_is_root(bus)) {
            bus = pci_get_bus(bus->parent_dev);
        }
        if (pci_bus_is_express(bus)) {
            return 0;
        }
    } else if (pci_bus_is_root(bus)) {
        if (type == PCI_EXP_TYPE_ENDPOINT_) {
            // An endpoint sitting directly on the root bus is presented as integrated in the root
            // complex. Only the type field is replaced: flags of 0x0002 become 0x0092, the version
            // nibble staying as it was.
            vfio_add_emulated_word(vdev, pos + 2, PCI_EXP_TYPE_RC_END_ << 4, 0x00f0);
            // An integrated endpoint has no link, so its link registers read as zero. They take
            // bytes 12 to 19, hence a capability of at least 20 bytes; the second set below takes
            // bytes 44 to 51 and needs 52.
            if (size > 16 && fits(18, 2)) {
                vfio_add_emulated_long(vdev, pos + 12, 0, ~0u);
                vfio_add_emulated_word(vdev, pos + 16, 0, ~0);
                vfio_add_emulated_word(vdev, pos + 18, 0, ~0);
            }
            if (size > 44 && fits(50, 2)) {
                vfio_add_emulated_long(vdev, pos + 44, 0, ~0u);
                vfio_add_emulated_word(vdev, pos + 48, 0, ~0);
                vfio_add_emulated_word(vdev, pos + 50, 0, ~0);
            }
        } else if (type == PCI_EXP_TYPE_LEG_END_) {
            return 0;
        }
    } else {
        // The reverse case: below a port the function must look like a regular endpoint with a
        // link, so link registers are made up for it.
        if (type == PCI_EXP_TYPE_RC_END_) {
            vfio_add_emulated_word(vdev, pos + 2, PCI_EXP_TYPE_ENDPOINT_ << 4, 0x00f0);
            if (fits(16, 2)) {
                vfio_add_emulated_long(vdev, pos + 12, 0x11, ~0u);  // x1 at 2.5 GT/s
                vfio_add_emulated_word(vdev, pos + 16, 0, ~0);
            }
        }
    }
    // Read again because the type field may just have been rewritten. Version 0 is not a valid
    // capability version and is shown as 1.
    flags = pci_get_word(&vdev->config[pos + 2]);
    if ((flags & 0x000f) == 0) {
        vfio_add_emulated_word(vdev, pos + 2, 1, 0x000f);
    }
    int ret = pci_add_capability(vdev, PCI_CAP_ID_EXP_, uint8_t(pos), size, errp);
    if (ret < 0) {
        return ret;
    }
    vdev->exp.exp_cap = uint8_t(pos);
    return ret;
}

// Adds a synthetic vendor capability carrying the configured clique. A clique of 0xff means none
// was asked for and succeeds without touching the list, while a clique set on an unsuitable device
// fails realize.
int vfio_add_nv_gpudirect_cap(VFIOPCIDevice* vdev, Error** errp) {
    constexpr uint8_t pos = 0xc8, size = 8;
    if (vdev->nv_gpudirect_clique == 0xff) {
        return 0;
    }
    if (vdev->vendor_id != 0x10de) {
        error_set_msg(errp, "NVIDIA GPUDirect Clique ID: invalid device vendor");
        return -EINVAL;
    }
    if (vdev->config[PCI_CLASS_DEVICE + 1] != 0x03) {
        error_set_msg(errp, "NVIDIA GPUDirect Clique ID: unsupported PCI class");
        return -EINVAL;
    }
    int ret = pci_add_capability(vdev, PCI_CAP_ID_VNDR_, pos, size, errp);
    if (ret < 0) {
        error_prefix(errp, "Failed to add NVIDIA GPUDirect cap: ");
        return ret;
    }
    // The function has nothing of this capability at these offsets, so all eight bytes must be
    // answered from the emulated copy.
    std::memset(&vdev->emulated_config_bits[pos], 0xff, size);
    // The body starts at `pos + 2`, which keeps the id and next pointer that the core has just
    // written. The clique sits above three low bits, so clique 5 is stored as 0x28.
    const uint8_t body[] = {size, 'P', '2', 'P', uint8_t(vdev->nv_gpudirect_clique << 3), 0};
    std::memcpy(&vdev->config[pos + 2], body, sizeof(body));
    return 0;
}

int vfio_add_vmd_shadow_cap(VFIOPCIDevice* vdev, Error** errp) {
    constexpr uint8_t pos = 0xe8, size = 24;
    const bool vmd = vdev->vendor_id == 0x8086 && (vdev->device_id == 0x201d || vdev->device_id == 0x467f ||
                                                   vdev->device_id == 0x4c3d || vdev->device_id == 0x9a0b);
    if (!vmd) {
        return 0;
    }
    uint8_t membar_phys[16];
    // Reads 16 bytes from configuration offset 0x18, the four registers of BARs 2 to 5, directly
    // from the device. This happens before the capability is added, so a failed read leaves the
    // list as it was.
    ssize_t got = vfio_syscalls.pread(vdev->vbasedev.fd, membar_phys, sizeof(membar_phys),
                                      vdev->config_offset + PCI_BASE_ADDRESS_0 + 8);
    if (got != ssize_t(sizeof(membar_phys))) {
        error_report_msg("VMD %s cannot read MEMBARs (%d)", vdev->vbasedev.name.c_str(), int(got));
        return -EFAULT;
    }
    int ret = pci_add_capability(vdev, PCI_CAP_ID_VNDR_, pos, size, errp);
    if (ret < 0) {
        error_prefix(errp, "Failed to add VMD MEMBAR Shadow cap: ");
        return ret;
    }
    std::memset(&vdev->emulated_config_bits[pos], 0xff, size);
    vdev->config[pos + 2] = size;
    vdev->config[pos + 3] = 1;
    pci_set_long(&vdev->config[pos + 4], 0x53484457);
    // The copied registers fill bytes 8 to 23 of the capability, which ends exactly at 0xe8 + 24 =
    // 0x100, the end of conventional space.
    std::memcpy(&vdev->config[pos + 8], membar_phys, sizeof(membar_phys));
    return 0;
}

int vfio_add_virt_caps(VFIOPCIDevice* vdev, Error** errp) {
    int ret = vfio_add_nv_gpudirect_cap(vdev, errp);
    if (ret) {
        return ret;
    }
    return vfio_add_vmd_shadow_cap(vdev, errp);
}

// Recurses to the end of the device's chain and links capabilities on the way back. `next` and the
// first `size` must be taken before the recursion, since by its return the list head and the later
// links have been rewritten.
int vfio_add_std_cap(VFIOPCIDevice* vdev, uint8_t pos, Error** errp) {
    const uint8_t cap_id = vdev->config[pos];
    const uint8_t next = vdev->config[pos + 1];
    uint32_t size = vfio_std_cap_max_size(vdev, pos);
    int ret;
    // The core adds each capability at the head of the list: add the tail first to keep the device's order.
    if (next) {
        ret = vfio_add_std_cap(vdev, next, errp);
        if (ret) {
            return ret;
        }
    } else {
        // Reached once, at the last capability: the list is emptied, and the head pointer and the
        // status bit that announces a list become emulated. The synthetic capabilities go in first
        // and so end up behind all of the device's own.
        vdev->config[PCI_CAPABILITY_LIST] = 0;
        vdev->emulated_config_bits[PCI_CAPABILITY_LIST] = 0xff;
        vdev->emulated_config_bits[PCI_STATUS] |= PCI_STATUS_CAP_LIST_BIT;
        ret = vfio_add_virt_caps(vdev, errp);
        if (ret) {
            return ret;
        }
    }
    // The list changed beneath us: the space left may have shrunk.
    size = std::min(size, vfio_std_cap_max_size(vdev, pos));
    // Without this the guest would read the device's own next pointer and follow the old chain,
    // including capabilities that were not linked.
    vdev->emulated_config_bits[pos + 1] = 0xff;
    switch (cap_id) {
    case PCI_CAP_ID_MSI_: ret = vfio_msi_setup(vdev, pos, errp); break;
    case PCI_CAP_ID_MSIX_:
        // The early set-up read this capability; a second one in the chain is passed through as it is.
        ret =
            vdev->msix ? vfio_msix_setup(vdev, pos, errp) : pci_add_capability(vdev, cap_id, pos, uint8_t(size), errp);
        break;
    case PCI_CAP_ID_EXP_:
        // Bit 28 of the device capabilities register announces function level reset. It is
        // recorded even when `vfio_setup_pcie_cap` then hides the capability from the guest.
        if (pci_get_long(&vdev->config[pos + 4]) & (1u << 28)) {
            vdev->has_flr = true;
            trace_vfio_check_pcie_flr(vdev->vbasedev.name.c_str());
        }
        ret = vfio_setup_pcie_cap(vdev, pos, uint8_t(size), errp);
        break;
    case PCI_CAP_ID_PM_:
        // The bit is "no soft reset": when it is clear, going from D3hot back to D0 resets the
        // function, which makes power management usable as a reset.
        if (!(pci_get_word(&vdev->config[pos + 4]) & (1u << 3))) {
            vdev->has_pm_reset = true;
            trace_vfio_check_pm_reset(vdev->vbasedev.name.c_str());
        }
        vdev->pm_cap = pos;
        ret = pci_add_capability(vdev, cap_id, pos, uint8_t(size), errp);
        break;
    case PCI_CAP_ID_AF_:
        // Both bits are required: function level reset, and the transactions pending bit that
        // tells when it is quiet enough to reset.
        if ((vdev->config[pos + 3] & 0x03) == 0x03) {
            vdev->has_flr = true;
            trace_vfio_check_af_flr(vdev->vbasedev.name.c_str());
        }
        ret = pci_add_capability(vdev, cap_id, pos, uint8_t(size), errp);
        break;
    default: ret = pci_add_capability(vdev, cap_id, pos, uint8_t(size), errp); break;
    }
    // Only negative values are failures. `pci_add_capability` may return the positive offset,
    // which is turned into 0 below because the recursion above treats any nonzero result as an
    // error.
    if (ret < 0) {
        error_prefix(errp, "failed to add PCI capability 0x%x[0x%x]@0x%x: ", cap_id, size, pos);
        return ret;
    }
    return 0;
}

/// Ends the function's extended chain where it leaves extended space or comes back to a capability already in it,
/// so that the walks over it below end.
void vfio_end_bad_ext_cap_chain(std::vector<uint8_t>& config) {
    // One flag for each dword, as headers are dword aligned. Each step either marks a new dword or
    // returns, so the walk is bounded by the size of the space.
    std::vector<bool> seen(config.size() / 4);
    uint32_t pos = PCI_CONFIG_SPACE_SIZE;
    seen[pos / 4] = true;
    for (;;) {
        const uint32_t header = pci_get_long(&config[pos]);
        const uint32_t next = (header >> 20) & ~3u;
        if (!next) {
            return;
        }
        // A space that reads all ones shows why this is needed: the header at 0x100 points to
        // 0xffc, whose header points to 0xffc again. The second visit is caught and that link is
        // cut, keeping the id and version in the low 20 bits.
        if (next < PCI_CONFIG_SPACE_SIZE || next + 4 > config.size() || seen[next / 4]) {
            pci_set_long(&config[pos], header & 0x000fffff);
            return;
        }
        seen[next / 4] = true;
        pos = next;
    }
}

void vfio_add_ext_cap(VFIOPCIDevice* vdev) {
    if (!pci_is_express(vdev) || !pci_bus_is_express(pci_get_bus(vdev)) ||
        !pci_get_long(&vdev->config[PCI_CONFIG_SPACE_SIZE])) {
        return;
    }
    // Walk a copy: the core rewrites the headers as it links each capability in.
    std::vector<uint8_t> config(vdev->config.begin(), vdev->config.begin() + vdev->config_size);
    vfio_end_bad_ext_cap_chain(config);
    // The extended list must begin at 0x100 even if the capability there is dropped, so a
    // placeholder with id 0xffff and no next pointer holds the place. It is wholly emulated and
    // not writable by the guest.
    pci_set_long(&vdev->config[PCI_CONFIG_SPACE_SIZE], 0x0000ffff);
    pci_set_long(&vdev->wmask[PCI_CONFIG_SPACE_SIZE], 0);
    pci_set_long(&vdev->emulated_config_bits[PCI_CONFIG_SPACE_SIZE], ~0u);
    uint16_t tail = PCI_CONFIG_SPACE_SIZE;
    for (uint16_t next = PCI_CONFIG_SPACE_SIZE; next;) {
        const uint32_t header = pci_get_long(&config[next]);
        const uint16_t cap_id = header & 0xffff;
        const uint8_t cap_ver = (header >> 16) & 0xf;
        const uint32_t size = vfio_ext_cap_max_size(config.data(), next);
        // Only the next pointers are ours; the rest of each header is the device's.
        pci_set_long(&vdev->emulated_config_bits[next], pci_get_long(&vdev->emulated_config_bits[next]) | 0xffc00000);
        switch (cap_id) {
        // These are withheld from the guest by not linking them. `tail` stays where it was, so the
        // next capability kept is linked past them.
        case 0x0000:
        case PCI_EXT_CAP_ID_ARI_:
        case PCI_EXT_CAP_ID_SRIOV_:
        case PCI_EXT_CAP_ID_REBAR_: trace_vfio_add_ext_cap_dropped(vdev->vbasedev.name.c_str(), cap_id, next); break;
        default:
            // Linked at the tail of what is kept; the head keeps its placeholder id until something takes it.
            if (next == PCI_CONFIG_SPACE_SIZE) {
                pcie_add_capability(vdev, cap_id, cap_ver, next, uint16_t(size));
            } else {
                const uint32_t prev = pci_get_long(&vdev->config[tail]);
                // If the capability at 0x100 is dropped and the next one kept is at 0x140, the
                // placeholder becomes 0x1400ffff. The clean-up after the loop then turns it into
                // 0x14000000, an empty entry that still leads to 0x140.
                pci_set_long(&vdev->config[tail], (prev & 0x000fffff) | uint32_t(next) << 20);
                pci_set_long(&vdev->config[next], cap_id | uint32_t(cap_ver) << 16);
                // The capability's bytes in the emulated copy become read-only and are checked on
                // load. Guest writes still reach the device, because `vfio_pci_write_config`
                // forwards them whatever `wmask` says.
                std::fill_n(vdev->wmask.begin() + next, size, 0);
                std::fill_n(vdev->w1cmask.begin() + next, size, 0);
                std::fill_n(vdev->cmask.begin() + next, size, 0xff);
            }
            tail = next;
        }
        next = (header >> 20) & ~3u;
    }
    // Nothing took the head, so its placeholder id is replaced by the null id; the next pointer in
    // the upper half is kept.
    if (pci_get_word(&vdev->config[PCI_CONFIG_SPACE_SIZE]) == 0xffff) {
        pci_set_word(&vdev->config[PCI_CONFIG_SPACE_SIZE], 0);
    }
}

}  // namespace

/// The guest reads `val` under `mask` at `pos` from the emulated copy and cannot change those bits.
void vfio_add_emulated(VFIOPCIDevice* vdev, int pos, uint32_t val, uint32_t mask, int len) {
    uint32_t cur = le_bits(&vdev->config[pos], len);
    set_le_bits(&vdev->config[pos], (cur & ~mask) | (val & mask), len);
    // Clearing `wmask` makes the core's default write leave these bits alone, and setting the
    // emulated mask makes reads take them from the copy. Both are needed for the value to hold.
    set_le_bits(&vdev->wmask[pos], le_bits(&vdev->wmask[pos], len) & ~mask, len);
    set_le_bits(&vdev->emulated_config_bits[pos], le_bits(&vdev->emulated_config_bits[pos], len) | mask, len);
}

// Rebuilds both lists. A function without a standard list returns early, and its extended space is
// left alone too. An error from the standard list stops before the extended one is touched.
int vfio_add_capabilities(VFIOPCIDevice* vdev, Error** errp) {
    if (!(vdev->config[PCI_STATUS] & PCI_STATUS_CAP_LIST_BIT) || !vdev->config[PCI_CAPABILITY_LIST]) {
        return 0;
    }
    int ret = vfio_add_std_cap(vdev, vdev->config[PCI_CAPABILITY_LIST], errp);
    if (ret) {
        return ret;
    }
    vfio_add_ext_cap(vdev);
    return 0;
}

/// The capability chain is the function's own: one that leaves the capability area (as that of a function which
/// reads all ones) or comes back on itself ends where it goes wrong, so that no walk over it runs away.
void vfio_pci_end_bad_cap_chain(VFIOPCIDevice* vdev) {
    constexpr unsigned first = PCI_CONFIG_HEADER_SIZE, last = PCI_CONFIG_SPACE_SIZE - 4;
    // At one dword each, at most (256 - 64) / 4 = 48 capabilities fit above the header, so an
    // aligned chain that is still going after 48 must be repeating itself.
    constexpr int most = (PCI_CONFIG_SPACE_SIZE - PCI_CONFIG_HEADER_SIZE) / 4;
    if (!(vdev->config[PCI_STATUS] & PCI_STATUS_CAP_LIST_BIT)) {
        return;
    }
    unsigned link = PCI_CAPABILITY_LIST;
    for (int count = 0; vdev->config[link]; count++) {
        const unsigned pos = vdev->config[link];
        // A capability at 0x50 that points to itself is followed until the count reaches 48, when
        // the link at 0x51 is zeroed and a list of one remains. A head pointer below 0x40 is
        // zeroed at once, leaving an empty list.
        if (pos < first || pos > last || count == most) {
            vdev->config[link] = 0;
            return;
        }
        link = pos + 1;
    }
}

// ---- Configuration space ----

uint32_t vfio_pci_read_config(PCIDevice* pdev, uint32_t addr, int len) {
    auto* vdev = static_cast<VFIOPCIDevice*>(pdev);
    uint32_t emu_bits = 0, emu_val = 0, phys_val = 0;
    // An access outside the emulated mask keeps `emu_bits` at zero and is answered by the device
    // alone.
    if (addr + uint32_t(len) <= vdev->emulated_config_bits.size()) {
        emu_bits = le_bits(&vdev->emulated_config_bits[addr], len);
    }
    if (emu_bits) {
        emu_val = pci_default_read_config(pdev, addr, len);
    }
    // Shifting a 32-bit value by 32 is undefined, so a four-byte access gets its mask separately.
    const uint32_t all = len == 4 ? UINT32_MAX : (1u << (len * 8)) - 1;
    // The device is read only if at least one requested bit is its own. A two-byte read at a
    // standard capability has `emu_bits` of 0xff00: the id comes from the device and the next
    // pointer from the copy.
    if (~emu_bits & all) {
        uint8_t buf[4] = {};
        ssize_t ret = vfio_syscalls.pread(vdev->vbasedev.fd, buf, size_t(len), vdev->config_offset + off_t(addr));
        if (ret != len) {
            const int e = ret < 0 ? errno : EFAULT;
            error_report_msg("%s(%s, 0x%x, 0x%x) failed: %s", "vfio_pci_read_config", vdev->vbasedev.name.c_str(), addr,
                             len, std::strerror(e));
            // What the device did not give reads as all ones, as from a device that is not there.
            phys_val = all;
        } else {
            phys_val = le_bits(buf, len);
        }
    }
    const uint32_t val = (emu_val & emu_bits) | (phys_val & ~emu_bits);
    trace_vfio_pci_read_config(vdev->vbasedev.name.c_str(), addr, unsigned(len), val);
    return val;
}

// The full value is sent to the device, emulated bits included, and a failure there is reported
// without stopping the emulated update. The enable state is sampled on both sides of the default
// write because the write may touch the enable bit, another field or both; only a real transition
// switches the interrupt mode.
void vfio_pci_write_config(PCIDevice* pdev, uint32_t addr, uint32_t val, int len) {
    auto* vdev = static_cast<VFIOPCIDevice*>(pdev);
    trace_vfio_pci_write_config(vdev->vbasedev.name.c_str(), addr, val, unsigned(len));
    uint8_t buf[4];
    set_le_bits(buf, val, len);
    ssize_t ret = vfio_syscalls.pwrite(vdev->vbasedev.fd, buf, size_t(len), vdev->config_offset + off_t(addr));
    if (ret != len) {
        const int e = ret < 0 ? errno : EFAULT;
        error_report_msg("%s(%s, 0x%x, 0x%x, 0x%x) failed: %s", "vfio_pci_write_config", vdev->vbasedev.name.c_str(),
                         addr, val, len, std::strerror(e));
    }
    // Half-open ranges, so a write that merely touches the end of a register block does not count.
    // A four-byte write at 0x0c stops short of the first BAR at 0x10.
    const auto overlaps = [addr, len](uint32_t start, uint32_t size) {
        return addr < start + size && start < addr + uint32_t(len);
    };
    if (msi_present(pdev) && vdev->msi_cap_size && overlaps(pdev->msi_cap, vdev->msi_cap_size)) {
        const bool was_enabled = msi_enabled(pdev);
        pci_default_write_config(pdev, addr, val, len);
        const bool is_enabled = msi_enabled(pdev);
        // Enabled to enabled would only move in-kernel routes, of which there are none here.
        if (!was_enabled && is_enabled) {
            vfio_msi_enable(vdev);
        } else if (was_enabled && !is_enabled) {
            vfio_msi_disable(vdev);
        }
    } else if (msix_present(pdev) && overlaps(pdev->msix_cap, 12)) {
        const bool was_enabled = msix_enabled(pdev);
        pci_default_write_config(pdev, addr, val, len);
        const bool is_enabled = msix_enabled(pdev);
        if (!was_enabled && is_enabled) {
            vfio_msix_enable(vdev);
        } else if (was_enabled && !is_enabled) {
            vfio_msix_disable(vdev);
        }
    } else if (overlaps(PCI_BASE_ADDRESS_0, 24) || overlaps(PCI_COMMAND, 1)) {
        uint64_t old_addr[PCI_ROM_SLOT];
        for (int bar = 0; bar < PCI_ROM_SLOT; bar++) {
            // The addresses have to be saved before the default write, which is what moves the
            // regions.
            old_addr[bar] = pdev->io_regions[bar].addr;
        }
        pci_default_write_config(pdev, addr, val, len);
        for (int bar = 0; bar < PCI_ROM_SLOT; bar++) {
            const size_t size = vdev->bars[bar].region.size;
            // Only a BAR smaller than a host page needs its mapping redone when it moves. With 4
            // KiB pages, a 256-byte BAR qualifies and a 4 KiB one does not; a size of zero means
            // there is no region to map.
            if (old_addr[bar] != pdev->io_regions[bar].addr && size > 0 && size < zova_real_host_page_size()) {
                vfio_sub_page_bar_update_mapping(pdev, bar);
            }
        }
    } else {
        pci_default_write_config(pdev, addr, val, len);
    }
}

}  // namespace zova
