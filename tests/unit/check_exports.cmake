# Compares the symbols that the built module defines in its dynamic symbol
# table with the checked-in export list.
#   cmake -DNM=nm -DLIBRARY=libvw3filter.so -DEXPORTS=exports.txt -P check_exports.cmake
foreach(var NM LIBRARY EXPORTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc ERROR_VARIABLE nm_err)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${LIBRARY}: ${nm_err}")
endif()

# Lines are "<address> <type> <name>" (name may carry @VERSION). Absolute
# symbols (type A) are version nodes made by the linker, not exports.
set(actual "")
string(REPLACE "\n" ";" nm_lines "${nm_out}")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND actual "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()

file(STRINGS ${EXPORTS} expected REGEX "[^ \t]")
list(TRANSFORM expected STRIP)

set(missing ${expected})
if(actual)
  list(REMOVE_ITEM missing ${actual})
endif()
set(unexpected ${actual})
if(expected)
  list(REMOVE_ITEM unexpected ${expected})
endif()

if(missing OR unexpected)
  set(report "exported symbols differ from ${EXPORTS}\n")
  foreach(name IN LISTS missing)
    string(APPEND report "  - ${name}   (listed, not exported)\n")
  endforeach()
  foreach(name IN LISTS unexpected)
    string(APPEND report "  + ${name}   (exported, not listed)\n")
  endforeach()
  message(FATAL_ERROR "${report}")
endif()
list(LENGTH actual n)
message(STATUS "${n} exported symbols match ${EXPORTS}")
