// The system-bus EHCI controllers of SoCs and boards: the abstract "sysbus-ehci-usb", whose classes carry the
// register layout, its models, the FUSBH200 with its vendor register block, and the Chipidea USB module with its
// device-controller and endpoint blocks, which read back constants.

#include <iterator>
#include <string_view>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/ehci.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Registers the system-bus EHCI device types: an abstract base, a family of models built from a
// table, and the Chipidea module with its extra register blocks. Class initialisers put a register
// layout into the class, and ehci_sysbus_init copies it into the embedded core when a device is
// created. The FUSBH200 and Chipidea initialisers then place further regions inside the core's
// memory region, so they depend on the base initialiser having run first. Realize hands over to
// the core and exports the interrupt once that has worked.
constexpr char TYPE_SYS_BUS_EHCI[] = "sysbus-ehci-usb";
constexpr char TYPE_FUSBH200_EHCI[] = "fusbh200-ehci-usb";
constexpr char TYPE_PPC4XX_EHCI[] = "ppc4xx-ehci-usb";
constexpr char TYPE_CHIPIDEA[] = "usb-chipidea";

struct SysBusEHCI : SysBusDevice {
    EHCICore ehci;
};

// Offsets are in bytes. The port registers are counted from the operational registers, not from
// the start of the region: with opregbase 0x140 and portscbase 0x44 the first port is at 0x184.
struct SysBusEHCIClass : SysBusDeviceClass {
    uint16_t capsbase = 0;
    uint16_t opregbase = 0;
    uint16_t portscbase = 0;
    uint16_t portnr = 0;
};

struct FUSBH200EHCI : SysBusEHCI {
    MemoryRegion mem_vendor;
};

struct Chipidea : SysBusEHCI {
    MemoryRegion iomem[3];
};

inline constexpr ObjectCast<SysBusEHCI> SYS_BUS_EHCI{TYPE_SYS_BUS_EHCI};
inline constexpr ClassOf<SysBusEHCIClass> SYS_BUS_EHCI_GET_CLASS{TYPE_SYS_BUS_EHCI};

// The interrupt is exported after the core has realized; on failure the error goes to the caller
// and no interrupt is registered.
void usb_ehci_sysbus_realize(SysBusEHCI* i, Error** errp) {
    EHCICore* s = &i->ehci;
    LocalError err;
    usb_ehci_realize(s, i, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    sysbus_init_irq(i, &s->irq);
}

void usb_ehci_sysbus_unrealize(SysBusEHCI* i) { ehci_core_unrealize(&i->ehci, i); }

void usb_ehci_sysbus_reset(Device* dev) { ehci_core_reset(&SYS_BUS_EHCI(dev)->ehci); }

// The layout has to be in the core before ehci_core_init runs, and the core's region is exported
// to the bus last, once that call has set the core up.
void ehci_sysbus_init(SysBusEHCI* i) {
    EHCICore* s = &i->ehci;
    const SysBusEHCIClass* sec = SYS_BUS_EHCI_GET_CLASS(i);
    s->caps_offset = sec->capsbase;
    s->opreg_offset = sec->opregbase;
    s->ports_offset = sec->portscbase;
    s->port_count = sec->portnr;
    s->dma_as = &system_address_space;
    ehci_core_init(s, i);
    sysbus_init_mmio(i, &s->mem);
}

void ehci_sysbus_finalize(SysBusEHCI* i) { ehci_core_finalize(&i->ehci); }

constexpr Property ehci_sysbus_properties[] = {
    PROPERTY(SysBusEHCI, ehci.maxframes, "maxframes", 128u),
    PROPERTY(SysBusEHCI, ehci.companion_enable, "companion-enable", false),
};

// The core's state is in the stream from version 2 on. Version 1 is still accepted, and then
// carries no such field.
constexpr VMStateField vmstate_ehci_sysbus_fields[] = {VMSTATE_STRUCT(SysBusEHCI, ehci, vmstate_ehci).since(2)};
constexpr VMStateDescription vmstate_ehci_sysbus{
    .name = "ehci-sysbus",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = vmstate_ehci_sysbus_fields,
};

// These are defaults for the subclasses. The model table overwrites all four layout fields, while
// chipidea_class_init leaves portscbase alone and so relies on the 0x44 set here.
void ehci_sysbus_class_init(SysBusEHCIClass* sec) {
    sec->portscbase = 0x44;
    sec->portnr = EHCI_NUM_PORTS;
    sec->realize = hook<usb_ehci_sysbus_realize>;
    sec->unrealize = hook<usb_ehci_sysbus_unrealize>;
    sec->vmsd = &vmstate_ehci_sysbus;
    sec->reset = usb_ehci_sysbus_reset;
    sec->categories |= DEVICE_CATEGORY_USB;
    device_class_set_props(sec, ehci_sysbus_properties);
}

const TypeRegistration<SysBusEHCI, SysBusEHCIClass> ehci_sysbus_type{{
    .name = TYPE_SYS_BUS_EHCI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<ehci_sysbus_init>,
    .instance_finalize = hook<ehci_sysbus_finalize>,
    .abstract = true,
    .class_init = hook<ehci_sysbus_class_init>,
}};

struct EHCISysBusLayout {
    const char* name;
    uint16_t capsbase;
    uint16_t opregbase;
    uint16_t portscbase;
    uint16_t portnr;
};

// The registration keeps pointers to these rows as class data, so the table needs static storage.
// A new model that needs no device code of its own is one more row.
constexpr EHCISysBusLayout ehci_sysbus_models[] = {
    {"platform-ehci-usb", 0x00, 0x20, 0x44, 6}, {"exynos4210-ehci-usb", 0x00, 0x10, 0x44, 6},
    {"aw-h3-ehci-usb", 0x00, 0x10, 0x44, 6},    {"npcm7xx-ehci-usb", 0x00, 0x10, 0x44, 1},
    {"tegra2-ehci-usb", 0x100, 0x140, 0x44, 6}, {TYPE_PPC4XX_EHCI, 0x00, 0x10, 0x44, 6},
    {TYPE_FUSBH200_EHCI, 0x00, 0x10, 0x20, 1},
};

void ehci_sysbus_model_class_init(SysBusEHCIClass* sec, const EHCISysBusLayout* layout) {
    sec->capsbase = layout->capsbase;
    sec->opregbase = layout->opregbase;
    sec->portscbase = layout->portscbase;
    sec->portnr = layout->portnr;
}

// Its companion controllers are part of the SoC.
void ehci_ppc4xx_init(SysBusEHCI* i) { i->ehci.companion_enable = true; }

// The FUSBH200's vendor registers follow its port register; the map's offsets are the controller's, so its region
// serves them from there. The words read their fixed values and ignore writes, as do the block's other words.
constexpr hwaddr FUSBH200_VENDOR_BASE = 0x34;

// Stands in as the bad-offset logger of the register maps here, so that accesses to offsets
// without a row pass silently.
void ehci_log_nothing(const char*, hwaddr, bool) {}

constexpr RegisterRow<EHCICore> fusbh200_rows[] = {
    {.offset = 0x34, .name = "EOF_ASTR", .reset = 0x00000041},
    {.offset = 0x40, .name = "BMCSR", .reset = 0x00000508},
};
static_assert(register_rows_valid(fusbh200_rows));

constexpr RegisterMap<EHCICore> fusbh200_map{
    .rows = fusbh200_rows,
    .read_prefix = "fusbh200_ehci_read",
    .write_prefix = "fusbh200_ehci_write",
    .log_bad_offset = ehci_log_nothing,
};

// The region's offset is turned back into the controller's before the lookup: a read at 0xc in the
// region is 0x40 in the map and returns BMCSR, 0x508.
uint64_t fusbh200_ehci_read(EHCICore* s, hwaddr addr, unsigned size) {
    return register_map_read(fusbh200_map, s, FUSBH200_VENDOR_BASE + addr, size);
}

void fusbh200_ehci_write(EHCICore* s, hwaddr addr, uint64_t value, unsigned size) {
    register_map_write(fusbh200_map, s, FUSBH200_VENDOR_BASE + addr, uint32_t(value), size);
}

constexpr MemoryRegionOps fusbh200_ehci_mmio_ops{
    .read = hook<fusbh200_ehci_read>,
    .write = hook<fusbh200_ehci_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// The region's place is computed from the layout and must come out as FUSBH200_VENDOR_BASE: 0x10 +
// 0x20 + 4 * 1 = 0x34. With its size of 0x4c it ends at 0x80. The callbacks get the core as their
// opaque pointer, since the map is typed on EHCICore.
void fusbh200_ehci_init(FUSBH200EHCI* f) {
    EHCICore* s = &f->ehci;
    memory_region_init_with_ops(&f->mem_vendor, f, &fusbh200_ehci_mmio_ops, s, "fusbh200", 0x4c);
    memory_region_attach_subregion(&s->mem, hwaddr(s->opreg_offset) + s->ports_offset + 4 * hwaddr(s->port_count),
                                   &f->mem_vendor);
}

const TypeFamilyRegistration ehci_sysbus_models_registration{[] {
    for (const EHCISysBusLayout& layout : ehci_sysbus_models) {
        TypeInfo info{
            .name = layout.name,
            .parent = TYPE_SYS_BUS_EHCI,
            .class_init = hook<ehci_sysbus_model_class_init>,
            .class_data = &layout,
        };
        // Wrapping the name in a string_view compares the characters; comparing the two pointers
        // would not be reliable.
        if (std::string_view(layout.name) == TYPE_PPC4XX_EHCI) {
            info.instance_init = hook<ehci_ppc4xx_init>;
        }
        if (std::string_view(layout.name) == TYPE_FUSBH200_EHCI) {
            info.instance_init = hook<fusbh200_ehci_init>;
            // Registered with its own instance type, because fusbh200_ehci_init writes mem_vendor,
            // which lies beyond a plain SysBusEHCI.
            type_register<FUSBH200EHCI>(info);
        } else {
            type_register(info);
        }
    }
}};

// ---- Chipidea ----

uint64_t chipidea_read(Chipidea*, hwaddr, unsigned) { return 0; }

// Drops the value. It serves the device-controller block too, so chipidea_dc_map is used for reads
// alone.
void chipidea_write(Chipidea*, hwaddr, uint64_t, unsigned) {}

// The device controller's two words read their fixed values; writes are ignored, as at the other offsets.
constexpr RegisterRow<Chipidea> chipidea_dc_rows[] = {
    {.offset = 0x0, .name = "DCIVERSION", .reset = 0x1},
    {.offset = 0x4, .name = "DCCPARAMS", .reset = 0x100},
};
static_assert(register_rows_valid(chipidea_dc_rows));

constexpr RegisterMap<Chipidea> chipidea_dc_map{
    .rows = chipidea_dc_rows,
    .read_prefix = "chipidea_dc_read",
    .write_prefix = "chipidea_write",
    .log_bad_offset = ehci_log_nothing,
};

uint64_t chipidea_dc_read(Chipidea* ci, hwaddr offset, unsigned size) {
    return register_map_read(chipidea_dc_map, ci, offset, size);
}

constexpr MemoryRegionOps chipidea_ops{
    .read = hook<chipidea_read>,
    .write = hook<chipidea_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps chipidea_dc_ops{
    .read = hook<chipidea_dc_read>,
    .write = hook<chipidea_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The blocks fill the gaps around the EHCI registers: misc ends at 0x100, where the capability
// registers start, and endpoints starts at 0x1a4, past the single port register at 0x184. The
// table must not have more entries than iomem has elements.
void chipidea_init(Chipidea* ci) {
    EHCICore* s = &ci->ehci;
    struct Block {
        const char* name;
        hwaddr offset;
        uint64_t size;
        const MemoryRegionOps* ops;
    };
    const Block blocks[] = {
        {"usb-chipidea.misc", 0x000, 0x100, &chipidea_ops},
        {"usb-chipidea.dc", 0x120, 0x8, &chipidea_dc_ops},
        {"usb-chipidea.endpoints", 0x1a4, 0x3c, &chipidea_ops},
    };
    for (size_t i = 0; i < std::size(blocks); i++) {
        memory_region_init_with_ops(&ci->iomem[i], ci, blocks[i].ops, ci, blocks[i].name, blocks[i].size);
        memory_region_attach_subregion(&s->mem, blocks[i].offset, &ci->iomem[i]);
    }
}

void chipidea_class_init(SysBusEHCIClass* sec) {
    sec->capsbase = 0x100;
    sec->opregbase = 0x140;
    sec->portnr = 1;
    sec->desc = "Chipidea USB Module";
}

const TypeRegistration<Chipidea> chipidea_type{{
    .name = TYPE_CHIPIDEA,
    .parent = TYPE_SYS_BUS_EHCI,
    .instance_init = hook<chipidea_init>,
    .class_init = hook<chipidea_class_init>,
}};

}  // namespace
}  // namespace zova
