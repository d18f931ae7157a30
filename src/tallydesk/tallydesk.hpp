// Shared declarations of the endpoint module: its namespace and its function table.
#pragma once

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"

namespace tallydesk {

namespace py = pybind11;

// The module's globals, where every function finds host names when it runs.
shared::Namespace& ns();

// Factories of the module's functions; each source file registers its own and the
// start-up defines them in its fixed order.
shared::FunctionTable& functions();

}  // namespace tallydesk

// Registers the factory of module function `name` (a string literal) from any source file.
#define TALLYDESK_FUNCTION(var, name, ...) \
  static ::shared::Registrar var(::tallydesk::functions(), name, __VA_ARGS__)
