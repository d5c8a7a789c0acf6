# fmt and nlohmann/json are header-only, so the Mac cross-build takes them from the build
# machine, but only them: each gets a link in <build>/host-headers, and that folder is the
# one include directory of the build machine the tree sees. Linux's /usr/include itself
# never comes onto the include path, where its C headers would stand in for the SDK's.

# Sets ${out_parent} to the build machine's folder holding ${name}/${probe}.
function(fjt_host_header_parent name probe out_parent)
  find_path(FJT_HOST_HEADERS_${name} "${name}/${probe}"
            PATHS /usr/include /usr/local/include /opt/homebrew/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT FJT_HOST_HEADERS_${name})
    message(FATAL_ERROR "The Mac cross-build takes ${name}'s headers from this machine, "
                        "but ${name}/${probe} is not installed")
  endif()
  set(${out_parent} "${FJT_HOST_HEADERS_${name}}" PARENT_SCOPE)
endfunction()

# Makes the header-only target ${target} whose include directory holds only ${name}/.
function(fjt_host_header_target target name probe)
  fjt_host_header_parent(${name} ${probe} parent)
  set(dir "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${dir}")
  if(NOT EXISTS "${dir}/${name}")
    file(CREATE_LINK "${parent}/${name}" "${dir}/${name}" SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${dir}")
endfunction()

# Sets ${out} to the version the header ${file} (below ${name}'s parent) gives in the macros
# ${major_macro}, ${minor_macro}, ${patch_macro}; with only ${major_macro} given, it holds
# the whole version as fmt writes it (90100 is 9.1.0).
function(fjt_host_header_version name file out major_macro)
  fjt_host_header_parent(${name} ${file} parent)
  file(READ "${parent}/${name}/${file}" text)
  set(parts)
  foreach(macro ${major_macro} ${ARGN})
    if(NOT text MATCHES "#define ${macro} ([0-9]+)")
      message(FATAL_ERROR "${parent}/${name}/${file} does not define ${macro}")
    endif()
    list(APPEND parts ${CMAKE_MATCH_1})
  endforeach()
  list(LENGTH parts n)
  if(n EQUAL 1)
    math(EXPR major "${parts} / 10000")
    math(EXPR minor "${parts} / 100 % 100")
    math(EXPR patch "${parts} % 100")
    set(parts ${major} ${minor} ${patch})
  endif()
  list(JOIN parts "." version)
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# What a <name>ConfigVersion.cmake file says, for a header-only library of any later version
# with the same major number.
macro(fjt_host_header_package_version version)
  set(PACKAGE_VERSION "${version}")
  if(PACKAGE_FIND_VERSION AND ("${version}" VERSION_LESS PACKAGE_FIND_VERSION))
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
  else()
    set(PACKAGE_VERSION_COMPATIBLE TRUE)
  endif()
  if(PACKAGE_FIND_VERSION AND "${version}" VERSION_EQUAL PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endmacro()
