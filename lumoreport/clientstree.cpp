/*
 * Keeps a tree of clients, each known by host and pid and holding a stack of open report elements,
 * and ranks elements by how they nest. The tree owns its nodes through the root, while an index of
 * plain pointers finds them without a walk. Context calls pass through live_node, so a client must
 * be added first and not yet terminated. Nodes keep the tree's running total of contexts current
 * through a pointer that adopt sets. Terminated nodes stay in the tree and the index.
 */
#include "lumoreport/clientstree.h"

#include <array>
#include <cstring>
#include <iostream>

#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

// ---- ClientNode -------------------------------------------------------------

ClientNode::ClientNode(std::string host, std::string pid)
    : host_(std::move(host)), pid_(std::move(pid)) {}

// Takes ownership of the child. The returned reference survives later additions, since growing the
// vector moves the owning pointers and not the nodes.
ClientNode& ClientNode::add_child(std::unique_ptr<ClientNode> child) {
    child->set_parent(this);
    children_.push_back(std::move(child));
    return *children_.back();
}

void ClientNode::note_count(std::ptrdiff_t delta) {
    // Without a tree's total attached, the node still works and simply reports no changes.
    if (registry_count_) *registry_count_ += delta;
}

void ClientNode::add_ctx(LumoReportElement* ctx) {
    ctx_stack_.push_back(ctx);
    note_count(1);
}

// Takes from this node's own stack only and answers null when it is empty, unlike cur_ctx, which
// goes on to the ancestors.
LumoReportElement* ClientNode::pop_ctx() {
    if (ctx_stack_.empty()) return nullptr;
    LumoReportElement* top = ctx_stack_.back();
    ctx_stack_.pop_back();
    note_count(-1);
    return top;
}

// The nearest context wins: a client with an empty stack whose parent holds A, then B on top, gets
// B.
LumoReportElement* ClientNode::cur_ctx() const {
    // A loop rather than recursion: a long chain of clients must not exhaust
    // the stack.
    for (const ClientNode* n = this; n; n = n->parent_) {
        if (!n->ctx_stack_.empty()) return n->ctx_stack_.back();
    }
    return nullptr;
}

// Children end before their parent, and each stack is handed to the consumer from the top down.
// Subtrees whose top node is already terminated are skipped, and a second call on the same node
// does nothing.
void ClientNode::terminate(const WalkConsumer& consumer) {
    if (terminated_) return;
    // Depth-first with an explicit stack of (node, next child index). The
    // children are indexed, not iterated, and every stack is read afresh
    // after each consumer call, since the consumer changes stacks.
    struct Frame {
        ClientNode* node;
        std::size_t next_child;
    };
    std::vector<Frame> frames{{this, 0}};
    while (!frames.empty()) {
        ClientNode* node = frames.back().node;
        std::size_t i = frames.back().next_child;
        if (i < node->children_.size()) {
            // The index is stored before the push, because push_back may move the frames and leave
            // references into them dangling.
            frames.back().next_child = i + 1;
            ClientNode* child = node->children_[i].get();
            if (!child->terminated_) frames.push_back({child, 0});
            continue;
        }
        while (!node->ctx_stack_.empty()) {
            LumoReportElement* top = node->ctx_stack_.back();
            consumer(*node, top);
            // The consumer may have popped the element itself; popping again unchecked would drop
            // the next one unseen. Anything it pushes instead is handled by the next round.
            if (!node->ctx_stack_.empty() && node->ctx_stack_.back() == top) {
                node->ctx_stack_.pop_back();
                node->note_count(-1);
            }
        }
        // Set only once the stack is empty, so during the walk the consumer can still reach this
        // client through the tree's calls.
        node->terminated_ = true;
        frames.pop_back();
    }
}

// Drops the leading marker for display only; the index keeps the keys with it.
std::string_view client_id_text(std::string_view key) {
    if (!key.empty() && key.front() == kNonTextIdMarker) key.remove_prefix(1);
    return key;
}

std::string ClientNode::str() const {
    std::string out = "Client (";
    out.append(client_id_text(host_)).append(", ").append(client_id_text(pid_)).append(", stack [");
    for (std::size_t i = 0; i < ctx_stack_.size(); ++i) {
        if (i) out += ", ";
        out += trace_text(ctx_stack_[i]);
    }
    out += "])";
    return out;
}

std::string ClientNode::tree_text(int level) const {
    std::string out;
    struct Frame {
        const ClientNode* node;
        int level;
    };
    std::vector<Frame> todo{{this, level}};
    while (!todo.empty()) {
        Frame f = todo.back();
        todo.pop_back();
        // A negative level counts as zero, as its conversion to size_t would ask for an enormous
        // run of tabs.
        out.append(static_cast<std::size_t>(f.level > 0 ? f.level : 0), '\t');
        out += f.node->str();
        out += '\n';
        // Pushed in reverse so the first child comes out first.
        for (auto it = f.node->children_.rbegin(); it != f.node->children_.rend(); ++it) {
            todo.push_back({it->get(), f.level + 1});
        }
    }
    return out;
}

// ---- ClientsTree -------------------------------------------------------------

ClientsTree::ClientsTree(bool verbose) : verbose_(verbose), out_(&std::cout) {}

ClientsTree::~ClientsTree() {
    // Tear the tree down without recursion: a chain of thousands of clients
    // would otherwise recurse once per generation.
    std::vector<std::unique_ptr<ClientNode>> pending;
    if (root_) pending.push_back(std::move(root_));
    while (!pending.empty()) {
        std::unique_ptr<ClientNode> node = std::move(pending.back());
        pending.pop_back();
        // The children move out before node is destroyed, so its destructor finds only empty
        // pointers and goes no deeper.
        for (auto& child : node->children_) pending.push_back(std::move(child));
    }
}

// Contexts pushed before adoption are added to the total here; later changes arrive through
// note_count.
void ClientsTree::adopt(ClientNode& node) {
    node.registry_count_ = &total_ctxs_;
    total_ctxs_ += node.ctx_stack_.size();
    index_.emplace(std::make_pair(node.host_, node.pid_), &node);
}

// The first client becomes the root and its parent arguments are ignored. A known host and pid
// pair returns the existing node without looking at the parent; otherwise the parent must exist
// and not be terminated.
ClientNode& ClientsTree::add_client(const std::string& host, const std::string& pid,
                                    const std::string& parenthost,
                                    const std::string& parentpid) {
    ClientNode* added = nullptr;
    if (!root_) {
        root_ = std::make_unique<ClientNode>(host, pid);
        added = root_.get();
    } else {
        if (ClientNode* known = find_client(host, pid)) return *known;
        ClientNode* parent = find_client(parenthost, parentpid);
        if (!parent || parent->terminated()) {
            throw UnknownParentClientError(client_id_text(host), client_id_text(pid), client_id_text(parenthost),
                                           client_id_text(parentpid));
        }
        added = &parent->add_child(std::make_unique<ClientNode>(host, pid));
    }
    adopt(*added);
    print_tree();
    return *added;
}

ClientNode* ClientsTree::find_client(std::string_view host, std::string_view pid) const {
    auto it = index_.find(std::make_pair(host, pid));
    return it == index_.end() ? nullptr : it->second;
}

// Finds the node through the index, then climbs its parents to see whether it is cur or lies below
// it. A null cur therefore gives null.
ClientNode* ClientsTree::_find_client(const ClientNode* cur, std::string_view host,
                                      std::string_view pid) const {
    ClientNode* found = find_client(host, pid);
    for (const ClientNode* n = found; n; n = n->parent()) {
        if (n == cur) return found;
    }
    return nullptr;
}

ClientNode& ClientsTree::live_node(std::string_view host, std::string_view pid) const {
    ClientNode* node = find_client(host, pid);
    if (!node || node->terminated()) {
        throw UnknownClientError(client_id_text(host), client_id_text(pid));
    }
    return *node;
}

// The context may belong to an ancestor, so the element returned here is not necessarily one that
// pop_client_ctx would remove.
LumoReportElement* ClientsTree::get_client_ctx(std::string_view host,
                                               std::string_view pid) const {
    return live_node(host, pid).cur_ctx();
}

void ClientsTree::push_client_ctx(std::string_view host, std::string_view pid,
                                  LumoReportElement* ctx) {
    live_node(host, pid).add_ctx(ctx);
    print_tree();
}

LumoReportElement* ClientsTree::pop_client_ctx(std::string_view host, std::string_view pid) {
    LumoReportElement* popped = live_node(host, pid).pop_ctx();
    print_tree();
    return popped;
}

// A second call for the same client raises UnknownClientError in live_node, although
// ClientNode::terminate alone would return quietly.
void ClientsTree::terminate_client(std::string_view host, std::string_view pid,
                                   const ClientNode::WalkConsumer& consumer) {
    live_node(host, pid).terminate(consumer);
}

// Counts afresh by walking the subtree, independently of total_ctxs_; a null node gives 0.
std::size_t ClientsTree::_get_num_ctxs(const ClientNode* node) const {
    std::size_t n = 0;
    std::vector<const ClientNode*> todo;
    if (node) todo.push_back(node);
    while (!todo.empty()) {
        const ClientNode* cur = todo.back();
        todo.pop_back();
        n += cur->ctx_stack().size();
        for (const auto& c : cur->children()) todo.push_back(c.get());
    }
    return n;
}

std::string ClientsTree::tree_text() const {
    return root_ ? root_->tree_text(0) : std::string("Empty ClientsTree");
}

void ClientsTree::print_tree() const {
    // Checked first, so the tree's text is not built when nothing will be printed.
    if (!verbose_) return;
    *out_ << tree_text() << '\n';
    out_->flush();
}

// ---- context hierarchy -------------------------------------------------------

namespace {

// Ordered from the outermost kind to the innermost; hierarchy_rank derives its numbers from the
// position, so reordering changes the ancestor and descendant answers.
constexpr std::array<const char*, 7> kHierarchy = {
    "TestSuite", "BatchRun", "TestScript", "TrialVerdict", "SubTrialVerdict", "TrialPart",
    "SharedSubPart"};

// Accepts an element or a bare kind; a null pointer of either sort counts as nothing.
const ElementKind* kind_of(const CtxRef& ref) {
    if (auto e = std::get_if<const LumoReportElement*>(&ref)) return *e ? &(*e)->kind() : nullptr;
    if (auto k = std::get_if<const ElementKind*>(&ref)) return *k;
    return nullptr;
}

bool is_nothing(const CtxRef& ref) { return kind_of(ref) == nullptr; }

}  // namespace

// Ranks run from 1 for TestSuite to 7 for SharedSubPart; 0 means nothing or a kind outside the
// list.
int hierarchy_rank(const CtxRef& ref) {
    const ElementKind* k = kind_of(ref);
    if (!k || !k->name) return 0;
    for (std::size_t i = 0; i < kHierarchy.size(); ++i) {
        if (std::strcmp(k->name, kHierarchy[i]) == 0) return static_cast<int>(i) + 1;
    }
    return 0;
}

// Nothing counts as an ancestor of whatever is given, even of nothing. TestSuite (1) is an
// ancestor of TestScript (3); equal ranks and unlisted kinds answer false.
bool is_ancestor(const CtxRef& elt1, const CtxRef& elt2) {
    if (is_nothing(elt1)) return true;
    if (is_nothing(elt2)) return false;
    int r1 = hierarchy_rank(elt1), r2 = hierarchy_rank(elt2);
    if (r1 == 0 || r2 == 0) return false;
    return r1 < r2;
}

// Not the negation of is_ancestor: two equal ranks answer false in both. Two nothings also differ,
// giving false here and true there.
bool is_descendant(const CtxRef& elt1, const CtxRef& elt2) {
    if (is_nothing(elt1)) return false;
    if (is_nothing(elt2)) return true;
    int r1 = hierarchy_rank(elt1), r2 = hierarchy_rank(elt2);
    if (r1 == 0 || r2 == 0) return false;
    return r1 > r2;
}

// Compares the exact kind name, so a kind derived from one of these under another name is not a
// leaf.
bool is_leaf_ctx(const LumoReportElement* ctx) {
    if (!ctx) return false;
    const char* name = ctx->kind().name;
    for (const char* leaf : {"LumoHandler", "InfraHandlerSection", "Clean"}) {
        if (std::strcmp(name, leaf) == 0) return true;
    }
    return false;
}

}  // namespace halq::lumoreport
