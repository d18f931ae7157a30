// Location records: `saveLocationData` stores each position fix of a LOCATION_INFO upload
// as a location row and keeps the newest position on the device record.
#include <string>

#include "core/upload_lines.hpp"
#include "attendance_upload.hpp"
#include "host_names.hpp"
#include "location_upload.hpp"
#include "server_failures.hpp"
#include "tallydesk.hpp"
#include "upload_line_text.hpp"

namespace tallydesk::upload {

py::object save_location_data(py::object request, py::object device, py::object raw_data) {
  (void)request;
  py::object model;
  py::object lookup =
      shared::catch_exception([&] { model = host::imported::TerminalLocation.get(); });
  if (lookup) {
    // Without a location model the fixes have nowhere to go; the console says they were dropped.
    shared::print_tuple("[*]Location fixes not stored, no location model:", device.attr("sn"), lookup);
    return py::none();
  }
  py::object table = model.attr("_meta").attr("db_table");
  py::object line_to_dict = host::lineToDict.get();
  py::object datetime_cls = host::datetime.attr("datetime");
  py::list pieces = raw_data.attr("split")("\n");
  for (py::handle piece : pieces) {
    py::object fields = line_to_dict(piece);
    if (!shared::truthy(fields)) continue;
    py::object time_text = fields[py::str("Time")];
    core::PositionalTime t = core::read_positional_time(shared::to_std_string(time_text), interpreter_int);
    if (!t.time) {
      shared::print_tuple_capped("[*]Location fix with an unreadable time skipped:", time_text);
      continue;
    }
    const core::DateTime& d = *t.time;
    py::dict columns;
    columns["terminal_id"] = device.attr("pk");
    columns["gps_time"] = datetime_cls(d.year, d.month, d.day, d.hour, d.minute, d.second);
    columns["latitude"] = fields[py::str("Latitude")];
    columns["longitude"] = fields[py::str("Longitude")];
    py::object failure = shared::catch_exception([&] {
      py::sequence stmt = host::getSQL_insert_new(table, columns);
      host::customSqlEx(stmt[0], stmt[1]);
      device.attr("gps_location") =
          shared::percent("%s,%s", py::make_tuple(columns["latitude"], columns["longitude"]));
      device.attr("save")();
    });
    if (!failure) continue;
    failures::reraise_server_failure(failure);  // sent again, not answered as stored
    if (shared::truthy(host::imported::isDBContentError(failure))) {
      // A fix whose values the database refuses is an invalid line, kept in the device's
      // file of invalid lines like an attendance line.
      refused_punch_line(device, piece, failure);
    } else {
      shared::print_tuple_capped("[*]Location fix not stored:", failure, console_excerpt(shared::to_std_string(piece)));
    }
  }
  return py::str("OK");
}

}  // namespace tallydesk::upload

namespace tallydesk {

const Own own::saveLocationData{"saveLocationData", "request, device, rawData",
                                shared::body<&upload::save_location_data>};

}  // namespace tallydesk
