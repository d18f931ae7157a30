// Files that terminals send back with the result of a GetFile or Shell command: the bytes
// after the first "Content=" of the raw body, stored where the host keeps uploaded device
// files. Only a file command of the posting device may bring a file, under a base name,
// within the size limit, and inside the host's file root.
#include <optional>
#include <string>
#include <string_view>

#include "device_files.hpp"
#include "shared/text.hpp"
#include "host_names.hpp"
#include "tallydesk.hpp"
#include "shared/safe_path.hpp"

namespace tallydesk {
namespace {


constexpr std::string_view kMarker = "Content=";
constexpr long long kDefaultMaxFileBytes = 16LL * 1024 * 1024;

// The last part of a device path ("/mnt/mtdblock/options.cfg" gives "options.cfg").
std::string base_name(const std::string& name_text) {
  std::optional<std::string_view> base = shared::path::base_name(name_text);
  if (!base) shared::raise(PyExc_ValueError, "uploaded file without a usable name");
  return std::string(*base);
}

// The command row must be a GetFile or Shell command of the device the gate admitted.
void require_file_command(const py::object& request, const py::object& cmd_id) {
  py::object sn = request.attr("GET").attr("get")("SN");
  py::object content = host::TerminalCommand.get()
                           .attr("objects")
                           .attr("filter")(py::arg("id") = cmd_id, py::arg("terminal__sn") = sn)
                           .attr("values_list")("content", py::arg("flat") = true)
                           .attr("first")();
  if (!content.is_none()) {
    const std::string text = shared::to_std_string(content);
    if (shared::text::starts_with(text, "GetFile") || shared::text::starts_with(text, "Shell")) {
      return;
    }
  }
  shared::raise(PyExc_ValueError,
                shared::to_std_string(shared::percent(
                    "command %s is no file command of this device", cmd_id)));
}

}  // namespace

py::object check_upload_file(py::object request, py::object data) {
  py::object body = request.attr("body");
  const std::string_view raw = shared::bytes_view(body);
  const std::size_t at = raw.find(kMarker);
  if (at == std::string_view::npos) return py::none();
  const std::string_view content = raw.substr(at + kMarker.size());
  if (content.empty()) return py::none();
  py::object file_name = py::str("");
  shared::catch_exception([&] { file_name = data[py::str("FILENAME")]; });
  if (!shared::truthy(file_name)) return py::none();

  // The gate's serial number, not the body's, names the device.
  const shared::Namespace& names = ns();
  py::object sn = request.attr("GET").attr("get")("SN");
  py::object cmd_id = shared::to_int(data[py::str("ID")]);
  require_file_command(request, cmd_id);
  const long long limit =
      shared::to_int(shared::setting_or(names, "MAX_DEVICE_FILE_BYTES",
                                        py::int_(kDefaultMaxFileBytes)))
          .cast<long long>();
  if (static_cast<long long>(content.size()) > limit) {
    shared::raise(PyExc_ValueError, "uploaded file of " + std::to_string(content.size()) +
                                        " bytes exceeds the limit of " + std::to_string(limit));
  }
  const std::string base = base_name(shared::to_std_string(shared::to_str(file_name)));
  py::object path = host::getUploadFileName(sn, shared::to_str(cmd_id), py::str(base));

  const std::string root = shared::to_std_string(shared::to_str(shared::setting(names, "ADDITION_FILE_ROOT")));
  if (!shared::path::is_within(shared::to_std_string(path), root)) {
    shared::raise(PyExc_ValueError, "uploaded file path leaves the file root");
  }
  py::object folder = host::os.attr("path").attr("dirname")(path);
  shared::catch_exception([&] { host::os.attr("makedirs")(folder); });
  py::object file = shared::builtin("open")(path, "wb");
  py::object failure = shared::catch_exception(
      [&] { file.attr("write")(py::bytes(content.data(), content.size())); });
  file.attr("close")();
  if (failure) shared::reraise(failure);
  return py::none();
}


const Own own::checkUpLoadFile{"checkUpLoadFile", "request, data",
                               shared::body<&check_upload_file>};

}  // namespace tallydesk
