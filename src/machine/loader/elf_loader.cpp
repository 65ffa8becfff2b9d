// ELF executables, 32-bit and 64-bit, of either byte order.

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/protocol_stdout.h"
#include "base/util/unique_fd.h"
#include "machine/cpu/symbols.h"
#include "machine/loader/loader.h"
#include "machine/loader/rom.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memattrs.h"

namespace zova {
namespace {

/// A private, writable mapping of the whole file, which ROM records of its segments keep alive.
struct MappedElf : MappedImage {
    uint8_t* base = nullptr;
    size_t size = 0;
    ~MappedElf() override {
        if (base) {
            munmap(base, size);
        }
    }
};

struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Rela = Elf32_Rela;
    using Addr = uint32_t;
    static uint32_t r_type(uint32_t info) { return ELF32_R_TYPE(info); }
    static int64_t extend(uint64_t value) { return static_cast<int32_t>(value); }
    static constexpr bool is64 = false;
};

struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Rela = Elf64_Rela;
    using Addr = uint64_t;
    static uint64_t r_type(uint64_t info) { return ELF64_R_TYPE(info); }
    static int64_t extend(uint64_t value) { return static_cast<int64_t>(value); }
    static constexpr bool is64 = true;
};

template <class T>
void swab(T* value, bool must) {
    if (must) {
        if constexpr (sizeof(T) == 2) {
            *value = static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(*value)));
        } else if constexpr (sizeof(T) == 4) {
            *value = static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(*value)));
        } else if constexpr (sizeof(T) == 8) {
            *value = static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(*value)));
        }
    }
}

template <class E>
void swab_ehdr(typename E::Ehdr* h, bool must) {
    swab(&h->e_type, must);
    swab(&h->e_machine, must);
    swab(&h->e_version, must);
    swab(&h->e_entry, must);
    swab(&h->e_phoff, must);
    swab(&h->e_shoff, must);
    swab(&h->e_flags, must);
    swab(&h->e_ehsize, must);
    swab(&h->e_phentsize, must);
    swab(&h->e_phnum, must);
    swab(&h->e_shentsize, must);
    swab(&h->e_shnum, must);
    swab(&h->e_shstrndx, must);
}

template <class E>
void swab_phdr(typename E::Phdr* p, bool must) {
    swab(&p->p_type, must);
    swab(&p->p_offset, must);
    swab(&p->p_vaddr, must);
    swab(&p->p_paddr, must);
    swab(&p->p_filesz, must);
    swab(&p->p_memsz, must);
    swab(&p->p_flags, must);
    swab(&p->p_align, must);
}

template <class E>
void swab_shdr(typename E::Shdr* s, bool must) {
    swab(&s->sh_name, must);
    swab(&s->sh_type, must);
    swab(&s->sh_flags, must);
    swab(&s->sh_addr, must);
    swab(&s->sh_offset, must);
    swab(&s->sh_size, must);
    swab(&s->sh_link, must);
    swab(&s->sh_info, must);
    swab(&s->sh_addralign, must);
    swab(&s->sh_entsize, must);
}

template <class E>
void swab_sym(typename E::Sym* s, bool must) {
    swab(&s->st_name, must);
    swab(&s->st_value, must);
    swab(&s->st_size, must);
    swab(&s->st_shndx, must);
}

/// The bytes [offset, offset + size) of the file, or null when they are not all in it.
const uint8_t* file_range(const MappedElf& file, uint64_t offset, uint64_t size) {
    if (offset > file.size || size > file.size - offset) {
        return nullptr;
    }
    return file.base + offset;
}

template <class E>
std::vector<typename E::Shdr> read_section_headers(const MappedElf& file, const typename E::Ehdr& ehdr, bool must) {
    using Shdr = typename E::Shdr;
    const uint8_t* bytes = file_range(file, ehdr.e_shoff, uint64_t{ehdr.e_shnum} * sizeof(Shdr));
    if (!bytes || ehdr.e_shnum == 0) {
        return {};
    }
    std::vector<Shdr> shdrs(ehdr.e_shnum);
    memcpy(shdrs.data(), bytes, shdrs.size() * sizeof(Shdr));
    for (Shdr& shdr : shdrs) {
        swab_shdr<E>(&shdr, must);
    }
    return shdrs;
}

template <class E>
struct SymbolTable {
    /// The symbols that name code, sorted by value, one for each value. A symbol that the file gives no size
    /// carries here the size that reaches to the end of its section.
    std::vector<typename E::Sym> syms;
    std::string strings;

    const char* lookup(uint64_t addr) const {
        // The nearest symbol at or below the address names it while the address lies within it.
        auto it = std::upper_bound(syms.begin(), syms.end(), addr,
                                   [](uint64_t a, const typename E::Sym& s) { return a < s.st_value; });
        if (it == syms.begin()) {
            return "";
        }
        --it;
        return addr - it->st_value < it->st_size ? strings.c_str() + it->st_name : "";
    }
};

/// Whether a symbol names code: a function, or a label of an assembly program such as `_start`. The mapping
/// symbols of ARM code ("$a", "$t", "$x", "$d" and their numbered forms) mark what follows as code or data and
/// name nothing.
template <class Sym>
bool symbol_names_code(const Sym& sym, const std::string& strings) {
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    if ((type != STT_FUNC && type != STT_NOTYPE) || sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE ||
        sym.st_name >= strings.size()) {
        return false;
    }
    const char first = strings[sym.st_name];
    return first != '\0' && first != '$';
}

/// Of the symbols at one address, the one that names it: a function before a label, a symbol with a size before
/// one without, a global one before a weak one before a local one, and then the first in the file. Lower wins.
template <class Sym>
int symbol_rank(const Sym& sym) {
    const unsigned bind = ELF64_ST_BIND(sym.st_info);
    const int binding = bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2;
    const int label = ELF64_ST_TYPE(sym.st_info) == STT_FUNC ? 0 : 1;
    const int unsized = sym.st_size ? 0 : 1;
    return label * 6 + unsized * 3 + binding;
}

template <class E>
void load_symbols(const MappedElf& file, const typename E::Ehdr& ehdr, bool must, bool clear_lsb,
                  ElfSymbolCallback callback) {
    using Sym = typename E::Sym;
    const std::vector<typename E::Shdr> shdrs = read_section_headers<E>(file, ehdr, must);
    const auto symtab = std::ranges::find_if(shdrs, [](const auto& s) { return s.sh_type == SHT_SYMTAB; });
    if (symtab == shdrs.end() || symtab->sh_link >= shdrs.size()) {
        return;
    }
    const auto& strtab = shdrs[symtab->sh_link];
    const uint8_t* sym_bytes = file_range(file, symtab->sh_offset, symtab->sh_size);
    const uint8_t* str_bytes = file_range(file, strtab.sh_offset, strtab.sh_size);
    if (!sym_bytes || !str_bytes) {
        return;
    }
    auto table = std::make_shared<SymbolTable<E>>();
    // Always ended, so that every name offset inside it gives a terminated name.
    table->strings.assign(reinterpret_cast<const char*>(str_bytes), strtab.sh_size);
    table->strings.push_back('\0');
    const size_t nsyms = symtab->sh_size / sizeof(Sym);
    struct Candidate {
        Sym sym;
        int rank;
    };
    std::vector<Candidate> kept;
    for (size_t i = 0; i < nsyms; i++) {
        Sym sym;
        memcpy(&sym, sym_bytes + i * sizeof(Sym), sizeof(Sym));
        swab_sym<E>(&sym, must);
        if (callback) {
            const char* name = sym.st_name < table->strings.size() ? table->strings.c_str() + sym.st_name : "";
            callback(name, sym.st_info, sym.st_value, sym.st_size);
        }
        if (!symbol_names_code(sym, table->strings) || sym.st_shndx >= shdrs.size()) {
            continue;
        }
        if (clear_lsb) {
            sym.st_value &= ~static_cast<typename E::Addr>(1);
        }
        const int rank = symbol_rank(sym);
        if (sym.st_size == 0) {
            // Without a size, a symbol reaches as far as its section: to the next symbol, which then names what
            // follows, or to the section's end. One at or beyond that end names nothing.
            const auto& section = shdrs[sym.st_shndx];
            const uint64_t section_end = uint64_t{section.sh_addr} + section.sh_size;
            if (!(section.sh_flags & SHF_ALLOC) || sym.st_value < section.sh_addr || sym.st_value >= section_end) {
                continue;
            }
            sym.st_size = static_cast<decltype(sym.st_size)>(section_end - sym.st_value);
        }
        kept.push_back({sym, rank});
    }
    if (kept.empty()) {
        return;
    }
    std::ranges::stable_sort(kept, [](const Candidate& a, const Candidate& b) {
        return a.sym.st_value != b.sym.st_value ? a.sym.st_value < b.sym.st_value : a.rank < b.rank;
    });
    for (const Candidate& c : kept) {
        if (table->syms.empty() || table->syms.back().st_value != c.sym.st_value) {
            table->syms.push_back(c.sym);
        }
    }
    symbol_table_add([table](uint64_t addr) { return table->lookup(addr); });
}

template <class E>
bool apply_relocations(const MappedElf& file, const typename E::Ehdr& ehdr, bool must, const typename E::Phdr& ph,
                       uint8_t* data, ElfTranslate translate, void* opaque) {
    using Rela = typename E::Rela;
    const std::vector<typename E::Shdr> shdrs = read_section_headers<E>(file, ehdr, must);
    const auto rela = std::ranges::find_if(shdrs, [](const auto& s) { return s.sh_type == SHT_RELA; });
    if (rela == shdrs.end()) {
        return true;
    }
    const uint8_t* bytes = file_range(file, rela->sh_offset, rela->sh_size);
    if (!bytes) {
        return false;
    }
    // Only the relocations of machine 22 are applied.
    if (ehdr.e_machine != 22) {
        return true;
    }
    for (size_t i = 0; i < rela->sh_size / sizeof(Rela); i++) {
        Rela r;
        memcpy(&r, bytes + i * sizeof(Rela), sizeof(r));
        swab(&r.r_offset, must);
        swab(&r.r_info, must);
        if (r.r_offset < ph.p_vaddr || r.r_offset >= ph.p_vaddr + ph.p_filesz) {
            continue;
        }
        const uint64_t offset = r.r_offset - ph.p_vaddr;
        if (E::r_type(r.r_info) != 12) {
            fprintf(stdout_unless_zmp(), "Unsupported relocation type %i!\n", static_cast<int>(E::r_type(r.r_info)));
            continue;
        }
        typename E::Addr word;
        if (offset + sizeof(word) > ph.p_filesz) {
            continue;
        }
        memcpy(&word, data + offset, sizeof(word));
        swab(&word, must);
        word = static_cast<typename E::Addr>(translate(opaque, word));
        swab(&word, must);
        memcpy(data + offset, &word, sizeof(word));
    }
    return true;
}

void swab_data(uint8_t* data, uint64_t size, int data_swab) {
    const unsigned unit = data_swab == 1 ? 2 : data_swab == 2 ? 4 : data_swab == 3 ? 8 : 0;
    assert(unit && "data_swab");
    for (uint64_t at = 0; at + unit <= size; at += unit) {
        std::reverse(data + at, data + at + unit);
    }
}

bool elf_machine_matches(int wanted, int have) {
    switch (wanted) {
    case EM_PPC64:
    case EM_PPC: return have == EM_PPC || have == EM_PPC64;
    case EM_X86_64:
    case EM_386: return have == EM_X86_64 || have == EM_386;
    case EM_MICROBLAZE: return have == EM_MICROBLAZE || have == 0xbaab;
    default: return have == wanted;
    }
}

template <class E>
int64_t load_elf_body(const char* filename, int fd, const ElfLoadOptions& o, bool must) {
    using Ehdr = typename E::Ehdr;
    using Phdr = typename E::Phdr;

    auto file = std::make_shared<MappedElf>();
    struct stat st;
    if (fstat(fd, &st) < 0 || st.st_size < static_cast<off_t>(sizeof(Ehdr))) {
        return ELF_LOAD_FAILED;
    }
    file->size = st.st_size;
    void* base = mmap(nullptr, file->size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) {
        return ELF_LOAD_FAILED;
    }
    file->base = static_cast<uint8_t*>(base);

    Ehdr ehdr;
    memcpy(&ehdr, file->base, sizeof(ehdr));
    swab_ehdr<E>(&ehdr, must);

    if (o.elf_machine >= 1 && !elf_machine_matches(o.elf_machine, ehdr.e_machine)) {
        return ELF_LOAD_WRONG_ARCH;
    }
    if (o.flags) {
        *o.flags = ehdr.e_flags;
    }
    if (o.entry) {
        *o.entry = E::extend(ehdr.e_entry);
    }

    load_symbols<E>(*file, ehdr, must, o.clear_lsb, o.symbol);

    const uint8_t* ph_bytes = file_range(*file, ehdr.e_phoff, uint64_t{ehdr.e_phnum} * sizeof(Phdr));
    if (!ph_bytes || ehdr.e_phnum == 0) {
        return ELF_LOAD_FAILED;
    }
    std::vector<Phdr> phdrs(ehdr.e_phnum);
    memcpy(phdrs.data(), ph_bytes, phdrs.size() * sizeof(Phdr));
    for (Phdr& ph : phdrs) {
        swab_phdr<E>(&ph, must);
    }

    uint64_t total_size = 0;
    uint64_t low = UINT64_MAX, high = 0;
    for (size_t i = 0; i < phdrs.size(); i++) {
        const Phdr& ph = phdrs[i];
        if (ph.p_type == PT_LOAD) {
            const uint64_t file_size = ph.p_filesz;
            uint64_t mem_size = ph.p_memsz;
            // A segment's file part must fit its memory part and the file, and its range must not wrap.
            if (file_size > mem_size || ph.p_paddr + mem_size < ph.p_paddr) {
                return ELF_LOAD_FAILED;
            }
            uint8_t* data = nullptr;
            if (file_size) {
                if (!file_range(*file, ph.p_offset, file_size)) {
                    return ELF_LOAD_FAILED;
                }
                data = file->base + ph.p_offset;
            }
            // A zero-filled tail that another segment's image overlaps gives way to it.
            if (file_size < mem_size) {
                const uint64_t zero_start = ph.p_paddr + file_size;
                const uint64_t zero_end = ph.p_paddr + mem_size;
                for (size_t j = 0; j < phdrs.size(); j++) {
                    const Phdr& other = phdrs[j];
                    if (j == i || other.p_type != PT_LOAD) {
                        continue;
                    }
                    const uint64_t other_end = other.p_paddr + other.p_memsz;
                    if (zero_start < other_end && other.p_paddr < zero_end) {
                        mem_size = file_size;
                        break;
                    }
                }
            }
            if (mem_size > INT64_MAX - total_size) {
                return ELF_LOAD_TOO_BIG;
            }
            uint64_t addr = ph.p_paddr;
            if (o.translate) {
                addr = o.translate(o.translate_opaque, ph.p_paddr);
                if (data && !apply_relocations<E>(*file, ehdr, must, ph, data, o.translate, o.translate_opaque)) {
                    return ELF_LOAD_FAILED;
                }
            }
            if (o.data_swab && file_size) {
                swab_data(data, file_size, o.data_swab);
            }
            if (!o.translate && o.entry && ph.p_vaddr != ph.p_paddr && ehdr.e_entry >= ph.p_vaddr &&
                ehdr.e_entry < ph.p_vaddr + ph.p_filesz && (ph.p_flags & PF_X)) {
                *o.entry = ehdr.e_entry - ph.p_vaddr + ph.p_paddr;
            }
            if (mem_size) {
                if (o.load_rom) {
                    const std::string label = string_printf("%s ELF program header segment %zu", filename, i);
                    rom_add_elf_program(label.c_str(), file, data, file_size, mem_size, addr, o.as);
                } else {
                    AddressSpace* as = o.as ? o.as : &system_address_space;
                    if (address_space_write(as, addr, MEMTXATTRS_UNSPECIFIED,
                                            std::span<const uint8_t>(data, file_size)) != MEMTX_OK) {
                        return ELF_LOAD_FAILED;
                    }
                    const std::vector<uint8_t> zeros(mem_size - file_size);
                    if (address_space_write(as, addr + file_size, MEMTXATTRS_UNSPECIFIED, zeros) != MEMTX_OK) {
                        return ELF_LOAD_FAILED;
                    }
                }
            }
            total_size += mem_size;
            low = std::min(low, addr);
            high = std::max(high, addr + mem_size);
        } else if (ph.p_type == PT_NOTE && o.note) {
            assert(o.translate_opaque && "translate_opaque != NULL");
            const uint8_t* area = file_range(*file, ph.p_offset, ph.p_filesz);
            if (ph.p_filesz && !area) {
                return ELF_LOAD_FAILED;
            }
            const uint64_t wanted = *static_cast<const uint64_t*>(o.translate_opaque);
            const uint64_t align = ph.p_align ? ph.p_align : 1;
            const auto round = [&](uint64_t n) { return (n + align - 1) / align * align; };
            uint64_t at = 0;
            while (area && at + 12 <= ph.p_filesz) {
                uint32_t words[3];
                memcpy(words, area + at, sizeof(words));
                for (uint32_t& w : words) {
                    swab(&w, must);
                }
                if (words[2] == wanted) {
                    const uint64_t p_align = ph.p_align;
                    o.note(const_cast<uint8_t*>(area + at), &p_align, E::is64);
                    break;
                }
                const uint64_t step = 12 + round(words[0]) + round(words[1]);
                if (step > ph.p_filesz - at) {
                    break;
                }
                at += step;
            }
        }
    }
    if (o.lowaddr) {
        *o.lowaddr = E::is64 ? low : static_cast<uint64_t>(E::extend(low));
    }
    if (o.highaddr) {
        *o.highaddr = E::is64 ? high : static_cast<uint64_t>(E::extend(high));
    }
    return static_cast<int64_t>(total_size);
}

}  // namespace

const char* load_elf_strerror(int error) {
    switch (error) {
    case 0: return "No error";
    case ELF_LOAD_FAILED: return "Failed to load ELF";
    case ELF_LOAD_NOT_ELF: return "The image is not ELF";
    case ELF_LOAD_WRONG_ARCH: return "The image is from incompatible architecture";
    case ELF_LOAD_WRONG_ENDIAN: return "The image has incorrect endianness";
    case ELF_LOAD_TOO_BIG: return "The image segments are too big to load";
    default: return "Unknown error";
    }
}

bool load_elf_hdr(const char* filename, void* header, bool* is64, Error** errp) {
    const UniqueFd fd(open(filename, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error_set_errno_msg(errp, errno, "Failed to open file: %s", filename);
        return false;
    }
    uint8_t ident[EI_NIDENT];
    if (read(fd.get(), ident, sizeof(ident)) != static_cast<ssize_t>(sizeof(ident))) {
        error_set_errno_msg(errp, errno, "Failed to read file: %s", filename);
        return false;
    }
    if (memcmp(ident, ELFMAG, SELFMAG) != 0) {
        error_set_msg(errp, "Bad ELF magic");
        return false;
    }
    const bool wide = ident[EI_CLASS] == ELFCLASS64;
    if (is64) {
        *is64 = wide;
    }
    if (header) {
        auto* bytes = static_cast<uint8_t*>(header);
        memcpy(bytes, ident, sizeof(ident));
        const size_t rest = (wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)) - sizeof(ident);
        const ssize_t got = read(fd.get(), bytes + sizeof(ident), rest);
        if (got < 0) {
            error_set_errno_msg(errp, errno, "Failed to read file: %s", filename);
            return false;
        }
        if (static_cast<size_t>(got) != rest) {
            error_set_msg(errp, "File too short: %s", filename);
            return false;
        }
    }
    return true;
}

int64_t load_elf_ram_sym(const char* filename, const ElfLoadOptions& options) {
    const UniqueFd fd(open(filename, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        perror(filename);
        return ELF_LOAD_FAILED;
    }
    uint8_t ident[EI_NIDENT];
    if (read(fd.get(), ident, sizeof(ident)) != static_cast<ssize_t>(sizeof(ident))) {
        return ELF_LOAD_FAILED;
    }
    if (memcmp(ident, ELFMAG, SELFMAG) != 0) {
        return ELF_LOAD_NOT_ELF;
    }
    if (ident[EI_DATA] != (options.big_endian ? ELFDATA2MSB : ELFDATA2LSB)) {
        return ELF_LOAD_WRONG_ENDIAN;
    }
    // The host is little-endian.
    const bool must_swab = ident[EI_DATA] == ELFDATA2MSB;
    if (ident[EI_CLASS] == ELFCLASS64) {
        return load_elf_body<Elf64>(filename, fd.get(), options, must_swab);
    }
    return load_elf_body<Elf32>(filename, fd.get(), options, must_swab);
}

}  // namespace zova
