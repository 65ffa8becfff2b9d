// -dump-vmstate: the saved-state descriptions of all device types, as indented JSON.

#include "machine/device/vmstate_dump.h"

#include "base/vmstate/vmstate.h"
#include "base/zom/type.h"
#include "machine/board/machine.h"
#include "machine/device/device.h"

namespace zova {
namespace {

void dump_vmstate_vmsd(FILE* out, const VMStateDescription* vmsd, int indent, bool is_subsection);

void dump_vmstate_vmsf(FILE* out, const VMStateField& field, int indent) {
    fprintf(out, "%*s{\n", indent, "");
    indent += 2;
    fprintf(out, "%*s\"field\": \"%s\",\n", indent, "", field.name);
    fprintf(out, "%*s\"version_id\": %d,\n", indent, "", field.version_id);
    fprintf(out, "%*s\"field_exists\": %s,\n", indent, "", field.field_exists ? "true" : "false");
    fprintf(out, "%*s\"size\": %zu", indent, "", field.size);
    if (field.vmsd) {
        fprintf(out, ",\n");
        dump_vmstate_vmsd(out, field.vmsd, indent, false);
    }
    fprintf(out, "\n%*s}", indent - 2, "");
}

void dump_vmstate_vmsd(FILE* out, const VMStateDescription* vmsd, int indent, bool is_subsection) {
    if (is_subsection) {
        fprintf(out, "%*s{\n", indent, "");
    } else {
        fprintf(out, "%*s\"%s\": {\n", indent, "", "Description");
    }
    indent += 2;
    fprintf(out, "%*s\"name\": \"%s\",\n", indent, "", vmsd->name);
    fprintf(out, "%*s\"version_id\": %d,\n", indent, "", vmsd->version_id);
    fprintf(out, "%*s\"minimum_version_id\": %d", indent, "", vmsd->minimum_version_id);
    if (!vmsd->fields.empty()) {
        fprintf(out, ",\n%*s\"Fields\": [\n", indent, "");
        bool first = true;
        for (const VMStateField& field : vmsd->fields) {
            // A check travels as no bytes, and so is not part of the format.
            if (field.flags & VMS_MUST_EXIST) {
                continue;
            }
            if (!first) {
                fprintf(out, ",\n");
            }
            dump_vmstate_vmsf(out, field, indent + 2);
            first = false;
        }
        fprintf(out, "\n%*s]", indent, "");
    }
    if (!vmsd->subsections.empty()) {
        fprintf(out, ",\n%*s\"Subsections\": [\n", indent, "");
        bool first = true;
        for (const VMStateDescription* sub : vmsd->subsections) {
            if (!first) {
                fprintf(out, ",\n");
            }
            dump_vmstate_vmsd(out, sub, indent + 2, true);
            first = false;
        }
        fprintf(out, "\n%*s]", indent, "");
    }
    fprintf(out, "\n%*s}", indent - 2, "");
}

}  // namespace

void dump_vmstate_json_to_file(FILE* out) {
    fprintf(out, "{\n");
    fprintf(out, "  \"vmschkmachine\": {\n");
    fprintf(out, "    \"Name\": \"%s\"\n", current_machine ? object_get_typename(current_machine) : "");
    fprintf(out, "  },\n");
    bool first = true;
    for (ObjectClass* klass : object_class_get_list(TYPE_DEVICE, true)) {
        const auto* dc = object_class_dynamic_cast<DeviceClass>(klass, TYPE_DEVICE);
        if (!dc || !dc->vmsd) {
            continue;
        }
        if (!first) {
            fprintf(out, ",\n");
        }
        const char* name = object_class_get_name(klass);
        fprintf(out, "%*s\"%s\": {\n", 2, "", name);
        fprintf(out, "%*s\"Name\": \"%s\",\n", 4, "", name);
        fprintf(out, "%*s\"version_id\": %d,\n", 4, "", dc->vmsd->version_id);
        fprintf(out, "%*s\"minimum_version_id\": %d,\n", 4, "", dc->vmsd->minimum_version_id);
        dump_vmstate_vmsd(out, dc->vmsd, 4, false);
        fprintf(out, "\n%*s}", 2, "");
        first = false;
    }
    fprintf(out, "\n}\n");
    fclose(out);
}

}  // namespace zova
