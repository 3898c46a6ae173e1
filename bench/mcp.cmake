# Needs the fake stdio server of the MCP tests (built with the tests); the real peer when installed.
if(ORVEX_TESTS)
  add_executable(mcp_bench mcp_bench.cpp)
  target_link_libraries(mcp_bench PRIVATE orvex_mcp orvex_proc PkgConfig::HTTPLIB benchmark::benchmark_main)
  target_include_directories(mcp_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(mcp_bench orvex-mcp-fake-server)
  target_compile_definitions(mcp_bench PRIVATE
    ORVEX_MCP_FAKE_SERVER="$<TARGET_FILE:orvex-mcp-fake-server>"
    ORVEX_MCP_PEER_DIR="${PROJECT_SOURCE_DIR}/tests/mcp/peer")
endif()
