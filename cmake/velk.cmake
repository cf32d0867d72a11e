# velk_library(NAME [PRIVATE_TMP] [ROOMS sub...] DEPS dep...): one library per folder, from every .cpp beside
# the CMakeLists.txt (and in each ROOMS subfolder) except *_test.cpp; the *_test.cpp files form NAME_tests,
# run by ctest. ROOMS: subfolders by layer whose order scripts/check-layering holds. PRIVATE_TMP:
# the tests remove trees, so their program runs with a tmpfs of its own as its temporary folder
# (testing/private_tmp.h).
function(velk_library name)
  cmake_parse_arguments(ARG "PRIVATE_TMP" "" "DEPS;TEST_DEPS;ROOMS" ${ARGN})
  set(folders ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(room IN LISTS ARG_ROOMS)
    list(APPEND folders ${CMAKE_CURRENT_SOURCE_DIR}/${room})
  endforeach()
  list(TRANSFORM folders APPEND /*.cpp OUTPUT_VARIABLE source_globs)
  list(TRANSFORM folders APPEND /*_test.cpp OUTPUT_VARIABLE test_globs)
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    if(ARG_PRIVATE_TMP)
      set(test_main velk_gtest_main_private_tmp)
    else()
      set(test_main GTest::gtest_main)
    endif()
    target_link_libraries(${name}_tests PRIVATE ${name} velk_testing ${ARG_TEST_DEPS} GTest::gtest GTest::gmock ${test_main})
    # Tests that run the daemon binary find it through this path.
    target_compile_definitions(${name}_tests PRIVATE
      VELK_DAEMON_BINARY="$<TARGET_FILE_DIR:velk-daemon>/velk-daemon"
      VELK_TESTING_BIN_DIR="${PROJECT_BINARY_DIR}/testing")
    # Parameterised cases are named by their own name generators; without pretty values ctest's
    # names hold those names, not a byte dump of the parameter.
    # Labelled by library ("velk_tunnel"), so that `ctest -L` runs some folders' tests only.
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "VELK_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}" LABELS ${name})
  endif()
endfunction()
