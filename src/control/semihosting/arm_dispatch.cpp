// The ARM semihosting calls: the operation number and its parameter block in the registers, the result in the
// first register. They follow the published ARM semihosting interface.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "base/async/clock.h"
#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "control/semihosting/config.h"
#include "control/semihosting/console.h"
#include "control/semihosting/syscalls.h"
#include "machine/loader/rom.h"
#include "machine/memory/flatview.h"
#include "machine/memory/iommu.h"

namespace zova {
namespace {

// Carries out one semihosting call for a guest CPU, in either the 32-bit or the 64-bit register
// layout. semihosting_arm_dispatch takes the operation number and block address from the first two
// registers, reads the parameter words the call needs, and either answers directly or passes the
// work to a semihost_sys function with a completion. Completions turn a result and an error into
// what the guest expects in its first register. Failures are also kept in `arm_semi_errno`, which
// the guest fetches with a call of its own. The hooks set at the end of the file connect the
// dispatcher to the CPU code.
enum : uint32_t {
    TARGET_SYS_OPEN = 0x01,
    TARGET_SYS_CLOSE = 0x02,
    TARGET_SYS_WRITEC = 0x03,
    TARGET_SYS_WRITE0 = 0x04,
    TARGET_SYS_WRITE = 0x05,
    TARGET_SYS_READ = 0x06,
    TARGET_SYS_READC = 0x07,
    TARGET_SYS_ISERROR = 0x08,
    TARGET_SYS_ISTTY = 0x09,
    TARGET_SYS_SEEK = 0x0a,
    TARGET_SYS_FLEN = 0x0c,
    TARGET_SYS_TMPNAM = 0x0d,
    TARGET_SYS_REMOVE = 0x0e,
    TARGET_SYS_RENAME = 0x0f,
    TARGET_SYS_CLOCK = 0x10,
    TARGET_SYS_TIME = 0x11,
    TARGET_SYS_SYSTEM = 0x12,
    TARGET_SYS_ERRNO = 0x13,
    TARGET_SYS_GET_CMDLINE = 0x15,
    TARGET_SYS_HEAPINFO = 0x16,
    TARGET_SYS_EXIT = 0x18,
    TARGET_SYS_SYNCCACHE = 0x19,
    TARGET_SYS_EXIT_EXTENDED = 0x20,
    TARGET_SYS_ELAPSED = 0x30,
    TARGET_SYS_TICKFREQ = 0x31,
};

/// The reason code of a normal exit.
constexpr uint64_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;

/// The feature file: its magic, then a byte whose bits announce the extended exit call and ":tt" for stderr.
constexpr uint8_t FEATURE_DATA[] = {'S', 'H', 'F', 'B', 0x03};

/// ARM open modes 0 to 11, as File-I/O flags.
constexpr int OPEN_MODE_FLAGS[] = {
    GDB_O_RDONLY,
    GDB_O_RDONLY,
    GDB_O_RDWR,
    GDB_O_RDWR,
    GDB_O_WRONLY | GDB_O_CREAT | GDB_O_TRUNC,
    GDB_O_WRONLY | GDB_O_CREAT | GDB_O_TRUNC,
    GDB_O_RDWR | GDB_O_CREAT | GDB_O_TRUNC,
    GDB_O_RDWR | GDB_O_CREAT | GDB_O_TRUNC,
    GDB_O_WRONLY | GDB_O_CREAT | GDB_O_APPEND,
    GDB_O_WRONLY | GDB_O_CREAT | GDB_O_APPEND,
    GDB_O_RDWR | GDB_O_CREAT | GDB_O_APPEND,
    GDB_O_RDWR | GDB_O_CREAT | GDB_O_APPEND,
};

// One value for all CPUs. Completions store into it only on an error, so a later success leaves
// the last failure readable through TARGET_SYS_ERRNO.
constinit int arm_semi_errno;

ARMCPUState* env_of(CPU* cpu) { return &static_cast<ARMCPU*>(cpu)->env; }
bool is_64bit(CPU* cpu) { return env_of(cpu)->aarch64; }
unsigned word_size(CPU* cpu) { return is_64bit(cpu) ? 8 : 4; }

// In AArch32 the value is cut to its low half, so the uint64_t(-1) used for failures arrives as
// 0xffffffff.
void arm_semi_set_result(CPU* cpu, uint64_t value) {
    ARMCPUState* env = env_of(cpu);
    if (env->aarch64) {
        env->xregs[0] = value;
    } else {
        env->regs[0] = uint32_t(value);
    }
}

uint64_t stack_pointer(CPU* cpu) {
    const ARMCPUState* env = env_of(cpu);
    return env->aarch64 ? env->xregs[31] : env->regs[13];
}

/// Reads a word of guest memory; false on a fault.
bool read_word(CPU* cpu, uint64_t addr, uint64_t* value) {
    // An AArch32 word is zero-extended: 0xffffffff becomes 4294967295, not -1. Callers that need a
    // sign must narrow it themselves.
    uint8_t bytes[8] = {};
    if (cpu_debug_memory_rw(cpu, addr, bytes, word_size(cpu), false) != 0) {
        return false;
    }
    *value = is_64bit(cpu) ? load_le<uint64_t>(bytes) : load_le<uint32_t>(bytes);
    return true;
}

// Returns false when the guest memory cannot be written. In AArch32 only the low four bytes of the
// value are stored.
bool write_word(CPU* cpu, uint64_t addr, uint64_t value) {
    uint8_t bytes[8];
    if (is_64bit(cpu)) {
        store_le<uint64_t>(bytes, value);
    } else {
        store_le<uint32_t>(bytes, uint32_t(value));
    }
    return cpu_debug_memory_rw(cpu, addr, bytes, word_size(cpu), true) == 0;
}

/// A parameter fault: EFAULT, and -1 as the result.
void fault(CPU* cpu) {
    arm_semi_errno = EFAULT;
    arm_semi_set_result(cpu, uint64_t(-1));
}

// The plain completion: the result goes to the guest unchanged, and the error, if there is one, is
// kept for TARGET_SYS_ERRNO.
void arm_semi_done(CPU* cpu, uint64_t result, int error) {
    if (error) {
        arm_semi_errno = error;
    }
    arm_semi_set_result(cpu, result);
}

// For calls that return nothing: count and error are both dropped, and the register gets a fixed
// pattern.
void arm_semi_done_no_result(CPU* cpu, uint64_t, int) { arm_semi_set_result(cpu, 0xdeadbeef); }

/// The block of the call being completed, for the completions that read it again.
constinit uint64_t pending_block;

// Reads and writes report the bytes that were not transferred. The requested length is read again
// from the third word of the block: of 100 bytes asked for, 60 done gives 40, and an error gives
// 100.
void arm_semi_rw_done(CPU* cpu, uint64_t result, int error) {
    uint64_t requested = 0;
    read_word(cpu, pending_block + 2 * word_size(cpu), &requested);
    if (error) {
        arm_semi_errno = error;
    }
    arm_semi_set_result(cpu, error ? requested : requested - result);
}

void arm_semi_istty_done(CPU* cpu, uint64_t result, int error) {
    if (error) {
        arm_semi_errno = error;
        // ENOTTY is the ordinary answer "not a terminal", hence 0; any other error means the
        // question failed, hence -1.
        result = error == ENOTTY ? 0 : uint64_t(-1);
    }
    arm_semi_set_result(cpu, result);
}

// The guest expects 0 for success, so the new position is not passed on.
void arm_semi_seek_done(CPU* cpu, uint64_t result, int error) {
    if (error) {
        arm_semi_errno = error;
        arm_semi_set_result(cpu, result);
    } else {
        arm_semi_set_result(cpu, 0);
    }
}

// The character was read into the byte just below the guest's stack pointer, the address the
// dispatcher passed for TARGET_SYS_READC; the two must agree.
void arm_semi_readc_done(CPU* cpu, uint64_t result, int error) {
    if (error) {
        arm_semi_errno = error;
        arm_semi_set_result(cpu, result);
        return;
    }
    uint8_t byte;
    if (cpu_debug_memory_rw(cpu, stack_pointer(cpu) - 1, &byte, 1, false) != 0) {
        fault(cpu);
        return;
    }
    arm_semi_set_result(cpu, byte);
}

// The dispatcher offered 64 bytes below the stack pointer for a stat structure in the debugger's
// File-I/O layout. Its size field is a big-endian 64-bit value at offset 28, after seven 4-byte
// fields, whatever the guest's byte order.
void arm_semi_flen_done(CPU* cpu, uint64_t result, int error) {
    if (error) {
        arm_semi_errno = error;
        arm_semi_set_result(cpu, result);
        return;
    }
    uint8_t size[8];
    if (cpu_debug_memory_rw(cpu, stack_pointer(cpu) - 64 + 28, size, sizeof size, false) != 0) {
        fault(cpu);
        return;
    }
    arm_semi_set_result(cpu, load_be<uint64_t>(size));
}

// The debugger is told first, while the process still runs.
[[noreturn]] void semihosting_exit(int status) {
    gdb_notify_exit(status);
    exit(status);
}

void sys_open(CPU* cpu, const uint64_t* arg) {
    const uint64_t name = arg[0], mode = arg[1], length = arg[2];
    // Guards the index into OPEN_MODE_FLAGS, which has entries for 0 to 11.
    if (mode > 11) {
        arm_semi_errno = EINVAL;
        arm_semi_set_result(cpu, uint64_t(-1));
        return;
    }
    // Only the two special names need a look at the text; any other goes to the host or the debugger whole.
    static constexpr std::string_view TT = ":tt", FEATURES = ":semihosting-features";
    if (length == TT.size() || length == FEATURES.size()) {
        // Zero-filled and longer than both special names (3 and 21 bytes), so the text is
        // terminated although only `length` bytes are read.
        char text[32] = {};
        if (cpu_debug_memory_rw(cpu, name, text, length, false) != 0) {
            fault(cpu);
            return;
        }
        if (text == TT) {
            const int guestfd = guestfd_alloc();
            // The mode selects the host stream behind ":tt": 0 to 3 is standard input, 4 to 7
            // standard output, 8 to 11 standard error.
            associate_guestfd(guestfd, mode < 4 ? 0 : mode < 8 ? 1 : 2);
            arm_semi_set_result(cpu, uint64_t(guestfd));
            return;
        }
        if (text == FEATURES) {
            // The feature file is read-only, so only the two read modes, 0 and 1, may open it.
            if (mode > 1) {
                arm_semi_errno = EACCES;
                arm_semi_set_result(cpu, uint64_t(-1));
                return;
            }
            const int guestfd = guestfd_alloc();
            staticfile_guestfd(guestfd, FEATURE_DATA);
            arm_semi_set_result(cpu, uint64_t(guestfd));
            return;
        }
    }
    // The block's length leaves out the terminator, so one is added to pass the name with it.
    semihost_sys_open(cpu, arm_semi_done, name, length + 1, OPEN_MODE_FLAGS[mode], 0644);
}

// Builds a name from the process id and the low byte of the guest's identifier, so the same
// identifier gives the same name again. With process 0x1234, identifier 5 and no TMPDIR it is
// "/tmp/zova-123405": 16 characters, which need a buffer of at least 17.
void sys_tmpnam(CPU* cpu, const uint64_t* arg) {
    const char* folder = getenv("TMPDIR");
    char name[4096];
    const int length = snprintf(name, sizeof name, "%s/zova-%x%02x", folder ? folder : "/tmp", unsigned(getpid()),
                                unsigned(arg[1] & 0xff));
    // The sign is tested first, since a negative length would turn into a huge one in the casts
    // that follow.
    if (length < 0 || uint64_t(length) + 1 > arg[2] || size_t(length) >= sizeof name) {
        arm_semi_set_result(cpu, uint64_t(-1));
        return;
    }
    if (cpu_debug_memory_rw(cpu, arg[0], name, size_t(length) + 1, true) != 0) {
        fault(cpu);
        return;
    }
    arm_semi_set_result(cpu, 0);
}

void sys_get_cmdline(CPU* cpu, uint64_t block, const uint64_t* arg) {
    const char* cmdline = semihosting_cmdline();
    const std::string text = cmdline ? cmdline : "";
    // Counts the terminator: "a.elf -v" needs a buffer of 9 bytes, and 8 fails with E2BIG.
    const uint64_t size = text.size() + 1;
    if (size > arg[1]) {
        arm_semi_errno = E2BIG;
        arm_semi_set_result(cpu, uint64_t(-1));
        return;
    }
    // The block's second word held the buffer's size and now receives the text's length without
    // the terminator.
    if (!write_word(cpu, block + word_size(cpu), size - 1) ||
        cpu_debug_memory_rw(cpu, arg[0], const_cast<char*>(text.c_str()), size, true) != 0) {
        fault(cpu);
        return;
    }
    arm_semi_set_result(cpu, 0);
}

/// How much writable RAM a range of the CPU's view holds from its start: all of it when it is RAM, or, when it
/// is an IOMMU in front of RAM (as a memory protection controller is), as far as the RAM reaches that the CPU's
/// own access to the start maps to. Called under the RCU read lock.
Int128 writable_ram_size(CPU* cpu, const FlatRange& range) {
    if (range.read_only) {
        return 0;
    }
    if (memory_region_is_ram(range.mr)) {
        return range.range.size;
    }
    IOMMUMemoryRegion* iommu = memory_region_get_iommu(range.mr);
    if (!iommu) {
        return 0;
    }
    // The translation can depend on the attributes of the access, so those of the CPU's own access
    // to the start are used to pick the IOMMU index.
    MemTxAttrs attrs{};
    cpu_asidx_get_phys_page_attrs_debug(cpu, uint64_t(range.range.start), &attrs);
    const int index = memory_region_iommu_attrs_index(iommu, attrs);
    const IOMMUTLBEntry entry = memory_region_iommu_translate(iommu, range.region_offset, IOMMU_RW, index);
    // Memory that can only be read or only be written is no use as a heap, so both permissions are
    // required.
    if (entry.perm != IOMMU_RW || !entry.target_as) {
        return 0;
    }
    const Int128 target = entry.translate(range.region_offset);
    for (const FlatRange& below : address_space_to_flatview(entry.target_as)->ranges) {
        if (below.range.contains(target) && memory_region_is_ram(below.mr) && !below.read_only) {
            // Limited by both sides: a window of 0x100000 bytes whose target has 0x80000 bytes of
            // RAM left counts as 0x80000.
            return std::min(range.range.size, below.range.end() - target);
        }
    }
    return 0;
}

// Offers the guest the largest gap that loaded images leave in its largest writable RAM range.
// With no such RAM the call still succeeds and reports four zeros.
void sys_heapinfo(CPU* cpu, const uint64_t* arg) {
    uint64_t base = 0, size = 0;
    {
        // The views and their ranges are used only inside this scope; just the two plain numbers
        // leave it.
        const RcuReadGuard rcu;
        for (const FlatRange& range : address_space_to_flatview(cpu->as)->ranges) {
            const Int128 ram = writable_ram_size(cpu, range);
            assert(ram <= UINT64_MAX && range.range.start <= UINT64_MAX);
            // The strict comparison keeps the first of several ranges of equal size.
            if (uint64_t(ram) > size) {
                base = uint64_t(range.range.start);
                size = uint64_t(ram);
            }
        }
    }
    uint64_t heap_base = 0, heap_limit = 0;
    if (base || size) {
        const auto [gap, gap_size] = rom_find_largest_gap_between(base, size);
        heap_base = gap;
        heap_limit = gap + gap_size;
    }
    // Heap base, heap limit, stack base, stack limit. Heap and stack share the gap from opposite
    // ends: a gap of 0xf000 bytes at 0x1000 gives 0x1000, 0x10000, 0x10000, 0x1000.
    const uint64_t words[] = {heap_base, heap_limit, heap_limit, heap_base};
    for (unsigned i = 0; i < 4; i++) {
        // The block's single word is a pointer to the four-word result, which is why the writes
        // start at `arg[0]` and not at the block.
        if (!write_word(cpu, arg[0] + i * word_size(cpu), words[i])) {
            fault(cpu);
            return;
        }
    }
    arm_semi_set_result(cpu, 0);
}

void sys_elapsed(CPU* cpu, uint64_t block) {
    const uint64_t elapsed = uint64_t(host_monotonic_ns() - zova_clock_start);
    uint8_t bytes[8];
    store_le<uint64_t>(bytes, elapsed);  // As two words in AArch32, the low one first: the same bytes.
    if (cpu_debug_memory_rw(cpu, block, bytes, sizeof bytes, true) != 0) {
        fault(cpu);
        return;
    }
    arm_semi_set_result(cpu, 0);
}

/// One guest instruction must not end the program: the call fails, and the guest goes on.
void unsupported(CPU* cpu, uint32_t nr) {
    fprintf(stderr, "zova: Unsupported SemiHosting SWI 0x%02x\n", nr);
    cpu_dump_state(cpu, stderr, 0);
    arm_semi_errno = ENOSYS;
    arm_semi_set_result(cpu, uint64_t(-1));
}

/// How many words of the parameter block each call reads.
unsigned argument_count(uint32_t nr) {
    switch (nr) {
    case TARGET_SYS_OPEN:
    case TARGET_SYS_WRITE:
    case TARGET_SYS_READ:
    case TARGET_SYS_TMPNAM: return 3;
    case TARGET_SYS_RENAME: return 4;
    case TARGET_SYS_CLOSE:
    case TARGET_SYS_ISERROR:
    case TARGET_SYS_ISTTY:
    case TARGET_SYS_FLEN:
    case TARGET_SYS_HEAPINFO: return 1;
    case TARGET_SYS_SEEK:
    case TARGET_SYS_REMOVE:
    case TARGET_SYS_SYSTEM:
    case TARGET_SYS_GET_CMDLINE:
    case TARGET_SYS_EXIT_EXTENDED: return 2;
    case TARGET_SYS_EXIT: return 0;  // The block, if any, is read by the call itself.
    // Zero also keeps the dispatcher from reading a block where the register holds something else,
    // such as the character's address for TARGET_SYS_WRITEC; reading words there could fault a
    // valid call.
    default: return 0;
    }
}

/// Performs the call in the CPU's registers. The caller then steps over the instruction.
void semihosting_arm_dispatch(CPU* cpu) {
    ARMCPUState* env = env_of(cpu);
    const uint32_t nr = uint32_t(env->aarch64 ? env->xregs[0] : env->regs[0]);
    const uint64_t block = env->aarch64 ? env->xregs[1] : env->regs[1];
    // An AArch64 exit passes a block with reason and status, while in AArch32 the register itself
    // is the reason.
    const unsigned words = argument_count(nr) + (nr == TARGET_SYS_EXIT && env->aarch64 ? 2 : 0);
    uint64_t arg[4] = {};
    for (unsigned i = 0; i < words; i++) {
        // A fault on any word fails the call before it has had an effect.
        if (!read_word(cpu, block + i * word_size(cpu), &arg[i])) {
            fault(cpu);
            return;
        }
    }
    // Set before the call starts, because arm_semi_rw_done finds the requested length through it.
    pending_block = block;

    switch (nr) {
    case TARGET_SYS_OPEN: sys_open(cpu, arg); return;
    case TARGET_SYS_CLOSE: semihost_sys_close(cpu, arm_semi_done, int(arg[0])); return;
    case TARGET_SYS_WRITEC:
        semihost_sys_write_gf(cpu, arm_semi_done_no_result, semihosting_console_out_gf(), block, 1);
        return;
    case TARGET_SYS_WRITE0: {
        const int64_t length = semihost_guest_strlen(cpu, block);
        // A negative length means the string could not be measured, so nothing is written.
        if (length < 0) {
            arm_semi_set_result(cpu, 0xdeadbeef);
            return;
        }
        semihost_sys_write_gf(cpu, arm_semi_done_no_result, semihosting_console_out_gf(), block, uint64_t(length));
        return;
    }
    case TARGET_SYS_WRITE: semihost_sys_write(cpu, arm_semi_rw_done, int(arg[0]), arg[1], arg[2]); return;
    case TARGET_SYS_READ: semihost_sys_read(cpu, arm_semi_rw_done, int(arg[0]), arg[1], arg[2]); return;
    case TARGET_SYS_READC:
        semihost_sys_read_gf(cpu, arm_semi_readc_done, semihosting_console_in_gf(), stack_pointer(cpu) - 1, 1);
        return;
    case TARGET_SYS_ISERROR: {
        // AArch32 words arrive zero-extended: 0xffffffff is negative only once it is narrowed to
        // 32 bits.
        const bool negative = env->aarch64 ? int64_t(arg[0]) < 0 : int32_t(arg[0]) < 0;
        arm_semi_set_result(cpu, negative);
        return;
    }
    case TARGET_SYS_ISTTY: semihost_sys_isatty(cpu, arm_semi_istty_done, int(arg[0])); return;
    case TARGET_SYS_SEEK: semihost_sys_lseek(cpu, arm_semi_seek_done, int(arg[0]), int64_t(arg[1]), SEEK_SET); return;
    case TARGET_SYS_FLEN:
        // Two completions, for the two ways a length can arrive: in a stat structure in guest
        // memory, or directly as the result.
        semihost_sys_flen(cpu, arm_semi_flen_done, arm_semi_done, int(arg[0]), stack_pointer(cpu) - 64);
        return;
    case TARGET_SYS_TMPNAM: sys_tmpnam(cpu, arg); return;
    case TARGET_SYS_REMOVE: semihost_sys_remove(cpu, arm_semi_done, arg[0], arg[1] + 1); return;
    case TARGET_SYS_RENAME: semihost_sys_rename(cpu, arm_semi_done, arg[0], arg[1] + 1, arg[2], arg[3] + 1); return;
    // The guest expects hundredths of a second. With the POSIX rate of 1000000 ticks a second, 2.5
    // seconds of processor time give 250.
    case TARGET_SYS_CLOCK: arm_semi_set_result(cpu, uint64_t(clock() / 10000)); return;
    case TARGET_SYS_TIME: {
        const time_t now = time(nullptr);
        if (now == time_t(-1)) {
            arm_semi_errno = errno;
        }
        arm_semi_set_result(cpu, uint64_t(now));
        return;
    }
    case TARGET_SYS_SYSTEM: semihost_sys_system(cpu, arm_semi_done, arg[0], arg[1] + 1); return;
    case TARGET_SYS_ERRNO: arm_semi_set_result(cpu, uint64_t(arm_semi_errno)); return;
    case TARGET_SYS_GET_CMDLINE: sys_get_cmdline(cpu, block, arg); return;
    case TARGET_SYS_HEAPINFO: sys_heapinfo(cpu, arg); return;
    case TARGET_SYS_EXIT:
        if (!env->aarch64) {
            // Does not return, so only AArch64 reaches the shared case below.
            semihosting_exit(block == ADP_STOPPED_APPLICATION_EXIT ? 0 : 1);
        }
        [[fallthrough]];
    // The status counts only with the normal exit reason; any other reason ends the program with
    // 1.
    case TARGET_SYS_EXIT_EXTENDED: semihosting_exit(arg[0] == ADP_STOPPED_APPLICATION_EXIT ? int(arg[1]) : 1);
    case TARGET_SYS_SYNCCACHE:
        if (env->aarch64) {
            arm_semi_set_result(cpu, 0);  // No caches are modelled.
            return;
        }
        break;
    // The parameter register itself points at the result.
    case TARGET_SYS_ELAPSED: sys_elapsed(cpu, block); return;
    case TARGET_SYS_TICKFREQ: arm_semi_set_result(cpu, NANOSECONDS_PER_SECOND); return;
    default: break;
    }
    unsupported(cpu, nr);
}

// The initializer exists for its side effect: the comma expression sets both hooks during static
// initialization, and the bool only gives it a place to run.
const bool hooks_installed =
    (arm_semihosting_hook = semihosting_arm_dispatch, arm_semihosting_enabled_hook = semihosting_is_enabled, true);

}  // namespace

}  // namespace zova
