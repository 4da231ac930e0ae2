# Installs the build into a fresh prefix and builds hosts against that
# prefix only, the way a user of the package would. Run with cmake -P:
#   -DMODE=layout|cmake|pkgconfig -DVERSION= -DCONVERTER=ON|OFF
#   -DLIBDIR= -DINCLUDEDIR= -DMANDIR= (relative to the prefix) -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DSAMPLE=
#   -DSAMPLES_DIR=
#   -DC_COMPILER= -DCXX_COMPILER= -DGENERATOR= -DBUILD_TYPE= -DEXTRA_FLAGS= -DEXTRA_LINK_FLAGS=
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/installed.cmake)

# A host built against the prefix prints the sample's text and loads the
# library from the prefix, not from the build tree.
function(check_host exe)
  run(${exe} ${SAMPLE})
  foreach(want "Thank you for your order of 2 March. We are pleased to confirm"
               "\nSales Manager\n")
    string(FIND "${run_output}" "${want}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${exe}: output lacks \"${want}\":\n${run_output}")
    endif()
  endforeach()
  run(ldd ${exe})
  string(REGEX MATCH "libvw3filter\\.so\\.1 => [^ ]+" resolved "${run_output}")
  if(NOT resolved STREQUAL "libvw3filter.so.1 => ${PREFIX}/${LIBDIR}/libvw3filter.so.1")
    message(FATAL_ERROR "${exe}: library resolved as \"${resolved}\", not from ${PREFIX}/${LIBDIR}")
  endif()
  message(STATUS "ok: ${exe}")
endfunction()

# The C++ example, over libvw3render from the prefix, prints for every
# sample what the installed vw3conv prints.
function(check_render_host exe)
  run(ldd ${exe})
  string(REGEX MATCH "libvw3render\\.so\\.1 => [^ ]+" resolved "${run_output}")
  if(NOT resolved STREQUAL "libvw3render.so.1 => ${PREFIX}/${LIBDIR}/libvw3render.so.1")
    message(FATAL_ERROR "${exe}: libvw3render resolved as \"${resolved}\", not from ${PREFIX}/${LIBDIR}")
  endif()
  file(GLOB samples ${SAMPLES_DIR}/*.vw3)
  foreach(sample IN LISTS samples)
    run(${exe} ${sample})
    set(got "${run_output}")
    if(CONVERTER)
      run(${PREFIX}/bin/vw3conv ${sample})
      if(NOT got STREQUAL run_output)
        message(FATAL_ERROR "${exe} ${sample} differs from vw3conv:\n--- example\n${got}\n--- vw3conv\n${run_output}")
      endif()
    elseif(got STREQUAL "")
      message(FATAL_ERROR "${exe} printed nothing for ${sample}")
    endif()
  endforeach()
  message(STATUS "ok: ${exe} on every sample")
endfunction()

set(PREFIX ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
# Only the prefix may be seen: no user or system package setup.
unset(ENV{CMAKE_PREFIX_PATH})
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{LD_LIBRARY_PATH})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

if(MODE STREQUAL "layout")
  # The shared library with its link chain, both headers, the package
  # files; nothing of the static or object libraries.
  foreach(pair "libvw3filter.so;libvw3filter.so.1"
               "libvw3filter.so.1;libvw3filter.so.${VERSION}")
    list(GET pair 0 link)
    list(GET pair 1 target)
    if(NOT IS_SYMLINK ${PREFIX}/${LIBDIR}/${link})
      message(FATAL_ERROR "${LIBDIR}/${link} is not a symbolic link")
    endif()
    file(READ_SYMLINK ${PREFIX}/${LIBDIR}/${link} to)
    if(NOT to STREQUAL target)
      message(FATAL_ERROR "${LIBDIR}/${link} -> ${to}, expected ${target}")
    endif()
  endforeach()
  run(readelf -d ${PREFIX}/${LIBDIR}/libvw3filter.so.${VERSION})
  if(NOT run_output MATCHES "Library soname: \\[libvw3filter\\.so\\.1\\]")
    message(FATAL_ERROR "SONAME is not libvw3filter.so.1:\n${run_output}")
  endif()
  foreach(header vw3filter.h vw3filter.hpp vw3render.hpp vw3identify.hpp vw3text.hpp)
    file(SHA256 ${SOURCE_DIR}/include/${header} want)
    file(SHA256 ${PREFIX}/${INCLUDEDIR}/${header} got)
    if(NOT want STREQUAL got)
      message(FATAL_ERROR "include/${header} differs from the source")
    endif()
  endforeach()
  foreach(f ${LIBDIR}/cmake/vw3filter/vw3filterConfig.cmake
            ${LIBDIR}/cmake/vw3filter/vw3filterConfigVersion.cmake
            ${LIBDIR}/cmake/vw3filter/vw3filterTargets.cmake
            ${LIBDIR}/pkgconfig/vw3filter.pc
            ${LIBDIR}/pkgconfig/vw3render.pc
            ${LIBDIR}/libvw3render.so.1)
    if(NOT EXISTS ${PREFIX}/${f})
      message(FATAL_ERROR "${f} not installed")
    endif()
  endforeach()
  file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
  foreach(f IN LISTS installed)
    if(f MATCHES "\\.a$|internal|objects")
      message(FATAL_ERROR "build-tree library installed: ${f}")
    endif()
  endforeach()
  file(GLOB targets ${PREFIX}/${LIBDIR}/cmake/vw3filter/vw3filterTargets*.cmake)
  foreach(f IN LISTS targets)
    file(READ ${f} text)
    if(text MATCHES "vw3filter_internal|vw3filter_objects|${SOURCE_DIR}|${BUILD_DIR}")
      message(FATAL_ERROR "${f} refers to the build tree or an internal target")
    endif()
  endforeach()
  file(READ ${PREFIX}/${LIBDIR}/cmake/vw3filter/vw3filterTargets.cmake text)
  if(NOT text MATCHES "add_library\\(vw3filter::vw3filter SHARED IMPORTED\\)")
    message(FATAL_ERROR "vw3filter::vw3filter is not exported as a shared library")
  endif()
  if(NOT text MATCHES "add_library\\(vw3filter::render SHARED IMPORTED\\)")
    message(FATAL_ERROR "vw3filter::render is not exported as a shared library")
  endif()
  # The converter, run from the prefix, finds the installed module and
  # names the project's version.
  if(CONVERTER)
    foreach(f bin/vw3conv ${MANDIR}/man1/vw3conv.1)
      if(NOT EXISTS ${PREFIX}/${f})
        message(FATAL_ERROR "${f} not installed")
      endif()
    endforeach()
    run(${PREFIX}/bin/vw3conv --version)
    if(NOT run_output MATCHES "(^| )${VERSION}( |\n|$)")
      message(FATAL_ERROR "vw3conv --version does not name ${VERSION}: ${run_output}")
    endif()
    run(${PREFIX}/bin/vw3conv ${SAMPLE})
    if(NOT run_output MATCHES "Thank you for your order of 2 March")
      message(FATAL_ERROR "installed vw3conv did not convert ${SAMPLE}:\n${run_output}")
    endif()
    # The formats in plugins find them beside the installed library.
    foreach(case "odt;PK" "docx;PK" "pdf;%PDF")
      list(GET case 0 format)
      list(GET case 1 magic)
      run(${PREFIX}/bin/vw3conv -t ${format} ${SAMPLE} -o ${WORK_DIR}/out.${format})
      file(READ ${WORK_DIR}/out.${format} head LIMIT 4)
      if(NOT head MATCHES "^${magic}")
        message(FATAL_ERROR "installed vw3conv -t ${format} wrote no ${format} file")
      endif()
    endforeach()
    # A plugin missing, or a file in its place that is none, fails that
    # format alone: the error names the format and the file, the exit code
    # is that of any failed conversion, and no output is left.
    set(plugin ${PREFIX}/${LIBDIR}/libvw3render-pdf.so)
    file(RENAME ${plugin} ${plugin}.away)
    foreach(broken missing foreign)
      if(broken STREQUAL "foreign")
        file(COPY_FILE ${PREFIX}/${LIBDIR}/libvw3filter.so.${VERSION} ${plugin})
      endif()
      file(REMOVE ${WORK_DIR}/broken.pdf)
      execute_process(COMMAND ${PREFIX}/bin/vw3conv -t pdf ${SAMPLE} -o ${WORK_DIR}/broken.pdf
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      if(NOT rc EQUAL 1 OR NOT err MATCHES "format pdf needs the plugin ${plugin}" OR EXISTS ${WORK_DIR}/broken.pdf)
        message(FATAL_ERROR "plugin ${broken}: exit ${rc}, want 1 and an error naming it:\n${err}")
      endif()
      run(${PREFIX}/bin/vw3conv -t odt ${SAMPLE} -o ${WORK_DIR}/still.odt)
    endforeach()
    file(RENAME ${plugin}.away ${plugin})
  endif()
  # The viewer, run from the prefix with its output not a terminal, writes
  # the text.
  if(VIEWER)
    foreach(f bin/vw3view ${MANDIR}/man1/vw3view.1)
      if(NOT EXISTS ${PREFIX}/${f})
        message(FATAL_ERROR "${f} not installed")
      endif()
    endforeach()
    run(${PREFIX}/bin/vw3view ${SAMPLE})
    if(NOT run_output MATCHES "Thank you for your order of 2 March")
      message(FATAL_ERROR "installed vw3view did not write ${SAMPLE}:\n${run_output}")
    endif()
  endif()
  check_runpaths(${PREFIX})
  message(STATUS "ok: installed layout")

elseif(MODE STREQUAL "cmake")
  # The examples directory is itself a find_package consumer.
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/consumer -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_LINK_FLAGS}")
  file(STRINGS ${WORK_DIR}/consumer/CMakeCache.txt found REGEX "^vw3filter_DIR:")
  if(NOT found STREQUAL "vw3filter_DIR:PATH=${PREFIX}/${LIBDIR}/cmake/vw3filter")
    message(FATAL_ERROR "find_package found another package: ${found}")
  endif()
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
  check_host(${WORK_DIR}/consumer/c_host)
  check_render_host(${WORK_DIR}/consumer/cpp_host)

  # The version file accepts 1.x requests up to the installed version and
  # nothing of another major version.
  foreach(request "1;TRUE" "1.0.0;TRUE" "1.1;FALSE" "2;FALSE" "0.9;FALSE")
    list(GET request 0 version)
    list(GET request 1 expected)
    set(dir ${WORK_DIR}/version-${version})
    file(WRITE ${dir}/CMakeLists.txt
      "cmake_minimum_required(VERSION 3.25)\nproject(v C)\n"
      "find_package(vw3filter ${version} CONFIG)\n"
      "message(STATUS \"found=\${vw3filter_FOUND}\")\n")
    # A language, so that a multiarch libdir (lib/<arch>/cmake) is searched.
    run(${CMAKE_COMMAND} -S ${dir} -B ${dir}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${PREFIX}
        -DCMAKE_C_COMPILER=${C_COMPILER})
    string(REGEX MATCH "found=[A-Za-z0-9]*" found "${run_output}")
    if(expected)
      set(ok "found=1")
    else()
      set(ok "found=0")
    endif()
    if(NOT found STREQUAL ok)
      message(FATAL_ERROR "find_package(vw3filter ${version}): ${found}, expected ${ok}")
    endif()
  endforeach()
  message(STATUS "ok: version requests")

elseif(MODE STREQUAL "pkgconfig")
  find_program(PKG_CONFIG pkg-config)
  if(NOT PKG_CONFIG)
    if("$ENV{CI}" STREQUAL "true")
      message(FATAL_ERROR "pkg-config not installed")
    endif()
    message("skipped: pkg-config not installed")
    return()
  endif()
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs vw3filter)
  string(STRIP "${run_output}" flags)
  if(NOT flags STREQUAL "-I${PREFIX}/${INCLUDEDIR} -L${PREFIX}/${LIBDIR} -lvw3filter")
    message(FATAL_ERROR "pkg-config --cflags --libs vw3filter gave \"${flags}\"")
  endif()
  run(${PKG_CONFIG} --modversion vw3filter)
  string(STRIP "${run_output}" version)
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config --modversion: ${version}, expected ${VERSION}")
  endif()
  # libvw3render's file requires the module's.
  run(${PKG_CONFIG} --cflags --libs vw3render)
  string(STRIP "${run_output}" render_flags)
  if(NOT render_flags STREQUAL "-I${PREFIX}/${INCLUDEDIR} -L${PREFIX}/${LIBDIR} -lvw3render -lvw3filter")
    message(FATAL_ERROR "pkg-config --cflags --libs vw3render gave \"${render_flags}\"")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(render_flags UNIX_COMMAND "${render_flags}")
  separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
  separate_arguments(extra_link UNIX_COMMAND "${EXTRA_LINK_FLAGS}")
  file(MAKE_DIRECTORY ${WORK_DIR}/bin)
  run(${C_COMPILER} ${extra} -o ${WORK_DIR}/bin/c_host ${SOURCE_DIR}/examples/c_host.c
      ${flags} -Wl,-rpath,${PREFIX}/${LIBDIR} ${extra_link})
  run(${CXX_COMPILER} ${extra} -std=c++20 -o ${WORK_DIR}/bin/cpp_host
      ${SOURCE_DIR}/examples/cpp_host.cpp ${render_flags} -Wl,-rpath,${PREFIX}/${LIBDIR} ${extra_link})
  check_host(${WORK_DIR}/bin/c_host)
  check_render_host(${WORK_DIR}/bin/cpp_host)
  check_default_module(${WORK_DIR}/default ${PREFIX}/${INCLUDEDIR} ${PREFIX}/${LIBDIR} ${SAMPLE}
    "${EXTRA_FLAGS}" "${EXTRA_LINK_FLAGS}")
else()
  message(FATAL_ERROR "MODE must be cmake or pkgconfig")
endif()
