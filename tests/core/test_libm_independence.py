"""Classifier models are the same bytes whichever exp and log the C library would pick.

glibc chooses its exp and log by CPU (an FMA variant where the CPU has FMA, which differs in the
last bit on some arguments); the tunable below makes it pick the plain ones. The core uses its
own exp and log, so a fit in a process with the tunable must give the bytes of a fit without it:
a call of the C library's functions on a model's path would show here.
"""

import os
import platform
import subprocess
import sys

import pytest

FIT = """
import hashlib
import numpy as np
import _vantrel_core as vc
from sklearn.datasets import load_breast_cancer, load_wine
for load, n in ((load_breast_cancer, 50), (load_wine, 200)):
    X, y = load(return_X_y=True)
    X = np.ascontiguousarray(X, dtype=np.float64)
    est = vc.VantrelClassifierCore(n_estimators=n)
    est.fit(X, y.astype(np.int64))
    print(hashlib.sha256(est.to_bytes() + est.predict_proba(X).tobytes()).hexdigest())
"""


def _digests(env):
    done = subprocess.run([sys.executable, "-c", FIT], env=env, capture_output=True, text=True,
                          check=True)
    return done.stdout.split()


@pytest.mark.skipif(platform.system() != "Linux" or platform.libc_ver()[0] != "glibc",
                    reason="the tunable that picks the C library's functions is glibc's")
def test_fits_ignore_the_c_librarys_choice_of_exp_and_log():
    plain = dict(os.environ, GLIBC_TUNABLES="glibc.cpu.hwcaps=-FMA,-AVX2")
    default = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
    expected = _digests(default)
    assert len(expected) == 2
    assert _digests(plain) == expected
