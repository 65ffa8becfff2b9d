// The zcow2 driver's runtime options: reading them at open and reopen, the cache sizes that follow from them, the
// overlap checks they choose, and applying them to the node in the two steps of a reopen.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/options/opts.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/zdict.h"
#include "host/block/formats/luks.h"
#include "host/block/formats/zcow2/zcow2.h"
#include "host/crypto/block.h"
#include "schema/block_core.h"

namespace zova {
namespace {

// Turns the runtime options of a zcow2 node into a prepared state and then swaps that state into
// the node. The options are parsed into a plain struct, cache sizes are derived from it and from
// the disk size, and the prepare step checks the result against the image, flushes the current
// caches and builds new ones in a separate reopen state. The commit step moves that state into the
// node and the abort step drops it, so new caches and settings take effect at commit. One wrapper
// runs the steps in a single call, and a separate helper merges old option dictionaries into new
// ones, with new values winning.
constexpr uint64_t DEFAULT_L2_CACHE_MAX_SIZE = 32 * MiB;

// In seconds. It serves both as the field's initial value and as the fallback when the option is
// parsed, so the two cannot drift apart.
constexpr uint64_t DEFAULT_CACHE_CLEAN_INTERVAL = 600;

constexpr const char* overlap_help =
    "Selects which overlap checks to perform from a range of templates (none, constant, cached, all)";

constexpr ZovaOptDesc zcow2_runtime_opt_descs[] = {
    {"lazy-refcounts", ZOVA_OPT_BOOL, "Postpone refcount updates"},
    {"pass-discard-request", ZOVA_OPT_BOOL, "Pass guest discard requests to the layer below"},
    {"pass-discard-snapshot", ZOVA_OPT_BOOL, "Generate discard requests when snapshot related space is freed"},
    {"pass-discard-other", ZOVA_OPT_BOOL, "Generate discard requests when other clusters are freed"},
    {"overlap-check", ZOVA_OPT_STR, overlap_help},
    {"overlap-check.template", ZOVA_OPT_STR, overlap_help},
    {"overlap-check.main-header", ZOVA_OPT_BOOL, "Check for unintended writes into the main zcow2 header"},
    {"overlap-check.active-l1", ZOVA_OPT_BOOL, "Check for unintended writes into the active L1 table"},
    {"overlap-check.active-l2", ZOVA_OPT_BOOL, "Check for unintended writes into an active L2 table"},
    {"overlap-check.refcount-table", ZOVA_OPT_BOOL, "Check for unintended writes into the refcount table"},
    {"overlap-check.refcount-block", ZOVA_OPT_BOOL, "Check for unintended writes into a refcount block"},
    {"overlap-check.snapshot-table", ZOVA_OPT_BOOL, "Check for unintended writes into the snapshot table"},
    {"overlap-check.inactive-l1", ZOVA_OPT_BOOL, "Check for unintended writes into an inactive L1 table"},
    {"overlap-check.inactive-l2", ZOVA_OPT_BOOL, "Check for unintended writes into an inactive L2 table"},
    {"overlap-check.bitmap-directory", ZOVA_OPT_BOOL, "Check for unintended writes into the bitmap directory"},
    {"cache-size", ZOVA_OPT_SIZE, "Maximum combined metadata (L2 tables and refcount blocks) cache size"},
    {"l2-cache-size", ZOVA_OPT_SIZE, "Maximum L2 table cache size"},
    {"l2-cache-entry-size", ZOVA_OPT_SIZE, "Size of each entry in the L2 cache"},
    {"refcount-cache-size", ZOVA_OPT_SIZE, "Maximum refcount block cache size"},
    {"cache-clean-interval", ZOVA_OPT_NUMBER, "Clean unused cache entries after this time (in seconds)"},
    {"encrypt.key-secret", ZOVA_OPT_STR, "ID of secret providing zcow2 AES key or LUKS passphrase"},
};

constinit ZovaOptsGroup zcow2_runtime_opts{.name = "zcow2", .desc = zcow2_runtime_opt_descs};

/// The runtime options as the open or reopen gave them.
struct Zcow2RuntimeOptions {
    // An empty optional means that the option was not given, which is different from "off":
    // prepare then falls back on the image's feature bit here, and on the open flags or a fixed
    // default for the discard options.
    std::optional<bool> lazy_refcounts;
    std::optional<bool> pass_discard_request;
    std::optional<bool> pass_discard_snapshot;
    std::optional<bool> pass_discard_other;
    int overlap_check = ZCOW2_OL_CACHED;
    // Sizes are in bytes. Whether each one was given matters as much as its value, because
    // read_cache_sizes picks a different way to split the memory for each combination.
    std::optional<uint64_t> cache_size;
    std::optional<uint64_t> l2_cache_size;
    std::optional<uint64_t> l2_cache_entry_size;
    std::optional<uint64_t> refcount_cache_size;
    uint64_t cache_clean_interval = DEFAULT_CACHE_CLEAN_INTERVAL;
    /// The "encrypt." options without their prefix: the crypto layer's open options but for the format.
    Ref<ZDict> encrypt;
};

// Result of read_cache_sizes, in bytes. The sizes are not rounded to whole entries here; prepare
// divides them into entry counts and applies the minimums.
struct CacheSizes {
    uint64_t l2_cache_size = 0;
    uint64_t l2_cache_entry_size = 0;
    uint64_t refcount_cache_size = 0;
};

// Splits the cache memory between L2 tables and refcount blocks. Without any option the L2 cache
// gets what the whole disk needs, up to 32 MiB, and the refcount cache gets 0, which prepare
// raises to its minimum of 4 blocks. On failure it sets errp, returns false and leaves out
// untouched.
bool read_cache_sizes(BlockNode* bs, const Zcow2RuntimeOptions* opts, CacheSizes* out, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t c = uint64_t(s->cluster_size);
    // The L2 entries needed to map the whole disk, and below them the bytes they take, rounded up
    // to whole clusters. With 64 KiB clusters and 8-byte entries, a 1 GiB disk has 16384 entries,
    // so 128 KiB of cache covers it completely.
    const uint64_t max_l2_entries = div_round_up(uint64_t(bs->total_sectors) * BDRV_SECTOR_SIZE, c);
    const uint64_t max_l2_cache = align_up(max_l2_entries * l2_entry_size(s), c);
    const bool combined_set = opts && opts->cache_size;
    const bool l2_set = opts && opts->l2_cache_size;
    const bool refcount_set = opts && opts->refcount_cache_size;
    const bool entry_set = opts && opts->l2_cache_entry_size;
    const uint64_t combined = combined_set ? *opts->cache_size : 0;
    const uint64_t l2_given = l2_set ? *opts->l2_cache_size : DEFAULT_L2_CACHE_MAX_SIZE;
    uint64_t refcount_cache = refcount_set ? *opts->refcount_cache_size : 0;
    uint64_t entry_size = entry_set ? *opts->l2_cache_entry_size : c;
    // A larger L2 cache than the disk can use is cut down without an error. When a combined size
    // is also given, the part cut off here goes to the refcount cache below.
    uint64_t l2_cache = std::min(max_l2_cache, l2_given);
    if (combined_set) {
        if (l2_set && refcount_set) {
            error_set_msg(errp, "cache-size, l2-cache-size and refcount-cache-size may not be set at the same time");
            return false;
        }
        // Together with the next check this keeps the subtractions below from wrapping, since all
        // the sizes are unsigned. The value compared is the one the user gave, before it was
        // capped to the disk size.
        if (l2_set && l2_given > combined) {
            error_set_msg(errp, "l2-cache-size may not exceed cache-size");
            return false;
        }
        if (refcount_cache > combined) {
            error_set_msg(errp, "refcount-cache-size may not exceed cache-size");
            return false;
        }
        // The size that was not given gets the rest of the combined size. With cache-size 4 MiB,
        // l2-cache-size 2 MiB and a disk that needs 128 KiB of L2 tables, the refcount cache
        // becomes 4 MiB minus 128 KiB.
        if (l2_set) {
            refcount_cache = combined - l2_cache;
        } else if (refcount_set) {
            l2_cache = combined - refcount_cache;
        } else if (combined >= max_l2_cache + 4 * c) {
            // Enough for every L2 table plus at least four refcount blocks. With 64 KiB clusters,
            // a need of 128 KiB and cache-size 1 MiB, the L2 cache gets 128 KiB and the refcount
            // cache the other 896 KiB.
            l2_cache = max_l2_cache;
            refcount_cache = combined - max_l2_cache;
        } else {
            // Too little for everything, so the refcount cache gets its four clusters first and L2
            // what is left. With the same disk and cache-size 300 KiB, that is 256 KiB for
            // refcounts and 44 KiB for L2.
            refcount_cache = std::min(combined, 4 * c);
            l2_cache = combined - refcount_cache;
        }
    }
    // When the cache cannot hold all L2 tables, smaller entries let it keep pieces from more
    // places of the disk. This must come after the split above, which may have changed l2_cache.
    // An entry size given by the user is kept.
    if (l2_cache < max_l2_cache && !entry_set) {
        entry_size = std::min<uint64_t>(c, 4096);
    }
    // The last test finds values that are not powers of two: 4096 & 4095 is 0, but 6144 & 6143 is
    // 4096. Zero would pass that test, and is caught by the lower bound.
    if (entry_size < 512 || entry_size > c || (entry_size & (entry_size - 1))) {
        error_set_msg(errp, "L2 cache entry size must be a power of two between %d and the cluster size (%d)", 512,
                      s->cluster_size);
        return false;
    }
    out->l2_cache_size = l2_cache;
    out->l2_cache_entry_size = entry_size;
    out->refcount_cache_size = refcount_cache;
    return true;
}

// Maps a template name that users can give to the set of overlap bits it stands for.
struct OverlapTemplate {
    const char* name;
    int bits;
};

constexpr OverlapTemplate overlap_templates[] = {
    {"none", ZCOW2_OL_NONE},
    {"constant", ZCOW2_OL_CONSTANT},
    {"cached", ZCOW2_OL_CACHED},
    {"all", ZCOW2_OL_ALL},
};

// The per-check options, in the order of the overlap bits.
constexpr const char* overlap_check_options[ZCOW2_OL_MAX_BITNR] = {
    "overlap-check.main-header",    "overlap-check.active-l1",      "overlap-check.active-l2",
    "overlap-check.refcount-table", "overlap-check.refcount-block", "overlap-check.snapshot-table",
    "overlap-check.inactive-l1",    "overlap-check.inactive-l2",    "overlap-check.bitmap-directory",
};

// Fills out from the dictionary. The "encrypt." options are split off first, for the crypto layer
// to parse later. When it returns false, out may be partly filled and must not be used.
bool read_runtime_options(ZDict* options, Zcow2RuntimeOptions* out, Error** errp) {
    out->encrypt = zdict_extract_prefixed(options, "encrypt.");
    UniqueOpts opts(zova_opts_create(&zcow2_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return false;
    }
    // Looks for the option before reading it, so that an option left out stays distinguishable
    // from one set to false.
    auto opt_bool = [&](const char* name) -> std::optional<bool> {
        if (!zova_opt_find(opts.get(), name)) {
            return std::nullopt;
        }
        return zova_opt_bool_value(opts.get(), name, false);
    };
    auto opt_size = [&](const char* name) -> std::optional<uint64_t> {
        if (!zova_opt_find(opts.get(), name)) {
            return std::nullopt;
        }
        return zova_opt_size_value(opts.get(), name, 0);
    };
    out->lazy_refcounts = opt_bool("lazy-refcounts");
    out->pass_discard_request = opt_bool("pass-discard-request");
    out->pass_discard_snapshot = opt_bool("pass-discard-snapshot");
    out->pass_discard_other = opt_bool("pass-discard-other");
    out->cache_size = opt_size("cache-size");
    out->l2_cache_size = opt_size("l2-cache-size");
    out->l2_cache_entry_size = opt_size("l2-cache-entry-size");
    out->refcount_cache_size = opt_size("refcount-cache-size");
    out->cache_clean_interval = zova_opt_number_value(opts.get(), "cache-clean-interval", DEFAULT_CACHE_CLEAN_INTERVAL);
    // The commit step stores the interval in 32 bits, so a larger value has to be refused here,
    // where an error can still be reported.
    if (out->cache_clean_interval > UINT32_MAX) {
        error_set_msg(errp, "Cache clean interval too big");
        return false;
    }
    const char* opt_overlap = zova_opt_value(opts.get(), "overlap-check");
    const char* opt_template = zova_opt_value(opts.get(), "overlap-check.template");
    // Both names select the same template. Giving both is accepted as long as the values are
    // equal.
    if (opt_overlap && opt_template && strcmp(opt_overlap, opt_template) != 0) {
        error_set_msg(errp,
                      "Conflicting values for zcow2 options 'overlap-check' ('%s') and "
                      "'overlap-check.template' ('%s')",
                      opt_overlap, opt_template);
        return false;
    }
    const char* name = opt_overlap ? opt_overlap : opt_template ? opt_template : "cached";
    const OverlapTemplate* chosen = nullptr;
    for (const OverlapTemplate& t : overlap_templates) {
        if (strcmp(t.name, name) == 0) {
            chosen = &t;
        }
    }
    if (!chosen) {
        error_set_msg(errp,
                      "Unsupported value '%s' for zcow2 option 'overlap-check'. Allowed are any of the following: "
                      "none, constant, cached, all",
                      name);
        return false;
    }
    // Drops the struct's initial value, since the mask is built bit by bit. The template only
    // supplies the default of each bit, and a per-check option overrides it: "none" with
    // "overlap-check.active-l2" switched on finds that name at index 2 and yields the mask 1 << 2,
    // that is 4.
    out->overlap_check = 0;
    for (int i = 0; i < ZCOW2_OL_MAX_BITNR; i++) {
        if (zova_opt_bool_value(opts.get(), overlap_check_options[i], chosen->bits & (1 << i))) {
            out->overlap_check |= 1 << i;
        }
    }
    return true;
}

}  // namespace

// Checks the options and collects everything that commit will install in r. It returns 0 or a
// negative errno with errp set; after a failure the caller has to run zcow2_update_options_abort,
// because r may already own new caches.
int zcow2_update_options_prepare(BlockNode* bs, Zcow2ReopenState* r, ZDict* options, int flags, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    Zcow2RuntimeOptions runtime;
    const Zcow2RuntimeOptions* opts = &runtime;
    if (!read_runtime_options(options, &runtime, errp)) {
        return -EINVAL;
    }
    CacheSizes sizes;
    if (!read_cache_sizes(bs, opts, &sizes, errp)) {
        return -EINVAL;
    }
    // A cache gets at least two L2 entries, however small the requested size. 44 KiB with 4 KiB
    // entries gives 11; 0 gives 2. The limit below exists because the count is passed on as an
    // int.
    const uint64_t l2_cache_entries = std::max<uint64_t>(sizes.l2_cache_size / sizes.l2_cache_entry_size, 2);
    if (l2_cache_entries > INT_MAX) {
        error_set_msg(errp, "L2 cache size too big");
        return -EINVAL;
    }
    // Refcount blocks are cached as whole clusters, never in slices, so the divisor is the cluster
    // size. The default size of 0 ends up as 4 blocks.
    const uint64_t refcount_cache_entries = std::max<uint64_t>(sizes.refcount_cache_size / s->cluster_size, 4);
    if (refcount_cache_entries > INT_MAX) {
        error_set_msg(errp, "Refcount cache size too big");
        return -EINVAL;
    }
    int ret = 0;
    // The node has no caches yet when it is first opened. Existing ones are written out now
    // because commit destroys them, and unlike commit this step can still report a failed write.
    if (s->l2_table_cache) {
        ret = zcow2_cache_flush(bs, s->l2_table_cache.get());
        if (ret) {
            error_set_errno_msg(errp, -ret, "Failed to flush the L2 table cache");
            return ret;
        }
    }
    if (s->refcount_block_cache) {
        ret = zcow2_cache_flush(bs, s->refcount_block_cache.get());
        if (ret) {
            error_set_errno_msg(errp, -ret, "Failed to flush the refcount block cache");
            return ret;
        }
    }
    // Entries per slice, not bytes: 4096-byte cache entries with 8-byte L2 entries give 512. It
    // must match the entry size of the cache created next, so the two are installed together at
    // commit.
    r->l2_slice_size = int(sizes.l2_cache_entry_size / l2_entry_size(s));
    r->l2_table_cache = zcow2_cache_create(bs, int(l2_cache_entries), unsigned(sizes.l2_cache_entry_size));
    r->refcount_block_cache = zcow2_cache_create(bs, int(refcount_cache_entries), unsigned(s->cluster_size));
    if (!r->l2_table_cache || !r->refcount_block_cache) {
        error_set_msg(errp, "Could not allocate metadata caches");
        return -ENOMEM;
    }
    r->cache_clean_interval = opts->cache_clean_interval;

    r->use_lazy_refcounts =
        opts && opts->lazy_refcounts ? *opts->lazy_refcounts : (s->compatible_features & ZCOW2_COMPAT_LAZY_REFCOUNTS);
    if (r->use_lazy_refcounts && s->zcow_version < 3) {
        error_set_msg(errp, "Lazy refcounts require a zcow2 image with at least zova 1.1 compatibility level");
        return -EINVAL;
    }
    // Runs only when lazy refcounts go from on to off. The comparison needs the node's old
    // setting, which commit overwrites later.
    if (s->use_lazy_refcounts && !r->use_lazy_refcounts) {
        ret = zcow2_mark_clean(bs);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to disable lazy refcounts");
            return ret;
        }
    }
    r->overlap_check = opts->overlap_check;

    // Indexed by the discard type that callers pass when they free clusters; update_refcount looks
    // its type up here. The first two entries are fixed. Without options, guest requests follow
    // the unmap open flag, snapshot frees are discarded and other frees are not.
    r->discard_passthrough[ZCOW2_DISCARD_NEVER] = false;
    r->discard_passthrough[ZCOW2_DISCARD_ALWAYS] = true;
    r->discard_passthrough[ZCOW2_DISCARD_REQUEST] =
        opts && opts->pass_discard_request ? *opts->pass_discard_request : (flags & BDRV_O_UNMAP) != 0;
    r->discard_passthrough[ZCOW2_DISCARD_SNAPSHOT] =
        opts && opts->pass_discard_snapshot ? *opts->pass_discard_snapshot : true;
    r->discard_passthrough[ZCOW2_DISCARD_OTHER] = opts && opts->pass_discard_other ? *opts->pass_discard_other : false;

    ZDict* encrypt = opts->encrypt.get();
    const std::optional<std::string> format = zdict_try_string(encrypt, "format");
    // The header's method names the format; the options may only repeat it. "aes" is the legacy format's
    // name for users, "zcow" the crypto layer's.
    const char* crypto_format = nullptr;
    switch (s->crypt_method_header) {
    case ZCOW_CRYPT_NONE:
        if (format) {
            error_set_msg(errp, "No encryption in image header, but options specified format '%s'", format->c_str());
            return -EINVAL;
        }
        // An unencrypted image is done here and leaves r without crypto options. Any new step that
        // must run for all images belongs above the switch.
        return 0;
    case ZCOW_CRYPT_AES:
        if (format && *format != "aes") {
            error_set_msg(errp, "Header reported 'aes' encryption format but options specify '%s'", format->c_str());
            return -EINVAL;
        }
        crypto_format = "zcow";
        break;
    case ZCOW_CRYPT_LUKS:
        if (format && *format != "luks") {
            error_set_msg(errp, "Header reported 'luks' encryption format but options specify '%s'", format->c_str());
            return -EINVAL;
        }
        crypto_format = "luks";
        break;
    default: error_set_msg(errp, "Unsupported encryption method %d", s->crypt_method_header); return -EINVAL;
    }
    // Replaces the user's name only after it was compared with the header, so "aes" becomes "zcow"
    // before the crypto layer parses the dictionary.
    zdict_put_string(encrypt, "format", crypto_format);
    std::optional<ZCryptoBlockOpenOptions> crypto_opts = block_crypto_parse_open_options(encrypt, errp);
    if (!crypto_opts) {
        return -EINVAL;
    }
    r->crypto_opts = std::make_unique<ZCryptoBlockOpenOptions>(std::move(*crypto_opts));
    return 0;
}

// Installs what prepare built. It has no way to report an error, so everything that can fail
// belongs in prepare. The old caches were flushed there, and are destroyed before the new ones
// take their place.
void zcow2_update_options_commit(BlockNode* bs, Zcow2ReopenState* r) {
    Zcow2State* s = zcow2_state(bs);
    zcow2_cache_destroy(s->l2_table_cache);
    zcow2_cache_destroy(s->refcount_block_cache);
    s->l2_table_cache = std::move(r->l2_table_cache);
    s->refcount_block_cache = std::move(r->refcount_block_cache);
    s->l2_slice_size = r->l2_slice_size;
    s->overlap_check = r->overlap_check;
    s->use_lazy_refcounts = r->use_lazy_refcounts;
    std::copy(std::begin(r->discard_passthrough), std::end(r->discard_passthrough), s->discard_passthrough);
    // The timer is restarted when the interval changes or when none is set. The old timer is
    // removed before the new interval is stored, and the new one is started after that. The cast
    // cannot lose bits, as the interval was limited while parsing.
    if (s->cache_clean_interval != r->cache_clean_interval || !s->cache_clean_timer_set) {
        cache_clean_timer_del(bs);
        s->cache_clean_interval = uint32_t(r->cache_clean_interval);
        cache_clean_timer_init(bs, bdrv_get_aio_context(bs));
    }
    s->crypto_opts = std::move(r->crypto_opts);
}

// Drops what a failed or abandoned prepare left in r. It takes no node, and so cannot disturb the
// caches still in use.
void zcow2_update_options_abort(Zcow2ReopenState* r) {
    zcow2_cache_destroy(r->l2_table_cache);
    zcow2_cache_destroy(r->refcount_block_cache);
    r->crypto_opts.reset();
}

// Runs both steps in one go, for callers that have no other work to do between them.
int zcow2_update_options(BlockNode* bs, ZDict* options, int flags, Error** errp) {
    Zcow2ReopenState r;
    const int ret = zcow2_update_options_prepare(bs, &r, options, flags, errp);
    if (ret >= 0) {
        zcow2_update_options_commit(bs, &r);
    } else {
        zcow2_update_options_abort(&r);
    }
    return ret;
}

// Completes options with the entries of old_options that it does not name itself. Both
// dictionaries change, since old entries that a new one supersedes are removed from old_options
// before the merge.
void zcow2_join_options(ZDict* options, ZDict* old_options) {
    // A new template replaces the whole old selection. If old per-check options survived, they
    // would override bits of the new template. A new per-check option alone does not get here, and
    // so refines the old template.
    if (zdict_has_key(options, "overlap-check") || zdict_has_key(options, "overlap-check.template")) {
        zdict_remove(old_options, "overlap-check");
        zdict_remove(old_options, "overlap-check.template");
        for (const char* name : overlap_check_options) {
            zdict_remove(old_options, name);
        }
    }
    // Has to be read before the merge, which may copy an old "cache-size" into options. Old
    // separate sizes are dropped next to a new combined size, because read_cache_sizes would
    // refuse all three together, or an old part larger than the new total.
    const bool new_cache_size = zdict_has_key(options, "cache-size");
    if (new_cache_size) {
        zdict_remove(old_options, "l2-cache-size");
        zdict_remove(old_options, "refcount-cache-size");
    }
    for (const ZDictEntry& entry : *old_options) {
        if (!zdict_has_key(options, entry.key)) {
            zdict_put_value(options, entry.key, entry.value);
        }
    }
    // An old combined size never overrides new separate sizes.
    if (!new_cache_size && (zdict_has_key(options, "l2-cache-size") || zdict_has_key(options, "refcount-cache-size"))) {
        zdict_remove(options, "cache-size");
    }
}

}  // namespace zova
