// The ROM registry.

#include "machine/loader/rom.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/util/unique_fd.h"
#include "base/util/units.h"
#include "machine/board/boot_order.h"
#include "machine/board/machine.h"
#include "machine/device/reset.h"
#include "machine/memory/address_space.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memattrs.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/data_dirs.h"
#include "machine/runstate/runstate.h"
#include "schema/common.h"
#include "schema/machine.h"
#include "schema/run_state.h"

namespace zova {
namespace {

// Keeps a list of images sorted by address space and guest address, and writes them into guest
// memory at reset. The rom_add functions fill a Rom and pass it to rom_insert, which places it in
// the list. Those that serve a firmware configuration file then hand its bytes to the device
// through the hooks, and reset skips them. rom_check_and_register_reset looks for overlaps, marks
// the records that lie in read-only RAM, registers rom_reset and closes the list, so it has to run
// after the last addition and once memory is mapped. The lookups read the records' own bytes, not
// guest memory, so they find nothing in a record whose bytes have been dropped.
ZOVA_TRACE_EVENT(loader_write_rom, "%s: @0x%lx size=0x%lx ROM=%d");

// One image. The bytes at `data` number `datasize`; the rest up to `romsize` reads as zeros, so
// `romsize` must not be the smaller. A record goes to one of three places: to the configuration
// device when `fw_file` is set, into the region `mr`, or to `addr` within `as`.
struct Rom {
    std::string name;
    std::string path;
    size_t romsize = 0;
    size_t datasize = 0;
    /// Owned bytes, or a view into `mapped_file`. Null once dropped.
    const uint8_t* data = nullptr;
    // Moving a vector keeps its buffer, so `data` may point in here before the record is moved
    // into the list and still be right afterwards.
    std::vector<uint8_t> owned;
    MemoryRegion* mr = nullptr;
    AddressSpace* as = nullptr;
    // Set by rom_check_and_register_reset. Such a record needs its bytes for one copy only, since
    // the guest cannot change read-only RAM.
    bool isrom = false;
    std::string fw_dir;
    std::string fw_file;
    std::shared_ptr<MappedImage> mapped_file;
    /// The region that holds the bytes handed to the firmware configuration device, which migrates them.
    std::unique_ptr<MemoryRegion> own_mr;
    // Tells the records that were there when a transaction began from those added since.
    bool committed = false;
    hwaddr addr = 0;

    // Releases the owned bytes and this record's share of the mapped file. It leaves `own_mr`
    // alone, which rom_set_mr relies on: there the bytes already live in that region.
    void drop_data() {
        data = nullptr;
        owned = {};
        // Assigning an empty list keeps the vector's capacity, so the memory has to be given back
        // by a separate request.
        owned.shrink_to_fit();
        mapped_file.reset();
    }
};

// A list, because callers hold a reference to their new record while they complete it, and
// inserting others must not move it.
std::list<Rom>& roms() {
    static NeverDestroyed<std::list<Rom>> list;
    return *list;
}

// Once set, rom_insert aborts: a later record would have missed the overlap check and the
// read-only test.
bool roms_loaded;

// The stand-by until a later layer installs its hooks. Its `lookup` is null, which makes
// firmware_config_device report no device, so `add_file` is not reached.
constexpr RomFirmwareConfigHooks no_firmware_config{};
constinit const RomFirmwareConfigHooks* firmware_config = &no_firmware_config;

Object* firmware_config_device() { return firmware_config->lookup ? firmware_config->lookup() : nullptr; }

/// Moves the record's bytes into a RAM region of its own, and returns where they are now.
uint8_t* rom_set_mr(Rom& rom, Object* owner, const std::string& name, bool read_only) {
    // The record owns the region, so the pointer returned here and the one rom_add_blob gives out
    // last as long as the record does.
    rom.own_mr = std::make_unique<MemoryRegion>();
    MemoryRegion* mr = rom.own_mr.get();
    // Blobs that are rebuilt, such as the ACPI tables, may grow up to the record's size; the file follows.
    memory_region_init_ram_resizeable(mr, owner, name, rom.datasize, rom.romsize,
                                      firmware_config ? firmware_config->resized : nullptr, &error_fatal);
    vmstate_register_ram_region(mr, owner);
    memory_region_set_read_only(mr, read_only);
    uint8_t* data = memory_region_get_ram_ptr(mr);
    memcpy(data, rom.data, rom.datasize);
    // The copy must come first, as this frees its source. It also clears `data`, so the new
    // address is stored only afterwards.
    rom.drop_data();
    rom.data = data;
    return data;
}

/// Whether the record is placed in guest memory by address.
bool rom_is_placed(const Rom& rom) { return rom.fw_file.empty() && !rom.mr; }

// Puts the record at its sorted place and returns the list's own copy, which callers go on to
// complete.
Rom& rom_insert(Rom&& rom) {
    if (roms_loaded) {
        fprintf(stderr, "ROM images must be loaded at startup\n");
        abort();
    }
    // A record for the default address space goes there.
    if (!rom.as) {
        rom.as = &system_address_space;
    }
    rom.committed = false;
    std::list<Rom>& list = roms();
    // Finds the first record that belongs after the new one: a later address space, or a higher
    // address in the same one. With records at 0x1000 and 0x3000, one at 0x2000 goes between them,
    // and a second one at 0x1000 goes behind the first. The overlap check compares neighbours and
    // depends on this order.
    const auto after = std::ranges::find_if(list, [&](const Rom& other) {
        return std::less<>()(rom.as, other.as) || (other.as == rom.as && other.addr > rom.addr);
    });
    return *list.insert(after, std::move(rom));
}

/// Zeroes what memory backs of a range. A file may ask for far more than the guest has, so the rest, where
/// nothing would keep the zeros, is passed over: device windows as well, however large, which ROM writes never
/// reach.
void rom_zero_fill(AddressSpace* as, hwaddr start, uint64_t length) {
    static constexpr uint8_t zeros[64 * KiB] = {};
    const AddressRange wanted{start, length};
    std::vector<AddressRange> pieces;
    {
        // Only the ranges are gathered in this read section. The writes below open their own, so a
        // long fill does not hold back reclamation from start to end.
        RcuReadGuard rcu;
        const FlatView* view = address_space_to_flatview(as);
        for (const FlatRange& range : view ? view->ranges : std::vector<FlatRange>{}) {
            // address_space_write_to_rom steps over a device by at most 8 bytes at a time, so 1
            // GiB of device window would cost at least 128 Mi steps. Leaving such ranges out here
            // avoids that.
            if ((memory_region_is_ram(range.mr) || (range.mr->is_rom_device && range.romd)) &&
                range.range.intersects(wanted)) {
                pieces.push_back(range.range.intersection(wanted));
            }
        }
    }
    for (const AddressRange& piece : pieces) {
        // Goes through the piece in blocks of 64 KiB: 150 KiB takes writes of 64, 64 and 22 KiB.
        for (Int128 done = 0; done < piece.size; done += sizeof(zeros)) {
            const size_t chunk = static_cast<size_t>(std::min<Int128>(sizeof(zeros), piece.size - done));
            address_space_write_to_rom(as, static_cast<hwaddr>(piece.start + done), MEMTXATTRS_UNSPECIFIED,
                                       std::span(zeros, chunk));
        }
    }
}

// Runs at every reset. Placed records go through the address space, which also reaches read-only
// memory, while records with a region are copied straight into its host memory.
void rom_reset() {
    for (Rom& rom : roms()) {
        // The configuration device serves these bytes itself; they have no place in guest memory.
        if (!rom.fw_file.empty()) {
            continue;
        }
        // What migration brings is the image now; a later reset must not overwrite it.
        if (runstate_is(RUN_STATE_INMIGRATE)) {
            if (rom.isrom) {
                rom.drop_data();
            }
            continue;
        }
        // Either the bytes were dropped after an earlier copy, or the record came without any. Its
        // range is left as it is, zero tail included.
        if (!rom.data) {
            continue;
        }
        if (rom.mr) {
            uint8_t* host = memory_region_get_ram_ptr(rom.mr);
            memcpy(host, rom.data, rom.datasize);
            // With 0x300 bytes of data and a `romsize` of 0x1000, this clears the 0xd00 bytes from
            // 0x300 on, so nothing the guest wrote there outlasts the reset.
            memset(host + rom.datasize, 0, rom.romsize - rom.datasize);
        } else {
            address_space_write_to_rom(rom.as, rom.addr, MEMTXATTRS_UNSPECIFIED, std::span(rom.data, rom.datasize));
            rom_zero_fill(rom.as, rom.addr + rom.datasize, rom.romsize - rom.datasize);
        }
        trace_loader_write_rom(rom.name.c_str(), rom.addr, rom.datasize, rom.isrom);
        if (rom.isrom) {
            // Read-only guest memory keeps the image now.
            rom.drop_data();
        }
    }
}

bool rom_in_read_only_ram(const Rom& rom) {
    MemoryRegion* root = rom.mr ? rom.mr : get_system_memory_root();
    // Looks up a single byte, the first of the record, so the memory at its start decides for the
    // whole of it.
    const MemoryRegionSection section = memory_region_find_section(root, rom.mr ? 0 : rom.addr, 1);
    if (!section.mr) {
        return false;
    }
    // Taken before the reference that came with the section is given back, since the region may
    // not outlive it.
    const bool read_only = memory_region_is_ram(section.mr) && section.read_only;
    memory_region_unref_owner(section.mr);
    return read_only;
}

}  // namespace

// Loads a whole file at once. With `fw_dir` it becomes a file of the configuration device where
// there is one, otherwise it goes into `mr` or to `addr`. The boot order gets a path that matches
// the choice.
int rom_add_file(const char* file, const char* fw_dir, hwaddr addr, int32_t bootindex, bool option_rom,
                 MemoryRegion* mr, AddressSpace* as) {
    if (mr && as) {
        fprintf(stderr, "Specifying an Address Space and Memory Region is not valid when loading a rom\n");
        return -1;
    }
    Rom rom;
    rom.as = as;
    rom.name = file;
    // A name that is not found among the data files is tried as a path as it stands.
    rom.path = find_data_file(DataFileKind::Firmware, rom.name).value_or(rom.name);
    const UniqueFd fd(open(rom.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fprintf(stderr, "Could not open option rom '%s': %s\n", rom.path.c_str(), strerror(errno));
        return -1;
    }
    if (fw_dir) {
        rom.fw_dir = fw_dir;
        rom.fw_file = file;
    }
    rom.addr = addr;
    const off_t size = lseek(fd.get(), 0, SEEK_END);
    if (size < 0) {
        fprintf(stderr, "rom: file %-20s: get size error: %s\n", rom.name.c_str(), strerror(errno));
        return -1;
    }
    rom.romsize = rom.datasize = size;
    rom.owned.resize(size);
    lseek(fd.get(), 0, SEEK_SET);
    const ssize_t rc = read(fd.get(), rom.owned.data(), size);
    // One read has to deliver the whole file; a short one counts as a failure, and nothing has
    // been registered by then.
    if (rc != size) {
        fprintf(stderr, "rom: file %-20s: read error: rc=%zd (expected %zd)\n", rom.name.c_str(), rc,
                static_cast<ssize_t>(size));
        return -1;
    }
    rom.data = rom.owned.data();
    // Copied because the move below empties the record's own name, and the region's boot path
    // needs it.
    const std::string name = rom.name;
    Rom& inserted = rom_insert(std::move(rom));
    std::string devpath;
    Object* fw_cfg = firmware_config_device();
    if (!inserted.fw_file.empty() && fw_cfg) {
        const char* basename = strrchr(inserted.fw_file.c_str(), '/');
        basename = basename ? basename + 1 : inserted.fw_file.c_str();
        // Only the last part of the file name is used, and the result is cut to 55 characters:
        // "genroms" and "dir/x.bin" give "genroms/x.bin", and then the boot path
        // "/rom@genroms/x.bin".
        const std::string fw_file_name = string_printf("%s/%s", inserted.fw_dir.c_str(), basename).substr(0, 55);
        devpath = string_printf("/rom@%s", fw_file_name.c_str()).substr(0, 99);
        const MachineClass* mc = MACHINE_GET_CLASS(current_machine);
        uint8_t* data;
        // An ordinary file needs one machine flag for a region of its own, an option ROM needs
        // both. Without a region the device is given the record's own buffer, which stays put
        // because reset passes such records by.
        if (mc->rom_file_has_mr && (!option_rom || mc->option_rom_has_mr)) {
            data = rom_set_mr(inserted, fw_cfg, devpath, true);
        } else {
            data = inserted.owned.data();
        }
        firmware_config->add_file(fw_cfg, fw_file_name.c_str(), std::span(data, inserted.romsize), nullptr, nullptr,
                                  true);
    } else if (mr) {
        // Set only after insertion, so the record is sorted by the system address space and
        // `addr`. That does no harm, as the overlap check and the address lookups leave records
        // with a region out.
        inserted.mr = mr;
        devpath = string_printf("/rom@%s", name.c_str());
    } else {
        devpath = string_printf("/rom@%016lx", addr);
    }
    add_boot_device_path(bootindex, nullptr, devpath);
    return 0;
}

void rom_set_firmware_config_hooks(const RomFirmwareConfigHooks* hooks) { firmware_config = hooks; }

MemoryRegion* rom_add_blob(const char* name, std::span<const uint8_t> data, size_t max_len, hwaddr addr,
                           const char* fw_file_name, FWCfgCallback fw_callback, void* callback_opaque, AddressSpace* as,
                           bool read_only) {
    Rom rom;
    rom.as = as;
    rom.name = name;
    rom.addr = addr;
    rom.romsize = max_len ? max_len : data.size();
    rom.datasize = data.size();
    // Reset takes `datasize` from `romsize` to get the length of the zero tail, which would wrap
    // round if the data were longer.
    assert(rom.romsize >= rom.datasize && "rom->romsize >= rom->datasize");
    rom.owned.assign(data.begin(), data.end());
    rom.data = rom.owned.data();
    Rom& inserted = rom_insert(std::move(rom));
    Object* fw_cfg = firmware_config_device();
    // `fw_file` is still empty here, so without a device the blob remains a record placed by
    // address, and reset copies it to `addr`.
    if (!fw_file_name || !fw_cfg) {
        return nullptr;
    }
    inserted.fw_file = fw_file_name;
    MemoryRegion* mr = nullptr;
    uint8_t* bytes = inserted.owned.data();
    if (MACHINE_GET_CLASS(current_machine)->rom_file_has_mr) {
        const std::string devpath = string_printf(read_only ? "/rom@%s" : "/ram@%s", fw_file_name);
        bytes = rom_set_mr(inserted, fw_cfg, devpath, read_only);
        mr = inserted.own_mr.get();
    }
    // The device gets the present length, not `max_len`; the region made above is what leaves room
    // for growth up to `romsize`.
    firmware_config->add_file(fw_cfg, fw_file_name, std::span(bytes, inserted.datasize), fw_callback, callback_opaque,
                              read_only);
    return mr;
}

void rom_add_blob_fixed_as(const char* name, std::vector<uint8_t>&& data, hwaddr addr, AddressSpace* as) {
    Rom rom;
    rom.as = as;
    rom.name = name;
    rom.addr = addr;
    rom.romsize = rom.datasize = data.size();
    rom.owned = std::move(data);
    // Taken after the move, from the vector that now owns the bytes.
    rom.data = rom.owned.data();
    rom_insert(std::move(rom));
}

int rom_add_elf_program(const char* name, std::shared_ptr<MappedImage> file, const uint8_t* data, size_t datasize,
                        size_t romsize, hwaddr addr, AddressSpace* as) {
    Rom rom;
    rom.name = name;
    rom.addr = addr;
    rom.datasize = datasize;
    rom.romsize = romsize;
    rom.data = data;
    rom.as = as;
    // Without data there is nothing to keep the file mapped for. Reset then passes the record by,
    // but its range still counts for overlaps and gaps.
    if (file && data) {
        rom.mapped_file = std::move(file);
    }
    rom_insert(std::move(rom));
    return 0;
}

void pstrcpy_targphys(const char* name, hwaddr dest, int size, const char* text) {
    if (size <= 0) {
        return;
    }
    // The search stops at the first zero byte, so `text` may be shorter than `size`.
    const void* nul = memchr(text, 0, size);
    if (nul) {
        const size_t length = static_cast<const char*>(nul) - text + 1;
        rom_add_blob_fixed(name, std::span(reinterpret_cast<const uint8_t*>(text), length), dest);
    } else {
        // No end within `size` bytes, so the last one is given up for it: "abc" with a size of 3
        // is stored as 'a', 'b', 0. With a size of 4 the branch above stores all four bytes.
        std::vector<uint8_t> bytes(text, text + size);
        bytes.back() = 0;
        rom_add_blob_fixed(name, bytes, dest);
    }
}

uint8_t* rom_ptr(hwaddr addr, size_t size) {
    for (Rom& rom : roms()) {
        if (!rom_is_placed(rom)) {
            continue;
        }
        // The range must lie wholly within the data; the zero tail has no bytes to point at. For
        // 0x200 bytes at 0x1000, address 0x1100 with size 0x100 just fits, and 0x101 does not. The
        // last test turns down a range that wraps past the top of the address space.
        if (rom.addr > addr || addr + size > rom.addr + rom.datasize || addr + size < addr) {
            continue;
        }
        if (!rom.data) {
            return nullptr;
        }
        // Records point into data that loaders handed over; writers are the boot code that patches images.
        return const_cast<uint8_t*>(rom.data) + (addr - rom.addr);
    }
    return nullptr;
}

uint8_t* rom_ptr_for_as(AddressSpace* as, hwaddr addr, size_t size) {
    if (uint8_t* ptr = rom_ptr(addr, size)) {
        return ptr;
    }
    // Keeps the flat view, and `hit` which points into it, from being reclaimed during the search.
    RcuReadGuard rcu;
    const FlatView* view = address_space_to_flatview(as);
    if (!view) {
        return nullptr;
    }
    const FlatRange* hit = nullptr;
    for (const FlatRange& range : view->ranges) {
        if (range.range.contains(addr)) {
            hit = &range;
            break;
        }
    }
    if (!hit) {
        return nullptr;
    }
    // Turns the address into an offset in the region, which is the same wherever that region is
    // mapped. If one region shows at 0 and at 0x10000000, address 0x100 has offset 0x100, and the
    // loop below also tries 0x10000100, where the image may be registered.
    const hwaddr offset = addr - static_cast<hwaddr>(hit->range.start) + hit->region_offset;
    for (const FlatRange& range : view->ranges) {
        if (range.mr != hit->mr || offset < range.region_offset) {
            continue;
        }
        const hwaddr alias = static_cast<hwaddr>(range.range.start) + offset - range.region_offset;
        if (uint8_t* ptr = rom_ptr(alias, size)) {
            return ptr;
        }
    }
    return nullptr;
}

// The result is the offset at which the last copied record ends, not a sum of bytes. For a window
// at 0x1000, a record at 0x1080 with 0x40 bytes of data and a `romsize` of 0x60 fills 0x80 to
// 0xe0, and 0xe0 is returned. Gaps in `dest` keep what they held, so a caller that needs zeros
// there must clear it first.
size_t rom_copy(uint8_t* dest, hwaddr addr, size_t size) {
    const hwaddr end = addr + size;
    uint8_t* s = dest;
    for (const Rom& rom : roms()) {
        if (!rom_is_placed(rom)) {
            continue;
        }
        if (rom.addr + rom.romsize < addr) {
            continue;
        }
        if (rom.addr > end || rom.addr < addr) {
            break;
        }
        uint8_t* d = dest + (rom.addr - addr);
        size_t length = rom.datasize;
        if (d + length > dest + size) {
            length = dest + size - d;
        }
        if (rom.data) {
            memcpy(d, rom.data, length);
        }
        s = d + length;
        if (rom.romsize > rom.datasize) {
            size_t zeros = rom.romsize - rom.datasize;
            if (s + zeros > dest + size) {
                zeros = dest + size - s;
            }
            memset(s, 0, zeros);
            s += zeros;
        }
    }
    return s - dest;
}

// Walks the starts and ends of the records in address order and counts how many are open. A gap
// runs from where the count falls to 0 up to the next start.
std::pair<hwaddr, uint64_t> rom_find_largest_gap_between(hwaddr base, size_t size) {
    struct Event {
        hwaddr addr;
        bool start;
    };
    std::vector<Event> events;
    const hwaddr end = base + size;
    for (const Rom& rom : roms()) {
        if (!rom_is_placed(rom) || rom.addr + rom.romsize <= base || rom.addr >= end) {
            continue;
        }
        events.push_back({std::max(rom.addr, base), true});
        // A record that reaches the end of the window stays open, so the closing event finds the
        // count above 0 and reports no gap.
        if (rom.addr + rom.romsize < end) {
            events.push_back({rom.addr + rom.romsize, false});
        }
    }
    // Acts as a start at the end of the window, which closes the last gap.
    events.push_back({end, true});
    // At one address, an end comes before a start.
    std::ranges::sort(events, [](const Event& a, const Event& b) {
        // This also makes an empty record harmless: in free space its end takes the count to -1
        // and its start brings it back to 0, leaving `gap_start` where it was.
        return a.addr != b.addr ? a.addr < b.addr : (!a.start && b.start);
    });
    std::pair<hwaddr, uint64_t> best{0, 0};
    int count = 0;
    hwaddr gap_start = base;
    for (const Event& event : events) {
        if (event.start) {
            // Strictly greater, so of equal gaps the lowest wins.
            if (count == 0 && event.addr - gap_start > best.second) {
                best = {gap_start, event.addr - gap_start};
            }
            count++;
        } else if (--count == 0) {
            gap_start = event.addr;
        }
    }
    return best;
}

int rom_check_and_register_reset() {
    const Rom* prev = nullptr;
    bool overlapping = false;
    for (Rom& rom : roms()) {
        if (!rom.fw_file.empty()) {
            continue;
        }
        if (!rom.mr) {
            // Ranges are half open and use `romsize`: after a record at 0x1000 with size 0x200,
            // one at 0x1100 overlaps and one at 0x1200 does not.
            if (prev && prev->as == rom.as && rom.addr < prev->addr + prev->romsize) {
                if (!overlapping) {
                    error_report_msg("Some ROM regions are overlapping");
                    error_print_fmt(
                        "These ROM regions might have been loaded by direct user request or by default.\n"
                        "They could be BIOS/firmware images, a guest kernel, initrd or some other file loaded into "
                        "guest memory.\n"
                        "Check whether you intended to load all this guest code, and whether it has been built to "
                        "load to the correct addresses.\n");
                    overlapping = true;
                }
                error_print_fmt("\nThe following two regions overlap (in the %s address space):\n",
                                rom.as && !rom.as->name.empty() ? rom.as->name.c_str() : "anonymous");
                error_print_fmt("  %s (addresses 0x%016lx - 0x%016lx)\n", prev->name.c_str(), prev->addr,
                                prev->addr + prev->romsize);
                error_print_fmt("  %s (addresses 0x%016lx - 0x%016lx)\n", rom.name.c_str(), rom.addr,
                                rom.addr + rom.romsize);
            }
            prev = &rom;
        }
        rom.isrom = rom_in_read_only_ram(rom);
    }
    // Held back until the end of the list so that one run reports more than the first conflict. On
    // failure neither the reset handler nor the closing flag is set.
    if (overlapping) {
        return -1;
    }
    zova_register_reset(rom_reset);
    roms_loaded = true;
    return 0;
}

// Marks what is there now as kept. rom_insert clears the mark on each new record, and that is how
// the end recognises them.
void rom_transaction_begin() {
    for (Rom& rom : roms()) {
        rom.committed = true;
    }
}

void rom_transaction_end(bool commit) {
    std::list<Rom>& list = roms();
    for (auto it = list.begin(); it != list.end();) {
        if (it->committed) {
            ++it;
        } else if (commit) {
            it++->committed = true;
        } else {
            // Destroys the record along with its bytes and region, so pointers obtained from it
            // end here.
            it = list.erase(it);
        }
    }
}

std::string rom_list_format() {
    std::string text;
    for (const Rom& rom : roms()) {
        // Tested in this order because a record placed by address is known only by having neither
        // a region nor a file name.
        if (rom.mr) {
            string_append_printf(text, "%s size=0x%06zx name=\"%s\"\n", rom.mr->name.c_str(), rom.romsize,
                                 rom.name.c_str());
        } else if (!rom.fw_file.empty()) {
            string_append_printf(text, "fw=%s/%s size=0x%06zx name=\"%s\"\n", rom.fw_dir.c_str(), rom.fw_file.c_str(),
                                 rom.romsize, rom.name.c_str());
        } else {
            string_append_printf(text, "addr=%016lx size=0x%06zx mem=%s name=\"%s\"\n", rom.addr, rom.romsize,
                                 rom.isrom ? "rom" : "ram", rom.name.c_str());
        }
    }
    return text;
}

HumanReadableText zmp_x_query_roms(Error**) { return {rom_list_format()}; }

}  // namespace zova
