include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
fjt_host_header_version(fmt core.h _fjt_fmt_version FMT_VERSION)
fjt_host_header_package_version("${_fjt_fmt_version}")
