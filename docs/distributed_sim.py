"""Exact data-parallel training, simulated in one process.

The rows are split into k partitions, each held by a Worker that sees only its own rows and
what the Coordinator broadcasts. The Coordinator holds no feature matrix: it draws the random
numbers, keeps the tree, merges the workers' sorted key streams and runs the threshold scans.
Every floating-point sum is formed in the order one machine forms it (see distributed.md), so
the model comes out bit for bit equal to the one `_vantrel_core` fits on the whole data.

Covered: the regressor, the binary and the multi-class classifier, every split mode, row
subsampling, sample weights that are not negative; no validation set. Plain Python floats are
IEEE doubles, and `fma` below rounds once, as the core's fused multiply-adds do.

    python docs/distributed_sim.py     # fits the cases, compares the bytes, prints the traffic
"""

import heapq
import math
import struct
import sys
from collections import defaultdict

MAX_FINITE = sys.float_info.max
SPLIT_MODES = {"sefr_only": 0, "axis_fallback": 1, "hybrid_sampled": 2, "hybrid": 3}
DOUBLE, INDEX = 8, 4  # bytes of a value and of a position on the wire


def fma(a, b, c):
    """a * b + c with one rounding. Finite doubles are exact binary fractions, so the exact
    result is an integer ratio, and CPython's int / int is correctly rounded."""
    if not (math.isfinite(a) and math.isfinite(b)):
        return a * b + c  # the product is infinite or not a number, fused or not
    if not math.isfinite(c):
        return c
    (an, ad), (bn, bd), (cn, cd) = a.as_integer_ratio(), b.as_integer_ratio(), c.as_integer_ratio()
    num = an * bn * cd + cn * ad * bd
    if num == 0:
        # Two zero terms keep the sign rule of addition; cancelling terms give +0.
        return a * b + c if c == 0 else 0.0
    try:
        return num / (ad * bd * cd)
    except OverflowError:
        return math.inf if num > 0 else -math.inf


def _bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def _from_bits(u):
    return struct.unpack("<d", struct.pack("<Q", u & 0xFFFFFFFFFFFFFFFF))[0]


_LN2_HI, _LN2_LO = float.fromhex("0x1.62e42feep-1"), float.fromhex("0x1.a39ef35793c76p-33")
_EXP_P = [float.fromhex(h) for h in ("0x1.555555555553ep-3", "-0x1.6c16c16bebd93p-9",
                                     "0x1.1566aaf25de2cp-14", "-0x1.bbd41c5d26bf1p-20",
                                     "0x1.6376972bea4d0p-25")]
_LOG_LG = [float.fromhex(h) for h in ("0x1.5555555555593p-1", "0x1.999999997fa04p-2",
                                      "0x1.2492494229359p-2", "0x1.c71c51d8e78afp-3",
                                      "0x1.7466496cb03dep-3", "0x1.39a09d078c69fp-3",
                                      "0x1.2f112df3e5244p-3")]


def exp(x):
    """The core's portable exp (src/core/kernels/elementary.h), operation for operation."""
    p1, p2, p3, p4, p5 = _EXP_P
    shifter = float.fromhex("0x1.8p52")
    x = 710.0 if x > 710.0 else x
    x = -746.0 if x < -746.0 else x
    if x != x:
        return x
    shifted = x * float.fromhex("0x1.71547652b82fep0") + shifter
    kd = shifted - shifter
    hi = x - kd * _LN2_HI
    lo = kd * _LN2_LO
    r = hi - lo
    t = r * r
    c = r - t * (p1 + t * (p2 + t * (p3 + t * (p4 + t * p5))))
    y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi)
    kb = _bits(shifted) - (_bits(shifter) - 2048)
    e1 = kb >> 1
    return y * _from_bits((e1 - 1) << 52) * _from_bits((kb - e1 - 1) << 52)


def log(x):
    """The core's portable log (src/core/kernels/elementary.h), operation for operation."""
    if not x > 0.0:
        return -math.inf if x == 0.0 else math.nan
    if x == math.inf:
        return x
    lg1, lg2, lg3, lg4, lg5, lg6, lg7 = _LOG_LG
    subnormal = x < float.fromhex("0x1p-1022")
    u = _bits(x * float.fromhex("0x1p54") if subnormal else x)
    mantissa = u & 0x000FFFFFFFFFFFFF
    high = mantissa >> 32
    halved = ((high + 0x95F64) & 0x100000) >> 20
    f = _from_bits(mantissa | ((0x3FF - halved) << 52)) - 1.0
    k = (u >> 52) - 1023 + halved - (54 if subnormal else 0)
    s = f / (2.0 + f)
    dk = float(k)
    z = s * s
    w = z * z
    big_r = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7))) + w * (lg2 + w * (lg4 + w * lg6))
    if ((high - 0x6147A) | (0x6B851 - high)) > 0:
        hfsq = 0.5 * f * f
        return dk * _LN2_HI - ((hfsq - (s * (hfsq + big_r) + dk * _LN2_LO)) - f)
    return dk * _LN2_HI - ((s * (f - big_r) - dk * _LN2_LO) - f)


class Mt19937:
    """The 32-bit Mersenne Twister with the standard seeding (init_genrand)."""

    def __init__(self, seed):
        s = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            s.append((1812433253 * (s[-1] ^ (s[-1] >> 30)) + i) & 0xFFFFFFFF)
        self.state, self.index = s, 624

    def next(self):
        s = self.state
        if self.index >= 624:
            for i in range(624):
                y = (s[i] & 0x80000000) | (s[(i + 1) % 624] & 0x7FFFFFFF)
                s[i] = s[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = s[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)


def uniform_int(b, rng):
    """Uniform on 0..b (b below 2^32) by the nearly-divisionless method."""
    if b == 0xFFFFFFFF:
        return rng.next()
    r = b + 1
    m = rng.next() * r
    if (m & 0xFFFFFFFF) < r:
        t = (2**32 - r) % r
        while (m & 0xFFFFFFFF) < t:
            m = rng.next() * r
    return m >> 32


def draw_subset(n, m, rng):
    """The first m entries of 0..n-1 shuffled, two swaps per draw while n is small."""
    a = list(range(n))
    if n and 0xFFFFFFFF // n >= n:
        i = 1
        if n % 2 == 0:
            j = uniform_int(1, rng)
            a[1], a[j] = a[j], a[1]
            i = 2
        while i < n:
            x = uniform_int((i + 1) * (i + 2) - 1, rng)
            j = x // (i + 2)
            a[i], a[j] = a[j], a[i]
            j = x % (i + 2)
            a[i + 1], a[j] = a[j], a[i + 1]
            i += 2
    else:
        for i in range(1, n):
            j = uniform_int(i, rng)
            a[i], a[j] = a[j], a[i]
    return a[:m]


def row_dot(x, coef):
    s = 0.0
    for xj, cj in zip(x, coef):
        s = fma(xj, cj, s)
    return s


def clip_probability(v):
    v = v if v < 0.9999999999 else 0.9999999999
    return v if v > 1e-10 else 1e-10


def clipped_softmax(z):
    top = z[0]
    for v in z[1:]:
        if v > top:
            top = v
    q = [exp(v - top) for v in z]
    total = 0.0
    for v in q:
        total += v
    return [clip_probability(v / total) for v in q]


def split_gain(gl, hl, g, reg_lambda, p):
    gr = g - gl
    return (gl * gl / ((reg_lambda + hl) + 1e-12) + gr * gr / ((p - hl) + 1e-12)) - g * g / p


def evaluate(tree, x):
    node = tree[0]
    while not node["is_leaf"]:
        node = tree[node["left"] if row_dot(x, node["coef"]) + node["bias"] <= 0.0 else node["right"]]
    return node["value"]


class Worker:
    """One horizontal partition: its rows of X, y and w, its training scores, and per tree the
    tree position and current node of each of its rows."""

    def __init__(self, X, y, w):
        self.X, self.y, self.w = X, y, w

    # --- per fit, iteration and tree -------------------------------------------------------
    def start_scores(self, base):
        """base: one base score per output (K of them for K >= 3 classes, else one)."""
        self.F = [list(base) for _ in self.y]

    def start_iteration(self, multiclass):
        # All K trees of an iteration use the probabilities of the scores before it.
        self.P = [clipped_softmax(f) for f in self.F] if multiclass else None

    def start_tree(self, positions, is_regression, k):
        """positions: tree position of each local row, None for rows not drawn; k: the output
        grown. Returns the (position, w*g, w*h) of the drawn rows: the scan products, fixed for
        the whole tree."""
        self.pos = positions
        self.node = [0 if q is not None else None for q in positions]
        if is_regression:
            self.g = [y - f[0] for y, f in zip(self.y, self.F)]
            self.h = [1.0] * len(self.y)
        else:
            if self.P is None:
                p = [clip_probability(1.0 / (1.0 + exp(-f[0]))) for f in self.F]
                self.g = [y - pi for y, pi in zip(self.y, p)]
            else:
                p = [q[k] for q in self.P]
                self.g = [(1.0 if y == k else 0.0) - pi for y, pi in zip(self.y, p)]
            self.h = [max((1.0 - pi) * pi, 1e-10) for pi in p]
        return [(q, self.w[i] * self.g[i], self.w[i] * self.h[i])
                for i, q in enumerate(positions) if q is not None]

    def add_tree(self, tree, factor, k):
        for x, f in zip(self.X, self.F):
            f[k] = fma(factor, evaluate(tree, x), f[k])

    # --- per node -----------------------------------------------------------------------
    def rows_of(self, node):
        """Local rows of a node, in tree-position order (which is the node's position order)."""
        return sorted((i for i, v in enumerate(self.node) if v == node), key=lambda i: self.pos[i])

    def signs(self, node):
        g = [self.g[i] for i in self.rows_of(node)]
        return any(v > 0 for v in g), any(v < 0 for v in g)

    def ranges(self, node, d):
        """Per feature the first smallest and first largest value with their positions:
        reduced by (value, position) these give the single-machine scan's result exactly."""
        lo = [(math.inf, math.inf)] * d
        hi = [(-math.inf, math.inf)] * d
        for i in self.rows_of(node):
            for j, x in enumerate(self.X[i]):
                if x < lo[j][0]:
                    lo[j] = (x, self.pos[i])
                if x > hi[j][0]:
                    hi[j] = (x, self.pos[i])
        return lo, hi

    def fold(self, step, carry, rows, ctx):
        """Continues an accumulation over some of the node's local rows, in their order."""
        for i in rows:
            carry = step(self, i, carry, ctx)
        return carry

    def mass_step(self, i, s, ctx):
        return s + abs(self.g[i]) * self.w[i]

    def class_step(self, i, carry, ctx):
        s1, s0, m1, m0 = carry
        mass, lo, hi, informative = ctx
        a = abs(self.g[i]) * self.w[i] / mass
        z = [(x - lo[j]) / (hi[j] - lo[j]) if informative[j] else 0.0
             for j, x in enumerate(self.X[i])]
        if self.g[i] > 0:
            return s1 + a, s0, [fma(a, zj, m) for zj, m in zip(z, m1)], m0
        return s1, s0 + a, m1, [fma(a, zj, m) for zj, m in zip(z, m0)]

    def totals_step(self, i, carry, ctx):
        return fma(self.w[i], self.g[i], carry[0]), fma(self.w[i], self.h[i], carry[1])

    def leaf_step(self, i, carry, is_regression):
        wh = carry[1] + self.w[i] if is_regression else fma(self.w[i], self.h[i], carry[1])
        return fma(self.w[i], self.g[i], carry[0]), wh

    def keys(self, node, coef=None, feature=None):
        """The node's keys (projections on coef, or one raw feature) as a stream sorted like
        one machine sorts: numbers ascending with ties in position order, then the rest."""
        out = [(row_dot(self.X[i], coef) if coef is not None else self.X[i][feature], self.pos[i])
               for i in self.rows_of(node)]
        numbers = sorted((e for e in out if not math.isnan(e[0])), key=lambda e: (e[0], e[1]))
        return numbers, [e for e in out if math.isnan(e[0])]

    def split(self, node, threshold, left, right, coef=None, feature=None):
        for i in self.rows_of(node):
            key = row_dot(self.X[i], coef) if coef is not None else self.X[i][feature]
            self.node[i] = left if threshold >= key else right


class Traffic:
    """Bytes per tree level and kind of message, and the longest carry chain seen."""

    def __init__(self):
        self.bytes = defaultdict(lambda: defaultdict(int))
        self.longest_chain = 0

    def add(self, level, kind, n_bytes):
        self.bytes[level][kind] += n_bytes


class Coordinator:
    """Grows the trees from the workers' messages. reduce="ordered" forms each position-order
    sum by passing the accumulator along the workers in position order; reduce="partials" is
    the ordinary all-reduce (every worker sums its own rows, the coordinator adds the partial
    sums), which is not bit-identical and is here only to show that."""

    def __init__(self, workers, owner_of_row, params, is_regression, reduce="ordered"):
        # owner_of_row[r]: the worker and local index of training row r; self.owner is the
        # same for the positions of the tree being grown.
        self.workers, self.owner_of_row, self.params = workers, owner_of_row, params
        self.owner = owner_of_row
        self.is_regression, self.reduce = is_regression, reduce
        self.traffic = Traffic()

    def broadcast(self, level, kind, n_values):
        self.traffic.add(level, kind, DOUBLE * n_values * len(self.workers))

    def ordered(self, level, kind, step, zero, positions, ctx=None):
        """Folds step over the rows at the given tree positions, in their order."""
        runs = []
        for q in positions:
            w, i = self.owner[q]
            if runs and runs[-1][0] == w:
                runs[-1][1].append(i)
            else:
                runs.append((w, [i]))
        size = DOUBLE * len(_flat(zero))
        if self.reduce == "partials":
            mine = defaultdict(list)
            for w, rows in runs:
                mine[w] += rows
            parts = [self.workers[w].fold(step, zero, mine[w], ctx) for w in sorted(mine)]
            self.traffic.add(level, kind, size * len(parts))
            carry = zero
            for part in parts:
                carry = _add(carry, part)
            return carry
        carry = zero
        for w, rows in runs:
            carry = self.workers[w].fold(step, carry, rows, ctx)
        # Each hop hands the accumulator on; the last one returns it to the coordinator.
        self.traffic.add(level, kind, size * len(runs))
        self.traffic.longest_chain = max(self.traffic.longest_chain, len(runs))
        return carry

    def merged(self, level, streams):
        """One stream from the workers' sorted streams: numbers by (key, position), then the
        not-a-number keys by position."""
        self.traffic.add(level, "key streams", (DOUBLE + INDEX) * sum(len(a) + len(b) for a, b in streams))
        numbers = heapq.merge(*(a for a, _ in streams), key=lambda e: (e[0], e[1]))
        rest = heapq.merge(*(b for _, b in streams), key=lambda e: e[1])
        return list(numbers) + list(rest)

    def scan(self, stream, reg_lambda, msl, totals):
        a = [self.wg[q] for _, q in stream]
        b = [self.wh[q] for _, q in stream]
        if totals is None:
            g_total, h_total = 0.0, 0.0
            for ak, bk in zip(a, b):
                g_total += ak
                h_total += bk
        else:
            g_total, h_total = totals
        p = (reg_lambda + 1e-12) + h_total
        gl = hl = 0.0
        best, best_k = -math.inf, -1
        n = len(stream)
        for k in range(n - 1):
            gl += a[k]
            hl += b[k]
            if min(k + 1, n - 1 - k) < msl or not (stream[k][0] < stream[k + 1][0]):
                continue
            gain = split_gain(gl, hl, g_total, reg_lambda, p)
            if abs(gain) <= MAX_FINITE and best < gain:
                best, best_k = gain, k
        threshold = math.nan
        if best_k >= 0 and best > 0:
            threshold = (stream[best_k + 1][0] + stream[best_k][0]) * 0.5
        return best, threshold

    def sefr(self, node, level, positions, ctx, d, msl):
        """The SEFR candidate: (gain, threshold, coef, key stream)."""
        lam = self.params["reg_lambda"]
        s1, s0, m1, m0 = self.ordered(level, "class sums", Worker.class_step,
                                      (0.0, 0.0, [0.0] * d, [0.0] * d), positions, ctx)
        if s1 <= 0 or s0 <= 0:
            return -math.inf, math.nan, None, None
        _, lo, hi, informative = ctx
        coef = [0.0] * d
        for j in range(d):
            mean1, mean0 = m1[j] / s1, m0[j] / s0
            s = (mean1 - mean0) / ((mean0 + mean1) + 1e-7)
            c = s / (hi[j] - lo[j]) if informative[j] else 0.0
            if not abs(c) <= MAX_FINITE:
                c = 0.0
            c = c if c < 10000 else 10000.0
            coef[j] = c if c > -10000 else -10000.0
        if len(positions) < 2 * msl:
            return -math.inf, math.nan, coef, None
        self.broadcast(level, "coefficients", d)
        stream = self.merged(level, [w.keys(node, coef=coef) for w in self.workers])
        return (*self.scan(stream, lam, msl, None), coef, stream)

    def axis(self, node, level, positions, features, msl):
        """The axis candidate: (gain, threshold, feature, key stream); feature -1 for none."""
        if len(positions) < 2 * msl:
            return -math.inf, 0.0, -1, None
        totals = self.ordered(level, "axis totals", Worker.totals_step, (0.0, 0.0), positions)
        best = (-math.inf, 0.0, -1, None)
        for f in features:
            stream = self.merged(level, [w.keys(node, feature=f) for w in self.workers])
            gain, threshold = self.scan(stream, self.params["reg_lambda"], msl, totals)
            if gain > best[0]:
                best = (gain, threshold, f, stream)
        if best[2] == -1 or not best[0] > 0:
            return best[0], 0.0, -1, None
        return best

    def leaf(self, tree, node, level, positions):
        wg, wh = self.ordered(level, "leaf sums", Worker.leaf_step, (0.0, 0.0), positions,
                              self.is_regression)
        value = wg / ((wh + self.params["reg_lambda"]) + 1e-10)
        if not self.is_regression:
            value = value if value < 20 else 20.0
            value = value if value > -20 else -20.0
        tree[node].update(is_leaf=1, value=value)

    def process(self, tree, node, depth, positions, stack, rng, d):
        prm = self.params
        if not positions:
            return
        pos_any, neg_any = (any(t) for t in zip(*(w.signs(node) for w in self.workers)))
        self.traffic.add(depth, "gradient signs", 2 * len(self.workers))
        if len(positions) < prm["min_samples_split"] or depth >= prm["max_depth"] or not (pos_any and neg_any):
            return self.leaf(tree, node, depth, positions)
        mass = self.ordered(depth, "gradient mass", Worker.mass_step, 0.0, positions)
        if mass <= 1e-15:
            return self.leaf(tree, node, depth, positions)
        parts = [w.ranges(node, d) for w in self.workers]
        self.traffic.add(depth, "feature ranges", 2 * (DOUBLE + INDEX) * d * len(parts))
        lo = [min((p[0][j] for p in parts), key=_first_smallest)[0] for j in range(d)]
        hi = [min((p[1][j] for p in parts), key=_first_largest)[0] for j in range(d)]
        informative = [h > l for l, h in zip(lo, hi)]
        self.broadcast(depth, "mass and ranges", 1 + 2 * d)

        msl = max(prm["min_samples_leaf"], 1)
        sefr = (-math.inf, math.nan, None, None)
        if d > 0 and any(informative):
            sefr = self.sefr(node, depth, positions, (mass, lo, hi, informative), d, msl)
        mode = prm["split_mode"]
        axis = (-math.inf, 0.0, -1, None)
        sefr_positive = not math.isnan(sefr[1]) and sefr[0] > 0
        if mode == 2:
            features = draw_subset(d, min(max(int(math.sqrt(d)), 1), d), rng)
        elif mode == 3 or (mode == 1 and not sefr_positive):
            features = list(range(d))
        else:
            features = None
        if features is not None:
            axis = self.axis(node, depth, positions, features, msl)

        has_sefr = not math.isnan(sefr[1])
        if mode == 1:
            choice = "sefr" if sefr_positive else ("axis" if axis[2] >= 0 else None)
        elif mode in (2, 3):
            if axis[2] < 0:
                choice = "sefr" if has_sefr else None
            else:
                choice = "axis" if not has_sefr or axis[0] > sefr[0] else "sefr"
        else:
            choice = "sefr" if has_sefr else None
        if choice is None:
            return self.leaf(tree, node, depth, positions)
        if choice == "sefr":
            threshold, coef, stream, rule = sefr[1], sefr[2], sefr[3], dict(coef=sefr[2])
        else:
            threshold, f, stream = axis[1], axis[2], axis[3]
            coef = [0.0] * d
            coef[f] = 1.0
            rule = dict(feature=f)

        # The coordinator knows every key of the chosen split, so it partitions the positions
        # itself; the workers move their rows by the same rule.
        key = {q: k for k, q in stream}
        left = [q for q in positions if threshold >= key[q]]
        right = [q for q in positions if not threshold >= key[q]]
        lmin = prm["min_samples_leaf"]
        if len(left) < lmin or len(right) < lmin or not left or not right:
            return self.leaf(tree, node, depth, positions)
        first = len(tree)
        b = -threshold if threshold > -1e6 else 1e6
        tree[node].update(is_leaf=0, coef=coef, bias=b if b > -1e6 else -1e6, left=first, right=first + 1)
        tree += [_new_node(), _new_node()]
        self.broadcast(depth, "split", 1 + (d if choice == "sefr" else 0))
        for w in self.workers:
            w.split(node, threshold, first, first + 1, **rule)
        stack.append((first + 1, depth + 1, right))
        stack.append((first, depth + 1, left))

    def grow(self, positions, rng, d, k):
        """One tree for output k: positions[t] is the training row at tree position t."""
        self.wg, self.wh = {}, {}
        for w_index, worker in enumerate(self.workers):
            mine = [None] * len(worker.y)
            for t, r in enumerate(positions):
                if self.owner_of_row[r][0] == w_index:
                    mine[self.owner_of_row[r][1]] = t
            for q, wg, wh in worker.start_tree(mine, self.is_regression, k):
                self.wg[q], self.wh[q] = wg, wh
        self.traffic.add(0, "scan products", (INDEX + 2 * DOUBLE) * len(positions))
        self.owner = [self.owner_of_row[r] for r in positions]
        tree = [_new_node()]
        stack = [(0, 0, list(range(len(positions))))]
        while stack:
            node, depth, node_positions = stack.pop()
            self.process(tree, node, depth, node_positions, stack, rng, d)
        return tree


def _new_node():
    return dict(is_leaf=1, value=0.0, bias=0.0, left=-1, right=-1, coef=[])


def _first_smallest(e):
    return (e[0], e[1])


def _first_largest(e):
    return (-e[0], e[1])


def _flat(v):
    if isinstance(v, (tuple, list)):
        return [x for e in v for x in _flat(e)]
    return [v]


def _add(a, b):
    if isinstance(a, (tuple, list)):
        return type(a)(_add(x, y) for x, y in zip(a, b))
    return a + b


def fit(X, y, w, params, is_regression, k, reduce="ordered"):
    """Trains on k contiguous row blocks; returns the model fields of the byte layout and
    the Coordinator with its traffic record. X, y, w are lists of rows and values."""
    n, d = len(X), (len(X[0]) if X else 0)
    bounds = [n * p // k for p in range(k + 1)]
    workers = [Worker(X[a:b], y[a:b], w[a:b]) for a, b in zip(bounds, bounds[1:])]
    owner_of_row = [(p, r - bounds[p]) for p in range(k) for r in range(bounds[p], bounds[p + 1])]
    coord = Coordinator(workers, owner_of_row, params, is_regression, reduce)

    n_classes = int(max(y)) + 1 if n and not is_regression else 0
    multiclass = n_classes > 2
    base = base_scores(coord, n, is_regression, n_classes)
    for worker in workers:
        worker.start_scores(base)

    rng = Mt19937(params["random_state"])
    tree_scale = (n_classes - 1) / n_classes if multiclass else 1.0
    # The binary update uses the learning rate alone.
    factor = params["learning_rate"] * tree_scale if multiclass else params["learning_rate"]
    trees = []
    for _ in range(params["n_estimators"]):
        for worker in workers:
            worker.start_iteration(multiclass)
        if params["subsample"] < 1.0:
            size = n * params["subsample"]
            positions = draw_subset(n, int(size) if size >= 1.0 else 1, rng) if n else []
            coord.traffic.add(0, "row draw", INDEX * len(positions))
        else:
            positions = list(range(n))
        for k_out in range(len(base)):
            tree = coord.grow(positions, rng, d, k_out)
            trees.append(dict(nodes=tree, root=0))
            coord.broadcast(0, "finished tree", sum(3 + len(nd["coef"]) for nd in tree))
            for worker in workers:
                worker.add_tree(tree, factor, k_out)

    stored = {key: params[key] for key in ("n_estimators", "learning_rate", "max_depth",
                                           "min_samples_leaf", "min_samples_split", "subsample",
                                           "split_mode", "random_state")}
    fields = dict(params=stored, n_features=d, learning_rate=params["learning_rate"], trees=trees)
    if is_regression:
        fields["base_score"] = base[0]
    else:
        fields.update(n_classes=n_classes, tree_scale=tree_scale, base_scores=base)
    return fields, coord


def base_scores(coord, n, is_regression, n_classes):
    """Weighted sums over all rows in row order, which is partition order: a chain."""
    rows = list(range(n))
    if n_classes > 2:
        def step(worker, i, c, ctx):
            counts = list(c[1])
            counts[int(worker.y[i])] += worker.w[i]
            return c[0] + worker.w[i], counts

        sw, counts = coord.ordered(0, "base score", step, (0.0, [0.0] * n_classes), rows)
        total = sw + 1e-15
        return [log(clip_probability(c / total)) for c in counts]

    def step(worker, i, c, ctx):
        return c[0] + worker.w[i], fma(worker.w[i], worker.y[i], c[1])

    sw, swy = coord.ordered(0, "base score", step, (0.0, 0.0), rows)
    if is_regression:
        return [swy / (sw + 1e-15) if n else 0.0]
    p = clip_probability(swy / (sw + 1e-15) if n else 0.0)
    return [log(p / (1.0 - p))]


# --- the demonstration ----------------------------------------------------------------------

def make_case(kind, mode, n=240, d=5, seed=0, subsample=1.0, nan_rows=0, classes=2, **extra):
    """Data and parameters of one case: some columns rounded so that keys tie, optional
    not-a-number values in column 0, weights between 0.5 and 2."""
    import numpy as np

    gen = np.random.default_rng(seed)
    X = gen.normal(size=(n, d))
    X[:, 1] = np.round(X[:, 1], 1)
    X[:, 2] = np.round(X[:, 2])
    X[gen.choice(n, nan_rows, replace=False), 0] = np.nan
    signal = X[:, 3] - 0.5 * X[:, 1] + 0.3 * X[:, 2] * X[:, 4]
    if kind == "regressor":
        y = signal + 0.3 * gen.normal(size=n)
    else:
        noisy = signal + 0.5 * gen.normal(size=n)
        y = np.digitize(noisy, np.quantile(noisy, np.arange(1, classes) / classes)).astype(np.int64)
    w = gen.uniform(0.5, 2.0, size=n)
    params = dict(n_estimators=3, learning_rate=0.3, max_depth=3, min_samples_leaf=5,
                  min_samples_split=2, subsample=subsample, split_mode=SPLIT_MODES[mode],
                  reg_lambda=1.0, random_state=seed)
    params.update(extra)
    return dict(kind=kind, X=X, y=y, w=w, params=params)


def fit_case(case, k, reduce="ordered"):
    X = [[float(v) for v in row] for row in case["X"]]
    y = [float(v) for v in case["y"]]
    return fit(X, y, [float(v) for v in case["w"]], case["params"], case["kind"] == "regressor", k, reduce)


def fit_core(case):
    """The single-machine model's bytes."""
    import _vantrel_core as vc

    p = dict(case["params"])
    mode = {v: name for name, v in SPLIT_MODES.items()}[p.pop("split_mode")]
    cls = vc.VantrelRegressorCore if case["kind"] == "regressor" else vc.VantrelClassifierCore
    est = cls(split_mode=mode, **p)
    est.fit(case["X"], case["y"], sample_weight=case["w"])
    return est.to_bytes()


def encode(case, fields):
    """The byte layout of the simulated model, by the test suite's independent encoder."""
    import pathlib

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
    import model_bytes

    make = model_bytes.regressor if case["kind"] == "regressor" else model_bytes.classifier
    return bytes(make(**fields).data)


DEMO_CASES = [
    ("regressor", "sefr_only", {}),
    ("regressor", "hybrid", {"nan_rows": 12}),
    ("classifier", "sefr_only", {"nan_rows": 12}),
    ("classifier", "hybrid", {}),
    ("regressor", "hybrid_sampled", {"subsample": 0.7}),
    ("classifier", "axis_fallback", {"subsample": 0.8}),
    ("classifier", "hybrid", {"classes": 3, "subsample": 0.8}),
]


def main():
    for kind, mode, extra in DEMO_CASES:
        case = make_case(kind, mode, **extra)
        core = fit_core(case)
        print(f"{kind} {mode} {extra or ''}: {len(core)} bytes")
        for k in (1, 2, 3, 7):
            for reduce in ("ordered", "partials"):
                fields, coord = fit_case(case, k, reduce)
                same = encode(case, fields) == core
                print(f"  k={k} {reduce:8s} identical={same}  longest carry chain "
                      f"{coord.traffic.longest_chain}")
        traffic = fit_case(case, 3)[1].traffic.bytes
        print("  traffic of k=3, ordered, bytes per level over all trees:")
        for level, kinds in sorted(traffic.items()):
            print(f"    level {level}: " + ", ".join(f"{name} {b}" for name, b in sorted(kinds.items())))


if __name__ == "__main__":
    main()
