# Installation: the library, its header, a CMake package, a pkg-config file
# and the Python package, all under the GNU directory layout of the prefix
# (on Debian with prefix /usr the library goes to lib/<multiarch triplet>).
include(CMakePackageConfigHelpers)

install(TARGETS quorvel EXPORT quorvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The C++ interface, header-only over quorvel.h, beside it; its pagmo2
# adapter only where pagmo2 is there to use it.
install(FILES ${PROJECT_SOURCE_DIR}/include/quorvel.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
find_package(Pagmo CONFIG QUIET)
if(Pagmo_FOUND)
  install(FILES ${PROJECT_SOURCE_DIR}/include/quorvel/pagmo.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvel)
endif()

install(EXPORT quorvelTargets NAMESPACE quorvel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorvelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvelConfig.cmake
  ${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)

# pkg-config: the file is written at install time, so that it names the
# prefix actually installed to (also with `cmake --install --prefix`), with
# absolute directories as distributions expect.
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kind}}")
    set(_pc_${_kind} "${CMAKE_INSTALL_${_kind}}")
  else()
    set(_pc_${_kind} "\\\${prefix}/${CMAKE_INSTALL_${_kind}}")
  endif()
endforeach()
install(CODE "
  set(QUORVEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QUORVEL_PC_LIBDIR \"${_pc_LIBDIR}\")
  set(QUORVEL_PC_INCLUDEDIR \"${_pc_INCLUDEDIR}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/quorvel.pc.in\"
                 \"${PROJECT_BINARY_DIR}/install-time/quorvel.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/install-time/quorvel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Python package, to where the prefix's own interpreter finds it: the one in
# <prefix>/bin, else the system's, else the one the build found. A file
# written at install time tells the package which library directory it was
# installed beside.
find_package(Python3 COMPONENTS Interpreter)
set(QUORVEL_PREFIX_PYTHON "")
foreach(_candidate ${CMAKE_INSTALL_PREFIX}/bin/python3 /usr/bin/python3)
  if(NOT QUORVEL_PREFIX_PYTHON AND EXISTS ${_candidate})
    set(QUORVEL_PREFIX_PYTHON ${_candidate})
  endif()
endforeach()
if(NOT QUORVEL_PREFIX_PYTHON AND Python3_Interpreter_FOUND)
  set(QUORVEL_PREFIX_PYTHON ${Python3_EXECUTABLE})
endif()
set(_python_dir "")
if(QUORVEL_PREFIX_PYTHON)
  execute_process(COMMAND ${QUORVEL_PREFIX_PYTHON}
                          ${PROJECT_SOURCE_DIR}/cmake/python_install_dir.py ${CMAKE_INSTALL_PREFIX}
    OUTPUT_VARIABLE _python_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _python_result)
  if(NOT _python_result EQUAL 0)
    set(_python_dir "")
  endif()
endif()
set(QUORVEL_INSTALL_PYTHONDIR "${_python_dir}" CACHE STRING
  "Directory under the prefix for the Python package (empty: do not install it)")

file(STRINGS ${PROJECT_SOURCE_DIR}/python/quorvel/__init__.py _python_version
  REGEX "^__version__ = ")
if(NOT _python_version STREQUAL "__version__ = \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "python/quorvel/__init__.py says ${_python_version}, "
                      "the project is ${PROJECT_VERSION}")
endif()

if(QUORVEL_INSTALL_PYTHONDIR)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/quorvel
    DESTINATION ${QUORVEL_INSTALL_PYTHONDIR}
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  install(CODE "
    set(_libdir \"${CMAKE_INSTALL_LIBDIR}\")
    if(NOT IS_ABSOLUTE \"\${_libdir}\")
      set(_libdir \"\${CMAKE_INSTALL_PREFIX}/\${_libdir}\")
    endif()
    set(_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUORVEL_INSTALL_PYTHONDIR}/quorvel/_install.py\")
    message(STATUS \"Installing: \${_file}\")
    file(WRITE \"\${_file}\"
      \"# Written by cmake --install: where the library of this install is.\\nLIBRARY_DIR = \\\"\${_libdir}\\\"\\n\")
  ")
endif()

# The same package as a pure-Python wheel, which pip installs offline into
# any Python >= 3.8 (pyenv's, conda's, a virtual environment), also where the
# prefix's dist-packages is not seen. Made by the build with the system's
# interpreter and the standard library alone, installed under share/quorvel.
set(QUORVEL_WHEEL_PYTHON "")
foreach(_candidate /usr/bin/python3 ${QUORVEL_PREFIX_PYTHON} ${Python3_EXECUTABLE})
  if(NOT QUORVEL_WHEEL_PYTHON AND EXISTS "${_candidate}")
    set(QUORVEL_WHEEL_PYTHON ${_candidate})
  endif()
endforeach()
if(QUORVEL_WHEEL_PYTHON)
  set(QUORVEL_WHEEL
    ${PROJECT_BINARY_DIR}/python/dist/quorvel-${PROJECT_VERSION}-py3-none-any.whl)
  file(GLOB _wheel_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/quorvel/*.py)
  add_custom_command(OUTPUT ${QUORVEL_WHEEL}
    COMMAND ${QUORVEL_WHEEL_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/make_wheel.py
            ${PROJECT_SOURCE_DIR}/python ${PROJECT_VERSION} ${PROJECT_BINARY_DIR}/python/dist
    DEPENDS ${_wheel_sources} ${PROJECT_SOURCE_DIR}/python/pyproject.toml
            ${PROJECT_SOURCE_DIR}/python/README.md ${PROJECT_SOURCE_DIR}/cmake/make_wheel.py
    COMMENT "Python wheel ${QUORVEL_WHEEL}" VERBATIM)
  add_custom_target(python_wheel ALL DEPENDS ${QUORVEL_WHEEL})
  install(FILES ${QUORVEL_WHEEL} DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel)
endif()

# User tools, run straight from the source tree or from the prefix's bin/.
# With the tools built, bin/quorvel-run is the native launcher
# (tools/launcher), which starts plain --local runs itself and hands every
# other command line to the Python launcher in the data directory, beside
# its module. Without them the Python launcher is bin/quorvel-run itself,
# loading its module from the data directory. The module is compiled at
# install time for the system's python3 (a script would be compiled on
# every start, which the tasks wait for).
if(QUORVEL_BUILD_TOOLS)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/quorvel-run
          DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel)
else()
  file(RELATIVE_PATH _launcher_module_dir ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_FULL_DATADIR}/quorvel)
  file(READ ${PROJECT_SOURCE_DIR}/tools/quorvel-run _launcher)
  string(REPLACE "MODULE_DIR = os.path.join(os.pardir, \"share\", \"quorvel\")"
         "MODULE_DIR = \"${_launcher_module_dir}\"" _installed_launcher "${_launcher}")
  if(_installed_launcher STREQUAL _launcher AND NOT _launcher_module_dir STREQUAL "../share/quorvel")
    message(FATAL_ERROR "tools/quorvel-run no longer names MODULE_DIR as install.cmake expects")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/tools/quorvel-run "${_installed_launcher}")
  install(PROGRAMS ${PROJECT_BINARY_DIR}/tools/quorvel-run DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/quorvel_run.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel)
if(EXISTS /usr/bin/python3)
  install(CODE "
    execute_process(COMMAND /usr/bin/python3 -m py_compile
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/quorvel/quorvel_run.py\"
      RESULT_VARIABLE _compiled)
    if(NOT _compiled EQUAL 0)
      message(WARNING \"could not compile quorvel_run.py; quorvel-run compiles it on each start\")
    endif()
  ")
endif()

# A system-wide install is only found by the loader once its cache knows the
# new soname; a staged install (DESTDIR) leaves that to the package manager.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(CODE "
    if(NOT \"\$ENV{DESTDIR}\" AND CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
      find_program(_ldconfig ldconfig PATHS /sbin /usr/sbin)
      if(_ldconfig)
        execute_process(COMMAND \${_ldconfig} RESULT_VARIABLE _ldconfig_result)
        if(NOT _ldconfig_result EQUAL 0)
          message(WARNING \"ldconfig failed; run it as root so that the loader finds libquorvel.so.1\")
        endif()
      endif()
    endif()
  ")
endif()
