// The upstream port of a CXL switch: a PCI Express upstream port with the CXL DVSECs for ports, a component
// register block whose HDM decoder steers memory accesses to the switch's downstream ports, and a CDAT of the
// latency and bandwidth between the ports, served over data object exchange.

#include "base/util/error.h"
#include "base/util/scope_guard.h"
#include "hw/cxl/cxl_port.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci_bridge/cxl_port_internal.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Assembles a switch's upstream port from the shared port setup, AER, the CXL component block and
// a DOE mailbox, with guards that undo finished steps if a later one fails. The CDAT comes from a
// callback that walks the secondary bus, so it can be empty at realize and is updated on each DOE
// request. Configuration reads try the mailbox first and fall back to plain configuration space,
// while writes are offered to each handler in turn.
constexpr uint16_t PCI_VENDOR_ID_HUAWEI = 0x19E5;
constexpr uint16_t CXL_UPSTREAM_PORT_DID = 0xA128;
constexpr uint16_t CXL_UPSTREAM_PORT_AER_OFFSET = 0x100;
constexpr uint16_t CXL_UPSTREAM_PORT_DVSEC_OFFSET = CXL_UPSTREAM_PORT_AER_OFFSET + PCI_ERR_SIZEOF;
constexpr CXLSwitchPortLayout UPSTREAM_LAYOUT{
    .msi_offset = 0x70, .msi_vectors = 2, .exp_offset = 0x90, .exp_type = PCI_EXP_TYPE_UPSTREAM};
// Vectors count from 0, so this is the second of the two in UPSTREAM_LAYOUT; msi_vectors must stay
// above it.
constexpr uint16_t CXL_USP_DOE_VECTOR = 1;

struct CXLUpstreamPort : PCIEPort {
    CXLComponentState cxl_cstate;
    DOECap doe_cdat;
    std::string cdat_filename;
};

constexpr ObjectCast<CXLUpstreamPort> CXL_USP{TYPE_CXL_USP};

void build_dvsecs(CXLComponentState* cxl) {
    // Power management initialisation complete.
    cxl_component_create_dvsec(cxl, CXL2_UPSTREAM_PORT, EXTENSIONS_PORT_DVSEC_LENGTH, EXTENSIONS_PORT_DVSEC, 0,
                               CXLDvsecBody(EXTENSIONS_PORT_DVSEC_LENGTH).u16(0x0A, 0x0001).bytes);
    cxl_component_create_dvsec(cxl, CXL2_UPSTREAM_PORT, PCIE_FLEXBUS_PORT_DVSEC_LENGTH, PCIE_FLEXBUS_PORT_DVSEC,
                               PCIE_FLEXBUS_PORT_DVSEC_REVID,
                               CXLDvsecBody(PCIE_FLEXBUS_PORT_DVSEC_LENGTH)
                                   .u16(0x0A, 0x27)
                                   .u16(0x0C, 0x27)
                                   .u16(0x0E, 0x26)
                                   .u32(0x10, 0xEF)
                                   .bytes);
    cxl_component_create_dvsec(cxl, CXL2_UPSTREAM_PORT, REG_LOC_DVSEC_LENGTH, REG_LOC_DVSEC, 0,
                               CXLDvsecBody(REG_LOC_DVSEC_LENGTH).u32(0x0C, REG_LOC_COMPONENT_REGISTERS).bytes);
}

/// The port numbers of the switch's downstream ports, in device-number order.
std::vector<uint8_t> downstream_port_numbers(CXLUpstreamPort* usp) {
    std::vector<uint8_t> ports;
    for (PCIDevice* d : pci_bridge_get_sec_bus(usp)->devices) {
        // A slot can be empty, and a device that is not a PCI Express port has no port number to
        // give, so both are passed over.
        if (d && object_dynamic_cast(d, TYPE_PCIE_PORT)) {
            ports.push_back(PCIE_PORT(d)->port);
        }
    }
    return ports;
}

// Appends one SSLBIS structure for latency and one for bandwidth, and returns the table's size: 2
// for a table that came in empty, or 0, leaving it untouched, when there are no downstream ports.
int cxl_usp_build_cdat_table(std::vector<std::vector<uint8_t>>* table, CXLUpstreamPort* usp) {
    const std::vector<uint8_t> ports = downstream_port_numbers(usp);
    if (ports.empty()) {
        return 0;  // built when software asks, once there are downstream ports
    }
    // Downstream numbers are uint8_t, at most 255, so 0x100 cannot collide with one.
    constexpr uint16_t usp_port_id = 0x100;
    // Latency in 10 ns units, bandwidth in 1000 MB/s units.
    struct {
        uint8_t data_type;
        uint64_t base_unit;
        // Scaled by base_unit: 15 times 10 ns is 150 ns, and 16 times 1000 MB/s is 16000 MB/s.
        uint16_t value;
    } const kinds[] = {{0, 10000, 15}, {3, 1000, 16}};
    for (const auto& kind : kinds) {
        // A 16-byte head, then 8 bytes for each port: two ports give 32, with entries at offsets
        // 16 and 24. An entry holds the upstream id, the downstream number and the value, 2 bytes
        // each.
        const auto length = uint16_t(16 + 8 * ports.size());
        CDATStructure sslbis(CDAT_TYPE_SSLBIS, length);
        sslbis.u8(4, kind.data_type).u64(8, kind.base_unit);
        for (size_t i = 0; i < ports.size(); ++i) {
            sslbis.u16(16 + 8 * i, usp_port_id).u16(18 + 8 * i, ports[i]).u16(20 + 8 * i, kind.value);
        }
        table->push_back(std::move(sslbis.bytes));
    }
    return int(table->size());
}

bool cxl_usp_doe_cdat_rsp(DOECap* doe) {
    CDATObject* cdat = &static_cast<CXLUpstreamPort*>(doe->pdev)->cxl_cstate.cdat;
    // Downstream ports may have come since realize.
    LocalError err;
    // The message stays local, since this callback can answer only true or false; on failure no
    // response is built.
    if (!cxl_doe_cdat_update(cdat, err.out())) {
        return false;
    }
    return cxl_doe_cdat_rsp(doe, cdat);
}

constexpr DOEProtocol doe_cdat_prot[] = {{PCI_VENDOR_ID_CXL, CXL_DOE_TABLE_ACCESS, cxl_usp_doe_cdat_rsp}, {}};

uint32_t cxl_usp_read_config(PCIDevice* d, uint32_t address, int len) {
    uint32_t val;
    // val has no value unless the DOE code claims the access and returns true.
    if (pcie_doe_read_config(&static_cast<CXLUpstreamPort*>(d)->doe_cdat, address, len, &val)) {
        return val;
    }
    return pci_default_read_config(d, address, len);
}

void cxl_usp_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    auto* usp = static_cast<CXLUpstreamPort*>(d);
    // Unlike reads, no handler ends the chain: each gets the write, and the CXL check comes after
    // the bridge code has handled it.
    pcie_doe_write_config(&usp->doe_cdat, address, val, len);
    pci_bridge_write_config(d, address, val, len);
    pcie_cap_flr_write_config(d, address, val, len);
    pcie_aer_write_config(d, address, val, len);
    cxl_port_control_check(&usp->cxl_cstate, address, val);
}

void cxl_usp_reset(Device* dev) {
    auto* usp = static_cast<CXLUpstreamPort*>(dev);
    pci_bridge_reset(dev);
    pcie_cap_deverr_reset(usp);
    ComponentRegisters* crb = &usp->cxl_cstate.crb;
    uint32_t* regs = crb->cache_mem_registers.data();
    cxl_component_register_init_common(regs, crb->cache_mem_regs_write_mask.data(), CXL2_UPSTREAM_PORT);
    // The switch interleaves over up to eight downstream ports.
    uint32_t& cap = regs[CXL_HDM_DECODER_CAPABILITY / 4];
    // Has to follow the common initialisation, which sets up the same register array. Dividing by
    // 4 turns the byte offset into an index, and only the target count field changes.
    cap = (cap & ~HDM_DECODER_CAPABILITY_TARGET_COUNT_MASK) | 8u << HDM_DECODER_CAPABILITY_TARGET_COUNT_SHIFT;
}

void cxl_usp_realize(CXLUpstreamPort* usp, Error** errp) {
    PCIDevice* d = usp;
    if (!cxl_switch_port_init(d, UPSTREAM_LAYOUT, usp->port, errp)) {
        return;
    }
    ScopeGuard undo_port([d] { cxl_switch_port_exit(d); });
    if (pcie_aer_init(d, PCI_ERR_VER, CXL_UPSTREAM_PORT_AER_OFFSET, PCI_ERR_SIZEOF, errp) < 0) {
        return;
    }
    ScopeGuard undo_aer([d] { pcie_aer_exit(d); });
    CXLComponentState* cxl = &usp->cxl_cstate;
    cxl_port_component_init(d, cxl, CXL_UPSTREAM_PORT_DVSEC_OFFSET, build_dvsecs, TYPE_CXL_USP);

    // Uses dvsec_offset as it stands after the DVSECs were built, so this cannot move above
    // cxl_port_component_init.
    pcie_doe_init(d, &usp->doe_cdat, cxl->dvsec_offset, doe_cdat_prot, true, CXL_USP_DOE_VECTOR);
    ScopeGuard undo_doe([usp] { pcie_doe_fini(&usp->doe_cdat); });
    // The callback must be in place before ct3_load_cdat. It holds a bare pointer to the port, so
    // it must not be called once the port is gone.
    cxl->cdat.build_cdat_table = [usp](std::vector<std::vector<uint8_t>>* table) {
        return cxl_usp_build_cdat_table(table, usp);
    };
    cxl->cdat.filename = usp->cdat_filename;
    if (!ct3_load_cdat(&cxl->cdat, errp)) {
        return;
    }
    undo_doe.dismiss();
    undo_aer.dismiss();
    undo_port.dismiss();
}

void cxl_usp_exitfn(CXLUpstreamPort* usp) {
    PCIDevice* d = usp;
    cxl_doe_cdat_release(&usp->cxl_cstate.cdat);
    pcie_doe_fini(&usp->doe_cdat);
    pcie_aer_exit(d);
    cxl_switch_port_exit(d);
}

constexpr Property cxl_upstream_props[] = {
    PROPERTY(CXLUpstreamPort, cdat_filename, "cdat"),
};

void cxl_upstream_class_init(PCIDeviceClass* k) {
    k->is_bridge = true;
    k->config_write = cxl_usp_write_config;
    k->config_read = cxl_usp_read_config;
    // No parent hook is saved, unlike in the root port: these functions do the whole job and call
    // the bridge helpers themselves.
    k->realize = hook<cxl_usp_realize>;
    k->exit = hook<cxl_usp_exitfn>;
    k->vendor_id = PCI_VENDOR_ID_HUAWEI;
    k->device_id = CXL_UPSTREAM_PORT_DID;
    k->revision = 0;
    k->categories |= DEVICE_CATEGORY_BRIDGE;
    k->desc = "CXL Switch Upstream Port";
    k->reset = cxl_usp_reset;
    device_class_set_props(k, cxl_upstream_props);
}

const TypeRegistration<CXLUpstreamPort> cxl_usp_type{{
    .name = TYPE_CXL_USP,
    .parent = TYPE_PCIE_PORT,
    .class_init = hook<cxl_upstream_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE, INTERFACE_CXL_DEVICE},
}};

}  // namespace

// CXLUpstreamPort is private to this file, so outside code gets the component state here; the
// device passed must be a TYPE_CXL_USP.
CXLComponentState* cxl_usp_to_cstate(PCIDevice* usp) { return &CXL_USP(usp)->cxl_cstate; }

}  // namespace zova
