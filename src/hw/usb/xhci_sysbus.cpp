// "sysbus-xhci": the system-bus wrapper of the xHCI core, for boards and for controllers that embed one. One
// interrupt line per interrupter, exported as the group "sysbus-irq", and DMA through an optional linked region.

#include "hw/usb/xhci_sysbus.h"

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/acpi/aml_build.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Wraps an embedded controller core as a system-bus device. Instance init builds the core and
// republishes its properties under the wrapper; realize brings the core up first, then sizes the
// interrupt lines and picks the DMA address space from what the core holds; reset is forwarded to
// the core. At run time the core calls back through intr_raise_hook, and the callback finds the
// wrapper again through the core's host pointer. A separate helper describes the controller to the
// guest in ACPI.
XhciSysbus* sysbus_of(XhciCore* xhci) { return XHCI_SYSBUS(xhci->host); }

bool xhci_sysbus_intr_raise(XhciCore* xhci, int n, bool level) {
    XhciSysbus* s = sysbus_of(xhci);
    zova_set_irq(s->irq[size_t(n)], level);
    return false;
}

void xhci_sysbus_reset(Device* dev) { xhci_device_reset(&XHCI_SYSBUS(dev)->xhci); }

void xhci_sysbus_realize(XhciSysbus* s, Error** errp) {
    // Must precede the core's realize and stay set: sysbus_of casts this pointer back to the
    // wrapper each time an interrupt changes level.
    object_property_set_link(&s->xhci, "host", s, &error_abort);
    if (!zdev_realize(&s->xhci, nullptr, errp)) {
        return;
    }
    // The lines follow the interrupter count as the core's realize settled it.
    s->irq.assign(s->xhci.intr_count, nullptr);
    // Hands over the vector's own storage, so the vector must not be resized from here on.
    zdev_init_gpio_out_named(s, s->irq.data(), SYSBUS_DEVICE_GPIO_IRQ, int(s->xhci.intr_count));
    if (s->xhci.dma_region) {
        address_space_setup(&s->dma_as, s->xhci.dma_region, "xhci-dma");
        s->xhci.dma_space = &s->dma_as;
    } else {
        s->xhci.dma_space = &system_address_space;
    }
    sysbus_init_mmio(s, &s->xhci.mem);
}

void xhci_sysbus_instance_init(XhciSysbus* s) {
    object_initialize_child(s, "xhci-core", &s->xhci, TYPE_XHCI);
    for (const char* name : {"streams", "p2", "p3", "host"}) {
        object_property_add_alias(s, name, &s->xhci, name);
    }
    // The link writes straight into the core's field, which realize reads once to choose the
    // address space, so it has to be set before then.
    object_property_add_link(s, "dma", TYPE_MEMORY_REGION, &s->xhci.dma_region, zdev_prop_allow_set_link_before_realize,
                             OBJ_PROP_LINK_STRONG);
    s->xhci.intr_update_hook = nullptr;
    s->xhci.intr_raise_hook = xhci_sysbus_intr_raise;
}

constexpr VMStateField xhci_sysbus_fields[] = {VMSTATE_STRUCT(XhciSysbus, xhci, vmstate_xhci)};
constexpr VMStateDescription vmstate_xhci_sysbus{
    .name = "xhci-sysbus", .version_id = 1, .minimum_version_id = 1, .fields = xhci_sysbus_fields};

constexpr Property xhci_sysbus_props[] = {
    PROPERTY(XhciSysbus, xhci.intr_count, "intrs", uint32_t(XHCI_MAXINTRS)),
    PROPERTY(XhciSysbus, xhci.numslots, "slots", uint32_t(XHCI_MAXSLOTS)),
};

void xhci_sysbus_class_init(DeviceClass* dc) {
    dc->reset = xhci_sysbus_reset;
    dc->realize = hook<xhci_sysbus_realize>;
    dc->vmsd = &vmstate_xhci_sysbus;
    device_class_set_props(dc, xhci_sysbus_props);
}

const TypeRegistration<XhciSysbus> xhci_sysbus_type{{
    .name = TYPE_XHCI_SYSBUS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xhci_sysbus_instance_init>,
    .class_init = hook<xhci_sysbus_class_init>,
}};

}  // namespace

void xhci_sysbus_acpi_node(Aml* scope, uint32_t mmio, unsigned irq) {
    Aml* dev = aml_device_object("XHCI");
    Aml* crs = aml_resource_template_object();
    aml_append(crs, aml_memory32_fixed_descriptor(mmio, XHCI_LEN_REGS, AML_READ_WRITE));
    const uint32_t irqs[] = {irq};
    // Lists a single interrupt, however many interrupter lines the device exports.
    aml_append(crs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_EXCLUSIVE, irqs, 1));
    aml_append(dev, aml_named_value("_HID", aml_eisaid("PNP0D10")));
    aml_append(dev, aml_named_value("_CRS", crs));
    aml_append(scope, dev);
}

}  // namespace zova
