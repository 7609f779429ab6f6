// Loading the image libraries on first use.
#include "tools/shared_library.h"

#include <dlfcn.h>

#include "buffer/exception.h"

namespace orvex::io {

// Loads a library with its symbols resolved at once and kept out of global look-up, then hands out
// function addresses by name; either step throws Vantor::Exception on failure.
SharedLibrary::SharedLibrary(const char* what, const char* file)
    : what_(what), file_(file), handle_(dlopen(file, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
        const char* why = dlerror();
        throw Vantor::Exception("cannot load the " + what_ + " library " + file_ + ": " +
                                (why ? why : "unknown reason"));
    }
}

void* SharedLibrary::symbol(const char* name) const {
    dlerror();
    void* address = dlsym(handle_, name);
    // A null address counts as missing, so bind never stores a null pointer.
    if (!address) throw Vantor::Exception("the " + what_ + " library " + file_ + " lacks " + name);
    return address;
}

}  // namespace orvex::io
