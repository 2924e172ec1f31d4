"""An encoder and decoder of the model byte layout written from the layout tables,
independent of the module: for crafting inputs (models that no fit produces, stored codes,
corrupted counts) and for finding the counts and indices inside bytes the module wrote."""

import struct

DEFAULT_PARAMS = dict(
    n_estimators=100, learning_rate=0.1, max_depth=3, min_samples_leaf=10,
    min_samples_split=2, subsample=1.0, split_mode=2, random_state=0,
)


def leaf(value, is_leaf=1):
    return dict(is_leaf=is_leaf, value=value, bias=0.0, left=-1, right=-1, coef=[])


def split(coef, bias, left, right):
    return dict(is_leaf=0, value=0.0, bias=bias, left=left, right=right, coef=list(coef))


def tree(*nodes, root=0):
    return dict(nodes=list(nodes), root=root)


def stump(coef, bias, low, high):
    """A root split with its two leaf children, numbered as training numbers them."""
    return tree(split(coef, bias, 1, 2), leaf(low), leaf(high))


class Layout:
    """Bytes under construction, with the offsets of every i32 count (element or byte count)
    and every i32 node index, so that tests can target them."""

    def __init__(self):
        self.data = bytearray()
        self.counts = []
        self.indices = []

    def put(self, fmt, value, marks=None):
        if marks is not None:
            marks.append(len(self.data))
        self.data += struct.pack("<" + fmt, value)

    def count(self, n):
        self.put("i", n, self.counts)

    def index(self, i):
        self.put("i", i, self.indices)

    def append(self, other):
        base = len(self.data)
        self.counts += [base + o for o in other.counts]
        self.indices += [base + o for o in other.indices]
        self.data += other.data


def _values(out, fmt, values):
    out.count(len(values))
    for v in values:
        out.put(fmt, v)


def _trees(out, trees):
    out.count(len(trees))
    for t in trees:
        out.count(len(t["nodes"]))
        out.index(t["root"])
        for node in t["nodes"]:
            out.put("B", node["is_leaf"])
            out.put("d", node["value"])
            out.put("d", node["bias"])
            out.index(node["left"])
            out.index(node["right"])
            _values(out, "d", node["coef"])


PARAM_FIELDS = [("i", "n_estimators"), ("d", "learning_rate"), ("i", "max_depth"),
                ("i", "min_samples_leaf"), ("i", "min_samples_split"), ("d", "subsample"),
                ("i", "split_mode"), ("I", "random_state")]


def _header(magic, params, fitted, n_features_in):
    p = dict(DEFAULT_PARAMS, **(params or {}))
    out = Layout()
    out.data += magic
    for fmt, name in PARAM_FIELDS:
        out.put(fmt, p[name])
    out.put("B", fitted)
    out.put("i", n_features_in)
    return out


def _finish(out, block):
    out.count(len(block.data))
    out.append(block)
    return out


def regressor(*, params=None, fitted=1, n_features_in=None, n_features=0, learning_rate=0.1,
              base_score=0.0, trees=()):
    """Layout of a regressor; n_features_in defaults to the model's n_features."""
    out = _header(b"VNTRLR1", params, fitted, n_features if n_features_in is None else n_features_in)
    block = Layout()
    block.put("i", n_features)
    block.put("d", learning_rate)
    block.put("d", base_score)
    _trees(block, list(trees))
    return _finish(out, block)


def classifier(*, params=None, fitted=1, n_features_in=None, n_classes_in=None, n_features=0,
               n_classes=2, learning_rate=0.1, tree_scale=1.0, multiclass=None,
               trees_per_iteration=None, base_scores=None, reserved_ints=(), trees=()):
    """Layout of a classifier; the estimator-level counts default to the model's, and
    multiclass, trees_per_iteration and base_scores to what training gives K classes."""
    many = n_classes > 2
    out = _header(b"VNTRLC1", params, fitted, n_features if n_features_in is None else n_features_in)
    out.put("i", n_classes if n_classes_in is None else n_classes_in)
    block = Layout()
    block.put("i", n_features)
    block.put("i", n_classes)
    block.put("d", learning_rate)
    block.put("d", tree_scale)
    block.put("B", int(many) if multiclass is None else multiclass)
    block.put("i", (n_classes if many else 1) if trees_per_iteration is None else trees_per_iteration)
    if base_scores is None:
        base_scores = [0.0] * (n_classes if many else 1)
    _values(block, "d", list(base_scores))
    _values(block, "q", list(reserved_ints))
    _trees(block, list(trees))
    return _finish(out, block)


class _Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 7

    def get(self, fmt):
        (value,) = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return value

    def values(self, fmt):
        return [self.get(fmt) for _ in range(self.get("i"))]

    def trees(self):
        trees = []
        for _ in range(self.get("i")):
            n_nodes, root = self.get("i"), self.get("i")
            nodes = []
            for _ in range(n_nodes):
                node = {key: self.get(fmt) for fmt, key in
                        [("B", "is_leaf"), ("d", "value"), ("d", "bias"), ("i", "left"), ("i", "right")]}
                node["coef"] = self.values("d")
                nodes.append(node)
            trees.append(tree(*nodes, root=root))
        return trees


def decode(data):
    """The Layout of well-formed bytes, rebuilt by reading them field by field and encoding
    the fields again (which gives the same bytes exactly when the layout was followed)."""
    r = _Reader(data)
    fields = dict(params={name: r.get(fmt) for fmt, name in PARAM_FIELDS})
    fields["fitted"] = r.get("B")
    fields["n_features_in"] = r.get("i")
    if data[:7] == b"VNTRLR1":
        r.get("i")  # model length
        for fmt, key in [("i", "n_features"), ("d", "learning_rate"), ("d", "base_score")]:
            fields[key] = r.get(fmt)
        return regressor(trees=r.trees(), **fields)
    fields["n_classes_in"] = r.get("i")
    r.get("i")
    for fmt, key in [("i", "n_features"), ("i", "n_classes"), ("d", "learning_rate"),
                     ("d", "tree_scale"), ("B", "multiclass"), ("i", "trees_per_iteration")]:
        fields[key] = r.get(fmt)
    fields["base_scores"] = r.values("d")
    fields["reserved_ints"] = r.values("q")
    return classifier(trees=r.trees(), **fields)
