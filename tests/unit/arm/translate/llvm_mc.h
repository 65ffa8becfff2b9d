// Which instruction words llvm-mc's disassembler knows, for the decoder tests that hold a decoder against it.

#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zova::llvm_mc_test {

inline bool have_llvm_mc() { return std::system("command -v llvm-mc >/dev/null 2>&1") == 0; }

// A longer run, or one with another seed, of the comparisons over random words: ZOVA_LLVM_MC=words-per-space[,seed].

/// The words per space of a comparison: `usual`, unless the environment asks for another number.
inline int words_per_space(int usual) {
    const char* setting = std::getenv("ZOVA_LLVM_MC");
    return setting && std::atoi(setting) > 0 ? std::atoi(setting) : usual;
}

/// The seed of a comparison's words: `usual`, unless the environment gives one.
inline uint32_t seed(uint32_t usual) {
    const char* setting = std::getenv("ZOVA_LLVM_MC");
    const char* comma = setting ? std::strchr(setting, ',') : nullptr;
    return comma ? uint32_t(std::strtoul(comma + 1, nullptr, 0)) : usual;
}

/// The words, each of four bytes in little-endian order, that llvm-mc decodes under `options`: the triple and the
/// features. Words of two halfwords cannot be asked about like this, as llvm-mc goes on a byte later after a word
/// that it refuses.
inline std::set<uint32_t> llvm_known(const std::vector<uint32_t>& words, const std::string& options) {
    char path[] = "/tmp/zova-llvm-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string text;
    char line[64];
    for (uint32_t w : words) {
        snprintf(line, sizeof(line), "0x%02x 0x%02x 0x%02x 0x%02x\n", w & 0xff, w >> 8 & 0xff, w >> 16 & 0xff, w >> 24);
        text += line;
    }
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    const std::string command = "llvm-mc --disassemble -show-encoding " + options + " " + path + " 2>/dev/null";
    std::set<uint32_t> known;
    FILE* pipe = popen(command.c_str(), "r");
    char output[512];
    while (pipe && fgets(output, sizeof(output), pipe)) {
        const std::string out = output;
        const size_t at = out.find("encoding: [");
        unsigned b[4];
        if (at != out.npos &&
            sscanf(out.c_str() + at, "encoding: [0x%x,0x%x,0x%x,0x%x]", &b[0], &b[1], &b[2], &b[3]) == 4) {
            known.insert(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
        }
    }
    if (pipe) {
        pclose(pipe);
    }
    unlink(path);
    return known;
}

/// What llvm-mc makes of words.
struct Verdicts {
    std::set<uint32_t> known;  ///< Disassembled.
    std::set<uint32_t> loose;  ///< Disassembled with the warning of an encoding whose behaviour is unpredictable.
    /// Disassembled as an instruction whose own encoding is another word: llvm-mc ignored bits that the
    /// architecture says must be 0 or 1.
    std::set<uint32_t> reencoded;
    std::map<uint32_t, std::string> text;  ///< What llvm-mc printed for each word that it disassembled.
};
using ThumbVerdicts = Verdicts;

/// Asks llvm-mc about each word on a line of its own, in brackets, which make its bytes one instruction: so a word
/// that llvm-mc refuses does not put the next out of step. The warnings give the line of each word that llvm-mc
/// refuses or finds unpredictable, and the instructions printed are those of the others in order. `width` is the
/// bytes of each word: 4 for A32, 2 for Thumb halfwords, and 0 for Thumb words of 32 bits, each given first halfword
/// on top.
inline Verdicts llvm_verdicts(const std::vector<uint32_t>& words, const std::string& options, int width) {
    char path[] = "/tmp/zova-llvm-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string text;
    char line[96];
    const auto bytes_of = [width](uint32_t w) {
        if (width == 2) {
            return std::vector<unsigned>{w & 0xff, w >> 8 & 0xff};
        }
        if (width == 4) {
            return std::vector<unsigned>{w & 0xff, w >> 8 & 0xff, w >> 16 & 0xff, w >> 24};
        }
        return std::vector<unsigned>{w >> 16 & 0xff, w >> 24, w & 0xff, w >> 8 & 0xff};
    };
    for (uint32_t w : words) {
        std::string item = "[";
        for (unsigned b : bytes_of(w)) {
            snprintf(line, sizeof(line), "%s0x%02x", item.size() > 1 ? " " : "", b);
            item += line;
        }
        text += item + "]\n";
    }
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    const std::string warnings = std::string(path) + ".warnings";
    const std::string command =
        "llvm-mc --disassemble -show-encoding " + options + " " + path + " 2>" + warnings + " | grep -F 'encoding: ['";
    std::vector<std::string> printed;
    FILE* pipe = popen(command.c_str(), "r");
    char output[512];
    while (pipe && fgets(output, sizeof(output), pipe)) {
        printed.emplace_back(output);
    }
    if (pipe) {
        pclose(pipe);
    }
    std::set<size_t> refused, loose;
    FILE* file = fopen(warnings.c_str(), "r");
    const std::string prefix = std::string(path) + ":";
    while (file && fgets(output, sizeof(output), file)) {
        const std::string out = output;
        if (!out.starts_with(prefix) || out.find(":2: warning: ") == out.npos) {
            continue;
        }
        const size_t number = strtoul(out.c_str() + prefix.size(), nullptr, 10);
        if (number == 0 || number > words.size()) {
            continue;
        }
        if (out.find("invalid instruction encoding") != out.npos) {
            refused.insert(number - 1);
        } else if (out.find("potentially undefined") != out.npos) {
            loose.insert(number - 1);
        }
    }
    if (file) {
        fclose(file);
    }
    unlink(warnings.c_str());
    unlink(path);
    Verdicts verdicts;
    size_t next = 0;
    for (size_t i = 0; i < words.size(); i++) {
        if (refused.contains(i)) {
            continue;
        }
        (loose.contains(i) ? verdicts.loose : verdicts.known).insert(words[i]);
        if (next < printed.size()) {
            const std::string& out = printed[next++];
            std::string encoding = "encoding: [";
            for (unsigned b : bytes_of(words[i])) {
                snprintf(line, sizeof(line), "%s0x%02x", encoding.back() == '[' ? "" : ",", b);
                encoding += line;
            }
            if (out.find(encoding + "]") == out.npos) {
                verdicts.reencoded.insert(words[i]);
            }
            const size_t start = out.find_first_not_of(" \t");
            verdicts.text[words[i]] = out.substr(start, out.find('@') - start);
        }
    }
    EXPECT_EQ(next, printed.size()) << "llvm-mc printed more instructions than it was given";
    return verdicts;
}

/// The same for Thumb words of 32 bits.
inline ThumbVerdicts llvm_thumb_verdicts(const std::vector<uint32_t>& words, const std::string& options) {
    return llvm_verdicts(words, options, 0);
}

/// Whether a Thumb exclusive or ordered access breaks the register rules, which make it undefined although llvm-mc
/// disassembles it without a warning: the PC as any register, and a status register that is also the base or a
/// register stored; and, without `sp_allowed` (before ARMv8, and on M profile), SP as a register loaded or stored.
inline bool breaks_exclusive_register_rules(uint32_t w, bool sp_allowed) {
    if ((w & 0xffe00000) != 0xe8c00000 || (w & 0xc0) == 0) {
        return false;
    }
    const unsigned rn = w >> 16 & 15, rt = w >> 12 & 15, rt2 = w >> 8 & 15, rd = w & 15;
    const bool load = w & 0x00100000, dual = (w & 0x30) == 0x30, ordered_only = (w & 0xc0) == 0x80;
    if (rn == 15 || rt == 15 || (dual && rt2 == 15)) {
        return true;
    }
    if (!sp_allowed && !ordered_only && (rt == 13 || (dual && rt2 == 13) || (!load && rd == 13))) {
        return true;
    }
    if (ordered_only) {
        return false;
    }
    return load ? dual && rt == rt2 : rd == 15 || rd == rn || rd == rt || (dual && rd == rt2);
}

/// Whether a Neon load or store of several structures, or of one structure to all lanes, names registers past D31,
/// which the decoder takes from D0 on again, as llvm-mc does for some of these forms and not for others.
inline bool neon_list_past_d31(uint32_t w, bool thumb) {
    const uint32_t top = thumb ? 0xf9000000 : 0xf4000000;
    const unsigned vd = (w >> 18 & 0x10) | (w >> 12 & 15);
    if ((w & 0xff900000) == top) {
        static constexpr unsigned layouts[][3] = {{1, 4, 1}, {1, 4, 2}, {4, 1, 1}, {2, 2, 2}, {1, 3, 1}, {1, 3, 2},
                                                  {3, 1, 1}, {1, 1, 1}, {1, 2, 1}, {1, 2, 2}, {2, 1, 1}};
        const unsigned itype = w >> 8 & 15;
        return itype <= 10 && vd + (layouts[itype][0] - 1) + layouts[itype][2] * (layouts[itype][1] - 1) > 31;
    }
    if ((w & 0xff900c00) == (top | 0x00800c00)) {
        const unsigned nregs = (w >> 8 & 3) + 1, stride = w & 0x20 ? 2 : 1;
        return (nregs == 1 ? vd + (stride - 1) : vd + (nregs - 1) * stride) > 31;
    }
    return false;
}

/// Whether the decoder takes a Thumb word of 32 bits that llvm-mc refuses, by design:
/// - a load of a byte or halfword into the PC, which is a memory hint and does nothing;
/// - SSAT16 and USAT16 with bit 4 of the saturation set, which raise the undefined-instruction exception, and
///   without the DSP instructions (`dsp` false) any of their words, which are then taken as SSAT and USAT;
/// - FLDMX and FSTMX, the loads and stores of several doubles with an odd word count;
/// - the Neon lists past D31 of neon_list_past_d31();
/// - the moves of a banked register that name none, which raise the undefined-instruction exception;
/// - on M profile, the coprocessor space but for coprocessors 10 and 11 and the vector space, where a word of no
///   instruction raises the NOCP UsageFault rather than the undefined-instruction exception; VSCCLRM with a list
///   beyond the last register, which raises the undefined-instruction exception; the branch-future hints, which
///   the decoder takes whole; and MRS and MSR, which leave it to the CPU at run time to know the special register.
inline bool thumb_word_departs(uint32_t w, bool m_profile, bool dsp = true) {
    const bool hint = (w & 0xfe100000) == 0xf8100000 && (w >> 12 & 15) == 15 && (w >> 21 & 3) != 2;
    const bool saturate16 = (w & 0xff70f0e0) == 0xf3200000 && (!dsp || (w & 0x10));
    const bool many_doubles =
        (w & 0xee000f01) == 0xec000b01 && (w & 0x01a00000) != 0x01000000 && (w & 0x01e00000) != 0x00400000;
    const bool banked = (w & 0xffe0f0ef) == 0xf3808020 || (w & 0xffe0f0ef) == 0xf3e08020;
    if (hint || saturate16 || many_doubles || banked || neon_list_past_d31(w, true)) {
        return true;
    }
    const bool coprocessor = (w & 0xec000000) == 0xec000000 && (w & 0x0f000000) != 0x0f000000 && (w >> 8 & 0xe) != 0xa;
    const bool clear_registers = (w & 0xffbf0e00) == 0xec9f0a00;
    const bool loop_like = (w & 0x00602000) == 0x00602000 && (w & 0xffe) != 0;
    const bool branch_future = (w & 0xf800d001) == 0xf000c001 && (w >> 23 & 15) != 0 && !loop_like;
    const bool special_register = (w & 0xffe0f000) == 0xf3808000 || (w & 0xfffff000) == 0xf3ef8000;
    return m_profile && (coprocessor || clear_registers || branch_future || special_register);
}

/// Why the decoder refuses a word of the block transfers, dual transfers, data processing and bit fields that
/// llvm-mc disassembles, or null when it should not. These refusals are the architecture's, and named here with the
/// rule that makes the word undefined.
inline const char* block_or_field_departure(uint32_t w, bool thumb, bool m_profile = false) {
    const unsigned rn = w >> 16 & 15, list = w & 0xffff;
    const bool load = w & 0x00100000, writeback = w & 0x00200000;
    if (!thumb && (w & 0x0e000000) == 0x08000000) {
        const bool user = w & 0x00400000;
        if (rn == 15) {
            return "a block transfer based on the PC is undefined";
        }
        if (load && writeback && (list >> rn & 1)) {
            return "from ARMv7 an LDM that writes back a base in its list is undefined";
        }
        if (load && user && writeback && !(list & 0x8000)) {
            return "an LDM of the user-mode registers may not write the base back";
        }
        return nullptr;
    }
    if (thumb && (w & 0xfe400000) == 0xe8000000 && ((w >> 23 & 3) == 1 || (w >> 23 & 3) == 2)) {
        if (std::popcount(list) < 2) {
            return "a T32 block transfer moves two registers at least";
        }
        if (rn == 15) {
            return "a block transfer based on the PC is undefined";
        }
        if (writeback && (list >> rn & 1)) {
            return "a T32 block transfer that writes back a base in its list is undefined";
        }
        return nullptr;
    }
    // LDC and STC, of the coprocessors other than those of the floating-point and vector instructions (8 to 11, and
    // 12 and 13 in the unconditional space), which no decoder takes.
    const bool coprocessor_transfer = thumb ? (w & 0xee000000) == 0xec000000 && (w & 0x01e00000) != 0x00400000
                                            : (w & 0x0e000000) == 0x0c000000 && (w & 0x01e00000) != 0x00400000;
    const unsigned cp = w >> 8 & 15;
    const bool unconditional = thumb ? (w & 0x10000000) != 0 : (w >> 28) == 15;
    if (coprocessor_transfer && (cp < 8 || cp > 13 || (!unconditional && cp > 11) || (m_profile && unconditional))) {
        return "LDC and STC are undefined";
    }
    // SBFX and UBFX, whose field would pass bit 31, and BFI and BFC with its top below its bottom.
    const unsigned t32_lsb = (w >> 10 & 0x1c) | (w >> 6 & 3);
    if ((!thumb && (w & 0x0fa00070) == 0x07a00050 && (w >> 7 & 31) + (w >> 16 & 31) + 1 > 32) ||
        (thumb && (w & 0xff708020) == 0xf3400000 && t32_lsb + (w & 31) + 1 > 32)) {
        return "a bit field past bit 31 is undefined";
    }
    if ((!thumb && (w & 0x0fe00070) == 0x07c00010 && (w >> 16 & 31) < (w >> 7 & 31)) ||
        (thumb && (w & 0xfff08020) == 0xf3600000 && (w & 31) < t32_lsb)) {
        return "a bit field whose top is below its bottom is undefined";
    }
    return nullptr;
}

/// Why the decoder refuses a word that llvm-mc disassembles, beyond those of the block transfers and bit fields, or
/// null when it should not. Each is a rule that makes the word undefined. `m_profile` for an M-profile core.
inline const char* refusal_departure(uint32_t w, bool thumb, bool m_profile = false) {
    if (const char* reason = block_or_field_departure(w, thumb, m_profile)) {
        return reason;
    }
    if (thumb && breaks_exclusive_register_rules(w, !m_profile)) {
        return "an exclusive or ordered access that breaks the register rules is undefined";
    }
    // A32's exclusive and ordered accesses based on the PC, and its ordered stores of the PC.
    if (!thumb && (w & 0x0f8000f0) == 0x01800090 && (w >> 9 & 1) == 0 &&
        ((w >> 16 & 15) == 15 || (!(w & 0x00100000) && (w & 15) == 15))) {
        return "an ordered access based on the PC, or a store-release of it, is undefined";
    }
    // The exclusive stores of a word with an offset in T32, and those of A32.
    const bool t32_store_exclusive = thumb && (w & 0xfff00000) == 0xe8400000;
    const bool a32_store_exclusive = !thumb && (w & 0x0f9002f0) == 0x01800290;
    if (t32_store_exclusive || a32_store_exclusive) {
        const unsigned rn = w >> 16 & 15, rd = thumb ? w >> 8 & 15 : w >> 12 & 15, rt = thumb ? w >> 12 & 15 : w & 15;
        const bool dual = !thumb && (w & 0x00600000) == 0x00200000;
        if (rd == 15 || rn == 15 || rt == 15 || rd == rn || rd == rt || (dual && (rd == rt + 1 || rt == 14))) {
            return "an exclusive store whose status register is the base or a register stored, or any of them the PC, "
                   "is undefined";
        }
    }
    // VLDM and VSTM of singles and doubles (and FLDMX and FSTMX), increasing, or decreasing with write-back.
    const bool vfp_multiple = (w & (thumb ? 0xee000e00 : 0x0e000e00)) == (thumb ? 0xec000a00 : 0x0c000a00) &&
                              ((w >> 23 & 3) == 1 || (w >> 23 & 3) == 2) && ((w >> 23 & 3) == 1 || (w & 0x00200000));
    if (vfp_multiple) {
        const bool dp = w & 0x100;
        const unsigned imm8 = w & 0xff, n = dp ? imm8 >> 1 : imm8;
        const unsigned vd = dp ? (w >> 18 & 0x10) | (w >> 12 & 15) : (w >> 11 & 0x1e) | (w >> 22 & 1);
        if (n == 0 || vd + n > 32 || (dp && n > 16)) {
            return "a VLDM or VSTM of no registers, or past the last, is undefined";
        }
        if ((w >> 16 & 15) == 15 && (w & 0x00200000)) {
            return "a VLDM or VSTM that writes back the PC is undefined";
        }
    }
    if ((thumb && (w & 0xfff0f000) == 0xf7f0a000) || (!thumb && (w & 0xfff000f0) == 0xe7f000f0)) {
        return "UDF raises the undefined-instruction exception, as a refused word does";
    }
    // The Neon words, which Thumb has with ef and f9 on top where A32 has f3 and f4.
    const uint32_t neon = !thumb              ? w
                          : (w >> 24) == 0xff ? 0xf3000000 | (w & 0x00ffffff)
                          : (w >> 24) == 0xf9 ? 0xf4000000 | (w & 0x00ffffff)
                                              : 0;
    if ((neon & 0xffb00c10) == 0xf3b00800 && ((neon >> 3 & 0x10) | (neon >> 16 & 15)) + (neon >> 8 & 3) > 31) {
        return "a table that runs past D31 is undefined";
    }
    if ((neon & 0xff900000) == 0xf4800000 && (neon >> 10 & 3) != 3) {
        const unsigned size = neon >> 10 & 3, n = neon >> 8 & 3, vd = (neon >> 18 & 0x10) | (neon >> 12 & 15);
        const unsigned stride = (size == 1 && (neon & 0x20)) || (size == 2 && (neon & 0x40)) ? 2 : 1;
        if (vd + n * stride > 31) {
            return "a structure of one lane that runs past D31 is undefined";
        }
    }
    return nullptr;
}

}  // namespace zova::llvm_mc_test
