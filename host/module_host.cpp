// Module host: the single extension module that is the package.
//
// The module's exec slot turns it into a package, puts one importer at the
// front of sys.meta_path and sys.path_hooks and runs the embedded __init__ code
// in the module's own namespace. The importer serves every submodule from the
// table that embed.py generates, lazily: a module's code is unmarshalled only
// when it is imported. Each module is placed where its source would lie beside
// the extension (<folder of the .so>/vorel_connectors_tools/...), and every
// package's __path__ names such a folder, which the path hook answers, so
// pkgutil and pydoc can list the modules without them existing on disk.
// Nothing here knows what the modules contain.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include <cstring>

#include "embedded.h"

namespace {

constexpr const char *kPackage = "vorel_connectors_tools";

bool in_package(const char *name) {
    std::size_t length = std::strlen(kPackage);
    return std::strncmp(name, kPackage, length) == 0 && (name[length] == '\0' || name[length] == '.');
}

const EmbeddedModule *find_module(const char *name) {
    if (!in_package(name)) return nullptr;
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

// True when `name` is a direct submodule of the package `parent`.
bool is_child(const char *parent, const char *name) {
    std::size_t length = std::strlen(parent);
    return std::strncmp(name, parent, length) == 0 && name[length] == '.' && !std::strchr(name + length + 1, '.');
}

// ---- the importer (finder and loader in one object) -----------------------
//
// One instance sits in sys.meta_path and sys.path_hooks (package == nullptr);
// calling it with a package folder gives that folder's path-entry finder.

struct Importer {
    PyObject_HEAD
    PyObject *base;     // folder holding the extension module
    PyObject *package;  // the package whose folder this finder answers for, or nullptr
};

extern PyTypeObject ImporterType;

PyObject *new_importer(PyObject *base, PyObject *package) {
    Importer *importer = PyObject_New(Importer, &ImporterType);
    if (importer == nullptr) return nullptr;
    importer->base = Py_NewRef(base);
    importer->package = Py_XNewRef(package);
    return reinterpret_cast<PyObject *>(importer);
}

void importer_dealloc(PyObject *self) {
    Importer *importer = reinterpret_cast<Importer *>(self);
    Py_XDECREF(importer->base);
    Py_XDECREF(importer->package);
    Py_TYPE(self)->tp_free(self);
}

PyObject *base_of(PyObject *self) { return reinterpret_cast<Importer *>(self)->base; }

// Where the module's source would lie: <base>/<path relative to src/>.
PyObject *location(PyObject *base, const EmbeddedModule *entry) {
    return PyUnicode_FromFormat("%U/%s", base, entry->path);
}

// The folder holding that source; for a package, the folder its __path__ names.
PyObject *folder(PyObject *base, const EmbeddedModule *entry) {
    int length = static_cast<int>(std::strrchr(entry->path, '/') - entry->path);
    return PyUnicode_FromFormat("%U/%.*s", base, length, entry->path);
}

// The code object, its file names set to the module's location as a source
// loader does, so tracebacks name the same file as __file__.
PyObject *load_code(PyObject *self, const EmbeddedModule *entry) {
    PyObject *code = PyMarshal_ReadObjectFromString(reinterpret_cast<const char *>(entry->code),
                                                    static_cast<Py_ssize_t>(entry->code_size));
    PyObject *imp = code != nullptr ? PyImport_ImportModule("_imp") : nullptr;
    PyObject *path = imp != nullptr ? location(base_of(self), entry) : nullptr;
    PyObject *fixed = path != nullptr ? PyObject_CallMethod(imp, "_fix_co_filename", "OO", code, path) : nullptr;
    Py_XDECREF(imp);
    Py_XDECREF(path);
    if (fixed == nullptr) Py_CLEAR(code);
    Py_XDECREF(fixed);
    return code;
}

PyObject *exec_code(PyObject *self, const EmbeddedModule *entry, PyObject *module) {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "an embedded module runs in a module object, not in %s", Py_TYPE(module)->tp_name);
        return nullptr;
    }
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    // As exec() does for an ordinary module, give the namespace its builtins.
    PyObject *key = PyUnicode_InternFromString("__builtins__");
    if (key == nullptr) return nullptr;
    PyObject *builtins = PyDict_SetDefault(globals, key, PyEval_GetBuiltins());  // borrowed
    Py_DECREF(key);
    if (builtins == nullptr) return nullptr;
    PyObject *code = load_code(self, entry);
    if (code == nullptr) return nullptr;
    PyObject *result = PyEval_EvalCode(code, globals, globals);
    Py_DECREF(code);
    return result;
}

extern PyModuleDef root_def;

// importlib.reload of the root asks the finders for a spec again and sets it on the module, but the
// exec slot does not run again. The interpreter's own finder would give the ModuleSpec of a plain module
// (no search locations, so __package__ becomes ''); the loaded root's own spec keeps it a package.
PyObject *loaded_root_spec(PyObject *fullname) {
    PyObject *module = PyImport_GetModule(fullname);
    if (module == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    PyObject *spec = nullptr;
    int found = 0;
    if (PyModule_Check(module) && PyModule_GetDef(module) == &root_def) {
        found = PyObject_GetOptionalAttrString(module, "__spec__", &spec);
    }
    Py_DECREF(module);
    if (found < 0) return nullptr;
    if (spec == nullptr) Py_RETURN_NONE;
    return spec;
}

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
    if (entry == nullptr) Py_RETURN_NONE;
    PyObject *package = reinterpret_cast<Importer *>(self)->package;
    // The root itself is the extension module, found by the interpreter's own finder.
    if (std::strcmp(name, kPackage) == 0) {
        if (package != nullptr) Py_RETURN_NONE;
        return loaded_root_spec(fullname);
    }
    if (package != nullptr) {
        const char *parent = PyUnicode_AsUTF8(package);
        if (parent == nullptr) return nullptr;
        if (!is_child(parent, name)) Py_RETURN_NONE;
    }

    // A package's __path__ names its folder; a plain module has none.
    PyObject *search_path = entry->is_package ? Py_BuildValue("[N]", folder(base_of(self), entry)) : Py_NewRef(Py_None);
    PyObject *external = PyImport_ImportModule("_frozen_importlib_external");
    PyObject *make_spec = external != nullptr ? PyObject_GetAttrString(external, "spec_from_file_location") : nullptr;
    PyObject *call_args = Py_BuildValue("(ON)", fullname, location(base_of(self), entry));
    PyObject *call_kwargs = Py_BuildValue("{s:O,s:O}", "loader", self, "submodule_search_locations", search_path);
    PyObject *spec = nullptr;
    if (search_path != nullptr && make_spec != nullptr && call_args != nullptr && call_kwargs != nullptr) {
        spec = PyObject_Call(make_spec, call_args, call_kwargs);
    }
    Py_XDECREF(search_path);
    Py_XDECREF(external);
    Py_XDECREF(make_spec);
    Py_XDECREF(call_args);
    Py_XDECREF(call_kwargs);
    return spec;
}

PyObject *importer_create_module(PyObject *, PyObject *) { Py_RETURN_NONE; }

PyObject *importer_exec_module(PyObject *self, PyObject *module) {
    PyObject *name = PyObject_GetAttrString(module, "__name__");
    if (name == nullptr) return nullptr;
    const EmbeddedModule *entry = require_module(name);
    Py_DECREF(name);
    if (entry == nullptr) return nullptr;
    PyObject *result = exec_code(self, entry, module);
    if (result == nullptr) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

PyObject *importer_get_code(PyObject *self, PyObject *fullname) {
    const EmbeddedModule *entry = require_module(fullname);
    return entry == nullptr ? nullptr : load_code(self, entry);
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

// (name, is_package) of each direct submodule, in name order (the table is sorted).
PyObject *importer_iter_modules(PyObject *self, PyObject *args) {
    const char *prefix = "";
    if (!PyArg_ParseTuple(args, "|s:iter_modules", &prefix)) return nullptr;
    PyObject *result = PyList_New(0);
    PyObject *package = reinterpret_cast<Importer *>(self)->package;
    if (result == nullptr || package == nullptr) return result;
    const char *parent = PyUnicode_AsUTF8(package);
    if (parent == nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    for (std::size_t i = 0; i < embedded_module_count; ++i) {
        const EmbeddedModule &entry = embedded_modules[i];
        if (!is_child(parent, entry.name)) continue;
        const char *short_name = entry.name + std::strlen(parent) + 1;
        PyObject *item = Py_BuildValue("(NO)", PyUnicode_FromFormat("%s%s", prefix, short_name),
                                       entry.is_package ? Py_True : Py_False);
        if (item == nullptr || PyList_Append(result, item) < 0) {
            Py_XDECREF(item);
            Py_CLEAR(result);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return result;
}

// The path hook: a package's folder gets its path-entry finder; anything else is refused.
PyObject *importer_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *path = nullptr;
    static const char *keywords[] = {"path", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:path_hook", const_cast<char **>(keywords), &path)) {
        return nullptr;
    }
    for (std::size_t i = 0; i < embedded_module_count && PyUnicode_Check(path); ++i) {
        const EmbeddedModule *entry = &embedded_modules[i];
        if (!entry->is_package) continue;
        PyObject *candidate = folder(base_of(self), entry);
        if (candidate == nullptr) return nullptr;
        int same = PyUnicode_Compare(path, candidate) == 0;
        Py_DECREF(candidate);
        if (!same) continue;
        PyObject *package = PyUnicode_FromString(entry->name);
        PyObject *finder = package != nullptr ? new_importer(base_of(self), package) : nullptr;
        Py_XDECREF(package);
        return finder;
    }
    PyErr_SetString(PyExc_ImportError, "not a folder of this package");
    return nullptr;
}

PyMethodDef importer_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(importer_find_spec)),
     METH_VARARGS | METH_KEYWORDS, "Return a spec for an embedded module, or None."},
    {"create_module", importer_create_module, METH_O, "Use the default module creation."},
    {"exec_module", importer_exec_module, METH_O, "Run an embedded module's code in its namespace."},
    {"get_code", importer_get_code, METH_O, "Return an embedded module's code object."},
    {"get_source", importer_get_source, METH_O, "Return an embedded module's source text."},
    {"is_package", importer_is_package, METH_O, "Tell whether an embedded module is a package."},
    {"iter_modules", importer_iter_modules, METH_VARARGS, "List the package's submodules as (name, is_package)."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject ImporterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "vorel_connectors_tools.EmbeddedImporter",
    .tp_basicsize = sizeof(Importer),
    .tp_dealloc = importer_dealloc,
    .tp_call = importer_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "Finder and loader of the modules embedded in this extension.",
    .tp_methods = importer_methods,
};

// Removes earlier importers of this type from `list`, then puts `importer` first.
int put_first(const char *list_name, PyObject *importer) {
    PyObject *list = PySys_GetObject(list_name);  // borrowed
    if (list == nullptr || !PyList_Check(list)) {
        PyErr_Format(PyExc_RuntimeError, "sys.%s is not a list", list_name);
        return -1;
    }
    for (Py_ssize_t i = PyList_GET_SIZE(list) - 1; i >= 0; --i) {
        if (Py_IS_TYPE(PyList_GET_ITEM(list, i), &ImporterType) && PySequence_DelItem(list, i) < 0) return -1;
    }
    return PyList_Insert(list, 0, importer);
}

// ---- the root module ------------------------------------------------------

// The folder holding the extension module, from its __file__.
PyObject *extension_folder(PyObject *module) {
    PyObject *file = PyModule_GetFilenameObject(module);
    PyObject *os_path = file != nullptr ? PyImport_ImportModule("os.path") : nullptr;
    PyObject *absolute = os_path != nullptr ? PyObject_CallMethod(os_path, "abspath", "O", file) : nullptr;
    PyObject *parent = absolute != nullptr ? PyObject_CallMethod(os_path, "dirname", "O", absolute) : nullptr;
    Py_XDECREF(file);
    Py_XDECREF(os_path);
    Py_XDECREF(absolute);
    return parent;
}

int make_package(PyObject *module, PyObject *base, const EmbeddedModule *entry) {
    PyObject *search_path = Py_BuildValue("[N]", folder(base, entry));
    if (search_path == nullptr) return -1;
    PyObject *spec = nullptr;
    int status = PyModule_AddObjectRef(module, "__path__", search_path);
    if (status == 0) status = PyModule_AddStringConstant(module, "__package__", kPackage);
    if (status == 0) status = PyObject_GetOptionalAttrString(module, "__spec__", &spec) < 0 ? -1 : 0;
    if (spec != nullptr && spec != Py_None) {
        status = PyObject_SetAttrString(spec, "submodule_search_locations", search_path);
    }
    Py_XDECREF(spec);
    Py_DECREF(search_path);
    return status;
}

// The root's spec names the interpreter's extension loader, which has no source to give, so tell
// linecache where the lines of the package's __init__ are: tracebacks through it then show them.
// linecache is used only when something has loaded it already; nothing is imported for it.
int register_root_source(PyObject *importer, PyObject *base, const EmbeddedModule *entry) {
    PyObject *name = PyUnicode_FromString("linecache");
    PyObject *linecache = name != nullptr ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    if (linecache == nullptr) return PyErr_Occurred() ? -1 : 0;
    PyObject *path = location(base, entry);
    PyObject *globals = path != nullptr ? Py_BuildValue("{s:s,s:O}", "__name__", kPackage, "__loader__", importer)
                                        : nullptr;
    PyObject *done = globals != nullptr ? PyObject_CallMethod(linecache, "lazycache", "OO", path, globals) : nullptr;
    Py_XDECREF(path);
    Py_XDECREF(globals);
    Py_DECREF(linecache);
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
}

int exec_root(PyObject *module) {
    const EmbeddedModule *entry = find_module(kPackage);
    if (entry == nullptr) {
        PyErr_SetString(PyExc_ImportError, "the package's __init__ is not embedded");
        return -1;
    }
    if (PyType_Ready(&ImporterType) < 0) return -1;
    PyObject *base = extension_folder(module);
    if (base == nullptr) return -1;
    PyObject *importer = make_package(module, base, entry) == 0 ? new_importer(base, nullptr) : nullptr;
    if (importer == nullptr) {
        Py_DECREF(base);
        return -1;
    }
    PyObject *result = nullptr;
    if (put_first("meta_path", importer) == 0 && put_first("path_hooks", importer) == 0 &&
        register_root_source(importer, base, entry) == 0) {
        result = exec_code(importer, entry, module);
    }
    Py_DECREF(base);
    Py_DECREF(importer);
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
