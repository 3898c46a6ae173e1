# Model answers to the auxiliary requests (routing, skill selection, condensation).
orvex_fuzzer(routing_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/routing_fuzz.cpp
  DEPS orvex_agent_routing orvex_condense)
