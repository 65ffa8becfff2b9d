// The secure function that non-secure code may call, through its gateway in the non-secure callable region.

int __attribute__((cmse_nonsecure_entry)) secure_add(int y) { return y + 100; }
