include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)

orvex_library(orvex_agent
  SOURCES agent.cpp detect.cpp execute.cpp subagent_run.cpp
  DEPS orvex_agent_events orvex_memory orvex_workmem orvex_prompt orvex_tool orvex_model orvex_condense
       orvex_agent_routing orvex_core Threads::Threads)
orvex_embed(orvex_agent orvex::agent::embedded FILES prompts/chat_only.md)
