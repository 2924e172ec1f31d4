// Entry point of the extension module: version check, multi-phase initialisation and
// the exception translation all come from pybind11's module definition.
#include <pybind11/pybind11.h>

#include "classes.h"

PYBIND11_MODULE(_vantrel_core, m) {
    m.doc() = "C++ core of Vantrel gradient boosting with SEFR oblique-split trees.";
    vantrel::bindings::register_classifier(m);
    vantrel::bindings::register_regressor(m);
}
