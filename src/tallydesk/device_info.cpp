// Device information into the device record: every key=value pair a terminal reports
// becomes a parameter row of the device, and what the server understands (biometric
// switches and algorithm versions, card options, capacities, names, product type, ...)
// is copied onto the in-memory record, which the change-detecting save stores later.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "device_info.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"
#include "transactions.hpp"

namespace tallydesk {
namespace {

py::object int_empty_as_zero(py::handle value) {
  if (shared::equals(value, py::str(""))) return py::int_(0);
  return shared::to_int(value);
}

// One call of saveDevInfo: the record, the request and the working values of both passes.
// Each pass looks every reported key up in its own table of keys; a key's handler does what
// the server makes of that key, and keys a table lacks only get their parameter row.
class DeviceInfo {
 public:
  DeviceInfo(py::object device, py::object request)
      : n_(ns()), device_(std::move(device)), request_(std::move(request)) {}

  py::object run(py::object pdata) {
    // A NUL in device text is refused by some databases; it carries nothing, so it goes.
    py::str nul("\0", 1);
    if (shared::is_str(pdata) && shared::contains(pdata, nul)) pdata = pdata.attr("replace")(nul, py::str(""));
    py::object pd = host::setValueDic(pdata);
    la_key_ = terminal_key("TERMINAL_CACHE_LAST_ACTIVITY", device_.attr("sn"));
    py::object by_device = shared::to_int(shared::setting_or(n_, "IPAddressByDevice", py::str("1")));
    ip_by_device_ = shared::equals(by_device, py::int_(1));
    cloud_ = shared::multi_company(n_) && shared::truthy(shared::setting(n_, "CLOUD_VERSION"));

    for (py::handle item : pd.attr("items")()) {
      py::object key = py::reinterpret_borrow<py::object>(item)[py::int_(0)];
      py::object value = py::reinterpret_borrow<py::object>(item)[py::int_(1)];
      dispatch(first_pass_keys(), Key{shared::to_std_string(key), key, value});
      py::dict defaults;
      defaults["param_value"] = value;
      // A failed row write must not stop the report: the next key follows. A write that
      // loses a lock race to another report of the terminal runs again.
      shared::catch_exception([&] {
        in_transaction([&] {
          host::TerminalParameter.attr("objects").attr("update_or_create")(
              py::arg("terminal") = device_, py::arg("param_name") = key, py::arg("defaults") = defaults);
        });
      });
    }

    fpver_ = py::str("");
    py::object failure = shared::catch_exception([&] {
      for (py::handle key : pd.attr("keys")()) {
        py::object value = pd[key];
        py::object raw_key = py::reinterpret_borrow<py::object>(key);
        dispatch(second_pass_keys(), Key{shared::to_std_string(raw_key), raw_key, value});
      }
      closing_steps();
    });
    if (failure) shared::print_tuple("[*]Saving terminal information error:", failure);
    return pd;
  }

 private:
  // A reported key and its value.
  struct Key {
    std::string name;
    const py::object& raw;  // the key as reported
    const py::object& value;
  };

  // A key's handler, with the record attribute its entry names (null where the handler
  // needs none).
  using Handler = void (DeviceInfo::*)(const Key&, const char* column);
  struct Entry {
    Handler handle;
    const char* column = nullptr;
  };
  using KeyTable = std::unordered_map<std::string_view, Entry>;

  void dispatch(const KeyTable& table, const Key& key) {
    auto entry = table.find(key.name);
    if (entry != table.end()) (this->*entry->second.handle)(key, entry->second.column);
  }

  // `keys` with their own handlers, and the `alike` keys that all take `rule`.
  static KeyTable with_rule(Handler rule, std::initializer_list<std::string_view> alike, KeyTable keys) {
    for (std::string_view key : alike) keys.emplace(key, Entry{rule});
    return keys;
  }

  // The first pass: switches and options copied onto the record as each key arrives.
  static const KeyTable& first_pass_keys() {
    static const KeyTable keys = with_rule(&DeviceInfo::as_sent, {
        "MultiBioPhotoSupport", "MultiBioDataSupport", "MultiBioVersion", "MaxMultiBioCount", "MultiBioCount",
        "IRTempDetectionFunOn", "MaskDetectionFunOn", "UserCardCount", "UserPhotoCount", "ATTPhotoCount"}, {
        {"PvFunOn", {&DeviceInfo::switch_blank_off, "palm_func_on"}},
        {"FvFunOn", {&DeviceInfo::switch_blank_off, "fv_func_on"}},
        {"FingerFunOn", {&DeviceInfo::finger_switch, "fp_func_on"}},
        {"FaceFunOn", {&DeviceInfo::face_switch, "face_func_on"}},
        {"IPAddress", {&DeviceInfo::reported_address, "ip_address"}},
        {"VerifyStyles", {&DeviceInfo::verify_styles}},
        {"AccSupportFunList", {&DeviceInfo::access_functions}},
        {"~MIFARE", {&DeviceInfo::card_option, "MIFARE"}},
        {"~RFCardOn", {&DeviceInfo::card_option, "RFCardOn"}},
        {"~MIFAREID", {&DeviceInfo::card_option, "MIFAREID"}},
        {"CardProtFormat", {&DeviceInfo::card_option, "CardProtFormat"}},
        {"BioPhotoFun", {&DeviceInfo::function_flag}},
        {"BioDataFun", {&DeviceInfo::function_flag}},
        {"VisilightFun", {&DeviceInfo::function_flag}},
    });
    return keys;
  }

  // The second pass, after every parameter row: names, versions, capacities and counts,
  // each marking the record changed where the cached view of the device must go.
  static const KeyTable& second_pass_keys() {
    static const KeyTable keys = with_rule(&DeviceInfo::listed, {
        "FPCount", "TransactionCount", "UserCount", "PvCount", "MainTime", "FlashSize", "FreeFlashSize",
        "VOLUME", "DtFmt", "IsTFT", "Brightness", "~OEMVendor", "faceTempNumber", "faceNumber", "pushver",
        "BioPhotoFun", "BioDataFun", "UserCardCount", "UserPhotoCount", "ATTPhotoCount"}, {
        {"~Platform", {&DeviceInfo::platform}},
        {"Language", {&DeviceInfo::copy_to, "language"}},
        {"~DeviceName", {&DeviceInfo::copy_to, "terminal_name"}},
        {"FWVersion", {&DeviceInfo::copy_head, "fw_ver"}},
        {"PushVersion", {&DeviceInfo::copy_head, "push_ver"}},
        {"~IsOnlyRFMachine", {&DeviceInfo::card_only_machine}},
        {"~NQFPVersion", {&DeviceInfo::fingerprint_version, "fp_alg_ver"}},
        {"FPVersion", {&DeviceInfo::fingerprint_version, "fp_alg_ver"}},
        {"NQFaceVersion", {&DeviceInfo::version, "face_alg_ver"}},
        {"FaceVersion", {&DeviceInfo::version, "face_alg_ver"}},
        {"FvVersion", {&DeviceInfo::version, "fv_alg_ver"}},
        {"PvVersion", {&DeviceInfo::version, "palm_alg_ver"}},
        {"FaceFunOn", {&DeviceInfo::face_on}},
        {"FaceCount", {&DeviceInfo::face_count}},
        {"Identifier", {&DeviceInfo::identifier}},
        {"LockFunOn", {&DeviceInfo::lock}},
        {"MachineType", {&DeviceInfo::machine_type}},
        {"IPAddress", {&DeviceInfo::listed_address}},
        {"~MaxAttLogCount", {&DeviceInfo::attendance_capacity}},
        {"~MaxUserCount", {&DeviceInfo::user_capacity}},
        {"~MaxFingerCount", {&DeviceInfo::fingerprint_capacity}},
        {"~AlgVer", {&DeviceInfo::algorithm_version}},
    });
    return keys;
  }

  void mark() { need_update_ = true; }

  // The record's attribute as it stands now.
  py::object attribute(const char* name) const { return device_.attr(name); }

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
    return !shared::catch_exception([&] { value = host::imported::fitted(field, value, py::arg("drop_nul") = true); });
  }

  // int() of a device value headed for the integer column `column`; a number the column
  // cannot hold fails like a text that is no number.
  py::object column_int(const char* column, const py::object& value, bool empty_as_zero = false) {
    py::object number = empty_as_zero ? int_empty_as_zero(value) : shared::to_int(value);
    py::object field = column_field(py::str(column));
    if (!field.is_none()) host::imported::fitted(field, number);
    return number;
  }

  // Sets an attribute to a device-supplied value, fitted to its column.
  void assign(py::handle name, py::object value) {
    if (fit(name, value)) py::setattr(device_, name, value);
  }
  void assign(const char* name, py::object value) { assign(py::str(name), std::move(value)); }

  // ----- First pass -----

  // Palm and finger-vein switches: a blank or unreadable value is off; the column and the
  // key's own attribute both take the number.
  void switch_blank_off(const Key& key, const char* column) {
    py::object number;
    if (shared::catch_exception([&] { number = column_int(column, key.value, true); })) number = py::int_(0);
    py::setattr(device_, column, number);
    py::setattr(device_, key.name.c_str(), number);
  }

  // The fingerprint switch: an unreadable value turns both attributes off.
  void finger_switch(const Key& key, const char* column) {
    py::object number;
    if (shared::catch_exception([&] { number = column_int(column, key.value); })) {
      py::setattr(device_, column, py::int_(0));
      py::setattr(device_, "FingerFunOn", py::int_(0));
    } else {
      py::setattr(device_, column, number);
    }
  }

  // The face switch: a readable value sets both attributes, an unreadable one the column.
  void face_switch(const Key& key, const char* column) {
    py::object number;
    if (shared::catch_exception([&] { number = column_int(column, key.value, true); })) {
      py::setattr(device_, column, py::int_(0));
    } else {
      py::setattr(device_, column, number);
      py::setattr(device_, "FaceFunOn", number);
    }
  }

  // The terminal's own address, when it looks like one and the server is no cloud server.
  void reported_address(const Key& key, const char* column) {
    if (key.value.contains(py::str(".")) && !cloud_) assign(column, key.value);
  }

  void verify_styles(const Key& key, const char*) {
    if (shared::truthy(key.value)) {
      py::setattr(device_, "VerifyStyles", host::nq_get_VerifyStyles(key.value));
    }
  }

  // The access function list; its eighth flag says the terminal takes multi-card users.
  void access_functions(const Key& key, const char*) {
    if (py::len(key.value) > 7 && shared::equals(key.value[py::int_(7)], py::str("1"))) {
      py::setattr(device_, "MulCardUser", py::int_(1));
    }
    assign("AccSupportFunList", key.value);
  }

  // Card options replace the record's value (by default "0") only with a different,
  // non-empty one.
  void card_option(const Key& key, const char* name) {
    py::object current = shared::getattr_or(device_, name, py::str("0"));
    if (shared::truthy(key.value) && shared::not_equal(key.value, current)) assign(name, key.value);
  }

  // Function flags as numbers, 0 when unreadable.
  void function_flag(const Key& key, const char*) {
    py::object number;
    if (shared::catch_exception([&] { number = shared::to_int(key.value); })) number = py::int_(0);
    py::setattr(device_, key.name.c_str(), number);
  }

  void as_sent(const Key& key, const char*) { assign(key.name.c_str(), key.value); }

  // ----- Second pass -----

  void platform(const Key& key, const char*) {
    if (key.value.contains(py::str("_TFT"))) assign("is_tft", py::str("1"));
    assign("platform", key.value);
  }

  void copy_to(const Key& key, const char* column) { assign(column, key.value); }

  // Firmware and protocol versions, cut to thirty characters.
  void copy_head(const Key& key, const char* column) { assign(column, key.value[py::slice(0, 30, 1)]); }

  // A card-only terminal has no fingerprint reader.
  void card_only_machine(const Key& key, const char*) {
    if (shared::equals(key.value, py::str("1"))) {
      py::setattr(device_, "fp_func_on", py::int_(0));
      py::setattr(device_, "FingerFunOn", py::int_(0));
    }
  }

  void version(const Key& key, const char* column) { version_branch(column, key.value, false); }
  void fingerprint_version(const Key& key, const char* column) { version_branch(column, key.value, true); }

  // Version branches: the version text replaces a different version; the fingerprint
  // version may instead come from the visible-light position of MultiBioVersion.
  void version_branch(const char* attr, const py::object& value, bool fingerprint) {
    shared::catch_exception([&] {
      if (!shared::truthy(value) || shared::to_int(value) < py::int_(0)) return;
      py::object current = attribute(attr);
      if (!shared::truthy(current) || shared::not_equal(shared::to_int(current), shared::to_int(value))) {
        assign(attr, value);
        mark();
      }
      if (!fingerprint || !shared::hasattr(device_, "MultiBioVersion")) return;
      py::object multi_version = attribute("MultiBioVersion");
      if (!shared::truthy(multi_version)) return;
      py::object parts = multi_version.attr("split")(":");
      py::object position = host::mconst.attr("bioFaceVL");
      if (py::int_(py::len(parts)) > position) {
        py::object tver = shared::to_int(shared::builtin("float")(parts[position]));
        py::object fp = attribute("fp_alg_ver");
        if (!shared::truthy(fp) || shared::not_equal(shared::to_int(fp), tver)) {
          // Stored as text, like the column: a number would read as a change every time.
          py::setattr(device_, "fp_alg_ver", shared::to_str(tver));
          mark();
        }
      }
    });
  }

  // The face switch turned on ("1" or 1); any other value changes nothing here.
  void face_on(const Key& key, const char*) {
    if (!shared::equals(key.value, py::str("1")) && !shared::equals(key.value, py::int_(1))) return;
    if (shared::not_equal(attribute("face_func_on"), py::int_(1))) {
      py::setattr(device_, "face_func_on", py::int_(1));
      py::setattr(device_, "FaceFunOn", py::int_(1));
      mark();
    }
  }

  // A face count; an empty one is a listed key like any other count.
  void face_count(const Key& key, const char* column) {
    if (!shared::truthy(key.value)) return listed(key, column);
    shared::catch_exception([&] {
      py::object faces = column_int("face_count", key.value);
      if (shared::not_equal(attribute("face_count"), faces)) {
        py::setattr(device_, "face_count", faces);
        mark();
      }
      py::object fw = attribute("fw_ver");
      if (shared::equals(fw[py::slice(0, 3, 1)], py::str("Ver")) && py::len(fw) == 19 &&
          py::object(fw[py::slice(4, 19, 1)]) < py::str("2.0.18-20151224")) {
        py::setattr(device_, "face_count", faces / py::int_(12));
      }
      if (attribute("FWVersion").contains(py::str("20160803"))) py::setattr(device_, "face_count", faces);
    });
  }

  // The function flags by position: fingerprint, face, photo, biometric photo, biometric data.
  void identifier(const Key& key, const char*) {
    const py::object& value = key.value;
    fpver_ = value;
    const std::size_t size = py::len(value);
    auto flag = [&](int i) { return shared::to_int(value[py::int_(i)]); };
    if (size >= 1) {
      py::object c = flag(0);
      if (shared::not_equal(attribute("fp_func_on"), c)) mark();
      py::setattr(device_, "fp_func_on", c);
      py::setattr(device_, "FingerFunOn", c);
    }
    if (size >= 2 && shared::equals(attribute("face_func_on"), py::int_(0))) {
      py::object c = flag(1);
      if (shared::not_equal(attribute("face_func_on"), c)) mark();
      py::setattr(device_, "face_func_on", c);
      py::setattr(device_, "FaceFunOn", c);
    }
    if (size >= 3) {
      py::object c = flag(2);
      if (shared::not_equal(attribute("photo_func_on"), c)) {
        py::setattr(device_, "photo_func_on", c);
        mark();
      }
    }
    if (size >= 4) {
      py::object c = flag(3);
      if (!shared::hasattr(device_, "BioPhotoFun") || shared::not_equal(attribute("BioPhotoFun"), c)) {
        py::setattr(device_, "BioPhotoFun", c);
        mark();
      }
    }
    if (size >= 5) py::setattr(device_, "BioDataFun", flag(4));
  }

  // The lock count of an access panel (product type 5 or 25) is its controller type.
  void lock(const Key& key, const char*) {
    py::object type = attribute("product_type");
    if (!shared::equals(type, py::int_(5)) && !shared::equals(type, py::int_(25))) return;
    if (!shared::truthy(key.value)) return;
    py::object count = column_int("controller_type", key.value);
    py::object current = attribute("controller_type");
    if (!shared::truthy(current) || shared::not_equal(current, count)) {
      if (shared::not_equal(current, count)) mark();
      py::setattr(device_, "controller_type", count);
    }
  }

  // The machine style; a push-protocol request also settles the product type from it.
  void machine_type(const Key& key, const char*) {
    if (shared::not_equal(attribute("style"), key.value)) {
      assign("style", key.value);
      mark();
    }
    if (shared::truthy(request_) &&
        shared::equals(request_.attr("META")[py::str("HTTP_ACCEPT")], py::str("application/push"))) {
      long type = shared::equals(attribute("style"), py::str("101")) ? 25 : 5;
      if (shared::not_equal(attribute("product_type"), py::int_(type))) mark();
      py::setattr(device_, "product_type", py::int_(type));
    }
    shared::cache_delete(n_, la_key_);
  }

  // The address as a listed key, unless the server keeps addresses of its own.
  void listed_address(const Key& key, const char* column) {
    if (cloud_ || !ip_by_device_) return;
    listed(key, column);
  }

  // Capacities in units: attendance logs by ten thousand, users and fingerprints by a
  // hundred; each also goes on as a listed key.
  void attendance_capacity(const Key& key, const char*) {
    py::object mapping = parameter_map();
    py::object values = shared::to_int(key.value) * py::int_(10000);
    if (!fit(py::str("transaction_capacity"), values)) return;
    if (shared::not_equal(attribute("transaction_capacity"), values)) {
      py::setattr(device_, "transaction_capacity", values);
      mark();
    }
    store_listed(mapping, key, values);
  }

  void user_capacity(const Key& key, const char*) {
    py::object mapping = parameter_map();
    py::object values = shared::to_int(key.value) * py::int_(100);
    if (!fit(py::str("user_capacity"), values)) return;
    if (shared::not_equal(attribute("user_capacity"), values)) mark();
    py::setattr(device_, "user_capacity", values);
    store_listed(mapping, key, values);
  }

  void fingerprint_capacity(const Key& key, const char*) {
    py::object mapping = parameter_map();
    py::object values = shared::to_int(key.value) * py::int_(100);
    if (!fit(py::str("fp_capacity"), values)) return;
    py::setattr(device_, "fp_capacity", values);
    store_listed(mapping, key, values);
  }

  // The algorithm version: 9 for a KT9.0 reader, else the Identifier reported before it,
  // else 0.
  void algorithm_version(const Key& key, const char*) {
    py::object mapping = parameter_map();
    py::object values;
    if (key.value.contains(py::str("KT9.0"))) {
      values = py::str("9");
    } else if (shared::not_equal(fpver_, py::str(""))) {
      values = fpver_;
    } else {
      values = py::int_(0);
    }
    store_listed(mapping, key, values);
  }

  void listed(const Key& key, const char*) { store_listed(parameter_map(), key, key.value); }

  py::object parameter_map() { return host::comm_const.attr("TERMINAL_PARAMTER2MODEL"); }

  // A listed key goes to the attribute the parameter map names for it (for a "~" key, for
  // its name without the "~"), when the record has that attribute and the value fits it.
  void store_listed(const py::object& mapping, const Key& key, py::object values) {
    py::object name;
    if (!key.name.empty() && key.name[0] == '~') {
      py::str short_key(key.name.substr(1));
      name = mapping.attr("get")(short_key, short_key);
    } else {
      name = mapping.attr("get")(key.raw, key.raw);
    }
    if (!shared::truthy(shared::builtin("hasattr")(device_, name))) return;
    if (!fit(name, values)) return;
    if (shared::not_equal(py::getattr(device_, name), values)) mark();
    py::setattr(device_, name, values);
  }

  void closing_steps() {
    if (shared::equals(attribute("product_type"), host::mconst.attr("INS_TERMINAL"))) {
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


const Own own::saveDevInfo{"saveDevInfo", "device, pdata, frm='', request=None",
                           shared::body<&save_dev_info>};

}  // namespace tallydesk
