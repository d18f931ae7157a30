// The version-control login callback (vcs_login.cpp).
#pragma once

#include "sealkit.hpp"

namespace sealkit::own {

// get_login(realm, username, may_save): (True, user, password, False).
extern const Own get_login;

}  // namespace sealkit::own
