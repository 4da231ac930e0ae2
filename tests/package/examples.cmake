# Runs both examples on a sample: they print the same text, and the C++
# example's re-rendering of chunk k from its resume point is exactly line k
# of the full text. -DC_HOST= -DCPP_HOST= -DSAMPLE=
cmake_minimum_required(VERSION 3.25)

function(run var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

run(c_text ${C_HOST} ${SAMPLE})
run(cpp_text ${CPP_HOST} ${SAMPLE})
if(NOT c_text STREQUAL cpp_text)
  message(FATAL_ERROR "the examples disagree:\n--- c_host\n${c_text}\n--- cpp_host\n${cpp_text}")
endif()
foreach(want "\nDear Mr. M?ller, \n"
             "reach you by Wednesday. \nPlease note"
             "\nH?l?ne Dub?\nSales Manager\n\n")
  string(FIND "${c_text}" "${want}" at)
  if(at LESS 0)
    message(FATAL_ERROR "output lacks \"${want}\":\n${c_text}")
  endif()
endforeach()

# One line per chunk: paragraph breaks and the end each end a chunk.
string(REPLACE ";" "\\;" escaped "${c_text}")
string(REGEX REPLACE "\n$" "" escaped "${escaped}")
string(REPLACE "\n" ";" lines "${escaped}")
list(LENGTH lines count)
math(EXPR last "${count} - 1")
foreach(k RANGE ${last})
  list(GET lines ${k} line)
  run(chunk ${CPP_HOST} ${SAMPLE} ${k})
  if(NOT chunk STREQUAL "${line}\n")
    message(FATAL_ERROR "chunk ${k} alone: \"${chunk}\", in the full text: \"${line}\"")
  endif()
endforeach()
execute_process(COMMAND ${CPP_HOST} ${SAMPLE} ${count} RESULT_VARIABLE rc
                OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "cpp_host accepted chunk ${count} of ${count}")
endif()
message(STATUS "ok: ${count} chunks")
