// Small helpers shared by the upload, personnel and access-control parsers, and three
// functions offered to the host: employee look-up by PIN, column test, punch-state and
// verification-type normalisation, the card-number decoder, key=value look-up, reply
// writing and the database cursor.
#include <pybind11/pybind11.h>

#include "host_names.hpp"
#include "lookup_helpers.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"

namespace tallydesk {

py::object field_is_exist(py::object field_name, py::object data_model) {
  for (py::handle field : data_model.attr("_meta").attr("fields")) {
    if (shared::equals(field_name, field.attr("column"))) return py::bool_(true);
  }
  return py::bool_(false);
}

namespace {

// A cursor of the host connection; a failed attempt closes the connection so that the
// next one opens a fresh connection. The failure of the last attempt reaches the caller.
py::object get_cursor() {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    py::object conn = host::conn.get();
    try {
      return conn.attr("cursor")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || attempt >= kAttempts) throw;
    }
    conn.attr("close")();
  }
}

bool code_has_variable(py::handle function, const char* name) {
  py::object names = function.attr("__code__").attr("co_varnames");
  return shared::contains(names, py::str(name));
}

}  // namespace

py::object get_employee(py::object pin, py::object device, py::object company_id,
                        py::object employee) {
  shared::Namespace& n = ns();
  pin = host::formatPIN(pin);
  py::object by_pin = host::Employee.attr("objByPIN");
  if (shared::multi_company(n)) {
    if (code_has_variable(by_pin, "employeeofdevice")) {
      return by_pin(pin, device, py::arg("company_id") = company_id,
                    py::arg("employeeofdevice") = employee);
    }
    return by_pin(pin, device, py::arg("company_id") = company_id);
  }
  return by_pin(pin, device);
}


py::object normal_verify(py::object state) {
  py::object value;
  py::object failure = shared::catch_exception([&] { value = shared::to_int(state); });
  if (failure) return py::int_(1);
  if (value >= py::int_(32)) return py::int_(1);
  return value;
}


// "[" + eight hex digits (four bytes, least significant first) + "00]" or "01]".
py::object card_to_num(py::object card) {
  if (shared::truthy(card) && shared::is_str(card) && py::len(card) == 12) {
    py::str text = py::reinterpret_borrow<py::str>(card);
    py::object first = text[py::int_(0)];
    py::object tail = text[py::slice(9, 12, 1)];
    if (shared::equals(first, py::str("[")) &&
        (shared::equals(tail, py::str("00]")) || shared::equals(tail, py::str("01]")))) {
      py::object int_type = shared::builtin("int");
      py::object number = py::int_(0);
      py::object weight = py::int_(1);
      for (int start = 1; start <= 7; start += 2) {
        py::object pair = text[py::slice(start, start + 2, 1)];
        number = number + int_type(pair, 16) * weight;
        weight = weight * py::int_(256);
      }
      card = shared::to_str(number);
    }
  }
  if (shared::is_str(card) && shared::equals(card, py::str("0"))) return py::str("");
  return card;
}

namespace {

py::object get_value_from(py::object data, py::object key) {
  for (py::handle line : data) {
    py::object head = key + py::str("=");
    py::object found = line.attr("find")(head);
    if (shared::equals(found, py::int_(0))) {
      return line[py::slice(py::len(head), py::len(line), 1)];
    }
  }
  return py::str("");
}

py::object response_str(py::object response, py::object text) {
  write_reply(response, text);
  return response;
}

}  // namespace

// The punch state, unchanged (the same object).
py::object normal_state(py::object state) { return state; }

// The hook called after each write of a user or template record: it does nothing.
py::object marker_emp_trans(py::object /*emp*/, py::object /*sn*/) { return py::none(); }

const Own own::FieldIsExist{"FieldIsExist", "fieldName, DataModel", shared::body<&field_is_exist>};
const Own own::getCursor{"getCursor", "", shared::body<&get_cursor>};
const Own own::getEmployee{"getEmployee", "pin, Device=None, company_id=None, employee=None",
                           shared::body<&get_employee>};
const Own own::normalState{"normalState", "state", shared::body<&normal_state>};
const Own own::normalVerify{"normalVerify", "state", shared::body<&normal_verify>};
const Own own::marker_emp_trans{"marker_emp_trans", "emp, sn",
                                shared::body<&tallydesk::marker_emp_trans>};
const Own own::cardToNum{"cardToNum", "card", shared::body<&card_to_num>};
const Own own::getValueFrom{"getValueFrom", "data, key", shared::body<&get_value_from>};
const Own own::responseStr{"responseStr", "response, str", shared::body<&response_str>};

}  // namespace tallydesk
