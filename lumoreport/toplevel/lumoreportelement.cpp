#include "lumoreport/toplevel/lumoreportelement.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_set>

#include "lumoreport/toplevel/xmltext.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

constexpr std::string_view kExcluded[] = {"tag", "attrs", "_isstarted", "_isstopped", "_parent"};
constexpr std::string_view kClassDefaults[] = {"date_format", "NO_VALUE", "NO_TAG", "tag",
                                               "attrs",       "_isstarted", "_isstopped", "_parent"};

bool is_excluded(std::string_view n) {
    return std::find(std::begin(kExcluded), std::end(kExcluded), n) != std::end(kExcluded);
}

// int() of a value: an integer, a boolean, or a text holding a decimal integer.
std::int64_t to_int(const rpc::Value& v) {
    if (v.is_integral()) return v.as_int();
    if (v.is_string()) {
        try {
            return rpc::int_of_text(v.as_string());
        } catch (const rpc::OverflowError&) {
            throw rpc::ValueError("invalid literal for int() with base 10: " + rpc::quote(v.as_string()));
        }
    }
    throw rpc::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                         rpc::bare_type_name(v.kind()) + "'");
}

}  // namespace

FieldName intern_field_name(std::string_view name) {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    static std::mutex m;
    static auto* names = new std::unordered_set<std::string, Hash, std::equal_to<>>;  // lives to the end
    std::lock_guard lock(m);
    auto it = names->find(name);
    if (it == names->end()) it = names->emplace(name).first;
    return &*it;
}

namespace {
std::mutex& shapes_mutex() {
    static auto* m = new std::mutex;  // lives to the end
    return *m;
}
}  // namespace

const FieldShape* FieldShape::empty() {
    static const auto* root = new FieldShape;  // lives to the end
    return root;
}

const FieldShape* FieldShape::with(std::string_view name) const {
    const FieldName n = intern_field_name(name);
    std::lock_guard lock(shapes_mutex());
    for (const auto& [k, shape] : next_)
        if (k == n) return shape;
    auto* shape = new FieldShape;  // lives to the end, like the names
    shape->names.reserve(names.size() + 1);
    shape->names = names;
    shape->names.push_back(n);
    next_.emplace_back(n, shape);
    return shape;
}

std::string ElementKind::full_name() const { return std::string(module) + "." + name; }
std::string ElementKind::kind_text() const { return "<class '" + full_name() + "'>"; }

// The elements below are freed from a work list, each after its own owned
// elements were moved onto the list, so freeing a tree takes no stack depth
// however deep it is.
LumoReportElement::~LumoReportElement() {
    std::vector<ElementPtr> pending;
    take_owned_elements(pending);
    while (!pending.empty()) {
        ElementPtr e = std::move(pending.back());
        pending.pop_back();
        e->take_owned_elements(pending);
    }
}

void LumoReportElement::take_owned_elements(std::vector<ElementPtr>& out) {
    for (auto& field : fields_) {
        if (auto* p = std::get_if<ElementPtr>(&field)) {
            if (*p) out.push_back(std::move(*p));
        } else if (auto* l = std::get_if<ElementList>(&field)) {
            for (auto& e : *l)
                if (e) out.push_back(std::move(e));
            l->clear();
        }
    }
}

const ElementKind& LumoReportElement::static_kind() {
    static const ElementKind k{"LumoReportElement", "halq.lumoreport.toplevel.lumoreportelement"};
    return k;
}
const ElementKind& LumoReportElement::kind() const { return static_kind(); }

// ---- field table ---------------------------------------------------------------

const FieldValue* LumoReportElement::find_field(std::string_view name) const {
    const std::vector<FieldName>& names = shape_->names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (*names[i] == name) return &fields_[i];
    return nullptr;
}

FieldValue* LumoReportElement::find_field(std::string_view name) {
    return const_cast<FieldValue*>(std::as_const(*this).find_field(name));
}

bool LumoReportElement::has_field(std::string_view name) const {
    if (find_field(name)) return true;
    if (std::find(std::begin(kClassDefaults), std::end(kClassDefaults), name) != std::end(kClassDefaults))
        return true;
    return computed_field(name).has_value();
}

void LumoReportElement::set(std::string_view name, FieldValue v) {
    if (FieldValue* f = find_field(name)) {
        *f = std::move(v);
        return;
    }
    // Sized by what elements of the class hold, so that tables carry no
    // spare room once the class's first elements have been filled.
    const ElementKind& k = kind();
    const std::size_t hint = k.fields_hint.load(std::memory_order_relaxed);
    if (fields_.size() == fields_.capacity())
        fields_.reserve(fields_.size() < hint ? hint : fields_.size() + fields_.size() / 2 + 1);
    const FieldShape* shape = shape_->with(name);
    fields_.push_back(std::move(v));
    shape_ = shape;
    if (fields_.size() > hint) k.fields_hint.store(static_cast<std::uint32_t>(fields_.size()), std::memory_order_relaxed);
}

LumoReportElement* LumoReportElement::set_element(std::string_view name, ElementPtr e) {
    LumoReportElement* raw = e.get();
    set(name, FieldValue(std::move(e)));
    return raw;
}

void LumoReportElement::set_given(const rpc::Struct& kw, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys)
        if (const rpc::Value* v = kw.find(key)) set_value(key, *v);
}

std::vector<std::string> LumoReportElement::field_names() const {
    std::vector<std::string> out;
    out.reserve(fields_.size());
    for (FieldName n : shape_->names) out.push_back(*n);
    return out;
}

std::optional<rpc::Value> LumoReportElement::computed_field(std::string_view) const { return std::nullopt; }

void LumoReportElement::no_attribute(std::string_view name) const {
    throw rpc::AttributeError("'" + _get_type_as_str() + "' object has no attribute '" + std::string(name) +
                              "'");
}

rpc::Value LumoReportElement::value(std::string_view name) const {
    if (const FieldValue* f = find_field(name)) {
        if (auto v = std::get_if<rpc::Value>(f)) return *v;
        if (auto e = std::get_if<ElementPtr>(f); e && !*e) return rpc::Value();
        throw rpc::TypeError("field '" + std::string(name) + "' of " + _get_type_as_str() +
                             " holds an element, not a value");
    }
    if (name == "tag") return rpc::Value(NO_TAG);
    if (name == "attrs") return rpc::Value();
    if (name == "date_format") return rpc::Value(DEFAULT_DATE_FORMAT);
    if (name == "NO_VALUE") return rpc::Value(NO_VALUE);
    if (name == "NO_TAG") return rpc::Value(NO_TAG);
    if (name == "_isstarted") return rpc::Value(isstarted_);
    if (name == "_isstopped") return rpc::Value(isstopped_);
    if (name == "_parent" && !parent_) return rpc::Value();
    if (auto c = computed_field(name)) return *c;
    no_attribute(name);
}

LumoReportElement* LumoReportElement::element(std::string_view name) const {
    if (const FieldValue* f = find_field(name)) {
        if (auto e = std::get_if<ElementPtr>(f)) return e->get();
        if (auto v = std::get_if<rpc::Value>(f); v && v->is_nil()) return nullptr;
        throw rpc::TypeError("field '" + std::string(name) + "' of " + _get_type_as_str() +
                             " does not hold an element");
    }
    if (name == "_parent") return parent_;
    no_attribute(name);
}

ElementList& LumoReportElement::list(std::string_view name) {
    if (FieldValue* f = find_field(name)) {
        if (auto l = std::get_if<ElementList>(f)) return *l;
        throw rpc::TypeError("field '" + std::string(name) + "' of " + _get_type_as_str() +
                             " is not a list of elements");
    }
    no_attribute(name);
}

const ElementList& LumoReportElement::list(std::string_view name) const {
    return const_cast<LumoReportElement*>(this)->list(name);
}

LumoReportElement* LumoReportElement::append(std::string_view name, ElementPtr e) {
    FieldValue* f = find_field(name);
    if (!f) {
        set(name, FieldValue(ElementList{}));
        f = find_field(name);
    } else if (auto v = std::get_if<rpc::Value>(f); v && (v->is_nil() || (v->is_array() && v->as_array().empty()))) {
        *f = ElementList{};
    }
    auto* l = std::get_if<ElementList>(f);
    if (!l) throw rpc::TypeError("field '" + std::string(name) + "' is not a list of elements");
    l->push_back(std::move(e));
    return l->back().get();
}

// ---- tag, attributes, children ----------------------------------------------------

std::string LumoReportElement::get_tag() const {
    if (const FieldValue* f = find_field("tag"))
        if (auto v = std::get_if<rpc::Value>(f); v && v->is_string()) return v->as_string();
    const rpc::Value t = value("tag");
    return t.is_string() ? t.as_string() : rpc::plain(t);
}

const rpc::Struct* LumoReportElement::get_attrs() const {
    if (const FieldValue* f = find_field("attrs"))
        if (auto v = std::get_if<rpc::Value>(f); v && v->is_struct()) return &v->as_struct();
    return nullptr;
}

void LumoReportElement::set_attr(std::string_view key, rpc::Value v) {
    FieldValue* f = find_field("attrs");
    if (!f) {
        set("attrs", FieldValue(rpc::Value(rpc::Struct{})));
        f = find_field("attrs");
    }
    auto* val = std::get_if<rpc::Value>(f);
    if (!val) throw rpc::TypeError("attrs is not a dictionary");
    if (!val->is_struct()) *val = rpc::Struct{};
    val->as_struct().set(key, std::move(v));
}

std::vector<std::pair<std::string, std::string>> LumoReportElement::get_unicode_attrs() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (const rpc::Struct* a = get_attrs())
        for (const auto& [k, v] : *a) out.emplace_back(k, rpc::plain(v));
    return out;
}

std::vector<std::string> LumoReportElement::get_children() const {
    if (own_children_) return *own_children_;
    if (const auto* c = class_children()) return *c;
    std::vector<std::string> out;
    for (FieldName n : shape_->names)
        if (!is_excluded(*n)) out.push_back(*n);
    return out;
}

std::string LumoReportElement::date_format() const { return date_format_text(); }

const char* LumoReportElement::date_format_text() const {
    if (const FieldValue* f = find_field("date_format"))
        if (auto v = std::get_if<rpc::Value>(f); v && v->is_string()) return v->as_string().c_str();
    return DEFAULT_DATE_FORMAT;
}

// ---- XML ------------------------------------------------------------------------------

std::string simple_text(const rpc::Value& v, const char* date_format) {
    switch (v.kind()) {
        case rpc::Kind::Bool: return v.as_bool() ? "1" : "0";
        case rpc::Kind::String: return v.as_string();
        case rpc::Kind::Int:
        case rpc::Kind::Double: return rpc::plain(v);
        case rpc::Kind::DateTime: return rpc::format_datetime(v.as_datetime(), date_format);
        case rpc::Kind::Duration: return format_timedelta(v.as_duration());
        case rpc::Kind::Nil: return "";
        default: return rpc::literal(v);
    }
}

namespace {

// One element of the tree being written: the names of the child fields still
// to write, and the list field whose items are being written. Its start tag
// is in the sink; the frame closes it when it is done.
struct DomFrame {
    const LumoReportElement* element;
    // The names of the fields to write: the element's or its class's list;
    // nullptr for the element's own table, in order, less the excluded names
    // (what get_children() gives then).
    const std::vector<std::string>* names;
    const char* date_format;
    std::size_t next = 0;                 // next name
    const ElementList* items = nullptr;   // list field being written, if any
    std::size_t item = 0;                 // its next item
};

// A walk of the generic writer over one sink. The element it asks to write
// itself next (child), when it uses the generic writer too, only opens its
// element and queues a frame, so the depth of the tree never becomes depth of
// the stack. An element that writes itself in a form of its own and has an
// element inside it written (an error's log file) starts a walk of its own:
// those nest once per such element, and the document depth bounds them.
struct DomWalk {
    XmlSink& out;
    std::vector<DomFrame> frames;
    const LumoReportElement* child = nullptr;
    DomWalk* outer;
    std::size_t nesting;
};

// The walk that is running on this thread, if any.
thread_local DomWalk* running_walk = nullptr;

// Writes child as the element asked for by the walk.
void write_child(DomWalk& w, const LumoReportElement& child) {
    w.child = &child;
    child.generate(w.out);
    w.child = nullptr;
}

// Writes the next piece of the top frame: one child field, or one item of a
// list field. Child elements queue frames of their own above it, which the
// loop finishes first, so the sink gets everything in document order.
void write_next(DomWalk& w) {
    DomFrame& f = w.frames.back();
    XmlSink& out = w.out;
    if (f.items) {
        if (f.item == f.items->size()) {
            f.items = nullptr;
            return;
        }
        if (const LumoReportElement* e = (*f.items)[f.item++].get()) write_child(w, *e);
        return;
    }
    const LumoReportElement& self = *f.element;
    const std::string* name_at;
    const FieldValue* field;
    if (f.names) {
        if (f.next == f.names->size()) {
            w.frames.pop_back();
            out.close();
            return;
        }
        name_at = &(*f.names)[f.next++];
        field = self.find_field(*name_at);
    } else {
        while (f.next < self.field_count() && is_excluded(*self.field_name_at(f.next))) ++f.next;
        if (f.next == self.field_count()) {
            w.frames.pop_back();
            out.close();
            return;
        }
        name_at = self.field_name_at(f.next);
        field = &self.field_value_at(f.next++);
    }
    const std::string& name = *name_at;
    if (!field) {
        // Class defaults and computed values are written as plain values.
        if (name == "_parent" && self.get_parent()) {
            write_child(w, *self.get_parent());
            return;
        }
        const rpc::Value v = self.value(name);  // raises for an unknown name
        if (!v.is_nil()) self.generate_simple_elt(out, name);
        return;
    }
    if (auto e = std::get_if<ElementPtr>(field)) {
        if (*e) write_child(w, **e);
    } else if (auto l = std::get_if<ElementList>(field)) {
        f.items = l;
        f.item = 0;
    } else {
        const auto& v = std::get<rpc::Value>(*field);
        if (v.is_nil()) return;
        if (v.is_array()) {
            // Plain items of a list field: one element per item, named after the field.
            for (const auto& item : v.as_array()) {
                out.open(name.c_str());
                out.text(simple_text(item, f.date_format).c_str());
                out.close();
            }
            return;
        }
        // As generate_simple_elt writes a plain value, without copying it.
        out.open(name.c_str());
        if (v.is_string()) {
            if (!v.as_string().empty()) out.text(v.as_string().c_str());
        } else {
            const std::string text = simple_text(v, f.date_format);
            if (!text.empty()) out.text(text.c_str());
        }
        out.close();
    }
}

}  // namespace

void LumoReportElement::generate(XmlSink& out) const {
    out.open(get_tag().c_str());
    if (const rpc::Struct* attrs = get_attrs())
        for (const auto& [k, v] : *attrs)
            out.attribute(k.c_str(), v.is_string() ? v.as_string().c_str() : rpc::plain(v).c_str());
    DomFrame frame{this, own_children_ ? &*own_children_ : class_children(), date_format_text()};
    DomWalk* const outer = running_walk;
    if (outer && &outer->out == &out && outer->child == this) {
        outer->child = nullptr;
        outer->frames.push_back(frame);
        return;
    }
    const std::size_t nesting = outer ? outer->nesting + 1 : 0;
    if (nesting >= kMaxDocumentDepth)
        throw rpc::RecursionError("document nested deeper than " + std::to_string(kMaxDocumentDepth) + " levels");
    DomWalk walk{out, {}, nullptr, outer, nesting};
    walk.frames.push_back(frame);
    running_walk = &walk;
    struct Done {
        DomWalk* outer;
        ~Done() { running_walk = outer; }
    } done{outer};
    while (!walk.frames.empty()) write_next(walk);
}

void LumoReportElement::generate_dom(pugi::xml_node parent) const {
    DomSink sink(parent);
    generate(sink);
}

void LumoReportElement::generate_simple_elt(XmlSink& out, std::string_view child) const {
    std::string text;
    const FieldValue* f = find_field(child);
    if (f && std::holds_alternative<ElementPtr>(*f)) {
        const auto& e = std::get<ElementPtr>(*f);
        text = e ? e->repr() : "";
    } else if (f && std::holds_alternative<ElementList>(*f)) {
        std::vector<std::string> items;
        for (const auto& e : std::get<ElementList>(*f)) items.push_back(trace_text(e.get()));
        text = rpc::list_literal(items);
    } else {
        text = simple_text(value(child), date_format());
    }
    const std::string name(child);
    out.open(name.c_str());
    if (!text.empty()) out.text(text.c_str());
    out.close();
}

pugi::xml_node LumoReportElement::generate_simple_elt_dom(pugi::xml_node parent, std::string_view child) const {
    DomSink sink(parent);
    generate_simple_elt(sink, child);
    return parent.last_child();
}

// ---- text forms ------------------------------------------------------------------

std::string LumoReportElement::_get_type_as_str() const {
    const char* n = kind().name;
    if (!n || !*n) return "UnkownLumoReportElement";
    return n;
}

std::string LumoReportElement::repr() const { return _get_type_as_str(); }

const rpc::Struct& struct_arg(const rpc::Value& v, std::string_view key) {
    if (!v.is_struct())
        throw rpc::TypeError(std::string(key) + " must be a dict of named values, not " + rpc::bare_type_name(v.kind()));
    return v.as_struct();
}

std::string trace_text(const LumoReportElement* e) { return e ? e->repr() : "None"; }

// ---- start and stop -------------------------------------------------------------------

rpc::DateTime LumoReportElement::now_whole_second() { return whole_second(now()); }

void LumoReportElement::start() {
    if (find_field("starttime")) set_value("starttime", now_whole_second());
    isstarted_ = true;
}

void LumoReportElement::stop() {
    // Both times are worked out before either is stored: a stop that fails
    // leaves the element as it was.
    if (find_field("stoptime")) {
        const rpc::DateTime stop_at = now();
        std::optional<rpc::Duration> runtime;
        if (find_field("runtime")) {
            const rpc::Value start_at = value("starttime");
            if (!start_at.is_datetime())
                throw rpc::TypeError("unsupported operand type(s) for -: 'datetime.datetime' and '" +
                                     rpc::bare_type_name(start_at.kind()) + "'");
            runtime = rpc::Duration(whole_second(stop_at).t - whole_second(start_at.as_datetime()).t);
        }
        set_value("stoptime", stop_at);
        if (runtime) set_value("runtime", *runtime);
    }
    isstopped_ = true;
}

// ---- log window ------------------------------------------------------------------

LumoReportElement* LumoReportElement::get_logfile() const {
    if (find_field("logfile")) return element("logfile");
    if (find_field("initinfo")) {
        LumoReportElement* ii = element("initinfo");
        if (ii && ii->find_field("logfile")) return ii->element("logfile");
    }
    return nullptr;
}

std::string LumoReportElement::get_logfilepath() const {
    LumoReportElement* lf = get_logfile();
    if (!lf) return "";
    // A path that is not text (nil) names no file: never "None" or the like.
    const rpc::Value p = lf->value("filepath");
    return p.is_string() ? p.as_string() : std::string();
}

void LumoReportElement::start_logfile(const std::string& filepath) {
    LumoReportElement* lf = get_logfile();
    if (!lf) return;
    lf->set_value("filepath", filepath);
    std::int64_t begin = 0;
    try {
        begin = get_file_size(filepath);
    } catch (const std::exception&) {
        begin = 0;
    }
    lf->set_attr("begin", begin);
}

void LumoReportElement::stop_logfile() {
    LumoReportElement* lf = get_logfile();
    if (!lf) return;
    // Closing a window never fails: a file that cannot be measured counts as
    // size -1, and a start that is not a whole number leaves the window
    // unmeasured (-1).
    std::int64_t size = -1;
    try {
        const rpc::Value p = lf->value("filepath");
        size = get_file_size(p.is_string() ? p.as_string() : "");
    } catch (const std::exception&) {
        size = -1;
    }
    std::int64_t measured = -1;
    try {
        const rpc::Struct* attrs = lf->get_attrs();
        const rpc::Value* begin = attrs ? attrs->find("begin") : nullptr;
        const std::int64_t start = begin ? to_int(*begin) : -1;
        if (start >= 0) measured = size - start;
    } catch (const std::exception&) {
        measured = -1;
    }
    lf->set_attr("size", measured);
}

LoggingMode LumoReportElement::get_logging_mode() const {
    for (const LumoReportElement* e = this; e; e = e->get_parent()) {
        if (const FieldValue* f = e->find_field("_logging")) {
            if (auto v = std::get_if<rpc::Value>(f); v && v->is_integral())
                return v->as_int() == static_cast<int>(LoggingMode::FilePerTestcase) ? LoggingMode::FilePerTestcase
                                                                                    : LoggingMode::SingleFile;
            return LoggingMode::SingleFile;
        }
    }
    return LoggingMode::SingleFile;
}

bool LumoReportElement::orders_before(const LumoReportElement& other) const {
    const rpc::Value a = value("starttime"), b = other.value("starttime");
    if (!a.is_datetime() || !b.is_datetime())
        throw rpc::TypeError("'<' not supported between instances of '" + rpc::bare_type_name(a.kind()) +
                             "' and '" + rpc::bare_type_name(b.kind()) + "'");
    return a.as_datetime() < b.as_datetime();
}

void LumoReportElement::set_args(const rpc::Struct&) { no_attribute("set_args"); }

}  // namespace halq::lumoreport
