// "pcie-root-port-base", the generic root port "pcie-root-port", which signals with MSI-X, and "ioh3420", which
// signals with MSI.

#include "hw/pci/pcie_root_port.h"

#include <cerrno>

#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "schema/common_fwd.h"

namespace zova {
namespace {

// The base type.

void rp_aer_vector_update(PCIDevice* d) {
    PCIERootPortClass* rpc = PCIE_ROOT_PORT_GET_CLASS(d);
    if (rpc->aer_vector) {
        pcie_aer_root_set_vector(d, unsigned(rpc->aer_vector(d)));
    }
}

void rp_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    const uint32_t root_cmd = pci_get_long(&d->config[d->exp.aer_cap + PCI_ERR_ROOT_COMMAND]);
    uint16_t slt_ctl = 0, slt_sta = 0;
    pcie_cap_slot_get(d, &slt_ctl, &slt_sta);
    pci_bridge_write_config(d, address, val, len);
    rp_aer_vector_update(d);
    pcie_cap_slot_write_config(d, slt_ctl, slt_sta, address, val, len);
    pcie_aer_write_config(d, address, val, len);
    pcie_aer_root_write_config(d, address, val, len, root_cmd);
}

void rp_reset(Device* base) {
    PCIDevice* d = PCI_DEVICE(base);
    rp_aer_vector_update(d);
    pcie_cap_root_reset(d);
    pcie_cap_deverr_reset(d);
    pcie_cap_slot_reset(d);
    pcie_cap_arifwd_reset(d);
    pcie_acs_reset(d);
    pcie_aer_root_reset(d);
    pci_bridge_reset(base);
    pci_bridge_disable_base_limit(d);
}

void rp_realize(PCIERootPort* rp, Error** errp) {
    PCIDevice* d = rp;
    PCIERootPortClass* rpc = PCIE_ROOT_PORT_GET_CLASS(d);
    d->config[PCI_INTERRUPT_PIN] = 1;
    if (!pci_bridge_initfn(d, (d->cap_present & ZOVA_PCIE_CAP_CXL) ? TYPE_CXL_BUS : TYPE_PCIE_BUS, errp)) {
        return;
    }
    pcie_port_init_reg(d);
    int rc = pci_bridge_ssvid_init(d, uint8_t(rpc->ssvid_offset), rpc->vendor_id, rpc->ssid, errp);
    if (rc < 0) {
        error_append_hint(errp, "Can't init SSV ID, error %d\n", rc);
        pci_bridge_exitfn(d);
        return;
    }
    if (rpc->interrupts_init && rpc->interrupts_init(d, errp) < 0) {
        pci_bridge_exitfn(d);
        return;
    }
    rc = pcie_cap_init(d, uint8_t(rpc->exp_offset), PCI_EXP_TYPE_ROOT_PORT, rp->port, errp);
    if (rc < 0) {
        error_append_hint(errp, "Can't add Root Port capability, error %d\n", rc);
        if (rpc->interrupts_uninit) {
            rpc->interrupts_uninit(d);
        }
        pci_bridge_exitfn(d);
        return;
    }
    pcie_cap_arifwd_init(d);
    pcie_cap_deverr_init(d);
    pcie_cap_slot_init(d, rp);
    pcie_cap_root_init(d);
    pcie_chassis_create(rp->chassis);
    rc = pcie_chassis_add_slot(rp);
    if (rc < 0) {
        error_set_msg(errp, "Can't add chassis slot, error %d", rc);
        pcie_cap_exit(d);
        if (rpc->interrupts_uninit) {
            rpc->interrupts_uninit(d);
        }
        pci_bridge_exitfn(d);
        return;
    }
    rc = pcie_aer_init(d, PCI_ERR_VER, uint16_t(rpc->aer_offset), PCI_ERR_SIZEOF, errp);
    if (rc < 0) {
        pcie_aer_exit(d);
        pcie_chassis_del_slot(rp);
        pcie_cap_exit(d);
        if (rpc->interrupts_uninit) {
            rpc->interrupts_uninit(d);
        }
        pci_bridge_exitfn(d);
        return;
    }
    pcie_aer_root_init(d);
    rp_aer_vector_update(d);
    if (rpc->acs_offset && !rp->disable_acs) {
        pcie_acs_init(d, uint16_t(rpc->acs_offset));
    }
}

void rp_exit(PCIERootPort* rp) {
    PCIDevice* d = rp;
    PCIERootPortClass* rpc = PCIE_ROOT_PORT_GET_CLASS(d);
    pcie_aer_exit(d);
    pcie_chassis_del_slot(rp);
    pcie_cap_exit(d);
    if (rpc->interrupts_uninit) {
        rpc->interrupts_uninit(d);
    }
    pci_bridge_exitfn(d);
}

void rp_instance_post_init(PCIESlot* s) {
    if (!s->speed) {
        s->speed = ZOVA_PCI_EXP_LNK_2_5GT;
    }
    if (!s->width) {
        s->width = 1;
    }
}

constexpr Property rp_properties[] = {
    PROPERTY_BIT(PCIDevice, cap_present, "power_controller_present", 7, true),
    PROPERTY(PCIERootPort, disable_acs, "disable-acs", false),
};

void rp_class_init(PCIERootPortClass* k) {
    k->is_bridge = true;
    k->config_write = rp_write_config;
    k->realize = hook<rp_realize>;
    k->exit = hook<rp_exit>;
    k->reset = rp_reset;
    k->categories |= DEVICE_CATEGORY_BRIDGE;
    device_class_set_props(k, rp_properties);
}

const TypeRegistration<PCIERootPort, PCIERootPortClass> rp_type{{
    .name = TYPE_PCIE_ROOT_PORT,
    .parent = TYPE_PCIE_SLOT,
    .instance_post_init = hook<rp_instance_post_init>,
    .abstract = true,
    .class_init = hook<rp_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

// The generic root port.

constexpr char TYPE_GEN_PCIE_ROOT_PORT[] = "pcie-root-port";
constexpr uint16_t PCI_DEVICE_ID_ZOVA_PCIE_RP = 0x000c;
constexpr unsigned GEN_PCIE_ROOT_PORT_AER_OFFSET = 0x100;
constexpr unsigned GEN_PCIE_ROOT_PORT_ACS_OFFSET = GEN_PCIE_ROOT_PORT_AER_OFFSET + 0x48;
constexpr unsigned GEN_PCIE_ROOT_PORT_MSIX_NR_VECTOR = 1;
constexpr uint64_t GEN_PCIE_ROOT_PORT_IO_RESERVE = 4096;

struct GenPCIERootPort : PCIERootPort {
    bool migrate_msix = true;
    PCIResReserve res_reserve;
};

int gen_rp_interrupts_init(PCIDevice* d, Error** errp) {
    const int rc = msix_init_exclusive_bar(d, GEN_PCIE_ROOT_PORT_MSIX_NR_VECTOR, 0, errp);
    if (rc < 0) {
        return rc;
    }
    msix_vector_use(d, 0);
    return rc;
}

void gen_rp_interrupts_uninit(PCIDevice* d) { msix_uninit_exclusive_bar(d); }

int gen_rp_aer_vector(const PCIDevice*) { return 0; }

bool gen_rp_test_migrate_msix(GenPCIERootPort* s, int) { return s->migrate_msix; }

void gen_rp_realize(GenPCIERootPort* grp, Error** errp) {
    PCIDevice* d = grp;
    PCIERootPortClass* rpc = PCIE_ROOT_PORT_GET_CLASS(d);
    Error* local_err = nullptr;
    rpc->parent_realize(d, &local_err);
    if (local_err) {
        error_forward(errp, local_err);
        return;
    }
    if (grp->res_reserve.io == UINT64_MAX && grp->hotplug && !grp->native_hotplug) {
        grp->res_reserve.io = GEN_PCIE_ROOT_PORT_IO_RESERVE;
    }
    if (pci_bridge_zova_reserve_cap_init(d, 0, grp->res_reserve, errp) < 0) {
        rpc->exit(d);
        return;
    }
    if (!grp->res_reserve.io) {
        pci_word_test_and_clear_mask(&d->wmask[PCI_COMMAND], PCI_COMMAND_IO);
        d->wmask[PCI_IO_BASE] = 0;
        d->wmask[PCI_IO_LIMIT] = 0;
    }
}

constexpr VMStateField gen_rp_msix_field() {
    VMStateField f = VMSTATE_WHOLE(PCIDevice, "msix", vmstate_info_msix);
    f.field_exists = hook<gen_rp_test_migrate_msix>;
    return f;
}

constexpr VMStateField gen_rp_fields[] = {
    VMSTATE_PARENT(GenPCIERootPort, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(GenPCIERootPort, exp.aer_log, vmstate_pcie_aer_log),
    gen_rp_msix_field(),
};
constexpr VMStateDescription gen_rp_vmstate{.name = "pcie-root-port",
                                            .version_id = 1,
                                            .minimum_version_id = 1,
                                            .post_load = hook<pcie_cap_slot_post_load>,
                                            .fields = gen_rp_fields};

constexpr Property gen_rp_properties[] = {
    PROPERTY(GenPCIERootPort, migrate_msix, "x-migrate-msix", true),
    PROPERTY(GenPCIERootPort, res_reserve.bus, "bus-reserve", UINT32_MAX),
    PROPERTY_AS(GenPCIERootPort, res_reserve.io, "io-reserve", zdev_prop_size, UINT64_MAX),
    PROPERTY_AS(GenPCIERootPort, res_reserve.mem_non_pref, "mem-reserve", zdev_prop_size, UINT64_MAX),
    PROPERTY_AS(GenPCIERootPort, res_reserve.mem_pref_32, "pref32-reserve", zdev_prop_size, UINT64_MAX),
    PROPERTY_AS(GenPCIERootPort, res_reserve.mem_pref_64, "pref64-reserve", zdev_prop_size, UINT64_MAX),
    PROPERTY_AS(PCIESlot, speed, "x-speed", zdev_prop_pcie_link_speed, int(PCIE_LINK_SPEED_16)),
    PROPERTY_AS(PCIESlot, width, "x-width", zdev_prop_pcie_link_width, int(PCIE_LINK_WIDTH_32)),
};

void gen_rp_class_init(PCIERootPortClass* k) {
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = PCI_DEVICE_ID_ZOVA_PCIE_RP;
    k->desc = "PCI Express Root Port";
    k->vmsd = &gen_rp_vmstate;
    device_class_set_props(k, gen_rp_properties);
    k->parent_realize = k->realize;
    k->realize = hook<gen_rp_realize>;
    k->aer_vector = gen_rp_aer_vector;
    k->interrupts_init = gen_rp_interrupts_init;
    k->interrupts_uninit = gen_rp_interrupts_uninit;
    k->aer_offset = GEN_PCIE_ROOT_PORT_AER_OFFSET;
    k->acs_offset = GEN_PCIE_ROOT_PORT_ACS_OFFSET;
    k->ssid = 0;
}

const TypeRegistration<GenPCIERootPort> gen_rp_type{{
    .name = TYPE_GEN_PCIE_ROOT_PORT,
    .parent = TYPE_PCIE_ROOT_PORT,
    .class_init = hook<gen_rp_class_init>,
}};

// A root port with MSI, after an Intel I/O hub's.

constexpr char TYPE_IOH3420[] = "ioh3420";
constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint16_t PCI_DEVICE_ID_IOH_EPORT = 0x3420;
constexpr uint8_t PCI_DEVICE_ID_IOH_REV = 0x2;
constexpr uint8_t IOH_EP_SSVID_OFFSET = 0x40;
constexpr uint8_t IOH_EP_MSI_OFFSET = 0x60;
constexpr unsigned IOH_EP_MSI_NR_VECTOR = 2;
constexpr uint8_t IOH_EP_EXP_OFFSET = 0x90;
constexpr uint16_t IOH_EP_AER_OFFSET = 0x100;

// Errors use the second vector whenever the guest gave the port more than one.
int ioh3420_aer_vector(const PCIDevice* d) { return msi_nr_vectors_allocated(d) > 1 ? 1 : 0; }

int ioh3420_interrupts_init(PCIDevice* d, Error** errp) {
    const int rc = msi_init(d, IOH_EP_MSI_OFFSET, IOH_EP_MSI_NR_VECTOR, false, true, errp);
    if (rc < 0) {
        assert(rc == -ENOTSUP);
    }
    return rc;
}

void ioh3420_interrupts_uninit(PCIDevice* d) { msi_uninit(d); }

constexpr VMStateField ioh3420_fields[] = {
    VMSTATE_PARENT(PCIERootPort, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PCIERootPort, exp.aer_log, vmstate_pcie_aer_log),
};
constexpr VMStateDescription ioh3420_vmstate{.name = "ioh-3240-express-root-port",
                                             .version_id = 1,
                                             .minimum_version_id = 1,
                                             .post_load = hook<pcie_cap_slot_post_load>,
                                             .fields = ioh3420_fields};

void ioh3420_class_init(PCIERootPortClass* k) {
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = PCI_DEVICE_ID_IOH_EPORT;
    k->revision = PCI_DEVICE_ID_IOH_REV;
    k->desc = "Intel IOH device id 3420 PCIE Root Port";
    k->vmsd = &ioh3420_vmstate;
    k->aer_vector = ioh3420_aer_vector;
    k->interrupts_init = ioh3420_interrupts_init;
    k->interrupts_uninit = ioh3420_interrupts_uninit;
    k->exp_offset = IOH_EP_EXP_OFFSET;
    k->aer_offset = IOH_EP_AER_OFFSET;
    k->ssvid_offset = IOH_EP_SSVID_OFFSET;
    k->ssid = 0;
}

const TypeRegistration<PCIERootPort> ioh3420_type{{
    .name = TYPE_IOH3420,
    .parent = TYPE_PCIE_ROOT_PORT,
    .class_init = hook<ioh3420_class_init>,
}};

}  // namespace
}  // namespace zova
