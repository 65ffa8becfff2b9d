// The registry of sound cards that -audio adds by model name, and the -audio option itself.

#include "hw/audio/soundhw.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/options/command_line.h"
#include "base/options/keyval.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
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

struct SoundHwModel {
    const char* name = nullptr;
    const char* descr = nullptr;
    const char* typename_ = nullptr;
    bool isa = false;
    soundhw_pci_init_fn init_pci = nullptr;
};

constinit SoundHwModel soundhw[9];
constinit int soundhw_count;
constinit SoundHwModel* selected;
constinit const char* audiodev_id;

constexpr size_t soundhw_capacity = sizeof soundhw / sizeof soundhw[0];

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
    if (!zdict_has_key(dict.get(), "id")) {
        zdict_put_string(dict.get(), "id", "audiodev0");
    }
    const char* model_text = zdict_get_string_opt(dict.get(), "model");
    if (!model_text) {
        error_report_fatal("Parameter 'model' is missing");
    }
    const std::string model = model_text;
    zdict_remove(dict.get(), "model");
    if (is_help(model.c_str())) {
        print_soundhw_help();
        exit(EXIT_SUCCESS);
    }
    std::optional<Audiodev> dev = zapi_read<Audiodev>(zobject_input_visitor_new_keyval(dict.get()), &error_fatal);
    auto* owned = new Audiodev(std::move(*dev));
    const std::string* id = new std::string(owned->id);
    audio_add_audiodev(owned);
    select_soundhw(strdup(model.c_str()), id->c_str());
}

const CommandLineOption audio_option{"audio", parse_audio_option};

void soundhw_add(const SoundHwModel& model) {
    assert(size_t(soundhw_count) < soundhw_capacity - 1 && "soundhw_count < ARRAY_SIZE(soundhw) - 1");
    soundhw[soundhw_count++] = model;
}

}  // namespace

void deprecated_register_soundhw(const char* name, const char* descr, bool isa, const char* typename_) {
    soundhw_add({.name = name, .descr = descr, .typename_ = typename_, .isa = isa});
}

void pci_register_soundhw(const char* name, const char* descr, soundhw_pci_init_fn init) {
    soundhw_add({.name = name, .descr = descr, .isa = false, .init_pci = init});
}

void print_soundhw_help() {
    if (soundhw_count == 0) {
        printf("Machine has no user-selectable audio hardware "
               "(it may or may not have always-present audio hardware).\n");
        return;
    }
    printf("Valid sound card names (comma separated):\n");
    for (int i = 0; i < soundhw_count; i++) {
        printf("%-11s %s\n", soundhw[i].name, soundhw[i].descr);
    }
}

void select_soundhw(const char* name, const char* audiodev) {
    if (selected) {
        error_report_fatal("only one -soundhw option is allowed");
    }
    for (int i = 0; i < soundhw_count; i++) {
        if (strcmp(soundhw[i].name, name) == 0) {
            selected = &soundhw[i];
            audiodev_id = audiodev;
            return;
        }
    }
    error_report_msg("Unknown sound card name `%s'", name);
    print_soundhw_help();
    exit(1);
}

void soundhw_init() {
    SoundHwModel* c = selected;
    if (!c) {
        return;
    }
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
        zdev_prop_set_string(dev, "audiodev", audiodev_id);
        zdev_realize_and_unref(dev, bus, &error_fatal);
    } else {
        assert(!c->isa && "!c->isa");
        c->init_pci(pci_bus, audiodev_id);
    }
}

}  // namespace zova
