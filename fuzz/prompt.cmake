orvex_fuzzer(frontmatter_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/frontmatter_fuzz.cpp DEPS orvex_prompt)
