"""Main job: train both estimators on scikit-learn's bundled data, evaluate them on held-out rows,
and save and reload each model."""

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits
from sklearn.model_selection import train_test_split

import _vantrel_core as vc


def log_loss(proba, y):
    return float(-np.mean(np.log(proba[np.arange(len(y)), y])))


def regression():
    X, y = load_diabetes(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=1)
    est = vc.VantrelRegressorCore(n_estimators=40, min_samples_leaf=20, random_state=0)
    est.fit(X_train, y_train)
    pred = est.predict(X_test)
    mse = float(np.mean((y_test - pred) ** 2))
    r2 = 1 - mse / float(np.var(y_test))
    print(f"diabetes regression: held-out MSE {mse:.1f}, R^2 {r2:.3f}, {est.best_iteration} trees")
    return est, X_test


def classification(name, loader, n_estimators):
    X, y = loader(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)
    est = vc.VantrelClassifierCore(n_estimators=n_estimators, random_state=0)
    est.fit(X_train, y_train)
    accuracy = float(np.mean(est.predict(X_test) == y_test))
    loss = log_loss(est.predict_proba(X_test), y_test)
    print(f"{name} ({est.n_classes} classes): held-out accuracy {accuracy:.3f}, log-loss {loss:.3f}")
    return est, X_test


def save_and_reload(est, X):
    """The bytes of to_bytes rebuild an estimator that predicts exactly as the original."""
    data = est.to_bytes()
    again = type(est).from_bytes(data)
    same = np.array_equal(est.predict(X), again.predict(X)) and again.to_bytes() == data
    print(f"  saved {len(data)} bytes, reloaded {type(est).__name__}: identical predictions {same}")
    if not same:
        raise SystemExit("reloaded model differs")


def main():
    save_and_reload(*regression())
    save_and_reload(*classification("breast cancer", load_breast_cancer, 100))
    save_and_reload(*classification("digits", load_digits, 60))


if __name__ == "__main__":
    main()
