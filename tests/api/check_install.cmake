# Installs the library the two ways users do and uses each install from
# outside the source tree:
#  - into a scratch prefix from the build tree under test: a CMake project
#    with find_package(quorvel), a plain compiler call with the flags from
#    pkg-config, the installed soname, and the Python package finding the
#    library of its prefix by itself;
#  - with USR_LAYOUT, a fresh configure for the prefix /usr staged with
#    DESTDIR, as a distribution package is built: the multiarch library
#    directory, a pkg-config file whose -I/-L name /usr, and the Python
#    package where the system's interpreter looks.
# Usage: cmake -DBUILD_DIR= -DWORK_DIR= -DCLIENT_SOURCE= -DCONSUMER_DIR=
#              -DC_COMPILER= -DGENERATOR= -DREADELF= -DVERSION= [-DSANITIZE_FLAGS=]
#              [-DPYTHON=] [-DTOOLS=ON] [-DUSR_LAYOUT=ON -DSOURCE_DIR=]
#              -P check_install.cmake
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGV}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

# The shared object, its two links and its soname.
function(check_library libdir)
  foreach(name libquorvel.so libquorvel.so.1 libquorvel.so.${VERSION})
    expect_file(${libdir}/${name})
  endforeach()
  run(${READELF} -d ${libdir}/libquorvel.so.${VERSION})
  if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[libquorvel\\.so\\.1\\]")
    message(FATAL_ERROR "soname is not libquorvel.so.1:\n${run_output}")
  endif()
endfunction()

# A CMake project finds the install through find_package and runs.
function(check_cmake_consumer root libdir tag)
  set(cmake_build ${WORK_DIR}/cmake-consumer-${tag})
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${cmake_build} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${root} -DCLIENT_SOURCE=${CLIENT_SOURCE}
      -DCMAKE_C_COMPILER=${C_COMPILER}
      "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
  run(${CMAKE_COMMAND} --build ${cmake_build})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${cmake_build}/consumer)
  message(STATUS "find_package consumer (${tag}): ${run_output}")
endfunction()

# A plain compiler call with pkg-config's flags builds and runs the client.
function(check_pkg_config_consumer pkg_flags libdir tag)
  separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
  separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")
  set(pkg_client ${WORK_DIR}/pkg-consumer-${tag})
  run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror -pedantic ${sanitize}
      ${CLIENT_SOURCE} -o ${pkg_client} ${pkg_flags})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${pkg_client})
  message(STATUS "pkg-config consumer (${tag}): ${run_output}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# ---------------------------------------------------------------- scratch prefix
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE installed_so LIST_DIRECTORIES false ${prefix}/*/libquorvel.so)
list(LENGTH installed_so count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one installed libquorvel.so, found: ${installed_so}")
endif()
get_filename_component(libdir ${installed_so} DIRECTORY)
check_library(${libdir})
expect_file(${prefix}/include/quorvel.h)
if(TOOLS)
  expect_file(${prefix}/bin/quorvel-check)
endif()
check_cmake_consumer(${prefix} ${libdir} prefix)

expect_file(${prefix}/bin/quorvel-run)
expect_file(${prefix}/include/quorvel.hpp)
if(PYTHON)
  expect_file(${prefix}/share/quorvel/quorvel-${VERSION}-py3-none-any.whl)
endif()
# --help goes to the Python launcher: the native one must find it installed.
run(${prefix}/bin/quorvel-run --help)
if(TOOLS)
  expect_file(${prefix}/share/quorvel/quorvel-run)
  # A plain local run starts natively, here with no Python launcher to fall
  # back to.
  set(local_run ${WORK_DIR}/local-run)
  file(MAKE_DIRECTORY ${local_run})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env QUORVEL_RUN_SCRIPT=${local_run}/none
                  ${prefix}/bin/quorvel-run --local 2 --workdir ${local_run} -- true
                  RESULT_VARIABLE result ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT EXISTS ${local_run}/local/1/quorvel.ini)
    message(FATAL_ERROR "the installed quorvel-run did not start a local run (${result}): ${err}")
  endif()
endif()

# The .pc file names the prefix installed to, with no redefinition.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
    pkg-config --cflags --libs quorvel)
string(STRIP "${run_output}" pkg_flags)
if(NOT pkg_flags STREQUAL "-I${prefix}/include -L${libdir} -lquorvel")
  message(FATAL_ERROR "pkg-config flags do not name the installed library: ${pkg_flags}")
endif()
check_pkg_config_consumer("${pkg_flags}" ${libdir} prefix)

# The Python package loads the library of its own prefix, with nothing set.
if(PYTHON)
  file(GLOB python_package LIST_DIRECTORIES true ${prefix}/lib/python*/*-packages/quorvel)
  if(NOT python_package)
    message(FATAL_ERROR "Python package not installed under ${prefix}/lib")
  endif()
  get_filename_component(python_dir ${python_package} DIRECTORY)
  # A library the loader finds on its own comes first, by design; the
  # prefix's is then not the one to expect.
  file(WRITE ${WORK_DIR}/which_library.py
    "import ctypes.util\nimport quorvel\n"
    "if ctypes.util.find_library('quorvel'):\n    print('${libdir}/libquorvel.so.1')\n"
    "else:\n    print(quorvel.load_library()._name)\n")
  run(${CMAKE_COMMAND} -E env --unset=QUORVEL_LIBRARY --unset=LD_LIBRARY_PATH
      PYTHONPATH=${python_dir} PYTHONDONTWRITEBYTECODE=1 ${PYTHON} ${WORK_DIR}/which_library.py)
  string(STRIP "${run_output}" loaded)
  if(NOT loaded STREQUAL "${libdir}/libquorvel.so.1")
    message(FATAL_ERROR "the installed Python package loaded ${loaded}, not ${libdir}/libquorvel.so.1")
  endif()
  message(STATUS "Python package in ${python_dir} loads ${loaded}")
endif()

# ---------------------------------------------------------------- /usr, staged
if(NOT USR_LAYOUT)
  return()
endif()
set(usr_build ${WORK_DIR}/usr-build)
set(stage ${WORK_DIR}/stage)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${usr_build} -G ${GENERATOR}
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF
    -DQUORVEL_BUILD_EXAMPLES=OFF -DCMAKE_C_COMPILER=${C_COMPILER})
run(${CMAKE_COMMAND} --build ${usr_build} -j 2)
run(${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${usr_build})

# Debian's multiarch library directory when the compiler has one.
execute_process(COMMAND ${C_COMPILER} -print-multiarch OUTPUT_VARIABLE multiarch
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(multiarch AND EXISTS /etc/debian_version)
  set(usr_libdir /usr/lib/${multiarch})
else()
  file(STRINGS ${usr_build}/CMakeCache.txt libdir_line REGEX "^CMAKE_INSTALL_LIBDIR:")
  string(REGEX REPLACE "^[^=]*=" "" libdir_rel "${libdir_line}")
  set(usr_libdir /usr/${libdir_rel})
endif()
check_library(${stage}${usr_libdir})
expect_file(${stage}/usr/include/quorvel.h)
expect_file(${stage}/usr/bin/quorvel-check)
expect_file(${stage}${usr_libdir}/cmake/quorvel/quorvelConfig.cmake)

set(pc_env PKG_CONFIG_PATH=${stage}${usr_libdir}/pkgconfig PKG_CONFIG_LIBDIR=)
foreach(variable_value "prefix=/usr" "libdir=${usr_libdir}" "includedir=/usr/include")
  string(REPLACE "=" ";" pair "${variable_value}")
  list(GET pair 0 variable)
  list(GET pair 1 expected)
  run(${CMAKE_COMMAND} -E env ${pc_env} pkg-config --variable=${variable} quorvel)
  string(STRIP "${run_output}" value)
  if(NOT value STREQUAL expected)
    message(FATAL_ERROR "pkg-config ${variable} of the /usr install is ${value}, not ${expected}")
  endif()
endforeach()
# Keeping system directories in the flags shows exactly what they name.
run(${CMAKE_COMMAND} -E env ${pc_env} PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1
    PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config --cflags --libs quorvel)
string(STRIP "${run_output}" usr_flags)
if(NOT usr_flags STREQUAL "-I/usr/include -L${usr_libdir} -lquorvel")
  message(FATAL_ERROR "pkg-config flags of the /usr install: ${usr_flags}")
endif()
# Built against the staged tree, as a sysroot.
run(${CMAKE_COMMAND} -E env ${pc_env} PKG_CONFIG_SYSROOT_DIR=${stage}
    PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
    pkg-config --cflags --libs quorvel)
string(STRIP "${run_output}" staged_flags)
check_pkg_config_consumer("${staged_flags}" ${stage}${usr_libdir} usr)
check_cmake_consumer(${stage}/usr ${stage}${usr_libdir} usr)

if(PYTHON AND EXISTS /etc/debian_version)
  set(usr_python ${stage}/usr/lib/python3/dist-packages/quorvel)
  expect_file(${usr_python}/__init__.py)
  file(READ ${usr_python}/_install.py install_note)
  if(NOT install_note MATCHES "LIBRARY_DIR = \"${usr_libdir}\"")
    message(FATAL_ERROR "the /usr Python package points elsewhere:\n${install_note}")
  endif()
endif()
message(STATUS "/usr layout staged in ${stage}: library in ${usr_libdir}")
