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
#       CTest through gtest_discover_tests.
#   qor_proc_test(folder name [MODULES qorlmf ...] [SRCS ..] [DEPS ..] [LABELS ..])
#       A test that runs the qor runner on programs (tests/lib/qor_run.h):
#       built after qor and the named procedure modules.
include(GoogleTest)

function(qor_library)
  cmake_parse_arguments(Q "" "NAME" "SRCS;DEPS" ${ARGN})
  if(Q_SRCS)
    add_library(${Q_NAME} STATIC ${Q_SRCS})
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
  cmake_parse_arguments(Q "" "" "SRCS;DEPS;LABELS" ${ARGN})
  set(tgt ${folder}_${name}_test)
  add_executable(${tgt} ${CMAKE_SOURCE_DIR}/tests/${folder}/${name}_test.cc ${Q_SRCS})
  target_link_libraries(${tgt} PRIVATE ${Q_DEPS} qor_testlib GTest::gtest GTest::gtest_main m)
  set_target_properties(${tgt} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The tests' own code is assertions and fixtures: compiled without
  # optimisation it builds in about half the time (the code under test keeps
  # the build's optimisation in its libraries and modules).
  if(QOR_TEST_OPT)
    target_compile_options(${tgt} PRIVATE ${QOR_TEST_OPT})
  endif()
  gtest_discover_tests(${tgt} TEST_PREFIX "${folder}." DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                       PROPERTIES LABELS "${folder};${Q_LABELS}")
endfunction()

function(qor_proc_test folder name)
  cmake_parse_arguments(Q "" "" "MODULES;SRCS;DEPS;LABELS" ${ARGN})
  qor_test(${folder} ${name} SRCS ${Q_SRCS} DEPS ${Q_DEPS} LABELS ${Q_LABELS})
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
