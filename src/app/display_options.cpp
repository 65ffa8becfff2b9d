// The choice of the display and of the video card.

#include "app/display_options.h"

#include <algorithm>

#include "app/default_devices.h"
#include "app/machine_options.h"
#include "app/option_parser.h"
#include "base/options/command_line.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/strings.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zom/type.h"
#include "machine/runstate/settings.h"
#include "schema/display.h"
#include "ui/display.h"
#include "ui/vnc.h"

namespace zova {
namespace {

// Gathers the display options in `display` and the -vga text in `vga_model_text` while the command
// line is read, and decides later. choose_display() needs the final default devices, picks the
// video card, finds a display back end or falls back to VNC, and refuses settings that cannot
// work. start_displays() then hands the settled options to the display code, and
// warn_if_vga_unused() compares the chosen card with what the board made.
constinit DisplayOptions display;
// Set by -nographic alone. The display type cannot stand in for it, since the type also becomes
// none in the fallback to VNC.
bool no_graphics;
const char* vga_model_text;

void parse_display(const char* text) {
    if (is_help_option(text)) {
        zova_display_list_types();
        exit(EXIT_SUCCESS);
    }
    if (const char* rest; string_skip_prefix(text, "vnc", &rest)) {
        // "vnc=:1" leaves "=:1", and ":1" goes on as the argument of -vnc. A bare "vnc", or "vnc"
        // followed by another character, is an error.
        if (*rest != '=') {
            error_report_fatal("VNC requires a display argument vnc=<display>");
        }
        dispatch_option("vnc", rest + 1);
        return;
    }
    // "type" is the implied key, so the text may start with the bare name of a display. Both calls
    // get error_fatal, so a bad text ends the program before the result is dereferenced. The whole
    // struct is replaced, not just the keys given.
    display = *zapi_read<DisplayOptions>(zobject_input_visitor_new_str(text, "type", &error_fatal), &error_fatal);
}

void use_terminal(const char*) {
    machine_options_set("graphics", "off");
    no_graphics = true;
    display.type = DISPLAY_TYPE_NONE;
}

const CommandLineOption options[] = {
    {"display", parse_display},
    {"full-screen", [](const char*) { display.full_screen = true; }},
    {"nographic", use_terminal},
    {"vga", &vga_model_text},
};

struct VgaModel {
    VgaType type;
    const char* name;
    const char* description;
    // Device classes that can provide the card; unused places are null. No class at all, as for
    // "none", means that nothing has to be present.
    const char* classes[2];

    bool available() const {
        // One registered class is enough: "std" is available if either VGA or isa-vga exists. The
        // null test skips the unused second place.
        return !classes[0] ||
               std::ranges::any_of(classes, [](auto name) { return name && object_class_by_name(name); });
    }
};

constexpr VgaModel vga_models[] = {
    {VgaType::None, "none", "no graphic card", {}},
    {VgaType::Std, "std", "standard VGA", {"VGA", "isa-vga"}},
    {VgaType::Cirrus, "cirrus", "Cirrus VGA", {"cirrus-vga", "isa-cirrus-vga"}},
    {VgaType::Vmware, "vmware", "VMWare SVGA", {"vmware-svga"}},
    {VgaType::Qxl, "qxl", "QXL VGA", {"qxl-vga"}},
    {VgaType::Tcx, "tcx", "TCX framebuffer", {"sun-tcx"}},
    {VgaType::Cg3, "cg3", "CG3 framebuffer", {"cgthree"}},
    {VgaType::Virtio, "virtio", "Virtio VGA", {"virtio-vga"}},
};

// Points into the static table, so results can be compared by address, as print_vga_models() does.
const VgaModel* find_vga_model(std::string_view name) {
    const auto* model = std::ranges::find(vga_models, name, &VgaModel::name);
    return model != std::end(vga_models) ? model : nullptr;
}

/// Null if there is none.
const char* default_vga_model() {
    for (const char* name : {"cirrus", "std"}) {
        // Dereferenced without a test, so both names in this list must keep a row in vga_models.
        // The order is the preference: cirrus before std.
        if (find_vga_model(name)->available()) {
            return name;
        }
    }
    return nullptr;
}

void print_vga_models() {
    const VgaModel* preferred = default_vga_model() ? find_vga_model(default_vga_model()) : nullptr;
    for (const VgaModel& model : vga_models) {
        if (model.available()) {
            printf("%-20s %s%s\n", model.name, model.description, &model == preferred ? " (default)" : "");
        }
    }
}

void select_vgahw(const char* text) {
    if (text == std::string_view("help")) {
        print_vga_models();
        exit(EXIT_SUCCESS);
    }
    const std::vector<std::string> items = string_split(text, ',');
    const VgaModel* model = items.empty() ? nullptr : find_vga_model(items.front());
    if (!model) {
        error_report_fatal("unknown vga type: %s", text);
    }
    if (!model->available()) {
        error_report_fatal("%s not available", model->description);
    }
    system_settings().vga_type = model->type;
    // The first item is the model, and a model was found, so the list is not empty and subspan(1)
    // is valid. For "std,retrace=dumb" the loop sees just "retrace=dumb"; of several retrace items
    // the last one counts.
    for (const std::string& item : std::span(items).subspan(1)) {
        if (item != "retrace=dumb" && item != "retrace=precise") {
            error_report_fatal("unknown vga type: %s", text);
        }
        system_settings().vga_retrace_method =
            item == "retrace=dumb" ? VgaRetraceMethod::Dumb : VgaRetraceMethod::Precise;
    }
}

}  // namespace

bool display_is_terminal() { return no_graphics; }

void start_displays() {
    DisplayState* ds = zova_console_early_setup();
    zova_display_init(ds, &display);
    vnc_init_displays();
}

void choose_display() {
    // -vga is among the options that drop the default card, so its text is used only once the
    // default is gone. If the result is null, because a -device brings the card or no default
    // model is available, vga_type keeps its value.
    if (const char* model = want_default(DefaultDevice::Vga) ? default_vga_model() : vga_model_text) {
        select_vgahw(model);
    }
    if (display.type == DISPLAY_TYPE_DEFAULT && !zova_display_find_default(&display)) {
        // No display back end exists, so the default is a VNC server on the first free local display.
        display.type = DISPLAY_TYPE_NONE;
        // VNC servers that the user asked for are enough; the fallback is added only if there are
        // none.
        if (!vnc_displays_requested()) {
            vnc_option_parse("localhost:0,to=99,id=default");
        }
    }
    zova_display_early_init(&display);
    if (display.window_close) {
        error_report_msg("window-close is only valid for GTK and SDL, ignoring option");
    }
    // Passes both when gl was not given and when it is explicitly off.
    if (display.gl && display.gl != DISPLAY_GL_MODE_OFF) {
        error_report_fatal("OpenGL support is disabled");
    }
}

void warn_if_vga_unused() {
    const SystemSettings& settings = system_settings();
    // Warns only if the card was chosen by other means than the default, is not "none", and was
    // not marked as created by the board or by add_default_devices().
    if (!settings.vga_type_created && !want_default(DefaultDevice::Vga) && settings.vga_type != VgaType::None) {
        warn_report_msg("A -vga option was passed but this machine type does not use that option; "
                        "No VGA device has been created");
    }
}

DisplayOptions zmp_query_display_options(Error**) { return display; }

}  // namespace zova
