// Uploaded biometric templates and photos: the FP, FACE/FVEIN, BIODATA and BIOPHOTO branches
// of the operation-data intake. Each keeps one BioData row per person, number, algorithm
// version and type (a template text for fingerprints, an index-to-template map for the
// other kinds), written by raw SQL from the host's statement builders.
//
// Each row is read and written in one transaction with the row locked, so two uploads for
// the same person never lose each other's template; two uploads of the same new template
// may both miss the row and both insert, and the table's unique key refuses the second,
// which then reads the row back and updates it; a transaction that loses a race for a lock
// on the way (a deadlock) runs again whole. The template cache is written only once
// the statement has been committed, so it never holds a template the table does not.
#include <string>
#include <utility>

#include "core/personnel_lines.hpp"
#include "host_names.hpp"
#include "lookup_helpers.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"
#include "template_rows.hpp"
#include "template_upload.hpp"

namespace tallydesk {
namespace personnel {

namespace {

py::object constant(const char* n) { return host::mconst.attr(n); }

// Template numbers and indexes end up in integer columns and in command placeholders of
// two digits: anything but one or two digits fails the line.
void check_index(py::handle value, const char* key) {
  if (!shared::is_str(value) || !core::is_template_index(shared::to_std_string(value))) {
    shared::raise(PyExc_ValueError, std::string("template ") + key + " " +
                                        shared::to_std_string(shared::builtin("repr")(value)) +
                                        " is not a number from 0 to 99");
  }
}

using templates::Plan;

Plan plan_of(const py::object& statement) { return Plan{statement, {}}; }

Plan with_cache(Plan p, py::handle row_id, py::handle key, py::handle tmp) {
  p.cache = templates::cache_entry(row_id, key, tmp);
  return p;
}

// Stores one template row (see templates::store), calling the host's hook before each write.
template <typename PlanUpdate, typename PlanInsert>
void store(py::handle device, py::handle emp, const py::dict& filters, PlanUpdate&& plan_update,
           PlanInsert&& plan_insert) {
  templates::store(filters, plan_update, plan_insert,
                   [&] { own::marker_emp_trans(emp, device.attr("sn")); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// FP: one row per finger and fingerprint algorithm version, the template as plain text
// ---------------------------------------------------------------------------------------

py::object fingerprint_branch(py::handle device, py::handle flds, py::handle emp) {
  device.attr("fp_func_on") = 1;
  py::object fp = host::trimTemp(flds[py::str("TMP")]);
  py::object fpver = py::str("10");
  py::object alg = device.attr("fp_alg_ver");
  std::size_t len = py::len(alg);
  if (len >= 1 && len <= 4) fpver = shared::to_str(alg);
  if (shared::truthy(fp)) {
    py::object fid = flds[py::str("FID")];
    check_index(fid, "FID");
    py::object finger = constant("bioFinger");
    py::dict filters = templates::row_lookup(emp, fid, fpver, finger);
    store(
        device, emp, filters,
        [&](py::handle row) {
          if (shared::equals(row.attr("bio_tmp"), fp)) return Plan{};
          templates::RowKey at{emp.attr("id"), fid, fpver, finger, templates::RowKey::number_first};
          Plan p = plan_of(templates::update_statement(at, fp, device.attr("sn")));
          return with_cache(std::move(p), row.attr("id"), shared::to_int(fid), fp);
        },
        [&] {
          templates::NewRow r;
          r.employee_id = emp.attr("id");
          r.bio_no = fid;
          r.major_ver = fpver;
          r.bio_tmp = fp;
          r.bio_type = finger;
          r.sn = device.attr("sn");
          return plan_of(templates::insert_statement(r));
        });
  }
  device.attr("upload_time") = local_now();
  return result_text("Fingerprint_", emp);
}

// ---------------------------------------------------------------------------------------
// FACE and FVEIN: one row per face (or finger's veins), its templates in an index map
// ---------------------------------------------------------------------------------------

namespace {

// The error template some terminals send for a failed capture.
bool is_blank_template(py::handle tmp) {
  static const std::string kRun(1102, 'A');
  return shared::contains(tmp, py::str(kRun));
}

}  // namespace

py::object face_vein_branch(py::handle device, const std::string& kind, py::handle flds, py::handle emp) {
  const bool face = kind == "FACE";
  py::object bio_type;
  py::object major;
  py::object tmp, valid, bio_no, key;
  if (face) {
    device.attr("face_func_on") = 1;
    bio_type = constant("bioFace");
    major = device.attr("face_alg_ver");
    tmp = flds[py::str("TMP")];
    valid = flds[py::str("VALID")];
    key = flds[py::str("FID")];
    bio_no = py::int_(0);
  } else {
    device.attr("fv_func_on") = 1;
    bio_type = constant("bioVein");
    major = shared::hasattr(device, "fv_alg_ver") ? py::object(shared::to_str(device.attr("fv_alg_ver")))
                                                 : py::object(py::str("3"));
    valid = flds[py::str("Valid")];
    tmp = flds[py::str("Tmp")];
    bio_no = flds[py::str("FID")];
    key = flds[py::str("Index")];
  }
  if (shared::truthy(tmp)) {
    if (face) {
      check_index(key, "FID");
    } else {
      check_index(bio_no, "FID");
      check_index(key, "Index");
    }
    py::dict filters = templates::row_lookup(emp, bio_no, major, bio_type);
    store(
        device, emp, filters,
        [&](py::handle row) {
          py::object m = host::loads(row.attr("bio_tmp"));
          const bool stored = templates::map_holds(m, key, tmp);
          const bool blank = is_blank_template(tmp);
          if (stored || blank) return Plan{};
          m[key] = tmp;
          templates::RowKey at{emp.attr("id"), bio_no, major, bio_type, templates::RowKey::version_first};
          Plan p = plan_of(templates::update_statement(at, host::dumps1(m), device.attr("sn")));
          return with_cache(std::move(p), row.attr("id"), key, tmp);
        },
        [&] {
          templates::NewRow r;
          r.employee_id = emp.attr("id");
          r.bio_no = bio_no;
          r.bio_index = key;
          r.major_ver = major;
          r.bio_tmp = templates::single_entry_map(key, tmp);
          r.bio_type = bio_type;
          r.sn = device.attr("sn");
          r.valid = valid;
          return plan_of(templates::insert_statement(r));
        });
  }
  device.attr("upload_time") = local_now();
  return result_text("Face_", emp);
}

// ---------------------------------------------------------------------------------------
// BIODATA: every biometric type in one line form; BIOPHOTO: the photo to the host
// ---------------------------------------------------------------------------------------

namespace {

py::object field_or(py::handle flds, const char* key, py::handle fallback) {
  py::str k(key);
  if (shared::contains(flds, k)) return flds[k];
  return py::reinterpret_borrow<py::object>(fallback);
}

}  // namespace

py::object biodata_branch(py::handle device, py::handle flds, py::handle emp) {
  templates::Biodata b;
  b.employee = py::reinterpret_borrow<py::object>(emp);
  b.bio_tmp = flds[py::str("Tmp")];
  b.bio_no = flds[py::str("No")];
  b.valid = flds[py::str("Valid")];
  b.major_ver = flds[py::str("MajorVer")];
  b.minor_ver = flds[py::str("MinorVer")];
  b.bio_type = shared::to_int(flds[py::str("Type")]);
  // A line without an index names the first template, as the stored keys spell it.
  b.index = field_or(flds, "Index", py::str("0"));
  b.duress = field_or(flds, "Duress", py::int_(0));
  b.bio_format = field_or(flds, "format", py::int_(0));
  const py::object& bio_type = b.bio_type;

  b.is_map = shared::equals(bio_type, constant("bioVein")) || shared::equals(bio_type, constant("bioFace")) ||
             shared::equals(bio_type, constant("bioHand")) || shared::equals(bio_type, constant("bioFaceVL"));
  // Fingerprint and map rows are stored; a line of another type keeps no row.
  const bool kept = b.is_map || shared::equals(bio_type, constant("bioFinger"));
  if (shared::truthy(b.bio_tmp)) {
    check_index(b.bio_no, "No");
    check_index(b.index, "Index");
    py::dict filters = templates::row_lookup(emp, b.bio_no, b.major_ver, bio_type);
    store(
        device, emp, filters,
        [&](py::handle row) {
          if (!kept) return Plan{};
          return templates::biodata_update(b, row, device, templates::CacheNumber::as_sent);
        },
        [&] { return kept ? plan_of(templates::biodata_insert(b, device.attr("sn"))) : Plan{}; });
  }
  py::object bio_name = host::mconst.attr("BIO_TYPE").attr("get")(bio_type, "UNKNOWN");
  py::str text = py::str("[BioData]{bio}_{emp}").attr("format")(py::arg("bio") = bio_name, py::arg("emp") = emp);
  return text[py::slice(0, 30, 1)];
}

py::object biophoto_branch(py::handle device, const std::string& kind, py::handle flds, py::handle emp) {
  py::object sn = device.attr("sn");
  if (shared::debug_level(ns()) != 0 && shared::console_turn("rawdata from device %s")) {
    shared::print_tuple(shared::percent("rawdata from device %s", sn), py::str(kind));
  }
  py::object result = host::saveAdPhoto(device, flds, emp);
  own::marker_emp_trans(emp, sn);
  return result;
}

}  // namespace personnel
}  // namespace tallydesk
