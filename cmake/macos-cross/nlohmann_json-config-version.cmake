include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
fjt_host_header_version(nlohmann detail/abi_macros.hpp _fjt_json_version
                        NLOHMANN_JSON_VERSION_MAJOR NLOHMANN_JSON_VERSION_MINOR
                        NLOHMANN_JSON_VERSION_PATCH)
fjt_host_header_package_version("${_fjt_json_version}")
