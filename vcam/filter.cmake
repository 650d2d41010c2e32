# The DirectShow source filter (camera filter, pin, media types, frame delivery) and the COM
# server entry points, added to libvyxflvcam (and, with their own identity, to libvyxhdcam). The
# filter classes form a static library of their own so that the filter tests can drive them
# in-process. Built with the "filter" part, which needs the DirectShow base classes (the "dshow"
# part).
vyx_part_enabled(filter filter_enabled)
if(NOT filter_enabled OR NOT TARGET strmbase)
  return()
endif()

add_library(vcam_filter STATIC
  ${CMAKE_CURRENT_LIST_DIR}/media_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_delivery.cpp)
set_target_properties(vcam_filter PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(vcam_filter PUBLIC strmbase vcam_channel vyxplatform)

# The COM server (class-factory template, DllMain, self-registration) over the identity that the
# linking library defines (vcam/registration.h). Objects, not an archive: a library linked with
# --exclude-libs would hide the entry points taken from an archive.
add_library(vcam_server OBJECT ${CMAKE_CURRENT_LIST_DIR}/registration.cpp)
set_target_properties(vcam_server PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(vcam_server PUBLIC vcam_filter vyxplatform)

# Makes `target` a camera library's COM server: the shared server and filter, its identity file,
# and the base classes' module entry (DllGetClassObject, DllCanUnloadNow, DllEntryPoint, the load
# hook) linked last.
function(vcam_link_server target identity)
  target_sources(${target} PRIVATE ${identity})
  target_link_libraries(${target} PRIVATE vcam_server vcam_filter vyxplatform)
  strmbase_link_module(${target})
endfunction()

vcam_link_server(vyxflvcam ${CMAKE_CURRENT_LIST_DIR}/flv_identity.cpp)
