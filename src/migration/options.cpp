// The capabilities and parameters of migration, their checks, and the commands that query and change them.

#include <bit>

#include "base/util/error.h"
#include "base/vmstate/stream.h"
#include "base/zapi/enum.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "migration/block_dirty_bitmap.h"
#include "migration/colo.h"
#include "migration/migration.h"
#include "migration/postcopy_ram.h"
#include "migration/ram_write_tracking.h"
#include "migration/xbzrle.h"

namespace zova {

// Keeps the settings of migration in the current MigrationState: small getters read them, and two
// commands change them. Each command lays its request over a copy, checks the whole copy and
// stores it only if it passes, so a refused request leaves the stored settings as they were. The
// check of capabilities reads the stored parameters and the check of parameters reads the stored
// capabilities, so a zero-copy clash between them is refused whichever is set last. Capabilities
// are frozen while a migration runs in either direction; parameters are not, and some are passed
// on to the running migration at once.
bool migrate_capability(MigrationCapability capability) { return migrate_get_current()->capabilities[int(capability)]; }

// The parameter must hold a value, since the optional is dereferenced without a test;
// migration_default_parameters fills it, and requests can replace it but not unset it.
uint64_t migrate_max_bandwidth() { return *migrate_get_current()->parameters.max_bandwidth; }
uint64_t migrate_downtime_limit() { return *migrate_get_current()->parameters.downtime_limit; }

// Dirty bitmaps count as well, because they too can be sent after the switch to the destination.
bool migrate_postcopy() {
    return migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM) ||
           migrate_capability(MIGRATION_CAPABILITY_DIRTY_BITMAPS);
}

bool migrate_use_tls() {
    const auto& creds = migrate_get_current()->parameters.tls_creds;
    // Unset and empty credentials both mean no TLS.
    return creds && !creds->empty();
}

// The fallbacks repeat the values in migration_default_parameters, so a change to one set belongs
// in the other too.
AnnounceParameters migration_announce_params() {
    const MigrationParameters& current = migrate_get_current()->parameters;
    return {
        .initial = int64_t(current.announce_initial.value_or(50)),
        .max = int64_t(current.announce_max.value_or(550)),
        .rounds = int64_t(current.announce_rounds.value_or(5)),
        .step = int64_t(current.announce_step.value_or(100)),
    };
}

// The starting values, which nothing here passes through migrate_params_check, so a new default
// must be kept within its limits by hand. The cache size, for example, is 64 << 20 = 67108864, a
// power of two as that check demands. Designated initializers must follow the order in which the
// struct declares its members.
MigrationParameters migration_default_parameters() {
    return MigrationParameters{
        .announce_initial = 50,
        .announce_max = 550,
        .announce_rounds = 5,
        .announce_step = 100,
        .compress_level = 1,
        .compress_threads = 8,
        .compress_wait_thread = true,
        .decompress_threads = 2,
        .throttle_trigger_threshold = 50,
        .cpu_throttle_initial = 20,
        .cpu_throttle_increment = 10,
        .cpu_throttle_tailslow = false,
        .tls_creds = "",
        .tls_hostname = "",
        .tls_authz = std::nullopt,
        .max_bandwidth = uint64_t{128} << 20,
        .downtime_limit = 300,
        .x_checkpoint_delay = 20000,
        .block_incremental = false,
        .multifd_channels = 2,
        .xbzrle_cache_size = uint64_t{64} << 20,
        .max_postcopy_bandwidth = 0,
        .max_cpu_throttle = 99,
        .multifd_compression = MULTIFD_COMPRESSION_NONE,
        .multifd_zlib_level = 1,
        .multifd_zstd_level = 1,
        .block_bitmap_mapping = std::nullopt,
    };
}

namespace {

bool caps_on(const std::array<bool, MIGRATION_CAPABILITY__MAX>& caps, MigrationCapability capability) {
    return caps[int(capability)];
}

}  // namespace

// Applies `requested` to `caps` and then checks the result as a whole, so the order within one
// request does not matter to the rules. `caps` keeps the changes even when this returns false,
// which is why the caller passes a copy.
bool migrate_caps_check(std::array<bool, MIGRATION_CAPABILITY__MAX>& caps,
                        const std::vector<MigrationCapabilityStatus>& requested, Error** errp) {
    // The state before the request, needed below to tell a capability being turned on from one
    // that was on already.
    const std::array<bool, MIGRATION_CAPABILITY__MAX> old = caps;
    for (const MigrationCapabilityStatus& cap : requested) {
        // If a capability is listed twice, the last entry wins.
        caps[int(cap.capability)] = cap.state;
    }
    const MigrationState* s = migrate_get_current();
    if (caps_on(caps, MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
        // The host is probed only when postcopy goes from off to on in a VM waiting for an
        // incoming migration. A later request that merely leaves it on does not probe again, and a
        // source is not probed here.
        if (!caps_on(old, MIGRATION_CAPABILITY_POSTCOPY_RAM) && runstate_is(RUN_STATE_INMIGRATE) &&
            !postcopy_ram_supported_by_host(migration_incoming_get_current())) {
            error_set_msg(errp, "Postcopy is not supported");
            return false;
        }
        // Unlike the probe above, this runs whenever postcopy is on, so turning on ignore-shared
        // later is caught as well.
        if (caps_on(caps, MIGRATION_CAPABILITY_X_IGNORE_SHARED)) {
            error_set_msg(errp, "Postcopy is not compatible with ignore-shared");
            return false;
        }
    }
    if (caps_on(caps, MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT)) {
        // First whether the kernel has write tracking at all, then whether this guest's memory can
        // use it, so that the message names the real obstacle.
        if (!ram_write_tracking_supported()) {
            error_set_msg(errp, "Background-snapshot is not supported by host kernel");
            return false;
        }
        if (!ram_write_tracking_usable()) {
            error_set_msg(errp, "Background-snapshot is not compatible with guest memory configuration");
            return false;
        }
        // A new capability that cannot work with background snapshots must be added here, or the
        // pair will be accepted.
        static constexpr MigrationCapability incompatible[] = {
            MIGRATION_CAPABILITY_POSTCOPY_RAM,
            MIGRATION_CAPABILITY_DIRTY_BITMAPS,
            MIGRATION_CAPABILITY_POSTCOPY_BLOCKTIME,
            MIGRATION_CAPABILITY_LATE_BLOCK_ACTIVATE,
            MIGRATION_CAPABILITY_RETURN_PATH,
            MIGRATION_CAPABILITY_MULTIFD,
            MIGRATION_CAPABILITY_PAUSE_BEFORE_SWITCHOVER,
            MIGRATION_CAPABILITY_AUTO_CONVERGE,
            MIGRATION_CAPABILITY_RELEASE_RAM,
            MIGRATION_CAPABILITY_RDMA_PIN_ALL,
            MIGRATION_CAPABILITY_COMPRESS,
            MIGRATION_CAPABILITY_XBZRLE,
            MIGRATION_CAPABILITY_X_COLO,
            MIGRATION_CAPABILITY_VALIDATE_UUID,
            MIGRATION_CAPABILITY_ZERO_COPY_SEND,
        };
        // Stops at the first clash, so the error names one capability even if several are on.
        for (const MigrationCapability other : incompatible) {
            if (caps_on(caps, other)) {
                error_set_msg(errp, "Background-snapshot is not compatible with %s", zapi_enum_name(other));
                return false;
            }
        }
    }
    // Zero copy needs multifd with the pages sent as they are. Compression and TLS are read from
    // the stored parameters; migrate_params_check holds the matching test for when those change
    // later.
    if (caps_on(caps, MIGRATION_CAPABILITY_ZERO_COPY_SEND) &&
        (!caps_on(caps, MIGRATION_CAPABILITY_MULTIFD) || caps_on(caps, MIGRATION_CAPABILITY_COMPRESS) ||
         caps_on(caps, MIGRATION_CAPABILITY_XBZRLE) || s->parameters.multifd_compression != MULTIFD_COMPRESSION_NONE ||
         migrate_use_tls())) {
        error_set_msg(errp, "Zero copy only available for non-compressed non-TLS multifd migration");
        return false;
    }
    // Preempt is refused without postcopy, so a request that turns postcopy off while preempt
    // stays on fails here too.
    if (caps_on(caps, MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
        if (!caps_on(caps, MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
            error_set_msg(errp, "Postcopy preempt requires postcopy-ram");
            return false;
        }
        if (caps_on(caps, MIGRATION_CAPABILITY_COMPRESS)) {
            error_set_msg(errp, "Postcopy preempt not compatible with compress");
            return false;
        }
    }
    if (caps_on(caps, MIGRATION_CAPABILITY_MULTIFD) && caps_on(caps, MIGRATION_CAPABILITY_COMPRESS)) {
        error_set_msg(errp, "Multifd is not compatible with compress");
        return false;
    }
    if (caps_on(caps, MIGRATION_CAPABILITY_X_COLO)) {
        // COLO reads the destination's answers itself; a return-path thread would take them first, and the two
        // sides would each run on with their own copy of the machine.
        for (const MigrationCapability other : {MIGRATION_CAPABILITY_POSTCOPY_RAM, MIGRATION_CAPABILITY_RETURN_PATH}) {
            if (caps_on(caps, other)) {
                error_set_msg(errp, "COLO is not compatible with %s", zapi_enum_name(other));
                return false;
            }
        }
    }
    return true;
}

namespace {

/// Fails with the parameter check's message when `bad` holds.
template <class T, class Bad>
bool param_ok(const std::optional<T>& value, const char* name, const char* text, Bad bad, Error** errp) {
    // An unset value passes, so `bad` is only ever called with a real one.
    if (value && bad(*value)) {
        error_set_msg(errp, "Parameter '%s' expects %s", name, text);
        return false;
    }
    return true;
}

}  // namespace

// Checks a full set of parameters, not just the changed ones, and stops at the first failure
// because the tests are chained with ||. An error may therefore name a parameter the request did
// not touch: with max_cpu_throttle at 50, raising cpu_throttle_initial to 60 fails on
// max_cpu_throttle.
bool migrate_params_check(const MigrationParameters& p, Error** errp) {
    // Both helpers build tests for a bad value, and their limits are themselves allowed: above(9)
    // accepts 9 and rejects 10, while range(1, 255) rejects 0 and 256.
    const auto above = [](uint64_t limit) { return [limit](uint64_t v) { return v > limit; }; };
    const auto range = [](uint64_t low, uint64_t high) { return [=](uint64_t v) { return v < low || v > high; }; };
    // The lower limit for max_cpu_throttle; with no initial value set it is 0, which leaves only
    // the upper limit.
    const uint64_t throttle_initial = p.cpu_throttle_initial.value_or(0);
    // The cache size needs its own test: 67108864 has a single bit set and passes, while 3145728
    // (3 MiB) has two and fails.
    if (!param_ok(p.compress_level, "compress_level", "a value between 0 and 9", above(9), errp) ||
        !param_ok(p.compress_threads, "compress_threads", "a value between 1 and 255", range(1, 255), errp) ||
        !param_ok(p.decompress_threads, "decompress_threads", "a value between 1 and 255", range(1, 255), errp) ||
        !param_ok(p.throttle_trigger_threshold, "throttle_trigger_threshold", "an integer in the range of 1 to 100",
                  range(1, 100), errp) ||
        !param_ok(p.cpu_throttle_initial, "cpu_throttle_initial", "an integer in the range of 1 to 99", range(1, 99),
                  errp) ||
        !param_ok(p.cpu_throttle_increment, "cpu_throttle_increment", "an integer in the range of 1 to 99",
                  range(1, 99), errp) ||
        !param_ok(p.downtime_limit, "downtime_limit", "an integer in the range of 0 to (2000 * 1000) ms",
                  above(2000000), errp) ||
        !param_ok(p.multifd_channels, "multifd_channels", "a value between 1 and 255", range(1, 255), errp) ||
        !param_ok(p.multifd_zlib_level, "multifd_zlib_level", "a value between 0 and 9", above(9), errp) ||
        !param_ok(p.multifd_zstd_level, "multifd_zstd_level", "a value between 0 and 20", above(20), errp) ||
        !param_ok(
            p.xbzrle_cache_size, "xbzrle_cache_size", "a power of two no less than the target page size",
            [](uint64_t v) { return v < TARGET_PAGE_SIZE || !std::has_single_bit(v); }, errp) ||
        !param_ok(p.max_cpu_throttle, "max_cpu_throttle", "an integer in the range of cpu_throttle_initial to 99",
                  range(throttle_initial, 99), errp) ||
        !param_ok(p.announce_initial, "announce_initial", "a value between 0 and 100000", above(100000), errp) ||
        !param_ok(p.announce_max, "announce_max", "a value between 0 and 100000", above(100000), errp) ||
        !param_ok(p.announce_rounds, "announce_rounds", "a value between 0 and 1000", above(1000), errp) ||
        !param_ok(p.announce_step, "announce_step", "a value between 0 and 10000", range(1, 10000), errp)) {
        return false;
    }
    if (p.block_bitmap_mapping) {
        // Caught locally first, so that the forwarded error can carry a prefix naming the
        // parameter.
        LocalError err;
        if (!dirty_bitmap_check_alias_map(*p.block_bitmap_mapping, err.out())) {
            error_forward_prefixed(errp, err.release(), "Invalid mapping given for block-bitmap-mapping: ");
            return false;
        }
    }
    // The counterpart of the zero-copy test in migrate_caps_check, this time with the capability
    // as stored and the compression and TLS credentials as proposed.
    if (migrate_get_current()->capabilities[int(MIGRATION_CAPABILITY_ZERO_COPY_SEND)] &&
        ((p.multifd_compression && *p.multifd_compression != MULTIFD_COMPRESSION_NONE) ||
         (p.tls_creds && !p.tls_creds->empty()))) {
        error_set_msg(errp, "Zero copy only available for non-compressed non-TLS multifd migration");
        return false;
    }
    return true;
}

// Both the outgoing and the incoming state are tested, so neither side can have its capabilities
// changed under a running migration.
void zmp_migrate_set_capabilities(const std::vector<MigrationCapabilityStatus>& capabilities, Error** errp) {
    MigrationState* s = migrate_get_current();
    // The destination's load set itself up for the capabilities it started with: one turned on under it (compressed
    // pages with no thread to inflate them, a channel of urgent pages that was never awaited) is met by nothing.
    if (migration_is_running(s->state) || migration_is_running(migration_incoming_get_current()->state)) {
        error_set_msg(errp, "There's a migration process in progress");
        return;
    }
    // Worked on as a copy, because migrate_caps_check changes its argument even when it fails.
    std::array<bool, MIGRATION_CAPABILITY__MAX> caps = s->capabilities;
    if (!migrate_caps_check(caps, capabilities, errp)) {
        return;
    }
    s->capabilities = caps;
}

std::vector<MigrationCapabilityStatus> zmp_query_migrate_capabilities(Error**) {
    std::vector<MigrationCapabilityStatus> list;
    // Casting the index to the enum relies on the capabilities being numbered from 0 without gaps,
    // as the array indexed by them does too.
    for (int i = 0; i < MIGRATION_CAPABILITY__MAX; ++i) {
        list.push_back({.capability = MigrationCapability(i), .state = migrate_get_current()->capabilities[i]});
    }
    return list;
}

MigrationParameters zmp_query_migrate_parameters(Error**) {
    MigrationParameters params = migrate_get_current()->parameters;
    // `params` is a copy, so filling in the member changes the reply only; the stored parameter
    // stays unset.
    if (!params.tls_authz) {
        params.tls_authz = "";
    }
    return params;
}

namespace {

// Keeps three cases apart: a member missing from the request gives nullopt, an explicit null gives
// an empty string, and text gives itself. Folding the first two together would make each request
// that omits a TLS member clear it.
std::optional<std::string> str_or_null(const std::optional<StrOrNull>& value) {
    if (!value) {
        return std::nullopt;
    }
    const std::string* text = value->u.get_if<std::string>();
    return text ? *text : std::string();
}

/// The request's members laid over `params`.
void migrate_params_apply(const MigrateSetParameters& r, MigrationParameters* p) {
// Tests whether the member was given, not its value, so a max_postcopy_bandwidth of 0 in the
// request is still applied. A new parameter needs a line below, or requests that set it are
// silently ignored.
#define APPLY(member) \
    if (r.member)     \
    p->member = r.member
    APPLY(announce_initial);
    APPLY(announce_max);
    APPLY(announce_rounds);
    APPLY(announce_step);
    APPLY(compress_level);
    APPLY(compress_threads);
    APPLY(compress_wait_thread);
    APPLY(decompress_threads);
    APPLY(throttle_trigger_threshold);
    APPLY(cpu_throttle_initial);
    APPLY(cpu_throttle_increment);
    APPLY(cpu_throttle_tailslow);
    APPLY(max_bandwidth);
    APPLY(downtime_limit);
    APPLY(x_checkpoint_delay);
    APPLY(block_incremental);
    APPLY(multifd_channels);
    APPLY(xbzrle_cache_size);
    APPLY(max_postcopy_bandwidth);
    APPLY(max_cpu_throttle);
    APPLY(multifd_compression);
    APPLY(multifd_zlib_level);
    APPLY(multifd_zstd_level);
    APPLY(block_bitmap_mapping);
#undef APPLY
    // The TLS members are StrOrNull in the request and cannot go through APPLY. The condition is
    // true for an empty string as well, so a null in the request clears the credentials and
    // migrate_use_tls then returns false.
    if (auto creds = str_or_null(r.tls_creds)) {
        p->tls_creds = std::move(creds);
    }
    if (auto hostname = str_or_null(r.tls_hostname)) {
        p->tls_hostname = std::move(hostname);
    }
    if (auto authz = str_or_null(r.tls_authz)) {
        p->tls_authz = std::move(authz);
    }
}

}  // namespace

// The order matters: merge into a copy, check, resize the cache, store, and only then pass changes
// on to a running migration.
void zmp_migrate_set_parameters(const MigrateSetParameters& request, Error** errp) {
    MigrationState* s = migrate_get_current();
    MigrationParameters params = s->parameters;
    migrate_params_apply(request, &params);
    if (!migrate_params_check(params, errp)) {
        return;
    }
    // Done before the store because it can still fail; the old parameters, including the old cache
    // size, then stay in place. It runs only if the request names the size.
    if (request.xbzrle_cache_size && xbzrle_resize_cache(*request.xbzrle_cache_size, errp) < 0) {
        return;
    }
    // Nothing after this can refuse the request.
    s->parameters = std::move(params);
    // Each limit applies to its own stage of a running migration.
    if (s->to_dst_file && request.max_bandwidth && !migration_in_postcopy()) {
        // The file is given a tenth of the parameter: the default 134217728 becomes 13421772, as
        // the integer division drops the remainder.
        zova_file_set_rate_limit(s->to_dst_file, int64_t(*request.max_bandwidth / 10));
    }
    // A limit given for the other stage is only stored at this point; no rate on the open file
    // changes for it here.
    if (s->to_dst_file && request.max_postcopy_bandwidth && migration_in_postcopy()) {
        zova_file_set_rate_limit(s->to_dst_file, int64_t(*request.max_postcopy_bandwidth / 10));
    }
    // Outside COLO the new delay is stored and nothing is notified.
    if (request.x_checkpoint_delay && migration_in_colo_state()) {
        // The new period starts now, with a checkpoint.
        colo_checkpoint_notify(s);
    }
}

}  // namespace zova
