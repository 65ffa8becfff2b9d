// The "chardev" property kind.

#include "host/chardev/char_prop.h"

#include <cerrno>

#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "host/chardev/char.h"
#include "machine/device/device.h"

namespace zova {
namespace {

// Presents a CharFrontEnd inside a device as a string property that holds a chardev's id. Setting
// it finds the chardev and binds the front end, reading it gives the label or an empty string when
// unbound, and releasing it unbinds.
void get_chr(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    CharFrontEnd* fe = zdev_prop_field_ptr<CharFrontEnd>(obj, prop);
    std::string label = fe->chr ? fe->chr->label : std::string();
    visit_type_str(v, name, &label, errp);
}

void set_chr(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    CharFrontEnd* fe = zdev_prop_field_ptr<CharFrontEnd>(obj, prop);
    std::string label;
    if (!visit_type_str(v, name, &label, errp)) {
        return;
    }
    // This comes before the empty test, so a bound property refuses an empty id too.
    if (fe->chr) {
        // A chardev once bound stays bound: replacing one is chardev-change's job.
        error_set_msg(errp, "Property '%s.%s' can't be set: a chardev is already bound", object_get_typename(obj),
                      name);
        return;
    }
    // An empty id succeeds and leaves the front end unbound.
    if (label.empty()) {
        return;
    }
    Chardev* chr = zova_chr_find(label);
    if (!chr) {
        error_set_from_zdev_prop_error(errp, -ENOENT, obj, name, label.c_str());
        return;
    }
    // A chardev already in use is refused here, and the front end stays unbound.
    zova_chr_fe_init(fe, chr, errp);
}

void release_chr(Object* obj, const char*, const Property* prop) {
    // With del false the chardev survives the device.
    zova_chr_fe_deinit(zdev_prop_field_ptr<CharFrontEnd>(obj, prop), false);
}

}  // namespace

const PropertyInfoFor<CharFrontEnd> zdev_prop_chr{{
    .name = "str",
    .description = "ID of a chardev to use as a backend",
    .get = get_chr,
    .set = set_chr,
    .release = release_chr,
}};

void zdev_prop_set_chr(Device* dev, std::string_view name, Chardev* chr) {
    // A null chr becomes the empty id. Failure goes to error_abort, so the property must still be
    // unbound and the chardev free.
    object_property_set_str(dev, name, chr ? chr->label : std::string(), &error_abort);
}

}  // namespace zova
