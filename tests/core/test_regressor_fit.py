"""Regression training: checks and their order, what a fit leaves behind, sampling, validation,
early stopping and the time budget."""

import struct

import numpy as np
import pytest
from sklearn.datasets import load_diabetes
from sklearn.model_selection import train_test_split

import _vantrel_core as vc

SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]


def small_data(n=40, d=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = X[:, 0] * 2.0 - X[:, 1] + rng.normal(scale=0.1, size=n)
    return X, y


X3, Y3 = small_data()
GOOD = dict(X=X3, y=Y3)

# Each case breaks the check named by its message and, where possible, a later one too, so that
# the order of the checks shows.
FAILURES = [
    (dict(X=X3[:, 0], y=Y3[:, None]), "X must be a 2-D array"),
    (dict(X=X3[None], y=Y3), "X must be a 2-D array"),
    (dict(X=X3, y=Y3[:, None], sample_weight=np.ones((40, 1))), "y must be a 1-D array"),
    (dict(X=X3, y=Y3[:-1], sample_weight=np.ones((40, 1))), "X and y must have the same number of rows"),
    (dict(X=X3, y=Y3, sample_weight=np.ones((40, 1)), early_stopping_rounds=-1), "sample_weight must be a 1-D array"),
    (dict(X=X3, y=Y3, sample_weight=np.ones(39), early_stopping_rounds=-1), "sample_weight length must match X rows"),
    (dict(X=X3, y=Y3, early_stopping_rounds=-1, X_val=X3[:, 0]), "early_stopping_rounds must be non-negative"),
    (dict(X=X3, y=Y3, early_stopping_rounds=3), "early_stopping_rounds requires X_val and y_val"),
    (dict(X=X3, y=Y3, X_val=X3[:, 0], y_val=Y3[:, None]), "X_val must be a 2-D array"),
    (dict(X=X3, y=Y3, X_val=X3[:, :2]), "X_val has incorrect number of features"),
    (dict(X=X3, y=Y3, X_val=X3), "X_val requires y_val"),
    (dict(X=X3, y=Y3, X_val=X3, y_val=Y3[:, None]), "y_val must be a 1-D array"),
    (dict(X=X3, y=Y3, X_val=X3, y_val=Y3[:-1]), "X_val and y_val must have the same number of rows"),
]


@pytest.mark.parametrize("kwargs,message", FAILURES, ids=[m for _, m in FAILURES])
def test_failure_table_in_order(kwargs, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        vc.VantrelRegressorCore(n_estimators=-1).fit(**kwargs)


def test_negative_n_estimators_fails_on_the_tree_list():
    with pytest.raises(ValueError, match="vector::reserve"):
        vc.VantrelRegressorCore(n_estimators=-5).fit(X3, Y3)


def test_numpy_conversion_errors_pass_through():
    with pytest.raises(ValueError, match="could not convert string to float"):
        vc.VantrelRegressorCore().fit(X3, Y3, sample_weight=["a"] * 40)
    with pytest.raises(TypeError):
        vc.VantrelRegressorCore().fit([["a"]], [1.0])


def fitted_regressor():
    est = vc.VantrelRegressorCore(n_estimators=5, min_samples_leaf=2)
    est.fit(X3, Y3, X_val=X3, y_val=Y3)
    return est


@pytest.mark.parametrize(
    "kwargs,n_features_in",
    [
        (dict(X=np.zeros((10, 5)), y=np.zeros(9)), 3),
        (dict(X=np.zeros((10, 5)), y=np.zeros(10), sample_weight=np.ones(3)), 5),
        (dict(X=np.zeros((10, 5)), y=np.zeros(10), X_val=np.zeros((2, 4))), 5),
        (dict(X=np.zeros((10, 7)), y=np.zeros(10), X_val=np.zeros((2, 7)), y_val=np.zeros(3)), 7),
    ],
)
def test_failed_fit_keeps_the_previous_model(kwargs, n_features_in):
    est = fitted_regressor()
    before = est.predict(X3)
    loss, best, size = est.validation_loss, est.best_iteration, est.model_size_bytes()
    with pytest.raises(ValueError):
        est.fit(**kwargs)
    assert est.fitted and est.n_features_in == n_features_in
    assert est.validation_loss == loss and est.best_iteration == best
    assert est.model_size_bytes() == size
    np.testing.assert_array_equal(est.predict(X3), before)
    with pytest.raises(ValueError, match="X has incorrect number of features"):
        est.predict(np.zeros((2, n_features_in + 1)))


def test_failed_first_fit_stays_unfitted():
    est = vc.VantrelRegressorCore()
    with pytest.raises(ValueError):
        est.fit(X3, Y3, sample_weight=np.ones(2))
    assert not est.fitted and est.n_features_in == 3
    with pytest.raises(RuntimeError, match="Model is not fitted"):
        est.predict(X3)


def test_row_counts_beyond_32_bits_are_refused_before_any_change():
    est = vc.VantrelRegressorCore(n_estimators=0)
    huge = np.empty((2**32, 0))
    with pytest.raises(ValueError, match="X has too many rows"):
        est.fit(huge, np.zeros(3))
    assert est.n_features_in == 0 and not est.fitted
    est.fit(np.empty((4, 0)), np.ones(4))
    with pytest.raises(ValueError, match="X has too many rows"):
        est.predict(huge)
    with pytest.raises(ValueError, match="X_val has too many rows"):
        est.fit(np.empty((4, 0)), np.ones(4), X_val=huge, y_val=np.zeros(3))


def test_row_counts_from_2_31_fail_as_oversized_vectors():
    est = vc.VantrelRegressorCore(n_estimators=0)
    est.fit(np.empty((4, 0)), np.ones(4))
    with pytest.raises(ValueError, match=r"cannot create std::vector larger than max_size\(\)"):
        est.predict(np.empty((2**31, 0)))


def test_zero_estimators_predicts_the_base_score():
    est = vc.VantrelRegressorCore(n_estimators=0)
    est.fit(X3, Y3, X_val=X3, y_val=Y3)
    assert est.fitted and est.best_iteration == 0 and est.validation_loss == []
    assert est.model_size_bytes() == 80
    np.testing.assert_allclose(est.predict(X3), np.mean(Y3), rtol=1e-14)


@pytest.mark.parametrize(
    "weights,expected",
    [
        (np.ones(4), 2.5 * 4 / (4 + 1e-15)),
        (np.zeros(4), 0.0),
        (np.array([0.0, 0.0, 0.0, 2.0]), 4.0 * 2 / (2 + 1e-15)),
    ],
)
def test_base_score_is_the_weighted_mean(weights, expected):
    est = vc.VantrelRegressorCore(n_estimators=0)
    est.fit(np.zeros((4, 1)), np.array([1.0, 2.0, 3.0, 4.0]), sample_weight=weights)
    assert est.predict(np.zeros((1, 1)))[0] == expected


def sampled_sizes(n, subsample, seeds=range(6)):
    """Row counts consistent with what each single-leaf tree saw. The targets are distinct powers
    of two, so the leaf's mean times the true count is an integer with exactly that many bits
    set; a count that fits by accident for one seed will not fit for all of them."""
    y = 2.0 ** np.arange(n)
    sizes = set(range(1, n + 1))
    for seed in seeds:
        est = vc.VantrelRegressorCore(n_estimators=1, max_depth=0, learning_rate=1.0,
                                      subsample=subsample, random_state=seed)
        est.fit(np.zeros((n, 1)), y)
        mean = est.predict(np.zeros((1, 1)))[0]  # base + (mean of sampled y - base)
        fits = set()
        for k in sizes:
            total = mean * k
            if abs(total - round(total)) < 1e-6 * max(1.0, total) and bin(round(total)).count("1") == k:
                fits.add(k)
        sizes &= fits
    return sizes


@pytest.mark.parametrize("n,subsample,size", [(7, 0.5, 3), (7, 0.0, 1), (7, -2.0, 1), (7, float("-inf"), 1), (7, 0.99, 6)])
def test_row_sample_size(n, subsample, size):
    assert sampled_sizes(n, subsample) == {size}


def test_subsample_of_one_row_in_fifty():
    y = np.arange(50, dtype=float)
    picked = set()
    for seed in range(10):
        est = vc.VantrelRegressorCore(n_estimators=1, max_depth=0, learning_rate=1.0,
                                      subsample=0.01, random_state=seed)
        est.fit(np.zeros((50, 1)), y)
        value = est.predict(np.zeros((1, 1)))[0]
        assert abs(value - round(value)) < 1e-6
        picked.add(round(value))
    assert len(picked) > 1  # different seeds draw different rows


@pytest.mark.parametrize("subsample", [1.0, 1.5, float("nan")])
def test_subsample_of_one_or_more_uses_all_rows(subsample):
    y = 2.0 ** np.arange(7)
    est = vc.VantrelRegressorCore(n_estimators=1, max_depth=0, learning_rate=1.0, subsample=subsample)
    est.fit(np.zeros((7, 1)), y)
    np.testing.assert_allclose(est.predict(np.zeros((1, 1))), y.mean(), rtol=1e-12)


def test_zero_rows_train_empty_leaves():
    for subsample in (0.5, 1.0):
        est = vc.VantrelRegressorCore(n_estimators=3, subsample=subsample)
        est.fit(np.empty((0, 2)), np.empty(0))
        assert est.fitted and est.best_iteration == 3
        assert est.predict(np.zeros((2, 2))).tolist() == [0.0, 0.0]
        assert est.predict(np.empty((0, 2))).shape == (0,)


def oscillating_problem():
    """Two groups of ten rows; a learning rate of 1.5 overshoots, so the group scores move
    0.5 -> -0.25 -> 0.125 -> -0.0625 -> 0.03125 and the validation targets (0.125 / 0.875) are
    met best at iteration 2: losses fall, then rise twice."""
    X = np.repeat([[0.0], [1.0]], 10, axis=0)
    y = np.repeat([0.0, 1.0], 10)
    y_val = np.repeat([0.125, 0.875], 10)
    return X, y, y_val


@pytest.mark.parametrize("mode", SPLIT_MODES)
def test_early_stopping_keeps_the_best_iteration(mode):
    X, y, y_val = oscillating_problem()
    est = vc.VantrelRegressorCore(n_estimators=10, learning_rate=1.5, min_samples_leaf=10, split_mode=mode)
    est.fit(X, y, X_val=X, y_val=y_val, early_stopping_rounds=2)
    losses = est.validation_loss
    assert len(losses) == 4 and est.best_iteration == 2
    assert losses[1] < losses[3] < losses[2] < losses[0]
    # Two trees kept: the model predicts what iteration 2 predicted.
    np.testing.assert_allclose(est.predict(X[[0, 10]]), [0.125, 0.875], atol=1e-9)
    assert est.model_size_bytes() == 80 + 2 * (32 + 3 * 56 + 8)


def test_validation_without_early_stopping_keeps_every_tree():
    X, y, y_val = oscillating_problem()
    est = vc.VantrelRegressorCore(n_estimators=6, learning_rate=1.5, min_samples_leaf=10)
    est.fit(X, y, X_val=X, y_val=y_val)
    assert len(est.validation_loss) == 6 and est.best_iteration == 6
    expected = [np.mean((y_val - np.repeat([s, 1 - s], 10)) ** 2)
                for s in 0.5 * (-0.5) ** np.arange(1, 7) + 0.0]
    np.testing.assert_allclose(est.validation_loss, expected, rtol=1e-6, atol=1e-15)


def test_equal_loss_is_no_improvement():
    # Constant targets: every tree is a leaf of 0 and every loss is the same.
    X = np.arange(20.0)[:, None]
    est = vc.VantrelRegressorCore(n_estimators=10)
    est.fit(X, np.ones(20), X_val=X, y_val=np.zeros(20), early_stopping_rounds=3)
    assert len(est.validation_loss) == 4 and len(set(est.validation_loss)) == 1
    assert est.best_iteration == 1


def test_not_a_number_losses_never_improve():
    X, y = X3, Y3
    est = vc.VantrelRegressorCore(n_estimators=10)
    y_val = Y3.copy()
    y_val[0] = np.nan
    est.fit(X, y, X_val=X, y_val=y_val, early_stopping_rounds=3)
    assert len(est.validation_loss) == 3 and all(np.isnan(est.validation_loss))
    assert est.best_iteration == 3


def test_empty_validation_set_is_ignored():
    est = vc.VantrelRegressorCore(n_estimators=4)
    est.fit(X3, Y3, X_val=np.empty((0, 3)), y_val=np.empty(0), early_stopping_rounds=1)
    assert est.validation_loss == [] and est.best_iteration == 4


def test_targets_without_validation_matrix_are_ignored():
    est = vc.VantrelRegressorCore(n_estimators=2)
    est.fit(X3, Y3, y_val="not an array")
    assert est.fitted


def test_tiny_time_limit_builds_one_tree():
    est = vc.VantrelRegressorCore(n_estimators=50)
    est.fit(X3, Y3, time_limit=1e-9)
    assert est.best_iteration == 1


@pytest.mark.parametrize("limit", [0.0, -1.0, float("nan")])
def test_time_limit_disabled(limit):
    est = vc.VantrelRegressorCore(n_estimators=5)
    est.fit(X3, Y3, time_limit=limit)
    assert est.best_iteration == 5


def test_keywords_in_any_order_match_positional_call():
    a = vc.VantrelRegressorCore(n_estimators=5, subsample=0.7, random_state=3)
    a.fit(X3, Y3, np.ones(40), X3, Y3, 2, 0.0)
    b = vc.VantrelRegressorCore(n_estimators=5, subsample=0.7, random_state=3)
    b.fit(time_limit=0.0, early_stopping_rounds=2, y_val=Y3, X_val=X3, sample_weight=np.ones(40), y=Y3, X=X3)
    assert a.validation_loss == b.validation_loss
    np.testing.assert_array_equal(a.predict(X3), b.predict(X3))


@pytest.mark.parametrize("mode", SPLIT_MODES)
def test_refit_with_same_seed_is_bitwise_identical(mode):
    X, y = small_data(200, 6, seed=1)
    runs = []
    for _ in range(2):
        est = vc.VantrelRegressorCore(n_estimators=15, subsample=0.6, split_mode=mode, random_state=11)
        est.fit(X, y)
        runs.append((est.to_bytes(), est.predict(X).tobytes()))
    assert runs[0] == runs[1]


def test_seed_changes_a_subsampled_model():
    X, y = small_data(200, 6, seed=1)
    preds = []
    for seed in (1, 2):
        est = vc.VantrelRegressorCore(n_estimators=10, subsample=0.5, random_state=seed)
        est.fit(X, y)
        preds.append(est.predict(X))
    assert preds[0].tobytes() != preds[1].tobytes()


@pytest.fixture(scope="module")
def diabetes():
    X, y = load_diabetes(return_X_y=True)
    return train_test_split(X, y, test_size=0.25, random_state=1)


@pytest.mark.parametrize("mode", SPLIT_MODES)
def test_learns_diabetes_under_every_split_mode(diabetes, mode):
    X_train, X_test, y_train, y_test = diabetes
    est = vc.VantrelRegressorCore(n_estimators=40, min_samples_leaf=20, split_mode=mode)
    est.fit(X_train, y_train)
    pred = est.predict(X_test)
    r2 = 1 - np.sum((y_test - pred) ** 2) / np.sum((y_test - y_test.mean()) ** 2)
    assert r2 > 0.3
    train_pred = est.predict(X_train)
    train_r2 = 1 - np.sum((y_train - train_pred) ** 2) / np.sum((y_train - y_train.mean()) ** 2)
    assert train_r2 > r2


def test_base_score_sums_weight_times_target_with_one_rounding():
    """The weighted target sum takes one fused multiply-add per row; these values round
    differently when the product is rounded first."""
    from fractions import Fraction

    w = [1.0, 1.0000005786296242]
    y = [3.0, 1.000000952458322]
    fused = plain = 0.0
    for wi, yi in zip(w, y):
        fused = float(Fraction(wi) * Fraction(yi) + Fraction(fused))
        plain = plain + wi * yi
    total = (w[0] + w[1]) + 1e-15
    assert fused / total != plain / total
    est = vc.VantrelRegressorCore(n_estimators=0)
    est.fit(np.zeros((2, 1)), np.array(y), sample_weight=np.array(w))
    # The model block's base score follows the header, the block length, n_features and
    # the learning rate.
    (base_score,) = struct.unpack_from("<d", est.to_bytes(), 7 + 40 + 1 + 4 + 4 + 4 + 8)
    assert base_score == fused / total
