// Writes that read and change rows as one transaction (transactions.cpp).
#pragma once

#include <functional>

#include "tallydesk.hpp"

namespace tallydesk {

// Runs `work` in one transaction of the host (a savepoint inside a transaction of the
// caller's). A transaction of its own that loses a race for a lock (a deadlock, a
// serialization failure, a busy database) is rolled back and `work` runs again, whole, a
// bounded number of times; then the error is raised, as any other failure of `work` is.
void in_transaction(const std::function<void()>& work);

}  // namespace tallydesk
