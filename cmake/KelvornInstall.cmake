# What `cmake --install` puts under the prefix: the command, the engine with
# its companions and signature database, the public headers, a CMake package
# and a pkg-config file for hosts, the manual page and bash completion.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The engine loads its companions and ferrunal.dat from its own folder, and
# the cleaning directives read the database beside the host executable: the
# command lives in that folder too, so one database serves both, and
# bin/kelvorn is a relative link to it. Every run path is $ORIGIN-relative,
# so the tree works from any prefix.
set(KELVORN_INSTALL_ENGINEDIR ${CMAKE_INSTALL_LIBDIR}/kelvorn)

install(TARGETS kelvorn kvimage ${KELVORN_COMPANIONS}
  LIBRARY DESTINATION ${KELVORN_INSTALL_ENGINEDIR})
install(TARGETS kelvorn_cli RUNTIME DESTINATION ${KELVORN_INSTALL_ENGINEDIR})
if(TARGET signature_database)
  install(FILES ${KELVORN_LIB_DIR}/ferrunal.dat DESTINATION ${KELVORN_INSTALL_ENGINEDIR})
endif()

file(RELATIVE_PATH command_target /${CMAKE_INSTALL_BINDIR} /${KELVORN_INSTALL_ENGINEDIR}/kelvorn)
set(command_link ${CMAKE_BINARY_DIR}/install/kelvorn)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
file(CREATE_LINK ${command_target} ${command_link} SYMBOLIC)
install(FILES ${command_link} DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvorn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# find_package(Kelvorn): Kelvorn::kelvorn (the engine) and Kelvorn::kvimage
# (the host kit's image calls).
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvorn)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KelvornConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/KelvornConfig.cmake
  INSTALL_DESTINATION ${package_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR KELVORN_INSTALL_ENGINEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/KelvornConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/KelvornConfig.cmake ${CMAKE_BINARY_DIR}/install/KelvornConfigVersion.cmake
  DESTINATION ${package_dir})

# kelvorn.pc finds the prefix from its own place, as the CMake package does.
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KELVORN_PC_PREFIX /${pkgconfig_dir} /)
string(REGEX REPLACE "/$" "" KELVORN_PC_PREFIX "${KELVORN_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvorn.pc.in ${CMAKE_BINARY_DIR}/install/kelvorn.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/kelvorn.pc DESTINATION ${pkgconfig_dir})

configure_file(${PROJECT_SOURCE_DIR}/man/kelvorn.1.in ${CMAKE_BINARY_DIR}/install/kelvorn.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/kelvorn.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completions/kelvorn.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME kelvorn)
