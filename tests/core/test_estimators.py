"""Construction, conversion rules and read-only state of both estimator classes."""

import struct

import numpy as np
import pytest

import _vantrel_core as vc

SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]
SPLIT_MODE_MESSAGE = "split_mode must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid"


def test_module_exposes_both_classes_and_a_doc():
    assert "C++" in vc.__doc__ and "Vantrel" in vc.__doc__
    public = sorted(name for name in vars(vc) if not name.startswith("_"))
    assert public == ["VantrelClassifierCore", "VantrelRegressorCore"]


def test_new_estimator_is_unfitted(estimator_class):
    est = estimator_class()
    assert est.fitted is False
    assert est.n_features_in == 0
    assert est.best_iteration == 0
    assert est.validation_loss == []
    assert est.model_size_bytes() == 0


def test_new_classifier_reports_zero_classes():
    assert vc.VantrelClassifierCore().n_classes == 0


def stored_parameters(est):
    """The hyper-parameters as the byte header holds them (reg_lambda is not stored)."""
    return struct.unpack_from("<idiiidiI", est.to_bytes(), 7)


@pytest.mark.parametrize("code,mode", list(enumerate(SPLIT_MODES)))
def test_every_argument_by_keyword_or_position(estimator_class, code, mode):
    values = (5, 0.3, 2, 1, 4, 0.5, mode, 1.5, 4294967295)
    by_keyword = estimator_class(
        n_estimators=5, learning_rate=0.3, max_depth=2, min_samples_leaf=1,
        min_samples_split=4, subsample=0.5, split_mode=mode, reg_lambda=1.5,
        random_state=4294967295,
    )
    by_position = estimator_class(*values)
    assert stored_parameters(by_keyword) == (5, 0.3, 2, 1, 4, 0.5, code, 4294967295)
    assert by_position.to_bytes() == by_keyword.to_bytes()


def test_defaults(estimator_class):
    assert stored_parameters(estimator_class()) == (100, 0.1, 3, 10, 2, 1.0, 2, 0)


@pytest.mark.parametrize("text", ["Hybrid", "hybrid ", " hybrid", "", "hybrid_", "sefr", "HYBRID_SAMPLED"])
def test_split_mode_must_match_exactly(estimator_class, text):
    with pytest.raises(ValueError, match=SPLIT_MODE_MESSAGE):
        estimator_class(split_mode=text)


def test_split_mode_accepts_bytes(estimator_class):
    assert stored_parameters(estimator_class(split_mode=b"hybrid"))[6] == 3


@pytest.mark.parametrize(
    "kwargs",
    [
        {"max_depth": 3.0},
        {"n_estimators": 2**31},
        {"min_samples_leaf": -(2**31) - 1},
        {"random_state": -1},
        {"random_state": 2**32},
        {"random_state": 1.0},
        {"learning_rate": "0.1"},
        {"split_mode": 3},
        {"unknown": 1},
    ],
)
def test_unconvertible_arguments_raise_type_error(estimator_class, kwargs):
    with pytest.raises(TypeError):
        estimator_class(**kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"max_depth": np.int64(3)},
        {"n_estimators": -5},
        {"max_depth": 0},
        {"n_estimators": 2**31 - 1, "min_samples_split": -(2**31)},
        {"learning_rate": 1, "subsample": 2, "reg_lambda": np.float32(0.5)},
        {"learning_rate": float("nan"), "subsample": float("inf")},
        {"random_state": 4294967295},
        {"random_state": np.uint32(5)},
    ],
)
def test_values_are_not_range_checked(estimator_class, kwargs):
    est = estimator_class(**kwargs)
    stored = dict(zip(["n_estimators", "learning_rate", "max_depth", "min_samples_leaf",
                       "min_samples_split", "subsample", "split_mode", "random_state"],
                      stored_parameters(est)))
    for name, value in kwargs.items():
        if name in stored:
            np.testing.assert_equal(stored[name], value)


PROPERTIES = ["fitted", "n_features_in", "best_iteration", "validation_loss"]


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(estimator_class, name):
    est = estimator_class()
    with pytest.raises(AttributeError):
        setattr(est, name, getattr(est, name))
    with pytest.raises(AttributeError):
        delattr(est, name)


def test_classifier_n_classes_is_read_only():
    with pytest.raises(AttributeError):
        vc.VantrelClassifierCore().n_classes = 3


def test_no_instance_attribute_dictionary(estimator_class):
    est = estimator_class()
    with pytest.raises(AttributeError):
        est.anything = 1
    assert not hasattr(est, "__dict__")


def test_validation_loss_is_a_fresh_list(estimator_class):
    est = estimator_class()
    first = est.validation_loss
    first.append(1.0)
    second = est.validation_loss
    assert second == [] and second is not first


def test_second_init_changes_nothing(estimator_class):
    est = estimator_class(n_estimators=7, learning_rate=0.3, split_mode="sefr_only", random_state=9)
    before = est.to_bytes()
    assert est.__init__(n_estimators=5, split_mode="hybrid") is None
    assert est.to_bytes() == before


@pytest.mark.parametrize("n_estimators", [2**31 - 1, 10**8])
def test_huge_tree_count_with_a_time_budget_trains_until_the_budget(estimator_class, n_estimators):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    est = estimator_class(n_estimators=n_estimators)
    est.fit(X, (X[:, 0] > 0).astype(np.int64), time_limit=0.2)
    assert est.fitted and 1 <= est.best_iteration < n_estimators
