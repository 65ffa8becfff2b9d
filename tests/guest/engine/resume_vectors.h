// The vectors that resume_vectors.S gives the programs that go on after a fault of their own; see there.

#pragma once

/// Makes every exception of the current level branch to the program's `fault_entry`.
void set_resume_vectors(void);
