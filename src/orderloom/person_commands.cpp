// Sending a set of persons to one device: per person the user record, the dropped person
// caches, the template commands and the two photo commands, in that order.
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"
#include "person_commands.hpp"
#include "photo_commands.hpp"
#include "template_commands.hpp"
#include "user_record.hpp"

namespace orderloom {
namespace {

// A send switch as an integer (0 when the caller left it out); int() refuses what is
// neither a number nor a digit text.
py::object switch_of(const py::kwargs& kw, const char* key) {
  if (!kw.contains(key)) return py::int_(0);
  return shared::to_int(kw[key]);
}

// The host's cached copies of a reserved person. In multi-company mode the PIN entry is
// kept per company as well, so both PIN entries go.
void drop_person_caches(py::handle person, py::handle device) {
  py::object unit = shared::setting(ns(), "UNIT");
  py::object pin = person.attr("emp_code");
  shared::cache_delete(ns(), shared::percent("%s_quillo_emp_PIN_%s", py::make_tuple(unit, pin)));
  if (shared::multi_company(ns())) {
    shared::cache_delete(ns(), shared::percent("%s_quillo_emp_PIN_%s_company_%s",
                                               py::make_tuple(unit, pin, device.attr("company_id"))));
  }
  shared::cache_delete(ns(), shared::percent("%s_quillo_emp_%s", py::make_tuple(unit, person.attr("id"))));
}

py::object nq_set_user_data(py::object device, py::object objset, py::kwargs kw) {
  py::object cmd_time = kw.contains("cmdTime") ? py::object(kw["cmdTime"]) : py::object(py::none());
  py::object is_finger = switch_of(kw, "is_finger");
  py::object is_face = switch_of(kw, "is_face");
  py::object is_pic = switch_of(kw, "is_pic");
  py::object is_pv = switch_of(kw, "is_pv");
  py::object is_fv = switch_of(kw, "is_fv");
  py::object active_async = kw.contains("active_async") ? py::object(kw["active_async"]) : py::object(py::bool_(true));

  py::object type = device.attr("product_type");
  if (eq(type, 5) || eq(type, 15) || eq(type, 25)) is_pic = py::int_(0);
  // User photos go only to devices of a server from the photo-capable release on.
  py::object photo_release = host::datetime.attr("datetime")(2019, 12, 5);
  if (now() < photo_release) is_pic = py::int_(0);
  if (eq(type, 8)) {
    is_face = is_pv = is_fv = py::int_(0);
    is_pic = py::int_(1);
  }
  bool any_template = shared::truthy(is_finger) || shared::truthy(is_face) ||
                      shared::truthy(is_pv) || shared::truthy(is_fv);

  bool sent = false;
  for (py::handle person : objset) {
    py::object text = own::nq_get_emp_cmd(person, device);
    if (!shared::truthy(text)) continue;
    host::saveCmd(device.attr("pk"), text, cmd_time, false, py::arg("active_async") = active_async);
    if (eq(person.attr("reserved"), 1)) drop_person_caches(person, device);
    if (any_template) {
      py::object failed = shared::catch_exception([&] {
        own::nq_set_bio_data(person, device, cmd_time, is_finger, is_face, is_pv, is_fv,
                             py::arg("active_async") = active_async);
      });
      if (failed) shared::print_traceback(failed);
    }
    queue_bio_photo(person, device, shared::truthy(is_face), cmd_time, active_async);
    sent = true;
    queue_user_photo(person, device, shared::truthy(is_pic));
  }
  return py::bool_(sent);
}

}  // namespace


const Own own::nq_set_user_data{"nq_set_user_data", "device, objset, **kw",
                                shared::body<&orderloom::nq_set_user_data>};

}  // namespace orderloom
