# The source release: the last commit of the checkout, as git archive packs
# it, under NAME/, gzipped without a time or file name in its header, with
# its SHA-256 file beside it.  The files and folders carry the commit's time,
# root as their owner and the modes 644 and 755.
#
#   cmake -D SOURCE_DIR=... -D OUTPUT_DIR=... -D NAME=stapel-1.0 -P source_release.cmake
#
# A release is made from what is committed, never from whatever lies in the
# folder: sources that are not a checkout of their own that git can read, or
# that have no commit, are refused.
find_program(GIT git)
if(NOT GIT)
  message(FATAL_ERROR "The source release is made by git archive, and git is not installed.")
endif()
execute_process(COMMAND ${GIT} rev-parse --show-toplevel WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE failed OUTPUT_VARIABLE top ERROR_VARIABLE why
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REAL_PATH ${SOURCE_DIR} sources)
if(NOT failed STREQUAL "0")
  message(FATAL_ERROR "${SOURCE_DIR} is no git checkout that git can read: a source release is "
                      "made from the last commit of one.\n${why}")
endif()
file(REAL_PATH ${top} top)
if(NOT top STREQUAL sources)
  message(FATAL_ERROR "${SOURCE_DIR} is no git checkout of its own (it lies in ${top}): a source "
                      "release is made from the last commit of the sources' checkout.")
endif()
execute_process(COMMAND ${GIT} rev-parse --verify --quiet HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
if(NOT failed STREQUAL "0")
  message(FATAL_ERROR "The checkout ${SOURCE_DIR} has no commit yet: a source release is made "
                      "from what is committed.")
endif()

set(release ${OUTPUT_DIR}/${NAME}.tar.gz)
execute_process(COMMAND ${GIT} -c tar.umask=022 archive --format=tar --prefix=${NAME}/ HEAD
                COMMAND gzip -9 -n
                WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_FILE ${release}.part
                RESULTS_VARIABLE failed ERROR_VARIABLE why)
if(NOT failed STREQUAL "0;0")
  file(REMOVE ${release}.part)
  message(FATAL_ERROR "git archive could not pack the last commit (${failed}):\n${why}")
endif()
file(RENAME ${release}.part ${release})
file(SHA256 ${release} checksum)
file(WRITE ${release}.sha256 "${checksum}  ${NAME}.tar.gz\n")
message(STATUS "Source release: ${release}")
