// The option ROM of a PCI function: loaded from a file into a read-only region behind the ROM BAR, or handed to
// the firmware loader for functions without a ROM BAR.

#include <bit>
#include <cstring>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"
#include "machine/loader/loader.h"
#include "machine/loader/rom.h"
#include "machine/runstate/data_dirs.h"

namespace zova {

namespace {

// Puts a function's option ROM where the guest's firmware can find it. pci_add_option_rom either
// hands the file to the firmware loader or sizes a read-only region, loads the image and registers
// it as the ROM BAR; pci_del_option_rom undoes the region's registration, guided by has_rom. A
// class's default image is also patched with the function's own IDs, with its checksum kept valid.
constexpr uint16_t PCI_ROM_SIGNATURE = 0xaa55;
constexpr unsigned PCI_ROM_CHECKSUM = 6;
constexpr unsigned PCI_ROM_DATA_OFFSET = 0x18;
constexpr int64_t ROM_FILE_LIMIT = int64_t{1} << 31;

// Moves the checksum byte by the difference of the two 16-bit values' bytes and stores the new value.
void pci_patch_id(uint8_t* ptr, uint8_t* id, uint16_t value) {
    const uint16_t old = pci_get_word(id);
    if (old == value) {
        return;
    }
    uint8_t checksum = ptr[PCI_ROM_CHECKSUM];
    // The image's byte sum must not change. Replacing 0x1234 by 0x1300 adds 0x34 + 0x12 - 0x00 -
    // 0x13 = 0x33, so a checksum of 0x10 becomes 0x43; the cast wraps modulo 256.
    checksum = uint8_t(checksum + (old & 0xff) + (old >> 8) - (value & 0xff) - (value >> 8));
    ptr[PCI_ROM_CHECKSUM] = checksum;
    pci_set_word(id, value);
}

}  // namespace

void pci_patch_ids(PCIDevice* pdev, uint8_t* ptr, uint32_t size) {
    // The extra 2 bytes cover the pointer read below, so a short image is left untouched.
    if (size < PCI_ROM_DATA_OFFSET + 2 || pci_get_word(ptr) != PCI_ROM_SIGNATURE) {
        return;
    }
    const uint32_t rom_pcir = pci_get_word(ptr + PCI_ROM_DATA_OFFSET);
    // The pointer comes from the image and may lead anywhere, so the range test must precede the
    // comparison.
    if (rom_pcir + 8 >= size || memcmp(ptr + rom_pcir, "PCIR", 4) != 0) {
        return;
    }
    pci_patch_id(ptr, ptr + rom_pcir + 4, pci_get_word(&pdev->config[PCI_VENDOR_ID]));
    pci_patch_id(ptr, ptr + rom_pcir + 6, pci_get_word(&pdev->config[PCI_DEVICE_ID]));
}

void pci_add_option_rom(PCIDevice* pdev, bool is_default, Error** errp) {
    if (!pdev->romfile || pdev->romfile->empty()) {
        return;
    }
    const char* romfile = pdev->romfile->c_str();
    if (!pdev->rom_bar) {
        // The loader path only serves functions present at startup.
        if (pdev->hotplugged) {
            error_set_msg(errp, "Hot-plugged device without ROM bar can't have an option ROM");
            return;
        }
        if (pci_get_word(&pdev->config[PCI_CLASS_DEVICE]) == PCI_CLASS_DISPLAY_VGA) {
            rom_add_vga(romfile);
        } else {
            rom_add_option(romfile, -1);
        }
        return;
    }
    // A name not found among the firmware files is tried as a path.
    const std::string path = find_data_file(DataFileKind::Firmware, romfile).value_or(romfile);
    const int64_t size = get_image_size(path.c_str());
    if (size < 0) {
        // No image ships for class defaults: a function whose default is missing simply has no ROM.
        if (is_default) {
            return;
        }
        error_set_msg(errp, "failed to find romfile \"%s\"", romfile);
        return;
    }
    if (size == 0) {
        error_set_msg(errp, "romfile \"%s\" is empty", romfile);
        return;
    }
    if (size > ROM_FILE_LIMIT) {
        error_set_msg(errp, "romfile \"%s\" too large (size cannot exceed 2 GiB)", romfile);
        return;
    }
    if (pdev->romsize != UINT32_MAX) {
        if (uint64_t(size) > pdev->romsize) {
            error_set_msg(errp, "romfile \"%s\" (%u bytes) is too large for ROM size %u", romfile, uint32_t(size),
                          pdev->romsize);
            return;
        }
    } else {
        // UINT32_MAX means that no size was set. A BAR's size is a power of two, so 70000 bytes
        // become 131072; the 2 GiB limit above keeps the result within 32 bits.
        pdev->romsize = uint32_t(std::bit_ceil(uint64_t(size)));
    }
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(pdev)->vmsd;
    const std::string name = (std::string(vmsd ? vmsd->name : object_get_typename(pdev)) + ".rom").substr(0, 31);
    // Set before the load, so that pci_del_option_rom still unregisters the region if loading
    // fails.
    pdev->has_rom = true;
    memory_region_init_rom_migratable(&pdev->rom, pdev, name, pdev->romsize, &error_fatal);
    uint8_t* ptr = memory_region_get_ram_ptr(&pdev->rom);
    if (load_image_size(path.c_str(), ptr, size_t(size)) < 0) {
        error_set_msg(errp, "failed to load romfile \"%s\"", romfile);
        return;
    }
    if (is_default) {
        // Only default images are patched; a file the user chose is presented byte for byte.
        pci_patch_ids(pdev, ptr, uint32_t(size));
    }
    pci_register_bar(pdev, PCI_ROM_SLOT, 0, &pdev->rom);
}

void pci_del_option_rom(PCIDevice* pdev) {
    if (!pdev->has_rom) {
        return;
    }
    vmstate_unregister_ram_region(&pdev->rom);
    pdev->has_rom = false;
}

}  // namespace zova
