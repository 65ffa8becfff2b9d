// The image loaders, on files that the cross binutils, mkimage and gzip make. What a loader registers is read
// back from the ROM registry; the expected bytes come from the same tools.

#include "machine/loader/loader.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/util/host_memory.h"
#include "machine/cpu/symbols.h"
#include "machine/loader/rom.h"

namespace zova {
namespace {

namespace fs = std::filesystem;

// Makes images with real tools or by hand in a temporary folder, loads them, and compares return
// values, entry points and the bytes found in the ROM registry. The fixture owns the folder and
// removes it after each test, while the registry belongs to the process and is not cleared here. A
// check that nothing was loaded therefore needs an address that no earlier load has filled. The
// tests at the end skip the files and add records to the registry directly, to check gaps, copies,
// the listing and transactions.
class ImageFiles : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zova-loader-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    /// Runs a shell command in the folder, and skips the test when a tool is missing.
    void run(const std::string& command) {
        const std::string line = "cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1";
        const int status = system(line.c_str());
        // 127 is the shell's status for a command it cannot find. In a chain joined with && the
        // first command that fails decides the status, so a missing tool shows wherever it stands.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
            GTEST_SKIP() << "a tool is missing: " << command;
        }
        ASSERT_EQ(status, 0) << command;
    }

    std::vector<uint8_t> read(const char* name) const {
        std::ifstream in(path(name), std::ios::binary);
        // A file that cannot be opened reads as an empty vector, not as an error.
        return {std::istreambuf_iterator<char>(in), {}};
    }

    void write(const char* name, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    /// An AArch64 program at 0x40000000 and its raw image.
    void make_aarch64_elf() {
        // Two four-byte instructions, eight bytes of data and 64 bytes that exist only in memory.
        // The tests work out their expected sizes and addresses from these numbers.
        std::ofstream(path("prog.s")) << ".globl _start\n_start:\n movz x0, #0x1234\n b _start\n"
                                         ".data\n.quad 0x1122334455667788\n.bss\n.skip 64\n";
        run("aarch64-linux-gnu-as prog.s -o prog.o && aarch64-linux-gnu-ld -N -Ttext=0x40000000 -Tdata=0x40001000 "
            "prog.o -o prog.elf && aarch64-linux-gnu-objcopy -O binary -j .text prog.elf text.bin");
    }

    static std::vector<uint8_t> rom_bytes(hwaddr addr, size_t size) {
        // rom_ptr gives null when no record covers the whole range. An empty vector then makes the
        // comparison fail instead of reading through null.
        const uint8_t* data = rom_ptr(addr, size);
        return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>{};
    }

    fs::path dir_;
};

TEST_F(ImageFiles, ElfLoadsSegmentsAndReportsEntryAndRange) {
    make_aarch64_elf();
    uint64_t entry = 0, low = 0, high = 0;
    const int64_t size = load_elf_as(path("prog.elf").c_str(),
                                     {.entry = &entry, .lowaddr = &low, .highaddr = &high, .elf_machine = EM_AARCH64});
    ASSERT_GT(size, 0) << load_elf_strerror(size);
    EXPECT_EQ(entry, 0x40000000u);
    EXPECT_EQ(low, 0x40000000u);
    // The high address is one past the end and counts the 64 bytes of .bss, although the file
    // holds no data for them.
    EXPECT_EQ(high, 0x40001000u + 8 + 64);
    const std::vector<uint8_t> text = read("text.bin");
    EXPECT_EQ(rom_bytes(0x40000000, text.size()), text);
    // The .quad in the program, lowest byte first.
    const std::vector<uint8_t> data = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(rom_bytes(0x40001000, 8), data);
}

TEST_F(ImageFiles, ElfSymbolsNameTheirAddresses) {
    // As a C library's start-up code lays them out: a label after a function that has no size, two labels at one
    // address, a function with a size and a gap after it, and a last function without a size.
    std::ofstream(path("syms.s")) << ".globl _start\n_start:\n b _start\n"
                                     ".type first, %function\nfirst:\n nop\n"
                                     ".globl _crt_entry\nentry:\n_crt_entry:\n nop\n ret\n"
                                     ".type second, %function\nsecond:\n ret\n.size second, 4\n nop\n"
                                     ".type last, %function\nlast:\n nop\n ret\n"
                                     ".data\n.word 0\n";
    run("aarch64-linux-gnu-as syms.s -o syms.o && aarch64-linux-gnu-ld -N -Ttext=0x50000000 -Tdata=0x50001000 "
        "syms.o -o syms.elf");
    // Static, so that the callback can reach it without a capture. It outlives the test body,
    // which is why it is cleared before use when tests are repeated.
    static std::vector<std::string> seen;
    seen.clear();
    // This load also fills the table that lookup_symbol searches further down, so it has to
    // succeed before the cases mean anything.
    ASSERT_GT(load_elf_ram_sym(path("syms.elf").c_str(),
                               {.elf_machine = EM_AARCH64,
                                .symbol = [](const char* name, int, uint64_t, uint64_t) { seen.push_back(name); }}),
              0);
    // The callback sees every entry of the table, the mapping symbol "$x" among them.
    EXPECT_NE(std::ranges::find(seen, "$x"), seen.end());
    // Every instruction takes four bytes, so the addresses follow from the source: _start at +0,
    // first at +4, the two labels at +8, second at +0x10, the gap at +0x14 and last at +0x18, with
    // the section ending at +0x20.
    const struct {
        uint64_t addr;
        const char* name;
    } cases[] = {
        {0x50000000, "_start"},      // a label names its own address
        {0x50000004, "first"},       // so does a function without a size
        {0x50000008, "_crt_entry"},  // the next label ends it; of two at one address, the global one
        {0x5000000c, "_crt_entry"},  //
        {0x50000010, "second"},      // a function with a size
        {0x50000014, ""},            // past its size
        {0x50000018, "last"},        // the last symbol, without a size, reaches to its section's end
        {0x5000001c, "last"},        //
        {0x50000020, ""},            // and no further
        {0x50001000, ""},            // another section
    };
    for (const auto& c : cases) {
        // An address without a symbol gives an empty string, not null.
        EXPECT_STREQ(lookup_symbol(c.addr), c.name) << std::hex << c.addr;
    }
}

TEST_F(ImageFiles, ElfOfAnotherMachineOrByteOrderIsRefused) {
    make_aarch64_elf();
    EXPECT_EQ(load_elf_as(path("prog.elf").c_str(), {.elf_machine = EM_ARM}), ELF_LOAD_WRONG_ARCH);
    EXPECT_STREQ(load_elf_strerror(ELF_LOAD_WRONG_ARCH), "The image is from incompatible architecture");
    EXPECT_EQ(load_elf_as(path("prog.elf").c_str(), {.big_endian = true}), ELF_LOAD_WRONG_ENDIAN);
    // The assembler source serves as a file that does not begin with the ELF magic.
    EXPECT_EQ(load_elf_as(path("prog.s").c_str(), {}), ELF_LOAD_NOT_ELF);
}

TEST_F(ImageFiles, ThirtyTwoBitEntryIsSignExtended) {
    std::ofstream(path("a32.s")) << ".globl _start\n_start:\n b _start\n";
    run("arm-none-eabi-as a32.s -o a32.o && arm-none-eabi-ld -N -Ttext=0x80000000 a32.o -o a32.elf");
    uint64_t entry = 0, low = 0;
    ASSERT_GT(load_elf_as(path("a32.elf").c_str(), {.entry = &entry, .lowaddr = &low, .elf_machine = EM_ARM}), 0);
    // Bit 31 of 0x80000000 is set, so widening fills the upper half with ones. An address below
    // 0x80000000 would come out unchanged.
    EXPECT_EQ(entry, 0xffffffff80000000u);
    EXPECT_EQ(low, 0xffffffff80000000u);
}

TEST_F(ImageFiles, DamagedElfIsRefused) {
    make_aarch64_elf();
    const std::vector<uint8_t> good = read("prog.elf");
    // The offsets in the good header locate the tables in each copy, so a patch lands on the same
    // entry in all of them.
    Elf64_Ehdr ehdr;
    memcpy(&ehdr, good.data(), sizeof(ehdr));

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // The ELF header is whole here, but the program headers that it points to are not.
    cases.push_back({"cut after the header", {good.begin(), good.begin() + sizeof(ehdr) + 8}});
    auto no_phdrs = good;
    reinterpret_cast<Elf64_Ehdr*>(no_phdrs.data())->e_phnum = 0;
    cases.push_back({"no program headers", no_phdrs});
    auto far_phdrs = good;
    reinterpret_cast<Elf64_Ehdr*>(far_phdrs.data())->e_phoff = 0x7fffffffffff;
    cases.push_back({"program headers outside the file", far_phdrs});
    auto fat = good;
    auto* phdr = reinterpret_cast<Elf64_Phdr*>(fat.data() + ehdr.e_phoff);
    // One byte more in the file than in memory leaves that byte no room in the segment.
    phdr->p_filesz = phdr->p_memsz + 1;
    cases.push_back({"file size above memory size", fat});
    auto outside = good;
    phdr = reinterpret_cast<Elf64_Phdr*>(outside.data() + ehdr.e_phoff);
    // The end of the data overflows: with a length of 8, the offset 2^64 - 5 gives an end of 3,
    // which would pass a test of the sum against the file's size.
    phdr->p_offset = UINT64_MAX - 4;
    cases.push_back({"segment data that wraps", outside});
    auto wrapping = good;
    phdr = reinterpret_cast<Elf64_Phdr*>(wrapping.data() + ehdr.e_phoff);
    // The same overflow in the load address: 2^64 - 3 plus 8 bytes ends at 5.
    phdr->p_paddr = UINT64_MAX - 2;
    cases.push_back({"segment address that wraps", wrapping});
    auto bad_strtab = good;
    // The section headers lead to symbols and names only. The segments stay intact, so this copy
    // is tried apart from the cases that must fail.
    auto* shdrs = reinterpret_cast<Elf64_Shdr*>(bad_strtab.data() + ehdr.e_shoff);
    for (int i = 0; i < ehdr.e_shnum; i++) {
        if (shdrs[i].sh_type == SHT_SYMTAB || shdrs[i].sh_type == SHT_STRTAB) {
            shdrs[i].sh_size = UINT64_MAX / 2;
        }
    }
    // Broken symbols alone do not stop the load.
    write("strtab.elf", bad_strtab);
    EXPECT_GT(load_elf_as(path("strtab.elf").c_str(), {.elf_machine = EM_AARCH64}), 0);

    for (const Case& c : cases) {
        write("bad.elf", c.bytes);
        // Any negative code will do, since the damage decides which check refuses the file.
        EXPECT_LT(load_elf_as(path("bad.elf").c_str(), {.elf_machine = EM_AARCH64}), 0) << c.what;
    }
}

TEST_F(ImageFiles, UbootKernelsPlainAndCompressed) {
    make_aarch64_elf();
    // The plain image's entry lies 0x40 past its load address, so mixing up the two results would
    // show. gzip keeps text.bin because of -k, and it is read again below.
    run("mkimage -A arm64 -O linux -T kernel -C none -a 0x41000000 -e 0x41000040 -d text.bin plain.img && "
        "gzip -9 -k -n text.bin && "
        "mkimage -A arm64 -O linux -T kernel -C gzip -a 0x42000000 -e 0x42000000 -d text.bin.gz packed.img");
    const std::vector<uint8_t> text = read("text.bin");

    hwaddr ep = 0, load = 0;
    int is_linux = 0;
    // The returned size is that of the kernel itself, without the image header.
    ASSERT_EQ(load_uimage(path("plain.img").c_str(), &ep, &load, &is_linux, nullptr, nullptr),
              static_cast<int64_t>(text.size()));
    EXPECT_EQ(ep, 0x41000040u);
    EXPECT_EQ(load, 0x41000000u);
    EXPECT_EQ(is_linux, 1);
    EXPECT_EQ(rom_bytes(0x41000000, text.size()), text);

    // For a compressed image the size is the one after unpacking, so it equals that of the plain
    // image.
    ASSERT_EQ(load_uimage(path("packed.img").c_str(), &ep, &load, &is_linux, nullptr, nullptr),
              static_cast<int64_t>(text.size()));
    EXPECT_EQ(rom_bytes(0x42000000, text.size()), text);

    // The image's data cut short, and its compressed stream cut short inside a whole image.
    std::vector<uint8_t> cut = read("plain.img");
    ASSERT_GT(cut.size(), 64u);  // more than the header
    // The header still gives the full size, and the data is now two bytes short of it.
    cut.erase(cut.end() - 2, cut.end());
    write("cut.img", cut);
    EXPECT_EQ(load_uimage(path("cut.img").c_str(), &ep, &load, &is_linux, nullptr, nullptr), -1);
    // text.bin would be too short for this. The compressed file must be longer than the 2000 bytes
    // kept below, or head would leave the stream complete.
    std::vector<uint8_t> big(100000);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = static_cast<uint8_t>(i * 13 + (i >> 7));
    }
    write("big.bin", big);
    // mkimage runs after the cut, so the header agrees with the data it wraps and the fault shows
    // only on unpacking.
    run("gzip -k -n big.bin && head -c 2000 big.bin.gz > short.gz && "
        "mkimage -A arm64 -O linux -T kernel -C gzip -a 0x43000000 -e 0x43000000 -d short.gz short.img");
    EXPECT_EQ(load_uimage(path("short.img").c_str(), &ep, &load, &is_linux, nullptr, nullptr), -1);
    EXPECT_EQ(rom_ptr(0x43000000, 1), nullptr);
}

// A header that claims far more data than its file holds is refused without room made for the claim, also when the
// file is a pipe, whose length is known only once it has been read.
TEST_F(ImageFiles, UbootHeaderClaimingMoreThanTheFileIsRefusedWithoutThatRoom) {
    // A 64-byte header and 100 bytes of data behind it.
    std::vector<uint8_t> image(64 + 100, 0x5a);
    // The header's numbers are big-endian whatever the host is: 0x27051956 is stored as 27 05 19
    // 56.
    const auto put_be32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; i++) {
            image[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
        }
    };
    put_be32(0, 0x27051956);
    // Nearly 4 GiB claimed, against the 100 bytes that are there.
    put_be32(12, 0xfffffff0);  // data size
    put_be32(16, 0x47000000);  // load address
    put_be32(20, 0x47000000);  // entry
    image[28] = 5;             // Linux
    image[29] = 22;            // ARM64
    image[30] = 2;             // kernel
    image[31] = 0;             // not compressed
    write("claim.img", image);

    for (const bool through_pipe : {false, true}) {
        SCOPED_TRACE(through_pipe ? "pipe" : "file");
        // In a child, so that its peak resident size is the load's alone.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string source = path("claim.img");
            if (through_pipe) {
                // The whole image fits in the pipe's buffer, and then the pipe ends.
                int ends[2];
                // The pipe is filled before anyone reads it, which works only because the write
                // cannot block. Status 2 tells a failed setup from a failed check.
                if (pipe(ends) != 0 || ::write(ends[1], image.data(), image.size()) != ssize_t(image.size())) {
                    _exit(2);
                }
                // The reader sees the end of the data only once the last write end is closed. Left
                // open, it would keep the load waiting.
                close(ends[1]);
                // The loader takes a file name, and this path gives the pipe's read end one.
                source = "/proc/self/fd/" + std::to_string(ends[0]);
            }
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            hwaddr ep = 0, load = 0;
            int is_linux = 0;
            const int64_t result = load_uimage(source.c_str(), &ep, &load, &is_linux, nullptr, nullptr);
            getrusage(RUSAGE_SELF, &after);
            // ru_maxrss is a peak in KiB and never falls, so the difference is what the load added
            // to it.
            const long grown_kib = after.ru_maxrss - before.ru_maxrss;
            // The limit is 256 MiB, far above what 164 bytes need and far below the claim. _exit
            // leaves without the parent's exit handlers or buffered output, which the child has
            // copies of.
            _exit(result == -1 && grown_kib < 256 * 1024 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal, for instance for want of memory, fails the first half of the
        // check.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(rom_ptr(0x47000000, 1), nullptr);
}

TEST_F(ImageFiles, RamdiskLargerThanItsRoomIsRefused) {
    std::vector<uint8_t> disk(5000, 0x5a);
    write("disk.bin", disk);
    run("mkimage -A arm64 -O linux -T ramdisk -C none -a 0 -e 0 -d disk.bin disk.img");
    // One byte too little is refused and the exact size accepted. The header's load address is 0,
    // so the data lands at the address given by the caller.
    EXPECT_EQ(load_ramdisk(path("disk.img").c_str(), 0x44000000, 4999), -1);
    EXPECT_EQ(load_ramdisk(path("disk.img").c_str(), 0x44000000, 5000), 5000);
    EXPECT_EQ(rom_bytes(0x44000000, 5000), disk);
}

TEST_F(ImageFiles, GzipImagesMustEndWithinTheirRoom) {
    std::vector<uint8_t> raw(100000);
    for (size_t i = 0; i < raw.size(); i++) {
        raw[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    // The uncompressed file is kept too, since it is passed in below as input that is not gzip at
    // all.
    write("raw.bin", raw);
    run("gzip -k -n raw.bin && head -c 2000 raw.bin.gz > cut.gz");
    EXPECT_EQ(load_image_gzipped(path("raw.bin.gz").c_str(), 0x45000000, raw.size()), static_cast<int64_t>(raw.size()));
    EXPECT_EQ(rom_bytes(0x45000000, raw.size()), raw);
    // The three failures are a room one byte too small, a stream cut short and a file without a
    // gzip header. They share an address, so one look at the end shows that none of them left a
    // record.
    EXPECT_EQ(load_image_gzipped(path("raw.bin.gz").c_str(), 0x46000000, raw.size() - 1), -1);
    EXPECT_EQ(load_image_gzipped(path("cut.gz").c_str(), 0x46000000, raw.size()), -1);
    EXPECT_EQ(load_image_gzipped(path("raw.bin").c_str(), 0x46000000, raw.size()), -1);
    EXPECT_EQ(rom_ptr(0x46000000, 1), nullptr);
}

TEST_F(ImageFiles, IntelHexFromObjcopy) {
    make_aarch64_elf();
    run("aarch64-linux-gnu-objcopy -O ihex prog.elf prog.hex");
    const std::vector<uint8_t> text = read("text.bin");
    hwaddr entry = 0;
    const int64_t size = load_targphys_hex_as(path("prog.hex").c_str(), &entry, nullptr);
    // The size counts data bytes, not the length of the text file: the instructions and the eight
    // bytes of .data. The .bss section has no records.
    EXPECT_EQ(size, static_cast<int64_t>(text.size() + 8));
    // The entry comes from the start address record that objcopy writes, not from the lowest
    // address.
    EXPECT_EQ(entry, 0x40000000u);
    EXPECT_EQ(rom_bytes(0x40000000, text.size()), text);
    EXPECT_EQ(rom_bytes(0x40001000, 1), std::vector<uint8_t>{0x88});
}

TEST_F(ImageFiles, IntelHexRecords) {
    struct Case {
        const char* what;
        const char* text;
        int64_t result;
        hwaddr addr;  ///< Where the bytes 01 02 03 land, when they do.
    };
    // A record holds a count, a 16-bit offset, a type, the data and a checksum that brings the sum
    // of its bytes to 0 modulo 256: 03+01+02+03+F7 is 0x100, and F8 breaks it. A linear base is
    // shifted by 16, so 0x0800 gives 0x08000000; a segment base is shifted by 4, so 0x1234 gives
    // 0x12340. Each case that checks memory has its own address, as records stay from case to
    // case.
    const Case cases[] = {
        {"end-of-file record only", ":00000001FF\n", 0, 0},
        {"linear base", ":020000040800F2\n:03000000010203F7\n:00000001FF\n", 3, 0x08000000},
        {"no final newline", ":020000040900F1\n:03000000010203F7", 3, 0x09000000},
        {"no end-of-file record", ":020000040A00F0\n:03000000010203F7\n", 3, 0x0a000000},
        {"segment base keeps its low bits", ":020000021234B6\n:03000000010203F7\n:00000001FF\n", 3, 0x12340},
        {"wrong checksum", ":020000040B00EF\n:03000000010203F8\n:00000001FF\n", -1, 0x0b000000},
        {"short extended address", ":010000040CEF\n:03000000010203F7\n", -1, 0x0c000000},
        {"short start address", ":0300000500000DEB\n", -1, 0},
        {"stray character", ":03000000010203F7\nx\n", -1, 0},
    };
    for (const Case& c : cases) {
        std::ofstream(path("t.hex"), std::ios::trunc) << c.text;
        hwaddr entry = 0;
        EXPECT_EQ(load_targphys_hex_as(path("t.hex").c_str(), &entry, nullptr), c.result) << c.what;
        // An address of 0 means that the result alone is checked.
        if (c.addr) {
            const std::vector<uint8_t> expected = c.result > 0 ? std::vector<uint8_t>{1, 2, 3} : std::vector<uint8_t>{};
            // After a failure, asking for a single byte is enough to show that nothing was
            // registered there.
            EXPECT_EQ(rom_bytes(c.addr, c.result > 0 ? 3 : 1), expected) << c.what;
        }
    }
}

TEST_F(ImageFiles, IntelHexDataAfterA64KiBBoundaryStaysInItsSegment) {
    // 16 bytes ending at 0x10000 in segment 0x20000, then a record at offset 0 of the same segment.
    std::ofstream(path("b.hex")) << ":020000040002F8\n"
                                    ":10FFF000000102030405060708090A0B0C0D0E0F89\n"
                                    ":01000000AA55\n:00000001FF\n";
    hwaddr entry = 0;
    // The 16 bytes of the first data record and the one of the second.
    ASSERT_EQ(load_targphys_hex_as(path("b.hex").c_str(), &entry, nullptr), 17);
    // Offset 0 counts from the base 0x20000 again. Carrying on from the end of the record before
    // would have put the byte at 0x30000.
    EXPECT_EQ(rom_bytes(0x20000, 1), std::vector<uint8_t>{0xaa});
    EXPECT_EQ(rom_bytes(0x2fff0, 1), std::vector<uint8_t>{0x00});
}

// A file larger than the host's memory, such as a sparse one, is refused by the loaders that read files whole,
// rather than exhausting the host.
TEST_F(ImageFiles, FilesLargerThanTheHostsMemoryAreRefused) {
    // 2^40 bytes, one tebibyte. A host with that much memory could hold the file, and the refusal
    // would not be due.
    constexpr uint64_t size = uint64_t{1} << 40;
    if (host_physical_memory_size() >= size) {
        GTEST_SKIP() << "the host has a terabyte of memory";
    }
    { std::ofstream(path("sparse.bin")); }
    // Extending the empty file gives it the length without writing data. File systems that cannot
    // do this skip the test.
    if (truncate(path("sparse.bin").c_str(), size) != 0) {
        GTEST_SKIP() << "no sparse files here";
    }
    std::vector<uint8_t> data;
    EXPECT_FALSE(read_image_gunzipped(path("sparse.bin").c_str(), LOAD_IMAGE_MAX_GUNZIP_BYTES, &data));
    EXPECT_EQ(load_image_gzipped_buffer(path("sparse.bin").c_str(), LOAD_IMAGE_MAX_GUNZIP_BYTES, &data), -1);
    hwaddr entry = 0;
    EXPECT_EQ(load_targphys_hex_as(path("sparse.bin").c_str(), &entry, nullptr), -1);
}

TEST_F(ImageFiles, RawFilesAndTheirLimit) {
    write("raw.bin", {1, 2, 3, 4});
    write("empty.bin", {});
    EXPECT_EQ(load_image_targphys(path("raw.bin").c_str(), 0x47000000, 3), -1);
    EXPECT_EQ(load_image_targphys(path("raw.bin").c_str(), 0x47000000, 4), 4);
    EXPECT_EQ(rom_bytes(0x47000000, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // An empty file loads with size 0, which is no error, and adds no record.
    EXPECT_EQ(load_image_targphys(path("empty.bin").c_str(), 0x48000000, 4), 0);
    EXPECT_EQ(rom_ptr(0x48000000, 1), nullptr);
    EXPECT_EQ(load_image_targphys(path("missing.bin").c_str(), 0x48000000, 4), -1);
    // Up to the top of the address space, and no further.
    EXPECT_EQ(load_image_targphys(path("raw.bin").c_str(), UINT64_MAX - 3, 4), 4);
    // Only two bytes are left from here to the top, so four do not fit even though the limit
    // passed in allows them. The call before ends exactly on the last address.
    EXPECT_EQ(load_image_targphys(path("raw.bin").c_str(), UINT64_MAX - 1, UINT64_MAX), -1);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST(RomRegistry, GapsCopiesAndListing) {
    const std::vector<uint8_t> data(0x100, 0xab);
    rom_add_blob("blob", data, 0x2000, 0x61000000 + 0x1000, nullptr, nullptr, nullptr, nullptr, true);
    // The record covers 0x61001000 to 0x61003000, by its full size and not its 0x100 bytes of
    // data. That leaves 0x1000 before it and 0xd000 after it in the window, and the larger wins.
    EXPECT_EQ(rom_find_largest_gap_between(0x61000000, 0x10000), (std::pair<hwaddr, uint64_t>{0x61003000, 0xd000}));
    // A record that straddles the window's start counts from the start.
    rom_add_blob_fixed("straddle", data, 0x62000000 - 0x80);
    // The record ends 0x80 into the window, so the gap starts there and is 0x1000 - 0x80 long.
    EXPECT_EQ(rom_find_largest_gap_between(0x62000000, 0x1000), (std::pair<hwaddr, uint64_t>{0x62000080, 0xf80}));

    // Filled with 0x11 to tell bytes that the copy set to zero from bytes it did not touch. The
    // buffer is 0x1000 longer than the record, and that tail must stay as it was.
    std::vector<uint8_t> copy(0x3000, 0x11);
    EXPECT_EQ(rom_copy(copy.data(), 0x61001000, copy.size()), 0x2000u);
    EXPECT_EQ(copy[0xff], 0xab);
    EXPECT_EQ(copy[0x100], 0x00);  // Beyond the data, up to the record's size, is zero.
    EXPECT_EQ(copy[0x2000], 0x11);

    // The size includes the terminator, so four bytes hold three characters.
    pstrcpy_targphys("text", 0x63000000, 4, "abcdef");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rom_ptr(0x63000000, 4)), 4), std::string("abc\0", 4));
    // A string shorter than its limit takes its length plus the terminator, here 3 bytes, and is
    // not padded to 16. Asking for a fourth byte therefore gives null.
    pstrcpy_targphys("short", 0x63000100, 16, "ab");
    EXPECT_EQ(rom_ptr(0x63000100, 4), nullptr);
    EXPECT_NE(rom_ptr(0x63000100, 3), nullptr);

    const std::string listing = rom_list_format();
    // The line is searched for, not compared with the whole listing, since records of other tests
    // in the process may be listed too.
    EXPECT_NE(listing.find("addr=0000000061001000 size=0x002000 mem=ram name=\"blob\"\n"), std::string::npos)
        << listing;
}

TEST(RomRegistry, TransactionsDropWhatTheyAddedUnlessCommitted) {
    const std::vector<uint8_t> data(16, 1);
    rom_add_blob_fixed("kept", data, 0x64000000);
    // "kept" was added before this point, so dropping the transaction must leave it alone.
    rom_transaction_begin();
    rom_add_blob_fixed("dropped", data, 0x64001000);
    rom_transaction_end(false);
    EXPECT_NE(rom_ptr(0x64000000, 16), nullptr);
    EXPECT_EQ(rom_ptr(0x64001000, 16), nullptr);
    rom_transaction_begin();
    rom_add_blob_fixed("committed", data, 0x64002000);
    rom_transaction_end(true);
    // An empty transaction that is dropped must not reach back to what the one before it
    // committed.
    rom_transaction_begin();
    rom_transaction_end(false);
    EXPECT_NE(rom_ptr(0x64002000, 16), nullptr);
}

}  // namespace
}  // namespace zova
