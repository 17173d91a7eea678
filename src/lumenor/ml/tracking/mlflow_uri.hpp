// Tracking URIs with credentials, shared by the MLflow tracker and the MLflow callback.
//
// A URI such as "http://alice:s3cret@host:5000" (or "http://token@host") is never handed to
// MLflow as it stands: MLflow keeps its tracking URI in os.environ (inherited by every child
// process) and prints it in its "View run ... at:" lines. MLflow gets the URI without its user
// info, and the credentials through its own settings, MLFLOW_TRACKING_USERNAME and
// MLFLOW_TRACKING_PASSWORD, or MLFLOW_TRACKING_TOKEN for a lone token. Credentials put there
// for an earlier URI are taken back when a URI without any is set, so that they never reach
// another server. Every text that comes through our code (log lines, reprs, errors) is masked:
// the user info, and the values of query parameters whose names say they are secret
// ("?token=...", "&X-Amz-Signature=...", "?api_key=...").
#pragma once

#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace lumenor::ml::mlflow_uri {

namespace nb = nanobind;
namespace kit = lumenor::kit;

inline constexpr const char *USERNAME = "MLFLOW_TRACKING_USERNAME";
inline constexpr const char *PASSWORD = "MLFLOW_TRACKING_PASSWORD";
inline constexpr const char *TOKEN = "MLFLOW_TRACKING_TOKEN";

/// (secret text, masked text) pairs, longest secrets first when applied.
using Masks = std::vector<std::pair<nb::object, nb::object>>;

/// The user info of an http(s) URI, split: what MLflow gets and which credentials go with it.
struct Split {
    nb::object uri;       ///< the URI without its user info (the URI itself when it has none)
    nb::object username;  ///< null unless the user info is "user:password"
    nb::object password;
    nb::object token;  ///< null unless the user info is a lone token
    bool has_credentials() const { return username.is_valid() || token.is_valid(); }
};

inline nb::object concat(nb::handle a, nb::handle b) {
    return nb::steal(kit::check(PyUnicode_Concat(a.ptr(), b.ptr())));
}

inline bool text_equal(nb::handle a, nb::handle b) {
    return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

/// The user info of a URI's authority (the text before its last "@"), or null: for any URI
/// that `urllib.parse.urlsplit` reads, whatever its scheme.
inline nb::object userinfo_of(nb::handle uri, nb::object *scheme = nullptr) {
    if (!PyUnicode_Check(uri.ptr()) || PyUnicode_GET_LENGTH(uri.ptr()) == 0)
        return nb::object();
    nb::object parts = nb::steal(
        PyObject_CallOneArg(kit::import_cached("urllib.parse", "urlsplit").ptr(), uri.ptr()));
    if (!parts.is_valid()) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object netloc = parts.attr("netloc");
    if (scheme)
        *scheme = parts.attr("scheme");
    if (!PyUnicode_Check(netloc.ptr()))
        return nb::object();
    Py_ssize_t at =
        PyUnicode_FindChar(netloc.ptr(), '@', 0, PyUnicode_GET_LENGTH(netloc.ptr()), -1);
    if (at == -2)
        kit::raise_current();
    if (at <= 0)
        return nb::object();
    return nb::steal(kit::check(PyUnicode_Substring(netloc.ptr(), 0, at)));
}

/// Adds the pairs of `found` that `masks` does not hold yet.
inline void merge_masks(Masks &found, Masks &masks) {
    for (auto &pair : found) {
        bool seen = false;
        for (auto &have : masks)
            seen = seen || text_equal(have.first, pair.first);
        if (!seen)
            masks.push_back(std::move(pair));
    }
}

/// Whether a query parameter's name says that its value is secret (case-insensitively).
inline bool secret_parameter(nb::handle name) {
    nb::object lower = name.attr("lower")();
    for (const char *word : {"token", "key", "password", "secret", "auth", "signature"})
        if (kit::check(PySequence_Contains(lower.ptr(), nb::str(word).ptr())) == 1)
            return true;
    return false;
}

/// Adds the masks of the secret query values of `uri`: "token=T" becomes "token=***", with T
/// raw and decoded; T alone becomes "***" when it is long enough not to match by chance.
inline void add_query_masks(nb::handle uri, Masks &masks) {
    if (!PyUnicode_Check(uri.ptr()))
        return;
    nb::object parts = nb::steal(
        PyObject_CallOneArg(kit::import_cached("urllib.parse", "urlsplit").ptr(), uri.ptr()));
    if (!parts.is_valid()) {
        PyErr_Clear();
        return;
    }
    nb::object query = parts.attr("query");
    if (!PyUnicode_Check(query.ptr()) || PyUnicode_GET_LENGTH(query.ptr()) == 0)
        return;
    nb::handle unquote = kit::import_cached("urllib.parse", "unquote");
    nb::handle unquote_plus = kit::import_cached("urllib.parse", "unquote_plus");
    nb::str eq("="), stars("***");
    Masks found;
    nb::object pieces = query.attr("split")("&");
    for (nb::handle piece : pieces) {
        nb::object split = piece.attr("partition")("=");
        nb::object name = split[0], value = split[2];
        if (PyUnicode_GET_LENGTH(value.ptr()) == 0 || !secret_parameter(unquote_plus(name)))
            continue;
        nb::object masked = concat(concat(name, eq), stars);
        nb::object forms[] = {value, unquote(value), unquote_plus(value)};
        for (const nb::object &form : forms) {
            found.emplace_back(concat(concat(name, eq), form), masked);
            if (PyUnicode_GET_LENGTH(form.ptr()) >= 4)
                found.emplace_back(form, stars);
        }
    }
    merge_masks(found, masks);
}

/// Adds the masks of `uri`'s secrets in every form a text may hold them: "user:password@"
/// becomes "user:***@" and "token@" becomes "***@", raw and percent-decoded, the password or
/// token alone "***"; and so the secret values of its query (`add_query_masks`).
inline void add_masks(nb::handle uri, Masks &masks) {
    add_query_masks(uri, masks);
    nb::object info = userinfo_of(uri);
    if (!info.is_valid())
        return;
    nb::handle unquote = kit::import_cached("urllib.parse", "unquote");
    Py_ssize_t size = PyUnicode_GET_LENGTH(info.ptr());
    Py_ssize_t colon = PyUnicode_FindChar(info.ptr(), ':', 0, size, 1);
    if (colon == -2)
        kit::raise_current();
    nb::str at("@"), stars("***");
    nb::object user, secret;
    if (colon < 0) {
        secret = info;
    } else {
        user = nb::steal(kit::check(PyUnicode_Substring(info.ptr(), 0, colon)));
        secret = nb::steal(kit::check(PyUnicode_Substring(info.ptr(), colon + 1, size)));
        if (PyUnicode_GET_LENGTH(secret.ptr()) == 0)
            return;  // "user:@": no secret to hide
    }
    Masks found;
    for (nb::object form : {secret, nb::object(unquote(secret))}) {
        nb::object whole = user.is_valid() ? concat(concat(user, nb::str(":")), form) : form;
        nb::object masked =
            user.is_valid() ? concat(concat(user, nb::str(":")), stars) : nb::object(stars);
        found.emplace_back(concat(whole, at), concat(masked, at));
        if (user.is_valid()) {
            nb::object plain_user = unquote(user);
            found.emplace_back(concat(concat(concat(plain_user, nb::str(":")), form), at),
                               concat(concat(concat(plain_user, nb::str(":")), stars), at));
        }
        if (PyUnicode_GET_LENGTH(form.ptr()) >= 4)
            found.emplace_back(form, stars);
    }
    merge_masks(found, masks);
}

/// `text` with every secret of `masks` replaced, the longest secrets first.
inline nb::object mask_text(nb::object text, const Masks &masks) {
    if (masks.empty() || !PyUnicode_Check(text.ptr()))
        return text;
    std::vector<const std::pair<nb::object, nb::object> *> order;
    for (const auto &m : masks)
        order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) {
        return PyUnicode_GET_LENGTH(a->first.ptr()) > PyUnicode_GET_LENGTH(b->first.ptr());
    });
    for (auto *m : order)
        text = nb::steal(
            kit::check(PyUnicode_Replace(text.ptr(), m->first.ptr(), m->second.ptr(), -1)));
    return text;
}

/// Masks the text of an error on its way out, in place: its args, its message attributes, and
/// the same of the errors it was raised from (the traceback shows those too).
inline void scrub_error(const nb::python_error &e, const Masks &masks) {
    if (masks.empty())
        return;
    nb::object exc = nb::borrow(e.value());
    for (int depth = 0; depth < 8 && exc.is_valid() && !exc.is_none(); ++depth) {
        nb::object args = nb::steal(PyObject_GetAttrString(exc.ptr(), "args"));
        if (args.is_valid() && PyTuple_Check(args.ptr())) {
            Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
            nb::object fresh = nb::steal(kit::check(PyTuple_New(n)));
            bool changed = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object item = nb::borrow(PyTuple_GET_ITEM(args.ptr(), i));
                nb::object masked = mask_text(item, masks);
                changed = changed || !masked.is(item);
                PyTuple_SET_ITEM(fresh.ptr(), i, masked.release().ptr());
            }
            if (changed && PyObject_SetAttrString(exc.ptr(), "args", fresh.ptr()) < 0)
                PyErr_Clear();
        } else {
            PyErr_Clear();
        }
        for (const char *name : {"message", "msg", "strerror", "filename", "url", "reason"}) {
            nb::object value = nb::steal(PyObject_GetAttrString(exc.ptr(), name));
            if (!value.is_valid()) {
                PyErr_Clear();
                continue;
            }
            nb::object masked = mask_text(value, masks);
            if (!masked.is(value) && PyObject_SetAttrString(exc.ptr(), name, masked.ptr()) < 0)
                PyErr_Clear();
        }
        nb::object next = nb::steal(PyException_GetCause(exc.ptr()));
        if (!next.is_valid())
            next = nb::steal(PyException_GetContext(exc.ptr()));
        exc = next;
    }
}

/// Splits the user info off an http(s) URI; other URIs (a local path, a database URI whose
/// driver needs its password in place) come back unchanged and without credentials.
inline Split split(nb::handle uri) {
    Split out;
    out.uri = nb::borrow(uri);
    nb::object scheme;
    nb::object info = userinfo_of(uri, &scheme);
    if (!info.is_valid())
        return out;
    nb::object lower = scheme.attr("lower")();
    if (!text_equal(lower, nb::str("http")) && !text_equal(lower, nb::str("https")))
        return out;
    nb::object marker = concat(concat(nb::str("//"), info), nb::str("@"));
    out.uri =
        nb::steal(kit::check(PyUnicode_Replace(uri.ptr(), marker.ptr(), nb::str("//").ptr(), 1)));
    nb::handle unquote = kit::import_cached("urllib.parse", "unquote");
    nb::object parts = info.attr("partition")(":");
    nb::object sep = parts[1];
    if (PyUnicode_GET_LENGTH(sep.ptr()) == 0) {
        out.token = unquote(parts[0]);
    } else {
        out.username = unquote(parts[0]);
        out.password = unquote(parts[2]);
    }
    return out;
}

/// What this process put into MLflow's credential settings: {name: value}, shared by every
/// module of the package through the interpreter's own dictionary.
inline nb::dict placed() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state)
        kit::raise_runtime_error("no interpreter dictionary");
    const char *key = "lumenor.ml.mlflow_credentials";
    PyObject *have = PyDict_GetItemString(state, key);
    if (have && PyDict_Check(have))
        return nb::borrow<nb::dict>(have);
    nb::dict fresh;
    kit::check(PyDict_SetItemString(state, key, fresh.ptr()));
    return fresh;
}

/// Puts the credentials of `s` into MLflow's settings (os.environ); a token removes any user
/// name and password (MLflow would prefer them). Without credentials, takes back what an
/// earlier call put there (a value the caller has since changed stays).
inline void apply(const Split &s) {
    nb::object environ = nb::borrow(kit::import_cached("os", "environ"));
    nb::dict mine = placed();
    auto take_back = [&](const char *name) {
        nb::str key(name);
        PyObject *ours = PyDict_GetItemWithError(mine.ptr(), key.ptr());
        if (!ours) {
            if (PyErr_Occurred())
                kit::raise_current();
            return;
        }
        nb::object current = environ.attr("get")(key);
        if (!current.is_none() && text_equal(current, ours))
            environ.attr("pop")(key, nb::none());
        kit::check(PyDict_DelItem(mine.ptr(), key.ptr()));
    };
    auto put = [&](const char *name, nb::handle value) {
        nb::str key(name);
        kit::check(PyObject_SetItem(environ.ptr(), key.ptr(), value.ptr()));
        kit::check(PyDict_SetItem(mine.ptr(), key.ptr(), value.ptr()));
    };
    auto drop = [&](const char *name) {
        // The URI's own credentials are the ones in force: MLflow prefers a user name and
        // password over a token, so a left-over pair would log in as someone else.
        environ.attr("pop")(nb::str(name), nb::none());
        if (PyDict_DelItemString(mine.ptr(), name) < 0)
            PyErr_Clear();
    };
    if (s.token.is_valid()) {
        drop(USERNAME);
        drop(PASSWORD);
        put(TOKEN, s.token);
    } else if (s.username.is_valid()) {
        take_back(TOKEN);
        put(USERNAME, s.username);
        put(PASSWORD, s.password);
    } else {
        for (const char *name : {USERNAME, PASSWORD, TOKEN})
            take_back(name);
    }
}

/// Whether two splits carry the same credentials.
inline bool same_credentials(const Split &a, const Split &b) {
    auto eq = [](const nb::object &x, const nb::object &y) {
        if (x.is_valid() != y.is_valid())
            return false;
        return !x.is_valid() || text_equal(x, y);
    };
    return eq(a.username, b.username) && eq(a.password, b.password) && eq(a.token, b.token);
}

}  // namespace lumenor::ml::mlflow_uri
