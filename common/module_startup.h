// The start-up that every op module shares: each module supplies its docstring and op table.
#pragma once

#include <initializer_list>

#include "pipeline.h"

namespace startup {

struct op_entry {
  const char* name;
  pipeline::op_function function;
};

enum class interpreter_lock {
  as_held,         // the import already holds it: take nothing
  acquire_scoped,  // take it explicitly around the host import and the registrations
};

// The body of a module's execution step: sets the docstring, fetches register_op_c_api from
// the host's capsule and registers each op in table order. Failures leave as exceptions, which
// the module definition turns into ImportError.
void start_ops_module(pybind11::module_& module, const char* docstring,
                      std::initializer_list<op_entry> ops,
                      interpreter_lock lock = interpreter_lock::as_held);

// True, with ImportError set, when the running interpreter is not the main one. Uses nothing of
// pybind11's, whose own start-up hangs in a sub-interpreter.
bool refuse_sub_interpreter(const char* module_name);

}  // namespace startup

// Defines a module's init function as PYBIND11_MODULE does, behind a check that refuses a
// sub-interpreter at once. pybind11's init is defined under the name PyInit_<name>_checked_;
// the linker version script keeps it out of the module's exports.
#define OPS_MODULE(name, variable)                                                        \
  extern "C" PyObject* PyInit_##name##_checked_();                                        \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                  \
    return startup::refuse_sub_interpreter(#name) ? nullptr : PyInit_##name##_checked_(); \
  }                                                                                       \
  PYBIND11_MODULE(name##_checked_, variable)
