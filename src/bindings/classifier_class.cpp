#include "classes.h"
#include "estimator_class.h"

namespace vantrel::bindings {

void register_classifier(py::module_& m) {
    using Core = VantrelClassifierCore;
    py::class_<Core> cls(m, "VantrelClassifierCore");
    def_constructor<Core>(cls);
    def_history<Core>(cls);
    def_state<Core>(cls);
    cls.def_property_readonly("n_classes", [](const Core& c) { return c.n_classes; });
    def_model_size<Core>(cls);
    def_byte_format<Core>(cls, &classifier_from_bytes);
}

}  // namespace vantrel::bindings
