// The model's trees across a fit: room for them up front, the single commit at the end.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/estimators.h"
#include "core/tree.h"
#include "early_stopping.h"
#include "gain_record.h"

namespace vantrel {

// Reserves room for `count` trees, at most a bounded number up front: a huge tree count meant
// to be cut short by the time budget must not allocate for every tree. A negative count
// fails as an oversized reservation ("vector::reserve").
void reserve_trees(std::vector<Tree>& trees, int64_t count);

// The single commit of a successful fit: the new model, the loss history and the best
// iteration (after truncation) replace the estimator's, and it becomes fitted. The counts
// are written again from the model, since caller code run during the fit may have refitted
// the same estimator in between.
template <class Core, class Model>
void commit_fit(Core& est, Model& model, EarlyStopping& stopping, int32_t trees_per_iteration,
                const GainRecord& gains) {
    const int32_t best_iteration = stopping.truncate(model.trees, trees_per_iteration);
    gains.report(model.trees.size());
    est.model = std::move(model);
    est.validation_loss = std::move(stopping.history());
    est.best_iteration = best_iteration;
    est.fitted = true;
    sync_counts(est);
    ++est.generation;
}

}  // namespace vantrel
