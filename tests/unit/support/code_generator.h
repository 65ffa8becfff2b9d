// The process's one code generator. It can be set up only once, and its globals made only before the first
// thread's context copies the initial one, so every test that compiles host code shares this one.

#pragma once

namespace zova {

struct TranslationBlock;

/// Makes the globals that one test's blocks use. Added at static initialisation, so that all are made, in
/// whichever order the tests come.
using CodeGeneratorGlobals = void (*)();
bool code_generator_add_globals(CodeGeneratorGlobals make);

/// Sets the code generator up on the first call, with the execution engine's run-time hooks, the prologue, the
/// Arm translator's globals and those that tests added, and gives the calling thread its context.
void code_generator_init();

/// A new block at the calling thread's code pointer, with its code generation begun: what is generated next goes
/// into it. None when the buffer has no room for another block.
TranslationBlock* code_generator_start_block();
/// Generates the code of the block begun last, and on success sets its size and moves the code pointer past it.
/// Returns the size, or the negative number of a block that did not fit.
int code_generator_finish_block(TranslationBlock* tb);

/// How many times the code has gone on from a landing that did not take its return (tcg_code_gen_landing_miss), which
/// then leaves by the epilogue.
unsigned code_generator_landing_misses();

}  // namespace zova
