"""Where the package's defaults differ from the core's: the core's values, which tests that
compare the two pass to the package together with `early_stopping=False` (the core stops early
only when asked), and the core's learner, which the package's default "auto" leaves for the
hist learner from 1,000 rows."""

CORE_DEFAULTS = dict(n_estimators=100, max_depth=3, reg_lambda=0.0)
CORE_LEARNER = dict(learner="exact")
