# Every dependency comes from a Debian package (scripts/bootstrap installs them).
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
if(NOT APPLE)
  pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables)
endif()

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# ASIO_DISABLE_STD_ALIGNED_ALLOC: otherwise whether asio allocates with aligned_alloc or operator new
# depends on which header a file includes first, and memory from one is freed by the other.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(asio INTERFACE Threads::Threads)
# ThreadSanitizer does not see fences; asio's fences only back up the ordering that its scheduler's
# mutex already gives every handler hand-off, which ThreadSanitizer does see.
if(QUILLMAR_SANITIZE MATCHES "thread")
  target_compile_definitions(asio INTERFACE ASIO_DISABLE_FENCED_BLOCK)
endif()
