// JSON values to Python objects and back, for the bindings that pass manifest
// entries across.
#pragma once
#include <pybind11/pybind11.h>
#include <rapidjson/document.h>

namespace tesmor::py_host {

namespace py = pybind11;

// None, bool, int (as a double when it does not fit 64 bits), float, str,
// dict (keys as str()), list and tuple; any other object becomes null.
void to_json(py::handle o, rapidjson::Value& out, rapidjson::Document::AllocatorType& a);
// A document holding o.
rapidjson::Document to_json_document(py::handle o);

py::object from_json(const rapidjson::Value& v);

}  // namespace tesmor::py_host
