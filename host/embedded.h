// Table of the package's modules, generated at build time by embed.py, sorted by module name.
#pragma once
#include <cstddef>

struct EmbeddedModule {
    const char *name;           // dotted module name
    const char *path;           // source path relative to src/; the module lies there beside the .so
    bool is_package;
    const unsigned char *code;  // marshalled code object
    std::size_t code_size;
    const unsigned char *source;
    std::size_t source_size;
};

extern const EmbeddedModule embedded_modules[];
extern const std::size_t embedded_module_count;
