// The user-record command of one person for one device, in the classic or the table
// dialect, with the multi-card companions a panel needs queued ahead of it.
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"
#include "person_support.hpp"
#include "user_record.hpp"
#include "person_text.hpp"

namespace orderloom {
namespace {

py::str empty() { return py::str(""); }

// The classic card text: trimmed, "none" cleared, sent as stored when the device takes
// card texts of any form, else the host's normal card of at most ten characters.
py::object classic_card(py::handle emp, py::handle device, const py::object& normal_card) {
  py::object card = emp.attr("card_no");
  // A missing or empty card_no gives an empty card text.
  if (!shared::truthy(card)) return empty();
  py::object trimmed = card.attr("strip")();
  if (!shared::truthy(trimmed) || eq(trimmed.attr("lower")(), "none")) return empty();
  // A device without CardProtFormat is read as "0"; only "1" sends the trimmed text unchanged,
  // whatever its form or length.
  if (eq(shared::getattr_or(device, "CardProtFormat", py::str("0")), "1")) return trimmed;
  // Texts over ten characters are dropped, not shortened; an empty answer from the host's
  // normal-card function also leaves the card empty.
  if (py::len(trimmed) > 10) return empty();
  py::object normal = normal_card(trimmed);
  return shared::truthy(normal) ? normal : py::object(empty());
}

// Fills kClassicUser with the PIN, an optional Name= field, Pri=, Passwd=, Card=, an empty slot,
// the access group and an optional Verify suffix.
py::str classic_record(py::handle emp, py::handle device, const py::object& person_name,
                       const py::object& normal_card) {
  py::object card = classic_card(emp, device, normal_card);
  py::object password = emp.attr("device_password");
  if (!shared::truthy(password)) {
    password = empty();
  } else if (eq(password.attr("lower")(), "none")) {
    password = empty();
  }
  py::object verify = emp.attr("verify_mode");
  py::object suffix = empty();
  // The Verify suffix is added only for a set, non-empty verify mode and a truthy
  // host::DevIdentity_ex answer for the device's push_ver against "2.3.0".
  if (!verify.is_none() && !eq(verify, "") &&
      shared::truthy(host::DevIdentity_ex(device.attr("push_ver"), "2.3.0"))) {
    suffix = shared::percent("\tVerify=%s", py::make_tuple(clean_field(verify)));
  }
  py::object privilege = emp.attr("dev_privilege");
  // Any falsy value, including an empty text, becomes privilege 0; likewise a falsy group, 0
  // included, becomes 1 below.
  if (!shared::truthy(privilege)) privilege = py::int_(0);
  py::object group = emp.attr("acc_group");
  if (!shared::truthy(group)) group = py::int_(1);
  py::str pin = person_pin(emp);
  // Without a name, the whole Name= field is left out, not just its value.
  py::object name_field = shared::truthy(person_name)
                              ? py::object(shared::percent("Name=%s", py::make_tuple(clean_field(person_name))))
                              : py::object(empty());
  return shared::percent(
      core::kClassicUser,
      py::make_tuple(pin, name_field, shared::percent("Pri=%s", py::make_tuple(clean_field(privilege))),
                     shared::percent("Passwd=%s", py::make_tuple(clean_field(password))),
                     shared::percent("Card=%s", py::make_tuple(clean_field(card))), empty(),
                     clean_field(group), suffix));
}

// Only an attribute equal to 1 turns multi-card on; any exception while reading it counts as off.
bool multi_card_on(py::handle device) {
  bool on = false;
  py::object failed = shared::catch_exception([&] {
    on = shared::hasattr(device, "MulCardUser") && eq(device.attr("MulCardUser"), 1);
  });
  return !failed && on;
}

py::str table_record(py::handle emp, py::handle device, const py::object& person_name) {
  py::str pin = person_pin(emp);
  py::object card = empty();
  py::object number;
  py::object stored = emp.attr("card_no");
  if (shared::truthy(stored)) {
    // A card_no that is not an integer is printed and leaves the card empty, so it adds neither a
    // card nor the multi-card commands.
    py::object failed = shared::catch_exception([&] { number = shared::to_int(stored); });
    if (failed) {
      shared::print_tuple("wrong card=", stored);
    } else {
      card = shared::to_str(number);
    }
  }
  if (multi_card_on(device) && shared::truthy(card)) {
    // The card is rewritten in hex, so card_no "255" goes out as "ff", both in the saved commands
    // and in the returned record.
    card = shared::builtin("format")(number, "x");
    py::object save_cmd = host::saveCmd.get();
    // These two commands are saved here, before any record text is returned: the first is keyed by
    // the device's sn, the second by its pk.
    save_cmd(device.attr("sn"), shared::percent(core::kMulCardUser, py::make_tuple(card, pin)));
    save_cmd(device.attr("pk"), shared::percent(core::kExtUser, py::make_tuple(0, pin)));
  }
  py::object style = device.attr("style");
  py::object type = device.attr("product_type");
  bool named = eq(style, "101") || eq(style, "12");
  // Only product types 5 and 25 and styles "101" and "12" get a record. Others get empty text,
  // even if the multi-card commands were already saved.
  if (!(eq(type, 5) || eq(type, 25) || named)) return empty();
  py::object password = emp.attr("device_password");
  // Unlike the classic record, a "none" password is sent as it is.
  if (!shared::truthy(password)) password = empty();
  if (named) {
    py::object privilege = emp.attr("dev_privilege");
    if (!shared::truthy(privilege)) privilege = py::int_(0);
    return shared::percent(core::kTableUserNamed,
                           py::make_tuple(card, pin, clean_field(password), 1, 0, 0,
                                          clean_field(person_name), clean_field(privilege)));
  }
  return shared::percent(core::kTableUserPlain,
                         py::make_tuple(card, pin, clean_field(password), 1, 0, 0, 0, 0));
}

}  // namespace

py::object nq_get_emp_cmd(py::object emp, py::object device, py::object /*groupId*/) {
  py::object normal_card = host::imported::getNormalCard.get();
  // Persons marked deleted get no command.
  if (shared::truthy(emp.attr("del_tag"))) return empty();

  // The host may build the record itself; a missing or failing hook is no answer.
  py::object hooked;
  py::object failed = shared::catch_exception([&] {
    hooked = host::imported::nq_get_emp_cmd_ex(emp, device);
  });
  // A hook that raises or answers with a falsy value falls through to the built-in record.
  if (!failed && shared::truthy(hooked)) return hooked;

  py::object first = emp.attr("first_name");
  py::object person_name = empty();
  if (shared::truthy(first)) {
    py::object trimmed = first.attr("strip")();
    // A first name of only spaces counts as no name.
    if (shared::truthy(trimmed)) person_name = trimmed;
  }
  // For an exact list of devices, only the first one's sn is used to fetch the device; the whole
  // list is not processed.
  if (PyList_CheckExact(device.ptr())) {
    device = host::getDevice(device[py::int_(0)].attr("sn"));
  }
  // product_type alone picks the dialect: non-panels get the classic record.
  if (!is_panel(device.attr("product_type"))) {
    return classic_record(emp, device, person_name, normal_card);
  }
  return table_record(emp, device, person_name);
}


const Own own::nq_get_emp_cmd{"nq_get_emp_cmd", "emp, device=None, groupId=None",
                              shared::body<&orderloom::nq_get_emp_cmd>, "Create emp command"};

}  // namespace orderloom
