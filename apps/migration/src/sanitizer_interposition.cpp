// Built only with the undefined-behaviour sanitizer. The executable exports its symbols, and the
// dynamic linker binds every shared library's calls of a weak inline function to the executable's
// copy. WebKit's JavaScript engine, built without RTTI, releases its own shared pointers through the
// executable's copy of the control block's release; with the sanitizer's dynamic type check in that
// copy, each such release reports WebKit's control block as having an invalid vptr and ends the
// program, at whatever moment the engine drops its last reference. This copy of the control block,
// compiled without that check and linked before every other object of the executable, is the one
// the executable keeps and exports.
#include <memory>

template class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;
