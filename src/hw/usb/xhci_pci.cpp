// The PCI wrappers of the xHCI core: the abstract "pci-xhci", the generic "zova-xhci" and "nec-usb-xhci", which
// identifies as an NEC controller and enables the core's NEC behaviour. They give the core its DMA space and
// interrupts (INTx, MSI or MSI-X) and map its registers as BAR 0.

#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie.h"
#include "hw/usb/xhci.h"
#include "machine/device/properties.h"
#include "schema/common.h"

namespace zova {
namespace {

// Embeds an XhciCore in a PCI device and joins the two through a "host" link and two hooks.
// Instance init creates the core and settles its limits and flags; realize then hands it the link
// and hooks, realizes it, and adds the capabilities, the register BAR and the DMA address space.
// At run time the core calls the hooks, which find the PCI device again through the link and turn
// interrupter events into PCI interrupts. The msix_used flag of each interrupter records which
// MSI-X vectors are in use, and it is what post-load works from after a migration.
ZOVA_TRACE_EVENT(usb_xhci_irq_msix_use, "nr %d");
ZOVA_TRACE_EVENT(usb_xhci_irq_msix_unuse, "nr %d");

constexpr uint16_t PCI_VENDOR_ID_NEC = 0x1033;
constexpr uint16_t PCI_DEVICE_ID_NEC_UPD720200 = 0x0194;
constexpr uint16_t PCI_DEVICE_ID_ZOVA_XHCI = 0x000d;

struct XhciPci : PCIDevice {
    XhciCore xhci;
    OnOffAuto msi = OnOffAuto::ON_OFF_AUTO_AUTO;
    OnOffAuto msix = OnOffAuto::ON_OFF_AUTO_AUTO;
};

// Staging copies of the core settings: the properties write here, and nec_xhci_instance_init
// carries the values into the core.
struct XhciNec : XhciPci {
    uint32_t flags = 0;
    uint32_t intrs = 0;
    uint32_t slots = 0;
};

inline constexpr ObjectCast<XhciPci> XHCI_PCI{TYPE_XHCI_PCI};

// Depends on the core's "host" link, so the hooks can work only once realize has set it.
XhciPci* pci_of(XhciCore* xhci) { return XHCI_PCI(xhci->host); }

// Returns true only when a message was sent. A pin change returns false, as does a lowered level
// under MSI or MSI-X, where nothing is sent. For example, n = 3 with level = true sends vector 3
// under MSI-X, but does nothing with both modes off, because only interrupter 0 drives the pin.
bool xhci_pci_intr_raise(XhciCore* xhci, int n, bool level) {
    XhciPci* s = pci_of(xhci);
    if (n == 0 && !(msix_enabled(s) || msi_enabled(s))) {
        pci_set_irq(s, level);
    }
    if (msix_enabled(s) && level) {
        msix_notify(s, unsigned(n));
        return true;
    }
    if (msi_enabled(s) && level) {
        msi_notify(s, unsigned(n));
        return true;
    }
    return false;
}

void xhci_pci_intr_update(XhciCore* xhci, int n, bool enable) {
    XhciPci* s = pci_of(xhci);
    if (!msix_enabled(s)) {
        return;
    }
    XhciIntr* intr = &xhci->intr[n];
    // A repeated request stops here, so each change of msix_used goes with exactly one use or
    // unuse call.
    if (enable == intr->msix_used) {
        return;
    }
    if (enable) {
        trace_usb_xhci_irq_msix_use(n);
        msix_vector_use(s, unsigned(n));
        intr->msix_used = true;
    } else {
        trace_usb_xhci_irq_msix_unuse(n);
        msix_vector_unuse(s, unsigned(n));
        intr->msix_used = false;
    }
}

// Runs both as the type's instance_init and again from realize. It assigns feature_flags whole, so
// bits set earlier in the core are lost.
void nec_xhci_instance_init(XhciNec* s) {
    s->xhci.feature_flags = s->flags;
    s->xhci.intr_count = s->intrs;
    s->xhci.numslots = s->slots;
}

void usb_xhci_pci_realize(XhciPci* s, Error** errp) {
    s->config[PCI_CLASS_PROG] = 0x30;  // xHCI
    s->config[PCI_INTERRUPT_PIN] = 0x01;
    s->config[PCI_CACHE_LINE_SIZE] = 0x10;
    s->config[0x60] = 0x30;  // serial bus release number 3.0

    XhciCore* xhci = &s->xhci;
    // Must come before the core is realized, which would otherwise see the old counts and flags.
    // The exact name match is also what makes the downcast to XhciNec valid.
    if (strcmp(object_get_typename(s), TYPE_NEC_XHCI) == 0) {
        // The NEC properties as the user left them, not only their defaults from creation.
        nec_xhci_instance_init(static_cast<XhciNec*>(s));
    }
    object_property_set_link(xhci, "host", s, &error_abort);
    xhci->intr_update_hook = xhci_pci_intr_update;
    xhci->intr_raise_hook = xhci_pci_intr_raise;
    if (!zdev_realize(xhci, nullptr, errp)) {
        return;
    }
    if (strcmp(object_get_typename(s), TYPE_NEC_XHCI) == 0) {
        xhci->nec_mode = true;
    }

    if (s->msi != OnOffAuto::ON_OFF_AUTO_OFF) {
        LocalError err;
        const int ret = msi_init(s, 0x70, xhci->intr_count, true, false, err.out());
        // Any failure but "not supported" is a mistake of ours.
        assert(!ret || ret == -ENOTSUP);
        // With msi=on, lack of support fails the realize; with msi=auto the device carries on
        // without MSI.
        if (ret && s->msi == OnOffAuto::ON_OFF_AUTO_ON) {
            error_append_hint(err.out(), "You have to use msi=auto (default) or msi=off with this machine type.\n");
            err.forward(errp);
            return;
        }
        assert(!err || s->msi == OnOffAuto::ON_OFF_AUTO_AUTO);
    }

    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, &xhci->mem);

    // On a conventional bus the PCI Express capability is left out unless the force flag asks for
    // it. The XHCI_FLAG_ constants are bit numbers, hence the shift.
    if (pci_bus_is_express(pci_get_bus(s)) || (xhci->feature_flags & (1 << XHCI_FLAG_FORCE_PCIE_ENDCAP))) {
        const int ret = pcie_endpoint_cap_init(s, 0xa0);
        assert(ret > 0);
    }

    if (s->msix != OnOffAuto::ON_OFF_AUTO_OFF) {
        LocalError ignored;
        // The vector table and the pending bits sit inside the register region of BAR 0, at 0x3000
        // and 0x3800. The 0x800 bytes between them hold 128 table entries of 16 bytes.
        msix_init(s, uint16_t(xhci->intr_count), &xhci->mem, 0, 0x3000, &xhci->mem, 0, 0x3800, 0x90, ignored.out());
    }
    xhci->dma_space = pci_get_address_space(s);
}

void usb_xhci_pci_exit(XhciPci* s) {
    // Both parts of the MSI-X table lived in the core's container.
    if (msix_present(s)) {
        msix_uninit(s, &s->xhci.mem, &s->xhci.mem);
    }
}

void xhci_pci_reset(Device* dev) { xhci_device_reset(&XHCI_PCI(dev)->xhci); }

// Runs once the fields are loaded, so msix_used holds the incoming state. With intr_count = 4 and
// only interrupter 2 flagged, vector 2 is marked used and 0, 1 and 3 unused.
int xhci_pci_vmstate_post_load(XhciPci* s, int) {
    // Without an MSI-X table there is no vector to mark.
    if (!msix_present(s)) {
        return 0;
    }
    for (uint32_t i = 0; i < s->xhci.intr_count; i++) {
        if (s->xhci.intr[i].msix_used) {
            msix_vector_use(s, i);
        } else {
            msix_vector_unuse(s, i);
        }
    }
    return 0;
}

// Lets these core properties be set on the PCI device itself; realize sets "host" directly on the
// core.
void xhci_alias_core_properties(Object* obj, XhciCore* xhci) {
    for (const char* name : {"streams", "p2", "p3", "host"}) {
        object_property_add_alias(obj, name, xhci, name);
    }
}

void xhci_instance_init(XhciPci* s) {
    // Whether it is an express device depends on the bus it lands on.
    s->cap_present |= ZOVA_PCI_CAP_EXPRESS;
    object_initialize_child(s, "xhci-core", &s->xhci, TYPE_XHCI);
    xhci_alias_core_properties(s, &s->xhci);
}

// Fixes in code what the NEC variant exposes as properties. The core must already exist, which the
// parent type's instance_init sees to.
void zova_xhci_instance_init(XhciPci* s) {
    s->msi = OnOffAuto::ON_OFF_AUTO_OFF;
    s->msix = OnOffAuto::ON_OFF_AUTO_AUTO;
    s->xhci.intr_count = XHCI_MAXINTRS;
    s->xhci.numslots = XHCI_MAXSLOTS;
    s->xhci.feature_flags |= 1 << XHCI_FLAG_SS_FIRST;
}

constexpr VMStateField xhci_pci_fields[] = {
    VMSTATE_PARENT(XhciPci, PCIDevice, vmstate_pci_device),
    VMSTATE_WHOLE(XhciPci, "msix", vmstate_info_msix),
    VMSTATE_STRUCT(XhciPci, xhci, vmstate_xhci),
};
constexpr VMStateDescription vmstate_xhci_pci{
    .name = "xhci",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<xhci_pci_vmstate_post_load>,
    .fields = xhci_pci_fields,
};

void xhci_pci_class_init(PCIDeviceClass* k) {
    k->categories |= DEVICE_CATEGORY_USB;
    k->reset = xhci_pci_reset;
    k->vmsd = &vmstate_xhci_pci;
    k->realize = hook<usb_xhci_pci_realize>;
    k->exit = hook<usb_xhci_pci_exit>;
    k->class_id = PCI_CLASS_SERIAL_USB;
}

void zova_xhci_class_init(PCIDeviceClass* k) {
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = PCI_DEVICE_ID_ZOVA_XHCI;
    k->revision = 0x01;
}

// The two bit properties share the flags word. By default only the XHCI_FLAG_SS_FIRST bit is set,
// the same bit the generic variant sets.
constexpr Property nec_xhci_properties[] = {
    PROPERTY(XhciNec, msi, "msi", OnOffAuto::ON_OFF_AUTO_AUTO),
    PROPERTY(XhciNec, msix, "msix", OnOffAuto::ON_OFF_AUTO_AUTO),
    PROPERTY_BIT(XhciNec, flags, "superspeed-ports-first", XHCI_FLAG_SS_FIRST, true),
    PROPERTY_BIT(XhciNec, flags, "force-pcie-endcap", XHCI_FLAG_FORCE_PCIE_ENDCAP, false),
    PROPERTY(XhciNec, intrs, "intrs", uint32_t(XHCI_MAXINTRS)),
    PROPERTY(XhciNec, slots, "slots", uint32_t(XHCI_MAXSLOTS)),
};

void nec_xhci_class_init(PCIDeviceClass* k) {
    device_class_set_props(k, nec_xhci_properties);
    k->vendor_id = PCI_VENDOR_ID_NEC;
    k->device_id = PCI_DEVICE_ID_NEC_UPD720200;
    k->revision = 0x03;
}

// Lists both bus interfaces because the device may sit on either kind of bus; realize checks which
// one it got.
const TypeRegistration<XhciPci> xhci_pci_type{{
    .name = TYPE_XHCI_PCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<xhci_instance_init>,
    .abstract = true,
    .class_init = hook<xhci_pci_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE, INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

// Names no instance struct because the generic variant adds no state to XhciPci.
const TypeRegistration<> zova_xhci_type{{
    .name = TYPE_ZOVA_XHCI,
    .parent = TYPE_XHCI_PCI,
    .instance_init = hook<zova_xhci_instance_init>,
    .class_init = hook<zova_xhci_class_init>,
}};

const TypeRegistration<XhciNec> nec_xhci_type{{
    .name = TYPE_NEC_XHCI,
    .parent = TYPE_XHCI_PCI,
    .instance_init = hook<nec_xhci_instance_init>,
    .class_init = hook<nec_xhci_class_init>,
}};

}  // namespace
}  // namespace zova
