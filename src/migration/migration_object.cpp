// The "migration" object: the type of the one MigrationState, and the properties through which -global sets
// capabilities, parameters and the stream-format switches before the object exists.

#include <optional>
#include <string>

#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "machine/device/device.h"
#include "migration/migration.h"

namespace zova {
namespace {

/// A capability as a boolean property.
template <MigrationCapability Cap>
void capability_accessor(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    bool& cap = static_cast<MigrationState*>(obj)->capabilities[int(Cap)];
    bool value = cap;
    if (visit_type(v, name, &value, errp) && visit_is_input(v)) {
        cap = value;
    }
}

/// Marks a parameter property whose text is a size ("64M").
struct AsSize {};

/// A parameter as a property of its own type, or as a size.
template <auto Field, class Kind = void>
void parameter_accessor(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    auto& member = static_cast<MigrationState*>(obj)->parameters.*Field;
    using T = typename std::remove_reference_t<decltype(member)>::value_type;
    T value = member.value_or(T{});
    bool ok;
    if constexpr (std::is_same_v<Kind, AsSize>) {
        ok = visit_type_size(v, name, &value, errp);
    } else {
        ok = visit_type(v, name, &value, errp);
    }
    if (ok && visit_is_input(v)) {
        member = std::move(value);
    }
}

template <auto Field, class Kind = void>
void add_parameter(ObjectClass* klass, const char* name, const char* type) {
    object_class_property_add(klass, name, type, parameter_accessor<Field, Kind>, parameter_accessor<Field, Kind>);
}

template <MigrationCapability Cap>
void add_capability(ObjectClass* klass, const char* name) {
    object_class_property_add(klass, name, "bool", capability_accessor<Cap>, capability_accessor<Cap>);
}

void migration_class_init(DeviceClass* dc) {
    // One instance, made at start-up; never on a bus.
    dc->user_creatable = false;
    dc->hotpluggable = false;

    object_class_property_add_field<&MigrationState::store_global_state>(dc, "store-global-state");
    object_class_property_add_field<&MigrationState::send_configuration>(dc, "send-configuration");
    object_class_property_add_field<&MigrationState::send_section_footer>(dc, "send-section-footer");
    object_class_property_add_field<&MigrationState::decompress_error_check>(dc, "decompress-error-check");
    object_class_property_add_field<&MigrationState::postcopy_preempt_break_huge>(dc, "x-postcopy-preempt-break-huge");
    object_class_property_add_field<&MigrationState::clear_bitmap_shift>(dc, "x-clear-bitmap-shift");

    using P = MigrationParameters;
    add_parameter<&P::announce_initial, AsSize>(dc, "announce-initial", "size");
    add_parameter<&P::announce_max, AsSize>(dc, "announce-max", "size");
    add_parameter<&P::announce_rounds, AsSize>(dc, "announce-rounds", "size");
    add_parameter<&P::announce_step, AsSize>(dc, "announce-step", "size");
    add_parameter<&P::compress_level>(dc, "x-compress-level", "uint8");
    add_parameter<&P::compress_threads>(dc, "x-compress-threads", "uint8");
    add_parameter<&P::compress_wait_thread>(dc, "x-compress-wait-thread", "bool");
    add_parameter<&P::decompress_threads>(dc, "x-decompress-threads", "uint8");
    add_parameter<&P::throttle_trigger_threshold>(dc, "x-throttle-trigger-threshold", "uint8");
    add_parameter<&P::cpu_throttle_initial>(dc, "x-cpu-throttle-initial", "uint8");
    add_parameter<&P::cpu_throttle_increment>(dc, "x-cpu-throttle-increment", "uint8");
    add_parameter<&P::cpu_throttle_tailslow>(dc, "x-cpu-throttle-tailslow", "bool");
    add_parameter<&P::tls_creds>(dc, "tls-creds", "string");
    add_parameter<&P::tls_hostname>(dc, "tls-hostname", "string");
    add_parameter<&P::tls_authz>(dc, "tls-authz", "string");
    add_parameter<&P::max_bandwidth, AsSize>(dc, "x-max-bandwidth", "size");
    add_parameter<&P::downtime_limit>(dc, "x-downtime-limit", "uint64");
    add_parameter<&P::x_checkpoint_delay>(dc, "x-checkpoint-delay", "uint32");
    add_parameter<&P::multifd_channels>(dc, "multifd-channels", "uint8");
    add_parameter<&P::xbzrle_cache_size, AsSize>(dc, "xbzrle-cache-size", "size");
    add_parameter<&P::max_postcopy_bandwidth, AsSize>(dc, "max-postcopy-bandwidth", "size");
    add_parameter<&P::max_cpu_throttle>(dc, "max-cpu-throttle", "uint8");
    add_parameter<&P::multifd_compression>(dc, "multifd-compression", "MultiFDCompression");
    add_parameter<&P::multifd_zlib_level>(dc, "multifd-zlib-level", "uint8");
    add_parameter<&P::multifd_zstd_level>(dc, "multifd-zstd-level", "uint8");

    add_capability<MIGRATION_CAPABILITY_XBZRLE>(dc, "x-xbzrle");
    add_capability<MIGRATION_CAPABILITY_RDMA_PIN_ALL>(dc, "x-rdma-pin-all");
    add_capability<MIGRATION_CAPABILITY_AUTO_CONVERGE>(dc, "x-auto-converge");
    add_capability<MIGRATION_CAPABILITY_ZERO_BLOCKS>(dc, "x-zero-blocks");
    add_capability<MIGRATION_CAPABILITY_COMPRESS>(dc, "x-compress");
    add_capability<MIGRATION_CAPABILITY_EVENTS>(dc, "x-events");
    add_capability<MIGRATION_CAPABILITY_POSTCOPY_RAM>(dc, "x-postcopy-ram");
    add_capability<MIGRATION_CAPABILITY_X_COLO>(dc, "x-colo");
    add_capability<MIGRATION_CAPABILITY_RELEASE_RAM>(dc, "x-release-ram");
    add_capability<MIGRATION_CAPABILITY_BLOCK>(dc, "x-block");
    add_capability<MIGRATION_CAPABILITY_RETURN_PATH>(dc, "x-return-path");
    add_capability<MIGRATION_CAPABILITY_MULTIFD>(dc, "x-multifd");
    add_capability<MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT>(dc, "x-background-snapshot");
    add_capability<MIGRATION_CAPABILITY_ZERO_COPY_SEND>(dc, "x-zero-copy-send");
    add_capability<MIGRATION_CAPABILITY_POSTCOPY_PREEMPT>(dc, "x-postcopy-preempt");
}

void migration_instance_init(MigrationState* s) {
    // Every member is present, so that the checks cover each value.
    s->parameters = migration_default_parameters();
}

const TypeRegistration<MigrationState> migration_type{{
    .name = TYPE_MIGRATION,
    .parent = TYPE_DEVICE,
    .instance_init = hook<migration_instance_init>,
    .class_init = hook<migration_class_init>,
}};

}  // namespace
}  // namespace zova
