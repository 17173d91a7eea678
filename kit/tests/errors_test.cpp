// C++ errors on their way into Python: the one translation table, chaining as `raise ... from`
// and `raise` in an `except` block chain, and the messages of calls with `**mapping`, each
// against what the interpreter itself does.
#include "embedded_python.hpp"

#include "lumenor/core/errors.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using namespace lumenor::testing;
namespace kit = lumenor::kit;

namespace {

// Runs C++ code that fails inside a kit function called from Python, so that the error crosses the
// same boundary as in real use.
class Translation : public PythonTest {
protected:
    /// What a kit function whose body runs `body` raises when Python calls it.
    template <typename F>
    Raised through_a_call(F body) {
        // `body` is captured by copy because the function object stays in `ns` after this method
        // returns. If `body` throws nothing, the call returns None and the outcome is an empty
        // `Raised`, which matches no expected error.
        ns["failing"] = kit::function<false>("failing", "failing", "probe", [body]() {
            body();
            return nb::none();
        });
        return raised_by_code("failing()", ns);
    }
};

TEST_F(Translation, EachCppErrorBecomesItsPythonException) {
    struct Case {
        const char *what;
        void (*body)();
        Raised want;
    };
    // The quotes around KeyError texts come from Python, whose `str` of a KeyError shows the repr
    // of its key. `std::out_of_range` becomes a RuntimeError, unlike `nb::index_error`. Reserving
    // one element more than `max_size()` throws `std::length_error` without trying to allocate. Of
    // the two odd messages, the bytes ed a0 80 encode the lone surrogate U+D800 and come through
    // unchanged, while the byte ff can't be decoded and appears as the four characters \xff.
    const Case cases[] = {
        {"python_error",
         [] { kit::raise(PyExc_KeyError, "kept as raised"); },
         {"KeyError", "'kept as raised'"}},
        {"nb::value_error",
         [] { throw nb::value_error("bad value"); },
         {"ValueError", "bad value"}},
        {"nb::type_error", [] { throw nb::type_error("bad type"); }, {"TypeError", "bad type"}},
        {"nb::index_error", [] { throw nb::index_error("far"); }, {"IndexError", "far"}},
        {"nb::key_error", [] { throw nb::key_error("k"); }, {"KeyError", "'k'"}},
        {"nb::attribute_error",
         [] { throw nb::attribute_error("attr"); },
         {"AttributeError", "attr"}},
        {"core::InvalidArgument",
         [] { throw lumenor::core::InvalidArgument("qubit 9 out of range"); },
         {"ValueError", "qubit 9 out of range"}},
        {"core::Error",
         [] { throw lumenor::core::Error("kernel failed"); },
         {"RuntimeError", "kernel failed"}},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, {"MemoryError", ""}},
        {"std::length_error",
         [] { std::vector<double>().reserve(std::vector<double>().max_size() + 1); },
         {"MemoryError", ""}},
        {"std::runtime_error",
         [] { throw std::runtime_error("plain"); },
         {"RuntimeError", "plain"}},
        {"std::out_of_range", [] { throw std::out_of_range("range"); }, {"RuntimeError", "range"}},
        {"a message with a lone surrogate",
         [] { throw std::runtime_error("bad \xed\xa0\x80 text"); },
         {"RuntimeError", "bad \xed\xa0\x80 text"}},
        {"a message that is no UTF-8",
         [] { throw std::runtime_error("raw \xff byte"); },
         {"RuntimeError", "raw \\xff byte"}},
        {"anything else", [] { throw 42; }, {"RuntimeError", "unknown C++ exception"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(through_a_call(c.body), c.want) << c.what;
}

TEST_F(Translation, AFailureWithoutAnErrorSetIsASystemError) {
    // Neither body sets a Python error before reporting a failure, so there is nothing to pass on,
    // and a SystemError must take its place.
    EXPECT_EQ(through_a_call([] { kit::raise_current(); }),
              (Raised{"SystemError", "error return without exception set"}));
    EXPECT_EQ(through_a_call([] { kit::check((PyObject *) nullptr); }).type, "SystemError");
}

TEST_F(Translation, ChecksPassTheInterpreterErrorOfALengthAsItIs) {
    exec("class Huge:\n    def __len__(self): return 2**70\n"
         "class Negative:\n    def __len__(self): return -1\n",
         ns);
    // 2**70 does not fit a Py_ssize_t and gives an OverflowError, while -1 gives a ValueError;
    // `py_len` must hand on either one with the text that `len()` gives.
    for (const char *expr : {"Huge()", "Negative()"}) {
        nb::object obj = eval(expr, ns);
        EXPECT_EQ(raised_by([&] { kit::py_len(obj); }),
                  raised_by_code(std::string("len(") + expr + ")", ns))
            << expr;
    }
    // A range knows its length without storing elements, so this cheaply tests a length beyond 32
    // bits. The one is cast before the shift because shifting a 32-bit int by 40 is undefined.
    EXPECT_EQ(kit::py_len(eval("range(2**40)", ns)), Py_ssize_t(1) << 40);
}

// ---------------------------------------------------------------------------------------------

class Chaining : public PythonTest {
protected:
    /// The chain attributes of the exception raised by the Python statements.
    nb::object chain_of(const std::string &code) {
        // `code` becomes the body of `run`, so callers must indent it by at least four spaces.
        // Python unbinds `e` when the except block ends, hence the copy of its attributes into
        // `caught`; they are kept as names and flags because two separate runs raise different
        // exception objects. A missing cause or context shows as 'NoneType'.
        exec(
            "def run():\n" + code +
                "\n"
                "try:\n    run()\nexcept Exception as e:\n"
                "    caught = (type(e).__name__, str(e), type(e.__cause__).__name__, "
                "type(e.__context__).__name__,"
                " e.__suppress_context__, e.__context__ is e.__cause__ if e.__cause__ else None)\n",
            ns);
        // The next call rebinds `caught`, but the returned object holds its own reference to the
        // tuple, so a test can keep two results and compare them.
        return ns["caught"];
    }
};

TEST_F(Chaining, RaiseFromChainsAsRaiseFromDoes) {
    // The return type is spelled out because the lambda has no return statement and would
    // otherwise be deduced as void.
    ns["native"] = kit::function<false>("native", "native", "probe", []() -> nb::object {
        try {
            kit::raise_value_error("inner");
        } catch (nb::python_error &e) {
            // Expected chain: cause and context are both the ValueError, the context is
            // suppressed, and the two are the same object, so the tuple ends in 'ValueError',
            // 'ValueError', True, True.
            kit::raise_from(PyExc_RuntimeError, "outer", e);
        }
    });
    nb::object ours = chain_of("    native()");
    nb::object python =
        chain_of("    try:\n        raise ValueError('inner')\n"
                 "    except ValueError as e:\n        raise RuntimeError('outer') from e");
    EXPECT_TRUE(ours.equal(python)) << kit::repr(ours) << " vs " << kit::repr(python);
}

TEST_F(Chaining, RaiseDuringSetsTheContextAsARaiseInAnExceptBlockDoes) {
    ns["native"] = kit::function<false>("native", "native", "probe", []() -> nb::object {
        try {
            kit::raise_value_error("inner");
        } catch (nb::python_error &e) {
            // Here the ValueError is the context alone: the cause is 'NoneType', the context is
            // not suppressed, and the last item is None, so a traceback shows both errors.
            kit::raise_during(PyExc_TypeError, "outer", e);
        }
    });
    nb::object ours = chain_of("    native()");
    nb::object python = chain_of("    try:\n        raise ValueError('inner')\n"
                                 "    except ValueError:\n        raise TypeError('outer')");
    EXPECT_TRUE(ours.equal(python)) << kit::repr(ours) << " vs " << kit::repr(python);
}

TEST_F(Chaining, ExceptionTextIsStrOfTheExceptionOrAPlaceholder) {
    exec("class Mute(Exception):\n    def __str__(self): raise RuntimeError('no text')\n", ns);
    auto text_of = [&](const char *code) {
        try {
            exec(code, ns);
        } catch (nb::python_error &e) {
            return kit::exception_text(e);
        }
        return std::string("(nothing raised)");
    };
    EXPECT_EQ(text_of("raise KeyError('k')"), "'k'");
    EXPECT_EQ(text_of("raise OSError(2, 'gone', 'f.txt')"), "[Errno 2] gone: 'f.txt'");
    // `Mute` raises from its own `__str__`, so asking for the text fails in turn. That second
    // error must be replaced by the placeholder and cleared, which the check after this one
    // confirms.
    EXPECT_EQ(text_of("raise Mute()"), "<unprintable exception>");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(Chaining, OrdinaryErrorsAreThoseAnExceptExceptionCatches) {
    // The line is drawn by base class: StopIteration derives from Exception, whereas the four
    // marked false derive from BaseException directly, and swallowing them would block an
    // interrupt, an exit or a cancellation.
    for (auto [code, ordinary] : std::vector<std::pair<const char *, bool>>{
             {"raise ValueError()", true},
             {"raise OSError()", true},
             {"raise StopIteration()", true},
             {"raise KeyboardInterrupt()", false},
             {"raise SystemExit(1)", false},
             {"raise GeneratorExit()", false},
             {"import asyncio\nraise asyncio.CancelledError()", false}}) {
        try {
            exec(code, ns);
            // Without this, a statement that raised nothing would skip the catch block and pass
            // unchecked.
            ADD_FAILURE() << code << " raised nothing";
        } catch (nb::python_error &e) {
            EXPECT_EQ(kit::is_ordinary(e), ordinary) << code;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// f(**keywords, **mapping), against the interpreter's own call of the same callables.

class KeywordCall : public PythonTest {
protected:
    void SetUp() override {
        // The callables are of different kinds: a function, a class, a bound method and a partial.
        // `Keys` is no dict and has just `keys()` and `__getitem__`, the least that `**` asks of a
        // mapping.
        exec(R"(
import functools, collections
def target(**kw): return sorted(kw.items())
class Klass:
    def __init__(self, **kw): self.kw = kw
    def method(self, **kw): return sorted(kw.items())
bound = Klass().method
part = functools.partial(target)
class Keys:
    def keys(self): return ['x', 'y']
    def __getitem__(self, k): return k.upper()
)",
             ns);
    }

    // With `ours` set, the call goes through `call_with_keywords`; otherwise the same pieces are
    // pasted into source text, such as `target(**{'a': 1}, **{'b': 2})`, and the interpreter makes
    // the call.
    std::string outcome(const std::string &callable, const std::string &keywords,
                        const std::string &mapping, bool ours) {
        std::string text;
        Raised r = raised_by([&] {
            nb::object result;
            if (ours)
                result = kit::call_with_keywords(eval(callable, ns), eval(keywords, ns),
                                                 eval(mapping, ns));
            else
                result = eval(callable + "(**" + keywords + ", **" + mapping + ")", ns);
            // Results other than lists are reduced to "made", because the default repr of a
            // `Klass` instance contains its address, which differs between the two runs.
            text =
                kit::repr(nb::isinstance<nb::list>(result) ? result : nb::object(nb::str("made")));
        });
        return r.type.empty() ? text : r.type + ": " + r.message;
    }
};

TEST_F(KeywordCall, MergesAndRefusesAsTheInterpreterDoes) {
    // A key on both sides is refused even when its values are equal, as in the first `Klass` case.
    // `[('a', 1)]` is refused too: `dict()` accepts a list of pairs, but `**` wants a mapping.
    const std::vector<std::vector<const char *>> cases = {
        {"target", "{'a': 1}", "{'b': 2}"},
        {"target", "{}", "Keys()"},
        {"target", "{'a': 1}", "collections.OrderedDict(b=3)"},
        {"target", "{'a': 1}", "{'a': 2}"},
        {"target", "{'a': 1}", "{1: 2}"},
        {"target", "{}", "3"},
        {"target", "{}", "[('a', 1)]"},
        {"print", "{'sep': ''}", "{'sep': '-'}"},
        {"print", "{}", "None"},
        {"Klass", "{'a': 1}", "{'a': 1}"},
        {"Klass", "{}", "{'q': 1}"},
        {"bound", "{'a': 1}", "{'a': 2}"},
        {"part", "{'a': 1}", "{'a': 2}"},
        {"len", "{}", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c[0]) + "(**" + c[1] + ", **" + c[2] + ")");
        EXPECT_EQ(outcome(c[0], c[1], c[2], true), outcome(c[0], c[1], c[2], false));
    }
}

TEST_F(KeywordCall, LeavesTheKeywordsGivenAsTheyWere) {
    exec("given = {'a': 1}\n", ns);
    // The merge must build a new dict; adding 'b' to the one passed in would change the caller's
    // `given`.
    kit::call_with_keywords(ns["target"], ns["given"], eval("{'b': 2}", ns));
    EXPECT_TRUE(nb::cast<bool>(eval("given == {'a': 1}", ns)));
}

}  // namespace
