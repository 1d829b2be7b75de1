# Run by cpack after it has made a package (CPACK_PACKAGE_FILES): what the
# cpack of CMake 3.25 takes from the file system beyond the files themselves,
# and has no setting for, is replaced, so that the package is the same bytes
# whatever file system, folder, user and umask it is made with.  cpack writes
# the checksum file afterwards.

# The ZIP's members in sorted order (cpack takes them in the order in which
# the file system lists them), each with the time of SOURCE_DATE_EPOCH and
# without the owner's numbers that cpack stores: zip -X leaves out the Unix
# extras, and the time, a local time in a ZIP, is taken in UTC.
function(repack_zip package)
  set(staged ${CPACK_TOPLEVEL_DIRECTORY})
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${staged}
       ${staged}/${CPACK_PACKAGE_FILE_NAME}/*)
  list(SORT files)
  list(JOIN files "\n" file_list)
  file(WRITE ${staged}.files "${file_list}\n")
  string(TIMESTAMP time "%s" UTC)
  execute_process(COMMAND touch --no-dereference --date=@${time} ${files}
                  WORKING_DIRECTORY ${staged} RESULT_VARIABLE failed)
  file(REMOVE ${package})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                          zip --quiet -X -9 --names-stdin ${package}
                  INPUT_FILE ${staged}.files WORKING_DIRECTORY ${staged}
                  RESULT_VARIABLE zip_failed)
  if(NOT failed STREQUAL "0" OR NOT zip_failed STREQUAL "0")
    message(FATAL_ERROR "Could not pack the ZIP again: ${failed} ${zip_failed}")
  endif()
endfunction()

# The Debian package made again by dpkg-deb, its members sorted and owned by
# root.  dpkg-deb unpacks the files with the modes that the install gave
# them, 644 and for programs 755, under any umask; the folders, which cpack
# made under the umask of whoever ran it, get 755.  The programs lose the
# compilers' names and versions in .comment, as Debian's dh_strip removes
# them (cpack's strip leaves them), and md5sums gets their new sums.
# Installed-Size counts the files alone (cpack adds the sizes of folders,
# which differ from one file system to another), in KiB rounded up.
function(repack_deb package)
  # Beside cpack's own staging, which is the build tree's only where the
  # package is made there (cpack -B puts it elsewhere), so that two cpack
  # runs of one build tree never share the folder.
  set(unpacked ${CPACK_TOPLEVEL_DIRECTORY}/deb_contents)
  file(REMOVE_RECURSE ${unpacked})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${unpacked} RESULT_VARIABLE failed)
  if(NOT failed STREQUAL "0")
    message(FATAL_ERROR "dpkg-deb could not unpack ${package}: ${failed}")
  endif()
  file(READ ${unpacked}/DEBIAN/md5sums md5sums)
  file(GLOB programs ${unpacked}/usr/bin/*)
  foreach(program IN LISTS programs)
    file(MD5 ${program} old_sum)
    execute_process(COMMAND ${CPACK_OBJCOPY_EXECUTABLE} --remove-section=.comment ${program}
                    RESULT_VARIABLE failed)
    if(NOT failed STREQUAL "0")
      message(FATAL_ERROR "objcopy could not remove .comment from ${program}: ${failed}")
    endif()
    file(MD5 ${program} new_sum)
    string(REPLACE "${old_sum}" "${new_sum}" md5sums "${md5sums}")
  endforeach()
  file(WRITE ${unpacked}/DEBIAN/md5sums "${md5sums}")
  file(GLOB_RECURSE folders LIST_DIRECTORIES true ${unpacked}/*)
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${unpacked}/*)
  list(REMOVE_ITEM folders ${files})
  file(CHMOD ${unpacked} ${folders} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(bytes 0)
  foreach(file IN LISTS files)
    if(NOT file MATCHES "^${unpacked}/DEBIAN/")
      file(SIZE ${file} size)
      math(EXPR bytes "${bytes} + ${size}")
    endif()
  endforeach()
  math(EXPR kib "(${bytes} + 1023) / 1024")
  file(READ ${unpacked}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  file(WRITE ${unpacked}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z9 --build ${unpacked} ${package}
                  OUTPUT_QUIET RESULT_VARIABLE failed)
  if(NOT failed STREQUAL "0")
    message(FATAL_ERROR "dpkg-deb could not build ${package} again: ${failed}")
  endif()
  file(REMOVE_RECURSE ${unpacked})
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    repack_deb(${package})
  elseif(package MATCHES "\\.zip$")
    repack_zip(${package})
  endif()
endforeach()
