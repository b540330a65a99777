# Run by cpack for the Debian packages once their files are staged: Debian
# ships manual pages compressed, so each one is replaced by its gzip -9n copy
# (no name or time stamp inside, the same bytes on every build).
file(GLOB_RECURSE _plc_pages "${CPACK_TEMPORARY_DIRECTORY}/*/usr/share/man/*")
foreach(_plc_page IN LISTS _plc_pages)
  if(_plc_page MATCHES "\\.[1-9]$" AND NOT IS_SYMLINK "${_plc_page}")
    execute_process(COMMAND gzip -9 -n -f "${_plc_page}" RESULT_VARIABLE _plc_rc)
    if(NOT _plc_rc EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${_plc_page}")
    endif()
  endif()
endforeach()
