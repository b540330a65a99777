# Checks that a shared library needs nothing but the C library at run time and
# prints the newest glibc symbol version it requires (its glibc minimum).
# Usage: cmake -DREADELF=readelf -DLIBRARY=lib.so [-DMAX_GLIBC=2.28] -P needed_check.cmake
# With MAX_GLIBC the check also fails when the library needs a newer glibc.
execute_process(COMMAND ${READELF} -d -V -W ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()

string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed_lines "${out}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" name "${line}")
  list(APPEND needed ${name})
endforeach()
if(NOT needed STREQUAL "libc.so.6")
  message(FATAL_ERROR "${LIBRARY} needs [${needed}]; only libc.so.6 is allowed")
endif()

# The version needs section names every GLIBC_x.y the library binds to.
string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" glibc_names "${out}")
set(newest "0")
foreach(entry IN LISTS glibc_names)
  string(REGEX REPLACE "Name: GLIBC_" "" version "${entry}")
  if(version VERSION_GREATER newest)
    set(newest ${version})
  endif()
endforeach()
message(STATUS "${LIBRARY} needs libc.so.6 only, glibc ${newest} or later")
if(MAX_GLIBC AND newest VERSION_GREATER MAX_GLIBC)
  message(FATAL_ERROR "${LIBRARY} needs glibc ${newest}, newer than the ${MAX_GLIBC} it promises")
endif()
