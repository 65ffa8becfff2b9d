// Keeps passwords and the data of secrets out of traces.

#pragma once

#include "base/zobject/zobject.h"

namespace zova {

/// The arguments of a ZMP command, as far as a trace may show them.
Ref<ZDict> zmp_redact_arguments(std::string_view command, ZDict* args);

/// The same for a whole request, which may have any shape.
Ref<ZObject> zmp_redact_request(ZObject* request);

/// A line for the human monitor, or only its command's name if the arguments may hold a secret.
std::string_view hmp_redact_line(std::string_view line);

}  // namespace zova
