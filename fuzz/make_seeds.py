"""Writes a seed corpus for the fuzz harness: byte strings of real estimators and of crafted
models, one file each, into the directory given as the only argument."""

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import _vantrel_core as vc  # noqa: E402
import model_bytes as mb  # noqa: E402


def seeds():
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
