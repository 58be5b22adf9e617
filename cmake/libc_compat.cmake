# Where the device's C library is older than the one the compiler and its runtime libraries were
# built against, the static C++ runtime and unwinder call functions that C library lacks
# (util/libc_compat.c). Each C++ program and shared library then links a hidden copy of the
# stand-ins; elsewhere nothing is added.
if(CLOUDPRINT_COMPILER_LIBC_VERSION AND CLOUDPRINT_LIBC_VERSION
   AND CLOUDPRINT_LIBC_VERSION VERSION_LESS CLOUDPRINT_COMPILER_LIBC_VERSION)
  set(CLOUDPRINT_LIBC_COMPAT ON)
  message(STATUS "C library ${CLOUDPRINT_LIBC_VERSION} is older than the compiler's "
                 "${CLOUDPRINT_COMPILER_LIBC_VERSION}: C++ targets link util/libc_compat.c")
  add_library(cloudprint_libc_compat OBJECT ${PROJECT_SOURCE_DIR}/util/libc_compat.c)
  set_target_properties(cloudprint_libc_compat PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  target_compile_options(cloudprint_libc_compat PRIVATE -ffunction-sections -fdata-sections)
else()
  set(CLOUDPRINT_LIBC_COMPAT OFF)
endif()

function(_cloudprint_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _cloudprint_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target is defined: links the stand-ins into each program and shared library
# with C++ sources.
function(cloudprint_link_libc_compat)
  if(NOT CLOUDPRINT_LIBC_COMPAT)
    return()
  endif()
  _cloudprint_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
      target_link_libraries(${t} PRIVATE cloudprint_libc_compat)
    endif()
  endforeach()
endfunction()
