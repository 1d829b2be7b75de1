# The hardening that Debian gives its own packages, for everything built here
# with GCC or Clang, in every build type: format strings checked, and outside
# Windows a stack protector, the fortified C library calls (in the optimised
# build types), a position-independent program and relocations made
# read-only before it starts.  Each flag is added only where the compiler or the linker takes it,
# so that the sources build on any system with a C++20 compiler.
#
# It goes before the flags a packager passes (CXXFLAGS and LDFLAGS, which
# CMake takes from the environment when it first configures a build tree, and
# CPPFLAGS, which it does not, so it is taken here), so that theirs come later
# on the command line and win where the two differ.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(STAPEL_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING
    "Preprocessor flags for every compile (CPPFLAGS when first configured)")
check_cxx_compiler_flag("-Wformat -Werror=format-security" STAPEL_HAVE_FORMAT_SECURITY)
if(STAPEL_HAVE_FORMAT_SECURITY)
  set(CMAKE_CXX_FLAGS "-Wformat -Werror=format-security ${STAPEL_CPPFLAGS} ${CMAKE_CXX_FLAGS}")
else()
  set(CMAKE_CXX_FLAGS "${STAPEL_CPPFLAGS} ${CMAKE_CXX_FLAGS}")
endif()

# The rest is for systems other than Windows.  The Windows linker already
# marks the program for address randomisation and a non-executable stack.
# mingw-w64's stack protector is left out there: its support library sets up
# the guard with CryptGenRandom, which would make the program need
# ADVAPI32.dll beside KERNEL32.dll and msvcrt.dll.
if(WIN32)
  return()
endif()

check_cxx_compiler_flag(-fstack-protector-strong STAPEL_HAVE_STACK_PROTECTOR)
if(STAPEL_HAVE_STACK_PROTECTOR)
  set(CMAKE_CXX_FLAGS "-fstack-protector-strong ${CMAKE_CXX_FLAGS}")
endif()
check_linker_flag(CXX "LINKER:-z,relro" STAPEL_HAVE_RELRO)
check_linker_flag(CXX "LINKER:-z,now" STAPEL_HAVE_BIND_NOW)
if(STAPEL_HAVE_RELRO AND STAPEL_HAVE_BIND_NOW)
  set(CMAKE_EXE_LINKER_FLAGS "-Wl,-z,relro -Wl,-z,now ${CMAKE_EXE_LINKER_FLAGS}")
endif()

# The linker is asked for a position-independent program only once CMake has
# checked that it can make one.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

# The fortified calls need the optimiser, which works out the buffers' sizes.
# The sanitizers go without them: a fortified call goes to glibc's checking
# variant, which AddressSanitizer does not intercept, so it would no longer
# see that call's reads and writes.  A packager's own choice stands, and so
# does a compiler's that defines it itself when optimising, at whatever
# level (defining it again would only warn, or weaken it).  The probe tells
# its answer and what follows in words of its own, as CMake's "Failed" for
# "no" would read as an error.
include(CheckCXXSourceCompiles)
message(CHECK_START "Checking whether the compiler defines _FORTIFY_SOURCE when optimising")
set(CMAKE_REQUIRED_FLAGS -O2)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("#ifndef _FORTIFY_SOURCE\n#error not fortified\n#endif\nint main() {}"
                          STAPEL_COMPILER_FORTIFIES)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
if(STAPEL_COMPILER_FORTIFIES)
  message(CHECK_PASS "yes")
elseif(STAPEL_SANITIZE)
  message(CHECK_FAIL "no, and the sanitizers' build goes without")
elseif("${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  message(CHECK_FAIL "no, and the flags given decide it")
else()
  message(CHECK_FAIL "no, so the optimised build types define it as 2")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
