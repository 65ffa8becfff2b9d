// The dump command, its preparation, and the ELF and kdump writers.

#include "control/dump/dump.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "arm/cpu/dump.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/thread.h"
#include "base/hmp/monitor.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/never_destroyed.h"
#include "base/util/numbers.h"
#include "base/util/units.h"
#include "base/util/zero_test.h"
#include "control/dump/memory_mapping.h"
#include "hw/misc/vmcoreinfo.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/vcpu.h"
#include "machine/cpu/vm_control.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "migration/migration.h"
#include "schema/dump.h"

namespace zova {
namespace {

constexpr int ELFCLASS32 = 1;
constexpr int ELFDATA2LSB = 1;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_NOTE = 4;
constexpr uint32_t SHT_STRTAB = 3;
// A program header count of 0xffff or more does not fit the 16-bit field of the ELF header.
// write_elf_header then stores this marker, and write_elf_section_headers puts the real count in
// the info field of section header 0.
constexpr uint32_t PN_XNUM = 0xffff;
constexpr size_t FLAT_HEADER_SIZE = 4096;
constexpr uint32_t DUMP_DH_COMPRESSED_ZLIB = 1;

// The state of the one dump that can run at a time. zmp_dump_guest_memory resets it, dump_init
// fills in the layout, dump_process writes the file from it and dump_cleanup releases what it
// holds. The sizes and offsets are settled before the bytes they describe are written, because the
// output may be a pipe and the code never seeks back to correct a header.
struct DumpState {
    GuestPhysBlockList guest_phys_blocks;
    MemoryMappingList list;
    ArchDumpInfo dump_info{};
    // True once dump_init has stopped a running machine, so that dump_cleanup knows to start it
    // again. A machine that was already stopped stays stopped.
    bool resume = false;
    bool detached = false;
    uint32_t shdr_num = 0;
    uint32_t phdr_num = 0;
    uint64_t shdr_offset = 0;
    uint64_t phdr_offset = 0;
    uint64_t note_offset = 0;
    uint64_t memory_offset = 0;
    uint64_t section_offset = 0;
    // Bytes of all the notes together: the CPU notes as computed by arm_cpu_get_note_size, plus
    // the padded guest note if one was accepted. Later offsets build on it, so it must be final
    // before the layout is computed.
    uint64_t note_size = 0;
    /// The guest's own note, as it gave it, and its full size; empty when there is none.
    std::vector<uint8_t> guest_note;
    uint64_t guest_note_size = 0;
    /// Where the descriptor of a VMCOREINFO guest note starts within it, and its size; 0 for other notes.
    uint64_t vmcoreinfo_offset = 0;
    uint64_t vmcoreinfo_size = 0;
    std::string string_table_buf;
    std::vector<uint8_t> note_buf;
    // How much of note_buf is filled. Only the kdump path uses the pair, since the ELF path sends
    // its notes straight to the file.
    size_t note_buf_offset = 0;
    int fd = -1;
    // The window of guest physical addresses to dump. A length of 0 or less means no filter to the
    // block_stored functions, so dump_init has to deal with a negative length before it asks them.
    int64_t filter_area_begin = 0;
    int64_t filter_area_length = 0;
    int nr_cpus = 0;
    // One past the highest page frame number. The bitmaps count from frame 0, so a hole below the
    // start of RAM takes up space in them too.
    uint64_t max_mapnr = 0;
    // Bytes of one bitmap, rounded up to whole pages. The file holds two bitmaps of this length,
    // one right after the other.
    uint64_t len_dump_bitmap = 0;
    uint64_t offset_dump_bitmap = 0;
    uint64_t offset_page = 0;
    // Count of pages whose bits write_dump_bitmap set. write_dump_pages needs it to know where the
    // descriptors end and the page data starts, so the bitmap pass must come first.
    uint64_t num_dumpable = 0;
    uint32_t flag_compress = 0;
    // Stays ACTIVE from the reset until the dump has failed or completed, and so also keeps a
    // second dump from taking this state. It is atomic because a detached dump sets it from its
    // own thread.
    std::atomic<DumpStatus> status = DumpStatus::DUMP_STATUS_NONE;
    bool has_format = false;
    DumpGuestMemoryFormat format = DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_ELF;
    // Progress for queries, which may read it while the dump thread adds to it. total_size needs
    // no such care, as it is fixed before that thread is created.
    std::atomic<uint64_t> written_size = 0;
    uint64_t total_size = 0;
    ZovaThread dump_thread{};
};

// The state is never destroyed, so a detached dump thread can go on using its pointer even while
// the process is running its static destructors.
DumpState& dump_state() {
    static NeverDestroyed<DumpState> state;
    return *state;
}

// Must run only when no dump is active, since it overwrites the descriptor and lists without
// releasing them. The command ensures this by checking dump_is_active first. Marking the state
// ACTIVE comes last, and from then on the command has to end in FAILED or COMPLETED, or later
// dumps would be refused for good.
void dump_state_reset(DumpState* s) {
    guest_phys_blocks_init(&s->guest_phys_blocks);
    memory_mapping_list_init(&s->list);
    s->dump_info = {};
    s->resume = s->detached = false;
    s->shdr_num = s->phdr_num = 0;
    s->shdr_offset = s->phdr_offset = s->note_offset = s->memory_offset = s->section_offset = s->note_size = 0;
    s->string_table_buf.clear();
    s->note_buf.clear();
    s->note_buf_offset = 0;
    s->guest_note.clear();
    s->guest_note_size = s->vmcoreinfo_offset = s->vmcoreinfo_size = 0;
    s->fd = -1;
    s->filter_area_begin = s->filter_area_length = 0;
    s->nr_cpus = 0;
    s->max_mapnr = s->len_dump_bitmap = s->offset_dump_bitmap = s->offset_page = s->num_dumpable = 0;
    s->flag_compress = 0;
    s->has_format = false;
    s->format = DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_ELF;
    s->written_size = 0;
    s->total_size = 0;
    s->status.store(DumpStatus::DUMP_STATUS_ACTIVE);
}

// Everything but the 32-bit class counts as 64-bit.
bool is_elf64(const DumpState* s) { return s->dump_info.d_class != ELFCLASS32; }

/// Fields in the dump's byte order.
struct Bytes {
    // Supplies the class and byte order, so that the same sequence of calls builds the record for
    // either kind of dump.
    const DumpState* s;
    std::vector<uint8_t> data;

    void raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
    }
    // Turns the value round when the dump is not little-endian, then appends its bytes as they lie
    // in memory. On a little-endian host, put(uint16_t{0x1234}) appends 34 12 for a little-endian
    // dump and 12 34 for a big-endian one.
    template <class T>
    void put(T value) {
        if (s->dump_info.d_endian != ELFDATA2LSB) {
            value = T(sizeof(T) == 8   ? __builtin_bswap64(uint64_t(value))
                      : sizeof(T) == 4 ? __builtin_bswap32(uint32_t(value))
                      : sizeof(T) == 2 ? __builtin_bswap16(uint16_t(value))
                                       : value);
        }
        raw(&value, sizeof value);
    }
    void u8(uint8_t v) { data.push_back(v); }
    void u16(uint16_t v) { put(v); }
    void u32(uint32_t v) { put(v); }
    void u64(uint64_t v) { put(v); }
    /// An address-sized field: 64 bits in ELF64, 32 in ELF32.
    void addr(uint64_t v) { is_elf64(s) ? u64(v) : u32(uint32_t(v)); }
    void zeros(size_t n) { data.insert(data.end(), n, 0); }
};

// True only when the whole buffer went out; a short write counts as a failure. Output goes to the
// current position of the descriptor, so the ELF writer has to call this in file order.
bool write_buffer(DumpState* s, const void* data, size_t size) {
    // Without detach the dump runs on the main thread, and a pipe that is slow to drain must not stop the main loop.
    return aio_wait_write_all(s->fd, data, size) == ssize_t(size);
}

bool write_bytes(DumpState* s, const Bytes& b) { return write_buffer(s, b.data.data(), b.data.size()); }

// Start of the part of the block that goes into the dump. With the window at 0x50000000, a block
// from 0x40000000 starts at 0x50000000, while a block from 0x58000000 keeps its own start.
uint64_t block_stored_start(const DumpState* s, const GuestPhysBlock& block) {
    if (s->filter_area_length <= 0) {
        return block.target_start;
    }
    return std::max(block.target_start, uint64_t(s->filter_area_begin));
}

uint64_t block_stored_end(const DumpState* s, const GuestPhysBlock& block) {
    if (s->filter_area_length <= 0) {
        return block.target_end;
    }
    return std::min(block.target_end, uint64_t(s->filter_area_begin) + uint64_t(s->filter_area_length));
}

// Bytes of the block inside the window. A block from 0x40000000 to 0x80000000 with a window of
// 0x10000000 bytes at 0x50000000 gives 0x10000000. When the block lies outside the window, the
// clipped end does not pass the clipped start and the result is 0, not a wrapped difference. The
// layout, the program headers and write_memory share this function, which keeps their offsets in
// step.
int64_t block_stored_size(const DumpState* s, const GuestPhysBlock& block) {
    const uint64_t start = block_stored_start(s, block);
    const uint64_t end = block_stored_end(s, block);
    return end > start ? int64_t(end - start) : 0;
}

// ---- Clean-up ----

/// Made once, and held from the command's checks to the clean-up.
Error* dump_migration_blocker() {
    static Error* blocker = [] {
        Error* made = nullptr;
        error_set_msg(&made, "Live migration disabled: dump-guest-memory in progress");
        return made;
    }();
    return blocker;
}

// Releases what the dump holds: the block and mapping lists, the descriptor, the stopped machine
// and the migration blocker. Failures in dump_init and both outcomes of dump_process end here, so
// callers must not close the descriptor again. The progress figures are left alone, because
// query_result still reads them afterwards.
void dump_cleanup(DumpState* s) {
    guest_phys_blocks_free(&s->guest_phys_blocks);
    memory_mapping_list_clear(&s->list);
    if (s->fd >= 0) {
        zova_close_fd(s->fd);
        s->fd = -1;
    }
    s->string_table_buf.clear();
    s->note_buf.clear();
    s->guest_note.clear();
    s->guest_note_size = 0;
    if (s->resume) {
        s->resume = false;
        // Only from the stop that the dump made: the machine may have left it for another state meanwhile.
        if (s->detached) {
            BigLockGuard locked;
            if (runstate_is(RUN_STATE_SAVE_VM)) {
                vm_start_running();
            }
        } else if (runstate_is(RUN_STATE_SAVE_VM)) {
            vm_start_running();
        }
    }
    migration_blocker_remove(dump_migration_blocker());
}

// ---- Notes ----

int fd_write_vmcore(const void* data, size_t size, DumpState* s) { return write_buffer(s, data, size) ? 0 : -1; }

// Collects the notes in memory, so that the kdump path can write them as one chunk. A note that
// would run past note_size is refused, since it would reach into the area laid out for the
// bitmaps.
int buf_write_note(const void* data, size_t size, DumpState* s) {
    if (s->note_buf_offset + size > s->note_buf.size()) {
        return -1;
    }
    memcpy(s->note_buf.data() + s->note_buf_offset, data, size);
    s->note_buf_offset += size;
    return 0;
}

// Sends the notes in a fixed order through the given function: one ELF note for each CPU, then the
// extra CPU status notes, then the guest note. The guest note must stay last, because kdump_layout
// finds its descriptor by counting back from the end of the notes.
bool write_notes(DumpState* s, WriteCoreDumpFunction write, Error** errp) {
    for (CPU* cpu : all_cpus()) {
        const SysemuCPUOps* ops = cpu->cc->sysemu_ops;
        auto writer = ops ? (is_elf64(s) ? ops->write_elf64_note : ops->write_elf32_note) : nullptr;
        // The ELF note is required, so a CPU without a writer makes the dump fail, while the
        // status note further down is simply skipped if there is no writer. Ids start at 1: the
        // CPU with index 0 gets id 1.
        if (!writer || writer(write, cpu, cpu->cpu_index + 1, s) < 0) {
            error_set_msg(errp, "dump: failed to write elf notes");
            return false;
        }
    }
    for (CPU* cpu : all_cpus()) {
        const SysemuCPUOps* ops = cpu->cc->sysemu_ops;
        auto writer = ops ? (is_elf64(s) ? ops->write_elf64_zovanote : ops->write_elf32_zovanote) : nullptr;
        if (writer && writer(write, cpu, s) < 0) {
            error_set_msg(errp, "dump: failed to write CPU status");
            return false;
        }
    }
    if (!s->guest_note.empty() && write(s->guest_note.data(), s->guest_note_size, s) < 0) {
        error_set_msg(errp, "dump: failed to write guest note");
        return false;
    }
    return true;
}

// Note names and descriptors are padded to 4 bytes: 11 becomes 12, and 12 stays 12. The 64-bit
// type leaves room for any 32-bit size to be rounded up without wrapping.
uint64_t round_up4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

/// Takes the note that the guest described through the vmcoreinfo device, if it is sound; what is wrong with it is
/// only a warning, and the dump goes on without it. A VMCOREINFO note also tells where guest RAM starts.
void dump_read_guest_note(DumpState* s, const VMCoreInfoState* vmci) {
    constexpr uint32_t max_note = 1 << 20;
    constexpr uint32_t header = 12;
    if (!vmci->has_vmcoreinfo) {
        warn_report_msg("guest note is not present");
        return;
    }
    const uint32_t size = to_order<std::endian::little>(vmci->vmcoreinfo.size);
    const uint16_t format = to_order<std::endian::little>(vmci->vmcoreinfo.guest_format);
    const uint64_t paddr = to_order<std::endian::little>(vmci->vmcoreinfo.paddr);
    // The size comes from the guest. The lower bound guarantees that the three header words can be
    // read, and the upper one limits the allocation to about 1 MiB.
    if (size < header || size > max_note) {
        warn_report_msg("guest note size is invalid: %u", size);
        return;
    }
    if (format != FW_CFG_VMCOREINFO_FORMAT_ELF) {
        warn_report_msg("guest note format is unsupported: %u", unsigned(format));
        return;
    }
    // One zero byte more than the guest gave, so the copied text is followed by a terminator even
    // if the note fills its whole size.
    std::vector<uint8_t> note(size_t(size) + 1, 0);
    system_memory_rw(paddr, std::span(note.data(), size), false);
    const uint32_t name_size = load_le<uint32_t>(note.data());
    const uint32_t desc_size = load_le<uint32_t>(note.data() + 4);
    // Summed in 64 bits, so that large sizes in the header cannot wrap round to a small total and
    // pass the check. The total may be less than the size the guest gave; the bytes after it are
    // then left out of the dump.
    const uint64_t full = header + round_up4(name_size) + round_up4(desc_size);
    if (name_size > max_note || desc_size > max_note || full > size) {
        warn_report_msg("Invalid guest note header");
        return;
    }
    s->guest_note = std::move(note);
    s->guest_note_size = full;
    // Adds to the size of the CPU notes, so dump_init must have set that size before this call and
    // may derive offsets only after it. The notes later written have to add up to this sum.
    s->note_size += full;

    static constexpr char vmcoreinfo_name[] = "VMCOREINFO";
    // The size counts the terminating zero, so it is 11 for this name. Padding brings that to 12,
    // which puts the descriptor at 12 + 12 = 24 bytes into the note. A note with another name is
    // still dumped, but gives no VMCOREINFO offset and no start of RAM.
    if (name_size != sizeof(vmcoreinfo_name) ||
        memcmp(s->guest_note.data() + header, vmcoreinfo_name, sizeof(vmcoreinfo_name)) != 0) {
        return;
    }
    s->vmcoreinfo_offset = header + round_up4(name_size);
    s->vmcoreinfo_size = desc_size;
    // Each machine's kernel names the start of its RAM in its own way.
    constexpr int machine_x86_64 = 62, machine_aarch64 = 183;
    const char* prefix = s->dump_info.d_machine == machine_x86_64    ? "NUMBER(phys_base)="
                         : s->dump_info.d_machine == machine_aarch64 ? "NUMBER(PHYS_OFFSET)="
                                                                     : nullptr;
    if (!prefix) {
        return;
    }
    const std::string_view text(
        reinterpret_cast<const char*>(s->guest_note.data() + s->vmcoreinfo_offset),
        strnlen(reinterpret_cast<const char*>(s->guest_note.data() + s->vmcoreinfo_offset), desc_size));
    // Walks the text line by line; the last line needs no newline. The first line with the prefix
    // ends the search, whether or not its value can be parsed. The value is read as hexadecimal,
    // and if that fails, phys_base keeps what arm_cpu_get_dump_info gave it.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (line.starts_with(prefix)) {
            const std::string value(line.substr(strlen(prefix)));
            uint64_t phys_base = 0;
            if (zova_strtou64(value.c_str(), nullptr, 16, &phys_base) < 0) {
                warn_report_msg("Failed to read %s", prefix);
            } else {
                s->dump_info.phys_base = phys_base;
            }
            return;
        }
        start = end + 1;
    }
}

// ---- ELF ----

bool write_elf_header(DumpState* s, Error** errp) {
    assert(s->shdr_num >= 2);
    const bool wide = is_elf64(s);
    Bytes b{s, {}};
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', uint8_t(s->dump_info.d_class), uint8_t(s->dump_info.d_endian), 1};
    b.raw(ident, sizeof ident);
    b.u16(4);
    b.u16(uint16_t(s->dump_info.d_machine));
    b.u32(1);
    b.addr(0);
    b.addr(s->phdr_offset);
    b.addr(s->shdr_offset);
    b.u32(0);
    b.u16(wide ? 64 : 52);
    b.u16(wide ? 56 : 32);
    b.u16(uint16_t(std::min(s->phdr_num, PN_XNUM)));
    b.u16(wide ? 64 : 40);
    b.u16(uint16_t(s->shdr_num));
    b.u16(uint16_t(s->shdr_num - 1));
    if (!write_bytes(s, b)) {
        error_set_errno_msg(errp, errno, "dump: failed to write elf header");
        return false;
    }
    return true;
}

void put_section_header(Bytes& b, uint32_t name, uint32_t type, uint64_t offset, uint64_t size, uint32_t info) {
    b.u32(name);
    b.u32(type);
    b.addr(0);  // flags
    b.addr(0);  // addr
    b.addr(offset);
    b.addr(size);
    b.u32(0);  // link
    b.u32(info);
    b.addr(0);  // addralign
    b.addr(0);  // entsize
}

// Writes the two section headers that dump_init counted. Section 0 is empty except for the
// overflowed program header count.
bool write_elf_section_headers(DumpState* s, Error** errp) {
    Bytes b{s, {}};
    put_section_header(b, 0, 0, 0, 0, s->phdr_num >= PN_XNUM ? s->phdr_num : 0);
    // The table starts out as a single zero byte, so the name begins at index 1. Appending its 10
    // bytes, terminator included, makes the table 11 bytes long. This must happen before the
    // header is built, which records the final size, while the bytes themselves are written last
    // of all.
    const uint32_t name = uint32_t(s->string_table_buf.size());
    s->string_table_buf.append(".shstrtab", sizeof ".shstrtab");
    put_section_header(b, name, SHT_STRTAB, s->section_offset, s->string_table_buf.size(), 0);
    if (!write_bytes(s, b)) {
        error_set_errno_msg(errp, errno, "dump: failed to write section headers");
        return false;
    }
    return true;
}

// The two classes order the fields differently: the flags come second in ELF64 and second to last
// in ELF32. The entries are 56 and 32 bytes long, which dump_init relies on to place the notes.
void put_program_header(Bytes& b, uint32_t type, uint64_t offset, uint64_t vaddr, uint64_t paddr, uint64_t filesz,
                        uint64_t memsz) {
    b.u32(type);
    if (is_elf64(b.s)) {
        b.u32(0);  // flags
        b.u64(offset);
        b.u64(vaddr);
        b.u64(paddr);
        b.u64(filesz);
        b.u64(memsz);
        b.u64(0);
    } else {
        b.u32(uint32_t(offset));
        b.u32(uint32_t(vaddr));
        b.u32(uint32_t(paddr));
        b.u32(uint32_t(filesz));
        b.u32(uint32_t(memsz));
        b.u32(0);  // flags
        b.u32(0);
    }
}

/// Where a mapping's bytes lie in the file: offset and size, or all ones and 0.
void get_offset_range(const DumpState* s, uint64_t phys, uint64_t length, uint64_t* offset, uint64_t* filesz) {
    *offset = UINT64_MAX;
    *filesz = 0;
    // A mapping that starts outside the window has no bytes in the file. Its header keeps the
    // all-ones offset and a file size of 0, while its memory size still tells its length.
    if (s->filter_area_length > 0 && (phys < uint64_t(s->filter_area_begin) ||
                                      phys >= uint64_t(s->filter_area_begin) + uint64_t(s->filter_area_length))) {
        return;
    }
    // Follows the order in which write_memory lays the blocks out, with nothing between them. If
    // the first block stores 0x1000 bytes and memory_offset is 0x1000, address 0x80000200 in a
    // second block from 0x80000000 lies at 0x1000 + 0x1000 + 0x200 = 0x2200. A mapping that runs
    // past its block has its file size cut at the block's end.
    uint64_t running = s->memory_offset;
    for (const GuestPhysBlock& block : s->guest_phys_blocks.blocks) {
        const int64_t size = block_stored_size(s, block);
        if (size <= 0) {
            continue;
        }
        const uint64_t start = block_stored_start(s, block);
        const uint64_t end = start + uint64_t(size);
        if (phys >= start && phys < end) {
            *offset = running + (phys - start);
            *filesz = phys + length <= end ? length : end - phys;
            return;
        }
        running += uint64_t(size);
    }
}

// Emits the note header and then one load header for each mapping, up to phdr_num entries, because
// the offsets of the notes and the memory are based on exactly that many. A mapping with virtual
// address 0 gets its physical address instead.
bool write_elf_program_headers(DumpState* s, Error** errp) {
    Bytes b{s, {}};
    put_program_header(b, PT_NOTE, s->note_offset, 0, 0, s->note_size, s->note_size);
    uint32_t count = 1;
    for (const MemoryMapping& m : s->list.mappings) {
        if (count >= s->phdr_num) {
            break;
        }
        uint64_t offset;
        uint64_t filesz;
        get_offset_range(s, m.phys_addr, m.length, &offset, &filesz);
        put_program_header(b, PT_LOAD, offset, m.virt_addr ? m.virt_addr : m.phys_addr, m.phys_addr, filesz, m.length);
        count++;
    }
    if (!write_bytes(s, b)) {
        error_set_errno_msg(errp, errno, "dump: failed to write program header table");
        return false;
    }
    return true;
}

// Writes the stored part of each block in pieces of at most one page, so that the progress count
// advances steadily. Blocks outside the window have size 0 and are passed over. The total equals
// total_size, which is what puts the string table at section_offset.
bool write_memory(DumpState* s, Error** errp) {
    const uint64_t page = s->dump_info.page_size;
    for (const GuestPhysBlock& block : s->guest_phys_blocks.blocks) {
        const int64_t size = block_stored_size(s, block);
        const uint8_t* host = block.host_addr + (block_stored_start(s, block) - block.target_start);
        for (int64_t done = 0; done < size;) {
            const size_t chunk = size_t(std::min<uint64_t>(page, uint64_t(size - done)));
            if (!write_buffer(s, host + done, chunk)) {
                error_set_errno_msg(errp, errno, "dump: failed to save memory");
                return false;
            }
            done += int64_t(chunk);
            s->written_size += chunk;
        }
    }
    return true;
}

// The order of the calls is the order of the file: ELF header, section headers, program headers,
// notes, memory, string table. It matches the offsets from dump_init, and swapping two steps would
// make the headers point at the wrong bytes. The first failure ends the dump and leaves a partial
// file.
void create_elf_vmcore(DumpState* s, Error** errp) {
    if (!write_elf_header(s, errp) || !write_elf_section_headers(s, errp) || !write_elf_program_headers(s, errp)) {
        return;
    }
    if (!write_notes(s, hook<fd_write_vmcore>, errp) || !write_memory(s, errp)) {
        return;
    }
    if (!write_buffer(s, s->string_table_buf.data(), s->string_table_buf.size())) {
        error_set_errno_msg(errp, errno, "dump: failed to write string table data");
    }
}

// ---- kdump ----

bool flat_write_chunk(DumpState* s, uint64_t offset, const void* data, size_t size) {
    uint64_t header[2] = {__builtin_bswap64(offset), __builtin_bswap64(uint64_t(size))};
    return write_buffer(s, header, sizeof header) && (!size || write_buffer(s, data, size));
}

// The kdump file's records. Their fields are in the dump's byte order, so each is a template on that order.

template <std::endian E>
using DumpU32 = OrderedInt<uint32_t, E>;
template <std::endian E>
using DumpU64 = OrderedInt<uint64_t, E>;

/// The main header, in block 0. The 64-bit and the 32-bit form differ only in the timestamp's width.
template <std::endian E, size_t TimestampBytes>
struct DiskDumpHeader {
    char signature[8];
    DumpU32<E> header_version;
    char utsname[6][65];  ///< sysname, nodename, release, version, machine, domainname
    uint8_t timestamp[TimestampBytes];
    DumpU32<E> status;
    DumpU32<E> block_size;
    DumpU32<E> sub_hdr_size;
    DumpU32<E> bitmap_blocks;
    DumpU32<E> max_mapnr;
    DumpU32<E> total_ram_blocks;
    DumpU32<E> device_blocks;
    DumpU32<E> written_blocks;
    DumpU32<E> current_cpu;
    DumpU32<E> nr_cpus;
};

template <std::endian E>
using DiskDumpHeader64 = DiskDumpHeader<E, 22>;
template <std::endian E>
using DiskDumpHeader32 = DiskDumpHeader<E, 10>;
// The sizes prove that there is no padding: 8 + 4 + 6 * 65 + 22 + 10 * 4 = 464, and 12 bytes less
// for the shorter timestamp. A header is written straight from memory, so padding would shift the
// fields after it.
static_assert(sizeof(DiskDumpHeader64<std::endian::little>) == 464);
static_assert(sizeof(DiskDumpHeader32<std::endian::little>) == 452);

/// The sub-header, at the start of block 1; the notes follow it.
template <std::endian E>
struct KdumpSubHeader64 {
    DumpU64<E> phys_base;
    DumpU32<E> dump_level;
    DumpU32<E> split;
    DumpU64<E> start_pfn;
    DumpU64<E> end_pfn;
    DumpU64<E> offset_vmcoreinfo;
    DumpU64<E> size_vmcoreinfo;
    DumpU64<E> offset_note;
    DumpU64<E> note_size;
    DumpU64<E> offset_eraseinfo;
    DumpU64<E> size_eraseinfo;
    DumpU64<E> start_pfn_64;
    DumpU64<E> end_pfn_64;
    DumpU64<E> max_mapnr_64;
};
static_assert(sizeof(KdumpSubHeader64<std::endian::little>) == 104);

template <std::endian E>
struct KdumpSubHeader32 {
    DumpU32<E> phys_base;
    DumpU32<E> dump_level;
    DumpU32<E> split;
    DumpU32<E> start_pfn;
    DumpU32<E> end_pfn;
    // This 64-bit field starts at byte 20, which is not a multiple of 8. The size of 80 asserted
    // below holds only if the field type brings no padding with it.
    DumpU64<E> offset_vmcoreinfo;
    DumpU32<E> size_vmcoreinfo;
    DumpU64<E> offset_note;
    DumpU32<E> note_size;
    DumpU64<E> offset_eraseinfo;
    DumpU32<E> size_eraseinfo;
    DumpU64<E> start_pfn_64;
    DumpU64<E> end_pfn_64;
    DumpU64<E> max_mapnr_64;
};
static_assert(sizeof(KdumpSubHeader32<std::endian::little>) == 80);

/// Where one dumped page's data lies, one for each bit set in the bitmap, in page-frame order.
template <std::endian E>
struct PageDescriptor {
    DumpU64<E> offset;  ///< file offset of the page's data
    DumpU32<E> size;    ///< bytes of data
    DumpU32<E> flags;   ///< DUMP_DH_COMPRESSED_ZLIB, or 0 for a page stored as it is
    DumpU64<E> page_flags;
};
static_assert(sizeof(PageDescriptor<std::endian::little>) == 24);

/// Calls `f` with the dump's byte order, as a `std::integral_constant` that the records take as their argument.
template <class F>
decltype(auto) with_dump_order(const DumpState* s, F&& f) {
    if (s->dump_info.d_endian == ELFDATA2LSB) {
        return f(std::integral_constant<std::endian, std::endian::little>{});
    }
    return f(std::integral_constant<std::endian, std::endian::big>{});
}

/// A write-behind buffer for one area of the kdump file, which starts at `offset`.
struct DataCache {
    DumpState* s;
    std::vector<uint8_t> buf;  ///< the data held; its size is the data size
    size_t buf_size;
    uint64_t offset;
};

// Moves the offset on by what was written, so the next flush continues the same area. After a
// failed write the cache keeps its data and offset. An empty cache writes nothing.
bool flush_cache(DataCache* cache) {
    if (cache->buf.empty()) {
        return true;
    }
    if (!flat_write_chunk(cache->s, cache->offset, cache->buf.data(), cache->buf.size())) {
        return false;
    }
    cache->offset += cache->buf.size();
    cache->buf.clear();
    return true;
}

/// Appends `size` bytes, writing out what the cache held first when they would not fit; with `sync`, only writes
/// out what it holds.
bool write_cache(DataCache* cache, const void* data, size_t size, bool sync) {
    // A piece larger than the whole cache would not fit even after a flush. With sync the data
    // argument is ignored, so data must be added by a separate call before the final sync.
    assert(size <= cache->buf_size);
    if (sync) {
        return flush_cache(cache);
    }
    if (cache->buf.size() + size > cache->buf_size && !flush_cache(cache)) {
        return false;
    }
    const auto* b = static_cast<const uint8_t*>(data);
    cache->buf.insert(cache->buf.end(), b, b + size);
    return true;
}

/// Finds the next page that holds RAM, from `*pfn` on. With `data`, also its content: the guest memory itself when
/// the page lies whole in one block, else `buf` with zeros where no RAM lies.
bool get_next_page(DumpState* s, size_t* block_index, uint64_t* pfn, const uint8_t** data, uint8_t* buf, bool first) {
    const std::vector<GuestPhysBlock>& blocks = s->guest_phys_blocks.blocks;
    const uint64_t size = s->dump_info.page_size;
    if (first) {
        *block_index = 0;
        if (blocks.empty()) {
            return false;
        }
        *pfn = blocks[0].target_start / size;
    } else {
        ++*pfn;
    }
    uint64_t addr = *pfn * size;
    bool gathered = false;
    bool cleared = false;
    while (*block_index < blocks.size()) {
        const GuestPhysBlock& block = blocks[*block_index];
        if (addr >= block.target_start && addr < block.target_end) {
            // The piece ends at the block's end or the page's end, whichever comes first. With
            // 4096-byte pages and a block from 0x1800 to 0x2800, page 1 gets 0x800 bytes at offset
            // 0x800, and page 2 gets 0x800 bytes at offset 0.
            const uint64_t n = std::min(block.target_end - addr, size - addr % size);
            const uint8_t* host = block.host_addr + (addr - block.target_start);
            if (data && !gathered && n == size) {
                assert(addr % size == 0);
                *data = host;
            } else if (data) {
                // The buffer is cleared once for each page, before its first piece. Clearing it
                // again would wipe what an earlier block put into the same page.
                if (!cleared) {
                    memset(buf, 0, size);
                    cleared = true;
                }
                memcpy(buf + addr % size, host, n);
                *data = buf;
            }
            gathered = true;
            addr += n;
            if (addr % size == 0) {
                break;
            }
            continue;
        }
        // Nothing has been found yet, so the search jumps over the hole to the page where this
        // block starts instead of trying each empty page in between.
        if (addr < block.target_start && !gathered) {
            addr = block.target_start;
            *pfn = addr / size;
            continue;
        }
        // Past this block: go on to the next.
        if (addr >= block.target_end) {
            ++*block_index;
            if (*block_index == blocks.size()) {
                break;
            }
            const uint64_t next_start = blocks[*block_index].target_start;
            // The next block may begin in the page being gathered. If a block ends at 0x1800 and
            // the next starts at 0x1c00, both belong to page 1 and the search goes on. If it
            // begins in another page, a page that already has data is finished, and an empty one
            // is given up for the page of the new block.
            if (next_start / size != *pfn) {
                if (gathered) {
                    break;
                }
                addr = next_start;
                *pfn = addr / size;
            } else if (next_start > addr) {
                addr = next_start;
            }
            continue;
        }
        break;
    }
    return gathered;
}

/// The sizes and offsets that the main header and the sub-header both depend on.
struct KdumpLayout {
    uint32_t sub_hdr_size;   ///< blocks of the sub-header and the notes
    uint32_t bitmap_blocks;  ///< blocks of both bitmaps
    uint64_t offset_note;
    uint64_t offset_vmcoreinfo;
};

// With 4096-byte pages, the 104-byte sub-header, 1000 bytes of notes and a 4096-byte bitmap, the
// sub-header area takes 1 block, the bitmaps take 2, and the notes start at 4096 + 104 = 4200.
// note_size must already include the guest note.
KdumpLayout kdump_layout(const DumpState* s, size_t sub_header_size) {
    const uint64_t page = s->dump_info.page_size;
    KdumpLayout l{};
    l.sub_hdr_size = uint32_t(div_round_up(sub_header_size + s->note_size, page));
    l.bitmap_blocks = uint32_t(2 * div_round_up(s->len_dump_bitmap, page));
    l.offset_note = page + sub_header_size;
    // The guest note comes last among the notes; the kernel's VMCOREINFO text is its descriptor.
    l.offset_vmcoreinfo =
        s->vmcoreinfo_size ? l.offset_note + s->note_size - s->guest_note_size + s->vmcoreinfo_offset : 0;
    return l;
}

template <class Header>
Header kdump_main_header(const DumpState* s, const KdumpLayout& l) {
    Header h{};
    memcpy(h.signature, "KDUMP   ", sizeof h.signature);
    h.header_version = 6;
    memcpy(h.utsname[4], "Unknown", 7);
    h.status = s->flag_compress & 1 ? DUMP_DH_COMPRESSED_ZLIB : 0;
    h.block_size = uint32_t(s->dump_info.page_size);
    h.sub_hdr_size = l.sub_hdr_size;
    h.bitmap_blocks = l.bitmap_blocks;
    // The field has 32 bits, so a larger count is held at the maximum. The full count goes into
    // max_mapnr_64 of the sub-header.
    h.max_mapnr = s->max_mapnr > UINT32_MAX ? UINT32_MAX : uint32_t(s->max_mapnr);
    h.nr_cpus = uint32_t(s->nr_cpus);
    return h;
}

/// Writes the main header, the sub-header and the notes after it, and places the bitmaps and the pages.
template <class Header, class SubHeader>
bool write_kdump_header_blocks(DumpState* s, const KdumpLayout& l, const Header& h, const SubHeader& sub,
                               Error** errp) {
    const uint64_t page = s->dump_info.page_size;
    if (!flat_write_chunk(s, 0, &h, sizeof h)) {
        error_set_errno_msg(errp, errno, "dump: failed to write disk dump header");
        return false;
    }
    if (!flat_write_chunk(s, page, &sub, sizeof sub)) {
        error_set_errno_msg(errp, errno, "dump: failed to write kdump sub header");
        return false;
    }
    // Filled with zeros at the full size, so if the writers produce less than note_size, the rest
    // is zero and the areas that follow keep their place.
    s->note_buf.assign(s->note_size, 0);
    s->note_buf_offset = 0;
    if (!write_notes(s, hook<buf_write_note>, errp)) {
        return false;
    }
    if (!flat_write_chunk(s, l.offset_note, s->note_buf.data(), s->note_buf.size())) {
        error_set_errno_msg(errp, errno, "dump: failed to write notes");
        return false;
    }
    // Block 0 is the main header, and the sub-header area follows it. With 1 sub-header block, 2
    // bitmap blocks and 4096-byte pages, the bitmaps start at 2 * 4096 = 8192 and the page
    // descriptors at 4 * 4096 = 16384. Both later passes read these offsets, so the headers have
    // to be written first.
    s->offset_dump_bitmap = (1 + uint64_t(l.sub_hdr_size)) * page;
    s->offset_page = (1 + uint64_t(l.sub_hdr_size) + l.bitmap_blocks) * page;
    return true;
}

template <std::endian E>
bool create_header64(DumpState* s, Error** errp) {
    const KdumpLayout l = kdump_layout(s, sizeof(KdumpSubHeader64<E>));
    KdumpSubHeader64<E> sub{};
    sub.phys_base = s->dump_info.phys_base;
    sub.dump_level = 1;
    sub.offset_vmcoreinfo = l.offset_vmcoreinfo;
    sub.size_vmcoreinfo = s->vmcoreinfo_size;
    sub.offset_note = l.offset_note;
    sub.note_size = s->note_size;
    sub.max_mapnr_64 = s->max_mapnr;
    return write_kdump_header_blocks(s, l, kdump_main_header<DiskDumpHeader64<E>>(s, l), sub, errp);
}

template <std::endian E>
bool create_header32(DumpState* s, Error** errp) {
    const KdumpLayout l = kdump_layout(s, sizeof(KdumpSubHeader32<E>));
    KdumpSubHeader32<E> sub{};
    sub.phys_base = uint32_t(s->dump_info.phys_base);
    sub.dump_level = 1;
    sub.offset_vmcoreinfo = l.offset_vmcoreinfo;
    sub.size_vmcoreinfo = uint32_t(s->vmcoreinfo_size);
    sub.offset_note = l.offset_note;
    sub.note_size = uint32_t(s->note_size);
    sub.max_mapnr_64 = s->max_mapnr;
    return write_kdump_header_blocks(s, l, kdump_main_header<DiskDumpHeader32<E>>(s, l), sub, errp);
}

bool write_kdump_headers(DumpState* s, Error** errp) {
    return with_dump_order(s, [&](auto order) {
        return is_elf64(s) ? create_header64<decltype(order)::value>(s, errp)
                           : create_header32<decltype(order)::value>(s, errp);
    });
}

// Sets or clears the bit of one frame in `buf`, which holds one page of the bitmap. When the frame
// lies beyond that page, the buffer is first written out to both bitmaps. Frames must therefore
// come in ascending order, as a page already written cannot be changed.
bool set_dump_bitmap(DumpState* s, uint64_t last_pfn, uint64_t pfn, bool value, std::vector<uint8_t>& buf) {
    const uint64_t bits_per_buf = 8 * s->dump_info.page_size;
    assert(pfn >= last_pfn);
    uint64_t old_offset = last_pfn / bits_per_buf * s->dump_info.page_size;
    const uint64_t new_offset = pfn / bits_per_buf * s->dump_info.page_size;
    // Also writes the empty pages in between. With 4096-byte pages a buffer covers 32768 frames,
    // so if RAM starts at 0x40000000, its first frame, 262144, causes 262144 / 32768 = 8 zero
    // pages to be written to each bitmap.
    while (old_offset < new_offset) {
        if (!flat_write_chunk(s, s->offset_dump_bitmap + old_offset, buf.data(), buf.size()) ||
            !flat_write_chunk(s, s->offset_dump_bitmap + s->len_dump_bitmap + old_offset, buf.data(), buf.size())) {
            return false;
        }
        std::fill(buf.begin(), buf.end(), 0);
        old_offset += s->dump_info.page_size;
    }
    const uint64_t bit = pfn % bits_per_buf;
    if (value) {
        buf[bit / 8] |= uint8_t(1u << (bit % 8));
    } else {
        buf[bit / 8] &= uint8_t(~(1u << (bit % 8)));
    }
    return true;
}

bool write_dump_bitmap(DumpState* s, Error** errp) {
    std::vector<uint8_t> buf(s->dump_info.page_size, 0);
    size_t block = 0;
    uint64_t pfn = 0;
    uint64_t last_pfn = 0;
    uint64_t count = 0;
    for (bool first = true; get_next_page(s, &block, &pfn, nullptr, nullptr, first); first = false) {
        if (!set_dump_bitmap(s, last_pfn, pfn, true, buf)) {
            error_set_msg(errp, "dump: failed to set dump_bitmap");
            return false;
        }
        last_pfn = pfn;
        count++;
    }
    // A frame one whole buffer further on forces out the page still held. Clearing its bit changes
    // nothing, since the buffer has just been zeroed. Without this call the last part of the
    // bitmap would be missing from the file.
    if (count && !set_dump_bitmap(s, last_pfn, last_pfn + 8 * s->dump_info.page_size, false, buf)) {
        error_set_msg(errp, "dump: failed to sync dump_bitmap");
        return false;
    }
    s->num_dumpable = count;
    return true;
}

bool write_dump_pages(DumpState* s, Error** errp) {
    const size_t page = s->dump_info.page_size;
    const size_t descriptor_size = sizeof(PageDescriptor<std::endian::native>);
    // Two areas grow side by side: the descriptors, and after them the page data. The size of the
    // descriptor area is known from num_dumpable, so both can be streamed in one pass. With
    // 4096-byte pages the descriptor cache holds 16384 bytes, that is 682 descriptors of 24 bytes,
    // before it is flushed.
    DataCache desc{s, {}, 4 * page, s->offset_page};
    DataCache data{s, {}, 4 * page, s->offset_page + descriptor_size * s->num_dumpable};
    std::vector<uint8_t> compressed(compressBound(uLong(page)));
    std::vector<uint8_t> zero(page, 0);
    // The data area begins with one page of zeros. Each guest page found to be all zero gets a
    // descriptor pointing to it, and takes no further data space.
    if (!write_cache(&data, zero.data(), page, false)) {
        error_set_errno_msg(errp, errno, "dump: failed to write page data (zero page)");
        return false;
    }
    const uint64_t zero_offset = s->offset_page + descriptor_size * s->num_dumpable;
    uint64_t offset_data = zero_offset + page;
    // Aligned as guest memory is, for the zero test.
    const std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t*>(aligned_alloc(64, page)), free);
    const uint8_t* content = nullptr;
    size_t block = 0;
    uint64_t pfn = 0;
    for (bool first = true; get_next_page(s, &block, &pfn, &content, buf.get(), first); first = false) {
        uint64_t offset = zero_offset;
        uint32_t out_size = uint32_t(page);
        uint32_t flags = 0;
        if (!buffer_is_all_zero(content, page)) {
            uLongf size = uLongf(compressed.size());
            const void* out = content;
            // The compressed form is used only if it is really smaller than the page. Otherwise
            // the page is stored as it is with flags 0, so compressed and plain pages can be mixed
            // in one file.
            if ((s->flag_compress & 1) &&
                compress2(compressed.data(), &size, content, uLong(page), Z_BEST_SPEED) == Z_OK && size < page) {
                out = compressed.data();
                out_size = uint32_t(size);
                flags = DUMP_DH_COMPRESSED_ZLIB;
            }
            if (!write_cache(&data, out, out_size, false)) {
                error_set_errno_msg(errp, errno, "dump: failed to write page data");
                return false;
            }
            // Taken before the data offset moves on, so it is the place where this page's data
            // begins. The offset counts the bytes handed to the cache, whether or not they have
            // been flushed yet.
            offset = offset_data;
            offset_data += out_size;
        }
        const bool written = with_dump_order(s, [&](auto order) {
            const PageDescriptor<decltype(order)::value> pd{offset, out_size, flags, 0};
            return write_cache(&desc, &pd, sizeof pd, false);
        });
        if (!written) {
            error_set_errno_msg(errp, errno, "dump: failed to write page desc");
            return false;
        }
        s->written_size += page;
    }
    // What the two caches still hold goes out now. Most small dumps never fill the descriptor
    // cache, so without this step their descriptors would not reach the file at all.
    if (!write_cache(&desc, nullptr, 0, true)) {
        error_set_errno_msg(errp, errno, "dump: failed to sync cache for page_desc");
        return false;
    }
    if (!write_cache(&data, nullptr, 0, true)) {
        error_set_errno_msg(errp, errno, "dump: failed to sync cache for page_data");
        return false;
    }
    return true;
}

// Writes the flattened form of the file: a start header of 4096 bytes, then records with their
// offsets, then an end record. The three steps in the middle depend on each other, as the headers
// fix the area offsets and the bitmap pass counts the pages for the page pass.
void create_kdump_vmcore(DumpState* s, Error** errp) {
    std::vector<uint8_t> start(FLAT_HEADER_SIZE, 0);
    memcpy(start.data(), "makedumpfile", 12);
    const uint64_t one = __builtin_bswap64(1);
    memcpy(start.data() + 16, &one, 8);
    memcpy(start.data() + 24, &one, 8);
    if (!write_buffer(s, start.data(), start.size())) {
        error_set_errno_msg(errp, errno, "dump: failed to write start flat header");
        return;
    }
    if (!write_kdump_headers(s, errp) || !write_dump_bitmap(s, errp) || !write_dump_pages(s, errp)) {
        return;
    }
    // The end record has all bits set in both words, so it reads the same in either byte order.
    uint64_t end[2] = {UINT64_MAX, UINT64_MAX};
    if (!write_buffer(s, end, sizeof end)) {
        error_set_errno_msg(errp, errno, "dump: failed to write end flat header");
    }
}

// ---- Preparation ----

bool dump_init(DumpState* s, int fd, bool has_format, DumpGuestMemoryFormat format, bool paging, bool has_filter,
               int64_t begin, int64_t length, Error** errp) {
    s->has_format = has_format;
    s->format = format;
    s->written_size = 0;
    if (runstate_running()) {
        vm_stop_to_state(RUN_STATE_SAVE_VM);
        s->resume = true;
    }
    cpus_sync_state();
    int nr_cpus = 0;
    for ([[maybe_unused]] CPU* cpu : all_cpus()) {
        nr_cpus++;
    }
    // Handed over before the first check that can fail, so that each failure below closes it
    // through dump_cleanup.
    s->fd = fd;
    auto fail = [&] {
        dump_cleanup(s);
        return false;
    };
    if (has_filter && !length) {
        error_set_msg(errp, "Invalid parameter '%s'", "length");
        return fail();
    }
    s->filter_area_begin = begin;
    s->filter_area_length = length;
    s->string_table_buf.assign(1, '\0');
    memory_mapping_list_init(&s->list);
    guest_phys_blocks_collect(&s->guest_phys_blocks);

    bool intersects = false;
    for (const GuestPhysBlock& block : s->guest_phys_blocks.blocks) {
        // A window of negative length holds nothing; it must not read as "no filter" and store every block.
        const int64_t size = length < 0 ? 0 : block_stored_size(s, block);
        // Counts just the bytes inside the window. It serves both as the total for progress and as
        // the distance from memory_offset to section_offset.
        s->total_size += uint64_t(std::max<int64_t>(size, 0));
        intersects |= size > 0;
    }
    if (!s->total_size) {
        error_set_msg(errp, "dump: no guest memory to dump");
        return fail();
    }
    if (s->filter_area_length > 0 && !intersects) {
        error_set_msg(errp, "Invalid parameter '%s'", "begin");
        return fail();
    }
    const bool have_blocks = !s->guest_phys_blocks.blocks.empty();
    if (arm_cpu_get_dump_info(&s->dump_info, have_blocks,
                              have_blocks ? s->guest_phys_blocks.blocks[0].target_start : 0) < 0) {
        error_set_msg(errp, "this feature or command is not currently supported");
        return fail();
    }
    if (!s->dump_info.page_size) {
        // The bitmap and layout code divides by the page size, so it must not stay 0.
        s->dump_info.page_size = TARGET_PAGE_SIZE;
    }
    // This assignment overwrites, and dump_read_guest_note then adds to it, so the two must not be
    // swapped. The guest note also needs d_machine, which arm_cpu_get_dump_info has set by now.
    s->note_size = arm_cpu_get_note_size(s->dump_info.d_class);
    if (const VMCoreInfoState* vmci = vmcoreinfo_find()) {
        dump_read_guest_note(s, vmci);
    }

    if (paging) {
        LocalError err;
        guest_memory_mapping_collect(&s->list, &s->guest_phys_blocks, err.out());
        if (err) {
            err.forward(errp);
            return fail();
        }
    } else {
        guest_memory_mapping_simple(&s->list, &s->guest_phys_blocks);
    }
    s->nr_cpus = nr_cpus;
    const uint64_t page = s->dump_info.page_size;
    // A last partial page is dumped, so it counts.
    s->max_mapnr = div_round_up(s->guest_phys_blocks.blocks.back().target_end, page);
    s->len_dump_bitmap = page * div_round_up(div_round_up(s->max_mapnr, 8), page);

    // The kdump formats compute their own layout from the sizes found so far. What follows is for
    // ELF only.
    if (has_format && format != DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_ELF) {
        s->flag_compress = format == DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB ? 1 : 0;
        return true;
    }
    if (s->filter_area_length > 0) {
        // Cuts the mappings to the window before they are counted, so that the program headers
        // match the memory that is stored.
        memory_mapping_filter(&s->list, begin, length);
    }
    s->shdr_num = 2;
    // One entry for the notes plus one for each mapping, capped at what 32 bits can hold.
    s->phdr_num = s->list.num >= UINT32_MAX ? UINT32_MAX : uint32_t(1 + s->list.num);
    const bool wide = is_elf64(s);
    s->shdr_offset = wide ? 64 : 52;
    // In ELF64 the section headers start at 64 and the program headers at 64 + 2 * 64 = 192. With
    // one mapping there are two program headers, so the notes start at 192 + 2 * 56 = 304 and the
    // memory follows directly after them.
    s->phdr_offset = s->shdr_offset + s->shdr_num * (wide ? 64 : 40);
    s->note_offset = s->phdr_offset + uint64_t(s->phdr_num) * (wide ? 56 : 32);
    s->memory_offset = s->note_offset + s->note_size;
    s->section_offset = s->memory_offset + s->total_size;
    if (!wide) {
        // The load headers of a 32-bit core hold 32-bit addresses, sizes and offsets.
        bool fits = s->section_offset + s->string_table_buf.size() + 16 <= UINT32_MAX;
        for (const MemoryMapping& m : s->list.mappings) {
            // A mapping may end exactly at 4 GiB: 0x80000000 + 0x80000000 equals the limit, and
            // its last byte still has a 32-bit address.
            fits &= m.phys_addr + m.length <= UINT64_C(1) << 32;
        }
        if (!fits) {
            error_set_msg(errp, "dump: guest memory does not fit in a 32-bit ELF core; use a kdump format");
            return fail();
        }
    }
    return true;
}

// The status is read first, with acquire, to pair with the release store in dump_process. A query
// that sees COMPLETED therefore also sees the final figures.
DumpQueryResult query_result(const DumpState* s) {
    DumpQueryResult result;
    result.status = s->status.load(std::memory_order_acquire);
    result.completed = int64_t(s->written_size.load());
    result.total = int64_t(s->total_size);
    return result;
}

// Runs on the caller's thread or on the dump thread. It writes the file, cleans up, publishes the
// status and then sends the event, in that order. A detached dump has no errp, so its failure is
// reported through the status and the event's message.
void dump_process(DumpState* s, Error** errp) {
    dump_test_hooks.writing();
    LocalError err;
    if (s->has_format && s->format != DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_ELF) {
        create_kdump_vmcore(s, err.out());
    } else {
        create_elf_vmcore(s, err.out());
    }
    const bool failed = bool(err);
    std::optional<std::string> message;
    if (failed) {
        message = err.message();
    }
    // Clean up first, under the global lock, so that a new dump cannot find a half-released state.
    if (s->detached) {
        BigLockGuard locked;
        // The lock is already held here, so the flag is cleared first to keep dump_cleanup from
        // taking it a second time.
        s->detached = false;
        dump_cleanup(s);
    } else {
        dump_cleanup(s);
    }
    // The event's figures are taken first: once the status is out, a new dump may take the state over.
    DumpQueryResult result = query_result(s);
    result.status = failed ? DumpStatus::DUMP_STATUS_FAILED : DumpStatus::DUMP_STATUS_COMPLETED;
    s->status.store(result.status, std::memory_order_release);
    dump_test_hooks.status_out();
    zapi_event_emit_dump_completed(result, message);
    dump_test_hooks.published();
    if (failed) {
        err.forward(errp);
    }
}

}  // namespace

DumpTestHooks dump_test_hooks;

bool dump_is_active() { return dump_state().status.load() == DumpStatus::DUMP_STATUS_ACTIVE; }

// Checks the arguments, opens the target, takes the migration blocker and prepares the state, then
// writes the dump either here or in a thread of its own. The argument checks come before the open
// because opening truncates: a refused command must not destroy an existing file.
void zmp_dump_guest_memory(bool paging, const std::string& protocol, std::optional<bool> detach,
                           std::optional<int64_t> begin, std::optional<int64_t> length,
                           std::optional<DumpGuestMemoryFormat> format, Error** errp) {
    if (runstate_is(RUN_STATE_INMIGRATE)) {
        error_set_msg(errp, "Dump not allowed during incoming migration.");
        return;
    }
    if (dump_is_active()) {
        error_set_msg(errp, "There is a dump in process, please wait.");
        return;
    }
    const bool kdump = format && *format != DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_ELF;
    if (kdump && (paging || begin || length)) {
        error_set_msg(errp, "kdump-compressed format doesn't support paging or filter");
        return;
    }
    // A window needs both values. After these two checks `begin` alone tells whether there is a
    // filter, which is how dump_init is told below.
    if (begin && !length) {
        error_set_msg(errp, "Parameter '%s' is missing", "length");
        return;
    }
    if (length && !begin) {
        error_set_msg(errp, "Parameter '%s' is missing", "begin");
        return;
    }
    const bool detached = detach.value_or(false);
    if (format == DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO) {
        error_set_msg(errp, "kdump-lzo is not available now");
        return;
    }
    if (format == DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY) {
        error_set_msg(errp, "kdump-snappy is not available now");
        return;
    }
    if (format == DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_WIN_DMP) {
        error_set_msg(errp, "Windows dump is only available for x86-64");
        return;
    }
    int fd = -1;
    if (protocol.starts_with("fd:")) {
        fd = monitor_get_fd(monitor_cur(), protocol.c_str() + 3, errp);
        if (fd < 0) {
            return;
        }
    } else if (protocol.starts_with("file:")) {
        const char* path = protocol.c_str() + 5;
        // Mode 0400 lets only the owner read a newly created file, and no one write it later
        // through a fresh open. The mode does not affect this descriptor, which stays writable.
        fd = aio_wait_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
        if (fd < 0) {
            error_set_errno_msg(errp, errno, "Could not open '%s'", path);
            return;
        }
    } else {
        error_set_msg(errp, "Invalid parameter '%s'", "protocol");
        return;
    }
    // From here on the blocker is held until dump_cleanup removes it. If it cannot be added, the
    // state does not own the descriptor yet, so it has to be closed here.
    if (migration_blocker_add_internal(dump_migration_blocker(), errp) < 0) {
        zova_close_fd(fd);
        return;
    }
    DumpState* s = &dump_state();
    dump_state_reset(s);
    if (!dump_init(s, fd, bool(format), format.value_or(DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_ELF), paging,
                   bool(begin), begin.value_or(0), length.value_or(0), errp)) {
        // dump_init has already cleaned up. Without this store the state would stay ACTIVE and
        // block further dumps.
        s->status.store(DumpStatus::DUMP_STATUS_FAILED);
        return;
    }
    if (detached) {
        // Set before the thread starts, as dump_process reads it to decide whether it must take
        // the global lock. The thread is never joined, and the command returns at once, so the
        // caller learns the outcome from a query or the event.
        s->detached = true;
        zova_thread_create(
            &s->dump_thread, "dump_thread", [s] { dump_process(s, nullptr); }, ZOVA_THREAD_DETACHED);
        return;
    }
    dump_process(s, errp);
}

// Before the first dump this reports the initial NONE status with zero figures. After a dump it
// keeps reporting that dump's result until the next one resets the state.
DumpQueryResult zmp_query_dump(Error**) { return query_result(&dump_state()); }

DumpGuestMemoryCapability zmp_query_dump_guest_memory_capability(Error**) {
    return {{DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_ELF,
             DumpGuestMemoryFormat::DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB}};
}

}  // namespace zova
