"""Run comparison: the template matchers (`match_templates`) and the classification
of two runs (`compare_runs`)."""

import inspect
import random
import re

import pytest

from tessera._core import CoreConfigError, compare_runs, match_templates

# --- matchers --------------------------------------------------------------------

POSITIONAL_CASES = [
    # kind, before, after, rules, pairs
    ("token_subset", ["a <*> c"], ["a b c"], None, [(0, 0)]),
    ("token_subset", ["a b c"], ["a <*> c"], None, [(0, 0)]),  # the after side generalises
    ("token_subset", ["a <*> c"], ["a b <*>"], None, []),  # wildcards on both sides
    ("token_subset", ["a b", "a <*>"], ["a b"], None, [(0, 0)]),  # wildcard difference 0 beats 1
    ("token_subset", ["<*> <*> c", "a b c", "a <*> c"], ["a <*> c"], None, [(2, 0)]),
    ("token_subset", ["a <*>"], ["a b c"], None, []),  # token counts differ
    ("token_subset", ["a <*>"], ["a b", "a c"], None, [(0, 0)]),  # the earlier after template first
    ("token_subset", ["x <*>", "y <*>"], ["y 1", "x 1"], None, [(1, 0), (0, 1)]),  # in after order
    ("token_subset", ["a  b"], ["a <*> b", "a b"], None, [(0, 0)]),  # two spaces: an empty token
    ("token_subset", [""], [""], None, [(0, 0)]),
    ("rules", ["y 1"], ["x 2"], [("x <*>", "y <*>")], [(0, 0)]),  # the rule taken the other way round
    ("rules", ["x 1", "x 2", "z 3"], ["y 5"], [("x <*>", "y <*>")], [(0, 0)]),  # first with first
    ("rules", ["x 1", "x 2", "w"], ["w", "y 5", "y 6"], [("x <*>", "y <*>")], [(0, 1), (1, 2)]),
    ("rules", ["a 1", "b 2"], ["c 1", "c 2"], [("b <*>", "c <*>"), ("a <*>", "c <*>")], [(0, 1), (1, 0)]),
    ("rules", ["x 1 2"], ["y 1"], [("x <*>", "y <*>")], []),  # a side of another length never fits
    ("rules", ["x <*>"], ["y q"], [("x 1", "y <*>")], [(0, 0)]),  # wildcards on the template side too
    ("rules", ["x 1"], ["y 1"], [], []),
    ("exact", ["a b"], ["a b"], None, []),
]


@pytest.mark.parametrize("kind,before,after,rules,pairs", POSITIONAL_CASES)
def test_positional_matchers(kind, before, after, rules, pairs):
    assert match_templates(kind, before, after, rules=rules) == pairs


SET_CASES = [
    # kind, threshold, before, after, pairs
    ("jaccard", 0.5, ["a b c"], ["a b d"], [(0, 0)]),  # 2/4 reaches 0.5 exactly
    ("jaccard", 0.5, ["a b c"], ["a x y"], []),  # 1/5
    ("jaccard", 0.0, ["a b"], ["x y"], [(0, 0)]),  # threshold 0: even without a common token
    ("jaccard", -1.0, ["", "a"], ["b", ""], [(0, 0), (1, 1)]),
    ("jaccard", 1.0, ["a b", "a b c"], ["c b a", "a b c"], [(1, 0)]),  # only equal sets
    ("jaccard", 1.5, ["a"], ["a"], []),
    ("jaccard", 0.5, ["a b c x", "p q r"], ["p q r", "a b c y"], [(0, 1), (1, 0)]),
    ("jaccard", 0.5, ["a b c d", "a b c x"], ["a b c d"], [(0, 0)]),  # the best score wins
    ("jaccard", 0.5, ["a b", "a b"], ["a b", "b a"], [(0, 0), (1, 1)]),  # ties by index
    ("jaccard", 1.0, ["a\u3000b\u00a0c\td"], ["d  c b a a"], [(0, 0)]),  # Unicode white space, duplicates
    ("jaccard", 1.0, ["a\x1cb"], ["a b"], []),  # U+001C is no white space
    ("jaccard", 0.5, [""], [""], []),  # two empty sets score 0
    ("overlap", 0.0, ["a b"], ["a b"], []),  # fewer than 3 tokens never pair
    ("overlap", 0.0, ["a b", "c d e"], ["x y z"], [(1, 0)]),
    ("overlap", 1.0, ["a b c"], ["a b c d e f"], [(0, 0)]),
    ("overlap", 0.7, ["a b c d"], ["a b c x y z"], [(0, 0)]),  # 3 of the smaller 4
    ("overlap", 0.8, ["a b c d"], ["a b c x y z"], []),
    ("overlap", 0.0, ["<*> <*> a"], ["<*> a c"], []),  # the set {<*>, a} has 2 members
    ("overlap", 0.6, ["<*> x a b"], ["<*> a c"], [(0, 0)]),
    ("jaccard_idf", 1.0, ["a b"], ["b a"], [(0, 0)]),
    ("jaccard_idf", 0.0, ["a"], ["b"], [(0, 0)]),
]


@pytest.mark.parametrize("kind,threshold,before,after,pairs", SET_CASES)
def test_set_matchers(kind, threshold, before, after, pairs):
    assert match_templates(kind, before, after, threshold) == pairs


def test_jaccard_idf_weighs_common_tokens_down():
    # "the" is in every template (weight 1/4) while the other tokens are unique
    # (weight 1): sharing it scores (1/4) / (1/4 + 2) = 1/9, against 1/3 unweighted.
    before = ["the alpha", "the beta"]
    after = ["the gamma", "the delta"]
    assert match_templates("jaccard", before, after, 0.3) == [(0, 0), (1, 1)]
    assert match_templates("jaccard_idf", before, after, 0.3) == []
    assert match_templates("jaccard_idf", before, after, 0.11) == [(0, 0), (1, 1)]
    # A rare shared token carries the pair where a common one cannot.
    before = ["the x alpha", "the y"]
    after = ["the x beta", "the z"]
    assert match_templates("jaccard_idf", before, after, 0.25) == [(0, 0)]


MATCHER_ERRORS = [
    # kind, threshold, rules, message after "invalid configuration: "
    ("fuzzy", None, None, 'unknown matcher "fuzzy"'),
    ("fuzzy", 0.5, [("a", "b")], 'unknown matcher "fuzzy"'),
    ('a"b\\\n\x01', None, None, 'unknown matcher "a\\"b\\\\\\n\\u{1}"'),
    ("Jaccard", 0.5, None, 'unknown matcher "Jaccard"'),
    ("jaccard", None, None, "the jaccard matcher needs a threshold"),
    ("jaccard_idf", None, [("a", "b")], "the jaccard_idf matcher needs a threshold"),
    ("overlap", None, None, "the overlap matcher needs a threshold"),
    ("rules", 0.5, None, "the rules matcher needs rules"),
]


@pytest.mark.parametrize("kind,threshold,rules,message", MATCHER_ERRORS)
def test_matcher_errors(kind, threshold, rules, message):
    with pytest.raises(CoreConfigError) as e:
        match_templates(kind, [], [], threshold, rules)
    assert str(e.value) == "invalid configuration: " + message


def test_parameters_a_kind_does_not_use_are_ignored():
    assert match_templates("exact", ["a"], ["a"], 0.5, [("a", "a")]) == []
    assert match_templates("token_subset", ["a <*>"], ["a b"], threshold=2.0) == [(0, 0)]
    assert match_templates("jaccard", ["a b"], ["a b"], 0.9, rules=[("x", "y")]) == [(0, 0)]
    assert match_templates("rules", ["x 1"], ["y 1"], threshold=-3.0, rules=[("x <*>", "y <*>")]) == [(0, 0)]


ARGUMENT_ERRORS = [
    (TypeError, ("jaccard", "a b", ["a"], 0.5)),  # a str is no list of str
    (TypeError, ("jaccard", ["a", 1], ["a"], 0.5)),
    (TypeError, ("jaccard", ["a"], ["a"], "0.5")),
    (TypeError, (1, ["a"], ["a"])),
    (TypeError, ("rules", ["a"], ["a"], None, [("a",)])),
    (TypeError, ("rules", ["a"], ["a"], None, [("a", "b", "c")])),
    (TypeError, ("rules", ["a"], ["a"], None, ["ab"])),
    (TypeError, ("rules", ["a"], ["a"], None, [("a", 2)])),
    (TypeError, ("rules", ["a"], ["a"], None, "ab")),
]


@pytest.mark.parametrize("error,args", ARGUMENT_ERRORS)
def test_argument_errors(error, args):
    with pytest.raises(error):
        match_templates(*args)


def test_signatures():
    assert str(inspect.signature(match_templates)) == "(kind, before, after, threshold=None, rules=None)"
    assert str(inspect.signature(compare_runs)) == (
        "(before_texts, before_counts, before_total, after_texts, after_counts, after_total, ratio, "
        "min_count, min_new_count, matcher, threshold=None, rules=None)"
    )
    assert match_templates.__doc__.startswith("Pairs templates that exist in one run only.\n\n")
    assert "(`docs/ALGORITHM.md` \u00a711)" in compare_runs.__doc__
    # Keyword arguments, and a rule given as a list of two.
    assert match_templates(kind="rules", before=["x 1"], after=["y 2"], rules=[["x <*>", "y <*>"]]) == [(0, 0)]


# --- differential test against an all-pairs reference ----------------------------

WHITE_SPACE = re.compile("[\t\n\v\f\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def reference(kind, before, after, t):
    """Scores every pair of the two lists and assigns greedily."""
    words = [[w for w in WHITE_SPACE.split(text) if w] for text in before + after]
    sets = [set(ws) for ws in words]
    first = {}
    for ws in words:
        for w in ws:
            first.setdefault(w, len(first))
    df = {w: sum(w in s for s in sets) for w in first}
    rank = {w: r for r, w in enumerate(sorted(first, key=lambda w: (df[w], first[w])))}

    def weight(tokens):  # summed in rank order, one addition at a time
        total = 0.0
        for w in sorted(tokens, key=rank.__getitem__):
            total += 1.0 / df[w]
        return total

    def score(a, b):
        if kind == "jaccard":
            return len(a & b) / len(a | b) if a or b else 0.0
        if kind == "overlap":
            return len(a & b) / min(len(a), len(b))
        union = weight(a | b)
        return weight(a & b) / union if union > 0 else 0.0

    bsets, asets = sets[: len(before)], sets[len(before):]
    takes_part = (lambda s: len(s) >= 3) if kind == "overlap" else (lambda s: True)
    candidates = []
    for i, a in enumerate(bsets):
        for j, b in enumerate(asets):
            if takes_part(a) and takes_part(b):
                s = score(a, b)
                if t <= 0 or s >= t:
                    candidates.append((-s, i, j))
    candidates.sort()
    used_b, used_a, pairs = set(), set(), []
    for _, i, j in candidates:
        if i not in used_b and j not in used_a:
            used_b.add(i)
            used_a.add(j)
            pairs.append((i, j))
    return sorted(pairs)


SEPARATORS = [" ", " ", " ", "  ", "\t", "\u3000", "\xa0 "]
# Thresholds at the scores that small sets reach, where a filter that rounds the
# wrong way drops a pair.
# Tiny positive thresholds make every set its own prefix.
THRESHOLDS = sorted({0.0, 1.0, -0.5, 1.5, 1e-12, 5e-324} | {k / m for m in range(1, 9) for k in range(1, m)})


def random_templates(rng, count, vocabulary):
    texts = []
    for _ in range(count):
        words = [rng.choice(vocabulary) for _ in range(rng.randint(0, 7))]
        text = ""
        for w in words:
            text += rng.choice(SEPARATORS) + w if text else w
        texts.append(text if rng.random() < 0.9 else " " + text + " ")
    return texts


@pytest.mark.parametrize("kind", ["jaccard", "jaccard_idf", "overlap"])
def test_set_matchers_equal_all_pairs_reference(kind):
    rng = random.Random(f"differential-{kind}")
    for _ in range(120):
        vocabulary = ["<*>"] + [f"w{k}" for k in range(rng.randint(2, 14))]
        before = random_templates(rng, rng.randint(0, 30), vocabulary)
        after = random_templates(rng, rng.randint(0, 30), vocabulary)
        for t in rng.sample(THRESHOLDS, 4) + [0.0, 1.0, rng.random()]:
            assert match_templates(kind, before, after, t) == reference(kind, before, after, t), (before, after, t)


@pytest.mark.parametrize("kind", ["jaccard", "jaccard_idf", "overlap"])
def test_set_matchers_equal_reference_on_realistic_templates(kind):
    # Longer templates over a skewed vocabulary: long postings for the common words,
    # prefixes of several tokens, many candidates per template.
    rng = random.Random(f"realistic-{kind}")
    vocabulary = ["<*>"] * 6 + ["the", "to", "from", "failed"] * 3 + [f"w{k}" for k in range(150)]

    def template():
        return " ".join(rng.choice(vocabulary) for _ in range(rng.randint(3, 14)))

    before = [template() for _ in range(220)]
    after = [" ".join(w if rng.random() < 0.8 else rng.choice(vocabulary) for w in t.split()) for t in before]
    after = rng.sample(after, 150) + [template() for _ in range(70)]
    for t in (0.0, 0.3, 0.5, 0.8):
        assert match_templates(kind, before, after, t) == reference(kind, before, after, t)


@pytest.mark.parametrize("kind", ["jaccard", "jaccard_idf", "overlap"])
def test_set_matchers_equal_reference_on_templates_differing_in_ids(kind):
    # Templates of a few shapes, each with 0 to 2 tokens no other template holds (ids
    # the miner kept): those of one shape and id count score alike against everything
    # and are paired as one group, yet each must be taken in its turn by index.
    rng = random.Random(f"ids-{kind}")
    ids = iter(range(10**6))
    for _ in range(40):
        vocabulary = [f"w{k}" for k in range(rng.randint(3, 9))]
        shapes = [rng.sample(vocabulary, rng.randint(1, len(vocabulary))) for _ in range(rng.randint(1, 4))]

        def template():
            words = rng.choice(shapes) + [f"id{next(ids)}" for _ in range(rng.choice([0, 1, 1, 2]))]
            rng.shuffle(words)
            return " ".join(words)

        before = [template() for _ in range(rng.randint(1, 40))]
        after = [template() for _ in range(rng.randint(1, 40))]
        for t in (0.0, 0.5, 0.75, 1.0, rng.random()):
            assert match_templates(kind, before, after, t) == reference(kind, before, after, t), (before, after, t)


# --- run classification ----------------------------------------------------------


def classify(before, after, ratio=2.0, min_count=1, min_new_count=1, matcher="exact", threshold=None,
             rules=None, before_total=100, after_total=100):
    """Runs compare_runs on runs given as [(text, count)]."""
    return compare_runs(
        [t for t, _ in before], [c for _, c in before], before_total,
        [t for t, _ in after], [c for _, c in after], after_total,
        ratio, min_count, min_new_count, matcher, threshold, rules,
    )


ONE_PAIR_CASES = [
    # before count, before total, after count, after total, ratio, min_count, changed tuple or None
    (10, 100, 30, 100, 2.0, 1, (0, 0, 0.1, 0.3, 3.0)),
    (30, 100, 10, 100, 2.0, 1, (0, 0, 0.3, 0.1, 1 / 3)),  # a drop to a third is as big a change
    (10, 100, 30, 100, 3.0, 1, (0, 0, 0.1, 0.3, 3.0)),  # exactly the factor
    (10, 100, 30, 100, 4.0, 1, None),
    (10, 100, 30, 100, 2.0, 30, (0, 0, 0.1, 0.3, 3.0)),
    (10, 100, 30, 100, 2.0, 31, None),  # the larger count is below min_count
    (1, 1000, 900, 1000, 2.0, 901, None),
    (10, 0, 30, 100, 1.0, 1, (0, 0, 0.0, 0.3, None)),  # no before share: no ratio, factor 1
    (10, 0, 30, 100, 1.01, 1, None),
    (10, 100, 30, 0, 1.0, 1, (0, 0, 0.1, 0.0, 0.0)),  # a ratio of 0 is defined but no change
    (10, 100, 30, 0, 1.5, 1, None),
    (10, 100, 10, 100, 1.0, 0, (0, 0, 0.1, 0.1, 1.0)),
]


@pytest.mark.parametrize("bc,bt,ac,at,ratio,min_count,changed", ONE_PAIR_CASES)
def test_changed_or_unchanged(bc, bt, ac, at, ratio, min_count, changed):
    result = classify([("x <*>", bc)], [("x <*>", ac)], ratio=ratio, min_count=min_count,
                      before_total=bt, after_total=at)
    if changed is None:
        assert result == ([], [], [], 1)
    else:
        assert result == ([], [], [changed], 0)


def test_templates_without_records_take_no_part():
    assert classify([("x", 5)], [("x", 0)]) == ([], [0], [], 0)
    assert classify([("x", 5)], [("x", 0)], min_new_count=6) == ([], [], [], 0)
    # Nor are they offered to the matcher.
    assert classify([("a b c", 5), ("a b d", 0)], [("a b d", 5), ("a b c", 0)], matcher="jaccard",
                    threshold=0.1) == ([], [], [], 1)


def test_matcher_pairs_the_one_run_templates():
    before = [("user <*> logged in", 10), ("gone away", 4), ("same", 7)]
    after = [("brand new", 3), ("user <*> logged out", 40), ("same", 7)]
    # "same" pairs by its text; the jaccard pair 3/5 follows it.
    assert classify(before, after, matcher="jaccard", threshold=0.5) == (
        [0], [1], [(0, 1, 0.1, 0.4, 4.0)], 1)
    assert classify(before, after, matcher="exact") == ([1, 0], [0, 1], [], 1)
    assert classify(before, after, matcher="exact", min_new_count=5) == ([1], [0], [], 1)


def test_duplicate_texts_pair_with_the_later_after_template():
    assert classify([("x", 10)], [("x", 10), ("x", 50)]) == ([0], [], [(0, 1, 0.1, 0.5, 5.0)], 0)


def test_orders_most_significant_first():
    # New and disappeared: count descending, then text in byte order.
    texts = ["b", "ab", "a", "\u00e9", "Z", "a b"]
    new, gone, _, _ = classify([(t, 2) for t in texts] + [("big", 9)], [(t + "!", 2) for t in texts] + [("huge", 9)])
    assert [texts[i] for i in gone[1:]] == ["Z", "a", "a b", "ab", "b", "\u00e9"]
    assert gone[0] == 6 and new[0] == 6
    assert [texts[i] + "!" for i in new[1:]] == ["Z!", "a b!", "a!", "ab!", "b!", "\u00e9!"]
    # Changed: change factor descending, then the larger count, then the after text.
    before = [("p", 10), ("q", 10), ("s", 20), ("r", 10), ("t", 30)]
    after = [("p", 30), ("q", 30), ("s", 60), ("r", 20), ("t", 10)]
    _, _, changed, _ = classify(before, after)
    assert [(b, a) for b, a, *_ in changed] == [(2, 2), (0, 0), (1, 1), (4, 4), (3, 3)]


def test_classification_errors():
    with pytest.raises(CoreConfigError) as e:
        compare_runs(["a", "b"], [1], 1, [], [], 0, 2.0, 1, 1, "fuzzy")
    assert str(e.value) == "every template needs a text and a count"  # checked before the matcher
    with pytest.raises(CoreConfigError) as e:
        compare_runs([], [], 0, ["a"], [], 0, 2.0, 1, 1, "exact")
    assert str(e.value) == "every template needs a text and a count"
    with pytest.raises(CoreConfigError) as e:
        compare_runs([], [], 0, [], [], 0, 2.0, 1, 1, "overlap")
    assert str(e.value) == "invalid configuration: the overlap matcher needs a threshold"
    with pytest.raises(OverflowError):
        compare_runs(["a"], [-1], 1, [], [], 0, 2.0, 1, 1, "exact")
    with pytest.raises(TypeError):
        compare_runs(["a"], "1", 1, [], [], 0, 2.0, 1, 1, "exact")
    with pytest.raises(OverflowError):
        compare_runs([], [], 2**64, [], [], 0, 2.0, 1, 1, "exact")


def test_numpy_columns():
    np = pytest.importorskip("numpy")
    result = compare_runs(["x"], np.array([10], dtype=np.uint64), np.uint64(100), ["x"],
                          np.array([30], dtype=np.int64), 100, np.float64(2.0), 1, 1, "exact")
    assert result == ([], [], [(0, 0, 0.1, 0.3, 3.0)], 0)

