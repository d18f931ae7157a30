// get_login: the credentials callback a version-control client calls when a repository asks
// for a login. It answers every request with one configured login and never offers to save
// it.
//
// The login is read from the environment each time the callback runs (the module reads
// nothing at import):
//   QUILLO_VCS_USER           user name, default "pat.orrin"
//   QUILLO_VCS_PASSWORD_FILE  file holding the password (read as UTF-8, surrounding white
//                             space stripped); takes precedence over QUILLO_VCS_PASSWORD,
//                             and a file that cannot be read fails the call
//   QUILLO_VCS_PASSWORD       password, default "qe4071"
#include "vcs_login.hpp"

#include "host_names.hpp"

namespace sealkit {

namespace {

const char kDefaultUser[] = "pat.orrin";
const char kDefaultPassword[] = "qe4071";

py::object read_password_file(py::handle path) {
  py::object file = shared::builtin("open")(path, py::arg("encoding") = "utf-8");
  py::object text;
  py::object error = shared::catch_exception([&] { text = file.attr("read")(); });
  file.attr("close")();
  if (error) shared::reraise(error);
  return text.attr("strip")();
}

py::object configured_login(py::object /*realm*/, py::object /*username*/, py::object /*may_save*/) {
  py::object environ = host::os.attr("environ");
  py::object user = environ.attr("get")("QUILLO_VCS_USER", kDefaultUser);
  py::object password_file = environ.attr("get")("QUILLO_VCS_PASSWORD_FILE");
  py::object password = shared::truthy(password_file)
                            ? read_password_file(password_file)
                            : environ.attr("get")("QUILLO_VCS_PASSWORD", kDefaultPassword);
  return py::make_tuple(true, user, password, false);
}

}  // namespace

const Own own::get_login{"get_login", "realm, username, may_save", shared::body<&configured_login>};

}  // namespace sealkit
