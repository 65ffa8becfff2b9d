// The error-injection filter, for testing the block layer and the image formats: rules react to the debug
// events that formats raise and to the filter's own requests, injecting errors, changing a state number or
// suspending a request until a test resumes it. It can also impose request limits on the layer above and
// check that they are kept.

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/protocol_stdout.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "machine/cpu/accel.h"
#include "schema/block_ops.h"
#include "schema/block_options.h"

namespace zova {
namespace {

// Sizes the rules array of BlkdebugState: each event value from 0 up to but not including
// BLKDBG__MAX indexes its own list.
constexpr int BLKDBG_EVENT_COUNT = static_cast<int>(BLKDBG__MAX);

// blkdebug_debug_event uses these values as indexes into a tally of three ints, so a fourth action
// needs a larger array there.
enum class RuleAction { InjectError, SetState, Suspend };

/// Bits of an inject-error rule's mask of request types.
constexpr unsigned iotype_bit(BlkdebugIOType type) { return 1u << static_cast<unsigned>(type); }
// What an inject-error rule without an iotype matches. Block status queries are left out, so they
// fail only under a rule that names that type.
constexpr unsigned IOTYPE_DEFAULT = iotype_bit(BLKDEBUG_IO_TYPE_READ) | iotype_bit(BLKDEBUG_IO_TYPE_WRITE) |
                                    iotype_bit(BLKDEBUG_IO_TYPE_WRITE_ZEROES) | iotype_bit(BLKDEBUG_IO_TYPE_DISCARD) |
                                    iotype_bit(BLKDEBUG_IO_TYPE_FLUSH);

// One struct serves all three actions, and `action` tells which group of fields counts. A rule is
// held by shared_ptr because an inject-error rule can sit in its event's list and in the active
// list at the same time.
struct BlkdebugRule {
    int event = 0;
    // The state number the filter must be in for the rule to react to its event. It is compared
    // when the event fires, not when a request is checked.
    RuleAction action = RuleAction::InjectError;
    int state = 0;  ///< 0 applies in every state.
    // Inject error.
    unsigned iotype_mask = 0;
    // A positive errno value, negated when it is given to the request. With 0 a matching rule lets
    // the request through and also hides the rules behind it in the active list.
    int error = 0;
    // True fails the request without yielding to the event loop first.
    bool immediately = false;
    // True drops the rule from the active list after it has failed one request. It stays in its
    // event's list, so the next such event arms it again.
    bool once = false;
    // Byte offset that a request must cover to be hit; -1 matches requests at every offset, and
    // those without a range, such as a flush.
    int64_t offset = -1;
    // Set state.
    int new_state = 0;
    // Suspend.
    std::string tag;
};

using RuleList = std::list<std::shared_ptr<BlkdebugRule>>;

// A coroutine parked by a breakpoint. The same coroutine can appear more than once if several
// breakpoints matched one event; it then needs one resume per entry.
struct BlkdebugSuspendedReq {
    ZovaCoroutine* co = nullptr;
    std::string tag;
};

// The state of one filter node. `lock` guards the state number, the rule lists and the suspended
// requests once the node is in use; it is not held while a coroutine yields or is re-entered.
struct BlkdebugState : DriverState {
    // This and the five limits after it are in bytes, and 0 means not set: blkdebug_refresh_limits
    // then leaves the node's own value alone.
    uint64_t align = 0;
    uint64_t max_transfer = 0;
    uint64_t opt_write_zero = 0;
    uint64_t max_write_zero = 0;
    uint64_t opt_discard = 0;
    uint64_t max_discard = 0;
    // Permission bits added to what the filter asks of its child, whatever its parents need.
    uint64_t take_child_perms = 0;
    // Permission bits taken away from what the filter lets others share on its child.
    uint64_t unshare_child_perms = 0;
    // Kept after the open because blkdebug_refresh_filename builds the node's name from it.
    std::optional<std::string> config_file;
    // The number that rules compare with their own `state`. Open sets it to 1, since 0 in a rule
    // stands for every state.
    int state = 0;
    // One list per event, newest rule first, because rules are added at the front.
    RuleList rules[BLKDBG_EVENT_COUNT];
    RuleList active_rules;  ///< The inject-error rules armed by the latest event that armed any.
    std::list<BlkdebugSuspendedReq> suspended_reqs;
    ZovaMutex lock;
};

// For rule_check, which is given the node and not the driver state.
BlkdebugState* state_of(BlockNode* bs) { return driver_state<BlkdebugState>(bs); }

// Rule sections, shared by every node and emptied after each open.
constexpr ZovaOptDesc inject_error_descs[] = {
    {"event", ZOVA_OPT_STR, nullptr},        {"state", ZOVA_OPT_NUMBER, nullptr},  {"iotype", ZOVA_OPT_STR, nullptr},
    {"errno", ZOVA_OPT_NUMBER, nullptr},     {"sector", ZOVA_OPT_NUMBER, nullptr}, {"once", ZOVA_OPT_BOOL, nullptr},
    {"immediately", ZOVA_OPT_BOOL, nullptr},
};
constinit ZovaOptsGroup inject_error_opts{.name = "inject-error", .desc = inject_error_descs};

constexpr ZovaOptDesc set_state_descs[] = {
    {"event", ZOVA_OPT_STR, nullptr},
    {"state", ZOVA_OPT_NUMBER, nullptr},
    {"new_state", ZOVA_OPT_NUMBER, nullptr},
};
constinit ZovaOptsGroup set_state_opts{.name = "set-state", .desc = set_state_descs};

// The order matters: read_config pairs the groups with its array of actions by index.
ZovaOptsGroup* const config_groups[] = {&inject_error_opts, &set_state_opts};

// The filter's own options. The rule sections are parsed by read_config and the permission lists
// by read_perm_list, so neither is listed here.
constexpr ZovaOptDesc blkdebug_runtime_descs[] = {
    {"config", ZOVA_OPT_STR, "Path to the configuration file"},
    {"x-image", ZOVA_OPT_STR, "[internal use only, will be removed]"},
    {"align", ZOVA_OPT_SIZE, "Required alignment in bytes"},
    {"max-transfer", ZOVA_OPT_SIZE, "Maximum transfer size in bytes"},
    {"opt-write-zero", ZOVA_OPT_SIZE, "Optimum write zero alignment in bytes"},
    {"max-write-zero", ZOVA_OPT_SIZE, "Maximum write zero size in bytes"},
    {"opt-discard", ZOVA_OPT_SIZE, "Optimum discard alignment in bytes"},
    {"max-discard", ZOVA_OPT_SIZE, "Maximum discard size in bytes"},
};
constinit ZovaOptsGroup blkdebug_runtime_opts{.name = "blkdebug", .desc = blkdebug_runtime_descs};

// The array carries no length, so the closing nullptr marks its end.
constexpr const char* blkdebug_strong_runtime_opts[] = {
    "config",         "inject-error.",  "set-state.",  "align",       "max-transfer",
    "opt-write-zero", "max-write-zero", "opt-discard", "max-discard", nullptr};

// Builds a rule from one parsed section and puts it in the list of its event. Returns 0, or -1
// with `errp` set; nothing is added to the lists on failure, because the insertion is the last
// step.
int add_rule(BlkdebugState* s, RuleAction action, ZovaOpts* opts, Error** errp) {
    const char* event_name = zova_opt_value(opts, "event");
    if (!event_name) {
        error_set_msg(errp, "Missing event name for rule");
        return -1;
    }
    const std::optional<BlkdebugEvent> event = zapi_enum_parse<BlkdebugEvent>(event_name, errp);
    if (!event) {
        return -1;
    }
    auto rule = std::make_shared<BlkdebugRule>();
    rule->event = static_cast<int>(*event);
    rule->action = action;
    rule->state = static_cast<int>(zova_opt_number_value(opts, "state", 0));
    if (action == RuleAction::InjectError) {
        rule->error = static_cast<int>(zova_opt_number_value(opts, "errno", EIO));
        rule->once = zova_opt_bool_value(opts, "once", false);
        rule->immediately = zova_opt_bool_value(opts, "immediately", false);
        // The default is all ones as an unsigned number, which becomes -1 after the cast: no
        // sector given, so the rule is not tied to a place. Otherwise the sector is turned into a
        // byte offset, the unit that requests use.
        const auto sector = static_cast<int64_t>(zova_opt_number_value(opts, "sector", static_cast<uint64_t>(-1)));
        rule->offset = sector == -1 ? -1 : sector * BDRV_SECTOR_SIZE;
        if (const char* iotype = zova_opt_value(opts, "iotype")) {
            const std::optional<BlkdebugIOType> type = zapi_enum_parse<BlkdebugIOType>(iotype, errp);
            if (!type) {
                return -1;
            }
            // A named type replaces the default mask rather than adding to it, so the rule hits
            // that one type alone.
            rule->iotype_mask = iotype_bit(*type);
        } else {
            rule->iotype_mask = IOTYPE_DEFAULT;
        }
    } else {
        rule->new_state = static_cast<int>(zova_opt_number_value(opts, "new_state", 0));
    }
    LockGuard guard(s->lock);
    // Adding at the front reverses the order. If A is added before B, the list reads B, A;
    // blkdebug_debug_event puts inject-error rules at the front again as it arms them, so the
    // active list reads A, B and rule_check tries A first.
    s->rules[rule->event].push_front(std::move(rule));
    return 0;
}

// Collects rule sections from the file, if there is one, and from `options`, then turns them into
// rules. Both sources fill the same shared groups, so rules from the two add up. Returns 0 or a
// negative errno value.
int read_config(BlkdebugState* s, const char* filename, ZDict* options, Error** errp) {
    int ret = 0;
    if (filename) {
        // The "e" asks for close-on-exec, so that a child process does not inherit the descriptor.
        FILE* f = fopen(filename, "re");
        if (!f) {
            // errno is saved at once, since a later call may overwrite it before it is used for
            // the message and the result.
            const int error = errno;
            error_set_errno_msg(errp, error, "Could not read blkdebug config file");
            return -error;
        }
        ret = zova_config_parse_file(f, config_groups, filename, errp);
        fclose(f);
        if (ret < 0) {
            ret = -EINVAL;
        }
    }
    if (ret >= 0 && !config_parse_zdict_section(options, config_groups, errp)) {
        ret = -EINVAL;
    }
    if (ret >= 0) {
        // Must stay in step with config_groups: index 0 is inject-error and index 1 is set-state.
        const RuleAction actions[] = {RuleAction::InjectError, RuleAction::SetState};
        for (size_t i = 0; i < 2 && ret >= 0; i++) {
            ret = zova_opts_foreach(
                config_groups[i],
                [s, action = actions[i]](ZovaOpts* opts, Error** e) { return add_rule(s, action, opts, e); }, errp);
            if (ret < 0) {
                ret = -EINVAL;
            }
        }
    }
    // Reached after a parse error as well as after success. The groups are shared by all nodes, so
    // sections left behind would become rules of the next filter to be opened.
    for (ZovaOptsGroup* group : config_groups) {
        zova_opts_group_clear(group);
    }
    return ret < 0 ? ret : 0;
}

// Splits "blkdebug:config:image" at the first colon after the prefix.
// "blkdebug:rules.conf:proto:disk" gives config "rules.conf" and x-image "proto:disk", so the
// image part may hold colons but the config path may not.
void blkdebug_parse_filename(const char* filename, ZDict* options, Error** errp) {
    std::string_view name = filename;
    if (!name.starts_with("blkdebug:")) {
        // Without the prefix the whole name is the image and no config file is set.
        zdict_put_string(options, "x-image", name);
        return;
    }
    name.remove_prefix(strlen("blkdebug:"));
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
        error_set_msg(errp, "blkdebug requires both config file and image path");
        return;
    }
    // The config part may be empty: "blkdebug::disk.img" sets x-image alone. The colon itself is
    // required, or the name is refused above.
    if (colon > 0) {
        zdict_put_string(options, "config", name.substr(0, colon));
    }
    zdict_put_string(options, "x-image", name.substr(colon + 1));
}

// Gathers the permissions listed under keys that start with `prefix` and ORs their bits into
// `dest`. Returns false with `errp` set at the first value that is not a string or not a known
// permission; entries before it have then already been taken out.
bool read_perm_list(ZDict* options, const char* prefix, uint64_t* dest, Error** errp) {
    // The keys are copied first because the second loop removes entries, which must not happen
    // while the dictionary is being iterated.
    std::vector<std::string> keys;
    for (const ZDictEntry& entry : *options) {
        if (entry.key.starts_with(prefix)) {
            keys.push_back(entry.key);
        }
    }
    for (const std::string& key : keys) {
        const char* value = zdict_get_string_opt(options, key);
        if (!value) {
            error_set_msg(errp, "Invalid parameter type for '%s', expected: string", key.c_str());
            return false;
        }
        const std::optional<BlockPermission> perm = zapi_enum_parse<BlockPermission>(value, errp);
        if (!perm) {
            return false;
        }
        *dest |= bdrv_zapi_perm_to_blk_perm(*perm);
        zdict_remove(options, key);
    }
    return true;
}

// Declared ahead because blkdebug_open fires an event itself.
void blkdebug_debug_event(BlkdebugState* s, int event);

// Rules are loaded first, then the child is opened, then the limits are checked, as they depend on
// the child's alignment. The event fired at the end cannot suspend the open: configuration yields
// only inject-error and set-state rules, and breakpoints come later through
// blkdebug_debug_breakpoint.
int blkdebug_open(BlkdebugState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    UniqueOpts opts(zova_opts_create(&blkdebug_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    if (const char* config = zova_opt_value(opts.get(), "config")) {
        s->config_file = config;
    }
    int ret = read_config(s, s->config_file ? s->config_file->c_str() : nullptr, options, errp);
    if (ret < 0) {
        return ret;
    }
    s->state = 1;
    // read_perm_list removes the keys it has handled, so they are gone from `options` when the
    // child is opened with the same dictionary.
    if (!read_perm_list(options, "take-child-perms.", &s->take_child_perms, errp) ||
        !read_perm_list(options, "unshare-child-perms.", &s->unshare_child_perms, errp)) {
        return -EINVAL;
    }
    if (bdrv_open_file_child(zova_opt_value(opts.get(), "x-image"), options, "image", bs, errp) < 0) {
        return -EINVAL;
    }
    BlockNode* child = bs->file->bs;
    // Requests are passed down with their flags as they came, so the flags the child must carry
    // out are offered only if the child supports them.
    bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED | (BDRV_REQ_FORCE_UNIT_ACCESS & child->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_DATA_UNCHANGED |
        ((BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_UNMAP_OK | BDRV_REQ_NO_FALLBACK) & child->supported_zero_flags);

    // Accepts 0 as not set. Other values must be below INT32_MAX, which lets
    // blkdebug_refresh_limits narrow them without loss, and a multiple of `multiple_of`. With
    // 4096, a limit of 65536 passes and 6000 is refused.
    auto check = [&](const char* name, uint64_t value, uint64_t multiple_of) {
        if (value && (value >= INT32_MAX || (multiple_of && value % multiple_of))) {
            error_set_msg(errp, "Cannot meet constraints with %s %lu", name, value);
            return false;
        }
        return true;
    };
    s->align = zova_opt_size_value(opts.get(), "align", 0);
    // The alignment must be a power of two as well as below INT32_MAX.
    if (s->align && (s->align >= INT32_MAX || !std::has_single_bit(s->align))) {
        error_set_msg(errp, "Cannot meet constraints with align %lu", s->align);
        return -EINVAL;
    }
    // The limits must suit the stricter of the two alignments, this filter's or the child's.
    const uint64_t align = std::max<uint64_t>(s->align, child->bl.request_alignment);
    s->max_transfer = zova_opt_size_value(opts.get(), "max-transfer", 0);
    s->opt_write_zero = zova_opt_size_value(opts.get(), "opt-write-zero", 0);
    s->max_write_zero = zova_opt_size_value(opts.get(), "max-write-zero", 0);
    s->opt_discard = zova_opt_size_value(opts.get(), "opt-discard", 0);
    s->max_discard = zova_opt_size_value(opts.get(), "max-discard", 0);
    // A maximum must also be a multiple of the matching optimum. With align 4096 and
    // opt-write-zero 8192, a max-write-zero of 12288 is refused: it is three times 4096 but not a
    // multiple of 8192.
    if (!check("max-transfer", s->max_transfer, align) || !check("opt-write-zero", s->opt_write_zero, align) ||
        !check("max-write-zero", s->max_write_zero, std::max(s->opt_write_zero, align)) ||
        !check("opt-discard", s->opt_discard, align) ||
        !check("max-discard", s->max_discard, std::max(s->opt_discard, align))) {
        bdrv_unref_child(bs, bs->file);
        bs->file = nullptr;
        return -EINVAL;
    }
    // Rules on "none" act at once.
    blkdebug_debug_event(s, static_cast<int>(BLKDBG_NONE));
    return 0;
}

/// The error an armed rule gives the request, after a turn of the event loop unless the rule says at once.
int rule_check(BlockNode* bs, uint64_t offset, uint64_t bytes, BlkdebugIOType iotype) {
    BlkdebugState* s = state_of(bs);
    int error = 0;
    bool immediately = false;
    {
        // Held for the search only; the block ends before the coroutine may yield below.
        LockGuard guard(s->lock);
        for (auto it = s->active_rules.begin(); it != s->active_rules.end(); ++it) {
            const BlkdebugRule& rule = **it;
            // The rule's offset must lie in the half-open range of the request. An offset of 4096
            // hits a request for bytes 0 to 8191 but not one that starts at 8192. A request of
            // zero bytes is hit only by rules with offset -1.
            const bool in_range = rule.offset == -1 || (bytes && static_cast<uint64_t>(rule.offset) >= offset &&
                                                        static_cast<uint64_t>(rule.offset) < offset + bytes);
            if (in_range && (rule.iotype_mask & iotype_bit(iotype))) {
                // Both values are copied out because the erase below may drop the rule from the
                // list, and they are used after the lock is released.
                error = rule.error;
                immediately = rule.immediately;
                if (error && rule.once) {
                    s->active_rules.erase(it);
                }
                // The first match decides, even if its error is 0. Leaving the loop here also
                // means that the iterator is not used after the erase.
                break;
            }
        }
    }
    if (!error) {
        return 0;
    }
    if (!immediately) {
        // Scheduled before the yield, because the yield returns only when something enters the
        // coroutine again.
        aio_co_schedule(zova_get_current_aio_context(), zova_coroutine_self());
        zova_coroutine_yield();
    }
    return -error;
}

int blkdebug_co_preadv(BlkdebugState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    const uint32_t align = bs->bl.request_alignment;
    // The layer above must keep to the limits this node imposes.
    assert(offset % align == 0 && bytes % align == 0);
    // A max_transfer of 0 means no limit, as in the other checks of this kind.
    assert(!bs->bl.max_transfer || bytes <= bs->bl.max_transfer);
    // Checked before the child is called, so a failed read never reaches it and leaves the
    // caller's buffer as it was.
    const int err = rule_check(bs, static_cast<uint64_t>(offset), static_cast<uint64_t>(bytes), BLKDEBUG_IO_TYPE_READ);
    if (err) {
        return err;
    }
    return bdrv_co_preadv(bs->file, offset, bytes, ziov, flags);
}

int blkdebug_co_pwritev(BlkdebugState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    const uint32_t align = bs->bl.request_alignment;
    assert(offset % align == 0 && bytes % align == 0);
    assert(!bs->bl.max_transfer || bytes <= bs->bl.max_transfer);
    // An injected error comes back before anything is sent down, so the image keeps its old
    // contents.
    const int err = rule_check(bs, static_cast<uint64_t>(offset), static_cast<uint64_t>(bytes), BLKDEBUG_IO_TYPE_WRITE);
    if (err) {
        return err;
    }
    return bdrv_co_pwritev(bs->file, offset, bytes, ziov, flags);
}

int blkdebug_co_pwrite_zeroes(BlkdebugState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    // Writing zeros has its own granularity; the larger of the two alignments is the one the
    // request must keep to.
    const int64_t align = std::max<int64_t>(bs->bl.request_alignment, bs->bl.zeroes_alignment);
    // A piece smaller than the alignment must lie within one aligned unit. With 4096, offset 4608
    // and 1024 bytes pass: the first byte and the last, 5631, both fall in unit 1. No rule is
    // consulted on this path.
    if (bytes < align) {
        // The block layer writes zeros itself then.
        assert(offset / align == (offset + bytes - 1) / align);
        return -ENOTSUP;
    }
    assert(offset % align == 0 && bytes % align == 0);
    assert(!bs->bl.max_pwrite_zeroes || bytes <= bs->bl.max_pwrite_zeroes);
    const int err =
        rule_check(bs, static_cast<uint64_t>(offset), static_cast<uint64_t>(bytes), BLKDEBUG_IO_TYPE_WRITE_ZEROES);
    if (err) {
        return err;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int blkdebug_co_pdiscard(BlkdebugState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    const int64_t align = bs->bl.request_alignment;
    const int64_t discard_align = bs->bl.discard_alignment;
    // Only the request alignment decides what is turned away here. The assertion still checks that
    // such a small piece does not cross a discard boundary, if there is one.
    if (bytes < align) {
        assert(!discard_align || offset / discard_align == (offset + bytes - 1) / discard_align);
        return -ENOTSUP;
    }
    assert(offset % align == 0 && bytes % align == 0);
    // With a request alignment of 512 and a discard alignment of 4096, a discard of 1024 bytes
    // skips this check and goes on to the rules and the child; one of 4096 or more must be aligned
    // at both ends.
    if (discard_align && bytes >= discard_align) {
        assert(offset % discard_align == 0 && bytes % discard_align == 0);
    }
    assert(!bs->bl.max_pdiscard || bytes <= bs->bl.max_pdiscard);
    const int err =
        rule_check(bs, static_cast<uint64_t>(offset), static_cast<uint64_t>(bytes), BLKDEBUG_IO_TYPE_DISCARD);
    if (err) {
        return err;
    }
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

int blkdebug_co_block_status(BlkdebugState* s, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                             BlockNode** file) {
    BlockNode* bs = s->bs;
    // A rule must name the block status type to fail this query, since the default mask leaves it
    // out.
    const int err =
        rule_check(bs, static_cast<uint64_t>(offset), static_cast<uint64_t>(bytes), BLKDEBUG_IO_TYPE_BLOCK_STATUS);
    if (err) {
        return err;
    }
    *pnum = bytes;
    *map = offset;
    *file = bs->file->bs;
    // The filter maps every offset to the same offset in its child, so it answers for the whole
    // range at once and points the caller to the child for the details.
    return BDRV_BLOCK_RAW | BDRV_BLOCK_OFFSET_VALID;
}

int blkdebug_co_flush(BlkdebugState* s) {
    BlockNode* bs = s->bs;
    // A flush has no range, so a rule tied to a sector does not hit it.
    const int err = rule_check(bs, 0, 0, BLKDEBUG_IO_TYPE_FLUSH);
    if (err) {
        return err;
    }
    return bdrv_co_flush(bs->file->bs);
}

// Runs the rules of one event under the lock, then parks the calling coroutine once for each
// breakpoint that matched. An event with a matching breakpoint must therefore be raised from a
// coroutine.
void blkdebug_debug_event(BlkdebugState* s, int event) {
    assert(event >= 0 && event < BLKDBG_EVENT_COUNT);
    int actions_count[3] = {};
    {
        LockGuard guard(s->lock);
        // Every rule sees the state from before this event.
        const int state = s->state;
        int new_state = state;
        bool injected = false;
        RuleList& rules = s->rules[event];
        for (auto it = rules.begin(); it != rules.end();) {
            // A copy of the pointer, not a reference: a breakpoint is erased from the list below,
            // yet its action is still read after the switch.
            std::shared_ptr<BlkdebugRule> rule = *it;
            if (rule->state && rule->state != state) {
                ++it;
                continue;
            }
            switch (rule->action) {
            case RuleAction::InjectError:
                // The old active rules go when the first inject-error rule of this event matches,
                // and the flag keeps later ones from wiping it out. An event that arms none leaves
                // the earlier rules in force.
                if (!injected) {
                    s->active_rules.clear();
                    injected = true;
                }
                s->active_rules.push_front(rule);
                ++it;
                break;
            case RuleAction::SetState:
                // The last assignment wins, and the list runs from newest to oldest. If a rule to
                // state 2 was added before one to state 3, the loop sets 3 and then 2, and 2
                // stays.
                new_state = rule->new_state;
                ++it;
                break;
            case RuleAction::Suspend:
                // A breakpoint fires once.
                s->suspended_reqs.push_back({.co = zova_coroutine_self(), .tag = rule->tag});
                if (!ztest_enabled()) {
                    fprintf(stdout_unless_zmp(), "blkdebug: Suspended request '%s'\n", rule->tag.c_str());
                }
                it = rules.erase(it);
                break;
            }
            actions_count[static_cast<int>(rule->action)]++;
        }
        s->state = new_state;
    }
    // Done after the lock is released, since resuming takes the same lock. One yield per
    // breakpoint: with two tags on one event, the first resume only brings the coroutine to its
    // second yield.
    for (int i = 0; i < actions_count[static_cast<int>(RuleAction::Suspend)]; i++) {
        zova_coroutine_yield();
    }
}

// Adds a suspend rule for the event. Its state stays 0, so it fires whatever state the filter is
// in. An unknown event name gives -ENOENT, and no error object is filled in.
int blkdebug_debug_breakpoint(BlkdebugState* s, const char* event, const char* tag) {
    const std::optional<BlkdebugEvent> blkdebug_event = zapi_enum_parse<BlkdebugEvent>(event, nullptr);
    if (!blkdebug_event) {
        return -ENOENT;
    }
    auto rule = std::make_shared<BlkdebugRule>();
    rule->event = static_cast<int>(*blkdebug_event);
    rule->action = RuleAction::Suspend;
    rule->tag = tag;
    LockGuard guard(s->lock);
    s->rules[rule->event].push_front(std::move(rule));
    return 0;
}

/// Resumes the first request suspended with `tag`: 0, or -ENOENT.
int resume_req_by_tag(BlkdebugState* s, const char* tag, bool all) {
    // Stays -ENOENT until a request has been resumed. With `all` the loop goes on until no request
    // with the tag is left, and that last empty search returns 0 if an earlier one found
    // something.
    int found = -ENOENT;
    for (;;) {
        // The search starts afresh in each round: the resumed coroutine runs without the lock and
        // may change the list.
        ZovaCoroutine* co = nullptr;
        {
            LockGuard guard(s->lock);
            for (auto it = s->suspended_reqs.begin(); it != s->suspended_reqs.end(); ++it) {
                if (it->tag == tag) {
                    co = it->co;
                    // Taken off the list before the coroutine runs, so that it is not found and
                    // entered a second time for the same entry.
                    s->suspended_reqs.erase(it);
                    break;
                }
            }
        }
        if (!co) {
            return found;
        }
        if (!ztest_enabled()) {
            fprintf(stdout_unless_zmp(), "blkdebug: Resuming request '%s'\n", tag);
        }
        // Re-entered without the lock held.
        zova_coroutine_run(co);
        found = 0;
        if (!all) {
            return 0;
        }
    }
}

int blkdebug_debug_resume(BlkdebugState* s, const char* tag) { return resume_req_by_tag(s, tag, false); }

// Succeeds if it finds a breakpoint still waiting to fire, a request already suspended, or both. A
// breakpoint that has fired has no rule left, so looking at the rules alone would miss it.
int blkdebug_debug_remove_breakpoint(BlkdebugState* s, const char* tag) {
    int ret = -ENOENT;
    {
        LockGuard guard(s->lock);
        for (RuleList& rules : s->rules) {
            const size_t before = rules.size();
            rules.remove_if([tag](const std::shared_ptr<BlkdebugRule>& rule) {
                return rule->action == RuleAction::Suspend && rule->tag == tag;
            });
            if (rules.size() != before) {
                ret = 0;
            }
        }
    }
    // The rules go first. In the other order, a resumed request could run into the same breakpoint
    // and be suspended again. The lock is released before this call, which takes it itself.
    if (resume_req_by_tag(s, tag, true) == 0) {
        ret = 0;
    }
    return ret;
}

bool blkdebug_debug_is_suspended(BlkdebugState* s, const char* tag) {
    LockGuard guard(s->lock);
    for (const BlkdebugSuspendedReq& req : s->suspended_reqs) {
        if (req.tag == tag) {
            return true;
        }
    }
    return false;
}

// Copies the limits that blkdebug_open checked into the node. The requests' assertions read them
// from there, not from the driver state.
void blkdebug_refresh_limits(BlkdebugState* s, Error**) {
    BlockNode* bs = s->bs;
    if (s->align) {
        bs->bl.request_alignment = static_cast<uint32_t>(s->align);
    }
    if (s->max_transfer) {
        bs->bl.max_transfer = static_cast<uint32_t>(s->max_transfer);
    }
    if (s->opt_write_zero) {
        bs->bl.zeroes_alignment = static_cast<uint32_t>(s->opt_write_zero);
    }
    if (s->max_write_zero) {
        bs->bl.max_pwrite_zeroes = static_cast<int64_t>(s->max_write_zero);
    }
    if (s->opt_discard) {
        bs->bl.discard_alignment = static_cast<uint32_t>(s->opt_discard);
    }
    if (s->max_discard) {
        bs->bl.max_pdiscard = static_cast<int64_t>(s->max_discard);
    }
}

// Gives the node a plain name only if that name can express its options. Config "rules.conf" over
// "disk.img" becomes "blkdebug:rules.conf:disk.img"; without a config it is "blkdebug::disk.img",
// which blkdebug_parse_filename can read back.
void blkdebug_refresh_filename(BlkdebugState* s) {
    BlockNode* bs = s->bs;
    if (!bs->file || bs->file->bs->exact_filename.empty()) {
        return;
    }
    for (const ZDictEntry& entry : *bs->full_open_options) {
        // Other options, such as align or an inline rule, have no place in the name, so it is left
        // unset here.
        if (entry.key != "config" && entry.key != "image" && entry.key != "x-image" && entry.key != "driver") {
            return;
        }
    }
    std::string name =
        string_printf("blkdebug:%s:%s", s->config_file.value_or("").c_str(), bs->file->bs->exact_filename.c_str());
    // A name that is too long is replaced by an empty one rather than cut, since a shortened name
    // would point to something else.
    bs->exact_filename = name.size() <= BDRV_FILENAME_MAX ? std::move(name) : std::string();
}

// Starts from the default permissions and then adjusts the results. The order matters, as the
// default call writes both outputs that the next two lines modify.
void blkdebug_child_perm(BlkdebugState* s, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue, uint64_t perm,
                         uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    BlockNode* bs = s->bs;
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    *nperm |= s->take_child_perms;
    *nshared &= ~s->unshare_child_perms;
}

// Accepts a reopen without reading any options: the rules and limits from the open stay in force.
int blkdebug_reopen_prepare(BlockReopenState*, BlockReopenQueue*, Error**) { return 0; }

int64_t blkdebug_getlength(BlkdebugState* s) {
    BlockNode* bs = s->bs;
    return bdrv_getlength(bs->file->bs);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes the
// driver visible to other source files.
extern const BlockDriver bdrv_blkdebug;
const BlockDriver bdrv_blkdebug{
    .format_name = "blkdebug",
    .state_new = driver_state_new<BlkdebugState>,
    .state_delete = driver_state_delete<BlkdebugState>,
    .is_filter = true,
    .protocol_name = "blkdebug",
    .strong_runtime_opts = blkdebug_strong_runtime_opts,
    .bdrv_parse_filename = blkdebug_parse_filename,
    .bdrv_reopen_prepare = blkdebug_reopen_prepare,
    .bdrv_file_open = hook<blkdebug_open>,
    .bdrv_refresh_filename = hook<blkdebug_refresh_filename>,
    .bdrv_debug_breakpoint = hook<blkdebug_debug_breakpoint>,
    .bdrv_debug_remove_breakpoint = hook<blkdebug_debug_remove_breakpoint>,
    .bdrv_debug_resume = hook<blkdebug_debug_resume>,
    .bdrv_debug_is_suspended = hook<blkdebug_debug_is_suspended>,
    .bdrv_refresh_limits = hook<blkdebug_refresh_limits>,
    .bdrv_child_perm = hook<blkdebug_child_perm>,
    .bdrv_co_preadv = hook<blkdebug_co_preadv>,
    .bdrv_co_pwritev = hook<blkdebug_co_pwritev>,
    .bdrv_co_pwrite_zeroes = hook<blkdebug_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<blkdebug_co_pdiscard>,
    .bdrv_co_block_status = hook<blkdebug_co_block_status>,
    .bdrv_co_flush_to_disk = hook<blkdebug_co_flush>,
    .bdrv_getlength = hook<blkdebug_getlength>,
    .bdrv_debug_event = hook<blkdebug_debug_event>,
};

}  // namespace zova
