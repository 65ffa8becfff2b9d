// Dumps of guest memory made one after another, one of them by a thread of its own.

#include "control/dump/dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/async/big_lock.h"
#include "base/async/thread.h"
#include "base/util/error.h"
#include "base/zom/object.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "schema/dump.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A detached dump is held once its status and event are out, when a new dump may start; the new one is held
// before it writes until the detached dump's thread has ended. Whatever the old thread still did to the shared
// state then would show in the new dump.
TEST(Dump, ADumpStartedAsADetachedOneEndsIsWrittenWhole) {
    std::optional<GuestRam> ram;
    CPU* cpu;
    {
        BigLockGuard locked;
        ram.emplace(0x10000, "dump-ram");
        cpu = static_cast<CPU*>(object_new("cortex-a57-arm-cpu"));
        cpu_list_add(cpu);
    }
    for (size_t i = 0; i < ram->size(); i++) {
        (*ram)[i] = uint8_t(i * 13 + 5);
    }
    const std::string first = testing::TempDir() + "dump-first." + std::to_string(getpid());
    const std::string second = testing::TempDir() + "dump-second." + std::to_string(getpid());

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
        EXPECT_EQ(text.substr(0, 4), "\x7f"
                                     "ELF")
            << path;
        EXPECT_NE(text.find(memory), std::string::npos) << path << " lacks the guest's memory";
        unlink(path.c_str());
    }
    BigLockGuard locked;
    cpu_list_remove(cpu);
    object_unref(cpu);
    ram.reset();
}

}  // namespace
}  // namespace zova
