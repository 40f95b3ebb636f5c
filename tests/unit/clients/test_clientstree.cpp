/*
 * Pins down how ClientsTree behaves: where a client lands when it registers, which context a
 * lookup finds, what a forced closing hands out and in what order, and when the verbose tree
 * prints. The fixture Job builds one small tree that the stack, count and closing tests then
 * change; the other tests build their own. Contexts go in as bare pointers to objects the test
 * owns, and their repr() texts make recorded orders readable. Faults are compared as code and text
 * through fault_of. The last part checks the ranking of context classes, with one-line fakes for
 * the real ones.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lumoreport/clientstree.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/toplevel/lumoreportelement.h"

using namespace halq::lumoreport;

namespace {

// Stand-ins for the context classes: the registry tells contexts apart by
// their class name only.
namespace fake {
#define FAKE_CTX(Name)                                  \
    class Name : public LumoReportElement {             \
    public:                                             \
        LUMO_ELEMENT(Name, "tests.fake")                \
    };
FAKE_CTX(TestSuite)
FAKE_CTX(BatchRun)
FAKE_CTX(TestScript)
FAKE_CTX(TrialVerdict)
FAKE_CTX(SubTrialVerdict)
FAKE_CTX(TrialPart)
FAKE_CTX(SharedSubPart)
FAKE_CTX(TrialStride)
FAKE_CTX(InfraHandlerSection)
FAKE_CTX(LumoHandler)
FAKE_CTX(Clean)
#undef FAKE_CTX
// Derived from a hierarchy class but a class of its own.
class SpecialCase : public TrialVerdict {
public:
    // Gives the class its own name. The row "derived class/section" relies on it: a TrialVerdict
    // is an ancestor of a section, a SpecialCase is not, so rank does not pass down by
    // inheritance.
    LUMO_ELEMENT(SpecialCase, "tests.fake")
};
}  // namespace fake

// A context with a name of its own in the tree print.
class Named : public LumoReportElement {
public:
    LUMO_ELEMENT(Named, "tests.fake")
    explicit Named(std::string n) : n_(std::move(n)) {}
    // The tree print and the recorded walks show a context by this text, so a Named("ctx") on a
    // stack prints as "stack [ctx]".
    std::string repr() const override { return n_; }

private:
    std::string n_;
};

// Runs f and returns the code and text of the LumoReportError it throws. When f throws nothing the
// result is {0, ""}, so a missing fault shows up as 0 against the expected 106 or 108. Exceptions
// of other types pass through and fail the test.
template <class F>
std::pair<int, std::string> fault_of(F&& f) {
    try {
        f();
    } catch (const LumoReportError& e) {
        return {e.faultCode(), e.faultString()};
    }
    return {0, ""};
}

// R holds [suite, script]; R's first child A holds [testcase]; A's child G
// holds [subtest, section]; R's second child B holds nothing.
struct Job : ::testing::Test {
    ClientsTree tree;
    // All of class Named, whatever the variables are called: the stack tests need distinct
    // pointers and texts, not ranks. They are members so that the pointers on the stacks stay good
    // for the whole test body.
    Named suite{"suite"}, script{"script"}, testcase{"testcase"}, subtest{"subtest"},
        section{"section"};

    // The order matters: a parent has to be registered before its child (fault 106 otherwise) and
    // a client before its first push (108). The last push is the top of a stack, so script is R's
    // current context and section is G's.
    void SetUp() override {
        tree.add_client("h", "R", "", "");
        tree.add_client("h", "A", "h", "R");
        tree.add_client("h", "G", "h", "A");
        tree.add_client("h", "B", "h", "R");
        tree.push_client_ctx("h", "R", &suite);
        tree.push_client_ctx("h", "R", &script);
        tree.push_client_ctx("h", "A", &testcase);
        tree.push_client_ctx("h", "G", &subtest);
        tree.push_client_ctx("h", "G", &section);
    }
    // pid must be one that SetUp registered, as the result is dereferenced unchecked. Terminated
    // clients qualify too, since they are still found.
    ClientNode& node(const char* pid) { return *tree.find_client("h", pid); }
};

TEST(ClientsTreeRegistration, RootChildGrandchildAndReRegistration) {
    ClientsTree tree;
    EXPECT_EQ(tree.tree_text(), "Empty ClientsTree");
    // The first client is the root whatever parent it names.
    ClientNode& root = tree.add_client("alpha", "10", "nobody", "0");
    // Nodes are compared by address from here on, so the references add_client returns have to
    // stay good while later clients are added.
    EXPECT_EQ(tree.root(), &root);
    EXPECT_EQ(root.parent(), nullptr);
    ClientNode& child = tree.add_client("alpha", "11", "alpha", "10");
    ClientNode& grandchild = tree.add_client("beta", "12", "alpha", "11");
    ClientNode& second = tree.add_client("alpha", "13", "alpha", "10");
    EXPECT_EQ(child.parent(), &root);
    EXPECT_EQ(grandchild.parent(), &child);
    ASSERT_EQ(root.children().size(), 2u);
    EXPECT_EQ(root.children()[0].get(), &child);
    EXPECT_EQ(root.children()[1].get(), &second);

    // A known pair keeps its place, whatever parent it names now.
    EXPECT_EQ(&tree.add_client("beta", "12", "alpha", "10"), &grandchild);
    // Here the root names its own grandchild as parent; were that followed, the tree would become
    // a cycle.
    EXPECT_EQ(&tree.add_client("alpha", "10", "beta", "12"), &root);
    EXPECT_EQ(tree.size(), 4u);

    // The print goes depth first, one tab per generation, children in order of registration: 12
    // comes under 11 and before 13, although 13 is a child of the root.
    Named ctx("ctx");
    tree.push_client_ctx("alpha", "11", &ctx);
    EXPECT_EQ(tree.tree_text(),
              "Client (alpha, 10, stack [])\n"
              "\tClient (alpha, 11, stack [ctx])\n"
              "\t\tClient (beta, 12, stack [])\n"
              "\tClient (alpha, 13, stack [])\n");
}

TEST(ClientsTreeRegistration, FaultsAndTheirTexts) {
    ClientsTree tree;
    // Nobody registered yet.
    EXPECT_EQ(fault_of([&] { tree.get_client_ctx("h", "1"); }),
              std::make_pair(108, std::string("Client (host: h, pid: 1) not registered with the "
                                              "server (or has been terminated).")));
    // Counting an empty tree gives 0 and is no fault, unlike the lookup above.
    EXPECT_EQ(tree.get_num_ctxs(), 0u);

    tree.add_client("h", "123", "", "");
    // Pairs compare exactly as sent.
    EXPECT_EQ(fault_of([&] { tree.push_client_ctx("h", "0123", nullptr); }).first, 108);
    // The case of the host counts as well: "H" is not "h".
    EXPECT_EQ(fault_of([&] { tree.pop_client_ctx("H", "123"); }).first, 108);
    EXPECT_EQ(fault_of([&] { tree.terminate_client("h", "999", [](ClientNode&, LumoReportElement*) {}); })
                  .first,
              108);

    // The text names both pairs, the missing parent first and then the client that wanted to
    // register.
    EXPECT_EQ(fault_of([&] { tree.add_client("h", "7", "h", "0123"); }),
              std::make_pair(106, std::string("Client (host: h, pid: 0123) parent of Client (host: "
                                              "h, pid: 7) not registered with the server (or has "
                                              "been terminated).")));
    // The refused registration left no node behind; only 123 is there.
    EXPECT_EQ(tree.size(), 1u);
}

// Termination marks a node and leaves it in the tree. Calls that need a live client then fault as
// if it were unknown, while find_client, the print and a repeated add_client still reach the same
// node.
TEST(ClientsTreeRegistration, TerminatedClientStaysRefused) {
    ClientsTree tree;
    tree.add_client("h", "1", "", "");
    ClientNode& child = tree.add_client("h", "2", "h", "1");
    tree.terminate_client("h", "2", [](ClientNode&, LumoReportElement*) {});
    EXPECT_TRUE(child.terminated());
    // Nobody registers below it, and registering again revives nothing.
    EXPECT_EQ(fault_of([&] { tree.add_client("h", "3", "h", "2"); }).first, 106);
    EXPECT_EQ(&tree.add_client("h", "2", "h", "1"), &child);
    EXPECT_EQ(fault_of([&] { tree.get_client_ctx("h", "2"); }).first, 108);
    EXPECT_EQ(fault_of([&] { tree.terminate_client("h", "2", [](ClientNode&, LumoReportElement*) {}); })
                  .first,
              108);
    // Still found and still printed.
    EXPECT_EQ(tree.find_client("h", "2"), &child);
    EXPECT_EQ(tree.tree_text(), "Client (h, 1, stack [])\n\tClient (h, 2, stack [])\n");
}

TEST_F(Job, CurrentContextComesFromTheNearestAncestorWithOne) {
    // G has contexts of its own, so its top wins. B's stack is empty, so the lookup goes up to R
    // and finds script, the top there, not suite.
    EXPECT_EQ(tree.get_client_ctx("h", "G"), &section);
    EXPECT_EQ(tree.get_client_ctx("h", "B"), &script);
    // Two pops empty G's stack of section and subtest, the third takes testcase from A, which
    // leaves contexts on R alone.
    tree.pop_client_ctx("h", "G");
    tree.pop_client_ctx("h", "G");
    tree.pop_client_ctx("h", "A");
    // Grandchild, child empty: the grandparent's top.
    EXPECT_EQ(tree.get_client_ctx("h", "G"), &script);

    // A pop of an empty own stack leaves the ancestors alone.
    EXPECT_EQ(tree.pop_client_ctx("h", "G"), nullptr);
    EXPECT_EQ(node("R").ctx_stack().size(), 2u);

    // The child's own context hides the parent's once pushed, on its own stack.
    Named own("own");
    tree.push_client_ctx("h", "A", &own);
    EXPECT_EQ(tree.get_client_ctx("h", "G"), &own);
    EXPECT_EQ(tree.get_client_ctx("h", "R"), &script);
    EXPECT_EQ(node("A").ctx_stack(), std::vector<LumoReportElement*>{&own});
}

TEST_F(Job, CountsAllStacksAndSubtrees) {
    // R has 2, A has 1, G has 2 and B has 0, which makes 5; the subtree of A is A and G, hence 3.
    EXPECT_EQ(tree.get_num_ctxs(), 5u);
    EXPECT_EQ(tree._get_num_ctxs(&node("A")), 3u);
    EXPECT_EQ(tree._get_num_ctxs(&node("B")), 0u);
    EXPECT_EQ(tree._find_client(&node("A"), "h", "G"), &node("G"));
    // The search stays inside the subtree it is given: B is a sibling of A, so it is not found
    // from there.
    EXPECT_EQ(tree._find_client(&node("A"), "h", "B"), nullptr);
    tree.terminate_client("h", "A", [](ClientNode&, LumoReportElement*) {});
    // Closing A took its 3 contexts, though the consumer did nothing with them; suite and script
    // on R remain.
    EXPECT_EQ(tree.get_num_ctxs(), 2u);
}

// A fake stop table: closes each handed-out context through the registry, as
// the server's stop operations do, and records the order.
struct Recorder {
    ClientsTree& tree;
    std::vector<std::string> seen;
    // Called once for each context of the walk. It pops the context itself, and the walk must
    // notice that: a second removal for the same call would drop the next context unseen, and the
    // recorded list would come out short.
    void operator()(ClientNode& n, LumoReportElement* ctx) {
        seen.push_back(n.pid() + ":" + ctx->repr());
        // The node handled is live, its children are done.
        EXPECT_FALSE(n.terminated());
        for (const auto& c : n.children()) EXPECT_TRUE(c->terminated());
        EXPECT_EQ(tree.pop_client_ctx(n.host(), n.pid()), ctx);
    }
};

TEST_F(Job, ForcedClosingInnermostFirstChildrenBeforeParents) {
    // Passed by std::ref so that the record lands in this object even if the walk copies its
    // consumer.
    Recorder stop{tree, {}};
    tree.terminate_client("h", "R", std::ref(stop));
    // R's subtree is entered at its first child A, whose child G is closed first, then A, then B,
    // then R, each stack from the top down. B has no context and so is missing from the list, but
    // it is terminated like the others.
    EXPECT_EQ(stop.seen, (std::vector<std::string>{"G:section", "G:subtest", "A:testcase",
                                                   "R:script", "R:suite"}));
    for (const char* pid : {"R", "A", "G", "B"}) EXPECT_TRUE(node(pid).terminated()) << pid;
    EXPECT_EQ(tree.get_num_ctxs(), 0u);
}

// The counterpart to Recorder: this consumer pops nothing, so the walk has to take each context
// off after handing it out, or it would meet section again and again.
TEST_F(Job, WalkRemovesWhatTheConsumerLeaves) {
    std::vector<std::string> seen;
    tree.terminate_client("h", "A", [&](ClientNode& n, LumoReportElement* ctx) {
        seen.push_back(n.pid() + ":" + ctx->repr());
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"G:section", "G:subtest", "A:testcase"}));
    EXPECT_TRUE(node("A").ctx_stack().empty());
    EXPECT_TRUE(node("G").ctx_stack().empty());
    // The parent is not touched.
    EXPECT_FALSE(node("R").terminated());
    EXPECT_EQ(tree.get_num_ctxs(), 2u);

    // A later walk from the root skips the finished subtree.
    seen.clear();
    tree.terminate_client("h", "R", [&](ClientNode& n, LumoReportElement* ctx) {
        seen.push_back(n.pid() + ":" + ctx->repr());
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"R:script", "R:suite"}));
}

TEST_F(Job, FailingStopEndsTheWalkAndKeepsTheRest) {
    int calls = 0;
    auto failing = [&](ClientNode& n, LumoReportElement*) {
        // The second call is for subtest and throws before the pop, so 1 of 5 contexts is gone and
        // 4 stay. G is not marked terminated either, as it still has a context, and the error
        // reaches the caller unchanged.
        if (++calls == 2) throw std::runtime_error("stop failed");
        tree.pop_client_ctx(n.host(), n.pid());
    };
    EXPECT_THROW(tree.terminate_client("h", "R", failing), std::runtime_error);
    // The section went; the subtest (being handled) and everything after stay.
    EXPECT_EQ(node("G").ctx_stack(), std::vector<LumoReportElement*>{&subtest});
    EXPECT_EQ(node("A").ctx_stack().size(), 1u);
    EXPECT_EQ(node("R").ctx_stack().size(), 2u);
    for (const char* pid : {"R", "A", "G"}) EXPECT_FALSE(node(pid).terminated()) << pid;
    EXPECT_EQ(tree.get_num_ctxs(), 4u);
}

TEST(ClientsTreeVerbose, PrintsAfterEachChangeOnly) {
    ClientsTree tree(true);
    std::ostringstream out;
    tree.set_output(out);
    // Returns what was printed since the last take and empties the buffer, so each check covers
    // just the calls between two takes.
    auto take = [&] {
        std::string s = out.str();
        out.str("");
        return s;
    };
    tree.add_client("h", "1", "", "");
    // One print is the tree text followed by an empty line, hence the second line break.
    EXPECT_EQ(take(), "Client (h, 1, stack [])\n\n");
    tree.add_client("h", "1", "", "");  // re-registration
    EXPECT_EQ(take(), "");
    // Calls that fault change nothing and so print nothing.
    EXPECT_THROW(tree.add_client("h", "2", "x", "x"), UnknownParentClientError);
    EXPECT_THROW(tree.pop_client_ctx("h", "9"), UnknownClientError);
    EXPECT_EQ(take(), "");
    Named a("A"), b("B");
    tree.push_client_ctx("h", "1", &a);
    tree.push_client_ctx("h", "1", &b);
    EXPECT_EQ(take(), "Client (h, 1, stack [A])\n\nClient (h, 1, stack [A, B])\n\n");
    tree.pop_client_ctx("h", "1");
    tree.pop_client_ctx("h", "1");
    tree.pop_client_ctx("h", "1");  // empty: printed anyway
    EXPECT_EQ(take(),
              "Client (h, 1, stack [A])\n\nClient (h, 1, stack [])\n\nClient (h, 1, stack [])\n\n");
    // The walk itself prints nothing.
    tree.push_client_ctx("h", "1", &a);
    // Discards the print of the push, so that the next check sees the walk alone. The walk removes
    // context A, which a pop would have printed.
    take();
    tree.terminate_client("h", "1", [](ClientNode&, LumoReportElement*) {});
    EXPECT_EQ(take(), "");
}

TEST(ClientsTreeScale, LongChainOfClients) {
    // Each generation is one registration; nothing may recurse per generation.
    ClientsTree tree;
    // Deep enough that a recursion with one call per generation risks overflowing the stack, in
    // the lookup, the count, the walk or the destruction of the tree at the end of the test.
    // Registration has to be quick as well: scanning all earlier clients each time would take
    // about 20 billion steps.
    const int depth = 200000;
    tree.add_client("h", "0", "", "");
    for (int i = 1; i < depth; ++i) {
        tree.add_client("h", std::to_string(i), "h", std::to_string(i - 1));
    }
    Named top("top");
    tree.push_client_ctx("h", "0", &top);
    const std::string last = std::to_string(depth - 1);
    // The lookup climbs 199999 empty stacks before it reaches the root's context.
    EXPECT_EQ(tree.get_client_ctx("h", last), &top);
    EXPECT_EQ(tree._get_num_ctxs(tree.root()), 1u);
    std::size_t pairs = 0;
    tree.terminate_client("h", "0", [&](ClientNode&, LumoReportElement*) { ++pairs; });
    // The consumer is called per context, not per client, so the empty clients are terminated
    // without a call.
    EXPECT_EQ(pairs, 1u);
    EXPECT_TRUE(tree.find_client("h", last)->terminated());
}

// ---- hierarchy tests ------------------------------------------------------

struct Rank {
    const char* name;
    // Each side is no context, an element or the kind of a class.
    CtxRef a, b;
    // Expected is_ancestor(a, b) and is_descendant(a, b). Both are given because one is not the
    // negation of the other: for two testcases, or a suite and a step, both are false.
    bool ancestor, descendant;
};

TEST(ContextHierarchy, AncestorAndDescendantTable) {
    fake::TestSuite suite;
    fake::TestScript script;
    fake::TrialVerdict tc, tc2;
    fake::TrialPart section;
    fake::TrialStride step;
    fake::InfraHandlerSection handler;
    fake::SpecialCase special;
    const CtxRef none;
    // A null element pointer has to count as no context, just like the default CtxRef.
    const CtxRef null_elt = static_cast<const LumoReportElement*>(nullptr);
    // E refers to a context object and K to a class without an instance; mixed rows check that the
    // two compare alike.
    auto E = [](const LumoReportElement& e) { return CtxRef(&e); };
    auto K = [](const ElementKind& k) { return CtxRef(&k); };
    const std::vector<Rank> cases = {
        {"nil/nil", none, none, true, false},
        {"nil/suite", none, E(suite), true, false},
        {"null element/step", null_elt, E(step), true, false},
        {"suite/nil", E(suite), none, false, true},
        {"suite/script", E(suite), E(script), true, false},
        {"suite/testcase", E(suite), E(tc), true, false},
        {"suite/step", E(suite), E(step), false, false},
        {"testcase/suite", E(tc), E(suite), false, true},
        {"testcase/script", E(tc), E(script), false, true},
        {"testcase/testcase", E(tc), E(tc2), false, false},
        {"testcase/kind testcase", E(tc), K(fake::TrialVerdict::static_kind()), false, false},
        {"kind testcase/section", K(fake::TrialVerdict::static_kind()), E(section), true, false},
        {"section/testcase", E(section), E(tc), false, true},
        {"step/nil", E(step), none, false, true},
        {"step/suite", E(step), E(suite), false, false},
        {"handler/testcase", E(handler), E(tc), false, false},
        {"derived class/section", E(special), E(section), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ancestor(c.a, c.b), c.ancestor) << c.name;
        EXPECT_EQ(is_descendant(c.a, c.b), c.descendant) << c.name;
    }
    // Ranks grow from the outside in, so the suite, ancestor of the others in the chain, has 1.
    EXPECT_EQ(hierarchy_rank(E(suite)), 1);
    EXPECT_EQ(hierarchy_rank(K(fake::SharedSubPart::static_kind())), 7);
}

// Being a leaf is a matter of its own, not of lacking a place under the suite: a step is no
// descendant of a suite and still no leaf. A null context is answered with false.
TEST(ContextHierarchy, LeafContexts) {
    fake::InfraHandlerSection handler;
    fake::LumoHandler fw;
    fake::Clean clean;
    fake::TrialStride step;
    fake::TrialVerdict tc;
    EXPECT_TRUE(is_leaf_ctx(&handler));
    EXPECT_TRUE(is_leaf_ctx(&fw));
    EXPECT_TRUE(is_leaf_ctx(&clean));
    EXPECT_FALSE(is_leaf_ctx(&step));
    EXPECT_FALSE(is_leaf_ctx(&tc));
    EXPECT_FALSE(is_leaf_ctx(nullptr));
}

}  // namespace
