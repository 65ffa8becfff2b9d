// The BCM2835 framebuffer: the legacy mailbox channel's register window, through which the guest asks for a mode
// and is told where the frame lies in VideoCore memory, and the scan-out of that frame onto the console.

#include "hw/display/bcm2835_fb.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/display/framebuffer.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "ui/console.h"

namespace zova {
namespace {

// Takes a display mode from the guest as a block in memory, answers it in place and draws the
// resulting frame on the console. A write to the data register clamps the request, fills in pitch,
// address and size, installs the mode and raises the mailbox line; the read that collects the
// answer lowers it. The refresh path works from the same configuration and looks the frame's
// memory up again only when the invalidate flag is set, so code that changes the configuration has
// to set that flag too.
enum Reg : hwaddr { MBOX_DATA = 0x0, MBOX_PENDING = 0x4 };

// Where the firmware puts the frame in VideoCore memory, and the sizes it offers.
constexpr uint32_t FRAME_OFFSET = 0x100000;
constexpr uint32_t XRES_MAX = 3840;
constexpr uint32_t YRES_MAX = 2560;
// These defaults stand in for a size of zero in a request; the device's own starting mode comes
// from its properties.
constexpr uint32_t XRES_DEFAULT = 592;
constexpr uint32_t YRES_DEFAULT = 488;
// The deepest frame the device draws. A request for a deeper one is answered with this depth: its pitch and size
// would not fit the words that answer it, and wrapped they described a frame far smaller than the one asked for.
constexpr uint32_t BPP_MAX = 32;

// The window shows the offsets only when the virtual frame is larger both ways.
bool bcm2835_fb_uses_offsets(const BCM2835FBConfig& c) { return c.xres < c.xres_virtual && c.yres < c.yres_virtual; }

// Bytes from one row to the next. The wider of the two widths counts: 640 pixels shown out of a
// virtual 1280 at 16 bits give 1280 * 2 = 2560.
uint32_t bcm2835_fb_pitch(const BCM2835FBConfig& c) { return std::max(c.xres, c.xres_virtual) * (c.bpp >> 3); }

void bcm2835_fb_resize(BCM2835FBState* s) {
    // The console does not exist yet when realize runs the first reset, so that call does nothing
    // here and realize resizes again later.
    if (s->con) {
        zova_console_resize(s->con, int(s->config.xres), int(s->config.yres));
    }
}

// ---- Drawing ----

void bcm2835_fb_draw_line(BCM2835FBState* s, uint8_t* dst, const uint8_t* src, int width, int) {
    // Converts one row pixel by pixel: the guest's format is unpacked to 8-bit channels, then
    // packed for the depth of the console surface.
    DisplaySurface* surface = zova_console_current_surface(s->con);
    const int bpp = surface_bits_per_pixel(surface);
    while (width--) {
        uint8_t r = 0, g = 0, b = 0;
        switch (s->config.bpp) {
        case 8: {
            // The palette lies at the start of VideoCore memory.
            const uint32_t rgb = address_space_load_u32_le(&s->dma_as, s->vcram_base + 4u * src[0]);
            r = uint8_t(rgb);
            g = uint8_t(rgb >> 8);
            b = uint8_t(rgb >> 16);
            src++;
            break;
        }
        case 16: {
            // Low byte first. The channel bits move to the top of their byte and the low bits stay
            // zero, so a full red of 31 becomes 248.
            const unsigned rgb565 = unsigned(src[0]) | unsigned(src[1]) << 8;
            r = uint8_t(((rgb565 >> 11) & 0x1f) << 3);
            g = uint8_t(((rgb565 >> 5) & 0x3f) << 2);
            b = uint8_t((rgb565 & 0x1f) << 3);
            src += 2;
            break;
        }
        case 24:
            r = src[0];
            g = src[1];
            b = src[2];
            src += 3;
            break;
        case 32:
            r = src[0];
            g = src[1];
            b = src[2];
            src += 4;
            break;
        // Another depth leaves the channels at zero, so its pixels come out black.
        default: break;
        }
        // The cases above unpack as if red came first; for BGR the outer channels trade places
        // once here, whatever the source depth was.
        if (s->config.pixo == 0) {
            std::swap(r, b);
        }
        switch (bpp) {
        // Three bits of red, three of green and two of blue.
        case 8: *dst++ = uint8_t((r & 0xe0) | (g >> 5) << 2 | b >> 6); break;
        case 15: {
            const uint16_t v = uint16_t((r >> 3) << 10 | (g >> 3) << 5 | b >> 3);
            std::memcpy(dst, &v, 2);
            dst += 2;
            break;
        }
        case 16: {
            const uint16_t v = uint16_t((r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
            std::memcpy(dst, &v, 2);
            dst += 2;
            break;
        }
        case 24:
            dst[0] = b;
            dst[1] = g;
            dst[2] = r;
            dst += 3;
            break;
        case 32: {
            const uint32_t v = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
            std::memcpy(dst, &v, 4);
            dst += 4;
            break;
        }
        default: return;
        }
    }
}

void bcm2835_fb_update(BCM2835FBState* s) {
    const BCM2835FBConfig& c = s->config;
    // While a configuration is being installed, size and base may not belong together yet, so the
    // refresh is skipped. The invalidate flag stays set for the next one.
    if (s->lock || c.xres == 0) {
        return;
    }
    const uint32_t src_width = bcm2835_fb_pitch(c);
    const uint32_t xoff = bcm2835_fb_uses_offsets(c) ? c.xoffset : 0;
    const uint32_t yoff = bcm2835_fb_uses_offsets(c) ? c.yoffset : 0;
    DisplaySurface* surface = zova_console_current_surface(s->con);
    // Starts as a count of pixels and leaves the switch as the bytes of one surface row.
    int dest_width = int(c.xres);
    switch (surface_bits_per_pixel(surface)) {
    case 0: return;
    case 8: break;
    case 15:
    case 16: dest_width *= 2; break;
    case 24: dest_width *= 3; break;
    case 32: dest_width *= 4; break;
    default: hardware_error("bcm2835_fb: bad color depth\n");
    }
    // The tracked section is kept between refreshes. A new base, pitch, height or offset therefore
    // takes effect only when `invalidate` is set along with it.
    if (s->invalidate) {
        // The address of the first visible pixel. With a pitch of 2560, a yoffset of 480 and an
        // xoffset of 0, it lies 1228800 bytes past the base.
        const hwaddr base = hwaddr(c.base) + hwaddr(yoff) * src_width + hwaddr(xoff) * (c.bpp >> 3);
        framebuffer_track_section(&s->fbsection, s->dma_mr, base, c.yres, src_width);
    }
    int first = 0;
    int last = 0;
    framebuffer_draw_dirty_rows(surface, &s->fbsection, int(c.xres), int(c.yres), int(src_width), dest_width, 0,
                                s->invalidate, hook<bcm2835_fb_draw_line>, s, &first, &last);
    // A negative first row means that there is nothing to show. The last row is inclusive, so rows
    // 10 to 19 give a height of 10.
    if (first >= 0) {
        dpy_gfx_update_area(s->con, 0, first, int(c.xres), last - first + 1);
    }
    // Cleared only after the drawing call, which needs the flag to redraw rows that are not dirty.
    s->invalidate = false;
}

void bcm2835_fb_invalidate_display(BCM2835FBState* s) { s->invalidate = true; }

constexpr GraphicHwOps bcm2835_fb_ops{
    .invalidate = hook<bcm2835_fb_invalidate_display>,
    .gfx_update = hook<bcm2835_fb_update>,
};

// ---- The framebuffer channel ----

void bcm2835_fb_mbox_push(BCM2835FBState* s, uint32_t value) {
    // The low four bits carry the channel number, so the block is aligned to 16 bytes: 0x5e001
    // names the block at 0x5e000.
    const uint32_t a = value & ~0xfu;
    AddressSpace* as = &s->dma_as;
    BCM2835FBConfig c;
    c.xres = address_space_load_u32_le(as, a);
    c.yres = address_space_load_u32_le(as, a + 4);
    c.xres_virtual = address_space_load_u32_le(as, a + 8);
    c.yres_virtual = address_space_load_u32_le(as, a + 12);
    // The word at 16 is skipped because it belongs to the answer, as do those at 32 and 36.
    c.bpp = address_space_load_u32_le(as, a + 20);
    c.xoffset = address_space_load_u32_le(as, a + 24);
    c.yoffset = address_space_load_u32_le(as, a + 28);
    c.base = s->vcram_base + FRAME_OFFSET;
    // The request has no words for pixel order and alpha, so the current ones carry over.
    c.pixo = s->config.pixo;
    c.alpha = s->config.alpha;
    // Clamping comes before the pitch and size are worked out, so that the answer describes the
    // mode that is installed below.
    bcm2835_fb_clamp_config(&c);

    const uint32_t pitch = bcm2835_fb_pitch(c);
    // At the limits this is 3840 * 4 * 2560 = 39321600, which fits the 32-bit word.
    const uint32_t size = pitch * std::max(c.yres, c.yres_virtual);
    address_space_store_u32_le(as, a + 16, pitch);
    address_space_store_u32_le(as, a + 32, c.base);
    address_space_store_u32_le(as, a + 36, size);

    bcm2835_fb_apply_config(s, &c);
}

uint64_t bcm2835_fb_read(BCM2835FBState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case MBOX_DATA:
        // The answer carries the channel number in its low bits.
        s->pending = false;
        // Collecting the answer ends the request: the line drops, and the next write to the data
        // register is allowed again.
        zova_irq_lower(s->mbox_irq);
        return 1;
    case MBOX_PENDING: return s->pending;
    default: log_guest_error("bcm2835_fb_read: Bad offset %lx\n", offset); return 0;
    }
}

void bcm2835_fb_write(BCM2835FBState* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    case MBOX_DATA:
        // The mailbox holds requests back while one is pending.
        assert(!s->pending && "bcm2835_fb: request while one is pending");
        // Has to be set before the line is raised. The mailbox reads the answer from inside that
        // call, and the read clears the flag; set afterwards it would stay set, and the next
        // request would hit the assertion.
        s->pending = true;
        bcm2835_fb_mbox_push(s, uint32_t(value));
        // Comes last, so that the answer is in guest memory and the mode installed before the
        // mailbox hears of it.
        zova_irq_raise(s->mbox_irq);
        break;
    default: log_guest_error("bcm2835_fb_write: Bad offset %lx\n", offset); break;
    }
}

constexpr MemoryRegionOps bcm2835_fb_mmio_ops{
    .read = hook<bcm2835_fb_read>,
    .write = hook<bcm2835_fb_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Life cycle ----

void bcm2835_fb_reset(BCM2835FBState* s) {
    s->pending = false;
    s->lock = false;
    // Goes back to the creator's mode and drops whatever mode the guest had asked for.
    s->config = s->initial_config;
    s->invalidate = true;
    bcm2835_fb_resize(s);
}

void bcm2835_fb_init(BCM2835FBState* s) {
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_fb_mmio_ops, s, "bcm2835-fb", 0x10);
    // Raising the answer line makes the mailbox take the answer at once, from inside the request's write.
    s->iomem.disable_reentrancy_guard = true;
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->mbox_irq);
}

void bcm2835_fb_realize(BCM2835FBState* s, Error** errp) {
    // Zero is the property's default and so means that it was not set. The test comes before
    // anything is acquired, so there is nothing to undo on this path.
    if (s->vcram_base == 0) {
        error_set_msg(errp, "%s: required vcram-base property not set", "bcm2835_fb_realize");
        return;
    }
    // The creating peripheral block always gives the memory the VideoCore sees.
    Object* obj = object_property_get_link(s, "dma-mr", &error_abort);
    s->dma_mr = static_cast<MemoryRegion*>(obj);

    // With the virtual size equal to the visible one, the offsets are not used, and the first
    // frame shows from its first pixel.
    s->initial_config.xres_virtual = s->initial_config.xres;
    s->initial_config.yres_virtual = s->initial_config.yres;
    s->initial_config.xoffset = 0;
    s->initial_config.yoffset = 0;
    s->initial_config.base = s->vcram_base + FRAME_OFFSET;

    address_space_setup(&s->dma_as, s->dma_mr, "bcm2835-fb-memory");
    // Tells unrealize that there is an address space to tear down, which is not so when realize
    // returned early.
    s->dma_as_ready = true;
    bcm2835_fb_reset(s);
    s->con = graphic_console_create(s, 0, &bcm2835_fb_ops, s);
    // The reset above ran without a console, so the size reaches it only here.
    bcm2835_fb_resize(s);
}

void bcm2835_fb_unrealize(BCM2835FBState* s) {
    // The console goes first, so that no refresh comes in while the section and the address space
    // it draws from are taken away.
    if (s->con) {
        graphic_console_detach(s->con);
    }
    framebuffer_untrack_section(&s->fbsection);
    if (s->dma_as_ready) {
        address_space_teardown(&s->dma_as);
        s->dma_as_ready = false;
    }
}

bool bcm2835_fb_same_geometry(const BCM2835FBConfig& a, const BCM2835FBConfig& b) {
    // Depth is not compared here; the caller checks it separately.
    return a.xres == b.xres && a.yres == b.yres && a.xres_virtual == b.xres_virtual &&
           a.yres_virtual == b.yres_virtual && a.xoffset == b.xoffset && a.yoffset == b.yoffset;
}

int bcm2835_fb_post_load(BCM2835FBState* s, int) {
    // The geometry is the creator's or one a request left clamped: a larger one from the stream sized the console
    // past any frame, and a width past 2^31 turned negative.
    if (!bcm2835_fb_same_geometry(s->config, s->initial_config) || s->config.bpp != s->initial_config.bpp) {
        // Clamping a configuration that is already clamped changes nothing, so a difference shows
        // that no request could have left it. A width of 5000 would become 3840 and the load
        // fails. The creator's own mode is let through above because its properties are not
        // clamped.
        BCM2835FBConfig clamped = s->config;
        bcm2835_fb_clamp_config(&clamped);
        if (!bcm2835_fb_same_geometry(clamped, s->config) || clamped.bpp != s->config.bpp) {
            return -EINVAL;
        }
    }
    // The section is not part of the stream, so the frame has to be looked up again and drawn in
    // full.
    s->invalidate = true;
    bcm2835_fb_resize(s);
    return 0;
}

// These fill the starting mode; realize derives its virtual size, offsets and base.
constexpr Property bcm2835_fb_properties[] = {
    PROPERTY(BCM2835FBState, vcram_base, "vcram-base", uint32_t(0)),
    PROPERTY(BCM2835FBState, vcram_size, "vcram-size", uint32_t(0x4000000)),
    PROPERTY(BCM2835FBState, initial_config.xres, "xres", uint32_t(640)),
    PROPERTY(BCM2835FBState, initial_config.yres, "yres", uint32_t(480)),
    PROPERTY(BCM2835FBState, initial_config.bpp, "bpp", uint32_t(16)),
    PROPERTY(BCM2835FBState, initial_config.pixo, "pixo", uint32_t(1)),
    PROPERTY(BCM2835FBState, initial_config.alpha, "alpha", uint32_t(2)),
};

// The order is the layout of the stream, with eight bytes in it that belong to no field. The
// starting mode is not saved, so post-load compares against the one this device was created with.
constexpr VMStateField bcm2835_fb_fields[] = {
    VMSTATE(BCM2835FBState, lock),
    VMSTATE(BCM2835FBState, invalidate),
    VMSTATE(BCM2835FBState, pending),
    VMSTATE(BCM2835FBState, config.xres),
    VMSTATE(BCM2835FBState, config.yres),
    VMSTATE(BCM2835FBState, config.xres_virtual),
    VMSTATE(BCM2835FBState, config.yres_virtual),
    VMSTATE(BCM2835FBState, config.xoffset),
    VMSTATE(BCM2835FBState, config.yoffset),
    VMSTATE(BCM2835FBState, config.bpp),
    VMSTATE(BCM2835FBState, config.base),
    VMSTATE_UNUSED(8),
    VMSTATE(BCM2835FBState, config.pixo),
    VMSTATE(BCM2835FBState, config.alpha),
};
constexpr VMStateDescription vmstate_bcm2835_fb{
    .name = TYPE_BCM2835_FB,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<bcm2835_fb_post_load>,
    .fields = bcm2835_fb_fields,
};

void bcm2835_fb_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<bcm2835_fb_realize>;
    dc->unrealize = hook<bcm2835_fb_unrealize>;
    dc->reset = hook<bcm2835_fb_reset>;
    dc->vmsd = &vmstate_bcm2835_fb;
    device_class_set_props(dc, bcm2835_fb_properties);
}

const TypeRegistration<BCM2835FBState> bcm2835_fb_type{{
    .name = TYPE_BCM2835_FB,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_fb_init>,
    .class_init = hook<bcm2835_fb_class_init>,
}};

}  // namespace

void bcm2835_fb_clamp_config(BCM2835FBConfig* c) {
    // Upper limits come first and zeros are replaced afterwards. A request of all zeros ends as
    // 592 by 488, both visible and virtual.
    c->xres = std::min(c->xres, XRES_MAX);
    c->xres_virtual = std::min(c->xres_virtual, XRES_MAX);
    c->yres = std::min(c->yres, YRES_MAX);
    c->yres_virtual = std::min(c->yres_virtual, YRES_MAX);
    c->bpp = std::min(c->bpp, BPP_MAX);
    if (c->xres == 0) {
        c->xres = XRES_DEFAULT;
    }
    if (c->yres == 0) {
        c->yres = YRES_DEFAULT;
    }
    // Relies on the visible width being final by now, default included.
    if (c->xres_virtual == 0) {
        c->xres_virtual = c->xres;
    }
    if (c->yres_virtual == 0) {
        c->yres_virtual = c->yres;
    }
    // The test guarantees that the virtual size exceeds the visible one both ways, so the
    // subtractions cannot wrap. A width of 640 in a virtual 1280 allows an xoffset of up to 640.
    // Otherwise the offsets stay as given, and drawing ignores them.
    if (bcm2835_fb_uses_offsets(*c)) {
        c->xoffset = std::min(c->xoffset, c->xres_virtual - c->xres);
        c->yoffset = std::min(c->yoffset, c->yres_virtual - c->yres);
    }
}

void bcm2835_fb_apply_config(BCM2835FBState* s, const BCM2835FBConfig* config) {
    // Holds refreshes off until the configuration and the console size agree again.
    s->lock = true;
    s->config = *config;
    s->invalidate = true;
    bcm2835_fb_resize(s);
    s->lock = false;
}

}  // namespace zova
