# Helpers for the qor build. Sources are listed explicitly.
#
#   qor_library(NAME name SRCS a.cc b.cc DEPS other)
#       A static library, position independent, hidden symbols, that modules
#       and tests link. Example: qor_library(NAME qor_numeric SRCS zchol.cc).
#
#   qor_module(NAME qorlmf SRCS qorlmf.cc DEPS qor_classlib qor_numeric qor_frame)
#       A procedure module: a shared library in build/lib whose only exported
#       symbols are the entry records marked QOR_EXPORT. The static libraries
#       it names are copied into it. The target `modules` builds them all.
#
#   qor_test(folder name [SRCS more.cc] [DEPS libs] [LABELS slow])
#       A GoogleTest executable tests/<folder>/<name>_test.cc registered with
#       CTest through gtest_discover_tests. QOR_SOURCE_DIR names the source
#       tree, where a test finds its fixtures (tests/..., examples/...): the
#       tests run in the build's tests folder, and must pass from any folder.
#   qor_proc_test(folder name [MODULES qorlmf ...] [SRCS ..] [DEPS ..] [LABELS ..])
#       A test that runs the qor runner on programs (tests/lib/qor_run.h):
#       built after qor and the named procedure modules; labelled "proc".
#   qor_pch_origins()
#       The precompiled headers the libraries, modules and tests share (see
#       below); called once, before any of them is declared.
#   qor_pch_exceptions()
#       Called once after every target is declared: a source file given
#       compile options of its own is compiled without the shared header.
include(GoogleTest)

# Every source file parses the standard library again, and every test file
# GoogleTest (the procedure tests the JSON reader too): a quarter of a test
# file's compile time and a fifth of a library file's. They are compiled once
# into precompiled headers that the targets reuse: one for the libraries and
# modules, one for the tests, one for the procedure tests. Each is built by a
# small target compiled exactly as its users are (GCC takes a precompiled
# header only when the optimisation and position-independence flags match;
# -Winvalid-pch with -Werror stops the build if one is ever rejected). The
# sources are C++ only. QOR_PCH=OFF builds without them; it is off by default
# under ccache, which cannot cache a file compiled with a precompiled header:
# there the cache saves more.
set(qor_pch_default ON)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(qor_pch_default OFF)
endif()
option(QOR_PCH "Precompile the headers the libraries and tests share" ${qor_pch_default})
# GCC 12 inlines std::string differently once the header is precompiled and
# then reports, at -O3, out-of-bounds copies inside the library's operator+
# of a literal and a temporary ("pointer overflow between offset [2, 2^63)
# and size [-2^63, -1]": the same false positives as in the top-level
# CMakeLists.txt, under -Warray-bounds): with the shared header that warning
# is off; builds without it keep it an error.
if(QOR_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds>)
endif()
set(QOR_LIB_PCH_HEADERS <algorithm> <cmath> <cstdint> <cstdio> <cstring> <map> <memory> <string> <utility>
    <vector>)
set(QOR_TEST_PCH_HEADERS <algorithm> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <fstream>
    <map> <set> <sstream> <string> <utility> <vector> <gtest/gtest.h>)

function(qor_pch_origins)
  if(NOT QOR_PCH)
    return()
  endif()
  # Libraries and modules: position-independent code, the build's optimisation.
  add_library(qor_lib_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_origin.cc)
  target_precompile_headers(qor_lib_pch PRIVATE ${QOR_LIB_PCH_HEADERS})
  # Tests: executables compiled with the tests' optimisation.
  foreach(kind test proc_test)
    set(tgt qor_${kind}_pch)
    add_executable(${tgt} EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/pch_origin.cc)
    target_link_libraries(${tgt} PRIVATE GTest::gtest)
    if(QOR_TEST_OPT)
      target_compile_options(${tgt} PRIVATE ${QOR_TEST_OPT})
    endif()
    set(headers ${QOR_TEST_PCH_HEADERS})
    if(kind STREQUAL "proc_test")
      list(APPEND headers <filesystem> <nlohmann/json.hpp>)
    endif()
    target_precompile_headers(${tgt} PRIVATE ${headers})
  endforeach()
endfunction()

# target_precompile_headers(REUSE_FROM) for one of the qor_pch_origins.
function(qor_use_pch target origin)
  target_precompile_headers(${target} REUSE_FROM ${origin})
  set_property(GLOBAL APPEND PROPERTY QOR_PCH_TARGETS ${target})
endfunction()

# A source file with compile options of its own (-ffp-contract, vector
# widths, -fno-math-errno) cannot take a header precompiled without them.
function(qor_pch_exceptions)
  get_property(targets GLOBAL PROPERTY QOR_PCH_TARGETS)
  foreach(tgt ${targets})
    get_target_property(srcs ${tgt} SOURCES)
    get_target_property(dir ${tgt} SOURCE_DIR)
    foreach(src ${srcs})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir})
      get_property(opts SOURCE ${src} TARGET_DIRECTORY ${tgt} PROPERTY COMPILE_OPTIONS)
      get_property(flags SOURCE ${src} TARGET_DIRECTORY ${tgt} PROPERTY COMPILE_FLAGS)
      get_property(defs SOURCE ${src} TARGET_DIRECTORY ${tgt} PROPERTY COMPILE_DEFINITIONS)
      if(opts OR flags OR defs)
        set_property(SOURCE ${src} TARGET_DIRECTORY ${tgt} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

function(qor_library)
  cmake_parse_arguments(Q "" "NAME" "SRCS;DEPS" ${ARGN})
  if(Q_SRCS)
    add_library(${Q_NAME} STATIC ${Q_SRCS})
    if(QOR_PCH)
      qor_use_pch(${Q_NAME} qor_lib_pch)
    endif()
    target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPS})
    target_include_directories(${Q_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  else()
    # A library whose sources have not arrived yet.
    add_library(${Q_NAME} INTERFACE)
    target_link_libraries(${Q_NAME} INTERFACE ${Q_DEPS})
  endif()
endfunction()

function(qor_module)
  cmake_parse_arguments(Q "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(${Q_NAME} SHARED ${Q_SRCS})
  if(QOR_PCH)
    qor_use_pch(${Q_NAME} qor_lib_pch)
  endif()
  set_target_properties(${Q_NAME} PROPERTIES PREFIX "lib")
  target_link_libraries(${Q_NAME} PRIVATE ${Q_DEPS} m)
  target_link_options(${Q_NAME} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)
  # `modules` builds every procedure module, for the runner's example script.
  if(NOT TARGET modules)
    add_custom_target(modules)
  endif()
  add_dependencies(modules ${Q_NAME})
endfunction()

function(qor_test folder name)
  cmake_parse_arguments(Q "" "PCH" "SRCS;DEPS;LABELS" ${ARGN})
  set(tgt ${folder}_${name}_test)
  add_executable(${tgt} ${CMAKE_SOURCE_DIR}/tests/${folder}/${name}_test.cc ${Q_SRCS})
  target_link_libraries(${tgt} PRIVATE ${Q_DEPS} qor_testlib GTest::gtest GTest::gtest_main m)
  set_target_properties(${tgt} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${tgt} PRIVATE QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The tests' own code is assertions and fixtures: compiled without
  # optimisation it builds in about half the time (the code under test keeps
  # the build's optimisation in its libraries and modules).
  if(QOR_TEST_OPT)
    target_compile_options(${tgt} PRIVATE ${QOR_TEST_OPT})
  endif()
  if(QOR_PCH)
    if(NOT Q_PCH)
      set(Q_PCH qor_test_pch)
    endif()
    qor_use_pch(${tgt} ${Q_PCH})
  endif()
  gtest_discover_tests(${tgt} TEST_PREFIX "${folder}." DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                       PROPERTIES LABELS "${folder};${Q_LABELS}")
endfunction()

function(qor_proc_test folder name)
  cmake_parse_arguments(Q "" "" "MODULES;SRCS;DEPS;LABELS" ${ARGN})
  qor_test(${folder} ${name} SRCS ${Q_SRCS} DEPS ${Q_DEPS} LABELS proc ${Q_LABELS} PCH qor_proc_test_pch)
  add_dependencies(${folder}_${name}_test qor ${Q_MODULES})
  target_compile_definitions(${folder}_${name}_test PRIVATE QOR_BIN="$<TARGET_FILE:qor>")
endfunction()

# qor_link(target deps...): link a qor_library's dependencies, whether it is
# already a static library or still an interface placeholder.
function(qor_link target)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE ${ARGN})
  else()
    target_link_libraries(${target} PUBLIC ${ARGN})
  endif()
endfunction()
