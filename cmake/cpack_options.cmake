# Read by cpack before it makes each package, from any copy of the sources:
# a package needs no git.

# cpack's own source package would hold whatever lies in the source folder,
# the build trees included.  The command that makes the release stands on a
# line of its own, which CMake does not wrap, with the build folder quoted
# for a shell, so that it can be pasted whatever the folder's name holds.
if(CPACK_PACKAGE_FILE_NAME STREQUAL CPACK_SOURCE_PACKAGE_FILE_NAME)
  string(REPLACE "'" "'\\''" build_folder "${CPACK_STAPEL_BINARY_DIR}")
  message(FATAL_ERROR "The source release is made by git archive, not by cpack; make it with:\n"
                      "  cmake --build '${build_folder}' --target source_release")
endif()

# Every package carries one time for all its files, so that the same sources
# give the same bytes: SOURCE_DATE_EPOCH when it is set, else the time of the
# last commit where the sources are a checkout of their own (as CMakeLists.txt
# found when configured), else the time of the commit that a source release
# was made of; otherwise the time they are made.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_STAPEL_OWN_CHECKOUT)
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${CPACK_STAPEL_SOURCE_DIR}
                  RESULT_VARIABLE git_failed OUTPUT_VARIABLE last_commit_time
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(git_failed STREQUAL "0" AND last_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${last_commit_time})
  endif()
elseif(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_STAPEL_RELEASE_TIME)
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_STAPEL_RELEASE_TIME})
endif()

# Without dpkg-shlibdeps cpack only says so and writes a package that
# declares no dependencies: refused instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  cmake_policy(SET CMP0109 NEW)  # a program that cannot be run is not found, as cpack sees it
  find_program(STAPEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT STAPEL_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "The Debian package needs dpkg-shlibdeps to work out its dependencies: "
                        "install dpkg-dev (sudo apt-get install dpkg-dev).")
  endif()
endif()

# After each package is made, cpack_post_build.cmake makes its bytes depend
# on its files alone.
set(CPACK_POST_BUILD_SCRIPTS ${CPACK_STAPEL_SOURCE_DIR}/cmake/cpack_post_build.cmake)
