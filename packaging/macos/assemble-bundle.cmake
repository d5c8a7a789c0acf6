# Lays out Fjelltavlaren.app from already built pieces. Run by the `bundle`
# target (packaging/CMakeLists.txt) as
#   cmake -DAPP=... -DEXE=... -DEXE_NAME=... -DPLIST=... -DPKGINFO=...
#         -DICON=... -DICON_NAME=... -P assemble-bundle.cmake
#
# The bundle is rebuilt from nothing every time: codesign refuses a bundle
# with stray files in it, and a file left over from an older layout would
# otherwise survive forever.

foreach(var APP EXE EXE_NAME PLIST PKGINFO ICON ICON_NAME)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "assemble-bundle.cmake: -D${var}=... is missing")
  endif()
endforeach()
foreach(input "${EXE}" "${PLIST}" "${PKGINFO}" "${ICON}")
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "assemble-bundle.cmake: ${input} does not exist")
  endif()
endforeach()

file(REMOVE_RECURSE "${APP}")
file(MAKE_DIRECTORY "${APP}/Contents/MacOS" "${APP}/Contents/Resources")

# file(COPY) keeps the source's permissions, so the program stays executable.
function(copy_as src dest_dir dest_name)
  get_filename_component(src_name "${src}" NAME)
  file(COPY "${src}" DESTINATION "${dest_dir}")
  if(NOT src_name STREQUAL dest_name)
    file(RENAME "${dest_dir}/${src_name}" "${dest_dir}/${dest_name}")
  endif()
endfunction()

copy_as("${PLIST}" "${APP}/Contents" "Info.plist")
copy_as("${PKGINFO}" "${APP}/Contents" "PkgInfo")
copy_as("${EXE}" "${APP}/Contents/MacOS" "${EXE_NAME}")
copy_as("${ICON}" "${APP}/Contents/Resources" "${ICON_NAME}")
