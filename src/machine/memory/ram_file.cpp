// RAM blocks that are mapped from a file.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/unique_fd.h"
#include "base/util/units.h"
#include "machine/memory/ram_list.h"

namespace zova {
namespace {

/// Opening can lose a race with another process; a dangling link loses it every time.
constexpr int OPEN_ATTEMPTS = 16;

/// A device-DAX node cannot seek, and tells its size through sysfs.
std::optional<int64_t> dax_device_size(dev_t device) {
    char text[PATH_MAX] = {};
    const std::string subsystem = string_printf("/sys/dev/char/%d:%d/subsystem", major(device), minor(device));
    if (readlink(subsystem.c_str(), text, sizeof text - 1) < 0 || !std::string_view(text).ends_with("/dax")) {
        return std::nullopt;
    }
    const std::string size_path = string_printf("/sys/dev/char/%d:%d/size", major(device), minor(device));
    const UniqueFd size_file(open(size_path.c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t length = read(size_file.get(), text, sizeof text - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    text[length] = '\0';
    return strtoll(text, nullptr, 0);
}

/// Negative where the file does not say.
int64_t backing_file_size(int fd) {
    struct stat status;
    if (fstat(fd, &status) < 0) {
        return -1;
    }
    const std::optional<int64_t> dax_size = S_ISCHR(status.st_mode) ? dax_device_size(status.st_rdev) : std::nullopt;
    return dax_size ? *dax_size : lseek(fd, 0, SEEK_END);
}

bool check_alignment(const RAMBlock& block, Error** errp) {
    const uint64_t alignment = block.mr->alignment;
    if (alignment % block.page_size != 0) {
        error_set_msg(errp, "alignment 0x%lx must be multiples of page size 0x%zx", alignment, block.page_size);
        return false;
    }
    if (alignment && !std::has_single_bit(alignment)) {
        error_set_msg(errp, "alignment 0x%lx must be a power of two", alignment);
        return false;
    }
    if (block.max_length < block.page_size) {
        error_set_msg(errp, "memory size 0x%lx must be equal to or larger than page size 0x%zx", block.max_length,
                      block.page_size);
        return false;
    }
    return true;
}

bool extend_empty_file(int fd, uint64_t size, const RAMBlock& block, Error** errp) {
    if (ftruncate(fd, size) == 0) {
        return true;
    }
    // Devices and huge-page files can be mapped all the same. An ordinary file would fault at the first access.
    const int reason = errno;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && block.page_size == zova_real_host_page_size()) {
        error_set_errno_msg(errp, reason, "unable to extend backing store for guest RAM");
        return false;
    }
    errno = reason;
    perror("ftruncate");
    return true;
}

bool file_ram_alloc(RAMBlock& block, int fd, bool extend, bool read_only, Error** errp) {
    block.page_size = fd_page_size(fd);
    if (!check_alignment(block, errp)) {
        return false;
    }
    block.mr->alignment = std::max<uint64_t>(block.mr->alignment, block.page_size);

    const uint64_t length = align_up(block.max_length, block.page_size);
    if (extend && !extend_empty_file(fd, block.fd_offset + length, block, errp)) {
        return false;
    }
    const uint32_t flags = (read_only ? RAM_MAP_READONLY : 0u) | (ram_block_is_shared(&block) ? RAM_MAP_SHARED : 0u) |
                           (ram_block_is_pmem(&block) ? RAM_MAP_SYNC : 0u) |
                           (ram_block_is_noreserve(&block) ? RAM_MAP_NORESERVE : 0u);
    void* host = zova_ram_mmap(fd, length, block.mr->alignment, flags, block.fd_offset);
    if (host == MAP_FAILED) {
        error_set_errno_msg(errp, errno, "unable to map backing store for guest RAM");
        return false;
    }
    block.host = static_cast<uint8_t*>(host);
    block.fd = fd;
    return true;
}

UniqueFd open_nameless_file(const char* directory, std::string region_name) {
    std::ranges::replace(region_name, '/', '_');
    std::string path = string_printf("%s/zova_back_mem.%s.XXXXXX", directory, region_name.c_str());
    UniqueFd file(mkostemp(path.data(), O_CLOEXEC));
    if (file) {
        unlink(path.c_str());
    }
    return file;
}

UniqueFd file_ram_open(const char* path, const char* region_name, bool read_only, bool* created, Error** errp) {
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
        UniqueFd file(open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (!file && errno == ENOENT) {
            file.reset(open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            *created = static_cast<bool>(file);
        } else if (!file && errno == EISDIR) {
            file = open_nameless_file(path, region_name);
        }
        if (file) {
            return file;
        }
        if (errno != EEXIST && errno != EINTR) {
            break;
        }
    }
    error_set_errno_msg(errp, errno, "can't open backing store %s for guest RAM", path);
    return {};
}

}  // namespace

RAMBlock* zova_ram_alloc_from_fd(uint64_t size, MemoryRegion* mr, uint32_t flags, int fd, uint64_t file_offset,
                                 bool read_only, Error** errp) {
    assert(!(flags & ~(RAM_SHARED | RAM_PMEM | RAM_NORESERVE | RAM_PROTECTED)));
    const std::optional<uint64_t> length = ram_size_round_up(size, zova_real_host_page_size(), mr, errp);
    if (!length) {
        return nullptr;
    }
    const int64_t file_size = backing_file_size(fd);
    if (file_size > 0 && file_size < Int128{file_offset} + *length) {
        error_set_msg(errp, "backing store size 0x%lx does not match 'size' option 0x%lx", file_size, *length);
        return nullptr;
    }

    auto block = std::make_unique<RAMBlock>();
    block->mr = mr;
    block->used_length = block->max_length = *length;
    block->flags = flags;
    block->fd_offset = file_offset;
    if (!file_ram_alloc(*block, fd, file_size == 0, read_only, errp)) {
        return nullptr;
    }
    // With its memory in place, adding the block cannot fail.
    return ram_block_add(std::move(block), &error_abort);
}

RAMBlock* zova_ram_alloc_from_path(uint64_t size, MemoryRegion* mr, uint32_t flags, const char* path, bool read_only,
                                   Error** errp) {
    ErrorGuard guard(errp);
    bool created = false;
    UniqueFd file = file_ram_open(path, memory_region_get_name(mr), read_only, &created, errp);
    RAMBlock* block = file ? zova_ram_alloc_from_fd(size, mr, flags, file.get(), 0, read_only, errp) : nullptr;
    if (block) {
        block->fd = file.release();
    } else if (created) {
        unlink(path);
    }
    return block;
}

}  // namespace zova
