// Raw, gzip, U-Boot, a.out and Intel HEX images.

#include "machine/loader/loader.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "base/util/byte_order.h"
#include "base/util/file.h"
#include "base/util/host_memory.h"
#include "base/util/protocol_stdout.h"
#include "base/util/unique_fd.h"
#include "machine/loader/rom.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr uint64_t GZIP_RAW_MAX = 0x10000000;
constexpr size_t UBOOT_GZIP_MAX = 0x4000000;

std::optional<std::vector<uint8_t>> read_whole_file(const char* filename) {
    const UniqueFd fd(open(filename, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    // Read in place at the size that the file has, rather than a chunk at a time into a buffer that keeps moving: a
    // kernel is tens of megabytes, and each fresh copy is paid again in page faults. What lies beyond that size, in a
    // file that grew or one that has no size, comes through a chunk of its own.
    // A file larger than the host's memory cannot be held, and would exhaust it on the way.
    const uint64_t limit = host_physical_memory_size();
    struct stat st;
    std::vector<uint8_t> bytes;
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<uint64_t>(st.st_size) > limit) {
            return std::nullopt;
        }
        bytes.resize(size_t(st.st_size));
    }
    size_t length = 0;
    for (;;) {
        uint8_t chunk[65536];
        const bool in_place = length < bytes.size();
        const ssize_t got = in_place ? read(fd.get(), bytes.data() + length, bytes.size() - length)
                                     : read(fd.get(), chunk, sizeof(chunk));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            bytes.resize(length);
            return bytes;
        }
        if (!in_place) {
            if (length + size_t(got) > limit) {
                return std::nullopt;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        length += size_t(got);
    }
}

/// Reads exactly `size` bytes at the file's position.
bool read_exact(int fd, void* buffer, size_t size) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size) {
        const ssize_t got = read(fd, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= got;
    }
    return true;
}

// U-Boot's legacy image header, big-endian throughout.
struct UbootHeader {
    be32 magic;
    be32 hcrc;
    be32 time;
    be32 size;
    be32 load;
    be32 ep;
    be32 dcrc;
    uint8_t os;
    uint8_t arch;
    uint8_t type;
    uint8_t comp;
    uint8_t name[32];
};
static_assert(sizeof(UbootHeader) == 64);

constexpr uint32_t IH_MAGIC = 0x27051956;
constexpr uint8_t IH_OS_LINUX = 5, IH_OS_VXWORKS = 14;
constexpr uint8_t IH_ARCH_PPC = 7, IH_ARCH_ARM64 = 22, IH_ARCH_RISCV = 26;
constexpr uint8_t IH_COMP_NONE = 0, IH_COMP_GZIP = 1;

struct AoutHeader {
    uint32_t a_info;
    uint32_t a_text;
    uint32_t a_data;
    uint32_t a_bss;
    uint32_t a_syms;
    uint32_t a_entry;
    uint32_t a_trsize;
    uint32_t a_drsize;
};
static_assert(sizeof(AoutHeader) == 32);

constexpr uint32_t OMAGIC = 0407, NMAGIC = 0410, ZMAGIC = 0413, QMAGIC = 0314;

ssize_t read_targphys(const char*, int fd, hwaddr dst_addr, size_t nbytes) {
    std::vector<uint8_t> buffer(nbytes);
    const ssize_t did = read(fd, buffer.data(), nbytes);
    if (did > 0) {
        rom_add_blob_fixed("read", std::span(buffer.data(), did), dst_addr);
    }
    return did;
}

}  // namespace

int64_t get_image_size(const char* filename) {
    const UniqueFd fd(open(filename, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    return lseek(fd.get(), 0, SEEK_END);
}

ssize_t load_image_size(const char* filename, void* buffer, size_t size) {
    const UniqueFd fd(open(filename, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd.get(), static_cast<uint8_t*>(buffer) + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

int64_t load_image_targphys_as(const char* filename, hwaddr addr, uint64_t max_size, AddressSpace* as) {
    const int64_t size = get_image_size(filename);
    if (size < 0 || static_cast<uint64_t>(size) > max_size) {
        return -1;
    }
    // An image that would run past the top of the address space has nowhere to go: the rest would land at 0.
    if (size > 0 && addr + (static_cast<uint64_t>(size) - 1) < addr) {
        return -1;
    }
    if (size > 0 && rom_add_file_fixed_as(filename, addr, -1, as) < 0) {
        return -1;
    }
    return size;
}

int64_t load_image_targphys(const char* filename, hwaddr addr, uint64_t max_size) {
    return load_image_targphys_as(filename, addr, max_size, nullptr);
}

int load_image_mr(const char* filename, MemoryRegion* mr) {
    if (!(memory_region_is_ram(mr) && !memory_region_is_device_ram(mr)) && !memory_region_is_romd(mr)) {
        return -1;
    }
    const int64_t size = get_image_size(filename);
    if (size < 0 || static_cast<uint64_t>(size) > memory_region_size(mr)) {
        return -1;
    }
    if (size > 0 && rom_add_file_mr(filename, mr, -1) < 0) {
        return -1;
    }
    return static_cast<int>(size);
}

namespace {

/// A header message, with the blank line after it that the message has always had.
void gunzip_print(const char* message) { fprintf(stdout_unless_zmp(), "%s\n", message); }

}  // namespace

ssize_t gunzip(void* dest, size_t dest_len, const uint8_t* src, size_t src_len) {
    constexpr uint8_t HEAD_CRC = 2, EXTRA_FIELD = 4, ORIG_NAME = 8, COMMENT = 0x10, RESERVED = 0xe0;
    if (src_len < 4) {
        gunzip_print("Error: gunzip out of data in header\n");
        return -1;
    }
    if (src[2] != Z_DEFLATED || (src[3] & RESERVED) != 0) {
        gunzip_print("Error: Bad gzipped data\n");
        return -1;
    }
    const uint8_t flags = src[3];
    size_t i = 10;
    if (flags & EXTRA_FIELD) {
        if (src_len < 12) {
            gunzip_print("Error: gunzip out of data in header\n");
            return -1;
        }
        i = 12 + src[10] + (src[11] << 8);
    }
    if (flags & ORIG_NAME) {
        while (i < src_len && src[i++] != 0) {
        }
    }
    if (flags & COMMENT) {
        while (i < src_len && src[i++] != 0) {
        }
    }
    if (flags & HEAD_CRC) {
        i += 2;
    }
    if (i >= src_len) {
        gunzip_print("Error: gunzip out of data in header\n");
        return -1;
    }

    z_stream s{};
    s.next_in = const_cast<uint8_t*>(src + i);
    s.avail_in = static_cast<uInt>(std::min<size_t>(src_len - i, UINT32_MAX));
    s.next_out = static_cast<Bytef*>(dest);
    s.avail_out = static_cast<uInt>(std::min<size_t>(dest_len, UINT32_MAX));
    int r = inflateInit2(&s, -MAX_WBITS);
    if (r != Z_OK) {
        fprintf(stdout_unless_zmp(), "Error: inflateInit2() returned %d\n", r);
        return -1;
    }
    r = inflate(&s, Z_FINISH);
    const size_t produced = s.total_out;
    inflateEnd(&s);
    // A stream that is cut short, or larger than the room given, is not an image.
    if (r != Z_STREAM_END) {
        fprintf(stdout_unless_zmp(), "Error: inflate() returned %d\n", r);
        return -1;
    }
    return static_cast<ssize_t>(produced);
}

namespace {

bool is_gzip(std::span<const uint8_t> bytes) { return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b; }

int64_t gunzip_image(std::span<const uint8_t> compressed, uint64_t max_size, std::vector<uint8_t>* buffer) {
    // Left uninitialised: only the pages that the data reaches are ever touched.
    const size_t room = std::min(max_size, GZIP_RAW_MAX);
    const std::unique_ptr<uint8_t[]> data(new uint8_t[room]);
    const ssize_t size = gunzip(data.get(), room, compressed.data(), compressed.size());
    if (size < 0) {
        return -1;
    }
    buffer->assign(data.get(), data.get() + size);
    return size;
}

}  // namespace

int64_t load_image_gzipped_buffer(const char* filename, uint64_t max_size, std::vector<uint8_t>* buffer) {
    const std::optional<std::vector<uint8_t>> compressed = read_whole_file(filename);
    if (!compressed || !is_gzip(*compressed)) {
        return -1;
    }
    const int64_t size = gunzip_image(*compressed, max_size, buffer);
    if (size < 0) {
        fprintf(stderr, "%s: unable to decompress gzipped kernel file\n", filename);
    }
    return size;
}

bool read_image_gunzipped(const char* filename, uint64_t max_size, std::vector<uint8_t>* buffer) {
    std::optional<std::vector<uint8_t>> bytes = read_whole_file(filename);
    if (!bytes) {
        return false;
    }
    if (is_gzip(*bytes)) {
        if (gunzip_image(*bytes, max_size, buffer) >= 0) {
            return true;
        }
        fprintf(stderr, "%s: unable to decompress gzipped kernel file\n", filename);
    }
    *buffer = std::move(*bytes);
    return true;
}

int64_t load_image_gzipped(const char* filename, hwaddr addr, uint64_t max_size) {
    std::vector<uint8_t> data;
    const int64_t size = load_image_gzipped_buffer(filename, max_size, &data);
    if (size < 0) {
        return -1;
    }
    rom_add_blob_fixed(filename, data, addr);
    return size;
}

namespace {

/// Reads the `size` bytes that a header claims. Room is made only as the data arrives, so that a pipe or a
/// device, whose length is not known beforehand, cannot make the claim allocate what it never sends.
bool read_claimed(int fd, uint32_t size, std::vector<uint8_t>* data) {
    constexpr size_t FIRST_STEP = size_t{1} << 20;
    data->clear();
    while (data->size() < size) {
        const size_t have = data->size();
        const size_t step = std::min<size_t>(size - have, std::max(have, FIRST_STEP));
        data->resize(have + step);
        if (!read_exact(fd, data->data() + have, step)) {
            return false;
        }
    }
    return true;
}

int64_t load_uboot_image_limited(const char* filename, hwaddr* ep, hwaddr* loadaddr, int* is_linux, int image_type,
                                 ElfTranslate translate, void* opaque, AddressSpace* as, uint64_t max_size) {
    const UniqueFd fd(open(filename, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    UbootHeader hdr;
    if (!read_exact(fd.get(), &hdr, sizeof(hdr))) {
        return -1;
    }
    if (hdr.magic != IH_MAGIC) {
        return -1;
    }
    int type = hdr.type;
    if (type != image_type && !(image_type == IH_TYPE_KERNEL && type == IH_TYPE_KERNEL_NOLOAD)) {
        fprintf(stderr, "Wrong image type %d, expected %d\n", type, image_type);
        return -1;
    }
    uint32_t load = hdr.load;
    uint32_t entry = hdr.ep;
    bool do_uncompress = false;
    hwaddr address;
    if (type == IH_TYPE_KERNEL_NOLOAD) {
        if (!loadaddr || *loadaddr == static_cast<hwaddr>(-1)) {
            fprintf(stderr, "this image format (kernel_noload) cannot be loaded on this machine type");
            return -1;
        }
        load = static_cast<uint32_t>(*loadaddr + sizeof(hdr));
        entry += load;
        type = IH_TYPE_KERNEL;
    }
    if (type == IH_TYPE_KERNEL) {
        address = translate ? translate(opaque, load) : load;
        if (loadaddr) {
            *loadaddr = load;
        }
        switch (hdr.comp) {
        case IH_COMP_NONE: break;
        case IH_COMP_GZIP: do_uncompress = true; break;
        default: fprintf(stderr, "Unable to load u-boot images with compression type %d\n", hdr.comp); return -1;
        }
        if (ep) {
            *ep = entry;
        }
        if (is_linux) {
            *is_linux = hdr.os == IH_OS_LINUX ||
                        (hdr.os == IH_OS_VXWORKS &&
                         (hdr.arch == IH_ARCH_PPC || hdr.arch == IH_ARCH_ARM64 || hdr.arch == IH_ARCH_RISCV));
        }
    } else if (type == IH_TYPE_RAMDISK) {
        address = *loadaddr;
    } else {
        fprintf(stderr, "Unsupported u-boot image type %d\n", type);
        return -1;
    }

    const uint32_t claimed = hdr.size;
    // The header's size is only a claim: a file that holds less is refused before room is made for the claim.
    struct stat st;
    const bool short_file =
        fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) - sizeof(hdr) < claimed;
    std::vector<uint8_t> data;
    if (short_file || !read_claimed(fd.get(), claimed, &data)) {
        fprintf(stderr, "Error reading file\n");
        return -1;
    }
    if (do_uncompress) {
        std::vector<uint8_t> inflated(UBOOT_GZIP_MAX);
        const ssize_t size = gunzip(inflated.data(), inflated.size(), data.data(), data.size());
        if (size < 0) {
            fprintf(stderr, "Unable to decompress gzipped image!\n");
            return -1;
        }
        inflated.resize(size);
        data = std::move(inflated);
    }
    if (data.size() > max_size) {
        return -1;
    }
    rom_add_blob_fixed_as(filename, data, address, as);
    return static_cast<int64_t>(data.size());
}

}  // namespace

int64_t load_uboot_image(const char* filename, hwaddr* ep, hwaddr* loadaddr, int* is_linux, int image_type,
                         ElfTranslate translate, void* opaque, AddressSpace* as) {
    return load_uboot_image_limited(filename, ep, loadaddr, is_linux, image_type, translate, opaque, as, UINT64_MAX);
}

int64_t load_ramdisk_as(const char* filename, hwaddr addr, uint64_t max_size, AddressSpace* as) {
    return load_uboot_image_limited(filename, nullptr, &addr, nullptr, IH_TYPE_RAMDISK, nullptr, nullptr, as, max_size);
}

int64_t load_ramdisk(const char* filename, hwaddr addr, uint64_t max_size) {
    return load_ramdisk_as(filename, addr, max_size, nullptr);
}

int64_t load_aout(const char* filename, hwaddr addr, int max_size, bool bswap_needed, hwaddr target_page_size) {
    const UniqueFd fd(open(filename, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    AoutHeader e;
    if (!read_exact(fd.get(), &e, sizeof(e))) {
        return -1;
    }
    if (bswap_needed) {
        for (uint32_t* word :
             {&e.a_info, &e.a_text, &e.a_data, &e.a_bss, &e.a_syms, &e.a_entry, &e.a_trsize, &e.a_drsize}) {
            *word = __builtin_bswap32(*word);
        }
    }
    const uint32_t magic = e.a_info & 0xffff;
    const uint64_t text_data = uint64_t{e.a_text} + e.a_data;
    switch (magic) {
    case ZMAGIC:
    case QMAGIC:
    case OMAGIC: {
        if (max_size < 0 || text_data > static_cast<uint64_t>(max_size)) {
            return -1;
        }
        const off_t offset = magic == ZMAGIC ? 1024 : magic == QMAGIC ? 0 : 32;
        lseek(fd.get(), offset, SEEK_SET);
        const ssize_t size = read_targphys(filename, fd.get(), addr, text_data);
        return size < 0 ? -1 : size;
    }
    case NMAGIC: {
        const uint64_t text_rounded = (uint64_t{e.a_text} + target_page_size - 1) & ~(target_page_size - 1);
        if (max_size < 0 || text_rounded + e.a_data > static_cast<uint64_t>(max_size)) {
            return -1;
        }
        lseek(fd.get(), 32, SEEK_SET);
        const ssize_t text = read_targphys(filename, fd.get(), addr, e.a_text);
        if (text < 0) {
            return -1;
        }
        const ssize_t data = read_targphys(filename, fd.get(), addr + text_rounded, e.a_data);
        if (data < 0) {
            return -1;
        }
        return text + data;
    }
    default: return -1;
    }
}

// Intel HEX.

namespace {

enum HexRecordType { HEX_DATA, HEX_EOF, HEX_EXT_SEGMENT, HEX_START_SEGMENT, HEX_EXT_LINEAR, HEX_START_LINEAR };

struct HexRecord {
    uint8_t byte_count = 0;
    uint16_t address = 0;
    uint8_t type = 0;
    uint8_t data[255] = {};
    uint8_t checksum = 0;
};

struct HexParser {
    const char* filename;
    AddressSpace* as;
    hwaddr* entry;
    std::vector<uint8_t> data;  ///< Of the blob being collected, which starts at `start`.
    uint32_t start = 0;
    uint32_t base = 0;  ///< From the last type 2 or 4 record.
    uint32_t next = 0;
    int64_t total = 0;

    void flush() {
        if (!data.empty()) {
            rom_add_blob_fixed_as(filename, data, start, as);
            data.clear();
        }
    }

    /// False on a bad record. Sets `done` at the end-of-file record.
    bool handle(const HexRecord& r, bool* done) {
        switch (r.type) {
        case HEX_DATA: {
            const uint32_t addr = base + r.address;
            if (addr != next || data.empty()) {
                flush();
                start = addr;
            }
            data.insert(data.end(), r.data, r.data + r.byte_count);
            total += r.byte_count;
            next = addr + r.byte_count;
            return true;
        }
        case HEX_EOF:
            flush();
            *done = true;
            return true;
        case HEX_EXT_SEGMENT:
        case HEX_EXT_LINEAR:
            if (r.byte_count != 2) {
                return false;
            }
            flush();
            base = (r.data[0] << 12) | (r.data[1] << 4);
            if (r.type == HEX_EXT_LINEAR) {
                base <<= 12;
            }
            next = start = base;
            return true;
        case HEX_START_SEGMENT:
            if (r.byte_count != 4) {
                return false;
            }
            *entry = ((r.data[0] << 8) | r.data[1]) * 16 + ((r.data[2] << 8) | r.data[3]);
            return true;
        case HEX_START_LINEAR:
            if (r.byte_count != 4) {
                return false;
            }
            *entry = static_cast<hwaddr>(static_cast<int64_t>(
                static_cast<int32_t>((uint32_t{r.data[0]} << 24) | (r.data[1] << 16) | (r.data[2] << 8) | r.data[3])));
            return true;
        default: return false;
        }
    }
};

int64_t parse_hex_blob(const char* filename, hwaddr* entry, std::string_view text, AddressSpace* as) {
    HexParser parser{filename, as, entry};
    HexRecord record;
    bool in_record = false;
    unsigned digits = 0;
    unsigned sum = 0;
    uint8_t byte = 0;

    const auto end_record = [&](bool* done) {
        in_record = false;
        if (digits != 2u * record.byte_count + 10 || (sum & 0xff) != 0) {
            return false;
        }
        return parser.handle(record, done);
    };

    bool done = false;
    for (const char c : text) {
        if (c == ':') {
            in_record = true;
            record = HexRecord{};
            digits = sum = 0;
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (in_record && !end_record(&done)) {
                return -1;
            }
            if (done) {
                break;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
            continue;
        }
        const int value = g_ascii_xdigit_value(c);
        if (!in_record || value < 0) {
            return -1;
        }
        byte = static_cast<uint8_t>((byte << 4) | value);
        digits++;
        if (digits % 2) {
            continue;
        }
        // A whole byte: count, two of address, type, the data, then the checksum.
        const unsigned index = digits / 2 - 1;
        sum += byte;
        if (index == 0) {
            record.byte_count = byte;
        } else if (index <= 2) {
            record.address = static_cast<uint16_t>((record.address << 8) | byte);
        } else if (index == 3) {
            if (byte > HEX_START_LINEAR) {
                return -1;
            }
            record.type = byte;
        } else if (index < 4u + record.byte_count) {
            record.data[index - 4] = byte;
        } else if (index == 4u + record.byte_count) {
            record.checksum = byte;
        } else {
            return -1;
        }
    }
    // The end of the text ends a record as a line end does.
    if (!done && in_record && !end_record(&done)) {
        return -1;
    }
    parser.flush();
    return parser.total;
}

}  // namespace

int64_t load_targphys_hex_as(const char* filename, hwaddr* entry, AddressSpace* as) {
    const std::optional<std::vector<uint8_t>> bytes = read_whole_file(filename);
    if (!bytes) {
        return -1;
    }
    rom_transaction_begin();
    const int64_t total = parse_hex_blob(
        filename, entry, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), as);
    rom_transaction_end(total >= 0);
    return total;
}

}  // namespace zova
