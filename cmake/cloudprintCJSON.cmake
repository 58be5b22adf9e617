# One name for cJSON's target, here and in an installed package's config: cJSON's own package
# names its target `cjson` (Debian 12) or gives only variables, depending on how it was built.
if(NOT TARGET cjson::cjson)
  add_library(cjson::cjson INTERFACE IMPORTED)
  if(TARGET cjson)
    target_link_libraries(cjson::cjson INTERFACE cjson)
  else()
    target_include_directories(cjson::cjson INTERFACE ${CJSON_INCLUDE_DIRS})
    target_link_libraries(cjson::cjson INTERFACE ${CJSON_LIBRARIES})
  endif()
endif()
