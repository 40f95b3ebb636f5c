// How pugixml allocates, for every program and library of the tree.
//
// Left to itself, pugixml answers a failed allocation with an empty handle
// (a node or attribute that was never added) or, when parsing, with
// status_out_of_memory; a tree built without checking every call then loses
// what could not be allocated, and a document printed from it comes out
// shorter without any error. Here pugixml allocates through operator new, so
// that a failed allocation raises std::bad_alloc wherever a tree is built or
// parsed, as it does for every other allocation: the request ends as any
// failed allocation ends it, and nothing made from a part of a tree passes
// for the whole. The deallocation pairs with it (operator delete), for every
// block pugixml ever frees.
//
// The functions must be in place before the first pugixml document exists
// and must never change afterwards. This library sets them while it is
// loaded, and every target that links pugixml loads it ahead of its own code
// (the top-level CMakeLists.txt attaches it to the pugixml link target itself,
// and no target links pugixml another way): the dynamic loader runs a
// library's initialisers before those of every library and program that
// depends on it, so no code of ours can make a document before.
#include <pugixml.hpp>

#include <cstddef>
#include <new>

namespace rpc {

namespace {

void* allocate(std::size_t size) { return ::operator new(size); }

void deallocate(void* block) { ::operator delete(block); }

[[maybe_unused]] const bool installed = [] {
    pugi::set_memory_management_functions(allocate, deallocate);
    return true;
}();

}  // namespace

}  // namespace rpc
