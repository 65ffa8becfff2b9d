// The registry of initialisation functions.

#include "base/util/module_init.h"

#include <array>
#include <utility>
#include <vector>

#include "base/util/never_destroyed.h"

namespace zova {
namespace {

struct KindRegistry {
    std::vector<void (*)()> functions;
    bool done = false;
};

constinit NeverDestroyed<std::array<KindRegistry, MODINIT_KIND_COUNT>> registry;

}  // namespace

void module_init_add(void (*init)(), ModuleInitKind kind) { (*registry)[kind].functions.push_back(init); }

void module_init_run_kind(ModuleInitKind kind) {
    KindRegistry& entry = (*registry)[kind];
    if (std::exchange(entry.done, true)) {
        return;
    }
    for (auto* init : entry.functions) {
        init();
    }
}

}  // namespace zova
