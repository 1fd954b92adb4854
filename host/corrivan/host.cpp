// corrivan._host: the op table and the calls into ops.
#include <cxxabi.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "module_startup.h"
#include "pipeline.h"

namespace {

struct registered_op {
  std::string name;
  pipeline::op_function function;
};

// Both live as long as the process: an op module, once started, is never unloaded.
std::vector<registered_op> g_ops;
std::vector<std::string> g_registrations;

extern "C" void register_op_c_api(const char* name, pipeline::op_function op) {
  g_registrations.emplace_back(name);
  for (registered_op& entry : g_ops) {
    if (entry.name == name) {
      entry.function = op;  // a second registration replaces the op and keeps its place
      return;
    }
  }
  g_ops.push_back({name, op});
}

// KeyError for a name nobody registered, with a text that says what to do about it. The
// package builds the text, and only here: a lookup that succeeds never pays for it.
void set_unknown_op_error(PyObject* name) {
  try {
    pybind11::object text =
        pybind11::module_::import("corrivan._unknown_op").attr("message")(pybind11::handle(name));
    PyErr_SetObject(PyExc_KeyError, text.ptr());
  } catch (pybind11::error_already_set& error) {
    error.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

// The op registered under `name`, or nullptr with KeyError set.
pipeline::op_function find_op(PyObject* name) {
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "op name must be str, not %.200s", Py_TYPE(name)->tp_name);
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (utf8 != nullptr) {
    const std::string_view wanted(utf8, static_cast<std::size_t>(size));
    for (const registered_op& entry : g_ops) {
      if (entry.name == wanted) {
        return entry.function;
      }
    }
  }
  PyErr_Clear();
  set_unknown_op_error(name);
  return nullptr;
}

bool check_payload(PyObject* payload) {
  if (PyDict_Check(payload)) {
    return true;
  }
  PyErr_Format(PyExc_TypeError, "payload must be a dict, not %.200s", Py_TYPE(payload)->tp_name);
  return false;
}

// An exception message as a str: what() is meant to be UTF-8, yet it may carry bytes of the
// payload that are not, and the message must still reach Python whole.
PyObject* message_object(const char* text) {
  return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
}

void set_error(PyObject* type, const char* text) {
  PyObject* message = message_object(text);
  if (message != nullptr) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
}

void set_os_error(const std::filesystem::filesystem_error& error) {
  const std::string path = error.path1().string();
  PyObject* filename =
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  PyObject* message = message_object(error.code().message().c_str());
  if (filename != nullptr && message != nullptr) {
    PyObject* value = Py_BuildValue("(iOO)", error.code().value(), message, filename);
    if (value != nullptr) {
      PyErr_SetObject(PyExc_OSError, value);
      Py_DECREF(value);
    }
  }
  Py_XDECREF(message);
  Py_XDECREF(filename);
}

// Sets the Python error that stands for the C++ exception in flight.
void set_error_from_exception() {
  try {
    throw;
  } catch (pybind11::error_already_set& error) {
    error.restore();
  } catch (const pybind11::cast_error& error) {
    set_error(PyExc_TypeError, error.what());
  } catch (const std::invalid_argument& error) {
    set_error(PyExc_ValueError, error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    set_os_error(error);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    set_error(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

// The exit gate. A daemon thread that takes the interpreter lock once the interpreter is
// finalizing is ended by a forced unwind, which would run the op's destructors (and their
// Python object releases) without the lock. So at exit, before daemon threads are ended, the
// interpreter is marked as closing and the exit waits, briefly, until no thread is inside an
// op; from then on, any other thread that calls an op parks, without the lock, until the
// process ends. The flag and the thread change only under the interpreter lock; the exit hook
// reads the count without it.
std::atomic<int> g_calls_inside_ops{0};
std::atomic<bool> g_closing{false};
std::thread::id g_closing_thread;

struct inside_op_count {
  inside_op_count() { g_calls_inside_ops.fetch_add(1, std::memory_order_relaxed); }
  ~inside_op_count() { g_calls_inside_ops.fetch_sub(1, std::memory_order_release); }
  inside_op_count(const inside_op_count&) = delete;
  inside_op_count& operator=(const inside_op_count&) = delete;
};

[[noreturn]] void park_forever() {
  PyEval_SaveThread();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

void park_if_closing() {
  if (g_closing.load(std::memory_order_relaxed) && std::this_thread::get_id() != g_closing_thread) {
    park_forever();
  }
}

// The atexit hook.
PyObject* close_at_exit(PyObject*, PyObject*) {
  g_closing_thread = std::this_thread::get_id();
  g_closing.store(true, std::memory_order_relaxed);
  Py_BEGIN_ALLOW_THREADS;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_calls_inside_ops.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

// Runs one op on the record; false with a Python error set when it throws.
bool run_op(pipeline::op_function op, pipeline::Data& data) {
  try {
    op(data);
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: its unwind must go on
  } catch (...) {
    set_error_from_exception();
    return false;
  }
}

PyObject* payload_of(const pipeline::Data& data) {
  return pybind11::object(data.payload).release().ptr();
}

// call(op, payload): runs one op on the dict and returns the dict the record holds afterwards.
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "call() takes 2 arguments (op, payload), %zd given", nargs);
    return nullptr;
  }
  pipeline::op_function op = find_op(args[0]);
  if (op == nullptr || !check_payload(args[1])) {
    return nullptr;
  }
  park_if_closing();
  const inside_op_count counted;
  pipeline::Data data{pybind11::reinterpret_borrow<pybind11::dict>(args[1])};
  return run_op(op, data) ? payload_of(data) : nullptr;
}

// run(ops, payload): checks every name, then runs the ops in order on one record.
PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "run() takes 2 arguments (ops, payload), %zd given", nargs);
    return nullptr;
  }
  if (!PyList_Check(args[0]) && !PyTuple_Check(args[0])) {
    PyErr_Format(PyExc_TypeError, "ops must be a list of op names, not %.200s",
                 Py_TYPE(args[0])->tp_name);
    return nullptr;
  }
  if (!check_payload(args[1])) {
    return nullptr;
  }
  // A tuple copy keeps the names fixed even if an op changes the caller's list.
  pybind11::tuple names = pybind11::reinterpret_steal<pybind11::tuple>(PySequence_Tuple(args[0]));
  if (!names) {
    return nullptr;
  }
  std::vector<pipeline::op_function> ops;
  ops.reserve(names.size());
  for (pybind11::handle name : names) {
    pipeline::op_function op = find_op(name.ptr());
    if (op == nullptr) {
      return nullptr;
    }
    ops.push_back(op);
  }
  park_if_closing();
  const inside_op_count counted;
  pipeline::Data data{pybind11::reinterpret_borrow<pybind11::dict>(args[1])};
  for (pipeline::op_function op : ops) {
    if (!run_op(op, data)) {
      return nullptr;
    }
  }
  return payload_of(data);
}

// A new list of str holding `names`; nullptr with a Python error set when that fails.
PyObject* name_list(const std::vector<std::string>& names) {
  try {
    return pybind11::cast(names).release().ptr();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_exception();
    return nullptr;
  }
}

PyObject* registered_op_names(PyObject*, PyObject*) {
  std::vector<std::string> names;
  names.reserve(g_ops.size());
  for (const registered_op& entry : g_ops) {
    names.push_back(entry.name);
  }
  return name_list(names);
}

PyObject* registration_log(PyObject*, PyObject*) { return name_list(g_registrations); }

// Plain C functions rather than pybind11's: help() shows these as built-in functions with their
// signatures, pybind11's as methods of an internal type.
PyMethodDef g_host_functions[] = {
    // "name(parameters)\n--\n\n" at the start of a docstring is what inspect.signature reads.
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)), METH_FASTCALL,
     "call(op, payload, /)\n--\n\n"
     "Run the op registered under the name `op` on the dict `payload`; return the dict.\n\n"
     "The op reads its settings from the dict and writes its results into it, in place: the\n"
     "dict is never copied. A dict subclass is accepted. Raises KeyError when no imported\n"
     "module registered `op` (the message lists the registered ops), TypeError when `payload`\n"
     "is not a dict, and the op's own exception when it fails; what the op wrote before\n"
     "failing stays in the dict.\n\n"
     "Every op's keys and errors: the op reference corrivan/ops.md, installed beside this\n"
     "package; corrivan.payloads types each op's payload."},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)), METH_FASTCALL,
     "run(ops, payload, /)\n--\n\n"
     "Run the ops named in the list or tuple `ops`, in order, on the dict `payload`; return\n"
     "the dict.\n\n"
     "Every name is checked before any op runs, so an unknown name (KeyError) changes\n"
     "nothing. Each op finds what the ops before it wrote. The first op that fails ends the\n"
     "run with its exception; what the ops wrote until then stays in the dict. The op\n"
     "reference: corrivan/ops.md, installed beside this package."},
    {"ops", registered_op_names, METH_NOARGS,
     "ops()\n--\n\n"
     "The names of the registered ops, in order of first registration (a new list).\n\n"
     "Importing _kelvara, _dornick or _velmora registers their ops."},
    {"registrations", registration_log, METH_NOARGS,
     "registrations()\n--\n\n"
     "Every registration so far, as a new list of op names in call order; a name registered\n"
     "twice appears twice."},
    {"_close_at_exit", close_at_exit, METH_NOARGS,
     "Lets calls inside ops finish and parks later calls from other threads (an atexit hook)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

OPS_MODULE(_host, module) {
  module.doc() = "The corrivan host's op table.";
  module.attr("__version__") = TARNWELL_VERSION;
  module.add_object("_register_op_capsule",
                    pybind11::capsule(reinterpret_cast<void*>(&register_op_c_api),
                                      pipeline::register_op_capsule_name));
  for (PyMethodDef* method = g_host_functions; method->ml_name != nullptr; ++method) {
    module.add_object(method->ml_name,
                      pybind11::reinterpret_steal<pybind11::object>(
                          PyCFunction_NewEx(method, nullptr, module.attr("__name__").ptr())));
  }
}
