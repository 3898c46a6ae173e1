orvex_fuzzer(ctools_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctools_fuzz.cpp
  DEPS orvex_tool_plan orvex_tool_recall orvex_tool_ask orvex_tool_title orvex_tool_subagent orvex_workmem orvex_memory)
