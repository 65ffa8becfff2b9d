// The three kinds of memory back end: anonymous memory, a file, and a memfd.

#include <fcntl.h>
#include <sys/mman.h>

#include "base/util/error.h"
#include "base/util/host_memory.h"
#include "base/util/unique_fd.h"
#include "base/zapi/visitor.h"
#include "machine/memory/host_memory_backend.h"

namespace zova {
namespace {

// ---- Anonymous memory ----

bool ram_backend_memory_alloc(HostMemoryBackend* backend, Error** errp) {
    // The back end is passed as the region's owner. A failure is returned as false with `errp`
    // filled in, which stops host_memory_backend_memory_complete before it gives any advice.
    return memory_region_init_ram_flags_nomigrate(&backend->mr, backend, host_memory_backend_get_name(backend),
                                                  backend->size, host_memory_backend_ram_flags(backend), errp);
}

// The function takes the base type and so fits `alloc` as it is. The other kinds take their
// derived type and need hook<> to adapt them.
void ram_backend_class_init(HostMemoryBackendClass* klass) { klass->alloc = ram_backend_memory_alloc; }

const TypeRegistration<> ram_backend_type{{
    .name = TYPE_MEMORY_BACKEND_RAM,
    .parent = TYPE_MEMORY_BACKEND,
    .class_init = hook<ram_backend_class_init>,
}};

// ---- A file ----

struct FileBackend : HostMemoryBackend {
    // Must be set before completion, as an empty path makes allocation fail.
    std::string mem_path;
    uint64_t align = 0;
    // Read only when the back end is unparented, so it still has an effect if changed after
    // allocation.
    bool discard_data = false;
    bool readonly = false;
};

// The path has no usable default, so it is checked here rather than in the setter: the user may
// never have set the property at all.
bool file_backend_memory_alloc(FileBackend* backend, Error** errp) {
    if (backend->mem_path.empty()) {
        error_set_msg(errp, "mem-path property not set");
        return false;
    }
    return memory_region_init_ram_from_file(&backend->mr, backend, host_memory_backend_get_name(backend), backend->size,
                                            backend->align, host_memory_backend_ram_flags(backend),
                                            backend->mem_path.c_str(), backend->readonly, errp);
}

// MADV_REMOVE frees the backing store as well as the pages, so what the file held in this range is
// lost. It needs the mapping, hence the check that memory was ever allocated; a back end that
// failed before that leaves the file alone.
void file_backend_unparent(FileBackend* backend) {
    if (host_memory_backend_mr_inited(backend) && backend->discard_data) {
        zova_madvise(memory_region_get_ram_ptr(&backend->mr), memory_region_size(&backend->mr), MADV_REMOVE);
    }
}

std::string get_mem_path(FileBackend* backend, Error**) { return backend->mem_path; }

// The file is opened by path during allocation, so a later change could not reach the existing
// mapping and is refused.
void set_mem_path(FileBackend* backend, const std::string& path, Error** errp) {
    if (host_memory_backend_mr_inited(backend)) {
        error_set_msg(errp, "cannot change property 'mem-path' of %s", object_get_typename(backend));
    } else {
        backend->mem_path = path;
    }
}

void get_align(FileBackend* backend, Visitor* v, const char* name, void*, Error** errp) {
    visit_type_size(v, name, &backend->align, errp);
}

// The local in the condition is stored only if the visit succeeds; a parse error leaves the old
// alignment. After allocation the visitor is not consulted at all.
void set_align(FileBackend* backend, Visitor* v, const char* name, void*, Error** errp) {
    if (host_memory_backend_mr_inited(backend)) {
        error_set_msg(errp, "cannot change property '%s' of %s", name, object_get_typename(backend));
    } else if (uint64_t align; visit_type_size(v, name, &align, errp)) {
        backend->align = align;
    }
}

bool get_readonly(FileBackend* backend, Error**) { return backend->readonly; }

// Passed to the region when the file is mapped, and therefore fixed from then on.
void set_readonly(FileBackend* backend, bool readonly, Error** errp) {
    if (host_memory_backend_mr_inited(backend)) {
        error_set_msg(errp, "cannot change property 'readonly' of %s.", object_get_typename(backend));
    } else {
        backend->readonly = readonly;
    }
}

// `discard-data` uses a plain field property with no check for allocation, unlike the other three,
// whose values are used up when the file is mapped.
void file_backend_class_init(HostMemoryBackendClass* klass) {
    klass->alloc = hook<file_backend_memory_alloc>;
    klass->unparent = hook<file_backend_unparent>;
    object_class_property_add_field<&FileBackend::discard_data>(klass, "discard-data");
    object_class_property_add_str(klass, "mem-path", hook<get_mem_path>, hook<set_mem_path>);
    object_class_property_add(klass, "align", "int", hook<get_align>, hook<set_align>);
    object_class_property_add_bool(klass, "readonly", hook<get_readonly>, hook<set_readonly>);
}

const TypeRegistration<FileBackend> file_backend_type{{
    .name = TYPE_MEMORY_BACKEND_FILE,
    .parent = TYPE_MEMORY_BACKEND,
    .class_init = hook<file_backend_class_init>,
}};

// ---- A memfd ----

struct MemfdBackend : HostMemoryBackend {
    // Reverses the base default, so a memfd is shared unless the user says otherwise.
    // host_memory_backend_init does not touch `share`, so this value survives it.
    MemfdBackend() { share = true; }

    bool hugetlb = false;
    uint64_t hugetlbsize = 0;
    bool seal = true;
};

// The descriptor has one owner at each step: `file` holds it until the region is set up, and
// closes it on any early return.
bool memfd_backend_memory_alloc(MemfdBackend* backend, Error** errp) {
    // The size is frozen in both directions, so nobody holding the descriptor can shrink the file
    // under the mapping. F_SEAL_SEAL then keeps the set of seals itself from being changed.
    const unsigned seals = backend->seal ? F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL : 0;
    UniqueFd file(zova_memfd_create(TYPE_MEMORY_BACKEND_MEMFD, backend->size, backend->hugetlb, backend->hugetlbsize,
                                    seals, errp));
    // The order matters: without a descriptor the region is not attempted, and `errp` keeps the
    // error from creating the memfd.
    if (!file ||
        !memory_region_init_ram_from_fd(&backend->mr, backend, host_memory_backend_get_name(backend), backend->size,
                                        host_memory_backend_ram_flags(backend), file.get(), 0, errp)) {
        return false;
    }
    // Without the release, the destructor of `file` would close the descriptor that the region now
    // uses.
    static_cast<void>(file.release());  // The region has taken it over.
    return true;
}

void get_hugetlbsize(MemfdBackend* backend, Visitor* v, const char* name, void*, Error** errp) {
    visit_type_size(v, name, &backend->hugetlbsize, errp);
}

// The field starts at 0 and the setter refuses 0, so the way to have no explicit size is to leave
// the property unset.
void set_hugetlbsize(MemfdBackend* backend, Visitor* v, const char* name, void*, Error** errp) {
    if (host_memory_backend_mr_inited(backend)) {
        error_set_msg(errp, "cannot change property value");
        return;
    }
    uint64_t size;
    if (!visit_type_size(v, name, &size, errp)) {
        return;
    }
    if (size == 0) {
        error_set_msg(errp, "Property '%s.%s' doesn't take value '%lu'", object_get_typename(backend), name, size);
        return;
    }
    backend->hugetlbsize = size;
}

// The huge page properties exist only where the host supports them. Elsewhere, naming one fails as
// an unknown property instead of failing later during allocation.
void memfd_backend_class_init(HostMemoryBackendClass* klass) {
    klass->alloc = hook<memfd_backend_memory_alloc>;
    if (zova_memfd_flags_supported(MFD_HUGETLB)) {
        object_class_property_add_field<&MemfdBackend::hugetlb>(klass, "hugetlb", "Use huge pages");
        object_class_property_add(klass, "hugetlbsize", "int", hook<get_hugetlbsize>, hook<set_hugetlbsize>)
            ->description = "Huge pages size (ex: 2M, 1G)";
    }
    object_class_property_add_field<&MemfdBackend::seal>(klass, "seal", "Seal growing & shrinking");
}

// The check runs when types are registered. On a host without sealing the type does not exist at
// all, even for a user who would have set `seal` to off.
const TypeFamilyRegistration memfd_backend_type{[] {
    if (zova_memfd_flags_supported(MFD_ALLOW_SEALING)) {
        type_register<MemfdBackend>({
            .name = TYPE_MEMORY_BACKEND_MEMFD,
            .parent = TYPE_MEMORY_BACKEND,
            .class_init = hook<memfd_backend_class_init>,
        });
    }
}};

}  // namespace
}  // namespace zova
