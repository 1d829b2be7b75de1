# The uninstall target: removes what the last install from the build tree
# put there, as its list names (cmake/install_list.cmake), and then the list.
#
#   cmake -D LIST=.../installed_files.txt -P uninstall.cmake
#
# A file is removed only while it holds what the install wrote, so that one
# put in its place since is left; a folder that the install made is removed
# once it is empty.  STAPEL_INSTALL_LIST in the environment names another
# list, as for the install (cmake/install_list.cmake).
if(NOT "$ENV{STAPEL_INSTALL_LIST}" STREQUAL "")
  set(LIST "$ENV{STAPEL_INSTALL_LIST}")
endif()
if(NOT EXISTS "${LIST}")
  message(STATUS "Nothing to uninstall: no install from this build tree is listed (${LIST}).")
  return()
endif()
file(STRINGS "${LIST}" lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^file ([0-9a-f]+) (.*)$")
    set(path "${CMAKE_MATCH_2}")
    set(installed_sum "${CMAKE_MATCH_1}")
    if(EXISTS "${path}")
      file(SHA256 "${path}" sum)
      if(sum STREQUAL installed_sum)
        message(STATUS "Removing: ${path}")
        file(REMOVE "${path}")
      else()
        message(WARNING "Left, since it changed after the install: ${path}")
      endif()
    endif()
  endif()
endforeach()
foreach(line IN LISTS lines)
  if(line MATCHES "^folder (.*)$")
    set(folder "${CMAKE_MATCH_1}")
    file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    if(IS_DIRECTORY "${folder}" AND NOT left)
      message(STATUS "Removing: ${folder}")
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
file(REMOVE "${LIST}")
