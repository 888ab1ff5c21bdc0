# Cross-build for macOS on Linux with Zig's clang, libc++ and macOS libc headers.
#
#   QUILLMAR_MACOS_ARCH  arm64 or x86_64
#   QUILLMAR_ZIG         the zig executable (0.11.0)
#   QUILLMAR_MACOS_DEPS  the dependencies for that arch, laid out as a prefix: include/ holds only
#                        the headers of Asio, nlohmann/json, CLI11, libcurl and utf8proc (so that no
#                        glibc header reaches the build), lib/ the libcurl stub and a static
#                        utf8proc, share/cmake/ the package configurations
#
# scripts/macos prepares all three and builds both archs. The minimum macOS is
# CMAKE_OSX_DEPLOYMENT_TARGET, part of the target triple.
set(CMAKE_SYSTEM_NAME Darwin)
set(QUILLMAR_MACOS_ARCH arm64 CACHE STRING "macOS architecture: arm64 or x86_64")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Minimum macOS version")
set(CMAKE_SYSTEM_PROCESSOR ${QUILLMAR_MACOS_ARCH})
if(QUILLMAR_MACOS_ARCH STREQUAL "arm64")
  set(_zig_arch aarch64)
elseif(QUILLMAR_MACOS_ARCH STREQUAL "x86_64")
  set(_zig_arch x86_64)
else()
  message(FATAL_ERROR "QUILLMAR_MACOS_ARCH must be arm64 or x86_64: '${QUILLMAR_MACOS_ARCH}'")
endif()
if(NOT IS_ABSOLUTE "${QUILLMAR_ZIG}" OR NOT IS_DIRECTORY "${QUILLMAR_MACOS_DEPS}/include")
  message(FATAL_ERROR "QUILLMAR_ZIG and QUILLMAR_MACOS_DEPS must name the zig executable and the dependency prefix")
endif()
# Compiler checks build small projects of their own, which see only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMAR_MACOS_ARCH QUILLMAR_ZIG QUILLMAR_MACOS_DEPS)

set(CMAKE_C_COMPILER "${QUILLMAR_ZIG}" cc)
set(CMAKE_CXX_COMPILER "${QUILLMAR_ZIG}" c++)
set(CMAKE_C_COMPILER_TARGET ${_zig_arch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${_zig_arch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET})
# A program loads only the libraries it calls: quillmarctl never loads libcurl.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,-dead_strip_dylibs)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/macos-zig-rules.cmake)
find_program(CMAKE_AR llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB llvm-ranlib-14 REQUIRED)

# Libraries and headers only from the dependency prefix; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${QUILLMAR_MACOS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${QUILLMAR_MACOS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
