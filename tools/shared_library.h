// SharedLibrary: a shared library the tools load when they first need it, not at program start.
#pragma once

#include <string>

namespace orvex::io {

// The image libraries (and their own dependencies: libtiff alone brings six)
// cost every run of the tools their loading time when linked, whatever the
// run does. Their users load them on first use instead and call them through
// tables of function pointers looked up here. A library stays loaded for the
// rest of the process.
class SharedLibrary {
public:
    // Loads `file` (a name the dynamic loader searches for, or a path); throws
    // Vantor::Exception("cannot load the <what> library <file>: <reason>").
    SharedLibrary(const char* what, const char* file);

    // Points fn at the library's function `name`; throws
    // Vantor::Exception("the <what> library <file> lacks <name>").
    template <typename Function>
    void bind(Function& fn, const char* name) const {
        fn = reinterpret_cast<Function>(symbol(name));
    }

private:
    void* symbol(const char* name) const;

    std::string what_;
    std::string file_;
    void* handle_;
};

}  // namespace orvex::io

// For the tables: ORVEX_FUNCTION_POINTER(f) declares a member f of f's type,
// ORVEX_BIND_FUNCTION(f) binds table.f through library, inside a list macro
// X(f) over the functions a module uses.
#define ORVEX_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
#define ORVEX_BIND_FUNCTION(name) library.bind(table.name, #name);

// One module's table: struct Type with a pointer per function of LIST, and
// accessor(), which loads the library (`what`, `file` as for SharedLibrary)
// on its first call and binds every function once.
#define ORVEX_LIBRARY_TABLE(Type, accessor, what, file, LIST) \
    struct Type {                                               \
        LIST(ORVEX_FUNCTION_POINTER)                            \
    };                                                          \
    const Type& accessor() {                                    \
        static const Type functions = [] {                      \
            const SharedLibrary library(what, file);            \
            Type table;                                         \
            LIST(ORVEX_BIND_FUNCTION)                           \
            return table;                                       \
        }();                                                    \
        return functions;                                       \
    }
