// Loaded into the program with LD_PRELOAD: its key wait goes wrong as
// STAPEL_FAULT tells.  A fault of the program's own strikes at the wait's
// first read of the terminal once it has set its mode (line mode off):
// through a null pointer (unset), through abort() ("abort", as failed
// assertions and fortified calls end), or at the end of the stack
// ("overflow", a recursion without end).  Whichever call the wait sleeps
// in, it reads the terminal to take the key.  A sleep that a sandbox
// refuses ("ENOSYS", "EPERM", or "EINTR" with no signal) fails every call
// that a wait can sleep in.
// Fortified headers define read, poll and ppoll inline, where Clang takes
// them for definitions of their own: this library replaces them unfortified.
#undef _FORTIFY_SOURCE
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/types.h>
#include <termios.h>

namespace {

bool fault_is(const char* name) {
    const char* fault = std::getenv("STAPEL_FAULT");
    return fault != nullptr && std::strcmp(fault, name) == 0;
}

bool in_the_waits_mode(int descriptor) {
    termios mode;
    return tcgetattr(descriptor, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
}

// Each call takes a page of the stack, and the compiler can neither drop
// the page nor turn the call into a loop; the stack ends long before depth
// could.
unsigned recurse(unsigned depth) {
    volatile char page[4096];
    page[depth % sizeof page] = static_cast<char>(depth);
    return depth == ~0u ? 0 : recurse(depth + 1) + static_cast<unsigned char>(page[0]);
}

bool refusing() {
    return fault_is("ENOSYS") || fault_is("EPERM") || fault_is("EINTR");
}

// -1 with the error where the sleep is refused; 0 where it may go on.
int refuse_sleep() {
    if (!refusing())
        return 0;
    errno = fault_is("ENOSYS") ? ENOSYS : fault_is("EPERM") ? EPERM : EINTR;
    return -1;
}

template <typename Call>
Call next(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Only the first such read faults: the fault's handler reads the terminal
// too, to tell whether it may discard what came.
extern "C" ssize_t read(int descriptor, void* buffer, size_t count) {
    static bool faulted = false;
    if (!refusing() && !faulted && in_the_waits_mode(descriptor)) {
        faulted = true;
        if (fault_is("abort"))
            std::abort();
        if (fault_is("overflow"))
            return static_cast<ssize_t>(recurse(0));
        int* volatile nowhere = nullptr;
        return *nowhere;
    }
    static const auto call = next<ssize_t (*)(int, void*, size_t)>("read");
    return call(descriptor, buffer, count);
}

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    if (refuse_sleep() != 0)
        return -1;
    static const auto call =
        next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    return call(fds, count, timeout, mask);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
    if (refuse_sleep() != 0)
        return -1;
    static const auto call = next<int (*)(pollfd*, nfds_t, int)>("poll");
    return call(fds, count, timeout);
}

extern "C" int pselect(int count, fd_set* readable, fd_set* writable, fd_set* failed,
                       const timespec* timeout, const sigset_t* mask) {
    if (refuse_sleep() != 0)
        return -1;
    static const auto call =
        next<int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*)>("pselect");
    return call(count, readable, writable, failed, timeout, mask);
}

extern "C" int select(int count, fd_set* readable, fd_set* writable, fd_set* failed,
                      timeval* timeout) {
    if (refuse_sleep() != 0)
        return -1;
    static const auto call =
        next<int (*)(int, fd_set*, fd_set*, fd_set*, timeval*)>("select");
    return call(count, readable, writable, failed, timeout);
}
