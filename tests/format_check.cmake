# Fails when a C or C++ source of the project strays from .clang-format.
# Usage: cmake -DCLANG_FORMAT=clang-format -DSOURCE_DIR=dir -P format_check.cmake
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/driver/*.[ch] ${SOURCE_DIR}/driver/*.cpp
  ${SOURCE_DIR}/sim/*.h ${SOURCE_DIR}/sim/*.cpp
  ${SOURCE_DIR}/host/*.h ${SOURCE_DIR}/host/*.cpp
  ${SOURCE_DIR}/panel/*.h ${SOURCE_DIR}/panel/*.cpp
  ${SOURCE_DIR}/line/*.h ${SOURCE_DIR}/line/*.cpp
  ${SOURCE_DIR}/web/*.h ${SOURCE_DIR}/web/*.cpp
  ${SOURCE_DIR}/ctl/*.cpp
  ${SOURCE_DIR}/scan/*.h ${SOURCE_DIR}/scan/*.cpp
  ${SOURCE_DIR}/tap/*.h ${SOURCE_DIR}/tap/*.cpp
  ${SOURCE_DIR}/floor/*.c
  ${SOURCE_DIR}/common/*.h ${SOURCE_DIR}/common/*.cpp
  ${SOURCE_DIR}/tests/*.c ${SOURCE_DIR}/tests/*.cpp
  ${SOURCE_DIR}/tests/support/*.h ${SOURCE_DIR}/tests/support/*.cpp
  ${SOURCE_DIR}/bench/*.cpp
  ${SOURCE_DIR}/fuzz/*.cpp)
execute_process(COMMAND ${CLANG_FORMAT} --style=file --dry-run --Werror ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc ERROR_VARIABLE report)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "clang-format would change:\n${report}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources follow .clang-format")
