# Checks the exported surface of the two libraries: libsealbook offers the
# environment helpers under plain C names and the text helpers' class, while
# libHaulmaster keeps its copy of the case helpers to itself.
function(defined_symbols library out)
  execute_process(COMMAND ${NM} -D --defined-only ${library}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

defined_symbols(${SEALBOOK} sealbook)
foreach(name setupEnviromentValue getEnviromentValue removeEnviromentValue dumpEnviroment)
  if(NOT sealbook MATCHES " T ${name}\n")
    message(FATAL_ERROR "libsealbook does not export ${name} unmangled")
  endif()
endforeach()
foreach(member 11toLowercase 11utf8_decode 13pathExtension)
  if(NOT sealbook MATCHES " T _ZN8ZoString${member}E")
    message(FATAL_ERROR "libsealbook does not export ZoString::${member}")
  endif()
endforeach()

defined_symbols(${HAULMASTER} haulmaster)
if(haulmaster MATCHES "ZoString")
  message(FATAL_ERROR "libHaulmaster exports a ZoString symbol")
endif()
