// Which instruction words llvm-mc's disassembler knows, for the decoder tests that hold a decoder against it.

#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace zova::llvm_mc_test {

inline bool have_llvm_mc() { return std::system("command -v llvm-mc >/dev/null 2>&1") == 0; }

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

}  // namespace zova::llvm_mc_test
