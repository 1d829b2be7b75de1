/* Runs a command again and again with standard input and output redirected
   to files and prints the median wall time of one run in milliseconds.  With
   a second command after --vs, the two run in pairs, so that both see the
   same drift of a shared machine, every other pair B first, as the one that
   runs second may find the caches as the first left them (A B B A A B ...);
   it then prints A's median, B's median and the median of the ratios A/B of
   the pairs, of both orders.

   Every run must end with status 0; a run that does not (a crash, a failure)
   ends the measurement with status 3 and names the command.

   usage: measure RUNS INPUT OUTPUT COMMAND [ARGUMENT...] [--vs INPUT OUTPUT COMMAND [ARGUMENT...]] */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct run {
    const char* input;
    const char* output;
    char** command;
};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double run_once(const struct run* run) {
    posix_spawn_file_actions_t redirects;
    posix_spawn_file_actions_init(&redirects);
    posix_spawn_file_actions_addopen(&redirects, 0, run->input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&redirects, 1, run->output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const double start = now();
    pid_t pid;
    if (posix_spawn(&pid, run->command[0], &redirects, NULL, run->command, environ) != 0) {
        perror(run->command[0]);
        exit(2);
    }
    int status;
    waitpid(pid, &status, 0);
    const double seconds = now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "measure: %s %s (status %d)\n", run->command[0],
                WIFSIGNALED(status) ? "was killed" : "failed",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        exit(3);
    }
    posix_spawn_file_actions_destroy(&redirects);
    return seconds;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(double* values, int count) {
    qsort(values, (size_t)count, sizeof(double), by_value);
    return values[count / 2];
}

/* Takes INPUT OUTPUT COMMAND... from argv up to --vs or the end. */
static char** parse_run(char** argv, struct run* run) {
    run->input = argv[0];
    run->output = argv[1];
    run->command = argv + 2;
    char** end = argv + 2;
    while (*end && strcmp(*end, "--vs") != 0)
        ++end;
    return end;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: measure RUNS INPUT OUTPUT COMMAND [ARGUMENT...] "
                        "[--vs INPUT OUTPUT COMMAND [ARGUMENT...]]\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    struct run a, b;
    char** vs = parse_run(argv + 2, &a);
    const int paired = *vs != NULL;
    if (paired) {
        *vs = NULL; /* ends A's command */
        parse_run(vs + 1, &b);
    }
    double* times_a = malloc(sizeof(double) * (size_t)runs);
    double* times_b = malloc(sizeof(double) * (size_t)runs);
    double* ratios = malloc(sizeof(double) * (size_t)runs);
    run_once(&a); /* warm the caches */
    if (paired)
        run_once(&b);
    for (int i = 0; i < runs; ++i) {
        if (paired && i % 2 == 1) {
            times_b[i] = run_once(&b);
            times_a[i] = run_once(&a);
        } else {
            times_a[i] = run_once(&a);
            if (paired)
                times_b[i] = run_once(&b);
        }
        if (paired)
            ratios[i] = times_a[i] / times_b[i];
    }
    if (paired)
        printf("%.4f %.4f %.4f\n", median(times_a, runs) * 1000, median(times_b, runs) * 1000,
               median(ratios, runs));
    else
        printf("%.4f\n", median(times_a, runs) * 1000);
    return 0;
}
