# SPDX-License-Identifier: MIT
# Removes what the install wrote (install_manifest.txt), then the folders that
# the install made (install_dirs.txt) once they are empty, deepest first.
#   usage: cmake -DBINARY_DIR=<build dir> -P uninstall.cmake
if(NOT EXISTS "${BINARY_DIR}/install_manifest.txt")
  message(FATAL_ERROR "nothing to uninstall: ${BINARY_DIR}/install_manifest.txt is missing")
endif()
file(STRINGS "${BINARY_DIR}/install_manifest.txt" files)
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    file(REMOVE "${file}")
    message(STATUS "Removed ${file}")
  endif()
endforeach()
if(EXISTS "${BINARY_DIR}/install_dirs.txt")
  file(STRINGS "${BINARY_DIR}/install_dirs.txt" dirs)
  list(REMOVE_DUPLICATES dirs)
  # A folder sorts after its parent, so descending order takes children first.
  list(SORT dirs ORDER DESCENDING)
  foreach(dir IN LISTS dirs)
    # Python's byte code of the package is no file of the install's.
    if(dir MATCHES "/libalsaaudio$")
      file(REMOVE_RECURSE "${dir}/__pycache__")
    endif()
    file(GLOB left LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
    if(IS_DIRECTORY "${dir}" AND NOT left)
      file(REMOVE_RECURSE "${dir}")
      message(STATUS "Removed ${dir}/")
    endif()
  endforeach()
  file(REMOVE "${BINARY_DIR}/install_dirs.txt")
endif()
