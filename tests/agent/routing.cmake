orvex_test(agent_routing_tests
  SOURCES routing_test.cpp skill_select_test.cpp
  DEPS orvex_agent_routing)
