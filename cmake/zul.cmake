# zul_folder_library(<target> [FLAGS <compile options>] [LIBS <libraries>])
# Builds every .cpp of the calling folder into a static PIC library with
# hidden symbols; a folder without sources yet gives an empty one.
function(zul_folder_library target)
  cmake_parse_arguments(ARG "" "" "FLAGS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/module_anchor.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  target_link_libraries(${target} PUBLIC zul_headers ${ARG_LIBS})
  target_compile_options(${target} PRIVATE ${ARG_FLAGS})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  zul_layer(${target})
  set_property(GLOBAL APPEND PROPERTY ZUL_FOLDER_LIBS ${target})
endfunction()

# zul_layer(<target>)
# Names the folder the target builds (relative to the project), so that its
# users' includes of that folder are allowed.
function(zul_layer target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES ZUL_FOLDER "${folder}")
endfunction()

# The folder libraries that <target> links, directly or through others.
function(zul_layer_closure target out)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    foreach(l ${links})
      if(TARGET ${l} AND NOT l IN_LIST seen)
        get_target_property(folder ${l} ZUL_FOLDER)
        if(folder)
          list(APPEND seen ${l})
          list(APPEND todo ${l})
        endif()
      endif()
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# zul_check_layers()
# Called once every library is defined. Each folder library may use only the
# libraries it links; two checks per library hold it to that:
# - <lib>_links: a program made of all the library's objects and only what
#   the library links, so a call into a library it does not link (a back
#   edge) is an undefined reference;
# - <lib>_includes: the folder's files include only their own folder's
#   headers and those of the folders it links (cmake/check_includes.cmake),
#   which catches a back edge through a header alone.
function(zul_check_layers)
  get_property(libs GLOBAL PROPERTY ZUL_FOLDER_LIBS)
  foreach(lib ${libs})
    add_executable(${lib}_links ${PROJECT_SOURCE_DIR}/cmake/layer_check_main.cpp)
    target_link_libraries(${lib}_links PRIVATE -Wl,--whole-archive $<TARGET_FILE:${lib}>
                          -Wl,--no-whole-archive ${lib})
    add_dependencies(${lib}_links ${lib})
    set_target_properties(${lib}_links PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                  ${PROJECT_BINARY_DIR}/layers)

    zul_layer_closure(${lib} uses)
    get_target_property(own ${lib} ZUL_FOLDER)
    set(allowed ${own})
    foreach(u ${uses})
      get_target_property(folder ${u} ZUL_FOLDER)
      list(APPEND allowed ${folder})
    endforeach()
    list(JOIN allowed "," allowed)
    file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${own}/*.h
                                      ${PROJECT_SOURCE_DIR}/${own}/*.cpp ${PROJECT_SOURCE_DIR}/${own}/*.c)
    set(stamp ${PROJECT_BINARY_DIR}/layers/${lib}.includes)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DFOLDER=${own} -DALLOWED=${allowed}
              -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
      COMMENT "Checking the includes of ${own}/"
      VERBATIM)
    add_custom_target(${lib}_includes DEPENDS ${stamp})
    add_dependencies(${lib} ${lib}_includes)
  endforeach()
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
      ZUL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZUL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
