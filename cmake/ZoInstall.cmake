# Installs the two libraries with their public headers, CMake package files
# and pkg-config files, and the helper executable.

include(CMakePackageConfigHelpers)

# cflags: compile flags a pkg-config host needs beyond the include folder.
function(zo_install_library name description requires requires_private cflags)
  # Every public header set goes to the same folder, each below its own base.
  get_target_property(header_sets ${name} INTERFACE_HEADER_SETS)
  set(file_set_args "")
  foreach(header_set IN LISTS header_sets)
    list(APPEND file_set_args
      FILE_SET ${header_set} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name})
  endforeach()
  install(TARGETS ${name} EXPORT ${name}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ${file_set_args}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name})
  install(EXPORT ${name}Targets
    NAMESPACE ${name}::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})

  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/${name}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${name}Config.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES
    ${PROJECT_BINARY_DIR}/${name}Config.cmake
    ${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})

  file(RELATIVE_PATH PC_RELATIVE_PREFIX
    "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" PC_RELATIVE_PREFIX "${PC_RELATIVE_PREFIX}")
  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${description}")
  set(PC_REQUIRES "${requires}")
  set(PC_REQUIRES_PRIVATE "${requires_private}")
  set(PC_CFLAGS "")
  if(cflags)
    set(PC_CFLAGS " ${cflags}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in
    ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

zo_install_library(Haulmaster "Segmented download engine" "" "libcurl" "")
# spdlog is compiled from its headers, with the external fmt, on both sides;
# Debian's spdlog.pc would hand a host the compiled-library mode instead.
zo_install_library(sealbook "Encrypted log, log tools and text helpers" "fmt" "libcrypto"
  "-DSPDLOG_FMT_EXTERNAL")

install(TARGETS Warrenhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
