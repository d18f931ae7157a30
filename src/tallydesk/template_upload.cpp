// Uploaded biometric templates and photos: the FP, FACE/FVEIN, BIODATA and BIOPHOTO branches
// of the operation-data intake. Each keeps one BioData row per person, number, algorithm
// version and type (a template text for fingerprints, an index-to-template map for the
// other kinds), written by raw SQL from the host's statement builders.
//
// Two uploads of the same new template may both miss the row and both insert; the table's
// unique key refuses the second, which then reads the row back and updates it. The template
// cache is written only once the statement has run, so it never holds a template the table
// does not.
#include <string>

#include "core/personnel_lines.hpp"
#include "personnel_upload.hpp"

namespace tallydesk {
namespace personnel {

namespace {

py::object constant(const char* n) { return ns().get("mconst").attr(n); }

// Template numbers and indexes end up in integer columns and in command placeholders of
// two digits: anything but one or two digits fails the line.
void check_index(py::handle value, const char* key) {
  if (!shared::is_str(value) || !core::is_template_index(shared::to_std_string(value))) {
    shared::raise(PyExc_ValueError, std::string("template ") + key + " " +
                                        shared::to_std_string(shared::builtin("repr")(value)) +
                                        " is not a number from 0 to 99");
  }
}

py::str without_line_ends(py::handle text) {
  return text.attr("replace")("\n", "").attr("replace")("\r", "");
}

// One statement to run and the cache entry to write once it has run.
struct Plan {
  py::object sql;
  py::object params;
  py::object cache_key;
  py::object cache_value;
};

Plan from_builder(const char* builder, py::handle map) {
  py::object table = ns().get("BioData").attr("_meta").attr("db_table");
  py::tuple built = ns().get(builder)(table, map);
  Plan p;
  p.sql = built[0];
  p.params = built[1];
  return p;
}

void set_cache(Plan& p, py::handle row_id, py::handle key, py::handle tmp) {
  py::object unit = shared::setting(ns(), "UNIT");
  p.cache_key = shared::percent("%s_TMP_%s_%s", py::make_tuple(unit, row_id, key));
  p.cache_value = without_line_ends(tmp);
}

// The BioData row of these filters, or a null object when none matches (any other failure
// of the look-up reaches the caller).
py::object find_row(py::dict filters) {
  try {
    return ns().get("BioData").attr("objects").attr("get")(**filters);
  } catch (py::error_already_set& e) {
    if (e.matches(ns().get("ObjectDoesNotExist"))) return py::object();
    throw;
  }
}

// Finds the row, plans the update of a found row or the insert of a new one, and runs the
// statement after the hook. When the insert hits the unique key because another upload
// created the row meanwhile, the row is read again and the update road is taken.
template <typename PlanUpdate, typename PlanInsert>
void store(py::handle device, py::handle emp, const py::dict& filters, PlanUpdate&& plan_update,
           PlanInsert&& plan_insert) {
  py::object row = find_row(filters);
  Plan p = row ? plan_update(row) : plan_insert();
  if (!p.sql || !shared::truthy(p.sql)) return;
  py::object custom_sql = ns().get("customSql");
  ns().get("marker_emp_trans")(emp, device.attr("sn"));
  bool duplicate = false;
  try {
    custom_sql(p.sql, p.params);
  } catch (py::error_already_set& e) {
    if (row || !e.matches(PyExc_Exception) || !shared::truthy(ns().get("isDBDuplicate")(e.value()))) throw;
    duplicate = true;
  }
  if (duplicate) {
    row = find_row(filters);
    if (!row) shared::raise(PyExc_RuntimeError, "template row refused as a duplicate but not found");
    p = plan_update(row);
    if (!p.sql || !shared::truthy(p.sql)) return;
    ns().get("marker_emp_trans")(emp, device.attr("sn"));
    custom_sql(p.sql, p.params);
  }
  if (p.cache_key) shared::cache_set(ns(), p.cache_key, p.cache_value);
}

py::dict map_of(py::handle key, py::handle tmp) {
  py::dict m;
  m[key] = tmp;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// FP: one row per finger and fingerprint algorithm version, the template as plain text
// ---------------------------------------------------------------------------------------

py::object fingerprint_branch(py::handle device, py::handle flds, py::handle emp) {
  device.attr("fp_func_on") = 1;
  py::object fp = ns().get("trimTemp")(flds[py::str("TMP")]);
  py::object fpver = py::str("10");
  py::object alg = device.attr("fp_alg_ver");
  std::size_t len = py::len(alg);
  if (len >= 1 && len <= 4) fpver = shared::to_str(alg);
  if (shared::truthy(fp)) {
    py::object fid = flds[py::str("FID")];
    check_index(fid, "FID");
    py::object finger = constant("bioFinger");
    py::dict filters;
    filters["employee"] = emp;
    filters["bio_no"] = fid;
    filters["major_ver"] = fpver;
    filters["bio_type"] = finger;
    store(
        device, emp, filters,
        [&](py::handle row) {
          Plan p;
          if (shared::equals(row.attr("bio_tmp"), fp)) return p;
          py::dict m;
          m["whereemployee_id"] = emp.attr("id");
          m["wherebio_no"] = fid;
          m["wheremajor_ver"] = fpver;
          m["wherebio_type"] = finger;
          m["bio_tmp"] = fp;
          m["sn"] = device.attr("sn");
          m["update_time"] = now();
          m["status"] = 0;
          p = from_builder("getSQL_update_new", m);
          set_cache(p, row.attr("id"), shared::to_int(fid), fp);
          return p;
        },
        [&] {
          py::dict m;
          m["employee_id"] = emp.attr("id");
          m["bio_no"] = fid;
          m["bio_index"] = 0;
          m["bio_format"] = 0;
          m["minor_ver"] = "0";
          m["duress"] = 0;
          m["major_ver"] = fpver;
          m["bio_tmp"] = fp;
          m["bio_type"] = finger;
          m["sn"] = device.attr("sn");
          m["valid"] = 1;
          m["update_time"] = now();
          m["status"] = 0;
          return from_builder("getSQL_insert_new", m);
        });
  }
  device.attr("upload_time") = now();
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
    py::dict filters;
    filters["employee"] = emp;
    filters["bio_no"] = bio_no;
    filters["major_ver"] = major;
    filters["bio_type"] = bio_type;
    store(
        device, emp, filters,
        [&](py::handle row) {
          Plan p;
          py::object m = ns().get("loads")(row.attr("bio_tmp"));
          const bool stored = shared::contains(m, key) && shared::equals(m[key], tmp);
          const bool blank = is_blank_template(tmp);
          if (stored || blank) return p;
          m[key] = tmp;
          py::dict u;
          u["whereemployee_id"] = emp.attr("id");
          u["wheremajor_ver"] = major;
          u["wherebio_no"] = bio_no;
          u["wherebio_type"] = bio_type;
          u["bio_tmp"] = ns().get("dumps1")(m);
          u["sn"] = device.attr("sn");
          u["update_time"] = now();
          u["status"] = 0;
          p = from_builder("getSQL_update_new", u);
          set_cache(p, row.attr("id"), key, tmp);
          return p;
        },
        [&] {
          py::dict m;
          m["employee_id"] = emp.attr("id");
          m["bio_no"] = bio_no;
          m["bio_index"] = key;
          m["bio_format"] = 0;
          m["minor_ver"] = "0";
          m["duress"] = 0;
          m["major_ver"] = major;
          m["bio_tmp"] = ns().get("dumps1")(map_of(key, tmp));
          m["bio_type"] = bio_type;
          m["sn"] = device.attr("sn");
          m["valid"] = valid;
          m["update_time"] = now();
          m["status"] = 0;
          return from_builder("getSQL_insert_new", m);
        });
  }
  device.attr("upload_time") = now();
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
  py::object tmp = flds[py::str("Tmp")];
  py::object no = flds[py::str("No")];
  py::object valid = flds[py::str("Valid")];
  py::object major = flds[py::str("MajorVer")];
  py::object minor = flds[py::str("MinorVer")];
  py::object bio_type = shared::to_int(flds[py::str("Type")]);
  // A line without an index names the first template, as the stored keys spell it.
  py::object key = field_or(flds, "Index", py::str("0"));
  py::object duress = field_or(flds, "Duress", py::int_(0));
  py::object format = field_or(flds, "format", py::int_(0));

  const bool is_map = shared::equals(bio_type, constant("bioVein")) || shared::equals(bio_type, constant("bioFace")) ||
                      shared::equals(bio_type, constant("bioHand")) ||
                      shared::equals(bio_type, constant("bioFaceVL"));
  const bool is_finger = shared::equals(bio_type, constant("bioFinger"));
  if (shared::truthy(tmp)) {
    check_index(no, "No");
    check_index(key, "Index");
    py::dict filters;
    filters["employee"] = emp;
    filters["major_ver"] = major;
    filters["bio_no"] = no;
    filters["bio_type"] = bio_type;
    store(
        device, emp, filters,
        [&](py::handle row) {
          Plan p;
          py::dict u;
          if (is_map) {
            if (shared::equals(bio_type, constant("bioFace"))) {
              device.attr("face_alg_ver") = "9";
              device.attr("face_func_on") = 1;
            }
            py::object m = py::dict();
            py::object read = shared::catch_exception([&] { m = ns().get("loads")(row.attr("bio_tmp")); });
            if (read) m = py::dict();
            if (shared::contains(m, key) && shared::equals(m[key], tmp)) return p;
            m[key] = tmp;
            u["whereemployee_id"] = emp.attr("id");
            u["wheremajor_ver"] = major;
            u["wherebio_no"] = no;
            u["wherebio_type"] = bio_type;
            u["bio_tmp"] = ns().get("dumps1")(m);
          } else if (is_finger) {
            if (shared::equals(row.attr("bio_tmp"), tmp)) return p;
            u["whereemployee_id"] = emp.attr("id");
            u["wherebio_no"] = no;
            u["wheremajor_ver"] = major;
            u["wherebio_type"] = bio_type;
            u["bio_tmp"] = tmp;
          } else {
            return p;
          }
          u["sn"] = device.attr("sn");
          u["update_time"] = now();
          u["status"] = 0;
          p = from_builder("getSQL_update_new", u);
          set_cache(p, row.attr("id"), is_map ? key : no, tmp);
          return p;
        },
        [&] {
          if (!is_map && !is_finger) return Plan{};
          py::dict m;
          m["employee_id"] = emp.attr("id");
          m["bio_no"] = no;
          m["bio_index"] = 0;
          m["bio_format"] = format;
          m["minor_ver"] = is_map ? minor : py::object(py::str("0"));
          m["duress"] = duress;
          m["major_ver"] = major;
          m["bio_tmp"] = is_map ? ns().get("dumps1")(map_of(key, tmp)) : tmp;
          m["bio_type"] = bio_type;
          m["sn"] = device.attr("sn");
          m["valid"] = valid;
          m["update_time"] = now();
          m["status"] = 0;
          return from_builder("getSQL_insert_new", m);
        });
  }
  py::object bio_name = ns().get("mconst").attr("BIO_TYPE").attr("get")(bio_type, "UNKNOWN");
  py::str text = py::str("[BioData]{bio}_{emp}").attr("format")(py::arg("bio") = bio_name, py::arg("emp") = emp);
  return text[py::slice(0, 30, 1)];
}

py::object biophoto_branch(py::handle device, const std::string& kind, py::handle flds, py::handle emp) {
  py::object sn = device.attr("sn");
  if (shared::debug_level(ns()) != 0) {
    shared::print_tuple(shared::percent("rawdata from device %s", sn), py::str(kind));
  }
  py::object result = ns().get("saveAdPhoto")(device, flds, emp);
  ns().get("marker_emp_trans")(emp, sn);
  return result;
}

}  // namespace personnel
}  // namespace tallydesk
