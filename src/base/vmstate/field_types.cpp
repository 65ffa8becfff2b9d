// The shared element types of saved state: numbers, checks, runs of bytes, containers and timers.

#include "base/vmstate/field_types.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/fifo8.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/enum.h"
#include "schema/migration_fwd.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(get_ztailq, "%s v%d");
ZOVA_TRACE_EVENT(get_ztailq_end, "%s %s/%d");
ZOVA_TRACE_EVENT(put_ztailq, "%s v%d");
ZOVA_TRACE_EVENT(put_ztailq_end, "%s %s");
ZOVA_TRACE_EVENT(get_zlist, "%s (%s) version_id: %d");
ZOVA_TRACE_EVENT(get_zlist_end, "%s %s");
ZOVA_TRACE_EVENT(put_zlist, "%s(%s) version_id: %d");
ZOVA_TRACE_EVENT(put_zlist_end, "%s %s");
ZOVA_TRACE_EVENT(get_gtree, "%s(%s/%s) nnodes=%d");
ZOVA_TRACE_EVENT(get_gtree_end, "%s(%s/%s) ret=%d");
ZOVA_TRACE_EVENT(put_gtree, "%s(%s/%s) nnodes=%d");
ZOVA_TRACE_EVENT(put_gtree_end, "%s(%s/%s) ret=%d");

/// A plain number: the member in memory, big-endian on the stream.
template <class T>
int get_number(ZOVAFile* f, void* element, size_t, const VMStateField*) {
    using U = std::make_unsigned_t<T>;
    U value;
    if constexpr (sizeof(T) == 1) {
        value = zova_file_get_byte(f);
    } else if constexpr (sizeof(T) == 2) {
        value = zova_file_get_be16(f);
    } else if constexpr (sizeof(T) == 4) {
        value = zova_file_get_be32(f);
    } else {
        value = zova_file_get_be64(f);
    }
    memcpy(element, &value, sizeof(T));
    return 0;
}

template <class T>
void put_value(ZOVAFile* f, T stored) {
    const auto value = static_cast<std::make_unsigned_t<T>>(stored);
    if constexpr (sizeof(T) == 1) {
        zova_file_put_byte(f, value);
    } else if constexpr (sizeof(T) == 2) {
        zova_file_put_be16(f, value);
    } else if constexpr (sizeof(T) == 4) {
        zova_file_put_be32(f, value);
    } else {
        zova_file_put_be64(f, value);
    }
}

template <class T>
int put_number(ZOVAFile* f, void* element, size_t, const VMStateField*, JsonWriter*) {
    T value;
    memcpy(&value, element, sizeof(T));
    put_value(f, value);
    return 0;
}

template <class T>
constexpr VMStateInfo number_info(const char* name) {
    return {name, get_number<T>, put_number<T>};
}

int get_bool(ZOVAFile* f, void* element, size_t, const VMStateField*) {
    *static_cast<bool*>(element) = zova_file_get_byte(f) != 0;
    return 0;
}

int put_bool(ZOVAFile* f, void* element, size_t, const VMStateField*, JsonWriter*) {
    zova_file_put_byte(f, *static_cast<bool*>(element));
    return 0;
}

void report_hint(const VMStateField* field) {
    if (field->err_hint) {
        error_print_fmt("%s\n", field->err_hint);
    }
}

/// Loads into a scratch value, and refuses one that differs from the member, which it never changes.
template <class T>
int get_equal(ZOVAFile* f, void* element, size_t size, const VMStateField* field) {
    T member;
    T loaded;
    memcpy(&member, element, sizeof(T));
    get_number<T>(f, &loaded, size, field);
    if (loaded == member) {
        return 0;
    }
    if constexpr (sizeof(T) == 8) {
        error_report_msg("%" PRIx64 " != %" PRIx64, uint64_t(member), uint64_t(loaded));
    } else {
        error_report_msg("%x != %x", unsigned(std::make_unsigned_t<T>(member)),
                         unsigned(std::make_unsigned_t<T>(loaded)));
    }
    report_hint(field);
    return -EINVAL;
}

template <class T>
constexpr VMStateInfo equal_info(const char* name) {
    return {name, get_equal<T>, put_number<T>};
}

int get_int32_le(ZOVAFile* f, void* element, size_t, const VMStateField*) {
    int32_t limit;
    memcpy(&limit, element, sizeof(limit));
    const auto loaded = int32_t(zova_file_get_be32(f));
    if (loaded < 0 || loaded > limit) {
        error_report_msg("Invalid value %d expecting positive value <= %d", loaded, limit);
        return -EINVAL;
    }
    memcpy(element, &loaded, sizeof(loaded));
    return 0;
}

int get_nullptr(ZOVAFile* f, void*, size_t, const VMStateField*) {
    if (zova_file_get_byte(f) == VMS_NULLPTR_MARKER) {
        return 0;
    }
    error_report_msg("vmstate: get_nullptr expected VMS_NULLPTR_MARKER");
    return -EINVAL;
}

int put_nullptr(ZOVAFile* f, void* element, size_t, const VMStateField*, JsonWriter*) {
    if (element) {
        error_report_msg("vmstate: put_nullptr must be called with pv == NULL");
        return -EINVAL;
    }
    zova_file_put_byte(f, VMS_NULLPTR_MARKER);
    return 0;
}

int get_cpudouble(ZOVAFile* f, void* element, size_t, const VMStateField*) {
    const uint64_t high = zova_file_get_be32(f);
    const uint64_t bits = high << 32 | zova_file_get_be32(f);
    *static_cast<double*>(element) = std::bit_cast<double>(bits);
    return 0;
}

int put_cpudouble(ZOVAFile* f, void* element, size_t, const VMStateField*, JsonWriter*) {
    const auto bits = std::bit_cast<uint64_t>(*static_cast<double*>(element));
    zova_file_put_be32(f, bits >> 32);
    zova_file_put_be32(f, uint32_t(bits));
    return 0;
}

int get_buffer(ZOVAFile* f, void* element, size_t size, const VMStateField*) {
    zova_file_get_buffer(f, {static_cast<uint8_t*>(element), size});
    return 0;
}

int put_buffer(ZOVAFile* f, void* element, size_t size, const VMStateField*, JsonWriter*) {
    zova_file_put_buffer(f, {static_cast<const uint8_t*>(element), size});
    return 0;
}

constexpr size_t UNUSED_PIECE = 1024;

int get_unused_buffer(ZOVAFile* f, void*, size_t size, const VMStateField*) {
    std::array<uint8_t, UNUSED_PIECE> scratch;
    while (size > 0) {
        const size_t piece = std::min(size, scratch.size());
        zova_file_get_buffer(f, std::span(scratch).first(piece));
        size -= piece;
    }
    return 0;
}

int put_unused_buffer(ZOVAFile* f, void*, size_t size, const VMStateField*, JsonWriter*) {
    static constexpr std::array<uint8_t, UNUSED_PIECE> zeros{};
    while (size > 0) {
        const size_t piece = std::min(size, zeros.size());
        zova_file_put_buffer(f, std::span(zeros).first(piece));
        size -= piece;
    }
    return 0;
}

/// `size` is in bits; the words go lowest first.
int get_bitmap(ZOVAFile* f, void* element, size_t size, const VMStateField*) {
    auto* words = static_cast<uint64_t*>(element);
    for (size_t i = 0; i < (size + 63) / 64; ++i) {
        words[i] = zova_file_get_be64(f);
    }
    return 0;
}

int put_bitmap(ZOVAFile* f, void* element, size_t size, const VMStateField*, JsonWriter*) {
    const auto* words = static_cast<const uint64_t*>(element);
    for (size_t i = 0; i < (size + 63) / 64; ++i) {
        zova_file_put_be64(f, words[i]);
    }
    return 0;
}

int get_timer(ZOVAFile* f, void* element, size_t, const VMStateField*) {
    zova_get_timer(f, static_cast<Timer*>(element));
    return 0;
}

int put_timer(ZOVAFile* f, void* element, size_t, const VMStateField*, JsonWriter*) {
    zova_put_timer(f, static_cast<Timer*>(element));
    return 0;
}

/// Whether elements saved at the field's version can be loaded with `vmsd`.
int check_element_version(const VMStateField* field, const VMStateDescription* vmsd) {
    if (field->version_id > vmsd->version_id) {
        error_report_msg("%s %s", vmsd->name, "too new");
        return -EINVAL;
    }
    if (field->version_id < vmsd->minimum_version_id) {
        error_report_msg("%s %s", vmsd->name, "too old");
        return -EINVAL;
    }
    return 0;
}

int put_ztailq(ZOVAFile* f, void* element, size_t, const VMStateField* field, JsonWriter* json) {
    trace_put_ztailq(field->vmsd->name, field->vmsd->version_id);
    const int result = field->container->for_each(element, [&](void*, void* item) {
        zova_file_put_byte(f, 1);
        return vmstate_save_state_current(f, field->vmsd, item, json);
    });
    if (result != 0) {
        trace_put_ztailq_end(field->vmsd->name, "failed");
        return result;
    }
    zova_file_put_byte(f, 0);
    trace_put_ztailq_end(field->vmsd->name, "end");
    return 0;
}

int get_ztailq(ZOVAFile* f, void* element, size_t, const VMStateField* field) {
    trace_get_ztailq(field->vmsd->name, field->version_id);
    if (const int result = check_element_version(field, field->vmsd)) {
        trace_get_ztailq_end(field->vmsd->name, "version", result);
        return result;
    }
    while (zova_file_get_byte(f) != 0) {
        const int result = field->container->add(element, VMStateContainer::END, [&](void*, void* item) {
            return vmstate_load_state(f, field->vmsd, item, field->version_id);
        });
        if (result != 0) {
            trace_get_ztailq_end(field->vmsd->name, "load", result);
            return result;
        }
        // A stream that ends is read as zeros, which ends the loop.
        if (zova_file_last_error(f) != 0) {
            break;
        }
    }
    trace_get_ztailq_end(field->vmsd->name, "end", 0);
    return 0;
}

int put_zlist(ZOVAFile* f, void* element, size_t, const VMStateField* field, JsonWriter* json) {
    trace_put_zlist(field->name, field->vmsd->name, field->vmsd->version_id);
    const int result = field->container->for_each(element, [&](void*, void* item) {
        zova_file_put_byte(f, 1);
        const int saved = vmstate_save_state_current(f, field->vmsd, item, json);
        if (saved != 0) {
            error_report_msg("%s: failed to save %s (%d)", field->name, field->vmsd->name, saved);
        }
        return saved;
    });
    if (result != 0) {
        return result;
    }
    zova_file_put_byte(f, 0);
    trace_put_zlist_end(field->name, field->vmsd->name);
    return 0;
}

int get_zlist(ZOVAFile* f, void* element, size_t, const VMStateField* field) {
    trace_get_zlist(field->name, field->vmsd->name, field->vmsd->version_id);
    if (const int result = check_element_version(field, field->vmsd)) {
        return result;
    }
    // The first element goes before those already there, and each further one after the one before it.
    size_t position = 0;
    while (zova_file_get_byte(f) != 0) {
        const int result = field->container->add(element, position, [&](void*, void* item) {
            const int loaded = vmstate_load_state(f, field->vmsd, item, field->version_id);
            if (loaded != 0) {
                error_report_msg("%s: failed to load %s (%d)", field->name, field->vmsd->name, loaded);
            }
            return loaded;
        });
        if (result != 0) {
            return result;
        }
        ++position;
        if (zova_file_last_error(f) != 0) {
            break;
        }
    }
    trace_get_zlist_end(field->name, field->vmsd->name);
    return 0;
}

const char* key_name(const VMStateField* field) { return field->key_vmsd ? field->key_vmsd->name : "direct"; }

int put_gtree(ZOVAFile* f, void* element, size_t, const VMStateField* field, JsonWriter* json) {
    const size_t nodes = field->container->size(element);
    trace_put_gtree(field->name, key_name(field), field->vmsd->name, uint32_t(nodes));
    zova_file_put_be32(f, nodes);
    const int result = field->container->for_each(element, [&](void* key, void* value) {
        zova_file_put_byte(f, 1);
        int saved = 0;
        if (field->key_vmsd) {
            saved = vmstate_save_state_current(f, field->key_vmsd, key, json);
        } else {
            zova_file_put_be64(f, *static_cast<uint64_t*>(key));
        }
        return saved != 0 ? saved : vmstate_save_state_current(f, field->vmsd, value, json);
    });
    zova_file_put_byte(f, 0);
    trace_put_gtree_end(field->name, key_name(field), field->vmsd->name, result);
    if (result != 0) {
        error_report_msg("%s : failed to save gtree (%d)", field->name, result);
    }
    return result;
}

int get_gtree(ZOVAFile* f, void* element, size_t, const VMStateField* field) {
    if (field->key_vmsd) {
        if (const int result = check_element_version(field, field->key_vmsd)) {
            return result;
        }
    }
    if (const int result = check_element_version(field, field->vmsd)) {
        return result;
    }
    const uint32_t nodes = zova_file_get_be32(f);
    trace_get_gtree(field->name, key_name(field), field->vmsd->name, nodes);
    uint64_t count = 0;
    int result = 0;
    while (zova_file_get_byte(f) != 0 && zova_file_last_error(f) == 0) {
        if (++count > nodes) {
            break;
        }
        result = field->container->add(element, VMStateContainer::END, [&](void* key, void* value) {
            if (field->key_vmsd) {
                const int loaded = vmstate_load_state(f, field->key_vmsd, key, field->version_id);
                if (loaded != 0) {
                    error_report_msg("%s : failed to load %s (%d)", field->name, field->key_vmsd->name, loaded);
                    return loaded;
                }
            } else {
                *static_cast<uint64_t*>(key) = zova_file_get_be64(f);
            }
            const int loaded = vmstate_load_state(f, field->vmsd, value, field->version_id);
            if (loaded != 0) {
                error_report_msg("%s : failed to load %s (%d)", field->name, field->vmsd->name, loaded);
            }
            return loaded;
        });
        if (result != 0) {
            trace_get_gtree_end(field->name, key_name(field), field->vmsd->name, result);
            return result;
        }
    }
    if (count != nodes && zova_file_last_error(f) == 0) {
        error_report_msg("%s inconsistent stream when loading the gtree", field->name);
        result = -EINVAL;
    }
    trace_get_gtree_end(field->name, key_name(field), field->vmsd->name, result);
    return result;
}

// A FIFO's bytes travel as a run as long as its capacity, which both sides set up alike.

int get_fifo8_data(ZOVAFile* f, Fifo8* fifo) {
    zova_file_get_buffer(f, {fifo->data.get(), fifo->capacity});
    return 0;
}

int put_fifo8_data(ZOVAFile* f, Fifo8* fifo) {
    zova_file_put_buffer(f, {fifo->data.get(), fifo->capacity});
    return 0;
}

constexpr auto fifo8_data_info = vmstate_info<get_fifo8_data, put_fifo8_data>("buffer");

/// The indices index the ring, so a stream may not move them outside it.
int fifo8_post_load(Fifo8* fifo, int) {
    if (fifo->num > fifo->capacity || (fifo->capacity == 0 ? fifo->head != 0 : fifo->head >= fifo->capacity)) {
        error_report_msg("Fifo8: head %u and count %u do not fit a capacity of %u", fifo->head, fifo->num,
                         fifo->capacity);
        return -EINVAL;
    }
    return 0;
}

int get_capability(ZOVAFile* f, void* element, size_t, const VMStateField*) {
    const std::string name = zova_get_counted_string(f);
    const ZEnumLookup* table = zapi_enum_table(MigrationCapability{});
    for (int i = 0; i < table->size(); i++) {
        if (name == table->names[i]) {
            *static_cast<uint32_t*>(element) = uint32_t(i);
            return 0;
        }
    }
    error_report_msg("Received unknown capability %s", name.c_str());
    return -EINVAL;
}

int put_capability(ZOVAFile* f, void* element, size_t, const VMStateField*, JsonWriter*) {
    const auto index = *static_cast<uint32_t*>(element);
    zova_put_counted_string(f, zapi_enum_lookup(zapi_enum_table(MigrationCapability{}), int(index)));
    return 0;
}

constexpr VMStateField fifo8_fields[] = {
    VMSTATE_WHOLE(Fifo8, "data", fifo8_data_info),
    VMSTATE(Fifo8, head),
    VMSTATE(Fifo8, num),
};

}  // namespace

const VMStateInfo vmstate_info_bool{"bool", get_bool, put_bool};
const VMStateInfo vmstate_info_int8 = number_info<int8_t>("int8");
const VMStateInfo vmstate_info_int16 = number_info<int16_t>("int16");
const VMStateInfo vmstate_info_int32 = number_info<int32_t>("int32");
const VMStateInfo vmstate_info_int64 = number_info<int64_t>("int64");
const VMStateInfo vmstate_info_uint8 = number_info<uint8_t>("uint8");
const VMStateInfo vmstate_info_uint16 = number_info<uint16_t>("uint16");
const VMStateInfo vmstate_info_uint32 = number_info<uint32_t>("uint32");
const VMStateInfo vmstate_info_uint64 = number_info<uint64_t>("uint64");
const VMStateInfo vmstate_info_cpudouble{"CPU_Double_U", get_cpudouble, put_cpudouble};

const VMStateInfo vmstate_info_uint8_equal = equal_info<uint8_t>("uint8 equal");
const VMStateInfo vmstate_info_uint16_equal = equal_info<uint16_t>("uint16 equal");
const VMStateInfo vmstate_info_int32_equal = equal_info<int32_t>("int32 equal");
const VMStateInfo vmstate_info_uint32_equal = equal_info<uint32_t>("uint32 equal");
const VMStateInfo vmstate_info_int64_equal = equal_info<int64_t>("int64 equal");

const VMStateInfo vmstate_info_int32_le{"int32 le", get_int32_le, put_number<int32_t>};
const VMStateInfo vmstate_info_nullptr{"uint64", get_nullptr, put_nullptr};
const VMStateInfo vmstate_info_buffer{"buffer", get_buffer, put_buffer};
const VMStateInfo vmstate_info_unused_buffer{"unused_buffer", get_unused_buffer, put_unused_buffer};
const VMStateInfo vmstate_info_bitmap{"bitmap", get_bitmap, put_bitmap};
const VMStateInfo vmstate_info_timer{"timer", get_timer, put_timer};
const VMStateInfo vmstate_info_ztailq{"ztailq", get_ztailq, put_ztailq};
const VMStateInfo vmstate_info_zlist{"zlist", get_zlist, put_zlist};
const VMStateInfo vmstate_info_gtree{"gtree", get_gtree, put_gtree};

const VMStateInfoFor<uint32_t> vmstate_info_capability{{"capability", get_capability, put_capability}};

const VMStateDescription vmstate_fifo8{
    .name = "Fifo8",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<fifo8_post_load>,
    .fields = fifo8_fields,
};

void zova_put_timer(ZOVAFile* f, Timer* timer) { zova_file_put_be64(f, timer_expiry_ns(timer)); }

void zova_get_timer(ZOVAFile* f, Timer* timer) {
    const auto expiry = int64_t(zova_file_get_be64(f));
    if (expiry == -1) {
        timer_cancel(timer);
    } else {
        timer_arm_ns(timer, expiry);
    }
}

}  // namespace zova
