// BioData template rows shared by the template stores (see template_rows.hpp).
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"
#include "template_rows.hpp"
#include "transactions.hpp"

namespace tallydesk::templates {

// Django querysets are lazy, so select_for_update only adds the lock; the row is locked when get
// runs the query, and that must happen inside a transaction. A second matching row raises rather
// than returning null.
py::object find_row(const py::dict& lookup, bool lock) {
  try {
    py::object rows = host::BioData.attr("objects");
    if (lock) rows = rows.attr("select_for_update")();
    return rows.attr("get")(**lookup);
  } catch (py::error_already_set& e) {
    if (e.matches(host::ObjectDoesNotExist.get())) return py::object();
    throw;
  }
}

// These keys are passed as keyword arguments to get in find_row, so they must be model field
// names.
py::dict row_lookup(py::handle employee, py::handle bio_no, py::handle major_ver, py::handle bio_type) {
  py::dict lookup;
  lookup["employee"] = employee;
  lookup["bio_no"] = bio_no;
  lookup["major_ver"] = major_ver;
  lookup["bio_type"] = bio_type;
  return lookup;
}

py::object statement(const Global& builder, const py::dict& columns) {
  // The table name comes from the model's metadata, so the raw SQL targets the same table as the
  // ORM look-up.
  py::object table = host::BioData.attr("_meta").attr("db_table");
  return builder(table, columns);
}

py::object insert_statement(const NewRow& row) {
  py::dict columns;
  columns["employee_id"] = row.employee_id;
  columns["bio_no"] = row.bio_no;
  columns["bio_index"] = row.bio_index;
  columns["bio_format"] = row.bio_format;
  columns["minor_ver"] = row.minor_ver;
  columns["duress"] = row.duress;
  columns["major_ver"] = row.major_ver;
  columns["bio_tmp"] = row.bio_tmp;
  columns["bio_type"] = row.bio_type;
  columns["sn"] = row.sn;
  columns["valid"] = row.valid;
  // update_time is stamped when the statement is built, not when it runs.
  columns["update_time"] = local_now();
  columns["status"] = py::int_(0);
  return statement(host::getSQL_insert_new, columns);
}

py::object update_statement(const RowKey& key, py::handle bio_tmp, py::handle sn) {
  // The condition's order is the statement's text: it stays as each kind of row has it.
  py::dict columns;
  columns["whereemployee_id"] = key.employee_id;
  // Python dicts keep insertion order, so this branch fixes the condition's order. With
  // number_first and bio_no 3 it is employee_id, bio_no, major_ver, bio_type; with version_first
  // it is employee_id, major_ver, bio_no, bio_type. A null bio_no drops that term in both orders.
  if (key.order == RowKey::number_first) {
    if (key.bio_no) columns["wherebio_no"] = key.bio_no;
    columns["wheremajor_ver"] = key.major_ver;
  } else {
    columns["wheremajor_ver"] = key.major_ver;
    if (key.bio_no) columns["wherebio_no"] = key.bio_no;
  }
  columns["wherebio_type"] = key.bio_type;
  columns["bio_tmp"] = bio_tmp;
  columns["sn"] = sn;
  columns["update_time"] = local_now();
  columns["status"] = py::int_(0);
  return statement(host::getSQL_update_new, columns);
}

py::object single_entry_map(py::handle index, py::handle tmp) {
  py::dict m;
  m[index] = tmp;
  return host::dumps1(m);
}

bool map_holds(py::handle map, py::handle index, py::handle tmp) {
  // The key is checked first, so an index the map lacks gives false instead of raising KeyError.
  return shared::contains(map, index) && shared::equals(map[index], tmp);
}

CacheEntry cache_entry(py::handle row_id, py::handle index, py::handle tmp) {
  CacheEntry entry;
  // For row id 42 and index 3 the key is "<UNIT>_TMP_42_3".
  entry.key = shared::percent("%s_TMP_%s_%s", py::make_tuple(shared::setting(ns(), "UNIT"), row_id, index));
  entry.value = tmp.attr("replace")("\n", "").attr("replace")("\r", "");
  return entry;
}

void write_cache(const CacheEntry& entry) { shared::cache_set(ns(), entry.key, entry.value); }

Plan biodata_update(const Biodata& line, py::handle row, py::handle device, CacheNumber number) {
  if (line.is_map) {
    if (shared::equals(line.bio_type, host::mconst.attr("bioFace"))) {
      // This device change is made before any comparison, so it happens even when the template is
      // already stored.
      device.attr("face_alg_ver") = py::str("9");
      device.attr("face_func_on") = py::int_(1);
    }
    py::object stored = py::dict();
    // A stored text that fails to load is treated as an empty map, so the update writes a map
    // holding only the new entry.
    shared::catch_exception([&] { stored = host::loads(row.attr("bio_tmp")); });
    if (map_holds(stored, line.index, line.bio_tmp)) return Plan{};
    stored[line.index] = line.bio_tmp;
    RowKey at{line.employee.attr("id"), line.bio_no, line.major_ver, line.bio_type, RowKey::version_first};
    Plan p{update_statement(at, host::dumps1(stored), device.attr("sn")), {}};
    p.cache = cache_entry(row.attr("id"), line.index, line.bio_tmp);
    return p;
  }
  if (shared::equals(row.attr("bio_tmp"), line.bio_tmp)) return Plan{};
  RowKey at{line.employee.attr("id"), line.bio_no, line.major_ver, line.bio_type, RowKey::number_first};
  Plan p{update_statement(at, line.bio_tmp, device.attr("sn")), {}};
  // For bio_no "03", as_integer gives the cache key suffix "_3", while as_sent keeps "_03".
  py::object cache_number = number == CacheNumber::as_integer ? shared::to_int(line.bio_no) : line.bio_no;
  p.cache = cache_entry(row.attr("id"), cache_number, line.bio_tmp);
  return p;
}

py::object biodata_insert(const Biodata& line, py::handle sn) {
  NewRow r;
  r.employee_id = line.employee.attr("id");
  r.bio_no = line.bio_no;
  r.bio_format = line.bio_format;
  // Only map lines carry their minor version. A fingerprint row keeps the default "0", and
  // bio_index stays 0, because a map row keeps its index only inside the JSON map.
  if (line.is_map) r.minor_ver = line.minor_ver;
  r.duress = line.duress;
  r.major_ver = line.major_ver;
  r.bio_tmp = line.is_map ? single_entry_map(line.index, line.bio_tmp) : line.bio_tmp;
  r.bio_type = line.bio_type;
  r.sn = py::reinterpret_borrow<py::object>(sn);
  r.valid = line.valid;
  return insert_statement(r);
}

namespace {

// Both a null object and a falsy one mean there is nothing to run.
bool has_statement(const Plan& p) { return p.statement && shared::truthy(p.statement); }

void run(const Plan& p) {
  py::sequence pair = py::reinterpret_borrow<py::sequence>(p.statement);
  host::customSql(pair[0], pair[1]);
}

}  // namespace

void store(const py::dict& lookup, const std::function<Plan(py::handle row)>& plan_update,
           const std::function<Plan()>& plan_insert, const std::function<void()>& before_write) {
  CacheEntry written;
  auto work = [&] {
    py::object row = find_row(lookup, true);
    Plan p = row ? plan_update(row) : plan_insert();
    if (!has_statement(p)) return;
    before_write();
    bool duplicate = false;
    try {
      // Inside the transaction the statement runs in a savepoint of its own, so a refused
      // insert leaves the transaction usable.
      run(p);
    } catch (py::error_already_set& e) {
      // Only a failed insert (no row was found) that the host classes as a duplicate is recovered
      // from. A failed update and any other error propagate and abort the transaction.
      if (row || !e.matches(PyExc_Exception) || !shared::truthy(host::isDBDuplicate(e.value()))) throw;
      duplicate = true;
    }
    if (duplicate) {
      // The row the other upload created is re-read under lock. If it is still absent, this raises
      // instead of retrying without end.
      row = find_row(lookup, true);
      if (!row) shared::raise(PyExc_RuntimeError, "template row refused as a duplicate but not found");
      p = plan_update(row);
      if (!has_statement(p)) return;
      before_write();
      run(p);
    }
    // After a duplicate, this is the cache entry of the update that ran, not of the refused
    // insert.
    written = p.cache;
  };
  in_transaction(work);
  // The entry is written only after in_transaction has returned, and only when the plan named a
  // cache key.
  if (written.key) write_cache(written);
}

}  // namespace tallydesk::templates
