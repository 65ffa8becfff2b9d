// The file monitor and the userfaultfd wrappers.

#include <sys/mman.h>

#include <cstdio>

#include "base/async/file_monitor.h"
#include "base/async/userfaultfd.h"
#include "base/util/format.h"
#include "loop_fixture.h"

namespace zova {
namespace {

using FileMonitor = MainLoopTest;

// The events arrive only while the main loop runs, so the test makes all its changes first and
// then runs the loop until the directory's own "!" shows up. A rename inside the directory is
// reported as two events, "-" for the old name and "+" for the new one.
TEST_F(FileMonitor, ReportsChangesToTheWatchesThatWantThem) {
    std::string directory = testing::TempDir() + "monitor-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory.data()));
    const ZovaFileMonitorPtr monitor = zova_file_monitor_new(&error_abort);
    std::string logs[3];
    // The handler appends one mark and the file name for each event; the event's value is the
    // index of its mark in the string, so value 0 gives "+" and value 4 gives "!".
    const auto watch = [&](const std::string& path, std::optional<std::string> name, std::string* log) {
        const auto handler = [log](int64_t, ZovaFileMonitorEvent event, const char* file) {
            string_append_printf(*log, "%c%s ", "+~-@!"[static_cast<int>(event)], file);
        };
        return zova_file_monitor_add_watch(monitor.get(), path, name, handler, nullptr);
    };
    watch(directory, std::nullopt, &logs[0]);
    // This names the same directory by a second spelling and asks for "b" alone, so its log must
    // miss what happens to "a".
    watch(directory + "/.", "b", &logs[1]);
    // The inner call runs first and its id goes straight to the removal, so this log stays empty
    // although "a" is created below.
    zova_file_monitor_remove_watch(monitor.get(), directory, watch(directory, "a", &logs[2]));
    EXPECT_EQ(watch(directory + "/missing", std::nullopt, &logs[2]), -1);

    fclose(fopen((directory + "/a").c_str(), "w"));
    rename((directory + "/a").c_str(), (directory + "/b").c_str());
    remove((directory + "/b").c_str());
    remove(directory.c_str());
    run_until([&] { return logs[0].ends_with("! "); });
    EXPECT_EQ(logs[0], "+a -a +b -b ! ");
    EXPECT_EQ(logs[1], "+b -b ");
    EXPECT_EQ(logs[2], "");
}

TEST(Userfaultfd, ResolvesAMissingPage) {
    const UniqueFd uffd = uffd_create_fd(0, true);
    if (!uffd) {
        GTEST_SKIP() << "userfaultfd is not available";
    }
    constexpr size_t PAGE = 4096;
    auto* page = static_cast<char*>(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_EQ(uffd_register_memory(uffd.get(), page, PAGE, UFFDIO_REGISTER_MODE_MISSING, nullptr), 0);
    uffd_msg events[2];
    // Nobody has touched the page yet, so there is no event and the call returns 0 instead of
    // waiting.
    EXPECT_EQ(uffd_read_events(uffd.get(), events), 0);

    char seen = 0;
    ZovaThread reader;
    // The load has to happen in another thread: it sleeps in its page fault until the page is
    // supplied, and this thread must be free to supply it.
    zova_thread_create(
        &reader, "reader", [&] { seen = *page; }, ZOVA_THREAD_JOINABLE);
    EXPECT_TRUE(uffd_poll_events(uffd.get(), -1));
    EXPECT_EQ(uffd_read_events(uffd.get(), events), 1);
    // The copy fills the page and lets the load finish. It must come before the join, which would
    // otherwise wait forever.
    EXPECT_EQ(uffd_copy_page(uffd.get(), page, std::string(PAGE, 'z').data(), PAGE, false), 0);
    zova_thread_join(&reader);
    EXPECT_EQ(seen, 'z');
    munmap(page, PAGE);
}

}  // namespace
}  // namespace zova
