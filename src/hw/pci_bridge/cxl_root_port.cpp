// The CXL root port: a PCI Express root port on the CXL root bus of a CXL host bridge, with the CXL DVSECs
// for ports and a component register block in BAR 0. Its secondary bus is a CXL bus.

#include "base/util/error.h"
#include "hw/cxl/cxl_port.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_root_port.h"
#include "hw/pci_bridge/cxl_port_internal.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"

namespace zova {
namespace {

// Turns a generic PCI Express root port into a CXL one by wrapping its class hooks: the parent's
// realize and reset run first, and the CXL parts are added on top. Realize lays down the DVSECs
// and BAR 0, while reset sets up the component registers and their write masks again. Both work on
// the component state embedded in the device, which configuration writes also reach through the
// shared slot-port helper.
constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint16_t CXL_ROOT_PORT_DID = 0x7075;
constexpr unsigned CXL_RP_AER_OFFSET = 0x100;
// 0x100 + 0x48 gives 0x148, and the DVSECs start at 0x150, so ACS has exactly 8 bytes; moving one
// of these offsets means checking the others.
constexpr unsigned CXL_RP_ACS_OFFSET = CXL_RP_AER_OFFSET + 0x48;
constexpr uint16_t CXL_RP_DVSEC_OFFSET = 0x150;

struct CXLRootPort : PCIERootPort {
    PCIResReserve res_reserve;
    CXLComponentState cxl_cstate;
};

void build_dvsecs(CXLComponentState* cxl) {
    cxl_component_create_dvsec(cxl, CXL2_ROOT_PORT, EXTENSIONS_PORT_DVSEC_LENGTH, EXTENSIONS_PORT_DVSEC, 0,
                               CXLDvsecBody(EXTENSIONS_PORT_DVSEC_LENGTH).bytes);
    cxl_component_create_dvsec(cxl, CXL2_ROOT_PORT, GPF_PORT_DVSEC_LENGTH, GPF_PORT_DVSEC, 0,
                               CXLDvsecBody(GPF_PORT_DVSEC_LENGTH).u16(0x0C, 0x0001).u16(0x0E, 0x0001).bytes);
    // Flex Bus: CXL.cache, CXL.io and CXL.mem capable; CXL.io enabled; received modified TS data phase 1.
    cxl_component_create_dvsec(cxl, CXL2_ROOT_PORT, PCIE_FLEXBUS_PORT_DVSEC_LENGTH, PCIE_FLEXBUS_PORT_DVSEC,
                               PCIE_FLEXBUS_PORT_DVSEC_REVID,
                               CXLDvsecBody(PCIE_FLEXBUS_PORT_DVSEC_LENGTH)
                                   .u16(0x0A, 0x26)
                                   .u16(0x0C, 0x02)
                                   .u16(0x0E, 0x26)
                                   .u32(0x10, 0xEF)
                                   .bytes);
    cxl_component_create_dvsec(cxl, CXL2_ROOT_PORT, REG_LOC_DVSEC_LENGTH, REG_LOC_DVSEC, 0,
                               CXLDvsecBody(REG_LOC_DVSEC_LENGTH).u32(0x0C, REG_LOC_COMPONENT_REGISTERS).bytes);
}

void cxl_rp_realize(CXLRootPort* crp, Error** errp) {
    PCIDevice* pci_dev = crp;
    PCIERootPortClass* rpc = PCIE_ROOT_PORT_GET_CLASS(pci_dev);
    Error* local_err = nullptr;
    // Success is read from local_err alone, because errp belongs to the caller and may be null.
    rpc->parent_realize(pci_dev, &local_err);
    if (local_err) {
        error_forward(errp, local_err);
        return;
    }
    if (pci_bridge_zova_reserve_cap_init(pci_dev, 0, crp->res_reserve, errp) < 0) {
        // The parent has realized completely by now, so its own exit hook takes it down; no CXL
        // state has been set up yet.
        rpc->exit(pci_dev);
        return;
    }
    // All ones is the property's default, meaning no size was given, and 0 asks for none. Either
    // way the I/O enable bit and the window's base and limit become read-only to the guest, so it
    // cannot open an I/O window; with io-reserve at 4096 they stay as the parent left them.
    if (!crp->res_reserve.io || crp->res_reserve.io == UINT64_MAX) {
        pci_word_test_and_clear_mask(&pci_dev->wmask[PCI_COMMAND], PCI_COMMAND_IO);
        pci_dev->wmask[PCI_IO_BASE] = 0;
        pci_dev->wmask[PCI_IO_LIMIT] = 0;
    }
    // Reports no failure, so it goes last and needs no unwinding.
    cxl_port_component_init(pci_dev, &crp->cxl_cstate, CXL_RP_DVSEC_OFFSET, build_dvsecs, TYPE_CXL_ROOT_PORT);
}

void cxl_rp_reset(Device* dev) {
    auto* crp = static_cast<CXLRootPort*>(dev);
    PCIE_ROOT_PORT_GET_CLASS(dev)->parent_reset(dev);
    ComponentRegisters* crb = &crp->cxl_cstate.crb;
    // Register contents and write masks are set up together, after the parent's reset.
    cxl_component_register_init_common(crb->cache_mem_registers.data(), crb->cache_mem_regs_write_mask.data(),
                                       CXL2_ROOT_PORT);
}

void cxl_rp_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    cxl_slot_port_write_config(d, &static_cast<CXLRootPort*>(d)->cxl_cstate, address, val, len);
}

constexpr Property cxl_rp_props[] = {
    PROPERTY(CXLRootPort, res_reserve.bus, "bus-reserve", UINT32_MAX),
    PROPERTY_AS(CXLRootPort, res_reserve.io, "io-reserve", zdev_prop_size, UINT64_MAX),
    PROPERTY_AS(CXLRootPort, res_reserve.mem_non_pref, "mem-reserve", zdev_prop_size, UINT64_MAX),
    PROPERTY_AS(CXLRootPort, res_reserve.mem_pref_32, "pref32-reserve", zdev_prop_size, UINT64_MAX),
    PROPERTY_AS(CXLRootPort, res_reserve.mem_pref_64, "pref64-reserve", zdev_prop_size, UINT64_MAX),
};

void cxl_root_port_class_init(PCIERootPortClass* k) {
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = CXL_ROOT_PORT_DID;
    k->desc = "CXL Root Port";
    k->revision = 0;
    k->categories |= DEVICE_CATEGORY_BRIDGE;
    k->hotpluggable = false;
    device_class_set_props(k, cxl_rp_props);
    // The inherited hooks must be saved before they are replaced; in the other order
    // cxl_rp_realize would call itself without end.
    k->parent_realize = k->realize;
    k->realize = hook<cxl_rp_realize>;
    k->parent_reset = k->reset;
    k->reset = cxl_rp_reset;
    k->config_write = cxl_rp_write_config;
    k->aer_offset = CXL_RP_AER_OFFSET;
    k->acs_offset = CXL_RP_ACS_OFFSET;
}

const TypeRegistration<CXLRootPort, PCIERootPortClass> cxl_root_port_type{{
    .name = TYPE_CXL_ROOT_PORT,
    .parent = TYPE_PCIE_ROOT_PORT,
    .class_init = hook<cxl_root_port_class_init>,
    .interfaces = {INTERFACE_CXL_DEVICE},
}};

}  // namespace
}  // namespace zova
