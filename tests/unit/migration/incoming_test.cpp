// What query-migrate tells of the incoming side.

#include <gtest/gtest.h>

#include <utility>

#include "base/async/mutex.h"
#include "base/util/error.h"
#include "migration/migration.h"
#include "schema/migration.h"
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

}  // namespace
}  // namespace zova
