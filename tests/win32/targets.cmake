# Windows-only test programs, run under Wine by scripts/test-windows.sh:
#   win32_platform_tests.exe  the Windows platform layer (GoogleTest)
#   tarn_e2e_host.exe         a host that loads TarnCloud.dll by name (driven by e2e_wine.py)
#   implib_check.exe          a C host linked against the import library TarnCloud.lib
#   tls_probe.exe             one TLS connect, for the policy table (tests/iot/tls_policy.py)
#   tls_decrypt_bench.exe     the DLL's mbedtls decrypting AES-256-GCM records (bench/tls_decrypt)
# Included (from cmake/win32-tests.cmake) at the end of the root directory.
set(win32_tests_dir ${CMAKE_SOURCE_DIR}/tests/win32)
find_package(GTest REQUIRED)
file(GLOB platform_tests CONFIGURE_DEPENDS ${win32_tests_dir}/platform/*.cpp)
add_executable(win32_platform_tests ${platform_tests})
tarn_link_layers(win32_platform_tests cloud)
target_link_libraries(win32_platform_tests PRIVATE GTest::gtest GTest::gtest_main)

# The hosts see the header as the analysis host does: imports, not exports.
add_executable(tarn_e2e_host ${win32_tests_dir}/e2e_host.cpp)
target_include_directories(tarn_e2e_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
add_executable(implib_check ${win32_tests_dir}/implib_check.c)
target_include_directories(implib_check PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(implib_check PRIVATE TarnCloud)
set_target_properties(implib_check PROPERTIES C_STANDARD 99)
add_dependencies(tarn_e2e_host TarnCloud)
add_executable(tls_decrypt_bench ${CMAKE_SOURCE_DIR}/bench/tls_decrypt/tls_decrypt_bench.cpp)
target_include_directories(tls_decrypt_bench PRIVATE ${TARN_TLS_INCLUDE_DIRS})
target_link_libraries(tls_decrypt_bench PRIVATE ${MBEDCRYPTO_LIB} bcrypt Threads::Threads)
set_target_properties(win32_platform_tests tarn_e2e_host implib_check tls_probe tls_decrypt_bench
  PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/win32)
