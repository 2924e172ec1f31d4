"""to_bytes and from_bytes: the exact byte layout, round trips, and the rejection of malformed
or hostile byte strings."""

import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris

import _vantrel_core as vc
import model_bytes as mb

Regressor = vc.VantrelRegressorCore
Classifier = vc.VantrelClassifierCore

END = "Vantrel deserialize: unexpected end of buffer"
NEGATIVE_COUNT = "vector::_M_default_append"

# A never-fitted default regressor, field by field.
DEFAULT_REGRESSOR_HEX = (
    "564e54524c5231"  # magic
    "64000000" "9a9999999999b93f" "03000000" "0a000000" "02000000" "000000000000f03f"
    "02000000" "00000000" "00" "00000000" "18000000"
    "00000000" "9a9999999999b93f" "0000000000000000" "00000000"
)


def fitted_regressor():
    """Two trees over three features: an oblique stump and a leaf."""
    return mb.regressor(
        n_features=3, learning_rate=0.25, base_score=1.5,
        trees=[mb.stump([0.5, -1.0, 2.0], -0.75, -1.0, 3.0), mb.tree(mb.leaf(0.125))],
    )


def fitted_classifier(n_classes):
    """Two boosting iterations over two features, with the tree count and base scores that
    training gives n_classes classes."""
    per_iteration = n_classes if n_classes > 2 else 1
    trees = [mb.stump([1.0, 0.0] if k % 2 else [0.25, -0.5], 0.5 - k, -0.5 * k, 1.0 + k)
             for k in range(2 * per_iteration)]
    return mb.classifier(
        n_features=2, n_classes=n_classes, learning_rate=0.3, tree_scale=0.5,
        base_scores=[0.1 * (k + 1) for k in range(per_iteration)], reserved_ints=[7, -2**63],
        trees=trees,
    )


VALID = {
    "regressor unfitted": (Regressor, bytes.fromhex(DEFAULT_REGRESSOR_HEX)),
    "regressor fitted": (Regressor, bytes(fitted_regressor().data)),
    "classifier unfitted": (Classifier, bytes(mb.classifier(fitted=0, n_classes_in=0, base_scores=[]).data)),
    "classifier K=2": (Classifier, bytes(fitted_classifier(2).data)),
    "classifier K=3": (Classifier, bytes(fitted_classifier(3).data)),
}


@pytest.fixture(params=sorted(VALID), ids=str)
def valid(request):
    return VALID[request.param]


def layouts():
    return [fitted_regressor(), fitted_classifier(2), fitted_classifier(3)]


def load(data):
    cls = Regressor if data[:7] == b"VNTRLR1" else Classifier
    return cls.from_bytes(bytes(data))


# --- the layout ----------------------------------------------------------------------------


def test_default_regressor_is_the_documented_80_bytes():
    data = Regressor().to_bytes()
    assert type(data) is bytes
    assert data.hex() == DEFAULT_REGRESSOR_HEX
    assert bytes(mb.regressor(fitted=0).data) == data


def test_default_classifier_is_101_bytes():
    data = Classifier().to_bytes()
    assert len(data) == 101
    assert data[:7] == b"VNTRLC1"
    assert struct.unpack_from("<ii", data, 52) == (0, 41)  # estimator n_classes, model length
    n_features, n_classes, rate, scale, multiclass, per_iteration = struct.unpack_from("<iiddBi", data, 60)
    assert (n_features, n_classes, rate, scale, multiclass, per_iteration) == (0, 2, 0.1, 1.0, 0, 1)
    assert data[89:] == bytes(12)  # no base scores, reserved integers or trees
    assert data == bytes(mb.classifier(fitted=0, n_classes_in=0, base_scores=[]).data)


def test_single_leaf_tree_takes_37_bytes():
    value = -2.75
    expected_tree = (
        bytes.fromhex("01000000" "00000000" "01") + struct.pack("<d", value)
        + bytes(8) + bytes.fromhex("ffffffff" "ffffffff" "00000000")
    )
    data = bytes(mb.regressor(trees=[mb.tree(mb.leaf(value))]).data)
    assert len(expected_tree) == 37 and data[80:] == expected_tree
    est = Regressor.from_bytes(data)
    assert est.to_bytes() == data
    assert est.model_size_bytes() == 80 + 32 + 56


def test_hyper_parameters_and_counts_are_written_in_header_order():
    est = Classifier(7, 0.3, 2, 1, 4, 0.5, "sefr_only", 9.0, 4294967295)
    data = est.to_bytes()
    fields = struct.unpack_from("<idiiidiIBii", data, 7)
    assert fields == (7, 0.3, 2, 1, 4, 0.5, 0, 4294967295, 0, 0, 0)
    assert Classifier.from_bytes(data).to_bytes() == data


# --- round trips --------------------------------------------------------------------------


def test_round_trip_rewrites_the_same_bytes(valid):
    cls, data = valid
    est = cls.from_bytes(data)
    assert type(est) is cls
    assert est.to_bytes() == data
    assert cls.from_bytes(est.to_bytes()).to_bytes() == data


def test_read_back_state():
    data = bytes(mb.classifier(n_features=4, n_features_in=6, n_classes=3, n_classes_in=5).data)
    est = Classifier.from_bytes(data)
    assert (est.fitted, est.n_features_in, est.n_classes) == (True, 6, 5)
    assert est.validation_loss == [] and est.best_iteration == 0
    unfitted = Regressor.from_bytes(Regressor().to_bytes())
    assert unfitted.fitted is False and unfitted.model_size_bytes() == 0


def test_model_size_of_loaded_models():
    # 80 + two trees: (32 + 3 * 56 + 8 * 3) + (32 + 56)
    assert load(fitted_regressor().data).model_size_bytes() == 80 + 224 + 88
    # 136 + 3 base scores + 2 reserved integers + 6 stumps of 2 coefficients
    assert load(fitted_classifier(3).data).model_size_bytes() == 136 + 24 + 16 + 6 * (32 + 168 + 16)


def test_from_bytes_leaves_the_argument_and_other_estimators_alone():
    cls, data = VALID["classifier K=3"]
    copy = bytes(bytearray(data))
    first, second = cls.from_bytes(data), cls.from_bytes(data)
    assert first is not second and data == copy


def test_trailing_bytes_are_ignored(valid):
    cls, data = valid
    assert cls.from_bytes(data + b"\x00garbage" * 3).to_bytes() == data


@pytest.mark.parametrize("code, name_code", [(0, 0), (1, 1), (2, 2), (3, 3), (7, 2), (-1, 2), (2**31 - 1, 2)])
def test_split_mode_codes_read_back_by_name(estimator_class, code, name_code):
    build = mb.regressor if estimator_class is Regressor else mb.classifier
    data = bytes(build(params={"split_mode": code}).data)
    rewritten = estimator_class.from_bytes(data).to_bytes()
    assert struct.unpack_from("<i", rewritten, 39)[0] == name_code
    assert rewritten[:39] == data[:39] and rewritten[43:] == data[43:]


def test_reg_lambda_is_not_stored_and_random_state_is():
    data = Regressor(reg_lambda=2.5, random_state=42).to_bytes()
    assert data == Regressor(reg_lambda=0.0, random_state=42).to_bytes()
    assert struct.unpack_from("<I", data, 43)[0] == 42
    assert Regressor.from_bytes(data).to_bytes() == data


@pytest.mark.parametrize("byte", [0x01, 0x02, 0x80, 0xFF])
def test_any_non_zero_flag_byte_is_true_and_written_back_as_one(byte):
    layout = mb.classifier(fitted=byte, multiclass=byte, n_classes=2,
                           trees=[mb.tree(mb.leaf(1.0, is_leaf=byte))])
    data = bytes(layout.data)
    est = Classifier.from_bytes(data)
    assert est.fitted is True
    expected = bytearray(data)
    expected[47] = 1          # fitted
    expected[60 + 24] = 1     # multiclass
    expected[-29] = 1         # the leaf's is_leaf
    assert est.to_bytes() == bytes(expected)


# --- fitted models -----------------------------------------------------------------------

SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]


def training_data(kind):
    """(estimator class, X, targets) on bundled real data; K=1 is the binary set with every
    label 0."""
    if kind == "regressor":
        X, y = load_diabetes(return_X_y=True)
        return Regressor, X, y
    if kind == "K=3":
        X, y = load_iris(return_X_y=True)
        return Classifier, X, y.astype(np.int64)
    X, y = load_breast_cancer(return_X_y=True)
    return Classifier, X, (y if kind == "K=2" else np.zeros_like(y)).astype(np.int64)


def prediction_methods(est):
    if isinstance(est, Regressor):
        return ["predict"]
    return ["predict", "predict_proba", "decision_function"]


def probe_rows(X):
    """Held-in rows plus rows with not-a-number and infinite features."""
    extra = np.array(X[:3])
    extra[0, 0] = np.nan
    extra[1, :] = np.inf
    extra[2, 1::2] = -np.inf
    return np.vstack([X[::7], extra])


def assert_same_predictions(a, b, X):
    for method in prediction_methods(a):
        left, right = getattr(a, method)(X), getattr(b, method)(X)
        assert left.dtype == right.dtype and left.shape == right.shape
        assert left.tobytes() == right.tobytes(), method


def fitted(kind, **params):
    cls, X, y = training_data(kind)
    est = cls(n_estimators=6, min_samples_leaf=5, **params)
    est.fit(X, y)
    return est, X, y


@pytest.mark.parametrize("mode", SPLIT_MODES)
@pytest.mark.parametrize("kind", ["regressor", "K=1", "K=2", "K=3"])
def test_fitted_models_round_trip_bitwise(kind, mode):
    est, X, _ = fitted(kind, split_mode=mode, subsample=0.8, random_state=3)
    data = est.to_bytes()
    assert bytes(mb.decode(data).data) == data  # the layout as the independent decoder reads it
    back = type(est).from_bytes(data)
    assert back.fitted and back.n_features_in == est.n_features_in == X.shape[1]
    if kind != "regressor":
        assert back.n_classes == est.n_classes == {"K=1": 1, "K=2": 2, "K=3": 3}[kind]
    assert back.model_size_bytes() == est.model_size_bytes()
    assert back.to_bytes() == data
    assert_same_predictions(est, back, probe_rows(X))
    assert struct.unpack_from("<i", data, 39)[0] == SPLIT_MODES.index(mode)


def test_history_is_not_stored():
    cls, X, y = training_data("K=3")
    est = cls(n_estimators=20)
    est.fit(X[::2], y[::2], X_val=X[1::2], y_val_idx=y[1::2], early_stopping_rounds=2)
    assert est.validation_loss and est.best_iteration > 0
    back = cls.from_bytes(est.to_bytes())
    assert back.validation_loss == [] and back.best_iteration == 0
    assert_same_predictions(est, back, X)


def test_reg_lambda_reads_back_as_zero_and_random_state_as_stored():
    est, X, y = fitted("regressor", reg_lambda=2.5, random_state=42, subsample=0.5)
    back = Regressor.from_bytes(est.to_bytes())
    assert_same_predictions(est, back, X)
    assert struct.unpack_from("<I", back.to_bytes(), 43)[0] == 42
    # Refitting shows the hyper-parameters the loaded estimator holds.
    back.fit(X, y)
    without, _, _ = fitted("regressor", reg_lambda=0.0, random_state=42, subsample=0.5)
    with_lambda, _, _ = fitted("regressor", reg_lambda=2.5, random_state=42, subsample=0.5)
    assert back.to_bytes() == without.to_bytes() != with_lambda.to_bytes()


def test_counts_left_by_a_failed_refit_round_trip():
    est, X, y = fitted("K=2")
    wider = np.hstack([X, X])
    with pytest.raises(ValueError):
        est.fit(wider, y, X_val=X, y_val_idx=y)  # fails after recording the new counts
    assert est.n_features_in == 2 * X.shape[1]
    back = Classifier.from_bytes(est.to_bytes())
    assert back.n_features_in == 2 * X.shape[1]
    assert back.to_bytes() == est.to_bytes()
    assert_same_predictions(est, back, X)


# --- the argument --------------------------------------------------------------------------


@pytest.mark.parametrize("make_call", [
    lambda cls, data: cls.from_bytes(bytearray(data)),
    lambda cls, data: cls.from_bytes(memoryview(data)),
    lambda cls, data: cls.from_bytes(data.decode("latin-1")),
    lambda cls, data: cls.from_bytes(data=data),
    lambda cls, data: cls.from_bytes(),
    lambda cls, data: cls.from_bytes(data, data),
], ids=["bytearray", "memoryview", "str", "keyword", "no argument", "two arguments"])
def test_from_bytes_takes_one_positional_bytes_object(estimator_class, make_call):
    data = estimator_class().to_bytes()
    with pytest.raises(TypeError):
        make_call(estimator_class, data)


def test_from_bytes_accepts_a_bytes_subclass(estimator_class):
    class Blob(bytes):
        pass

    data = estimator_class().to_bytes()
    est = estimator_class.from_bytes(Blob(data))
    assert type(est) is estimator_class and est.to_bytes() == data


def test_from_bytes_is_static_on_instances_too(estimator_class):
    data = estimator_class(n_estimators=3).to_bytes()
    assert estimator_class().from_bytes(data).to_bytes() == data


# --- failures of the reading itself --------------------------------------------------------


@pytest.mark.parametrize("data", [b"", b"V", b"VNTRLR", b"VNTRLC", b"\x00" * 6])
def test_fewer_than_seven_bytes(estimator_class, data):
    with pytest.raises(RuntimeError, match="^Vantrel deserialize: buffer too small$"):
        estimator_class.from_bytes(data)


def test_magic_of_the_other_class_or_garbage_is_rejected(valid):
    cls, data = valid
    other = Classifier if cls is Regressor else Regressor
    for reader, bad in [(other, data), (cls, data[:6].lower() + data[6:]),
                        (cls, data[:6] + b"2" + data[7:]), (cls, bytes(len(data)))]:
        with pytest.raises(RuntimeError, match="^Vantrel deserialize: invalid magic header$"):
            reader.from_bytes(bad)


def test_magic_alone_runs_out(estimator_class):
    magic = estimator_class().to_bytes()[:7]
    with pytest.raises(RuntimeError, match=f"^{END}$"):
        estimator_class.from_bytes(magic)


def test_every_truncation_runs_out(valid):
    cls, data = valid
    for length in range(7, len(data)):
        with pytest.raises(RuntimeError, match=f"^{END}$"):
            cls.from_bytes(data[:length])


@pytest.mark.parametrize("delta", [1, -1, 1000, -(2**31) + 100])
def test_wrong_model_length(valid, delta):
    cls, data = valid
    offset = 52 if cls is Regressor else 56
    length = struct.unpack_from("<i", data, offset)[0]
    bad = bytearray(data + bytes(8))  # spare bytes so that only the length is wrong
    struct.pack_into("<i", bad, offset, length + delta)
    kind = "regressor" if cls is Regressor else "classifier"
    with pytest.raises(RuntimeError, match=f"^Vantrel deserialize: {kind} model length mismatch$"):
        cls.from_bytes(bytes(bad))


def element_counts():
    """(layout, offset) of every element count of the three fitted models: trees, nodes,
    coefficients, base scores and reserved integers (the first count is the model length)."""
    return [(layout, offset) for layout in layouts() for offset in layout.counts[1:]]


@pytest.mark.parametrize("value, error, message", [
    (-1, ValueError, NEGATIVE_COUNT),
    (-(2**31), ValueError, NEGATIVE_COUNT),
    (2**31 - 1, RuntimeError, END),
    (1000, RuntimeError, END),
])
def test_counts_out_of_range(value, error, message):
    for layout, offset in element_counts():
        bad = bytearray(layout.data)
        struct.pack_into("<i", bad, offset, value)
        with pytest.raises(error, match=f"^{message}$"):
            load(bad)


def test_hostile_counts_do_not_allocate_beyond_the_input():
    """Counts announcing millions of elements in a few dozen bytes must fail before the
    elements are allocated; measured in a fresh interpreter by its peak resident size."""
    script = textwrap.dedent(
        """
        import resource, struct, sys
        sys.path.insert(0, sys.argv[1])
        import _vantrel_core as vc
        import model_bytes as mb

        def attacks():
            for n in (2**31 - 1, 20_000_000):
                r = mb.regressor(trees=[mb.tree(mb.leaf(1.0))])
                tree_count, node_count, coef_count = r.counts[1:4]
                for offset in (tree_count, node_count, coef_count):
                    bad = bytearray(r.data)
                    struct.pack_into("<i", bad, offset, n)
                    yield vc.VantrelRegressorCore, bytes(bad)
                c = mb.classifier(base_scores=[0.5], reserved_ints=[1])
                for offset in c.counts[1:3]:
                    bad = bytearray(c.data)
                    struct.pack_into("<i", bad, offset, n)
                    yield vc.VantrelClassifierCore, bytes(bad)

        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for cls, data in attacks():
            try:
                cls.from_bytes(data)
            except RuntimeError as e:
                assert str(e) == "Vantrel deserialize: unexpected end of buffer", e
            else:
                raise AssertionError("loaded")
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grown)
        """
    )
    tests_dir = str(__import__("pathlib").Path(__file__).parents[1])
    result = subprocess.run([sys.executable, "-c", script, tests_dir],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 32 * 1024  # kilobytes


# --- structural checks of loaded models ----------------------------------------------------

STRUCTURE = "^Vantrel deserialize: "


def two_level_tree(left=1, right=2, root=0, coef=(1.0, 0.0)):
    return mb.tree(mb.split(coef, 0.0, left, right), mb.leaf(-1.0), mb.leaf(1.0), root=root)


@pytest.mark.parametrize("trees, n_features", [
    ([two_level_tree(root=3)], 2),                    # root past the node list
    ([two_level_tree(root=-2)], 2),                   # root neither -1 nor a node
    ([mb.tree(root=0)], 2),                           # root of a tree without nodes
    ([two_level_tree(left=3)], 2),                    # child past the node list
    ([two_level_tree(right=-1)], 2),                  # child before the list
    ([two_level_tree(left=0)], 2),                    # child is its own parent: a cycle
    ([mb.tree(mb.leaf(0.0), mb.split([1.0, 1.0], 0.0, 0, 2), mb.leaf(1.0), root=1)], 2),  # child before parent
    ([two_level_tree(coef=(1.0,))], 2),               # too few coefficients
    ([two_level_tree(coef=(1.0, 0.0, 0.0))], 2),      # too many
    ([two_level_tree(coef=())], -1),                  # negative feature count
    ([mb.tree(mb.leaf(1.0)), two_level_tree(right=3)], 2),  # second tree bad
], ids=["root high", "root -2", "root of empty", "child high", "child -1", "self cycle",
        "back edge", "short coef", "long coef", "negative n_features", "second tree"])
def test_malformed_trees_are_rejected(estimator_class, trees, n_features):
    build = mb.regressor if estimator_class is Regressor else mb.classifier
    for fitted in (0, 1):
        data = bytes(build(fitted=fitted, n_features=n_features, trees=trees).data)
        with pytest.raises(RuntimeError, match=STRUCTURE):
            estimator_class.from_bytes(data)


@pytest.mark.parametrize("n_classes, base_scores", [(-1, [0.0]), (2, []), (3, [0.0, 0.0]), (1, [])])
def test_fitted_classifier_needs_usable_class_count_and_base_scores(n_classes, base_scores):
    data = bytes(mb.classifier(n_classes=n_classes, base_scores=base_scores).data)
    with pytest.raises(RuntimeError, match=STRUCTURE):
        Classifier.from_bytes(data)
    unfitted = bytes(mb.classifier(fitted=0, n_classes=n_classes, base_scores=base_scores).data)
    assert Classifier.from_bytes(unfitted).to_bytes() == unfitted


@pytest.mark.parametrize("layout", [
    mb.classifier(n_classes=0, base_scores=[]),                            # fitted on no rows
    mb.classifier(n_classes=1, base_scores=[0.0], trees=[two_level_tree()], n_features=2),
    mb.classifier(n_classes=3, base_scores=[0.0, 1.0, 2.0, 3.0]),          # extra base scores
    mb.classifier(n_classes=5, trees=[mb.tree(mb.leaf(1.0))] * 7),         # incomplete iteration
    mb.classifier(n_features=0, trees=[mb.stump([], 0.5, 1.0, 2.0)]),      # zero features
    mb.regressor(n_features=0, trees=[mb.stump([], -0.5, 1.0, 2.0)]),
    mb.regressor(trees=[mb.tree(root=-1), mb.tree(mb.leaf(1.0), root=-1)]),  # no root
    mb.regressor(n_features=3, n_features_in=5, trees=[]),                 # counts differ
    mb.classifier(n_features=2, n_features_in=0, n_classes=3, n_classes_in=9),
    mb.regressor(n_features=-4, trees=[mb.tree(mb.leaf(1.0))]),            # leaves need no features
    mb.regressor(n_features=2, trees=[mb.tree(
        mb.split([1.0, 0.0], 0.0, 1, 4), mb.split([0.0, 1.0], 0.0, 2, 3), mb.leaf(1.0),
        mb.leaf(2.0), mb.leaf(3.0))]),                                     # depth-first numbering
], ids=["K=0", "K=1", "K=3 extra", "K=5 partial", "clf 0 features", "reg 0 features",
        "no root", "reg counts", "clf counts", "leaves negative d", "depth 2"])
def test_unusual_but_safe_models_load(layout):
    data = bytes(layout.data)
    assert load(data).to_bytes() == data


# --- fuzzing -------------------------------------------------------------------------------

EDGE_VALUES = [-1, 0, 1, 2, 3, 2**31 - 1, -(2**31), 1000]


def mutate(rng, layout):
    data = bytearray(layout.data)
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(5)
        if kind == 0 and data:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif kind == 1 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif kind == 2:
            del data[rng.randrange(len(data) + 1):]
        elif kind == 3:
            data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
        else:
            offset = rng.choice(layout.counts + layout.indices)
            if offset + 4 <= len(data):
                struct.pack_into("<i", data, offset, rng.choice(EDGE_VALUES))
    return bytes(data)


FUZZ_ROWS = np.where(np.arange(6 * 64).reshape(6, 64) % 11 == 0, np.nan,
                     np.sin(np.arange(6 * 64.0)).reshape(6, 64) * 3)
FUZZ_ROWS[5, ::3] = np.inf


def use_loaded(est, data):
    """Every prediction method on rows as wide as the stored model, or, when that width is
    not usable, on rows the model must refuse."""
    n_features = struct.unpack_from("<i", data, 56 if isinstance(est, Regressor) else 60)[0]
    width = n_features if 0 <= n_features <= FUZZ_ROWS.shape[1] else 3
    X = FUZZ_ROWS[:, :width]
    for method in prediction_methods(est):
        try:
            out = getattr(est, method)(X)
        except RuntimeError as e:
            assert not est.fitted and str(e) == "Model is not fitted"
            continue
        except ValueError as e:
            assert width != n_features and str(e) == "X has incorrect number of features"
            continue
        assert est.fitted and width == n_features
        assert len(out) == len(X)


def test_fuzzed_bytes_load_cleanly_or_fail_with_a_documented_error():
    import random

    rng = random.Random(20240611)
    real = [mb.decode(fitted(kind, split_mode=mode)[0].to_bytes())
            for kind, mode in [("regressor", "hybrid"), ("K=1", "sefr_only"),
                               ("K=2", "hybrid_sampled"), ("K=3", "axis_fallback")]]
    bases = real + layouts() + [mb.regressor(fitted=0), mb.classifier(fitted=0, base_scores=[])]
    outcomes = {"loaded": 0, "rejected": 0}
    for _ in range(6000):
        layout = rng.choice(bases)
        data = mutate(rng, layout)
        cls = rng.choice([Regressor, Classifier]) if rng.random() < 0.05 else (
            Regressor if layout.data[:7] == b"VNTRLR1" else Classifier)
        try:
            est = cls.from_bytes(data)
        except RuntimeError as e:
            assert str(e).startswith("Vantrel deserialize: "), (data, e)
            outcomes["rejected"] += 1
            continue
        except ValueError as e:
            assert str(e) == NEGATIVE_COUNT, (data, e)
            outcomes["rejected"] += 1
            continue
        outcomes["loaded"] += 1
        rewritten = est.to_bytes()
        assert cls.from_bytes(rewritten).to_bytes() == rewritten
        assert est.model_size_bytes() >= 0
        use_loaded(est, data)
    # Both sides of the reader were exercised, not only its first checks.
    assert min(outcomes.values()) > 500, outcomes
