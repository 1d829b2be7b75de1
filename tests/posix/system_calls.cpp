// Prints the numbers that /proc/PID/syscall shows for the calls that the
// terminal tests look for, as this system numbers them: read, and each call
// that the key wait may sleep in, all under the name "pselect": the C
// library's pselect and ppoll.
#include <cstdio>

#include <sys/syscall.h>

int main() {
    std::printf("read %ld\n", static_cast<long>(SYS_read));
#ifdef SYS_pselect6
    std::printf("pselect %ld\n", static_cast<long>(SYS_pselect6));
#endif
#ifdef SYS_pselect6_time64
    std::printf("pselect %ld\n", static_cast<long>(SYS_pselect6_time64));
#endif
#ifdef SYS_ppoll
    std::printf("pselect %ld\n", static_cast<long>(SYS_ppoll));
#endif
#ifdef SYS_ppoll_time64
    std::printf("pselect %ld\n", static_cast<long>(SYS_ppoll_time64));
#endif
}
