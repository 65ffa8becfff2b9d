// The process's one code generator. It can be set up only once, and its globals made only before the first
// thread's context copies the initial one, so every test that compiles host code shares this one.

#pragma once

namespace zova {

/// Makes the globals that one test's blocks use. Added at static initialisation, so that all are made, in
/// whichever order the tests come.
using CodeGeneratorGlobals = void (*)();
bool code_generator_add_globals(CodeGeneratorGlobals make);

/// Sets the code generator up on the first call, with the execution engine's run-time hooks, the prologue, the
/// Arm translator's globals and those that tests added, and gives the calling thread its context.
void code_generator_init();

}  // namespace zova
