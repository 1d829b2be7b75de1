// Loaded into the program with LD_PRELOAD: the key wait's first read of the
// terminal once it has set its mode (line mode off) faults, as a fault of the
// program's own would, through a null pointer, or through abort() where
// STAPEL_FAULT is "abort" (as failed assertions and fortified calls end).
// Whichever call the wait sleeps in, it reads the terminal to take the key.
// Not <unistd.h>: fortified, it defines read inline.
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/types.h>
#include <termios.h>

namespace {

bool in_the_waits_mode(int descriptor) {
    termios mode;
    return tcgetattr(descriptor, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
}

}  // namespace

extern "C" ssize_t read(int descriptor, void* buffer, size_t count) {
    if (in_the_waits_mode(descriptor)) {
        const char* fault = std::getenv("STAPEL_FAULT");
        if (fault != nullptr && std::strcmp(fault, "abort") == 0)
            std::abort();
        int* volatile nowhere = nullptr;
        return *nowhere;
    }
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    return next(descriptor, buffer, count);
}
