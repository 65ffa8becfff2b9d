// The human monitor's own commands: help, memory and register dumps, expressions, logging, tracing and the
// command history.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/trace/control.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/util/units.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "control/gdbstub/gdbstub.h"
#include "control/monitor/hmp_expr.h"
#include "control/monitor/hmp_monitor.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/disas.h"
#include "machine/board/boot_order.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/memory/address_space.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "schema/dump.h"
#include "schema/migration.h"
#include "schema/run_state.h"
#include "schema/trace.h"
#include "ui/input.h"

namespace zova {
namespace {

/// Reports an error as a line of its own, on the current monitor.
void report_error_line(Error* err) {
    if (err) {
        error_report_and_free(err);
    }
}

void hmp_help(Monitor* mon, const ZDict* args) { hmp_show_help(mon, zdict_get_string_opt(args, "name")); }

// Reached when "info" is given without a known subcommand to run, so it lists the help for them.
void hmp_info(Monitor* mon, const ZDict*) { hmp_show_help(mon, "info"); }

// Writes a value as a quoted character with C-style escapes. The memory dump passes single bytes,
// but print can pass any 64-bit value.
void hmp_print_char(Monitor* mon, int64_t value) {
    monitor_print_fmt(mon, "'");
    switch (value) {
    case '\n': monitor_print_fmt(mon, "\\n"); break;
    case '\r': monitor_print_fmt(mon, "\\r"); break;
    case '\'': monitor_print_fmt(mon, "\\'"); break;
    case '\\': monitor_print_fmt(mon, "\\\\"); break;
    default:
        if (value >= 32 && value <= 126) {
            monitor_print_fmt(mon, "%c", int(value));
        } else {
            // The value 7 gives '\x07'. Two digits are a minimum, so 256 from print gives '\x100'.
            monitor_print_fmt(mon, "\\x%02x", unsigned(value));
        }
        break;
    }
    monitor_print_fmt(mon, "'");
}

// What one x or xp shows at most. The dump runs with the big lock held and its text is gathered before the
// client takes it, so a count that a client sends must not stall the machine for minutes or outgrow the host's
// memory; pmemsave and memsave are for large ranges.
constexpr uint64_t HMP_DUMP_MAX_BYTES = 16 * MiB;
// Disassembly is limited by instructions instead of bytes, since their lengths are not known
// before they are decoded.
constexpr int64_t HMP_DUMP_MAX_INSNS = int64_t{1} << 20;

// Shared by the virtual and the physical dump. The limits are checked before any output. Data is
// then read and printed one line at a time, so a failed read leaves the earlier lines in place.
void hmp_dump_memory(Monitor* mon, int64_t count, int format, int size, uint64_t address, bool physical) {
    CPU* cpu = mon_get_cpu_sync(mon, true);
    // Only a physical dump of data can do without a CPU: virtual addresses need its translation
    // and disassembly needs its instruction set.
    if (!cpu && (format == 'i' || !physical)) {
        monitor_print_fmt(mon, "Can not dump without CPU\n");
        return;
    }
    if (format == 'i') {
        // The limit also keeps the cast to int below from cutting off a large count.
        if (count > HMP_DUMP_MAX_INSNS) {
            monitor_print_fmt(mon, "Dump of %" PRId64 " instructions refused: at most %" PRId64 " at once\n", count,
                              HMP_DUMP_MAX_INSNS);
            return;
        }
        monitor_write_text(mon, monitor_disas(cpu, address, int(count), physical));
        return;
    }
    if (size <= 0) {
        // A size of zero or less means that none was given; units are then four bytes.
        size = 4;
    }
    // The length is computed in 64 bits; the count was checked when it was parsed.
    uint64_t remaining = uint64_t(count) * uint64_t(size);
    // Dividing back detects overflow. A count of 2^62 with size 8 wraps to 0, and 0 / 2^62 is not
    // 8, so the length becomes the maximum and is refused below. A negative count turns into a
    // huge unsigned one and is refused too.
    if (count != 0 && remaining / uint64_t(count) != uint64_t(size)) {
        remaining = UINT64_MAX;
    }
    if (remaining > HMP_DUMP_MAX_BYTES) {
        monitor_print_fmt(mon, "Dump of %" PRIu64 " units of %d bytes refused: at most %" PRIu64 " bytes at once\n",
                          uint64_t(count), size, HMP_DUMP_MAX_BYTES);
        return;
    }
    // A line shows eight single bytes, or 16 bytes of larger units. The buffer below has to hold
    // the longer line.
    const uint64_t line_size = size == 1 ? 8 : 16;
    int width = 0;
    switch (format) {
    // Rounds up to three bits per octal digit: four bytes are 32 bits, and (32 + 2) / 3 gives 11
    // digits.
    case 'o': width = (size * 8 + 2) / 3; break;
    case 'd':
    // A byte takes about 80/33 decimal digits, rounded up to whole digits for the unit: size 4
    // gives 352 / 33 = 10, and size 8 gives 672 / 33 = 20, the lengths of the largest 32-bit and
    // 64-bit values.
    case 'u': width = (size * 80 + 32) / 33; break;
    case 'c':
        // Characters are printed byte by byte. The total length was computed from the size asked
        // for, so ten units of four bytes print 40 characters.
        size = 1;
        width = 0;
        break;
    // Two hexadecimal digits per byte; the "0x" is printed outside this width.
    default: width = size * 2; break;
    }
    uint8_t buffer[16];
    while (remaining > 0) {
        monitor_print_fmt(mon, "%016" PRIx64 ":", address);
        const size_t chunk = size_t(std::min(remaining, line_size));
        bool ok = true;
        if (physical) {
            // The CPU's own view of physical memory is preferred, with the system's as the
            // fallback when there is no CPU or it has no view.
            AddressSpace* as = cpu && cpu->as ? cpu->as : &system_address_space;
            ok = address_space_read_bytes(as, address, MEMTXATTRS_UNSPECIFIED, {buffer, chunk}) == MEMTX_OK;
        } else {
            ok = cpu_debug_memory_rw(cpu, address, buffer, chunk, false) >= 0;
        }
        if (!ok) {
            monitor_print_fmt(mon, " Cannot access memory\n");
            // The line's address has already been printed, so the message follows it, and the rest
            // of the range is not tried.
            return;
        }
        // Only whole units are printed, so the loop reads no byte beyond the `chunk` that was just
        // filled.
        for (size_t offset = 0; offset + size_t(size) <= chunk; offset += size_t(size)) {
            uint64_t unit = 0;
            for (int byte = size - 1; byte >= 0; --byte) {
                // Built from the highest address down, which reads the unit as little-endian on
                // any host: the bytes 78 56 34 12 give 0x12345678.
                unit = unit << 8 | buffer[offset + size_t(byte)];
            }
            monitor_print_fmt(mon, " ");
            switch (format) {
            case 'o': monitor_print_fmt(mon, "%#*" PRIo64, width, unit); break;
            case 'u': monitor_print_fmt(mon, "%*" PRIu64, width, unit); break;
            case 'd': monitor_print_fmt(mon, "%*" PRId64, width, int64_t(unit)); break;
            case 'c': hmp_print_char(mon, int64_t(unit)); break;
            default: monitor_print_fmt(mon, "0x%0*" PRIx64, width, unit); break;
            }
        }
        monitor_print_fmt(mon, "\n");
        address += chunk;
        // A chunk is never longer than what remains, so this reaches exactly zero and ends the
        // loop.
        remaining -= chunk;
    }
}

void hmp_memory_dump(Monitor* mon, const ZDict* args) {
    // The final false selects virtual addresses, translated by the monitor's current CPU.
    hmp_dump_memory(mon, zdict_get_integer(args, "count"), int(zdict_get_integer(args, "format")),
                    int(zdict_get_integer(args, "size")), uint64_t(zdict_get_integer(args, "addr")), false);
}

void hmp_physical_memory_dump(Monitor* mon, const ZDict* args) {
    hmp_dump_memory(mon, zdict_get_integer(args, "count"), int(zdict_get_integer(args, "format")),
                    int(zdict_get_integer(args, "size")), uint64_t(zdict_get_integer(args, "addr")), true);
}

void do_print(Monitor* mon, const ZDict* args) {
    const int64_t value = zdict_get_integer(args, "val");
    // The format changes only how the same 64 bits are shown: -1 prints as 0xffffffffffffffff with
    // 'x' and as -1 by default.
    switch (zdict_get_integer(args, "format")) {
    case 'o': monitor_print_fmt(mon, "%#" PRIo64, uint64_t(value)); break;
    case 'x': monitor_print_fmt(mon, "%#" PRIx64, uint64_t(value)); break;
    case 'u': monitor_print_fmt(mon, "%" PRIu64, uint64_t(value)); break;
    case 'c': hmp_print_char(mon, value); break;
    default: monitor_print_fmt(mon, "%" PRId64, value); break;
    }
    monitor_print_fmt(mon, "\n");
}

void hmp_sum(Monitor* mon, const ZDict* args) {
    const uint64_t start = uint64_t(zdict_get_integer(args, "start"));
    // In 64 bits, so that a range reaching 4 GiB is summed rather than taken as empty.
    const uint64_t end = start + uint64_t(zdict_get_integer(args, "size"));
    uint16_t sum = 0;
    for (uint64_t address = start; address < end; ++address) {
        // The 16-bit sum is rotated right by one before each byte is added, so the order of the
        // bytes matters. The bytes 1 and 2 give 1, then 0x8000 after the rotation, then 0x8002,
        // which prints as 32770.
        sum = uint16_t((sum >> 1) | (sum << 15));
        sum = uint16_t(sum + address_space_load_u8(&system_address_space, address));
    }
    monitor_print_fmt(mon, "%05d\n", sum);
}

void hmp_ioport_read(Monitor* mon, const ZDict* args) {
    const int size = int(zdict_get_integer(args, "size"));
    uint16_t port = uint16_t(zdict_get_integer(args, "addr"));
    if (const std::optional<int64_t> index = zdict_try_integer(args, "index")) {
        // With an index, that byte is written to the port and the value is read from the next one,
        // as index and data register pairs expect. Address 0x70 with index 0x0a writes 0x0a to
        // 0x70 and reads 0x71.
        address_space_store(&io_address_space, port, uint8_t(*index), 1, std::endian::little, MEMTXATTRS_UNSPECIFIED,
                            nullptr);
        ++port;
    }
    // Any size other than 2 or 4 is read as a single byte.
    char suffix = 'b';
    unsigned width = 1;
    if (size == 2) {
        suffix = 'w';
        width = 2;
    } else if (size == 4) {
        suffix = 'l';
        width = 4;
    }
    const uint64_t value =
        address_space_load(&io_address_space, port, width, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
    // `port` is the one that was read, so after an index write the line shows the address plus
    // one.
    monitor_print_fmt(mon, "port%c[0x%04x] = 0x%0*" PRIx64 "\n", suffix, port, size * 2, value);
}

void hmp_ioport_write(Monitor*, const ZDict* args) {
    const int size = int(zdict_get_integer(args, "size"));
    const uint16_t port = uint16_t(zdict_get_integer(args, "addr"));
    const uint64_t value = uint64_t(zdict_get_integer(args, "val"));
    // Chosen as in the read command: a size that is neither 2 nor 4 writes one byte.
    const unsigned width = size == 2 ? 2 : size == 4 ? 4 : 1;
    address_space_store(&io_address_space, port, value, width, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
}

/// Guest RAM that `gpa2hva` found: its host address, whether it is read-only, and its region, whose owner it holds a
/// reference on while it lasts.
class GuestRam {
public:
    // Takes over a reference on the region's owner that the caller already holds; it does not take
    // one of its own.
    GuestRam(void* host, MemoryRegion* region, bool read_only) : host(host), read_only(read_only), region_(region) {}
    // The source's region becomes null, so its destructor releases nothing and the reference is
    // dropped exactly once.
    GuestRam(GuestRam&& other) noexcept
        : host(other.host), read_only(other.read_only), region_(std::exchange(other.region_, nullptr)) {}
    // Assignment would have to release the reference already held and overwrite const members.
    // Declaring the move operations also rules out copies.
    GuestRam& operator=(GuestRam&&) = delete;
    ~GuestRam() {
        if (region_) {
            memory_region_unref_owner(region_);
        }
    }
    const char* region_name() const { return region_->name.c_str(); }

    void* const host;
    const bool read_only;

private:
    // Null only after a move; otherwise it stands for one reference on the region's owner.
    MemoryRegion* region_;
};

/// The host address of `size` bytes of guest RAM at `addr`; none, with an error, where there is no RAM.
std::optional<GuestRam> gpa2hva(uint64_t addr, uint64_t size, Error** errp) {
    // A section that has a region comes with a reference on the region's owner. Each return below
    // either drops that reference or hands it to GuestRam.
    const MemoryRegionSection section = memory_region_find_section(get_system_memory_root(), addr, size);
    if (!section.mr) {
        error_set_msg(errp, "No memory is mapped at address 0x%" PRIx64, addr);
        return std::nullopt;
    }
    if (!memory_region_is_ram(section.mr) && !memory_region_is_romd(section.mr)) {
        error_set_msg(errp, "Memory at address 0x%" PRIx64 "is not RAM", addr);
        memory_region_unref_owner(section.mr);
        return std::nullopt;
    }
    // The section is shorter than asked when the range runs past the end of what is mapped there.
    if (section.size < Int128(size)) {
        error_set_msg(errp, "Size of memory region at 0x%" PRIx64 " exceeded.", addr);
        memory_region_unref_owner(section.mr);
        return std::nullopt;
    }
    // The offset turns the start of the region's RAM into the host address for `addr`. Either the
    // mapping or the region itself can make the result read-only, which decides how vtop may touch
    // it.
    return std::optional<GuestRam>(std::in_place, memory_region_get_ram_ptr(section.mr) + section.offset_within_region,
                                   section.mr, section.read_only || section.mr->read_only);
}

/// The guest RAM byte at `addr`; none, with an error line, where there is none.
std::optional<GuestRam> hmp_guest_ram_at(uint64_t addr) {
    LocalError err;
    // One byte is enough, because the commands translate a single address.
    std::optional<GuestRam> ram = gpa2hva(addr, 1, err.out());
    if (!ram) {
        report_error_line(err.release());
    }
    return ram;
}

void hmp_gpa2hva(Monitor* mon, const ZDict* args) {
    const uint64_t addr = uint64_t(zdict_get_integer(args, "addr"));
    // Kept until the end of the function, so the region's name and host address stay valid while
    // they are printed.
    const std::optional<GuestRam> ram = hmp_guest_ram_at(addr);
    if (!ram) {
        return;
    }
    monitor_print_fmt(mon, "Host virtual address for 0x%" PRIx64 " (%s) is %p\n", addr, ram->region_name(), ram->host);
}

void hmp_gpa2hpa(Monitor* mon, const ZDict* args) {
    const uint64_t addr = uint64_t(zdict_get_integer(args, "addr"));
    const std::optional<GuestRam> ram = hmp_guest_ram_at(addr);
    if (!ram) {
        return;
    }
    LocalError err;
    // `ram` still holds its reference during this call, which matters because vtop accesses the
    // memory behind the pointer.
    const int64_t physical = vtop(ram->host, ram->read_only, err.out());
    if (physical < 0) {
        report_error_line(err.release());
    } else {
        monitor_print_fmt(mon, "Host physical address for 0x%" PRIx64 " (%s) is 0x%" PRIx64 "\n", addr,
                          ram->region_name(), uint64_t(physical));
    }
}

void hmp_gva2gpa(Monitor* mon, const ZDict* args) {
    const uint64_t addr = uint64_t(zdict_get_integer(args, "addr"));
    CPU* cpu = mon_get_cpu_sync(mon, true);
    if (!cpu) {
        monitor_print_fmt(mon, "No cpu\n");
        return;
    }
    MemTxAttrs attrs;
    // Only the page is translated, and the offset is added back below. With 4 KiB pages, 0x12345
    // looks up 0x12000 and then adds 0x345. The attributes are required by the call but not used.
    const hwaddr page = cpu_asidx_get_phys_page_attrs_debug(cpu, addr & TARGET_PAGE_MASK, &attrs);
    if (page == NO_PHYS_PAGE) {
        monitor_print_fmt(mon, "Unmapped\n");
        return;
    }
    monitor_print_fmt(mon, "gpa: %#" PRIx64 "\n", uint64_t(page + (addr & ~TARGET_PAGE_MASK)));
}

void hmp_info_registers(Monitor* mon, const ZDict* args) {
    // Without a stream the dump goes to the current monitor.
    const auto dump = [mon](CPU* cpu) {
        monitor_print_fmt(mon, "\nCPU#%d\n", cpu->cpu_index);
        cpu_dump_state(cpu, nullptr, CPU_DUMP_FPU);
    };
    // Asking for all CPUs takes precedence, and a "vcpu" given with it is ignored.
    if (zdict_get_bool_or(args, "cpustate_all", false)) {
        for (CPU* cpu : all_cpus()) {
            dump(cpu);
        }
        return;
    }
    // The index is a 32-bit integer: one that reads as negative asks for the current CPU.
    const int vcpu = int(zdict_get_integer_or(args, "vcpu", -1));
    CPU* cpu = nullptr;
    if (vcpu >= 0) {
        // The index may name a CPU that does not exist, which is reported instead of falling back
        // to the current one.
        cpu = zova_get_cpu(vcpu);
        if (!cpu) {
            monitor_print_fmt(mon, "CPU#%d not available\n", vcpu);
            return;
        }
    } else {
        cpu = mon_get_cpu_sync(mon, true);
        if (!cpu) {
            monitor_print_fmt(mon, "No CPU available\n");
            return;
        }
    }
    dump(cpu);
}

void hmp_log(Monitor* mon, const ZDict* args) {
    const char* items = zdict_get_string(args, "items");
    // A zero mask is meant only for "none", which clears all logging. For other text a zero mask
    // says that an item was not recognised, so the help is shown and the current mask stays.
    int mask = 0;
    if (strcmp(items, "none") != 0) {
        mask = log_mask_from_text(items);
        if (!mask) {
            hmp_show_help(mon, "log");
            return;
        }
    }
    LocalError err;
    if (!log_set_mask(mask, err.out())) {
        report_error_line(err.release());
    }
}

void hmp_logfile(Monitor*, const ZDict* args) {
    LocalError err;
    if (!log_set_file_name(zdict_get_string(args, "filename"), err.out())) {
        report_error_line(err.release());
    }
}

void hmp_trace_event(Monitor* mon, const ZDict* args) {
    const std::optional<int64_t> vcpu = zdict_try_integer(args, "vcpu");
    // Tested after narrowing to 32 bits, the same form in which it is passed on: 4294967295 reads
    // as -1 and is refused.
    if (vcpu && int32_t(*vcpu) < 0) {
        monitor_print_fmt(mon, "argument vcpu must be positive");
        return;
    }
    LocalError err;
    zmp_trace_event_set_state(zdict_get_string(args, "name"), zdict_get_bool(args, "option"), true,
                              vcpu ? std::optional<int64_t>(int32_t(*vcpu)) : std::nullopt, err.out());
    report_error_line(err.release());
}

void hmp_info_trace_events(Monitor* mon, const ZDict* args) {
    const char* name = zdict_get_string_opt(args, "name");
    const std::optional<int64_t> vcpu = zdict_try_integer(args, "vcpu");
    if (vcpu && int32_t(*vcpu) < 0) {
        monitor_print_fmt(mon, "argument vcpu must be positive");
        return;
    }
    LocalError err;
    // Without a name the pattern "*" selects all events.
    const std::vector<TraceEventInfo> events = zmp_trace_event_get_state(
        name ? name : "*", vcpu ? std::optional<int64_t>(int32_t(*vcpu)) : std::nullopt, err.out());
    if (err) {
        report_error_line(err.release());
        return;
    }
    for (const TraceEventInfo& event : events) {
        monitor_print_fmt(mon, "%s : state %u\n", event.name.c_str(),
                          event.state == TRACE_EVENT_STATE_ENABLED ? 1u : 0u);
    }
}

void hmp_singlestep(Monitor* mon, const ZDict* args) {
    const char* option = zdict_get_string_opt(args, "option");
    // Leaving out the option means "on".
    if (!option || strcmp(option, "on") == 0) {
        tcg_set_one_insn_per_tb(true);
    } else if (strcmp(option, "off") == 0) {
        tcg_set_one_insn_per_tb(false);
    } else {
        monitor_print_fmt(mon, "unexpected option %s\n", option);
    }
}

void hmp_gdbserver(Monitor* mon, const ZDict* args) {
    const char* device = zdict_get_string_opt(args, "device");
    if (!device) {
        device = "tcp::1234";
    }
    // A failed start is tested first, so the "none" message below appears only once the request
    // has been accepted.
    if (gdb_server_start(device) < 0) {
        monitor_print_fmt(mon, "Could not open gdbserver on device '%s'\n", device);
    } else if (strcmp(device, "none") == 0) {
        monitor_print_fmt(mon, "Disabled gdbserver\n");
    } else {
        monitor_print_fmt(mon, "Waiting for gdb connection on device '%s'\n", device);
    }
}

void hmp_watchdog_action(Monitor* mon, const ZDict* args) {
    std::string action = zdict_get_string(args, "action");
    for (char& c : action) {
        // Lower case lets the action be typed in any case and still match the enum's names. The
        // cast is needed because tolower is undefined for negative char values.
        c = char(tolower(static_cast<unsigned char>(c)));
    }
    LocalError err;
    const std::optional<WatchdogAction> parsed = zapi_enum_parse<WatchdogAction>(action.c_str(), err.out());
    if (!parsed) {
        hmp_report_error(mon, err.release());
        return;
    }
    zmp_watchdog_set_action(*parsed, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_boot_set(Monitor* mon, const ZDict* args) {
    const char* devices = zdict_get_string(args, "bootdevice");
    LocalError err;
    // The confirmation is printed only after the new order has been accepted.
    if (!zova_boot_set(devices, err.out())) {
        report_error_line(err.release());
        return;
    }
    monitor_print_fmt(mon, "boot device list now set to %s\n", devices);
}

// The buttons that mouse_button last sent, and the pointer button of each bit of its mask.
constinit uint32_t hmp_mouse_buttons = 0;

// The mask is indexed by InputButton, so a state of 5 means left and middle. Buttons that are not
// set here, such as the wheel, keep a mask of 0.
constexpr auto mouse_button_bits = [] {
    std::array<uint32_t, size_t(INPUT_BUTTON__MAX)> bits{};
    bits[size_t(INPUT_BUTTON_LEFT)] = 1;
    bits[size_t(INPUT_BUTTON_RIGHT)] = 2;
    bits[size_t(INPUT_BUTTON_MIDDLE)] = 4;
    return bits;
}();

// A C integer with any base prefix, taken as a 32-bit int; what follows the number is ignored.
int mouse_delta(const char* text) { return int(strtol(text, nullptr, 0)); }

void hmp_mouse_move(Monitor*, const ZDict* args) {
    // Both axes are sent before a batch is ended, so a diagonal move arrives as one step.
    zova_input_send_rel(nullptr, INPUT_AXIS_X, mouse_delta(zdict_get_string(args, "dx_str")));
    zova_input_send_rel(nullptr, INPUT_AXIS_Y, mouse_delta(zdict_get_string(args, "dy_str")));
    if (const char* dz_text = zdict_get_string_opt(args, "dz_str")) {
        if (const int dz = mouse_delta(dz_text)) {
            // Only the sign of the wheel movement counts: -3 gives one downward click, the same as
            // -1.
            const InputButton wheel = dz > 0 ? INPUT_BUTTON_WHEEL_UP : INPUT_BUTTON_WHEEL_DOWN;
            zova_input_send_btn(nullptr, wheel, true);
            // Ends the batch between press and release. In a single batch the two could be taken
            // together and the click lost.
            zova_input_batch_end();
            zova_input_send_btn(nullptr, wheel, false);
        }
    }
    // Closes the batch that is still open: the wheel's release if there was one, otherwise the
    // movement.
    zova_input_batch_end();
}

void hmp_mouse_button(Monitor*, const ZDict* args) {
    const auto state = uint32_t(zdict_get_integer(args, "button_state"));
    if (state == hmp_mouse_buttons) {
        return;
    }
    // Both masks go in so that only the differences are sent: going from 1 to 3 presses the right
    // button and leaves the left one held.
    zova_input_send_button_changes(nullptr, mouse_button_bits.data(), hmp_mouse_buttons, state);
    zova_input_batch_end();
    // Stored last, since the call above still needs the previous mask.
    hmp_mouse_buttons = state;
}

void hmp_info_history(Monitor* mon, const ZDict*) {
    const auto* hmp = static_cast<MonitorHmp*>(mon);
    // The test of is_zmp has to come first: only when it is false does `hmp` point to a human
    // monitor whose members may be read. One without line editing has no history.
    if (mon->is_zmp || !hmp->rs) {
        return;
    }
    // The history ends at the first index for which no line is returned.
    for (int i = 0; const char* line = readline_state_history(hmp->rs.get(), i); ++i) {
        monitor_print_fmt(mon, "%d: '%s'\n", i, line);
    }
}

void hmp_dump_guest_memory(Monitor* mon, const ZDict* args) {
    const bool zlib = zdict_get_bool_or(args, "zlib", false);
    const bool lzo = zdict_get_bool_or(args, "lzo", false);
    const bool snappy = zdict_get_bool_or(args, "snappy", false);
    const bool windmp = zdict_get_bool_or(args, "windmp", false);
    LocalError err;
    // The flags count as 0 or 1, so a sum above 1 means that more than one format was chosen.
    if (int(zlib) + int(lzo) + int(snappy) + int(windmp) > 1) {
        error_set_msg(err.out(), "only one of '-z|-l|-s|-w' can be set");
        hmp_report_error(mon, err.release());
        return;
    }
    // At most one flag is set here, so the order of the tests does not matter; with none set the
    // dump is ELF.
    const DumpGuestMemoryFormat format = snappy   ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY
                                         : lzo    ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO
                                         : zlib   ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB
                                         : windmp ? DUMP_GUEST_MEMORY_FORMAT_WIN_DMP
                                                  : DUMP_GUEST_MEMORY_FORMAT_ELF;
    // The file name becomes a "file:" target, so "vm.dump" is passed as "file:vm.dump". An absent
    // begin or length stays absent instead of turning into 0.
    zmp_dump_guest_memory(zdict_get_bool_or(args, "paging", false),
                          std::string("file:") + zdict_get_string(args, "filename"),
                          zdict_get_bool_or(args, "detach", false), zdict_try_integer(args, "begin"),
                          zdict_try_integer(args, "length"), format, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_info_dump(Monitor* mon, const ZDict*) {
    LocalError err;
    const DumpQueryResult result = zmp_query_dump(err.out());
    // A true result means that an error was printed and `result` holds nothing to show.
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "Status: %s\n", zapi_enum_name(result.status));
    // The total is tested as well, because it is the divisor below.
    if (result.status == DUMP_STATUS_ACTIVE && result.total != 0) {
        // Converted to floating point before multiplying, so a large byte count cannot overflow: 1
        // of 4 gives 25.00 %.
        monitor_print_fmt(mon, "Finished: %.2f %%\n", double(float(result.completed) * 100 / float(result.total)));
    }
}

// Names with a space, such as "info registers", are subcommands. Entries without a third member
// offer no completion.
const HmpRegistration monitor_commands{
    {"help", hmp_help},
    {"info", hmp_info},
    {"x", hmp_memory_dump},
    {"xp", hmp_physical_memory_dump},
    {"print", do_print},
    {"sum", hmp_sum},
    {"i", hmp_ioport_read},
    {"o", hmp_ioport_write},
    {"gpa2hva", hmp_gpa2hva},
    {"gpa2hpa", hmp_gpa2hpa},
    {"gva2gpa", hmp_gva2gpa},
    {"info registers", hmp_info_registers},
    {"log", hmp_log},
    {"logfile", hmp_logfile},
    {"trace-event", hmp_trace_event, hmp_builtin_completer("trace-event")},
    {"info trace-events", hmp_info_trace_events, hmp_builtin_completer("trace-events")},
    {"singlestep", hmp_singlestep},
    {"watchdog_action", hmp_watchdog_action, hmp_builtin_completer("watchdog_action")},
    {"boot_set", hmp_boot_set},
    {"info history", hmp_info_history},
    {"dump-guest-memory", hmp_dump_guest_memory},
    {"info dump", hmp_info_dump},
    {"mouse_move", hmp_mouse_move},
    {"mouse_button", hmp_mouse_button},
    {"gdbserver", hmp_gdbserver},
};

}  // namespace

/// The host physical address of a host pointer, from the kernel's page map; -1 with an error.
int64_t vtop(void* ptr, bool read_only, Error** errp) {
    const uint64_t page_size = uint64_t(getpagesize());
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "Cannot open /proc/self/pagemap");
        return -1;
    }
    // Touch the page so that it is present. A write would fault on a mapping that is read-only.
    if (read_only) {
        [[maybe_unused]] const uint8_t byte = std::atomic_ref<uint8_t>(*static_cast<uint8_t*>(ptr)).load();
    } else {
        // Adding 0 forces a write fault without changing the byte. Being atomic, it cannot undo a
        // write that the guest makes at the same moment.
        std::atomic_ref<uint8_t>(*static_cast<uint8_t*>(ptr)).fetch_add(0);
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
    uint64_t entry = 0;
    int64_t result = -1;
    // The page map has one 64-bit entry per virtual page, so the offset is the page number times
    // eight: with 4 KiB pages, address 0x5000 is page 5, at offset 40. It is read after the touch,
    // so that it describes the page that is now present.
    if (pread(fd, &entry, sizeof entry, off_t(address / page_size * sizeof entry)) != sizeof entry) {
        error_set_errno_msg(errp, errno, "Cannot read pagemap");
    } else if (!(entry >> 63)) {
        // Bit 63 says that the page is in memory. It can be clear despite the touch if the page
        // was swapped out in between.
        error_set_msg(errp, "Page not present");
    } else if ((entry & 0x007fffffffffffff) == 0) {
        // Without the privilege to see frame numbers the kernel reports 0 for every page.
        error_set_msg(errp, "Cannot read the host physical address: the page map hides frame numbers");
    } else {
        // The low 55 bits are the frame number, and the offset within the page is added back:
        // frame 0x1234 with 4 KiB pages and offset 0x10 gives 0x1234010.
        result = int64_t((entry & 0x007fffffffffffff) * page_size + address % page_size);
    }
    // Every outcome after the open comes through here, so the descriptor is closed once. errno has
    // been used by then and close cannot spoil the message.
    close(fd);
    return result;
}

void hmp_print_log_help(Monitor* mon) {
    monitor_print_fmt(mon, "Log items (comma separated):\n");
    // Listed by hand because hmp_log handles "none" itself, before the text is parsed for items.
    monitor_print_fmt(mon, "%-15s %s\n", "none", "remove all logs");
    for (const LogItemName& item : log_item_names()) {
        monitor_print_fmt(mon, "%-15s %s\n", item.name, item.help);
    }
    monitor_print_fmt(mon, "trace:PATTERN   enable trace events\n");
    monitor_print_fmt(mon, "\nUse \"log trace:help\" to get a list of trace events.\n\n");
}

void zmp_client_migrate_info(const std::string& protocol, const std::string&, std::optional<int64_t>,
                             std::optional<int64_t>, const std::optional<std::string>&, Error** errp) {
    // Both outcomes are errors, but they differ: another protocol is a bad parameter, while
    // "spice" is a valid one that has nothing to act on. The remaining parameters are therefore
    // left unnamed and unchecked.
    if (protocol != "spice") {
        error_set_msg(errp, "Parameter '%s' expects %s", "protocol", "'spice'");
        return;
    }
    // This system has no SPICE display.
    error_set_with_class(errp, ErrorClass::DeviceNotActive, "SPICE is not in use");
}

}  // namespace zova
