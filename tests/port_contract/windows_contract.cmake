# The COM kind's contract under Wine. Its line is the line simulator of a
# Linux build of the same sources (KARVEN_LINUX_BUILD), which the fixture
# wine_line.sh runs beside Wine, not under it, and ends by its pid when the
# cases are done.
set(KARVEN_LINUX_BUILD "" CACHE PATH "A Linux build whose karven and line simulator are the other end")
set(linesim "${KARVEN_LINUX_BUILD}/tools/karven_linesim")
if(NOT KARVEN_LINUX_BUILD)
  message(STATUS "port_contract_windows_test left out: no Linux build (KARVEN_LINUX_BUILD) has the line simulator")
  return()
endif()

karven_add_test(NAME port_contract_windows_test SOURCES windows_contract_test.cpp
  LIBS karven_ports karven_wait_count_windows)
# The waits are counted at the host's seam: host_wait by its linker name.
target_link_options(port_contract_windows_test PRIVATE
  -Wl,--wrap=_Z9host_waitP9HostWatchix)

set(line "${CMAKE_BINARY_DIR}/wine-line")
set(script "${CMAKE_CURRENT_SOURCE_DIR}/wine_line.sh")
add_test(NAME wine_line_start COMMAND bash ${script} start ${line} ${linesim})
add_test(NAME wine_line_stop COMMAND bash ${script} stop ${line})
set_tests_properties(wine_line_start PROPERTIES FIXTURES_SETUP wine_line RESOURCE_LOCK wine_com)
set_tests_properties(wine_line_stop PROPERTIES FIXTURES_CLEANUP wine_line RESOURCE_LOCK wine_com)
# The cases are known only once CTest reads the discovered list.
set(properties "${CMAKE_CURRENT_BINARY_DIR}/port_contract_windows_fixture.cmake")
file(WRITE ${properties}
  "if(port_contract_windows_test_CASES)\n"
  "  set_tests_properties(\${port_contract_windows_test_CASES} PROPERTIES\n"
  "    FIXTURES_REQUIRED wine_line RESOURCE_LOCK wine_com)\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
