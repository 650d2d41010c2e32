# The DirectShow source filter (camera filter, pin, media types, frame delivery) and the COM
# server entry points, which each camera library links under its own identity
# (vcam_add_camera_library). The filter classes form a static library of their own so that the
# filter tests can drive them in-process. Built with the "filter" part, which needs the DirectShow
# base classes (the "dshow" part).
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
