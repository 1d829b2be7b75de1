/* Runs a command again and again with standard input and output redirected
   to files and prints the median wall time of one run in milliseconds.

   usage: measure RUNS INPUT OUTPUT COMMAND [ARGUMENT...] */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double run_once(const char* input, const char* output, char** command) {
    posix_spawn_file_actions_t redirects;
    posix_spawn_file_actions_init(&redirects);
    posix_spawn_file_actions_addopen(&redirects, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&redirects, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const double start = now();
    pid_t pid;
    if (posix_spawn(&pid, command[0], &redirects, NULL, command, environ) != 0) {
        perror(command[0]);
        exit(2);
    }
    int status;
    waitpid(pid, &status, 0);
    const double seconds = now() - start;
    posix_spawn_file_actions_destroy(&redirects);
    return seconds;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: measure RUNS INPUT OUTPUT COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    double* times = malloc(sizeof(double) * (size_t)runs);
    run_once(argv[2], argv[3], argv + 4); /* warm the caches */
    for (int i = 0; i < runs; ++i)
        times[i] = run_once(argv[2], argv[3], argv + 4);
    qsort(times, (size_t)runs, sizeof(double), by_value);
    printf("%.4f\n", times[runs / 2] * 1000);
    return 0;
}
