# How integrators receive the library: a program outside the tree built against an install prefix
# by pkg-config and by find_package, and a device build's package free of this machine's paths.
# Both build with the host's compiler, so they belong to native, uninstrumented builds.
if(NOT CMAKE_CROSSCOMPILING AND NOT CLOUDPRINT_SANITIZE)
  set(_consumer_dir ${CMAKE_CURRENT_BINARY_DIR}/consumer)
  add_test(NAME consumer_against_install_prefix
    COMMAND bash -c "cmake --install \"$1\" --prefix \"$2/prefix\" >/dev/null && bash \"$3\" \"$2/prefix\" \"$2/work\""
            consumer ${PROJECT_BINARY_DIR} ${_consumer_dir} ${CMAKE_CURRENT_SOURCE_DIR}/consumer/check-consumer)
  add_test(NAME device_package_holds_no_build_path
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/consumer/check-device-export ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/device-export)
  set_tests_properties(consumer_against_install_prefix device_package_holds_no_build_path PROPERTIES TIMEOUT 240 LABELS compiler)
endif()
