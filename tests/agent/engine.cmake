orvex_test(agent_engine_tests
  SOURCES detect_test.cpp execute_test.cpp agent_test.cpp subagent_run_test.cpp agent_e2e_test.cpp
  DEPS orvex_agent orvex_tool_exec orvex_openai orvex_mock_llm PkgConfig::RE2)
