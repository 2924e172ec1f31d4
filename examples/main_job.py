"""Main job: the vantrel package in a scikit-learn workflow on real data.

1. California housing (regression, 20,640 rows): the table as read, with its text column
   ocean_proximity and 207 missing values, given to the estimator as it is (the package
   encodes the text column and fills the missing values itself); cross-validated R^2 of the
   package's defaults (early stopping on), a final fit with a progress line, and the feature
   importances of the table's own columns.
2. White wine quality (classification, 4,898 rows) as string classes "poor", "average" and
   "good": a grid search over two hyper-parameters on two threads, early stopping on a held-out
   part of each training fold, the held-out accuracy, and save / load of the best model.
"""

import argparse
import sys
import tempfile
from pathlib import Path

import joblib
import numpy as np
import pandas as pd
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split

import vantrel

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "data"))
import datafiles  # noqa: E402

WINE_COLUMNS = ["fixed acidity", "volatile acidity", "citric acid", "residual sugar",
                "chlorides", "free sulfur dioxide", "total sulfur dioxide", "density", "pH",
                "sulphates", "alcohol", "quality"]


def print_importances(names, importances, top=5):
    order = np.argsort(importances)[::-1][:top]
    print("  feature importances (share of split gain): " +
          ", ".join(f"{names[i]} {importances[i]:.3f}" for i in order))


def housing(data):
    frame = pd.read_csv(datafiles.require("california_housing.csv", data))
    y = frame.pop("median_house_value") / 100_000  # in $100k
    X_train, X_test, y_train, y_test = train_test_split(frame, y, test_size=0.2, random_state=0)
    print(f"california housing: columns {', '.join(f'{c} ({t})' for c, t in frame.dtypes.items())}")
    model = vantrel.VantrelRegressor(random_state=0)
    scores = cross_val_score(model, X_train, y_train, cv=3, scoring="r2")
    print(f"  3-fold R^2 {scores.mean():.3f} (+/- {scores.std():.3f})")
    model.set_params(verbose=1).fit(X_train, y_train)
    print(f"  early stopping kept {model.best_iteration_} of {model.n_iter_} iterations; "
          f"held-out R^2 {model.score(X_test, y_test):.3f}")
    print_importances(model.feature_names_in_, model.feature_importances_)


def wine(data):
    frame = pd.read_csv(datafiles.require("winequality-white.csv", data), header=None,
                        names=WINE_COLUMNS)
    quality = frame.pop("quality")
    y = np.where(quality <= 5, "poor", np.where(quality == 6, "average", "good"))
    X_train, X_test, y_train, y_test = train_test_split(frame, y, test_size=0.2, random_state=0,
                                                        stratify=y)
    search = GridSearchCV(
        vantrel.VantrelClassifier(n_estimators=400, early_stopping=True, random_state=0),
        {"max_depth": [3, 5], "learning_rate": [0.1, 0.3]}, cv=3, n_jobs=2)
    # The estimators release the interpreter lock while they train: threads use two cores.
    with joblib.parallel_backend("threading", n_jobs=2):
        search.fit(X_train, y_train)
    best = search.best_estimator_
    print(f"wine quality ({', '.join(best.classes_)}): best {search.best_params_}, "
          f"3-fold accuracy {search.best_score_:.3f}, held-out accuracy "
          f"{best.score(X_test, y_test):.3f}, {best.best_iteration_} iterations")
    print_importances(best.feature_names_in_, best.feature_importances_)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "wine.vantrel"
        best.save(path)
        again = vantrel.load(path)
        same = (np.array_equal(again.predict_proba(X_test), best.predict_proba(X_test))
                and list(again.classes_) == list(best.classes_))
        print(f"  saved {path.stat().st_size} bytes, reloaded: identical predictions {same}")
    if not same:
        raise SystemExit("the reloaded model predicts differently")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", help="folder of the data files (default: $VANTREL_DATA, "
                                           "else the repository's data/)")
    data = datafiles.folder(parser.parse_args().data_dir)
    housing(data)
    wine(data)


if __name__ == "__main__":
    main()
