// Sharded histogram fits for vantrel.dask: the shard that lives on a worker beside its blocks,
// and the coordinator's fit, which reaches the shards through two Python callables.
#include <string>
#include <utility>
#include <vector>

#include "boosters.h"
#include "core/distributed/hist_shard.h"
#include "core/distributed/sharded_fit.h"

namespace vantrel::engine {

namespace {

// The shards through broadcast(request) -> list of replies, in shard order, and
// call(shard, request) -> reply; each takes the interpreter lock for the moment it runs.
class PythonLink final : public ShardLink {
public:
    // The callables are held as owned references, so a link must be made and destroyed with the
    // interpreter lock held. fit_sharded does both outside the span in which training has released
    // it.
    PythonLink(py::object broadcast, py::object call, int32_t shards)
        : broadcast_(std::move(broadcast)), call_(std::move(call)), shards_(shards) {}

    int32_t shards() const override { return shards_; }

    std::vector<std::string> broadcast(const std::string& request) override {
        py::gil_scoped_acquire lock;
        // The request goes out as bytes because a plain std::string would become a str, which
        // pybind11 decodes as UTF-8, and that fails on arbitrary binary data.
        const py::list replies = broadcast_(py::bytes(request));
        // Replies are matched to shards by position alone, so a wrong count has to stop the fit:
        // with 3 shards, a list of 2 replies raises here.
        if (static_cast<int32_t>(replies.size()) != shards_) {
            throw std::runtime_error("the shards' replies do not match the shards");
        }
        std::vector<std::string> out;
        // Each reply is copied into a C++ string, so the result stays valid once the list is gone
        // and the lock is released.
        for (const py::handle reply : replies) out.push_back(reply.cast<std::string>());
        return out;
    }

    std::string call(int32_t shard, const std::string& request) override {
        // Declared first and therefore released last: the temporary request and reply objects are
        // destroyed while the lock is still held.
        py::gil_scoped_acquire lock;
        return call_(shard, py::bytes(request)).cast<std::string>();
    }

private:
    py::object broadcast_;
    py::object call_;
    int32_t shards_;
};

// Appends a C-contiguous copy of each block to `to`; its rows are checked against the block.
template <class T>
void append_blocks(const py::list& blocks, std::vector<T>& to, const char* what) {
    for (const py::handle block : blocks) {
        // A block that already has type T and C order is read where it is; others, such as float32
        // or Fortran-ordered input for a double target, are first converted into a temporary
        // array.
        const py::array_t<T, py::array::forcecast | py::array::c_style> a =
            py::array_t<T, py::array::forcecast | py::array::c_style>::ensure(block);
        // ensure clears the Python error and returns a null array when the conversion fails, so
        // the ValueError is raised here with the name of the argument.
        if (!a) throw py::value_error(std::string(what) + " blocks must be numeric arrays");
        // Values are laid end to end, row by row: blocks of shape (2, 3) and (1, 3) add 6 and then
        // 3 values, and the second block's row follows directly as the third.
        to.insert(to.end(), a.data(), a.data() + a.size());
    }
}

std::vector<ShardBlock> shard_blocks(const std::vector<int64_t>& offsets,
                                     const std::vector<int32_t>& rows) {
    // Offsets and row counts describe the same blocks by position, so both lists need equal
    // lengths. Two empty lists give no blocks, and a block of 0 rows is accepted.
    if (offsets.size() != rows.size()) throw py::value_error("one offset a block");
    std::vector<ShardBlock> blocks;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (offsets[i] < 0 || rows[i] < 0) throw py::value_error("block offsets and rows are >= 0");
        blocks.push_back(ShardBlock{offsets[i], rows[i]});
    }
    return blocks;
}

// Builds the shard from one list entry per block. The lists are flattened in their own order, so
// entry i of X, y and w has to belong to entry i of offsets and rows; the validation lists pair up
// the same way.
std::unique_ptr<HistShard> make_shard(int32_t n_features, int32_t n_classes,
                                      const std::vector<int64_t>& offsets,
                                      const std::vector<int32_t>& rows, const py::list& X,
                                      const py::list& y, const py::list& w,
                                      const std::vector<int64_t>& val_offsets,
                                      const std::vector<int32_t>& val_rows,
                                      const py::list& X_val, const py::list& y_val,
                                      int32_t n_threads) {
    ShardRows data;
    data.d = n_features;
    data.blocks = shard_blocks(offsets, rows);
    data.val_blocks = shard_blocks(val_offsets, val_rows);
    append_blocks(X, data.X, "X");
    append_blocks(w, data.w, "sample_weight");
    append_blocks(X_val, data.X_val, "X_val");
    // A positive class count selects classification and reads y into the label vectors; 0 selects
    // regression and reads it into the target vectors. The other pair stays empty.
    if (n_classes > 0) {
        append_blocks(y, data.labels, "y");
        append_blocks(y_val, data.labels_val, "y_val");
    } else {
        append_blocks(y, data.y, "y");
        append_blocks(y_val, data.y_val, "y_val");
    }
    // The shard takes over the copied rows, so the Python blocks need not outlive this call.
    return std::make_unique<HistShard>(std::move(data), n_classes, checked_threads(n_threads));
}

// A sharded fit of the booster: fit(core, link, settings) with the settings' hooks made here.
template <class Booster, class Fit>
py::tuple fit_sharded(const py::dict& params, int32_t max_bins, const py::object& broadcast,
                      const py::object& call, int32_t n_shards, int32_t early_stopping_rounds,
                      double time_limit, const py::object& callback, Fit fit) {
    // Sharded fits use the histogram search only, so there is no learner argument. This also
    // checks max_bins before the hyper-parameters are read.
    const LearnerChoice learner = learner_choice("hist", max_bins);
    Booster booster;
    booster.core.params = boost_params(params);
    // Lives on this frame and is captured by reference below, which holds because train_released
    // returns only after training has ended.
    PythonLink link(broadcast, call, n_shards);
    FitSettings settings;
    settings.rules = StoppingRules{early_stopping_rounds, time_limit};
    settings.learner = learner;
    return train_released(std::move(booster), callback, settings,
                          [&](auto& core, const FitSettings& s) { fit(core, link, s); });
}

}  // namespace

void register_sharded(py::module_& m) {
    py::class_<HistShard>(m, "HistShard")
        .def(py::init(&make_shard), py::arg("n_features"), py::arg("n_classes"),
             py::arg("offsets"), py::arg("rows"), py::arg("X"), py::arg("y"),
             py::arg("sample_weight"), py::arg("val_offsets"), py::arg("val_rows"),
             py::arg("X_val"), py::arg("y_val"), py::arg("n_threads"))
        .def(
            "handle",
            [](HistShard& shard, const py::bytes& request) {
                // Copied out while the lock is held, so the work below touches no Python object.
                std::string in = request;
                std::string out;
                {
                    // Other Python threads of the worker can run while the shard computes; the
                    // reply is turned into bytes only after this scope has retaken the lock.
                    py::gil_scoped_release release;
                    out = shard.handle(in);
                }
                return py::bytes(out);
            },
            py::arg("request"));
    m.def(
        "fit_sharded_regressor",
        [](const py::dict& params, int32_t max_bins, const py::object& broadcast,
           const py::object& call, int32_t n_shards, int32_t early_stopping_rounds,
           double time_limit, const py::object& callback) {
            return fit_sharded<RegressorBooster>(
                params, max_bins, broadcast, call, n_shards, early_stopping_rounds, time_limit,
                callback, [](VantrelRegressorCore& core, ShardLink& link,
                             const FitSettings& settings) {
                    // Runs without the interpreter lock, which the link takes back for each
                    // exchange with the shards.
                    fit_sharded_regressor(core, link, settings);
                });
        },
        py::arg("params"), py::arg("max_bins"), py::arg("broadcast"), py::arg("call"),
        py::arg("n_shards"), py::arg("early_stopping_rounds"), py::arg("time_limit"),
        py::arg("callback"));
    m.def(
        "fit_sharded_classifier",
        [](const py::dict& params, int32_t n_classes, int32_t max_bins,
           const py::object& broadcast, const py::object& call, int32_t n_shards,
           int32_t early_stopping_rounds, double time_limit, const py::object& callback) {
            // The coordinator is given no labels to count, so the number of classes comes from the
            // caller.
            return fit_sharded<ClassifierBooster>(
                params, max_bins, broadcast, call, n_shards, early_stopping_rounds, time_limit,
                callback, [n_classes](VantrelClassifierCore& core, ShardLink& link,
                                      const FitSettings& settings) {
                    fit_sharded_classifier(core, link, n_classes, settings);
                });
        },
        py::arg("params"), py::arg("n_classes"), py::arg("max_bins"), py::arg("broadcast"),
        py::arg("call"), py::arg("n_shards"), py::arg("early_stopping_rounds"),
        py::arg("time_limit"), py::arg("callback"));
}

}  // namespace vantrel::engine
