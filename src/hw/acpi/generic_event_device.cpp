// The ACPI generic event device.

#include "hw/acpi/generic_event_device.h"

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "hw/acpi/acpi_dev_interface.h"
#include "hw/acpi/nvdimm.h"
#include "hw/mem/nvdimm.h"
#include "hw/mem/pc_dimm.h"
#include "machine/device/hotplug.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Turns platform events into something a guest can poll, and guest register writes into run-state
// requests. An event sets a bit in the selector and pulses the interrupt; the guest then runs the
// _EVT method from build_ged_aml, which reads the selector once and branches on its bits. Plug and
// unplug callbacks sort devices by type and hand DIMMs to the memory hot-plug state held in the
// same device. The selector bits are shared by the register, the sender and the AML, so all three
// must agree on them. Pending bits migrate with the device.
ZOVA_TRACE_EVENT(acpi_ged_write, "addr 0x%lx data 0x%lx");

// The sleep and reset registers, a byte each.
enum GedReg : hwaddr { ACPI_GED_REG_SLEEP_CTL = 0, ACPI_GED_REG_SLEEP_STS = 1, ACPI_GED_REG_RESET = 2 };
constexpr uint8_t ACPI_GED_SLP_TYP_S5 = 0x05;
constexpr uint8_t ACPI_GED_SLP_TYP_SHIFT = 2;
constexpr uint8_t ACPI_GED_SLP_TYP_MASK = 0x07;
constexpr uint8_t ACPI_GED_SLP_EN = 0x20;
constexpr uint8_t ACPI_GED_RESET_VALUE = 0x42;

// The opaque pointer is the embedded GEDState, as acpi_ged_initfn registers it, not the whole
// device.
uint64_t ged_evt_read(GEDState* ged, hwaddr addr, unsigned) {
    if (addr != 0) {
        return 0;
    }
    // Reading is the guest's acknowledgement of everything raised since its last read.
    const uint32_t value = ged->sel;
    // Clearing here means each raised bit is reported once: with 0x3 pending, the first read
    // returns 0x3 and the next returns 0.
    ged->sel = 0;
    return value;
}

// Guest writes are dropped, so the guest can clear bits only by reading and can't raise any
// itself.
void ged_evt_write(GEDState*, hwaddr, uint64_t, unsigned) {}

// Only 4-byte accesses are valid, so a narrow read can't fetch part of the selector and clear the
// rest.
constexpr MemoryRegionOps ged_evt_ops{
    .read = hook<ged_evt_read>,
    .write = hook<ged_evt_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

uint64_t ged_regs_read(AcpiGedState*, hwaddr, unsigned) { return 0; }

void ged_regs_write(AcpiGedState*, hwaddr addr, uint64_t data, unsigned) {
    trace_acpi_ged_write(addr, data);
    switch (addr) {
    case ACPI_GED_REG_SLEEP_CTL:
        // Both the sleep type and the enable bit must be right. For 0x34, 0x34 >> 2 is 0x0d,
        // masked with 0x07 gives 5, and bit 0x20 is set, so shutdown is requested; 0x14 has the
        // same type without the enable bit and does nothing.
        if (((data >> ACPI_GED_SLP_TYP_SHIFT) & ACPI_GED_SLP_TYP_MASK) == ACPI_GED_SLP_TYP_S5 &&
            (data & ACPI_GED_SLP_EN)) {
            zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        }
        return;
    case ACPI_GED_REG_RESET:
        // The whole byte must match; other values are ignored.
        if (data == ACPI_GED_RESET_VALUE) {
            zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
        return;
    default: return;  // the sleep status register has nothing to clear
    }
}

constexpr MemoryRegionOps ged_regs_ops{
    .read = hook<ged_regs_read>,
    .write = hook<ged_regs_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 1},
};

// Raises one selector bit per call. The tests run in order and the first match wins, so a status
// with both the memory and power-down bits set yields only the memory event.
void acpi_ged_send_event(AcpiGedState* s, AcpiEventStatusBits event) {
    uint32_t sel;
    if (event & ACPI_MEMORY_HOTPLUG_STATUS) {
        sel = ACPI_GED_MEM_HOTPLUG_EVT;
    } else if (event & ACPI_POWER_DOWN_STATUS) {
        sel = ACPI_GED_PWR_DOWN_EVT;
    } else if (event & ACPI_NVDIMM_HOTPLUG_STATUS) {
        sel = ACPI_GED_NVDIMM_HOTPLUG_EVT;
    } else {
        warn_report_msg("GED: Unsupported event %d. No irq injected", int(event));
        // Returning before the pulse keeps the guest from being interrupted with no new bit to
        // find.
        return;
    }
    // OR keeps events the guest has not read yet: 0x1 pending plus power-down gives 0x3. The bit
    // must be set before the pulse, or the handler could read an empty selector.
    s->ged_state.sel |= sel;
    zova_irq_pulse(s->irq);
}

void acpi_ged_ospm_status(AcpiGedState* s, std::vector<ACPIOSTInfo>* list) {
    acpi_memory_ospm_status(&s->memhp_state, list);
}

void acpi_ged_device_plug_cb(AcpiGedState* s, Device* dev, Error** errp) {
    // NVDIMM is tested first because such a device also passes the PC-DIMM test and would
    // otherwise take the plain memory path.
    if (object_dynamic_cast(dev, TYPE_NVDIMM)) {
        nvdimm_acpi_plug_cb(s, dev);
    } else if (object_dynamic_cast(dev, TYPE_PC_DIMM)) {
        acpi_memory_plug_cb(s, &s->memhp_state, dev, errp);
    } else {
        error_set_msg(errp, "virt: device plug request for unsupported device type: %s", object_get_typename(dev));
    }
}

// Accepts plain DIMMs only; an NVDIMM ends in the error branch although it is a PC-DIMM too.
void acpi_ged_unplug_request_cb(AcpiGedState* s, Device* dev, Error** errp) {
    if (object_dynamic_cast(dev, TYPE_PC_DIMM) && !object_dynamic_cast(dev, TYPE_NVDIMM)) {
        acpi_memory_unplug_request_cb(s, &s->memhp_state, dev, errp);
    } else {
        error_set_msg(errp, "acpi: device unplug request for unsupported device type: %s", object_get_typename(dev));
    }
}

void acpi_ged_unplug_cb(AcpiGedState* s, Device* dev, Error** errp) {
    if (object_dynamic_cast(dev, TYPE_PC_DIMM)) {
        acpi_memory_unplug_cb(&s->memhp_state, dev, errp);
    } else {
        error_set_msg(errp, "acpi: device unplug for unsupported device type: %s", object_get_typename(dev));
    }
}

// The order of the sysbus_init_mmio calls fixes the region indexes a board maps by: 0 is the event
// selector, 1 memory hot-plug, 2 the sleep and reset registers.
void acpi_ged_initfn(AcpiGedState* s) {
    memory_region_init_with_ops(&s->ged_state.evt, s, &ged_evt_ops, &s->ged_state, TYPE_ACPI_GED, ACPI_GED_EVT_SEL_LEN);
    sysbus_init_mmio(s, &s->ged_state.evt);
    sysbus_init_irq(s, &s->irq);
    s->memhp_state.is_enabled = true;
    memory_region_init_container(&s->container_memhp, s, "memhp container", ACPI_MEMORY_HOTPLUG_IO_LEN);
    sysbus_init_mmio(s, &s->container_memhp);
    // Needs the container already initialised, since the hot-plug registers are placed inside it.
    acpi_memory_hotplug_init(&s->container_memhp, s, &s->memhp_state, 0);
    memory_region_init_with_ops(&s->regs, s, &ged_regs_ops, s, "acpi-ged-regs", ACPI_GED_REG_COUNT);
    sysbus_init_mmio(s, &s->regs);
}

// Defaults to no events. The bitmap shapes only the AML; acpi_ged_send_event doesn't consult it.
constexpr Property acpi_ged_properties[] = {
    PROPERTY(AcpiGedState, ged_event_bitmap, "ged-event", 0),
};

// A bit raised but not yet read must travel with the guest, or the event would be lost after
// migration.
constexpr VMStateField ged_state_fields[] = {VMSTATE(GEDState, sel)};
constexpr VMStateDescription vmstate_ged_state{
    .name = "acpi-ged-state", .version_id = 1, .minimum_version_id = 1, .fields = ged_state_fields};

constexpr VMStateField acpi_ged_memhp_fields[] = {VMSTATE_STRUCT(AcpiGedState, memhp_state, vmstate_memory_hotplug)};
constexpr VMStateDescription vmstate_memhp_state{
    .name = "acpi-ged/memhp", .version_id = 1, .minimum_version_id = 1, .fields = acpi_ged_memhp_fields};

// The error-reporting subsection is sent only once an address is set; with zero it is left out of
// the stream.
bool ghes_needed(AcpiGedState* s) { return s->ghes_state.ghes_addr_le != 0; }

constexpr VMStateField ghes_fields[] = {VMSTATE(AcpiGhesState, ghes_addr_le)};
constexpr VMStateDescription vmstate_ghes{
    .name = "acpi-ghes", .version_id = 1, .minimum_version_id = 1, .fields = ghes_fields};

constexpr VMStateField acpi_ged_ghes_fields[] = {VMSTATE_STRUCT(AcpiGedState, ghes_state, vmstate_ghes)};
constexpr VMStateDescription vmstate_ghes_state{.name = "acpi-ged/ghes",
                                                .version_id = 1,
                                                .minimum_version_id = 1,
                                                .needed = hook<ghes_needed>,
                                                .fields = acpi_ged_ghes_fields};

constexpr VMStateField acpi_ged_fields[] = {VMSTATE_STRUCT(AcpiGedState, ged_state, vmstate_ged_state)};
constexpr const VMStateDescription* acpi_ged_subsections[] = {&vmstate_memhp_state, &vmstate_ghes_state};
constexpr VMStateDescription vmstate_acpi_ged{.name = "acpi-ged",
                                              .version_id = 1,
                                              .minimum_version_id = 1,
                                              .fields = acpi_ged_fields,
                                              .subsections = acpi_ged_subsections};

void acpi_ged_class_init(DeviceClass* dc) {
    dc->desc = "ACPI Generic Event Device";
    dc->vmsd = &vmstate_acpi_ged;
    device_class_set_props(dc, acpi_ged_properties);
    auto* hc = HOTPLUG_HANDLER_CLASS(dc);
    hc->plug = hook<acpi_ged_device_plug_cb>;
    hc->unplug_request = hook<acpi_ged_unplug_request_cb>;
    hc->unplug = hook<acpi_ged_unplug_cb>;
    auto* adevc = ACPI_DEVICE_IF_CLASS(dc);
    adevc->send_event = hook<acpi_ged_send_event>;
    adevc->ospm_status = hook<acpi_ged_ospm_status>;
}

// The two interfaces listed here are what let acpi_ged_class_init cast the class and fill in their
// hooks.
const TypeRegistration<AcpiGedState> acpi_ged_type{{
    .name = TYPE_ACPI_GED,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<acpi_ged_initfn>,
    .class_init = hook<acpi_ged_class_init>,
    .interfaces = {TYPE_HOTPLUG_HANDLER, TYPE_ACPI_DEVICE_IF},
}};

}  // namespace

void build_ged_aml(Aml* table, const char* name, Device* hotplug_dev, uint32_t ged_irq, AmlRegionSpace rs,
                   hwaddr ged_base) {
    const uint32_t events = ACPI_GED(hotplug_dev)->ged_event_bitmap;
    Aml* dev = aml_device_object("%s", name);
    aml_append(dev, aml_named_value("_HID", aml_string_object("ACPI0013")));
    aml_append(dev, aml_named_value("_UID", aml_string_object("GED")));
    Aml* crs = aml_resource_template_object();
    // Edge-triggered to match the pulse in acpi_ged_send_event, which leaves no level for the
    // guest to clear.
    aml_append(crs, aml_interrupt(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE, &ged_irq, 1));
    aml_append(dev, aml_named_value("_CRS", crs));
    aml_append(dev, aml_operation_region_object("EREG", rs, aml_integer(ged_base), ACPI_GED_EVT_SEL_LEN));
    // DWord access matches the 4-byte limit in ged_evt_ops.
    Aml* field = aml_field_object("EREG", AML_DWORD_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_named_field_element("ESEL", 32));
    aml_append(dev, field);

    // Bits outside the three known ones have no branch below, so they stop the build: 0x5 passes,
    // 0x8 is fatal.
    if (events & ~(ACPI_GED_MEM_HOTPLUG_EVT | ACPI_GED_PWR_DOWN_EVT | ACPI_GED_NVDIMM_HOTPLUG_EVT)) {
        error_report_fatal("Unsupported events specified");
    }
    Aml* evt = aml_method("_EVT", 1, AML_SERIALIZED);
    Aml* sel = aml_local(0);
    // ESEL is copied to a local because the read clears it; testing the field again for each bit
    // would lose events.
    aml_append(evt, aml_store_op(aml_name_path("ESEL"), sel));
    for (uint32_t bit : {ACPI_GED_MEM_HOTPLUG_EVT, ACPI_GED_PWR_DOWN_EVT, ACPI_GED_NVDIMM_HOTPLUG_EVT}) {
        if (!(events & bit)) {
            continue;
        }
        // Separate If blocks, not an else chain, so one interrupt can serve several events: a
        // selector of 0x3 runs both the memory and power-down branches.
        Aml* if_ctx = aml_if_block(aml_lequal_op(aml_and_op(sel, aml_integer(bit)), aml_integer(bit)));
        switch (bit) {
        case ACPI_GED_MEM_HOTPLUG_EVT: aml_append(if_ctx, aml_method_call0("\\_SB.MHPC.MSCN")); break;
        // PWRB is a relative name, so the device from acpi_dsdt_add_power_button must sit in a
        // scope that name lookup from here reaches.
        case ACPI_GED_PWR_DOWN_EVT: aml_append(if_ctx, aml_notify_op(aml_name_path("PWRB"), aml_integer(0x80))); break;
        default: aml_append(if_ctx, aml_notify_op(aml_name_path("\\_SB.NVDR"), aml_integer(0x80))); break;
        }
        aml_append(evt, if_ctx);
    }
    aml_append(dev, evt);
    aml_append(table, dev);
}

// The name must stay PWRB, as the _EVT method notifies it by that name.
void acpi_dsdt_add_power_button(Aml* scope) {
    Aml* dev = aml_device_object("PWRB");
    aml_append(dev, aml_named_value("_HID", aml_string_object("PNP0C0C")));
    aml_append(dev, aml_named_value("_UID", aml_integer(0)));
    aml_append(scope, dev);
}

}  // namespace zova
