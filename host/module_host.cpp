// Module host: the single extension module that is the package.
//
// The module's exec slot turns it into a package, puts one importer at the
// front of sys.meta_path and runs the embedded __init__ code in the module's own
// namespace. The importer serves every submodule from the table that embed.py
// generates, lazily: a module's code is unmarshalled only when it is imported.
// Nothing here knows what the modules contain.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include <cstring>

#include "embedded.h"

namespace {

constexpr const char *kPackage = "vorel_connectors_tools";

const EmbeddedModule *find_module(const char *name) {
    for (std::size_t i = 0; i < embedded_module_count; ++i) {
        if (std::strcmp(embedded_modules[i].name, name) == 0) return &embedded_modules[i];
    }
    return nullptr;
}

// Looks `name` up; raises ImportError (with name=) when the table lacks it.
const EmbeddedModule *require_module(PyObject *name) {
    const char *text = PyUnicode_AsUTF8(name);
    if (text == nullptr) return nullptr;
    if (const EmbeddedModule *entry = find_module(text)) return entry;
    PyObject *message = PyUnicode_FromFormat("no embedded module named %U", name);
    if (message != nullptr) {
        PyErr_SetImportError(message, name, nullptr);
        Py_DECREF(message);
    }
    return nullptr;
}

PyObject *load_code(const EmbeddedModule *entry) {
    return PyMarshal_ReadObjectFromString(reinterpret_cast<const char *>(entry->code),
                                          static_cast<Py_ssize_t>(entry->code_size));
}

PyObject *exec_code(const EmbeddedModule *entry, PyObject *module) {
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    // As exec() does for an ordinary module, give the namespace its builtins.
    PyObject *key = PyUnicode_InternFromString("__builtins__");
    if (key == nullptr) return nullptr;
    PyObject *builtins = PyDict_SetDefault(globals, key, PyEval_GetBuiltins());  // borrowed
    Py_DECREF(key);
    if (builtins == nullptr) return nullptr;
    PyObject *code = load_code(entry);
    if (code == nullptr) return nullptr;
    PyObject *result = PyEval_EvalCode(code, globals, globals);
    Py_DECREF(code);
    return result;
}

// ---- the importer (finder and loader in one object) -----------------------

struct Importer {
    PyObject_HEAD
};

PyObject *importer_find_spec(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname = nullptr, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec", const_cast<char **>(keywords),
                                     &fullname, &path, &target)) {
        return nullptr;
    }
    const char *name = PyUnicode_AsUTF8(fullname);
    if (name == nullptr) return nullptr;
    const EmbeddedModule *entry = find_module(name);
    // The root itself is the extension module, found by the interpreter's own finder.
    if (entry == nullptr || std::strcmp(name, kPackage) == 0) Py_RETURN_NONE;

    PyObject *bootstrap = PyImport_ImportModule("_frozen_importlib");
    if (bootstrap == nullptr) return nullptr;
    PyObject *spec_class = PyObject_GetAttrString(bootstrap, "ModuleSpec");
    Py_DECREF(bootstrap);
    if (spec_class == nullptr) return nullptr;
    PyObject *call_args = Py_BuildValue("(OO)", fullname, self);
    PyObject *call_kwargs = Py_BuildValue("{s:s,s:O}", "origin", entry->path, "is_package",
                                          entry->is_package ? Py_True : Py_False);
    PyObject *spec = nullptr;
    if (call_args != nullptr && call_kwargs != nullptr) {
        spec = PyObject_Call(spec_class, call_args, call_kwargs);
    }
    Py_XDECREF(call_args);
    Py_XDECREF(call_kwargs);
    Py_DECREF(spec_class);
    if (spec != nullptr && PyObject_SetAttrString(spec, "has_location", Py_True) < 0) Py_CLEAR(spec);
    return spec;
}

PyObject *importer_create_module(PyObject *, PyObject *) { Py_RETURN_NONE; }

PyObject *importer_exec_module(PyObject *, PyObject *module) {
    PyObject *name = PyObject_GetAttrString(module, "__name__");
    if (name == nullptr) return nullptr;
    const EmbeddedModule *entry = require_module(name);
    Py_DECREF(name);
    if (entry == nullptr) return nullptr;
    PyObject *result = exec_code(entry, module);
    if (result == nullptr) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

PyObject *importer_get_code(PyObject *, PyObject *fullname) {
    const EmbeddedModule *entry = require_module(fullname);
    return entry == nullptr ? nullptr : load_code(entry);
}

PyObject *importer_get_source(PyObject *, PyObject *fullname) {
    const EmbeddedModule *entry = require_module(fullname);
    if (entry == nullptr) return nullptr;
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(entry->source),
                                static_cast<Py_ssize_t>(entry->source_size), "replace");
}

PyObject *importer_is_package(PyObject *, PyObject *fullname) {
    const EmbeddedModule *entry = require_module(fullname);
    if (entry == nullptr) return nullptr;
    return PyBool_FromLong(entry->is_package);
}

PyMethodDef importer_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(importer_find_spec)),
     METH_VARARGS | METH_KEYWORDS, "Return a spec for an embedded module, or None."},
    {"create_module", importer_create_module, METH_O, "Use the default module creation."},
    {"exec_module", importer_exec_module, METH_O, "Run an embedded module's code in its namespace."},
    {"get_code", importer_get_code, METH_O, "Return an embedded module's code object."},
    {"get_source", importer_get_source, METH_O, "Return an embedded module's source text."},
    {"is_package", importer_is_package, METH_O, "Tell whether an embedded module is a package."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject ImporterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "vorel_connectors_tools.EmbeddedImporter",
    .tp_basicsize = sizeof(Importer),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Finder and loader of the modules embedded in this extension.",
    .tp_methods = importer_methods,
    .tp_new = PyType_GenericNew,
};

// Puts one importer at the front of sys.meta_path, replacing any earlier one.
int install_importer() {
    if (PyType_Ready(&ImporterType) < 0) return -1;
    PyObject *meta_path = PySys_GetObject("meta_path");  // borrowed
    if (meta_path == nullptr || !PyList_Check(meta_path)) {
        PyErr_SetString(PyExc_RuntimeError, "sys.meta_path is not a list");
        return -1;
    }
    for (Py_ssize_t i = PyList_GET_SIZE(meta_path) - 1; i >= 0; --i) {
        if (Py_IS_TYPE(PyList_GET_ITEM(meta_path, i), &ImporterType) &&
            PySequence_DelItem(meta_path, i) < 0) {
            return -1;
        }
    }
    PyObject *importer = PyType_GenericNew(&ImporterType, nullptr, nullptr);
    if (importer == nullptr) return -1;
    int status = PyList_Insert(meta_path, 0, importer);
    Py_DECREF(importer);
    return status;
}

// ---- the root module ------------------------------------------------------

int make_package(PyObject *module) {
    PyObject *search_path = PyList_New(0);
    if (search_path == nullptr) return -1;
    int status = PyModule_AddObjectRef(module, "__path__", search_path);
    if (status == 0) status = PyModule_AddStringConstant(module, "__package__", kPackage);
    PyObject *spec = status == 0 ? PyObject_GetAttrString(module, "__spec__") : nullptr;
    if (spec != nullptr && spec != Py_None) {
        status = PyObject_SetAttrString(spec, "submodule_search_locations", search_path);
    } else if (spec == nullptr) {
        PyErr_Clear();
    }
    Py_XDECREF(spec);
    Py_DECREF(search_path);
    return status;
}

int exec_root(PyObject *module) {
    if (make_package(module) < 0 || install_importer() < 0) return -1;
    const EmbeddedModule *entry = find_module(kPackage);
    if (entry == nullptr) {
        PyErr_SetString(PyExc_ImportError, "the package's __init__ is not embedded");
        return -1;
    }
    PyObject *result = exec_code(entry, module);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

PyModuleDef_Slot root_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_root)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef root_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = kPackage,
    .m_doc = nullptr,  // the embedded __init__ sets the docstring
    .m_size = 0,
    .m_slots = root_slots,
};

}  // namespace

PyMODINIT_FUNC PyInit_vorel_connectors_tools(void) { return PyModuleDef_Init(&root_def); }
