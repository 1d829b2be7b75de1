/* The floor of writing: BYTES bytes put into a block of BLOCK bytes and
   written to standard output, block by block, as the program writes its
   output, with nothing made: each block is copied from memory, from the
   first block of the program's output read from standard input beforehand.

   usage: write_alone BYTES BLOCK < OUTPUT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: write_alone BYTES BLOCK < OUTPUT\n");
        return 2;
    }
    long long left = atoll(argv[1]);
    const size_t block = (size_t)atol(argv[2]);
    char* source = calloc(block, 1);
    char* buffer = malloc(block);
    if (!source || !buffer || block == 0)
        return 2;
    for (size_t got = 0; got < block;) {
        const ssize_t count = read(0, source + got, block - got);
        if (count <= 0)
            break;
        got += (size_t)count;
    }
    while (left > 0) {
        const size_t part = left < (long long)block ? (size_t)left : block;
        memcpy(buffer, source, part);
        for (size_t done = 0; done < part;) {
            const ssize_t written = write(1, buffer + done, part - done);
            if (written <= 0)
                return 1;
            done += (size_t)written;
        }
        left -= (long long)part;
    }
    return 0;
}
