orvex_fuzzer(safe_command_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/safe_command_fuzz.cpp DEPS orvex_tool_exec)
