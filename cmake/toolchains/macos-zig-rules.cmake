# Read after CMake's Apple platform rules: zig's linker refuses the -v that they pass it while
# CMake detects the compiler's ABI (the size of a pointer among it).
set(CMAKE_C_VERBOSE_FLAG -v)
set(CMAKE_CXX_VERBOSE_FLAG -v)
