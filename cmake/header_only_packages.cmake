# CLI11 and nlohmann-json, the header-only packages the tools share, for a
# cross build. Debian ships them architecture-independent, in the build
# machine's /usr/include, which a cross compiler must never search: it holds
# the build machine's C library headers as well. So the cross build finds
# the packages' own CMake configurations outside the target's tree, makes an
# include directory in the build tree that links to those two packages'
# headers alone, and points their targets at it. A native build finds them
# where they are (find_package in common/ and line/).
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

find_package(CLI11 CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_package(nlohmann_json 3 CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)

set(_plc_header_only_dir ${PROJECT_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${_plc_header_only_dir})
# target|the directory of its headers under its include directory
foreach(_plc_entry "CLI11::CLI11|CLI" "nlohmann_json::nlohmann_json|nlohmann")
  string(REPLACE "|" ";" _plc_entry "${_plc_entry}")
  list(GET _plc_entry 0 _plc_target)
  list(GET _plc_entry 1 _plc_subdir)
  get_target_property(_plc_include_dirs ${_plc_target} INTERFACE_INCLUDE_DIRECTORIES)
  set(_plc_headers "")
  foreach(_plc_dir IN LISTS _plc_include_dirs)
    if(IS_DIRECTORY ${_plc_dir}/${_plc_subdir})
      set(_plc_headers ${_plc_dir}/${_plc_subdir})
      break()
    endif()
  endforeach()
  if(NOT _plc_headers)
    message(FATAL_ERROR "${_plc_target}: no ${_plc_subdir}/ in its include directories (${_plc_include_dirs})")
  endif()
  file(CREATE_LINK ${_plc_headers} ${_plc_header_only_dir}/${_plc_subdir} SYMBOLIC)
  set_target_properties(${_plc_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_plc_header_only_dir})
endforeach()
