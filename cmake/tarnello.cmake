# tarnello_tests(LIBS <libs...> TSAN <names...> DISPLAY <names...> POSIX <names...>)
# One test program per *_test.cpp in the calling folder, named after the file.
# Tests named under POSIX call POSIX directly (temporary folders, spawn,
# network namespaces, signals) and are not built for Windows yet; those
# named under WINDOWS test Windows code and are built only there.
# Tests named under TSAN also join the target tsan_tests and carry the label
# "tsan" (instead of "unit"), so the ThreadSanitizer build can build and run just those.
# Tests named under DISPLAY share the one X display of the test environment
# (focus, stacking, screenshots of the root window): they never run at once.
# Tests named under GERAETEPORT bind the device ports (5555, 8765) on loopback
# addresses of the test environment's namespace, where the desktop clients of
# the display tests listen on 8765 for all addresses: they take the display
# tests' lock too (gtest_discover_tests passes on only one lock name per test).
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

# Listing a program's tests starts it once; under Wine on a loaded machine
# with two cores that start alone may take many seconds.
if(CMAKE_CROSSCOMPILING)
  set(auflisten_s 180)
else()
  set(auflisten_s 30)
endif()

function(tarnello_tests)
  cmake_parse_arguments(T "" "" "LIBS;TSAN;DISPLAY;GERAETEPORT;POSIX;WINDOWS" ${ARGN})
  file(GLOB quellen CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(quelle ${quellen})
    get_filename_component(name ${quelle} NAME_WE)
    if(WIN32 AND (name IN_LIST T_POSIX OR name IN_LIST TARNELLO_WINDOWS_OFFEN))
      continue()
    endif()
    if(NOT WIN32 AND name IN_LIST T_WINDOWS)
      continue()
    endif()
    add_executable(${name} ${quelle})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE TARNELLO_QUELLE="${CMAKE_SOURCE_DIR}")
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})  # tests/fixtures/...
    set(label unit)
    if(name IN_LIST T_TSAN)
      set(label tsan)
      add_dependencies(tsan_tests ${name})
    endif()
    set(sperre "")
    if(name IN_LIST T_DISPLAY OR name IN_LIST T_GERAETEPORT)
      set(sperre RESOURCE_LOCK x-display)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${auflisten_s}
                         PROPERTIES LABELS ${label} TIMEOUT 300 ${sperre})
  endforeach()
endfunction()

# tarnello_fuzz(<library>)
# One libFuzzer program per *_fuzz.cpp in the calling folder, linked against
# the library; scripts/alle-tests runs each for a bounded time.
function(tarnello_fuzz bibliothek)
  file(GLOB quellen CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(quelle ${quellen})
    get_filename_component(name ${quelle} NAME_WE)
    add_executable(${name} ${quelle})
    target_link_libraries(${name} PRIVATE ${bibliothek})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
