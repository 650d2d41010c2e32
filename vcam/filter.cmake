# The DirectShow source filter (camera filter, pin, media types, frame delivery) and the COM
# server entry points, added to libvyxflvcam. The filter classes form a static library of their
# own so that the filter tests can drive them in-process. Built with the "filter" part, which needs
# the DirectShow base classes (the "dshow" part).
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

target_sources(vyxflvcam PRIVATE ${CMAKE_CURRENT_LIST_DIR}/registration.cpp)
target_link_libraries(vyxflvcam PRIVATE vcam_filter vyxplatform)
# The base classes' module entry (DllGetClassObject, DllCanUnloadNow, DllEntryPoint, the load hook),
# linked last.
strmbase_link_module(vyxflvcam)
