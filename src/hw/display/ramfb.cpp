// The RAM framebuffer. A valid record maps the guest memory it names and wraps it as a display surface;
// the mapping lives as long as that surface. Nothing tracks the guest's writes, so every refresh
// redraws the whole frame.

#include "hw/display/ramfb.h"

#include "base/util/hook.h"
#include "hw/nvram/fw_cfg.h"
#include "machine/loader/rom.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/data_dirs.h"
#include "ui/console.h"
#include "ui/pixel_format.h"

namespace zova {
namespace {

uint32_t ramfb_be32(const uint8_t (&field)[4]) {
    return uint32_t(field[0]) << 24 | uint32_t(field[1]) << 16 | uint32_t(field[2]) << 8 | field[3];
}

uint64_t ramfb_be64(const uint8_t (&field)[8]) {
    uint64_t value = 0;
    for (uint8_t byte : field) {
        value = value << 8 | byte;
    }
    return value;
}

// The destroy function of a surface's pixman image: ends the mapping of the guest framebuffer.
void ramfb_surface_unmap(pixman_image_t* image, void* data) {
    const hwaddr length = hwaddr(pixman_image_get_stride(image)) * hwaddr(pixman_image_get_height(image));
    system_memory_unmap(data, false, length);
}

DisplaySurface* ramfb_create_display_surface(int width, int height, pixman_format_code_t format, hwaddr stride,
                                             hwaddr addr) {
    const hwaddr linesize = hwaddr(width) * PIXMAN_FORMAT_BPP(format) / 8;
    if (stride == 0) {
        stride = linesize;
    }
    // The surface's image needs whole 32-bit words between lines; anything else cannot be shown.
    if (stride % 4 != 0 || stride > INT32_MAX) {
        return nullptr;
    }
    const hwaddr size = stride * hwaddr(height - 1) + linesize;
    std::span<uint8_t> mapping = system_memory_map(addr, size, false);
    // The frame is RAM: anything else comes through the one bounce buffer that every device shares, which the
    // surface would hold for as long as it is shown.
    ram_addr_t ram_offset;
    if (mapping.size() != size || !memory_region_from_host_ptr(mapping.data(), &ram_offset)) {
        if (mapping.data()) {
            system_memory_unmap(mapping.data(), false, 0);
        }
        return nullptr;
    }
    DisplaySurface* surface = zova_create_displaysurface_from(width, height, format, int(stride), mapping.data());
    pixman_image_set_destroy_function(surface->image, ramfb_surface_unmap, mapping.data());
    return surface;
}

void ramfb_cfg_written(RamfbState* s, uint64_t, uint64_t) {
    const uint32_t fourcc = ramfb_be32(s->cfg.fourcc);
    const pixman_format_code_t format = zova_fourcc_to_pixman(fourcc);
    const uint32_t width = ramfb_be32(s->cfg.width);
    const uint32_t height = ramfb_be32(s->cfg.height);
    const uint32_t stride = ramfb_be32(s->cfg.stride);
    const uint64_t addr = ramfb_be64(s->cfg.addr);

    if (width < 16 || width > 16000 || height < 16 || height > 12000 || format == 0) {
        return;
    }
    DisplaySurface* surface = ramfb_create_display_surface(int(width), int(height), format, stride, addr);
    if (!surface) {
        return;
    }
    s->width = width;
    s->height = height;
    zova_release_displaysurface(s->pending);
    s->pending = surface;
}

}  // namespace

RamfbState::~RamfbState() {
    // The file leads to this state: it goes with it, so that the guest cannot write into freed memory and a
    // later framebuffer can publish it again.
    if (FwCfg* fw_cfg = published ? fw_cfg_lookup() : nullptr) {
        fw_cfg_remove_file(fw_cfg, "etc/ramfb");
    }
    zova_release_displaysurface(pending);
}

void ramfb_show(ZovaConsole* con, RamfbState* s) {
    if (!s->width || !s->height) {
        return;
    }
    if (s->pending) {
        dpy_gfx_replace_surface(con, s->pending);
        s->pending = nullptr;
    }
    dpy_gfx_update_whole(con);
}

std::unique_ptr<RamfbState> ramfb_setup(Error** errp) {
    FwCfg* fw_cfg = fw_cfg_lookup();
    if (!fw_cfg || !fw_cfg_has_dma(fw_cfg)) {
        error_set_msg(errp, "ramfb device requires fw_cfg with DMA");
        return nullptr;
    }
    auto s = std::make_unique<RamfbState>();
    // The option ROM is firmware from outside; without it, firmware simply finds no VGA BIOS. It is the
    // machine's, and stays for a framebuffer that comes after this one.
    if (find_data_file(DataFileKind::Firmware, "vgabios-ramfb.bin") &&
        !fw_cfg_has_file(fw_cfg, "vgaroms/vgabios-ramfb.bin")) {
        rom_add_vga("vgabios-ramfb.bin");
    }
    fw_cfg_add_file_callback(fw_cfg, "etc/ramfb", nullptr, hook<ramfb_cfg_written>, s.get(),
                             std::span<uint8_t>(reinterpret_cast<uint8_t*>(&s->cfg), sizeof(s->cfg)), false);
    s->published = true;
    return s;
}

}  // namespace zova
