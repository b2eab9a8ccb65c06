# Compiler settings of the fuzzing build, included by the top CMakeLists before the
# libraries are defined, so that every core library is instrumented for coverage
# and built with the address and undefined-behaviour sanitizers. The fuzz targets
# themselves add libFuzzer's main (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CADENZA_FUZZ needs clang (libFuzzer); configure with CXX=clang++-16")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "CADENZA_FUZZ needs clang 16 or later for std::expected of libstdc++")
endif()

# libstdc++ 12 offers <expected> only when __cpp_concepts announces C++20 concepts in
# full (202002L). Clang 16 implements what libstdc++ relies on there (conditionally
# trivial special members) but still announces 201907L, so the macro is raised.
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)

# Every undefined behaviour stops the run, except pointer arithmetic, which reports
# and goes on so that fuzz/ubsan.supp can mute the cases known in libraries (the
# run sets halt_on_error, so any other report still stops it).
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fsanitize-recover=pointer-overflow -fno-omit-frame-pointer -g -O1)
add_link_options(-fsanitize=address,undefined)

# Warnings stay on, but clang's own set differs from gcc's: they do not stop this
# build, whatever CADENZA_WERROR says (the gcc builds of the test command keep it).
set(CADENZA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
