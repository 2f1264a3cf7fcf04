# Compile settings of the project's own targets. They are set on each target,
# never on a directory or in the cache, so that a project that builds ours as
# a part of itself (add_subdirectory) keeps its own settings.

# The default build type is ours to pick only when we are the whole build.
if(PROJECT_IS_TOP_LEVEL AND NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

set(ZO_COMPILE_OPTIONS -Wall -Wextra)
set(ZO_LINK_OPTIONS "")
if(ZO_SANITIZE)
  list(APPEND ZO_COMPILE_OPTIONS
    -fsanitize=${ZO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  list(APPEND ZO_LINK_OPTIONS -fsanitize=${ZO_SANITIZE})
  # GCC's flow analysis over the instrumented standard regex code reports
  # uninitialised values that are not there; plain builds keep the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND ZO_COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
endif()

function(zo_set_compile_settings target)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE ${ZO_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${ZO_LINK_OPTIONS})
endfunction()

# zo_apply_compile_settings(<directory>): gives the settings to every target
# that compiles or links in the directory and the folders below it. Called
# once the whole tree is read, so that the tests, examples and benchmarks get
# them without each folder having to ask.
function(zo_apply_compile_settings directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      zo_set_compile_settings(${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    zo_apply_compile_settings(${subdirectory})
  endforeach()
endfunction()

# A library is built as an object library first, so that the tests can link
# its internal (hidden) code directly, and the shipped shared library is made
# from the same objects.
function(zo_add_shared_library name)
  add_library(${name}_objects OBJECT)
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  set_target_properties(${name} PROPERTIES
    LINKER_LANGUAGE CXX
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()
