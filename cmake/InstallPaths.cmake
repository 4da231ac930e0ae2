# Install directories as the binaries see them. GNUInstallDirs' directories
# may be relative to the prefix or absolute (a packager's -DCMAKE_INSTALL_
# LIBDIR=/usr/lib64); RUNPATHs and the module searches want the path from
# one installed directory to another.

# out: `dir` (relative to the prefix, or absolute) as an absolute path.
function(vw3_full_install_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(NORMAL_PATH full)
  string(REGEX REPLACE "(.)/$" "\\1" full "${full}")
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

# out: the path from installed directory `from` to `to` ("." when they are
# one directory).
function(vw3_install_relative out from to)
  vw3_full_install_dir(a "${from}")
  vw3_full_install_dir(b "${to}")
  file(RELATIVE_PATH rel "${a}" "${b}")
  string(REGEX REPLACE "/$" "" rel "${rel}") # "../../" when `to` holds `from`
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# The installed `target`, placed in `dir`, finds the project's libraries
# through an $ORIGIN RUNPATH, wherever the prefix is unpacked.
function(vw3_install_rpath target dir)
  vw3_install_relative(rel "${dir}" "${CMAKE_INSTALL_LIBDIR}")
  if(rel STREQUAL ".")
    set(entry "$ORIGIN")
  else()
    set(entry "$ORIGIN/${rel}")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH "${entry}")
endfunction()

# The build-tree `target` finds its libraries in the build directories of
# LIBRARIES, its installed copy in DESTINATION through the INSTALL_RPATH it
# has been given. CMake's own build RUNPATH keeps room for the installed
# one with trailing empty entries, which the loader searches as the
# current directory, before its cache, for every library: a build-tree
# program run among stray files loads them. Here the build RUNPATH is
# lengthened with "/." instead (one at least: the linker may end a symbol
# name in the RUNPATH's last bytes, which the rewrite would overwrite), and
# the install rewrites it in place. Call it after the target's install().
#   vw3_build_runpath(<target> DESTINATION <dir> COMPONENT <component>
#                     LIBRARIES <library target>...)
function(vw3_build_runpath target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;COMPONENT" "LIBRARIES")
  get_target_property(installed ${target} INSTALL_RPATH)
  list(JOIN installed ":" installed)
  string(LENGTH "${installed}" need)
  set(dirs "")
  foreach(lib IN LISTS arg_LIBRARIES)
    get_target_property(dir ${lib} LIBRARY_OUTPUT_DIRECTORY)
    if(NOT dir)
      get_target_property(dir ${lib} BINARY_DIR)
    endif()
    list(APPEND dirs "${dir}")
  endforeach()
  list(JOIN dirs ":" build)
  string(APPEND build "/.")
  string(LENGTH "${build}" have)
  while(have LESS need)
    string(APPEND build "/.")
    math(EXPR have "${have} + 2")
  endwhile()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${build}" VW3_INSTALLED_RUNPATH "${installed}")
  vw3_install_runpath(${target} "${arg_DESTINATION}" ${arg_COMPONENT})
endfunction()

# The copy of `target` installed in `dir` (one more, say a bundle's) takes
# the installed RUNPATH vw3_build_runpath kept for it.
function(vw3_install_runpath target dir component)
  get_target_property(build ${target} INSTALL_RPATH)
  get_target_property(installed ${target} VW3_INSTALLED_RUNPATH)
  list(JOIN build ":" build)
  if(IS_ABSOLUTE "${dir}")
    set(file "${dir}/$<TARGET_FILE_NAME:${target}>")
  else()
    set(file "\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>")
  endif()
  install(CODE "file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}${file}\"
    OLD_RPATH \"${build}\" NEW_RPATH \"${installed}\")" COMPONENT ${component})
endfunction()
