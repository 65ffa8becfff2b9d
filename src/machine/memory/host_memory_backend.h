// Memory back ends: objects that the user creates to own the host memory behind a RAM region.

#pragma once

#include <bitset>

#include "machine/memory/memory_region.h"

namespace zova {

struct ThreadContext;

inline constexpr char TYPE_MEMORY_BACKEND[] = "memory-backend";
inline constexpr char TYPE_MEMORY_BACKEND_RAM[] = "memory-backend-ram";
inline constexpr char TYPE_MEMORY_BACKEND_FILE[] = "memory-backend-file";
inline constexpr char TYPE_MEMORY_BACKEND_MEMFD[] = "memory-backend-memfd";

inline constexpr unsigned MAX_HOST_NODES = 128;

struct HostMemoryBackend : Object {
    uint64_t size = 0;
    bool merge = false;
    bool dump = false;
    bool use_canonical_path = false;
    bool prealloc = false;
    bool is_mapped = false;
    bool share = false;
    bool reserve = true;
    uint32_t prealloc_threads = 1;
    ThreadContext* prealloc_context = nullptr;
    std::bitset<MAX_HOST_NODES> host_nodes;
    int policy = 0;   ///< A HostMemPolicy, whose numbers are the kernel's.
    MemoryRegion mr;  ///< Of size 0 until the memory is allocated.
};

struct HostMemoryBackendClass : ObjectClass {
    /// Initialises `mr` as `size` bytes of RAM, which is not 0.
    bool (*alloc)(HostMemoryBackend* backend, Error** errp) = nullptr;
};

inline constexpr ObjectCast<HostMemoryBackend> MEMORY_BACKEND{TYPE_MEMORY_BACKEND};

inline bool host_memory_backend_mr_inited(const HostMemoryBackend* backend) { return backend->mr.size != 0; }

/// Null until the memory is allocated. Whoever maps the region also registers it for migration.
inline MemoryRegion* host_memory_backend_get_memory(HostMemoryBackend* backend) {
    return host_memory_backend_mr_inited(backend) ? &backend->mr : nullptr;
}

/// A back end cannot be deleted while its user has it marked.
inline bool host_memory_backend_is_mapped(const HostMemoryBackend* backend) { return backend->is_mapped; }
inline void host_memory_backend_set_mapped(HostMemoryBackend* backend, bool mapped) { backend->is_mapped = mapped; }

size_t host_memory_backend_pagesize(const HostMemoryBackend* backend);
/// The name of its RAM block.
std::string host_memory_backend_get_name(const HostMemoryBackend* backend);
/// What "share" and "reserve" ask of its RAM block.
uint32_t host_memory_backend_ram_flags(const HostMemoryBackend* backend);

/// Over the back ends that are in use: INT64_MAX and 0 when there are none.
int64_t host_backend_pagesize_min();
int64_t host_backend_pagesize_max();

}  // namespace zova
