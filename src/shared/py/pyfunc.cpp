#include "shared/pyfunc.hpp"

#include "shared/pyaccess.hpp"

namespace shared {

std::string make_docstring(const char* name, const char* params, const char* doc) {
  std::string out = std::string(name) + "(" + params + ")\n--\n\n";
  if (doc) out += doc;
  return out;
}

void FunctionTable::add(const std::string& name, Factory factory) {
  factories_[name] = std::move(factory);
}

bool FunctionTable::has(const std::string& name) const { return factories_.count(name) != 0; }

py::object FunctionTable::make(const std::string& name, py::module_& m) const {
  return factories_.at(name)(m);
}

}  // namespace shared
