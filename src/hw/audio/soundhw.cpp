// The registry of sound cards that -audio adds by model name, and the -audio option itself.

#include "hw/audio/soundhw.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/options/command_line.h"
#include "base/options/keyval.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/zdict.h"
#include "base/zom/object.h"
#include "host/audio/audio.h"
#include "hw/pci/pci.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "schema/audio.h"

namespace zova {
namespace {

// Keeps a table of card models, remembers the one that the command line picks and builds it later
// on the machine's bus. Registration calls fill the table first; parsing the option then adds the
// audio backend and stores the model's index and the backend's id; soundhw_init reads both once
// the buses exist. The stages share this state, so they must run in that order, and a bad choice
// ends the process instead of returning an error.
struct SoundHwModel {
    const char* name = nullptr;
    const char* descr = nullptr;
    // Set for cards built through the device model, while init_pci is set for cards that build
    // themselves. Each registration function fills one of the two, and soundhw_init branches on
    // this one.
    const char* typename_ = nullptr;
    bool isa = false;
    soundhw_pci_init_fn init_pci = nullptr;
};

// Card models register themselves while static objects are constructed, so the table is made on first use.
std::vector<SoundHwModel>& soundhw_models() {
    static NeverDestroyed<std::vector<SoundHwModel>> models;
    return *models;
}

// An index rather than a pointer, so it stays right if the vector grows and moves its elements.
// Empty means that no card was asked for.
constinit std::optional<size_t> selected;
// Not constinit: clang cannot build a std::string in a constant expression.
NeverDestroyed<std::string> audiodev_id;

bool is_help(const char* text) { return strcmp(text, "help") == 0 || strcmp(text, "?") == 0; }

void parse_audio_option(const char* text) {
    if (is_help(text)) {
        audio_print_drivers();
        exit(EXIT_SUCCESS);
    }
    bool help = false;
    Ref<ZDict> dict = keyval_parse_new(text, "driver", &help, &error_fatal);
    if (const char* driver = zdict_get_string_opt(dict.get(), "driver"); help || (driver && is_help(driver))) {
        audio_print_drivers();
        exit(EXIT_SUCCESS);
    }
    // The card finds its backend by id, so a fixed one is supplied when the user gives none.
    if (!zdict_has_key(dict.get(), "id")) {
        zdict_put_string(dict.get(), "id", "audiodev0");
    }
    const char* model_text = zdict_get_string_opt(dict.get(), "model");
    if (!model_text) {
        error_report_fatal("Parameter 'model' is missing");
    }
    // Copied before the key is removed, because model_text points at the dictionary's own string.
    const std::string model = model_text;
    // The model names the card, not the backend, so it must be gone before the remaining keys are
    // read as an Audiodev.
    zdict_remove(dict.get(), "model");
    if (is_help(model.c_str())) {
        print_soundhw_help();
        exit(EXIT_SUCCESS);
    }
    std::optional<Audiodev> dev = zapi_read<Audiodev>(zobject_input_visitor_new_keyval(dict.get()), &error_fatal);
    // Copied first, because the next statement moves the contents of dev away.
    const std::string id = dev->id;
    audio_add_audiodev(std::make_unique<Audiodev>(std::move(*dev)));
    select_soundhw(model.c_str(), id.c_str());
}

const CommandLineOption audio_option{"audio", parse_audio_option};

void soundhw_add(const SoundHwModel& model) { soundhw_models().push_back(model); }

}  // namespace

void deprecated_register_soundhw(const char* name, const char* descr, bool isa, const char* typename_) {
    soundhw_add({.name = name, .descr = descr, .typename_ = typename_, .isa = isa});
}

void pci_register_soundhw(const char* name, const char* descr, soundhw_pci_init_fn init) {
    soundhw_add({.name = name, .descr = descr, .isa = false, .init_pci = init});
}

void print_soundhw_help() {
    if (soundhw_models().empty()) {
        printf("Machine has no user-selectable audio hardware "
               "(it may or may not have always-present audio hardware).\n");
        return;
    }
    printf("Valid sound card names (comma separated):\n");
    for (const SoundHwModel& model : soundhw_models()) {
        printf("%-11s %s\n", model.name, model.descr);
    }
}

void select_soundhw(const char* name, const char* audiodev) {
    if (selected) {
        error_report_fatal("only one -soundhw option is allowed");
    }
    const std::vector<SoundHwModel>& models = soundhw_models();
    for (size_t i = 0; i < models.size(); i++) {
        if (strcmp(models[i].name, name) == 0) {
            selected = i;
            *audiodev_id = audiodev;
            return;
        }
    }
    error_report_msg("Unknown sound card name `%s'", name);
    print_soundhw_help();
    exit(1);
}

void soundhw_init() {
    if (!selected) {
        return;
    }
    const SoundHwModel* c = &soundhw_models()[*selected];
    // The class is looked up first, so without a registered ISA class isa_bus is simply null and
    // no path search is made.
    Object* isa_bus = object_class_by_name("ISA") ? object_resolve_path_type("", "ISA") : nullptr;
    auto* pci_bus = static_cast<PCIBus*>(object_resolve_path_type("", TYPE_PCI_BUS));
    Bus* bus = nullptr;
    if (c->isa) {
        if (!isa_bus) {
            error_report_fatal("ISA bus not available for %s", c->name);
        }
        bus = static_cast<Bus*>(isa_bus);
    } else {
        if (!pci_bus) {
            error_report_fatal("PCI bus not available for %s", c->name);
        }
        bus = pci_bus;
    }
    if (c->typename_) {
        Device* dev = zdev_new(c->typename_);
        zdev_prop_set_string(dev, "audiodev", audiodev_id->c_str());
        zdev_realize_and_unref(dev, bus, &error_fatal);
    } else {
        // Without a type name only init_pci can build the card, and it takes a PCI bus, so an ISA
        // entry must not get here.
        assert(!c->isa && "!c->isa");
        c->init_pci(pci_bus, audiodev_id->c_str());
    }
}

}  // namespace zova
