// Dumps of guest memory made one after another, one of them by a thread of its own.

#include "control/dump/dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/thread.h"
#include "base/util/error.h"
#include "base/zapi/event.h"
#include "base/zobject/zdict.h"
#include "base/zom/object.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "migration/migration.h"
#include "schema/dump.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Guest RAM with a pattern, and one CPU whose registers the dump's notes take.
struct Dump : testing::Test {
    Dump() {
        BigLockGuard locked;
        ram.emplace(0x10000, "dump-ram");
        cpu = static_cast<CPU*>(object_new("cortex-a57-arm-cpu"));
        cpu_list_add(cpu);
        for (size_t i = 0; i < ram->size(); i++) {
            (*ram)[i] = uint8_t(i * 13 + 5);
        }
    }
    ~Dump() override {
        dump_test_hooks = {};
        BigLockGuard locked;
        cpu_list_remove(cpu);
        object_unref(cpu);
        ram.reset();
    }

    std::string path(const char* name) const { return testing::TempDir() + name + "." + std::to_string(getpid()); }

    std::optional<GuestRam> ram;
    CPU* cpu;
};

// A detached dump is held once its status and event are out, when a new dump may start; the new one is held
// before it writes until the detached dump's thread has ended. Whatever the old thread still did to the shared
// state then would show in the new dump.
TEST_F(Dump, ADumpStartedAsADetachedOneEndsIsWrittenWhole) {
    const std::string first = path("dump-first");
    const std::string second = path("dump-second");

    static ZovaSem published, go, ended;
    static std::atomic<int> step;
    step = 0;
    dump_test_hooks.published = [] {
        if (step == 0) {
            step = 1;
            zova_thread_at_exit_add([] { zova_sem_post(&ended); });
            zova_sem_post(&published);
            zova_sem_wait(&go);
        }
    };
    dump_test_hooks.writing = [] {
        if (step == 1) {
            step = 2;
            zova_sem_post(&go);
            zova_sem_wait(&ended);
        }
    };
    {
        BigLockGuard locked;
        zmp_dump_guest_memory(false, "file:" + first, true, {}, {}, {}, &error_abort);
    }
    zova_sem_wait(&published);
    LocalError err;
    {
        BigLockGuard locked;
        zmp_dump_guest_memory(false, "file:" + second, false, {}, {}, {}, err.out());
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(zmp_query_dump(nullptr).status, DumpStatus::DUMP_STATUS_COMPLETED);
    }
    dump_test_hooks = {};

    const std::string memory(reinterpret_cast<const char*>(ram->data()), ram->size());
    for (const std::string& path : {first, second}) {
        const std::string text = file_text(path);
        EXPECT_EQ(text.substr(0, 4), "\177ELF") << path;
        EXPECT_NE(text.find(memory), std::string::npos) << path << " lacks the guest's memory";
        unlink(path.c_str());
    }
}

// The completion event of a detached dump tells of that dump, also when a new one has started between its status
// and its event: here a smaller one, of a window of the memory.
TEST_F(Dump, TheEventOfADetachedDumpReportsItsOwnSizes) {
    static std::mutex lock;
    static std::vector<std::pair<int64_t, int64_t>> reported;  // completed and total of each DUMP_COMPLETED
    reported.clear();
    const auto previous_sink = zapi_event_sink;
    zapi_event_sink = [](ZapiEvent event, ZDict* message) {
        if (event == ZapiEvent::ZAPI_EVENT_DUMP_COMPLETED) {
            const ZDict* result = zdict_get_dict(zdict_get_dict(message, "data"), "result");
            const std::lock_guard guard(lock);
            reported.emplace_back(zdict_get_integer(result, "completed"), zdict_get_integer(result, "total"));
        }
    };
    static ZovaSem status_out, go, ended;
    static std::atomic<int> step;
    step = 0;
    dump_test_hooks.status_out = [] {
        if (step == 0) {
            step = 1;
            zova_thread_at_exit_add([] { zova_sem_post(&ended); });
            zova_sem_post(&status_out);
            zova_sem_wait(&go);
        }
    };
    const std::string first = path("dump-event-first");
    const std::string second = path("dump-event-second");
    {
        BigLockGuard locked;
        zmp_dump_guest_memory(false, "file:" + first, true, {}, {}, {}, &error_abort);
    }
    zova_sem_wait(&status_out);
    {
        BigLockGuard locked;
        zmp_dump_guest_memory(false, "file:" + second, false, 0, 0x1000, {}, &error_abort);
    }
    zova_sem_post(&go);
    zova_sem_wait(&ended);
    dump_test_hooks = {};
    zapi_event_sink = previous_sink;
    const int64_t all = int64_t(ram->size());
    EXPECT_EQ(reported, (std::vector<std::pair<int64_t, int64_t>>{{0x1000, 0x1000}, {all, all}}));
    unlink(first.c_str());
    unlink(second.c_str());
}

// Migration is refused from the command's checks until the dump's clean-up, also while its own thread writes it.
TEST_F(Dump, MigrationIsBlockedWhileADumpRuns) {
    static ZovaSem writing, go, ended;
    dump_test_hooks.writing = [] {
        zova_thread_at_exit_add([] { zova_sem_post(&ended); });
        zova_sem_post(&writing);
        zova_sem_wait(&go);
    };
    const std::string file = path("dump-blocking");
    {
        BigLockGuard locked;
        zmp_dump_guest_memory(false, "file:" + file, true, {}, {}, {}, &error_abort);
    }
    zova_sem_wait(&writing);
    {
        BigLockGuard locked;
        LocalError err;
        EXPECT_TRUE(migration_is_blocked(err.out()));
        EXPECT_STREQ(err.message(), "Live migration disabled: dump-guest-memory in progress");
    }
    zova_sem_post(&go);
    zova_sem_wait(&ended);
    BigLockGuard locked;
    EXPECT_EQ(zmp_query_dump(nullptr).status, DumpStatus::DUMP_STATUS_COMPLETED);
    EXPECT_FALSE(migration_is_blocked(nullptr));
    // A dump that cannot be prepared lets go of the blocker too.
    zmp_dump_guest_memory(false, "file:" + file, false, 0x200000, 0x1000, {}, nullptr);
    EXPECT_EQ(zmp_query_dump(nullptr).status, DumpStatus::DUMP_STATUS_FAILED);
    EXPECT_FALSE(migration_is_blocked(nullptr));
    unlink(file.c_str());
}

}  // namespace
}  // namespace zova
