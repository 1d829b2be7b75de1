# Read by cpack before it makes each package.

# Sources that hold .git are a checkout, and git must be able to read it: a
# release is made from the last commit, never from whatever lies in the
# folder.  An unpacked source release carries release_files.txt, the list of
# its files, written when it was made.
set(sources ${CPACK_STAPEL_SOURCE_DIR})
set(file_list_name release_files.txt)
if(EXISTS ${sources}/.git)
  set(in_checkout TRUE)
  execute_process(COMMAND git rev-parse --git-dir WORKING_DIRECTORY ${sources}
                  RESULT_VARIABLE git_failed OUTPUT_QUIET ERROR_VARIABLE git_error)
  if(NOT git_failed STREQUAL "0")
    message(FATAL_ERROR "git cannot read the checkout ${sources} (${git_failed}):\n${git_error}")
  endif()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${sources}
                  RESULT_VARIABLE git_failed OUTPUT_VARIABLE last_commit_time
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT git_failed STREQUAL "0" OR last_commit_time STREQUAL "")
    message(FATAL_ERROR "The checkout ${sources} has no commit yet: a package is made from "
                        "what is committed.")
  endif()
elseif(EXISTS ${sources}/${file_list_name})
  set(in_checkout FALSE)
else()
  message(FATAL_ERROR "${sources} is neither a git checkout nor an unpacked source release "
                      "(it has no ${file_list_name}).")
endif()

# Every package carries one time for all its files, so that the same sources
# give the same bytes: SOURCE_DATE_EPOCH when it is set, else the time of the
# last commit.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND in_checkout)
  set(ENV{SOURCE_DATE_EPOCH} ${last_commit_time})
endif()

# After each package is made, cpack_post_build.cmake makes its bytes depend
# on its files alone (the order of the source release's members, the Debian
# package's Installed-Size).
set(CPACK_POST_BUILD_SCRIPTS ${sources}/cmake/cpack_post_build.cmake)

if(NOT CPACK_PACKAGE_FILE_NAME STREQUAL CPACK_SOURCE_PACKAGE_FILE_NAME)
  return()
endif()

# The source release: the files of the last commit, with their contents and
# modes as committed, and the list of them; in an unpacked release, the files
# of its list.  They are staged in the build tree, in a folder named as the
# tarball's top folder, which cpack packs whole.
set(release_files ${CPACK_STAPEL_BINARY_DIR}/source_release/${CPACK_SOURCE_PACKAGE_FILE_NAME})
file(REMOVE_RECURSE ${release_files})
file(MAKE_DIRECTORY ${release_files})

function(stage_file path mode)
  if(mode STREQUAL "755")
    set(permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)
  else()
    set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  file(CHMOD ${release_files}/${path} FILE_PERMISSIONS ${permissions})
endfunction()

set(listed "")
if(in_checkout)
  execute_process(COMMAND git -c core.quotePath=false ls-tree -r --full-tree HEAD
                  WORKING_DIRECTORY ${sources} OUTPUT_VARIABLE tree
                  RESULT_VARIABLE git_failed ERROR_VARIABLE git_error)
  if(NOT git_failed STREQUAL "0")
    message(FATAL_ERROR "git cannot list the last commit's files:\n${git_error}")
  endif()
  # Each line: mode, type, object, a tab and the path.  Contents come from
  # the commit, so that changes not yet committed stay out.
  string(REPLACE "\n" ";" tree "${tree}")
  foreach(entry IN LISTS tree)
    if(entry MATCHES "^([0-7]+) blob ([0-9a-f]+)\t(.+)$")
      set(path ${CMAKE_MATCH_3})
      set(mode 644)
      if(CMAKE_MATCH_1 STREQUAL "100755")
        set(mode 755)
      endif()
      get_filename_component(folder ${release_files}/${path} DIRECTORY)
      file(MAKE_DIRECTORY ${folder})
      execute_process(COMMAND git cat-file blob ${CMAKE_MATCH_2} WORKING_DIRECTORY ${sources}
                      OUTPUT_FILE ${release_files}/${path} RESULT_VARIABLE git_failed)
      if(NOT git_failed STREQUAL "0")
        message(FATAL_ERROR "git cannot read ${path} of the last commit")
      endif()
      stage_file(${path} ${mode})
      string(APPEND listed "${mode} ${path}\n")
    endif()
  endforeach()
  file(WRITE ${release_files}/${file_list_name} "${listed}")
  stage_file(${file_list_name} 644)
else()
  file(STRINGS ${sources}/${file_list_name} entries)
  foreach(entry IN LISTS entries ITEMS "644 ${file_list_name}")
    if(NOT entry MATCHES "^(644|755) (.+)$")
      message(FATAL_ERROR "${file_list_name}: not a mode and a path: ${entry}")
    endif()
    set(path ${CMAKE_MATCH_2})
    get_filename_component(folder ${release_files}/${path} DIRECTORY)
    file(COPY ${sources}/${path} DESTINATION ${folder})
    stage_file(${path} ${CMAKE_MATCH_1})
  endforeach()
endif()
set(CPACK_INSTALLED_DIRECTORIES ${release_files} /)
