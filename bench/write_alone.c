/* The floor of writing: BYTES bytes written to standard output from memory
   in blocks of BLOCK bytes, as the program writes its output, with nothing
   made.  The blocks are one block written again and again, which costs the
   system as much as new bytes would.

   usage: write_alone BYTES BLOCK */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: write_alone BYTES BLOCK\n");
        return 2;
    }
    long long left = atoll(argv[1]);
    const size_t block = (size_t)atol(argv[2]);
    char* bytes = malloc(block);
    if (!bytes || block == 0)
        return 2;
    memset(bytes, '7', block);
    while (left > 0) {
        const size_t part = left < (long long)block ? (size_t)left : block;
        const ssize_t written = write(1, bytes, part);
        if (written <= 0)
            return 1;
        left -= written;
    }
    return 0;
}
