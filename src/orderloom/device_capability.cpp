// Capability tests of a device record: biometric kinds, photos and the newer push protocol.
#include "device_capability.hpp"
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"

namespace orderloom {
namespace {

// A capability flag the record does not carry counts as 0.
py::object flag(py::handle dev, const char* attr) {
  return shared::getattr_or(dev, attr, py::int_(0));
}

// int() of the flag; with empty_as_zero a false value (None, "", 0) is taken as 0 first.
bool flag_on(py::handle dev, const char* attr, bool empty_as_zero) {
  py::object value = flag(dev, attr);
  if (empty_as_zero && !shared::truthy(value)) return false;
  return shared::truthy(shared::to_int(value));
}

// The first flag, and the second only when the first gives 0.
bool either_on(py::handle dev, const char* first, const char* second, bool empty_as_zero) {
  return flag_on(dev, first, empty_as_zero) || flag_on(dev, second, empty_as_zero);
}

// The device reports a per-type support list: the host reads it for one biometric type.
py::object multi_bio_support(py::handle dev, const char* bio_type, const char* fallback) {
  if (shared::hasattr(dev, "MultiBioDataSupport")) {
    py::object support = dev.attr("MultiBioDataSupport");
    if (shared::truthy(support)) {
      return host::getTypeSupport(support, host::device_const.attr(bio_type));
    }
  }
  return py::bool_(flag_on(dev, fallback, true));
}

}  // namespace

py::object dev_identity(py::object dev, py::object itype) {
  if (eq(itype, "fptemp") || eq(itype, "fp")) {
    return py::bool_(either_on(dev, "fp_func_on", "FingerFunOn", false));
  }
  if (eq(itype, "face")) return py::bool_(either_on(dev, "face_func_on", "FaceFunOn", false));
  if (eq(itype, "pic")) return py::bool_(either_on(dev, "PhotoFunOn", "photo_func_on", true));
  if (eq(itype, "palm") || eq(itype, "hand")) return multi_bio_support(dev, "bioHand", "PvFunOn");
  if (eq(itype, "vein")) return py::bool_(flag_on(dev, "FvFunOn", true));
  if (eq(itype, "bio_photo")) return py::bool_(flag_on(dev, "BioPhotoFun", true));
  if (eq(itype, "bio_data")) return multi_bio_support(dev, "bioFaceVL", "BioDataFun");
  if (eq(itype, "push")) {
    py::object version = dev.attr("push_ver");
    if (!shared::truthy(version)) return py::bool_(false);
    if (is_panel(dev.attr("product_type"))) return py::bool_(true);
    return host::DevIdentity_ex(version, "2.2.1");
  }
  return py::bool_(false);
}

namespace {

// Whether the push version text is a 2.3 version: at least three dotted parts and "2.3"
// anywhere in it. Terminals rely on this loose test, so it is kept as it is.
py::object is_support_push(py::object device, py::object /*ifunc*/) {
  py::object version = device.attr("pushver");
  if (py::len(version.attr("split")(".")) < 3) return py::bool_(false);
  return py::bool_(version.contains(py::str("2.3")));
}

}  // namespace

const Own own::DevIdentity{"DevIdentity", "dev, itype", shared::body<&dev_identity>};
const Own own::isSupportpush{"isSupportpush", "device, ifunc=''", shared::body<&is_support_push>,
                             "判断设备是否支持某种功能,以后不用此函数了，使用DevIdentity_ex"};

}  // namespace orderloom
