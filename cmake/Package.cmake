# Installs what developers and users of the project find it by, beside the
# libraries, headers and tools:
#   LIBDIR/libibgp4.so                  link to ibgp4.flt, for -libgp4
#   LIBDIR/pkgconfig/ibgp4.pc           pkg-config --cflags --libs ibgp4
#   LIBDIR/cmake/ibgp4/                 find_package(ibgp4): target ibgp4::ibgp4
#   MANDIR/man1/gp4.1, cfbtool.1
#   DATADIR/bash-completion/completions/gp4, cfbtool
#   DOCDIR/LICENSE
include(CMakePackageConfigHelpers)
set(IBGP4_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)

# Hosts load the library by its own name, ibgp4.flt, which is also its
# soname. The linker looks for lib<name>.so, so a link of that name leads it
# there, and a program linked through it still needs ibgp4.flt at run time.
file(MAKE_DIRECTORY ${IBGP4_PACKAGE_DIR})
file(CREATE_LINK ibgp4.flt ${IBGP4_PACKAGE_DIR}/libibgp4.so SYMBOLIC)
install(FILES ${IBGP4_PACKAGE_DIR}/libibgp4.so DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The pkg-config file names absolute folders, so it is written when the
# prefix is known, at install time (cmake --install --prefix may change it).
# The folders the linker searches by itself count as system folders: a
# library anywhere else is also given a runtime path.
set(IBGP4_SYSTEM_LIBDIRS ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
install(CODE "
  set(IBGP4_PC_TEMPLATE [[${PROJECT_SOURCE_DIR}/cmake/ibgp4.pc.in]])
  set(IBGP4_PC_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
  set(IBGP4_PC_INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
  set(IBGP4_PC_VERSION [[${PROJECT_VERSION}]])
  set(IBGP4_SYSTEM_LIBDIRS [[${IBGP4_SYSTEM_LIBDIRS}]])
  include([[${PROJECT_SOURCE_DIR}/cmake/InstallPkgConfig.cmake]])
")

# The CMake package; the imported target's paths are relative to the
# package's own folder, so an installed tree can be moved.
set(IBGP4_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ibgp4)
install(EXPORT ibgp4Targets NAMESPACE ibgp4:: DESTINATION ${IBGP4_CMAKE_DIR})
write_basic_package_version_file(${IBGP4_PACKAGE_DIR}/ibgp4ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES cmake/ibgp4Config.cmake ${IBGP4_PACKAGE_DIR}/ibgp4ConfigVersion.cmake
  DESTINATION ${IBGP4_CMAKE_DIR})

# Man pages carry the release number from project().
foreach(page IN ITEMS gp4 cfbtool)
  configure_file(tools/man/${page}.1.in ${IBGP4_PACKAGE_DIR}/man/${page}.1 @ONLY)
  install(FILES ${IBGP4_PACKAGE_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # bash-completion loads a command's completion from a file named after it.
  install(FILES tools/completion/${page}.bash RENAME ${page}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()

install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
