# What `cmake --install` puts under the prefix (included at the end of the root CMakeLists):
#
#   lib/libTarnCloud.so.1.0.11, .so.1 (the soname), .so     the library
#   include/tarncloud.h                                     its header, all a host needs
#   include/tarncloud_exports.h                             the exports listed once, for hosts
#                                                           that bind them by name
#   lib/pkgconfig/tarncloud.pc                              pkg-config --cflags --libs tarncloud
#   lib/cmake/TarnCloud/                                    find_package(TarnCloud), target
#                                                           TarnCloud::TarnCloud
#   bin/tcloud                                              the command-line host
#
# `cmake --install build --prefix DIR` may pick another prefix than the one configured: the
# CMake package finds its files relative to itself, the pkg-config file is written for the
# prefix at install time. (The lib folder is GNUInstallDirs' choice.)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS TarnCloud EXPORT TarnCloudTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/tarncloud.h ${CMAKE_SOURCE_DIR}/include/tarncloud_exports.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The TLS library it links (the system's OpenSSL on Linux) is named for consumers: pkg-config's
# Requires, the CMake package's dependency and its target's link interface.
if(TARN_TLS_BACKEND STREQUAL "openssl")
  set(TARN_PC_REQUIRES "libssl libcrypto")
  set(TARN_CMAKE_DEPENDENCIES "find_dependency(OpenSSL 3)")
  target_link_libraries(TarnCloud INTERFACE OpenSSL::SSL OpenSSL::Crypto)
else()
  set(TARN_PC_REQUIRES "")
  set(TARN_CMAKE_DEPENDENCIES "")
endif()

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

# The pkg-config file names the prefix the files are installed under, so it is written at
# install time, when that prefix is known.
set(tarn_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  foreach(dir libdir includedir)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\${prefix}/\${\${dir}}\")
    endif()
  endforeach()
  set(PROJECT_VERSION ${PROJECT_VERSION})
  set(TARN_PC_REQUIRES \"${TARN_PC_REQUIRES}\")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/tarncloud.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/tarncloud.pc
                 @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/tarncloud.pc DESTINATION ${tarn_pc_dir})

if(TARGET tcloud)
  install(TARGETS tcloud RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The installed tcloud's run path names the prefix's lib folder, relative to itself and, for
  # a copy elsewhere, absolute: it never reaches into the build folder. The prefix is the one of
  # the install (cmake --install --prefix), so it is written then.
  get_target_property(tcloud_build_run_path tcloud TARN_BUILD_RUN_PATH)
  file(RELATIVE_PATH tcloud_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  install(CODE "
    set(tarn_libdir \"${CMAKE_INSTALL_LIBDIR}\")
    if(NOT IS_ABSOLUTE \"\${tarn_libdir}\")
      set(tarn_libdir \"\${CMAKE_INSTALL_PREFIX}/\${tarn_libdir}\")
    endif()
    file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tcloud\"
         OLD_RPATH \"${tcloud_build_run_path}\"
         NEW_RPATH \"\\\$ORIGIN/${tcloud_bin_to_lib}:\${tarn_libdir}\")
  ")
endif()

# The python-can interface brings its own install rules in python/CMakeLists.txt once it is
# there (where a Python package goes under a prefix is that folder's business).
if(EXISTS ${CMAKE_SOURCE_DIR}/python/CMakeLists.txt)
  add_subdirectory(${CMAKE_SOURCE_DIR}/python ${CMAKE_BINARY_DIR}/python)
endif()

# The installed files as a newcomer uses them: the README's C example built against a new
# temporary prefix with pkg-config and with find_package, and run against the emulator. (A
# sanitizer build cannot be linked by a plain program.)
if(TARN_BUILD_TESTS AND NOT WIN32 AND NOT TARN_SANITIZE)
  add_test(NAME install_readme_example
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-install.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install_readme_example PROPERTIES LABELS install TIMEOUT 180)
endif()
