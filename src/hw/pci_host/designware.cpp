// designware-pcie-host, designware-pcie-root: a DesignWare PCI Express root complex as SoCs embed it. Its only
// register window is the configuration space of its root port, where the port-logic registers live above 0x700:
// address-translation viewports open CPU windows onto PCI memory and onto the configuration space of the devices
// behind the port, inbound viewports let their DMA reach system memory, and a small MSI controller turns a
// device's MSI write into a status bit and the host's first interrupt.

#include <cinttypes>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_port.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

inline constexpr char TYPE_DESIGNWARE_PCIE_HOST[] = "designware-pcie-host";
inline constexpr char TYPE_DESIGNWARE_PCIE_ROOT[] = "designware-pcie-root";

constexpr uint16_t PCI_VENDOR_ID_SYNOPSYS = 0x16c3;
constexpr uint16_t DESIGNWARE_PCIE_DEVICE_ID = 0xabcd;

constexpr uint32_t DESIGNWARE_PCIE_PORT_LINK_CONTROL = 0x710;
constexpr uint32_t DESIGNWARE_PCIE_PHY_DEBUG_R1 = 0x72c;
constexpr uint32_t DESIGNWARE_PCIE_PHY_DEBUG_R1_XMLH_LINK_UP = 1u << 4;
constexpr uint32_t DESIGNWARE_PCIE_LINK_WIDTH_SPEED_CONTROL = 0x80c;
constexpr uint32_t DESIGNWARE_PCIE_PORT_LOGIC_SPEED_CHANGE = 1u << 17;
constexpr uint32_t DESIGNWARE_PCIE_MSI_ADDR_LO = 0x820;
constexpr uint32_t DESIGNWARE_PCIE_MSI_ADDR_HI = 0x824;
constexpr uint32_t DESIGNWARE_PCIE_MSI_INTR0_ENABLE = 0x828;
constexpr uint32_t DESIGNWARE_PCIE_MSI_INTR0_MASK = 0x82c;
constexpr uint32_t DESIGNWARE_PCIE_MSI_INTR0_STATUS = 0x830;
constexpr uint32_t DESIGNWARE_PCIE_ATU_VIEWPORT = 0x900;
// Bit 31 of the viewport register picks the direction; the low four bits pick the index.
constexpr uint32_t DESIGNWARE_PCIE_ATU_REGION_INBOUND = 1u << 31;
constexpr uint32_t DESIGNWARE_PCIE_ATU_CR1 = 0x904;
constexpr uint32_t DESIGNWARE_PCIE_ATU_TYPE_MEM = 0x0;
constexpr uint32_t DESIGNWARE_PCIE_ATU_CR2 = 0x908;
// Bit 31 of the second control register, which is cr[1] of a viewport.
constexpr uint32_t DESIGNWARE_PCIE_ATU_ENABLE = 1u << 31;
constexpr uint32_t DESIGNWARE_PCIE_ATU_LOWER_BASE = 0x90c;
constexpr uint32_t DESIGNWARE_PCIE_ATU_UPPER_BASE = 0x910;
constexpr uint32_t DESIGNWARE_PCIE_ATU_LIMIT = 0x914;
constexpr uint32_t DESIGNWARE_PCIE_ATU_LOWER_TARGET = 0x918;
constexpr uint32_t DESIGNWARE_PCIE_ATU_UPPER_TARGET = 0x91c;

constexpr uint32_t DESIGNWARE_PCIE_PORT_LINK_CONTROL_VALUE = 0xdeadbeef;

// This counts one direction, so the root port holds eight viewports in all.
constexpr int DESIGNWARE_PCIE_NUM_VIEWPORTS = 4;
// First index into the viewports array. The two values must agree with the 0 or 1 that
// designware_pcie_root_get_current_viewport derives from the direction bit.
constexpr int DESIGNWARE_PCIE_VIEWPORT_OUTBOUND = 0;
constexpr int DESIGNWARE_PCIE_VIEWPORT_INBOUND = 1;
// One line for each legacy interrupt pin; the MSI controller shares the first.
constexpr int DESIGNWARE_PCIE_NUM_IRQS = 4;
// Matches the width of the bank registers, so a vector below this limit is also a valid shift
// count for a 32-bit value.
constexpr int DESIGNWARE_PCIE_MSI_VECTORS = 32;

// An MSI capability with 64-bit addresses and per-vector masking takes 24 bytes, so it ends at
// 0x68, ahead of the PCI Express capability at 0x70.
constexpr uint8_t DESIGNWARE_PCIE_MSI_OFFSET = 0x50;
constexpr uint8_t DESIGNWARE_PCIE_EXP_OFFSET = 0x70;

struct DesignwarePCIERoot;

// One translation window: the registers as the guest programmed them, plus the memory regions that
// make them effective. Register writes just store values; designware_pcie_update_viewport carries
// them over to the regions.
struct DesignwarePCIEViewport {
    // Back pointer for the configuration access callbacks, which receive a viewport and need the
    // port to find its bus.
    DesignwarePCIERoot* root = nullptr;
    // Window onto the configuration space of a device; realize sets it up for outbound viewports.
    MemoryRegion cfg;
    // Alias window: onto PCI memory for an outbound viewport, onto system memory for an inbound
    // one.
    MemoryRegion mem;
    uint64_t base = 0;
    uint64_t target = 0;
    // Last address inside the window, not its size.
    uint32_t limit = 0;
    // The two control registers: cr[0] holds the type, cr[1] the enable bit.
    uint32_t cr[2] = {};
    // Fixed by realize according to the viewport's place in the array, so it is absent from the
    // migrated fields.
    bool inbound = false;
};

// Registers for 32 vectors, one bit per vector. A vector that is not enabled leaves no trace in
// status, while a masked one is recorded but does not raise the interrupt by itself.
struct DesignwarePCIEMSIBank {
    uint32_t enable = 0;
    uint32_t mask = 0;
    uint32_t status = 0;
};

struct DesignwarePCIEMSI {
    // PCI address at which the doorbell window sits; the guest writes it in two 32-bit halves.
    uint64_t base = 0;
    MemoryRegion iomem;
    DesignwarePCIEMSIBank intr[1];
};

struct DesignwarePCIEHost;

struct DesignwarePCIERoot : PCIBridge {
    // Raw value of the selector register. It decides which viewport the other translation
    // registers refer to, so it is migrated along with the viewports.
    uint32_t atu_viewport = 0;
    // Indexed by direction first, outbound 0 and inbound 1, then by viewport number.
    DesignwarePCIEViewport viewports[2][DESIGNWARE_PCIE_NUM_VIEWPORTS];
    DesignwarePCIEMSI msi;
};

// The SoC-facing side: it owns the register window, the interrupt lines and the PCI address
// spaces, and embeds the root port, whose callbacks reach back here through
// designware_pcie_root_to_host.
struct DesignwarePCIEHost : PCIHostBridge {
    DesignwarePCIERoot root;
    struct {
        AddressSpace address_space;
        // Root of the devices' DMA view, holding the PCI memory container and, at lower priority,
        // the inbound windows.
        MemoryRegion address_space_root;
        // PCI memory space. It is the target of the outbound memory windows and also contains the
        // MSI doorbell.
        MemoryRegion memory;
        MemoryRegion io;
    } pci;
    MemoryRegion mmio;
    IRQ* irqs[DESIGNWARE_PCIE_NUM_IRQS] = {};
};

// The port sits directly on the bus that the host registered, so the parent of that bus is the
// host. The casts are unchecked: call this only for a port that is already on its bus.
DesignwarePCIEHost* designware_pcie_root_to_host(DesignwarePCIERoot* root) {
    PCIBus* bus = pci_get_bus(root);
    return static_cast<DesignwarePCIEHost*>(static_cast<Object*>(bus->parent));
}

// The MSI controller.

uint64_t designware_pcie_root_msi_read(DesignwarePCIERoot*, hwaddr, unsigned) {
    log_unimp("designware_pcie_root_msi_read not implemented\n");
    return 0;
}

// The data a device writes is its vector number. With enable 0x21 and mask 0x20, vector 5 sets
// status to 0x20 and the line stays as it was; vector 0 then makes it 0x21, and the unmasked bit 0
// raises the line.
void designware_pcie_root_msi_write(DesignwarePCIERoot* root, hwaddr, uint64_t val, unsigned) {
    DesignwarePCIEHost* host = designware_pcie_root_to_host(root);
    DesignwarePCIEMSIBank& bank = root->msi.intr[0];
    // A vector beyond the bank sets no bit.
    if (val < DESIGNWARE_PCIE_MSI_VECTORS) {
        bank.status |= (1u << val) & bank.enable;
    }
    if (bank.status & ~bank.mask) {
        zova_irq_raise(host->irqs[0]);
    }
}

constexpr MemoryRegionOps designware_pci_host_msi_ops{
    .read = hook<designware_pcie_root_msi_read>,
    .write = hook<designware_pcie_root_msi_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// Has to run after a change to the address or the enable register, since the doorbell is reachable
// only while some vector is enabled. Writing 0x40000000 to the low half and 1 to the high half
// puts it at 0x140000000.
void designware_pcie_root_update_msi_mapping(DesignwarePCIERoot* root) {
    MemoryRegion* mem = &root->msi.iomem;
    memory_region_move(mem, root->msi.base);
    memory_region_set_enabled_flag(mem, root->msi.intr[0].enable != 0);
}

// The viewports.

DesignwarePCIEViewport* designware_pcie_root_get_current_viewport(DesignwarePCIERoot* root) {
    const unsigned direction = (root->atu_viewport & DESIGNWARE_PCIE_ATU_REGION_INBOUND) ? 1 : 0;
    const unsigned index = root->atu_viewport & 0xf;
    // The index comes from the guest; one beyond the viewports selects none.
    if (index >= DESIGNWARE_PCIE_NUM_VIEWPORTS) {
        return nullptr;
    }
    return &root->viewports[direction][index];
}

// Port-logic registers are matched by their exact address and answered from the model's state; any
// other address falls through to ordinary configuration space. With no viewport selected, the
// per-viewport registers read as zero.
uint32_t designware_pcie_root_config_read(PCIDevice* d, uint32_t address, int len) {
    DesignwarePCIERoot* root = static_cast<DesignwarePCIERoot*>(d);
    DesignwarePCIEViewport* viewport = designware_pcie_root_get_current_viewport(root);
    uint32_t val;
    switch (address) {
    case DESIGNWARE_PCIE_PORT_LINK_CONTROL:
        // A link control value that no driver relies on, as the hardware leaves it.
        val = DESIGNWARE_PCIE_PORT_LINK_CONTROL_VALUE;
        break;
    case DESIGNWARE_PCIE_LINK_WIDTH_SPEED_CONTROL:
        // The speed change has always been made.
        val = DESIGNWARE_PCIE_PORT_LOGIC_SPEED_CHANGE;
        break;
    case DESIGNWARE_PCIE_MSI_ADDR_LO: val = uint32_t(root->msi.base); break;
    case DESIGNWARE_PCIE_MSI_ADDR_HI: val = uint32_t(root->msi.base >> 32); break;
    case DESIGNWARE_PCIE_MSI_INTR0_ENABLE: val = root->msi.intr[0].enable; break;
    case DESIGNWARE_PCIE_MSI_INTR0_MASK: val = root->msi.intr[0].mask; break;
    case DESIGNWARE_PCIE_MSI_INTR0_STATUS: val = root->msi.intr[0].status; break;
    // The link is reported as up at all times, so a driver that polls for it does not wait.
    case DESIGNWARE_PCIE_PHY_DEBUG_R1: val = DESIGNWARE_PCIE_PHY_DEBUG_R1_XMLH_LINK_UP; break;
    case DESIGNWARE_PCIE_ATU_VIEWPORT: val = root->atu_viewport; break;
    case DESIGNWARE_PCIE_ATU_LOWER_BASE: val = viewport ? uint32_t(viewport->base) : 0; break;
    case DESIGNWARE_PCIE_ATU_UPPER_BASE: val = viewport ? uint32_t(viewport->base >> 32) : 0; break;
    case DESIGNWARE_PCIE_ATU_LOWER_TARGET: val = viewport ? uint32_t(viewport->target) : 0; break;
    case DESIGNWARE_PCIE_ATU_UPPER_TARGET: val = viewport ? uint32_t(viewport->target >> 32) : 0; break;
    case DESIGNWARE_PCIE_ATU_LIMIT: val = viewport ? viewport->limit : 0; break;
    case DESIGNWARE_PCIE_ATU_CR1:
    case DESIGNWARE_PCIE_ATU_CR2:
        // The two control registers are adjacent words, so the offset gives the index: (0x908 -
        // 0x904) / 4 = 1 for the second.
        val = viewport ? viewport->cr[(address - DESIGNWARE_PCIE_ATU_CR1) / sizeof(uint32_t)] : 0;
        break;
    default: val = pci_default_read_config(d, address, len); break;
    }
    return val;
}

// Configuration accesses through an outbound viewport of configuration type.
PCIDevice* designware_pcie_viewport_device(DesignwarePCIEViewport* viewport) {
    PCIBus* pcibus = pci_get_bus(viewport->root);
    const uint8_t busnum = uint8_t(viewport->target >> 24);
    const uint8_t devfn = uint8_t(viewport->target >> 16);
    return pci_find_device(pcibus, busnum, devfn);
}

// Shared path for both directions. The val pointer is read for writes alone, so the read wrapper
// can pass null. A write to an absent device is dropped, as the write wrapper ignores the result.
uint64_t designware_pcie_root_data_access(DesignwarePCIEViewport* viewport, hwaddr addr, uint64_t* val, unsigned len,
                                          bool is_write) {
    PCIDevice* pcidev = designware_pcie_viewport_device(viewport);
    if (!pcidev) {
        // Nobody answers: all ones.
        return ~uint64_t{0};
    }
    // Configuration sizes are powers of two, so the mask wraps the window offset into the
    // function's space: with 4096 bytes, offset 0x1004 becomes 0x004.
    addr &= pci_config_size(pcidev) - 1;
    if (is_write) {
        pci_host_config_write_common(pcidev, uint32_t(addr), pci_config_size(pcidev), uint32_t(*val), len);
        return 0;
    }
    return pci_host_config_read_common(pcidev, uint32_t(addr), pci_config_size(pcidev), len);
}

uint64_t designware_pcie_root_data_read(DesignwarePCIEViewport* viewport, hwaddr addr, unsigned len) {
    return designware_pcie_root_data_access(viewport, addr, nullptr, len, false);
}

void designware_pcie_root_data_write(DesignwarePCIEViewport* viewport, hwaddr addr, uint64_t val, unsigned len) {
    designware_pcie_root_data_access(viewport, addr, &val, len, true);
}

constexpr MemoryRegionOps designware_pci_host_conf_ops{
    .read = hook<designware_pcie_root_data_read>,
    .write = hook<designware_pcie_root_data_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// Turns the stored registers into a mapping. It runs when the second control register is written,
// after a migration load, and once in realize for the first inbound window.
void designware_pcie_update_viewport(DesignwarePCIERoot*, DesignwarePCIEViewport* viewport) {
    const uint64_t target = viewport->target;
    const uint64_t base = viewport->base;
    // The limit is inclusive, hence the added one: base 0x10000000 with limit 0x1fffffff gives
    // 0x10000000 bytes. The sum is done in 64 bits, so base 0 with limit 0xffffffff gives the full
    // 4 GiB instead of wrapping to zero.
    const uint64_t size = uint64_t(viewport->limit) - base + 1;
    const bool enabled = viewport->cr[1] & DESIGNWARE_PCIE_ATU_ENABLE;
    MemoryRegion* current;
    MemoryRegion* other;
    // Type zero means a memory window; every other type value is handled as configuration space.
    if (viewport->cr[0] == DESIGNWARE_PCIE_ATU_TYPE_MEM) {
        current = &viewport->mem;
        other = &viewport->cfg;
        // The alias offset does the translation: an access at base + n lands at target + n in the
        // aliased region.
        memory_region_set_alias_offset(current, target);
    } else {
        current = &viewport->cfg;
        other = &viewport->mem;
    }
    // An inbound viewport has only its memory window; of another type it opens nothing.
    if (viewport->inbound && current == &viewport->cfg) {
        memory_region_set_enabled_flag(&viewport->mem, false);
        return;
    }
    // The window of the other type goes first, so that a viewport whose type has changed does not
    // answer in both ways.
    memory_region_set_enabled_flag(other, false);
    // While the viewport is disabled its size and position are left alone; they are recomputed
    // when it is enabled again.
    if (enabled) {
        memory_region_change_size(current, size);
        memory_region_move(current, base);
    }
    memory_region_set_enabled_flag(current, enabled);
}

// The viewport is looked up before the switch, from the selector as it stands. A write to the
// selector therefore takes effect from the next access on, and writes to the per-viewport
// registers are dropped if it selects none.
void designware_pcie_root_config_write(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    DesignwarePCIERoot* root = static_cast<DesignwarePCIERoot*>(d);
    DesignwarePCIEViewport* viewport = designware_pcie_root_get_current_viewport(root);
    switch (address) {
    case DESIGNWARE_PCIE_PORT_LINK_CONTROL:
    case DESIGNWARE_PCIE_LINK_WIDTH_SPEED_CONTROL:
    case DESIGNWARE_PCIE_PHY_DEBUG_R1:
        // No-op.
        break;
    case DESIGNWARE_PCIE_MSI_ADDR_LO:
        // One half is replaced and the other kept, so the guest may write the two halves in either
        // order. The base and target registers below follow the same pattern.
        root->msi.base = (root->msi.base & 0xffffffff00000000ull) | val;
        designware_pcie_root_update_msi_mapping(root);
        break;
    case DESIGNWARE_PCIE_MSI_ADDR_HI:
        root->msi.base = (root->msi.base & 0x00000000ffffffffull) | (uint64_t(val) << 32);
        designware_pcie_root_update_msi_mapping(root);
        break;
    case DESIGNWARE_PCIE_MSI_INTR0_ENABLE:
        root->msi.intr[0].enable = val;
        designware_pcie_root_update_msi_mapping(root);
        break;
    case DESIGNWARE_PCIE_MSI_INTR0_MASK: root->msi.intr[0].mask = val; break;
    case DESIGNWARE_PCIE_MSI_INTR0_STATUS:
        root->msi.intr[0].status ^= val;
        if (!root->msi.intr[0].status) {
            zova_irq_lower(designware_pcie_root_to_host(root)->irqs[0]);
        }
        break;
    // Selecting a viewport maps nothing; it redirects later accesses to the registers from 0x904
    // to 0x91c.
    case DESIGNWARE_PCIE_ATU_VIEWPORT: root->atu_viewport = val; break;
    case DESIGNWARE_PCIE_ATU_LOWER_BASE:
        if (viewport) {
            viewport->base = (viewport->base & 0xffffffff00000000ull) | val;
        }
        break;
    case DESIGNWARE_PCIE_ATU_UPPER_BASE:
        if (viewport) {
            viewport->base = (viewport->base & 0x00000000ffffffffull) | (uint64_t(val) << 32);
        }
        break;
    case DESIGNWARE_PCIE_ATU_LOWER_TARGET:
        if (viewport) {
            viewport->target = (viewport->target & 0xffffffff00000000ull) | val;
        }
        break;
    case DESIGNWARE_PCIE_ATU_UPPER_TARGET:
        if (viewport) {
            viewport->target = (viewport->target & 0x00000000ffffffffull) | (uint64_t(val) << 32);
        }
        break;
    case DESIGNWARE_PCIE_ATU_LIMIT:
        if (viewport) {
            viewport->limit = val;
        }
        break;
    case DESIGNWARE_PCIE_ATU_CR1:
        if (viewport) {
            viewport->cr[0] = val;
        }
        break;
    case DESIGNWARE_PCIE_ATU_CR2:
        if (viewport) {
            viewport->cr[1] = val;
            // This write commits the viewport. Base, limit, type and a memory window's target have
            // no effect on the mapping until it happens, so software programs those first and
            // enables last. Changing them on a live window needs another write here.
            designware_pcie_update_viewport(root, viewport);
        }
        break;
    default: pci_bridge_write_config(d, address, val, len); break;
    }
}

std::string designware_pcie_viewport_name(const char* direction, unsigned i, const char* type) {
    return string_printf("PCI %s Viewport %u [%s]", direction, i, type);
}

// Expects the host to have its PCI memory and DMA root containers ready, because the windows are
// attached to them here. All windows start out disabled with a placeholder size of 4 bytes;
// designware_pcie_update_viewport gives them their real size when they are enabled.
void designware_pcie_root_realize(DesignwarePCIERoot* root, Error** errp) {
    DesignwarePCIEHost* host = designware_pcie_root_to_host(root);
    MemoryRegion* host_mem = get_system_memory_root();
    MemoryRegion* address_space = &host->pci.memory;
    PCIDevice* dev = root;
    PCIBridge* br = root;

    pci_set_word(&dev->config[PCI_COMMAND], PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    // Names the port's interrupt mapping before pci_bridge_initfn creates the secondary bus.
    pci_bridge_map_irq(br, "dw-pcie", nullptr);
    dev->config[PCI_INTERRUPT_PIN] = 1;
    if (!pci_bridge_initfn(dev, TYPE_PCIE_BUS, errp)) {
        return;
    }
    pcie_port_init_reg(dev);
    if (pcie_cap_init(dev, DESIGNWARE_PCIE_EXP_OFFSET, PCI_EXP_TYPE_ROOT_PORT, 0, &error_fatal) < 0) {
        return;
    }
    // Declares that MSI works on this machine; it is set before msi_init, which depends on it.
    msi_nonbroken = true;
    msi_init(dev, DESIGNWARE_PCIE_MSI_OFFSET, DESIGNWARE_PCIE_MSI_VECTORS, true, true, &error_fatal);

    for (unsigned i = 0; i < DESIGNWARE_PCIE_NUM_VIEWPORTS; i++) {
        DesignwarePCIEViewport* viewport = &root->viewports[DESIGNWARE_PCIE_VIEWPORT_INBOUND][i];
        viewport->inbound = true;
        viewport->base = 0;
        viewport->target = 0;
        viewport->cr[0] = DESIGNWARE_PCIE_ATU_TYPE_MEM;
        viewport->cr[1] = 0;
        viewport->limit = UINT32_MAX;
        viewport->root = root;
        // Inbound windows let the devices' DMA reach system memory.
        memory_region_init_as_alias(&viewport->mem, root, designware_pcie_viewport_name("Inbound", i, "MEM"), host_mem,
                                    0, 4);
        // Priority -1 puts the window beneath PCI memory, which is attached at priority 0. Where
        // both cover an address, a device's access goes to the PCI side, so the MSI doorbell still
        // gets its writes even inside a window that passes 4 GiB to system memory.
        memory_region_attach_subregion_prio(&host->pci.address_space_root, 0, &viewport->mem, -1);
        memory_region_set_enabled_flag(&viewport->mem, false);

        viewport = &root->viewports[DESIGNWARE_PCIE_VIEWPORT_OUTBOUND][i];
        viewport->inbound = false;
        viewport->base = 0;
        viewport->target = 0;
        viewport->cr[0] = DESIGNWARE_PCIE_ATU_TYPE_MEM;
        viewport->cr[1] = 0;
        viewport->limit = UINT32_MAX;
        viewport->root = root;
        // Outbound windows open PCI memory or configuration space to the CPU.
        memory_region_init_as_alias(&viewport->mem, root, designware_pcie_viewport_name("Outbound", i, "MEM"),
                                    address_space, 0, 4);
        memory_region_init_with_ops(&viewport->cfg, root, &designware_pci_host_conf_ops, viewport,
                                    designware_pcie_viewport_name("Outbound", i, "CFG"), 4);
        // Both windows are attached at address 0 and stay disabled until programmed, so neither
        // covers system memory in the meantime.
        memory_region_attach_subregion(host_mem, 0, &viewport->mem);
        memory_region_attach_subregion(host_mem, 0, &viewport->cfg);
        memory_region_set_enabled_flag(&viewport->mem, false);
        memory_region_set_enabled_flag(&viewport->cfg, false);
    }

    // Until software reprograms it, the first inbound window passes the low 4 GiB of PCI addresses to system
    // memory unchanged.
    DesignwarePCIEViewport* viewport = &root->viewports[DESIGNWARE_PCIE_VIEWPORT_INBOUND][0];
    viewport->cr[1] = DESIGNWARE_PCIE_ATU_ENABLE;
    // Base 0, target 0 and limit 0xffffffff were set in the loop, so this yields a window of
    // 0x100000000 bytes with no offset.
    designware_pcie_update_viewport(root, viewport);

    // The window is one 32-bit word, the size of the single write by which a device signals a
    // vector.
    memory_region_init_with_ops(&root->msi.iomem, root, &designware_pci_host_msi_ops, root, "pcie-msi", 0x4);
    // The MSI address is in PCI space; the window is placed there once programmed.
    memory_region_attach_subregion(address_space, 0, &root->msi.iomem);
    memory_region_set_enabled_flag(&root->msi.iomem, false);
}

// The windows leave system memory with the port.
void designware_pcie_root_exit(DesignwarePCIERoot* root) {
    DesignwarePCIEHost* host = designware_pcie_root_to_host(root);
    MemoryRegion* host_mem = get_system_memory_root();
    for (unsigned i = 0; i < DESIGNWARE_PCIE_NUM_VIEWPORTS; i++) {
        memory_region_del_subregion(&host->pci.address_space_root,
                                    &root->viewports[DESIGNWARE_PCIE_VIEWPORT_INBOUND][i].mem);
        DesignwarePCIEViewport* viewport = &root->viewports[DESIGNWARE_PCIE_VIEWPORT_OUTBOUND][i];
        memory_region_del_subregion(host_mem, &viewport->mem);
        memory_region_del_subregion(host_mem, &viewport->cfg);
    }
    memory_region_del_subregion(&host->pci.memory, &root->msi.iomem);
    pci_bridge_exitfn(root);
}

// Drives the line for a legacy interrupt. The number indexes irqs directly, so it has to stay
// below DESIGNWARE_PCIE_NUM_IRQS, the count given when the bus is registered.
void designware_pcie_set_irq(DesignwarePCIEHost* host, int irq_num, int level) {
    zova_set_irq(host->irqs[irq_num], level);
}

std::string designware_pcie_host_root_bus_path(PCIHostBridge*, PCIBus*) { return "0000:00"; }

// The offset in the register window is used as the configuration offset of the device at bus 0,
// devfn 0, which is where designware_pcie_host_init places the root port.
uint64_t designware_pcie_host_mmio_read(DesignwarePCIEHost* host, hwaddr mmio_addr, unsigned len) {
    PCIDevice* device = pci_find_device(host->bus, 0, 0);
    return pci_host_config_read_common(device, uint32_t(mmio_addr), pci_config_size(device), len);
}

void designware_pcie_host_mmio_write(DesignwarePCIEHost* host, hwaddr mmio_addr, uint64_t val, unsigned len) {
    PCIDevice* device = pci_find_device(host->bus, 0, 0);
    pci_host_config_write_common(device, uint32_t(mmio_addr), pci_config_size(device), uint32_t(val), len);
}

constexpr MemoryRegionOps designware_pci_mmio_ops{
    .read = hook<designware_pcie_host_mmio_read>,
    .write = hook<designware_pcie_host_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// The device number is ignored: all functions behind this host share one DMA view.
AddressSpace* designware_pcie_host_set_iommu(PCIBus*, DesignwarePCIEHost* s, int) { return &s->pci.address_space; }

// The order matters. The memory and I/O containers must exist before the bus is registered with
// them, and the root port comes last because its own realize needs the bus, both containers it
// attaches windows to, and the interrupt array.
void designware_pcie_host_realize(DesignwarePCIEHost* s, Error**) {
    for (IRQ*& irq : s->irqs) {
        sysbus_init_irq(s, &irq);
    }
    // 4 KiB is the size of a PCI Express function's configuration space, so the port-logic
    // registers up to 0x91c fit inside.
    memory_region_init_with_ops(&s->mmio, s, &designware_pci_mmio_ops, s, "pcie.reg", 4 * 1024);
    sysbus_init_mmio(s, &s->mmio);

    memory_region_init_container(&s->pci.memory, s, "pcie-bus-memory", UINT64_MAX);
    memory_region_init_container(&s->pci.io, s, "pcie-pio", 16);
    s->bus = pci_register_root_bus(s, "pcie", hook<designware_pcie_set_irq>, pci_swizzle_map_irq_fn, s, &s->pci.memory,
                                   &s->pci.io, 0, DESIGNWARE_PCIE_NUM_IRQS, TYPE_PCIE_BUS);

    // What the devices' DMA sees: PCI memory, with the inbound windows below it.
    memory_region_init_container(&s->pci.address_space_root, s, "pcie-bus-address-space-root", UINT64_MAX);
    memory_region_attach_subregion(&s->pci.address_space_root, 0x0, &s->pci.memory);
    address_space_setup(&s->pci.address_space, &s->pci.address_space_root, "pcie-bus-address-space");
    pci_setup_iommu(s->bus, hook<designware_pcie_host_set_iommu>, s);

    zdev_realize(&s->root, s->bus, &error_fatal);
}

// The space holds a reference on the host, through its root: it has to go before the host can.
void designware_pcie_host_unrealize(DesignwarePCIEHost* s) { address_space_teardown(&s->pci.address_space); }

// The port is embedded in the host, so it is created with it, but it is realized later, once the
// bus exists. Its address must remain device 0, function 0, as the register window looks it up
// there.
void designware_pcie_host_init(DesignwarePCIEHost* s) {
    object_initialize_child(s, "root", &s->root, TYPE_DESIGNWARE_PCIE_ROOT);
    zdev_prop_set_int32(&s->root, "addr", PCI_DEVFN(0, 0));
    zdev_prop_set_bit(&s->root, "multifunction", false);
}

// Register values alone are migrated. The regions are derived from them, and
// designware_pcie_root_post_load rebuilds those.
constexpr VMStateField designware_pcie_viewport_fields[] = {
    VMSTATE(DesignwarePCIEViewport, base),
    VMSTATE(DesignwarePCIEViewport, target),
    VMSTATE(DesignwarePCIEViewport, limit),
    VMSTATE(DesignwarePCIEViewport, cr),
};
constexpr VMStateDescription vmstate_designware_pcie_viewport{
    .name = "designware-pcie-viewport",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = designware_pcie_viewport_fields,
};

constexpr VMStateField designware_pcie_msi_bank_fields[] = {
    VMSTATE(DesignwarePCIEMSIBank, enable),
    VMSTATE(DesignwarePCIEMSIBank, mask),
    VMSTATE(DesignwarePCIEMSIBank, status),
};
constexpr VMStateDescription vmstate_designware_pcie_msi_bank{
    .name = "designware-pcie-msi-interrupt",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = designware_pcie_msi_bank_fields,
};

constexpr VMStateField designware_pcie_msi_fields[] = {
    VMSTATE(DesignwarePCIEMSI, base),
    VMSTATE_STRUCT(DesignwarePCIEMSI, intr, vmstate_designware_pcie_msi_bank),
};
constexpr VMStateDescription vmstate_designware_pcie_msi{
    .name = "designware-pcie-msi",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = designware_pcie_msi_fields,
};

// Runs once the port's fields have been loaded. It visits all eight viewports, including disabled
// ones, because a window that is open on the destination, such as the default inbound one, may
// have to be closed.
int designware_pcie_root_post_load(DesignwarePCIERoot* root, int) {
    // The windows follow the loaded registers.
    for (auto& direction : root->viewports) {
        for (DesignwarePCIEViewport& viewport : direction) {
            designware_pcie_update_viewport(root, &viewport);
        }
    }
    designware_pcie_root_update_msi_mapping(root);
    return 0;
}

constexpr VMStateField designware_pcie_root_fields[] = {
    VMSTATE_PARENT(DesignwarePCIERoot, PCIDevice, vmstate_pci_device),
    VMSTATE(DesignwarePCIERoot, atu_viewport),
    VMSTATE_STRUCT(DesignwarePCIERoot, viewports, vmstate_designware_pcie_viewport),
    VMSTATE_STRUCT(DesignwarePCIERoot, msi, vmstate_designware_pcie_msi),
};
constexpr VMStateDescription vmstate_designware_pcie_root{
    .name = "designware-pcie-root",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<designware_pcie_root_post_load>,
    .fields = designware_pcie_root_fields,
};

void designware_pcie_root_class_init(PCIDeviceClass* k) {
    DeviceClass* dc = k;
    dc->categories |= DEVICE_CATEGORY_BRIDGE;
    k->vendor_id = PCI_VENDOR_ID_SYNOPSYS;
    k->device_id = DESIGNWARE_PCIE_DEVICE_ID;
    k->revision = 0;
    k->class_id = PCI_CLASS_BRIDGE_PCI;
    k->is_bridge = true;
    k->exit = hook<designware_pcie_root_exit>;
    k->realize = hook<designware_pcie_root_realize>;
    // The configuration callbacks take the base PCIDevice and are assigned directly, casting
    // inside; realize and exit take the derived type and go through hook.
    k->config_read = designware_pcie_root_config_read;
    k->config_write = designware_pcie_root_config_write;
    dc->reset = pci_bridge_reset;
    // The host creates it; a user cannot.
    dc->user_creatable = false;
    dc->vmsd = &vmstate_designware_pcie_root;
}

// The host has no registers of its own to save, so its record consists of the embedded root port.
constexpr VMStateField designware_pcie_host_fields[] = {
    VMSTATE_STRUCT(DesignwarePCIEHost, root, vmstate_designware_pcie_root),
};
constexpr VMStateDescription vmstate_designware_pcie_host{
    .name = "designware-pcie-host",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = designware_pcie_host_fields,
};

void designware_pcie_host_class_init(PCIHostBridgeClass* hc) {
    DeviceClass* dc = hc;
    hc->root_bus_path = designware_pcie_host_root_bus_path;
    dc->realize = hook<designware_pcie_host_realize>;
    dc->unrealize = hook<designware_pcie_host_unrealize>;
    dc->categories |= DEVICE_CATEGORY_BRIDGE;
    dc->fw_name = "pci";
    dc->vmsd = &vmstate_designware_pcie_host;
}

const TypeRegistration<DesignwarePCIERoot, PCIDeviceClass> designware_pcie_root_type{{
    .name = TYPE_DESIGNWARE_PCIE_ROOT,
    .parent = TYPE_PCI_BRIDGE,
    .class_init = hook<designware_pcie_root_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

const TypeRegistration<DesignwarePCIEHost, PCIHostBridgeClass> designware_pcie_host_type{{
    .name = TYPE_DESIGNWARE_PCIE_HOST,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .instance_init = hook<designware_pcie_host_init>,
    .class_init = hook<designware_pcie_host_class_init>,
}};

}  // namespace
}  // namespace zova
