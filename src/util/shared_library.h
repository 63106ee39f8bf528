// Shared libraries loaded when first needed rather than at start.
//
// A library linked the usual way is mapped and relocated by the dynamic loader before main runs,
// together with everything it depends on. libcurl pulls in some thirty libraries (TLS, Kerberos,
// LDAP, SSH, IDN, ...) that cost the loader several milliseconds, which an MCP host would wait
// for before its initialize reply. A library loaded here is opened at its first use and kept for
// the rest of the process, as a linked one would be: it is never closed, so the functions taken
// from it stay valid.
#pragma once

#include <dlfcn.h>

#include <string>

#include "util/result.h"

namespace tarnwell {

class SharedLibrary {
 public:
  // Opens the library by its file name (a soname such as "libcurl.so.4").
  [[nodiscard]] static Result<SharedLibrary> Open(const char* name) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Fail(Why("cannot load ", name));
    return SharedLibrary(handle, name);
  }

  // Sets `function` to the library's function `symbol`; false, with the reason in `error`, when
  // the library has none of that name.
  template <class F>
  bool Get(F*& function, const char* symbol, std::string& error) const {
    void* address = ::dlsym(handle_, symbol);
    if (address == nullptr) {
      if (error.empty()) error = Why("no " + std::string(symbol) + " in ", name_);
      return false;
    }
    // POSIX guarantees that a function's address round-trips through void*.
    function = reinterpret_cast<F*>(address);
    return true;
  }

 private:
  SharedLibrary(void* handle, const char* name) : handle_(handle), name_(name) {}

  static std::string Why(std::string what, const char* name) {
    const char* detail = ::dlerror();
    what += name;
    if (detail != nullptr) {
      what += ": ";
      what += detail;
    }
    return what;
  }

  void* handle_;
  const char* name_;
};

}  // namespace tarnwell
