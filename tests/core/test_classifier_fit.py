"""Classification training: checks and their order, class counts, base scores, the multi-class
layout, validation log-loss and early stopping, and learning on real data."""

import math

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_digits
from sklearn.model_selection import train_test_split

import _vantrel_core as vc

SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]
LOG_1E10 = math.log(1e-10)
BASE_ALL_ZERO = math.log(1e-10 / (1 - 1e-10))
BASE_ALL_ONE = math.log(0.9999999999 / (1 - 0.9999999999))


def small_data(n=60, d=3, classes=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = np.digitize(X[:, 0] + 0.3 * X[:, 1], np.quantile(X[:, 0], np.linspace(0, 1, classes + 1)[1:-1]))
    return X, y.astype(np.int64)


X3, Y3 = small_data()

FAILURES = [
    (dict(X=X3[:, 0], y_idx=Y3[:, None]), "X must be a 2-D array"),
    (dict(X=X3, y_idx=Y3[:, None], sample_weight=np.ones((60, 1))), "y_idx must be a 1-D array"),
    (dict(X=X3, y_idx=Y3[:-1], sample_weight=np.ones((60, 1))), "X and y_idx must have the same number of rows"),
    (dict(X=X3, y_idx=Y3, sample_weight=np.ones((60, 1)), early_stopping_rounds=-1), "sample_weight must be a 1-D array"),
    (dict(X=X3, y_idx=Y3, sample_weight=np.ones(59), early_stopping_rounds=-1), "sample_weight length must match X rows"),
    (dict(X=X3, y_idx=Y3, early_stopping_rounds=-1, X_val=X3[:, 0]), "early_stopping_rounds must be non-negative"),
    (dict(X=X3, y_idx=Y3, early_stopping_rounds=2), "early_stopping_rounds requires X_val and y_val"),
    (dict(X=X3, y_idx=Y3, X_val=X3[:, 0], y_val_idx=Y3[:, None]), "X_val must be a 2-D array"),
    (dict(X=X3, y_idx=Y3, X_val=X3[:, 1:]), "X_val has incorrect number of features"),
    (dict(X=X3, y_idx=Y3, X_val=X3), "X_val requires y_val_idx"),
    (dict(X=X3, y_idx=Y3, X_val=X3, y_val_idx=Y3[:, None]), "y_val_idx must be a 1-D array"),
    (dict(X=X3, y_idx=Y3, X_val=X3, y_val_idx=Y3[1:]), "X_val and y_val_idx must have the same number of rows"),
    (dict(X=X3, y_idx=Y3, X_val=X3[:3], y_val_idx=np.array([-1, 3, -7])), "validation labels must be less than the number of classes"),
    # 1 in 32 bits.
    (dict(X=X3, y_idx=Y3, X_val=X3[:2], y_val_idx=np.array([0, 2**32 + 1])), "validation labels must be less than the number of classes"),
    (dict(X=X3, y_idx=Y3, X_val=X3[:3], y_val_idx=np.array([-1, -2, -1])), "validation set has no rows with a class seen in training"),
]


@pytest.mark.parametrize("kwargs,message", FAILURES, ids=[m for _, m in FAILURES])
def test_failure_table_in_order(kwargs, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        vc.VantrelClassifierCore(n_estimators=-1).fit(**kwargs)


def test_negative_n_estimators_fails_on_the_tree_list():
    for y in (Y3, (Y3 > 0).astype(np.int64)):
        with pytest.raises(ValueError, match="vector::reserve"):
            vc.VantrelClassifierCore(n_estimators=-3).fit(X3, y)


# 2**32 and -(2**32) + 1 are 0 and 1 in 32 bits.
@pytest.mark.parametrize("bad", [-1, 2**31, 2**31 - 1, -(2**40), 2**32, -(2**32) + 1])
def test_training_labels_must_be_class_indices(bad):
    est = vc.VantrelClassifierCore(n_estimators=2)
    est.fit(X3, Y3)
    before = est.predict_proba(X3)
    y = Y3.copy()
    y[5] = bad
    with pytest.raises(ValueError, match="^y_idx must hold class indices from 0 to 2147483646$"):
        est.fit(np.zeros((60, 7)), y)
    assert est.n_features_in == 3 and est.n_classes == 3
    np.testing.assert_array_equal(est.predict_proba(X3), before)


def fitted_classifier():
    est = vc.VantrelClassifierCore(n_estimators=3, min_samples_leaf=2)
    est.fit(X3, Y3, X_val=X3, y_val_idx=Y3)
    return est


@pytest.mark.parametrize(
    "kwargs,counts",
    [
        # Before the counts are written: nothing changes.
        (dict(X=np.zeros((10, 5)), y_idx=np.zeros(9, dtype=np.int64)), (3, 3)),
        (dict(X=np.zeros((10, 5)), y_idx=np.arange(10) % 2, sample_weight=np.ones(4)), (3, 3)),
        # After: the estimator reports the failed call's counts, the model stays.
        (dict(X=np.zeros((10, 5)), y_idx=np.arange(10) % 2, X_val=np.zeros((2, 4))), (5, 2)),
        (dict(X=np.zeros((10, 6)), y_idx=np.arange(10) % 5, X_val=np.zeros((2, 6)), y_val_idx=np.array([0, 5])), (6, 5)),
        (dict(X=np.zeros((10, 6)), y_idx=np.arange(10) % 4, early_stopping_rounds=-2), (6, 4)),
    ],
)
def test_failed_fit_keeps_the_previous_model(kwargs, counts):
    est = fitted_classifier()
    before = est.predict_proba(X3)
    loss, best, size = est.validation_loss, est.best_iteration, est.model_size_bytes()
    with pytest.raises(ValueError):
        est.fit(**kwargs)
    assert (est.n_features_in, est.n_classes) == counts
    assert est.fitted and est.validation_loss == loss and est.best_iteration == best
    assert est.model_size_bytes() == size
    np.testing.assert_array_equal(est.predict_proba(X3), before)
    assert est.predict_proba(X3).shape == (60, 3)


def base_scores(y, weights=None):
    est = vc.VantrelClassifierCore(n_estimators=0)
    est.fit(np.zeros((len(y), 1)), np.asarray(y, dtype=np.int64), sample_weight=weights)
    return est, est.decision_function(np.zeros((1, 1)))[0]


@pytest.mark.parametrize(
    "y,weights,classes,expected",
    [
        ([0, 0, 0], None, 1, [BASE_ALL_ZERO]),
        ([1, 1, 1], None, 2, BASE_ALL_ONE),
        ([0, 1, 1, 0], np.zeros(4), 2, BASE_ALL_ZERO),
        ([0, 1, 1, 0], [1.0, np.nan, 1.0, 1.0], 2, BASE_ALL_ONE),
        ([0, 1, 1, 1], [3.0, 1.0, 1.0, 1.0], 2, math.log((3 / (6 + 1e-15)) / (1 - 3 / (6 + 1e-15)))),
        ([0, 2, 2, 0], None, 3, [math.log(2 / (4 + 1e-15)), LOG_1E10, math.log(2 / (4 + 1e-15))]),
        ([0, 1, 2, 2], [1.0, 2.0, 3.0, 2.0], 3, [math.log(c / (8 + 1e-15)) for c in (1, 2, 5)]),
    ],
)
def test_base_scores(y, weights, classes, expected):
    est, scores = base_scores(y, weights)
    assert est.n_classes == classes and est.best_iteration == 0 and est.validation_loss == []
    np.testing.assert_allclose(scores, expected, rtol=1e-15)


def test_all_zero_labels_give_one_class_about_minus_23():
    est, scores = base_scores([0] * 5)
    assert scores[0] == pytest.approx(-23.02585, abs=1e-4)
    assert est.predict_proba(np.zeros((2, 1))).tolist() == [[1.0], [1.0]]
    assert est.predict(np.zeros((2, 1))).tolist() == [0, 0]


def test_no_rows_give_zero_classes():
    est = vc.VantrelClassifierCore(n_estimators=2)
    est.fit(np.empty((0, 3)), np.empty(0, dtype=np.int64))
    assert est.fitted and est.n_classes == 0 and est.best_iteration == 2
    assert est.predict_proba(np.zeros((4, 3))).shape == (4, 0)
    assert est.decision_function(np.zeros((4, 3))).shape == (4, 0)
    assert est.predict(np.zeros((4, 3))).tolist() == [0, 0, 0, 0]


def test_multiclass_grows_one_tree_per_class_and_iteration():
    est = vc.VantrelClassifierCore(n_estimators=5, max_depth=0)
    est.fit(X3, Y3)
    assert est.best_iteration == 5
    # 15 single-leaf trees after 3 base scores.
    assert est.model_size_bytes() == 136 + 3 * 8 + 15 * (32 + 56)


def test_multiclass_trees_use_the_scaled_learning_rate():
    # Single-leaf trees: class k's leaf is the Newton step sum(g) / sum(h) of its softmax
    # statistics at the start, and its contribution is scaled by (K - 1) / K.
    y = np.array([0, 0, 0, 1, 2, 2], dtype=np.int64)
    est = vc.VantrelClassifierCore(n_estimators=1, max_depth=0, learning_rate=0.5)
    est.fit(np.zeros((6, 1)), y)
    base = np.log(np.array([3, 1, 2]) / (6 + 1e-15))
    p = np.exp(base - base.max())
    p /= p.sum()
    onehot = np.eye(3)[y]
    leaf = (onehot - p).sum(axis=0) / (6 * p * (1 - p) + 1e-10)
    expected = base + 0.5 * (2 / 3) * leaf
    np.testing.assert_allclose(est.decision_function(np.zeros((1, 1)))[0], expected, rtol=1e-12, atol=1e-15)


def test_binary_tree_uses_the_plain_learning_rate():
    y = np.array([0, 1, 1, 1], dtype=np.int64)
    est = vc.VantrelClassifierCore(n_estimators=1, max_depth=0, learning_rate=0.5)
    est.fit(np.zeros((4, 1)), y)
    p = 0.75
    expected = math.log(3) + 0.5 * ((3 - 4 * p) / (4 * p * (1 - p) + 1e-10))
    assert est.decision_function(np.zeros((1, 1)))[0] == pytest.approx(expected, abs=1e-12)


def test_early_stopping_keeps_the_best_iteration():
    """Two groups of ten rows with labels 0 / 1; the validation rows of each group carry its
    label only 8 times in 10, so the best score is log(4) for group 1. Training overshoots it at
    the third iteration: the losses fall, then rise twice."""
    X = np.repeat([[0.0], [1.0]], 10, axis=0)
    y = np.repeat([0, 1], 10).astype(np.int64)
    y_val = y.copy()
    y_val[[0, 1, 10, 11]] = 1 - y_val[[0, 1, 10, 11]]
    est = vc.VantrelClassifierCore(n_estimators=10, learning_rate=0.5, min_samples_leaf=10)
    est.fit(X, y, X_val=X, y_val_idx=y_val, early_stopping_rounds=2)

    # The score of group 1 (group 0 mirrors it): Newton steps of the logistic loss.
    score, expected = 0.0, []
    for _ in range(4):
        p = 1 / (1 + math.exp(-score))
        score += 0.5 * (10 * (1 - p)) / (10 * p * (1 - p) + 1e-10)
        q = 1 / (1 + math.exp(-score))
        expected.append(-(0.8 * math.log(q) + 0.2 * math.log(1 - q)))
    losses = est.validation_loss
    np.testing.assert_allclose(losses, expected, rtol=1e-9)
    assert losses[1] < losses[0] < losses[2] < losses[3]
    assert est.best_iteration == 2
    assert est.model_size_bytes() == 136 + 8 + 2 * (32 + 3 * 56 + 8)


def test_early_stopping_rule_on_real_data():
    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_val, y_train, y_val = train_test_split(X, y, test_size=0.4, random_state=1)
    est = vc.VantrelClassifierCore(n_estimators=200, learning_rate=0.5, min_samples_leaf=2)
    est.fit(X_train, y_train, X_val=X_val, y_val_idx=y_val, early_stopping_rounds=3)
    losses = est.validation_loss
    best = int(np.argmin(losses)) + 1  # first minimum
    assert est.best_iteration == best
    assert len(losses) == best + 3 or len(losses) == 200
    running = np.minimum.accumulate(losses)
    # No earlier stop was due: before the last iteration the best was never 3 iterations old.
    last_improvement = [int(np.argmax(losses[: i + 1] == running[i])) + 1 for i in range(len(losses) - 1)]
    assert all(i + 1 - b < 3 for i, b in enumerate(last_improvement))


def test_negative_validation_labels_are_skipped():
    X, y = X3, Y3
    y_val = y.copy()
    skip = np.arange(60) % 4 == 0
    # Labels far below 0 too, -(2**32) being 0 in 32 bits.
    y_val[skip] = np.where(np.arange(skip.sum()) % 2 == 0, -1, -(2**32))
    a = vc.VantrelClassifierCore(n_estimators=4)
    a.fit(X, y, X_val=X, y_val_idx=y_val)
    b = vc.VantrelClassifierCore(n_estimators=4)
    b.fit(X, y, X_val=X[~skip], y_val_idx=y[~skip])
    assert a.validation_loss == b.validation_loss
    yb = (y > 0).astype(np.int64)
    yb_val = yb.copy()
    yb_val[skip] = -(2**32) + 1
    a.fit(X, yb, X_val=X, y_val_idx=yb_val)
    b.fit(X, yb, X_val=X[~skip], y_val_idx=yb[~skip])
    assert a.validation_loss == b.validation_loss


def test_validation_log_loss_matches_predictions():
    X, y = X3, Y3
    for labels in (y, (y > 0).astype(np.int64)):
        est = vc.VantrelClassifierCore(n_estimators=3)
        est.fit(X, labels, X_val=X, y_val_idx=labels)
        proba = est.predict_proba(X)
        expected = -np.mean(np.log(proba[np.arange(60), labels]))
        assert est.validation_loss[-1] == pytest.approx(expected, rel=1e-9)


def test_empty_validation_set_never_stops():
    est = vc.VantrelClassifierCore(n_estimators=4)
    est.fit(X3, Y3, X_val=np.empty((0, 3)), y_val_idx=np.empty(0, dtype=np.int64), early_stopping_rounds=1)
    assert est.validation_loss == [] and est.best_iteration == 4


def test_tiny_time_limit_runs_one_iteration():
    est = vc.VantrelClassifierCore(n_estimators=20, max_depth=0)
    est.fit(X3, Y3, time_limit=1e-9)
    assert est.best_iteration == 1
    assert est.model_size_bytes() == 136 + 3 * 8 + 3 * (32 + 56)


@pytest.mark.parametrize("mode", SPLIT_MODES)
def test_refit_with_same_seed_is_bitwise_identical(mode):
    X, y = small_data(300, 6, classes=4, seed=2)
    out = []
    for _ in range(2):
        est = vc.VantrelClassifierCore(n_estimators=6, subsample=0.7, split_mode=mode, random_state=5)
        est.fit(X, y)
        out.append((est.to_bytes(), est.decision_function(X).tobytes()))
    assert out[0] == out[1]


def accuracy_cases():
    cancer = load_breast_cancer(return_X_y=True)
    digits = load_digits(return_X_y=True)
    return {"breast_cancer": cancer, "digits": digits}


DATA = accuracy_cases()


@pytest.mark.parametrize("mode", SPLIT_MODES)
@pytest.mark.parametrize("name,min_accuracy", [("breast_cancer", 0.9), ("digits", 0.8)])
def test_learns_real_data_under_every_split_mode(name, min_accuracy, mode):
    X, y = DATA[name]
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)
    est = vc.VantrelClassifierCore(n_estimators=60 if name == "digits" else 100, split_mode=mode)
    est.fit(X_train, y_train)
    majority = np.bincount(y_test).max() / len(y_test)
    accuracy = np.mean(est.predict(X_test) == y_test)
    assert accuracy > min_accuracy > majority
    proba = est.predict_proba(X_test)
    log_loss = -np.mean(np.log(proba[np.arange(len(y_test)), y_test]))
    assert log_loss < 0.5 * -np.log(np.bincount(y_train).max() / len(y_train)) + 0.3
