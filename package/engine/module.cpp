// vantrel._engine: the core's training and prediction for the vantrel package, with what the
// fixed surface of _vantrel_core cannot offer: a per-iteration callback, split gains,
// prediction from the first iterations and stage by stage, and no interpreter lock held while
// the core works.
#include <pybind11/pybind11.h>

#include "boosters.h"

PYBIND11_MODULE(_engine, m) {
    m.doc() = "Private training and prediction engine of the vantrel package.";
    vantrel::engine::register_classifier(m);
    vantrel::engine::register_regressor(m);
    vantrel::engine::register_stages(m);
    vantrel::engine::register_sharded(m);
}
