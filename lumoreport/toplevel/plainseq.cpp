/*
 * Keeps values of any kind in the field "items", in the order append and extend add them, and
 * writes them with no wrapping element, so an empty list writes nothing.
 */
#include "lumoreport/toplevel/plainseq.h"

#include "rpc/pyfmt.h"

namespace halq::lumoreport {

PlainSeq::PlainSeq(std::string tag, const rpc::Struct&) {
    set_value("tag", std::move(tag));
    // Must be set here: items(), append and extend dereference this field without checking that it
    // exists.
    set_value("items", rpc::Array{});
}

const rpc::Array& PlainSeq::items() const {
    const FieldValue* f = find_field("items");
    return std::get<rpc::Value>(*f).as_array();
}

std::size_t PlainSeq::length() const { return items().size(); }

void PlainSeq::append(rpc::Value item) {
    std::get<rpc::Value>(*find_field("items")).as_array().push_back(std::move(item));
}

void PlainSeq::extend(const rpc::Array& items) {
    auto& mine = std::get<rpc::Value>(*find_field("items")).as_array();
    mine.insert(mine.end(), items.begin(), items.end());
}

void PlainSeq::generate(XmlSink& out) const {
    const std::string tag = get_tag();
    for (const auto& item : items()) {
        out.open(tag.c_str());
        // A nil item becomes an empty text, so its element is still written, just without content.
        const std::string text = item.is_string() ? item.as_string() : item.is_nil() ? "" : rpc::plain(item);
        if (!text.empty()) out.text(text.c_str());
        out.close();
    }
}

}  // namespace halq::lumoreport
