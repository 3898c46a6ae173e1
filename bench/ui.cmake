# The page benchmarks (node + playwright-core + the system chromium, bench/ui/): the real program
# in browser mode against the mock service. Never part of the test suite; run with
# `cmake --build <dir> --target bench-ui` or by hand (see bench/README.md).
find_program(ORVEX_NODE node)
if(ORVEX_APP AND ORVEX_NODE)
  add_custom_target(bench-ui
    COMMAND ${ORVEX_NODE} ${CMAKE_CURRENT_LIST_DIR}/ui/streaming.mjs ${CMAKE_BINARY_DIR}
    COMMAND ${ORVEX_NODE} ${CMAKE_CURRENT_LIST_DIR}/ui/conversation.mjs ${CMAKE_BINARY_DIR}
    COMMAND ${ORVEX_NODE} ${CMAKE_CURRENT_LIST_DIR}/ui/bundle.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    USES_TERMINAL
    VERBATIM)
  add_dependencies(bench-ui orvex orvex-mock-llm)
endif()
