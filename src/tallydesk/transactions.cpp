// Writes that read and change rows as one transaction (see transactions.hpp).
#include "transactions.hpp"

#include "host_names.hpp"

namespace tallydesk {

void in_transaction(const std::function<void()>& work) {
  host::imported::in_transaction(py::cpp_function(work));
}

}  // namespace tallydesk
