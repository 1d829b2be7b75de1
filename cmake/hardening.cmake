# The hardening that Debian gives its own packages, for everything built here
# with GCC or Clang, in every build type: format strings checked, and on Linux
# a stack protector, the fortified C library calls, a position-independent
# program and relocations made read-only before it starts.
#
# It goes before the flags a packager passes (CXXFLAGS and LDFLAGS, which
# CMake takes from the environment when it first configures a build tree, and
# CPPFLAGS, which it does not, so it is taken here), so that theirs come later
# on the command line and win where the two differ.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

set(STAPEL_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING
    "Preprocessor flags for every compile (CPPFLAGS when first configured)")
set(CMAKE_CXX_FLAGS "-Wformat -Werror=format-security ${STAPEL_CPPFLAGS} ${CMAKE_CXX_FLAGS}")

# The rest is for Linux.  The Windows linker already marks the program for
# address randomisation and a non-executable stack.  mingw-w64's stack
# protector is left out there: its support library sets up the guard with
# CryptGenRandom, which would make the program need ADVAPI32.dll beside
# KERNEL32.dll and msvcrt.dll.
if(WIN32)
  return()
endif()

set(CMAKE_CXX_FLAGS "-fstack-protector-strong ${CMAKE_CXX_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS "-Wl,-z,relro -Wl,-z,now ${CMAKE_EXE_LINKER_FLAGS}")

# The linker is asked for a position-independent program only once CMake has
# checked that it can make one.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

# The fortified calls need the optimiser, which works out the buffers' sizes.
# The sanitizers go without them: a fortified call goes to glibc's checking
# variant, which AddressSanitizer does not intercept, so it would no longer
# see that call's reads and writes.  A packager's own choice stands.
if(NOT STAPEL_SANITIZE AND NOT "${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
