// The attendance-photo view: the host stores the photo a terminal took at a punch, and
// the device's photo watermark follows the newest photo; "OK" only for a stored photo or one
// refused for what it is.
#include "attendance_photo.hpp"

#include "cache_outage.hpp"
#include "command_channel.hpp"
#include "device_save.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "server_failures.hpp"
#include "tallydesk.hpp"
#include "told_stamps.hpp"

namespace tallydesk {
namespace {


py::object post_photo(py::object request) {
  if (py::object refused = failures::refuse_unreadable(request, "postphoto", "ERROR")) return refused;
  py::object response = host::head_response();
  // The gate first: a refused terminal gets the refusal the gate wrote, and the view's work
  // runs for the device it lets through; an Exception of either is handled below.
  channel::GatedRun run;
  run.failure = shared::catch_exception([&] {
    py::object device = channel::admitted(request, response, run);
    if (!device) return;
    told::raise_stamp(device, "capture_stamp", host::OldEncodeTime(host::saveAttPhoto(request, device)));
    own::checkAndSave(device);
  });
  if (run.refused) return response;
  // While the cache does not answer, the photo is sent again later.
  if (run.failure && outage::cache_down(run.failure)) {
    write_reply(response, py::str("ERROR"));
    return response;
  }
  if (run.failure) shared::print_tuple("postPhoto===", run.failure);
  // A photo not stored for the state of the server (a full disk, a folder it cannot write)
  // is sent again; one refused for what it is would be refused again.
  write_reply(response, py::str(run.failure && failures::server_failure(run.failure) ? "ERROR" : "OK\n"));
  return response;
}

}  // namespace

const Own own::postPhoto{"postPhoto", "request", shared::body<&post_photo>, nullptr,
                         shared::csrf_exempt()};

}  // namespace tallydesk
