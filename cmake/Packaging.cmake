# Version agreement between the project and the public header, the CMake
# package files and the pkg-config file.
include(CMakePackageConfigHelpers)

# vw3filter.h carries the version a host can test at compile time; it must
# name the same version as the project, or the SONAME, the package version
# and `vw3conv --version` would disagree.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/vw3filter.h VW3_HEADER_VERSION_LINES
  REGEX "^#define VW3FILTER_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/vw3filter.h)
foreach(part MAJOR MINOR PATCH STRING)
  set(VW3_HEADER_${part} "")
  foreach(line IN LISTS VW3_HEADER_VERSION_LINES)
    if(line MATCHES "^#define VW3FILTER_VERSION_${part} +\"?([0-9.]+)\"?")
      set(VW3_HEADER_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
set(VW3_HEADER_TRIPLE "${VW3_HEADER_MAJOR}.${VW3_HEADER_MINOR}.${VW3_HEADER_PATCH}")
if(NOT VW3_HEADER_TRIPLE STREQUAL PROJECT_VERSION OR
   NOT VW3_HEADER_STRING STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/vw3filter.h says version ${VW3_HEADER_TRIPLE} "
    "(string \"${VW3_HEADER_STRING}\") but the project is ${PROJECT_VERSION}: "
    "change both together")
endif()

set(VW3_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vw3filter)
install(EXPORT vw3filterTargets NAMESPACE vw3filter::
  DESTINATION ${VW3_CMAKE_DIR} COMPONENT development)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/vw3filterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vw3filterConfig.cmake
  INSTALL_DESTINATION ${VW3_CMAKE_DIR})
# A 1.x consumer accepts any 1.y >= what it asked for, never 2.x.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/vw3filterConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/vw3filterConfig.cmake
  ${PROJECT_BINARY_DIR}/vw3filterConfigVersion.cmake
  DESTINATION ${VW3_CMAKE_DIR} COMPONENT development)

# pkg-config. The file is finished at install time, so that
# `cmake --install --prefix <dir>` gives one that names <dir>.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VW3_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VW3_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(VW3_PC_PREFIX "@CMAKE_INSTALL_PREFIX@") # filled in by the install step
set(VW3_PC_DL_LIBS "")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND VW3_PC_DL_LIBS " -l${lib}")
endforeach()
string(STRIP "${VW3_PC_DL_LIBS}" VW3_PC_DL_LIBS)
# vw3filter.pc for the module, vw3render.pc for libvw3render (it requires
# vw3filter).
foreach(pc vw3filter vw3render)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in
    ${PROJECT_BINARY_DIR}/${pc}.pc.install @ONLY)
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VW3_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(VW3_PC_DIR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  foreach(name vw3filter vw3render)
    set(pc \"\$ENV{DESTDIR}${VW3_PC_DIR}/\${name}.pc\")
    message(STATUS \"Installing: \${pc}\")
    configure_file(\"${PROJECT_BINARY_DIR}/\${name}.pc.install\" \"\${pc}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
  endforeach()
" COMPONENT development)
