"""A user's script written against the package's public API, checked by mypy --strict
(tests/package/test_typing.py) and run as it stands."""

import pathlib
import tempfile
from typing import Any

import numpy as np
from numpy.typing import NDArray

import vantrel


def train(X: NDArray[np.float64], labels: NDArray[np.str_]) -> vantrel.VantrelClassifier:
    # Returning what fit returns only passes --strict when fit is typed to give the estimator.
    return vantrel.VantrelClassifier(n_estimators=20, max_depth=2, random_state=0).fit(X, labels)


def probabilities(model: vantrel.VantrelClassifier, X: NDArray[np.float64]) -> NDArray[np.float64]:
    return model.predict_proba(X)


def importances(model: vantrel.VantrelClassifier | vantrel.VantrelRegressor) -> NDArray[np.float64]:
    return model.feature_importances_


def main() -> None:
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    labels = np.where(X[:, 0] - X[:, 1] > 0, "up", "down")
    classifier = train(X, labels)
    classes: NDArray[Any] = classifier.classes_
    predicted: NDArray[Any] = classifier.predict(X)
    proba = probabilities(classifier, X)
    assert proba.shape == (200, len(classes)) and set(predicted) <= set(classes)

    regressor = vantrel.VantrelRegressor(n_estimators=20, n_jobs=-1).fit(X, X[:, 0] + 0.5 * X[:, 2])
    values: NDArray[np.float64] = regressor.predict(X)

    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "classifier.vantrel"
        classifier.save(path)
        loaded = vantrel.load(path)
        assert isinstance(loaded, vantrel.VantrelClassifier)
        assert (loaded.predict(X) == predicted).all()
        regressor.save(str(pathlib.Path(folder) / "regressor.vantrel"))
        again = vantrel.load(str(pathlib.Path(folder) / "regressor.vantrel"))
        assert (again.predict(X) == values).all()

    for model in (classifier, regressor):
        weights = importances(model)
        print(type(model).__name__, vantrel.__version__, np.round(weights, 3))


if __name__ == "__main__":
    main()
