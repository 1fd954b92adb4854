#include "payload_conversions.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace payload {
namespace {

std::string type_name(pybind11::handle value) { return Py_TYPE(value.ptr())->tp_name; }

constexpr const char* string_wanted = "a string (str, bytes or bytearray)";
constexpr const char* int64_wanted = "a 64-bit integer";

[[noreturn]] void refuse(pybind11::handle value, const char* wanted) {
  throw pybind11::cast_error("cannot convert a value of type '" + type_name(value) + "' to " +
                             wanted);
}

// A refusal that names where the value was read and what belongs there.
[[noreturn]] void refuse_at(const char* op, std::string_view subject, std::string_view fault) {
  throw pybind11::cast_error(fault_message(op, subject, fault));
}

bool error_type_passes_on(PyObject* type) {
  return !PyErr_GivenExceptionMatches(type, PyExc_Exception) ||
         PyErr_GivenExceptionMatches(type, PyExc_MemoryError);
}

bool has_float_or_index(PyObject* value) {
  const PyNumberMethods* methods = Py_TYPE(value)->tp_as_number;
  return methods != nullptr && (methods->nb_float != nullptr || methods->nb_index != nullptr);
}

// The number conversion, as pybind11's caster makes it, except that the caster calls float()
// after a failed __float__ or __index__, which runs the same method a second time (only to fail
// the same way) and drops whatever it raised. Here float() is tried only where neither method
// exists, and an error that is not ordinary passes on.
bool load_number(PyObject* value, double& out) {
  const double number = PyFloat_AsDouble(value);
  if (number != -1.0 || PyErr_Occurred() == nullptr) {
    out = number;
    return true;
  }
  drop_ordinary_error();
  if (has_float_or_index(value) || PyNumber_Check(value) == 0) {
    return false;
  }
  const pybind11::object converted =
      pybind11::reinterpret_steal<pybind11::object>(PyNumber_Float(value));
  if (!converted) {
    drop_ordinary_error();
    return false;
  }
  out = PyFloat_AS_DOUBLE(converted.ptr());
  return true;
}

// int(value), the caster's second try after a failed __index__: it runs __int__ (or parses
// what int() parses). Where __int__ is missing, int() would call __index__ a second time only to
// fail the same way, so the value is refused at once.
bool load_integer_through_int(PyObject* value, long long& out) {
  const PyNumberMethods* methods = Py_TYPE(value)->tp_as_number;
  const bool repeats_index =
      methods != nullptr && methods->nb_int == nullptr && methods->nb_index != nullptr;
  if (repeats_index || PyNumber_Check(value) == 0) {
    return false;
  }
  const pybind11::object converted =
      pybind11::reinterpret_steal<pybind11::object>(PyNumber_Long(value));
  if (!converted) {
    drop_ordinary_error();
    return false;
  }
  out = PyLong_AsLongLong(converted.ptr());
  if (out == -1 && PyErr_Occurred() != nullptr) {
    drop_ordinary_error();
    return false;
  }
  return true;
}

// The integer conversion, as pybind11's caster makes it (floats refused; __index__, then int()),
// with __index__ called once and errors that are not ordinary passed on.
template <typename Integer>
bool load_integer(PyObject* value, Integer& out) {
  if (PyFloat_Check(value)) {
    return false;
  }
  long long number = PyLong_AsLongLong(value);
  if (number == -1 && PyErr_Occurred() != nullptr) {
    drop_ordinary_error();
    if (!load_integer_through_int(value, number)) {
      return false;
    }
  }
  if (number < std::numeric_limits<Integer>::min() ||
      number > std::numeric_limits<Integer>::max()) {
    return false;
  }
  out = static_cast<Integer>(number);
  return true;
}

// The values pybind11 takes as a std::vector: sequences but str and bytes; generators, sets and
// a few common iterables.
bool converts_to_vector(PyObject* value) {
  if (PySequence_Check(value) != 0) {
    return !PyUnicode_Check(value) && !PyBytes_Check(value);
  }
  if (PyGen_Check(value) || PyAnySet_Check(value)) {
    return true;
  }
  if (PyType_Check(value)) {
    return false;
  }
  const char* name = Py_TYPE(value)->tp_name;
  for (const char* iterable : {"dict_keys", "dict_values", "dict_items", "map", "zip"}) {
    if (std::strcmp(name, iterable) == 0) {
      return true;
    }
  }
  return false;
}

pybind11::object steal_or_throw(PyObject* object) {
  if (object == nullptr) {
    throw pybind11::error_already_set();
  }
  return pybind11::reinterpret_steal<pybind11::object>(object);
}

// A length beyond what a vector can hold is as much a lack of memory as one that cannot be had.
void reserve(std::vector<double>& out, Py_ssize_t size) {
  if (static_cast<std::size_t>(size) > out.max_size()) {
    throw std::bad_alloc();
  }
  out.reserve(static_cast<std::size_t>(size));
}

// The general path of the sequence conversion. Anything but a sequence is made a tuple first,
// so that a generator is consumed whole whatever its items turn out to be.
bool load_number_sequence(PyObject* value, std::vector<double>& out) {
  if (!converts_to_vector(value)) {
    return false;
  }
  const pybind11::object items = PySequence_Check(value) != 0
                                     ? pybind11::reinterpret_borrow<pybind11::object>(value)
                                     : steal_or_throw(PySequence_Tuple(value));
  const Py_ssize_t size = PySequence_Size(items.ptr());
  if (size == -1) {
    throw pybind11::error_already_set();
  }
  reserve(out, size);
  const pybind11::object iterator = steal_or_throw(PyObject_GetIter(items.ptr()));
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    const pybind11::object owned_item = pybind11::reinterpret_steal<pybind11::object>(item);
    double number = 0.0;
    if (!load_number(item, number)) {
      return false;
    }
    out.push_back(number);
  }
  if (PyErr_Occurred() != nullptr) {
    throw pybind11::error_already_set();
  }
  return true;
}

// Exact floats and ints convert without running Python code, so a list or tuple made only of
// them is read straight from its item array. Anything else takes the general path, from the
// start, so that the result is the same either way.
bool read_exact_numbers(PyObject* sequence, std::vector<double>& out) {
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  // Reserved, not resized: zero-filling first would write the whole array twice.
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = items[i];
    if (PyFloat_CheckExact(item)) {
      out.push_back(PyFloat_AS_DOUBLE(item));
    } else if (PyLong_CheckExact(item)) {
      const double number = PyLong_AsDouble(item);
      if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      out.push_back(number);
    } else {
      return false;
    }
  }
  return true;
}

// The payload keys as interned str objects, made once and kept for the life of the process:
// a lookup then costs neither a new str nor hashing one. The ops use a few dozen keys at most,
// all called with the interpreter lock held. The table is never destroyed: destroying it at exit
// would drop the only pointers to key objects that the interpreter no longer references, which
// the leak checker then reports as leaks of ours.
PyObject* key_object(const char* key) {
  static auto& keys = *new std::vector<std::pair<std::string, PyObject*>>();
  const std::size_t length = std::strlen(key);
  for (const auto& [text, object] : keys) {
    if (text.size() == length && std::memcmp(text.data(), key, length) == 0) {
      return object;
    }
  }
  PyObject* object = PyUnicode_InternFromString(key);
  if (object == nullptr) {
    throw pybind11::error_already_set();
  }
  keys.emplace_back(key, object);
  return object;
}

}  // namespace

bool passes_on(const std::exception& error) {
  if (const auto* python_error = dynamic_cast<const pybind11::error_already_set*>(&error)) {
    return error_type_passes_on(python_error->type().ptr());
  }
  return dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
}

void drop_ordinary_error() {
  if (error_type_passes_on(PyErr_Occurred())) {
    throw pybind11::error_already_set();
  }
  PyErr_Clear();
}

pybind11::object find(const pybind11::dict& payload, const char* key) {
  PyObject* value = PyDict_GetItemWithError(payload.ptr(), key_object(key));
  if (value == nullptr && PyErr_Occurred()) {
    throw pybind11::error_already_set();
  }
  return pybind11::reinterpret_borrow<pybind11::object>(value);
}

void store(const pybind11::dict& payload, const char* key, pybind11::handle value) {
  if (PyObject_SetItem(payload.ptr(), key_object(key), value.ptr()) != 0) {
    throw pybind11::error_already_set();
  }
}

text_conversion convert_to_text(pybind11::handle value) {
  PyObject* object = value.ptr();
  text_conversion result;
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
      drop_ordinary_error();
      // Encoding fails only for surrogates, which UTF-8 cannot hold.
      result.refusal = text_refusal::lone_surrogate;
    } else {
      result.text.assign(utf8, static_cast<std::size_t>(size));
    }
  } else if (PyBytes_Check(object)) {
    result.text.assign(PyBytes_AS_STRING(object),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  } else if (PyByteArray_Check(object)) {
    result.text.assign(PyByteArray_AS_STRING(object),
                       static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
  } else {
    result.refusal = text_refusal::not_text;
  }
  if (result.refusal != text_refusal::none) {
    result.type_name = Py_TYPE(object)->tp_name;
  }
  return result;
}

std::string text_refusal_words(const text_conversion& conversion) {
  if (conversion.refusal == text_refusal::lone_surrogate) {
    return "is a str that cannot be encoded as UTF-8 (it holds a lone surrogate)";
  }
  return std::string("must be ") + string_wanted + ", not " + conversion.type_name;
}

std::string to_string(pybind11::handle value) {
  text_conversion conversion = convert_to_text(value);
  if (conversion.refusal == text_refusal::lone_surrogate) {
    throw pybind11::cast_error("cannot convert a str that is not valid Unicode to UTF-8");
  }
  if (conversion.refusal == text_refusal::not_text) {
    refuse(value, string_wanted);
  }
  return std::move(conversion.text);
}

std::string to_string(pybind11::handle value, const value_source& source) {
  text_conversion conversion = convert_to_text(value);
  if (conversion.refusal != text_refusal::none) {
    refuse_at(source.op, key_subject(source.key), text_refusal_words(conversion));
  }
  return std::move(conversion.text);
}

std::string to_string_or(const pybind11::dict& payload, const value_source& source,
                         const std::string& fallback) {
  if (pybind11::object value = find(payload, source.key)) {
    return to_string(value, source);
  }
  return fallback;
}

double to_double(pybind11::handle value) {
  if (PyFloat_CheckExact(value.ptr())) {
    return PyFloat_AS_DOUBLE(value.ptr());
  }
  double number = 0.0;
  if (!load_number(value.ptr(), number)) {
    refuse(value, "a number");
  }
  return number;
}

// An exact int within the width converts without running Python code; anything else, and any
// failure here, takes the general path, which gives the result or the refusal.
template <typename Integer>
bool exact_int(pybind11::handle value, Integer& out) {
  if (!PyLong_CheckExact(value.ptr())) {
    return false;
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (overflow != 0 || number < std::numeric_limits<Integer>::min() ||
      number > std::numeric_limits<Integer>::max()) {
    return false;
  }
  out = static_cast<Integer>(number);
  return true;
}

std::int32_t to_int32(pybind11::handle value) {
  std::int32_t number = 0;
  if (exact_int(value, number)) {
    return number;
  }
  if (!load_integer(value.ptr(), number)) {
    refuse(value, "a 32-bit integer");
  }
  return number;
}

std::int64_t to_int64(pybind11::handle value) {
  std::int64_t number = 0;
  if (exact_int(value, number)) {
    return number;
  }
  if (!load_integer(value.ptr(), number)) {
    refuse(value, int64_wanted);
  }
  return number;
}

std::int64_t to_int64(pybind11::handle value, const value_source& source) {
  try {
    return to_int64(value);
  } catch (const pybind11::cast_error&) {
    const std::string subject = key_subject(source.key);
    if (PyLong_Check(value.ptr())) {
      // An int, or a subclass, is refused only for its size.
      refuse_at(source.op, subject, "is an int outside the 64-bit range");
    }
    refuse_at(source.op, subject,
              std::string("must be ") + int64_wanted + ", not " + type_name(value));
  }
}

std::vector<double> to_double_vector(pybind11::handle value) {
  if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
    std::vector<double> numbers;
    if (read_exact_numbers(value.ptr(), numbers)) {
      return numbers;
    }
  }
  std::vector<double> numbers;
  if (!load_number_sequence(value.ptr(), numbers)) {
    refuse(value, "a sequence of numbers");
  }
  return numbers;
}

pybind11::list to_float_list(const std::vector<double>& values) {
  pybind11::list list(values.size());
  PyObject* list_object = list.ptr();
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* number = PyFloat_FromDouble(values[i]);
    if (number == nullptr) {
      throw pybind11::error_already_set();
    }
    PyList_SET_ITEM(list_object, static_cast<Py_ssize_t>(i), number);
  }
  return list;
}

pybind11::str to_str(std::string_view utf8) {
  PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
  if (text == nullptr) {
    throw pybind11::error_already_set();
  }
  return pybind11::reinterpret_steal<pybind11::str>(text);
}

}  // namespace payload
