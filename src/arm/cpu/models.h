// The tables of CPU models: each row names a model and says how to fill in an instance of it.

#pragma once

#include <span>

namespace zova {

struct ARMCPU;
struct ARMCPUClass;

struct ARMCPUModel {
    const char* name;  ///< Without the "-arm-cpu" of its type.
    /// Sets the model's features, ID registers and reset values.
    void (*initfn)(ARMCPU* cpu);
    /// Null for the common one, which only records the row.
    void (*class_init)(ARMCPUClass* acc, const ARMCPUModel* model) = nullptr;
};

/// Registers each row as a type under "arm-cpu", or under "aarch64-cpu".
void arm_cpu_register_models(std::span<const ARMCPUModel> models);
void aarch64_cpu_register_models(std::span<const ARMCPUModel> models);

}  // namespace zova
