// The soft-float operations behind the code generator's inline double-precision arithmetic.

#pragma once

namespace zova {

struct TCGRuntime;

/// Fills in the operations that float_arith falls back on, and the status word that lets it compute on the host.
void float_arith_fill_runtime(TCGRuntime* runtime);

}  // namespace zova
