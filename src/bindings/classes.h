// Registration of the two estimator classes on the module.
#pragma once

#include <pybind11/pybind11.h>

namespace vantrel::bindings {

void register_classifier(pybind11::module_& m);
void register_regressor(pybind11::module_& m);

}  // namespace vantrel::bindings
