# Runs from ctest: install, then build and run the host twice, and a host
# that declares the download engine's interfaces itself. The host uses the
# spdlog logger libsealbook hands out through its own inline copy of spdlog's
# code, so both sides must compile spdlog from its headers in one mode:
# neither may take libspdlog.so, and host.cpp refuses to compile if a route
# hands it SPDLOG_COMPILED_LIB.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${out}")
  endif()
endfunction()

function(forbid_shared_spdlog binary)
  execute_process(COMMAND ${READELF} -d ${binary}
    OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "NEEDED")
    message(FATAL_ERROR "readelf lists no needed library of ${binary}")
  endif()
  if(dynamic MATCHES "NEEDED[^\n]*\\[libspdlog\\.so")
    message(FATAL_ERROR "${binary} takes spdlog from its shared library")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
forbid_shared_spdlog(${prefix}/lib/libsealbook.so)

set(host_build ${WORK_DIR}/cmake-host)
run(${CMAKE_COMMAND} -S ${HOST_DIR} -B ${host_build} -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${host_build})
forbid_shared_spdlog(${host_build}/host)
file(MAKE_DIRECTORY ${WORK_DIR}/cmake-host-run)
run(${host_build}/host ${WORK_DIR}/cmake-host-run)

find_program(PKG_CONFIG pkg-config REQUIRED)
find_program(CXX c++ REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs Haulmaster sealbook
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${HOST_DIR}/host.cpp ${flags} -Wl,-rpath,${prefix}/lib
  -o ${WORK_DIR}/pkg-config-host)
forbid_shared_spdlog(${WORK_DIR}/pkg-config-host)
file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config-host-run)
run(${WORK_DIR}/pkg-config-host ${WORK_DIR}/pkg-config-host-run)

# No include folder of the prefix: the host declares the interfaces itself.
run(${CXX} -std=c++17 ${HOST_DIR}/abi_host.cpp -L${prefix}/lib -lHaulmaster
  -Wl,-rpath,${prefix}/lib -o ${WORK_DIR}/abi-host)
run(${WORK_DIR}/abi-host)
