orvex_fuzzer(safe_command_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/safe_command_fuzz.cpp DEPS orvex_tool_exec)
orvex_fuzzer(exec_judge_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/exec_judge_fuzz.cpp DEPS orvex_tool_exec)
orvex_fuzzer(path_judge_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/path_judge_fuzz.cpp DEPS orvex_safety)
orvex_fuzzer(git_config_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/git_config_fuzz.cpp DEPS orvex_tool_exec)
