// The device-tree helpers, checked against libfdt's own reading of the tree, and the loading of damaged files.

#include "machine/fdt/device_tree.h"

#include <gtest/gtest.h>
#include <libfdt.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/util/error.h"

namespace zova {
namespace {

// Builds blank trees, edits them with the zova_fdt helpers and then asks libfdt whether the nodes
// and properties are where they should be. Most tests own a tree each and share nothing, but
// phandles come from a counter of the process, so their test runs in a child. The last test packs
// a tree into a file and passes it, whole and then damaged, to load_device_tree.
TEST(DeviceTree, NodesAndPaths) {
    DeviceTree fdt = create_device_tree();
    EXPECT_EQ(fdt.size(), 0x100000);
    EXPECT_EQ(zova_fdt_add_subnode(&fdt, "noslash"), -1);
    const int memory = zova_fdt_add_subnode(&fdt, "/memory@40000000");
    // An offset holds only until the tree changes. The next node goes in ahead of this one and
    // moves it, so the comparison comes first.
    EXPECT_EQ(fdt_path_offset(fdt.data(), "/memory@40000000"), memory);
    zova_fdt_add_subnode(&fdt, "/memory@80000000");
    zova_fdt_add_subnode(&fdt, "/memory-controller");

    const int deep = zova_fdt_add_path(&fdt, "/soc/bus/uart");
    EXPECT_EQ(fdt_path_offset(fdt.data(), "/soc/bus/uart"), deep);
    // Adding a path that already exists returns its node instead of failing or making a second
    // one.
    EXPECT_EQ(zova_fdt_add_path(&fdt, "/soc/bus/uart"), fdt_path_offset(fdt.data(), "/soc/bus/uart"));
    EXPECT_EQ(zova_fdt_add_path(&fdt, "soc"), -1);

    LocalError err;
    // The name must match up to the '@': /memory-controller shares the prefix and has to stay out
    // of the result.
    const auto paths = zova_fdt_node_unit_path(&fdt, "memory", err.out());
    ASSERT_TRUE(paths) << err.message();
    // In the order of the tree, which has new nodes first.
    EXPECT_EQ(*paths, (std::vector<std::string>{"/memory@80000000", "/memory@40000000"}));
}

TEST(DeviceTree, Properties) {
    DeviceTree fdt = create_device_tree();
    zova_fdt_add_subnode(&fdt, "/n");
    // Each pair is a number of cells and a value. Two cells split 0x100000000 into 1 and 0, and
    // one cell holds 0x1000, so the property is three cells or 12 bytes long.
    const SizedCell cells[] = {{2, 0x100000000}, {1, 0x1000}};
    EXPECT_EQ(zova_fdt_setprop_sized_cells(&fdt, "/n", "reg", cells), 0);
    int len = 0;
    const auto* reg =
        static_cast<const fdt32_t*>(fdt_getprop(fdt.data(), fdt_path_offset(fdt.data(), "/n"), "reg", &len));
    ASSERT_EQ(len, 12);
    EXPECT_EQ(fdt32_to_cpu(reg[0]), 1u);
    EXPECT_EQ(fdt32_to_cpu(reg[1]), 0u);
    EXPECT_EQ(fdt32_to_cpu(reg[2]), 0x1000u);
    // The value needs 33 bits and one cell has 32, so the call fails rather than cutting it.
    const SizedCell too_big[] = {{1, 0x100000000}};
    EXPECT_EQ(zova_fdt_setprop_sized_cells(&fdt, "/n", "bad", too_big), -1);

    zova_fdt_setprop_u64(&fdt, "/n", "wide", 0x1122334455667788);
    LocalError err;
    // A result of 0 could also be a real value. The failure shows in len, which turns negative,
    // and in the error.
    EXPECT_EQ(zova_fdt_getprop_cell(&fdt, "/n", "wide", &len, err.out()), 0u);
    EXPECT_EQ(len, -22);
    EXPECT_STREQ(err.message(), "zova_fdt_getprop_cell: /n/wide not 4 bytes long (not a cell?)");
    zova_fdt_setprop_cell(&fdt, "/n", "one", 7);
    EXPECT_EQ(zova_fdt_getprop_cell(&fdt, "/n", "one", nullptr, nullptr), 7u);

    // The strings are stored one after the other, each with its terminator, so the second must be
    // found as well as the first.
    const char* compat[] = {"a,b", "c"};
    zova_fdt_setprop_strings(&fdt, "/n", "compatible", compat);
    EXPECT_EQ(fdt_node_check_compatible(fdt.data(), fdt_path_offset(fdt.data(), "/n"), "c"), 0);
}

// Phandles come from one counter of the process, which starts at its first use; another test may have used it,
// so the first use is looked at in a process of its own, started afresh rather than forked.
TEST(DeviceTreeDeathTest, PhandlesStartAt0x8000WhenTheMachineGivesNoStart) {
    // The style is a global flag of the test framework, so it is put back for the tests that
    // follow.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DeviceTree fdt = create_device_tree();
            const uint32_t first = zova_fdt_next_phandle(&fdt);
            const uint32_t second = zova_fdt_next_phandle(&fdt);
            fprintf(stderr, "phandles %#x %#x\n", first, second);
            _exit(first == 0x8000 && second == 0x8001 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "phandles 0x8000 0x8001");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(DeviceTree, LoadedFilesAreCheckedBeforeUse) {
    DeviceTree source = create_device_tree();
    zova_fdt_add_subnode(&source, "/chosen");
    // Packing brings the total size down from 0x100000 to what is in use, so the file and the
    // sizes worked out from it are small.
    fdt_pack(source.data());
    const auto* bytes = static_cast<const uint8_t*>(source.data());
    std::vector<uint8_t> blob(bytes, bytes + fdt_totalsize(source.data()));
    // The process id keeps test runs at the same time from sharing a file.
    const std::string path = testing::TempDir() + "dt." + std::to_string(getpid()) + ".dtb";
    const auto write = [&](const std::vector<uint8_t>& data) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data.data()), data.size());
    };

    write(blob);
    const std::optional<DeviceTree> loaded = load_device_tree(path.c_str());
    ASSERT_TRUE(loaded);
    // The loaded tree gets twice the file's size plus slack, so that nodes can be added to it
    // later.
    EXPECT_EQ(loaded->blob.size(), 2 * (blob.size() + 10000));
    EXPECT_GE(fdt_path_offset(const_cast<void*>(loaded->data()), "/chosen"), 0);

    // A header that claims more than the file holds, offsets beyond it, and a file cut short.
    auto claims_more = blob;
    // Header fields are big-endian, so the damaged values are converted before they are stored.
    reinterpret_cast<fdt_header*>(claims_more.data())->totalsize = cpu_to_fdt32(0x7fff0000);
    auto far_strings = blob;
    reinterpret_cast<fdt_header*>(far_strings.data())->off_dt_strings = cpu_to_fdt32(0x7fff0000);
    // 20 bytes do not even hold the whole header, so its later fields cannot be read from the
    // file.
    const std::vector<uint8_t> cut(blob.begin(), blob.begin() + 20);
    for (const auto& damaged : {claims_more, far_strings, cut}) {
        write(damaged);
        EXPECT_FALSE(load_device_tree(path.c_str()));
    }
    EXPECT_FALSE(load_device_tree("/nonexistent.dtb"));
    remove(path.c_str());
}

}  // namespace
}  // namespace zova
