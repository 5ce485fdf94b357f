// The boundary's conversions, driven through an embedded interpreter so that each
// rule is checked on real Python objects (NumPy's bool included when NumPy is
// installed).
#include "py/convert.hpp"

#include <gtest/gtest.h>

#include <string>

#include "py/errors.hpp"

namespace tessera::py {
namespace {

// Starts the interpreter once before any test in the binary and finalizes it after all of them.
class Embedded : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
  void TearDown() override { Py_Finalize(); }
};
// Registration happens during static initialization. Google Test owns the environment from then
// on.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Embedded);

// Evaluates an expression with __main__'s globals, so names added to __main__ (such as np below)
// are visible. On failure, PyErr_Print reports and clears the error, and an empty Ref comes back.
Ref eval(const char* expr) {
  Ref main(PyImport_ImportModule("__main__"));
  Ref builtins(PyImport_ImportModule("builtins"));
  Ref eval_fn(PyObject_GetAttrString(builtins.get(), "eval"));
  // PyModule_GetDict returns a borrowed reference, hence Ref::borrow rather than the owning
  // constructor used for the new references around it.
  Ref globals = Ref::borrow(PyModule_GetDict(main.get()));
  Ref v(PyObject_CallFunction(eval_fn.get(), "sO", expr, globals.get()));
  if (!v) PyErr_Print();
  return v;
}

// The name of the pending exception's type, clearing it; "" when none is pending.
std::string pending() {
  if (!PyErr_Occurred()) return "";
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // PyErr_Fetch hands over new references, some possibly null. The Refs release them when the
  // function returns.
  Ref type(t), value(v), trace(tb);
  Ref name(PyObject_GetAttrString(type.get(), "__name__"));
  // The returned UTF-8 buffer belongs to name; it is copied into the std::string before name is
  // released.
  return PyUnicode_AsUTF8AndSize(name.get(), nullptr);
}

TEST(Convert, Bool) {
  struct Case {
    const char* expr;
    int want;  // 0 / 1, or -1 for TypeError
  };
  // Only real bools pass; 1 and 0 are refused, so truthiness is never used.
  const Case cases[] = {{"True", 1}, {"False", 0}, {"1", -1}, {"0", -1}, {"None", -1}, {"'yes'", -1}};
  for (const auto& c : cases) {
    Ref v = eval(c.expr);
    auto got = to_bool(v.get(), "flag");
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.expr;
      EXPECT_EQ(pending(), "TypeError") << c.expr;
    } else {
      ASSERT_TRUE(got) << c.expr;
      EXPECT_EQ(*got, c.want == 1);
    }
  }
}

TEST(Convert, NumpyBoolScalar) {
  Ref np(PyImport_ImportModule("numpy"));
  if (!np) {
    PyErr_Clear();
    GTEST_SKIP() << "numpy is not installed for the embedded interpreter";
  }
  Ref main(PyImport_ImportModule("__main__"));
  // The module is added to __main__ so that eval's expressions can refer to np.
  PyModule_AddObjectRef(main.get(), "np", np.get());
  for (auto [expr, want] : {std::pair{"np.bool_(True)", true}, {"np.bool_(False)", false}}) {
    Ref v = eval(expr);
    auto got = to_bool(v.get(), "flag");
    ASSERT_TRUE(got) << expr;
    EXPECT_EQ(*got, want);
  }
  Ref one = eval("np.int64(1)");
  // A NumPy integer is refused even with the value 1, so only NumPy's bool scalar joins real
  // bools.
  EXPECT_FALSE(to_bool(one.get(), "flag"));
  EXPECT_EQ(pending(), "TypeError");
}

TEST(Convert, StrListRefusesBareStr) {
  Ref ok = eval("('a', 'bc')");
  auto v = to_str_list(ok.get(), "keys");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::string>{"a", "bc"}));
  // A bare str is refused although it is a sequence; a set is refused as a non-sequence; a list
  // with an int is refused by its items.
  for (const char* bad : {"'abc'", "['a', 1]", "{'a'}", "5"}) {
    Ref o = eval(bad);
    EXPECT_FALSE(to_str_list(o.get(), "keys")) << bad;
    EXPECT_EQ(pending(), "TypeError") << bad;
  }
}

TEST(Convert, Integers) {
  struct Case {
    const char* expr;
    const char* u64_error;  // "" when accepted
    const char* i64_error;
  };
  // True is accepted as 1 because bool is an int subclass. Floats and numeric strings are not
  // converted but give TypeError.
  const Case cases[] = {
      {"0", "", ""},
      {"-1", "OverflowError", ""},
      {"2**64 - 1", "", "OverflowError"},
      {"2**64", "OverflowError", "OverflowError"},
      {"-2**63", "OverflowError", ""},
      {"1.5", "TypeError", "TypeError"},
      {"'3'", "TypeError", "TypeError"},
      {"True", "", ""},
  };
  for (const auto& c : cases) {
    Ref v = eval(c.expr);
    // The results are ignored; only the pending exception is compared, and pending clears it for
    // the next call.
    to_u64(v.get(), "n");
    EXPECT_EQ(pending(), c.u64_error) << c.expr;
    to_i64(v.get(), "n");
    EXPECT_EQ(pending(), c.i64_error) << c.expr;
  }
  Ref idx = eval("type('I', (), {'__index__': lambda self: 7})()");
  // An object with __index__ is read as an integer.
  EXPECT_EQ(to_u64(idx.get(), "n").value_or(0), 7u);
}

TEST(Convert, FloatStrAndKeys) {
  Ref i = eval("3");
  EXPECT_EQ(to_f64(i.get(), "x").value_or(-1), 3.0);
  Ref s = eval("'0.5'");
  // A numeric string is not parsed, though an int is widened to a float.
  EXPECT_FALSE(to_f64(s.get(), "x"));
  EXPECT_EQ(pending(), "TypeError");
  Ref b = eval("b'bytes'");
  EXPECT_FALSE(to_str(b.get(), "name"));
  EXPECT_EQ(pending(), "TypeError");

  Ref d = eval("{'a': None, 'b': 2}");
  // None and an absent key both give nullptr without an exception, so callers cannot tell them
  // apart here.
  EXPECT_EQ(optional_key(d.get(), "a"), nullptr);
  EXPECT_EQ(pending(), "");
  EXPECT_EQ(optional_key(d.get(), "zzz"), nullptr);
  EXPECT_EQ(pending(), "");
  EXPECT_NE(required_key(d.get(), "b"), nullptr);
  // A missing required key raises KeyError, fetched and inspected below.
  EXPECT_EQ(required_key(d.get(), "runs"), nullptr);
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // Normalizing makes value an exception instance, so its args can be read.
  PyErr_NormalizeException(&t, &v, &tb);
  Ref type(t), value(v), trace(tb);
  EXPECT_EQ(type.get(), PyExc_KeyError);
  Ref args(PyObject_GetAttrString(value.get(), "args"));
  EXPECT_STREQ(PyUnicode_AsUTF8AndSize(PyTuple_GetItem(args.get(), 0), nullptr),
               "missing request key 'runs'");
}

TEST(Convert, InvalidUtf8BecomesReplacementCharacter) {
  Ref s = str_of(std::string_view("a\xff" "b", 3));
  // The byte 0xff is not valid UTF-8 and decodes to U+FFFD, whose UTF-8 form replaces it, while
  // "a" and "b" stay.
  EXPECT_STREQ(PyUnicode_AsUTF8AndSize(s.get(), nullptr), "a\xef\xbf\xbd" "b");
}

// The one sequence rule: anything that passes the sequence check except a str; the
// items decide the rest (bytes are ints, so they are counts but never texts).
TEST(Convert, OneSequenceRuleForEveryItemType) {
  struct Case {
    const char* expr;
    const char* texts;   // to_str_list and to_str_views: "" or the error
    const char* counts;  // to_u64_list
  };
  // range(3) and bytes pass the sequence check with int items, so they are counts but not texts. A
  // generator and a dict fail as non-sequences, and [1, -1] fails on the negative count.
  const Case cases[] = {
      {"['a', 'b']", "", "TypeError"},
      {"('a',)", "", "TypeError"},
      {"[]", "", ""},
      {"range(3)", "TypeError", ""},
      {"b'ab'", "TypeError", ""},
      {"'ab'", "TypeError", "TypeError"},
      {"(x for x in 'ab')", "TypeError", "TypeError"},
      {"{'a': 1}", "TypeError", "TypeError"},
      {"[1, -1]", "TypeError", "OverflowError"},
  };
  for (const auto& c : cases) {
    Ref v = eval(c.expr);
    ASSERT_TRUE(v) << c.expr;
    // An empty expected error string means the conversion must succeed.
    EXPECT_EQ(to_str_list(v.get(), "texts").has_value(), *c.texts == '\0') << c.expr;
    EXPECT_EQ(pending(), c.texts) << c.expr;
    EXPECT_EQ(to_str_views(v.get(), "texts").has_value(), *c.texts == '\0') << c.expr;
    EXPECT_EQ(pending(), c.texts) << c.expr;
    EXPECT_EQ(to_u64_list(v.get(), "counts").has_value(), *c.counts == '\0') << c.expr;
    EXPECT_EQ(pending(), c.counts) << c.expr;
  }
  Ref bytes = eval("b'\\x01\\xff'");
  // Each byte becomes its value as a count.
  EXPECT_EQ(to_u64_list(bytes.get(), "counts").value_or(std::vector<uint64_t>{}),
            (std::vector<uint64_t>{1, 255}));
}

TEST(Convert, KeyReaders) {
  Ref d = eval("{'none': None, 'n': 7, 's': 'x', 'bad': 'seven'}");
  uint64_t n = 99;
  std::optional<uint64_t> maybe;
  EXPECT_TRUE(read_optional(d.get(), "none", n));
  EXPECT_TRUE(read_optional(d.get(), "absent", n));
  // A None or absent key leaves the target untouched, so a prior value works as a default.
  EXPECT_EQ(n, 99u);  // absent and None leave the value as it was
  EXPECT_TRUE(read_optional(d.get(), "absent", maybe));
  EXPECT_FALSE(maybe);
  EXPECT_TRUE(read_optional(d.get(), "n", maybe));
  EXPECT_EQ(maybe, 7u);
  EXPECT_TRUE(read_required(d.get(), "n", n));
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(pending(), "");

  EXPECT_FALSE(read_optional(d.get(), "bad", n));
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  Ref type(t), value(v), trace(tb);
  EXPECT_EQ(type.get(), PyExc_TypeError);
  Ref text(PyObject_Str(value.get()));
  // The key name serves as the label in the type error's message.
  EXPECT_STREQ(PyUnicode_AsUTF8AndSize(text.get(), nullptr), "bad must be int, not str");

  std::string s;
  // Unlike read_optional, read_required does not treat None as absent.
  EXPECT_FALSE(read_required(d.get(), "none", s));  // a required key given as None is a wrong type
  EXPECT_EQ(pending(), "TypeError");
  EXPECT_FALSE(read_required(d.get(), "absent", s));
  EXPECT_EQ(pending(), "KeyError");
  // A decoder of the caller's own.
  auto doubled = [](PyObject* o, const char* what) -> std::optional<uint64_t> {
    auto x = to_u64(o, what);
    if (!x) return std::nullopt;
    return *x * 2;
  };
  // A custom decoder with the (object, label) signature replaces the default conversion; 7 is read
  // as 14.
  EXPECT_TRUE(read_required(d.get(), "n", n, doubled));
  EXPECT_EQ(n, 14u);
}

}  // namespace
}  // namespace tessera::py
