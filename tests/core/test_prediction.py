"""Prediction methods: checks, ensemble sums, probability transforms, class choice and result
shapes, on models crafted byte by byte so that every score is known."""

import math

import numpy as np
import pytest

import _vantrel_core as vc
from model_bytes import classifier, leaf, regressor, stump, tree

CLASSIFIER_METHODS = ["predict", "predict_proba", "decision_function"]
P_MAX = 0.9999999999


def load_classifier(**kwargs):
    return vc.VantrelClassifierCore.from_bytes(bytes(classifier(**kwargs).data))


def single_leaf(value):
    return tree(leaf(value))


@pytest.mark.parametrize("method", CLASSIFIER_METHODS)
@pytest.mark.parametrize("X", [np.zeros((2, 3)), np.zeros(3), 7.0])
def test_unfitted_estimators_refuse_before_looking_at_X(method, X):
    with pytest.raises(RuntimeError, match="^Model is not fitted$"):
        getattr(vc.VantrelClassifierCore(), method)(X)
    with pytest.raises(RuntimeError, match="^Model is not fitted$"):
        vc.VantrelRegressorCore().predict(X)


@pytest.mark.parametrize("columns", [1, 3])
def test_column_count_must_match_the_model(columns):
    clf = load_classifier(n_features=2, n_features_in=columns)
    reg = vc.VantrelRegressorCore.from_bytes(bytes(regressor(n_features=2, n_features_in=columns).data))
    for call in [clf.predict, clf.predict_proba, clf.decision_function, reg.predict]:
        with pytest.raises(ValueError, match="^X has incorrect number of features$"):
            call(np.zeros((4, columns)))
        assert call(np.zeros((4, 2))).shape[0] == 4


@pytest.mark.parametrize(
    "n_classes,proba_shape,decision_shape",
    [(2, (5, 2), (5,)), (3, (5, 3), (5, 3)), (1, (5, 1), (5, 1)), (0, (5, 0), (5, 0))],
)
@pytest.mark.parametrize("rows", [5, 0])
def test_result_shapes_and_types(n_classes, proba_shape, decision_shape, rows):
    est = load_classifier(n_classes=n_classes, base_scores=[0.0] * max(n_classes, 1))
    X = np.zeros((rows, 0))
    proba = est.predict_proba(X)
    decision = est.decision_function(X)
    classes = est.predict(X)
    assert proba.shape == (rows,) + proba_shape[1:] and proba.dtype == np.float64
    assert decision.shape == (rows,) + decision_shape[1:] and decision.dtype == np.float64
    assert classes.shape == (rows,) and classes.dtype == np.int64
    assert proba.flags.c_contiguous and decision.flags.c_contiguous
    if rows and n_classes:
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-15)


@pytest.mark.parametrize(
    "raw,p",
    [(0.0, 0.5), (50.0, P_MAX), (-50.0, 1e-10), (1.5, 1 / (1 + math.exp(-1.5)))],
)
def test_binary_probabilities(raw, p):
    est = load_classifier(base_scores=[raw])
    X = np.zeros((1, 0))
    assert est.decision_function(X).tolist() == [raw]
    # The core's own exp is within an ulp of the C library's, the reference here.
    np.testing.assert_allclose(est.predict_proba(X), [[1 - p, p]], rtol=1e-15, atol=0)
    assert est.predict(X).tolist() == [int(p > 1 - p)]


def test_binary_raw_scores_use_the_learning_rate_alone():
    trees = [single_leaf(1.0), single_leaf(-3.0), stump([1.0], -0.5, 2.0, 4.0)]
    est = load_classifier(n_features=1, learning_rate=0.25, tree_scale=7.0, base_scores=[0.5], trees=trees)
    X = np.array([[0.0], [0.5], [0.75], [np.nan]])
    right = 0.5 + 0.25 * 1.0 + 0.25 * -3.0 + 0.25 * 4.0
    left = 0.5 + 0.25 * 1.0 + 0.25 * -3.0 + 0.25 * 2.0
    np.testing.assert_array_equal(est.decision_function(X), [left, left, right, right])


def test_multiclass_sums_only_complete_iterations():
    values = [1.0, 2.0, 3.0, 10.0, 20.0, 30.0, 1000.0]  # the seventh tree starts an iteration
    est = load_classifier(n_classes=3, learning_rate=0.5, tree_scale=2 / 3, base_scores=[0.1, 0.2, 0.3],
                          trees=[single_leaf(v) for v in values])
    factor = 0.5 * (2 / 3)
    expected = [0.1 + factor * 1.0 + factor * 10.0, 0.2 + factor * 2.0 + factor * 20.0,
                0.3 + factor * 3.0 + factor * 30.0]
    np.testing.assert_allclose(est.decision_function(np.zeros((2, 0))), [expected, expected], rtol=1e-15)


def test_fewer_trees_than_classes_apply_none():
    est = load_classifier(n_classes=3, base_scores=[1.0, 2.0, 3.0], trees=[single_leaf(5.0)] * 2)
    assert est.decision_function(np.zeros((1, 0))).tolist() == [[1.0, 2.0, 3.0]]


def softmax_proba(z):
    m = z[0]
    for v in z[1:]:
        if v > m:
            m = v
    e = [math.exp(v - m) for v in z]
    s = 0.0
    for v in e:
        s += v
    q = [min(max(v / s, 1e-10), P_MAX) if v / s == v / s else P_MAX for v in e]
    total = 0.0
    for v in q:
        total += v
    return [v / total for v in q]


@pytest.mark.parametrize("scores", [[0.0, 1.0, -2.0], [50.0, -50.0, -50.0], [3.0, 3.0, 3.0, -1.0]])
def test_multiclass_probabilities_are_renormalised_after_clipping(scores):
    est = load_classifier(n_classes=len(scores), base_scores=scores)
    proba = est.predict_proba(np.zeros((1, 0)))[0]
    np.testing.assert_allclose(proba, softmax_proba(scores), rtol=1e-15)
    assert proba.sum() == pytest.approx(1.0, rel=1e-15)


def test_one_class_models_give_certainty():
    est = load_classifier(n_classes=1, base_scores=[-23.0])
    assert est.predict_proba(np.zeros((3, 0))).tolist() == [[1.0]] * 3
    assert est.predict(np.zeros((3, 0))).tolist() == [0, 0, 0]


@pytest.mark.parametrize(
    "scores,expected",
    [([1.0, 1.0, 0.0], 0), ([0.0, 2.0, 2.0], 1), ([-1.0, 0.0, -1.0, 0.0], 1), ([5.0, 5.0], 0)],
)
def test_first_of_equal_maxima_wins(scores, expected):
    kwargs = dict(n_classes=len(scores), base_scores=scores)
    if len(scores) == 2:  # a binary raw score of 0 is the two-class tie
        kwargs = dict(base_scores=[0.0])
    assert load_classifier(**kwargs).predict(np.zeros((1, 0))).tolist() == [expected]


def test_regressor_sums_every_stored_tree():
    trees = [stump([0.0, 1.0], -1.0, -2.0, 2.0), single_leaf(0.5)]
    est = vc.VantrelRegressorCore.from_bytes(
        bytes(regressor(n_features=2, learning_rate=0.5, base_score=10.0, trees=trees).data))
    X = np.array([[9.0, 1.0], [9.0, 1.5], [np.inf, 0.0]])
    np.testing.assert_array_equal(est.predict(X), [10 - 1 + 0.25, 10 + 1 + 0.25, 10 + 1 + 0.25])


def test_prediction_is_read_only():
    X = np.random.default_rng(0).normal(size=(50, 2))
    est = vc.VantrelClassifierCore(n_estimators=3)
    est.fit(X, (X[:, 0] > 0).astype(np.int64))
    before = est.to_bytes()
    for method in CLASSIFIER_METHODS:
        getattr(est, method)(X)
    assert est.to_bytes() == before
