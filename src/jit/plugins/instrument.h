// Instrumenting a block for plugins. They choose only once they have seen all of it, so translation merely notes the
// places where a callback could go, and the ops are put in afterwards.

#pragma once

#include <cstddef>
#include <cstdint>

namespace zova {

struct CPU;
struct DisasContextBase;
struct TCGRuntime;

void plugin_gen_fill_runtime(TCGRuntime* runtime);

/// Returns whether any plugin wants to see the block. Only then are the others called.
bool plugin_gen_tb_start(CPU* cpu, const DisasContextBase* base, bool mem_only);
void plugin_gen_insn_start(CPU* cpu, const DisasContextBase* base);
/// Records the bytes that the translator has read at `pc`.
void plugin_insn_append(uint64_t pc, const void* bytes, size_t size);
void plugin_gen_insn_end();
/// Shows the block to the plugins and adds what they ask for.
void plugin_gen_tb_end(CPU* cpu);

}  // namespace zova
