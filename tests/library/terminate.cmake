# The terminate handler the library carries when it links its own C++ runtime, tested in a
# program that links the runtime the same way, so the handler is the one the runtime starts with.
if(CLOUDPRINT_STATIC_CXX_RUNTIME)
  cloudprint_add_test(test_terminate_handler
    SOURCES test_terminate_handler.cpp ${PROJECT_SOURCE_DIR}/util/terminate_handler.cpp)
  target_link_options(test_terminate_handler PRIVATE -static-libstdc++ -static-libgcc)
endif()
