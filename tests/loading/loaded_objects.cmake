# Runs each command under LD_DEBUG=libs and checks the shared objects it
# initialised: the light formats, the Python import and the identification
# of a document load none of the heavy libraries; the formats and the
# identification that need them load their own (so the check sees the
# loader's report at all). Run with cmake -P:
#   -DVW3CONV= -DSAMPLE= -DWORK_DIR= [-DPYTHON= -DPYTHONPATH=]
cmake_minimum_required(VERSION 3.25)

set(heavy fontconfig freetype harfbuzz glib deflate qpdf gnutls libzip libmagic libcrypto)

# The objects `cmd` initialised, one a line.
function(loaded_objects out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_DEBUG=libs ${ARGN}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  list(JOIN ARGN " " cmd)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${err}")
  endif()
  string(REGEX MATCHALL "calling init: [^\n]+" inits "${err}")
  if(NOT inits)
    message(FATAL_ERROR "${cmd}: no loader report under LD_DEBUG=libs")
  endif()
  set(${out} "${inits}" PARENT_SCOPE)
endfunction()

function(expect_none)
  loaded_objects(inits ${ARGN})
  list(JOIN ARGN " " cmd)
  foreach(init IN LISTS inits)
    foreach(lib IN LISTS heavy)
      if(init MATCHES "/lib${lib}[^/]*$|/${lib}[^/]*$")
        message(FATAL_ERROR "${cmd} loaded ${init}")
      endif()
    endforeach()
  endforeach()
  message(STATUS "ok, none of the heavy libraries: ${cmd}")
endfunction()

function(expect_loaded pattern)
  loaded_objects(inits ${ARGN})
  list(JOIN ARGN " " cmd)
  list(FILTER inits INCLUDE REGEX "${pattern}")
  if(NOT inits)
    message(FATAL_ERROR "${cmd} did not load ${pattern}")
  endif()
  message(STATUS "ok, loads ${pattern}: ${cmd}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
foreach(format text html rtf markdown trace)
  expect_none(${VW3CONV} -t ${format} ${SAMPLE} -o ${WORK_DIR}/out.${format})
endforeach()
expect_none(${VW3CONV} --identify ${SAMPLE})
expect_none(${VW3CONV} --info ${SAMPLE})
if(PYTHON)
  expect_none(${CMAKE_COMMAND} -E env PYTHONPATH=${PYTHONPATH} ${PYTHON} -c
    "import sys, vw3filter; vw3filter.formats(); sys.stdout.write(vw3filter.convert(sys.argv[1]))" ${SAMPLE})
endif()

expect_loaded("/libvw3render-zip\\.so$" ${VW3CONV} -t odt ${SAMPLE} -o ${WORK_DIR}/out.odt)
expect_loaded("/libzip" ${VW3CONV} -t docx ${SAMPLE} -o ${WORK_DIR}/out.docx)
expect_loaded("/libvw3render-pdf\\.so$" ${VW3CONV} -t pdf ${SAMPLE} -o ${WORK_DIR}/out.pdf)
# A file that is no document needs libmagic to say what it is.
file(WRITE ${WORK_DIR}/notes.html "<!DOCTYPE html>\n<html><body><p>notes</p></body></html>\n")
expect_loaded("/libmagic" ${VW3CONV} --identify ${WORK_DIR}/notes.html)
