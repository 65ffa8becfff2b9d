// Listings of classes by what they are: they find every class that is one, through its parents and its interfaces
// and theirs, and build no class that they leave out.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/util/hook.h"
#include "base/zom/object.h"
#include "base/zom/type.h"

namespace zova {
namespace {

// The names of the classes whose initialiser has run, in that order. Nothing clears the list, so
// was_built tells whether a class has been built at any time so far in this process.
std::vector<std::string> built;

void note_built(ObjectClass* klass) { built.emplace_back(object_class_get_name(klass)); }

bool was_built(std::string_view name) { return std::ranges::find(built, name) != built.end(); }

// Sorted, so that the tests do not depend on the order in which a listing returns its classes.
std::vector<std::string> names(const std::vector<ObjectClass*>& classes) {
    std::vector<std::string> found;
    for (ObjectClass* klass : classes) {
        found.emplace_back(object_class_get_name(klass));
    }
    std::ranges::sort(found);
    return found;
}

void register_listing_types() {
    static bool registered = false;
    // The exchange returns the old value: false on the first call, which goes on to register, and
    // true afterwards, so the names are registered only once.
    if (std::exchange(registered, true)) {
        return;
    }
    type_register<void, InterfaceClass>({.name = "listing-base-interface", .parent = TYPE_INTERFACE});
    type_register<void, InterfaceClass>({.name = "listing-interface", .parent = "listing-base-interface"});
    type_register<Object, ObjectClass>(
        {.name = "listing-root", .parent = TYPE_OBJECT, .abstract = true, .class_init = hook<note_built>});
    type_register({.name = "listing-plain", .parent = "listing-root", .class_init = hook<note_built>});
    type_register({.name = "listing-parent",
                   .parent = "listing-root",
                   .class_init = hook<note_built>,
                   .interfaces = {"listing-interface"}});
    // The child names no interface itself. It has one only through listing-parent, and the base
    // interface only through the parent of that interface.
    type_register({.name = "listing-child", .parent = "listing-parent", .class_init = hook<note_built>});
    type_register({.name = "listing-other", .parent = TYPE_OBJECT, .class_init = hook<note_built>});
}

TEST(TypeListing, FindsWhatImplementsThroughParentsAndInterfacesAndBuildsNothingElse) {
    register_listing_types();
    EXPECT_EQ(names(object_class_get_list("listing-base-interface", false)),
              (std::vector<std::string>{"listing-child", "listing-parent"}));
    // These checks must come before the next listing, which includes listing-plain and so builds
    // it.
    EXPECT_FALSE(was_built("listing-plain"));
    EXPECT_FALSE(was_built("listing-other"));

    // The flag lets abstract classes in, and a class counts as one of its own kind, so
    // listing-root appears here but not in the listing below.
    EXPECT_EQ(names(object_class_get_list("listing-root", true)),
              (std::vector<std::string>{"listing-child", "listing-parent", "listing-plain", "listing-root"}));
    EXPECT_EQ(names(object_class_get_list("listing-root", false)),
              (std::vector<std::string>{"listing-child", "listing-parent", "listing-plain"}));
    EXPECT_FALSE(was_built("listing-other"));

    // A listing of everything builds every class.
    const std::vector<std::string> all = names(object_class_get_list({}, false));
    // Only membership is checked, since this listing also holds classes registered elsewhere.
    EXPECT_TRUE(std::ranges::find(all, "listing-other") != all.end());
    EXPECT_TRUE(was_built("listing-other"));
}

}  // namespace
}  // namespace zova
