/* The smallest program: the floor for start-up time and memory. */
int main(void) {
    return 0;
}
