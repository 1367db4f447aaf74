# Shared target helpers: one library per source folder, one test binary per test folder.

# A dropped Error (a [[nodiscard]] type) does not build.
set(INGEST_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror=unused-result)
# Clang checks the locking the code declares (toolkit/base/thread_annotations.h).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND INGEST_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

# ingest_library(<name> SOURCES ... [DEPS ...])
# Headers are included as "toolkit/base/any.h", so every library exports src/.
function(ingest_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${INGEST_WARNINGS})
  target_compile_definitions(${name} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# ingest_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# Tests run from the build folder; each test case is its own CTest entry.
function(ingest_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${INGEST_WARNINGS})
  # Tests look at guarded members directly, from one thread, to check what the code left there.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -Wno-thread-safety)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Labels are set after discovery: the discovery script would split a list-valued property.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${script}"
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARG_LABELS}\" TIMEOUT 300)\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
