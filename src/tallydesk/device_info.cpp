// Device information into the device record: every key=value pair a terminal reports
// becomes a parameter row of the device, and what the server understands (biometric
// switches and algorithm versions, card options, capacities, names, product type, ...)
// is copied onto the in-memory record, which the change-detecting save stores later.
#include <pybind11/pybind11.h>

#include <string>
#include <optional>
#include <unordered_set>

#include "tallydesk.hpp"

namespace tallydesk {
namespace {

// Keys the last branch of the second pass copies onto the record.
const std::unordered_set<std::string>& info_list() {
  static const std::unordered_set<std::string> names = {
      "FWVersion",     "FPCount",         "TransactionCount", "UserCount",       "PvCount",
      "MainTime",      "~MaxFingerCount", "LockFunOn",        "~MaxAttLogCount", "~MaxUserCount",
      "~DeviceName",   "FlashSize",       "FreeFlashSize",    "Language",        "VOLUME",
      "DtFmt",         "IPAddress",       "IsTFT",            "~Platform",       "Brightness",
      "~OEMVendor",    "faceTempNumber",  "faceNumber",       "FaceCount",       "Identifier",
      "pushver",       "~AlgVer",         "BioPhotoFun",      "BioDataFun",      "PushVersion",
      "UserCardCount", "UserPhotoCount",  "ATTPhotoCount"};
  return names;
}

// Attributes the first pass copies as sent.
const std::unordered_set<std::string>& plain_attributes() {
  static const std::unordered_set<std::string> names = {
      "MultiBioPhotoSupport", "MultiBioDataSupport", "MultiBioVersion",  "MaxMultiBioCount",
      "MultiBioCount",        "IRTempDetectionFunOn", "MaskDetectionFunOn", "UserCardCount",
      "UserPhotoCount",       "ATTPhotoCount"};
  return names;
}

py::object int_empty_as_zero(py::handle value) {
  if (shared::equals(value, py::str(""))) return py::int_(0);
  return shared::to_int(value);
}

// One call of saveDevInfo: the record, the request and the working values of both passes.
class DeviceInfo {
 public:
  DeviceInfo(py::object device, py::object request)
      : n_(ns()), device_(std::move(device)), request_(std::move(request)) {}

  py::object run(py::object pdata) {
    // A NUL in device text is refused by some databases; it carries nothing, so it goes.
    py::str nul("\0", 1);
    if (shared::is_str(pdata) && shared::contains(pdata, nul)) pdata = pdata.attr("replace")(nul, py::str(""));
    py::object pd = host::setValueDic(pdata);
    la_key_ = py::str("quillo_la_") + device_.attr("sn");
    py::object by_device = shared::to_int(shared::setting_or(n_, "IPAddressByDevice", py::str("1")));
    ip_by_device_ = shared::equals(by_device, py::int_(1));
    cloud_ = shared::multi_company(n_) && shared::truthy(shared::setting(n_, "CLOUD_VERSION"));

    for (py::handle item : pd.attr("items")()) {
      py::object key = py::reinterpret_borrow<py::object>(item)[py::int_(0)];
      py::object value = py::reinterpret_borrow<py::object>(item)[py::int_(1)];
      first_pass(shared::to_std_string(key), value);
      py::dict defaults;
      defaults["param_value"] = value;
      // A failed row write must not stop the report: the next key follows.
      shared::catch_exception([&] {
        host::TerminalParameter.attr("objects").attr("update_or_create")(
            py::arg("terminal") = device_, py::arg("param_name") = key, py::arg("defaults") = defaults);
      });
    }

    fpver_ = py::str("");
    py::object failure = shared::catch_exception([&] {
      for (py::handle key : pd.attr("keys")()) {
        py::object value = pd[key];
        second_pass(py::reinterpret_borrow<py::object>(key), value);
      }
      closing_steps();
    });
    if (failure) shared::print_tuple("[*]Saving terminal information error:", failure);
    return pd;
  }

 private:
  void mark() { need_update_ = true; }

  py::object get(const char* name) const { return device_.attr(name); }

  // The model field of a column of the record, or None when `name` is no plain column.
  py::object column_field(py::handle name) {
    if (!columns_) {
      columns_ = py::dict();
      for (py::handle field : device_.attr("_meta").attr("concrete_fields")) {
        if (!shared::truthy(field.attr("is_relation"))) (*columns_)[field.attr("name")] = field;
      }
    }
    if (!columns_->contains(name)) return py::none();
    return (*columns_)[name];
  }

  static bool is_integer_type(const std::string& type) {
    return type.size() >= 12 && type.compare(type.size() - 12, 12, "IntegerField") == 0;
  }

  // Makes a device-supplied value fit the column it goes to, by the host's one rule for
  // every writer: text is cut to the column's width and an integer column takes the integer
  // of the text. False when the value cannot go into its column at all, a number beyond the
  // column's range included (the attribute is then left as it is).
  bool fit(py::handle name, py::object& value) {
    py::object field = column_field(name);
    if (field.is_none()) return true;
    const std::string type = shared::to_std_string(field.attr("get_internal_type")());
    if (!(type == "CharField" && shared::is_str(value)) && !is_integer_type(type)) return true;
    return !shared::catch_exception([&] { value = fitted()(field, value, py::arg("drop_nul") = true); });
  }

  // int() of a device value headed for the integer column `column`; a number the column
  // cannot hold fails like a text that is no number.
  py::object column_int(const char* column, const py::object& value, bool empty_as_zero = false) {
    py::object number = empty_as_zero ? int_empty_as_zero(value) : shared::to_int(value);
    py::object field = column_field(py::str(column));
    if (!field.is_none()) fitted()(field, number);
    return number;
  }

  py::object fitted() { return host::columns.attr("fitted"); }

  // Sets an attribute to a device-supplied value, fitted to its column.
  void assign(py::handle name, py::object value) {
    if (fit(name, value)) py::setattr(device_, name, value);
  }
  void assign(const char* name, py::object value) { assign(py::str(name), std::move(value)); }

  void first_pass(const std::string& key, const py::object& value) {
    if (key == "PvFunOn" || key == "FvFunOn") {
      const char* column = key == "PvFunOn" ? "palm_func_on" : "fv_func_on";
      py::object number;
      if (shared::catch_exception([&] { number = column_int(column, value, true); })) number = py::int_(0);
      py::setattr(device_, column, number);
      py::setattr(device_, key.c_str(), number);
    } else if (key == "IPAddress") {
      if (value.contains(py::str(".")) && !cloud_) assign("ip_address", value);
    } else if (key == "FingerFunOn") {
      py::object number;
      if (shared::catch_exception([&] { number = column_int("fp_func_on", value); })) {
        py::setattr(device_, "fp_func_on", py::int_(0));
        py::setattr(device_, "FingerFunOn", py::int_(0));
      } else {
        py::setattr(device_, "fp_func_on", number);
      }
    } else if (key == "FaceFunOn") {
      py::object number;
      if (shared::catch_exception([&] { number = column_int("face_func_on", value, true); })) {
        py::setattr(device_, "face_func_on", py::int_(0));
      } else {
        py::setattr(device_, "face_func_on", number);
        py::setattr(device_, "FaceFunOn", number);
      }
    } else if (key == "VerifyStyles") {
      if (shared::truthy(value)) {
        py::setattr(device_, "VerifyStyles", host::nq_get_VerifyStyles(value));
      }
    } else if (key == "AccSupportFunList") {
      if (py::len(value) > 7 && shared::equals(value[py::int_(7)], py::str("1"))) {
        py::setattr(device_, "MulCardUser", py::int_(1));
      }
      assign("AccSupportFunList", value);
    } else if (key == "~MIFARE" || key == "~RFCardOn" || key == "~MIFAREID" || key == "CardProtFormat") {
      const char* name = key[0] == '~' ? key.c_str() + 1 : key.c_str();
      py::object current = shared::getattr_or(device_, name, py::str("0"));
      if (shared::truthy(value) && shared::not_equal(value, current)) assign(name, value);
    } else if (key == "BioPhotoFun" || key == "BioDataFun" || key == "VisilightFun") {
      py::object number;
      if (shared::catch_exception([&] { number = shared::to_int(value); })) number = py::int_(0);
      py::setattr(device_, key.c_str(), number);
    } else if (plain_attributes().count(key)) {
      assign(key.c_str(), value);
    }
  }

  // Version branches: the version text replaces a different version; the fingerprint
  // version may instead come from the visible-light position of MultiBioVersion.
  void version_branch(const char* attr, const py::object& value, bool fingerprint) {
    shared::catch_exception([&] {
      if (!shared::truthy(value) || shared::to_int(value) < py::int_(0)) return;
      py::object current = get(attr);
      if (!shared::truthy(current) || shared::not_equal(shared::to_int(current), shared::to_int(value))) {
        assign(attr, value);
        mark();
      }
      if (!fingerprint || !shared::hasattr(device_, "MultiBioVersion")) return;
      py::object multi_version = get("MultiBioVersion");
      if (!shared::truthy(multi_version)) return;
      py::object parts = multi_version.attr("split")(":");
      py::object position = host::mconst.attr("bioFaceVL");
      if (py::int_(py::len(parts)) > position) {
        py::object tver = shared::to_int(shared::builtin("float")(parts[position]));
        py::object fp = get("fp_alg_ver");
        if (!shared::truthy(fp) || shared::not_equal(shared::to_int(fp), tver)) {
          // Stored as text, like the column: a number would read as a change every time.
          py::setattr(device_, "fp_alg_ver", shared::to_str(tver));
          mark();
        }
      }
    });
  }

  void face_count_branch(const py::object& value) {
    shared::catch_exception([&] {
      py::object faces = column_int("face_count", value);
      if (shared::not_equal(get("face_count"), faces)) {
        py::setattr(device_, "face_count", faces);
        mark();
      }
      py::object fw = get("fw_ver");
      if (shared::equals(fw[py::slice(0, 3, 1)], py::str("Ver")) && py::len(fw) == 19 &&
          py::object(fw[py::slice(4, 19, 1)]) < py::str("2.0.18-20151224")) {
        py::setattr(device_, "face_count", faces / py::int_(12));
      }
      if (get("FWVersion").contains(py::str("20160803"))) py::setattr(device_, "face_count", faces);
    });
  }

  void identifier_branch(const py::object& value) {
    fpver_ = value;
    const std::size_t size = py::len(value);
    auto flag = [&](int i) { return shared::to_int(value[py::int_(i)]); };
    if (size >= 1) {
      py::object c = flag(0);
      if (shared::not_equal(get("fp_func_on"), c)) mark();
      py::setattr(device_, "fp_func_on", c);
      py::setattr(device_, "FingerFunOn", c);
    }
    if (size >= 2 && shared::equals(get("face_func_on"), py::int_(0))) {
      py::object c = flag(1);
      if (shared::not_equal(get("face_func_on"), c)) mark();
      py::setattr(device_, "face_func_on", c);
      py::setattr(device_, "FaceFunOn", c);
    }
    if (size >= 3) {
      py::object c = flag(2);
      if (shared::not_equal(get("photo_func_on"), c)) {
        py::setattr(device_, "photo_func_on", c);
        mark();
      }
    }
    if (size >= 4) {
      py::object c = flag(3);
      if (!shared::hasattr(device_, "BioPhotoFun") || shared::not_equal(get("BioPhotoFun"), c)) {
        py::setattr(device_, "BioPhotoFun", c);
        mark();
      }
    }
    if (size >= 5) py::setattr(device_, "BioDataFun", flag(4));
  }

  void lock_branch(const py::object& value) {
    py::object type = get("product_type");
    if (!shared::equals(type, py::int_(5)) && !shared::equals(type, py::int_(25))) return;
    if (!shared::truthy(value)) return;
    py::object count = column_int("controller_type", value);
    py::object current = get("controller_type");
    if (!shared::truthy(current) || shared::not_equal(current, count)) {
      if (shared::not_equal(current, count)) mark();
      py::setattr(device_, "controller_type", count);
    }
  }

  void machine_type_branch(const py::object& value) {
    if (shared::not_equal(get("style"), value)) {
      assign("style", value);
      mark();
    }
    if (shared::truthy(request_) &&
        shared::equals(request_.attr("META")[py::str("HTTP_ACCEPT")], py::str("application/push"))) {
      long type = shared::equals(get("style"), py::str("101")) ? 25 : 5;
      if (shared::not_equal(get("product_type"), py::int_(type))) mark();
      py::setattr(device_, "product_type", py::int_(type));
    }
    shared::cache_delete(n_, la_key_);
  }

  void listed_key_branch(const std::string& key, const py::object& raw_key, const py::object& value) {
    py::object mapping = host::comm_const.attr("TERMINAL_PARAMTER2MODEL");
    py::object values = value;
    py::object name;
    if (!key.empty() && key[0] == '~') {
      std::string t = key.substr(1);
      if (t == "MaxAttLogCount") {
        values = shared::to_int(value) * py::int_(10000);
        if (!fit(py::str("transaction_capacity"), values)) return;
        if (shared::not_equal(get("transaction_capacity"), values)) {
          py::setattr(device_, "transaction_capacity", values);
          mark();
        }
      } else if (t == "MaxUserCount") {
        values = shared::to_int(value) * py::int_(100);
        if (!fit(py::str("user_capacity"), values)) return;
        if (shared::not_equal(get("user_capacity"), values)) mark();
        py::setattr(device_, "user_capacity", values);
      } else if (t == "MaxFingerCount") {
        values = shared::to_int(value) * py::int_(100);
        if (!fit(py::str("fp_capacity"), values)) return;
        py::setattr(device_, "fp_capacity", values);
      } else if (t == "AlgVer") {
        if (value.contains(py::str("KT9.0"))) {
          values = py::str("9");
        } else if (shared::not_equal(fpver_, py::str(""))) {
          values = fpver_;
        } else {
          values = py::int_(0);
        }
      }
      py::str short_key(t);
      name = mapping.attr("get")(short_key, short_key);
    } else {
      name = mapping.attr("get")(raw_key, raw_key);
    }
    if (!shared::truthy(shared::builtin("hasattr")(device_, name))) return;
    if (!fit(name, values)) return;
    if (shared::not_equal(py::getattr(device_, name), values)) mark();
    py::setattr(device_, name, values);
  }

  void second_pass(const py::object& raw_key, const py::object& value) {
    const std::string key = shared::to_std_string(raw_key);
    if (key == "IPAddress" && (cloud_ || !ip_by_device_)) return;
    if (key == "~Platform") {
      if (value.contains(py::str("_TFT"))) assign("is_tft", py::str("1"));
      assign("platform", value);
    } else if (key == "Language") {
      assign("language", value);
    } else if (key == "~IsOnlyRFMachine") {
      if (shared::equals(value, py::str("1"))) {
        py::setattr(device_, "fp_func_on", py::int_(0));
        py::setattr(device_, "FingerFunOn", py::int_(0));
      }
    } else if (key == "~DeviceName") {
      assign("terminal_name", value);
    } else if (key == "~NQFPVersion" || key == "FPVersion") {
      version_branch("fp_alg_ver", value, true);
    } else if (key == "NQFaceVersion" || key == "FaceVersion") {
      version_branch("face_alg_ver", value, false);
    } else if (key == "FvVersion") {
      version_branch("fv_alg_ver", value, false);
    } else if (key == "PvVersion") {
      version_branch("palm_alg_ver", value, false);
    } else if (key == "FaceFunOn" && (shared::equals(value, py::str("1")) || shared::equals(value, py::int_(1)))) {
      if (shared::not_equal(get("face_func_on"), py::int_(1))) {
        py::setattr(device_, "face_func_on", py::int_(1));
        py::setattr(device_, "FaceFunOn", py::int_(1));
        mark();
      }
    } else if (key == "FaceCount" && shared::truthy(value)) {
      face_count_branch(value);
    } else if (key == "Identifier") {
      identifier_branch(value);
    } else if (key == "LockFunOn") {
      lock_branch(value);
    } else if (key == "MachineType") {
      machine_type_branch(value);
    } else if (key == "FWVersion") {
      assign("fw_ver", value[py::slice(0, 30, 1)]);
    } else if (key == "PushVersion") {
      assign("push_ver", value[py::slice(0, 30, 1)]);
    } else if (info_list().count(key)) {
      listed_key_branch(key, raw_key, value);
    }
  }

  void closing_steps() {
    if (shared::equals(get("product_type"), host::mconst.attr("INS_TERMINAL"))) {
      py::setattr(device_, "face_func_on", py::int_(0));
      py::setattr(device_, "FaceFunOn", py::int_(0));
    }
    if (need_update_) shared::cache_delete(n_, la_key_);
  }

  shared::Namespace& n_;
  py::object device_;
  py::object request_;
  py::object la_key_;
  py::object fpver_;
  std::optional<py::dict> columns_;
  bool ip_by_device_ = true;
  bool cloud_ = false;
  bool need_update_ = false;
};

}  // namespace

py::object save_dev_info(py::object device, py::object pdata, py::object /*frm*/, py::object request) {
  return DeviceInfo(std::move(device), std::move(request)).run(std::move(pdata));
}


void register_device_info(shared::FunctionRows& rows) {
  rows.def("saveDevInfo", "device, pdata, frm='', request=None", nullptr, &save_dev_info);
}

}  // namespace tallydesk
