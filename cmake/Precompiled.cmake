# Precompiled headers: the Boost headers of the foundation's transport and
# settings (asio, property_tree) and GoogleTest are parsed once per build
# tree instead of once per file, which is most of a file's build time.
#
# Three host targets build them, one per kind of code the compilers keep
# apart (a header precompiled for a library's position-independent code is
# refused by a program's, and the other way round):
#   qx770_pch_product    the product's static libraries    cmake/pch/product.h
#   qx770_pch_tests_lib  the static libraries of tests/ and bench/   tests.h
#   qx770_pch_tests_exe  the programs of tests/ and bench/           tests.h
# Every target of the same kind reuses its host's header: a static library of
# the foundation or the print server (sdk/, Sdk/; the platform's stand-ins
# are small files that include little), a test library or program whose
# usage requirements hold qx770_test_support. New targets
# and files join by themselves. Targets with compile options or a symbol
# visibility of their own, shared libraries, and the rest keep their plain
# build. QX770_PCH=OFF builds everything without them (a file that leans on
# the precompiled header for an include it lacks shows up there).
#
# g++ before 13 leaves the library headers' own warning pragmas out of a
# precompiled header: it then warns inside the standard library's string
# code (-Warray-bounds, -Wstringop-overread; at -O1 as at -O2) that the
# normal build keeps quiet. There the default is off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(_qx770_pch_default OFF)
else()
  set(_qx770_pch_default ON)
endif()
option(QX770_PCH "Build with precompiled headers (cmake/Precompiled.cmake)" ${_qx770_pch_default})

# The targets whose usage requirements reach TARGET: its own link libraries
# and, from there, their interface link libraries (link-only entries carry
# none).
function(qx770_usage_closure target out)
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue "")
  endif()
  set(seen "")
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<" OR NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(more ${item} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND queue ${more})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(qx770_precompiled_headers)
  if(NOT QX770_PCH)
    return()
  endif()
  set(pch ${PROJECT_SOURCE_DIR}/cmake/pch)
  qx770_collect_targets(${PROJECT_SOURCE_DIR} all)
  # Every target starts with the options of the top folder.
  get_property(common_options DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)

  # Each host has the usage requirements of the target its header is for,
  # without a link to it (that target reuses the header too).
  function(qx770_pch_host host header for)
    add_library(${host} OBJECT ${pch}/host.cpp)
    target_include_directories(${host} PRIVATE $<TARGET_PROPERTY:${for},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${host} PRIVATE $<TARGET_PROPERTY:${for},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${host} PRIVATE $<TARGET_PROPERTY:${for},INTERFACE_COMPILE_OPTIONS>)
    target_precompile_headers(${host} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${pch}/${header}>)
    set_target_properties(${host} PROPERTIES EXCLUDE_FROM_ALL ON)
  endfunction()
  qx770_pch_host(qx770_pch_product product.h nsdk)
  set(hosts qx770_pch_product)
  if(TARGET qx770_test_support)
    qx770_pch_host(qx770_pch_tests_lib tests.h qx770_test_support)
    qx770_pch_host(qx770_pch_tests_exe tests.h qx770_test_support)
    # A program's code: what CMake gives an executable's files.
    set_target_properties(qx770_pch_tests_exe PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(qx770_pch_tests_exe PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    # The tests' own code has options of its own (tests/CMakeLists.txt).
    target_compile_options(qx770_pch_tests_lib PRIVATE ${QX770_TEST_OPTIONS})
    target_compile_options(qx770_pch_tests_exe PRIVATE ${QX770_TEST_OPTIONS})
    list(APPEND hosts qx770_pch_tests_lib qx770_pch_tests_exe)
  endif()
  set(test_options ${common_options} ${QX770_TEST_OPTIONS})

  foreach(t ${all})
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(visibility ${t} CXX_VISIBILITY_PRESET)
    get_target_property(imported ${t} IMPORTED)
    file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${dir})
    if(where MATCHES "^tests(/|$)")
      set(expected "${test_options}")
    else()
      set(expected "${common_options}")
    endif()
    if(imported OR NOT "${options}" STREQUAL "${expected}" OR visibility OR t IN_LIST hosts)
      continue()
    endif()
    if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
      continue()
    endif()
    qx770_usage_closure(${t} uses)
    set(host "")
    if(where MATCHES "^bench(/|$)" AND QX770_TEST_OPTIONS)
      # the benchmarks keep the build's options, the tests' headers have others
    elseif(where MATCHES "^(tests|bench)(/|$)")
      if(TARGET qx770_test_support AND (t STREQUAL "qx770_test_support" OR "qx770_test_support" IN_LIST uses))
        if(type STREQUAL "EXECUTABLE")
          set(host qx770_pch_tests_exe)
        else()
          set(host qx770_pch_tests_lib)
        endif()
      endif()
    elseif(where MATCHES "^(sdk|Sdk)(/|$)" AND NOT type STREQUAL "EXECUTABLE"
           AND (t STREQUAL "nsdk" OR "nsdk" IN_LIST uses))
      set(host qx770_pch_product)
    endif()
    if(host)
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${host})
    endif()
  endforeach()
endfunction()
