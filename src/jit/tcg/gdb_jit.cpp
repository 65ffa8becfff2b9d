// A small ELF image that describes the code buffer as one function with the prologue's stack frame, handed to a
// debugger through GDB's JIT interface so that it can unwind through generated code.

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jit/tcg/internal.h"
#include "jit/tcg/x86_64/target.h"

// The debugger finds these by name, and fixes their layout.
extern "C" {

struct jit_code_entry {
    jit_code_entry* next_entry;
    jit_code_entry* prev_entry;
    const void* symfile_addr;
    uint64_t symfile_size;
};

struct jit_descriptor {
    uint32_t version;
    uint32_t action_flag;
    jit_code_entry* relevant_entry;
    jit_code_entry* first_entry;
};

[[gnu::used]] constinit jit_descriptor __jit_debug_descriptor{.version = 1};

/// Where the debugger sets its breakpoint.
[[gnu::used, gnu::noinline]] void __jit_debug_register_code() { asm volatile("" ::: "memory"); }
}

namespace zova {
namespace {

constexpr uint32_t JIT_REGISTER_FN = 1;

// From the DWARF standard, version 2.
constexpr uint8_t DW_TAG_compile_unit = 0x11, DW_TAG_subprogram = 0x2e;
constexpr uint8_t DW_AT_name = 0x03, DW_AT_low_pc = 0x11, DW_AT_high_pc = 0x12, DW_AT_language = 0x13;
constexpr uint8_t DW_FORM_addr = 0x01, DW_FORM_data2 = 0x05, DW_FORM_string = 0x08;
constexpr uint8_t DW_CFA_def_cfa = 0x0c, DW_CFA_offset = 0x80;
constexpr uint16_t DW_LANG_Mips_Assembler = 0x8001;  // What every assembler calls its language.

// DWARF's numbers for the host's registers. Those of R8 to R15 are the usual ones.
constexpr uint8_t DWARF_RBX = 3, DWARF_RBP = 6, DWARF_RSP = 7, DWARF_RETURN_ADDRESS = 16;

enum Section { SEC_NULL, SEC_TEXT, SEC_INFO, SEC_ABBREV, SEC_FRAME, SEC_SYMTAB, SEC_STRTAB, SEC_COUNT };

#define JIT_STRINGS "\0.text\0.debug_info\0.debug_abbrev\0.debug_frame\0.symtab\0.strtab\0code_gen_buffer"

constexpr Elf64_Word find_string(std::string_view name) {
    return std::string_view(JIT_STRINGS, sizeof JIT_STRINGS).find(name);
}

struct [[gnu::packed]] DebugInfo {
    uint32_t length = sizeof(DebugInfo) - sizeof(uint32_t);
    uint16_t version = 2;
    uint32_t abbrev_offset = 0;
    uint8_t address_size = 8;

    uint8_t unit_abbrev = 1;
    uint16_t language = DW_LANG_Mips_Assembler;
    uint64_t unit_low_pc, unit_high_pc;

    uint8_t function_abbrev = 2;
    char name[16] = "code_gen_buffer";
    uint64_t function_low_pc, function_high_pc;
    uint8_t end_of_children = 0;
};

struct [[gnu::packed]] DebugFrame {
    uint32_t cie_length = 12;
    uint32_t cie_id = 0xffffffff;
    uint8_t version = 1;
    uint8_t augmentation = 0;
    uint8_t code_alignment = 1;
    uint8_t data_alignment = 0x78;  // -8
    uint8_t return_column = DWARF_RETURN_ADDRESS;
    uint8_t padding[3] = {};

    uint32_t fde_length = 38;
    uint32_t cie_offset = 0;
    uint64_t start, size;
    uint8_t frame_rule[4] = {DW_CFA_def_cfa, DWARF_RSP, (TCG_FRAME_SIZE & 0x7f) | 0x80, TCG_FRAME_SIZE >> 7};
    // In the order in which they are pushed.
    uint8_t register_rules[7][2] = {
        {DW_CFA_offset | DWARF_RETURN_ADDRESS, 1},
        {DW_CFA_offset | DWARF_RBP, 2},
        {DW_CFA_offset | DWARF_RBX, 3},
        {DW_CFA_offset | R12, 4},
        {DW_CFA_offset | R13, 5},
        {DW_CFA_offset | R14, 6},
        {DW_CFA_offset | R15, 7},
    };
};

struct [[gnu::packed]] JitImage {
    Elf64_Ehdr header;
    Elf64_Phdr segment;
    Elf64_Shdr sections[SEC_COUNT];
    Elf64_Sym symbols[2];
    DebugInfo info;
    // clang-format off
    uint8_t abbrev[24] = {
        1, DW_TAG_compile_unit, true,
        DW_AT_language, DW_FORM_data2, DW_AT_low_pc, DW_FORM_addr, DW_AT_high_pc, DW_FORM_addr, 0, 0,
        2, DW_TAG_subprogram, false,
        DW_AT_name, DW_FORM_string, DW_AT_low_pc, DW_FORM_addr, DW_AT_high_pc, DW_FORM_addr, 0, 0,
    };
    // clang-format on
    char strings[80] = JIT_STRINGS;
    DebugFrame frame;
};
static_assert(sizeof(JitImage) == 842);

constexpr Elf64_Ehdr ELF_HEADER{
    .e_ident = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, ELFCLASS64, ELFDATA2LSB, EV_CURRENT},
    .e_type = ET_EXEC,
    .e_machine = EM_X86_64,
    .e_version = EV_CURRENT,
    .e_phoff = offsetof(JitImage, segment),
    .e_shoff = offsetof(JitImage, sections),
    .e_ehsize = sizeof(Elf64_Ehdr),
    .e_phentsize = sizeof(Elf64_Phdr),
    .e_phnum = 1,
    .e_shentsize = sizeof(Elf64_Shdr),
    .e_shnum = SEC_COUNT,
    .e_shstrndx = SEC_STRTAB,
};

constexpr Elf64_Shdr section(std::string_view name, Elf64_Word type, size_t offset, size_t size) {
    return {.sh_name = find_string(name), .sh_type = type, .sh_offset = offset, .sh_size = size};
}

JitImage* make_image(uint64_t start, uint64_t size) {
    Elf64_Shdr text = section(".text", SHT_NOBITS, 0, size);
    text.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
    text.sh_addr = start;

    Elf64_Shdr symtab = section(".symtab", SHT_SYMTAB, offsetof(JitImage, symbols), sizeof(JitImage::symbols));
    symtab.sh_link = SEC_STRTAB;
    symtab.sh_info = 1;
    symtab.sh_entsize = sizeof(Elf64_Sym);

    const Elf64_Sym function{.st_name = find_string("code_gen_buffer"),
                             .st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC),
                             .st_shndx = SEC_TEXT,
                             .st_value = start,
                             .st_size = size};

    return new JitImage{
        .header = ELF_HEADER,
        .segment = {.p_type = PT_LOAD, .p_flags = PF_X, .p_vaddr = start, .p_paddr = start, .p_memsz = size},
        .sections = {{},
                     text,
                     section(".debug_info", SHT_PROGBITS, offsetof(JitImage, info), sizeof(DebugInfo)),
                     section(".debug_abbrev", SHT_PROGBITS, offsetof(JitImage, abbrev), sizeof(JitImage::abbrev)),
                     section(".debug_frame", SHT_PROGBITS, offsetof(JitImage, frame), sizeof(DebugFrame)),
                     symtab,
                     section(".strtab", SHT_STRTAB, offsetof(JitImage, strings), sizeof(JitImage::strings))},
        .symbols = {{}, function},
        .info = {.unit_low_pc = start,
                 .unit_high_pc = start + size,
                 .function_low_pc = start,
                 .function_high_pc = start + size},
        .frame = {.start = start, .size = size},
    };
}

}  // namespace

void tcg_register_jit(const void* code, size_t size) {
    static constinit jit_code_entry entry{};
    entry.symfile_addr = make_image(uintptr_t(code), size);
    entry.symfile_size = sizeof(JitImage);

    __jit_debug_descriptor.action_flag = JIT_REGISTER_FN;
    __jit_debug_descriptor.relevant_entry = __jit_debug_descriptor.first_entry = &entry;
    __jit_debug_register_code();
}

}  // namespace zova
