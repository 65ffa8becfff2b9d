// Initialisation functions that components register before main(), and that start-up runs kind by kind.
// Every component is linked in; there are no loadable modules.

#pragma once

namespace zova {

enum ModuleInitKind {
    MODINIT_MIGRATION,  ///< Migration sections.
    MODINIT_BLOCK,      ///< Block drivers.
    MODINIT_OPTS,       ///< Option groups.
    MODINIT_ZOM,        ///< Object types.
    MODINIT_TRACE,      ///< Tracing.
    MODINIT_KIND_COUNT,
};

void module_init_add(void (*init)(), ModuleInitKind kind);

/// Runs the functions of one kind in the order of their registration, unless that has been done.
void module_init_run_kind(ModuleInitKind kind);

/// At namespace scope: `const ModuleInit vmdk_module{MODINIT_BLOCK, vmdk_register};`
struct ModuleInit {
    ModuleInit(ModuleInitKind kind, void (*init)()) { module_init_add(init, kind); }
};

}  // namespace zova
