include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)

orvex_library(orvex_agent_routing
  SOURCES routing.cpp skill_select.cpp
  DEPS orvex_prompt orvex_workmem orvex_provider orvex_core PkgConfig::RE2)
orvex_embed(orvex_agent_routing orvex::agent::routing_embedded FILES
  prompts/classifier.md
  prompts/skill_selector.md)
