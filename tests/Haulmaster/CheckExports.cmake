# libHaulmaster exports exactly its five functions, by the names their
# parameter types give them, and the IQNHaulmaster interface.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../common/DynamicSymbols.cmake)

set(expected
  _Z17qnhaulmaster_initv
  _Z19Create_QNHaulmasterv
  _Z20Destory_QNHaulmasterP13IQNHaulmaster
  _Z20AppendHaulmasterItemP13IQNHaulmasterPKcS2_jj
  _Z22AppendHaulmasterItemExP13IQNHaulmasterPKcS2_jjbxxx
  _ZN13IQNHaulmasterD0Ev
  _ZN13IQNHaulmasterD1Ev
  _ZN13IQNHaulmasterD2Ev
  _ZTI13IQNHaulmaster
  _ZTS13IQNHaulmaster
  _ZTV13IQNHaulmaster)

dynamic_symbols(${HAULMASTER} exported)
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  list(JOIN exported "\n  " shown)
  message(FATAL_ERROR "libHaulmaster exports\n  ${shown}")
endif()
