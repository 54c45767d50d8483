# Protobuf schemas: native message classes and Python modules from .proto files.
#
#   k_proto_library(<target>
#     PROTOS  a.proto sub/b.proto   # relative to the current source directory
#     DEPENDS <other k_proto_library targets whose files these import>
#     [GRPC_PYTHON]                 # also write <name>_pb2_grpc.py modules
#     [GRPC_CPP]                    # also write the C++ service stubs <name>.grpc.pb.h/.cc
#                                   # (Debian's grpc_cpp_plugin) as the static library
#                                   # <target>_grpc, which links <target> and grpc++
#     [PY_TEST_SOURCES tests/t.py])  # Python test modules of the schemas (source tree),
#                                    # the TEST_SOURCES of <target>_py: they run inside
#                                    # the programs that take the packages' tests
#                                    # (python_tests)
#
# One protoc run (Debian's protoc 3.21) per library writes, for every file, at
# its repository path:
#   - <name>.pb.h/.pb.cc into the build tree, completed by protoc-gen-kpp
#     (tools/protoc_plugin: PrintJSON and the accessor aliases). They form the
#     static library <target>_objs; consumers link <target>, which pulls it in
#     whole-archive so that
#     each file's descriptor is registered even when no native code names its
#     classes: before main, or, in the Python programs, when the Python protobuf
#     module first loads (tools/protoc_plugin/defer_descriptors.py,
#     library/cpp/protobuf/registration). It links protobuf (in the Python
#     programs from its static library, K_PROTOBUF_LINK below): Python's native
#     backend and the program then share one generated descriptor pool.
#   - <name>_pb2.py (and <name>_pb2_grpc.py) under ${K_PROTO_PY_ROOT}; they are
#     embedded through k_py_package (cmake/KPython.cmake, when the tree has
#     included it) as the package target <target>_py, which depends on the
#     <dep>_py of every DEPENDS and on <target> (a program that embeds the
#     modules links the native classes they bind to).
# Import paths: the repository root and /usr/include (google/protobuf/*.proto).

include_guard(GLOBAL)

find_program(K_PROTOC protoc REQUIRED)
find_program(K_GRPC_PYTHON_PLUGIN grpc_python_plugin REQUIRED)
find_program(K_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(K_PROTOBUF REQUIRED IMPORTED_TARGET GLOBAL protobuf)
find_path(K_PROTOBUF_PROTO_DIR google/protobuf/descriptor.proto PATHS /usr/include REQUIRED)

set(K_PROTO_PY_ROOT ${CMAKE_BINARY_DIR}/proto_py CACHE INTERNAL "Root of the generated Python protobuf modules")

# How a target links protobuf follows its own property K_PROTOBUF_LINK, which the
# Python programs set (cmake/KPython.cmake): STATIC takes Debian's static library
# (the same release as the shared one), so that the program's protobuf symbols are
# bound when it is linked rather than by the dynamic loader at every start; PROGRAM
# links none, for a shared object that the program loads and that binds to the
# program's copy (one process must hold a single protobuf: each copy has a generated
# pool of its own). Any other target links the shared library.
# The static library is linked as a copy whose built-in schema files register when
# the program registers its own deferred ones (tools/protoc_plugin/defer_static_library.py).
if(NOT K_SANITIZE)
  find_file(K_PROTOBUF_DEBIAN_STATIC_LIBRARY libprotobuf.a PATHS /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH REQUIRED)
  set(K_PROTOBUF_STATIC_LIBRARY ${CMAKE_BINARY_DIR}/protobuf_static/libprotobuf.a CACHE INTERNAL "")
  # Link options that take all of protobuf's own schema files into a program.
  set(K_PROTOBUF_STATIC_FILES_RSP ${CMAKE_BINARY_DIR}/protobuf_static/files.rsp CACHE INTERNAL "")
  add_custom_command(OUTPUT ${K_PROTOBUF_STATIC_LIBRARY} ${K_PROTOBUF_STATIC_FILES_RSP}
    COMMAND ${K_PYTHON_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/protoc_plugin/defer_static_library.py
            ${K_PROTOBUF_DEBIAN_STATIC_LIBRARY} ${K_PROTOBUF_STATIC_LIBRARY} ${K_PROTOBUF_STATIC_FILES_RSP}
    DEPENDS ${K_PROTOBUF_DEBIAN_STATIC_LIBRARY} ${CMAKE_SOURCE_DIR}/tools/protoc_plugin/defer_static_library.py
    COMMENT "Deferring the registration of protobuf's own schema files"
    VERBATIM)
  add_custom_target(k_protobuf_static DEPENDS ${K_PROTOBUF_STATIC_LIBRARY} ${K_PROTOBUF_STATIC_FILES_RSP})
  get_target_property(_k_shared PkgConfig::K_PROTOBUF INTERFACE_LINK_LIBRARIES)
  set(_k_static "$<STREQUAL:$<TARGET_PROPERTY:K_PROTOBUF_LINK>,STATIC>")
  set(_k_none "$<STREQUAL:$<TARGET_PROPERTY:K_PROTOBUF_LINK>,PROGRAM>")
  set(_k_libs "$<${_k_static}:${K_PROTOBUF_STATIC_LIBRARY}>" "$<${_k_static}:-lz>")
  foreach(_k_lib IN LISTS _k_shared)
    list(APPEND _k_libs "$<$<NOT:$<OR:${_k_static},${_k_none}>>:${_k_lib}>")
  endforeach()
  set_target_properties(PkgConfig::K_PROTOBUF PROPERTIES INTERFACE_LINK_LIBRARIES "${_k_libs}")
endif()

# The plugin and the runtime support library are built once, wherever the
# first schema library is declared.
if(NOT TARGET k_protoc_plugin)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/protoc_plugin ${CMAKE_BINARY_DIR}/tools/protoc_plugin)
endif()
get_property(k_proto_runtime_added GLOBAL PROPERTY K_PROTOBUF_RUNTIME_ADDED)
if(NOT k_proto_runtime_added)
  add_subdirectory(${CMAKE_SOURCE_DIR}/library/cpp/protobuf ${CMAKE_BINARY_DIR}/library/cpp/protobuf)
endif()

function(k_proto_library target)
  cmake_parse_arguments(ARG "GRPC_PYTHON;GRPC_CPP" "" "PROTOS;DEPENDS;PY_TEST_SOURCES" ${ARGN})
  if(NOT ARG_PROTOS)
    message(FATAL_ERROR "k_proto_library(${target}): no PROTOS")
  endif()

  file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(proto_files)
  set(cpp_sources)
  set(cpp_headers)
  set(py_files)
  set(grpc_sources)
  set(grpc_headers)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    list(APPEND proto_files ${abs})
    list(APPEND cpp_sources ${CMAKE_BINARY_DIR}/${stem}.pb.cc)
    list(APPEND cpp_headers ${CMAKE_BINARY_DIR}/${stem}.pb.h)
    list(APPEND py_files ${K_PROTO_PY_ROOT}/${stem}_pb2.py)
    if(ARG_GRPC_CPP)
      list(APPEND grpc_sources ${CMAKE_BINARY_DIR}/${stem}.grpc.pb.cc)
      list(APPEND grpc_headers ${CMAKE_BINARY_DIR}/${stem}.grpc.pb.h)
    endif()
    if(ARG_GRPC_PYTHON)
      list(APPEND py_files ${K_PROTO_PY_ROOT}/${stem}_pb2_grpc.py)
    endif()
  endforeach()

  set(grpc_args)
  if(ARG_GRPC_PYTHON)
    set(grpc_args
      --plugin=protoc-gen-grpc_python=${K_GRPC_PYTHON_PLUGIN}
      --grpc_python_out=${K_PROTO_PY_ROOT})
  endif()
  if(ARG_GRPC_CPP)
    list(APPEND grpc_args
      --plugin=protoc-gen-grpc_cpp=${K_GRPC_CPP_PLUGIN}
      --grpc_cpp_out=${CMAKE_BINARY_DIR})
  endif()

  # Rebuild when an imported schema changes: the transitive .proto files.
  set(dep_protos)
  foreach(dep IN LISTS ARG_DEPENDS)
    list(APPEND dep_protos "$<GENEX_EVAL:$<TARGET_PROPERTY:${dep}_objs,K_PROTO_FILES>>")
  endforeach()

  add_custom_command(
    OUTPUT ${cpp_sources} ${cpp_headers} ${grpc_sources} ${grpc_headers} ${py_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${K_PROTO_PY_ROOT}
    COMMAND ${K_PROTOC}
      -I${CMAKE_SOURCE_DIR} -I${K_PROTOBUF_PROTO_DIR}
      --cpp_out=${CMAKE_BINARY_DIR}
      --plugin=protoc-gen-kpp=$<TARGET_FILE:k_protoc_plugin>
      --kpp_out=${CMAKE_BINARY_DIR}
      --python_out=${K_PROTO_PY_ROOT}
      ${grpc_args}
      ${proto_files}
    COMMAND ${K_PYTHON_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/protoc_plugin/defer_descriptors.py ${cpp_sources}
    DEPENDS ${proto_files} ${dep_protos} k_protoc_plugin ${K_PROTOC}
      ${CMAKE_SOURCE_DIR}/tools/protoc_plugin/defer_descriptors.py
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Generating protobuf code of ${rel_dir}"
    COMMAND_EXPAND_LISTS
    VERBATIM)

  # The classes; consumers link <target>, which pulls in every object.
  add_library(${target}_objs STATIC ${cpp_sources} ${cpp_headers})
  set_property(TARGET ${target}_objs PROPERTY K_PROTO_FILES "${proto_files};${dep_protos}")
  target_link_libraries(${target}_objs PUBLIC library_cpp_protobuf PkgConfig::K_PROTOBUF)
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(${target}_objs PUBLIC ${dep})
  endforeach()
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}_objs>")
  set_property(TARGET ${target} PROPERTY K_PROTO_LIBRARY ON)
  # The service stubs apart: a program that holds the messages (the Python modules
  # bind to them) does not bind the gRPC libraries unless it calls the services.
  if(ARG_GRPC_CPP)
    if(NOT TARGET PkgConfig::K_GRPCPP)
      pkg_check_modules(K_GRPCPP REQUIRED IMPORTED_TARGET GLOBAL grpc++)
    endif()
    add_library(${target}_grpc STATIC ${grpc_sources} ${grpc_headers})
    target_link_libraries(${target}_grpc PUBLIC ${target} PkgConfig::K_GRPCPP)
  endif()

  # The Python modules, embedded when the embedding functions are there.
  if(ARG_PY_TEST_SOURCES AND NOT COMMAND k_py_package)
    message(FATAL_ERROR "k_proto_library(${target}): PY_TEST_SOURCES run embedded; include(KPython) first")
  endif()
  if(COMMAND k_py_package)
    set(py_names)
    foreach(f IN LISTS py_files)
      file(RELATIVE_PATH name ${K_PROTO_PY_ROOT}/${rel_dir} ${f})
      list(APPEND py_names ${name})
    endforeach()
    set(py_deps)
    foreach(dep IN LISTS ARG_DEPENDS)
      list(APPEND py_deps ${dep}_py)
    endforeach()
    # The native classes come along: under the native Python backend a _pb2
    # module binds to the descriptors they register before main.
    k_py_package(${target}_py
      ROOT ${K_PROTO_PY_ROOT}
      SOURCES ${py_names}
      TEST_SOURCES ${ARG_PY_TEST_SOURCES}
      DEPENDS ${py_deps} ${target})
  endif()
endfunction()
