"""Differential harness: the installed `_vantrel_core` against the baseline, bit for bit.

The baseline is the tree at the git tag `exact-baseline`, built as a second module,
`_vantrel_baseline` (baseline.py). Random problems (problems.py) go through both modules'
Python surface, and every result and every failure must agree exactly (compare.py). The long
form is `python -m tests.differential` (__main__.py); tests/core/test_differential.py is the quick
form in the test command.
"""
