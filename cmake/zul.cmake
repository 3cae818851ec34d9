# zul_folder_library(<target> [FLAGS <compile options>] [LIBS <libraries>])
# Builds every .cpp of the calling folder into a static PIC library with
# hidden symbols; a folder without sources yet gives an empty one.
function(zul_folder_library target)
  cmake_parse_arguments(ARG "" "" "FLAGS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/module_anchor.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  target_link_libraries(${target} PUBLIC zul_headers ${ARG_LIBS})
  target_compile_options(${target} PRIVATE ${ARG_FLAGS})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# zul_folder_tests(<folder> LIBS <libraries>)
# Every <name>_test.cpp of the calling folder becomes the test program
# test_<folder>_<name>, registered with ctest test by test. Other .cpp files
# of the folder are helpers linked into each of them.
function(zul_folder_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(helpers ${all})
  if(tests)
    list(REMOVE_ITEM helpers ${tests})
  endif()
  if(helpers)
    add_library(test_${folder}_helpers STATIC ${helpers})
    target_link_libraries(test_${folder}_helpers PUBLIC ${ARG_LIBS} GTest::gtest
                          GTest::gmock Threads::Threads)
    set(helper_lib test_${folder}_helpers)
  else()
    set(helper_lib)
  endif()
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" name ${name})
    set(exe test_${folder}_${name})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${helper_lib} ${ARG_LIBS} GTest::gtest_main
                          GTest::gmock Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      ZUL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZUL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
