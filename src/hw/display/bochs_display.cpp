// bochs-display: a PCI display adapter without VGA legacy. BAR 0 is the framebuffer; BAR 2 holds the
// EDID blob, the Bochs VBE registers and the extended registers. The registers are plain storage: a mode
// is only checked when the display is refreshed, and a bad one shows nothing new.

#include <bit>
#include <cstring>

#include "base/util/error.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "hw/display/edid.h"
#include "hw/display/vbe.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie.h"
#include "machine/device/properties.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/memory_region.h"
#include "ui/console.h"

namespace zova {
namespace {

// Emulates a PCI framebuffer card: the guest stores a mode in plain registers and draws straight
// into video memory. Nothing reacts to a register write. Each refresh derives a BochsDisplayMode
// from vbe_regs and big_endian_fb, puts a new surface on the console if that mode differs from the
// one last shown, and otherwise sends the rows that the dirty log reports. Realize has to settle
// the memory size before it creates the regions, and it switches on the dirty logging the refresh
// relies on. The migration record leaves out the shown mode, which a refresh derives again.
inline constexpr char TYPE_BOCHS_DISPLAY[] = "bochs-display";

// Lies past the 64-byte standard header of PCI configuration space, where capabilities may be
// placed.
constexpr uint8_t BOCHS_DISPLAY_EXP_OFFSET = 0x80;

// Width and height are in pixels; stride, offset and size are in bytes. A default value has zero
// dimensions, which bochs_display_mode_get refuses, so the first valid mode counts as a change.
struct BochsDisplayMode {
    pixman_format_code_t format = pixman_format_code_t(0);
    uint32_t bytepp = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint64_t offset = 0;
    uint64_t size = 0;

    // Covers the offset and the format too, so panning within video memory or flipping the byte
    // order alone also leads to a new surface.
    bool operator==(const BochsDisplayMode&) const = default;
};

struct BochsDisplayState : PCIDevice {
    ZovaConsole* console = nullptr;
    MemoryRegion vram;
    MemoryRegion mmio;
    MemoryRegion vbe;
    MemoryRegion qext;
    MemoryRegion edid;

    // In bytes; realize checks the configured value and then rounds it up to a power of two.
    uint64_t vgamem = 16 * MiB;
    bool enable_edid = true;
    ZovaEdidInfo edid_info;
    uint8_t edid_blob[256] = {};

    uint16_t vbe_regs[VBE_DISPI_INDEX_NB] = {};
    bool big_endian_fb = false;

    // The mode of the surface now on the console, which can differ from the registers: a disabled
    // or invalid mode leaves it untouched.
    BochsDisplayMode mode;
};

// ---- Registers ----

uint64_t bochs_display_vbe_read(BochsDisplayState* s, hwaddr addr, unsigned) {
    const unsigned index = unsigned(addr >> 1);
    switch (index) {
    case VBE_DISPI_INDEX_ID: return VBE_DISPI_ID5;
    // Counted in 64 KiB units, so the default 16 MiB reads as 256. This index and the ID are
    // answered before the array is consulted, so a guest write to them is stored but never read
    // back.
    case VBE_DISPI_INDEX_VIDEO_MEMORY_64K: return s->vgamem / (64 * KiB);
    }
    if (index >= VBE_DISPI_INDEX_NB) {
        return 0xffff;
    }
    return s->vbe_regs[index];
}

void bochs_display_vbe_write(BochsDisplayState* s, hwaddr addr, uint64_t val, unsigned) {
    const unsigned index = unsigned(addr >> 1);
    if (index >= VBE_DISPI_INDEX_NB) {
        return;
    }
    // No check happens here, so the guest may program width, height and depth in any order; a
    // half-written combination is judged at the next refresh.
    s->vbe_regs[index] = uint16_t(val);
}

uint64_t bochs_display_qext_read(BochsDisplayState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case PCI_VGA_QEXT_REG_SIZE: return PCI_VGA_QEXT_SIZE;
    case PCI_VGA_QEXT_REG_BYTEORDER: return s->big_endian_fb ? PCI_VGA_QEXT_BIG_ENDIAN : PCI_VGA_QEXT_LITTLE_ENDIAN;
    default: return 0;
    }
}

void bochs_display_qext_write(BochsDisplayState* s, hwaddr addr, uint64_t val, unsigned) {
    if (addr != PCI_VGA_QEXT_REG_BYTEORDER) {
        return;
    }
    // Two exact values switch the byte order; any other value leaves it as it is.
    if (val == PCI_VGA_QEXT_BIG_ENDIAN) {
        s->big_endian_fb = true;
    } else if (val == PCI_VGA_QEXT_LITTLE_ENDIAN) {
        s->big_endian_fb = false;
    }
}

// What the parts of BAR 2 without registers give.
uint64_t bochs_display_mmio_read(BochsDisplayState*, hwaddr, unsigned size) {
    // Gives all ones for the access size: 2 bytes yield (1 << 16) - 1 = 0xffff. Eight bytes need
    // their own case because shifting a 64-bit value by 64 is undefined.
    return size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (size * 8)) - 1;
}

void bochs_display_mmio_write(BochsDisplayState*, hwaddr, uint64_t, unsigned) {}

// The guest may use 1 to 4 byte accesses, while the handlers are declared for 2-byte units; that
// is why they turn an address into an index by halving it, so offset 6 is index 3.
constexpr MemoryRegionOps bochs_display_vbe_ops{
    .read = hook<bochs_display_vbe_read>,
    .write = hook<bochs_display_vbe_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 2, .max_access_size = 2},
};

constexpr MemoryRegionOps bochs_display_qext_ops{
    .read = hook<bochs_display_qext_read>,
    .write = hook<bochs_display_qext_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps bochs_display_mmio_ops{
    .read = hook<bochs_display_mmio_read>,
    .write = hook<bochs_display_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

// ---- Display ----

int bochs_display_mode_get(BochsDisplayState* s, BochsDisplayMode* mode) {
    // Returns 0 with a complete mode, or -1. After -1 the target may be untouched or half filled,
    // so the caller must not use it.
    const uint16_t* vbe = s->vbe_regs;
    if (!(vbe[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED)) {
        return -1;
    }
    *mode = {};
    switch (vbe[VBE_DISPI_INDEX_BPP]) {
    case 16:
        // The byte order of 16-bit pixels cannot be switched.
        mode->format = PIXMAN_r5g6b5;
        mode->bytepp = 2;
        break;
    case 32:
        // pixman names the channels from the top of a native word: on a little-endian host
        // x8r8g8b8 lies in memory as B, G, R, X and b8g8r8x8 as X, R, G, B.
        mode->format = s->big_endian_fb ? PIXMAN_b8g8r8x8 : PIXMAN_x8r8g8b8;
        mode->bytepp = 4;
        break;
    default: return -1;
    }
    mode->width = vbe[VBE_DISPI_INDEX_XRES];
    mode->height = vbe[VBE_DISPI_INDEX_YRES];
    // A virtual width left at 0 or below the visible width would make lines overlap, so the
    // visible width is the minimum. With 1024 pixels, virtual width 0 and 32 bits, the stride is
    // 4096.
    const uint32_t virt_width = std::max<uint32_t>(vbe[VBE_DISPI_INDEX_VIRT_WIDTH], mode->width);
    mode->stride = virt_width * mode->bytepp;
    mode->size = uint64_t(mode->stride) * mode->height;
    // With 4 bytes a pixel, stride 4096, X offset 16 and Y offset 2 this gives 64 + 8192 = 8256.
    mode->offset =
        uint64_t(vbe[VBE_DISPI_INDEX_X_OFFSET]) * mode->bytepp + uint64_t(vbe[VBE_DISPI_INDEX_Y_OFFSET]) * mode->stride;
    if (mode->width < 64 || mode->height < 64) {
        return -1;
    }
    // A surface over VRAM needs lines of whole 32-bit words, which an odd width at 16 bits does not give.
    if (mode->stride % 4) {
        return -1;
    }
    // Both terms are 64-bit and built from 16-bit registers, so the sum cannot wrap. This keeps
    // the surface that the refresh lays over video memory inside it.
    if (mode->offset + mode->size > s->vgamem) {
        return -1;
    }
    return 0;
}

void bochs_display_refresh(BochsDisplayState* s) {
    BochsDisplayMode mode;
    if (bochs_display_mode_get(s, &mode) < 0) {
        return;
    }
    // This path returns without clearing the dirty log, so rows written before the switch may be
    // sent once more by the next refresh.
    if (mode != s->mode) {
        s->mode = mode;
        uint8_t* ptr = memory_region_get_ram_ptr(&s->vram);
        DisplaySurface* surface = zova_create_displaysurface_from(int(mode.width), int(mode.height), mode.format,
                                                                  int(mode.stride), ptr + mode.offset);
        dpy_gfx_replace_surface(s->console, surface);
        dpy_gfx_update_whole(s->console);
        return;
    }

    // Taking and clearing the bits in one step means that a guest write during the loop below is
    // marked anew and reaches the next refresh.
    DirtySnapshot snap = memory_region_snapshot_and_clear_dirty(&s->vram, mode.offset, mode.size, DIRTY_MEMORY_VGA);
    // First row of the current run of dirty rows, or -1 outside a run. If rows 3 to 5 are dirty,
    // row 6 closes the run with one update at y 3, height 3.
    int ys = -1;
    for (uint32_t y = 0; y < mode.height; y++) {
        const bool dirty =
            memory_region_snapshot_get_dirty(&s->vram, snap, mode.offset + uint64_t(mode.stride) * y, mode.stride);
        if (dirty && ys < 0) {
            ys = int(y);
        }
        if (!dirty && ys >= 0) {
            dpy_gfx_update_area(s->console, 0, ys, int(mode.width), int(y) - ys);
            ys = -1;
        }
    }
    // A run that reaches the last row meets no clean row to close it.
    if (ys >= 0) {
        dpy_gfx_update_area(s->console, 0, ys, int(mode.width), int(mode.height) - ys);
    }
}

constexpr GraphicHwOps bochs_display_hw_ops{
    .gfx_update = hook<bochs_display_refresh>,
};

// ---- Life cycle ----

void bochs_display_realize(BochsDisplayState* s, Error** errp) {
    if (s->vgamem < 4 * MiB) {
        error_set_msg(errp, "bochs-display: video memory too small");
        return;
    }
    if (s->vgamem > 256 * MiB) {
        error_set_msg(errp, "bochs-display: video memory too big");
        return;
    }
    // A PCI memory BAR needs a power-of-two size, so 5 MiB becomes 8 MiB. The upper limit is
    // itself a power of two, so rounding cannot exceed it. The region and BAR below depend on the
    // final size.
    s->vgamem = std::bit_ceil(s->vgamem);

    s->console = graphic_console_create(s, 0, &bochs_display_hw_ops, s);

    memory_region_init_ram_migratable(&s->vram, s, "bochs-display-vram", s->vgamem, &error_fatal);
    memory_region_init_with_ops(&s->vbe, s, &bochs_display_vbe_ops, s, "bochs dispi interface", PCI_VGA_BOCHS_SIZE);
    memory_region_init_with_ops(&s->qext, s, &bochs_display_qext_ops, s, "zova extended regs", PCI_VGA_QEXT_SIZE);
    memory_region_init_with_ops(&s->mmio, s, &bochs_display_mmio_ops, s, "bochs-display-mmio", PCI_VGA_MMIO_SIZE);
    // The register blocks are laid over the plain region, whose own handlers answer for the gaps
    // between them.
    memory_region_attach_subregion(&s->mmio, PCI_VGA_BOCHS_OFFSET, &s->vbe);
    memory_region_attach_subregion(&s->mmio, PCI_VGA_QEXT_OFFSET, &s->qext);

    pci_set_byte(&s->config[PCI_REVISION_ID], 2);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->vram);
    pci_register_bar(s, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);

    // Without EDID nothing is mapped at offset 0, and reads there get the all-ones answer of the
    // plain region.
    if (s->enable_edid) {
        zova_edid_build(s->edid_blob, &s->edid_info);
        zova_edid_region_init(&s->edid, s, s->edid_blob, sizeof(s->edid_blob));
        memory_region_attach_subregion(&s->mmio, 0, &s->edid);
    }

    if (pci_bus_is_express(pci_get_bus(s))) {
        const int ret = pcie_endpoint_cap_init(s, BOCHS_DISPLAY_EXP_OFFSET);
        assert(ret > 0);
    } else {
        // On a conventional bus the flag set by bochs_display_init is withdrawn, as no Express
        // capability was added.
        s->cap_present &= ~ZOVA_PCI_CAP_EXPRESS;
    }

    // Without this log the refresh would find no changed rows after the first full update.
    memory_region_set_log(&s->vram, true, DIRTY_MEMORY_VGA);
}

bool bochs_display_get_big_endian_fb(BochsDisplayState* s, Error**) { return s->big_endian_fb; }

// Shares the field with the byte order register, so a change shows at the next refresh, as a new
// format for 32-bit modes.
void bochs_display_set_big_endian_fb(BochsDisplayState* s, bool value, Error**) { s->big_endian_fb = value; }

void bochs_display_init(BochsDisplayState* s) {
    // Express-capable until realize finds which bus it is on.
    s->cap_present |= ZOVA_PCI_CAP_EXPRESS;
    object_property_add_bool(s, "big-endian-framebuffer", hook<bochs_display_get_big_endian_fb>,
                             hook<bochs_display_set_big_endian_fb>);
}

void bochs_display_exit(BochsDisplayState* s) {
    graphic_console_detach(s->console);
    // Free the name of the video memory, so that a card plugged in at the same place can take it.
    vmstate_unregister_ram_region(&s->vram);
}

// ---- Tables and type ----

constexpr Property bochs_display_properties[] = {
    PROPERTY_AS(BochsDisplayState, vgamem, "vgamem", zdev_prop_size, 16 * MiB),
    PROPERTY(BochsDisplayState, enable_edid, "edid", true),
    PROPERTY(BochsDisplayState, edid_info.pref_width, "xres", uint32_t(0)),
    PROPERTY(BochsDisplayState, edid_info.pref_height, "yres", uint32_t(0)),
    PROPERTY(BochsDisplayState, edid_info.max_width, "xmax", uint32_t(0)),
    PROPERTY(BochsDisplayState, edid_info.max_height, "ymax", uint32_t(0)),
    PROPERTY(BochsDisplayState, edid_info.refresh_rate, "refresh_rate", uint32_t(0)),
};

constexpr VMStateField bochs_display_fields[] = {
    VMSTATE_PARENT(BochsDisplayState, PCIDevice, vmstate_pci_device),
    VMSTATE(BochsDisplayState, vbe_regs),
    VMSTATE(BochsDisplayState, big_endian_fb),
};
constexpr VMStateDescription bochs_display_vmstate{
    .name = "bochs-display", .version_id = 0, .fields = bochs_display_fields};

void bochs_display_class_init(PCIDeviceClass* k) {
    k->categories |= DEVICE_CATEGORY_DISPLAY;
    device_class_set_props(k, bochs_display_properties);
    k->vmsd = &bochs_display_vmstate;
    k->realize = hook<bochs_display_realize>;
    k->exit = hook<bochs_display_exit>;
    k->romfile = "vgabios-bochs-display.bin";
    k->vendor_id = PCI_VENDOR_ID_BOCHS;
    k->device_id = PCI_DEVICE_ID_BOCHS_VGA;
    k->class_id = PCI_CLASS_DISPLAY_OTHER;
}

const TypeRegistration<BochsDisplayState> bochs_display_type{{
    .name = TYPE_BOCHS_DISPLAY,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<bochs_display_init>,
    .class_init = hook<bochs_display_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE, INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
