# Compiles a file that includes vw3filter.hpp as C++17: it must fail with
# the header's own message and no other error.
set(src "${CMAKE_CURRENT_BINARY_DIR}/cxx17_check.cpp")
file(WRITE "${src}" "#include \"vw3filter.hpp\"\nint main() { return 0; }\n")
execute_process(COMMAND "${CXX}" -std=c++17 -fsyntax-only -I "${INCLUDE}" "${src}"
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "vw3filter.hpp compiled as C++17")
endif()
string(REGEX MATCHALL "error:" errors "${err}")
list(LENGTH errors count)
if(NOT count EQUAL 1 OR NOT err MATCHES "vw3filter.hpp needs C\\+\\+20")
  message(FATAL_ERROR "expected one error naming C++20, got:\n${err}")
endif()
