orvex_fuzzer(mcp_fuzz SOURCES mcp_fuzz.cpp DEPS orvex_mcp)
