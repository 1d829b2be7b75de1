// Loaded into the program with LD_PRELOAD: the first sleep of its key wait
// goes wrong as STAPEL_FAULT tells.  A fault of the program's own: through a
// null pointer (unset), through abort() ("abort", as failed assertions and
// fortified calls end), or at the end of the stack ("overflow", a recursion
// without end).  A sleep that a sandbox refuses: "ENOSYS" or "EPERM", on
// every call.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <poll.h>

namespace {

// Each call takes a page of the stack, and the compiler can neither drop
// the page nor turn the call into a loop.
int recurse(int depth) {
    volatile char page[4096];
    page[depth % sizeof page] = static_cast<char>(depth);
    return recurse(depth + 1) + page[0];
}

}  // namespace

extern "C" int ppoll(pollfd*, nfds_t, const timespec*, const sigset_t*) {
    const char* fault = std::getenv("STAPEL_FAULT");
    const auto is = [fault](const char* name) {
        return fault != nullptr && std::strcmp(fault, name) == 0;
    };
    if (is("ENOSYS") || is("EPERM")) {
        errno = is("ENOSYS") ? ENOSYS : EPERM;
        return -1;
    }
    if (is("abort"))
        std::abort();
    if (is("overflow"))
        return recurse(0);
    int* volatile nowhere = nullptr;
    return *nowhere;
}
