# The Mac program, built on Linux: Debian's clang and ld64.lld against Apple's macOS SDK,
# one architecture per build tree.
#
#   cmake -S . -B build/macos-arm64 -G Ninja --toolchain cmake/macos-cross.cmake \
#         -DFJT_MACOS_SDK=/path/to/MacOSX11.3.sdk -DFJT_MACOS_ARCH=arm64
#
# Nothing built here can run here: the tree proves that every Mac-only line compiles with
# the project's warnings and that every symbol the program imports is one the SDK's link
# stubs say macOS 11 exports. scripts/macos-cross drives both trees and the checks.
#
# The project's `if(APPLE)` before project() is false when cross-compiling (APPLE is set
# by project() itself), so what it would set for a Mac is set here.

if(NOT FJT_MACOS_SDK)
  set(FJT_MACOS_SDK "$ENV{FJT_MACOS_SDK}")
endif()
if(NOT FJT_MACOS_ARCH)
  set(FJT_MACOS_ARCH "$ENV{FJT_MACOS_ARCH}")
endif()
if(NOT EXISTS "${FJT_MACOS_SDK}/SDKSettings.json")
  message(FATAL_ERROR "FJT_MACOS_SDK must name an unpacked macOS SDK (with SDKSettings.json), "
                      "not '${FJT_MACOS_SDK}'")
endif()
if(NOT FJT_MACOS_ARCH MATCHES "^(arm64|x86_64)$")
  message(FATAL_ERROR "FJT_MACOS_ARCH must be arm64 or x86_64, not '${FJT_MACOS_ARCH}'")
endif()
# try_compile's projects read this file again and need the same two choices.
set(ENV{FJT_MACOS_SDK} "${FJT_MACOS_SDK}")
set(ENV{FJT_MACOS_ARCH} "${FJT_MACOS_ARCH}")

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.4) # Darwin 20 is macOS 11
set(CMAKE_SYSTEM_PROCESSOR "${FJT_MACOS_ARCH}")
set(CMAKE_OSX_SYSROOT "${FJT_MACOS_SDK}" CACHE PATH "The macOS SDK" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "11.0" CACHE STRING "Oldest macOS the launcher runs on" FORCE)
set(CMAKE_OSX_ARCHITECTURES "${FJT_MACOS_ARCH}" CACHE STRING "One architecture per tree" FORCE)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET "${FJT_MACOS_ARCH}-apple-macos11.0")
set(CMAKE_CXX_COMPILER_TARGET "${FJT_MACOS_ARCH}-apple-macos11.0")

# Debian's clang takes its own libc++ headers (and, without -stdlib, libstdc++) even for an
# Apple target; the SDK's libc++ headers are the ones that match the Mac's libc++.1.dylib
# and mark what macOS 11 lacks as unavailable.
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -stdlib++-isystem ${FJT_MACOS_SDK}/usr/include/c++/v1")
# ld64.lld (Debian's lld) links against the SDK's .tbd stubs; a linker warning (a library
# built for a newer macOS, a missing platform) fails the build like a compiler's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -stdlib=libc++ -Wl,-fatal_warnings")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -stdlib=libc++ -Wl,-fatal_warnings")

# llvm's own tools for what Xcode would do; CMake stops without an install_name_tool as soon
# as a subproject (GoogleTest) enables C.
execute_process(COMMAND clang -print-prog-name=ld64.lld OUTPUT_VARIABLE _fjt_ld64
                OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_fjt_llvm_bin "${_fjt_ld64}" DIRECTORY)
foreach(tool ar ranlib strip install-name-tool lipo nm objdump)
  string(TOUPPER "${tool}" _fjt_var)
  string(REPLACE "-" "_" _fjt_var "${_fjt_var}")
  find_program(FJT_LLVM_${_fjt_var} NAMES llvm-${tool} HINTS "${_fjt_llvm_bin}" REQUIRED
               NO_CMAKE_FIND_ROOT_PATH)
endforeach()
set(CMAKE_AR "${FJT_LLVM_AR}" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${FJT_LLVM_RANLIB}" CACHE FILEPATH "" FORCE)
set(CMAKE_STRIP "${FJT_LLVM_STRIP}" CACHE FILEPATH "" FORCE)
set(CMAKE_INSTALL_NAME_TOOL "${FJT_LLVM_INSTALL_NAME_TOOL}" CACHE FILEPATH "" FORCE)
set(FJT_LIPO "${FJT_LLVM_LIPO}" CACHE FILEPATH "" FORCE)

# Libraries and headers come from the SDK alone (libcurl's .tbd and usr/include/curl), never
# from Linux's /usr; programs run here are the build machine's own.
set(CMAKE_FIND_ROOT_PATH "${FJT_MACOS_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_FRAMEWORK LAST)
# The host's pkg-config would hand over Linux's libcurl; CURL's own CMake package is Linux's.
set(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig ON)
set(CURL_NO_CURL_CMAKE ON)

# fmt and nlohmann/json are header-only: the tree gets those two folders and nothing else of
# the build machine's include directory (cmake/macos-cross/ holds their package files).
set(fmt_DIR "${CMAKE_CURRENT_LIST_DIR}/macos-cross" CACHE PATH "" FORCE)
set(nlohmann_json_DIR "${CMAKE_CURRENT_LIST_DIR}/macos-cross" CACHE PATH "" FORCE)

# A Mac program cannot run here, so GoogleTest's lists are read when the tests run (on a Mac).
set(FJT_GTEST_DISCOVERY_MODE PRE_TEST)
