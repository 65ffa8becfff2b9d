// The -object option.

#include "app/object_options.h"

#include <algorithm>

#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/located.h"
#include "base/util/error.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/enum.h"
#include "base/zapi/opts_visitor.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"
#include "base/zom/user_creatable.h"
#include "schema/zom.h"

namespace zova {
namespace {

constinit ZovaOptsGroup object_opts{.name = "object", .implied_opt_name = "zom-type"};
const OptsGroupRegistration object_group{&object_opts};

constinit NeverDestroyed<std::vector<Located<ObjectOptions>>> queue;

ObjectStage stage_of(std::string_view type) {
    // They refer to character devices, block nodes or net clients.
    static constexpr std::string_view late_types[] = {
        "rng-egd",       "ztest",           "cryptodev-vhost-user", "vhost-user-blk-server",
        "filter-buffer", "filter-dump",     "filter-mirror",        "filter-redirector",
        "colo-compare",  "filter-rewriter", "filter-replay",
    };
    if (type == "thread-context") {
        return ObjectStage::ThreadContexts;
    }
    // Allocating memory can take long, and must not hold up whoever waits for a socket to appear.
    const bool late = type.starts_with("memory-backend-") || std::ranges::count(late_types, type) > 0;
    return late ? ObjectStage::Late : ObjectStage::Early;
}

void enqueue(const VisitorPtr& visitor, Error** errp) {
    if (std::optional<ObjectOptions> options = zapi_read<ObjectOptions>(visitor, errp)) {
        queue->emplace_back(std::move(*options));
    }
}

void object_option_parse(const char* text) {
    if (text[0] == '{') {
        enqueue(zobject_input_visitor_new(zobject_parse_json(text, &error_fatal).get()), &error_fatal);
        return;
    }
    const UniqueOpts opts(command_line_parse_opts(&object_opts, text));
    const char* type = zova_opt_value(opts.get(), "zom-type");
    if (!type) {
        error_report_fatal("Parameter '%s' is missing", "zom-type");
    }
    if (user_creatable_print_help(type, opts.get())) {
        exit(EXIT_SUCCESS);
    }
    enqueue(opts_visitor_new(opts.get()), &error_fatal);
}

const CommandLineOption object_option{"object", object_option_parse};

}  // namespace

void object_options_add(ZDict* section, Error** errp) { enqueue(zobject_input_visitor_new_keyval(section), errp); }

void create_user_objects(ObjectStage stage) {
    for (const auto& [options, loc] : *queue) {
        if (stage_of(user_creatable_type_name(options.zom_type)) == stage) {
            LocScope location(loc);
            user_creatable_add_zapi(options, &error_fatal);
        }
    }
}

}  // namespace zova
