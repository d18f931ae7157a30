// Template tables of the table-data upload: fingerprints ("templatev10"), finger veins
// ("fvtemplate"), faces ("facev7") and biodata of every type ("biodata"). Per line the
// person's template row is looked up; a changed template becomes one UPDATE (and refreshes
// the template cache entry of the row), a missing row one INSERT, an unchanged template
// nothing. Vein, face, palm and visible-light face rows hold a map of index to template.
#include <string>

#include "core/table_lines.hpp"
#include "host_names.hpp"
#include "lookup_helpers.hpp"
#include "reply_and_clock.hpp"
#include "template_rows.hpp"
#include "template_tables.hpp"
#include "server_failures.hpp"

namespace tallydesk::tables {

namespace {

py::object bio_constant(const char* name) { return host::mconst.attr(name); }

using templates::find_row;
using templates::map_holds;
using templates::Plan;
using templates::RowKey;

// The table uploads call no hook before a template write.
void no_hook() {}

// Writes the template cache entry of a changed row, before its statement runs.
void cache_template(py::handle row_id, py::handle index, py::handle template_text) {
  templates::write_cache(templates::cache_entry(row_id, index, template_text));
}

void run_statement(py::handle pair) {
  py::sequence stmt = py::reinterpret_borrow<py::sequence>(pair);
  host::customSql(stmt[0], stmt[1]);
}

}  // namespace

// Fingerprints, one finger per line, algorithm version 10.
void fingerprint_table(const Upload& up) {
  up.device.attr("fp_alg_ver") = py::int_(10);
  const bool with_device = shared::truthy(up.new_record);
  py::object finger = bio_constant("bioFinger");
  for (std::string_view line : core::split_lf(up.text)) {
    if (line.empty()) continue;
    py::dict fields = record_fields(line);
    py::object emp = find_person(fields[py::str("pin")], up, with_device);
    if (!shared::truthy(emp)) continue;
    py::object tmpl = fields[py::str("template")];
    py::object finger_id = fields[py::str("fingerid")];

    py::object stmt;
    bool missing = false;
    py::object failure = shared::catch_exception([&] {
      if (!shared::truthy(tmpl)) return;
      py::object row = find_row(templates::row_lookup(emp, finger_id, py::int_(10), finger));
      if (!row) {
        missing = true;
        return;
      }
      if (shared::equals(row.attr("bio_tmp"), tmpl)) return;
      RowKey at{emp.attr("id"), finger_id, py::int_(10), finger, RowKey::number_first};
      stmt = templates::update_statement(at, tmpl, up.device.attr("sn"));
      cache_template(row.attr("id"), shared::to_int(finger_id), tmpl);
    });
    failures::reraise_server_failure(failure);
    if (failure) {
      // Only a missing row leads to an insert; a row that is there but cannot be compared
      // or updated (several rows, a bad finger number, a failing builder) would otherwise
      // get a duplicate. The line is left as it is stored.
      shared::print_tuple_capped("[*]Fingerprint template not stored:", failure);
      stmt = py::object();
    } else if (missing) {
      templates::NewRow r;
      r.employee_id = emp.attr("id");
      r.bio_no = finger_id;
      r.major_ver = py::int_(10);
      r.bio_tmp = tmpl;
      r.bio_type = finger;
      r.sn = up.device.attr("sn");
      stmt = templates::insert_statement(r);
    }
    if (stmt) run_statement(stmt);
    up.device.attr("upload_time") = local_now();
  }
}

// Finger veins: several templates of one finger in one map row.
void vein_table(const Upload& up) {
  if (shared::equals(up.device.attr("product_type"), py::int_(5))) return;
  py::object version = shared::hasattr(up.device, "FvVersion") ? py::object(up.device.attr("FvVersion"))
                                                                : py::object(py::str("3"));
  py::object vein = bio_constant("bioVein");
  // The reverse of the other tables: the device goes to the look-up when the setting is off.
  const bool setting_on = shared::equals(up.new_record, py::str("1")) || shared::equals(up.new_record, py::str("on"));
  for (std::string_view line : core::split_lf(up.text)) {
    if (line.empty()) continue;
    py::dict fields = record_fields(line);
    py::object pin = fields[py::str("pin")];
    py::object emp;
    py::object lookup_failure = shared::catch_exception([&] {
      emp = setting_on ? own::getEmployee(pin) : own::getEmployee(pin, up.device);
    });
    if (lookup_failure || !shared::truthy(emp)) continue;
    py::object tmpl = fields[py::str("template")];
    py::object finger_id = fields[py::str("fingerid")];
    py::object index = fields[py::str("index")];
    if (!shared::truthy(tmpl)) continue;

    py::dict lookup;
    lookup["UserID"] = emp.attr("id");
    lookup["majorver"] = version;
    lookup["bio_no"] = finger_id;
    lookup["bio_type"] = vein;
    templates::store(
        lookup,
        [&](py::handle row) {
          py::object stored = host::loads(row.attr("bio_tmp"));
          if (map_holds(stored, index, tmpl)) return Plan{};
          stored[index] = tmpl;
          py::dict columns;
          columns["whereuserid"] = emp.attr("id");
          columns["wheremajorver"] = version;
          columns["wherebio_no"] = finger_id;
          columns["wherebio_type"] = vein;
          columns["bio_tmp"] = host::dumps1(stored);
          columns["SN"] = up.device.attr("SN");
          columns["utime"] = local_now();
          return Plan{templates::statement(host::getSQL_update_new, columns), {}};
        },
        [&] {
          py::dict columns;
          columns["userid"] = emp.attr("id");
          columns["bio_no"] = finger_id;
          columns["bio_index"] = py::int_(0);
          columns["bio_format"] = py::int_(0);
          columns["minorver"] = py::str("");
          columns["duress"] = py::int_(0);
          columns["majorver"] = version;
          columns["bio_tmp"] = templates::single_entry_map(index, tmpl);
          columns["bio_type"] = vein;
          columns["SN"] = up.device.attr("SN");
          columns["valid"] = py::int_(1);
          columns["utime"] = local_now();
          return Plan{templates::statement(host::getSQL_insert_new, columns), {}};
        },
        no_hook);
  }
}

// Faces, version 7: every face template of a person in one map row.
void face_table(const Upload& up) {
  const bool with_device = shared::truthy(up.new_record);
  py::object face_type = bio_constant("bioFace");
  for (std::string_view line : core::split_lf(up.text)) {
    if (line.empty()) continue;
    py::dict fields = record_fields(line);
    up.device.attr("face_func_on") = py::bool_(true);
    up.device.attr("face_alg_ver") = py::str("7");
    py::object face = fields[py::str("face")];
    py::object valid = fields[py::str("valid")];
    py::object face_id = fields[py::str("faceid")];
    py::object pin = fields[py::str("pin")];
    py::object emp = find_person(pin, up, with_device);
    if (!shared::truthy(emp)) continue;

    if (shared::truthy(face)) {
      templates::store(
          templates::row_lookup(emp, py::int_(0), py::int_(7), face_type),
          [&](py::handle row) {
            py::object stored = host::loads(row.attr("bio_tmp"));
            if (map_holds(stored, face_id, face)) return Plan{};
            stored[face_id] = face;
            // Person, version and type: every face row of the person is rewritten.
            RowKey at{emp.attr("id"), py::object(), py::int_(7), face_type, RowKey::version_first};
            Plan p{templates::update_statement(at, host::dumps1(stored), up.device.attr("sn")), {}};
            cache_template(row.attr("id"), face_id, face);
            return p;
          },
          [&] {
            templates::NewRow r;
            r.employee_id = emp.attr("id");
            r.bio_no = py::int_(0);
            r.bio_index = face_id;
            r.major_ver = py::int_(7);
            r.bio_tmp = templates::single_entry_map(face_id, face);
            r.bio_type = face_type;
            r.sn = up.device.attr("sn");
            r.valid = valid;
            return Plan{templates::insert_statement(r), {}};
          },
          no_hook);
    }
    up.device.attr("upload_time") = local_now();
  }
}

// Biodata: templates of every type; fingerprints as plain text, the other known types as
// maps of index to template.
void biodata_table(const Upload& up) {
  const bool with_device = shared::truthy(up.new_record);
  py::object finger = bio_constant("bioFinger");
  py::object map_types[] = {bio_constant("bioVein"), bio_constant("bioFace"), bio_constant("bioHand"),
                            bio_constant("bioFaceVL")};
  for (std::string_view line : core::split_lf(up.text)) {
    if (line.empty()) continue;
    py::dict fields = record_fields(line);
    templates::Biodata b;
    b.employee = find_person(fields[py::str("pin")], up, with_device);
    b.bio_tmp = fields[py::str("tmp")];
    b.bio_no = fields[py::str("no")];
    b.valid = fields[py::str("valid")];
    b.major_ver = fields[py::str("majorver")];
    b.minor_ver = fields[py::str("minorver")];
    b.bio_type = shared::to_int(fields[py::str("type")]);
    b.index = fields[py::str("index")];
    b.duress = fields.contains("Duress") ? py::object(fields["Duress"]) : py::object(py::int_(0));
    b.bio_format = fields.contains("format") ? py::object(fields["format"]) : py::object(py::int_(0));
    if (!shared::truthy(b.employee) || !shared::truthy(b.bio_tmp)) continue;

    for (const py::object& t : map_types) {
      if (shared::equals(b.bio_type, t)) {
        b.is_map = true;
        break;
      }
    }
    if (!b.is_map && !shared::equals(b.bio_type, finger)) continue;
    templates::store(
        templates::row_lookup(b.employee, b.bio_no, b.major_ver, b.bio_type),
        [&](py::handle row) {
          // The table upload writes the template cache before the statement runs.
          Plan p = templates::biodata_update(b, row, up.device, templates::CacheNumber::as_integer);
          if (p.cache.key) templates::write_cache(p.cache);
          p.cache = {};
          return p;
        },
        [&] { return Plan{templates::biodata_insert(b, up.device.attr("sn")), {}}; },
        no_hook);
  }
}

}  // namespace tallydesk::tables
