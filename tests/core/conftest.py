import pytest

import _vantrel_core as vc

ESTIMATORS = [vc.VantrelClassifierCore, vc.VantrelRegressorCore]


@pytest.fixture(params=ESTIMATORS, ids=lambda cls: cls.__name__)
def estimator_class(request):
    return request.param
