// Default ThreadSanitizer options of this test program; the runtime reads them at start-up when the
// tests are built with -fsanitize=thread, and no other build calls the function.
//
// libstdc++.so is not built with ThreadSanitizer, so the atomic reference count of std::exception_ptr
// is invisible to it. An exception thrown on a runtime thread and rethrown on the test thread (block_on,
// with_timeout) is freed by whichever thread drops the last reference, and when that is a runtime thread
// after the test thread has read the message, tsan reports a race that the invisible atomic rules out.
// Ignoring what uninstrumented libraries do through tsan's interceptors (here: the free inside
// libstdc++) removes that report while every access made by our code and asio is still checked.
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
