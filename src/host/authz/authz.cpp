// The authorization objects.

#include "host/authz/authz.h"

#include <glib.h>

#include <cerrno>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/zapi/visitor.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"
#include "base/zom/user_creatable.h"

namespace zova {
namespace {

// Answers whether an identity is allowed, through one abstract type with three concrete kinds
// behind it. zauthz_is_allowed is the common entry and calls the is_allowed pointer that the
// class_init of the concrete kind filled. The list kind decides by its rules, the file kind holds
// a list built from JSON and passes the question on to it, and the simple kind compares one
// string. The complete callbacks check the properties once they are set; for the file kind this
// also loads the list and starts the watch. A file object without a list and a simple object
// without an identity refuse everyone.
ZOVA_TRACE_EVENT(zauthz_is_allowed, "AuthZ %p check identity=%s allowed=%d");
ZOVA_TRACE_EVENT(zauthz_list_check_rule, "AuthZ list %p check rule=%s identity=%s format=%d policy=%d");
ZOVA_TRACE_EVENT(zauthz_list_default_policy, "AuthZ list %p default identity=%s policy=%d");
ZOVA_TRACE_EVENT(zauthz_simple_is_allowed, "AuthZ simple %p check want identity=%s got identity=%s");
ZOVA_TRACE_EVENT(zauthz_list_file_load, "AuthZ file %p load filename=%s");
ZOVA_TRACE_EVENT(zauthz_list_file_refresh, "AuthZ file %p load filename=%s success=%d");

// Abstract, because the class leaves is_allowed null and zauthz_is_allowed calls it without a
// test. A new concrete kind has to set it in its class_init.
const TypeRegistration<ZAuthZ, ZAuthZClass> authz_type{{
    .name = TYPE_ZAUTHZ,
    .parent = TYPE_OBJECT,
    .abstract = true,
}};

// authz-list

bool zauthz_list_is_allowed(ZAuthZList* lauthz, const char* identity, Error**) {
    // The first rule that matches decides and later ones are not looked at. With an exact deny for
    // "bob" before a glob allow for "*", bob is refused and alice allowed; in the opposite order
    // the glob would let bob in too.
    for (const ZAuthZListRule& rule : lauthz->rules) {
        // A rule without a format is compared exactly, so a "*" in it stands for itself.
        const ZAuthZListFormat format = rule.format.value_or(ZAUTHZ_LIST_FORMAT_EXACT);
        trace_zauthz_list_check_rule(lauthz, rule.match, identity, int(format), int(rule.policy));
        bool matched;
        switch (format) {
        case ZAUTHZ_LIST_FORMAT_EXACT: matched = rule.match == identity; break;
        // GLib matches the pattern against the whole identity, with "*" for any run of characters
        // and "?" for a single one: "al*" takes "alice" but not "sally".
        case ZAUTHZ_LIST_FORMAT_GLOB: matched = g_pattern_match_simple(rule.match.c_str(), identity); break;
        // A format that is not known ends the walk with a refusal, rather than skipping a rule
        // that might have been a deny.
        default: warn_report_msg("Unknown rule format %d", int(format)); return false;
        }
        if (matched) {
            return rule.policy == ZAUTHZ_LIST_POLICY_ALLOW;
        }
    }
    trace_zauthz_list_default_policy(lauthz, identity, int(lauthz->policy));
    return lauthz->policy == ZAUTHZ_LIST_POLICY_ALLOW;
}

int list_get_policy(Object* obj, Error**) { return int(ZAUTHZ_LIST(obj)->policy); }
void list_set_policy(Object* obj, int value, Error**) { ZAUTHZ_LIST(obj)->policy = ZAuthZListPolicy(value); }

void list_get_rules(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    visit_type(v, name, &ZAUTHZ_LIST(obj)->rules, errp);
}

void list_set_rules(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    // Read into a local vector first, so a visit that fails halfway leaves the rules in force as
    // they were.
    std::vector<ZAuthZListRule> rules;
    if (visit_type(v, name, &rules, errp)) {
        ZAUTHZ_LIST(obj)->rules = std::move(rules);
    }
}

// Any policy and any rules, even none, make a usable list, so completion has nothing to check.
void list_complete(Object*, Error**) {}

void authz_list_class_init(ObjectClass* oc) {
    ZAUTHZ_CLASS(oc)->is_allowed = hook<zauthz_list_is_allowed>;
    USER_CREATABLE_CLASS(oc)->complete = list_complete;
    object_class_property_add_enum(oc, "policy", "ZAuthZListPolicy", zapi_enum_table(ZAuthZListPolicy{}),
                                   list_get_policy, list_set_policy);
    object_class_property_add(oc, "rules", "ZAuthZListRule", list_get_rules, list_set_rules);
}

const TypeRegistration<ZAuthZList> authz_list_type{{
    .name = TYPE_ZAUTHZ_LIST,
    .parent = TYPE_ZAUTHZ,
    .class_init = hook<authz_list_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

// authz-list-file

ZAuthZList* zauthz_list_file_load(ZAuthZListFile* fauthz, Error** errp) {
    // Reads, parses and turns the file into an authz-list object in one go. The caller gets a
    // reference that it must drop, or null with the reason in errp.
    trace_zauthz_list_file_load(fauthz, fauthz->filename);
    gchar* content = nullptr;
    gsize length = 0;
    GError* gerr = nullptr;
    if (!g_file_get_contents(fauthz->filename.c_str(), &content, &length, &gerr)) {
        error_set_msg(errp, "Unable to read '%s': %s", fauthz->filename.c_str(), gerr->message);
        g_error_free(gerr);
        return nullptr;
    }
    // The parser gets the length explicitly. The text is freed right after parsing, ahead of the
    // check, so the failing path releases it too.
    const Ref<ZObject> obj = zobject_parse_json(std::string_view(content, length), errp);
    g_free(content);
    if (!obj) {
        return nullptr;
    }
    // pdict is borrowed from obj, which has to stay in scope until the list has been built.
    ZDict* pdict = zobject_to<ZDict>(obj.get());
    if (!pdict) {
        error_set_msg(errp, "File '%s' must contain a JSON object", fauthz->filename.c_str());
        return nullptr;
    }
    const VisitorPtr v = zobject_input_visitor_new(pdict);
    // The JSON object serves as the property set of a new authz-list, so its keys are the
    // properties of that type, "policy" and "rules". No id is passed.
    Ref<Object> list = user_creatable_add_type(TYPE_ZAUTHZ_LIST, nullptr, pdict, v.get(), errp);
    return list ? ZAUTHZ_LIST(list.release()) : nullptr;
}

void zauthz_list_file_event(ZAuthZListFile* fauthz, int64_t, ZovaFileMonitorEvent event, const char*) {
    // Other events, a deletion among them, leave the list that was loaded last in force.
    if (event != ZovaFileMonitorEvent::Created && event != ZovaFileMonitorEvent::Modified) {
        return;
    }
    // The old list is given up before the new one is read. If the file is now broken, list stays
    // null and every identity is refused until a later event brings a file that loads.
    object_unref(std::exchange(fauthz->list, nullptr));
    LocalError err;
    fauthz->list = zauthz_list_file_load(fauthz, err.out());
    trace_zauthz_list_file_refresh(fauthz, fauthz->filename, fauthz->list ? 1 : 0);
    if (!fauthz->list) {
        // This runs from the file monitor, with no caller to take the error, so it is reported
        // here.
        err.report();
    }
}

void zauthz_list_file_complete(Object* obj, Error** errp) {
    auto* fauthz = static_cast<ZAuthZListFile*>(obj);
    if (fauthz->filename.empty()) {
        error_set_msg(errp, "filename not provided");
        return;
    }
    // The first load must succeed: an error here goes to the creator through errp, unlike one
    // during a later refresh.
    fauthz->list = zauthz_list_file_load(fauthz, errp);
    if (!fauthz->list) {
        return;
    }
    if (!fauthz->refresh) {
        return;
    }
    fauthz->file_monitor = zova_file_monitor_new(errp);
    if (!fauthz->file_monitor) {
        return;
    }
    gchar* dir = g_path_get_dirname(fauthz->filename.c_str());
    gchar* file = g_path_get_basename(fauthz->filename.c_str());
    if (strcmp(dir, ".") == 0) {
        error_set_msg(errp, "Filename must be an absolute path");
    } else if (strcmp(file, ".") == 0) {
        error_set_msg(errp, "Path has no trailing filename component");
    } else {
        // The watch is on the directory, narrowed to the file's name, so a file that is created
        // anew under that name is noticed as well. The callback keeps a plain pointer to fauthz,
        // which therefore has to drop its monitor before it goes away.
        fauthz->file_watch = zova_file_monitor_add_watch(
            fauthz->file_monitor.get(), dir, std::string(file),
            [fauthz](int64_t id, ZovaFileMonitorEvent event, const char* name) {
                zauthz_list_file_event(fauthz, id, event, name);
            },
            errp);
    }
    g_free(dir);
    g_free(file);
}

bool zauthz_list_file_is_allowed(ZAuthZListFile* fauthz, const char* identity, Error** errp) {
    return fauthz->list ? zauthz_is_allowed(fauthz->list, identity, errp) : false;
}

std::string file_get_filename(Object* obj, Error**) { return static_cast<ZAuthZListFile*>(obj)->filename; }
void file_set_filename(Object* obj, const std::string& value, Error**) {
    static_cast<ZAuthZListFile*>(obj)->filename = value;
}
bool file_get_refresh(Object* obj, Error**) { return static_cast<ZAuthZListFile*>(obj)->refresh; }
void file_set_refresh(Object* obj, bool value, Error**) { static_cast<ZAuthZListFile*>(obj)->refresh = value; }

void zauthz_list_file_finalize(ZAuthZListFile* fauthz) {
    object_unref(fauthz->list);
    // Ends the monitor whose callback points back at this object.
    fauthz->file_monitor.reset();
}

void authz_list_file_class_init(ObjectClass* oc) {
    ZAUTHZ_CLASS(oc)->is_allowed = hook<zauthz_list_file_is_allowed>;
    USER_CREATABLE_CLASS(oc)->complete = zauthz_list_file_complete;
    object_class_property_add_str(oc, "filename", file_get_filename, file_set_filename);
    object_class_property_add_bool(oc, "refresh", file_get_refresh, file_set_refresh);
}

const TypeRegistration<ZAuthZListFile> authz_list_file_type{{
    .name = TYPE_ZAUTHZ_LIST_FILE,
    .parent = TYPE_ZAUTHZ,
    .instance_finalize = hook<zauthz_list_file_finalize>,
    .class_init = hook<authz_list_file_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

// authz-simple

bool zauthz_simple_is_allowed(ZAuthZSimple* sauthz, const char* identity, Error**) {
    trace_zauthz_simple_is_allowed(sauthz, sauthz->identity.value_or(""), identity);
    return sauthz->identity && *sauthz->identity == identity;
}

void zauthz_simple_complete(Object* obj, Error** errp) {
    // Tells unset from empty: an identity set to an empty string passes, while simple_get_identity
    // shows both as empty.
    if (!static_cast<ZAuthZSimple*>(obj)->identity) {
        error_set_msg(errp, "The 'identity' property must be set");
    }
}

std::string simple_get_identity(Object* obj, Error**) { return static_cast<ZAuthZSimple*>(obj)->identity.value_or(""); }
void simple_set_identity(Object* obj, const std::string& value, Error**) {
    static_cast<ZAuthZSimple*>(obj)->identity = value;
}

void authz_simple_class_init(ObjectClass* oc) {
    ZAUTHZ_CLASS(oc)->is_allowed = hook<zauthz_simple_is_allowed>;
    USER_CREATABLE_CLASS(oc)->complete = zauthz_simple_complete;
    object_class_property_add_str(oc, "identity", simple_get_identity, simple_set_identity);
}

const TypeRegistration<ZAuthZSimple> authz_simple_type{{
    .name = TYPE_ZAUTHZ_SIMPLE,
    .parent = TYPE_ZAUTHZ,
    .class_init = hook<authz_simple_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace

// The file kind comes back through here for its inner list, so one question to it is traced for
// the list and then for the file object.
bool zauthz_is_allowed(ZAuthZ* authz, const char* identity, Error** errp) {
    const bool allowed = ZAUTHZ_GET_CLASS(authz)->is_allowed(authz, identity, errp);
    trace_zauthz_is_allowed(authz, identity, int(allowed));
    return allowed;
}

// False means either refused or not decidable. Only the two lookup failures set an error here;
// beyond those, errp is left to the object's own check.
bool zauthz_is_allowed_by_id(const char* authzid, const char* identity, Error** errp) {
    Object* obj = object_resolve_path_component(object_get_objects_root(), authzid);
    if (!obj) {
        error_set_msg(errp, "Cannot find ZAuthZ object ID %s", authzid);
        return false;
    }
    if (!object_dynamic_cast(obj, TYPE_ZAUTHZ)) {
        error_set_msg(errp, "Object '%s' is not a ZAuthZ subclass", authzid);
        return false;
    }
    return zauthz_is_allowed(ZAUTHZ(obj), identity, errp);
}

ZAuthZList* zauthz_list_new(const char* id, ZAuthZListPolicy policy, Error** errp) {
    Object* obj = object_new_with_props(TYPE_ZAUTHZ_LIST, object_get_objects_root(), id,
                                        {{"policy", zapi_enum_name(policy)}}, errp);
    return obj ? ZAUTHZ_LIST(obj) : nullptr;
}

size_t zauthz_list_append_rule(ZAuthZList* auth, const char* match, ZAuthZListPolicy policy, ZAuthZListFormat format,
                               Error**) {
    auth->rules.push_back({.match = match, .policy = policy, .format = format});
    // The new rule's position. Being last, it is reached only by identities that no earlier rule
    // matched.
    return auth->rules.size() - 1;
}

size_t zauthz_list_insert_rule(ZAuthZList* auth, const char* match, ZAuthZListPolicy policy, ZAuthZListFormat format,
                               size_t index, Error**) {
    // An index past the end appends instead: with 3 rules, index 10 inserts at 3 and returns 3.
    // Rules from that position on move back by one.
    const size_t at = std::min(index, auth->rules.size());
    auth->rules.insert(auth->rules.begin() + ptrdiff_t(at), {.match = match, .policy = policy, .format = format});
    return at;
}

ssize_t zauthz_list_delete_rule(ZAuthZList* auth, const char* match) {
    for (size_t i = 0; i < auth->rules.size(); i++) {
        // Compares the text of the rule and does not evaluate it: "*" removes a rule written as
        // "*", not whatever a glob would cover. Only the first such rule goes, and the ones after
        // it move up by one.
        if (auth->rules[i].match == match) {
            auth->rules.erase(auth->rules.begin() + ptrdiff_t(i));
            return ssize_t(i);
        }
    }
    return -1;
}

ZAuthZListFile* zauthz_list_file_new(const char* id, const char* filename, bool refresh, Error** errp) {
    // Properties are passed as text, so the flag becomes "yes" or "no".
    Object* obj = object_new_with_props(TYPE_ZAUTHZ_LIST_FILE, object_get_objects_root(), id,
                                        {{"filename", filename}, {"refresh", refresh ? "yes" : "no"}}, errp);
    return obj ? static_cast<ZAuthZListFile*>(obj) : nullptr;
}

ZAuthZSimple* zauthz_simple_new(const char* id, const char* identity, Error** errp) {
    Object* obj =
        object_new_with_props(TYPE_ZAUTHZ_SIMPLE, object_get_objects_root(), id, {{"identity", identity}}, errp);
    return obj ? static_cast<ZAuthZSimple*>(obj) : nullptr;
}

}  // namespace zova
