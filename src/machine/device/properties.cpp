// The general kinds of device settings, the turning of rows into properties, and the -global list.

#include "machine/device/properties.h"

#include <cerrno>

#include "base/util/assertions.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/visitor.h"
#include "machine/device/device.h"
#include "schema/common_fwd.h"

namespace zova {
namespace {

// Turns constant tables of Property rows into properties of the object model. Registering a class
// adds one property per row with the row itself as opaque value; a get or set then comes in
// through field_get or field_set, which hands it to the row's PropertyInfo, and that finds the
// member by the row's offset and visits it. Array lengths are special, as setting one adds a
// property for each element to that object. The list kept here is the other shared state: entries
// are registered first, applied to each device, and at the end checked for ones that went unused.
constinit NeverDestroyed<GlobalPropertyList> global_props;

// The object model's hooks for a row, which is their opaque value.

void* opaque_of(const Property* prop) { return const_cast<Property*>(prop); }

void field_get(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    prop->info->get(obj, v, name, prop, errp);
}

// The common gate for writes: once the device is realized, a kind must allow the change
// explicitly, so the kinds' own setters need no such check.
void field_set(Device* dev, Visitor* v, const char* name, const Property* prop, Error** errp) {
    if (dev->realized && !prop->info->realized_set_allowed) {
        zdev_prop_set_after_realize(dev, name, errp);
        return;
    }
    prop->info->set(dev, v, name, prop, errp);
}

void field_release(Object* obj, const char* name, const Property* prop) { prop->info->release(obj, name, prop); }

// Serves the "legacy-" twin of a property: the same member as text made by the kind's print
// function.
void legacy_get(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    std::string text = prop->info->print(obj, prop);
    visit_type(v, name, &text, errp);
}

/// `add` is object_property_add or object_class_property_add.
template <class Owner, class Add>
ObjectProperty* add_field(Add add, Owner* owner, const Property* prop) {
    const PropertyInfo* info = prop->info;
    const ObjectPropertyAccessor get = hook<field_get>;
    const ObjectPropertyAccessor set = hook<field_set>;
    const ObjectPropertyRelease release = hook<field_release>;
    // A hook is passed only when the kind has the function behind it, since the adapters call
    // through info without a test.
    return add(owner, prop->name, info->name, info->get ? get : nullptr, info->set ? set : nullptr,
               info->release ? release : nullptr, opaque_of(prop));
}

void describe(ObjectProperty* op, const Property* prop) {
    op->description = text_or(prop->info->description);
    // Without the flag no default is registered, and the member keeps what its constructor gave
    // it.
    if (prop->set_default) {
        prop->info->set_default_value(op, prop);
    }
}

/// The rows of the device's class and then of its ancestors.
std::vector<const Property*> all_rows(const Device* dev) {
    std::vector<const Property*> rows;
    // Walks upwards and stops at the first class that is no longer a device, so the rows of the
    // most derived class come first.
    for (ObjectClass* klass = dev->klass; object_class_dynamic_cast(klass, TYPE_DEVICE);
         klass = object_class_get_parent(klass)) {
        for (const Property& prop : DEVICE_CLASS(klass)->props) {
            rows.push_back(&prop);
        }
    }
    return rows;
}

// The kinds.

/// A visitor leaves a scalar as it was when it refuses the input, so one function serves both directions.
template <class T>
void visit_member(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    visit_type(v, name, zdev_prop_field_ptr<T>(obj, prop), errp);
}

// The object model keeps the default and applies it; the member is not touched here.
void set_default_value_bool(ObjectProperty* op, const Property* prop) {
    object_property_set_default_bool(op, prop->defval);
}

// Builds a kind for a plain member at compile time. A null set_default means that rows of the kind
// must not ask for a default, as describe would call it.
template <class T>
constexpr PropertyInfoFor<T> scalar_kind(const char* name, void (*set_default)(ObjectProperty*, const Property*)) {
    return {{.name = name, .set_default_value = set_default, .get = visit_member<T>, .set = visit_member<T>}};
}

template <class Word>
void visit_bit(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    Word& word = *zdev_prop_field_ptr<Word>(obj, prop);
    // The bit number is reduced to the width of the word before the shift: bit 35 of a 32-bit word
    // would be bit 3, and the shift stays in range.
    const Word mask = Word{1} << prop->bitnr % (8 * sizeof(Word));
    bool value = word & mask;
    // Only an input visitor writes the word. A get takes the same path and must leave the device's
    // state alone.
    if (visit_type(v, name, &value, errp) && visit_is_input(v)) {
        word = value ? word | mask : word & ~mask;
    }
}

template <class Word>
constexpr PropertyInfoFor<Word> bit_kind{{
    .name = "bool",
    .description = "on/off",
    .set_default_value = set_default_value_bool,
    .get = visit_bit<Word>,
    .set = visit_bit<Word>,
}};

void set_uint64_checkmask(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    // Read into a local first, so a refused value leaves the member as it was.
    uint64_t value = 0;
    if (!visit_type(v, name, &value, errp)) {
        return;
    }
    // With a mask of 0xff, 0x1f passes and 0x100 is refused, because bit 8 lies outside.
    if (value & ~prop->bitmask) {
        error_set_msg(errp, "Property value for '%s' has bits outside mask '0x%lx'", name, prop->bitmask);
        return;
    }
    *zdev_prop_field_ptr<uint64_t>(obj, prop) = value;
}

void visit_size(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    visit_type_size(v, name, zdev_prop_field_ptr<uint64_t>(obj, prop), errp);
}

void set_size32(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    uint64_t value = 0;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    // The text is parsed as 64 bits so that 4 GiB, which is 4294967296, is refused here and not
    // cut down to 0.
    if (value > UINT32_MAX) {
        error_set_msg(errp, "Property %s.%s doesn't take value %lu (maximum: %u)", object_get_typename(obj), name,
                      value, UINT32_MAX);
        return;
    }
    *zdev_prop_field_ptr<uint32_t>(obj, prop) = value;
}

void visit_optional_string(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    auto& member = *zdev_prop_field_ptr<std::optional<std::string>>(obj, prop);
    // An unset member is shown through a fallback text and stays unset, since the store below
    // happens for input alone.
    std::string text = member.value_or("");
    if (visit_type(v, name, &text, errp) && visit_is_input(v)) {
        member = std::move(text);
    }
}

// Links are made by the object model from the member's offset, so they bypass field_set. The check
// function passed here repeats its rule that nothing changes after realize.
ObjectProperty* create_link(ObjectClass* klass, const char* name, const Property* prop) {
    return object_class_property_add_link(klass, name, prop->link_type, prop->offset,
                                          zdev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_STRONG);
}

/// The row of one element, which lives in the vector's own storage.
struct ArrayElementProperty {
    // The row's name points into this string, so the two must live and stay together.
    std::string name;
    Property row;
};

void add_array_element(Object* obj, std::string name, const PropertyInfo* info, uintptr_t address) {
    // On the heap because the property keeps pointers to the row and its name for as long as it
    // exists.
    const auto element = std::make_shared<ArrayElementProperty>();
    element->name = std::move(name);
    // Members are found as object plus offset, so storage outside the object is reached with the
    // difference of the two addresses: an object at 0x1000 and an element at 0x5008 give 0x4008.
    // This holds only while the vector does not move its storage.
    element->row = {.name = element->name.c_str(),
                    .info = info,
                    .offset = static_cast<ptrdiff_t>(address - reinterpret_cast<uintptr_t>(obj))};
    // Hands ownership to the property, so the row goes when the property does.
    add_field(object_property_add, obj, &element->row)->owned_opaque = element;
}

void get_prop_arraylen(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    uint32_t count = prop->array->size(zdev_prop_field_ptr<void>(obj, prop));
    visit_type(v, name, &count, errp);
}

// Sizes the vector and then adds a property for each element. The length must therefore be set
// before any element can be, and the vector must not be resized afterwards.
void set_prop_arraylen(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    void* vector = zdev_prop_field_ptr<void>(obj, prop);
    // A second resize could move the storage under the element properties, whose offsets are
    // fixed.
    if (prop->array->size(vector)) {
        error_set_msg(errp, "array size property %s may not be set more than once", prop->name);
        return;
    }
    uint32_t count = 0;
    if (!visit_type(v, name, &count, errp)) {
        return;
    }
    // Checked before the resize, so an absurd length allocates nothing.
    if (count > PROP_ARRAY_MAX_LEN) {
        error_set_msg(errp, "Property %s.%s doesn't take value %u (maximum: %u)", object_get_typename(obj), name, count,
                      PROP_ARRAY_MAX_LEN);
        return;
    }
    // The row's name must begin with the length prefix, which is skipped here. A stem of "foo" and
    // a count of 2 give "foo[0]" and "foo[1]".
    const char* stem = prop->name + PROP_ARRAY_LEN_PREFIX.size();
    const auto first = reinterpret_cast<uintptr_t>(prop->array->resize(vector, count));
    // Elements are addressed by byte stride because their type is unknown here: with 4-byte
    // elements, number 2 lies at first + 8. A count of 0 adds none.
    for (uint32_t i = 0; i < count; i++) {
        add_array_element(obj, string_printf("%s[%u]", stem, i), prop->arrayinfo,
                          first + i * prop->array->element_size);
    }
}

}  // namespace

constexpr PropertyInfoFor<bool> zdev_prop_bool = scalar_kind<bool>("bool", set_default_value_bool);
constexpr PropertyInfoFor<uint8_t> zdev_prop_uint8 =
    scalar_kind<uint8_t>("uint8", zdev_propinfo_set_default_value_uint);
constexpr PropertyInfoFor<uint16_t> zdev_prop_uint16 =
    scalar_kind<uint16_t>("uint16", zdev_propinfo_set_default_value_uint);
constexpr PropertyInfoFor<uint32_t> zdev_prop_uint32 =
    scalar_kind<uint32_t>("uint32", zdev_propinfo_set_default_value_uint);
constexpr PropertyInfoFor<uint64_t> zdev_prop_uint64 =
    scalar_kind<uint64_t>("uint64", zdev_propinfo_set_default_value_uint);
constexpr PropertyInfoFor<int32_t> zdev_prop_int32 = scalar_kind<int32_t>("int32", zdev_propinfo_set_default_value_int);
constexpr PropertyInfoFor<int64_t> zdev_prop_int64 = scalar_kind<int64_t>("int64", zdev_propinfo_set_default_value_int);
constexpr PropertyInfoFor<std::string> zdev_prop_string = scalar_kind<std::string>("str", nullptr);
constexpr PropertyInfoFor<uint32_t> zdev_prop_bit = bit_kind<uint32_t>;
constexpr PropertyInfoFor<uint64_t> zdev_prop_bit64 = bit_kind<uint64_t>;

constexpr PropertyInfoFor<std::optional<std::string>> zdev_prop_optional_string{{
    .name = "str",
    .get = visit_optional_string,
    .set = visit_optional_string,
}};

constexpr PropertyInfoFor<uint64_t> zdev_prop_uint64_checkmask{{
    .name = "uint64",
    .get = visit_member<uint64_t>,
    .set = set_uint64_checkmask,
}};

constexpr PropertyInfoFor<uint64_t> zdev_prop_size{{
    .name = "size",
    .set_default_value = zdev_propinfo_set_default_value_uint,
    .get = visit_size,
    .set = visit_size,
}};

constexpr PropertyInfoFor<uint32_t> zdev_prop_size32{{
    .name = "size",
    .set_default_value = zdev_propinfo_set_default_value_uint,
    .get = zdev_propinfo_get_size32,
    .set = set_size32,
}};

// Has no accessors of its own: create replaces the usual add_field.
constexpr PropertyInfo zdev_prop_link{.name = "link", .create = create_link};

constexpr PropertyInfo zdev_prop_arraylen{
    .name = "uint32",
    .set_default_value = zdev_propinfo_set_default_value_uint,
    .get = get_prop_arraylen,
    .set = set_prop_arraylen,
};

const PropertyInfoFor<OnOffAuto> zdev_prop_on_off_auto =
    zdev_prop_enum<OnOffAuto>("OnOffAuto", "on/off/auto", zapi_enum_table(OnOffAuto{}));

void zdev_propinfo_set_default_value_int(ObjectProperty* op, const Property* prop) {
    object_property_set_default_int(op, prop->defval);
}

void zdev_propinfo_set_default_value_uint(ObjectProperty* op, const Property* prop) {
    object_property_set_default_uint(op, prop->defval);
}

void zdev_propinfo_set_default_value_enum(ObjectProperty* op, const Property* prop) {
    // The default is held by name, so the number in the row must be one that the enum's table
    // knows.
    object_property_set_default_str(op, zapi_enum_lookup(prop->info->enum_table, prop->defval));
}

void zdev_propinfo_visit_enum(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    // The member is accessed as an int, so an enum kept in a property must have that size.
    visit_type_enum(v, name, zdev_prop_field_ptr<int>(obj, prop), prop->info->enum_table, errp);
}

void zdev_propinfo_get_size32(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    // The size visitor works on 64 bits, so the member is widened into a local and never exposed
    // to a 64-bit write.
    uint64_t value = *zdev_prop_field_ptr<uint32_t>(obj, prop);
    visit_type_size(v, name, &value, errp);
}

// Takes a negated errno value: -ENOENT and -EEXIST have their own wording, other codes get the
// general one, and 0 leaves errp untouched.
void error_set_from_zdev_prop_error(Error** errp, int code, Object* obj, const char* name, const char* value) {
    const char* type_name = object_get_typename(obj);
    if (code == -ENOENT) {
        error_set_msg(errp, "Property '%s.%s' can't find value '%s'", type_name, name, value);
    } else if (code == -EEXIST) {
        error_set_msg(errp, "Property '%s.%s' can't take value '%s', it's in use", type_name, name, value);
    } else if (code != 0) {
        error_set_msg(errp, "Property '%s.%s' doesn't take value '%s'", type_name, name, value);
    }
}

void property_default_out_of_range() { abort(); }

void zdev_prop_set_after_realize(Device* dev, const char* name, Error** errp) {
    if (dev->id.empty()) {
        error_set_msg(errp, "Attempt to set property '%s' on anonymous device (type '%s') after it was realized", name,
                      object_get_typename(dev));
    } else {
        error_set_msg(errp, "Attempt to set property '%s' on device '%s' (type '%s') after it was realized", name,
                      dev->id.c_str(), object_get_typename(dev));
    }
}

void zdev_prop_allow_set_link_before_realize(Object* obj, const char* name, Object*, Error** errp) {
    if (const Device* dev = DEVICE(obj); dev->realized) {
        error_set_msg(errp, "Attempt to set link property '%s' on device '%s' (type '%s') after it was realized", name,
                      dev->id.c_str(), object_get_typename(dev));
    }
}

void device_class_set_props(DeviceClass* dc, std::span<const Property> props) {
    // The class keeps a view of the rows and its properties point at them, so the table must
    // outlive the class; the constexpr arrays of the device files do.
    dc->props = props;
    for (const Property& prop : props) {
        const PropertyInfo* info = prop.info;
        // A kind that can print itself, or that cannot be read, also gets a "legacy-" property; in
        // the second case without any accessor.
        if (info->print || !info->get) {
            object_class_property_add(dc, string_printf("legacy-%s", prop.name), "str",
                                      info->print ? ObjectPropertyAccessor(hook<legacy_get>) : nullptr, nullptr,
                                      nullptr, opaque_of(&prop));
        }
        describe(info->create ? info->create(dc, prop.name, &prop) : add_field(object_class_property_add, dc, &prop),
                 &prop);
    }
}

void zdev_property_add_static(Device* dev, const Property* prop) {
    // A create function works on a class, while this adds the property to a single device.
    assert(!prop->info->create);
    ObjectProperty* op = add_field(object_property_add, dev, prop);
    describe(op, prop);
    // The device has already been constructed, so its default has to be applied by hand.
    if (op->init) {
        op->init(dev, op);
    }
}

void zdev_alias_all_properties(Device* source, Object* target) {
    for (const Property* prop : all_rows(source)) {
        object_property_add_alias(target, prop->name, source, prop->name);
    }
}

void zdev_prop_set_bit(Device* dev, std::string_view name, bool value) {
    // A failure here is a mistake in the program and not in user input, hence error_abort, as in
    // the setters below.
    object_property_set_bool(dev, name, value, &error_abort);
}

void zdev_prop_set_uint8(Device* dev, std::string_view name, uint8_t value) { zdev_prop_set_uint64(dev, name, value); }

void zdev_prop_set_uint16(Device* dev, std::string_view name, uint16_t value) {
    zdev_prop_set_uint64(dev, name, value);
}

void zdev_prop_set_uint32(Device* dev, std::string_view name, uint32_t value) {
    zdev_prop_set_uint64(dev, name, value);
}

void zdev_prop_set_uint64(Device* dev, std::string_view name, uint64_t value) {
    object_property_set_uint(dev, name, value, &error_abort);
}

void zdev_prop_set_int32(Device* dev, std::string_view name, int32_t value) {
    object_property_set_int(dev, name, value, &error_abort);
}

void zdev_prop_set_string(Device* dev, std::string_view name, std::string_view value) {
    object_property_set_str(dev, name, value, &error_abort);
}

// Looks for the row to get at its table and sets the value by name. Only rows of the class and its
// ancestors are searched, so a property added with zdev_property_add_static ends at the assertion.
void zdev_prop_set_enum(Device* dev, std::string_view name, int value) {
    for (const Property* prop : all_rows(dev)) {
        if (prop->name == name) {
            zdev_prop_set_string(dev, name, zapi_enum_lookup(prop->info->enum_table, value));
            return;
        }
    }
    assert_not_reached();
}

void zdev_prop_register_global(GlobalPropertyEntry entry) { global_props->push_back(std::move(entry)); }

void zdev_prop_set_globals(Device* dev) {
    // A bad global stops the program during start-up, but a device plugged in later must not bring
    // down a running machine.
    object_apply_global_props(dev, *global_props, dev->hotplugged ? nullptr : &error_fatal);
}

// The first match in order of registration. The driver may name an ancestor type, and the result
// points into the shared list.
const GlobalPropertyEntry* zdev_prop_find_global(Object* obj, std::string_view name) {
    for (const GlobalPropertyEntry& entry : *global_props) {
        if (entry.property == name && object_dynamic_cast(obj, entry.driver)) {
            return &entry;
        }
    }
    return nullptr;
}

// To be called once the start-up devices exist, as entries count as used only after being applied.
// Returns whether it warned.
bool zdev_prop_check_globals() {
    bool warned = false;
    for (const GlobalPropertyEntry& entry : *global_props) {
        if (entry.used) {
            continue;
        }
        const auto* dc = object_class_dynamic_cast<DeviceClass>(object_class_by_name(entry.driver), TYPE_DEVICE);
        if (!dc) {
            warn_report_msg("global %s.%s has invalid class name", entry.driver.c_str(), entry.property.c_str());
        } else if (!dc->hotpluggable) {
            warn_report_msg("global %s.%s=%s not used", entry.driver.c_str(), entry.property.c_str(),
                            entry.value.c_str());
        }
        // An unused entry for a hot-pluggable class is no cause for a warning, since such a device
        // may still arrive.
        warned |= !dc || !dc->hotpluggable;
    }
    return warned;
}

}  // namespace zova
