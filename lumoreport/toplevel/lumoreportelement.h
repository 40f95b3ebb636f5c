// The base of every report element: a tag and attributes, an ordered table of
// named fields, a parent link, start and stop times, the log window and the
// generic XML writer.
#pragma once

#include <pugixml.hpp>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumoreport/package.h"
#include "lumoreport/toplevel/xmlsink.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class LumoReportElement;
using ElementPtr = std::unique_ptr<LumoReportElement>;
using ElementList = std::vector<ElementPtr>;

// A field holds a plain value, one owned element (a null pointer reads as nil)
// or a list of owned elements.
using FieldValue = std::variant<rpc::Value, ElementPtr, ElementList>;

// What an element class is: its bare name and the dotted module it lives in.
struct ElementKind {
    const char* name;
    const char* module;
    // The most fields an element of the class has held, and the most of them
    // it held values of its own for (not shared with its shape): new elements
    // size their field tables by them.
    mutable std::atomic<std::uint32_t> fields_hint{0};
    mutable std::atomic<std::uint32_t> own_hint{0};
    // The empty shape the tables of the class start from (each class has its
    // own, so that the values its elements share are the class's own).
    mutable std::atomic<const struct FieldShape*> root_shape{nullptr};
    // The field in which elements of the class hold a key a SiblingIndex
    // looks their list up by; nullptr when none, kAnyKeyField when they hold
    // keys in more than one.
    mutable std::atomic<const std::string*> sibling_key{nullptr};
    static const std::string* const kAnyKeyField;
    // "<class 'module.Name'>"
    std::string kind_text() const;
    std::string full_name() const;
};

// A field name as elements keep it: one shared text per distinct name.
using FieldName = const std::string*;
FieldName intern_field_name(std::string_view name);

// Where a SiblingIndex files an element of a list: the number of the index's
// table for that list (below 2^31) and the position in the list. An element
// that holds the key of a listed element on its way (an initinfo, an id)
// keeps the listed element's place.
struct SiblingPlace {
    std::uint32_t table = 0;
    std::uint32_t position = 0;
};

// The values the tables of a shape share at one position: the one the first
// table to take the position gave it, when it is a small one (nil, a number,
// a short text, an empty list ...), and a few more small ones tables were
// given there later, as they came. nullptr where there is none.
struct SharedValues {
    static constexpr std::size_t kMoreCount = 3;  // room in more[]
    const FieldValue* first = nullptr;
    mutable std::atomic<const FieldValue*> more[kMoreCount] = {};
};

// The names of a field table in order, shared by every table that was filled
// with the same names in the same order; a table keeps only its values.
//
// A table that holds one of the shape's shared values at a position keeps no
// copy of it: reading its field reads the shared one, and a write to the field
// through the element first gives the table a copy of its own.
struct FieldShape {
    std::vector<FieldName> names;
    std::vector<const SharedValues*> shared;
    // The shape of these names followed by one more; lives to the end. first
    // is the value the table that asks holds there.
    const FieldShape* with(std::string_view name, const FieldValue& first) const;
    static const FieldShape* empty();
    // The empty shape of a class's tables.
    static const FieldShape* root(const ElementKind& kind);

private:
    mutable std::vector<std::pair<FieldName, const FieldShape*>> next_;
};

// Declares an element class's kind descriptor; put it in the public part of
// every concrete element class.
#define LUMO_ELEMENT(Class, Module)                                                    \
    static const ::halq::lumoreport::ElementKind& static_kind() {                      \
        static const ::halq::lumoreport::ElementKind k{#Class, Module};                 \
        return k;                                                                      \
    }                                                                                  \
    const ::halq::lumoreport::ElementKind& kind() const override { return static_kind(); }

class LumoReportElement {
public:
    static constexpr const char* DEFAULT_DATE_FORMAT = "%Y-%m-%dT%H:%M:%S";
    static constexpr const char* NO_VALUE = "NA";
    static constexpr const char* NO_TAG = "notag";

    LumoReportElement() = default;
    LumoReportElement(const LumoReportElement&) = delete;
    LumoReportElement& operator=(const LumoReportElement&) = delete;
    virtual ~LumoReportElement();

    static const ElementKind& static_kind();
    virtual const ElementKind& kind() const;

    // ---- field table -----------------------------------------------------
    // True for a field of the table, a class-level default or a computed field.
    bool has_field(std::string_view name) const;
    // The table entry, or nullptr when the name is not in the table. The
    // non-const form (like list() and append()) gives the element its own copy
    // of a value it shares with others; an entry reached that way stays where
    // it is until a new name is added to the table.
    const FieldValue* find_field(std::string_view name) const;
    FieldValue* find_field(std::string_view name);
    // Enters the name at the end, or replaces its value in place.
    void set(std::string_view name, FieldValue v);
    // Shorthands for set().
    void set_value(std::string_view name, rpc::Value v) { set(name, FieldValue(std::move(v))); }
    LumoReportElement* set_element(std::string_view name, ElementPtr e);
    // Stores kw[key] under key for each of keys that kw holds, in that order.
    void set_given(const rpc::Struct& kw, std::initializer_list<std::string_view> keys);
    // The table's entries by position, in order of first setting.
    std::size_t field_count() const { return shape()->names.size(); }
    FieldName field_name_at(std::size_t i) const { return shape()->names[i]; }
    const FieldValue& field_value_at(std::size_t i) const;
    // Names of the table in order of first setting.
    std::vector<std::string> field_names() const;

    // A plain field (table, class default or computed). Raises AttributeError
    // when the element has no such field, TypeError when it holds an element.
    rpc::Value value(std::string_view name) const;
    // An element field: nullptr when it holds nil. Raises AttributeError when
    // absent, TypeError when it holds something else.
    LumoReportElement* element(std::string_view name) const;
    template <class T>
    T* element_as(std::string_view name) const {
        return dynamic_cast<T*>(element(name));
    }
    // A list-of-elements field. Raises AttributeError when absent.
    ElementList& list(std::string_view name);
    const ElementList& list(std::string_view name) const;
    // Appends an element to a list field (created when absent) and returns it.
    LumoReportElement* append(std::string_view name, ElementPtr e);
    template <class T>
    T* append_as(std::string_view name, std::unique_ptr<T> e) {
        T* raw = e.get();
        append(name, std::move(e));
        return raw;
    }

    // Values a class computes and offers under a field name (not in the table).
    virtual std::optional<rpc::Value> computed_field(std::string_view name) const;

    // ---- tag, attributes, children ----------------------------------------
    std::string get_tag() const;
    // The attributes as held; nullptr when nil or absent.
    const rpc::Struct* get_attrs() const;
    // Sets one attribute, creating the attribute dictionary when needed.
    void set_attr(std::string_view key, rpc::Value v);
    // The attributes as texts (plain form); empty when none.
    std::vector<std::pair<std::string, std::string>> get_unicode_attrs() const;
    // Field names to write, in order: the element's own children list, else its
    // class's, else the table less tag, attrs, _isstarted, _isstopped, _parent.
    std::vector<std::string> get_children() const;
    // A class-level children list; nullptr when the class has none.
    virtual const std::vector<std::string>* class_children() const { return nullptr; }
    void set_own_children(std::vector<std::string> names) { rare_.set_children(std::move(names)); }
    std::string date_format() const;
    // The same pattern, held by the element (or the default): valid while the
    // element's date_format field is left alone.
    const char* date_format_text() const;

    // ---- parent -----------------------------------------------------------
    void set_parent(LumoReportElement* parent) { parent_ = parent; }
    LumoReportElement* get_parent() const { return parent_; }

    // ---- XML --------------------------------------------------------------
    // Writes the element as one subtree to out: the tag, the attributes and
    // the fields of get_children(). Classes with a form of their own override
    // it; every form of the element's XML (a tree, the document text) comes
    // from here.
    virtual void generate(XmlSink& out) const;
    // The subtree appended to parent.
    void generate_dom(pugi::xml_node parent) const;
    // Writes one field as a simple element named after it.
    void generate_simple_elt(XmlSink& out, std::string_view child) const;
    // The same appended to parent; returns the node.
    pugi::xml_node generate_simple_elt_dom(pugi::xml_node parent, std::string_view child) const;

    // ---- text forms ---------------------------------------------------------
    // Bare class name.
    std::string _get_type_as_str() const;
    std::string ctx_name() const { return _get_type_as_str(); }
    // Text form in messages; elements with a short form override it.
    virtual std::string repr() const;

    // ---- start and stop ---------------------------------------------------------
    virtual void start();
    virtual void stop();
    bool isstarted() const { return (shape_bits_ & kStartedBit) != 0; }
    bool isstopped() const { return (shape_bits_ & kStoppedBit) != 0; }

    // ---- log window ---------------------------------------------------------
    virtual LoggingMode get_logging_mode() const;
    // Keeps a logging mode on this element (field _logging), where the
    // elements below it find it.
    void set_logging(LoggingMode m) { set_value("_logging", static_cast<int>(m)); }
    virtual void start_logfile(const std::string& filepath);
    virtual void stop_logfile();
    // The element's own logfile, else its initinfo's; nullptr when none.
    virtual LumoReportElement* get_logfile() const;
    // The path of get_logfile(); "" when there is none or it is not text.
    std::string get_logfilepath() const;

    // ---- keys of sibling lookups ----------------------------------------------
    // Marks the element as holding, in that field, the key a SiblingIndex has
    // filed the element at place under: from then on a change of the field's
    // value, by any path, has that one position filed anew
    // (SiblingIndex::key_changed). The latest place given is kept. (A class
    // whose elements hold keys in two fields has a change of any of its
    // fields told.)
    void hold_sibling_key(FieldName field, SiblingPlace place);

    // Orders by start time; both must be date-times.
    bool orders_before(const LumoReportElement& other) const;

    // Fills the element from named values. Elements without it raise
    // AttributeError.
    virtual void set_args(const rpc::Struct& kwargs);

    // The date-time cut to the whole second.
    static rpc::DateTime now_whole_second();

protected:
    [[noreturn]] void no_attribute(std::string_view name) const;

private:
    class FieldTable;
    struct FieldTableFree {
        void operator()(FieldTable* t) const;
    };
    static constexpr std::uintptr_t kStartedBit = 1, kStoppedBit = 2, kKeyBit = 4, kFlagBits = 7;

    // Moves the elements this one owns (single fields and lists) onto out.
    void take_owned_elements(std::vector<ElementPtr>& out);
    const FieldShape* shape() const { return reinterpret_cast<const FieldShape*>(shape_bits_ & ~kFlagBits); }
    void set_shape(const FieldShape* s) { shape_bits_ = reinterpret_cast<std::uintptr_t>(s) | (shape_bits_ & kFlagBits); }
    void set_flag(std::uintptr_t bit) { shape_bits_ |= bit; }
    // The position of a name in the table; npos when absent.
    std::size_t position_of(std::string_view name) const;
    std::uint16_t code_at(std::size_t i) const;
    // The element's table, made when it has none.
    FieldTable& table();
    // Gives position i a value slot of its own holding v.
    FieldValue& take_own(std::size_t i, FieldValue v);
    // The table's own value at a position, copied from the shared one first
    // when the table has none yet. Values the table owns never move then.
    FieldValue& own_value_at(std::size_t i);
    // Appends a name with its value (the names and values move only here).
    void add_field(std::string_view name, FieldValue v);
    // Before field `name` of an element marked by hold_sibling_key is written
    // (from before to after; either nullptr when not known): tells the index
    // that filed it when it is the key field and the value may change.
    void key_write(std::string_view name, const FieldValue* before, const FieldValue* after) const;

    // What few elements hold, in one word so that every element does not
    // carry it: an own children list and the place of a sibling key. A place
    // alone is kept in the word itself; a children list (with the place
    // beside it) out of line.
    class RareFields {
    public:
        RareFields() = default;
        RareFields(const RareFields&) = delete;
        RareFields& operator=(const RareFields&) = delete;
        ~RareFields();
        // nullptr when none was set.
        const std::vector<std::string>* children() const;
        void set_children(std::vector<std::string> names);
        // The place given last; nullopt when none was.
        std::optional<SiblingPlace> sibling_place() const {
            if (word_ & kPlaceTag)
                return SiblingPlace{static_cast<std::uint32_t>((word_ & 0xffffffffu) >> 1),
                                    static_cast<std::uint32_t>(word_ >> 32)};
            return word_ ? out_of_line_place() : std::nullopt;
        }
        // place.table must be below 2^31.
        void set_sibling_place(SiblingPlace place) {
            if (word_ && !(word_ & kPlaceTag)) return set_out_of_line_place(place);
            word_ = (static_cast<std::uint64_t>(place.position) << 32) | (std::uint64_t{place.table} << 1) | kPlaceTag;
        }

    private:
        struct OutOfLine;
        static constexpr std::uint64_t kPlaceTag = 1;
        OutOfLine* out_of_line() const;
        std::optional<SiblingPlace> out_of_line_place() const;
        void set_out_of_line_place(SiblingPlace place);
        // 0 for nothing; a place as position << 32 | table << 1 | 1 (odd);
        // else the address of an OutOfLine.
        std::uint64_t word_ = 0;
    };

    // The shape (its low bits: started, stopped, holds a sibling key) and the
    // values this element holds of its own, by position; nullptr when it
    // holds none.
    std::uintptr_t shape_bits_ = reinterpret_cast<std::uintptr_t>(FieldShape::empty());
    std::unique_ptr<FieldTable, FieldTableFree> table_;
    RareFields rare_;
    LumoReportElement* parent_ = nullptr;
};

// True when the element's class is exactly T (not a subclass).
template <class T>
bool is_exactly(const LumoReportElement* e) {
    return e && (&e->kind() == &T::static_kind() ||
                 e->kind().full_name() == T::static_kind().full_name());
}

// Text of a value inside a simple element: booleans "1"/"0", dates by the
// pattern, durations by format_timedelta, nil as "", others plain/literal.
std::string simple_text(const rpc::Value& v, const char* date_format);
inline std::string simple_text(const rpc::Value& v, const std::string& date_format) {
    return simple_text(v, date_format.c_str());
}

// The struct a named value holds, for handing on to a child element's
// set_args; anything else raises TypeError "<key> must be a dict of named
// values, not <type>".
const rpc::Struct& struct_arg(const rpc::Value& v, std::string_view key);

// Text form of an element for messages and trace lines ("None" for nullptr).
std::string trace_text(const LumoReportElement* e);

}  // namespace halq::lumoreport
