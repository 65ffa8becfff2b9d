// The memory and I/O resources of an assigned PCI function: its six BARs, each a container over the device
// region with direct windows where the kernel allows them; BARs smaller than a host page; the option ROM, sized
// from the function and read from it at the guest's first access; and the legacy VGA ranges.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/util/host_memory.h"
#include "base/zobject/zdict.h"
#include "hw/vfio/pci.h"
#include "machine/cpu/vcpu.h"

namespace zova {

// Builds and tears down the memory regions through which the guest reaches an assigned function's
// BARs, option ROM and legacy VGA ranges. For a BAR, vfio_bar_prepare has to run before
// vfio_bar_register, which acts on the size and type stored by the first. Teardown has two steps:
// vfio_bars_exit detaches the regions, then vfio_bars_finalize frees them. The ROM is only sized
// at setup; its contents are fetched by the first guest read and served from memory afterwards.
// VGA accesses go to the device descriptor one by one. All state lives in VFIOPCIDevice.
ZOVA_TRACE_EVENT(vfio_pci_size_rom, "%s ROM:%x");
ZOVA_TRACE_EVENT(vfio_quirk_rom_in_denylist, "%s %04x:%04x");
ZOVA_TRACE_EVENT(vfio_pci_load_rom, "Device %s ROM:\n  size: 0x%lx, offset: 0x%lx, flags: 0x%lx");
ZOVA_TRACE_EVENT(vfio_rom_read, " (%s, 0x%lx, 0x%x) = 0x%lx");
ZOVA_TRACE_EVENT(vfio_vga_read, " (0x%lx, %d) = 0x%lx");
ZOVA_TRACE_EVENT(vfio_vga_write, " (0x%lx, 0x%lx, %d)");

// ---- BARs ----

void vfio_bar_prepare(VFIOPCIDevice* vdev, int nr) {
    // A zero region size means the BAR is not implemented. Every early return here leaves
    // bar->size as it was, zero by default, and vfio_bar_register takes zero as "do not register".
    VFIOBAR* bar = &vdev->bars[nr];
    if (!bar->region.size) {
        return;
    }
    uint8_t buf[4];
    ssize_t got =
        vfio_syscalls.pread(vdev->vbasedev.fd, buf, sizeof(buf), vdev->config_offset + PCI_BASE_ADDRESS_0 + 4 * nr);
    if (got != ssize_t(sizeof(buf))) {
        error_report_msg("vfio: Failed to read BAR %d (%s)", nr, std::strerror(got < 0 ? errno : EFAULT));
        return;
    }
    const uint32_t reg = pci_get_long(buf);
    // The low bits mean different things per kind, so the I/O bit is tested first: bit 2 marks a
    // 64-bit memory BAR but is an address bit in an I/O BAR. A register of 0xe000000c gives mem64
    // and type 0xc; 0xc001 gives ioport and type 1.
    bar->ioport = reg & PCI_BASE_ADDRESS_SPACE_IO;
    bar->mem64 = !bar->ioport && (reg & PCI_BASE_ADDRESS_MEM_TYPE_64);
    bar->type = uint8_t(reg & (bar->ioport ? 0x3 : 0xf));
    // A BAR decodes a power of two; a region of another size is shown in the smallest BAR that holds it.
    if (bar->region.size > uint64_t{1} << 63) {
        error_report_msg("vfio: BAR %d of 0x%" PRIx64 " bytes is larger than a BAR can be", nr,
                         uint64_t(bar->region.size));
        return;
    }
    // A region of 0x1800 bytes gives a BAR of 0x2000; a size that is already a power of two stays
    // the same.
    bar->size = std::bit_ceil(bar->region.size);
}

// Wraps the device region in a container of the rounded-up BAR size and gives the container to the
// PCI core. The container, not the region, is the BAR, so it can be larger than what the device
// backs.
void vfio_bar_register(VFIOPCIDevice* vdev, int nr) {
    VFIOBAR* bar = &vdev->bars[nr];
    if (!bar->size) {
        return;
    }
    const std::string name = string_printf("%s base BAR %d", vdev->vbasedev.name.c_str(), nr);
    // Owned through a raw pointer until vfio_bars_finalize unparents and deletes it.
    bar->mr = new MemoryRegion;
    memory_region_init_container(bar->mr, vdev, name, bar->size);
    if (bar->region.size) {
        memory_region_attach_subregion(bar->mr, 0, bar->region.mem);
        // A failed mmap is not fatal: region.mem is already attached and still carries the
        // accesses, only through the slower trapped path.
        if (vfio_region_mmap(&bar->region)) {
            error_report_msg("Failed to mmap %s BAR %d. Performance may be slow", vdev->vbasedev.name.c_str(), nr);
        }
    }
    pci_register_bar(vdev, nr, bar->type, bar->mr);
}

// Detaches without freeing: the quirks leave first, then the VGA ranges, then each region leaves
// its container. The MemoryRegion objects and bar.mr must outlive this call, because
// vfio_bars_finalize still works on them.
void vfio_bars_exit(VFIOPCIDevice* vdev) {
    for (int i = 0; i < PCI_ROM_SLOT; i++) {
        vfio_bar_quirk_exit(vdev, i);
    }
    if (vdev->vga) {
        if (vdev->vga_regions[ZOVA_PCI_VGA_MEM]) {
            pci_unregister_vga(vdev);
        }
        vfio_vga_quirk_exit(vdev);
    }
    for (VFIOBAR& bar : vdev->bars) {
        vfio_region_exit(&bar.region);
        if (bar.mr && bar.region.size && bar.region.mem) {
            memory_region_del_subregion(bar.mr, bar.region.mem);
        }
    }
}

// Frees what vfio_bars_exit detached, so it must run after it. Quirks go before the regions and
// containers of the BARs.
void vfio_bars_finalize(VFIOPCIDevice* vdev) {
    for (int i = 0; i < PCI_ROM_SLOT; i++) {
        vfio_bar_quirk_finalize(vdev, i);
    }
    if (vdev->vga) {
        vfio_vga_quirk_finalize(vdev);
        for (VFIOVGARegion& region : vdev->vga->region) {
            // These MemoryRegions are members of the VFIOVGA object, so they must be unparented
            // before vga.reset() destroys their storage.
            object_unparent(&region.mem);
        }
        vdev->vga.reset();
    }
    for (VFIOBAR& bar : vdev->bars) {
        vfio_region_finalize(&bar.region);
        if (bar.mr) {
            object_unparent(bar.mr);
            delete bar.mr;
            bar.mr = nullptr;
        }
    }
}

// ---- Legacy VGA ranges ----

uint64_t vfio_vga_read(VFIOVGARegion* region, hwaddr addr, unsigned size) {
    VFIOVGA* vga = region->vga;
    if (size != 1 && size != 2 && size != 4) {
        hardware_error("vfio: unsupported read size, %d bytes", int(size));
    }
    // region->offset is the legacy base address, so the device's VGA region is indexed by legacy
    // address: addr 4 in the 0x3c0 range is read at fd_offset + 0x3c4.
    const off_t offset = vga->fd_offset + region->offset + off_t(addr);
    uint8_t buf[8];
    if (vfio_syscalls.pread(vga->fd, buf, size, offset) != ssize_t(size)) {
        error_report_msg("%s(,0x%lx, %d) failed: %s", "vfio_vga_read", (unsigned long)(region->offset + addr),
                         int(size), std::strerror(errno));
        // A failed or short read yields all ones, as a PCI read that no device answers does.
        return UINT64_MAX;
    }
    const uint64_t data = load_le_sized(buf, size);
    trace_vfio_vga_read((unsigned long)(region->offset + addr), int(size), (unsigned long)data);
    return data;
}

void vfio_vga_write(VFIOVGARegion* region, hwaddr addr, uint64_t data, unsigned size) {
    VFIOVGA* vga = region->vga;
    if (size != 1 && size != 2 && size != 4) {
        hardware_error("vfio: unsupported write size, %d bytes", int(size));
    }
    // The value is laid out in little-endian order whatever the host's byte order, matching the
    // endianness declared in vfio_vga_ops.
    uint8_t buf[8];
    store_le_sized(buf, size, data);
    const off_t offset = vga->fd_offset + region->offset + off_t(addr);
    if (vfio_syscalls.pwrite(vga->fd, buf, size, offset) != ssize_t(size)) {
        error_report_msg("%s(,0x%lx, 0x%lx, %d) failed: %s", "vfio_vga_write", (unsigned long)(region->offset + addr),
                         (unsigned long)data, int(size), std::strerror(errno));
    }
    trace_vfio_vga_write((unsigned long)(region->offset + addr), (unsigned long)data, int(size));
}

namespace {

const MemoryRegionOps vfio_vga_ops{
    .read = hook<vfio_vga_read>,
    .write = hook<vfio_vga_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

}  // namespace

int vfio_populate_vga(VFIOPCIDevice* vdev, Error** errp) {
    VfioRegionInfoBuffer info;
    if (int ret = vfio_region_info_query(&vdev->vbasedev, VFIO_PCI_VGA_REGION_INDEX, &info)) {
        error_set_errno_msg(errp, -ret, "failed getting region info for VGA region index %d",
                            int(VFIO_PCI_VGA_REGION_INDEX));
        return ret;
    }
    const VfioRegionInfo* r = info.info();
    // Offsets in this region are legacy addresses and the VGA memory window ends at 0xc0000, so a
    // smaller region could not back it. Returning before vdev->vga is set lets exit and finalize
    // skip the VGA steps.
    if (!(r->flags & VFIO_REGION_INFO_FLAG_READ) || !(r->flags & VFIO_REGION_INFO_FLAG_WRITE) || r->size < 0xc0000) {
        error_set_msg(errp, "unexpected VGA info, flags 0x%lx, size 0x%lx", (unsigned long)r->flags,
                      (unsigned long)r->size);
        return -EINVAL;
    }
    vdev->vga = std::make_unique<VFIOVGA>();
    VFIOVGA* vga = vdev->vga.get();
    vga->fd_offset = off_t(r->offset);
    // Borrowed from vbasedev; the VGA teardown here does not close it.
    vga->fd = vdev->vbasedev.fd;
    struct Range {
        const char* name;
        uint64_t base, size;
    };
    // Indexed by region number, so the order must match ZOVA_PCI_VGA_MEM, ZOVA_PCI_VGA_IO_LO and
    // ZOVA_PCI_VGA_IO_HI.
    constexpr Range ranges[] = {
        {"vfio-vga-mmio@0xa0000", ZOVA_PCI_VGA_MEM_BASE, ZOVA_PCI_VGA_MEM_SIZE},
        {"vfio-vga-io@0x3b0", ZOVA_PCI_VGA_IO_LO_BASE, ZOVA_PCI_VGA_IO_LO_SIZE},
        {"vfio-vga-io@0x3c0", ZOVA_PCI_VGA_IO_HI_BASE, ZOVA_PCI_VGA_IO_HI_SIZE},
    };
    for (int i = 0; i < ZOVA_PCI_VGA_NUM_REGIONS; i++) {
        VFIOVGARegion* region = &vga->region[i];
        region->vga = vga;
        region->offset = off_t(ranges[i].base);
        region->nr = i;
        memory_region_init_with_ops(&region->mem, vdev, &vfio_vga_ops, region, ranges[i].name, ranges[i].size);
    }
    pci_register_vga(vdev, &vga->region[ZOVA_PCI_VGA_MEM].mem, &vga->region[ZOVA_PCI_VGA_IO_LO].mem,
                     &vga->region[ZOVA_PCI_VGA_IO_HI].mem);
    return 0;
}

// ---- Option ROM ----

namespace {

// Fills rom_image from the device's ROM region; called by vfio_rom_read while the image is empty.
// Needs vdev->rom initialised, as its size caps the image. A failed info query leaves
// rom_read_failed clear, so the next guest read tries again, while an empty ROM sets it and ends
// the attempts.
void vfio_pci_load_rom(VFIOPCIDevice* vdev) {
    VfioRegionInfoBuffer info;
    if (int ret = vfio_region_info_query(&vdev->vbasedev, VFIO_PCI_ROM_REGION_INDEX, &info)) {
        error_report_msg("vfio: Error getting ROM info: %s", std::strerror(-ret));
        return;
    }
    trace_vfio_pci_load_rom(vdev->vbasedev.name.c_str(), (unsigned long)info.info()->size,
                            (unsigned long)info.info()->offset, (unsigned long)info.info()->flags);
    // The guest sees no more of the ROM than its BAR decodes: the image is no larger, whatever the region's size.
    vdev->rom_size = uint32_t(std::min<uint64_t>(info.info()->size, memory_region_size(&vdev->rom)));
    vdev->rom_offset = off_t(info.info()->offset);
    if (!vdev->rom_size) {
        vdev->rom_read_failed = true;
        error_report_msg("vfio-pci: Cannot read device rom at %s", vdev->vbasedev.name.c_str());
        error_print_fmt("Device option ROM contents are probably invalid (check dmesg).\nSkip option ROM probe with "
                        "rombar=0, or load from file with romfile=\n");
        return;
    }
    // Prefilled with 0xff, so whatever an early end of file or a read error leaves unread looks
    // like blank ROM.
    vdev->rom_image.assign(vdev->rom_size, 0xff);
    // Short reads continue from where they stopped, and EINTR and EAGAIN retry at the same offset.
    for (size_t off = 0; off < vdev->rom_size;) {
        ssize_t got = vfio_syscalls.pread(vdev->vbasedev.fd, vdev->rom_image.data() + off, vdev->rom_size - off,
                                          vdev->rom_offset + off_t(off));
        if (got == 0) {
            break;
        }
        if (got > 0) {
            off += size_t(got);
        } else if (errno != EINTR && errno != EAGAIN) {
            error_report_msg("vfio: Error reading device ROM: %s", std::strerror(errno));
            break;
        }
    }
    // A ROM made for a sibling device of the same vendor: make its header name this one, and keep the sum.
    uint8_t* rom = vdev->rom_image.data();
    if (pci_get_word(rom) == 0xaa55) {
        const uint16_t data = pci_get_word(rom + 0x18);
        // The 16-bit pointer at 0x18 comes from the ROM itself, so the bound is checked before the
        // header is touched: signature at +0, vendor at +4, device at +6, eight bytes in all.
        if (data + 8u < vdev->rom_size && std::memcmp(rom + data, "PCIR", 4) == 0 &&
            pci_get_word(rom + data + 4) == vdev->vendor_id && pci_get_word(rom + data + 6) != vdev->device_id) {
            pci_set_word(rom + data + 6, uint16_t(vdev->device_id));
            // Byte 6 is cleared so that its old value stays out of the sum, then set to make all
            // bytes add up to 0 modulo 256. If the others sum to 0x3c, it becomes 0xc4.
            rom[6] = 0;
            uint8_t sum = 0;
            for (uint8_t b : vdev->rom_image) {
                sum = uint8_t(sum + b);
            }
            rom[6] = uint8_t(-sum);
        }
    }
}

uint64_t vfio_rom_read(VFIOPCIDevice* vdev, hwaddr addr, unsigned size) {
    if (size != 1 && size != 2 && size != 4) {
        hardware_error("vfio: unsupported read size, %d bytes\n", int(size));
    }
    // The flag keeps a device with an empty ROM from being queried again on each guest read.
    if (vdev->rom_image.empty() && !vdev->rom_read_failed) {
        vfio_pci_load_rom(vdev);
    }
    uint8_t buf[8];
    // Bytes past the end of the image read as 0xff. With a 0x800-byte image, a 4-byte read at
    // 0x7fe returns two image bytes and two of 0xff.
    std::memset(buf, 0xff, sizeof(buf));
    if (addr < vdev->rom_image.size()) {
        std::memcpy(buf, vdev->rom_image.data() + addr, std::min<size_t>(size, vdev->rom_image.size() - addr));
    }
    const uint64_t val = load_le_sized(buf, size);
    trace_vfio_rom_read(vdev->vbasedev.name.c_str(), (unsigned long)addr, size, (unsigned long)val);
    return val;
}

// Guest writes to the ROM are dropped, so the loaded image stays as it was read.
void vfio_rom_write(void*, hwaddr, uint64_t, unsigned) {}

const MemoryRegionOps vfio_rom_ops{
    .read = hook<vfio_rom_read>,
    .write = vfio_rom_write,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.unaligned = true},
    .impl = {.unaligned = true},
};

// Both ids must match. A hit only warns when the user gave a romfile; otherwise it withholds the
// ROM unless rombar was given explicitly.
bool vfio_blocklist_rom(VFIOPCIDevice* vdev) { return vdev->vendor_id == 0x14e4 && vdev->device_id == 0x168e; }

}  // namespace

void vfio_pci_size_rom(VFIOPCIDevice* vdev) {
    const char* name = vdev->vbasedev.name.c_str();
    if (vdev->romfile || !vdev->rom_bar) {
        if (vdev->romfile && vfio_blocklist_rom(vdev)) {
            warn_report_msg("Device at %s is known to cause system instability issues during option rom execution",
                            name);
            error_print_fmt("Proceeding anyway since user specified romfile\n");
        }
        return;
    }
    const off_t offset = vdev->config_offset + PCI_ROM_ADDRESS;
    uint8_t orig[4], probe[4], mask[4];
    // Standard sizing value for a ROM register: all address bits set, with the enable bit left
    // clear so that the probe does not switch on ROM decoding.
    pci_set_long(mask, 0xfffff800);
    int fd = vdev->vbasedev.fd;
    // The order matters: save the register, write the mask, read back what stuck, restore the
    // saved value.
    if (vfio_syscalls.pread(fd, orig, 4, offset) != 4 || vfio_syscalls.pwrite(fd, mask, 4, offset) != 4 ||
        vfio_syscalls.pread(fd, probe, 4, offset) != 4 || vfio_syscalls.pwrite(fd, orig, 4, offset) != 4) {
        error_report_msg("%s(%s) failed: %s", "vfio_pci_size_rom", name, std::strerror(errno));
        return;
    }
    // The lowest address bit that sticks: all of them for a sound ROM register, whose size bits read zero. One
    // whose sticking bits have holes is given the size its lowest bit decodes, as a BAR's size is a power of two.
    const uint32_t bits = pci_get_long(probe) & 0xfffff800;
    // Isolates the lowest set bit: 0xffff0000 gives 0x10000, a 64 KiB ROM. Zero means no address
    // bit stuck, so there is no ROM BAR to create.
    const uint32_t size = bits & -bits;
    if (!size) {
        return;
    }
    if (vfio_blocklist_rom(vdev)) {
        trace_vfio_quirk_rom_in_denylist(name, vdev->vendor_id, vdev->device_id);
        // Only a "rombar" the user gave, not the default, overrides the denylist.
        if (vdev->opts && zdict_has_key(vdev->opts.get(), "rombar")) {
            warn_report_msg("Device at %s is known to cause system instability issues during option rom execution",
                            name);
            error_print_fmt("Proceeding anyway since user specified non zero value for rombar\n");
        } else {
            warn_report_msg("Rom loading for device at %s has been disabled due to system instability issues", name);
            error_print_fmt("Specify rombar=1 or romfile to force\n");
            return;
        }
    }
    trace_vfio_pci_size_rom(name, size);
    const std::string rom_name = string_printf("vfio[%s].rom", name);
    // Only the size is known at this point. It becomes the size of the region, which
    // vfio_pci_load_rom later uses as the upper limit of the image.
    memory_region_init_with_ops(&vdev->rom, vdev, &vfio_rom_ops, vdev, rom_name, size);
    pci_register_bar(vdev, PCI_ROM_SLOT, 0, &vdev->rom);
    vdev->rom_read_failed = false;
}

// ---- Sub-page BARs ----

void vfio_sub_page_bar_update_mapping(PCIDevice* pdev, int bar) {
    // Stretches a small BAR's regions to a full host page when the guest puts it on a page
    // boundary, and returns region and window to their real size when it moves elsewhere. Meant
    // for regions smaller than a page: a larger one would be cut down to a page by the same
    // assignment.
    auto* vdev = static_cast<VFIOPCIDevice*>(pdev);
    VFIOBAR* b = &vdev->bars[bar];
    VFIORegion* region = &b->region;
    const uint64_t page = zova_real_host_page_size();
    // Only a BAR with one live mapping that covers the whole region qualifies; with trapped parts
    // or several windows there is no single mapping to stretch.
    if (region->mmaps.size() != 1 || !region->mmaps[0]->mmap || region->mmaps[0]->size != region->size || !b->mr) {
        return;
    }
    const uint64_t bar_addr = pdev->io_regions[bar].addr;
    MemoryRegion* mmap_mr = &region->mmaps[0]->mem;
    MemoryTransaction transaction;
    uint64_t size = region->size;
    // With 4 KiB pages, a 0x100-byte BAR at 0xfebf1000 is widened to 0x1000, while at 0xfebf1100
    // it keeps 0x100, since its page would start before the BAR.
    if (bar_addr != PCI_BAR_UNMAPPED && !(bar_addr & (page - 1))) {
        size = page;
    }
    if (memory_region_size(b->mr) < size) {
        memory_region_change_size(b->mr, size);
    }
    memory_region_change_size(region->mem, size);
    memory_region_change_size(mmap_mr, size);
    MemoryRegion* space = pdev->io_regions[bar].address_space;
    // The container is attached again at priority 0, so that the stretched part, which may reach
    // over neighbouring BARs in the same page, gives way to regions of higher priority.
    if (size != b->size && memory_region_is_mapped(b->mr) && space) {
        memory_region_del_subregion(space, b->mr);
        memory_region_attach_subregion_prio(space, bar_addr, b->mr, 0);
    }
}

}  // namespace zova
