// Whether a model's predictions can overflow: a bound on the magnitude of its raw scores.
#pragma once

#include "core/models.h"

namespace vantrel {

// The largest base score plus, tree by tree, the largest leaf magnitude times the factor that
// prediction applies, in magnitude. Every raw score of every row is at most this, so when it
// is finite no prediction overflows; it is not a number when a leaf or base score is not.
double score_bound(const RegressorModel& model);
double score_bound(const ClassifierModel& model);

}  // namespace vantrel
