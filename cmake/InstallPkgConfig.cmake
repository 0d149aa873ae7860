# Run by cmake --install: writes LIBDIR/pkgconfig/ibgp4.pc for the prefix
# being installed to. The install code that includes it sets
# IBGP4_PC_TEMPLATE, IBGP4_PC_LIBDIR, IBGP4_PC_INCLUDEDIR, IBGP4_PC_VERSION
# and IBGP4_SYSTEM_LIBDIRS.

# `dir` as an absolute, normalised path without a trailing '/'.
function(ibgp4_full_path out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# Folders inside the prefix are written relative to ${prefix}, as pkg-config
# users expect (pkg-config --define-variable=prefix=...).
function(ibgp4_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

ibgp4_full_path(ibgp4_prefix "${CMAKE_INSTALL_PREFIX}")
ibgp4_full_path(ibgp4_libdir "${IBGP4_PC_LIBDIR}")
ibgp4_pc_path(ibgp4_pc_libdir "${IBGP4_PC_LIBDIR}")
ibgp4_pc_path(ibgp4_pc_includedir "${IBGP4_PC_INCLUDEDIR}")

set(ibgp4_rpath " -Wl,-rpath,\${libdir}")
foreach(ibgp4_dir IN LISTS IBGP4_SYSTEM_LIBDIRS)
  ibgp4_full_path(ibgp4_dir "${ibgp4_dir}")
  if(ibgp4_dir STREQUAL ibgp4_libdir)
    set(ibgp4_rpath "")
  endif()
endforeach()

set(ibgp4_pc "$ENV{DESTDIR}${ibgp4_libdir}/pkgconfig/ibgp4.pc")
message(STATUS "Installing: ${ibgp4_pc}")
configure_file("${IBGP4_PC_TEMPLATE}" "${ibgp4_pc}" @ONLY)
# Listed in install_manifest.txt like every file that file(INSTALL) writes.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${ibgp4_pc}")
