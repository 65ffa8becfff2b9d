// Migration of an assigned device against the stand-in VFIO kernel's migrating device: the probe and its
// blocker, the device states through a save and a load, and the device's data through the stream, also into a
// destination whose data window is smaller than the source's.

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/scope_guard.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "hw/pci_host/gpex.h"
#include "hw/vfio/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "schema/migration_fwd.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/vfio/fake_vfio_kernel.h"
#include "tests/unit/support/hook_override.h"

namespace zova {
namespace {

constexpr uint64_t TAG_END = 0xFFFFFFFFEF100001ULL;
constexpr uint64_t TAG_CONFIG = 0xFFFFFFFFEF100002ULL;
constexpr uint64_t TAG_SETUP = 0xFFFFFFFFEF100003ULL;
constexpr uint64_t TAG_DATA = 0xFFFFFFFFEF100004ULL;

uint64_t be64_at(const std::vector<uint8_t>& bytes, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) {
        v = v << 8 | bytes.at(at + i);
    }
    return v;
}

void put_be64(std::vector<uint8_t>* bytes, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        bytes->push_back(uint8_t(v >> (8 * i)));
    }
}

struct VfioMigration : testing::Test {
    BigLockGuard lock;
    FakeVfioKernel kernel;
    // Cases stand in for the migration's state.
    const HookOverride<int (*)()> status{run_control_hooks.migration_status};
    GPEXHost* host;

    VfioMigration() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        kernel.config.resize(PCIE_CONFIG_SPACE_SIZE);
        kernel.bar_size = {0, 0, 0, 0, 0, 0};
        for (auto& bar : kernel.bars) {
            bar.clear();
        }
        pci_set_word(&kernel.config[PCI_VENDOR_ID], 0x1234);
        pci_set_word(&kernel.config[PCI_DEVICE_ID], 0x5678);
        kernel.migration_pgsizes = 0x1000;
        kernel.migration.present = true;
    }
    ~VfioMigration() override {
        object_unparent(host);
        rcu_drain_callbacks();
    }

    VFIOPCIDevice* add(bool enable_migration, LocalError* err) {
        PCIDevice* dev = pci_new(-1, TYPE_VFIO_PCI);
        EXPECT_TRUE(object_property_parse(dev, "host", "0000:01:00.0", &error_abort));
        EXPECT_TRUE(object_property_parse(dev, "x-enable-migration", enable_migration ? "on" : "off", &error_abort));
        if (!pci_realize_and_unref(dev, host->bus, err->out())) {
            object_unparent(dev);
            rcu_drain_callbacks();
            return nullptr;
        }
        return static_cast<VFIOPCIDevice*>(dev);
    }
    void remove(VFIOPCIDevice* vdev) {
        object_unparent(vdev);
        rcu_drain_callbacks();
    }

    /// The device's live section.
    static SaveStateEntry* section_of(VFIOPCIDevice* vdev) {
        for (SaveStateEntry& entry : savevm_entries()) {
            if (entry.opaque == &vdev->vbasedev) {
                return &entry;
            }
        }
        return nullptr;
    }
};

TEST_F(VfioMigration, DevicesThatCannotMigrateBlockMigration) {
    struct Case {
        const char* what;
        bool enable;
        void (*setup)(FakeVfioKernel&);
    };
    const Case cases[] = {
        {"not asked for", false, [](FakeVfioKernel&) {}},
        {"no dirty tracking", true, [](FakeVfioKernel& k) { k.migration_pgsizes = 0; }},
        {"no migration region", true, [](FakeVfioKernel& k) { k.migration.present = false; }},
        {"an empty migration region", true, [](FakeVfioKernel& k) { k.migration.size = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel.migration_pgsizes = 0x1000;
        kernel.migration = {};
        kernel.migration.present = true;
        c.setup(kernel);
        LocalError err;
        VFIOPCIDevice* vdev = add(c.enable, &err);
        ASSERT_TRUE(vdev) << err.message();
        EXPECT_FALSE(vdev->vbasedev.migration);
        ASSERT_TRUE(vdev->vbasedev.migration_blocker);
        EXPECT_EQ(vdev->vbasedev.migration_blocker->message, "VFIO device doesn't support migration");
        EXPECT_FALSE(section_of(vdev));
        remove(vdev);
    }

    // Where blockers are refused, such a device cannot be added at all, and leaves nothing set up.
    system_settings().only_migratable = true;
    kernel.migration.present = false;
    kernel.config[PCI_INTERRUPT_PIN] = 1;
    LocalError err;
    EXPECT_FALSE(add(true, &err));
    system_settings().only_migratable = false;
    EXPECT_TRUE(kernel.open_fds.empty());
    // INTx was set up, and taken down again.
    ASSERT_FALSE(kernel.irq_sets.empty());
    EXPECT_EQ(kernel.irq_sets.back().index, VFIO_PCI_INTX_IRQ_INDEX);
    EXPECT_EQ(kernel.irq_sets.back().flags, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER);
    EXPECT_EQ(kernel.irq_sets.back().count, 0u);
    EXPECT_STREQ(err.message(),
                 "vfio 0000:01:00.0: disallowing migration blocker (--only-migratable) for: VFIO device doesn't "
                 "support migration");
}

TEST_F(VfioMigration, DeviceStateTravelsThroughTheStream) {
    std::mt19937 random(7);
    std::vector<uint8_t> state(0x1234);
    for (uint8_t& byte : state) {
        byte = uint8_t(random());
    }
    kernel.migration.source = state;
    kernel.migration.mmap_window = true;  // The source's window is mapped; the destination's is not.
    kernel.migration.size = 0x1800;       // A window of 0x800 bytes.

    LocalError err;
    VFIOPCIDevice* vdev = add(true, &err);
    ASSERT_TRUE(vdev) << err.message();
    ASSERT_TRUE(vdev->vbasedev.migration);
    EXPECT_FALSE(vdev->vbasedev.migration_blocker);
    SaveStateEntry* entry = section_of(vdev);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->idstr.ends_with("/vfio")) << entry->idstr;
    EXPECT_EQ(entry->version_id, 1);
    const SaveVMHandlers* ops = entry->ops;
    void* opaque = entry->opaque;

    auto channel = make_ref<MemoryChannel>();
    ZOVAFile* out = zova_file_new_output(channel);
    // Pre-copy: saving while running.
    ASSERT_EQ(ops->save_setup(opaque, out), 0);
    EXPECT_EQ(kernel.migration.state, VFIO_DEVICE_STATE_RUNNING | VFIO_DEVICE_STATE_SAVING);
    EXPECT_EQ(kernel.mmaps.size(), 1u);
    SaveVMPending pending;
    ops->save_live_pending(opaque, out, 0, &pending);
    EXPECT_EQ(pending.precopy_only, state.size());
    EXPECT_EQ(ops->save_live_iterate(opaque, out), 0);
    // Stop and copy the rest, then the configuration.
    ASSERT_EQ(ops->save_live_complete_precopy(opaque, out), 0);
    EXPECT_EQ(kernel.migration.state, VFIO_DEVICE_STATE_STOP);
    EXPECT_EQ(kernel.migration.states, (std::vector<uint32_t>{VFIO_DEVICE_STATE_RUNNING | VFIO_DEVICE_STATE_SAVING,
                                                              VFIO_DEVICE_STATE_SAVING, VFIO_DEVICE_STATE_STOP}));
    ops->save_state(opaque, out);
    ops->save_cleanup(opaque);
    EXPECT_TRUE(kernel.mmaps.empty());
    ASSERT_EQ(zova_fclose(out), 0);

    // SETUP END, then one iteration of a full window, then the rest in groups without END between them.
    const std::vector<uint8_t>& bytes = channel->data;
    EXPECT_EQ(be64_at(bytes, 0), TAG_SETUP);
    EXPECT_EQ(be64_at(bytes, 8), TAG_END);
    EXPECT_EQ(be64_at(bytes, 16), TAG_DATA);
    EXPECT_EQ(be64_at(bytes, 24), 0x800u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 32 + 0x800),
              std::vector<uint8_t>(state.begin(), state.begin() + 0x800));
    size_t at = 32 + 0x800;
    EXPECT_EQ(be64_at(bytes, at), TAG_END);
    at += 8;
    for (uint64_t left = state.size() - 0x800; left;) {
        EXPECT_EQ(be64_at(bytes, at), TAG_DATA);
        const uint64_t size = be64_at(bytes, at + 8);
        ASSERT_TRUE(size && size <= left);
        at += 16 + size;
        left -= size;
    }
    EXPECT_EQ(be64_at(bytes, at), TAG_END);
    EXPECT_EQ(be64_at(bytes, at + 8), TAG_CONFIG);
    EXPECT_EQ(be64_at(bytes, bytes.size() - 8), TAG_END);

    remove(vdev);
    EXPECT_TRUE(kernel.open_fds.empty());

    // The destination's window is smaller, and taken through the slow path.
    kernel.migration = {};
    kernel.migration.present = true;
    kernel.migration.size = 0x1300;
    vdev = add(true, &err);
    ASSERT_TRUE(vdev) << err.message();
    entry = section_of(vdev);
    ASSERT_TRUE(entry);
    auto in_channel = make_ref<MemoryChannel>();
    in_channel->data = bytes;
    ZOVAFile* in = zova_file_new_input(in_channel);
    ASSERT_EQ(entry->ops->load_setup(entry->opaque, in), 0);
    EXPECT_EQ(kernel.migration.state, VFIO_DEVICE_STATE_RESUMING);
    // The section arrives in its four parts: setup, iteration, completion and configuration.
    for (int part = 0; part < 4; part++) {
        ASSERT_EQ(entry->ops->load_state(entry->opaque, in, 1), 0) << part;
    }
    EXPECT_EQ(entry->ops->load_cleanup(entry->opaque), 0);
    zova_fclose(in);
    EXPECT_EQ(kernel.migration.received, state);
    for (uint64_t size : kernel.migration.confirmed) {
        EXPECT_LE(size, 0x300u);
    }
    EXPECT_GT(kernel.migration.confirmed.size(), state.size() / 0x800);
    remove(vdev);
}

TEST_F(VfioMigration, TheMigrationCoreCarriesTheSection) {
    std::vector<uint8_t> state(0x1100);
    for (size_t i = 0; i < state.size(); i++) {
        state[i] = uint8_t(i * 7 + 3);
    }
    kernel.migration.source = state;
    // The stream holds the sections of this case's machine alone: those that the process had already (those that
    // migration registers once, as at start-up, among them) are set aside meanwhile, as are the hooks that it
    // filled.
    std::list<SaveStateEntry> set_aside;
    set_aside.splice(set_aside.end(), savevm_entries());
    const ScopeGuard put_back([&set_aside] { savevm_entries().splice(savevm_entries().end(), set_aside); });
    const HookOverride hooks(savevm_hooks);
    LocalError err;
    VFIOPCIDevice* vdev = add(true, &err);
    ASSERT_TRUE(vdev) << err.message();
    savevm_hooks.machine_type_name = [] { return "virt"; };
    savevm_hooks.send_vmdesc = [] { return false; };

    // The passes while the guest runs, then the rest with the devices' own sections.
    const std::vector<uint8_t> stream = saved_bytes([](ZOVAFile* f) {
        savevm_state_header(f);
        savevm_state_setup(f);
        int passes = 0;
        while (savevm_state_iterate(f, false) == 0 && ++passes < 100) {
        }
        EXPECT_EQ(savevm_state_complete_precopy(f, false, false), 0);
    });
    savevm_state_cleanup();
    EXPECT_EQ(kernel.migration.state, VFIO_DEVICE_STATE_STOP);
    EXPECT_EQ(kernel.migration.produced, state.size());

    // The same device as its own destination: its driver starts afresh and takes the data back.
    kernel.migration.state = VFIO_DEVICE_STATE_RUNNING;
    kernel.migration.source.clear();
    kernel.migration.produced = 0;
    const int loaded = load_bytes(stream, [](ZOVAFile* f) { return zova_loadvm_state(f); });
    loadvm_state_cleanup();
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(kernel.migration.state, VFIO_DEVICE_STATE_RESUMING);
    EXPECT_EQ(kernel.migration.received, state);
    remove(vdev);
}

TEST_F(VfioMigration, RunStateAndMigrationProgressDriveTheDevice) {
    LocalError err;
    VFIOPCIDevice* vdev = add(true, &err);
    ASSERT_TRUE(vdev) << err.message();
    VFIOMigration* migration = vdev->vbasedev.migration;
    ASSERT_TRUE(migration);
    SaveStateEntry* entry = section_of(vdev);

    vm_state_notify(true, RUN_STATE_RUNNING);
    EXPECT_EQ(kernel.migration.state, VFIO_DEVICE_STATE_RUNNING);
    // Stopping for a snapshot leaves the device saving; stopping for another reason only stops it.
    vm_state_notify(false, RUN_STATE_SAVE_VM);
    EXPECT_EQ(kernel.migration.state, VFIO_DEVICE_STATE_SAVING);
    vm_state_notify(true, RUN_STATE_RUNNING);
    vm_state_notify(false, RUN_STATE_PAUSED);
    EXPECT_EQ(kernel.migration.state, VFIO_DEVICE_STATE_STOP);

    // A failed migration sets the device running again, without saving or resuming.
    kernel.migration.state = VFIO_DEVICE_STATE_SAVING;
    run_control_hooks.migration_status = [] { return int(MIGRATION_STATUS_FAILED); };
    migration->migration_state.notify(&migration->migration_state, nullptr);
    EXPECT_EQ(kernel.migration.state, VFIO_DEVICE_STATE_RUNNING);
    run_control_hooks.migration_status = [] { return int(MIGRATION_STATUS_ACTIVE); };
    kernel.migration.state = VFIO_DEVICE_STATE_SAVING;
    migration->migration_state.notify(&migration->migration_state, nullptr);
    EXPECT_EQ(kernel.migration.state, VFIO_DEVICE_STATE_SAVING);

    // A state that would be resuming and saving at once is refused before the device is touched.
    kernel.migration.state = VFIO_DEVICE_STATE_RESUMING;
    migration->vm_running = true;
    const size_t writes = kernel.migration.states.size();
    vm_state_notify(false, RUN_STATE_SAVE_VM);
    EXPECT_EQ(kernel.migration.states.size(), writes);
    EXPECT_FALSE(migration->vm_running);

    // A pass with nothing pending says so and sends an empty group.
    kernel.migration.state = VFIO_DEVICE_STATE_RUNNING;
    auto channel = make_ref<MemoryChannel>();
    ZOVAFile* out = zova_file_new_output(channel);
    ASSERT_EQ(entry->ops->save_setup(entry->opaque, out), 0);
    EXPECT_EQ(entry->ops->save_live_iterate(entry->opaque, out), 1);
    zova_fclose(out);
    ASSERT_EQ(channel->data.size(), 40u);
    EXPECT_EQ(be64_at(channel->data, 16), TAG_DATA);
    EXPECT_EQ(be64_at(channel->data, 24), 0u);
    EXPECT_EQ(be64_at(channel->data, 32), TAG_END);

    // A refused state write is returned; the device keeps its state.
    kernel.migration.fail_state_write = true;
    out = zova_file_new_output(channel);
    EXPECT_EQ(entry->ops->save_live_complete_precopy(entry->opaque, out), -EIO);
    zova_fclose(out);
    kernel.migration.fail_state_write = false;
    remove(vdev);
}

TEST_F(VfioMigration, MalformedSectionsAreRefused) {
    LocalError err;
    VFIOPCIDevice* vdev = add(true, &err);
    ASSERT_TRUE(vdev) << err.message();
    SaveStateEntry* entry = section_of(vdev);
    ASSERT_TRUE(entry);
    struct Case {
        const char* what;
        std::vector<uint64_t> words;
    };
    const Case cases[] = {
        {"an unknown tag", {0x1234}},
        {"SETUP without END", {TAG_SETUP, TAG_DATA}},
        {"DATA then an unknown tag", {TAG_DATA, 0, 0xFFFFFFFFEF100005ULL}},
        {"a truncated stream", {TAG_DATA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes;
        for (uint64_t word : c.words) {
            put_be64(&bytes, word);
        }
        auto channel = make_ref<MemoryChannel>();
        channel->data = bytes;
        ZOVAFile* in = zova_file_new_input(channel);
        EXPECT_LT(entry->ops->load_state(entry->opaque, in, 1), 0);
        zova_fclose(in);
    }

    // A data group that the stream ends inside: none of it reaches the device's window, nor is any confirmed.
    ASSERT_EQ(entry->ops->load_setup(entry->opaque, nullptr), 0);
    std::vector<uint8_t> bytes;
    put_be64(&bytes, TAG_DATA);
    put_be64(&bytes, 0x100);
    bytes.insert(bytes.end(), 0x10, 0x55);
    const std::vector<uint8_t> window = kernel.migration.bytes;
    auto channel = make_ref<MemoryChannel>();
    channel->data = bytes;
    ZOVAFile* in = zova_file_new_input(channel);
    EXPECT_LT(entry->ops->load_state(entry->opaque, in, 1), 0);
    zova_fclose(in);
    EXPECT_EQ(kernel.migration.bytes, window);
    EXPECT_TRUE(kernel.migration.confirmed.empty());
    entry->ops->load_cleanup(entry->opaque);
    remove(vdev);
}

}  // namespace
}  // namespace zova
