// Configuration files of sections and quoted entries into option sets.

#include "base/options/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/options/opts.h"
#include "base/util/error.h"

namespace zova {
namespace {

// Feeds configuration texts to the parser through a stream in memory, then checks the sets they
// leave in two option groups, or the error code and message. The groups outlast a single read, so
// sets add up within a test until they are cleared, while the error starts empty at each read. The
// last test leaves the parser aside and overfills the program-wide group registries, each in a
// process of its own that is expected to die.
class ConfigFile : public testing::Test {
protected:
    ~ConfigFile() override {
        zova_opts_group_clear(&machine_);
        zova_opts_group_clear(&drive_);
    }

    // Takes the text by value because fmemopen wants a writable buffer. The result is the parser's
    // own: 2 for a text with two sections, a negative errno on failure.
    int read(std::string text) {
        FILE* stream = fmemopen(text.data(), text.size(), "r");
        err_.reset();
        const int result = zova_config_parse_file(stream, groups_, "test.cfg", err_.out());
        fclose(stream);
        return result;
    }

    ZovaOptsGroup machine_{.name = "machine"};
    ZovaOptsGroup drive_{.name = "drive"};
    ZovaOptsGroup* groups_[2] = {&machine_, &drive_};
    LocalError err_;
};

TEST_F(ConfigFile, SectionsBecomeSets) {
    ASSERT_EQ(
        read("# comment\n[machine]\naccel = \"tcg\"\nempty = \"\"\n\n[drive \"disk0\"]\nfile = \"x.img\" ignored\n"
             "format = \"raw\n"),
        2)
        << err_.message();
    // A section header without a quoted id makes a set that is found under a null id.
    const ZovaOpts* machine = zova_opts_lookup_id(&machine_, nullptr);
    ASSERT_TRUE(machine);
    EXPECT_STREQ(zova_opt_value(machine, "accel"), "tcg");
    EXPECT_STREQ(zova_opt_value(machine, "empty"), "");
    const ZovaOpts* drive = zova_opts_lookup_id(&drive_, "disk0");
    ASSERT_TRUE(drive);
    EXPECT_STREQ(zova_opt_value(drive, "file"), "x.img");
    // Without its closing quote a value runs to the end of the line.
    EXPECT_STREQ(zova_opt_value(drive, "format"), "raw\n");
}

TEST_F(ConfigFile, LinesThatAreNoEntries) {
    struct Case {
        std::string text;
        const char* message;
    };
    for (const Case& c : {
             Case{"a = \"b\"\n", "no group defined"},
             Case{"[machine]\na = b\n", "parse error"},
             Case{"[machine]\n   \n", "parse error"},
             Case{"[machine]\n  # not a comment\n", "parse error"},
             Case{"[machine]\n" + std::string(64, 'n') + " = \"v\"\n", "parse error"},
             // A line longer than its buffer goes on as a line of its own.
             Case{"[machine]\na = \"" + std::string(2000, 'x') + "\"\n", "parse error"},
             Case{"[machine]\na = \"b\"\n[nothing]\n", "There is no option group 'nothing'"},
         }) {
        EXPECT_EQ(read(c.text), -EINVAL) << c.text;
        EXPECT_STREQ(err_.message(), c.message) << c.text;
        // Sections before the bad line may have left a set, as `[machine]` does ahead of
        // `[nothing]`, so each case starts from an empty group.
        zova_opts_group_clear(&machine_);
    }
}

TEST_F(ConfigFile, AMissingFileGivesItsErrno) {
    LocalError err;
    EXPECT_EQ(zova_read_config_file(
                  "/nonexistent/zova.cfg", [](const char*, ZDict*, Error**) {}, err.out()),
              -ENOENT);
    EXPECT_TRUE(err);
}

/// Fills a registry to the last free place, says so, and registers one group more.
template <class Register>
void overfill(Register add, std::span<ZovaOptsGroup* const> (*registered)(), size_t capacity) {
    // Static because the registry holds pointers to the groups. The loop fills from the front and
    // stops below 47 at most, which leaves the last element unused for the group that does not
    // fit.
    static ZovaOptsGroup extra[64];
    for (size_t i = 0; registered().size() < capacity; i++) {
        extra[i].name = "extra";
        add(&extra[i]);
    }
    // The expected death message begins with this text, so dying before the registry is full does
    // not pass.
    fprintf(stderr, "full at %zu;", registered().size());
    extra[63].name = "extra";
    add(&extra[63]);
}

TEST(ConfigRegistry, AGroupBeyondTheRegistrysRoomEndsTheProgram) {
    EXPECT_DEATH(overfill(config_register_vm_group, vm_config_groups, 47),
                 "full at 47;ran out of space in vm_config_groups");
    EXPECT_DEATH(overfill(config_register_drive_group, drive_config_groups, 4),
                 "full at 4;ran out of space in drive_config_groups");
}

}  // namespace
}  // namespace zova
