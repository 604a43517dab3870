# Fails unless the shared library's dynamic symbol table defines exactly the
# public functions of quorvel.h: internal code must stay hidden.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libquorvel.so> -P check_symbols.cmake
set(expected
  Generate_GUIDv4
  quorvel_broadcast_best
  quorvel_broadcast_candidate
  quorvel_deinit
  quorvel_finalize
  quorvel_finalize_for
  quorvel_get_local_guid
  quorvel_get_peer_count
  quorvel_has_foreign_best
  quorvel_has_foreign_candidate
  quorvel_init
  quorvel_pop_foreign_best
  quorvel_pop_foreign_candidate
  quorvel_start
  quorvel_wait_for_peers
  support_CoTaskMemFree
  support_StringFromCLSID)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${result}")
endif()

set(found "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
list(SORT expected)

if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(found)
    list(REMOVE_ITEM missing ${found})
  endif()
  message(FATAL_ERROR "dynamic symbols of ${LIBRARY} differ from the public interface\n"
                      "  not exported: ${missing}\n  exported but not public: ${extra}")
endif()
list(LENGTH found count)
message(STATUS "${count} exported symbols, all of them public")
