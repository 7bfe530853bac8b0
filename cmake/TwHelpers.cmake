# Sources are picked up by folder so that a new class is one new file pair and
# no list to edit; CONFIGURE_DEPENDS makes Ninja notice added files.
function(tw_glob_sources out)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# One GoogleTest executable per test folder: every *_test.cpp in it.
# Suites named *Child (a test's own child process runs them) and *EndToEnd
# (their wrapper script runs them next to a real peer, tests/CMakeLists.txt)
# are not registered on their own: alone they would only skip.
function(tw_add_test_dir name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-*Child.*:*EndToEnd.*"
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TW_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
    TIMEOUT 300)
endfunction()

# tw_gcc_false_positive(<warning> <target> <files>...): GCC 12 warns about
# sound code that its own standard library inlines into some of our files
# (-Wrestrict on std::string's copy of a short literal in a release build,
# -Wmaybe-uninitialized on std::regex's automaton and on std::string's small
# buffer). The warning is turned off for exactly those files (paths from the
# top of the tree, compiled in <target>), so that it still speaks everywhere
# else and with other compilers.
function(tw_gcc_false_positive warning target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT TARGET ${target})
    return()
  endif()
  list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE files)
  set_property(SOURCE ${files} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
endfunction()
