# Installs the build into a fresh prefix and checks what an application gets from it:
# a CMake consumer that asks for C++14 and is raised to the package's C++17, a consumer
# built from the pkg-config file alone, and the installed programs started from that
# prefix, which the loader does not search.
include(${SOURCE_DIR}/tests/support/InstallAndBuild.cmake)
install_and_build(${SOURCE_DIR}/tests/consumer "${CONSUMER_FLAGS}" "${CONSUMER_FLAGS}")
set(prefix ${WORK_DIR}/prefix)
unset(ENV{LD_LIBRARY_PATH})

function(expect_consumer_output program)
  execute_process(COMMAND ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  message(STATUS "${program} printed: ${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} failed: ${rc}")
  endif()
  if(NOT out MATCHES "^http://127.0.0.1:1/api/info down")
    message(FATAL_ERROR "unexpected output of ${program}: ${out}")
  endif()
endfunction()

expect_consumer_output(${WORK_DIR}/build/consumer)

# pkg-config: the flags and libraries of srvclient.pc (srvclient-qt6.pc) are enough.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs srvclient${NAME_SUFFIX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know srvclient${NAME_SUFFIX}")
endif()
message(STATUS "pkg-config srvclient${NAME_SUFFIX}: ${pc_flags}")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra_flags UNIX_COMMAND "${CONSUMER_FLAGS}")
execute_process(COMMAND ${CXX} -std=c++17 ${extra_flags} ${SOURCE_DIR}/tests/consumer/main.cpp ${pc_flags}
  -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/consumer-pkg-config RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the consumer with pkg-config's flags failed")
endif()
expect_consumer_output(${WORK_DIR}/consumer-pkg-config)

# The man pages, under the names of the programs.
foreach(page IN LISTS MAN_PAGES)
  if(NOT EXISTS ${prefix}/share/man/man1/${page}${NAME_SUFFIX}.1)
    message(FATAL_ERROR "the man page ${page}${NAME_SUFFIX}.1 is not installed")
  endif()
endforeach()

# The programs, under the names of this build; the other build's names stay free.
set(ENV{QT_QPA_PLATFORM} offscreen)
foreach(program IN LISTS PROGRAMS)
  if(NOT program)
    continue()
  endif()
  set(installed ${prefix}/bin/${program}${NAME_SUFFIX})
  if(NOT EXISTS ${installed})
    message(FATAL_ERROR "${program}${NAME_SUFFIX} is not installed")
  endif()
  if(NAME_SUFFIX AND EXISTS ${prefix}/bin/${program})
    message(FATAL_ERROR "the Qt 6 build installed ${program}, the Qt 5 build's name")
  endif()
  execute_process(COMMAND ${installed} --help RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${installed} --help failed (${rc}): ${err}")
  endif()
endforeach()
