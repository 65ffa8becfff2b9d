// The parsers of texts that the command line, configuration files and the monitor hand over: key=value texts,
// option lists, configuration files, URIs, sizes and numbers, base64, modified UTF-8 and nested options written
// as JSON. The first byte picks the parser; the rest is its text.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/options/config.h"
#include "base/options/keyval.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/numbers.h"
#include "base/util/strings.h"
#include "base/util/unicode.h"
#include "base/util/uri.h"
#include "base/util/uuid.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

// Feeds each input to one family of parsers and drops nearly everything they return, so what
// counts is how they behave on the way. options_run dispatches to a runner for each family. The
// runners that parse into option groups share one static set of groups and empty it before they
// return, or the next input would meet what this one left.
constexpr ZovaOptDesc typed_params[] = {
    {"text", ZOVA_OPT_STR},
    {"flag", ZOVA_OPT_BOOL},
    {"count", ZOVA_OPT_NUMBER},
    {"size", ZOVA_OPT_SIZE, nullptr, "1k"},
};

/// The groups live as long as the program, and never have sets left between inputs.
std::span<ZovaOptsGroup* const> groups() {
    // Made once, on the first call. The group without descriptions or an implied name must stay
    // last, since run_config takes it with back().
    static ZovaOptsGroup* const all[] = {
        new ZovaOptsGroup{.name = "typed", .implied_opt_name = "text", .desc = typed_params},
        new ZovaOptsGroup{.name = "merged", .implied_opt_name = "text", .merge_lists = true, .desc = typed_params},
        new ZovaOptsGroup{.name = "any"},
    };
    return all;
}

void clear_groups() {
    for (ZovaOptsGroup* group : groups()) {
        zova_opts_group_clear(group);
    }
}

void run_keyval(std::string_view text) {
    bool help = false;
    LocalError err;
    const Ref<ZDict> first = keyval_parse_new(text, "implied", &help, err.out());
    const size_t half = text.size() / 2;
    // The second dictionary comes from the latter half of the same text: "a=1,b=2" has 7 bytes, so
    // this parses ",b=2" from offset 3. An empty or one-byte text is simply parsed twice.
    const Ref<ZDict> second = keyval_parse_new(text.substr(half), nullptr, nullptr, nullptr);
    if (first && second) {
        keyval_merge(first.get(), second.get(), nullptr);
    }
}

void run_opts(std::string_view text) {
    for (ZovaOptsGroup* group : groups()) {
        for (const bool abbreviated : {false, true}) {
            LocalError err;
            // A group without an implied name has nothing to abbreviate, so both of its passes
            // parse the plain form. The groups are cleared only after the loops, so the second
            // pass can meet a set left by the first.
            if (ZovaOpts* opts = zova_opts_parse_text(group, text, abbreviated && group->implied_opt_name, err.out())) {
                zova_opt_value(opts, "text");
                if (!opts_accepts_any(group)) {
                    zova_opt_bool_value(opts, "flag", false);
                    zova_opt_number_value(opts, "count", 0);
                    zova_opt_size_value(opts, "size", 0);
                }
                zova_opts_to_dict(opts, nullptr);
            }
        }
    }
    opts_text_wants_help(text);
    clear_groups();
}

void run_config(std::string_view text) {
    // fmemopen takes a writable pointer and the input is const. The copy has to outlive the stream
    // that reads from it.
    std::string copy(text);
    if (FILE* stream = fmemopen(copy.data(), copy.size(), "r")) {
        zova_config_parse_file(stream, groups(), "fuzz.cfg", nullptr);
        fclose(stream);
    }
    // The second half of the run parses into the same groups, so they are emptied here as well as
    // at the end.
    clear_groups();
    // Dotted keys as they are written, not as key=value texts would nest them.
    ZovaOptsGroup* any = groups().back();
    if (ZovaOpts* opts = zova_opts_parse_text(any, text, false, nullptr)) {
        const Ref<ZDict> flat = zova_opts_to_dict(opts, nullptr);
        zdict_crumple(flat.get(), nullptr);
        config_parse_zdict_section(flat.get(), groups(), nullptr);
    }
    clear_groups();
}

void run_uri(std::string_view text) {
    // The first newline parts the reference from its base: "../x\nfile:/a/b" cuts at 4 and gives
    // "../x" and "file:/a/b". Without a newline the whole text is the reference and the base is
    // empty.
    const size_t cut = text.find('\n');
    const std::string_view reference = text.substr(0, cut);
    const std::string_view base = cut == text.npos ? std::string_view() : text.substr(cut + 1);
    for (const bool raw : {false, true}) {
        if (const auto uri = uri_parse_keep_escapes(reference, raw)) {
            uri_to_text(*uri);
            if (uri->query) {
                uri_query_split(*uri->query);
            }
        }
    }
    uri_resolve_reference(reference, base);
    uri_relative_reference(reference, base);
    uri_unescape_text(text);
    uri_escape_text(text, "/");
}

/// Nested options written as JSON ("json:" file names, -blockdev), flattened to dotted keys and nested again.
void run_nested_json(std::string_view text) {
    // Null both when the text does not parse and when its value is not a dictionary.
    const Ref<ZDict> dict = zobject_to<ZDict>(zobject_parse_json(text, nullptr));
    if (!dict) {
        return;
    }
    zdict_flatten(dict.get());
    zdict_array_entries(dict.get(), "");
    zdict_crumple(dict.get(), nullptr);
    zdict_array_split(dict.get());
}

void run_numbers(std::string_view text) {
    // Gives the C-string parsers their terminator. They stop at the first zero byte, while the
    // parsers that take the view get the whole text.
    const std::string copy(text);
    const char* end;
    uint64_t size;
    zova_strtosize(copy.c_str(), nullptr, &size);
    zova_strtosize(copy.c_str(), &end, &size);
    zova_strtosize_mib(copy.c_str(), nullptr, &size);
    zova_strtosize_metric(copy.c_str(), &end, &size);
    int i;
    unsigned u;
    int64_t i64;
    double d;
    zova_strtoi(copy.c_str(), &end, 0, &i);
    zova_strtoui(copy.c_str(), nullptr, 16, &u);
    zova_strtoi64(copy.c_str(), &end, 36, &i64);
    zova_strtod_checked_finite(copy.c_str(), &end, &d);
    parse_uint_entire(copy.c_str(), &size, 0);
    parse_nonneg_int_decimal(copy.c_str());
    zbase64_decode(text, nullptr);
    ZovaUUID uuid;
    zova_uuid_from_text(text, &uuid);
    zova_set_dfilter_ranges(copy.c_str(), nullptr);
    log_addr_in_dfilter(size);
    std::string_view rest = text;
    std::string encoded;
    while (!rest.empty()) {
        const size_t before = rest.size();
        mod_utf8_encode(encoded, mod_utf8_codepoint(rest));
        // Guarantees progress: if the decoder consumed nothing, one byte is skipped, so the loop
        // ends after at most as many rounds as there are bytes.
        if (rest.size() == before) {
            rest.remove_prefix(1);
        }
    }
}

void options_run(std::span<const uint8_t> input) {
    // Without this, input[0] would read past the end and the size less one would wrap around. A
    // single byte is fine and gives its parser an empty text.
    if (input.empty()) {
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1);
    // Byte 8 gives 2 and runs run_config. Only remainder 4 reaches the default, as with byte 10.
    switch (input[0] % 6) {
    case 0: run_keyval(text); break;
    case 1: run_opts(text); break;
    case 2: run_config(text); break;
    case 3: run_uri(text); break;
    case 5: run_nested_json(text); break;
    default: run_numbers(text); break;
    }
}

const FuzzTargetRegistration options_target{{.name = "options", .run = options_run}};

}  // namespace
}  // namespace zova::fuzz
