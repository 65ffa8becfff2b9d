// Guest RAM made from memory that the caller lends: what the block does to the memory goes when the block goes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/host_memory.h"
#include "machine/memory/dirty_memory.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

// Guest RAM is kept out of forked children, but lent memory may return to the heap once its block is gone,
// and a child that touches the heap before it runs another program must still find it there.
TEST(RamBlock, LentMemoryIsForkedAgainOnceItsBlockIsGone) {
    const size_t size = 2 * zova_real_host_page_size();
    AlignedBuffer lent(static_cast<uint8_t*>(zova_memalign(zova_real_host_page_size(), size)));
    lent[0] = 0x5a;
    lent[size - 1] = 0xa5;
    {
        BigLockGuard lock;
        MemoryRegion ram;
        memory_region_init_ram_ptr(&ram, nullptr, "lent-ram", size, lent.get());
        ASSERT_EQ(memory_region_get_ram_ptr(&ram), lent.get());
        rcu_drain_callbacks();
        object_unparent(&ram);
        rcu_drain_callbacks();
    }
    // The child only reads and leaves, which is safe in a copy of a process with other threads.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(lent[0] == 0x5a && lent[size - 1] == 0xa5 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

/// A directory of its own for backing files, removed with what it holds.
struct BackingDirectory {
    std::string path;
    BackingDirectory() {
        char pattern[] = "/tmp/ram-backing-XXXXXX";
        path = mkdtemp(pattern) ? pattern : "";
    }
    ~BackingDirectory() {
        if (!path.empty()) {
            std::string command = "rm -rf '" + path + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

// Backing files that cannot give the memory asked for fail the allocation with an error; none of them may abort,
// loop or leave a mapping past the end of the file.
TEST(RamBlock, BackingFilesThatCannotServeFailWithAnError) {
    const uint64_t page = zova_real_host_page_size();
    BackingDirectory dir;
    ASSERT_FALSE(dir.path.empty());
    // A link to nothing: the plain open says it is missing, and the exclusive create that it exists.
    const std::string dangling = dir.file("dangling");
    ASSERT_EQ(symlink(dir.file("nowhere/at-all").c_str(), dangling.c_str()), 0);
    // Two pages, of which a mapping from the second page on finds only one.
    const std::string short_file = dir.file("short");
    {
        const int fd = open(short_file.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(2 * page)), 0);
        close(fd);
    }
    // An empty file that can only be read cannot be extended.
    const std::string empty_file = dir.file("empty");
    close(open(empty_file.c_str(), O_RDWR | O_CREAT, 0600));

    struct Case {
        const char* what;
        const std::string* path;  ///< Opened by path, or by descriptor with `offset` when `by_fd`.
        bool by_fd;
        int fd_flags;
        uint64_t size;
        uint64_t offset;
        std::string message;  ///< The start of the error.
    };
    for (const Case& c : {
             Case{"a dangling link", &dangling, false, 0, page, 0,
                  "can't open backing store " + dangling + " for guest RAM"},
             Case{"a size that rounds past 2^64", &short_file, false, 0, ~uint64_t{0}, 0,
                  "cannot set up guest memory 'backed'"},
             Case{"an offset that leaves too little of the file", &short_file, true, O_RDWR, 2 * page, page,
                  "backing store size 0x" +
                      [&] {
                          char text[32];
                          snprintf(text, sizeof text, "%lx", 2 * page);
                          return std::string(text);
                      }() +
                      " does not match 'size' option"},
             Case{"an empty file that cannot grow", &empty_file, true, O_RDONLY, page, 0,
                  "unable to extend backing store for guest RAM"},
         }) {
        BigLockGuard lock;
        MemoryRegion ram;
        LocalError err;
        bool made;
        if (c.by_fd) {
            const int fd = open(c.path->c_str(), c.fd_flags);
            ASSERT_GE(fd, 0) << c.what;
            made = memory_region_init_ram_from_fd(&ram, nullptr, "backed", c.size, RAM_SHARED, fd, c.offset, err.out());
            if (!made) {
                close(fd);
            }
        } else {
            made = memory_region_init_ram_from_file(&ram, nullptr, "backed", c.size, 0, RAM_SHARED, c.path->c_str(),
                                                    false, err.out());
        }
        EXPECT_FALSE(made) << c.what;
        EXPECT_TRUE(std::string_view(err.message()).starts_with(c.message)) << c.what << ": " << err.message();
        object_unparent(&ram);
        rcu_drain_callbacks();
    }
}

// An empty file is extended to hold the block past its offset.
TEST(RamBlock, AnEmptyBackingFileGrowsPastTheOffset) {
    const uint64_t page = zova_real_host_page_size();
    BackingDirectory dir;
    const std::string path = dir.file("grown");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    {
        BigLockGuard lock;
        MemoryRegion ram;
        LocalError err;
        ASSERT_TRUE(
            memory_region_init_ram_from_fd(&ram, nullptr, "grown", 2 * page, RAM_SHARED, fd, 3 * page, err.out()))
            << err.message();
        static_cast<uint8_t*>(memory_region_get_ram_ptr(&ram))[0] = 0x6b;
        object_unparent(&ram);
        rcu_drain_callbacks();
    }
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(uint64_t(status.st_size), 5 * page);
    const int reader = open(path.c_str(), O_RDONLY);
    uint8_t byte = 0;
    EXPECT_EQ(pread(reader, &byte, 1, off_t(3 * page)), 1);
    EXPECT_EQ(byte, 0x6b);
    close(reader);
}

// The dirty bits of RAM addresses come in stretches of 2^21 pages, each in memory that holds nothing until a bit is
// set: a stretch that nothing has touched is clean for every client, and keeps each page that is set on either side
// of the edge between two of them.
TEST(RamBlock, DirtyBitsOfAStretchNotTouchedYetStartCleanAndKeepWhatIsSet) {
    const ram_addr_t stretch = ram_addr_t{1} << 21 << TARGET_PAGE_BITS;
    const ram_addr_t edge = 2 * stretch;
    ram_dirty_bitmaps_extend(edge + stretch);
    EXPECT_EQ(ram_dirty_range_has_clean(edge - stretch, 2 * stretch, DIRTY_CLIENTS_ALL), DIRTY_CLIENTS_ALL);
    EXPECT_FALSE(ram_page_is_dirty(edge, DIRTY_MEMORY_MIGRATION));

    const uint64_t page = TARGET_PAGE_SIZE;
    ram_dirty_range_set(edge - 3 * page, 5 * page, dirty_client_bit(DIRTY_MEMORY_MIGRATION));
    EXPECT_EQ(ram_dirty_range_has_clean(edge - 3 * page, 5 * page, DIRTY_CLIENTS_ALL),
              DIRTY_CLIENTS_ALL & ~dirty_client_bit(DIRTY_MEMORY_MIGRATION));
    EXPECT_FALSE(ram_page_is_dirty(edge - 4 * page, DIRTY_MEMORY_MIGRATION));
    EXPECT_TRUE(ram_page_is_dirty(edge - 3 * page, DIRTY_MEMORY_MIGRATION));
    EXPECT_TRUE(ram_page_is_dirty(edge + page, DIRTY_MEMORY_MIGRATION));
    EXPECT_FALSE(ram_page_is_dirty(edge + 2 * page, DIRTY_MEMORY_MIGRATION));
    EXPECT_FALSE(ram_page_is_dirty(edge, DIRTY_MEMORY_VGA));
}

}  // namespace
}  // namespace zova
