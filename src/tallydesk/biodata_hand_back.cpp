// The per-PIN hand-back: a terminal asks for one person by PIN and gets the person's user
// line, fingerprint lines and face lines in the classic command form, as GB18030 bytes.
// Only reads: nothing is written to the database, the cache or the queue.
#include <string>

#include "biodata_hand_back.hpp"
#include "host_names.hpp"
#include "tallydesk.hpp"

namespace tallydesk {
namespace {


// Returns `value` when it is truthy and `fallback` otherwise, so an empty string, zero and None
// all give the fallback; for example, an acc_group of 0 is sent as "1".
py::object or_default(py::handle value, py::handle fallback) {
  if (shared::truthy(value)) return py::reinterpret_borrow<py::object>(value);
  return py::reinterpret_borrow<py::object>(fallback);
}

}  // namespace

// Finds one Employee by the formatted PIN from the query string, limited to the device's company
// in multi-company mode. It returns None when the PIN is absent or empty or no such person exists,
// and otherwise the joined lines encoded as GB18030.
py::object get_bio_data_for_device(py::object request, py::object device) {
  shared::Namespace& n = ns();
  py::object raw = request.attr("GET").attr("get")("PIN");
  if (raw.is_none() || !shared::truthy(raw)) return py::none();

  // In multi-company mode a terminal sees only its own company's persons.
  py::dict lookup;
  lookup["emp_code"] = host::formatPIN(raw);
  if (shared::multi_company(n)) lookup["company_id"] = device.attr("company_id");
  py::object emp;
  // Only ObjectDoesNotExist becomes None; any other error from the lookup goes on to the caller.
  try {
    emp = host::Employee.attr("objects").attr("get")(**lookup);
  } catch (py::error_already_set& e) {
    if (e.matches(host::ObjectDoesNotExist.get())) return py::none();
    throw;
  }

  py::object pin = emp.attr("pin")();
  const py::str empty("");
  py::list parts;
  parts.append(shared::percent(
      "DATA USER PIN=%s\tName=%s\tPasswd=%s\tGrp=%s\tCard=%s\tTZ=%s\tPri=%s\n",
      py::make_tuple(pin, or_default(emp.attr("first_name"), empty), or_default(emp.attr("device_password"), empty),
                     or_default(emp.attr("acc_group"), py::str("1")),
                     host::getNormalCard(emp.attr("card_no")), or_default(emp.attr("acc_timezone"), empty),
                     or_default(emp.attr("dev_privilege"), py::str("0")))));

  py::object dev_identity = host::DevIdentity.get();
  py::object bio_rows = host::BioData.attr("objects");
  py::object mconst = host::mconst.get();
  if (shared::truthy(dev_identity(device, "fptemp"))) {
    py::object alg = device.attr("fp_alg_ver");
    py::object wanted = py::int_(10);
    // `wanted` stays 10 unless fp_alg_ver converts to an int; a failed conversion is silent.
    shared::catch_exception([&] { wanted = shared::to_int(alg); });
    for (py::handle row : bio_rows.attr("filter")(py::arg("employee") = emp, py::arg("bio_type") = mconst.attr("bioFinger"))) {
      py::object tmp = row.attr("bio_tmp");
      if (tmp.is_none() || !shared::truthy(tmp)) continue;
      // When the device reports an algorithm version, only templates whose major_ver equals it are
      // sent; for example, a version of "12" skips rows with major_ver 10.
      if (shared::truthy(alg) && !shared::equals(shared::to_int(row.attr("major_ver")), wanted)) continue;
      py::object line;
      // A row whose line cannot be formatted is skipped without any log line.
      shared::catch_exception([&] {
        line = shared::percent("DATA FP PIN=%s\tFID=%d\tTMP=%s\n",
                               py::make_tuple(emp.attr("pin")(), row.attr("bio_no"), row.attr("temp")()));
      });
      if (line) parts.append(line);
    }
  }
  if (shared::truthy(dev_identity(device, "face"))) {
    for (py::handle row : bio_rows.attr("filter")(py::arg("employee") = emp, py::arg("bio_type") = mconst.attr("bioFace"))) {
      py::object tmp = row.attr("bio_tmp");
      if (tmp.is_none() || !shared::truthy(tmp)) continue;
      // bio_tmp decodes to a map from index to template, and each entry becomes one face line. A
      // failure ends that row's remaining entries and is logged, but lines already appended stay
      // in the reply.
      py::object failure = shared::catch_exception([&] {
        py::object templates = host::loads(tmp);
        for (py::handle item : templates.attr("items")()) {
          py::object index = item[py::int_(0)];
          // Line breaks are stripped so a template cannot split its line; SIZE is the length after
          // stripping.
          py::object clean = item[py::int_(1)].attr("replace")("\n", "").attr("replace")("\r", "");
          parts.append(shared::percent("DATA UPDATE FACE PIN=%s\tFID=%s\tSIZE=%d\tValid=%d\tTMP=%s\n",
                                       py::make_tuple(emp.attr("pin")(), index, py::len(clean), 1, clean)));
        }
      });
      if (failure) shared::print_tuple_capped("appendEmpToDevNew==", failure);
    }
  }
  py::str text = py::str("").attr("join")(parts);
  return shared::encode(text, "gb18030");
}


const Own own::getBioDataForDevice{"getBioDataForDevice", "request, device",
                                   shared::body<&get_bio_data_for_device>};

}  // namespace tallydesk
