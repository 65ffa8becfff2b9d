// The migration stream: writing the sections of the registry in order, and reading them back into it.

#include "base/vmstate/savevm.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "base/vmstate/precopy.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/enum.h"
#include "base/zobject/json_writer.h"
#include "schema/migration_fwd.h"

namespace zova {

SaveVMHooks savevm_hooks;

namespace {

ZOVA_TRACE_EVENT(savevm_state_header, "");
ZOVA_TRACE_EVENT(savevm_state_setup, "");
ZOVA_TRACE_EVENT(savevm_state_iterate, "");
ZOVA_TRACE_EVENT(savevm_state_complete_precopy, "");
ZOVA_TRACE_EVENT(savevm_state_cleanup, "");
ZOVA_TRACE_EVENT(savevm_state_resume_prepare, "");
ZOVA_TRACE_EVENT(savevm_section_start, "%s, section_id %u");
ZOVA_TRACE_EVENT(savevm_section_end, "%s, section_id %u -> %d");
ZOVA_TRACE_EVENT(savevm_section_skip, "%s, section_id %u");
ZOVA_TRACE_EVENT(vmstate_save, "%s, %s");
ZOVA_TRACE_EVENT(vmstate_load, "%s, %s");
ZOVA_TRACE_EVENT(loadvm_state_setup, "");
ZOVA_TRACE_EVENT(loadvm_state_cleanup, "");
ZOVA_TRACE_EVENT(zova_loadvm_state_section, "%d");
ZOVA_TRACE_EVENT(zova_loadvm_state_section_startfull, "%u (%s) %u %u");
ZOVA_TRACE_EVENT(zova_loadvm_state_section_partend, "%u");
ZOVA_TRACE_EVENT(zova_loadvm_state_post_main, "%d");

/// The target page size that an absent subsection means.
constexpr uint32_t TARGET_PAGE_BITS_MIN = 10;

// The configuration: what both sides of a stream must agree on before any device state.

struct SaveState {
    uint32_t len = 0;
    std::vector<uint8_t> name;  ///< The machine type.
    uint32_t target_page_bits = 0;
    uint32_t caps_count = 0;
    std::vector<uint32_t> capabilities;
    ZovaUUID uuid;
};

/// Never destroyed: the migration thread may still use it while another thread exits.
SaveState& savevm_state() {
    static constinit NeverDestroyed<SaveState> value;
    return *value;
}

/// The capabilities that both sides must have alike.
bool capability_is_validated(uint32_t index) {
    return zapi_enum_lookup(zapi_enum_table(MigrationCapability{}), int(index)) == std::string_view("x-ignore-shared");
}

bool capability_enabled_locally(uint32_t index) {
    return capability_is_validated(index) && savevm_hooks.ignore_shared();
}

int configuration_pre_save(SaveState* state) {
    const char* name = savevm_hooks.machine_type_name();
    state->len = uint32_t(strlen(name));
    state->name.assign(name, name + state->len);
    state->target_page_bits = uint32_t(savevm_hooks.target_page_bits());
    state->capabilities.clear();
    const int count = zapi_enum_table(MigrationCapability{})->size();
    for (int i = 0; i < count; i++) {
        if (capability_enabled_locally(uint32_t(i))) {
            state->capabilities.push_back(uint32_t(i));
        }
    }
    state->caps_count = uint32_t(state->capabilities.size());
    if (const auto uuid = savevm_hooks.validated_uuid()) {
        state->uuid = *uuid;
    }
    return 0;
}

int configuration_post_save(SaveState* state) {
    state->capabilities.clear();
    state->caps_count = 0;
    return 0;
}

int configuration_pre_load(SaveState* state) {
    // A sender whose page size is the smallest sends no subsection for it.
    state->target_page_bits = TARGET_PAGE_BITS_MIN;
    state->uuid = {};
    return 0;
}

int configuration_check_capabilities(const SaveState* state) {
    const int count = zapi_enum_table(MigrationCapability{})->size();
    for (int i = 0; i < count; i++) {
        if (!capability_is_validated(uint32_t(i))) {
            continue;
        }
        const bool received = std::ranges::find(state->capabilities, uint32_t(i)) != state->capabilities.end();
        const bool local = capability_enabled_locally(uint32_t(i));
        if (received != local) {
            error_report_msg("Capability %s is %s, but received capability is %s",
                             zapi_enum_lookup(zapi_enum_table(MigrationCapability{}), i), local ? "on" : "off",
                             received ? "on" : "off");
            return -EINVAL;
        }
    }
    return 0;
}

int configuration_post_load(SaveState* state, int) {
    const char* local = savevm_hooks.machine_type_name();
    const std::string received(state->name.begin(), state->name.end());
    int result = 0;
    // The local name may be longer, so that a newer version of a board accepts its older name.
    if (strncmp(local, received.c_str(), received.size()) != 0 || strlen(local) < received.size()) {
        error_report_msg("Machine type received is '%.*s' and local is '%s'", int(received.size()), received.c_str(),
                         local);
        result = -EINVAL;
    } else if (state->target_page_bits != uint32_t(savevm_hooks.target_page_bits())) {
        error_report_msg("Received TARGET_PAGE_BITS is %d but local is %d", int(state->target_page_bits),
                         savevm_hooks.target_page_bits());
        result = -EINVAL;
    } else {
        result = configuration_check_capabilities(state);
    }
    state->name.clear();
    state->len = 0;
    state->capabilities.clear();
    state->caps_count = 0;
    return result;
}

int configuration_validate_uuid(SaveState* state, int) {
    const auto local = savevm_hooks.machine_uuid();
    if (!local) {
        warn_report_msg("UUID is received %s, but local uuid isn't set", zova_uuid_format(state->uuid).c_str());
        return 0;
    }
    if (*local != state->uuid) {
        error_report_msg("UUID received is %s and local is %s", zova_uuid_format(state->uuid).c_str(),
                         zova_uuid_format(*local).c_str());
        return -EINVAL;
    }
    return 0;
}

bool target_page_bits_needed(SaveState* state) { return state->target_page_bits > TARGET_PAGE_BITS_MIN; }
bool capabilities_needed(SaveState* state) { return state->caps_count > 0; }
bool uuid_needed(SaveState*) { return savevm_hooks.validated_uuid().has_value(); }

constexpr VMStateField target_page_bits_fields[] = {VMSTATE(SaveState, target_page_bits)};
constexpr VMStateDescription vmstate_target_page_bits{
    .name = "configuration/target-page-bits",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<target_page_bits_needed>,
    .fields = target_page_bits_fields,
};

constexpr VMStateField capabilities_fields[] = {
    VMSTATE(SaveState, caps_count),
    VMSTATE_GROWING(
        VMSTATE_COUNTED(VMSTATE_AS(SaveState, capabilities, vmstate_info_capability), SaveState, caps_count), SaveState,
        capabilities, 64),
};
constexpr VMStateDescription vmstate_capabilities{
    .name = "configuration/capabilities",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<capabilities_needed>,
    .fields = capabilities_fields,
};

constexpr VMStateField uuid_fields[] = {VMSTATE_BUFFER(SaveState, uuid.bytes)};
constexpr VMStateDescription vmstate_uuid{
    .name = "configuration/uuid",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<configuration_validate_uuid>,
    .needed = hook<uuid_needed>,
    .fields = uuid_fields,
};

constexpr VMStateField configuration_fields[] = {
    VMSTATE(SaveState, len),
    VMSTATE_VBUFFER_ALLOC(SaveState, name, len, 256),
};
constexpr const VMStateDescription* configuration_subsections[] = {
    &vmstate_target_page_bits,
    &vmstate_capabilities,
    &vmstate_uuid,
};
constexpr VMStateDescription vmstate_configuration{
    .name = "configuration",
    .version_id = 1,
    .pre_load = hook<configuration_pre_load>,
    .post_load = hook<configuration_post_load>,
    .pre_save = hook<configuration_pre_save>,
    .post_save = hook<configuration_post_save>,
    .fields = configuration_fields,
    .subsections = configuration_subsections,
};

// Sections.

bool is_active(const SaveStateEntry& se) { return !se.ops->is_active || se.ops->is_active(se.opaque); }

void save_section_header(ZOVAFile* f, const SaveStateEntry& se, uint8_t section_type) {
    zova_file_put_byte(f, section_type);
    zova_file_put_be32(f, se.section_id);
    if (section_type == ZOVA_VM_SECTION_FULL || section_type == ZOVA_VM_SECTION_START) {
        zova_put_counted_string(f, se.idstr);
        zova_file_put_be32(f, se.instance_id);
        zova_file_put_be32(f, se.version_id);
    }
}

void save_section_footer(ZOVAFile* f, const SaveStateEntry& se) {
    if (savevm_hooks.send_section_footer()) {
        zova_file_put_byte(f, ZOVA_VM_SECTION_FOOTER);
        zova_file_put_be32(f, se.section_id);
    }
}

int vmstate_save(ZOVAFile* f, SaveStateEntry& se, JsonWriter* vmdesc) {
    trace_vmstate_save(se.idstr, se.vmsd ? se.vmsd->name : "(old)");
    if (!se.vmsd) {
        // Old-style sections describe themselves as one run of bytes.
        const int64_t before = zova_file_transferred_fast(f);
        se.ops->save_state(se.opaque, f);
        const int64_t size = zova_file_transferred_fast(f) - before;
        if (vmdesc) {
            json_writer_put_int64(vmdesc, "size", size);
            json_writer_open_array(vmdesc, "fields");
            json_writer_open_object(vmdesc, nullptr);
            json_writer_put_string(vmdesc, "name", "data");
            json_writer_put_int64(vmdesc, "size", size);
            json_writer_put_string(vmdesc, "type", "buffer");
            json_writer_close_object(vmdesc);
            json_writer_close_array(vmdesc);
        }
        return 0;
    }
    return vmstate_save_state_current(f, se.vmsd, se.opaque, vmdesc);
}

int vmstate_load(ZOVAFile* f, SaveStateEntry& se) {
    trace_vmstate_load(se.idstr, se.vmsd ? se.vmsd->name : "(old)");
    if (!se.vmsd) {
        return se.ops && se.ops->load_state ? se.ops->load_state(se.opaque, f, se.load_version_id) : -EINVAL;
    }
    return vmstate_load_state(f, se.vmsd, se.opaque, se.load_version_id);
}

bool check_section_footer(ZOVAFile* f, const SaveStateEntry& se) {
    if (!savevm_hooks.send_section_footer()) {
        return true;
    }
    const uint8_t marker = zova_file_get_byte(f);
    if (const int error = zova_file_last_error(f)) {
        error_report_msg("%s: Read section footer failed: %d (%s)", __func__, error, zova_file_error_text(f).c_str());
        return false;
    }
    if (marker != ZOVA_VM_SECTION_FOOTER) {
        error_report_msg("Missing section footer for %s", se.idstr.c_str());
        return false;
    }
    const uint32_t read_id = zova_file_get_be32(f);
    if (read_id != se.load_section_id) {
        error_report_msg("Mismatched section id in footer for %s - read 0x%x expected 0x%x", se.idstr.c_str(), read_id,
                         se.load_section_id.value_or(0));
        return false;
    }
    return true;
}

int zova_loadvm_section_start_full(ZOVAFile* f) {
    const uint32_t section_id = zova_file_get_be32(f);
    const size_t length = zova_peek_byte(f, 0);
    const std::string idstr = zova_get_counted_string(f);
    if (idstr.size() != length || zova_file_last_error(f)) {
        error_report_msg("Unable to read ID string for section %u", section_id);
        return -EINVAL;
    }
    const uint32_t instance_id = zova_file_get_be32(f);
    const uint32_t version_id = zova_file_get_be32(f);
    if (const int error = zova_file_last_error(f)) {
        error_report_msg("%s: Failed to read instance/version ID: %d (%s)", __func__, error,
                         zova_file_error_text(f).c_str());
        return error;
    }
    trace_zova_loadvm_state_section_startfull(section_id, idstr, instance_id, version_id);

    SaveStateEntry* se = savevm_find_entry(idstr, instance_id);
    if (!se) {
        error_report_msg("Unknown savevm section or instance '%s' %u. Make sure that your current VM setup matches "
                         "your saved VM setup, including any hotplugged devices",
                         idstr.c_str(), instance_id);
        return -EINVAL;
    }
    if (int(version_id) > se->version_id || int(version_id) < 0) {
        error_report_msg("savevm: unsupported version %d for '%s' v%d", int(version_id), idstr.c_str(), se->version_id);
        return -EINVAL;
    }
    se->load_version_id = int(version_id);
    se->load_section_id = section_id;

    const int result = vmstate_load(f, *se);
    if (result < 0) {
        error_report_msg("error while loading state for instance 0x%x of device '%s'", instance_id, idstr.c_str());
        return result;
    }
    return check_section_footer(f, *se) ? 0 : -EINVAL;
}

int zova_loadvm_section_part_end(ZOVAFile* f) {
    const uint32_t section_id = zova_file_get_be32(f);
    if (const int error = zova_file_last_error(f)) {
        error_report_msg("%s: Failed to read section ID: %d (%s)", __func__, error, zova_file_error_text(f).c_str());
        return error;
    }
    trace_zova_loadvm_state_section_partend(section_id);
    // Only sections that this stream has begun have a number of the sender's.
    const auto found = std::ranges::find_if(savevm_entries(),
                                            [&](const SaveStateEntry& se) { return se.load_section_id == section_id; });
    if (found == savevm_entries().end()) {
        error_report_msg("Unknown savevm section %d", int(section_id));
        return -EINVAL;
    }
    const int result = vmstate_load(f, *found);
    if (result < 0) {
        error_report_msg("error while loading state section id %d(%s)", int(section_id), found->idstr.c_str());
        return result;
    }
    return check_section_footer(f, *found) ? 0 : -EINVAL;
}

int loadvm_state_setup(ZOVAFile* f) {
    trace_loadvm_state_setup();
    for (SaveStateEntry& se : savevm_entries()) {
        if (!se.ops || !se.ops->load_setup || !is_active(se)) {
            continue;
        }
        const int result = se.ops->load_setup(se.opaque, f);
        if (result < 0) {
            zova_file_set_error(f, result);
            error_report_msg("Load state of device %s failed", se.idstr.c_str());
            return result;
        }
    }
    return 0;
}

}  // namespace

void savevm_state_header(ZOVAFile* f) {
    trace_savevm_state_header();
    zova_file_put_be32(f, ZOVA_VM_FILE_MAGIC);
    zova_file_put_be32(f, ZOVA_VM_FILE_VERSION);
    if (savevm_hooks.send_configuration()) {
        zova_file_put_byte(f, ZOVA_VM_CONFIGURATION);
        if (const int result = vmstate_save_state_current(f, &vmstate_configuration, &savevm_state(), nullptr)) {
            zova_file_set_error(f, result);
        }
    }
}

void savevm_state_setup(ZOVAFile* f) {
    trace_savevm_state_setup();
    for (SaveStateEntry& se : savevm_entries()) {
        if (!se.ops || !se.ops->save_setup || !is_active(se)) {
            continue;
        }
        save_section_header(f, se, ZOVA_VM_SECTION_START);
        const int result = se.ops->save_setup(se.opaque, f);
        save_section_footer(f, se);
        if (result < 0) {
            zova_file_set_error(f, result);
            break;
        }
    }
    LocalError err;
    if (precopy_notify_all(PRECOPY_NOTIFY_SETUP, err.out())) {
        err.report();
    }
}

int savevm_state_iterate(ZOVAFile* f, bool postcopy) {
    trace_savevm_state_iterate();
    int result = 1;
    for (SaveStateEntry& se : savevm_entries()) {
        if (!se.ops || !se.ops->save_live_iterate || !is_active(se)) {
            continue;
        }
        if (se.ops->is_active_iterate && !se.ops->is_active_iterate(se.opaque)) {
            continue;
        }
        if (postcopy && !(se.ops->has_postcopy && se.ops->has_postcopy(se.opaque))) {
            continue;
        }
        if (zova_file_rate_limit(f)) {
            return 0;
        }
        trace_savevm_section_start(se.idstr, se.section_id);
        save_section_header(f, se, ZOVA_VM_SECTION_PART);
        result = se.ops->save_live_iterate(se.opaque, f);
        trace_savevm_section_end(se.idstr, se.section_id, result);
        save_section_footer(f, se);
        if (result < 0) {
            error_report_msg("failed to save SaveStateEntry with id(name): %d(%s): %d", int(se.section_id),
                             se.idstr.c_str(), result);
            zova_file_set_error(f, result);
        }
        // No later section runs before this one has finished its stage.
        if (result <= 0) {
            break;
        }
    }
    return result;
}

int zova_savevm_state_complete_precopy_non_iterable(ZOVAFile* f, bool in_postcopy, bool inactivate_disks) {
    std::unique_ptr<JsonWriter> vmdesc = json_writer_new(false);
    json_writer_open_object(vmdesc.get(), nullptr);
    json_writer_put_int64(vmdesc.get(), "page_size", int64_t{1} << savevm_hooks.target_page_bits());
    json_writer_open_array(vmdesc.get(), "devices");
    for (SaveStateEntry& se : savevm_entries()) {
        if (!se.vmsd && !(se.ops && se.ops->save_state)) {
            continue;
        }
        if (se.vmsd && !vmstate_is_needed(se.vmsd, se.opaque)) {
            trace_savevm_section_skip(se.idstr, se.section_id);
            continue;
        }
        trace_savevm_section_start(se.idstr, se.section_id);
        json_writer_open_object(vmdesc.get(), nullptr);
        json_writer_put_string(vmdesc.get(), "name", se.idstr);
        json_writer_put_int64(vmdesc.get(), "instance_id", se.instance_id);
        save_section_header(f, se, ZOVA_VM_SECTION_FULL);
        const int result = vmstate_save(f, se, vmdesc.get());
        trace_savevm_section_end(se.idstr, se.section_id, result);
        if (result) {
            zova_file_set_error(f, result);
            return result;
        }
        save_section_footer(f, se);
        json_writer_close_object(vmdesc.get());
    }
    if (inactivate_disks) {
        const int result = savevm_hooks.inactivate_all_disks();
        if (result) {
            error_report_msg("%s: bdrv_inactivate_all() failed (%d)", __func__, result);
            zova_file_set_error(f, result);
            return result;
        }
    }
    if (!in_postcopy) {
        zova_file_put_byte(f, ZOVA_VM_EOF);
    }
    json_writer_close_array(vmdesc.get());
    json_writer_close_object(vmdesc.get());
    if (!in_postcopy && savevm_hooks.send_vmdesc()) {
        const std::string& text = json_writer_get(vmdesc.get());
        zova_file_put_byte(f, ZOVA_VM_VMDESCRIPTION);
        zova_file_put_be32(f, uint32_t(text.size()));
        zova_file_put_buffer(f, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }
    return 0;
}

int savevm_state_complete_precopy(ZOVAFile* f, bool iterable_only, bool inactivate_disks) {
    trace_savevm_state_complete_precopy();
    precopy_notify_all(PRECOPY_NOTIFY_COMPLETE, nullptr);
    savevm_hooks.cpu_synchronize_all_states();
    const bool in_postcopy = savevm_hooks.in_postcopy();
    if (!in_postcopy || iterable_only) {
        for (SaveStateEntry& se : savevm_entries()) {
            if (!se.ops || !se.ops->save_live_complete_precopy || !is_active(se)) {
                continue;
            }
            if (in_postcopy && se.ops->has_postcopy && se.ops->has_postcopy(se.opaque)) {
                continue;
            }
            trace_savevm_section_start(se.idstr, se.section_id);
            save_section_header(f, se, ZOVA_VM_SECTION_END);
            const int result = se.ops->save_live_complete_precopy(se.opaque, f);
            trace_savevm_section_end(se.idstr, se.section_id, result);
            save_section_footer(f, se);
            if (result < 0) {
                zova_file_set_error(f, result);
                return -1;
            }
        }
    }
    if (!iterable_only) {
        if (const int result = zova_savevm_state_complete_precopy_non_iterable(f, in_postcopy, inactivate_disks)) {
            return result;
        }
    }
    zova_fflush(f);
    return 0;
}

void savevm_state_complete_postcopy(ZOVAFile* f) {
    for (SaveStateEntry& se : savevm_entries()) {
        if (!se.ops || !se.ops->save_live_complete_postcopy || !is_active(se)) {
            continue;
        }
        trace_savevm_section_start(se.idstr, se.section_id);
        zova_file_put_byte(f, ZOVA_VM_SECTION_END);
        zova_file_put_be32(f, se.section_id);
        const int result = se.ops->save_live_complete_postcopy(se.opaque, f);
        trace_savevm_section_end(se.idstr, se.section_id, result);
        save_section_footer(f, se);
        if (result < 0) {
            zova_file_set_error(f, result);
            return;
        }
    }
    zova_file_put_byte(f, ZOVA_VM_EOF);
    zova_fflush(f);
}

void savevm_state_cleanup() {
    trace_savevm_state_cleanup();
    precopy_notify_all(PRECOPY_NOTIFY_CLEANUP, nullptr);
    for (SaveStateEntry& se : savevm_entries()) {
        if (se.ops && se.ops->save_cleanup) {
            se.ops->save_cleanup(se.opaque);
        }
    }
}

int savevm_state_resume_prepare(MigrationState* s) {
    trace_savevm_state_resume_prepare();
    for (SaveStateEntry& se : savevm_entries()) {
        if (!se.ops || !se.ops->resume_prepare || !is_active(se)) {
            continue;
        }
        if (const int result = se.ops->resume_prepare(se.opaque, s); result < 0) {
            return result;
        }
    }
    return 0;
}

void savevm_live_state(ZOVAFile* f) {
    savevm_state_complete_precopy(f, true, false);
    zova_file_put_byte(f, ZOVA_VM_EOF);
}

void savevm_state_pending(ZOVAFile* f, uint64_t threshold, SaveVMPending* pending) {
    *pending = {};
    for (SaveStateEntry& se : savevm_entries()) {
        if (se.ops && se.ops->save_live_pending && is_active(se)) {
            se.ops->save_live_pending(se.opaque, f, threshold, pending);
        }
    }
}

int savevm_device_state(ZOVAFile* f) {
    // The loader expects the configuration whenever it is sent, so a device-state file carries it too.
    if (!savevm_hooks.in_colo_state()) {
        savevm_state_header(f);
    }
    for (SaveStateEntry& se : savevm_entries()) {
        if (se.is_ram || (!se.vmsd && !(se.ops && se.ops->save_state))) {
            continue;
        }
        if (se.vmsd && !vmstate_is_needed(se.vmsd, se.opaque)) {
            continue;
        }
        save_section_header(f, se, ZOVA_VM_SECTION_FULL);
        const int result = vmstate_save(f, se, nullptr);
        if (result) {
            zova_file_set_error(f, result);
            break;
        }
        save_section_footer(f, se);
    }
    zova_file_put_byte(f, ZOVA_VM_EOF);
    zova_fflush(f);
    return zova_file_last_error(f);
}

int loadvm_state_main(ZOVAFile* f) {
    while (true) {
        const uint8_t section_type = zova_file_get_byte(f);
        int result = zova_file_last_error(f);
        if (result == 0) {
            trace_zova_loadvm_state_section(section_type);
            switch (section_type) {
            case ZOVA_VM_EOF: return 0;
            case ZOVA_VM_SECTION_START:
            case ZOVA_VM_SECTION_FULL: result = zova_loadvm_section_start_full(f); break;
            case ZOVA_VM_SECTION_PART:
            case ZOVA_VM_SECTION_END: result = zova_loadvm_section_part_end(f); break;
            case ZOVA_VM_COMMAND:
                if (!savevm_hooks.handle_command) {
                    error_report_msg("Unknown savevm section type %d", section_type);
                    result = -EINVAL;
                    break;
                }
                result = savevm_hooks.handle_command(f);
                if (result == LOADVM_QUIT) {
                    return LOADVM_QUIT;
                }
                break;
            default:
                error_report_msg("Unknown savevm section type %d", section_type);
                result = -EINVAL;
                break;
            }
        }
        if (result < 0) {
            zova_file_set_error(f, result);
            // In postcopy the guest runs here already: a broken stream waits for a new one, never fails.
            if (savevm_hooks.postcopy_pause_incoming(&f)) {
                continue;
            }
            return result;
        }
    }
}

void loadvm_state_cleanup() {
    trace_loadvm_state_cleanup();
    for (SaveStateEntry& se : savevm_entries()) {
        if (se.ops && se.ops->load_cleanup) {
            se.ops->load_cleanup(se.opaque);
        }
    }
}

int zova_loadvm_state(ZOVAFile* f) {
    LocalError blocker;
    if (zova_savevm_state_blocked(blocker.out())) {
        blocker.report();
        return -EINVAL;
    }
    // Section numbers of an earlier stream mean nothing in this one.
    for (SaveStateEntry& se : savevm_entries()) {
        se.load_section_id.reset();
    }

    if (zova_file_get_be32(f) != ZOVA_VM_FILE_MAGIC) {
        error_report_msg("Not a migration stream");
        return -EINVAL;
    }
    const uint32_t version = zova_file_get_be32(f);
    if (version == ZOVA_VM_FILE_VERSION_COMPAT) {
        error_report_msg("SaveVM v2 format is obsolete and don't work anymore");
        return -ENOTSUP;
    }
    if (version != ZOVA_VM_FILE_VERSION) {
        error_report_msg("Unsupported migration stream version");
        return -ENOTSUP;
    }
    if (savevm_hooks.send_configuration()) {
        if (zova_file_get_byte(f) != ZOVA_VM_CONFIGURATION) {
            error_report_msg("Configuration section missing");
            loadvm_state_cleanup();
            return -EINVAL;
        }
        if (const int result = vmstate_load_state(f, &vmstate_configuration, &savevm_state(), 0)) {
            loadvm_state_cleanup();
            return result;
        }
    }
    if (loadvm_state_setup(f) != 0) {
        return -EINVAL;
    }
    savevm_hooks.cpu_synchronize_all_pre_loadvm();

    int result = loadvm_state_main(f);
    if (result == LOADVM_QUIT) {
        result = 0;
    }
    savevm_hooks.main_thread_load_done();
    trace_zova_loadvm_state_post_main(result);
    if (savevm_hooks.have_listen_thread()) {
        // The rest of the stream is the listen thread's, and so is the clean-up.
        return result;
    }
    if (result == 0) {
        result = zova_file_last_error(f);
    }
    if (result == 0 && savevm_hooks.send_vmdesc()) {
        // The description is only for people and tools; it is read and dropped.
        const uint8_t section_type = zova_file_get_byte(f);
        if (section_type != ZOVA_VM_VMDESCRIPTION) {
            error_report_msg("Expected vmdescription section, but got %d", section_type);
        } else {
            zova_file_discard(f, zova_file_get_be32(f));
        }
    }
    if (result == 0) {
        result = savevm_hooks.state_loaded();
    }
    loadvm_state_cleanup();
    savevm_hooks.cpu_synchronize_all_post_init();
    return result;
}

int loadvm_device_state(ZOVAFile* f) {
    int result = loadvm_state_main(f);
    if (result == LOADVM_QUIT) {
        result = 0;
    }
    if (result == 0) {
        result = savevm_hooks.state_loaded();
    }
    if (result < 0) {
        error_report_msg("Failed to load device state: %d", result);
    }
    savevm_hooks.cpu_synchronize_all_post_init();
    return result;
}

}  // namespace zova
