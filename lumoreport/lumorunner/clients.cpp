// The server object's side of the client registry: context lookup and stack
// access, the hierarchy tests, forced closing, closing child clients' open
// contexts, abort and pause events, result queries and the log search.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include "halq/log/log.h"
#include "lumoreport/clientstree.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/decorators.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialverdict.h"

namespace halq::lumoreport {

namespace {

bool kind_is(const LumoReportElement* e, std::string_view name) {
    return e && name == e->kind().name;
}

// Finds a text in bytes fed piece by piece (Knuth-Morris-Pratt): a match may
// span any number of pieces, and the work is linear in the bytes fed plus the
// text whatever both hold: each step takes bytes or shortens the match under
// way, so there are at most twice as many steps as bytes fed. While no match
// is under way, bytes that cannot start one are skipped with memchr. A
// position in the text fits 32 bits: the text came in a request, and a
// request body is far smaller (the server's body limit).
class StreamSearch {
    using Index = std::uint32_t;

public:
    // text is not empty and outlives the search.
    explicit StreamSearch(std::string_view text) : text_(text), border_(text.size()) {
        // border_[i]: length of the longest proper prefix of text[0..i] that
        // also ends there.
        Index k = 0;
        for (std::size_t i = 1; i < text.size(); ++i) {
            while (k > 0 && text[i] != text[k]) k = border_[k - 1];
            if (text[i] == text[k]) ++k;
            border_[i] = k;
        }
    }

    // True when the text ends within these bytes.
    bool feed(const char* p, std::size_t n) {
        // Locals, not members, in the loop: a char read may alias a member.
        const char* const text = text_.data();
        const Index* const border = border_.data();
        const std::size_t size = text_.size();
        std::size_t matched = matched_;
        const char* const end = p + n;
        while (p < end) {
            if (matched == 0) {
                p = static_cast<const char*>(std::memchr(p, text[0], static_cast<std::size_t>(end - p)));
                if (!p) break;
            }
            // Each turn either takes bytes or shortens the match.
            if (text[matched] != *p) {
                matched = border[matched - 1];
                continue;
            }
            ++p;
            ++matched;
            // Long runs of agreeing bytes a word at a time.
            while (size - matched >= 8 && end - p >= 8 && std::memcmp(text + matched, p, 8) == 0) {
                p += 8;
                matched += 8;
            }
            if (matched == size) return true;
        }
        matched_ = static_cast<Index>(matched);
        return false;
    }

private:
    std::string_view text_;
    std::vector<Index> border_;
    Index matched_ = 0;  // bytes of the text matched by the latest bytes fed
};

// Errors of the log search, named as a client expects to read them.
class FileNotFoundError : public rpc::OSError {
public:
    using rpc::OSError::OSError;
    std::string class_path() const override { return "FileNotFoundError"; }
    std::string class_name() const override { return "FileNotFoundError"; }
};
class IsADirectoryError : public rpc::OSError {
public:
    using rpc::OSError::OSError;
    std::string class_path() const override { return "IsADirectoryError"; }
    std::string class_name() const override { return "IsADirectoryError"; }
};

[[noreturn]] void throw_os_error(int err, const std::string& path) {
    std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + rpc::quote(path);
    if (err == ENOENT) throw FileNotFoundError(text);
    if (err == EISDIR) throw IsADirectoryError(text);
    throw rpc::OSError(text);
}

// The stop operation of a context tag (_stop_calls). Sections opened with
// the ids setup and cleanup carry those tags and close like any section.
const LumoRunner::StopCall* stop_call_for_tag(const LumoRunner& r, std::string_view tag) {
    auto it = r._stop_calls.find(tag);
    if (it == r._stop_calls.end() && (tag == "setup" || tag == "cleanup")) it = r._stop_calls.find("section");
    return it == r._stop_calls.end() ? nullptr : &it->second;
}

rpc::Struct errored_result() {
    rpc::Struct s;
    s.set("mode", "auto");
    s.set("value", "errored");
    return s;
}

bool is_common_section_tag(std::string_view tag) {
    return tag == "commonSetup" || tag == "commonCleanup" || tag == "commonVerify" || tag == "commonModify";
}

// Closes, through the stop operations by tag, every context that `child`
// holds above `parent_ctx`. Returns false when a pass failed or made no
// progress; the failure is logged and the child keeps what is left.
bool close_down_to(LumoRunner& r, ClientNode& child, LumoReportElement* parent_ctx) {
    rpc::Struct request = LumoRunner::client_request(r.sent_id(child.host()), r.sent_id(child.pid()));
    request.set("result", errored_result());
    LumoReportElement* child_ctx = child.cur_ctx();
    while (child_ctx != parent_ctx) {
        try {
            const std::string tag = child_ctx->get_tag();
            const LumoRunner::StopCall* stop = stop_call_for_tag(r, tag);
            if (!stop) throw rpc::KeyError(tag);
            if (is_common_section_tag(tag)) {
                // The section gets its result here, once; its stop would
                // record a result it received a second time.
                requests::call_published(r, "set_result", request);
                request.erase("result");
                (*stop)(request);
                request.set("result", errored_result());
            } else {
                (*stop)(request);
            }
        } catch (const std::exception& e) {
            // Closing by force goes on: the context is closed as forced
            // closing closes it, without its result.
            r._log->warning("Could not close the open contexts of Client (host: %s, pid: %s): %s",
                            client_id_text(child.host()), client_id_text(child.pid()), failure_text(e));
            try {
                if (child.cur_ctx() == child_ctx)
                    r._stop_ctx(child_ctx, r.sent_id(child.host()), r.sent_id(child.pid()));
            } catch (const std::exception& again) {
                r._log->warning("Could not close the open contexts of Client (host: %s, pid: %s): %s",
                                client_id_text(child.host()), client_id_text(child.pid()), failure_text(again));
                return false;
            }
        }
        LumoReportElement* now = child.cur_ctx();
        if (now == child_ctx) {
            r._log->warning("Could not close the open contexts of Client (host: %s, pid: %s): %s was not closed",
                            client_id_text(child.host()), client_id_text(child.pid()), trace_text(child_ctx));
            return false;
        }
        child_ctx = now;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- stacks

LumoReportElement* LumoRunner::_get_current_context(const rpc::Value& clienthost, const rpc::Value& pid) {
    return _clients->get_client_ctx(client_key(clienthost), client_key(pid));
}

void LumoRunner::_push_context(LumoReportElement* ctx, const rpc::Value& clienthost, const rpc::Value& pid) {
    _clients->push_client_ctx(client_key(clienthost), client_key(pid), ctx);
}

LumoReportElement* LumoRunner::_pop_context(const rpc::Value& clienthost, const rpc::Value& pid) {
    return _clients->pop_client_ctx(client_key(clienthost), client_key(pid));
}

bool LumoRunner::_is_ancestor(const CtxRef& elt1, const CtxRef& elt2) const { return is_ancestor(elt1, elt2); }

bool LumoRunner::_is_descendant(const CtxRef& elt1, const CtxRef& elt2) const {
    return is_descendant(elt1, elt2);
}

bool LumoRunner::_is_leaf_ctx(const LumoReportElement* ctx) const { return is_leaf_ctx(ctx); }

rpc::Value LumoRunner::get_stack_size(const rpc::Value&) {
    return static_cast<std::int64_t>(_clients->get_num_ctxs());
}

rpc::Value LumoRunner::print_client_tree(const rpc::Value&) {
    std::cout << _clients->tree_text() << '\n' << std::flush;
    return {};
}

// ---------------------------------------------------------------- forced closing

void LumoRunner::_stop_ctx(LumoReportElement* ctx, const rpc::Value& clienthost, const rpc::Value& pid) {
    if (!ctx) return;
    // Context class -> the tag whose stop operation closes it.
    static constexpr std::pair<std::string_view, std::string_view> by_class[] = {
        {"TestSuite", "testsuite"},   {"BatchRun", "batchrun"},        {"TestScript", "testscript"},
        {"TrialVerdict", "testcase"}, {"SubTrialVerdict", "subtest"}, {"TrialPart", "section"},
        {"SharedSubPart", "subSection"}, {"LumoHandler", "lumohandler"}, {"Clean", "clean"},
        {"TrialStride", "step"},
    };
    const rpc::Struct request = client_request(clienthost, pid);
    if (kind_is(ctx, "InfraHandlerSection")) {
        // Any handler tag: its own stop when the tag has one, else the
        // same effect directly.
        if (const StopCall* stop = stop_call_for_tag(*this, ctx->get_tag())) {
            (*stop)(request);
        } else {
            ctx->stop();
            ctx->stop_logfile();
            _pop_context(clienthost, pid);
        }
        return;
    }
    for (const auto& [kind, tag] : by_class) {
        if (!kind_is(ctx, kind)) continue;
        if (const StopCall* stop = stop_call_for_tag(*this, tag)) (*stop)(request);
        return;
    }
}

rpc::Value LumoRunner::stop_client(const rpc::Value& clienthost, const rpc::Value& pid) {
    // Every context of the walk is closed: one whose stop fails is logged and
    // leaves its stack all the same, and the walk goes on.
    _clients->terminate_client(client_key(clienthost), client_key(pid),
                               [this](ClientNode& node, LumoReportElement* ctx) {
                                   try {
                                       _stop_ctx(ctx, sent_id(node.host()), sent_id(node.pid()));
                                   } catch (const std::exception& e) {
                                       _log->warning("Could not stop %s of Client (host: %s, pid: %s): %s",
                                                     trace_text(ctx), client_id_text(node.host()), client_id_text(node.pid()), failure_text(e));
                                   }
                               });
    return {};
}

rpc::Value LumoRunner::stop_open_contexts(const rpc::Value&) {
    ClientNode* root = _clients->root();
    if (!root) return {};
    // Level by level from the root: each child is brought down to its
    // parent's current context, then its own children are visited, each
    // child's subtree before the next sibling. Explicit frames keep a long
    // chain of clients from exhausting the call stack.
    struct Frame {
        ClientNode* node;
        LumoReportElement* ctx;  // the node's current context, taken once
        std::size_t next = 0;
    };
    std::vector<Frame> frames{{root, root->cur_ctx()}};
    while (!frames.empty()) {
        Frame& f = frames.back();
        if (f.next >= f.node->children().size()) {
            frames.pop_back();
            continue;
        }
        ClientNode* child = f.node->children()[f.next++].get();
        LumoReportElement* parent_ctx = f.ctx;
        if (close_down_to(*this, *child, parent_ctx) && !child->children().empty()) {
            frames.push_back({child, parent_ctx});
        }
    }
    return {};
}

// ---------------------------------------------------------------- abort and pause

namespace {

enum class RunEvent { Abort, Pause, Unpause };

rpc::Value record_run_event(LumoRunner& r, RunEvent ev, const rpc::Struct& kwargs) {
    switch (ev) {
        case RunEvent::Abort:
            ParamGuard::validate({{"condition", 1, ArgType::Str},
                                  {"abortfile", 1, ArgType::Str},
                                  {"pid", 1, ArgType::Str},
                                  {"clienthost", 1, ArgType::Str}},
                                 false, kwargs);
            break;
        case RunEvent::Pause:
            ParamGuard::validate({{"condition", 1, ArgType::Str},
                                  {"pausefile", 1, ArgType::Str},
                                  {"pid", 1, ArgType::Str},
                                  {"clienthost", 1, ArgType::Str}},
                                 false, kwargs);
            break;
        case RunEvent::Unpause:
            ParamGuard::validate({{"pid", 1, ArgType::Str}, {"clienthost", 1, ArgType::Str}}, false, kwargs);
            break;
    }
    const rpc::Value& host = kwargs.get("clienthost");
    const rpc::Value& pid = kwargs.get("pid");
    LumoReportElement* ctx = r._get_current_context(host, pid);
    if (ctx && ctx->has_field("runinfo")) {
        rpc::Struct event;
        switch (ev) {
            case RunEvent::Abort: event.set("abort", kwargs); break;
            case RunEvent::Pause: event.set("pause", kwargs); break;
            case RunEvent::Unpause: event.set("unpause", "1"); break;
        }
        event.set("clienthost", host);
        event.set("pid", pid);
        requests::call_published(r, "set_runinfo", std::move(event));
        return {};
    }
    static constexpr const char* operation_text[] = {" abort ", " pause ", " unpause "};
    PolicyArgs args;
    args.cur_ctx = CtxRef(static_cast<const LumoReportElement*>(ctx));
    args.operation = operation_text[static_cast<int>(ev)];
    args.clienthost = host;
    args.pid = pid;
    return r._handle_invalid_request("invalid_operation", args);
}

}  // namespace

rpc::Value LumoRunner::abort(const rpc::Struct& kwargs) { return record_run_event(*this, RunEvent::Abort, kwargs); }

rpc::Value LumoRunner::pause(const rpc::Struct& kwargs) { return record_run_event(*this, RunEvent::Pause, kwargs); }

rpc::Value LumoRunner::unpause(const rpc::Struct& kwargs) {
    return record_run_event(*this, RunEvent::Unpause, kwargs);
}

rpc::Value LumoRunner::abort_testsuite(const rpc::Struct& kwargs) {
    ParamGuard::validate({{"time", 0, ArgType::Str},
                          {"type", 0, ArgType::Str},
                          {"pid", 1, ArgType::Str},
                          {"clienthost", 1, ArgType::Str}},
                         false, kwargs);
    const rpc::Value& host = kwargs.get("clienthost");
    const rpc::Value& pid = kwargs.get("pid");
    LumoReportElement* ctx = _get_current_context(host, pid);
    if (kind_is(ctx, "TestSuite")) {
        rpc::Struct args;
        args.set("abort", kwargs);
        args.set("clienthost", host);
        args.set("pid", pid);
        ctx->set_args(args);
        return {};
    }
    PolicyArgs args;
    args.cur_ctx = CtxRef(static_cast<const LumoReportElement*>(ctx));
    args.operation = " abort testsuite ";
    args.clienthost = host;
    args.pid = pid;
    return _handle_invalid_request("invalid_operation", args);
}

// ---------------------------------------------------------------- result queries

namespace {

// The id an init information carries (initinfo.id.idtypevalue); nil when
// the element has none.
rpc::Value element_id(const LumoReportElement& e) {
    if (!e.has_field("initinfo")) return {};
    const LumoReportElement* init = e.element("initinfo");
    if (!init || !init->has_field("id")) return {};
    const LumoReportElement* id = init->element("id");
    if (!id || !id->has_field("idtypevalue")) return {};
    return id->value("idtypevalue");
}

rpc::Value result_value(const LumoReportElement& e) {
    const LumoReportElement* result = e.element("result");
    return result ? result->value("value") : rpc::Value("");
}

const ElementList* list_or_null(const LumoReportElement& e, std::string_view name) {
    const FieldValue* f = e.find_field(name);
    return f ? std::get_if<ElementList>(f) : nullptr;
}

// The first testcase of a test script with that id; nullptr when none. The
// test script's own lookup keeps an index; any other script-like element is
// searched through its fields.
const LumoReportElement* find_testcase(const LumoReportElement& script, const rpc::Value& tcid) {
    if (auto* ts = dynamic_cast<const TestScript*>(&script)) return ts->get_testcase(tcid);
    if (const ElementList* tcs = list_or_null(script, "testcases")) {
        for (const auto& tc : *tcs)
            if (tc && element_id(*tc) == tcid) return tc.get();
    }
    return nullptr;
}

const LumoReportElement* find_subtest(const LumoReportElement& script, const rpc::Value& subtcid) {
    if (auto* ts = dynamic_cast<const TestScript*>(&script)) return ts->get_subtest(subtcid);
    if (const ElementList* tcs = list_or_null(script, "testcases")) {
        for (const auto& tc : *tcs) {
            if (!tc) continue;
            if (const ElementList* subs = list_or_null(*tc, "subtests")) {
                for (const auto& st : *subs)
                    if (st && element_id(*st) == subtcid) return st.get();
            }
        }
    }
    return nullptr;
}

}  // namespace

LumoReportElement* LumoRunner::_find_parent_testscript(LumoReportElement* cur_ctx) {
    for (LumoReportElement* e = cur_ctx; e; e = e->get_parent()) {
        if (kind_is(e, "TestScript")) return e;
    }
    throw TestscriptNotFound();
}

rpc::Value LumoRunner::get_tc_result(const rpc::Struct& kwargs) {
    ParamGuard::validate({{"pid", 1, ArgType::Str}, {"clienthost", 1, ArgType::Str}, {"tcid", 1, ArgType::Str}},
                         false, kwargs);
    LumoReportElement* ctx = _get_current_context(kwargs.get("clienthost"), kwargs.get("pid"));
    const rpc::Value& tcid = kwargs.get("tcid");
    LumoReportElement* script = nullptr;
    try {
        script = _find_parent_testscript(ctx);
    } catch (const TestscriptNotFound&) {
        throw TestcaseNotFound(tcid);
    }
    const LumoReportElement* tc = find_testcase(*script, tcid);
    if (!tc) throw TestcaseNotFound(tcid);
    return result_value(*tc);
}

rpc::Value LumoRunner::get_subtc_result(const rpc::Struct& kwargs) {
    ParamGuard::validate(
        {{"pid", 1, ArgType::Str}, {"clienthost", 1, ArgType::Str}, {"subtcid", 1, ArgType::Str}}, false,
        kwargs);
    LumoReportElement* ctx = _get_current_context(kwargs.get("clienthost"), kwargs.get("pid"));
    const rpc::Value& subtcid = kwargs.get("subtcid");
    LumoReportElement* script = nullptr;
    try {
        script = _find_parent_testscript(ctx);
    } catch (const TestscriptNotFound&) {
        throw SubTestNotFound(subtcid);
    }
    const LumoReportElement* st = find_subtest(*script, subtcid);
    if (!st) throw SubTestNotFound(subtcid);
    return result_value(*st);
}

rpc::Value LumoRunner::get_results(const rpc::Value&) {
    rpc::Struct answer;
    TestSuite* suite = _lumoreport->testsuite();
    const LumoReportElement* batchrun = suite ? suite->element("batchrun") : nullptr;
    const ElementList* scripts = batchrun ? list_or_null(*batchrun, "testscripts") : nullptr;
    if (!scripts) return answer;
    for (const auto& script : *scripts) {
        if (!script) continue;
        const LumoReportElement* init = script->element("initinfo");
        const rpc::Value taskid = init ? init->value("taskid") : rpc::Value("");
        rpc::Struct inner;
        if (const ElementList* tcs = list_or_null(*script, "testcases")) {
            for (const auto& tc : *tcs) {
                if (!tc) continue;
                const std::string tcid = rpc::plain(element_id(*tc));
                if (const ElementList* subs = list_or_null(*tc, "subtests")) {
                    for (const auto& st : *subs)
                        if (st) inner.set(tcid + "." + rpc::plain(element_id(*st)), result_value(*st));
                }
                inner.set(tcid, result_value(*tc));
            }
        }
        answer.set(rpc::plain(taskid), inner);
    }
    return answer;
}

rpc::Value LumoRunner::get_testsuite_info(const rpc::Value&) { return rpc::Struct{}; }

// ---------------------------------------------------------------- log search

rpc::Value LumoRunner::log_file_contains(const rpc::Struct& kwargs) {
    const std::string path = _logfile;
    halq::log::flush();  // the lines of this request so far are searched too
    // Only a regular file is read: a pipe or device under that name would
    // block the server.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
    if (!S_ISREG(st.st_mode)) throw rpc::OSError("not a regular file: " + rpc::quote(path));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_os_error(errno ? errno : EIO, path);

    const rpc::Value* msg = kwargs.find("msg");
    if (!msg) throw rpc::KeyError("msg");
    if (!msg->is_string())
        throw rpc::TypeError("'in <string>' requires string as left operand, not " +
                             rpc::bare_type_name(msg->kind()));
    const std::string& needle = msg->as_string();
    if (needle.empty()) return true;

    // Byte search in pieces, in time linear in the log and the text: a match
    // may span any number of pieces.
    StreamSearch text(needle);
    std::vector<char> buf(std::size_t{1} << 16);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        if (text.feed(buf.data(), static_cast<std::size_t>(in.gcount()))) return true;
    if (in.bad()) throw_os_error(EIO, path);
    return false;
}

}  // namespace halq::lumoreport
