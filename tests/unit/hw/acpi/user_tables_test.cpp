// User ACPI tables: files read into one table, the header defaulted or taken from the file and overridden by
// the options, the checksum fixed, and every refusal with nothing stored.

#include "hw/acpi/user_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"

namespace zova {
namespace {

// Feeds option text to the user table parser and compares the stored table byte by byte, or the
// error text when it is refused. Each test writes its input files into a temporary directory named
// after the process id, which the destructor removes. `add` runs one option string through parsing
// and acpi_table_add, then returns a copy of the last table in the list. The list itself is not
// emptied between tests, so checks look at its end and never at its total size.
struct UserTablesTest : testing::Test {
    UserTablesTest() : dir(std::filesystem::temp_directory_path() / ("acpi-tables-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir);
    }
    ~UserTablesTest() override { std::filesystem::remove_all(dir); }

    std::string file(const char* name, const std::vector<uint8_t>& bytes) {
        const std::filesystem::path path = dir / name;
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the table code opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path.string();
    }

    /// Adds the table of `text` and returns it, or the error's message when it is refused.
    std::vector<uint8_t> add(const std::string& text, std::string* error = nullptr) {
        ZovaOpts* opts = zova_opts_parse_text(&acpi_table_opts, text, true, &error_abort);
        // Remembered so that a refusal can be shown to leave the end of the list where it was.
        const uint8_t* last_before = last();
        LocalError err;
        const bool ok = acpi_table_add(opts, err.out());
        zova_opts_destroy(opts);
        if (!ok) {
            EXPECT_EQ(last(), last_before) << "a refused table was stored";
            if (error) {
                *error = error_message_text(err.get());
            }
            return {};
        }
        const uint8_t* table = last();
        return {table, table + acpi_table_len(table)};
    }

    // Walks to the end of the list and returns null when no table is stored yet.
    static const uint8_t* last() {
        const uint8_t* table = acpi_table_first();
        for (const uint8_t* next = table; next; next = acpi_table_next(next)) {
            table = next;
        }
        return table;
    }

    // Adds the bytes modulo 256; a table with a correct checksum gives 0.
    static uint8_t sum(const std::vector<uint8_t>& bytes) {
        uint8_t s = 0;
        for (const uint8_t b : bytes) {
            s = uint8_t(s + b);
        }
        return s;
    }

    std::filesystem::path dir;
};

// The caller picks the length field freely, so it can disagree with the real size. The revision is
// 5 and the checksum at 9 stays 0. The 26 letters fill bytes 10 to 35 exactly, so each later field
// has recognisable content: the OEM id is ABCDEF and the table id GHIJKLMN.
std::vector<uint8_t> header_of(const char* sig, uint32_t length) {
    std::vector<uint8_t> header(36, 0);
    std::memcpy(header.data(), sig, 4);
    store_le<uint32_t>(header.data() + 4, length);
    header[8] = 5;
    std::memcpy(header.data() + 10, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26);
    return header;
}

TEST_F(UserTablesTest, DataFilesBecomeOneBodyUnderTheDefaultHeader) {
    const std::string a = file("a", {1, 2, 3}), b = file("b", {4, 5});
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> table = add(a + ":" + b);  // a bare path is data=
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ACPI table: no headers are specified"), std::string::npos);
    ASSERT_EQ(table.size(), 41u);
    EXPECT_EQ(std::string(table.begin(), table.begin() + 4), "ZOVA");
    EXPECT_EQ(load_le<uint32_t>(table.data() + 4), 41u);
    EXPECT_EQ(table[8], 1);
    // Two fields read as one string: the six-byte OEM id ZOVAZO and the eight-byte table id
    // ZOVAZOVA.
    EXPECT_EQ(std::string(table.begin() + 10, table.begin() + 24), "ZOVAZOZOVAZOVA");
    EXPECT_EQ(load_le<uint32_t>(table.data() + 24), 1u);
    EXPECT_EQ(std::string(table.begin() + 28, table.begin() + 32), "ZOVA");
    EXPECT_EQ(load_le<uint32_t>(table.data() + 32), 1u);
    EXPECT_EQ(std::vector<uint8_t>(table.begin() + 36, table.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sum(table), 0);
}

TEST_F(UserTablesTest, OptionsOverrideTheHeaderOfAFile) {
    // The header claims 40 bytes, but 36 + 8 makes 44. The mismatch gives only a warning, and the
    // stored length is the real one.
    std::vector<uint8_t> bytes = header_of("SSDT", 40);
    bytes.insert(bytes.end(), {9, 9, 9, 9, 9, 9, 9, 9});
    const std::string path = file("t", bytes);
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> table = add("file=" + path +
                                           ",sig=AB,rev=7,oem_id=LONGOEMID,oem_table_id=T,oem_rev=9,asl_compiler_id=XY,"
                                           "asl_compiler_rev=0x10000");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ACPI table has wrong length, header says 40, actual size "
                                                          "44 bytes"),
              std::string::npos);
    ASSERT_EQ(table.size(), 44u);
    // Short values are padded with NULs to the field's width and long ones are cut, so LONGOEMID
    // keeps six characters. memcmp is used because a string comparison would stop at the first
    // NUL.
    EXPECT_EQ(std::memcmp(table.data(), "AB\0\0", 4), 0);
    EXPECT_EQ(load_le<uint32_t>(table.data() + 4), 44u);
    EXPECT_EQ(table[8], 7);
    EXPECT_EQ(std::memcmp(table.data() + 10, "LONGOE", 6), 0);
    EXPECT_EQ(std::memcmp(table.data() + 16, "T\0\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(load_le<uint32_t>(table.data() + 24), 9u);
    EXPECT_EQ(std::memcmp(table.data() + 28, "XY\0\0", 4), 0);
    EXPECT_EQ(load_le<uint32_t>(table.data() + 32), 0x10000u);
    EXPECT_EQ(sum(table), 0);

    // A header alone is a table with an empty body; what the options leave alone stays as the file has it.
    const std::vector<uint8_t> bare = add("file=" + file("h", header_of("OEM1", 36)));
    ASSERT_EQ(bare.size(), 36u);
    EXPECT_EQ(std::memcmp(bare.data(), "OEM1", 4), 0);
    EXPECT_EQ(bare[8], 5);
    EXPECT_EQ(std::memcmp(bare.data() + 10, "ABCDEF", 6), 0);
    EXPECT_EQ(sum(bare), 0);
}

TEST_F(UserTablesTest, RefusalsStoreNothing) {
    const std::string small = file("small", {1, 2, 3});
    // With the 36-byte header this comes to 65536, one more than the largest size allowed.
    const std::string big = file("big", std::vector<uint8_t>(65500));
    const std::string missing = (dir / "missing").string();
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"sig=ABCD", "'-acpitable' requires one of 'data' or 'file'"},
        {"data=" + small + ",file=" + small, "'-acpitable' requires one of 'data' or 'file'"},
        {"data=", "'-acpitable' requires at least one pathname"},
        {"data=" + small + ":" + missing, "can't open file " + missing + ": No such file or directory"},
        {"file=" + small, "ACPI table claiming to have header is too short, available: 3, expected: 36"},
        {"data=" + big, "ACPI table too big, requested: 65536, max: 65535"},
        {"data=" + small + ",rev=256", "rev"},
    };
    for (const auto& c : cases) {
        std::string message;
        // An empty result can only mean a refusal, since a stored table has at least its 36-byte
        // header.
        EXPECT_TRUE(add(c.text, &message).empty()) << c.text;
        // A substring is enough, so the rev=256 case only asks that the message names the option.
        EXPECT_NE(message.find(c.message), std::string::npos) << c.text << ": " << message;
    }
}

TEST_F(UserTablesTest, StoredTablesAreWalkedInOrder) {
    add("sig=ONE_,data=" + file("1", {1}));
    add("sig=TWO_,data=" + file("2", {2, 2}));
    std::vector<std::string> seen;
    for (const uint8_t* table = acpi_table_first(); table; table = acpi_table_next(table)) {
        seen.emplace_back(table, table + 4);
        EXPECT_EQ(acpi_table_len(table), load_le<uint32_t>(table + 4));
    }
    // Tables from earlier tests in the same process may come first, so only the last two entries
    // are compared.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "ONE_");
    EXPECT_EQ(seen.back(), "TWO_");
}

}  // namespace
}  // namespace zova
