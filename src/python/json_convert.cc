/*
 * Converts Python objects to rapidjson values and back, recursing through containers. to_json
 * tests types in a fixed order, and the allocator must belong to the document that will own out,
 * since strings and members are copied into it. to_json_document uses the new document's own
 * allocator. from_json treats any value that is not null, bool, number, string or array as an
 * object.
 */
#include "python/json_convert.h"

#include <string>

namespace tesmor::py_host {

void to_json(py::handle o, rapidjson::Value& out, rapidjson::Document::AllocatorType& a) {
  if (o.is_none()) {
    out.SetNull();
  } else if (py::isinstance<py::bool_>(o)) {
    out.SetBool(o.cast<bool>());
  } else if (py::isinstance<py::int_>(o)) {
    long long v = PyLong_AsLongLong(o.ptr());
    // An int outside the signed 64-bit range makes PyLong_AsLongLong raise OverflowError; it is
    // cleared and the value stored as a double, e.g. 2**64 becomes 1.8446744073709552e19.
    if (PyErr_Occurred()) {
      PyErr_Clear();
      out.SetDouble(o.cast<double>());
    } else {
      out.SetInt64(v);
    }
  } else if (py::isinstance<py::float_>(o)) {
    out.SetDouble(o.cast<double>());
  } else if (py::isinstance<py::str>(o)) {
    std::string s = o.cast<std::string>();
    out.SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
  } else if (py::isinstance<py::dict>(o)) {
    out.SetObject();
    for (auto item : o.cast<py::dict>()) {
      // Keys go through str(), so {1: "a"} gets the key "1".
      std::string k = py::str(item.first).cast<std::string>();
      rapidjson::Value key(k.data(), static_cast<rapidjson::SizeType>(k.size()), a), val;
      to_json(item.second, val, a);
      out.AddMember(key, val, a);
    }
  } else if (py::isinstance<py::list>(o) || py::isinstance<py::tuple>(o)) {
    out.SetArray();
    for (auto item : o) {
      rapidjson::Value val;
      to_json(item, val, a);
      out.PushBack(val, a);
    }
  } else {
    // Any other object, such as a set, silently becomes null.
    out.SetNull();
  }
}

rapidjson::Document to_json_document(py::handle o) {
  rapidjson::Document doc;
  to_json(o, doc, doc.GetAllocator());
  return doc;
}

py::object from_json(const rapidjson::Value& v) {
  if (v.IsNull()) return py::none();
  if (v.IsBool()) return py::bool_(v.GetBool());
  // Int64 is tested first, so only values above 9223372036854775807 take the unsigned path; other
  // numbers become float.
  if (v.IsInt64()) return py::int_(v.GetInt64());
  if (v.IsUint64()) return py::int_(v.GetUint64());
  if (v.IsNumber()) return py::float_(v.GetDouble());
  if (v.IsString()) return py::str(v.GetString(), v.GetStringLength());
  if (v.IsArray()) {
    py::list l;
    for (auto& e : v.GetArray()) l.append(from_json(e));
    return std::move(l);
  }
  py::dict d;
  for (auto& m : v.GetObject()) d[py::str(m.name.GetString(), m.name.GetStringLength())] = from_json(m.value);
  return std::move(d);
}

}  // namespace tesmor::py_host
