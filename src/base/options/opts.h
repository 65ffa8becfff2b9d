// Option lists: "name=value,name=value" texts, kept as sets within groups. A group describes one kind of
// option (-drive), a set is one occurrence of it, and a set holds its items in the order written.
// Main thread only.
//
//     constexpr ZovaOptDesc rtc_params[] = {{"base", ZOVA_OPT_STR}, {"clock", ZOVA_OPT_STR}};
//     constinit ZovaOptsGroup rtc_opts{.name = "rtc", .merge_lists = true, .desc = rtc_params};

#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/callback.h"
#include "base/util/error_report.h"
#include "base/util/intrusive_list.h"
#include "base/util/ref.h"

namespace zova {

struct Error;
struct ZDict;
struct ZovaOptsGroup;

enum ZovaOptType { ZOVA_OPT_STR, ZOVA_OPT_BOOL, ZOVA_OPT_NUMBER, ZOVA_OPT_SIZE };

struct ZovaOptDesc {
    const char* name;
    ZovaOptType type = ZOVA_OPT_STR;
    const char* help = nullptr;
    const char* default_text = nullptr;
};

/// One table made of several, in order, for a group that shares some of its options with another.
template <size_t... N>
constexpr std::array<ZovaOptDesc, (N + ...)> opt_descs_join(const ZovaOptDesc (&... parts)[N]) {
    std::array<ZovaOptDesc, (N + ...)> all{};
    size_t i = 0;
    auto append = [&](const ZovaOptDesc* part, size_t n) {
        for (size_t k = 0; k < n; k++) {
            all[i++] = part[k];
        }
    };
    (append(parts, N), ...);
    return all;
}

struct ZovaOpt {
    std::string name;
    std::string text;
    const ZovaOptDesc* desc = nullptr;  ///< Null in a group that accepts anything.
    uint64_t value = 0;                 ///< The converted boolean, number or size.
};

/// Belongs to its group until zova_opts_destroy().
struct ZovaOpts {
    std::optional<std::string> id;
    ZovaOptsGroup* group = nullptr;
    Loc loc;                     ///< Where it was given.
    std::list<ZovaOpt> options;  ///< A name may repeat; the last one counts.
    ListLink link;
};

struct ZovaOptsGroup {
    const char* name = nullptr;
    const char* implied_opt_name = nullptr;  ///< The name of a first item that has no "=".
    bool merge_lists = false;                ///< Every occurrence adds to one set, which has no id.
    std::span<const ZovaOptDesc> desc;       ///< When empty, any name is accepted and values stay text.
    IntrusiveList<ZovaOpts, &ZovaOpts::link> sets;
};

inline bool opts_accepts_any(const ZovaOptsGroup* group) { return group->desc.empty(); }
const ZovaOptDesc* opt_desc_lookup(std::span<const ZovaOptDesc> descs, std::string_view name);

/// Converts `text` as the value of a size parameter called `name`.
bool parse_option_size(const char* name, const char* text, uint64_t* value, Error** errp);

// Making and finding sets. `id` may be null. With `permit_abbrev` the first item may leave out its name.

ZovaOpts* zova_opts_create(ZovaOptsGroup* group, const char* id, bool fail_if_exists, Error** errp);
ZovaOpts* zova_opts_parse_text(ZovaOptsGroup* group, std::string_view text, bool permit_abbrev, Error** errp);
/// For the command line: warns of deprecated forms, and before returning null prints the error or the help asked for.
ZovaOpts* zova_opts_parse_noisily(ZovaOptsGroup* group, std::string_view text, bool permit_abbrev);
/// `first_name` is the implied name, or null.
bool zova_opts_parse_into(ZovaOpts* opts, std::string_view text, const char* first_name, Error** errp);
ZovaOpts* zova_opts_from_dict(ZovaOptsGroup* group, const ZDict* dict, Error** errp);
ZovaOpts* zova_opts_lookup_id(const ZovaOptsGroup* group, const char* id);

void zova_opts_destroy(ZovaOpts* opts);
void zova_opts_group_clear(ZovaOptsGroup* group);

struct OptsDestroy {
    void operator()(ZovaOpts* opts) const { zova_opts_destroy(opts); }
};
/// For a set that is needed only for a while.
using UniqueOpts = std::unique_ptr<ZovaOpts, OptsDestroy>;

inline const char* zova_opts_get_id(const ZovaOpts* opts) { return opts->id ? opts->id->c_str() : nullptr; }
inline void zova_opts_assign_id(ZovaOpts* opts, std::string id) { opts->id = std::move(id); }
inline void zova_opts_restore_loc(const ZovaOpts* opts) { loc_restore(&opts->loc); }

/// Whether an item is a bare "help" or "?".
bool opts_text_wants_help(std::string_view text);
bool zova_opts_wants_help(const ZovaOpts* opts);

// Reading. `opts` may be null. An absent option gives its described default, or else null or `fallback`.
// The typed forms need an option that is described with their type.

const char* zova_opt_value(const ZovaOpts* opts, std::string_view name);
bool zova_opt_bool_value(const ZovaOpts* opts, std::string_view name, bool fallback);
uint64_t zova_opt_number_value(const ZovaOpts* opts, std::string_view name, uint64_t fallback);
uint64_t zova_opt_size_value(const ZovaOpts* opts, std::string_view name, uint64_t fallback);
/// The last option of that name, or null. Defaults do not count.
const ZovaOpt* zova_opt_find(const ZovaOpts* opts, std::string_view name);
/// The text of every option of that name, in order.
std::vector<const char*> zova_opt_all_values(const ZovaOpts* opts, std::string_view name);

// The same, but every option of that name is removed afterwards.
std::optional<std::string> zova_opt_take_value(ZovaOpts* opts, std::string_view name);
bool zova_opt_take_bool(ZovaOpts* opts, std::string_view name, bool fallback);
uint64_t zova_opt_take_number(ZovaOpts* opts, std::string_view name, uint64_t fallback);
uint64_t zova_opt_take_size(ZovaOpts* opts, std::string_view name, uint64_t fallback);

/// Calls `visit` for each set with that set's location current, so that messages name the option. Stops at
/// and returns the first result other than 0. `visit` may destroy the set.
int zova_opts_foreach(ZovaOptsGroup* group, Callback<int(ZovaOpts*, Error**)> visit, Error** errp);

// Changing a set.

bool zova_opt_set_text(ZovaOpts* opts, std::string_view name, std::string_view text, Error** errp);
bool zova_opt_set_bool(ZovaOpts* opts, std::string_view name, bool value, Error** errp);
bool zova_opt_set_number(ZovaOpts* opts, std::string_view name, int64_t value, Error** errp);
void zova_opt_drop_all(ZovaOpts* opts, std::string_view name);
/// Removes the last option of that name: 0, or -1 if there is none. For groups that accept anything.
int zova_opt_unset(ZovaOpts* opts, std::string_view name);
/// Checks and converts a set of a group that accepts anything, once its real parameters are known.
bool zova_opts_validate(ZovaOpts* opts, std::span<const ZovaOptDesc> descs, Error** errp);

/// Moves the entries that the group accepts from `dict` into the set.
bool zova_opts_take_from_dict(ZovaOpts* opts, ZDict* dict, Error** errp);
/// The id and the options, as strings, in `dict` or else in a new dictionary.
Ref<ZDict> zova_opts_to_dict(const ZovaOpts* opts, ZDict* dict = nullptr);
/// The same for the options that `filter`, if not null, describes; with `remove` they leave the set.
Ref<ZDict> zova_opts_to_dict_filtered(ZovaOpts* opts, ZDict* dict, const ZovaOptsGroup* filter, bool remove);

/// An unnamed group made at run time from the parameters of others. Its sets end with it.
struct MergedOptsGroup : ZovaOptsGroup {
    ~MergedOptsGroup() { zova_opts_group_clear(this); }
    std::vector<ZovaOptDesc> storage;
};

/// Adds the parameters of `other`, which may be null, that `group` lacks. `group` has no sets yet.
void zova_opts_group_merge(MergedOptsGroup* group, const ZovaOptsGroup* other);

// Printing, to standard output.
void zova_opts_print_help(const ZovaOptsGroup* group, bool print_caption);
void zova_opts_dump(const ZovaOpts* opts, const char* separator);

}  // namespace zova
