// BioData template rows as both template stores write them: the operation-data intake
// (template_upload.cpp) and the table-data upload (template_tables.cpp). One place for the
// columns of a new row, the columns of a changed template, the row look-up and the
// template cache entry, so that both stores keep the same rows and cache.
#pragma once

#include <functional>

#include "tallydesk.hpp"

namespace tallydesk::templates {

// The one BioData row matching the keywords, or a null object when there is none (the
// model's "does not exist"); any other failure of the look-up raises. With `lock` the row
// stays locked against other writers until the transaction ends (on a database that locks
// rows; SQLite's transactions already hold the whole database).
py::object find_row(const py::dict& lookup, bool lock = false);

// The keywords of a template row's look-up: the person record, number, version and type.
py::dict row_lookup(py::handle employee, py::handle bio_no, py::handle major_ver, py::handle bio_type);

// A new template row. The defaults are those of a single plain template: index 0,
// format 0, minor version "0", not under duress, valid.
struct NewRow {
  py::object employee_id;
  py::object bio_no;
  py::object major_ver;
  py::object bio_type;
  py::object bio_tmp;
  py::object sn;
  py::object bio_index = py::int_(0);
  py::object bio_format = py::int_(0);
  py::object minor_ver = py::str("0");
  py::object duress = py::int_(0);
  py::object valid = py::int_(1);
};

// The (statement, parameters) pair of the INSERT of `row`, stamped now and with status 0.
py::object insert_statement(const NewRow& row);

// The key of a stored row in an UPDATE's condition. Fingerprint rows name the number
// before the version, map rows (faces, veins, ...) the version before the number; a null
// `bio_no` leaves the number out, so that every row of the person, version and type is
// rewritten.
struct RowKey {
  enum Order { number_first, version_first };
  py::object employee_id;
  py::object bio_no;
  py::object major_ver;
  py::object bio_type;
  Order order;
};

// The (statement, parameters) pair of the UPDATE that sets the template `bio_tmp` sent by
// the device `sn` into the row(s) of `key`, stamped now and with status 0.
py::object update_statement(const RowKey& key, py::handle bio_tmp, py::handle sn);

// The (statement, parameters) pair of one of the host's builders ("getSQL_insert_new",
// "getSQL_update_new") for the BioData table and these columns.
py::object statement(const Global& builder, const py::dict& columns);

// The JSON text of a template map holding only `index` -> `tmp`.
py::object single_entry_map(py::handle index, py::handle tmp);

// Whether the template map `map` holds `tmp` at `index`.
bool map_holds(py::handle map, py::handle index, py::handle tmp);

// A template cache entry "<UNIT>_TMP_<row id>_<index>", holding the template without CR
// and LF; written without a timeout.
struct CacheEntry {
  py::object key;
  py::object value;
};
CacheEntry cache_entry(py::handle row_id, py::handle index, py::handle tmp);
void write_cache(const CacheEntry& entry);

// One statement (a (statement, parameters) pair, null for none) and the template cache
// entry to write once it has run (none when its key is null).
struct Plan {
  py::object statement;
  CacheEntry cache;
};

// One biodata line, as both stores read it: a template of any type. Vein, face, palm and
// visible-light face rows hold a map of index to template (`is_map`); the stores take
// fingerprint rows, which hold the template itself, as the only other kind.
struct Biodata {
  py::object employee;
  py::object bio_no;
  py::object major_ver;
  py::object minor_ver;
  py::object bio_type;
  py::object index;  // the template's key in a map row
  py::object bio_tmp;
  py::object valid;
  py::object duress;
  py::object bio_format;
  bool is_map = false;
};

// How the template cache entry of a fingerprint row names the template: by the number as
// an integer (the table-data upload) or as the device sent it (the operation-data intake).
enum class CacheNumber { as_integer, as_sent };

// The change of the stored row `row` by a biodata line of `device`: nothing when the row
// holds the template already, else the UPDATE that sets it (into the row's map, a map that
// does not read counting as empty) with the row's template cache entry. A face map row
// first marks the device's face algorithm as version 9.
Plan biodata_update(const Biodata& line, py::handle row, py::handle device, CacheNumber number);

// The INSERT of the new row of a biodata line sent by the device `sn`.
py::object biodata_insert(const Biodata& line, py::handle sn);

// The read-modify-write of one template row, safe against concurrent uploads of the same
// person: in one transaction the row is read locked, `plan_update` plans the change of a
// found row or `plan_insert` the insert of a new one, and the statement runs after
// `before_write` (the host's hook). Two uploads adding different indexes to one template
// map thus both keep their entry. When the insert meets the row another upload created
// meanwhile, the row is read again and the update road is taken; a transaction that loses
// a lock race (a deadlock between such uploads) runs again whole (in_transaction). The cache
// entry of the statement that ran is written after the commit.
void store(const py::dict& lookup, const std::function<Plan(py::handle row)>& plan_update,
           const std::function<Plan()>& plan_insert, const std::function<void()>& before_write);

}  // namespace tallydesk::templates
