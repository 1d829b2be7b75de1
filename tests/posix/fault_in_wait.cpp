// Loaded into the program with LD_PRELOAD: the first sleep of its key wait
// faults, as a fault of the program's own would, through a null pointer, or
// through abort() where STAPEL_FAULT is "abort" (as failed assertions and
// fortified calls end).
#include <cstdlib>
#include <cstring>

#include <poll.h>

extern "C" int ppoll(pollfd*, nfds_t, const timespec*, const sigset_t*) {
    const char* fault = std::getenv("STAPEL_FAULT");
    if (fault != nullptr && std::strcmp(fault, "abort") == 0)
        std::abort();
    int* volatile nowhere = nullptr;
    return *nowhere;
}
