# Browser mode's server: call latency beside many event streams and idle connections, and peak
# memory while large bodies are refused.
if(ORVEX_APP)
  add_executable(browser_bench browser_bench.cpp)
  target_link_libraries(browser_bench PRIVATE orvex_shell_browser benchmark::benchmark)
endif()
