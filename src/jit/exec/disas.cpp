// Driving an instruction printer over guest or host code, and the hexadecimal dump that stands in for one.

#include "jit/exec/disas.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/util/format.h"
#include "machine/cpu/cpu.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Runs an instruction printer over guest or host code and gathers the text in a DisasInfo. That
// record also carries the function that fetches bytes, so one loop serves guest virtual and host
// memory, and the monitor swaps in a physical reader. For guest code the CPU class's hook may
// adjust the record first. If no printer is set, print_buffer falls back on the dump, while
// monitor_disas and plugin_disas return without one.
constexpr size_t DUMP_BYTES_PER_LINE = 32;

int read_guest_virtual(uint64_t addr, std::span<uint8_t> bytes, DisasInfo* info) {
    // Every failure becomes EIO, the one status that disas_memory_error words as an address out of
    // bounds.
    return cpu_debug_memory_rw(info->cpu, addr, bytes.data(), bytes.size(), false) == 0 ? 0 : EIO;
}

int read_guest_physical(uint64_t addr, std::span<uint8_t> bytes, DisasInfo* info) {
    return address_space_read_bytes(info->cpu->as, addr, MEMTXATTRS_UNSPECIFIED, bytes) == MEMTX_OK ? 0 : EIO;
}

int read_host(uint64_t addr, std::span<uint8_t> bytes, DisasInfo* info) {
    const uint64_t offset = addr - info->buffer_start;
    // An address below the buffer wraps to a huge offset and fails the first test, which also
    // keeps the subtraction in the second from wrapping. With a buffer of 16 bytes and an offset
    // of 12, a read of 4 passes and one of 5 gets EIO.
    if (offset > info->buffer_length || bytes.size() > info->buffer_length - offset) {
        return EIO;
    }
    std::memcpy(bytes.data(), reinterpret_cast<const void*>(addr), bytes.size());
    return 0;
}

/// Takes the whole buffer as one instruction.
int print_dump(uint64_t addr, DisasInfo* info) {
    std::vector<uint8_t> bytes(info->buffer_length);
    if (info->read_memory(addr, bytes, info) != 0) {
        info->text += "unable to read memory";
        // The full length is returned even here, so print_buffer ends after this one pass.
        return bytes.size();
    }
    for (size_t i = 0; i < bytes.size(); i++) {
        // True at index 0 too, which moves the dump off the line with the address. 70 bytes make
        // lines of 32, 32 and 6.
        if (i % DUMP_BYTES_PER_LINE == 0) {
            string_append_printf(info->text, "\n%s: ", info->cpu ? "OBJD-T" : "OBJD-H");
        }
        string_append_printf(info->text, "%02x", bytes[i]);
    }
    return bytes.size();
}

DisasInfo guest_disas_info(CPU* cpu, uint64_t addr, size_t size) {
    DisasInfo info{.read_memory = read_guest_virtual, .cpu = cpu, .buffer_start = addr, .buffer_length = size};
    if (cpu->cc->disas_set_info) {
        cpu->cc->disas_set_info(cpu, &info);
    }
    return info;
}

/// Returns the length of the instruction.
int append_line(DisasInfo* info, uint64_t addr) {
    string_append_printf(info->text, info->cpu ? "0x%016lx:  " : "0x%08lx:  ", addr);
    const int length = (info->print_insn ? info->print_insn : print_dump)(addr, info);
    info->text += '\n';
    return length;
}

void print_buffer(FILE* out, DisasInfo info) {
    for (size_t done = 0; done < info.buffer_length;) {
        const int length = append_line(&info, info.buffer_start + done);
        // Without progress the loop would never end. The text gathered so far is still written.
        if (length <= 0) {
            break;
        }
        done += length;
        // The last instruction ran past the end: in a buffer of 6 bytes, two lengths of 4 bring
        // `done` to 8.
        if (done > info.buffer_length) {
            info.text += "Disassembler disagrees with translator over instruction decoding\n"
                         "Please report this to the project's mailing list\n";
        }
    }
    fputs(info.text.c_str(), out);
}

}  // namespace

void disas_memory_error(DisasInfo* info, int status, uint64_t addr) {
    if (status == EIO) {
        string_append_printf(info->text, "Address 0x%lx is out of bounds.\n", addr);
    } else {
        string_append_printf(info->text, "Unknown error %d\n", status);
    }
}

void target_disas(FILE* out, CPU* cpu, uint64_t addr, size_t size) {
    print_buffer(out, guest_disas_info(cpu, addr, size));
}

void disas(FILE* out, const void* code, size_t size) {
    print_buffer(out,
                 {.read_memory = read_host, .buffer_start = reinterpret_cast<uintptr_t>(code), .buffer_length = size});
}

std::string monitor_disas(CPU* cpu, uint64_t addr, int count, bool physical) {
    DisasInfo info = guest_disas_info(cpu, addr, 0);
    // The dump cannot stand in here: with a buffer length of 0 it would print no bytes and never
    // advance the address.
    if (!info.print_insn) {
        return string_printf("0x%016lx: Asm output not supported on this arch\n", addr);
    }
    if (physical) {
        // Set after the hook has run, so it replaces whichever reader the record holds by then.
        info.read_memory = read_guest_physical;
    }
    for (int length = 0; count > 0 && length >= 0; count--, addr += length) {
        length = append_line(&info, addr);
    }
    return info.text;
}

std::string plugin_disas(CPU* cpu, uint64_t addr, size_t size) {
    DisasInfo info = guest_disas_info(cpu, addr, size);
    if (info.print_insn) {
        // Called directly rather than through append_line, so the text has neither address nor
        // newline.
        info.print_insn(addr, &info);
    }
    return info.text;
}

}  // namespace zova
