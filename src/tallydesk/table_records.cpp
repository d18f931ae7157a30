// The records of a table-data upload as every table handler reads them (see table_records.hpp).
#include "table_records.hpp"

#include "core/table_lines.hpp"
#include "host_names.hpp"
#include "lookup_helpers.hpp"

namespace tallydesk::tables {

py::dict record_fields(std::string_view line) {
  auto fields = core::after_first_blank(line);
  if (!fields) shared::raise(PyExc_IndexError, "list index out of range");
  return host::lineToDict(shared::to_py_str(*fields));
}

py::object find_person(py::handle pin, const Upload& up, bool with_device) {
  shared::Namespace& names = ns();
  py::dict kw;
  if (with_device) kw["Device"] = up.device;
  if (shared::multi_company(names)) kw["company_id"] = up.device.attr("company_id");
  return own::getEmployee(pin, shared::keywords(kw));
}

}  // namespace tallydesk::tables
