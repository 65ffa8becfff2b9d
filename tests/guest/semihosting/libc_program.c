// A hosted C program on the C library's semihosting support: arguments, host files, stdout and the exit status.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(int argc, char** argv) {
    printf("argc=%d", argc);
    for (int i = 0; i < argc; i++)
        printf(" [%s]", argv[i]);
    printf("\n");
    if (argc < 3)
        return 2;
    FILE* f = fopen(argv[1], "w");
    if (!f) {
        perror("fopen");
        return 3;
    }
    fprintf(f, "hello %s\n", argv[2]);
    fclose(f);
    f = fopen(argv[1], "r");
    char line[64] = {0};
    fgets(line, sizeof line, f);
    fclose(f);
    printf("read back: %s", line);
    return strcmp(line, "hello world\n") == 0 ? 7 : 4;
}
