"""Writes a seed corpus for the fuzz harness: byte strings of real estimators and of crafted
models, one file each, into the directory given as the only argument."""

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import numpy as np  # noqa: E402

import _vantrel_core as vc  # noqa: E402
import model_bytes as mb  # noqa: E402


def fitted_models():
    """Small models of every split mode on seeded data: a regressor and classifiers of
    one, two and three classes."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(80, 3))
    X[::9, 1] = np.nan
    score = X[:, 0] - 0.5 * np.nan_to_num(X[:, 1])
    for mode in ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]:
        options = dict(n_estimators=3, max_depth=2, min_samples_leaf=4, split_mode=mode)
        reg = vc.VantrelRegressorCore(**options)
        reg.fit(X, score)
        yield reg
        for y in [np.zeros(80), score > 0, np.digitize(score, [-0.5, 0.5])]:
            clf = vc.VantrelClassifierCore(**options)
            clf.fit(X, y.astype(np.int64))
            yield clf


def seeds():
    for est in fitted_models():
        yield est.to_bytes()
    yield vc.VantrelRegressorCore().to_bytes()
    yield vc.VantrelClassifierCore(split_mode="hybrid").to_bytes()
    yield mb.regressor(n_features=3, trees=[
        mb.tree(mb.split([1.0, 0.0, 0.0], 0.5, 1, 4), mb.split([0.0, 1.0, -1.0], 0.0, 2, 3),
                mb.leaf(1.0), mb.leaf(2.0), mb.leaf(3.0)),
        mb.tree(mb.leaf(0.25))]).data
    yield mb.classifier(n_features=2, trees=[mb.stump([0.5, -0.5], 0.0, -1.0, 1.0)] * 2).data
    yield mb.classifier(n_features=2, n_classes=3, reserved_ints=[4],
                        trees=[mb.stump([1.0, 0.0], -0.5, -1.0, 1.0)] * 6).data


def main(directory):
    out = pathlib.Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    for i, data in enumerate(seeds()):
        (out / f"seed{i}").write_bytes(bytes(data))


if __name__ == "__main__":
    main(sys.argv[1])
