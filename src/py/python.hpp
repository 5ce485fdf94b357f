// The one include of Python.h: every file of the boundary builds against the limited
// API of Python 3.10, so the module is one abi3 build for every later interpreter.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
