#include "classes.h"
#include "estimator_class.h"

namespace vantrel::bindings {

void register_regressor(py::module_& m) {
    using Core = VantrelRegressorCore;
    py::class_<Core> cls(m, "VantrelRegressorCore");
    def_constructor<Core>(cls);
    def_history<Core>(cls);
    def_state<Core>(cls);
    def_model_size<Core>(cls);
    def_byte_format<Core>(cls, &regressor_from_bytes);
}

}  // namespace vantrel::bindings
