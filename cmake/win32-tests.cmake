# The Windows test build: the layers' unit test programs cross-built for Wine, and the programs
# of tests/win32 (the Windows platform layer's own tests and the end-to-end host that loads
# TarnCloud.dll). Included from the root CMakeLists on WIN32; the work is deferred to the end of
# the root directory, when the test targets exist.
#
# A unit test source that needs POSIX (its socket, process or file-system calls) cannot be built
# for Windows: it stays out of the Windows program and is named at configure time, so that no
# test disappears silently. Everything it covers above the platform layer is covered on Linux.
set(TARN_WIN32_POSIX_ONLY
    "#include <(arpa/|netinet/|netdb\\.h|poll\\.h|spawn\\.h|dlfcn\\.h|sys/(socket|wait|un|select|mman|resource|ioctl)\\.h)|[^_a-z](mkdtemp|popen|fork|execv[pe]*|waitpid|kill|realpath|symlink|readlink)[ ]*\\(")

# True in out_var when the source, or a header it includes from its own folder or from tests/
# (the test programs' include folder), needs POSIX.
function(tarn_win32_posix_only source out_var)
  file(READ ${source} text)
  get_filename_component(folder ${source} DIRECTORY)
  string(REGEX MATCHALL "#include \"[^\"]+\"" local_includes "${text}")
  foreach(include IN LISTS local_includes)
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" header "${include}")
    foreach(base IN ITEMS ${folder} ${CMAKE_SOURCE_DIR}/tests)
      if(EXISTS ${base}/${header})
        file(READ ${base}/${header} header_text)
        string(APPEND text "${header_text}")
        break()
      endif()
    endforeach()
  endforeach()
  if(text MATCHES "${TARN_WIN32_POSIX_ONLY}")
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(tarn_win32_tests)
  foreach(layer IN LISTS TARN_LAYERS)
    if(NOT TARGET ${layer}_tests)
      continue()
    endif()
    get_target_property(sources ${layer}_tests SOURCES)
    set(kept "")
    foreach(source IN LISTS sources)
      set(posix_only FALSE)
      if(source MATCHES "\\.cpp$" AND EXISTS ${source})
        tarn_win32_posix_only(${source} posix_only)
      endif()
      if(posix_only)
        file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${source})
        message(STATUS "Windows build: ${shown} needs POSIX, left out of ${layer}_tests.exe")
      else()
        list(APPEND kept ${source})
      endif()
    endforeach()
    set_property(TARGET ${layer}_tests PROPERTY SOURCES ${kept})
    # setenv and unsetenv for the tests that change TZ.
    target_compile_options(${layer}_tests PRIVATE
      "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/win32/posix_env.h")
  endforeach()
  # The Linux end-to-end programs drive libTarnCloud.so from POSIX processes; on Windows the
  # same scenarios run through tests/win32/e2e_wine.py and the host below.
  if(EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/CMakeLists.txt)
    get_property(e2e_targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS e2e_targets)
      set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL TRUE)
      message(STATUS "Windows build: tests/e2e target ${target} not built (runs on Linux)")
    endforeach()
  endif()
  include(${CMAKE_SOURCE_DIR}/tests/win32/targets.cmake)
endfunction()

if(TARN_BUILD_TESTS)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarn_win32_tests)
endif()
