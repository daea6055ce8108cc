# One library per source folder. Sources are globbed so that adding a file to a
# folder needs no edit here; CONFIGURE_DEPENDS re-globs on every build.
#
#   quarn_folder_library(<target> <dir> [ONLY <names...>] [EXCLUDE <names...>]
#                        [DIRS <dirs...>] [DEPS <targets...>])
#
# A folder that holds more than one layer is split into several libraries:
# ONLY takes just the named files (names without .h/.cpp; a header without a
# source is named too, so that scripts/check_layers.py knows its layer),
# EXCLUDE takes all but them.
#
# A layer whose parts call each other in both directions (the query compiler's
# stages, where a subquery compiles a whole statement) stays one library over
# several folders: DIRS names the further folders, all of whose sources belong
# to it.
#
# A folder without .cpp files yields an INTERFACE library so that dependents
# can link it before its first source arrives.
function(quarn_folder_library target dir)
  cmake_parse_arguments(ARG "" "" "ONLY;EXCLUDE;DIRS;DEPS" ${ARGN})
  if(ARG_ONLY)
    set(srcs "")
    foreach(name ${ARG_ONLY})
      if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${name}.cpp")
        list(APPEND srcs "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${name}.cpp")
      endif()
    endforeach()
  else()
    file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    foreach(name ${ARG_EXCLUDE})
      list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${name}.cpp")
    endforeach()
  endif()
  foreach(more ${ARG_DIRS})
    file(GLOB more_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${more}/*.cpp")
    list(APPEND srcs ${more_srcs})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One GoogleTest executable per test folder; every test case is registered with
# ctest when ctest runs (no test binary is run at build time). RECURSE takes
# the subfolders too, for a library spread over several folders (see DIRS).
#
#   quarn_folder_tests(<target> <dir> [RECURSE] LIBS <targets...>)
function(quarn_folder_tests target dir)
  cmake_parse_arguments(ARG "RECURSE" "" "LIBS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
  else()
    file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
  endif()
  if(NOT srcs)
    return()
  endif()
  # Paths of this checkout reach the tests through one generated source
  # (tests/test_paths.h), so that no test object differs between clones.
  add_executable(${target} ${srcs} ${PROJECT_SOURCE_DIR}/tests/oracle_versions.cpp ${QUARN_TEST_PATHS_SOURCE})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE QUARN_SQLITE3="${SQLITE3_PROGRAM}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
