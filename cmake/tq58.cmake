# Shared build helpers of the firmware.

# Warnings are errors in our own code.
# GCC 12 reports false -Wrestrict overlaps in std::string at -O3.
set(TQ58_WARNINGS -Wall -Wextra -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

# tq58_module(NAME SOURCES... [LIBS ...] [PKG ...])
# A static library of one module: include/ is its public face, src/ the rest.
function(tq58_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;PKG" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  tq58_module_setup(${name} PUBLIC "${M_LIBS}" "${M_PKG}")
endfunction()

# tq58_module_setup(TARGET PUBLIC|PRIVATE LIBS PKGS)
# What a module's target and a stand-in library's have alike: include/ and
# src/, the warnings, and its libraries and pkg-config packages, linked with
# the given scope.
function(tq58_module_setup name scope libs pkgs)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TQ58_WARNINGS})
  foreach(pkg IN LISTS pkgs)
    string(MAKE_C_IDENTIFIER "PC_${pkg}" var)
    pkg_check_modules(${var} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${name} ${scope} PkgConfig::${var})
  endforeach()
  target_link_libraries(${name} ${scope} ${libs} Threads::Threads)
endfunction()

# tq58_box_library(NAME SOURCES... [LIBS ...] [PKG ...])
# A stand-in for one of the box's outside libraries: a shared library
# lib<NAME>.so, as the box carries it, that exports only the calls of its
# folder's exports.map (everything else it holds, the static modules it
# links included, stays inside). tests/layout checks those exports and the
# shipped programs' imports against platform/box-calls.txt.
function(tq58_box_library name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;PKG" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES})
  tq58_module_setup(${name} PRIVATE "${M_LIBS}" "${M_PKG}")
  tq58_box_library_exports(${name})
endfunction()

# tq58_box_library_exports(TARGET)
# The shared library TARGET exports only the calls of the exports.map of
# the folder that defines it.
function(tq58_box_library_exports name)
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,--exclude-libs,ALL)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  # A shared library built with clang's sanitizers leaves their runtime to
  # the program; only plain builds can insist on no undefined symbols.
  if(NOT (TQ58_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

set(TQ58_LAUNCHER ${CMAKE_SOURCE_DIR}/tests/run-isolated)
# The POSIX queue room of the emulated suite, a lock that each test started
# through the launcher holds there. The kernel counts the queue bytes of a
# user namespace's users against its maker too, bounded by the maker's limit
# when it made it, up to the user namespace that tests/run-emulated makes
# for the whole suite (as root, whose 819200 bytes it may not raise): every
# run under the emulator shares that one box's room, whatever user it
# takes, and a box started beside another could not make its queues.
set(TQ58_EMULATED_QUEUE_ROOM tq58_emulated_queue_room)

# A program of the build that the build itself runs goes through the emulator
# in the cross build (empty on the host).
set(TQ58_TARGET_RUN ${CMAKE_CROSSCOMPILING_EMULATOR})

# Tests that cannot run under the emulator, with the reason, one per line:
#   name: reason                 the whole test binary
#   name Suite.Case: reason      one GoogleTest case (a pattern of --gtest_filter)
# The cross build's ctest shows a whole binary as not run and runs the others
# without the listed cases.
set(TQ58_NOT_EMULATED)
if(CMAKE_CROSSCOMPILING)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/not-emulated.txt)
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/not-emulated.txt not_emulated_lines REGEX "^[A-Za-z0-9_]+[ :]")
  foreach(line IN LISTS not_emulated_lines)
    if(line MATCHES "^([A-Za-z0-9_]+) ([^ :]+):")
      list(APPEND TQ58_NOT_EMULATED_CASES_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
      set(TQ58_NOT_EMULATED_CASES_${CMAKE_MATCH_1} ${TQ58_NOT_EMULATED_CASES_${CMAKE_MATCH_1}})
    elseif(line MATCHES "^([A-Za-z0-9_]+):")
      list(APPEND TQ58_NOT_EMULATED ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()

# tq58_not_emulated(TEST) applies the list above to TEST in the cross build.
function(tq58_not_emulated name)
  if(name IN_LIST TQ58_NOT_EMULATED)
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
  elseif(TQ58_NOT_EMULATED_CASES_${name})
    list(JOIN TQ58_NOT_EMULATED_CASES_${name} ":" cases)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${cases}")
  endif()
endfunction()

# CTest's bound of one test, in seconds. It ends a hung test only: the
# longest tests take a minute or two on a quiet machine, and the suite must
# pass on one ten times slower (two busy cores shared with other work).
set(TQ58_TEST_TIMEOUT 1500)

# tq58_test(NAME SOURCES... [LIBS ...] [ISOLATED])
# One GoogleTest binary = one CTest entry. ISOLATED runs it in fresh IPC,
# network, mount and PID namespaces (queues, ports, multicast, daemons).
function(tq58_test name)
  cmake_parse_arguments(T "ISOLATED" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TQ58_WARNINGS} ${TQ58_TEST_CODE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tq58_test_env tq58_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(TQ58_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM tq58_test_env)
    # The shared header is C++; a C file of a test is built without it.
    foreach(src IN LISTS T_SOURCES)
      if(src MATCHES "\\.c$")
        set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
  if(T_ISOLATED)
    add_test(NAME ${name} COMMAND ${TQ58_LAUNCHER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/run-plain $<TARGET_FILE:${name}>)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${TQ58_TEST_TIMEOUT} LABELS "${T_LABELS}")
  # Under the emulator every daemon of a simulated box is translated as it
  # starts, and a box starts several at once: an isolated test counts as
  # three processors there, so that the starts stay within the tests'
  # bounds. And isolated tests run one at a time there (the lock below).
  if(T_ISOLATED AND CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES PROCESSORS 3)
    set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK ${TQ58_EMULATED_QUEUE_ROOM})
  endif()
  tq58_not_emulated(${name})
endfunction()

# tq58_script_host_user(TARGET)
# A test or bench that runs the endpoint's sessions from its own binary
# (the endpoint linked in statically): klot-script-host is not beside that
# binary, so it names the built one (KLOT_SCRIPT_HOST) to
# klot::set_script_host_program, and it is built first.
function(tq58_script_host_user target)
  target_compile_definitions(${target} PRIVATE KLOT_SCRIPT_HOST="$<TARGET_FILE:klot-script-host>")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/endpoint/sdk/src)
  add_dependencies(${target} klot-script-host)
endfunction()

# tq58_test_objects(NAME SOURCES... [LIBS ...])
# Helper code that several test binaries share, compiled once: an object
# library with the test binaries' flags (and their precompiled header). LIBS
# give it its includes and come to the binaries that take it.
function(tq58_test_objects name)
  cmake_parse_arguments(O "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${O_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE ${TQ58_WARNINGS} ${TQ58_TEST_CODE_OPTIONS}
                                        ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  target_link_libraries(${name} PUBLIC ${O_LIBS} tq58_test_support GTest::gtest)
  if(TQ58_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM tq58_test_env)
  endif()
endfunction()
