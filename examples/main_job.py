"""Main job: construct both estimators and show their state."""

import _vantrel_core as vc

for cls in (vc.VantrelClassifierCore, vc.VantrelRegressorCore):
    est = cls(n_estimators=50, split_mode="hybrid")
    print(cls.__name__, "fitted:", est.fitted, "size:", est.model_size_bytes())
