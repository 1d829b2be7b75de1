# Read by cpack before it makes each package.

# Whether the sources are a git checkout of their own, and not, say, an
# unpacked source release inside another checkout's build tree.
execute_process(COMMAND git rev-parse --show-toplevel
                WORKING_DIRECTORY ${CPACK_STAPEL_SOURCE_DIR}
                RESULT_VARIABLE git_failed OUTPUT_VARIABLE checkout_top
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
file(REAL_PATH ${CPACK_STAPEL_SOURCE_DIR} sources_top)
if(git_failed STREQUAL "0" AND checkout_top STREQUAL sources_top)
  set(in_checkout TRUE)
else()
  set(in_checkout FALSE)
endif()

# Every package carries one time for all its files, so that the same sources
# give the same bytes: SOURCE_DATE_EPOCH when it is set, else the time of the
# last commit.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND in_checkout)
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${CPACK_STAPEL_SOURCE_DIR}
                  OUTPUT_VARIABLE last_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ENV{SOURCE_DATE_EPOCH} ${last_commit_time})
endif()

# The source release holds exactly the files that git tracks, or, outside a
# checkout (in an unpacked source release), every file but the build trees.
# They are copied to a folder of their own, which cpack packs whole.
if(NOT CPACK_PACKAGE_FILE_NAME STREQUAL CPACK_SOURCE_PACKAGE_FILE_NAME)
  return()
endif()
set(release_files ${CPACK_TOPLEVEL_DIRECTORY}/release_files)
file(REMOVE_RECURSE ${release_files})
if(in_checkout)
  execute_process(COMMAND git -c core.quotePath=false ls-files --stage
                  WORKING_DIRECTORY ${CPACK_STAPEL_SOURCE_DIR}
                  OUTPUT_VARIABLE tracked)
  # Each line: mode, object, stage, a tab and the path.  The mode says whether
  # the file is a program; the permissions follow from it alone, whatever the
  # checkout's umask made of them.
  string(REPLACE "\n" ";" tracked "${tracked}")
  foreach(entry IN LISTS tracked)
    if(entry MATCHES "^([0-7]+) [0-9a-f]+ [0-9]+\t(.+)$")
      set(path ${CMAKE_MATCH_2})
      get_filename_component(folder ${release_files}/${path} DIRECTORY)
      if(CMAKE_MATCH_1 STREQUAL "100755")
        set(permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
      else()
        set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      endif()
      file(COPY ${CPACK_STAPEL_SOURCE_DIR}/${path} DESTINATION ${folder}
           FILE_PERMISSIONS ${permissions})
    endif()
  endforeach()
else()
  file(GLOB_RECURSE present RELATIVE ${CPACK_STAPEL_SOURCE_DIR} ${CPACK_STAPEL_SOURCE_DIR}/*)
  foreach(path IN LISTS present)
    if(NOT path MATCHES "^build/")
      get_filename_component(folder ${release_files}/${path} DIRECTORY)
      file(COPY ${CPACK_STAPEL_SOURCE_DIR}/${path} DESTINATION ${folder})
    endif()
  endforeach()
endif()
set(CPACK_INSTALLED_DIRECTORIES ${release_files} /)
