// The biometric template commands of one person for one device: fingerprints and faces in
// the form the device's algorithm version, product type and protocol take, palms and
// visible-light faces as biodata records, finger veins with their template inline. Every
// command but the vein ones names its template by the placeholder the poll view fills.
#include <string>

#include "device_capability.hpp"
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"
#include "person_support.hpp"
#include "person_text.hpp"
#include "template_commands.hpp"

namespace orderloom {
namespace {

// What one call works with: the fresh device record, the person and the queue arguments.
struct Sending {
  py::object device;
  py::object emp;
  py::object cmd_time;
  py::object active_async;
  py::object save_cmd;
  py::object constants;

  // The standard queue call: device key, text, command time, false and active_async.
  void queue(const py::object& text) const {
    save_cmd(device.attr("pk"), text, cmd_time, false, py::arg("active_async") = active_async);
  }
  bool can(const char* kind) const { return shared::truthy(own::DevIdentity(device, kind)); }
  long long kind(const char* constant) const { return constants.attr(constant).cast<long long>(); }
};

// The row version: int() of a non-empty major version; nothing for an empty one.
bool row_version(py::handle row, long long& version) {
  py::object major = row.attr("major_ver");
  if (!shared::truthy(major)) return false;
  version = shared::to_int(major).cast<long long>();
  return true;
}

// The stored template map: a JSON object of index texts to templates.
py::dict template_map(py::handle row) {
  py::object value = host::json.attr("loads")(row.attr("bio_tmp"));
  if (!py::isinstance<py::dict>(value)) {
    shared::raise(PyExc_ValueError, "stored template map is not a JSON object");
  }
  return value;
}

py::str biodata(const Sending& s, py::handle number, py::handle index, long long type,
                py::handle row, py::handle placeholder) {
  return shared::percent(
      core::kBioData,
      py::make_tuple(person_pin(s.emp), clean_field(number), clean_field(index), 1, 0, type,
                     clean_field(row.attr("major_ver")), clean_field(row.attr("minor_ver")), placeholder));
}

void fingerprint(const Sending& s, py::handle row, py::handle number, py::handle is_finger) {
  if (!eq(is_finger, 1) || !s.can("fptemp")) return;
  long long device_version = version_of(s.device, "fp_alg_ver", 10);
  long long version = 0;
  if (!row_version(row, version)) return;
  bool as_biodata = device_version > 10 && version >= 10;
  if (!as_biodata && version != device_version && !(device_version == 10 && version == 12)) return;
  py::str placeholder = bio_placeholder(row.attr("id"), number);
  if (as_biodata) {
    s.queue(biodata(s, number, row.attr("bio_index"), s.kind("bioFinger"), row, placeholder));
    return;
  }
  const char* format = core::kFingerFp;
  if (is_panel(s.device.attr("product_type"))) {
    format = core::kTemplateV10;
  } else if (shared::truthy(host::DevIdentity_ex(s.device.attr("push_protocol"), "2.2.14"))) {
    format = core::kFingerTmp;
  }
  if (format == core::kTemplateV10) {
    s.queue(shared::percent(format, py::make_tuple(person_pin(s.emp), number, 1, placeholder)));
  } else {
    s.queue(shared::percent(format, py::make_tuple(person_pin(s.emp), number, placeholder)));
  }
}

void face(const Sending& s, py::handle row, py::handle number, py::handle is_face) {
  if (!eq(is_face, 1) || !s.can("face")) return;
  // Devices that take visible-light faces get no near-infrared face templates.
  bool visible_light = false;
  shared::catch_exception([&] {
    if (!shared::hasattr(s.device, "VisilightFun")) return;
    py::object value = s.device.attr("VisilightFun");
    visible_light = shared::truthy(value) && eq(shared::to_int(value), 1);
  });
  if (visible_light) return;
  long long version = 0;
  if (!row_version(row, version) || version != version_of(s.device, "face_alg_ver", 7)) return;
  for (auto item : template_map(row)) {
    py::str placeholder = bio_placeholder(row.attr("id"), shared::to_int(item.first));
    py::object algorithm = s.device.attr("face_alg_ver");
    py::str index = clean_field(item.first);
    if (eq(algorithm, "9") || eq(algorithm, "12")) {
      s.queue(biodata(s, number, item.first, s.kind("bioFace"), row, placeholder));
    } else {
      const char* format = eq(s.device.attr("style"), "101") ? core::kFaceV7 : core::kFace;
      s.queue(shared::percent(format, py::make_tuple(person_pin(s.emp), index, 1, placeholder)));
    }
  }
}

// The version list of a device reporting several biometric kinds: entry P is the version
// of the kind whose constant is P. Empty when the record reports none.
py::list version_list(const Sending& s) {
  if (!shared::hasattr(s.device, "MultiBioVersion")) return py::list();
  py::object versions = s.device.attr("MultiBioVersion");
  if (!shared::truthy(versions)) return py::list();
  return versions.attr("split")(":");
}

// A version entry read as a decimal number, its fraction dropped (5.8 gives 5).
long long whole_version(py::handle entry) {
  return shared::to_int(shared::builtin("float")(entry)).cast<long long>();
}

void palm(const Sending& s, py::handle row, py::handle number, py::handle is_pv) {
  if (!eq(is_pv, 1) || !s.can("hand")) return;
  long long palm_version = version_of(s.device, "palm_alg_ver", 5);
  long long hand = s.kind("bioHand");
  py::list versions = version_list(s);
  if (static_cast<long long>(py::len(versions)) > hand) palm_version = whole_version(versions[static_cast<std::size_t>(hand)]);
  long long version = 0;
  if (!row_version(row, version) || version != palm_version) return;
  for (auto item : template_map(row)) {
    py::str placeholder = bio_placeholder(row.attr("id"), shared::to_int(item.first));
    s.queue(biodata(s, number, item.first, hand, row, placeholder));
  }
}

void vein(const Sending& s, py::handle row, py::handle number, py::handle is_fv) {
  if (!eq(is_fv, 1) || !s.can("vein")) return;
  long long version = 0;
  if (!row_version(row, version) || version != version_of(s.device, "fv_alg_ver", 3)) return;
  py::object type = s.device.attr("product_type");
  for (auto item : template_map(row)) {
    if (!shared::is_str(item.second)) {
      shared::raise(PyExc_TypeError, "finger-vein template is not a text");
    }
    // The template travels inline: without line ends (and TABs) it stays one field.
    py::str tmp = clean_field(item.second);
    py::int_ size(py::len(tmp));
    py::str pin = person_pin(s.emp);
    py::str index = clean_field(item.first);
    if (eq(item.first, "9")) {
      if (!is_panel(type)) continue;
      py::str text = shared::percent(core::kTemplateV10, py::make_tuple(pin, number, 1, tmp));
      s.save_cmd(s.device.attr("pk"), text, false, py::arg("active_async") = s.active_async);
      continue;
    }
    const char* format = core::kFvein;
    if (eq(type, 25)) {
      format = core::kFvTemplate;
    } else if (eq(type, 15)) {
      format = core::kFvTemplatePin2;
    }
    // The FVEIN record carries Valid=1, the fvtemplate records Duress=0.
    int flag = format == core::kFvein ? 1 : 0;
    s.queue(shared::percent(format, py::make_tuple(pin, clean_field(number), index, size, flag, tmp)));
  }
}

void visible_light_face(const Sending& s, py::handle row, py::handle number, py::handle is_face) {
  if (!eq(is_face, 1)) return;
  std::string folder = shared::to_std_string(shared::to_str(host::store_path("biophoto")));
  py::str pin = person_pin(s.emp);
  std::string hex = shared::to_std_string(shared::to_str(s.device.attr("company").attr("hex_id")));
  std::string pin_text = shared::to_std_string(pin);
  auto photo_on_file = [&] {
    if (!is_photo_name(pin)) return false;
    return photo_file_exists(folder, pin_text + ".jpg") ||
           photo_file_exists(folder, hex + "/" + pin_text + ".jpg");
  };
  if (s.can("bio_photo") && photo_on_file()) return;

  long long kind = s.kind("bioFaceVL");
  py::object face_version = py::int_(version_of(s.device, "face_alg_ver", 3));
  py::list versions = version_list(s);
  if (py::len(versions) > 0) {
    if (static_cast<long long>(py::len(versions)) > kind) {
      face_version = versions[static_cast<std::size_t>(kind)];
      py::str row_text = shared::percent("%s.%s", py::make_tuple(row.attr("major_ver"), row.attr("minor_ver")));
      if (!eq(face_version, row_text.cast<std::string>().c_str())) return;
    }
    if (photo_on_file()) return;
  }
  long long version = 0;
  if (!row_version(row, version)) return;
  long long wanted = py::isinstance<py::int_>(face_version) ? face_version.cast<long long>()
                                                           : whole_version(face_version);
  if (version != wanted) return;
  if (!s.can("bio_data")) return;
  for (auto item : template_map(row)) {
    py::str placeholder = bio_placeholder(row.attr("id"), shared::to_int(item.first));
    s.queue(biodata(s, number, item.first, kind, row, placeholder));
  }
}

}  // namespace

py::object nq_set_bio_data(py::object emp, py::object device, py::object cmdTime,
                           py::object is_finger, py::object is_face, py::object is_pv,
                           py::object is_fv, py::object active_async) {
  Sending s{host::getDevice(device.attr("sn")), emp, cmdTime, active_async, host::saveCmd.get(),
            host::device_const.get()};
  py::object rows = host::BioData.attr("objects").attr("filter")(py::arg("employee") = emp);
  long long finger = s.kind("bioFinger"), face_kind = s.kind("bioFace"), hand = s.kind("bioHand"),
            vein_kind = s.kind("bioVein"), visible = s.kind("bioFaceVL");
  for (py::handle row : rows) {
    if (!shared::truthy(row.attr("bio_tmp"))) continue;
    // One row's failure ends that row only; the others are still sent.
    py::object failed = shared::catch_exception([&] {
      py::object number = row.attr("bio_no");
      py::object type = row.attr("bio_type");
      if (eq(type, finger)) {
        fingerprint(s, row, number, is_finger);
      } else if (eq(type, face_kind)) {
        face(s, row, number, is_face);
      } else if (eq(type, hand)) {
        palm(s, row, number, is_pv);
      } else if (eq(type, vein_kind)) {
        vein(s, row, number, is_fv);
      } else if (eq(type, visible)) {
        visible_light_face(s, row, number, is_face);
      }
    });
    if (failed && shared::debug_level(ns()) > 0) {
      shared::print_tuple("nq_set_bio_data==", row.attr("id"), failed);
    }
  }
  return py::none();
}


const Own own::nq_set_bio_data{"nq_set_bio_data",
                               "emp, device, cmdTime, is_finger=1, is_face=1, is_pv=1, is_fv=1, active_async=True",
                               shared::body<&orderloom::nq_set_bio_data>, "template command"};

}  // namespace orderloom
