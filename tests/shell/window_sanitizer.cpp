// Leak checking for the programs that open a window. The toolkit and the web engine keep
// process-lifetime allocations that are never freed by design: tables made by library
// constructors, the font configuration and its caches, the accessibility bridge's bus connection,
// interned JavaScript strings, the web engine's shared script context for reading messages and the
// few objects of each view's construction that it keeps. The sanitizers ask these hooks when they
// start; other builds never call them.

// Those libraries are built without frame pointers: only the slow unwinder gets past their first
// frame to the frames the suppressions name.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:libfontconfig.so\n"
         "leak:atk_bridge_adaptor_init\n"
         "leak:WTF::StringImpl::create\n"
         "leak:JSGlobalContextCreateInGroup\n"
         "leak:newWebView\n";
}
