// The -tpmdev option, the list of TPM back ends, the monitor's TPM queries and the "tpmdev" device property.

#include "host/tpm/tpm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/intrusive_list.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/visitor.h"
#include "base/zom/type.h"
#include "machine/device/device.h"

namespace zova {
namespace {

/// Most recently made first.
constinit NeverDestroyed<IntrusiveList<TPMBackend, &TPMBackend::link>> tpm_backends;

/// Each kind of back end checks the options against its own table.
constinit ZovaOptsGroup tpmdev_opts{.name = "tpmdev", .implied_opt_name = "type"};

// Turns an enum value into a class through the type registry: the name "emulator" leads to the
// class "tpm-emulator". The callers take null to mean that this kind has no back end in the
// program, so a new kind becomes selectable by registering a type under the matching name.
TPMBackendClass* tpm_be_find_by_type(TpmType type) {
    const std::string name = string_printf("tpm-%s", zapi_enum_name(type));
    ObjectClass* oc = object_class_by_name(name);
    return object_class_dynamic_cast<TPMBackendClass>(oc, TYPE_TPM_BACKEND);
}

// Walks the whole enum and prints the kinds whose class is found. The heading waits for the first
// hit, so an empty list gives the other message instead of a heading with nothing below it.
void tpm_display_backend_drivers() {
    bool got_one = false;
    for (int i = 0; i < TPM_TYPE__MAX; i++) {
        const TPMBackendClass* bc = tpm_be_find_by_type(TpmType(i));
        if (!bc) {
            continue;
        }
        if (!got_one) {
            error_print_fmt("Supported TPM types (choose only one):\n");
            got_one = true;
        }
        error_print_fmt("%12s   %s\n", zapi_enum_name(TpmType(i)), bc->desc);
    }
    if (!got_one) {
        error_print_fmt("No TPM backend types are available\n");
    }
}

/// Reports its errors itself, while the option is the current location.
int tpm_init_tpmdev(ZovaOpts* opts, Error**) {
    // tpm_init() calls this once for each -tpmdev, so a second option finds the list already
    // filled and fails here.
    if (!tpm_backends->empty()) {
        error_report_msg("Only one TPM is allowed.");
        return 1;
    }
    const char* id = zova_opts_get_id(opts);
    if (!id) {
        error_report_msg("Parameter '%s' is missing", "id");
        return 1;
    }
    const char* value = zova_opt_value(opts, "type");
    if (!value) {
        error_report_msg("Parameter '%s' is missing", "type");
        tpm_display_backend_drivers();
        return 1;
    }
    // An unknown name and a known name without a registered class both end with a null `be` and
    // share one error message.
    const std::optional<TpmType> type = zapi_enum_parse<TpmType>(value, nullptr);
    TPMBackendClass* be = type ? tpm_be_find_by_type(*type) : nullptr;
    if (!be) {
        error_report_msg("Parameter '%s' expects %s", "type", "a TPM backend type");
        tpm_display_backend_drivers();
        return 1;
    }
    LocalError err;
    // Must follow the choice of the class, because the accepted options come from its own table.
    if (!zova_opts_validate(opts, be->opts, err.out())) {
        error_report_and_free(err.release());
        return 1;
    }
    // `create` has reported the reason itself, so null is passed on without another message.
    TPMBackend* drv = be->create(opts);
    if (!drv) {
        return 1;
    }
    // The id is assigned after `create` has returned, so a create hook can't read it from the back
    // end. Once in the list, the back end can be found by tpm_find_backend().
    drv->id = id;
    tpm_backends->push_front(drv);
    return 0;
}

/// -tpmdev: "help" lists the kinds and stops start-up.
int tpm_config_parse(ZovaOptsGroup* opts_list, const char* optarg) {
    // Returning -1 for "help" makes the option handler exit, just as a parse error does.
    if (!strcmp(optarg, "help")) {
        tpm_display_backend_drivers();
        return -1;
    }
    LocalError err;
    if (!zova_opts_parse_text(opts_list, optarg, true, err.out())) {
        error_report_and_free(err.release());
        return -1;
    }
    return 0;
}

// Parsing only stores the options in the group; the back ends are made later, by tpm_init().
const CommandLineOption tpmdev_option{"tpmdev", [](const char* argument) {
                                          if (tpm_config_parse(&tpmdev_opts, argument) < 0) {
                                              exit(1);
                                          }
                                      }};

// The "tpmdev" device property.

void get_tpm(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    // An unset member reads as an empty string rather than as an error.
    TPMBackend* be = *zdev_prop_field_ptr<TPMBackend*>(obj, prop);
    std::string id = be ? be->id : std::string();
    visit_type_str(v, name, &id, errp);
}

// Looks the back end up by id, binds it to the device and stores it in the member last, so a
// failure at any step leaves the member as it was.
void set_tpm(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    TPMBackend** be = zdev_prop_field_ptr<TPMBackend*>(obj, prop);
    std::string id;
    if (!visit_type_str(v, name, &id, errp)) {
        return;
    }
    TPMBackend* s = tpm_find_backend(id.c_str());
    if (!s) {
        error_set_msg(errp, "Property '%s.%s' can't find value '%s'", object_get_typename(obj), name, id.c_str());
        return;
    }
    // Fails when the back end already has a front end, which keeps two devices from sharing one
    // TPM.
    if (tpm_backend_init(s, obj, errp) == 0) {
        *be = s;
    }
}

// Resetting also waits for a command in progress, so no completion for it is still due when the
// property is released.
void release_tpm(Object* obj, const char*, const Property* prop) {
    if (TPMBackend* be = *zdev_prop_field_ptr<TPMBackend*>(obj, prop)) {
        tpm_backend_reset(be);
    }
}

// The comma expression gives the registration call a value, so that it can run as the initialiser
// of a constant during static initialisation.
const bool tpmdev_group_registered = (config_register_vm_group(&tpmdev_opts), true);

}  // namespace

const PropertyInfoFor<TPMBackend*> zdev_prop_tpm{{
    .name = "str",
    .description = "ID of a tpm to use as a backend",
    .get = get_tpm,
    .set = set_tpm,
    .release = release_tpm,
}};

// tpm_init_tpmdev returns 1 on failure; this turns it into the -1 that callers expect.
int tpm_init() { return zova_opts_foreach(&tpmdev_opts, tpm_init_tpmdev, nullptr) ? -1 : 0; }

void tpm_cleanup() {
    while (TPMBackend* drv = tpm_backends->front()) {
        // Taken off the list before its reference is dropped, because the link lies inside the
        // object.
        tpm_backends->remove(drv);
        object_unref(drv);
    }
}

TPMBackend* tpm_find_backend(const char* id) {
    if (!id) {
        return nullptr;
    }
    for (TPMBackend* drv : *tpm_backends) {
        if (drv->id == id) {
            return drv;
        }
    }
    return nullptr;
}

std::vector<TPMInfo> zmp_query_tpm(Error**) {
    std::vector<TPMInfo> list;
    for (TPMBackend* drv : *tpm_backends) {
        // A back end without a front end is left out: tpm_backend_query_tpm reads the model from
        // the bound device.
        if (drv->tpmif) {
            list.push_back(tpm_backend_query_tpm(drv));
        }
    }
    return list;
}

// Lists the kinds whose class can be found, by the same test that -tpmdev uses to accept a type.
std::vector<TpmType> zmp_query_tpm_types(Error**) {
    std::vector<TpmType> list;
    for (int i = 0; i < TPM_TYPE__MAX; i++) {
        if (tpm_be_find_by_type(TpmType(i))) {
            list.push_back(TpmType(i));
        }
    }
    return list;
}

std::vector<TpmModel> zmp_query_tpm_models(Error**) {
    std::vector<TpmModel> list;
    // The models come from the device classes that implement the TPM interface, whether or not the
    // machine has such a device.
    for (ObjectClass* oc : object_class_get_list(TYPE_TPM_IF, false)) {
        list.push_back(TPM_IF_CLASS(oc)->model);
    }
    return list;
}

}  // namespace zova
