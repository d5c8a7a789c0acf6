# nlohmann/json for the Mac cross-build, header-only (see host-headers.cmake).
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET nlohmann_json::nlohmann_json)
  fjt_host_header_target(nlohmann_json::nlohmann_json nlohmann json.hpp)
endif()
