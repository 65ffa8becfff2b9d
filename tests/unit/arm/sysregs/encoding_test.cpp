// The AArch64 encodings of the catalogue, checked against the cross assembler: every register and operation that
// it knows by name must assemble to the encoding the table gives.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/arm/sysregs/cpu_fixture.h"

namespace zova {
namespace {

constexpr const char* ASSEMBLER = "aarch64-linux-gnu-as";
constexpr const char* OBJCOPY = "aarch64-linux-gnu-objcopy";
constexpr const char* ARCH = "-march=armv9.2-a+sme+memtag+predres+rng";

struct Entry {
    std::string name;
    uint32_t key;
    std::string line;
};

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

/// The instruction that reaches the register, in the assembler's syntax; empty if the name is our own.
std::string instruction_for(const ARMCPRegInfo* ri, const std::string& name) {
    if (starts_with(name, "RES_0_") || name.find("_RESERVED") != std::string::npos) {
        return {};
    }
    if (ri->opc0 == 1) {
        std::string op = lower(name);
        for (const char* prefix : {"tlbi_", "at_", "dc_", "ic_"}) {
            if (starts_with(op, prefix)) {
                std::string what = op.substr(std::string(prefix).size());
                const std::string mnemonic = std::string(prefix, std::string(prefix).size() - 1);
                const bool no_operand =
                    (mnemonic == "tlbi" && (starts_with(what, "vmall") || starts_with(what, "all"))) ||
                    (mnemonic == "ic" && what != "ivau");
                return mnemonic + " " + what + (no_operand ? "" : ", x0");
            }
        }
        // The prediction-restriction operations: CFP_RCTX is "cfp rctx, x0".
        const size_t underscore = op.find('_');
        return op.substr(0, underscore) + " " + op.substr(underscore + 1) + ", x0";
    }
    const bool readable = ri->access & (PL0_R | PL1_R | PL2_R | PL3_R);
    return readable ? "mrs x0, " + lower(name) : "msr " + lower(name) + ", x0";
}

/// The key that an MRS, MSR or SYS instruction word encodes.
uint32_t key_of(uint32_t insn) {
    const unsigned op0 = (insn >> 19) & 3;
    return cp_reg_key_aa64(op0, (insn >> 16) & 7, (insn >> 12) & 0xf, (insn >> 8) & 0xf, (insn >> 5) & 7);
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

class EncodingTest : public SysregCpuTest {};

TEST_F(EncodingTest, Aarch64EncodingsMatchTheAssembler) {
    if (!run(std::string("command -v ") + ASSEMBLER + " >/dev/null 2>&1")) {
        GTEST_SKIP() << "no cross assembler";
    }
    ARMCPU* cpu = make("max");
    std::vector<Entry> entries;
    cpu->cp_regs->for_each([&](uint32_t key, const ARMCPRegInfo* ri) {
        if (ri->state != ARM_CP_STATE_AA64) {
            return;
        }
        std::string name = ri->name;
        // The PAN forms of AT share the names of the plain ones.
        if (ri->opc0 == 1 && ri->crn == 7 && ri->crm == 9 && starts_with(name, "AT_")) {
            name += "P";
        }
        std::string line = instruction_for(ri, name);
        if (!line.empty()) {
            entries.push_back({name, key, line});
        }
        // Registers named as in AArch32 have an AArch64 name with _EL1.
        if (ri->opc0 == 3 && name.find("_EL") == std::string::npos && !line.empty()) {
            entries.push_back({name + "_EL1", key, instruction_for(ri, name + "_EL1")});
        }
    });

    const auto dir = std::filesystem::temp_directory_path() / ("sysregs-encoding-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string source = (dir / "regs.s").string();
    const std::string object = (dir / "regs.o").string();
    const std::string binary = (dir / "regs.bin").string();
    const std::string errors = (dir / "errors.txt").string();

    // Names that the assembler does not know are dropped, and the rest assembled again.
    std::set<std::string> unknown;
    bool assembled = false;
    for (int attempt = 0; attempt < 4 && !assembled; attempt++) {
        std::ofstream out(source);
        for (const Entry& e : entries) {
            out << e.line << "\n";
        }
        out.close();
        assembled = run(std::string(ASSEMBLER) + " " + ARCH + " -o " + object + " " + source + " 2>" + errors);
        if (assembled) {
            break;
        }
        std::ifstream in(errors);
        std::set<size_t> bad;
        for (std::string text; std::getline(in, text);) {
            // "<file>:<line>: Error: ..."
            if (text.rfind(source + ":", 0) == 0 && std::isdigit(static_cast<unsigned char>(text[source.size() + 1]))) {
                bad.insert(std::strtoul(text.c_str() + source.size() + 1, nullptr, 10) - 1);
            }
        }
        ASSERT_FALSE(bad.empty()) << "the assembler failed for another reason";
        std::vector<Entry> kept;
        for (size_t i = 0; i < entries.size(); i++) {
            if (bad.count(i)) {
                unknown.insert(entries[i].name);
            } else {
                kept.push_back(entries[i]);
            }
        }
        entries = std::move(kept);
    }
    ASSERT_TRUE(assembled);
    ASSERT_TRUE(run(std::string(OBJCOPY) + " -O binary -j .text " + object + " " + binary));

    std::ifstream in(binary, std::ios::binary);
    std::vector<uint32_t> words;
    for (uint32_t word; in.read(reinterpret_cast<char*>(&word), sizeof(word));) {
        words.push_back(word);
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(words.size(), entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(key_of(words[i]), entries[i].key) << entries[i].name << ": " << entries[i].line;
    }
    EXPECT_GT(entries.size(), 350u);
    // A register whose AArch64 name the assembler knows must not be among those it rejected.
    for (const Entry& e : entries) {
        unknown.erase(e.name);
    }
    std::ostringstream names;
    for (const std::string& name : unknown) {
        names << " " << name;
    }
    RecordProperty("unknown_to_the_assembler", names.str());
    printf("not known to the assembler:%s\n", names.str().c_str());
}

}  // namespace
}  // namespace zova
