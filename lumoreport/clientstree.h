// The client registry: one node per client process of a job, arranged like
// the job's process tree, each with its own stack of open contexts.
//
//   ClientsTree clients(verbose);
//   clients.add_client("hostA", "100", "", "");        // first client: the root
//   clients.add_client("hostA", "101", "hostA", "100");  // a child of it
//   clients.push_client_ctx("hostA", "100", suite);
//   clients.get_client_ctx("hostA", "101");            // suite, seen through the parent
//
// Stacks hold plain pointers to elements the report tree owns. Every
// operation that names a client refuses a pair that never registered or
// whose node was terminated (UnknownClientError).
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halq::lumoreport {

class LumoReportElement;
struct ElementKind;

// Client ids are registry keys. An id sent as text is its own key; an id
// sent as another value (a pid sent as the integer 100) gets a key that
// starts with this marker, which no request text can carry, followed by the
// value's plain text, so that 7 and "7" stay different clients.
inline constexpr char kNonTextIdMarker = '\x1f';
// The id as the client sent it, for texts: the key without the marker.
std::string_view client_id_text(std::string_view key);

class ClientNode {
public:
    // Called once per (node, context) pair of a termination walk; see terminate().
    using WalkConsumer = std::function<void(ClientNode& node, LumoReportElement* ctx)>;

    ClientNode(std::string host, std::string pid);
    ClientNode(const ClientNode&) = delete;
    ClientNode& operator=(const ClientNode&) = delete;

    const std::string& host() const { return host_; }
    const std::string& pid() const { return pid_; }
    ClientNode* parent() const { return parent_; }
    bool terminated() const { return terminated_; }
    // Open contexts, bottom first; back() is the innermost.
    const std::vector<LumoReportElement*>& ctx_stack() const { return ctx_stack_; }
    // Nodes registered below this one, in registration order.
    const std::vector<std::unique_ptr<ClientNode>>& children() const { return children_; }

    void set_parent(ClientNode* node) { parent_ = node; }
    // Links the child below this node (sets its parent) and keeps it last.
    ClientNode& add_child(std::unique_ptr<ClientNode> child);

    void add_ctx(LumoReportElement* ctx);
    // Removes and returns the top of the own stack; nullptr when it is empty.
    LumoReportElement* pop_ctx();
    // The own top context, else the nearest ancestor's; nullptr when no node
    // up to the root holds one. Looks at stacks and parent links only.
    LumoReportElement* cur_ctx() const;

    // Termination walk. Hands out every open context of the clients below this
    // node (each child's whole subtree in turn, deepest clients first) and then
    // of this node, every stack from the top down. The consumer normally
    // closes the context, which takes it off the stack; whatever the consumer
    // did, a context still on top afterwards is removed by the walk, so each
    // context is handed out and removed exactly once. A node is marked
    // terminated once its stack is empty; subtrees already terminated are
    // skipped. When the consumer throws, the walk ends there: what was not
    // handed out stays, the context being handled stays unless the consumer
    // removed it, and only nodes already emptied are terminated.
    void terminate(const WalkConsumer& consumer);

    // "Client (host, pid, stack [A, B])", contexts bottom first.
    std::string str() const;
    // This node's line and those of all nodes below, pre-order, each indented
    // by one tab per generation below level 0, each ending in a line feed.
    std::string tree_text(int level = 0) const;

private:
    friend class ClientsTree;
    void note_count(std::ptrdiff_t delta);

    std::string host_;
    std::string pid_;
    ClientNode* parent_ = nullptr;
    std::vector<LumoReportElement*> ctx_stack_;
    bool terminated_ = false;
    std::vector<std::unique_ptr<ClientNode>> children_;
    // Running total of contexts of the registry that adopted the node.
    std::size_t* registry_count_ = nullptr;
};

class ClientsTree {
public:
    explicit ClientsTree(bool verbose = false);
    ClientsTree(const ClientsTree&) = delete;
    ClientsTree& operator=(const ClientsTree&) = delete;
    ~ClientsTree();

    ClientNode* root() const { return root_.get(); }
    bool verbose() const { return verbose_; }
    // Where the verbose print goes (standard output unless changed).
    void set_output(std::ostream& out) { out_ = &out; }
    // Number of registered nodes.
    std::size_t size() const { return index_.size(); }

    // Registers a client. The first client becomes the root whatever parent it
    // names; a known pair (live or terminated) is returned unchanged; else
    // the parent pair must name a live node, or UnknownParentClientError.
    ClientNode& add_client(const std::string& host, const std::string& pid,
                           const std::string& parenthost, const std::string& parentpid);

    // The node of the pair, terminated nodes included; nullptr when none.
    // Pairs compare exactly as sent ("0123" is not "123").
    ClientNode* find_client(std::string_view host, std::string_view pid) const;
    // The same, limited to the subtree of cur.
    ClientNode* _find_client(const ClientNode* cur, std::string_view host,
                             std::string_view pid) const;

    // The live client's current context (its own top, else an ancestor's).
    LumoReportElement* get_client_ctx(std::string_view host, std::string_view pid) const;
    void push_client_ctx(std::string_view host, std::string_view pid, LumoReportElement* ctx);
    // Pops the client's own stack only; nullptr when it is empty.
    LumoReportElement* pop_client_ctx(std::string_view host, std::string_view pid);
    // Checks the client is live, then runs its termination walk.
    void terminate_client(std::string_view host, std::string_view pid,
                          const ClientNode::WalkConsumer& consumer);

    // Contexts on all stacks, terminated nodes included.
    std::size_t get_num_ctxs() const { return total_ctxs_; }
    // Contexts on the stacks of node and all nodes below it.
    std::size_t _get_num_ctxs(const ClientNode* node) const;

    // "Empty ClientsTree", or the root's tree text.
    std::string tree_text() const;

private:
    ClientNode& live_node(std::string_view host, std::string_view pid) const;
    void adopt(ClientNode& node);
    void print_tree() const;

    bool verbose_;
    std::ostream* out_;
    std::unique_ptr<ClientNode> root_;
    // Pairs are unique in the tree, so this answers exactly what a search from
    // the root would, without walking the tree.
    // Looked up by views of host and pid: a lookup copies neither.
    struct PairLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const std::string_view a1 = a.first, b1 = b.first;
            if (a1 != b1) return a1 < b1;
            return std::string_view(a.second) < std::string_view(b.second);
        }
    };
    std::map<std::pair<std::string, std::string>, ClientNode*, PairLess> index_;
    std::size_t total_ctxs_ = 0;
};

// ---- context hierarchy ----------------------------------------------------
//
// The order TestSuite, BatchRun, TestScript, TrialVerdict, SubTrialVerdict,
// TrialPart, SharedSubPart tells whether one open context encloses another.
// Membership is by exact class; every other class (steps, handler sections,
// clean) is outside it.

// An element, an element kind, or nothing (nullptr / monostate).
using CtxRef = std::variant<std::monostate, const LumoReportElement*, const ElementKind*>;

// 1..7 for the classes of the order, 0 for any other class or nothing.
int hierarchy_rank(const CtxRef& ref);
// elt1 ranks above elt2. Nothing as elt1 is above everything (nothing too);
// nothing as elt2 is below no class.
bool is_ancestor(const CtxRef& elt1, const CtxRef& elt2);
// elt1 ranks below elt2. Nothing as elt1 is below nothing; any class is below
// nothing as elt2.
bool is_descendant(const CtxRef& elt1, const CtxRef& elt2);
// A framework handler, an infrastructure handler section or a clean: contexts
// that open inside several kinds of context and enclose none. False for nullptr.
bool is_leaf_ctx(const LumoReportElement* ctx);

}  // namespace halq::lumoreport
