# What `cmake --install` puts under the prefix (included at the end of the root CMakeLists):
#
#   lib/libTarnCloud.so.1.0.11, .so.1 (the soname), .so     the library
#   include/tarncloud.h                                     its header, all a host needs
#   lib/pkgconfig/tarncloud.pc                              pkg-config --cflags --libs tarncloud
#   lib/cmake/TarnCloud/                                    find_package(TarnCloud), target
#                                                           TarnCloud::TarnCloud
#   bin/tcloud                                              the command-line host
#
# Every file is placed relative to the prefix, so `cmake --install build --prefix DIR` may pick
# another prefix than the one configured. (The lib folder is GNUInstallDirs' choice.)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS TarnCloud EXPORT TarnCloudTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/tarncloud.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(tarn_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TarnCloud)
install(EXPORT TarnCloudTargets NAMESPACE TarnCloud:: DESTINATION ${tarn_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/TarnCloudConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/TarnCloudConfig.cmake
                              INSTALL_DESTINATION ${tarn_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TarnCloudConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TarnCloudConfig.cmake
              ${CMAKE_BINARY_DIR}/TarnCloudConfigVersion.cmake
        DESTINATION ${tarn_cmake_dir})

# pkg-config finds the prefix from where the file lies (${pcfiledir}), not from the configured
# prefix, for the same reason.
set(tarn_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(tarn_pc_prefix ${CMAKE_INSTALL_PREFIX})
  set(tarn_pc_libdir ${CMAKE_INSTALL_FULL_LIBDIR})
  set(tarn_pc_includedir ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH tarn_pc_prefix /prefix/${tarn_pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" tarn_pc_prefix "\${pcfiledir}/${tarn_pc_prefix}")
  set(tarn_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(tarn_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/tarncloud.pc.in ${CMAKE_BINARY_DIR}/tarncloud.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tarncloud.pc DESTINATION ${tarn_pc_dir})

if(TARGET tcloud)
  install(TARGETS tcloud RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The python-can interface brings its own install rules in python/CMakeLists.txt once it is
# there (where a Python package goes under a prefix is that folder's business).
if(EXISTS ${CMAKE_SOURCE_DIR}/python/CMakeLists.txt)
  add_subdirectory(${CMAKE_SOURCE_DIR}/python ${CMAKE_BINARY_DIR}/python)
endif()
