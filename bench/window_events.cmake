# The window's event path without a display: Emit's queue and the main thread's flush.
if(ORVEX_APP)
  add_executable(window_events_bench window_events_bench.cpp)
  target_link_libraries(window_events_bench PRIVATE orvex_shell_window benchmark::benchmark)
endif()
