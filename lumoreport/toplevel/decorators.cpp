/*
 * Produces the texts and log lines of traced calls. call_args_text renders the arguments, with
 * append_struct and append_masked calling each other to walk nested values and mask secrets on the
 * way. The detail functions write the opening, failure and exit lines, which the templates in the
 * header place around the operation. All these lines go to the one logger that trace_logger looks
 * up on first use.
 */
#include "lumoreport/toplevel/decorators.h"

#include <algorithm>
#include <iterator>

#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

halq::log::Logger& trace_logger() {
    static halq::log::Logger& l = halq::log::get_logger(decorators_logger_name);
    return l;
}

std::string trace_text(NoResult) { return "None"; }
std::string trace_text(const rpc::Value& v) { return rpc::plain(v); }

// The two rpc types are tried first because their text form is wanted rather than what(). A
// pointer dynamic_cast gives null on a mismatch, so the tests simply fall through.
std::string failure_text(const std::exception& e) {
    if (const auto* p = dynamic_cast<const rpc::PyError*>(&e)) return p->text_form();
    if (const auto* f = dynamic_cast<const rpc::Fault*>(&e)) return f->text_form();
    return e.what();
}

// Words match anywhere in the key, so "mytoken" counts: the scan reaches t at index 2 and finds
// "token" there. Plain ASCII keys are scanned in place, without a lowered copy.
bool is_secret_key(std::string_view key) {
    static constexpr std::string_view words[] = {"password", "passwd", "token", "secret"};
    const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) {  // full case mapping: some non-ASCII letters lower-case to ASCII ones
        const std::string k = rpc::to_lower(key);
        return std::any_of(std::begin(words), std::end(words),
                           [&](std::string_view w) { return k.find(w) != std::string::npos; });
    }
    // Setting bit 0x20 turns 'P' (0x50) into 'p' (0x70). The range test matters, since the same
    // bit would turn '@' (0x40) into a backquote (0x60).
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
    // Every word starts with p, t or s: only there is a word compared.
    const auto word_at = [&](std::size_t i, std::string_view w) {
        // i is below key.size(), so the subtraction cannot wrap. For "passwd" at index 0, 6
        // characters remain: too few for "password" with 8, enough for "passwd".
        if (key.size() - i < w.size()) return false;
        // Starts at 1 because the switch below has already matched the first letter. A new word
        // with another first letter needs its own case there.
        for (std::size_t k = 1; k < w.size(); ++k)
            if (lower(key[i + k]) != w[k]) return false;
        return true;
    };
    for (std::size_t i = 0; i < key.size(); ++i) {
        switch (lower(key[i])) {
            case 'p':
                if (word_at(i, words[0]) || word_at(i, words[1])) return true;
                break;
            case 't':
                if (word_at(i, words[2])) return true;
                break;
            case 's':
                if (word_at(i, words[3])) return true;
                break;
            default: break;
        }
    }
    return false;
}

namespace {

// Declared ahead because the two functions call each other.
void append_masked(std::string& out, const rpc::Value& v);

void append_struct(std::string& out, const rpc::Struct& s) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : s) {
        if (!first) out += ", ";
        first = false;
        rpc::append_quoted(out, k);
        out += ": ";
        // The key is tested before its value is visited, so a whole struct or list under a secret
        // key becomes one '***'.
        if (is_secret_key(k))
            out += "'***'";
        else
            append_masked(out, x);
    }
    out += '}';
}

// The literal form, built in one pass with secret values masked.
void append_masked(std::string& out, const rpc::Value& v) {
    if (v.is_struct()) {
        append_struct(out, v.as_struct());
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& x : v.as_array()) {
            if (!first) out += ", ";
            first = false;
            append_masked(out, x);
        }
        out += ']';
    } else if (v.is_string()) {
        // Only values under a secret key are masked; a text elsewhere, such as a bare list item,
        // is written out in full.
        rpc::append_quoted(out, v.as_string());
    } else {
        out += rpc::literal(v);
    }
}

}  // namespace

std::string masked_literal(const rpc::Value& v) {
    std::string out;
    append_masked(out, v);
    return out;
}

// Room for the usual arguments line at once.
constexpr std::size_t kArgsRoom = 512;

namespace {

// "(<server text>": the tuple of a call, before its values.
std::string open_args(std::string_view server_text) {
    std::string out;
    out.reserve(kArgsRoom);
    out += '(';
    out += server_text;
    return out;
}

}  // namespace

std::string call_args_text(std::string_view server_text, const rpc::Array& params) {
    std::string out = open_args(server_text);
    // With no values the result is "(S,)" for server text S, the form of a one-element tuple; two
    // values give "(S, v1, v2)".
    if (params.empty()) out += ',';
    for (const auto& v : params) {
        out += ", ";
        append_masked(out, v);
    }
    out += ')';
    return out;
}

std::string call_args_text(std::string_view server_text, const rpc::Struct& request) {
    std::string out = open_args(server_text);
    out += ", ";
    // Writes the struct directly, with the same masking as a struct inside an array of params.
    append_struct(out, request);
    out += ')';
    return out;
}

namespace detail {

// Does no masking itself: both texts must arrive already masked, as call_args_text makes them.
void trace_enter(std::string_view name, const std::string& positional_text,
                 const std::string& named_text) {
    auto& log = trace_logger();
    log.debug(in_log, name);
    log.debug("Arguments are: %s, %s", positional_text, named_text);
}

void trace_exit(std::string_view name) { trace_logger().debug(out_log, name); }

void trace_failure(const std::exception& e) {
    // The lambda holds e by reference, so its text must be formed during this call, while the
    // exception is still alive.
    trace_logger().debug("Exception %s", halq::log::lazy([&e] { return failure_text(e); }));
}

}  // namespace detail

}  // namespace halq::lumoreport
