/*
 * Gives an element its default tag and one operation that returns an empty value.
 */
#include "lumoreport/template_element.h"

namespace halq::lumoreport::template_ {

SampleClass::SampleClass() { set_value("tag", "sometag"); }

rpc::Value SampleClass::some_method() { return rpc::Value(); }

}  // namespace halq::lumoreport::template_
