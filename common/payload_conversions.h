// Conversions between the payload's Python values and C++ values, shared by every op.
//
// A value that does not convert is refused with pybind11::cast_error. A Python error raised
// while a value's length is taken or while it is iterated passes on as
// pybind11::error_already_set, and so does one that is not an ordinary error (see passes_on)
// wherever it is raised: such an error is never a refusal. __float__ and __index__ are called
// at most once per value. A length too large to hold is std::bad_alloc.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "message_text.h"  // message_text and the key messages, for the ops' errors

namespace payload {

// Whether an error passes on as it is wherever it meets a conversion or an op, never refused or
// wrapped in another message: std::bad_alloc, and a Python error that is not an Exception
// (KeyboardInterrupt, SystemExit, GeneratorExit) or is a MemoryError.
bool passes_on(const std::exception& error);

// Drops the pending Python error, for a caller that falls back to another rule when a step
// fails; an error that passes on is thrown as pybind11::error_already_set instead.
void drop_ordinary_error();

// The value under `key`, or an empty object when the payload does not contain the key.
// A present key whose value is None gives None.
pybind11::object find(const pybind11::dict& payload, const char* key);

// payload[key] = value, replacing any earlier value.
void store(const pybind11::dict& payload, const char* key, pybind11::handle value);

// Where an op reads a payload value: the op's function name, which begins the op's messages, and
// the payload key. A refusal of a value read with its source names both and says what the key
// must hold: "csv_sink_op: payload['handleUri'] must be a string (str, bytes or bytearray), not
// int". Without a source, a refusal says only what did not convert.
struct value_source {
  const char* op;
  const char* key;
};

// str as UTF-8; bytes and bytearray as their raw bytes. Anything else is refused.
std::string to_string(pybind11::handle value);
std::string to_string(pybind11::handle value, const value_source& source);

// Why a value did not become text.
enum class text_refusal {
  none,
  not_text,        // neither str, bytes nor bytearray
  lone_surrogate,  // a str that UTF-8 cannot hold
};

// The outcome of the text conversion as a value: the text, or what went wrong with the name of
// the value's type, for a caller that words the refusal itself (where the value was read is
// known only there). An error that passes on is still thrown.
struct text_conversion {
  std::string text;
  text_refusal refusal = text_refusal::none;
  const char* type_name = "";
};
text_conversion convert_to_text(pybind11::handle value);

// What a refusal says after the place the value was read: "must be a string (str, bytes or
// bytearray), not <type>", or "is a str that cannot be encoded as UTF-8 (it holds a lone
// surrogate)". Whole messages read "<op>: <subject> <these words>" (fault_message).
std::string text_refusal_words(const text_conversion& conversion);

// The value under the source's key through to_string, or a copy of `fallback` when the payload
// does not contain the key (a present None is converted, and refused).
std::string to_string_or(const pybind11::dict& payload, const value_source& source,
                         const std::string& fallback);

// float (or subclass), int, bool, or an object offering __float__ or __index__. Never parses str.
double to_double(pybind11::handle value);

// int (bool included), an object offering __index__, or a non-float number that int() accepts.
// Floats, str, None and values outside the width are refused.
std::int32_t to_int32(pybind11::handle value);
std::int64_t to_int64(pybind11::handle value);
std::int64_t to_int64(pybind11::handle value, const value_source& source);

// Any sequence but str and bytes; also generators, sets, dict views, map and zip (taken as a
// tuple first). Every element must pass to_double.
std::vector<double> to_double_vector(pybind11::handle value);

// A new list of floats.
pybind11::list to_float_list(const std::vector<double>& values);

// A new str decoded from UTF-8.
pybind11::str to_str(std::string_view utf8);

}  // namespace payload
