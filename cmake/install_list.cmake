# The list of what an install put where, for the uninstall target
# (cmake/uninstall.cmake).  CMake's own install_manifest.txt does not serve:
# every install from the build tree writes it again, cpack's included, it
# names the files without DESTDIR, and it leaves out the folders made.
#
# Included by the install twice, at its start and at its end; the list names
# the place installed into, each folder that the install made, and each file
# with its SHA-256, one a line:
#
#   prefix PATH
#   folder PATH
#   file SHA256 PATH

# The place the files go: the prefix under DESTDIR, from the folder the
# install runs in where it is relative, as the install takes it.
function(installed_root result)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  cmake_path(ABSOLUTE_PATH root NORMALIZE)
  set(${result} "${root}" PARENT_SCOPE)
endfunction()

# At the start: the folders of the destinations, and the folders above them,
# that do not exist yet.
function(note_missing_folders destinations)
  installed_root(root)
  set(missing)
  foreach(destination IN LISTS destinations)
    cmake_path(ABSOLUTE_PATH destination BASE_DIRECTORY "${root}" NORMALIZE
               OUTPUT_VARIABLE folder)
    string(REGEX REPLACE "(.)/$" "\\1" folder "${folder}")
    while(NOT IS_DIRECTORY "${folder}")
      list(APPEND missing "${folder}")
      cmake_path(GET folder PARENT_PATH folder)
    endwhile()
  endforeach()
  set(STAPEL_MISSING_FOLDERS "${missing}" PARENT_SCOPE)
endfunction()

# The folders that an earlier list names for the same place: an install made
# them, and an install again into the same place finds them there.
function(folders_made_before list root result)
  set(folders)
  if(EXISTS "${list}")
    file(STRINGS "${list}" lines)
    list(GET lines 0 first)
    if(first STREQUAL "prefix ${root}")
      foreach(line IN LISTS lines)
        if(line MATCHES "^folder (.*)$")
          list(APPEND folders "${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endif()
  endif()
  set(${result} "${folders}" PARENT_SCOPE)
endfunction()

# At the end: the list, from the files that the install wrote
# (CMAKE_INSTALL_MANIFEST_FILES, which names them without DESTDIR) and the
# folders it made.  It is the build tree's list, unless STAPEL_INSTALL_LIST
# in the environment names another (an absolute path), as the tests do for
# their installs, so that they leave the list of a user's install alone; the
# uninstall reads it so too.
function(write_install_list list)
  if(NOT "$ENV{STAPEL_INSTALL_LIST}" STREQUAL "")
    set(list "$ENV{STAPEL_INSTALL_LIST}")
  endif()
  installed_root(root)
  folders_made_before("${list}" "${root}" folders)
  list(APPEND folders ${STAPEL_MISSING_FOLDERS})
  list(REMOVE_DUPLICATES folders)
  # Deepest first, the order in which the uninstall removes them.
  list(SORT folders ORDER DESCENDING)
  set(lines "prefix ${root}")
  foreach(folder IN LISTS folders)
    if(IS_DIRECTORY "${folder}")
      list(APPEND lines "folder ${folder}")
    endif()
  endforeach()
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    set(path "$ENV{DESTDIR}${file}")
    file(SHA256 "${path}" sum)
    list(APPEND lines "file ${sum} ${path}")
  endforeach()
  list(JOIN lines "\n" text)
  file(WRITE "${list}" "${text}\n")
  message(STATUS "Listed for the uninstall target: ${list}")
endfunction()
