# Python packages and the self-contained executables that carry them.
#
#   k_py_package(<target>
#     SOURCES  __init__.py sub/mod.py   # modules; names follow the repository path
#     TEST_SOURCES tests/test_mod.py    # test modules "__tests__.<dotted path>", test executables only
#     [TEST_ENTRIES <n>]                # k_py_package_tests runs the package's tests as n ctest
#                                       # entries (default 1), for a package whose suite is long:
#                                       # each takes every n-th test (below)
#     DATA     data/file.txt            # package data, stored as "resfs/file/<repo path>"
#     DEPENDS  <k_py_package or k_py_native_module targets, or plain libraries>
#     [PY_NAMESPACE <prefix>]           # dotted prefix of the directory's modules instead of the
#                                       # repository path; "." for top-level modules
#     [ROOT <dir>]                      # tree that holds SOURCES/SOURCE_ONLY/DATA/CODE_DATA at the
#                                       # repository path (default: the repository; generated modules)
#     [SOURCE_ONLY files...]            # modules stored as source only (compiled at import)
#     [CODE_DATA files...]              # data files stored with their compiled code beside them
#     [RESOURCES <key> <file> ...]       # files stored under resource keys of their own (pairs of
#                                       # key and path relative to the directory), read with
#                                       # library.python.resource.find(key)
#     [NO_CHECK_IMPORTS names...]       # modules (or fnmatch patterns) the import test skips
#     [EXCLUDE_FROM_ALL_PACKAGES])      # left out of ALL_PACKAGES programs (below): for
#                                       # suites that run in a program of their own, such
#                                       # as samples that fail on purpose
#
#   k_py_native_module(<target> MODULE <dotted.name> SOURCES a.cpp ... [DEPENDS libs...]
#     [INIT_FUNCTION <name>]            # default PyInit_<last component of the name>
#     [SHARED_OBJECT [PRIVATE_DEPENDS libs...]]
#     [EXCLUDE_FROM_ALL_PACKAGES])
#     A C/C++ extension module built into the executable as a built-in module.
#     SHARED_OBJECT: the module becomes a shared object <target>.so kept in the
#     executable's resources ("py/so/<dotted.name>") and loaded on first import
#     (library/python/runtime_py3/ext_loader.h), so that the shared libraries it
#     needs (gRPC, OpenSSL, the framework core's) are loaded and bound, and its
#     static initialisers run, only then, not at every start. The executable keeps a
#     copy without debugging information (<target>.stored.so; the symbol table stays).
#     The shared object holds SOURCES and the static libraries of PRIVATE_DEPENDS,
#     which nothing else in a program may link, and loads the shared libraries of
#     PRIVATE_DEPENDS (imported targets; protobuf excepted, which it takes from the
#     program, cmake/KProto.cmake); DEPENDS are linked into the program, and
#     the shared object takes them from it: the program's link then pulls in every
#     symbol the shared object leaves undefined (tools/py_embed/so_imports.py), and
#     every link of the program checks that it exports each one
#     (tools/py_embed/check_required_symbols.py), so that a missing one fails the
#     build rather than the import.
#
#   k_py_native_objects(<target> [deps...] [EXCLUDE_FROM_ALL_PACKAGES])
#     Marks an object library whose static initialisers register something (a
#     zivozer implementation, symbol tables) as a native part of the programs.
#
#   k_py_program(<exe> MAIN "<module:function>" PACKAGES <targets...> [TESTS] [ALL_PACKAGES]
#     [IDE_VENV <value>])
#     The executable: launcher, interpreter (Debian's CPython 3.11, linked statically),
#     the standard library, the third-party distributions of
#     tools/py_embed/contrib_packages.txt, the runtime packages and the named packages
#     with everything they depend on. TESTS adds the TEST_SOURCES of every package in
#     it; ALL_PACKAGES takes every package, native module and native object library
#     declared anywhere in the tree except those declared EXCLUDE_FROM_ALL_PACKAGES,
#     so that what a directory adds later joins the program without an edit of the
#     program's own CMakeLists.txt. IDE_VENV stores the resource that turns the
#     program into the plain interpreter of an IDE's virtual environment.
#     Outside the sanitizer trees the executable exports only the symbols of its dynamic
#     list (<exe>.exports, tools/py_embed/export_list.py): the interpreter's C API and
#     what the shared objects it stores take from it or define with it.
#
#   k_py_test(<name> PROGRAM <exe> [ARGS args...] [TIMEOUT seconds])
#     A ctest test that runs a test program (a k_py_program whose MAIN is the test
#     runner, library.python.pytest.main:main) with the runner's usual arguments: a
#     fresh output directory <build dir>/<name>.out (removed before every run) holding
#     the trace file, the source and the build root, then ARGS. A run that selects no
#     test fails (a --test-filter among ARGS that matches nothing).
#
#   k_py_package_tests(<prefix> PROGRAM <exe> [TIMEOUT seconds])
#     The test modules of every package in the tree (those that ALL_PACKAGES programs take)
#     as ctest entries <prefix>/<package directory>, one per package (or TEST_ENTRIES of
#     them, <prefix>/<directory>.<i>), each a k_py_test of the program that selects its
#     package's modules with --test-file-filter. The entries of a package split its tests,
#     not its modules: entry i takes the tests at positions i-1, i-1+n, ... of their sorted
#     ids (the runner's --modulo, --partition-mode MODULO, --split-by-tests), so that the
#     rows of one long test spread over the entries and a package whose suite is mostly one
#     module still divides; n is the one number to tune, and a package may not have fewer
#     tests than entries (an entry that selects no test fails). The entries run in
#     parallel, each with its own output directory, so that a failure names its package and
#     one hang or crash cannot hide the others' results.
#
#   Every k_py_test carries the ctest label "python".
#
#   k_py_import_test(<name> PROGRAM <exe> [TIMEOUT seconds])
#     A ctest test that runs the program with the import test as entry point
#     (library.python.testing.import_test.import_test:main, which the program
#     must hold): every module it holds imports, its "PY_MAIN" module first,
#     less the NO_CHECK_IMPORTS of its packages. It runs in an empty directory.
#
# Every group of resources becomes one blob pulled in with .incbin and a table
# that registers its keys before main (tools/py_embed/packer.cpp).
#
# Upgrades of Debian's packages: dpkg gives an upgraded file the time it had when
# the package was built, so file times do not show that the interpreter or an
# embedded distribution changed. Two stamps of installed versions do
# (k_deb_versions_stamp, cmake/KDebVersions.cmake); each is checked at the start
# of every build that needs it and changes exactly when a version does:
#   k_py_interpreter_versions (K_PY_INTERPRETER_STAMP): the interpreter that
#     compiles every stored module (python3.11-minimal), its static library
#     (libpython3.11-dev) and every package with files in its standard library
#     directory (libpython3.11-minimal, libpython3.11-stdlib, python3.11, ...).
#     When it changes every resource group is packed again, with every module
#     compiled again, and every program is linked again.
#   k_py_contrib_versions (K_PY_CONTRIB_STAMP): the packages of
#     tools/py_embed/contrib_packages.txt; the group of the third-party
#     distributions (py_contrib) is packed and compiled again.

include_guard(GLOBAL)
include(KDebVersions)

set(K_PYTHON_INCLUDE_DIR /usr/include/python3.11 CACHE PATH "Headers of the embedded interpreter")
set(K_PYTHON_LIBPL /usr/lib/python3.11/config-3.11-x86_64-linux-gnu CACHE PATH
  "Static libraries of the embedded interpreter, inside the standard library it stores")
set(K_PY_RESOURCE_LIBRARY resource CACHE STRING "Target of the resource store")

# The compiled code stored in the executable must come from the very
# interpreter whose library is linked: bytecode is tied to the exact version.
execute_process(
  COMMAND ${K_PYTHON_EXECUTABLE} -c "import platform; print(platform.python_version())"
  OUTPUT_VARIABLE _k_py_version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _k_py_rc)
file(STRINGS ${K_PYTHON_INCLUDE_DIR}/patchlevel.h _k_py_header_version REGEX "^#define PY_VERSION[ \t]")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" _k_py_header_version "${_k_py_header_version}")
if(NOT _k_py_rc EQUAL 0 OR NOT _k_py_version STREQUAL _k_py_header_version)
  message(FATAL_ERROR "KPython: ${K_PYTHON_EXECUTABLE} is ${_k_py_version}, headers are ${_k_py_header_version}")
endif()
if(NOT EXISTS ${K_PYTHON_LIBPL}/libpython3.11.a)
  message(FATAL_ERROR "KPython: ${K_PYTHON_LIBPL}/libpython3.11.a is missing (libpython3.11-dev)")
endif()

# The standard library that the executable stores is the directory holding K_PYTHON_LIBPL,
# as in Debian's layout (/usr/lib/python3.11).
get_filename_component(K_PY_STDLIB_DIR ${K_PYTHON_LIBPL} DIRECTORY)
set(K_PY_INTERPRETER_STAMP ${CMAKE_BINARY_DIR}/k_python_interpreter.versions)
k_deb_versions_stamp(k_py_interpreter_versions STAMP ${K_PY_INTERPRETER_STAMP}
  OWNERS_OF ${K_PYTHON_EXECUTABLE} ${K_PYTHON_LIBPL}/libpython3.11.a ${K_PY_STDLIB_DIR})
set(K_PY_CONTRIB_STAMP ${CMAKE_BINARY_DIR}/k_python_contrib.versions)
k_deb_versions_stamp(k_py_contrib_versions STAMP ${K_PY_CONTRIB_STAMP}
  PACKAGE_LIST ${CMAKE_SOURCE_DIR}/tools/py_embed/contrib_packages.txt)
# The stamps' mechanism, on a small project with a fake dpkg-query, and the
# generators' compile cache under a changed stamp.
add_test(NAME cmake_deb_versions_stamp
  COMMAND ${CMAKE_COMMAND} -DWORK=${CMAKE_BINARY_DIR}/cmake_deb_versions_stamp.work -DGENERATOR=${CMAKE_GENERATOR}
          -P ${CMAKE_SOURCE_DIR}/cmake/tests/deb_versions_stamp_test.cmake)
add_test(NAME py_embed_compile_cache
  COMMAND ${K_PYTHON_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/py_embed/tests/compile_cache_test.py)

add_library(k_python_headers INTERFACE)
target_include_directories(k_python_headers SYSTEM INTERFACE ${K_PYTHON_INCLUDE_DIR})

# The interpreter, whole, with its C API exported to the extension modules
# that the executable loads from its own bytes. The programs are linked as
# position-dependent executables with the interpreter's non-PIC archive, as
# Debian links its own python3.11: the interpreter runs a little faster than
# from the position-independent archive (libpython3.11-pic.a).
# The archive is a copy whose deep-frozen modules are made ready when each is first
# imported (tools/py_embed/lazy_frozen.py): a program imports three of them, from the
# import bootstrap, and the interpreter's own start and end would touch all of them.
set(_k_libpython_dir ${CMAKE_BINARY_DIR}/k_libpython)
set(K_PYTHON_LIBRARY ${_k_libpython_dir}/libpython3.11.a CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${K_PYTHON_LIBRARY} ${_k_libpython_dir}/lazy_frozen_table.c
  COMMAND ${K_PYTHON_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/py_embed/lazy_frozen.py
          ${K_PYTHON_LIBPL}/libpython3.11.a ${K_PYTHON_LIBRARY} ${_k_libpython_dir}/lazy_frozen_table.c
  DEPENDS ${K_PYTHON_LIBPL}/libpython3.11.a ${CMAKE_SOURCE_DIR}/tools/py_embed/lazy_frozen.py ${K_PY_INTERPRETER_STAMP}
  COMMENT "Making the interpreter's deep-frozen modules ready on first import"
  VERBATIM)
add_library(k_libpython_lazy_frozen STATIC
  ${_k_libpython_dir}/lazy_frozen_table.c ${CMAKE_SOURCE_DIR}/library/python/runtime_py3/lazy_frozen.c)
target_link_libraries(k_libpython_lazy_frozen PRIVATE k_python_headers)
# Libraries a Python program loads on the first call of one of their functions rather
# than at every start (tools/py_embed/lazy_link.py): an empty start calls none of them.
# (zstd's codec registrar asks the library for its levels before main.) The library
# found at run time needs only the functions the program calls, and the interpreter's
# built-in modules that call some (zlib, binascii, pyexpat) fail their import, not the
# process, when one of those cannot be had.
set(K_LAZY_LINK_LIBRARIES z expat uuid double-conversion CACHE INTERNAL "")
if(NOT K_SANITIZE)
  set(_k_lazy_link_libraries)
  foreach(_k_lib IN LISTS K_LAZY_LINK_LIBRARIES)
    find_library(K_LAZY_LINK_${_k_lib} NAMES ${_k_lib} PATHS /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH REQUIRED)
    list(APPEND _k_lazy_link_libraries ${K_LAZY_LINK_${_k_lib}})
  endforeach()
  set(_k_lazy_link_unit ${CMAKE_BINARY_DIR}/k_lazy_link/lazy_link_table.c)
  add_custom_command(
    OUTPUT ${_k_lazy_link_unit}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/k_lazy_link
    COMMAND ${K_PYTHON_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/py_embed/lazy_link.py ${_k_lazy_link_unit}
            --modules ${K_PYTHON_LIBRARY} ${_k_lazy_link_libraries}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/py_embed/lazy_link.py ${_k_lazy_link_libraries} ${K_PYTHON_LIBRARY}
    COMMENT "Making the Python programs load their zlib, XML, UUID and number libraries on first call"
    VERBATIM)
  add_library(k_py_lazy_link OBJECT ${_k_lazy_link_unit}
    ${CMAKE_SOURCE_DIR}/library/python/runtime_py3/main/lazy_link.cpp
    ${CMAKE_SOURCE_DIR}/library/python/runtime_py3/main/lazy_link_import.cpp)
  target_link_libraries(k_py_lazy_link PUBLIC ${CMAKE_DL_LIBS} Threads::Threads k_python_headers)
endif()

# A stand-in for the lazily linked library `lib` (one of K_LAZY_LINK_LIBRARIES) that
# lacks `function`: a shared library named and called as the library (its soname),
# at <dir>/<soname>, whose other functions go into the real one. On the library path,
# it plays a machine whose library is older or newer than the build's.
function(k_lazy_link_stand_in target lib function dir)
  execute_process(COMMAND readelf -d ${K_LAZY_LINK_${lib}} OUTPUT_VARIABLE _dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT _dynamic MATCHES "Library soname: \\[([^]]+)\\]")
    message(FATAL_ERROR "${K_LAZY_LINK_${lib}}: no soname")
  endif()
  set(_soname ${CMAKE_MATCH_1})
  set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${target}.c)
  add_custom_command(
    OUTPUT ${_unit}
    COMMAND ${K_PYTHON_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/py_embed/lazy_link.py --stand-in ${_unit}
            ${K_LAZY_LINK_${lib}} ${function}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/py_embed/lazy_link.py ${K_LAZY_LINK_${lib}}
    VERBATIM)
  add_library(${target} SHARED ${_unit})
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  target_link_options(${target} PRIVATE "LINKER:-soname,${_soname}")
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${_soname} NO_SONAME ON LIBRARY_OUTPUT_DIRECTORY ${dir})
endfunction()

add_library(k_libpython STATIC IMPORTED GLOBAL)
set_target_properties(k_libpython PROPERTIES IMPORTED_LOCATION ${K_PYTHON_LIBRARY})
add_library(k_python_embed INTERFACE)
target_link_libraries(k_python_embed INTERFACE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,k_libpython>" k_libpython_lazy_frozen k_python_headers
  -lexpat -lz -lm -ldl -lpthread)

pkg_check_modules(K_ZSTD REQUIRED IMPORTED_TARGET libzstd)
add_executable(k_res_pack ${CMAKE_SOURCE_DIR}/tools/py_embed/packer.cpp)
target_link_libraries(k_res_pack PRIVATE PkgConfig::K_ZSTD Threads::Threads)
add_test(NAME py_embed_packer_layout
  COMMAND ${K_PYTHON_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/py_embed/tests/packer_layout_test.py $<TARGET_FILE:k_res_pack>)
# The check after a program's link fails on a symbol a stored shared object takes from
# the program and the program does not export; it links as the tree's programs do (the
# packer is one of them).
add_test(NAME py_embed_required_symbols
  COMMAND ${K_PYTHON_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/py_embed/tests/required_symbols_test.py
          ${CMAKE_C_COMPILER} ${K_TREE_LINKER} $<TARGET_FILE:k_res_pack>)
add_test(NAME py_embed_static_code
  COMMAND ${K_PYTHON_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/py_embed/tests/static_code_test.py
          ${CMAKE_SOURCE_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})

set(_K_PY_TOOLS_DIR ${CMAKE_SOURCE_DIR}/tools/py_embed)
set(_K_PY_TOOLS ${_K_PY_TOOLS_DIR}/pyembed.py ${_K_PY_TOOLS_DIR}/gen_package.py ${_K_PY_TOOLS_DIR}/static_code.py)

# Targets every program carries: the runtime's native parts and packages, the
# standard library, the third-party distributions and the certificate bundle.
set(K_PY_CORE_TARGETS
  py_runtime py_library_python_runtime_py3 py_stdlib py_contrib
  py_symbols py_library_python_symbols_module py_library_python_resource py_library_python_certifi
  py_certs
  CACHE INTERNAL "")

# Writes content to path unless it is there already (keeps the build quiet).
function(_k_py_write path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

# _k_py_resource_group(<target> GENERATE <command...> DEPENDS <files...>
#                      [STAMPS <k_deb_versions_stamp targets...>] [BYPRODUCTS <files...>])
# Runs the generator (which writes <out>/<target>.manifest and
# <out>/<target>_ext.cpp, and BYPRODUCTS), packs the manifest, and makes an
# object library of the result. The group is packed again, and its modules
# compiled again, when the interpreter's stamp or one of STAMPS (packages the
# generator reads) changes; the generator learns them from K_PY_EMBED_STAMPS
# (pyembed.py).
function(_k_py_resource_group target)
  cmake_parse_arguments(ARG "" "" "GENERATE;DEPENDS;STAMPS;BYPRODUCTS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.res)
  file(MAKE_DIRECTORY ${out})
  set(stamp_targets k_py_interpreter_versions ${ARG_STAMPS})
  set(stamps)
  foreach(stamp_target IN LISTS stamp_targets)
    get_property(stamp TARGET ${stamp_target} PROPERTY K_DEB_STAMP)
    list(APPEND stamps ${stamp})
  endforeach()
  list(JOIN stamps ":" stamps_env)
  add_custom_command(
    OUTPUT ${out}/${target}.S ${out}/${target}.cpp ${out}/${target}.blob ${out}/${target}_ext.cpp
           ${out}/${target}_code.c
    COMMAND ${CMAKE_COMMAND} -E env K_PY_EMBED_STAMPS=${stamps_env} ${ARG_GENERATE}
    COMMAND k_res_pack --manifest ${out}/${target}.manifest --name ${target} --out-dir ${out}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/${target}_ext.cpp ${out}/${target}_code.c
    BYPRODUCTS ${ARG_BYPRODUCTS}
    DEPENDS ${ARG_DEPENDS} k_res_pack ${_K_PY_TOOLS} ${stamps}
    COMMENT "Packing Python resources ${target}"
    VERBATIM)
  add_library(${target} OBJECT ${out}/${target}.S ${out}/${target}.cpp ${out}/${target}_ext.cpp
              ${out}/${target}_code.c)
  add_dependencies(${target} ${stamp_targets})
  set_source_files_properties(${out}/${target}.S PROPERTIES OBJECT_DEPENDS ${out}/${target}.blob)
  target_link_libraries(${target} PRIVATE k_python_headers)
  set_property(TARGET ${target} PROPERTY K_PY_KIND resources)
  set_property(TARGET ${target} PROPERTY K_PY_MANIFEST ${out}/${target}.manifest)
  set_property(TARGET ${target} PROPERTY K_PY_BLOB ${out}/${target}.blob)
endfunction()

# Every package, native module and native object library joins the programs
# declared ALL_PACKAGES unless it says otherwise.
function(_k_py_join_all_packages target excluded)
  if(NOT excluded)
    set_property(GLOBAL APPEND PROPERTY K_PY_ALL_PACKAGES ${target})
  endif()
endfunction()

function(k_py_package target)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL_PACKAGES" "PY_NAMESPACE;ROOT;TEST_ENTRIES" "SOURCES;TEST_SOURCES;DATA;DEPENDS;SOURCE_ONLY;CODE_DATA;NO_CHECK_IMPORTS;RESOURCES" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(DEFINED ARG_PY_NAMESPACE)
    set(ns "${ARG_PY_NAMESPACE}")
  else()
    string(REPLACE "/" "." ns "${rel}")
  endif()
  if(ARG_ROOT)
    set(root ${ARG_ROOT})
  else()
    set(root ${CMAKE_SOURCE_DIR})
  endif()

  set(head "root\t${CMAKE_SOURCE_DIR}\ndir\t${rel}\nns\t${ns}\n")
  set(spec "root\t${root}\ndir\t${rel}\nns\t${ns}\n")
  set(files)
  foreach(kind_var module:ARG_SOURCES srconly:ARG_SOURCE_ONLY data:ARG_DATA code:ARG_CODE_DATA)
    string(REPLACE ":" ";" kv ${kind_var})
    list(GET kv 0 kind)
    list(GET kv 1 var)
    foreach(f IN LISTS ${var})
      string(APPEND spec "${kind}\t${f}\n")
      list(APPEND files ${root}/${rel}/${f})
    endforeach()
  endforeach()
  list(LENGTH ARG_RESOURCES n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "k_py_package(${target}): RESOURCES takes pairs of key and file")
  endif()
  while(ARG_RESOURCES)
    list(POP_FRONT ARG_RESOURCES key f)
    string(APPEND spec "rawfile\t${key}\t${root}/${rel}/${f}\n")
    list(APPEND files ${root}/${rel}/${f})
  endwhile()
  if(ARG_NO_CHECK_IMPORTS)
    string(MD5 id "${rel}:${target}")
    list(JOIN ARG_NO_CHECK_IMPORTS " " names)
    string(APPEND spec "raw\tpy/no_check_imports/${id}\t${names}\n")
  endif()
  set(spec_path ${CMAKE_CURRENT_BINARY_DIR}/${target}.pyspec)
  _k_py_write(${spec_path} "${spec}")
  _k_py_resource_group(${target}
    GENERATE ${K_PYTHON_EXECUTABLE} ${_K_PY_TOOLS_DIR}/gen_package.py ${spec_path}
             ${CMAKE_CURRENT_BINARY_DIR}/${target}.res ${target}
    DEPENDS ${spec_path} ${files})
  set_property(TARGET ${target} PROPERTY K_PY_DEPENDS ${ARG_DEPENDS})
  _k_py_join_all_packages(${target} ${ARG_EXCLUDE_FROM_ALL_PACKAGES})

  if(ARG_TEST_SOURCES)
    set(spec "${head}tests\t1\n")
    set(files)
    foreach(f IN LISTS ARG_TEST_SOURCES)
      string(APPEND spec "module\t${f}\n")
      list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endforeach()
    set(spec_path ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.pyspec)
    _k_py_write(${spec_path} "${spec}")
    _k_py_resource_group(${target}_tests
      GENERATE ${K_PYTHON_EXECUTABLE} ${_K_PY_TOOLS_DIR}/gen_package.py ${spec_path}
               ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.res ${target}_tests
      DEPENDS ${spec_path} ${files})
    set_property(TARGET ${target} PROPERTY K_PY_TEST_GROUP ${target}_tests)
    if(NOT ARG_EXCLUDE_FROM_ALL_PACKAGES)
      _k_py_register_test_suite(${rel} "${ns}" "${ARG_TEST_ENTRIES}" ${ARG_TEST_SOURCES})
    endif()
  endif()
endfunction()

# Remembers a package's test modules under its directory for k_py_package_tests: the
# names the runner gives them ("<ns>.<dotted path>.py"), sorted.
function(_k_py_register_test_suite rel ns entries)
  set(names)
  foreach(f IN LISTS ARGN)
    string(REGEX REPLACE "\\.py$" "" module "${f}")
    string(REPLACE "/" "." module "${module}")
    if(ns STREQUAL ".")
      list(APPEND names "${module}.py")
    else()
      list(APPEND names "${ns}.${module}.py")
    endif()
  endforeach()
  list(SORT names)
  get_property(known GLOBAL PROPERTY K_PY_TEST_SUITES)
  if(NOT rel IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY K_PY_TEST_SUITES ${rel})
  endif()
  set_property(GLOBAL APPEND PROPERTY "K_PY_TEST_MODULES:${rel}" ${names})
  if(entries)
    set_property(GLOBAL PROPERTY "K_PY_TEST_ENTRIES:${rel}" ${entries})
  endif()
endfunction()

function(k_py_package_tests prefix)
  cmake_parse_arguments(ARG "" "PROGRAM;TIMEOUT" "" ${ARGN})
  if(NOT ARG_PROGRAM)
    message(FATAL_ERROR "k_py_package_tests(${prefix}): PROGRAM is required")
  endif()
  # Packages declared after this call join too: the entries are made once the whole tree is read.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _k_py_package_tests_finalize [[${prefix}]] [[${ARG_PROGRAM}]] [[${ARG_TIMEOUT}]])")
endfunction()

function(_k_py_package_tests_finalize prefix program timeout)
  get_property(suites GLOBAL PROPERTY K_PY_TEST_SUITES)
  list(SORT suites)
  foreach(rel IN LISTS suites)
    get_property(modules GLOBAL PROPERTY "K_PY_TEST_MODULES:${rel}")
    get_property(entries GLOBAL PROPERTY "K_PY_TEST_ENTRIES:${rel}")
    if(NOT entries OR entries LESS 2)
      set(entries 1)
    endif()
    set(args)
    foreach(module IN LISTS modules)
      list(APPEND args --test-file-filter ${module})
    endforeach()
    if(entries EQUAL 1)
      k_py_test(${prefix}/${rel} PROGRAM ${program} TIMEOUT ${timeout} ARGS ${args})
      continue()
    endif()
    # Test i goes to entry i mod n: the rows of one test, neighbours in the sorted ids and
    # often alike in cost, are spread out.
    foreach(index RANGE 1 ${entries})
      math(EXPR chunk "${index} - 1")
      k_py_test(${prefix}/${rel}.${index} PROGRAM ${program} TIMEOUT ${timeout} ARGS ${args}
        --modulo ${entries} --modulo-index ${chunk} --partition-mode MODULO --split-by-tests)
    endforeach()
  endforeach()
endfunction()

function(k_py_native_module target)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL_PACKAGES;SHARED_OBJECT" "MODULE;INIT_FUNCTION" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(NOT ARG_MODULE)
    message(FATAL_ERROR "k_py_native_module(${target}): MODULE is required")
  endif()
  if(NOT ARG_INIT_FUNCTION)
    string(REGEX REPLACE ".*\\." "" last "${ARG_MODULE}")
    set(ARG_INIT_FUNCTION "PyInit_${last}")
  endif()
  if(ARG_PRIVATE_DEPENDS AND NOT ARG_SHARED_OBJECT)
    message(FATAL_ERROR "k_py_native_module(${target}): PRIVATE_DEPENDS needs SHARED_OBJECT")
  endif()
  if(ARG_SHARED_OBJECT)
    _k_py_shared_native_module(${target} ${ARG_MODULE} ${ARG_INIT_FUNCTION}
      "${ARG_SOURCES}" "${ARG_DEPENDS}" "${ARG_PRIVATE_DEPENDS}")
    _k_py_join_all_packages(${target} ${ARG_EXCLUDE_FROM_ALL_PACKAGES})
    return()
  endif()
  set(registrar ${CMAKE_CURRENT_BINARY_DIR}/${target}_inittab.cpp)
  _k_py_write(${registrar} "// Generated: enters ${ARG_MODULE} in the table of built-in modules.
#include <Python.h>

extern \"C\" PyObject* ${ARG_INIT_FUNCTION}();

namespace {
    struct TRegistrar {
        TRegistrar() {
            PyImport_AppendInittab(\"${ARG_MODULE}\", ${ARG_INIT_FUNCTION});
        }
    } Registrar;
}
")
  add_library(${target} OBJECT ${ARG_SOURCES} ${registrar})
  target_link_libraries(${target} PUBLIC k_python_headers ${ARG_DEPENDS})
  set_property(TARGET ${target} PROPERTY K_PY_KIND native)
  set_property(TARGET ${target} PROPERTY K_PY_DEPENDS ${ARG_DEPENDS})
  _k_py_join_all_packages(${target} ${ARG_EXCLUDE_FROM_ALL_PACKAGES})
endfunction()

# The SHARED_OBJECT form of k_py_native_module: the code as an object library
# (<target>_code, with the usage requirements of both kinds of dependencies),
# the shared object <target>_so made of it and of the private static libraries
# (by file: their own dependencies are the program's), the link options of the
# programs (<target>.imports.rsp) and the resource group <target> that stores
# the shared object and enters the module in the table of built-in modules.
function(_k_py_shared_native_module target module init_function sources depends private_depends)
  add_library(${target}_code OBJECT ${sources})
  target_link_libraries(${target}_code PUBLIC k_python_headers ${depends} ${private_depends})

  set(so_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.so.dir)
  set(so_file ${so_dir}/${target}.so)
  set(rsp ${so_dir}/${target}.imports.rsp)
  add_library(${target}_so MODULE $<TARGET_OBJECTS:${target}_code>)
  set_target_properties(${target}_so PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME ${target} LIBRARY_OUTPUT_DIRECTORY ${so_dir})
  set(static_libs)
  set(shared_libs)
  foreach(lib IN LISTS private_depends)
    get_target_property(type ${lib} TYPE)
    get_target_property(imported ${lib} IMPORTED)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
      list(APPEND static_libs $<TARGET_FILE:${lib}>)
      add_dependencies(${target}_so ${lib})
    else()
      list(APPEND shared_libs ${lib})
    endif()
  endforeach()
  target_link_libraries(${target}_so PRIVATE
    -Wl,--start-group ${static_libs} -Wl,--end-group ${shared_libs})
  if(NOT K_SANITIZE)
    # Protobuf is the program's (cmake/KProto.cmake).
    set_target_properties(${target}_so PROPERTIES K_PROTOBUF_LINK PROGRAM)
  endif()
  # The executable stores a copy without the debugging information (the symbol table
  # stays): a tenth of the size to keep, unpack and map at the first import.
  set(stored_file ${so_dir}/${target}.stored.so)
  add_custom_command(TARGET ${target}_so POST_BUILD
    COMMAND ${K_PYTHON_EXECUTABLE} ${_K_PY_TOOLS_DIR}/so_imports.py $<TARGET_FILE:${target}_so> ${rsp}
    COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:${target}_so> ${stored_file}
    BYPRODUCTS ${rsp} ${stored_file}
    VERBATIM)

  set(spec_path ${CMAKE_CURRENT_BINARY_DIR}/${target}.pyspec)
  _k_py_write(${spec_path} "extension\t${module}\t${stored_file}\t${init_function}\n")
  _k_py_resource_group(${target}
    GENERATE ${K_PYTHON_EXECUTABLE} ${_K_PY_TOOLS_DIR}/gen_package.py ${spec_path}
             ${CMAKE_CURRENT_BINARY_DIR}/${target}.res ${target}
    DEPENDS ${spec_path} ${target}_so ${_K_PY_TOOLS_DIR}/so_imports.py)
  target_link_libraries(${target} PRIVATE py_capi)
  set_property(TARGET ${target} PROPERTY K_PY_DEPENDS ${depends})
  set_property(TARGET ${target} PROPERTY K_PY_LINK_RSP ${rsp})
endfunction()

# Native parts that are not extension modules (object libraries with static
# registrars) declare themselves with this.
function(k_py_native_objects target)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL_PACKAGES" "" "" ${ARGN})
  set_property(TARGET ${target} PROPERTY K_PY_KIND native)
  set_property(TARGET ${target} PROPERTY K_PY_DEPENDS ${ARG_UNPARSED_ARGUMENTS})
  _k_py_join_all_packages(${target} ${ARG_EXCLUDE_FROM_ALL_PACKAGES})
endfunction()

function(k_py_program exe)
  cmake_parse_arguments(ARG "TESTS;ALL_PACKAGES" "MAIN;IDE_VENV" "PACKAGES" ${ARGN})
  set(spec_path ${CMAKE_CURRENT_BINARY_DIR}/${exe}_pymain.pyspec)
  set(spec "raw\tPY_MAIN\t${ARG_MAIN}\n")
  if(DEFINED ARG_IDE_VENV)
    # IDE virtual-environment mode: the program is a plain interpreter command line.
    string(APPEND spec "raw\tVQ_IDE_VENV\t${ARG_IDE_VENV}\n")
  endif()
  _k_py_write(${spec_path} "${spec}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${exe}_pymain.res)
  file(MAKE_DIRECTORY ${out})
  add_custom_command(
    OUTPUT ${out}/${exe}_pymain.S ${out}/${exe}_pymain.cpp ${out}/${exe}_pymain.blob
    COMMAND ${K_PYTHON_EXECUTABLE} ${_K_PY_TOOLS_DIR}/gen_package.py ${spec_path} ${out} ${exe}_pymain
    COMMAND k_res_pack --manifest ${out}/${exe}_pymain.manifest --name ${exe}_pymain --out-dir ${out}
    DEPENDS ${spec_path} k_res_pack ${_K_PY_TOOLS}
    VERBATIM)
  set_source_files_properties(${out}/${exe}_pymain.S PROPERTIES OBJECT_DEPENDS ${out}/${exe}_pymain.blob)
  add_executable(${exe} ${out}/${exe}_pymain.S ${out}/${exe}_pymain.cpp)
  set_target_properties(${exe} PROPERTIES ENABLE_EXPORTS ON POSITION_INDEPENDENT_CODE OFF)
  if(NOT K_SANITIZE)
    set_target_properties(${exe} PROPERTIES K_PROTOBUF_LINK STATIC)
    # Exports what its dynamic list names instead of every symbol (_k_py_program_finalize);
    # backtraces name the other functions from the executable's own symbol table.
    set_target_properties(${exe} PROPERTIES ENABLE_EXPORTS OFF)
    get_target_property(link_options ${exe} LINK_OPTIONS)
    if(link_options)
      list(REMOVE_ITEM link_options -rdynamic)
      set_target_properties(${exe} PROPERTIES LINK_OPTIONS "${link_options}")
    endif()
  endif()
  target_link_options(${exe} PRIVATE -no-pie)
  # The processor check first: its objects then lead the link line, so its initialiser is
  # the first of the program's priority-101 ones (protobuf registers descriptors at 101).
  target_link_libraries(${exe} PRIVATE cpuid_check py_runtime_main k_python_embed)
  if(TARGET k_py_lazy_link)
    # Its definitions take the program's references to the libraries, which the linker
    # then leaves out of the ones the program needs.
    target_link_libraries(${exe} PRIVATE k_py_lazy_link)
  endif()
  # The program does not construct the C++ standard streams (py_runtime_main): nothing
  # in it may use them.
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND ${K_PYTHON_EXECUTABLE} ${_K_PY_TOOLS_DIR}/check_std_streams.py $<TARGET_FILE:${exe}>
    VERBATIM)
  # A symbol that a stored shared object takes from the program and that the program does
  # not export fails the link here, not the object's first import: after every link, also
  # of the program alone (--target), with the link-options files of its shared objects
  # (K_PY_REQUIRED_SYMBOLS, set when the whole tree is read). A change of the check links
  # the programs again, so that it runs on them.
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND ${K_PYTHON_EXECUTABLE} ${_K_PY_TOOLS_DIR}/check_required_symbols.py $<TARGET_FILE:${exe}>
            "$<TARGET_PROPERTY:${exe},K_PY_REQUIRED_SYMBOLS>"
    COMMENT "Checking that ${exe} exports what its shared objects take from it"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS
    ${_K_PY_TOOLS_DIR}/check_required_symbols.py ${_K_PY_TOOLS_DIR}/so_imports.py)
  # The interpreter's archive keeps its old time when the package is upgraded.
  set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS ${K_PY_INTERPRETER_STAMP})
  add_dependencies(${exe} k_py_interpreter_versions)
  set_property(TARGET ${exe} PROPERTY K_PY_PROGRAM_PACKAGES ${ARG_PACKAGES})
  set_property(TARGET ${exe} PROPERTY K_PY_PROGRAM_TESTS ${ARG_TESTS})
  set_property(TARGET ${exe} PROPERTY K_PY_PROGRAM_ALL_PACKAGES ${ARG_ALL_PACKAGES})
  # Deferred arguments are evaluated when the call runs: spell the name out now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _k_py_program_finalize [[${exe}]])")
endfunction()

function(k_py_test name)
  cmake_parse_arguments(ARG "" "PROGRAM;TIMEOUT" "ARGS" ${ARGN})
  if(NOT ARG_PROGRAM)
    message(FATAL_ERROR "k_py_test(${name}): PROGRAM is required")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.out)
  # The shell empties the output directory, then becomes the program.
  add_test(NAME ${name}
    COMMAND sh -c "rm -rf '${out}' && exec \"$0\" \"$@\""
      $<TARGET_FILE:${ARG_PROGRAM}>
      --output-dir ${out} --vq-trace ${out}/ktest.report.trace
      --source-root ${CMAKE_SOURCE_DIR} --build-root ${CMAKE_BINARY_DIR}
      ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "collected 0 items|/ 0 selected" LABELS python)
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

function(k_py_import_test name)
  cmake_parse_arguments(ARG "" "PROGRAM;TIMEOUT" "" ${ARGN})
  if(NOT ARG_PROGRAM)
    message(FATAL_ERROR "k_py_import_test(${name}): PROGRAM is required")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  file(MAKE_DIRECTORY ${dir})
  add_test(NAME ${name} COMMAND ${ARG_PROGRAM} WORKING_DIRECTORY ${dir})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "K_PYTHON_ENTRY_POINT=library.python.testing.import_test.import_test:main"
    TIMEOUT ${ARG_TIMEOUT})
endfunction()

# Runs when the whole tree is read: links the closure of the program's
# packages (objects of every resource group and native module, and the plain
# libraries they depend on).
function(_k_py_program_finalize exe)
  get_property(queue TARGET ${exe} PROPERTY K_PY_PROGRAM_PACKAGES)
  get_property(tests TARGET ${exe} PROPERTY K_PY_PROGRAM_TESTS)
  get_property(all TARGET ${exe} PROPERTY K_PY_PROGRAM_ALL_PACKAGES)
  if(all)
    get_property(every GLOBAL PROPERTY K_PY_ALL_PACKAGES)
    list(APPEND queue ${every})
  endif()
  list(APPEND queue ${K_PY_CORE_TARGETS})
  set(seen)
  set(plain)
  set(rsps)
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR t IN_LIST plain)
      continue()
    endif()
    if(NOT TARGET ${t})
      message(FATAL_ERROR "k_py_program(${exe}): no target ${t}")
    endif()
    get_property(kind TARGET ${t} PROPERTY K_PY_KIND)
    if(NOT kind)
      list(APPEND plain ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_property(rsp TARGET ${t} PROPERTY K_PY_LINK_RSP)
    if(rsp)
      target_link_options(${exe} PRIVATE "@${rsp}")
      set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS ${rsp})
      list(APPEND rsps ${rsp})
    endif()
    get_property(deps TARGET ${t} PROPERTY K_PY_DEPENDS)
    list(APPEND queue ${deps})
    if(tests)
      get_property(test_group TARGET ${t} PROPERTY K_PY_TEST_GROUP)
      if(test_group)
        list(APPEND queue ${test_group})
      endif()
    endif()
  endwhile()
  target_link_libraries(${exe} PRIVATE ${seen} ${plain})
  # The link options pull in what the stored shared objects take from the program; the
  # check after every link of the program (k_py_program) reads them from here.
  set_property(TARGET ${exe} PROPERTY K_PY_REQUIRED_SYMBOLS ${rsps})

  if(NOT K_SANITIZE)
    # The dynamic list: the interpreter's C API and what the stored shared objects take
    # from the program or define along with it (tools/py_embed/export_list.py).
    set(manifests)
    set(blobs)
    foreach(t IN LISTS seen)
      get_property(manifest TARGET ${t} PROPERTY K_PY_MANIFEST)
      if(manifest)
        list(APPEND manifests ${manifest})
        get_property(blob TARGET ${t} PROPERTY K_PY_BLOB)
        list(APPEND blobs ${blob})
      endif()
    endforeach()
    get_target_property(exe_dir ${exe} BINARY_DIR)
    set(export_list ${exe_dir}/${exe}.exports)
    add_custom_command(OUTPUT ${export_list}
      COMMAND ${K_PYTHON_EXECUTABLE} ${_K_PY_TOOLS_DIR}/export_list.py ${export_list}
              --archive ${K_PYTHON_LIBPL}/libpython3.11.a --cache ${CMAKE_BINARY_DIR}/k_py_file_facts
              --manifests ${manifests}
      DEPENDS ${blobs} ${_K_PY_TOOLS_DIR}/export_list.py ${_K_PY_TOOLS_DIR}/so_imports.py ${K_PY_INTERPRETER_STAMP}
      COMMENT "Listing the symbols ${exe} exports"
      VERBATIM)
    add_custom_target(${exe}_exports DEPENDS ${export_list})
    add_dependencies(${exe}_exports ${seen})
    add_dependencies(${exe} ${exe}_exports)
    target_link_options(${exe} PRIVATE "LINKER:--dynamic-list=${export_list}")
    set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS ${export_list})
    # Protobuf is linked from its static library (K_PROTOBUF_LINK, cmake/KProto.cmake),
    # whether or not the program's own code uses it: the stored shared objects and the
    # Python protobuf extension bind to the program's copy, and their link options
    # (K_PY_LINK_RSP) require what they take from it. All of protobuf's own schema
    # files are in its generated pool, which the Python protobuf module builds on.
    if(TARGET PkgConfig::K_PROTOBUF)
      target_link_libraries(${exe} PRIVATE PkgConfig::K_PROTOBUF)
      target_link_options(${exe} PRIVATE "@${K_PROTOBUF_STATIC_FILES_RSP}")
      set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS ${K_PROTOBUF_STATIC_FILES_RSP})
      add_dependencies(${exe} k_protobuf_static)
    endif()
    # Sections the default linker script does not gather (program_sections.ld).
    target_link_options(${exe} PRIVATE "LINKER:-T,${_K_PY_TOOLS_DIR}/program_sections.ld")
    set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS ${_K_PY_TOOLS_DIR}/program_sections.ld)
    # The C++ runtime at the head of the program's libraries: the dynamic loader looks
    # every symbol of every library up in that order, and most of the look-ups at start
    # are of its symbols (the sanitizers' runtimes must come first). (Before the objects,
    # so --as-needed, the compiler's default, would drop it.)
    target_link_options(${exe} BEFORE PRIVATE "LINKER:--push-state,--no-as-needed" -lstdc++ "LINKER:--pop-state")
  endif()
endfunction()
