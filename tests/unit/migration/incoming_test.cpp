// What query-migrate tells of the incoming side, and what other loads leave of a running one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/async/mutex.h"
#include "base/util/error.h"
#include "base/vmstate/stream.h"
#include "migration/migration.h"
#include "schema/migration.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/migration/migration_object.h"

namespace zova {
namespace {

class IncomingQueryTest : public testing::Test {
protected:
    void SetUp() override {
        migration_object_made();
        mis_ = migration_incoming_get_current();
    }
    void TearDown() override {
        mis_->state = int(MIGRATION_STATUS_NONE);
        MigrationState* s = migrate_get_current();
        LockGuard guard(s->error_mutex);
        if (s->error) {
            error_destroy(std::exchange(s->error, nullptr));
        }
    }

    MigrationIncomingState* mis_ = nullptr;
};

/// A destination whose load failed says why with its failed state, and only the first reason counts.
TEST_F(IncomingQueryTest, AFailedDestinationGivesTheReason) {
    mis_->state = int(MIGRATION_STATUS_ACTIVE);
    EXPECT_FALSE(zmp_query_migrate(nullptr).error_desc) << "a load that runs has no error";

    LocalError first;
    error_set_msg(first.out(), "Unexpected end-of-file before all data were read");
    LocalError second;
    error_set_msg(second.out(), "Invalid argument");
    migration_incoming_fail(mis_, MIGRATION_STATUS_ACTIVE, first.get());
    migration_incoming_fail(mis_, MIGRATION_STATUS_ACTIVE, second.get());

    const MigrationInfo info = zmp_query_migrate(nullptr);
    EXPECT_EQ(info.status, MIGRATION_STATUS_FAILED);
    EXPECT_EQ(info.error_desc, "Unexpected end-of-file before all data were read");
}

/// The capabilities of a destination stay as its load found them.
TEST_F(IncomingQueryTest, CapabilitiesStayWhileTheDestinationLoads) {
    const std::vector<MigrationCapabilityStatus> compress{{.capability = MIGRATION_CAPABILITY_COMPRESS, .state = true}};
    for (const MigrationStatus state : {MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_POSTCOPY_PAUSED}) {
        mis_->state = int(state);
        LocalError err;
        zmp_migrate_set_capabilities(compress, err.out());
        EXPECT_STREQ(err.message(), "There's a migration process in progress");
        EXPECT_FALSE(migrate_capability(MIGRATION_CAPABILITY_COMPRESS));
    }
}

using IncomingStreamTest = MainLoopTest;

/// A device-state load asked for while an incoming migration runs is refused, and the migration keeps its stream.
TEST_F(IncomingStreamTest, ADeviceStateLoadLeavesTheIncomingStreamAlone) {
    migration_object_made();
    MigrationIncomingState* mis = migration_incoming_get_current();
    // The incoming migration has its connection and holds the migration's yank instance.
    ASSERT_TRUE(migration_yank_register(nullptr));
    ZOVAFile* incoming = zova_file_new_input(make_ref<MemoryChannel>());
    mis->from_src_file = incoming;

    const std::string path = testing::TempDir() + "device-state." + std::to_string(getpid());
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("not a stream", file);
    fclose(file);
    LocalError err;
    zmp_xen_load_devices_state(path, err.out());
    unlink(path.c_str());
    EXPECT_TRUE(err);
    EXPECT_EQ(mis->from_src_file, incoming);

    mis->from_src_file = nullptr;
    zova_fclose(incoming);
    migration_yank_unregister();
}

}  // namespace
}  // namespace zova
