// _test_ops: test-only ops. Some throw each kind of exception an op may throw; "convert" runs
// one payload value conversion so that the conversions can be tested value by value.
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "module_startup.h"
#include "payload_conversions.h"

namespace {

// The exception here comes from Python code that pybind11 calls for the payload's "callable" item,
// not from a C++ throw in this file.
void raise_python_error_op(pipeline::Data& data) {
  // Runs the payload's "callable", whose Python exception must reach the caller as it was.
  data.payload["callable"]();
}

void raise_cast_error_op(pipeline::Data&) { throw pybind11::cast_error("cast refused"); }

void raise_invalid_argument_op(pipeline::Data&) { throw std::invalid_argument("bad argument"); }

// Unlike the ops around it, this exception carries a path and an error_code as well as its
// message.
void raise_filesystem_error_op(pipeline::Data&) {
  throw std::filesystem::filesystem_error("cannot get file size", std::filesystem::path("/no/such"),
                                          std::make_error_code(std::errc::is_a_directory));
}

void raise_bad_alloc_op(pipeline::Data&) { throw std::bad_alloc(); }

void raise_runtime_error_op(pipeline::Data&) { throw std::runtime_error("runtime failure"); }

void raise_length_error_op(pipeline::Data&) { throw std::length_error("too long"); }

// An int derives from no exception class, so only a catch-all handler can take it.
void raise_unknown_op(pipeline::Data&) { throw 42; }

// Throws the exception named by payload["exception"] with the raw bytes of payload["message"].
void raise_with_message_op(pipeline::Data& data) {
  // Both payload items are converted to text before the exception name is compared.
  const std::string exception = payload::to_string(data.payload["exception"]);
  const std::string message = payload::to_string(data.payload["message"]);
  if (exception == "cast_error") {
    throw pybind11::cast_error(message);
  }
  if (exception == "invalid_argument") {
    throw std::invalid_argument(message);
  }
  if (exception == "length_error") {
    throw std::length_error(message);
  }
  // Any other name, an empty one included, falls through to runtime_error. For example,
  // "bad_alloc" gives a runtime_error that carries the message.
  throw std::runtime_error(message);
}

// The payload is changed before the throw, so the exception leaves the op with "written" already
// set to true.
void write_then_raise_op(pipeline::Data& data) {
  data.payload["written"] = true;
  throw std::runtime_error("after writing");
}

void replace_payload_op(pipeline::Data& data) {
  pybind11::dict replacement;
  replacement["replaced"] = true;
  // A new dict is assigned to data.payload rather than the old one being edited, so none of the
  // old payload's keys carry over.
  data.payload = replacement;
}

void noop_op(pipeline::Data&) {}

// payload["result"] := the conversion named by payload["kind"] of payload["value"].
void convert_op(pipeline::Data& data) {
  const std::string kind = payload::to_string(data.payload["kind"]);
  pybind11::handle value = data.payload["value"];
  pybind11::object result;
  if (kind == "string") {
    // The converted text comes back as bytes, so the result shows exactly the bytes that to_string
    // produced.
    result = pybind11::bytes(payload::to_string(value));
  } else if (kind == "number") {
    result = pybind11::float_(payload::to_double(value));
  } else if (kind == "int32") {
    result = pybind11::int_(payload::to_int32(value));
  } else if (kind == "int64") {
    result = pybind11::int_(payload::to_int64(value));
  } else if (kind == "sequence") {
    // The value makes a round trip through a C++ vector of doubles, so each item comes back as
    // that conversion reads it.
    result = payload::to_float_list(payload::to_double_vector(value));
  } else if (kind == "text_conversion") {
    // The outcome as a value: (text or None, what went wrong, the refused value's type).
    const payload::text_conversion conversion = payload::convert_to_text(value);
    const bool refused = conversion.refusal != payload::text_refusal::none;
    // Every refusal other than not_text is reported as "lone_surrogate"; only the none case gives
    // "none".
    const char* refusal = conversion.refusal == payload::text_refusal::not_text ? "not_text"
                          : refused                                             ? "lone_surrogate"
                                                                                : "none";
    // A refused value gives None in place of the text, while its refusal and type name still
    // appear in the tuple.
    result = pybind11::make_tuple(
        refused ? pybind11::object(pybind11::none()) : pybind11::bytes(conversion.text), refusal,
        conversion.type_name);
  } else {
    // An unknown kind throws before anything is stored, so this call writes no "result" to the
    // payload.
    throw std::invalid_argument("unknown conversion: " + kind);
  }
  data.payload["result"] = result;
}

}  // namespace

OPS_MODULE(_test_ops, module) {
  // Each op above is registered under its function name without the _op suffix. The name
  // "duplicate" is listed twice, with raise_unknown_op first.
  startup::start_ops_module(module, "Test-only ops.",
                            {
                                {"raise_python_error", raise_python_error_op},
                                {"raise_cast_error", raise_cast_error_op},
                                {"raise_invalid_argument", raise_invalid_argument_op},
                                {"raise_filesystem_error", raise_filesystem_error_op},
                                {"raise_bad_alloc", raise_bad_alloc_op},
                                {"raise_runtime_error", raise_runtime_error_op},
                                {"raise_length_error", raise_length_error_op},
                                {"raise_unknown", raise_unknown_op},
                                {"raise_with_message", raise_with_message_op},
                                {"write_then_raise", write_then_raise_op},
                                {"replace_payload", replace_payload_op},
                                {"noop", noop_op},
                                {"convert", convert_op},
                                // Registered twice: the second function replaces the first.
                                {"duplicate", raise_unknown_op},
                                {"duplicate", noop_op},
                            });
}
