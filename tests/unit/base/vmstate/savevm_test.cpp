// The migration stream: its framing around the sections of registered state, and what loading refuses.

#include "base/vmstate/savevm.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/support/hook_override.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;

struct Widget {
    uint16_t value = 0x1234;
    bool present = true;
};

bool widget_needed(Widget* w) { return w->present; }

constexpr VMStateField widget_fields[] = {VMSTATE(Widget, value)};
constexpr VMStateDescription widget_vmstate{
    .name = "widget", .version_id = 1, .needed = hook<widget_needed>, .fields = widget_fields};

const char* local_machine = "virt";

// The stream holds the widget's section alone: the sections that the process had already (those of a device that it
// keeps for all its cases, and those that migration registers once, as at start-up) are set aside meanwhile.
class SaveVMTest : public testing::Test {
protected:
    SaveVMTest() {
        set_aside.splice(set_aside.end(), savevm_entries());
        savevm_hooks.machine_type_name = [] { return local_machine; };
        savevm_hooks.send_vmdesc = [] { return false; };
        vmstate_register(nullptr, VMSTATE_INSTANCE_ID_ANY, &widget_vmstate, &widget);
        section_id = savevm_entries().front().section_id;
    }
    ~SaveVMTest() override {
        vmstate_deregister(nullptr, &widget_vmstate, &widget);
        local_machine = "virt";
        EXPECT_TRUE(savevm_entries().empty()) << "a section of the case's own is left";
        savevm_entries().splice(savevm_entries().end(), set_aside);
    }

    const HookOverride<SaveVMHooks> hooks{savevm_hooks};
    std::list<SaveStateEntry> set_aside;

    Bytes save() {
        return saved_bytes([](ZOVAFile* f) {
            savevm_state_header(f);
            zova_savevm_state_complete_precopy_non_iterable(f, false, false);
        });
    }

    /// What zova_loadvm_state returns, which is the whole verdict.
    int load(const Bytes& bytes) {
        auto channel = make_ref<MemoryChannel>();
        channel->data = bytes;
        ZOVAFile* f = zova_file_new_input(channel);
        const int result = zova_loadvm_state(f);
        zova_fclose(f);
        return result;
    }

    Bytes expected() const {
        Bytes bytes = {'Z', 'O', 'V', 'M', 0, 0, 0, 3, ZOVA_VM_CONFIGURATION, 0, 0, 0, 4, 'v', 'i', 'r', 't'};
        const std::string page_bits = "configuration/target-page-bits";
        bytes.push_back(ZOVA_VM_SUBSECTION);
        bytes.push_back(uint8_t(page_bits.size()));
        bytes.insert(bytes.end(), page_bits.begin(), page_bits.end());
        bytes.insert(bytes.end(), {0, 0, 0, 1, 0, 0, 0, 12});
        // Section ids count every registration of the process, so they pass a byte after enough cases.
        const uint8_t id[4] = {uint8_t(section_id >> 24), uint8_t(section_id >> 16), uint8_t(section_id >> 8),
                               uint8_t(section_id)};
        bytes.push_back(ZOVA_VM_SECTION_FULL);
        bytes.insert(bytes.end(), std::begin(id), std::end(id));
        bytes.insert(bytes.end(), {6, 'w', 'i', 'd', 'g', 'e', 't', 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34});
        bytes.push_back(ZOVA_VM_SECTION_FOOTER);
        bytes.insert(bytes.end(), std::begin(id), std::end(id));
        bytes.push_back(ZOVA_VM_EOF);
        return bytes;
    }

    Widget widget;
    uint32_t section_id = 0;
};

TEST_F(SaveVMTest, StreamHasHeaderConfigurationSectionsAndEnd) {
    EXPECT_EQ(save(), expected());

    widget.value = 0;
    EXPECT_EQ(load(expected()), 0);
    EXPECT_EQ(widget.value, 0x1234);

    // A section that is not needed is not sent.
    widget.present = false;
    Bytes without = expected();
    without.erase(without.end() - 28, without.end() - 1);
    EXPECT_EQ(save(), without);
}

TEST_F(SaveVMTest, LoadingRefusesWhatDoesNotMatch) {
    const size_t config = 13;                     // The configuration's name.
    const size_t footer = expected().size() - 6;  // The footer's marker.
    const struct {
        const char* what;
        size_t offset;
        uint8_t value;
        int result;
    } cases[] = {
        {"an obsolete version", 7, 2, -ENOTSUP},
        {"an unknown version", 7, 4, -ENOTSUP},
        {"another magic", 0, 'X', -EINVAL},
        {"no configuration", 8, ZOVA_VM_SECTION_FULL, -EINVAL},
        {"another machine", config + 3, 'x', -EINVAL},
        {"another page size", config + 4 + 32 + 7, 13, -EINVAL},
        {"an unknown section", footer - 14, 'W', -EINVAL},
        {"a newer section version", footer - 3, 2, -EINVAL},
        {"no footer", footer, 0x7f, -EINVAL},
        {"a footer of another section", footer + 4, 0xee, -EINVAL},
        {"an unknown record", footer + 5, 0x55, -EINVAL},
    };
    for (const auto& c : cases) {
        Bytes bytes = expected();
        bytes[c.offset] = c.value;
        EXPECT_EQ(load(bytes), c.result) << c.what;
    }
    const Bytes full = expected();
    for (size_t length : {size_t(3), size_t(20), full.size() - 1}) {
        const Bytes truncated(full.begin(), full.begin() + length);
        EXPECT_LT(load(truncated), 0) << length;
    }
}

TEST_F(SaveVMTest, PartsBelongOnlyToSectionsThisStreamBegan) {
    ASSERT_EQ(load(expected()), 0);
    Bytes part = expected();
    part[part.size() - 28] = ZOVA_VM_SECTION_PART;
    EXPECT_EQ(load(part), -EINVAL);
}

// What spans several sections is checked once all of them are in, and a refusal there fails the load.
TEST_F(SaveVMTest, TheWholeStateIsCheckedOnceEverySectionIsIn) {
    static Widget* loaded;
    static int seen;
    loaded = &widget;
    savevm_hooks.state_loaded = [] {
        seen = loaded->value;
        return seen == 0x1234 ? -EINVAL : 0;
    };
    widget.value = 0;
    EXPECT_EQ(load(expected()), -EINVAL);
    EXPECT_EQ(seen, 0x1234);
    // A stream that fails before its end is not checked.
    seen = 0;
    const Bytes full = expected();
    EXPECT_LT(load(Bytes(full.begin(), full.end() - 1)), 0);
    EXPECT_EQ(seen, 0);
}

TEST_F(SaveVMTest, LocalMachineNameMayExtendTheReceivedOne) {
    local_machine = "virt-9.0";
    EXPECT_EQ(load(expected()), 0);
    local_machine = "vir";
    EXPECT_EQ(load(expected()), -EINVAL);
}

TEST_F(SaveVMTest, DescriptionFollowsTheDevices) {
    savevm_hooks.send_vmdesc = [] { return true; };
    const Bytes bytes = save();
    const Bytes plain = expected();
    ASSERT_GT(bytes.size(), plain.size() + 5);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), bytes.begin()));
    EXPECT_EQ(bytes[plain.size()], ZOVA_VM_VMDESCRIPTION);
    const std::string json(bytes.begin() + plain.size() + 5, bytes.end());
    EXPECT_EQ(json, R"({"page_size": 4096, "devices": [{"name": "widget", "instance_id": 0, "vmsd_name": "widget", )"
                    R"("version": 1, "fields": [{"name": "value", "type": "uint16", "size": 2}]}]})");
    EXPECT_EQ(load(bytes), 0);
    // Without it the stream still loads.
    EXPECT_EQ(load(plain), 0);
}

}  // namespace
}  // namespace zova
