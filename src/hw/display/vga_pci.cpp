// The PCI VGA cards: "VGA", a primary card with the legacy window, ports and option ROM, and "secondary-vga",
// which decodes nothing of the legacy kind. BAR 0 is the video memory; BAR 2 holds the EDID blob, the VGA
// registers, the Bochs VBE registers and the extended registers.

#include <cstring>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/acpi/acpi_dev_interface.h"
#include "hw/display/edid.h"
#include "hw/display/vbe.h"
#include "hw/display/vga.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/portio.h"
#include "ui/console.h"

namespace zova {
namespace {

// Two device types share one state struct and one set of BAR 2 handlers, and differ in how they
// are realized. Realize sets up the common VGA state first, then the console and the BARs; the
// windows in BAR 2 are subregions of one container, chosen by bits in the flags field. Guest
// accesses to those windows are turned into calls on the same VGA and VBE register functions, so
// the state behind them is the common VGA state. Exit reads the same flags to undo what realize
// built, so they must not change in between.
inline constexpr char TYPE_PCI_VGA[] = "pci-vga";

// These are bit numbers, not masks: pci_vga_flag() shifts 1 by them and PROPERTY_BIT takes them as
// they are. With all three on, flags is 2 + 4 + 8 = 14.
enum PciVgaFlags : unsigned {
    PCI_VGA_FLAG_ENABLE_MMIO = 1,
    PCI_VGA_FLAG_ENABLE_QEXT = 2,
    PCI_VGA_FLAG_ENABLE_EDID = 3,
};

// Indexes into PciVgaState::mrs, which has one slot for each value; a new window needs a larger
// array too.
enum PciVgaWindow { PCI_VGA_WINDOW_IOPORT, PCI_VGA_WINDOW_BOCHS, PCI_VGA_WINDOW_QEXT, PCI_VGA_WINDOW_EDID };

// mmio is the container behind BAR 2 and mrs holds its windows. A slot whose feature is off is
// never initialized or attached, so check the flag before touching it.
struct PciVgaState : PCIDevice {
    VgaCommonState vga;
    uint32_t flags = 0;
    ZovaEdidInfo edid_info;
    MemoryRegion mmio;
    MemoryRegion mrs[4];
    uint8_t edid_blob[384] = {};
};

bool pci_vga_flag(const PciVgaState* d, PciVgaFlags flag) { return d->flags & (1u << flag); }

// ---- BAR 2 windows ----

uint64_t pci_vga_ioport_read(PciVgaState* d, hwaddr addr, unsigned size) {
    // Offset 0 of the window stands for port 0x3c0, so offset 0x14 reaches port 0x3d4.
    const uint32_t port = uint32_t(addr) + 0x3c0;
    switch (size) {
    case 1: return vga_register_read(&d->vga, port);
    // The port itself gives the low byte and the next port the high byte.
    case 2: return vga_register_read(&d->vga, port) | (vga_register_read(&d->vga, port + 1) << 8);
    default: return 0;
    }
}

void pci_vga_ioport_write(PciVgaState* d, hwaddr addr, uint64_t value, unsigned size) {
    const uint32_t port = uint32_t(addr) + 0x3c0;
    switch (size) {
    case 1: vga_register_write(&d->vga, port, uint32_t(value)); break;
    case 2:
        // An index and data pair, such as CRTC index and value, in one access.
        vga_register_write(&d->vga, port, uint32_t(value & 0xff));
        // The low byte has to go first. Writing 0x120c at offset 0x14 puts 0x0c in port 0x3d4,
        // which selects the CRTC register, and then 0x12 in port 0x3d5, which lands in the
        // register just selected.
        vga_register_write(&d->vga, port + 1, uint32_t((value >> 8) & 0xff));
        break;
    default: break;
    }
}

uint64_t pci_vga_bochs_read(PciVgaState* d, hwaddr addr, unsigned) {
    // The registers are 16 bits wide and lie side by side, so the byte offset halves to the index:
    // offset 8 is register 4. The index is written to the common VGA state and stays selected
    // after the access.
    vbe_index_write(&d->vga, 0, uint32_t(addr >> 1));
    return vbe_data_read(&d->vga, 0);
}

void pci_vga_bochs_write(PciVgaState* d, hwaddr addr, uint64_t value, unsigned) {
    // The select must come before the data write, which goes to whichever register the index
    // names.
    vbe_index_write(&d->vga, 0, uint32_t(addr >> 1));
    vbe_data_write(&d->vga, 0, uint32_t(value));
}

uint64_t pci_vga_qext_read(PciVgaState* d, hwaddr addr, unsigned) {
    switch (addr) {
    case PCI_VGA_QEXT_REG_SIZE: return PCI_VGA_QEXT_SIZE;
    // Reports the current order as one of the two constants that the write handler accepts, so a
    // value read here can be written back.
    case PCI_VGA_QEXT_REG_BYTEORDER: return d->vga.big_endian_fb ? PCI_VGA_QEXT_BIG_ENDIAN : PCI_VGA_QEXT_LITTLE_ENDIAN;
    default: return 0;
    }
}

void pci_vga_qext_write(PciVgaState* d, hwaddr addr, uint64_t value, unsigned) {
    if (addr != PCI_VGA_QEXT_REG_BYTEORDER) {
        return;
    }
    // Only the two known constants change the order; with another value the framebuffer keeps the
    // one it has.
    if (value == PCI_VGA_QEXT_BIG_ENDIAN) {
        d->vga.big_endian_fb = true;
    } else if (value == PCI_VGA_QEXT_LITTLE_ENDIAN) {
        d->vga.big_endian_fb = false;
    }
}

// The guest may use accesses of up to 4 bytes, but the handlers are given at most 2, so a 4-byte
// access reaches them as two 2-byte ones.
constexpr MemoryRegionOps pci_vga_ioport_ops{
    .read = hook<pci_vga_ioport_read>,
    .write = hook<pci_vga_ioport_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 2},
};

// The handlers see 2-byte accesses only, which is why they ignore the size. A 4-byte access at
// offset 8 covers registers 4 and 5.
constexpr MemoryRegionOps pci_vga_bochs_ops{
    .read = hook<pci_vga_bochs_read>,
    .write = hook<pci_vga_bochs_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 2, .max_access_size = 2},
};

// Only aligned register-sized accesses of 4 bytes are valid, so the handlers can compare the
// offset alone.
constexpr MemoryRegionOps pci_vga_qext_ops{
    .read = hook<pci_vga_qext_read>,
    .write = hook<pci_vga_qext_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// Fills the container with its windows. The port and Bochs windows are unconditional, while qext
// and edid decide the other two; pci_secondary_vga_exit() must mirror these choices.
void pci_vga_mmio_layout(PciVgaState* d, Object* owner, MemoryRegion* parent, MemoryRegion* subs, bool qext,
                         bool edid) {
    memory_region_init_with_ops(&subs[PCI_VGA_WINDOW_IOPORT], owner, &pci_vga_ioport_ops, d, "vga ioports remapped",
                                PCI_VGA_IOPORT_SIZE);
    memory_region_attach_subregion(parent, PCI_VGA_IOPORT_OFFSET, &subs[PCI_VGA_WINDOW_IOPORT]);

    memory_region_init_with_ops(&subs[PCI_VGA_WINDOW_BOCHS], owner, &pci_vga_bochs_ops, d, "bochs dispi interface",
                                PCI_VGA_BOCHS_SIZE);
    memory_region_attach_subregion(parent, PCI_VGA_BOCHS_OFFSET, &subs[PCI_VGA_WINDOW_BOCHS]);

    if (qext) {
        memory_region_init_with_ops(&subs[PCI_VGA_WINDOW_QEXT], owner, &pci_vga_qext_ops, d, "zova extended regs",
                                    PCI_VGA_QEXT_SIZE);
        memory_region_attach_subregion(parent, PCI_VGA_QEXT_OFFSET, &subs[PCI_VGA_WINDOW_QEXT]);
    }
    if (edid) {
        // The blob is built from edid_info, which the properties fill, so this has to run after
        // they are set, as it does from realize.
        zova_edid_build(d->edid_blob, &d->edid_info);
        zova_edid_region_init(&subs[PCI_VGA_WINDOW_EDID], owner, d->edid_blob, sizeof(d->edid_blob));
        memory_region_attach_subregion(parent, 0, &subs[PCI_VGA_WINDOW_EDID]);
    }
}

// Builds the whole of BAR 2 but does not register it; the realize functions do that once the
// container is filled.
void pci_vga_mmio_create(PciVgaState* d) {
    // What no window covers reads all ones.
    memory_region_init_with_ops(&d->mmio, d, &unassigned_port_ops, d, "vga.mmio", PCI_VGA_MMIO_SIZE);
    // Revision 2 in the configuration space goes with the extended registers, so a guest can tell
    // from it that they are there.
    if (pci_vga_flag(d, PCI_VGA_FLAG_ENABLE_QEXT)) {
        pci_set_byte(&d->config[PCI_REVISION_ID], 2);
    }
    pci_vga_mmio_layout(d, d, &d->mmio, d->mrs, pci_vga_flag(d, PCI_VGA_FLAG_ENABLE_QEXT),
                        pci_vga_flag(d, PCI_VGA_FLAG_ENABLE_EDID));
}

// ---- Life cycle ----

void pci_vga_realize(PciVgaState* d, Error** errp) {
    // On failure errp carries the reason, and nothing below has been set up.
    VgaCommonState* s = &d->vga;
    if (!vga_common_init(s, d, errp)) {
        return;
    }
    vga_attach_legacy(s, d, pci_address_space(d), pci_address_space_io(d), true);
    s->console = graphic_console_create(d, 0, s->hw_ops, s);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->vram);
    // With "mmio" off there is no BAR 2 and d->mmio stays uninitialized, which is why
    // pci_vga_exit() tests this flag before it goes near the windows.
    if (pci_vga_flag(d, PCI_VGA_FLAG_ENABLE_MMIO)) {
        pci_vga_mmio_create(d);
        pci_register_bar(d, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &d->mmio);
    }
}

void pci_secondary_vga_realize(PciVgaState* d, Error** errp) {
    VgaCommonState* s = &d->vga;
    if (!vga_common_init(s, d, errp)) {
        return;
    }
    s->console = graphic_console_create(d, 0, s->hw_ops, s);
    // No test of the MMIO flag here: this card has no "mmio" property, so the bit stays clear and
    // BAR 2 is made regardless.
    pci_vga_mmio_create(d);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->vram);
    pci_register_bar(d, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &d->mmio);
}

void pci_secondary_vga_exit(PciVgaState* d) {
    graphic_console_detach(d->vga.console);
    // Free the name of the video memory, so that a card plugged in at the same place can take it.
    vmstate_unregister_ram_region(&d->vga.vram);
    memory_region_del_subregion(&d->mmio, &d->mrs[PCI_VGA_WINDOW_IOPORT]);
    memory_region_del_subregion(&d->mmio, &d->mrs[PCI_VGA_WINDOW_BOCHS]);
    // Only windows that were attached may be removed, so these tests repeat those made when the
    // layout was built.
    if (pci_vga_flag(d, PCI_VGA_FLAG_ENABLE_QEXT)) {
        memory_region_del_subregion(&d->mmio, &d->mrs[PCI_VGA_WINDOW_QEXT]);
    }
    if (pci_vga_flag(d, PCI_VGA_FLAG_ENABLE_EDID)) {
        memory_region_del_subregion(&d->mmio, &d->mrs[PCI_VGA_WINDOW_EDID]);
    }
}

// The primary card cannot be unplugged, but it goes with its bus or when a later step of its realize fails.
void pci_vga_exit(PciVgaState* d) {
    vga_detach_legacy(&d->vga);
    // The secondary card's exit also detaches the console and unregisters the video memory, so the
    // early return keeps both from being done twice.
    if (pci_vga_flag(d, PCI_VGA_FLAG_ENABLE_MMIO)) {
        pci_secondary_vga_exit(d);
        return;
    }
    graphic_console_detach(d->vga.console);
    vmstate_unregister_ram_region(&d->vga.vram);
}

void pci_secondary_vga_reset(PciVgaState* d) { vga_reset_state(&d->vga); }

// This property and the byte-order register in BAR 2 share one field, so a change made through
// either shows in the other.
bool pci_vga_get_big_endian_fb(PciVgaState* d, Error**) { return d->vga.big_endian_fb; }

void pci_vga_set_big_endian_fb(PciVgaState* d, bool value, Error**) { d->vga.big_endian_fb = value; }

// Adds the property to each instance, whereas the primary card adds it once to its class in
// vga_class_init().
void pci_secondary_vga_init(PciVgaState* d) {
    object_property_add_bool(d, "big-endian-framebuffer", hook<pci_vga_get_big_endian_fb>,
                             hook<pci_vga_set_big_endian_fb>);
}

// Sleep states the device can be put in: only the deepest is offered, and only by a QXL card.
void vga_build_aml(Object* adev, Aml* scope) {
    // Under ACPI, _SxD gives the device power state that goes with sleep state x. An object that
    // casts to "qxl-vga" returns 3 (D3) for _S3D; for other devices all three methods return 0
    // (D0).
    const struct {
        const char* name;
        uint64_t value;
    } methods[] = {
        {"_S1D", 0},
        {"_S2D", 0},
        {"_S3D", object_dynamic_cast(adev, "qxl-vga") ? 3u : 0u},
    };
    for (const auto& m : methods) {
        Aml* method = aml_method(m.name, 0, AML_NOTSERIALIZED);
        aml_append(method, aml_return_op(aml_integer(m.value)));
        aml_append(scope, method);
    }
}

// ---- Tables and types ----

constexpr Property vga_pci_properties[] = {
    PROPERTY(PciVgaState, vga.vram_size_mb, "vgamem_mb", uint32_t(16)),
    PROPERTY_BIT(PciVgaState, flags, "mmio", PCI_VGA_FLAG_ENABLE_MMIO, true),
    PROPERTY_BIT(PciVgaState, flags, "zova-extended-regs", PCI_VGA_FLAG_ENABLE_QEXT, true),
    PROPERTY_BIT(PciVgaState, flags, "edid", PCI_VGA_FLAG_ENABLE_EDID, true),
    PROPERTY(PciVgaState, edid_info.pref_width, "xres", uint32_t(0)),
    PROPERTY(PciVgaState, edid_info.pref_height, "yres", uint32_t(0)),
    PROPERTY(PciVgaState, edid_info.max_width, "xmax", uint32_t(0)),
    PROPERTY(PciVgaState, edid_info.max_height, "ymax", uint32_t(0)),
    PROPERTY(PciVgaState, edid_info.refresh_rate, "refresh_rate", uint32_t(0)),
    PROPERTY(PciVgaState, vga.global_vmstate, "global-vmstate", false),
};

// Unlike the primary card's list, this one has neither "mmio" nor "global-vmstate". The default
// flags are therefore 4 + 8 = 12.
constexpr Property secondary_pci_properties[] = {
    PROPERTY(PciVgaState, vga.vram_size_mb, "vgamem_mb", uint32_t(16)),
    PROPERTY_BIT(PciVgaState, flags, "zova-extended-regs", PCI_VGA_FLAG_ENABLE_QEXT, true),
    PROPERTY_BIT(PciVgaState, flags, "edid", PCI_VGA_FLAG_ENABLE_EDID, true),
    PROPERTY(PciVgaState, edid_info.pref_width, "xres", uint32_t(0)),
    PROPERTY(PciVgaState, edid_info.pref_height, "yres", uint32_t(0)),
    PROPERTY(PciVgaState, edid_info.max_width, "xmax", uint32_t(0)),
    PROPERTY(PciVgaState, edid_info.max_height, "ymax", uint32_t(0)),
    PROPERTY(PciVgaState, edid_info.refresh_rate, "refresh_rate", uint32_t(0)),
};

// The order of the fields is the order in the migration stream, so it cannot change without a new
// version. The flags and the EDID settings are not among them: both sides must be started with the
// same properties.
constexpr VMStateField vga_pci_fields[] = {
    VMSTATE_PARENT(PciVgaState, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PciVgaState, vga, vmstate_vga_common),
};
// Version 2 is also the minimum, so an older stream is refused.
constexpr VMStateDescription vga_pci_vmstate{
    .name = "vga", .version_id = 2, .minimum_version_id = 2, .fields = vga_pci_fields};

// Runs for the abstract parent, so both cards have the same IDs and migration description; the
// class code is left to each card.
void pci_vga_class_init(PCIDeviceClass* k) {
    k->vendor_id = PCI_VENDOR_ID_BOCHS;
    k->device_id = PCI_DEVICE_ID_BOCHS_VGA;
    k->vmsd = &vga_pci_vmstate;
    k->categories |= DEVICE_CATEGORY_DISPLAY;
    ACPI_DEV_AML_IF_CLASS(k)->build_dev_aml = vga_build_aml;
}

void vga_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_vga_realize>;
    k->exit = hook<pci_vga_exit>;
    k->romfile = "vgabios-stdvga.bin";
    k->class_id = PCI_CLASS_DISPLAY_VGA;
    k->hotpluggable = false;
    device_class_set_props(k, vga_pci_properties);
    object_class_property_add_bool(k, "big-endian-framebuffer", hook<pci_vga_get_big_endian_fb>,
                                   hook<pci_vga_set_big_endian_fb>);
}

// No option ROM is named and hotpluggable is not turned off, so this card can come and go at run
// time and its exit must leave nothing behind.
void secondary_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_secondary_vga_realize>;
    k->exit = hook<pci_secondary_vga_exit>;
    k->class_id = PCI_CLASS_DISPLAY_OTHER;
    k->reset = hook<pci_secondary_vga_reset>;
    device_class_set_props(k, secondary_pci_properties);
}

// Abstract, so it cannot be created itself; it carries what the two cards below inherit.
const TypeRegistration<PciVgaState> pci_vga_type{{
    .name = TYPE_PCI_VGA,
    .parent = TYPE_PCI_DEVICE,
    .abstract = true,
    .class_init = hook<pci_vga_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE, TYPE_ACPI_DEV_AML_IF},
}};

const TypeRegistration<PciVgaState> vga_type{{
    .name = "VGA",
    .parent = TYPE_PCI_VGA,
    .class_init = hook<vga_class_init>,
}};

const TypeRegistration<PciVgaState> secondary_vga_type{{
    .name = "secondary-vga",
    .parent = TYPE_PCI_VGA,
    .instance_init = hook<pci_secondary_vga_init>,
    .class_init = hook<secondary_class_init>,
}};

}  // namespace
}  // namespace zova
