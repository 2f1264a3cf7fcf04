# Runs from ctest: configures a parent project that adds ours with
# add_subdirectory, then reads the compile commands. Every source of ours
# gets our settings; the parent's own source gets none of them, not even the
# build type we default to when we are the top-level project.
cmake_minimum_required(VERSION 3.25)

set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${PARENT_DIR} -B ${build} -G ${GENERATOR}
    -DZO_SOURCE_DIR=${ZO_SOURCE_DIR}
    -DZO_BUILD_TESTS=ON -DZO_BUILD_EXAMPLES=ON -DZO_BUILD_BENCH=ON
    -DZO_SANITIZE=address
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring the parent failed (${result}):\n${out}")
endif()

set(ours -std=c++17 -Wall -Wextra -fvisibility=hidden -fsanitize=address)
set(forbidden ${ours} -O0 -O1 -O2 -O3 -g)

file(READ ${build}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(checked_ours 0)
foreach(index RANGE ${last})
  string(JSON file GET "${commands}" ${index} file)
  string(JSON command GET "${commands}" ${index} command)
  separate_arguments(flags UNIX_COMMAND "${command}")
  if(file STREQUAL "${PARENT_DIR}/main.cpp")
    foreach(flag IN LISTS forbidden)
      if(flag IN_LIST flags)
        message(FATAL_ERROR "the parent's own source inherited ${flag}:\n${command}")
      endif()
    endforeach()
    set(saw_parent TRUE)
  else()
    foreach(flag IN LISTS ours)
      if(NOT flag IN_LIST flags)
        message(FATAL_ERROR "${file} is built without ${flag}:\n${command}")
      endif()
    endforeach()
    math(EXPR checked_ours "${checked_ours} + 1")
  endif()
endforeach()
if(NOT saw_parent OR checked_ours EQUAL 0)
  message(FATAL_ERROR "the compile commands miss the parent's or our sources")
endif()
