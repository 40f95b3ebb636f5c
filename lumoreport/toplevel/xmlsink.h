// Where report elements write their XML. An element describes its output once,
// as a series of calls on a sink, in document order; one sink builds a pugixml
// tree of it (DomSink), another writes the document text straight away
// (TextSink in xmltext.h).
#pragma once

#include <pugixml.hpp>

#include <vector>

namespace halq::lumoreport {

// Every text is a C string: a text holding a NUL byte is written up to it.
class XmlSink {
public:
    virtual ~XmlSink() = default;
    // Opens an element inside the element that is open (at the top: inside
    // whatever the sink writes into).
    virtual void open(const char* tag) = 0;
    // An attribute of the element just opened: attributes come before its
    // text and before its children.
    virtual void attribute(const char* name, const char* value) = 0;
    // The text of the open element, in place of any text it had; before its
    // children.
    virtual void text(const char* text) = 0;
    // Closes the element opened last.
    virtual void close() = 0;
};

// Appends what is written to a pugixml node, as children of it. A node, an
// attribute or a text that cannot be allocated raises std::bad_alloc, as
// every allocation of pugixml does in this tree (rpc/xml_memory.cpp): no
// call is left unchecked, and nothing written under it is lost.
class DomSink final : public XmlSink {
public:
    explicit DomSink(pugi::xml_node parent) { open_.push_back(parent); }
    void open(const char* tag) override { open_.push_back(open_.back().append_child(tag)); }
    void attribute(const char* name, const char* value) override {
        open_.back().append_attribute(name).set_value(value);
    }
    void text(const char* text) override { open_.back().text().set(text); }
    void close() override { open_.pop_back(); }

private:
    std::vector<pugi::xml_node> open_;
};

}  // namespace halq::lumoreport
