# The install: libraries, headers, CMake package, pkg-config file, manual pages, licence.
# Included at the end of the top-level CMakeLists.txt, when every target exists.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(_cp_tool IN ITEMS cloudprint-credential cloudprint-local-service cloudprint-connector)
  if(TARGET ${_cp_tool})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/${_cp_tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
install(TARGETS cloudprint EXPORT cloudprintTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT cloudprintTargets NAMESPACE cloudprint:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cloudprint)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cloudprintConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/cloudprintConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cloudprint)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/cloudprintConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cloudprintConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/cloudprintConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cloudprint)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/cloudprintCJSON.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cloudprint)
# The .pc file finds its prefix from where it lies, so an install under any prefix works, and
# keeps working when the tree is moved (the device bundle). A distribution package, which is never
# moved, turns that off: the file then names the prefix of the install that wrote it, so that its
# include folder reads -I/usr/include, which pkg-config leaves out as the compiler's own.
option(CLOUDPRINT_PC_RELOCATABLE "cloudprint.pc finds its prefix from its own folder" ON)
if(CLOUDPRINT_PC_RELOCATABLE)
  file(RELATIVE_PATH _cp_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  set(CLOUDPRINT_PC_PREFIX "\${pcfiledir}/${_cp_pc_up}")
  string(REGEX REPLACE "/$" "" CLOUDPRINT_PC_PREFIX "${CLOUDPRINT_PC_PREFIX}")
else()
  set(CLOUDPRINT_PC_PREFIX "@CLOUDPRINT_PC_INSTALL_PREFIX@")  # filled in by the install
endif()
# The platform libraries as a static link would name them: the installed stand-in, or the
# device's own libraries by name (their folders are the device's, not this machine's).
if(CLOUDPRINT_PLATFORM_STANDIN)
  set(CLOUDPRINT_PC_PLATFORM_LIBS -ldeviceplatform-standin)
else()
  set(CLOUDPRINT_PC_PLATFORM_LIBS)
  foreach(_cp_lib IN LISTS DEVICE_PLATFORM_LIBRARIES)
    if(_cp_lib MATCHES "^-")
      list(APPEND CLOUDPRINT_PC_PLATFORM_LIBS ${_cp_lib})
    elseif(_cp_lib MATCHES "(^|/)lib([^/]+)\\.(so|a)(\\.[0-9.]+)?$")
      list(APPEND CLOUDPRINT_PC_PLATFORM_LIBS -l${CMAKE_MATCH_2})
    else()
      list(APPEND CLOUDPRINT_PC_PLATFORM_LIBS -l${_cp_lib})
    endif()
  endforeach()
endif()
list(JOIN CLOUDPRINT_PC_PLATFORM_LIBS " " CLOUDPRINT_PC_PLATFORM_LIBS)
# libcurl and libcrypto, where the library loads them as shared libraries; a static archive (the
# device build's) is inside libcloudprint.so, and naming it would send a consumer looking for it.
set(CLOUDPRINT_PC_REQUIRES_PRIVATE)
foreach(_cp_dep IN ITEMS "CURL::libcurl libcurl" "OpenSSL::Crypto libcrypto")
  separate_arguments(_cp_dep)
  list(GET _cp_dep 0 _cp_target)
  list(GET _cp_dep 1 _cp_module)
  cloudprint_is_static(${_cp_target} _cp_static)
  if(NOT _cp_static)
    list(APPEND CLOUDPRINT_PC_REQUIRES_PRIVATE ${_cp_module})
  endif()
endforeach()
list(JOIN CLOUDPRINT_PC_REQUIRES_PRIVATE ", " CLOUDPRINT_PC_REQUIRES_PRIVATE)
if(CLOUDPRINT_PC_RELOCATABLE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/cloudprint.pc.in ${CMAKE_CURRENT_BINARY_DIR}/cloudprint.pc @ONLY)
else()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/cloudprint.pc.in ${CMAKE_CURRENT_BINARY_DIR}/cloudprint.pc.prefixless @ONLY)
  install(CODE "set(CLOUDPRINT_PC_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/cloudprint.pc.prefixless\" \"${CMAKE_CURRENT_BINARY_DIR}/cloudprint.pc\" @ONLY)")
endif()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cloudprint.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
