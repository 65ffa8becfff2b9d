// Loading guest images: raw files, ELF executables, U-Boot images, gzip-compressed images, a.out executables
// and Intel HEX files. Most register their data as ROMs (rom.h), which every reset copies into guest memory.
// Results are a size in bytes, or -1 unless said otherwise. A null address space is system memory.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/util/units.h"
#include "machine/memory/hwaddr.h"

namespace zova {

struct AddressSpace;
struct Error;
struct MemoryRegion;

int64_t get_image_size(const char* filename);
/// Reads at most `size` bytes; returns how many.
ssize_t load_image_size(const char* filename, void* buffer, size_t size);
int64_t load_image_targphys_as(const char* filename, hwaddr addr, uint64_t max_size, AddressSpace* as);
int64_t load_image_targphys(const char* filename, hwaddr addr, uint64_t max_size);
/// Only into RAM, or a ROM device in ROM mode, that is large enough.
int load_image_mr(const char* filename, MemoryRegion* mr);

/// The most that a gzipped image may unpack to.
inline constexpr uint64_t LOAD_IMAGE_MAX_GUNZIP_BYTES = 256 * MiB;
/// The uncompressed contents of a gzip file, of at most `max_size` bytes. -1 silently when it is not gzip.
int64_t load_image_gzipped_buffer(const char* filename, uint64_t max_size, std::vector<uint8_t>* buffer);
int64_t load_image_gzipped(const char* filename, hwaddr addr, uint64_t max_size);
/// The contents of a file, uncompressed when they are gzip data that unpacks within `max_size` bytes, else as they
/// are. False when the file cannot be read.
bool read_image_gunzipped(const char* filename, uint64_t max_size, std::vector<uint8_t>* buffer);

/// Inflates a gzip member into `dest`. Returns the size, or -1 unless the stream ended within `dest`.
ssize_t gunzip(void* dest, size_t dest_len, const uint8_t* src, size_t src_len);

// ELF. The loaders return the memory size of what they loaded, or one of these.

inline constexpr int ELF_LOAD_FAILED = -1;
inline constexpr int ELF_LOAD_NOT_ELF = -2;
inline constexpr int ELF_LOAD_WRONG_ARCH = -3;
inline constexpr int ELF_LOAD_WRONG_ENDIAN = -4;
inline constexpr int ELF_LOAD_TOO_BIG = -5;
const char* load_elf_strerror(int error);

/// Reads the identification and, into `header` if given, the header of 64 or 52 bytes.
bool load_elf_hdr(const char* filename, void* header, bool* is64, Error** errp);

using ElfTranslate = uint64_t (*)(void* opaque, uint64_t addr);
/// Called for the first note of the type that `*(uint64_t*)translate_opaque` names.
using ElfNoteCallback = void (*)(void* note, const uint64_t* align, bool is64);
using ElfSymbolCallback = void (*)(const char* name, int info, uint64_t value, uint64_t size);

struct ElfLoadOptions {
    ElfNoteCallback note = nullptr;
    ElfTranslate translate = nullptr;
    void* translate_opaque = nullptr;
    uint64_t* entry = nullptr;
    uint64_t* lowaddr = nullptr;
    uint64_t* highaddr = nullptr;
    uint32_t* flags = nullptr;
    bool big_endian = false;
    int elf_machine = 0;  ///< Below 1 takes any.
    bool clear_lsb = false;
    int data_swab = 0;  ///< 1, 2 or 3 swaps units of 2, 4 or 8 bytes.
    AddressSpace* as = nullptr;
    bool load_rom = true;  ///< As ROMs; otherwise written to guest memory at once.
    ElfSymbolCallback symbol = nullptr;
};

int64_t load_elf_ram_sym(const char* filename, const ElfLoadOptions& options);
/// Without a symbol callback.
inline int64_t load_elf_ram(const char* filename, ElfLoadOptions options) {
    options.symbol = nullptr;
    return load_elf_ram_sym(filename, options);
}
inline int64_t load_elf_as(const char* filename, ElfLoadOptions options) {
    options.load_rom = true;
    return load_elf_ram(filename, options);
}
/// Into system memory.
inline int64_t load_elf(const char* filename, ElfLoadOptions options) {
    options.as = nullptr;
    return load_elf_as(filename, options);
}

// U-Boot images.

inline constexpr int IH_TYPE_KERNEL = 2;
inline constexpr int IH_TYPE_RAMDISK = 3;
inline constexpr int IH_TYPE_KERNEL_NOLOAD = 14;

int64_t load_uboot_image(const char* filename, hwaddr* ep, hwaddr* loadaddr, int* is_linux, int image_type,
                         ElfTranslate translate, void* opaque, AddressSpace* as);
inline int64_t load_uimage_as(const char* filename, hwaddr* ep, hwaddr* loadaddr, int* is_linux, ElfTranslate translate,
                              void* opaque, AddressSpace* as) {
    return load_uboot_image(filename, ep, loadaddr, is_linux, IH_TYPE_KERNEL, translate, opaque, as);
}
inline int64_t load_uimage(const char* filename, hwaddr* ep, hwaddr* loadaddr, int* is_linux, ElfTranslate translate,
                           void* opaque) {
    return load_uimage_as(filename, ep, loadaddr, is_linux, translate, opaque, nullptr);
}
/// -1 also when the data is larger than `max_size`.
int64_t load_ramdisk_as(const char* filename, hwaddr addr, uint64_t max_size, AddressSpace* as);
int64_t load_ramdisk(const char* filename, hwaddr addr, uint64_t max_size);

int64_t load_aout(const char* filename, hwaddr addr, int max_size, bool bswap_needed, hwaddr target_page_size);

/// `entry` gets the start address of a file that gives one, sign-extended from 32 bits.
int64_t load_targphys_hex_as(const char* filename, hwaddr* entry, AddressSpace* as);

}  // namespace zova
