# cloudprint_is_static(<imported target> <result variable>)
# Sets the result to TRUE when the target is a static archive (the device build's libcurl and
# libcrypto), which is linked into libcloudprint.so itself, else FALSE. A find module may give a
# static archive as an UNKNOWN library, so its file's name counts too.
function(cloudprint_is_static target result)
  get_target_property(type ${target} TYPE)
  get_target_property(location ${target} LOCATION)
  if(type STREQUAL "STATIC_LIBRARY" OR location MATCHES "\\.a$")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
