"""Vantrel: gradient boosting with SEFR oblique-split trees, as scikit-learn estimators.

`VantrelClassifier` and `VantrelRegressor` train on the C++ core that also backs the module
`_vantrel_core`; their models are the same bit for bit. `load` reads a file written by an
estimator's `save`.
"""

__version__ = "0.2.0"

from ._classifier import VantrelClassifier
from ._persistence import load
from ._regressor import VantrelRegressor

__all__ = ["VantrelClassifier", "VantrelRegressor", "load", "__version__"]
