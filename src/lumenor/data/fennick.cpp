// The synchronous REST client of the dataset service: one requests session per client, one
// request per operation, every failure logged once and raised on. An answer is read within a
// bound (MAX_RESPONSE_BYTES) unless it is a NumPy download, which streams to a temporary file;
// the credentials go only to the configured scheme, host and port, never along a redirect
// elsewhere.
#include "lumenor/kit/kit.hpp"

#include "archives.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::data_fennick {

using BaseUrl = kit::StrFromModule<"base_url", "DEFAULT_BASE_URL">;

nb::handle info_cls;

nb::object text_of(const nb::python_error &e) {
    std::string t = kit::exception_text(e);
    return nb::str(t.c_str(), t.size());
}

// ---------------------------------------------------------------------------------------------
// BackendDatasetInfo

std::string info_repr(nb::handle self) {
    return "BackendDatasetInfo(id='" + kit::str(LUMENOR_GET(self, "id")) + "', name='" +
           kit::str(LUMENOR_GET(self, "name")) + "', source='" +
           kit::str(LUMENOR_GET(self, "source")) +
           "', samples=" + kit::str(LUMENOR_GET(self, "num_samples")) +
           ", classes=" + kit::str(LUMENOR_GET(self, "num_classes")) + ")";
}

/// A record from one dataset object of the service; `source` replaces the body's own when given.
nb::object info_from(nb::handle body, nb::handle source = nb::handle()) {
    nb::object id = body["id"], name = body["name"];
    nb::object src =
        source.is_valid() ? nb::borrow(source) : nb::object(body.attr("get")("source", "unknown"));
    nb::object get = body.attr("get");
    return info_cls("id"_a = id, "name"_a = name, "source"_a = src,
                    "description"_a = get("description"), "num_samples"_a = get("num_samples"),
                    "num_classes"_a = get("num_classes"), "splits"_a = get("splits", nb::list()),
                    "metadata"_a = get("metadata", nb::dict()));
}

// ---------------------------------------------------------------------------------------------
// The client frame

void use_deadline_pools(nb::handle session);
PyObject *redirect_guard_function = nullptr;  // kept for the process
kit::OwnMethod own_request;                   // the client's own _request

void client_init(nb::handle self, BaseUrl base_url, kit::Str<"api_key", kit::none> api_key,
                 kit::Str<"jwt_token", kit::none> jwt_token, kit::Int<"timeout", 30> timeout,
                 kit::Bool<"verify_ssl", true> verify_ssl) {
    if (!kit::flag("REQUESTS_AVAILABLE"))
        kit::raise_import_error("requests library is required for BackendAPIClient. Install it "
                                "with: pip install requests");
    if (!kit::flag("NUMPY_AVAILABLE"))
        kit::raise_import_error(
            "numpy library is required for BackendAPIClient. Install it with: pip install numpy");
    nb::object stripped = base_url.object.attr("rstrip")("/");
    LUMENOR_SET(self, "base_url", stripped);
    LUMENOR_SET(self, "api_key", api_key.object);
    LUMENOR_SET(self, "jwt_token", jwt_token.object);
    LUMENOR_SET(self, "timeout", timeout.object);
    LUMENOR_SET(self, "verify_ssl", nb::bool_(verify_ssl.value));
    nb::object session = kit::import_cached("requests", "Session")();
    use_deadline_pools(session);
    if (redirect_guard_function) {
        nb::object hooks = LUMENOR_GET(session, "hooks");
        hooks["response"].attr("append")(nb::handle(redirect_guard_function));
    }
    LUMENOR_SET(self, "session", session);
    nb::object token = LUMENOR_GET(self, "jwt_token"), key = LUMENOR_GET(self, "api_key");
    nb::dict header;
    if (kit::truthy(token))
        header["Authorization"] = nb::str("Bearer ") + nb::str(token);
    else if (kit::truthy(key))
        header["X-API-Key"] = key;
    if (PyDict_GET_SIZE(header.ptr()) > 0)
        LUMENOR_GET(session, "headers").attr("update")(header);
    kit::logger().info("Initialized BackendAPIClient for {}", stripped);
}

// ---------------------------------------------------------------------------------------------
// The time-out of a whole call
//
// requests applies its time-out to each socket operation, so a server that trickles its answer
// a byte at a time holds a call for as long as it likes. Each call therefore runs against a
// deadline: the session's connection pools register the connections a call takes (on the
// calling thread), and a timer shuts their sockets down when the call's time is up; the call
// then fails with a time-out error. The sockets are registered too (when a connection connects,
// and when a pool hands out one that is connected): a connection gives up its socket to an
// answer that ends with the connection ("Connection: close"), which still reads from it.

struct Call {
    std::vector<nb::object> connections;
    std::vector<nb::object> sockets;
    nb::object timer;
    bool fired = false;
};

std::map<uint64_t, Call> calls;                    // by call id; touched only with the GIL held
std::map<unsigned long, uint64_t> call_of_thread;  // the call running on each thread
uint64_t next_call = 0;
PyObject *expire_function = nullptr;  // kept for the process
constexpr double recheck_seconds = 0.05;

/// The socket of a connection, or None.
nb::object socket_of(nb::handle connection) {
    return kit::attr_or(connection, LUMENOR_INTERN("sock"), nb::none());
}

/// Shuts a socket down (the plain socket's shutdown, below any TLS layer); false for None.
bool shut_down_socket(nb::handle sock) {
    if (sock.is_none())
        return false;
    try {
        nb::handle socket_cls = kit::import_cached("socket", "socket");
        socket_cls.attr("shutdown")(sock, kit::import_cached("socket", "SHUT_RDWR"));
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
    }
    return true;
}

/// Shuts a connection's socket down; false when it has none.
bool shut_down(nb::handle connection) { return shut_down_socket(socket_of(connection)); }

nb::object start_timer(double seconds, uint64_t id) {
    nb::object timer = kit::import_cached("threading", "Timer")(
        seconds, nb::handle(expire_function), nb::make_tuple(nb::int_(id)));
    timer.attr("daemon") = true;
    timer.attr("start")();
    return timer;
}

/// The timer's work: the call's time is up.
void expire(uint64_t id) {
    auto it = calls.find(id);
    if (it == calls.end())
        return;
    it->second.fired = true;
    std::vector<nb::object> connections = it->second.connections;  // Python runs below: copies
    std::vector<nb::object> sockets = it->second.sockets;
    bool any = false;
    for (const nb::object &c : connections)
        any = shut_down(c) || any;
    for (const nb::object &sock : sockets)
        any = shut_down_socket(sock) || any;
    if (any)
        return;
    // Still connecting: look again shortly, unless the call has ended meanwhile.
    nb::object again = start_timer(recheck_seconds, id);
    it = calls.find(id);
    if (it != calls.end())
        it->second.timer = again;
    else
        again.attr("cancel")();
}

/// The call running on this thread, or null.
Call *current_call() {
    auto t = call_of_thread.find(PyThread_get_thread_ident());
    if (t == call_of_thread.end())
        return nullptr;
    auto it = calls.find(t->second);
    return it == calls.end() ? nullptr : &it->second;
}

/// Registers a connected socket with the call running on this thread.
void register_socket(nb::object sock) {
    if (sock.is_none())
        return;
    if (Call *call = current_call()) {
        call->sockets.push_back(sock);
        if (call->fired)
            shut_down_socket(sock);
    }
}

/// `_get_conn` of the session's pools: the base's, and the connection registered with the
/// call running on this thread.
nb::object pool_get_conn(nb::handle self, kit::Any<"timeout", kit::none> timeout) {
    nb::object connection = kit::import_cached("urllib3.connectionpool", "HTTPConnectionPool")
                                .attr("_get_conn")(self, timeout.object);
    if (Call *call = current_call()) {
        call->connections.push_back(connection);
        if (call->fired)
            shut_down(connection);
    }
    register_socket(socket_of(connection));
    return connection;
}

/// `connect` of the pools' connections: the base's, and the new socket registered with the
/// call running on this thread.
template <const char *Base>
void connection_connect(nb::handle self) {
    kit::import_cached("urllib3.connection", Base).attr("connect")(self);
    register_socket(socket_of(self));
}
inline constexpr char http_connection[] = "HTTPConnection";
inline constexpr char https_connection[] = "HTTPSConnection";

/// Points the pools of every adapter of `session` at the deadline-aware pool classes.
void use_deadline_pools(nb::handle session) {
    nb::object module = nb::borrow(kit::this_module());
    nb::object http = kit::optional_attr(module, "_DeadlineHTTPConnectionPool");
    nb::object https = kit::optional_attr(module, "_DeadlineHTTPSConnectionPool");
    if (!http.is_valid() || !https.is_valid())
        return;
    for (nb::handle adapter : LUMENOR_GET(session, "adapters").attr("values")()) {
        nb::object manager = kit::attr_or(adapter, "poolmanager", nb::none());
        if (manager.is_none())
            continue;
        nb::dict classes;
        classes["http"] = http;
        classes["https"] = https;
        manager.attr("pool_classes_by_scheme") = classes;
    }
}

/// A running call's deadline, ended (its timer stopped, its registry entries dropped) on
/// every exit.
struct Deadline {
    uint64_t id = 0;
    bool armed = false;
    unsigned long thread = 0;
    uint64_t outer = 0;  // a call already running on this thread (a re-entrant session hook)
    bool had_outer = false;

    explicit Deadline(double seconds) {
        if (!(seconds > 0) || !expire_function)
            return;
        id = ++next_call;
        calls[id];
        thread = PyThread_get_thread_ident();
        auto t = call_of_thread.find(thread);
        if (t != call_of_thread.end()) {
            outer = t->second;
            had_outer = true;
        }
        call_of_thread[thread] = id;
        armed = true;
        try {
            calls[id].timer = start_timer(seconds, id);
        } catch (...) {
            end();
            throw;
        }
    }
    bool fired() const {
        auto it = calls.find(id);
        return armed && it != calls.end() && it->second.fired;
    }
    void end() noexcept {
        if (!armed)
            return;
        armed = false;
        nb::object timer;
        auto it = calls.find(id);
        if (it != calls.end()) {
            timer = std::move(it->second.timer);
            calls.erase(it);
        }
        if (had_outer)
            call_of_thread[thread] = outer;
        else
            call_of_thread.erase(thread);
        if (timer.is_valid()) {
            PyObject *r = PyObject_CallMethod(timer.ptr(), "cancel", nullptr);
            Py_XDECREF(r);
            if (!r)
                PyErr_Clear();
        }
    }
    ~Deadline() { end(); }
};

void log_failure(nb::handle exc, nb::handle method, nb::handle url, const nb::object &response) {
    nb::handle exceptions = kit::import_cached("requests", "exceptions");
    auto is = [&](const char *cls) {
        return kit::check(PyObject_IsInstance(exc.ptr(), exceptions.attr(cls).ptr())) == 1;
    };
    nb::object text = nb::steal(PyObject_Str(exc.ptr()));
    if (!text.is_valid()) {
        PyErr_Clear();
        text = nb::str("<unprintable exception>");
    }
    if (is("HTTPError")) {
        nb::object status = nb::none();
        nb::object failed = kit::attr_or(exc, "response", nb::none());
        if (!failed.is_none())
            status = kit::attr_or(failed, "status_code", nb::none());
        else if (response.is_valid())
            status = LUMENOR_GET(response, "status_code");
        kit::logger().error("HTTP error {} for {} {}: {}", status, method, url, text);
    } else if (is("ConnectionError")) {
        kit::logger().error("Connection error for {} {}: {}", method, url, text);
    } else if (is("Timeout")) {
        kit::logger().error("Timeout error for {} {}: {}", method, url, text);
    } else if (is("RequestException")) {
        kit::logger().error("Request error for {} {}: {}", method, url, text);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading answers

/// The bound of an answer read into memory: the module's MAX_RESPONSE_BYTES, read at each
/// request; None for no bound.
nb::object response_bound() {
    nb::object bound = kit::attr_or(kit::this_module(), "MAX_RESPONSE_BYTES", nb::none());
    if (bound.is_none())
        return bound;
    if (!PyLong_Check(bound.ptr()) || PyBool_Check(bound.ptr()) ||
        kit::check(PyObject_RichCompareBool(bound.ptr(), nb::int_(0).ptr(), Py_LT)))
        kit::raise_type_error("MAX_RESPONSE_BYTES must be a non-negative int or None, not " +
                              kit::repr(bound));
    return bound;
}

bool above(nb::handle n, nb::handle bound) {
    return !bound.is_none() &&
           kit::check(PyObject_RichCompareBool(n.ptr(), bound.ptr(), Py_GT)) == 1;
}

[[noreturn]] void raise_too_large(nb::handle response, nb::handle bound) {
    lumenor::data::close_quietly(response);
    nb::object text = nb::str("the answer to {} {} is larger than {} bytes (MAX_RESPONSE_BYTES of "
                              "lumenor.data.fennick)")
                          .attr("format")(LUMENOR_GET(LUMENOR_GET(response, "request"), "method"),
                                          LUMENOR_GET(response, "url"), bound);
    nb::object error =
        kit::import_cached("requests", "exceptions")
            .attr("RequestException")(text, "response"_a = response,
                                      "request"_a = LUMENOR_GET(response, "request"));
    kit::restore_exception(error.release().ptr());
    throw nb::python_error();
}

constexpr Py_ssize_t chunk_bytes = 1 << 16;

/// Reads a streamed answer's body into the response (so that `content`, `text` and `json()`
/// work as usual), refusing it once it passes `bound`: a declared length above the bound is
/// refused before anything is read.
void read_bounded(nb::handle response, nb::handle bound) {
    nb::object content = nb::steal(PyObject_GetAttrString(response.ptr(), "_content"));
    if (!content.is_valid())
        kit::raise_current();
    if (!content.is(Py_False))
        return;  // read already
    if (!bound.is_none()) {
        nb::object declared = LUMENOR_GET(response, "headers").attr("get")("Content-Length");
        if (PyUnicode_Check(declared.ptr())) {
            nb::object digits = declared.attr("strip")();
            if (kit::truthy(digits.attr("isdigit")()) && kit::truthy(digits.attr("isascii")()) &&
                above(nb::int_(digits), bound))
                raise_too_large(response, bound);
        }
    }
    nb::list chunks;
    Py_ssize_t total = 0;
    nb::object n_total = nb::int_(0);
    nb::object chunks_iter = response.attr("iter_content")(chunk_bytes);
    for (nb::handle chunk : chunks_iter) {
        if (!PyBytes_Check(chunk.ptr()))
            kit::raise_type_error("iter_content gave " + kit::py_type_name(chunk) + ", not bytes");
        total += PyBytes_GET_SIZE(chunk.ptr());
        if (above(nb::int_(total), bound))
            raise_too_large(response, bound);
        chunks.append(chunk);
    }
    nb::object body = nb::bytes("").attr("join")(chunks);
    chunks = nb::list();
    LUMENOR_SET(response, "_content", body);
    LUMENOR_SET(response, "_content_consumed", Py_True);
}

/// Writes a streamed answer's body to `file`.
void stream_to(nb::handle response, nb::handle file) {
    nb::object write = file.attr("write");
    for (nb::handle chunk : response.attr("iter_content")(1 << 20))
        write(chunk);
}

/// (scheme, host, port) of a URL, the port filled in for http and https; None when the URL
/// has no host or a port that cannot be read.
nb::object origin_of(nb::handle url) {
    nb::object parts = nb::steal(
        PyObject_CallOneArg(kit::import_cached("urllib.parse", "urlsplit").ptr(), url.ptr()));
    if (!parts.is_valid()) {
        PyErr_Clear();
        return nb::none();
    }
    nb::object scheme = parts.attr("scheme").attr("lower")();
    nb::object host = parts.attr("hostname");
    nb::object port = nb::steal(PyObject_GetAttrString(parts.ptr(), "port"));
    if (!port.is_valid()) {
        PyErr_Clear();
        return nb::none();
    }
    if (host.is_none())
        return nb::none();
    if (port.is_none()) {
        std::string sc = kit::str(scheme);
        if (sc == "http")
            port = nb::int_(80);
        else if (sc == "https")
            port = nb::int_(443);
    }
    return nb::make_tuple(scheme, host, port);
}

/// A response hook of every client's session, run for each answer before requests follows it:
/// a redirect away from the scheme, host and port of the request that carries the client's
/// credentials is refused (requests would send "X-API-Key" along to any host), and the body of
/// a redirect that is followed is read within the bound.
nb::object guard_redirect(kit::Any<"r"> r, nb::kwargs) {
    nb::handle response = r.object;
    if (!kit::truthy(LUMENOR_GET(response, "is_redirect")))
        return nb::none();
    nb::object request = LUMENOR_GET(response, "request");
    nb::object headers = LUMENOR_GET(request, "headers");
    bool credentials =
        kit::check(PySequence_Contains(headers.ptr(), nb::str("X-API-Key").ptr())) == 1 ||
        kit::check(PySequence_Contains(headers.ptr(), nb::str("Authorization").ptr())) == 1;
    nb::object url = LUMENOR_GET(response, "url");
    if (credentials) {
        nb::object location = LUMENOR_GET(response, "headers")["location"];
        nb::object target = kit::import_cached("urllib.parse", "urljoin")(url, location);
        nb::object from = origin_of(url), to = origin_of(target);
        if (from.is_none() || to.is_none() ||
            kit::check(PyObject_RichCompareBool(from.ptr(), to.ptr(), Py_EQ)) != 1) {
            lumenor::data::close_quietly(response);
            nb::object text =
                nb::str(
                    "refused to follow a redirect to {}: the client sends its credentials only to "
                    "the scheme, host and port of its base URL")
                    .attr("format")(target);
            nb::object error =
                kit::import_cached("requests", "exceptions")
                    .attr("RequestException")(text, "response"_a = response, "request"_a = request);
            kit::restore_exception(error.release().ptr());
            throw nb::python_error();
        }
    }
    read_bounded(response, response_bound());
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Requests

/// What a request does with the answer's body.
enum class Body {
    as_asked,   ///< the caller passed `stream`: requests' own reading
    bounded,    ///< read into memory within MAX_RESPONSE_BYTES
    to_file,    ///< written to a file (an error answer is read within the bound)
    discarded,  ///< not read (an error answer is read within the bound)
};

nb::object perform(nb::handle self, nb::handle method, nb::handle endpoint, nb::handle params,
                   nb::handle json, nb::handle kwargs, Body body, nb::handle sink = nb::handle()) {
    nb::object url = LUMENOR_GET(self, "base_url") + endpoint;
    nb::dict keywords;
    keywords["method"] = method;
    keywords["url"] = url;
    keywords["params"] = params;
    keywords["json"] = json;
    nb::object timeout = LUMENOR_GET(self, "timeout");
    keywords["timeout"] = timeout;
    keywords["verify"] = LUMENOR_GET(self, "verify_ssl");
    if (body != Body::as_asked)
        keywords["stream"] = true;
    nb::object call = LUMENOR_GET(LUMENOR_GET(self, "session"), "request");
    nb::object response;
    nb::object late;  // the time-out error that replaces a failure caused by the deadline
    try {
        nb::object bound = body == Body::as_asked ? nb::none() : response_bound();
        double seconds = PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr())
                             ? nb::cast<double>(timeout)
                             : 0.0;
        Deadline deadline(seconds);
        nb::handle exceptions = kit::import_cached("requests", "exceptions");
        auto too_late = [&](nb::handle cause) {
            nb::object text = nb::str("{} {} did not complete within its time-out of {} s")
                                  .attr("format")(method, url, timeout);
            late = exceptions.attr("ReadTimeout")(
                text, "request"_a = kit::attr_or(cause, "request", nb::none()));
            if (!cause.is_none())
                PyException_SetCause(late.ptr(), Py_NewRef(cause.ptr()));
        };
        try {
            response = kit::call_with_keywords(call, keywords, kwargs);
            if (body != Body::as_asked) {
                bool failed =
                    kit::check(PyObject_RichCompareBool(LUMENOR_GET(response, "status_code").ptr(),
                                                        nb::int_(400).ptr(), Py_GE)) == 1;
                if (body == Body::bounded || failed)
                    read_bounded(response, bound);
                else if (body == Body::to_file)
                    stream_to(response, sink);
                else
                    response.attr("close")();
            }
            if (deadline.fired() && body != Body::as_asked)
                too_late(nb::none());  // the answer was cut short when the time ran out
        } catch (nb::python_error &e) {
            bool fired = deadline.fired();
            deadline.end();
            if (!fired || !e.matches(exceptions.attr("RequestException")) ||
                e.matches(exceptions.attr("Timeout")))
                throw;
            too_late(e.value());
        }
        if (late.is_valid()) {
            kit::restore_exception(Py_NewRef(late.ptr()));
            throw nb::python_error();
        }
        deadline.end();
        response.attr("raise_for_status")();
        return response;
    } catch (nb::python_error &e) {
        log_failure(e.value(), method, url, response);
        throw;
    }
}

nb::object request(nb::handle self, kit::Str<"method"> method, kit::Str<"endpoint"> endpoint,
                   kit::Dict<"params", kit::none> params, kit::Dict<"json", kit::none> json,
                   nb::kwargs kwargs) {
    bool asked = kit::check(PyDict_Contains(kwargs.ptr(), nb::str("stream").ptr())) == 1;
    return perform(self, method.object, endpoint.object, params.object, json.object, kwargs,
                   asked ? Body::as_asked : Body::bounded);
}

void client_close(nb::handle self) {
    LUMENOR_GET(self, "session").attr("close")();
    kit::logger().info("Closed BackendAPIClient session");
}

std::string client_repr(nb::handle self) {
    bool authenticated =
        kit::truthy(LUMENOR_GET(self, "api_key")) || kit::truthy(LUMENOR_GET(self, "jwt_token"));
    return "BackendAPIClient(base_url='" + kit::str(LUMENOR_GET(self, "base_url")) + "', " +
           (authenticated ? "authenticated" : "unauthenticated") + ")";
}

// ---------------------------------------------------------------------------------------------
// Endpoints

/// "/datasets/" and the id as one percent-encoded path segment: an id can name no other path
/// ("abc#1", "../health", "huggingface/import", "abc?split=test" stay inside their data set).
nb::object dataset_path(nb::handle dataset_id) {
    for (const char *refused : {"", ".", ".."})
        if (kit::check(PyObject_RichCompareBool(dataset_id.ptr(), nb::str(refused).ptr(), Py_EQ)))
            kit::raise_value_error("Invalid dataset_id " + kit::repr(dataset_id) +
                                   ": an id cannot be empty, '.' or '..'");
    nb::object quoted = kit::import_cached("urllib.parse", "quote")(dataset_id, "safe"_a = "");
    return nb::str("/datasets/") + quoted;
}

nb::object call_request(nb::handle self, const char *method, nb::handle endpoint,
                        nb::handle params = nb::none(), nb::handle json = nb::none()) {
    return self.attr("_request")(method, endpoint, "params"_a = params, "json"_a = json);
}

nb::object list_datasets(nb::handle self, kit::Str<"source", kit::none> source,
                         kit::Int<"limit", kit::none> limit, kit::Int<"offset", 0> offset) {
    nb::dict query;
    query["offset"] = offset.object;
    if (kit::truthy(source.object))
        query["source"] = source.object;
    if (!limit.is_none() && kit::truthy(limit.object))
        query["limit"] = limit.object;
    nb::object response = call_request(self, "GET", nb::str("/datasets"), query);
    nb::object body = response.attr("json")();
    nb::list records;
    for (nb::handle item : body)
        records.append(info_from(item));
    kit::logger().info("Listed {} datasets from backend", nb::int_(PyList_GET_SIZE(records.ptr())));
    return records;
}

nb::object get_dataset(nb::handle self, kit::Str<"dataset_id"> dataset_id) {
    nb::object path = dataset_path(dataset_id.object);
    nb::object response = call_request(self, "GET", path);
    nb::object record = info_from(response.attr("json")());
    kit::logger().info("Retrieved dataset: {!r}", record);
    return record;
}

/// Closes a file on every way out of a scope (an error already on its way out is kept).
struct FileCloser {
    nb::object *file;
    ~FileCloser() {
        if (file->is_valid())
            lumenor::data::close_quietly(*file);
    }
};

nb::object download(nb::handle self, kit::Str<"dataset_id"> dataset_id,
                    kit::Str<"split", "train"_fs> split, kit::Str<"format", "numpy"_fs> format) {
    std::string fmt = format.value();
    if (fmt != "numpy" && fmt != "json" && fmt != "csv")
        kit::raise_value_error("Unsupported format: " + fmt + ". Use 'numpy', 'json', or 'csv'");
    nb::object path = dataset_path(dataset_id.object) + nb::str("/download");
    nb::dict query;
    query["split"] = split.object;
    query["format"] = format.object;
    nb::handle np = kit::import_cached("numpy");
    // The client's own _request streams an archive to a temporary file and leaves a CSV answer
    // unread; a replaced _request is called as it is and its answer read whole.
    bool own = own_request.is_own(self);
    if (fmt == "numpy") {
        nb::object stream;
        FileCloser closer{&stream};
        if (own) {
            stream = kit::import_cached("tempfile", "TemporaryFile")();
            perform(self, nb::str("GET"), path, query, nb::none(), nb::dict(), Body::to_file,
                    stream);
            stream.attr("seek")(0);
        } else {
            nb::object response = call_request(self, "GET", path, query);
            stream = kit::import_cached("io", "BytesIO")(LUMENOR_GET(response, "content"));
        }
        nb::object archive = np.attr("load")(stream, "allow_pickle"_a = false);
        nb::object x, y;
        try {
            x = archive["x"];
            y = archive["y"];
        } catch (...) {
            lumenor::data::close_archive(archive);
            throw;
        }
        lumenor::data::close_archive(archive);
        Py_ssize_t n = kit::py_len(x);
        kit::logger().info("Downloaded {} split for dataset {}: {} samples", split.object,
                           dataset_id.object, nb::int_(n));
        return nb::make_tuple(x, y);
    }
    if (fmt == "csv" && own) {
        perform(self, nb::str("GET"), path, query, nb::none(), nb::dict(), Body::discarded);
        kit::raise(PyExc_NotImplementedError, "CSV format support not yet implemented");
    }
    nb::object response = call_request(self, "GET", path, query);
    if (fmt == "json") {
        nb::object body = response.attr("json")();
        nb::object x = np.attr("array")(body["x"]);
        nb::object y = np.attr("array")(body["y"]);
        return nb::make_tuple(x, y);
    }
    kit::raise(PyExc_NotImplementedError, "CSV format support not yet implemented");
}

nb::object import_hf(nb::handle self, kit::Str<"dataset_name"> dataset_name,
                     kit::Str<"dataset_config", kit::none> dataset_config,
                     kit::Dict<"split_mapping", kit::none> split_mapping) {
    nb::dict body;
    body["dataset_name"] = dataset_name.object;
    if (kit::truthy(dataset_config.object))
        body["dataset_config"] = dataset_config.object;
    if (kit::truthy(split_mapping.object))
        body["split_mapping"] = split_mapping.object;
    nb::object response =
        call_request(self, "POST", nb::str("/datasets/huggingface/import"), nb::none(), body);
    nb::object record = info_from(response.attr("json")(), nb::str("huggingface"));
    kit::logger().info("Imported HuggingFace dataset: {!r}", record);
    return record;
}

bool delete_dataset(nb::handle self, kit::Str<"dataset_id"> dataset_id) {
    nb::object path = dataset_path(dataset_id.object);
    call_request(self, "DELETE", path);
    kit::logger().info("Deleted dataset {}", dataset_id.object);
    return true;
}

nb::object statistics(nb::handle self, kit::Str<"dataset_id"> dataset_id) {
    nb::object path = dataset_path(dataset_id.object) + nb::str("/statistics");
    nb::object value = call_request(self, "GET", path).attr("json")();
    kit::logger().info("Retrieved statistics for dataset {}", dataset_id.object);
    if (!value.is_none() && !PyDict_Check(value.ptr()))
        kit::raise_type_error("Expected dict, got " + kit::py_type_name(value));
    return value;
}

nb::object create_pipeline(nb::handle self, kit::Str<"dataset_id"> dataset_id,
                           kit::List<"transformations"> transformations) {
    nb::dict body;
    body["dataset_id"] = dataset_id.object;
    body["transformations"] = transformations.object;
    nb::object response =
        call_request(self, "POST", nb::str("/datasets/augmentation/pipeline"), nb::none(), body);
    nb::object pipeline_id = response.attr("json")()["pipeline_id"];
    kit::logger().info("Created augmentation pipeline {} for dataset {}", pipeline_id,
                       dataset_id.object);
    if (!pipeline_id.is_none() && !PyUnicode_Check(pipeline_id.ptr()))
        kit::raise_type_error("Expected str, got " + kit::py_type_name(pipeline_id));
    return pipeline_id;
}

bool health_check(nb::handle self) {
    try {
        nb::object response = call_request(self, "GET", nb::str("/health"));
        return kit::check(PyObject_RichCompareBool(LUMENOR_GET(response, "status_code").ptr(),
                                                   nb::int_(200).ptr(), Py_EQ)) == 1;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().error("Health check failed: {}", text_of(e));
    }
    return false;
}

}  // namespace lumenor::data_fennick

using namespace lumenor::data_fennick;

LUMENOR_MODULE(m) {
    nb::module_::import_("logging");
    nb::module_::import_("dataclasses");
    nb::module_::import_("io");
    bool have = true;
    try {
        m.attr("requests") = nb::module_::import_("requests");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        have = false;
    }
    m.attr("REQUESTS_AVAILABLE") = nb::bool_(have);
    if (have) {
        // Connection pools that register each connection with the call that takes it, so that
        // the call's deadline can end it (see _request).
        nb::object http = kit::ClassBuilder(m, "_DeadlineHTTPConnection",
                                            nb::make_tuple(kit::import_cached("urllib3.connection",
                                                                              http_connection)))
                              .doc("A urllib3 connection whose socket the client's per-call "
                                   "deadline can shut down.")
                              .def("connect", &connection_connect<http_connection>)
                              .finish();
        nb::object https = kit::ClassBuilder(m, "_DeadlineHTTPSConnection",
                                             nb::make_tuple(kit::import_cached("urllib3.connection",
                                                                               https_connection)))
                               .doc("A urllib3 connection whose socket the client's per-call "
                                    "deadline can shut down.")
                               .def("connect", &connection_connect<https_connection>)
                               .finish();
        for (auto [name, base, conn] :
             {std::tuple{"_DeadlineHTTPConnectionPool", "HTTPConnectionPool", http},
              std::tuple{"_DeadlineHTTPSConnectionPool", "HTTPSConnectionPool", https}}) {
            kit::ClassBuilder(m, name,
                              nb::make_tuple(kit::import_cached("urllib3.connectionpool", base)))
                .doc("A urllib3 pool whose connections the client's per-call deadline can shut "
                     "down.")
                .def("_get_conn", &pool_get_conn)
                .attr("ConnectionCls", conn)
                .finish();
        }
        expire_function =
            kit::function<false>("_expire", "_expire", kit::module_path,
                                 [](kit::Int<"call"> id) { expire(uint64_t(id.value())); })
                .release()
                .ptr();
        redirect_guard_function = kit::function<false>("_guard_redirect", "_guard_redirect",
                                                       kit::module_path, &guard_redirect)
                                      .release()
                                      .ptr();
    }
    have = true;
    try {
        m.attr("np") = nb::module_::import_("numpy");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        have = false;
    }
    m.attr("NUMPY_AVAILABLE") = nb::bool_(have);
    // Where a client goes when no base URL is given: a local development server. Read at
    // each construction, so callers and tests can point the defaults elsewhere.
    m.attr("DEFAULT_BASE_URL") = nb::str("http://localhost:8000");

    info_cls = kit::RecordBuilder(m, "BackendDatasetInfo")
                   .doc("Container for backend dataset information.")
                   .field("id")
                   .field("name")
                   .field("source")
                   .field("description", kit::Kind::any, kit::Default::none)
                   .field("num_samples", kit::Kind::any, kit::Default::none)
                   .field("num_classes", kit::Kind::any, kit::Default::none)
                   .field("splits", kit::Kind::any, kit::Default::none)
                   .field("metadata", kit::Kind::any, kit::Default::none)
                   .def("__repr__", &info_repr)
                   .finish()
                   .type();
    info_cls.inc_ref();

    // The largest answer read into memory, in bytes (None: no bound); read at each request. A
    // NumPy download streams to a temporary file and has no such bound.
    m.attr("MAX_RESPONSE_BYTES") = nb::int_(64 << 20);

    nb::object client =
        kit::ClassBuilder(m, "BackendAPIClient")
            .doc("A synchronous client of the dataset service.\n\n"
                 "    with BackendAPIClient('http://127.0.0.1:8000', api_key='key') as client:\n"
                 "        x, y = client.download_dataset_data('mnist-small', split='test')")
            .def("__init__", &client_init)
            .def("_request", &request, kit::plain,
                 "One request to base_url + endpoint; an error status raises, every failure is "
                 "logged once. "
                 "The client's timeout bounds the whole call, not each socket read. The answer is "
                 "read within "
                 "MAX_RESPONSE_BYTES (a larger one raises requests.RequestException) unless stream "
                 "is passed. "
                 "A redirect to another scheme, host or port is refused while the request carries "
                 "credentials.")
            .def("list_datasets", &list_datasets, kit::plain,
                 "The service's data sets (GET /datasets).")
            .def("get_dataset", &get_dataset, kit::plain, "One data set's description.")
            .def("download_dataset_data", &download, kit::plain,
                 "(x, y) of one split, as NumPy arrays; a NumPy archive streams to a temporary "
                 "file, without the bound "
                 "of MAX_RESPONSE_BYTES.")
            .def("import_huggingface_dataset", &import_hf, kit::plain,
                 "Has the service import a hub data set.")
            .def("delete_dataset", &delete_dataset, kit::plain,
                 "Deletes a data set on the service; True.")
            .def("get_dataset_statistics", &statistics, kit::plain,
                 "The service's statistics of a data set.")
            .def("create_augmentation_pipeline", &create_pipeline, kit::plain,
                 "A pipeline id from the service.")
            .def("health_check", &health_check, kit::plain,
                 "Whether GET /health answers 200; never raises.")
            .def("close", &client_close, kit::plain, "Closes the session.")
            .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
            .def("__exit__", [](nb::handle self, kit::Any<"exc_type">, kit::Any<"exc_val">,
                                kit::Any<"exc_tb">) { self.attr("close")(); })
            .def("__repr__", &client_repr)
            .finish();
    own_request = kit::OwnMethod(client, "_request");

    kit::def(
        m, "create_fennick",
        [](BaseUrl base_url, kit::Str<"api_key", kit::none> api_key,
           kit::Str<"jwt_token", kit::none> jwt_token) {
            return kit::this_module().attr("BackendAPIClient")("base_url"_a = base_url.object,
                                                               "api_key"_a = api_key.object,
                                                               "jwt_token"_a = jwt_token.object);
        },
        kit::plain,
        "A BackendAPIClient (time-out 30 s, TLS verified) for the service at base_url.");
}
