// Native results to new Python objects. A failure of the interpreter to make
// the object is a fault (it becomes the panic exception). Needs the lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kel::python {

PyObject* text_result(std::string_view text);
PyObject* unsigned_result(std::uint64_t value);
PyObject* flag_result(bool value);
PyObject* none_result();
PyObject* text_list_result(const std::vector<std::string>& texts);
// A path's text; bytes that are not UTF-8 become U+FFFD.
PyObject* path_result(const std::filesystem::path& path);

}  // namespace kel::python
