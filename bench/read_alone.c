/* The floor of reading: standard input read to its end in blocks of BLOCK
   bytes, as the program reads its commands, with nothing done with them.

   usage: read_alone BLOCK */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: read_alone BLOCK\n");
        return 2;
    }
    const size_t block = (size_t)atol(argv[1]);
    char* bytes = malloc(block);
    if (!bytes || block == 0)
        return 2;
    ssize_t count;
    while ((count = read(0, bytes, block)) > 0) {
    }
    return count < 0;
}
