# What a host needs, under the names it uses both from an installed prefix
# (find_package(zul_com) or pkg-config) and from a tree it adds with
# add_subdirectory:
#   zul_com::zul_com       include/zul_com.h and the platform library
#   zul_com::zul_platform  libzul_platform.so
#   zul_com::module        libzul_com.so, the component hosts load through the
#                          registry (never linked)
#   zul_com::regsvr        the registration tool
# The platform headers that zul_com.h includes go to include/zul_com/platform/
# rather than a folder of their own name in the prefix's include folder.
include(CMakePackageConfigHelpers)

add_library(zul_api INTERFACE)
target_include_directories(zul_api INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(zul_api INTERFACE zul_platform)
set_target_properties(zul_api PROPERTIES EXPORT_NAME zul_com)
set_target_properties(zul_com PROPERTIES EXPORT_NAME module)
set_target_properties(zul_regsvr PROPERTIES EXPORT_NAME regsvr)

add_library(zul_com::zul_com ALIAS zul_api)
add_library(zul_com::zul_platform ALIAS zul_platform)
add_library(zul_com::module ALIAS zul_com)
add_executable(zul_com::regsvr ALIAS zul_regsvr)

# Installed programs and the module find libzul_platform.so beside them.
file(RELATIVE_PATH zul_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(zul_regsvr PROPERTIES INSTALL_RPATH "$ORIGIN/${zul_bin_to_lib}")
set_target_properties(zul_com PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS zul_api zul_platform zul_com zul_regsvr EXPORT zul_comTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zul_com.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
file(GLOB zul_platform_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/*.h)
install(FILES ${zul_platform_headers}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zul_com/platform)

set(zul_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zul_com)
install(EXPORT zul_comTargets NAMESPACE zul_com:: DESTINATION ${zul_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zul_comConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zul_comConfig.cmake
                              INSTALL_DESTINATION ${zul_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zul_comConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zul_comConfig.cmake
              ${PROJECT_BINARY_DIR}/zul_comConfigVersion.cmake DESTINATION ${zul_cmake_dir})

# The pkg-config file finds its prefix from where it lies, so an install
# with --prefix needs no new configure.
file(RELATIVE_PATH zul_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" zul_pc_to_prefix "${zul_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zul_com.pc.in ${PROJECT_BINARY_DIR}/zul_com.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zul_com.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
