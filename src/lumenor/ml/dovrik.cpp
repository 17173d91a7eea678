// The concurrent IonQ REST client: one job per circuit, all sent at once over one pooled
// aiohttp session with retries and back-off, parallel polling, results and cancellation.
//
// It speaks IonQ's v0.4 job API: "Authorization: apiKey <key>", jobs of type
// "ionq.circuit.v1" with the target under "backend", results from the job's results
// endpoints, and cancellation by PUT .../status/cancel (DELETE would remove the job).
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {

namespace {

// The numeric values double as positions in job_statuses: get_job_status casts a found position
// straight back to this type. Members and table entries must therefore stay in the same order, and
// a new state has to be added to both at the same place.
enum class JobStatus : uint8_t { READY, SUBMITTED, RUNNING, COMPLETED, CANCELED, FAILED };
// The lookup by text yields a position, not a name. "running" stands at position 2 and RUNNING has
// the value 2; swapping two entries would still compile and would report wrong states.
inline constexpr auto job_statuses = kit::make_enum_table(
    kit::EnumEntry{"READY", "ready"}, kit::EnumEntry{"SUBMITTED", "submitted"},
    kit::EnumEntry{"RUNNING", "running"}, kit::EnumEntry{"COMPLETED", "completed"},
    kit::EnumEntry{"CANCELED", "canceled"}, kit::EnumEntry{"FAILED", "failed"});
// Two entries with the same text would make the lookup from a service status ambiguous, so a
// duplicate stops the build.
static_assert(job_statuses.values_unique());
using PyJobStatus = kit::StrEnum<JobStatus, job_statuses>;

// Empty until the module initialiser has built the record type; make_result depends on that having
// happened first.
kit::Record batch_job_result;

// Published as the module attribute IONQ_API_ROOT. The constructor reads that attribute, not this
// constant, so a value assigned to it from Python applies to clients made afterwards without a
// base_url.
constexpr const char *default_root = "https://api.ionq.co";
/// The job metadata key under which every job of a batch carries that batch's mark.
constexpr const char *batch_marker_key = "lumenor_batch";

nb::handle asyncio(const char *name) { return kit::import_cached("asyncio", name); }
nb::handle aiohttp(const char *name) { return kit::import_cached("aiohttp", name); }

// A monotonic clock for the polling deadline: setting the machine's wall clock while a job is
// polled neither shortens nor extends its time-out. The number has a meaning only as the
// difference of two calls.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

/// An error's text for the log; its type name when the text is empty (time-outs).
std::string error_text(nb::handle exc) {
    std::string text = kit::str(exc);
    return text.empty() ? kit::py_type_name(exc) : text;
}

/// The exception object of a caught Python error.
nb::object exception_of(const nb::python_error &e) { return nb::borrow(e.value()); }

// Makes `exc` the current Python error and throws the nanobind exception that picks it up. The
// coroutines below often keep an error in a variable and raise it later through this function,
// because C++ does not allow co_await inside a catch block.
[[noreturn]] void rethrow(nb::handle exc) {
    kit::restore_exception(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

nb::object job_path(nb::handle self, nb::handle job_id) {
    // Ids go into the path percent-encoded: an id holding "/" or ".." names no other resource.
    nb::object quoted = kit::import_cached("urllib.parse", "quote")(job_id, "safe"_a = "");
    // An id of "a/b" becomes the single segment "a%2Fb" after "/jobs/". Callers append further
    // parts, such as "/status/cancel", to the result.
    return nb::str(LUMENOR_GET(self, "base_url")) + nb::str("/jobs/") + quoted;
}

/// Releases an aiohttp response however the request's block ends.
struct Released {
    nb::object response;
    // A destructor is noexcept unless declared otherwise, so a Python error leaving it would end
    // the process; a failing release is dropped for that reason.
    ~Released() {
        if (!response.is_valid())
            return;
        try {
            response.attr("release")();
        } catch (nb::python_error &) {
        }
    }
};

/// A response error of aiohttp (a status error, a body of the wrong content type) carries the
/// headers of its request, the API key among them, and shows them in its repr: they are taken
/// out, in place, so that the error keeps its type, status, URL and the server's message.
void strip_request_headers(nb::handle exc) {
    // The check answers 1, 0 or -1 (the check itself failed). Both 0 and -1 leave the error as it
    // is, and clearing afterwards makes sure that the -1 case leaves no stray Python error set.
    if (PyObject_IsInstance(exc.ptr(), aiohttp("ClientResponseError").ptr()) != 1) {
        PyErr_Clear();
        return;
    }
    nb::object info = kit::optional_attr(exc, "request_info");
    if (!info.is_valid() || info.is_none())
        return;
    try {
        // A multidict is used because a header name may occur more than once. Names are compared
        // in lower case, since HTTP header names ignore case: "Authorization" is dropped, while
        // "Content-Type" is copied with its own spelling.
        nb::object kept = kit::import_cached("multidict", "CIMultiDict")();
        for (nb::handle pair : info.attr("headers").attr("items")()) {
            std::string name = kit::str(pair[0]);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (name != "authorization" && name != "proxy-authorization" && name != "cookie" &&
                name != "x-api-key")
                kept.attr("add")(pair[0], pair[1]);
        }
        // aiohttp exposes the headers as a read-only view, so nothing can be deleted from them.
        // The filtered copy is wrapped in the same kind of view and a new request info of the same
        // type is built around it.
        nb::object proxy = kit::import_cached("multidict", "CIMultiDictProxy")(kept);
        nb::object clean = nb::handle((PyObject *) Py_TYPE(info.ptr()))(
            info.attr("url"), info.attr("method"), proxy, info.attr("real_url"));
        // aiohttp's error holds the request info twice, as an attribute and as the first of its
        // args. Both must be replaced, or the old headers could still be reached and printed
        // through args.
        LUMENOR_SET(exc, "request_info", clean);
        LUMENOR_SET(exc, "args", nb::make_tuple(clean, kit::attr_or(exc, "history", nb::tuple())));
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        // Whatever the headers were, none of them leaves with the error; its text still names the URL.
        nb::object bare = kit::import_cached("types", "SimpleNamespace")(
            "url"_a = kit::attr_or(info, "url", nb::none()),
            "method"_a = kit::attr_or(info, "method", nb::none()), "headers"_a = nb::dict(),
            "real_url"_a = kit::attr_or(info, "real_url", nb::none()));
        // This object offers the four attributes read above, with an empty header dict, so code
        // that asks the error for its URL or method keeps working. The redirect history is
        // replaced by an empty tuple here.
        LUMENOR_SET(exc, "request_info", bare);
        LUMENOR_SET(exc, "args", nb::make_tuple(bare, nb::tuple()));
    }
}

/// The response's status error, without the request's headers.
void raise_for_status(nb::handle response) {
    // 400 is also the limit of aiohttp's own raise_for_status, so that call raises whenever it is
    // reached. The error is edited in place, and the bare throw then passes on the same object.
    if (nb::cast<int>(response.attr("status")) < 400)
        return;
    try {
        response.attr("raise_for_status")();
    } catch (nb::python_error &e) {
        strip_request_headers(e.value());
        throw;
    }
}

/// One request through the client's session: fails on a status of 400 or above; the decoded
/// JSON body when `read`, else none.
kit::Coro request(nb::object self, nb::str method, nb::object url, bool read) {
    // The session is used as it stands and is not opened here. The public methods await
    // _ensure_session before their first request; until then the attribute is None and the call
    // below fails.
    nb::object session = LUMENOR_GET(self, "session");
    nb::object response = co_await session.attr("request")(method, url);
    // The guard exists before the status is checked, so the connection is given back on an error
    // status, on an unread body and on success alike. The pool is limited to max_connections, and
    // responses left open would use it up.
    Released guard{response};
    raise_for_status(response);
    // Cancellation passes `read` as false: the status alone tells whether the request worked, and
    // the body is left alone.
    if (!read)
        co_return nb::none();
    nb::object body, failure;
    try {
        body = co_await response.attr("json")();
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        failure = exception_of(e);
    }
    // A reply that is not declared as JSON makes aiohttp's json() raise a response error too. It
    // holds the request's headers just as a status error does, so it takes the same path through
    // strip_request_headers.
    if (failure.is_valid()) {
        strip_request_headers(failure);
        rethrow(failure);
    }
    co_return body;
}

// Set by the module initialiser and hooked into each new session by ensure_session. It is a raw
// pointer to a reference that is not given back, so no static destructor touches Python when the
// process ends.
PyObject *mark_sent_function = nullptr;  // kept for the process

/// The client's own submission methods, which take the batch's job metadata. A subclass's
/// override of either is called as before, without `metadata` (its jobs are then found by name
/// alone when their submission goes unanswered).
PyObject *own_submit_with_retry = nullptr;  // kept for the process
PyObject *own_submit_single = nullptr;      // kept for the process

/// Whether `self`'s class still has the client's own `name` (none of its subclasses replaced it).
bool own_method(nb::handle self, PyObject *name, PyObject *own) {
    // The attribute is looked up on the type and compared by identity with the function noted at
    // module start; an override is a different object. When the lookup finds nothing the answer is
    // false, and the method is then called without metadata.
    nb::object found = kit::optional_attr((PyObject *) Py_TYPE(self.ptr()), name);
    return found.is_valid() && found.ptr() == own;
}

/// A private copy of a caller's list, for walks whose steps run Python code (an overridable
/// method, the event loop) that may change the caller's list.
nb::list snapshot(nb::handle list) {
    // The copy is shallow: later changes to the caller's list have no effect, but the items
    // themselves, such as the circuit dicts, are still shared with the caller.
    return nb::steal<nb::list>(kit::check(PySequence_List(list.ptr())));
}

// Callers run this before creating the first coroutine, so one wrong item stops the whole call
// before a request goes out. The check is exact: instances of a str subclass are refused as well.
void require_text_items(nb::handle list, const char *argument) {
    for (nb::handle item : list)
        if (!PyUnicode_CheckExact(item.ptr()))
            kit::raise_argument_type(argument, "str", item);
}

// ---------------------------------------------------------------------------------------------
// Session and submission

kit::Coro ensure_session(nb::object self) {
    // A closed session is replaced like a missing one, so a client can be used again after
    // close(). Nothing is awaited between this test and the assignment of the new session, so two
    // tasks on the same event loop cannot both create one here.
    nb::object session = LUMENOR_GET(self, "session");
    if (session.is_none() || nb::cast<bool>(session.attr("closed"))) {
        // The limit is what bounds the parallel work. With max_connections 5 and a batch of 20
        // circuits, 20 submissions start together but five hold a connection; the others wait
        // inside aiohttp, and that wait counts towards the request's total time-out.
        nb::object connector =
            aiohttp("TCPConnector")("limit"_a = LUMENOR_GET(self, "max_connections"));
        nb::object trace = aiohttp("TraceConfig")();
        // The hook runs once aiohttp has sent a request's headers. submit_single relies on it to
        // tell a failure before sending, which may be repeated, from one after sending, which may
        // already have made a job.
        trace.attr("on_request_headers_sent").attr("append")(nb::handle(mark_sent_function));
        nb::dict headers;
        // The key is a default header of the session, so single requests need not add it. This is
        // also why any response error of this session carries it and has to pass through
        // strip_request_headers.
        headers["Authorization"] = nb::str("apiKey ") + nb::str(LUMENOR_GET(self, "api_key"));
        headers["Content-Type"] = "application/json";
        nb::list traces;
        traces.append(trace);
        nb::object fresh = aiohttp("ClientSession")(
            "connector"_a = connector, "timeout"_a = LUMENOR_GET(self, "timeout"),
            "headers"_a = headers, "trace_configs"_a = traces);
        LUMENOR_SET(self, "session", fresh);
    }
    co_return nb::none();
}

kit::Coro close_session(nb::object self) {
    // The closed session stays in the attribute; ensure_session recognises it by its `closed`
    // flag. Closing twice, or before any session was opened, does nothing.
    nb::object session = LUMENOR_GET(self, "session");
    if (!session.is_none() && !nb::cast<bool>(session.attr("closed")))
        co_await session.attr("close")();
    co_return nb::none();
}

/// True for the failures after which a sent POST may still have created its job: no answer
/// came (time-out, dropped connection, broken body).
bool unanswered(nb::handle exc) {
    // ClientConnectionError also covers a connection that was never made, so the class alone does
    // not prove that anything was sent. Where that is still open, submit_single asks for its
    // `sent` flag as well.
    return PyObject_IsInstance(exc.ptr(), PyExc_TimeoutError) == 1 ||
           PyObject_IsInstance(exc.ptr(), aiohttp("ClientConnectionError").ptr()) == 1 ||
           PyObject_IsInstance(exc.ptr(), aiohttp("ClientPayloadError").ptr()) == 1;
}

kit::Coro submit_single(nb::object self, nb::object circuit, nb::object target, nb::object shots,
                        nb::object name, nb::object metadata) {
    nb::dict body;
    body["type"] = "ionq.circuit.v1";
    body["backend"] = target;
    body["name"] = name;
    body["shots"] = shots;
    body["input"] = circuit;
    // Without metadata the field is left out of the body altogether rather than sent as null.
    if (!metadata.is_none())
        body["metadata"] = metadata;
    // This dict is the channel from the trace hook: it travels as the request's trace context and
    // mark_sent writes true into it. It is made anew for each call, so parallel submissions do not
    // see each other's flag.
    nb::dict sent;
    sent["sent"] = false;
    nb::object session = LUMENOR_GET(self, "session");
    nb::object url = nb::str(LUMENOR_GET(self, "base_url")) + nb::str("/jobs");
    nb::object response, failure;
    try {
        response =
            co_await session.attr("post")(url, "json"_a = body, "trace_request_ctx"_a = sent);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) {
            // Cancelled after the request went out: the job may exist, and the batch looks it up.
            if (nb::cast<bool>(sent["sent"]))
                PyObject_SetAttrString(e.value().ptr(), "request_sent", Py_True);
            throw;
        }
        failure = exception_of(e);
    }
    if (failure.is_valid()) {
        // Both conditions are needed. A refused connection leaves `sent` false, so the error stays
        // unmarked and submit_with_retry may post again; a time-out after the headers went out is
        // marked, and the POST is not repeated.
        if (nb::cast<bool>(sent["sent"]) && unanswered(failure))
            PyObject_SetAttrString(failure.ptr(), "request_sent", Py_True);
        rethrow(failure);
    }
    Released guard{response};
    // An error status is an answer, so the failure raised here carries no request_sent mark and
    // counts as one that may be retried.
    raise_for_status(response);
    nb::object data;
    try {
        data = co_await response.attr("json")();
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) {
            // A status below 400 has already arrived at this point, so the service has had the
            // POST. A cancellation while the body is read is therefore marked without looking at
            // `sent`.
            PyObject_SetAttrString(e.value().ptr(), "request_sent", Py_True);
            throw;
        }
        failure = exception_of(e);
    }
    if (failure.is_valid()) {
        // The id was in the body that got lost, so the job can be found only by its name and mark.
        // The flag `sent` need not be asked, as the response had already begun.
        if (unanswered(failure))
            PyObject_SetAttrString(failure.ptr(), "request_sent", Py_True);
        strip_request_headers(failure);
        rethrow(failure);
    }
    // The id must be text because it goes into request paths later and cancel_jobs refuses
    // anything but str.
    nb::object id = data["id"];
    if (!PyUnicode_Check(id.ptr()))
        kit::raise_type_error("the job id must be text, got " + kit::py_type_name(id) + ": " +
                              kit::repr(id));
    co_return id;
}

kit::Coro submit_with_retry(nb::object self, nb::object circuit, nb::object target,
                            nb::object shots, nb::object name, nb::object metadata) {
    // The limit is tested only after a failed try, so at least one submission is made whatever the
    // number is. The constructor refuses values below 1.
    int64_t attempts = nb::cast<int64_t>(LUMENOR_GET(self, "retry_attempts"));
    for (int64_t attempt = 0;; ++attempt) {
        nb::object failure;
        try {
            nb::object id;
            // An override may be written without a metadata parameter and would fail on a fifth
            // argument, so only the client's own method receives it.
            if (own_method(self, LUMENOR_INTERN("_submit_single"), own_submit_single))
                id = co_await self.attr("_submit_single")(circuit, target, shots, name, metadata);
            else
                id = co_await self.attr("_submit_single")(circuit, target, shots, name);
            co_return id;
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            failure = exception_of(e);
        }
        // The mark is an attribute set by submit_single on the error object. An error without it,
        // for example one raised by an override that does not set it, is treated as repeatable.
        nb::object sent = kit::optional_attr(failure, "request_sent");
        if (sent.is_valid() && kit::truthy(sent)) {
            // The service may have created the job; sending the POST again would make a
            // second one, billed as well.
            kit::logger().error("Submission of {} got no answer after the request was sent; "
                                "not resent, so that no duplicate job is created: {}",
                                name, error_text(failure));
            rethrow(failure);
        }
        if (attempt < attempts - 1) {
            // The wait doubles with each failure: 1 s, 2 s, 4 s and so on. With the default of
            // three attempts the waits are 1 s and 2 s, and the third failure is raised. Limiting
            // the exponent to 62 keeps the shift inside int64_t.
            int64_t wait = int64_t(1) << std::min<int64_t>(attempt, 62);
            kit::logger().warning("Submission failed (attempt {}), retrying in {}s: {}",
                                  attempt + 1, wait, error_text(failure));
            co_await asyncio("sleep")(wait);
            continue;
        }
        kit::logger().error("Submission failed after {} attempts", attempts);
        rethrow(failure);
    }
}

nb::object get_key(nb::handle mapping, const char *key);

// The error may lack the attribute altogether, which means that nothing is known to have been
// sent.
bool request_was_sent(nb::handle exc) {
    nb::object sent = kit::optional_attr(exc, "request_sent");
    return sent.is_valid() && kit::truthy(sent);
}

/// One circuit of a batch: notes the id it got, or its name when its POST went out and no
/// answer came (the job may exist all the same), so that a failed or cancelled batch can
/// cancel every job it made.
kit::Coro tracked_submission(nb::object submission, nb::object name, nb::list created,
                             nb::list unanswered) {
    // Both lists are shared by the submissions of a batch and read by submit_concurrent once they
    // have ended. The catch below also takes cancellation, so a POST cut short by a cancelled
    // batch is noted too; the error then goes on unchanged.
    try {
        nb::object id = co_await submission;
        // Ids are appended in the order in which answers arrive, not in circuit order. The list
        // serves for cleaning up; the ids returned to the caller are taken from gather's outcomes
        // instead.
        created.append(id);
        co_return id;
    } catch (nb::python_error &e) {
        if (request_was_sent(e.value()))
            unanswered.append(name);
        throw;
    }
}

/// Seconds since the Unix epoch at which a listed job was submitted; none when the record
/// does not say.
nb::object submitted_at(nb::handle record) {
    nb::object at = get_key(record, "submitted_at");
    if (at.is_valid() && PyUnicode_Check(at.ptr())) {
        try {
            // Older Pythons' fromisoformat does not accept a trailing "Z". Written as "+00:00",
            // the time also carries its offset, so timestamp() does not read it as local time:
            // "12:00:00Z" becomes "12:00:00+00:00".
            nb::object text = at.attr("replace")("Z", "+00:00");
            return kit::import_cached("datetime", "datetime")
                .attr("fromisoformat")(text)
                .attr("timestamp")();
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
        }
    }
    // Reached when submitted_at is absent, is not text or cannot be parsed. A number found here is
    // taken as the epoch time itself.
    nb::object request = get_key(record, "request");  // v0.3
    if (request.is_valid() && (PyLong_Check(request.ptr()) || PyFloat_Check(request.ptr())))
        return request;
    return nb::none();
}

/// Clocks of the service and of this machine may differ by this much (seconds).
constexpr double clock_slack = 60.0;

/// The (id, name) pairs of unfinished jobs named in `names` that carry the batch's `marker` in
/// their metadata (a record without metadata is taken by name, when it was submitted since
/// `since`, seconds since the Unix epoch) and whose id is not in `known`, from the service's
/// job list (newest first, page by page until the jobs are older).
kit::Coro find_jobs(nb::object self, nb::list names, double since, nb::list known,
                    nb::object marker) {
    nb::list found;
    nb::object cursor = nb::none();
    // The bound ends the walk even if the service keeps returning a cursor: 20 pages of 100 jobs
    // are at most 2000 records for one lookup.
    for (int page = 0; page < 20; ++page) {
        nb::object url = nb::str(LUMENOR_GET(self, "base_url")) + nb::str("/jobs?limit=100");
        if (!cursor.is_none())
            url = url + nb::str("&next=") +
                  kit::import_cached("urllib.parse", "quote")(cursor, "safe"_a = "");
        nb::object body = co_await request(self, nb::str("GET"), url, true);
        nb::object jobs = get_key(body, "jobs");
        if (!jobs.is_valid() || !PyList_Check(jobs.ptr()))
            break;
        bool older = false;
        for (nb::handle job : nb::steal<nb::list>(kit::check(PySequence_List(jobs.ptr())))) {
            nb::object at = submitted_at(job);
            // With `since` at 1000 and 60 s of slack, a job submitted at 939 is too old and one at
            // 945 is still considered. A record that gives no time is not dropped by age.
            if (!at.is_none() && nb::cast<double>(at) < since - clock_slack) {
                older = true;
                continue;
            }
            nb::object id = get_key(job, "id"), name = get_key(job, "name"),
                       status = get_key(job, "status");
            if (!id.is_valid() || !name.is_valid() || !PyUnicode_Check(id.ptr()))
                continue;
            // `known` holds the ids that were answered or found by an earlier lookup, so a job is
            // not reported twice.
            if (kit::check(PySequence_Contains(names.ptr(), name.ptr())) != 1 ||
                kit::check(PySequence_Contains(known.ptr(), id.ptr())) == 1)
                continue;
            nb::object metadata = get_key(job, "metadata");
            if (metadata.is_valid() && PyDict_Check(metadata.ptr())) {
                // When a metadata object is present, the mark decides: a missing or different one
                // rules the job out. Name and time alone are enough only for records without such
                // an object.
                nb::object mark = get_key(metadata, batch_marker_key);
                if (!mark.is_valid() || !mark.equal(marker))
                    continue;  // another batch's job of the same name
            }
            std::string state = status.is_valid() && PyUnicode_Check(status.ptr())
                                    ? nb::cast<std::string>(status)
                                    : "";
            // A finished job has nothing left to cancel. A missing or non-text status counts as
            // unfinished, so such a job is kept.
            if (state == "completed" || state == "failed" || state == "canceled")
                continue;
            found.append(nb::make_tuple(id, name));
        }
        nb::object next = get_key(body, "next");
        cursor = next.is_valid() ? next : nb::none();
        // With the newest jobs first, pages after one that holds an older job can only be older
        // still. The flag is tested after the page's loop, so the rest of the current page is
        // still examined. A cursor that is not text means there is no further page.
        if (older || !PyUnicode_Check(cursor.ptr()))
            break;
    }
    co_return found;
}

/// Cancels the jobs of a batch that failed or was given up: those it got ids for, and those
/// whose POST went out without an answer, looked up by name in the service's job list (a
/// request still on its way may create its job a moment later, so the list is asked a few
/// times). Returns (the ids it asked to cancel, the names for which no job was found).
kit::Coro cancel_batch_jobs(nb::object self, nb::list created, nb::list unanswered, double since,
                            nb::object marker, std::string which) {
    // Both are copies: `ids` grows and `missing` shrinks below, while the lists that the
    // submissions filled stay as they were.
    nb::list ids = nb::steal<nb::list>(kit::check(PySequence_List(created.ptr())));
    nb::list missing = nb::steal<nb::list>(kit::check(PySequence_List(unanswered.ptr())));
    // Up to four lookups, begun after 0, 0.25, 0.75 and 1.75 seconds of waiting in total, plus the
    // time the requests take. The loop ends early once no name is missing.
    const double waits[] = {0.0, 0.25, 0.5, 1.0};
    for (double wait : waits) {
        if (missing.size() == 0)
            break;
        if (wait > 0)
            co_await asyncio("sleep")(wait);
        nb::object found;
        try {
            // Each round asks only for the names still missing and passes the ids collected so far
            // as known. A lookup that fails uses up its round and leaves the names for the next
            // one.
            found = co_await find_jobs(self, missing, since, ids, marker);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().warning("Could not list jobs to find the unanswered submissions {}: {}",
                                  missing, error_text(exception_of(e)));
            continue;
        }
        nb::list remaining;
        for (nb::handle pair : found)
            ids.append(pair[0]);
        // A name that matched several jobs is settled by the first match, but the ids of all the
        // matches were added above, so each of those jobs gets cancelled.
        for (nb::handle name : missing) {
            bool hit = false;
            for (nb::handle pair : found)
                hit = hit || nb::object(pair[1]).equal(name);
            if (!hit)
                remaining.append(name);
        }
        missing = remaining;
    }
    if (ids.size() > 0) {
        kit::logger().warning("Canceling the {} jobs the {} batch had created", ids.size(),
                              nb::str(which.c_str()));
        try {
            // Called through the Python attribute, so a subclass's cancel_jobs is respected. An
            // ordinary failure is logged and not raised, which leaves the error that ended the
            // batch as the one the caller sees.
            co_await self.attr("cancel_jobs")(ids);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().warning("Could not cancel the batch's jobs {}: {}", ids,
                                  error_text(exception_of(e)));
        }
    }
    if (missing.size() > 0)
        kit::logger().error("No job found for the unanswered submissions {}; they may still run",
                            missing);
    co_return nb::make_tuple(ids, missing);
}

kit::Coro submit_concurrent(nb::object self, nb::list circuits, nb::object target, nb::object shots,
                            nb::str prefix) {
    circuits = snapshot(circuits);
    // All circuits are checked before the first submission is created, so a wrong item raises
    // without having posted anything.
    for (nb::handle c : circuits)
        if (!PyDict_CheckExact(c.ptr()))
            kit::raise_argument_type("circuit", "dict", c);
    nb::list pending, names, created, unanswered;
    // Each job of the batch carries the batch's mark, so that a job whose POST got no answer is
    // told apart from jobs of the same name made by other batches.
    nb::object marker = kit::import_cached("secrets", "token_hex")(8);
    nb::dict metadata;
    metadata[batch_marker_key] = marker;
    Py_ssize_t i = 0;
    for (nb::handle c : circuits) {
        // The running number makes names unique within the batch: the prefix "batch" gives
        // "batch_0", "batch_1" and so on. The lookup of unanswered submissions depends on this.
        nb::str name = nb::str(
            (std::string(nb::cast<std::string>(prefix)) + "_" + std::to_string(i++)).c_str());
        names.append(name);
        // The wrapper sits outside the retry loop, so it notes the final outcome of a circuit and
        // not each failed try.
        pending.append(tracked_submission(
            own_method(self, LUMENOR_INTERN("_submit_single_with_retry"), own_submit_with_retry)
                ? self.attr("_submit_single_with_retry")(c, target, shots, name,
                                                         "metadata"_a = metadata)
                : self.attr("_submit_single_with_retry")(c, target, shots, name),
            name, created, unanswered));
    }
    nb::list ids;
    if (pending.size() == 0)
        co_return ids;
    // Taken before the submissions are awaited, so it is a lower bound for the submission times
    // that find_jobs compares, apart from the clock difference it allows for.
    double since = kit::wall_clock();
    nb::object outcomes, interruption;
    try {
        // With return_exceptions a failed circuit does not end the wait while others are in
        // flight: when this returns, every submission has ended and both lists are complete. When
        // the batch itself is cancelled, gather cancels its children and raises after they have
        // ended.
        outcomes = co_await asyncio("gather")(*pending, "return_exceptions"_a = true);
    } catch (nb::python_error &e) {
        if (kit::is_ordinary(e))
            throw;
        interruption = exception_of(e);
    }
    if (interruption.is_valid()) {
        // Cancelled (a time-out wrapper, Ctrl-C): the jobs made so far would run on, billed and
        // unseen. Their cancellation is shielded from a further cancel, then this one goes on.
        nb::object cleanup = asyncio("shield")(kit::to_object(
            cancel_batch_jobs(self, created, unanswered, since, marker, "cancelled")));
        // A second cancel lands on the await below while the shielded clean-up task runs on. It is
        // caught and held here, so that the first interruption is the one raised; an ordinary
        // failure of the clean-up is logged only.
        nb::object again;
        try {
            co_await cleanup;
        } catch (nb::python_error &e) {
            again = exception_of(e);
        }
        if (again.is_valid() && PyObject_IsInstance(again.ptr(), PyExc_Exception) == 1 &&
            PyObject_IsInstance(again.ptr(), asyncio("CancelledError").ptr()) != 1)
            kit::logger().warning("Canceling the jobs of the cancelled batch failed: {}",
                                  error_text(again));
        rethrow(interruption);
    }
    nb::object first_error;
    Py_ssize_t first_index = -1;
    i = 0;
    // gather returns its outcomes in the order of its arguments, so `i` is the circuit's position
    // and `ids` keeps circuit order.
    for (nb::handle outcome : outcomes) {
        if (PyExceptionInstance_Check(outcome.ptr())) {
            if (!PyObject_IsInstance(outcome.ptr(), PyExc_Exception))
                rethrow(outcome);
            // Only the failure with the lowest circuit number is reported. With circuits 2 and 5
            // failing, the error of circuit 2 is raised, even if circuit 5 failed earlier in time.
            if (first_index < 0) {
                first_index = i;
                first_error = nb::borrow(outcome);
            }
        } else {
            ids.append(outcome);
        }
        ++i;
    }
    if (first_index < 0)
        co_return ids;
    kit::logger().error("Circuit {} submission failed: {}", first_index, error_text(first_error));
    // The caller gets no ids from a failed batch, so the jobs it created would run on (and be
    // billed) unseen.
    nb::object outcome =
        co_await cancel_batch_jobs(self, created, unanswered, since, marker, "failed");
    nb::object canceled = outcome[0], not_found = outcome[1];
    // Time-out errors often have no text, so a new TimeoutError is built that names the circuit,
    // the limit and what became of the batch's jobs. The original stays reachable as its cause,
    // and `job_ids` holds the ids whose cancellation was asked for.
    if (PyObject_IsInstance(first_error.ptr(), PyExc_TimeoutError) == 1) {
        nb::object name = names[(size_t) first_index];
        std::string text = "Submitting circuit " + std::to_string(first_index) + " (" +
                           kit::repr(name) + ") timed out: POST " +
                           kit::str(LUMENOR_GET(self, "base_url")) + "/jobs got no answer within " +
                           kit::repr(LUMENOR_GET(LUMENOR_GET(self, "timeout"), "total")) + "s";
        text += request_was_sent(first_error) ? " after it was sent (not resent)" : "";
        text += "; jobs of the batch canceled: " + kit::repr(canceled);
        if (nb::len(not_found) > 0)
            text += "; no job found for " + kit::repr(not_found);
        nb::object exc = nb::handle(PyExc_TimeoutError)(nb::str(text.c_str(), text.size()));
        PyObject_SetAttrString(exc.ptr(), "job_ids", canceled.ptr());
        PyException_SetCause(exc.ptr(), Py_NewRef(first_error.ptr()));
        rethrow(exc);
    }
    PyObject_SetAttrString(first_error.ptr(), "job_ids", canceled.ptr());
    // Some exception types refuse new attributes. A failed assignment of job_ids must not leave
    // its own error set, as the batch's first error is about to be raised.
    PyErr_Clear();
    rethrow(first_error);
}

kit::Coro submit_batch(nb::object self, nb::list circuits, nb::object target, nb::object shots,
                       nb::str prefix) {
    co_await self.attr("_ensure_session")();
    double start = kit::wall_clock();
    size_t n = circuits.size();
    kit::logger().info("Submitting batch of {} circuits to {} (shots={})", n, target, shots);
    nb::object ids = co_await self.attr("_submit_concurrent")(circuits, target, shots, prefix);
    double total = (kit::wall_clock() - start) * 1000;
    // Reached only when every circuit got its id; a failed batch raises above and leaves both
    // counters unchanged. Both grow by the number of circuits, so retries, status requests and
    // cancellations are not part of them.
    LUMENOR_SET(self, "total_circuits_submitted",
                LUMENOR_GET(self, "total_circuits_submitted") + nb::int_(n));
    LUMENOR_SET(self, "total_api_calls", LUMENOR_GET(self, "total_api_calls") + nb::int_(n));
    kit::logger().info(
        "Batch submission complete: {} circuits, {:.2f}ms total, {:.2f}ms per circuit", n, total,
        n ? total / n : 0.0);
    co_return ids;
}

// ---------------------------------------------------------------------------------------------
// Polling, results, cancellation

nb::object make_result(nb::handle job_id, JobStatus status, nb::handle measurements = Py_None,
                       nb::handle error = Py_None, nb::handle time_ms = Py_None) {
    // The values are positional and must follow the order in which the module initialiser declares
    // the record's fields.
    return batch_job_result.make({job_id, PyJobStatus::py(status), measurements, error, time_ms});
}

bool finished(JobStatus s) {
    return s == JobStatus::COMPLETED || s == JobStatus::FAILED || s == JobStatus::CANCELED;
}

kit::Coro get_job_status(nb::object self, nb::object job_id) {
    nb::object body = co_await request(self, nb::str("GET"), job_path(self, job_id), true);
    nb::object text = body["status"];
    // v0.4 reports a running job as "started".
    if (PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), "started") == 0)
        co_return PyJobStatus::py(JobStatus::RUNNING);
    // The position found is the enum value itself. An unknown text raises a ValueError, which
    // poll_single_job logs before it asks again, so a new service state does not end the polling
    // before its deadline.
    std::optional<std::size_t> index;
    if (PyUnicode_Check(text.ptr()))
        index = job_statuses.find_value(nb::cast<std::string>(text));
    if (!index)
        kit::raise_value_error("unknown job status " + kit::repr(text) + " for job " +
                               kit::str(job_id));
    co_return PyJobStatus::py(static_cast<JobStatus>(*index));
}

// The result is an invalid object when `mapping` is no dict or lacks the key, and Python's None
// when the JSON value was null. Callers test is_valid() for the first and is_none() where null
// matters. The dict lookup gives a borrowed reference, hence the borrow.
nb::object get_key(nb::handle mapping, const char *key) {
    if (!PyDict_Check(mapping.ptr()))
        return nb::object();
    PyObject *v = PyDict_GetItemString(mapping.ptr(), key);
    return v ? nb::borrow(v) : nb::object();
}

kit::Coro get_job_result(nb::object self, nb::object job_id, nb::object status_obj) {
    // The state comes from the caller and is not read again from the record fetched below, so it
    // alone decides which fields are filled.
    std::optional<JobStatus> status = PyJobStatus::from_py(status_obj);
    if (!status)
        kit::raise_argument_type("status", "JobStatus", status_obj);
    nb::object record = co_await request(self, nb::str("GET"), job_path(self, job_id), true);
    if (!PyDict_Check(record.ptr()))
        kit::raise_type_error("the job record of " + kit::str(job_id) + " is not a JSON object");
    nb::object measurements = nb::none(), time_ms = nb::none(), error = nb::none();
    if (*status == JobStatus::COMPLETED) {
        nb::object results = get_key(record, "results");
        // Three outcomes for a completed job: without results the measurements stay None, results
        // without a histogram give an empty dict, and with a histogram a second request fetches
        // the counts.
        if (results.is_valid() && !results.is_none()) {
            if (get_key(results, "histogram").is_valid())
                measurements =
                    co_await request(self, nb::str("GET"),
                                     job_path(self, job_id) + nb::str("/results/histogram"), true);
            else
                measurements = nb::dict();
            nb::object t = get_key(record, "execution_duration_ms");
            if (t.is_valid())
                time_ms = t;
        }
    } else if (*status == JobStatus::FAILED) {
        // The error stays None when the record has no failure object or that object has no "error"
        // entry.
        nb::object failure = get_key(record, "failure");
        nb::object e = failure.is_valid() ? get_key(failure, "error") : nb::object();
        if (e.is_valid())
            error = e;
    }
    co_return make_result(job_id, *status, measurements, error, time_ms);
}

kit::Coro poll_single_job(nb::object self, nb::object job_id, double interval, double timeout) {
    double start = steady_seconds();
    nb::str timeout_text(("Timeout after " + kit::repr(nb::float_(timeout)) + "s").c_str());
    for (;;) {
        double elapsed = steady_seconds() - start;
        // Past the deadline the job is asked once more, so that one finished during the last
        // wait is returned with its results rather than as timed out.
        bool last = elapsed > timeout;
        bool failed = false;
        nb::object status;
        try {
            status = co_await self.attr("_get_job_status")(job_id);
            std::optional<JobStatus> s = PyJobStatus::from_py(status);
            if (!s)
                kit::raise_type_error("_get_job_status gave " + kit::repr(status) +
                                      ", not a JobStatus");
            if (finished(*s)) {
                // Fetching the results lies inside the try on purpose of the loop: if it fails,
                // the error is logged and the next round asks for the status and the results
                // again.
                nb::object result = co_await self.attr("_get_job_result")(job_id, status);
                co_return result;
            }
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().error("Error polling job {}: {}", job_id, error_text(exception_of(e)));
            failed = true;
        }
        // Running out of time gives a FAILED record with the time-out text, not an exception. The
        // job itself is not cancelled and may still finish at the service.
        if (last)
            co_return make_result(job_id, JobStatus::FAILED, nb::none(), timeout_text);
        // The last wait is cut to end at the deadline: with a time-out of 120 s, 118 s elapsed and
        // an interval of 5 s, it sleeps 2 s. The lower bound turns a negative interval into no
        // wait.
        double wait = std::max(0.0, std::min(interval, timeout - elapsed));
        co_await asyncio("sleep")(wait);
        // After each successful status request the interval grows by half: 0.2, 0.3, 0.45 s and so
        // on up to 5 s. A starting interval above 5 s is used once and then falls to 5. A failed
        // request leaves it unchanged.
        if (!failed)
            interval = std::min(interval * 1.5, 5.0);
    }
}

kit::Coro get_results_parallel(nb::object self, nb::list job_ids, double interval, double timeout) {
    job_ids = snapshot(job_ids);
    require_text_items(job_ids, "job_id");
    co_await self.attr("_ensure_session")();
    double start = kit::wall_clock();
    size_t n = job_ids.size();
    kit::logger().info("Polling for {} job results...", n);
    nb::list polls;
    // Each job gets its own poll with its own deadline and back-off, so a slow job does not delay
    // the requests for the others.
    for (nb::handle id : job_ids)
        polls.append(self.attr("_poll_single_job")(id, interval, timeout));
    nb::list results;
    if (n > 0) {
        nb::object outcomes = co_await asyncio("gather")(*polls, "return_exceptions"_a = true);
        size_t i = 0;
        for (nb::handle outcome : outcomes) {
            // Outcomes come in the order of the ids. The private copy made above keeps this
            // pairing right even if the caller changes the list during the polling.
            nb::handle id = job_ids[i++];
            if (PyExceptionInstance_Check(outcome.ptr())) {
                if (!PyObject_IsInstance(outcome.ptr(), PyExc_Exception))
                    rethrow(outcome);
                std::string text = error_text(outcome);
                kit::logger().error("Job {} polling failed: {}", id, text);
                // An ordinary failure becomes a FAILED record, so the returned list has one entry
                // for each id, in the same order.
                results.append(
                    make_result(id, JobStatus::FAILED, nb::none(), nb::str(text.c_str())));
            } else {
                results.append(outcome);
            }
        }
    }
    double ms = (kit::wall_clock() - start) * 1000;
    size_t completed = 0;
    nb::handle done = PyJobStatus::py(JobStatus::COMPLETED);
    // An overridden _poll_single_job may return any object, so a missing status is tolerated and
    // simply not counted. Enum members are singletons, which is why identity is enough.
    for (nb::handle r : results) {
        nb::object s = kit::optional_attr(r, "status");
        if (s.is_valid() && s.is(done))
            ++completed;
    }
    kit::logger().info("Polling complete: {}/{} successful, {:.2f}ms total", completed, n, ms);
    co_return results;
}

kit::Coro cancel_single_job(nb::object self, nb::object job_id) {
    co_await request(self, nb::str("PUT"), job_path(self, job_id) + nb::str("/status/cancel"),
                     false);
    co_return nb::none();
}

kit::Coro cancel_jobs(nb::object self, nb::list job_ids) {
    job_ids = snapshot(job_ids);
    require_text_items(job_ids, "job_id");
    co_await self.attr("_ensure_session")();
    nb::list pending;
    // A cancel is one PUT per job and the service has no say over the others: each runs through
    // _cancel_single_job, so an override of that method applies here too.
    for (nb::handle id : job_ids)
        pending.append(self.attr("_cancel_single_job")(id));
    size_t canceled = 0;
    if (pending.size() > 0) {
        nb::object outcomes = co_await asyncio("gather")(*pending, "return_exceptions"_a = true);
        size_t i = 0;
        for (nb::handle outcome : outcomes) {
            nb::handle id = job_ids[i++];
            if (PyExceptionInstance_Check(outcome.ptr())) {
                if (!PyObject_IsInstance(outcome.ptr(), PyExc_Exception))
                    rethrow(outcome);
                // A refused or failed cancel, for instance for an id the service does not know, is
                // logged and left out of the count. The caller gets no error for it and the other
                // jobs are still cancelled.
                kit::logger().warning("Could not cancel job {}: {}", id, error_text(outcome));
            } else {
                ++canceled;
            }
        }
    }
    kit::logger().info("Canceled {} jobs", canceled);
    co_return nb::none();
}

nb::object get_stats(nb::handle self) {
    nb::object calls = LUMENOR_GET(self, "total_api_calls");
    nb::object circuits = LUMENOR_GET(self, "total_circuits_submitted");
    nb::dict out;
    out["total_api_calls"] = calls;
    out["total_circuits_submitted"] = circuits;
    out["api_calls_saved"] = LUMENOR_GET(self, "api_calls_saved");
    // Before the first submission the number of calls is 0, and dividing by it would raise; the
    // average is then given as 0.
    if (kit::check(PyObject_RichCompareBool(calls.ptr(), nb::int_(0).ptr(), Py_GT)) == 1)
        out["avg_circuits_per_call"] =
            nb::steal(kit::check(PyNumber_TrueDivide(circuits.ptr(), calls.ptr())));
    else
        out["avg_circuits_per_call"] = 0;
    return out;
}

kit::Coro example_batch_submission() {
    nb::list circuits;
    for (int i = 0; i < 20; ++i) {
        nb::dict h, cx, circuit;
        h["gate"] = "h";
        h["target"] = 0;
        cx["gate"] = "cnot";
        cx["control"] = 0;
        cx["target"] = 1;
        nb::list gates;
        gates.append(h);
        gates.append(cx);
        circuit["qubits"] = 2;
        circuit["circuit"] = gates;
        circuits.append(circuit);
    }
    // The key comes from the environment, as IonQ's own clients read it; the text in its
    // place otherwise only shows where a key goes.
    nb::object key =
        kit::import_cached("os", "environ").attr("get")("IONQ_API_KEY", "YOUR_IONQ_API_KEY");
    nb::object client =
        kit::this_module().attr("IonQConcurrentClient")(key, "max_connections"_a = 5);
    // Entering and leaving the client is done by hand, as C++ has no counterpart to Python's
    // "async with".
    co_await client.attr("__aenter__")();
    nb::object failure;
    try {
        nb::object ids = co_await client.attr("submit_batch")(circuits, "target"_a = "simulator",
                                                              "shots"_a = 1000);
        nb::object results = co_await client.attr("get_results_parallel")(ids);
        size_t completed = 0;
        nb::handle done = PyJobStatus::py(JobStatus::COMPLETED);
        for (nb::handle r : results)
            if (r.attr("status").is(done))
                ++completed;
        kit::logger().info("Completed {} circuits", completed);
    } catch (nb::python_error &e) {
        // Cancellation is caught here as well as ordinary errors, so the session is closed below
        // in either case before the error goes on.
        failure = exception_of(e);
    }
    co_await client.attr("__aexit__")(nb::none(), nb::none(), nb::none());
    if (failure.is_valid())
        rethrow(failure);
    co_return nb::none();
}

kit::Coro mark_sent(nb::object context) {
    // Requests made without a trace context, such as the status requests, bring no dict here and
    // are passed over.
    nb::object ctx = kit::optional_attr(context, "trace_request_ctx");
    if (ctx.is_valid() && PyDict_CheckExact(ctx.ptr()))
        ctx["sent"] = true;
    co_return nb::none();
}

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

// The order of the steps matters: the record's status field needs the enum type, and the client's
// own methods can be noted only after the class is finished.
LUMENOR_MODULE(m) {
    m.doc() = "The concurrent IonQ REST client: one job per circuit, sent and polled concurrently.";
    m.attr("IONQ_API_ROOT") = default_root;

    PyJobStatus::create(m, "JobStatus").attr("__doc__") = "The states of an IonQ job.";
    batch_job_result =
        kit::RecordBuilder(m, "BatchJobResult")
            .doc("The outcome of one IonQ job: BatchJobResult(job_id, status, measurements=None, "
                 "error=None, execution_time_ms=None).")
            .field("job_id", kit::Kind::string)
            .field("status", kit::Kind::any, kit::Default::required, nb::handle(),
                   PyJobStatus::type())
            .field("measurements", kit::Kind::any, kit::Default::none)
            .field("error", kit::Kind::string, kit::Default::none)
            .field("execution_time_ms", kit::Kind::any, kit::Default::none)
            .finish();

    // The parameters are the three that aiohttp passes to a trace callback. Releasing the function
    // from its owner keeps it alive for the sessions made later.
    mark_sent_function = kit::function<false>(
                             "_mark_sent", "_mark_sent", kit::module_path,
                             [](kit::Any<"session">, kit::Any<"trace_config_ctx"> ctx,
                                kit::Any<"params">) { return mark_sent(ctx.object); },
                             kit::coroutine)
                             .release()
                             .ptr();

    kit::ClassBuilder cls(m, "IonQConcurrentClient");
    cls.doc("A client of the IonQ REST job API that submits every circuit of a batch as its own "
            "job, all at once over one pooled session, and polls the jobs in parallel.\n\n"
            "    async with IonQConcurrentClient(api_key) as client:\n"
            "        ids = await client.submit_batch(circuits, target='simulator', shots=1000)\n"
            "        results = await client.get_results_parallel(ids)");
    cls.def("__init__", [](nb::handle self, kit::Str<"api_key"> api_key,
                           kit::Int<"max_connections", 5> max_connections,
                           kit::Float<"timeout", 120.0> timeout,
                           kit::Int<"retry_attempts", 3> retry_attempts,
                           kit::Str<"base_url", kit::none> base_url) {
        // All arguments are checked before the first attribute is set, so a refused call leaves no
        // half-filled client.
        int64_t connections = max_connections.value(), attempts = retry_attempts.value();
        if (attempts < 1)
            kit::raise_value_error("retry_attempts must be at least 1, got " +
                                   std::to_string(attempts));
        if (connections < 1)
            kit::raise_value_error("max_connections must be at least 1, got " +
                                   std::to_string(connections));
        // Written as a negated comparison so that NaN, which is not greater than anything, is
        // refused along with zero and negative numbers.
        if (!(timeout.value > 0))
            kit::raise_value_error("timeout must be a positive number of seconds, got " +
                                   kit::repr(nb::float_(timeout.value)));
        nb::object url =
            base_url.is_none()
                ? nb::object(nb::str(kit::this_module().attr("IONQ_API_ROOT")) + nb::str("/v0.4"))
                : base_url.object;
        // This limit holds for each HTTP request, including its wait for a free connection. It
        // bounds neither a whole batch nor the polling, which has its own time-out.
        nb::object limit = aiohttp("ClientTimeout")("total"_a = timeout.value);
        LUMENOR_SET(self, "api_key", api_key.object);
        LUMENOR_SET(self, "base_url", url);
        LUMENOR_SET(self, "timeout", limit);
        LUMENOR_SET(self, "retry_attempts", retry_attempts.object);
        // No session is made here, since the constructor may run outside an event loop;
        // _ensure_session opens one on first use.
        LUMENOR_SET(self, "session", nb::none());
        LUMENOR_SET(self, "max_connections", max_connections.object);
        LUMENOR_SET(self, "total_api_calls", nb::int_(0));
        LUMENOR_SET(self, "total_circuits_submitted", nb::int_(0));
        LUMENOR_SET(self, "api_calls_saved", nb::int_(0));
    });
    cls.def("__repr__", [](nb::handle self) {
        // The key stays out of the text form.
        return "IonQConcurrentClient(base_url=" + kit::repr(LUMENOR_GET(self, "base_url")) +
               ", max_connections=" + kit::repr(LUMENOR_GET(self, "max_connections")) + ")";
    });
    cls.def(
        "__aenter__",
        [](nb::handle self) {
            // The inner lambda captures nothing and takes the client as a parameter. Parameters
            // are kept in the coroutine's frame, whereas captures would be gone with the temporary
            // lambda before the coroutine resumes.
            return [](nb::object self) -> kit::Coro {
                co_await self.attr("_ensure_session")();
                co_return self;
            }(nb::borrow(self));
        },
        kit::coroutine);
    cls.def(
        "__aexit__",
        [](nb::handle self, kit::Any<"exc_type">, kit::Any<"exc_val">, kit::Any<"exc_tb">) {
            return [](nb::object self) -> kit::Coro {
                co_await self.attr("close")();
                co_return nb::none();
            }(nb::borrow(self));
        },
        kit::coroutine);
    cls.def(
        "_ensure_session", [](nb::handle self) { return ensure_session(nb::borrow(self)); },
        kit::coroutine);
    cls.def(
        "close", [](nb::handle self) { return close_session(nb::borrow(self)); }, kit::coroutine,
        "Closes the HTTP session, if one is open.");
    cls.def(
        "submit_batch",
        [](nb::handle self, kit::List<"circuits"> circuits,
           kit::Str<"target", "simulator"_fs> target, kit::Int<"shots", 1000> shots,
           kit::Str<"name_prefix", "batch"_fs> prefix) {
            return submit_batch(nb::borrow(self), circuits.get(), target.object, shots.object,
                                prefix.get());
        },
        kit::coroutine,
        "Submits every circuit as its own job, all at once; the job ids in circuit order.");
    cls.def(
        "_submit_concurrent",
        [](nb::handle self, kit::List<"circuits"> circuits, kit::Str<"target"> target,
           kit::Int<"shots"> shots, kit::Str<"name_prefix"> prefix) {
            return submit_concurrent(nb::borrow(self), circuits.get(), target.object, shots.object,
                                     prefix.get());
        },
        kit::coroutine);
    cls.def(
        "_submit_single_with_retry",
        [](nb::handle self, kit::Dict<"circuit"> circuit, kit::Str<"target"> target,
           kit::Int<"shots"> shots, kit::Str<"name"> name,
           kit::Dict<"metadata", kit::none> metadata) {
            return submit_with_retry(nb::borrow(self), circuit.object, target.object, shots.object,
                                     name.object, metadata.object);
        },
        kit::coroutine);
    cls.def(
        "_submit_single",
        [](nb::handle self, kit::Dict<"circuit"> circuit, kit::Str<"target"> target,
           kit::Int<"shots"> shots, kit::Str<"name"> name,
           kit::Dict<"metadata", kit::none> metadata) {
            return submit_single(nb::borrow(self), circuit.object, target.object, shots.object,
                                 name.object, metadata.object);
        },
        kit::coroutine);
    // The time-out here is the polling deadline of each job, separate from the client's time-out
    // for single requests. The first status is asked for at once; the interval only spaces the
    // later ones.
    cls.def(
        "get_results_parallel",
        [](nb::handle self, kit::List<"job_ids"> ids, kit::Float<"polling_interval", 0.2> interval,
           kit::Float<"timeout", 120.0> timeout) {
            return get_results_parallel(nb::borrow(self), ids.get(), interval.value, timeout.value);
        },
        kit::coroutine,
        "Polls every job at once until it finishes or times out; one BatchJobResult per id.");
    cls.def(
        "_poll_single_job",
        [](nb::handle self, kit::Str<"job_id"> id, kit::Float<"polling_interval"> interval,
           kit::Float<"timeout"> timeout) {
            return poll_single_job(nb::borrow(self), id.object, interval.value, timeout.value);
        },
        kit::coroutine);
    cls.def(
        "_get_job_status",
        [](nb::handle self, kit::Str<"job_id"> id) {
            return get_job_status(nb::borrow(self), id.object);
        },
        kit::coroutine);
    cls.def(
        "_get_job_result",
        [](nb::handle self, kit::Str<"job_id"> id, kit::Any<"status"> status) {
            return get_job_result(nb::borrow(self), id.object, status.object);
        },
        kit::coroutine);
    cls.def(
        "cancel_jobs",
        [](nb::handle self, kit::List<"job_ids"> ids) {
            return cancel_jobs(nb::borrow(self), ids.get());
        },
        kit::coroutine, "Asks IonQ to cancel every job; logs how many were canceled.");
    cls.def(
        "_cancel_single_job",
        [](nb::handle self, kit::Str<"job_id"> id) {
            return cancel_single_job(nb::borrow(self), id.object);
        },
        kit::coroutine);
    cls.def(
        "get_stats", [](nb::handle self) { return get_stats(self); }, kit::plain,
        "The client's counters and the average number of circuits per call.");
    nb::object client = cls.finish();
    // Read from the finished class, because own_method compares these very objects with what it
    // finds on an instance's type. Until they are set, no method would be recognised as the
    // client's own, and the batch's mark would not be sent.
    own_submit_with_retry = LUMENOR_GET(client, "_submit_single_with_retry").release().ptr();
    own_submit_single = LUMENOR_GET(client, "_submit_single").release().ptr();

    kit::def(
        m, "example_batch_submission", [] { return example_batch_submission(); }, kit::coroutine,
        "Submits twenty Bell circuits to the simulator and logs how many completed.");
}
