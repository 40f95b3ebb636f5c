// The request reader: a document loaded, decoded and checked, and the stack
// machine its readers drive (see rpc/codec_reader.h).
#include "rpc/codec.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "rpc/codec_reader.h"
#include "rpc/codec_values.h"
#include "rpc/pyfmt.h"

namespace rpc {

using namespace detail;

std::string ResponseError::text() const {
    const std::string w = what();
    return w.empty() ? "ResponseError()" : "ResponseError(" + quote(w) + ")";
}

namespace detail {

void cut_fault(std::size_t at) { throw XmlFault{"", at}; }

}  // namespace detail

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void unknown_tag(std::string_view name) {
    throw ResponseError("unknown tag " + quote(std::string(name)));
}
[[noreturn, gnu::cold, gnu::noinline]] void too_deep(int max_depth) {
    throw ResponseError("value nesting deeper than " + std::to_string(max_depth) + " levels");
}

// n is lit (of the same length: the caller switched on it).
template <std::size_t N>
bool is(std::string_view n, const char (&lit)[N]) {
    return std::memcmp(n.data(), lit, N - 1) == 0;
}

Tag tag_of(std::string_view n) {
    // By length, then text: called for every start tag of every request.
    switch (n.size()) {
        case 2:
            if (n[0] == 'i' && (n[1] == '1' || n[1] == '2' || n[1] == '4' || n[1] == '8')) return Tag::Int;
            break;
        case 3:
            if (is(n, "int")) return Tag::Int;
            if (is(n, "nil")) return Tag::Nil;
            break;
        case 4:
            if (is(n, "name")) return Tag::String;
            break;
        case 5:
            if (is(n, "value")) return Tag::Value;
            if (is(n, "array")) return Tag::Array;
            if (is(n, "float")) return Tag::Double;
            if (is(n, "fault")) return Tag::Fault;
            break;
        case 6:
            if (is(n, "string")) return Tag::String;
            if (is(n, "struct")) return Tag::Struct;
            if (is(n, "double")) return Tag::Double;
            if (is(n, "base64")) return Tag::Base64;
            if (is(n, "params")) return Tag::Params;
            break;
        case 7:
            if (is(n, "boolean")) return Tag::Boolean;
            break;
        case 10:
            if (is(n, "methodName")) return Tag::MethodName;
            if (is(n, "bigdecimal")) return Tag::BigDecimal;
            if (is(n, "biginteger")) return Tag::Int;
            break;
        case 16:
            if (is(n, "dateTime.iso8601")) return Tag::DateTime;
            break;
    }
    return Tag::Other;
}

const std::string kIntOverflow = "int exceeds XML-RPC limits";

}  // namespace

void DocumentReader::State::load(std::string_view document) {
    body = document;
    if (body.size() > limits.max_body)
        throw ResponseError("document of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                            std::to_string(limits.max_body) + " bytes");
    const Cut cut = decode_document(body, buf);
    cut_at = cut.at;
    // Parsing a fragment in place spends the last byte as its terminator.
    const std::size_t end = buf.size();
    buf += ' ';
    // Padding past the parsed text, so that texts in it can be read sixteen
    // bytes at a time.
    buf.append(kPadding, '\0');
    const std::string_view document_text(buf.data(), end);
    // An attribute needs '=': without one past the XML declaration, no
    // element is asked for its attributes.
    const std::size_t decl_end = document_text.starts_with("<?xml") ? document_text.find("?>") : 0;
    attributes = decl_end == kNone || document_text.find('=', decl_end) != kNone;
    const bool marked = other_markup(document_text, decl_end == kNone ? 0 : decl_end);
    const XmlFault bad{cut.partial ? "partial character" : "not well-formed (invalid token)", cut.at};
    // A fault of the instructions or comments stands unless a character XML
    // cannot carry comes first; the tree is read up to where it lies.
    markup = markup_fault(document_text, cut.enc, marked);
    if (markup.decided != kNone && cut.at < markup.decided) markup = {};
    // An encoding name refused stands once the declaration naming it is read
    // whole, unless that declaration has a fault of its own.
    if ((cut.refused || cut.expat_refuses || cut.switched != kNone) && decl_end != kNone && cut.at >= decl_end + 2 &&
        (markup.decided == kNone || markup.fault.offset >= decl_end + 2)) [[unlikely]] {
        if (cut.refused) throw *cut.refused;
        if (cut.expat_refuses) fail({"unknown encoding", cut.name_at});
        throw ExpatError("not well-formed (invalid token)" + where(body, cut.switched, 0, true));
    }
    // Escapes and line breaks are left as they stand, so that every text
    // keeps its place in buf; append_chars reads them.
    // Parsed as a fragment, so that text around the document element stays
    // in the tree and is refused below, where expat would.
    constexpr unsigned base = (pugi::parse_default | pugi::parse_fragment) & ~(pugi::parse_escapes | pugi::parse_eol);
    // White space beside a comment, a CDATA section or an instruction is
    // text like any other; without them, a text of white space alone
    // matters only as an element's one child.
    const unsigned opts = base | (marked ? pugi::parse_ws_pcdata : pugi::parse_ws_pcdata_single);
    // The usual document, plain elements and text only, is read without
    // building a tree. Anything else, and any document that fails, is read
    // again from the start by the general parser, for its values or its
    // failure.
    reset();
    if (cut.at == kNone && markup.decided == kNone && !marked && !limits.general_parser_only &&
        read_plain(end))
        return;
    reset();
    const auto res = doc.load_buffer_inplace(buf.data(), end + 1, opts, pugi::encoding_utf8);
    try {
        // Expat stops at the first fault: the cut, unless the tree broke first.
        if (!res) {
            // Parsing in place overwrote the text: read a fresh decoding.
            std::string text;
            decode_document(body, text);
            XmlFault f = structural_fault(text, res.status, static_cast<std::size_t>(res.offset));
            if (f.what.empty()) {  // pugixml's own words
                f = {res.description(), static_cast<std::size_t>(res.offset)};
                if (!f.what.empty()) f.what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(f.what[0])));
            }
            // Each stands from where it was found: pugixml finds a token left
            // open only at its end.
            throw std::max(f.offset, static_cast<std::size_t>(res.offset)) < markup.decided ? f : markup.fault;
        }
        bool seen = false;  // the document element
        for (auto n = doc.first_child(); n; n = n.next_sibling()) {
            passing(n);
            if (n.type() == pugi::node_element) {
                if (seen) throw XmlFault{"junk after document element", offset_of(n.name()) - 1};
                walk(n);
                seen = true;
            } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
                const std::string_view t = n.value();
                const std::size_t k = n.type() == pugi::node_cdata ? 0 : t.find_first_not_of(" \t\r\n");
                if (k != kNone)
                    throw XmlFault{seen ? "junk after document element" : "syntax error", offset_of(t.data()) + k};
            }
        }
        if (markup.decided != kNone) throw markup.fault;
        if (!seen) throw XmlFault{"no element found", end};
        reach(end);
    } catch (const XmlFault& f) {
        fail(f.offset >= cut.at ? bad : f);
    }
}

void DocumentReader::State::reset() {
    stack.clear();
    marks.clear();
    open.clear();
    text = {};
    text_in_data = false;
    method.clear();
    named = false;
    type = DocType::None;
    value_open = false;
}

void DocumentReader::State::add_text(std::string_view raw, bool refs) {
    // The usual text, one run without references or line breaks, is read
    // where it lies.
    if (text.empty() && (refs ? find_any<'\r', '&', ']'>(raw, 0) : find_any<'\r'>(raw, 0)) == raw.size()) {
        text = raw;
        return;
    }
    if (!text_in_data) {
        data.assign(text);
        text_in_data = true;
    }
    append_chars(data, raw, refs, buf.data());
    text = data;
}


// name: without its namespace prefix.
void DocumentReader::State::start_tag(std::string_view name) {
    const Tag tag = tag_of(name);
    if (tag == Tag::Array || tag == Tag::Struct || tag == Tag::Value) {
        if (marks.size() >= static_cast<std::size_t>(std::max(limits.max_depth, 0))) too_deep(limits.max_depth);
        if (tag != Tag::Value) marks.push_back(stack.size());
    }
    open.push_back(tag);
    text = {};
    text_in_data = false;
    if (value_open && tag == Tag::Other) unknown_tag(name);
    value_open = tag == Tag::Value;
}

void DocumentReader::State::end() {
    // Python looks the end tag up whole, then without its prefix: no tag it
    // knows has a prefix, so that is the start tag's.
    const Tag tag = open.back();
    open.pop_back();
    switch (tag) {
        case Tag::Other: return;
        case Tag::Boolean:
            if (text == "0") stack.emplace_back(false);
            else if (text == "1") stack.emplace_back(true);
            else throw TypeError("bad boolean value");
            break;
        case Tag::Int: stack.emplace_back(static_cast<long long>(int_of_text(text, kIntOverflow))); break;
        case Tag::Double: stack.emplace_back(parse_double(text)); return;
        case Tag::BigDecimal: throw TypeError("cannot marshal <class 'decimal.Decimal'> objects");
        case Tag::String: stack.emplace_back(text); break;
        case Tag::Array: {
            const std::size_t mark = marks.back();
            marks.pop_back();
            Array items(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(mark)),
                        std::make_move_iterator(stack.end()));
            stack.resize(mark);
            stack.emplace_back(std::move(items));
            break;
        }
        case Tag::Struct: end_struct(); break;
        case Tag::Base64: stack.emplace_back(parse_base64(text)); break;
        case Tag::DateTime: stack.emplace_back(parse_datetime(text)); return;
        case Tag::Value:
            if (value_open) stack.emplace_back(text);
            break;
        case Tag::Params: type = DocType::Params; return;
        case Tag::Fault: type = DocType::Fault; return;
        case Tag::MethodName:
            method = text;
            named = true;
            type = DocType::MethodName;
            return;
        case Tag::Nil: stack.emplace_back(); break;
    }
    value_open = false;
}

void DocumentReader::State::end_struct() {
    const std::size_t mark = marks.back();
    marks.pop_back();
    Struct::Items items;
    items.reserve((stack.size() - mark) / 2);
    // Name, value, name, value ...: a dict built from the pairs.
    for (std::size_t i = mark; i < stack.size(); i += 2) {
        if (i + 1 >= stack.size()) throw IndexError("list index out of range");
        Value& key = stack[i];
        switch (key.kind()) {
            case Kind::String: break;
            case Kind::Array: throw TypeError("unhashable type: 'list'");
            case Kind::Struct: throw TypeError("unhashable type: 'dict'");
            case Kind::DateTime: throw TypeError("unhashable type: 'DateTime'");
            default: throw TypeError("dictionary key must be string");
        }
        // The name is moved straight into its member: the stack's value is
        // not const, only the accessor's view of it is, and it is dropped
        // below. (Moving it out by value moves it twice.)
        items.emplace_back(std::move(const_cast<std::string&>(std::as_const(key).as_string())), std::move(stack[i + 1]));
    }
    stack.resize(mark);
    stack.emplace_back(Struct(std::move(items)));
}

void DocumentReader::State::read(std::string_view body) {
    load(body);
    if (type == DocType::None || !marks.empty()) throw ResponseError("");
}

void DocumentReader::State::throw_fault() const {
    if (!stack.empty() && stack.front().is_struct() && stack.front().as_struct().size() == 2) {
        const Value& code = stack.front().as_struct().get("faultCode");
        const Value& text = stack.front().as_struct().get("faultString");
        if (code.is_integral() && text.is_string()) throw Fault(static_cast<int>(code.as_int()), text.as_string());
    }
    throw ResponseError("fault without faultCode and faultString");
}

std::size_t DocumentReader::State::retained_bytes() const noexcept {
    return buf.capacity() + data.capacity() + method.capacity() + stack.capacity() * sizeof(Value) +
           marks.capacity() * sizeof(std::size_t) + open.capacity() * sizeof(Tag) +
           names.capacity() * sizeof(std::string_view);
}

void DocumentReader::State::done() noexcept {
    stack.clear();
    // Handing the freed pages back to the system is the program's choice
    // (the server does it once a large request is answered).
    if (body.size() <= kKeepBytes && retained_bytes() <= kKeepBytes) [[likely]] return;
    // Swapped with empty ones: clear() and shrink_to_fit() may keep storage.
    std::string().swap(buf);
    std::string().swap(data);
    std::string().swap(method);
    std::vector<Value>().swap(stack);
    std::vector<std::size_t>().swap(marks);
    std::vector<Tag>().swap(open);
    std::vector<std::string_view>().swap(names);
    text = {};
    text_in_data = false;
    body = {};
    doc.reset();
}

std::size_t DocumentReader::retained_bytes() const { return state_->retained_bytes(); }

DocumentReader::DocumentReader(CodecLimits limits) : state_(std::make_unique<State>()) { state_->limits = limits; }
DocumentReader::~DocumentReader() = default;

namespace {
// Ends every reading of a document, by return or by throw.
struct Done {
    DocumentReader::State& s;
    ~Done() { s.done(); }
};
}  // namespace

MethodCall DocumentReader::method_call(std::string_view body) {
    State& s = *state_;
    const Done done{s};
    s.read(body);
    if (s.type == DocType::Fault) s.throw_fault();
    // A call without <methodName> names no method, as Python's server says.
    if (!s.named)
        throw PyError("method \"None\" is not supported");
    MethodCall call;
    call.method = s.method;
    call.params.assign(std::make_move_iterator(s.stack.begin()), std::make_move_iterator(s.stack.end()));
    return call;
}

Value DocumentReader::response(std::string_view body) {
    State& s = *state_;
    const Done done{s};
    s.read(body);
    if (s.type == DocType::Fault) s.throw_fault();
    if (s.stack.size() != 1) throw ResponseError("response must hold exactly one value");
    return std::move(s.stack.front());
}


MethodCall parse_method_call(std::string_view body, const CodecLimits& limits) {
    return DocumentReader(limits).method_call(body);
}

Value parse_response(std::string_view body, const CodecLimits& limits) {
    return DocumentReader(limits).response(body);
}

}  // namespace rpc
