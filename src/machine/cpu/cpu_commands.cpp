// The monitor commands that save guest memory and inject an NMI.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/async/aio_wait.h"
#include "base/util/error.h"
#include "base/util/unique_fd.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/device/interfaces.h"
#include "machine/memory/address_space.h"
#include "schema/machine.h"

namespace zova {
namespace {

constexpr size_t CHUNK_SIZE = 1024;

/// `read(address, bytes)` fetches a chunk, or sets the error and returns false. The file may be a FIFO that is slow
/// to drain, or that nobody opens: the monitor then waits in the main loop, not in a system call.
template <class Read>
void save_memory(uint64_t addr, uint64_t size, const std::string& filename, Error** errp, Read read) {
    const UniqueFd fd(aio_wait_open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        error_set_file_open_failed(errp, errno, filename.c_str());
        return;
    }
    uint8_t buffer[CHUNK_SIZE];
    for (uint64_t done = 0; done < size; done += CHUNK_SIZE) {
        const std::span chunk(buffer, std::min(CHUNK_SIZE, size - done));
        if (!read(addr + done, chunk)) {
            return;
        }
        if (aio_wait_write_all(fd.get(), chunk.data(), chunk.size()) != ssize_t(chunk.size())) {
            error_set_msg(errp, "An IO error has occurred");
            return;
        }
    }
}

bool check_size(int64_t size, Error** errp) {
    if (size < 0) {
        error_set_msg(errp, "Parameter '%s' expects %s", "size", "a size that is not negative");
    }
    return size >= 0;
}

}  // namespace

void zmp_memsave(int64_t val, int64_t size, const std::string& filename, std::optional<int64_t> cpu_index,
                 Error** errp) {
    const int64_t index = cpu_index.value_or(0);
    CPU* cpu = index == int(index) ? zova_get_cpu(index) : nullptr;
    if (!cpu) {
        error_set_msg(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
        return;
    }
    if (!check_size(size, errp)) {
        return;
    }
    save_memory(val, size, filename, errp, [&](uint64_t addr, std::span<uint8_t> chunk) {
        if (cpu_debug_memory_rw(cpu, addr, chunk.data(), chunk.size(), false) != 0) {
            error_set_msg(errp, "Invalid addr 0x%016lx/size %ld specified", val, size);
            return false;
        }
        return true;
    });
}

void zmp_pmemsave(int64_t val, int64_t size, const std::string& filename, Error** errp) {
    if (!check_size(size, errp)) {
        return;
    }
    save_memory(val, size, filename, errp, [](uint64_t addr, std::span<uint8_t> chunk) {
        system_memory_read(addr, chunk);
        return true;
    });
}

void zmp_inject_nmi(Error** errp) { nmi_monitor_handle(debugger_hooks.monitor_cpu_index(), errp); }

}  // namespace zova
