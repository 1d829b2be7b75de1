/* The least that reading the commands takes in plain code: one loop over the
   input in blocks of the program's size (BLOCK, which bench/run sets) that
   takes each number byte by byte and does no more with it than add it up,
   with no output at all.  The benchmark sets it against the copy floor, to
   show where plain code stops. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
    static char block[BLOCK];
    unsigned sum = 0, value = 0;
    int negative = 0;
    ssize_t count;
    while ((count = read(0, block, sizeof block)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            const unsigned char c = (unsigned char)block[i];
            if (c >= '0' && c <= '9') {
                value = value * 10 + (c - '0');
            } else if (c == '-') {
                negative = 1;
            } else {
                sum += negative ? 0u - value : value;
                value = 0;
                negative = 0;
            }
        }
    }
    /* The sum goes out, so that the compiler cannot leave the loop out. */
    printf("%u\n", sum);
    return 0;
}
