# ingest_test passes its labels to gtest_discover_tests as a test property, and the
# discovery script of this CMake splits a list value there, so discovered tests keep only
# the first label. This sets the whole list when ctest reads the tests, after discovery.
function(set_discovered_test_labels target)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}"
    "foreach(name IN LISTS ${target}_TESTS)\n"
    "  set_tests_properties(\"\${name}\" PROPERTIES LABELS \"${ARGN}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
