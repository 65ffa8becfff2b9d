// Option lists.

#include "base/options/opts.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>

#include "base/options/value_text.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/numbers.h"
#include "base/util/strings.h"
#include "base/zapi/parse.h"
#include "base/zobject/zdict.h"

namespace zova {
namespace {

/// One "name=value" of an option text.
struct Item {
    std::string name;
    std::string value;
    bool is_flag = false;  ///< Written as a bare "name" or "noname".

    bool asks_for_help() const { return is_flag && value == "on" && is_help_option(name); }
};

std::vector<Item> split_items(std::string_view text, const char* first_name) {
    std::vector<Item> items;
    for (; !text.empty(); first_name = nullptr) {
        const std::string_view word = text.substr(0, text.find_first_of("=,"));
        if (text.substr(word.size()).starts_with('=')) {
            text.remove_prefix(word.size() + 1);
            items.push_back({std::string(word), take_option_value(text)});
        } else if (first_name) {
            items.push_back({first_name, take_option_value(text)});
        } else {
            const bool negated = word.starts_with("no");
            items.push_back({std::string(word.substr(negated ? 2 : 0)), negated ? "off" : "on", true});
            text.remove_prefix(std::min(word.size() + 1, text.size()));
        }
    }
    return items;
}

void warn_about_flag(const Item& flag) {
    const bool on = flag.value == "on";
    warn_report_msg("short-form boolean option '%s%s' deprecated", on ? "" : "no", flag.name.c_str());
    if (flag.name == "delay") {
        error_print_fmt("Please use nodelay=%s instead\n", on ? "off" : "on");
    } else {
        error_print_fmt("Please use %s=%s instead\n", flag.name.c_str(), flag.value.c_str());
    }
}

bool parse_number(const char* name, const char* text, uint64_t* value, Error** errp) {
    const int status = zova_strtou64(text, nullptr, 0, value);
    if (status == -ERANGE) {
        error_set_msg(errp, "Value '%s' is too large for parameter '%s'", text, name);
    } else if (status < 0) {
        error_set_msg(errp, "Parameter '%s' expects %s", name, "a number");
    }
    return status == 0;
}

bool zova_opt_parse_value(const ZovaOptDesc& desc, const char* text, uint64_t* value, Error** errp) {
    switch (desc.type) {
    case ZOVA_OPT_BOOL: {
        bool flag = false;
        const bool valid = zapi_bool_parse(desc.name, text, &flag, errp);
        *value = flag;
        return valid;
    }
    case ZOVA_OPT_NUMBER: return parse_number(desc.name, text, value, errp);
    case ZOVA_OPT_SIZE: return parse_option_size(desc.name, text, value, errp);
    case ZOVA_OPT_STR: break;
    }
    return true;
}

/// Finds the option's description, which it must have, and converts its text.
bool opt_validate(ZovaOpt& opt, std::span<const ZovaOptDesc> descs, Error** errp) {
    opt.desc = opt_desc_lookup(descs, opt.name);
    if (!opt.desc) {
        error_set_msg(errp, "Invalid parameter '%s'", opt.name.c_str());
        return false;
    }
    return zova_opt_parse_value(*opt.desc, opt.text.c_str(), &opt.value, errp);
}

/// With `help_wanted`, a request for help sets it and fails without an error.
bool add_items(ZovaOpts* opts, std::span<const Item> items, bool warn_on_flag, bool* help_wanted, Error** errp) {
    for (const Item& item : items) {
        if (item.asks_for_help()) {
            if (help_wanted) {
                *help_wanted = true;
                return false;
            }
        } else if (item.is_flag && warn_on_flag) {
            warn_about_flag(item);
        }
        if (item.name != "id" && !zova_opt_set_text(opts, item.name, item.value, errp)) {
            return false;
        }
    }
    return true;
}

ZovaOpts* opts_parse(ZovaOptsGroup* group, std::string_view text, bool permit_abbrev, bool warn_on_flag,
                     bool* help_wanted, Error** errp) {
    assert(!permit_abbrev || group->implied_opt_name);
    const std::vector<Item> items = split_items(text, permit_abbrev ? group->implied_opt_name : nullptr);
    const auto id = std::ranges::find(items, "id", &Item::name);
    const bool reuses_set = group->merge_lists && !group->sets.empty();

    ZovaOpts* opts =
        zova_opts_create(group, id != items.end() ? id->value.c_str() : nullptr, !group->merge_lists, errp);
    if (opts && !add_items(opts, items, warn_on_flag, help_wanted, errp)) {
        zova_opts_destroy(reuses_set ? nullptr : opts);
        return nullptr;
    }
    return opts;
}

bool check_new_id(const ZovaOptsGroup* group, const char* id, Error** errp) {
    ErrorGuard guard(errp);
    if (group->merge_lists) {
        error_set_msg(errp, "Invalid parameter '%s'", "id");
    } else if (!id_wellformed(id)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "id", "an identifier");
        error_append_hint(errp, "Identifiers consist of letters, digits, '-', '.', '_', starting with a letter.\n");
    } else if (zova_opts_lookup_id(group, id)) {
        error_set_msg(errp, "Duplicate ID '%s' for %s", id, text_or(group->name, "options"));
    }
    return !*errp;
}

const ZovaOptDesc* desc_with_default(const ZovaOpts* opts, std::string_view name) {
    const ZovaOptDesc* desc = opts ? opt_desc_lookup(opts->group->desc, name) : nullptr;
    return desc && desc->default_text ? desc : nullptr;
}

uint64_t typed_value(const ZovaOpts* opts, std::string_view name, ZovaOptType type, uint64_t fallback) {
    if (const ZovaOpt* opt = zova_opt_find(opts, name)) {
        assert(opt->desc && opt->desc->type == type);
        return opt->value;
    }
    if (const ZovaOptDesc* desc = desc_with_default(opts, name)) {
        zova_opt_parse_value({desc->name, type}, desc->default_text, &fallback, &error_abort);
    }
    return fallback;
}

uint64_t take_typed_value(ZovaOpts* opts, std::string_view name, ZovaOptType type, uint64_t fallback) {
    const uint64_t value = typed_value(opts, name, type, fallback);
    zova_opt_drop_all(opts, name);
    return value;
}

/// Only scalars become options.
bool zova_opts_add_dict_entry(ZovaOpts* opts, const ZDictEntry& entry, Error** errp) {
    const ZObject* value = entry.value.get();
    if (entry.key == "id") {
        return true;
    }
    if (const auto* string = zobject_to<ZString>(value)) {
        return zova_opt_set_text(opts, entry.key, string->text, errp);
    }
    if (const auto* number = zobject_to<ZNum>(value)) {
        return zova_opt_set_text(opts, entry.key, znum_to_string(number), errp);
    }
    if (const auto* boolean = zobject_to<ZBool>(value)) {
        return zova_opt_set_bool(opts, entry.key, boolean->value, errp);
    }
    return true;
}

template <class Wanted>
Ref<ZDict> copy_to_dict(const ZovaOpts* opts, ZDict* into, Wanted wanted) {
    Ref<ZDict> dict = into ? Ref<ZDict>(into) : zdict_create();
    if (opts->id) {
        zdict_put_string(dict.get(), "id", *opts->id);
    }
    for (const ZovaOpt& opt : opts->options) {
        if (wanted(opt)) {
            zdict_put_string(dict.get(), opt.name, opt.text);
        }
    }
    return dict;
}

std::string help_line(const ZovaOptDesc& desc) {
    static constexpr const char* type_words[] = {"str", "bool (on/off)", "num", "size"};
    const std::string usage = string_printf("  %s=<%s>", desc.name, type_words[desc.type]);
    return desc.help ? string_printf("%-24s - %s", usage.c_str(), desc.help) : usage;
}

}  // namespace

bool parse_option_size(const char* name, const char* text, uint64_t* value, Error** errp) {
    ErrorGuard guard(errp);
    const int status = zova_strtosize(text, nullptr, value);
    if (status == -ERANGE) {
        error_set_msg(errp, "Value '%s' is out of range for parameter '%s'", text, name);
    } else if (status < 0) {
        error_set_msg(errp, "Parameter '%s' expects %s", name, "a non-negative number below 2^64");
        error_append_hint(errp, "Optional suffix k, M, G, T, P or E means kilo-, mega-, giga-, tera-, peta-\n"
                                "and exabytes, respectively.\n");
    }
    return status == 0;
}

const ZovaOptDesc* opt_desc_lookup(std::span<const ZovaOptDesc> descs, std::string_view name) {
    const auto found = std::ranges::find(descs, name, &ZovaOptDesc::name);
    return found != descs.end() ? &*found : nullptr;
}

ZovaOpts* zova_opts_create(ZovaOptsGroup* group, const char* id, bool fail_if_exists, Error** errp) {
    if (id) {
        assert(group->merge_lists || fail_if_exists);
        if (!check_new_id(group, id, errp)) {
            return nullptr;
        }
    } else if (ZovaOpts* existing = group->merge_lists ? zova_opts_lookup_id(group, nullptr) : nullptr) {
        return existing;
    }
    auto* opts = new ZovaOpts{.group = group};
    if (id) {
        opts->id = id;
    }
    loc_save_current(&opts->loc);
    group->sets.push_back(opts);
    return opts;
}

ZovaOpts* zova_opts_parse_text(ZovaOptsGroup* group, std::string_view text, bool permit_abbrev, Error** errp) {
    return opts_parse(group, text, permit_abbrev, false, nullptr, errp);
}

ZovaOpts* zova_opts_parse_noisily(ZovaOptsGroup* group, std::string_view text, bool permit_abbrev) {
    LocalError err;
    bool help_wanted = false;
    ZovaOpts* opts =
        opts_parse(group, text, permit_abbrev, true, opts_accepts_any(group) ? nullptr : &help_wanted, err.out());
    if (help_wanted) {
        zova_opts_print_help(group, true);
    }
    err.report();
    return opts;
}

bool zova_opts_parse_into(ZovaOpts* opts, std::string_view text, const char* first_name, Error** errp) {
    return add_items(opts, split_items(text, first_name), false, nullptr, errp);
}

ZovaOpts* zova_opts_from_dict(ZovaOptsGroup* group, const ZDict* dict, Error** errp) {
    const bool reuses_set = group->merge_lists && !group->sets.empty();
    ZovaOpts* opts = zova_opts_create(group, zdict_get_string_opt(dict, "id"), true, errp);
    if (!opts) {
        return nullptr;
    }
    for (const ZDictEntry& entry : *dict) {
        if (!zova_opts_add_dict_entry(opts, entry, errp)) {
            zova_opts_destroy(reuses_set ? nullptr : opts);
            return nullptr;
        }
    }
    return opts;
}

ZovaOpts* zova_opts_lookup_id(const ZovaOptsGroup* group, const char* id) {
    return group->sets.find_if([=](const ZovaOpts* opts) { return id ? opts->id == id : !opts->id; });
}

void zova_opts_destroy(ZovaOpts* opts) {
    if (opts) {
        opts->group->sets.remove(opts);
        delete opts;
    }
}

void zova_opts_group_clear(ZovaOptsGroup* group) {
    for (ZovaOpts* opts : group->sets) {
        zova_opts_destroy(opts);
    }
}

bool opts_text_wants_help(std::string_view text) {
    return std::ranges::any_of(split_items(text, nullptr), &Item::asks_for_help);
}

bool zova_opts_wants_help(const ZovaOpts* opts) {
    return std::ranges::any_of(opts->options, is_help_option, &ZovaOpt::name);
}

const ZovaOpt* zova_opt_find(const ZovaOpts* opts, std::string_view name) {
    if (!opts) {
        return nullptr;
    }
    const auto found = std::ranges::find(opts->options.rbegin(), opts->options.rend(), name, &ZovaOpt::name);
    return found != opts->options.rend() ? &*found : nullptr;
}

const char* zova_opt_value(const ZovaOpts* opts, std::string_view name) {
    if (const ZovaOpt* opt = zova_opt_find(opts, name)) {
        return opt->text.c_str();
    }
    const ZovaOptDesc* desc = desc_with_default(opts, name);
    return desc ? desc->default_text : nullptr;
}

bool zova_opt_bool_value(const ZovaOpts* opts, std::string_view name, bool fallback) {
    return typed_value(opts, name, ZOVA_OPT_BOOL, fallback);
}

uint64_t zova_opt_number_value(const ZovaOpts* opts, std::string_view name, uint64_t fallback) {
    return typed_value(opts, name, ZOVA_OPT_NUMBER, fallback);
}

uint64_t zova_opt_size_value(const ZovaOpts* opts, std::string_view name, uint64_t fallback) {
    return typed_value(opts, name, ZOVA_OPT_SIZE, fallback);
}

std::vector<const char*> zova_opt_all_values(const ZovaOpts* opts, std::string_view name) {
    std::vector<const char*> values;
    if (opts) {
        for (const ZovaOpt& opt : opts->options) {
            if (opt.name == name) {
                values.push_back(opt.text.c_str());
            }
        }
    }
    return values;
}

std::optional<std::string> zova_opt_take_value(ZovaOpts* opts, std::string_view name) {
    const char* text = zova_opt_value(opts, name);
    if (!text) {
        return std::nullopt;
    }
    std::string value = text;
    zova_opt_drop_all(opts, name);
    return value;
}

bool zova_opt_take_bool(ZovaOpts* opts, std::string_view name, bool fallback) {
    return take_typed_value(opts, name, ZOVA_OPT_BOOL, fallback);
}

uint64_t zova_opt_take_number(ZovaOpts* opts, std::string_view name, uint64_t fallback) {
    return take_typed_value(opts, name, ZOVA_OPT_NUMBER, fallback);
}

uint64_t zova_opt_take_size(ZovaOpts* opts, std::string_view name, uint64_t fallback) {
    return take_typed_value(opts, name, ZOVA_OPT_SIZE, fallback);
}

int zova_opts_foreach(ZovaOptsGroup* group, Callback<int(ZovaOpts*, Error**)> visit, Error** errp) {
    LocScope location;
    for (ZovaOpts* opts : group->sets) {
        zova_opts_restore_loc(opts);
        if (const int result = visit(opts, errp)) {
            return result;
        }
        assert(!errp || !*errp);
    }
    return 0;
}

bool zova_opt_set_text(ZovaOpts* opts, std::string_view name, std::string_view text, Error** errp) {
    ZovaOpt opt{std::string(name), std::string(text)};
    if (!opts_accepts_any(opts->group) && !opt_validate(opt, opts->group->desc, errp)) {
        return false;
    }
    opts->options.push_back(std::move(opt));
    return true;
}

bool zova_opt_set_bool(ZovaOpts* opts, std::string_view name, bool value, Error** errp) {
    return zova_opt_set_text(opts, name, value ? "on" : "off", errp);
}

bool zova_opt_set_number(ZovaOpts* opts, std::string_view name, int64_t value, Error** errp) {
    return zova_opt_set_text(opts, name, std::to_string(value), errp);
}

void zova_opt_drop_all(ZovaOpts* opts, std::string_view name) {
    if (opts) {
        opts->options.remove_if([=](const ZovaOpt& opt) { return opt.name == name; });
    }
}

int zova_opt_unset(ZovaOpts* opts, std::string_view name) {
    assert(opts_accepts_any(opts->group));
    const ZovaOpt* last = zova_opt_find(opts, name);
    return opts->options.remove_if([=](const ZovaOpt& opt) { return &opt == last; }) ? 0 : -1;
}

bool zova_opts_validate(ZovaOpts* opts, std::span<const ZovaOptDesc> descs, Error** errp) {
    assert(opts_accepts_any(opts->group));
    return std::ranges::all_of(opts->options, [&](ZovaOpt& opt) { return opt_validate(opt, descs, errp); });
}

bool zova_opts_take_from_dict(ZovaOpts* opts, ZDict* dict, Error** errp) {
    for (const ZDictEntry& entry : *dict) {
        if (!opts_accepts_any(opts->group) && !opt_desc_lookup(opts->group->desc, entry.key)) {
            continue;
        }
        if (!zova_opts_add_dict_entry(opts, entry, errp)) {
            return false;
        }
        zdict_remove(dict, std::string(entry.key));
    }
    return true;
}

Ref<ZDict> zova_opts_to_dict(const ZovaOpts* opts, ZDict* dict) {
    return copy_to_dict(opts, dict, [](const ZovaOpt&) { return true; });
}

Ref<ZDict> zova_opts_to_dict_filtered(ZovaOpts* opts, ZDict* dict, const ZovaOptsGroup* filter, bool remove) {
    const auto wanted = [=](const ZovaOpt& opt) { return !filter || opt_desc_lookup(filter->desc, opt.name); };
    Ref<ZDict> result = copy_to_dict(opts, dict, wanted);
    if (remove) {
        opts->options.remove_if(wanted);
    }
    return result;
}

void zova_opts_group_merge(MergedOptsGroup* group, const ZovaOptsGroup* other) {
    assert(group->sets.empty());
    if (!other) {
        return;
    }
    for (const ZovaOptDesc& desc : other->desc) {
        if (!opt_desc_lookup(group->storage, desc.name)) {
            group->storage.push_back(desc);
        }
    }
    group->desc = group->storage;
}

// Help goes to the monitor that asked for it, where a stray line on standard output could break the protocol.
void zova_opts_print_help(const ZovaOptsGroup* group, bool print_caption) {
    if (group->desc.empty()) {
        if (group->name) {
            print_fmt("There are no options for %s.\n", group->name);
        } else {
            print_fmt("No options available.\n");
        }
        return;
    }
    if (print_caption && group->name) {
        print_fmt("%s options:\n", group->name);
    } else if (print_caption) {
        print_fmt("Options:\n");
    }
    std::vector<std::string> lines;
    std::ranges::transform(group->desc, std::back_inserter(lines), help_line);
    std::ranges::sort(lines);
    for (const std::string& line : lines) {
        print_fmt("%s\n", line.c_str());
    }
}

void zova_opts_dump(const ZovaOpts* opts, const char* separator) {
    const char* before = "";
    const auto print = [&](const char* name, const std::string& value) {
        printf("%s%s=%s", std::exchange(before, separator), name, value.c_str());
    };
    if (opts->id) {
        print("id", *opts->id);
    }
    if (opts_accepts_any(opts->group)) {
        for (const ZovaOpt& opt : opts->options) {
            print(opt.name.c_str(), escape_option_value(opt.text));
        }
    }
    for (const ZovaOptDesc& desc : opts->group->desc) {
        const ZovaOpt* opt = zova_opt_find(opts, desc.name);
        if (opt && (desc.type == ZOVA_OPT_NUMBER || desc.type == ZOVA_OPT_SIZE)) {
            print(desc.name, string_printf("%" PRId64, opt->value));
        } else if (const char* text = zova_opt_value(opts, desc.name)) {
            print(desc.name, escape_option_value(text));
        }
    }
}

}  // namespace zova
