# SPDX-License-Identifier: Apache-2.0
# One step of the installation test, run with cmake -P:
#   -DSTEP=install       install the build tree BUILD_DIR into PREFIX
#   -DSTEP=find_package  build consumer/ against PREFIX with find_package(zel)
#                        and run it, linked with zel::zel and with zel::zel_static
#   -DSTEP=pkg_config    compile consumer/consumer.c with the flags that
#                        `pkg-config zel` gives and run it
#   -DSTEP=tool          run the installed zel-enhance
# Other variables: WORK_DIR (scratch folder), CONFIG, GENERATOR, C_COMPILER,
# C_FLAGS and LINKER_FLAGS (those of the build, so that sanitizer builds link).
cmake_minimum_required(VERSION 3.16)

function(run_checked)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(consumer_dir ${CMAKE_CURRENT_LIST_DIR}/consumer)

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run_checked(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --config ${CONFIG})
  foreach(f include/zel.h lib/cmake/zel/zelConfig.cmake lib/cmake/zel/zelConfigVersion.cmake
            lib/pkgconfig/zel.pc)
    if(NOT EXISTS ${PREFIX}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()

elseif(STEP STREQUAL "find_package")
  set(build ${WORK_DIR}/find_package)
  file(REMOVE_RECURSE ${build})
  run_checked(${CMAKE_COMMAND} -S ${consumer_dir} -B ${build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${CONFIG}
    -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${C_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
    -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
  run_checked(${CMAKE_COMMAND} --build ${build} --config ${CONFIG})
  run_checked(${build}/consumer_shared)
  run_checked(${build}/consumer_static)

elseif(STEP STREQUAL "pkg_config")
  find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
  run_checked(${PKG_CONFIG} --cflags zel)
  separate_arguments(cflags UNIX_COMMAND "${run_output}")
  run_checked(${PKG_CONFIG} --libs zel)
  separate_arguments(libs UNIX_COMMAND "${run_output}")
  run_checked(${PKG_CONFIG} --variable=libdir zel)
  string(STRIP "${run_output}" libdir)
  separate_arguments(build_flags UNIX_COMMAND "${C_FLAGS} ${LINKER_FLAGS}")
  file(MAKE_DIRECTORY ${WORK_DIR})
  set(program ${WORK_DIR}/consumer_pkg_config)
  run_checked(${C_COMPILER} ${build_flags} ${cflags} ${consumer_dir}/consumer.c -o ${program}
    ${libs} -Wl,-rpath,${libdir})
  run_checked(${program})

elseif(STEP STREQUAL "tool")
  run_checked(${PREFIX}/bin/zel-enhance --version)

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
