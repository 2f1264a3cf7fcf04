# Every symbol libsealbook exports belongs to its public interface: the
# exported classes and functions and the encrypted sink of its public header.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../common/DynamicSymbols.cmake)

set(public_prefixes
  "ZoString::" "ZoSecureLogger::" "ZoFileCryptoUtils::" "ZoFolderCryptoUtils::"
  "ZoFileManagerUtils::" "ZoStringUtils::" "ZoEncodingUtils::" "ZoTimeStamp::"
  "ZoMD5CryptoUtils::" "ZoSha256CryptoUtils::"
  "spdlog::sinks::encrypted_file_sink<std::mutex>::"
  "typeinfo for spdlog::sinks::encrypted_file_sink<std::mutex>"
  "typeinfo name for spdlog::sinks::encrypted_file_sink<std::mutex>"
  "vtable for spdlog::sinks::encrypted_file_sink<std::mutex>"
  "deleteOldLogs(" "deleteOldLogsAsync(" "delete_old_logs_by_filename("
  "is_file_older_than_days(" "is_file_within_days_range(" "timestamp_to_timepoint(")
set(public_names
  setupEnviromentValue getEnviromentValue removeEnviromentValue dumpEnviroment)

dynamic_symbols(${SEALBOOK} exported DEMANGLE)
set(foreign "")
foreach(name IN LISTS exported)
  set(public FALSE)
  if(name IN_LIST public_names)
    set(public TRUE)
  endif()
  foreach(prefix IN LISTS public_prefixes)
    string(FIND "${name}" "${prefix}" at)
    if(at EQUAL 0)
      set(public TRUE)
    endif()
  endforeach()
  if(NOT public)
    string(APPEND foreign "\n  ${name}")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "libsealbook exports more than its interface:${foreign}")
endif()
if(NOT "ZoSecureLogger::get()" IN_LIST exported)
  message(FATAL_ERROR "libsealbook does not export ZoSecureLogger::get()")
endif()
