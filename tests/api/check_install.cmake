# Installs the built library into a scratch prefix and uses it from outside
# the source tree twice: a CMake project with find_package(quorvel) and a
# plain compiler call with the flags from pkg-config. Also checks that the
# installed shared object carries the versioned soname.
# Usage: cmake -DBUILD_DIR= -DWORK_DIR= -DCLIENT_SOURCE= -DCONSUMER_DIR=
#              -DC_COMPILER= -DGENERATOR= -DREADELF= [-DSANITIZE_FLAGS=]
#              -P check_install.cmake
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGV}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE installed_so LIST_DIRECTORIES false ${prefix}/*/libquorvel.so)
list(LENGTH installed_so count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one installed libquorvel.so, found: ${installed_so}")
endif()
get_filename_component(libdir ${installed_so} DIRECTORY)
foreach(name libquorvel.so.1 libquorvel.so.1.0.0)
  if(NOT EXISTS ${libdir}/${name})
    message(FATAL_ERROR "${name} not installed in ${libdir}")
  endif()
endforeach()
if(NOT EXISTS ${prefix}/include/quorvel.h)
  message(FATAL_ERROR "quorvel.h not installed in ${prefix}/include")
endif()

if(NOT EXISTS ${prefix}/bin/quorvel-run)
  message(FATAL_ERROR "quorvel-run not installed in ${prefix}/bin")
endif()
run(${prefix}/bin/quorvel-run --help)

run(${READELF} -d ${libdir}/libquorvel.so.1.0.0)
if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[libquorvel\\.so\\.1\\]")
  message(FATAL_ERROR "soname is not libquorvel.so.1:\n${run_output}")
endif()

# find_package
set(cmake_build ${WORK_DIR}/cmake-consumer)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${cmake_build} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCLIENT_SOURCE=${CLIENT_SOURCE}
    -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
run(${CMAKE_COMMAND} --build ${cmake_build})
run(${cmake_build}/consumer)
message(STATUS "find_package consumer: ${run_output}")

# pkg-config. The .pc file names the configured prefix; a relocated install
# is consumed by redefining it, as packagers do.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
    pkg-config --define-variable=prefix=${prefix} --cflags --libs quorvel)
string(STRIP "${run_output}" pkg_flags)
separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")
if(NOT pkg_flags MATCHES "-I${prefix}/include" OR NOT pkg_flags MATCHES "-lquorvel")
  message(FATAL_ERROR "pkg-config flags do not name the installed library: ${pkg_flags}")
endif()
set(pkg_client ${WORK_DIR}/pkg-consumer)
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror -pedantic ${sanitize}
    ${CLIENT_SOURCE} -o ${pkg_client} ${pkg_flags})
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${pkg_client})
message(STATUS "pkg-config consumer: ${run_output}")
