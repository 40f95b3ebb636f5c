// The answering of XML-RPC requests, apart from any transport: a table of
// published operations by name, and the one function that turns a request
// body into its answer (decode, look up, check the number of values, run the
// operation, through the tracer when it is traced, encode the result or the
// fault). The server's connections hand every request body to it; the
// dispatch fuzz target hands it bytes directly. No Boost in this header.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rpc/value.h"

namespace rpc {

class DocumentReader;

// The rest of an operation that waits for something outside the server (a
// program it started) without holding the server up: `poll` is called every
// `interval` until it returns the operation's result or throws its fault
// (nullopt: not yet). It is called until it answers, also once the client
// that asked has gone, so that what it waits for is always seen to its end.
struct Later {
    std::function<std::optional<Value>()> poll;
    std::chrono::milliseconds interval{20};
};

// One published operation.
struct Operation {
    std::string name;                 // remote name; never beginning with '_'
    std::vector<std::string> params;  // names of its positional values (arity)
    std::string help;                 // what system.methodHelp answers
    bool traced = false;              // run through the tracer, when one is set
    // Runs the operation to its end: for in-process callers and answer().
    std::function<Value(const Array&)> handler;
    // Set beside `handler` by an operation that may answer later: what a
    // server runs instead, which gives the result at once or a Later. Not
    // run through the tracer: such an operation traces itself.
    std::function<std::variant<Value, Later>(const Array&)> start = nullptr;
    // It only reads: running it again changes nothing in the job, so a
    // server short of memory may let its answer go and make it again.
    bool reads_only = false;
};

// An answer body that comes later: `poll` gives it once there is one, every
// `interval` (see Later). It throws only what Dispatcher::answer lets out.
struct PendingAnswer {
    std::function<std::optional<std::string>()> poll;
    std::chrono::milliseconds interval{20};
};

class Dispatcher {
public:
    // Runs traced operations: gets the operation, the values and `call`,
    // which checks the number of values and runs the handler. The tracer
    // returns what call returns or throws what it throws.
    using Tracer = std::function<Value(const Operation&, const Array&, const std::function<Value()>& call)>;

    // system.listMethods, system.methodHelp and system.methodSignature are
    // published from the start.
    Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Publishes an operation; a name beginning with '_' or one already
    // published raises ValueError.
    void add(Operation op);
    // The published operation of that name; nullptr when there is none.
    const Operation* find(std::string_view name) const;
    void set_tracer(Tracer tracer) { tracer_ = std::move(tracer); }

    // The answer body of one request body, decoded with `reader`: the
    // operation's result, or the fault it (or the request) failed with. A
    // SystemExit thrown by the operation is not answered but propagates, as
    // does std::bad_alloc: a failed allocation is no fault of the request,
    // and its transport ends that request (HTTP 503).
    std::string answer(DocumentReader& reader, std::string_view body) const;
    // As answer(), but an operation that may answer later (Operation::start)
    // is started and its answer comes from the PendingAnswer. With
    // `can_remake`, tells whether answering the same body again changes
    // nothing: no operation ran (the request failed before one was found),
    // or the one that ran only reads.
    std::variant<std::string, PendingAnswer> begin_answer(DocumentReader& reader, std::string_view body,
                                                          bool* can_remake = nullptr) const;

    // The Python-style TypeError text of a wrong number of values, or "" when
    // the count fits: "f() takes 2 positional arguments but 3 were given",
    // "f() missing 1 required positional argument: 'x'" (self counted). A
    // parameter named with a default ("kwargs=None") may be left out:
    // "f() takes from 1 to 2 positional arguments but 3 were given".
    static std::string arity_error(const std::string& function, const std::vector<std::string>& params,
                                   std::size_t given);

private:
    // An operation as the dispatcher keeps it: the Python function name used
    // in TypeError texts beside it.
    struct Entry {
        Operation op;
        std::string function;
    };
    // The operation a request names; throws the fault when there is none.
    const Entry& entry(const std::string& method) const;
    // Runs the operation's handler (a wrong number of values raises its
    // TypeError), through the tracer when it is traced.
    Value run_now(const Entry& e, const Array& params) const;

    std::map<std::string, Entry, std::less<>> ops_;  // sorted by name, as listMethods answers
    Tracer tracer_;
};

}  // namespace rpc
