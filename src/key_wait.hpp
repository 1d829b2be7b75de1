// The stop's wait for one key press.  One implementation per platform:
// key_wait_posix.cpp and key_wait_win32.cpp.
#pragma once

#include <string_view>

// Waits for one key press at the terminal, never at standard input.  Input
// typed or pasted ahead of the wait does not end it, and neither that nor
// what comes with the key reaches the program that reads the terminal next.
// Nothing is echoed and Enter is not needed.  At a POSIX terminal the keys
// that send signals (Ctrl+C, Ctrl+\, Ctrl+Z) keep their meaning; a Windows
// console takes Ctrl+C as a key.  The terminal's mode is changed only while
// the program has the terminal, and put back afterwards.  Returns at once
// without a terminal, and as soon as the terminal is gone.
// Where standard output does not reach that terminal (a file, a pipe,
// another terminal), notice, one line, is shown there once the wait has
// the terminal; after a stop it is shown again when the wait goes on,
// wherever the output goes.
void wait_for_key(std::string_view notice);
