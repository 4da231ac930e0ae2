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
