# fmt for the Mac cross-build, header-only (see host-headers.cmake).
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET fmt::fmt-header-only)
  fjt_host_header_target(fmt::fmt-header-only fmt core.h)
  set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_COMPILE_DEFINITIONS
                                                        FMT_HEADER_ONLY=1)
endif()
