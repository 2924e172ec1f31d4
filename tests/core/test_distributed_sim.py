"""The simulated data-parallel training of docs/distributed_sim.py against the module: the
model trained over k partitions must have the single-machine model's bytes exactly."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "docs"))
import distributed_sim as sim  # noqa: E402


def _case(kind, mode, extra):
    return sim.make_case(kind, mode, **extra)


@pytest.mark.parametrize("k", [2, 7])
@pytest.mark.parametrize("kind, mode, extra", sim.DEMO_CASES,
                         ids=["-".join([c[0], c[1], *c[2]]) for c in sim.DEMO_CASES])
def test_partitioned_training_reproduces_single_machine_bytes(kind, mode, extra, k):
    case = _case(kind, mode, extra)
    fields, _ = sim.fit_case(case, k)
    splits = [n for t in fields["trees"] for n in t["nodes"] if not n["is_leaf"]]
    assert len(splits) >= 10  # trees of depth 3, not stumps or lone leaves
    assert sim.encode(case, fields) == sim.fit_core(case)


def test_hybrid_models_mix_both_kinds_of_split():
    fields, _ = sim.fit_case(_case("regressor", "hybrid", {}), 3)
    coefs = [n["coef"] for t in fields["trees"] for n in t["nodes"] if not n["is_leaf"]]
    one_hot = [c for c in coefs if sorted(c) == [0.0] * (len(c) - 1) + [1.0]]
    assert 0 < len(one_hot) < len(coefs)


def test_summing_partial_sums_per_partition_changes_the_model():
    # The ordinary all-reduce reorders the sums: the comparison must notice.
    case = _case("regressor", "sefr_only", {})
    ordered, _ = sim.fit_case(case, 3)
    partials, _ = sim.fit_case(case, 3, reduce="partials")
    assert sim.encode(case, ordered) == sim.fit_core(case)
    assert sim.encode(case, partials) != sim.fit_core(case)


@pytest.mark.parametrize("subsample, longer", [(1.0, False), (0.7, True)])
def test_accumulator_chain_length(subsample, longer):
    # Rows in order keep every node's rows in partition blocks: one hop per worker. Drawn rows
    # interleave the partitions and the chain visits the workers many times.
    k = 3
    _, coord = sim.fit_case(_case("regressor", "sefr_only", {"subsample": subsample}), k)
    assert (coord.traffic.longest_chain > k) == longer
    assert coord.traffic.longest_chain >= k


def test_generator_and_fused_multiply_add():
    rng = sim.Mt19937(5489)
    for _ in range(9999):
        rng.next()
    assert rng.next() == 4123659995  # the reference value of the 10000th output
    assert sim.fma(0.1, 10.0, -1.0) == 2.0**-54 and 0.1 * 10.0 - 1.0 == 0.0
    assert str(sim.fma(-0.0, 1.0, -0.0)) == "-0.0" and str(sim.fma(1.0, 1.0, -1.0)) == "0.0"
    assert sim.fma(1e308, 10.0, -1e308) == float("inf")
