// The interpreter that saves and loads a record by its description, and describes what it wrote in JSON.

#include "base/vmstate/description.h"

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/vmstate/field_types.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "base/zobject/json_writer.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(vmstate_load_state, "%s v%d");
ZOVA_TRACE_EVENT(vmstate_load_state_field, "%s:%s");
ZOVA_TRACE_EVENT(vmstate_load_field_error, "field \"%s\" load failed, ret = %d");
ZOVA_TRACE_EVENT(vmstate_load_state_end, "%s %s/%d");
ZOVA_TRACE_EVENT(vmstate_n_elems, "%s: %zu");
ZOVA_TRACE_EVENT(vmstate_subsection_load, "%s");
ZOVA_TRACE_EVENT(vmstate_subsection_load_bad, "%s: %s/%s");
ZOVA_TRACE_EVENT(vmstate_subsection_load_good, "%s");
ZOVA_TRACE_EVENT(vmstate_save_state_top, "%s");
ZOVA_TRACE_EVENT(vmstate_save_state_pre_save_res, "%s/%d");
ZOVA_TRACE_EVENT(vmstate_save_state_loop, "%s/%s[%zu]");
ZOVA_TRACE_EVENT(vmstate_subsection_save_top, "%s");
ZOVA_TRACE_EVENT(vmstate_subsection_save_loop, "%s/%s");

bool field_is_present(const VMStateField& field, void* opaque, int version_id) {
    return field.field_exists ? field.field_exists(opaque, version_id) : field.version_id <= version_id;
}

/// Where a field's elements are, how many of them travel, and how many there is room for. A run of bytes or
/// bits is counted in bytes or bits.
struct FieldExtent {
    uint8_t* first = nullptr;  ///< The first slot.
    size_t capacity = 0;       ///< In the field's unit.
    size_t count = 0;
};

size_t unit_capacity(const VMStateField& field, const VMStateSlots& slots) {
    if (field.flags & VMS_BUFFER) {
        return slots.capacity * field.stride;
    }
    if (field.flags & VMS_BITMAP) {
        return slots.capacity * 64;
    }
    return slots.capacity;
}

/// The slots that hold `units` of the field.
size_t slots_for(const VMStateField& field, size_t units) {
    if (field.flags & VMS_BUFFER) {
        return (units + field.stride - 1) / field.stride;
    }
    if (field.flags & VMS_BITMAP) {
        return (units + 63) / 64;
    }
    return units;
}

VMStateSlots member_slots(const VMStateField& field, void* opaque) {
    void* member = static_cast<uint8_t*>(opaque) + field.offset;
    return field.slots ? field.slots(member) : VMStateSlots{member, 1};
}

/// The count, checked against what the member holds. On loading a growing member is first resized to the
/// count. Returns 0 or -EINVAL with a message.
int field_extent(const VMStateField& field, void* opaque, bool loading, FieldExtent* extent) {
    VMStateSlots slots = member_slots(field, opaque);
    size_t capacity = unit_capacity(field, slots);
    uint64_t count;
    if (field.count.read) {
        const uint64_t counted = field.count.read(static_cast<uint8_t*>(opaque) + field.count.offset);
        if (__builtin_mul_overflow(counted, uint64_t(field.multiplier), &count)) {
            count = UINT64_MAX;
        }
        if (field.num != VMStateField::ALL && count > field.num) {
            error_report_msg("%s: %" PRIu64 " elements are more than the %zu that are accepted", field.name, count,
                             field.num);
            return -EINVAL;
        }
        if (loading && (field.flags & VMS_ALLOC) && field.resize) {
            field.resize(static_cast<uint8_t*>(opaque) + field.offset, slots_for(field, field.start + count));
            slots = member_slots(field, opaque);
            capacity = unit_capacity(field, slots);
        }
    } else {
        count = field.num == VMStateField::ALL ? capacity - std::min(capacity, field.start) : field.num;
    }
    if (field.start > capacity || count > capacity - field.start) {
        error_report_msg("%s: %" PRIu64 " elements from index %zu do not fit in the %zu that the member holds",
                         field.name, count, field.start, capacity);
        return -EINVAL;
    }
    extent->first = static_cast<uint8_t*>(slots.first);
    extent->capacity = capacity;
    extent->count = count;
    trace_vmstate_n_elems(field.name, extent->count);
    return 0;
}

/// Whether the field travels as one call to its encoding.
bool is_run(const VMStateField& field) { return field.flags & (VMS_BUFFER | VMS_BITMAP); }

/// The elements of the field, or for a run its start and its length in units.
template <class Visit>
int for_each_element(const VMStateField& field, const FieldExtent& extent, Visit visit) {
    if (extent.count == 0) {
        return 0;
    }
    if (field.container) {
        return visit(0, static_cast<void*>(extent.first), field.size, false);
    }
    if (is_run(field)) {
        const size_t offset = (field.flags & VMS_BUFFER) ? field.start : field.start / 64 * sizeof(uint64_t);
        return visit(0, static_cast<void*>(extent.first + offset), extent.count, false);
    }
    for (size_t i = 0; i < extent.count; ++i) {
        void* slot = extent.first + (field.start + i) * field.stride;
        void* element = field.follow ? field.follow(slot) : slot;
        // A null element of an array of pointers travels as a marker.
        if (const int result = visit(i, element, field.size, field.follow && !element)) {
            return result;
        }
    }
    return 0;
}

int load_element(ZOVAFile* f, const VMStateField& field, void* element, size_t size, bool null) {
    if (null) {
        return vmstate_info_nullptr.get(f, nullptr, size, &field);
    }
    if (field.flags & VMS_STRUCT) {
        return vmstate_load_state(f, field.vmsd, element, field.vmsd->version_id);
    }
    if (field.flags & VMS_VSTRUCT) {
        return vmstate_load_state(f, field.vmsd, element, field.struct_version_id);
    }
    return field.info->get(f, element, size, &field);
}

int vmstate_subsection_load(ZOVAFile* f, const VMStateDescription* vmsd, void* opaque) {
    trace_vmstate_subsection_load(vmsd->name);
    const size_t parent_length = strlen(vmsd->name);
    while (zova_peek_byte(f, 0) == ZOVA_VM_SUBSECTION) {
        const size_t length = zova_peek_byte(f, 1);
        if (length < parent_length + 1) {
            // Belongs to an enclosing record.
            trace_vmstate_subsection_load_bad(vmsd->name, "(short)", "");
            return 0;
        }
        const auto peeked = zova_peek_buffer(f, length, 2);
        if (peeked.size() != length) {
            trace_vmstate_subsection_load_bad(vmsd->name, "(peek fail)", "");
            return 0;
        }
        const std::string idstr(reinterpret_cast<const char*>(peeked.data()), peeked.size());
        if (idstr.compare(0, parent_length, vmsd->name) != 0) {
            trace_vmstate_subsection_load_bad(vmsd->name, idstr, "(prefix)");
            return 0;
        }
        const VMStateDescription* sub = nullptr;
        for (const VMStateDescription* candidate : vmsd->subsections) {
            if (idstr == candidate->name) {
                sub = candidate;
                break;
            }
        }
        if (!sub) {
            trace_vmstate_subsection_load_bad(vmsd->name, idstr, "(lookup)");
            return -ENOENT;
        }
        zova_file_skip(f, 1);       // The marker,
        zova_file_skip(f, 1);       // the length
        zova_file_skip(f, length);  // and the name.
        const int version_id = int(zova_file_get_be32(f) & 0xff);
        if (const int result = vmstate_load_state(f, sub, opaque, version_id)) {
            trace_vmstate_subsection_load_bad(vmsd->name, idstr, "(child)");
            return result;
        }
    }
    trace_vmstate_subsection_load_good(vmsd->name);
    return 0;
}

/// Whether every element of the field is described alike, so that the first stands for them all.
bool vmsd_can_compress(const VMStateField& field) {
    if (field.field_exists) {
        return false;
    }
    if (field.flags & VMS_STRUCT) {
        if (!field.vmsd->subsections.empty()) {
            return false;
        }
        for (const VMStateField& inner : field.vmsd->fields) {
            if (!vmsd_can_compress(inner)) {
                return false;
            }
        }
    }
    return true;
}

void vmsd_desc_field_start(const VMStateDescription* vmsd, JsonWriter* json, const VMStateField& field, size_t index,
                           size_t count) {
    int rank = -1;
    bool duplicated = false;
    for (const VMStateField& other : vmsd->fields) {
        if (other.name && strcmp(other.name, field.name) == 0) {
            if (&other == &field) {
                rank = rank + 1;
                for (const VMStateField* later = &other + 1; later < vmsd->fields.data() + vmsd->fields.size();
                     ++later) {
                    duplicated = duplicated || (later->name && strcmp(later->name, field.name) == 0);
                }
                break;
            }
            ++rank;
            duplicated = true;
        }
    }
    json_writer_open_object(json, nullptr);
    if (duplicated) {
        json_writer_put_string(json, "name", string_printf("%s[%d]", field.name, rank));
    } else {
        json_writer_put_string(json, "name", field.name);
    }
    if (count > 1) {
        if (vmsd_can_compress(field)) {
            json_writer_put_int64(json, "array_len", int64_t(count));
        } else {
            json_writer_put_int64(json, "index", int64_t(index));
        }
    }
    const char* type = "unknown";
    if (field.flags & VMS_STRUCT) {
        type = "struct";
    } else if (field.flags & VMS_VSTRUCT) {
        type = "vstruct";
    } else if (field.info && field.info->name) {
        type = field.info->name;
    }
    json_writer_put_string(json, "type", type);
    if (field.flags & VMS_STRUCT) {
        json_writer_open_object(json, "struct");
    }
}

void vmsd_desc_field_end(JsonWriter* json, const VMStateField& field, int64_t size) {
    if (field.flags & VMS_STRUCT) {
        json_writer_close_object(json);
    }
    json_writer_put_int64(json, "size", size);
    json_writer_close_object(json);
}

int save_element(ZOVAFile* f, const VMStateField& field, void* element, size_t size, bool null, JsonWriter* json) {
    if (null) {
        return vmstate_info_nullptr.put(f, nullptr, size, &field, json);
    }
    if (field.flags & VMS_STRUCT) {
        return vmstate_save_state_current(f, field.vmsd, element, json);
    }
    if (field.flags & VMS_VSTRUCT) {
        return vmstate_save_state_v(f, field.vmsd, element, json, field.struct_version_id);
    }
    return field.info->put(f, element, size, &field, json);
}

int vmstate_subsection_save(ZOVAFile* f, const VMStateDescription* vmsd, void* opaque, JsonWriter* json) {
    trace_vmstate_subsection_save_top(vmsd->name);
    bool opened = false;
    for (const VMStateDescription* sub : vmsd->subsections) {
        if (!vmstate_is_needed(sub, opaque)) {
            continue;
        }
        trace_vmstate_subsection_save_loop(vmsd->name, sub->name);
        if (json) {
            if (!opened) {
                json_writer_open_array(json, "subsections");
                opened = true;
            }
            json_writer_open_object(json, nullptr);
        }
        const size_t length = strlen(sub->name);
        zova_file_put_byte(f, ZOVA_VM_SUBSECTION);
        zova_file_put_byte(f, uint8_t(length));
        zova_file_put_buffer(f, {reinterpret_cast<const uint8_t*>(sub->name), length});
        zova_file_put_be32(f, sub->version_id);
        if (const int result = vmstate_save_state_current(f, sub, opaque, json)) {
            return result;
        }
        if (json) {
            json_writer_close_object(json);
        }
    }
    if (opened) {
        json_writer_close_array(json);
    }
    return 0;
}

}  // namespace

bool vmstate_is_needed(const VMStateDescription* vmsd, void* opaque) { return !vmsd->needed || vmsd->needed(opaque); }

int vmstate_load_state(ZOVAFile* f, const VMStateDescription* vmsd, void* opaque, int version_id) {
    trace_vmstate_load_state(vmsd->name, version_id);
    if (version_id > vmsd->version_id) {
        error_report_msg("%s: incoming version_id %d is too new for local version_id %d", vmsd->name, version_id,
                         vmsd->version_id);
        trace_vmstate_load_state_end(vmsd->name, "too new", -EINVAL);
        return -EINVAL;
    }
    if (version_id < vmsd->minimum_version_id) {
        error_report_msg("%s: incoming version_id %d is too old for local minimum version_id  %d", vmsd->name,
                         version_id, vmsd->minimum_version_id);
        trace_vmstate_load_state_end(vmsd->name, "too old", -EINVAL);
        return -EINVAL;
    }
    if (vmsd->pre_load) {
        if (const int result = vmsd->pre_load(opaque)) {
            return result;
        }
    }
    for (const VMStateField& field : vmsd->fields) {
        trace_vmstate_load_state_field(vmsd->name, field.name);
        if (!field_is_present(field, opaque, version_id)) {
            if (field.flags & VMS_MUST_EXIST) {
                error_report_msg("Input validation failed: %s/%s", vmsd->name, field.name);
                return -1;
            }
            continue;
        }
        FieldExtent extent;
        int result = field_extent(field, opaque, true, &extent);
        if (result == 0) {
            result = for_each_element(field, extent, [&](size_t, void* element, size_t size, bool null) {
                int loaded = load_element(f, field, element, size, null);
                if (loaded >= 0) {
                    loaded = zova_file_last_error(f);
                }
                return loaded;
            });
        }
        if (result < 0) {
            zova_file_set_error(f, result);
            error_report_msg("Failed to load %s:%s", vmsd->name, field.name);
            trace_vmstate_load_field_error(field.name, result);
            return result;
        }
    }
    if (const int result = vmstate_subsection_load(f, vmsd, opaque)) {
        trace_vmstate_load_state_end(vmsd->name, "subsection", result);
        return result;
    }
    const int result = vmsd->post_load ? vmsd->post_load(opaque, version_id) : 0;
    trace_vmstate_load_state_end(vmsd->name, "end", result);
    return result;
}

int vmstate_save_state_v(ZOVAFile* f, const VMStateDescription* vmsd, void* opaque, JsonWriter* json, int version_id) {
    trace_vmstate_save_state_top(vmsd->name);
    if (vmsd->pre_save) {
        const int result = vmsd->pre_save(opaque);
        trace_vmstate_save_state_pre_save_res(vmsd->name, result);
        if (result) {
            error_report_msg("pre-save failed: %s", vmsd->name);
            return result;
        }
    }
    const auto fail = [&](int result) {
        if (vmsd->post_save) {
            vmsd->post_save(opaque);
        }
        return result;
    };

    if (json) {
        json_writer_put_string(json, "vmsd_name", vmsd->name);
        json_writer_put_int64(json, "version", version_id);
        json_writer_open_array(json, "fields");
    }
    for (const VMStateField& field : vmsd->fields) {
        if (!field_is_present(field, opaque, version_id)) {
            // A validation that fails on saving is our own mistake.
            if (field.flags & VMS_MUST_EXIST) {
                error_report_msg("Output state validation failed: %s/%s", vmsd->name, field.name);
                assert(!(field.flags & VMS_MUST_EXIST));
            }
            continue;
        }
        FieldExtent extent;
        int result = field_extent(field, opaque, false, &extent);
        if (result == 0) {
            JsonWriter* described = json;
            const size_t count = is_run(field) || field.container ? 1 : extent.count;
            result = for_each_element(field, extent, [&](size_t i, void* element, size_t size, bool null) {
                trace_vmstate_save_state_loop(vmsd->name, field.name, count);
                const int64_t before = zova_file_transferred_fast(f);
                if (described) {
                    vmsd_desc_field_start(vmsd, described, field, i, count);
                }
                const int saved = save_element(f, field, element, size, null, described);
                if (saved) {
                    return saved;
                }
                if (described) {
                    vmsd_desc_field_end(described, field, zova_file_transferred_fast(f) - before);
                    // The first element of a uniform array describes them all.
                    if (vmsd_can_compress(field)) {
                        described = nullptr;
                    }
                }
                return 0;
            });
        }
        if (result) {
            error_report_msg("Save of field %s/%s failed", vmsd->name, field.name);
            return fail(result);
        }
    }
    if (json) {
        json_writer_close_array(json);
    }
    if (const int result = vmstate_subsection_save(f, vmsd, opaque, json)) {
        return fail(result);
    }
    return vmsd->post_save ? vmsd->post_save(opaque) : 0;
}

int vmstate_save_state_current(ZOVAFile* f, const VMStateDescription* vmsd, void* opaque, JsonWriter* json) {
    return vmstate_save_state_v(f, vmsd, opaque, json, vmsd->version_id);
}

}  // namespace zova
