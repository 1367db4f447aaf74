/*
 * Checks a doubly linked list that has fixed nodes at both ends, the cursor that walks it, and the
 * pool its nodes come from. A node is taken from the pool, linked in by Append, unlinked by Remove
 * or RemoveFirst, and given back with release2Pool. The tests keep raw pointers to the nodes, so
 * they release a removed node only after their last look at it.
 */
#include "toolkit/concurrent/dlinklist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using toolkit::base::Any;
using toolkit::concurrent::DLinklist;
using toolkit::concurrent::DLinkNode;
using toolkit::concurrent::DLinkNodePool;
using toolkit::concurrent::NewDlinknodeFromPool;

// Three nodes 1, 2, 3 in a list.
class DLinklistTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int v : {1, 2, 3}) {
      nodes_.push_back(NewDlinknodeFromPool(Any(v)));
      list_.Append(nodes_.back());
    }
  }
  std::vector<int> Values() {
    std::vector<int> out;
    // Starts behind the head and stops before the tail, since the sentinels hold strings and not
    // the ints read here.
    for (DLinkNode<Any>* n = list_.Head()->next; n != list_.Tail(); n = n->next) out.push_back(*n->Value.Get<int>());
    return out;
  }

  DLinklist<Any> list_;
  std::vector<DLinkNode<Any>*> nodes_;
};

TEST(DLinklistEmptyTest, NewListHasOnlyItsSentinels) {
  DLinklist<Any> list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Head()->next, list.Tail());
  EXPECT_EQ(list.Tail()->pre, list.Head());
  // The cursor starts on the head, so the first FetchNext yields the first real node.
  EXPECT_EQ(list.Cursor(), list.Head());
  EXPECT_EQ(list.Head()->tag, 255);
  EXPECT_EQ(list.Tail()->tag, 254);
  EXPECT_EQ(list.Head()->Value, Any("fixHead"));
  EXPECT_EQ(list.Tail()->Value, Any("fixTail"));
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  // At the end FetchNext keeps returning the tail, not null, so a walk has to compare with Tail();
  // RemoveFirst reports an empty list with null.
  EXPECT_EQ(list.FetchNext(), list.Tail());
  EXPECT_EQ(list.FetchNext(), list.Tail());
}

TEST_F(DLinklistTest, RemoveRefusesForeignRemovedAndSentinelNodes) {
  DLinklist<Any> other;
  DLinkNode<Any>* foreign = NewDlinknodeFromPool(Any(9));
  other.Append(foreign);

  // The node has valid neighbours in the other list: unlinking it here would change that list
  // while lowering this one's count. The checks on other below would show it.
  EXPECT_FALSE(list_.Remove(foreign));
  EXPECT_FALSE(list_.Remove(list_.Head()));
  EXPECT_FALSE(list_.Remove(list_.Tail()));
  EXPECT_TRUE(list_.Remove(nodes_[1]));
  EXPECT_FALSE(list_.Remove(nodes_[1]));
  EXPECT_EQ(Values(), (std::vector<int>{1, 3}));
  EXPECT_EQ(list_.Count(), 2);
  EXPECT_EQ(other.Count(), 1);
  EXPECT_EQ(other.Head()->next, foreign);
  // A set owner therefore does not prove that a node is still linked.
  EXPECT_EQ(nodes_[1]->owner, &list_);  // kept after removal
  nodes_[1]->release2Pool();
}

TEST_F(DLinklistTest, RemovingTheNodeUnderTheCursorMovesTheCursorOn) {
  EXPECT_EQ(list_.FetchNext(), nodes_[0]);
  EXPECT_EQ(list_.FetchNext(), nodes_[1]);
  ASSERT_TRUE(list_.Remove(nodes_[1]));
  // The cursor must not stay on a node that can go back to the pool and be handed out again, so it
  // passes to the successor, and to the tail when there is none.
  EXPECT_EQ(list_.Cursor(), nodes_[2]);
  ASSERT_TRUE(list_.Remove(nodes_[2]));
  EXPECT_EQ(list_.Cursor(), list_.Tail());
  EXPECT_EQ(list_.FetchNext(), list_.Tail());
  nodes_[1]->release2Pool();
  nodes_[2]->release2Pool();
}

TEST_F(DLinklistTest, RemoveFirstTakesNodesInOrder) {
  EXPECT_EQ(list_.RemoveFirst(), nodes_[0]);
  EXPECT_EQ(list_.RemoveFirst(), nodes_[1]);
  EXPECT_EQ(list_.RemoveFirst(), nodes_[2]);
  EXPECT_EQ(list_.RemoveFirst(), nullptr);
  EXPECT_EQ(list_.Head()->next, list_.Tail());
  for (DLinkNode<Any>* n : nodes_) n->release2Pool();
}

// A value type of its own, so that no other test touches this pool.
struct PoolProbe {
  int v = 0;
};

TEST(DLinkNodePoolTest, NodeGoesBackOnceAndComesOutAgain) {
  auto& pool = DLinkNodePool<PoolProbe>::Instance();
  DLinkNode<PoolProbe>* node = NewDlinknodeFromPool(PoolProbe{7});
  // Counted while the node is out, so that giving it back must add exactly one.
  const std::size_t before = pool.FreeCount();
  EXPECT_EQ(node->poolflag.load(), 1);

  node->release2Pool();
  // A second release must do nothing: a node listed twice in the pool could be handed to two users
  // at once.
  node->release2Pool();
  EXPECT_EQ(pool.FreeCount(), before + 1);
  EXPECT_EQ(node->poolflag.load(), 2);
  // The 7 is gone: a node waiting in the pool does not hold on to its old value.
  EXPECT_EQ(node->Value.v, 0);

  EXPECT_EQ(NewDlinknodeFromPool(PoolProbe{8}), node);  // reused, not made anew
  EXPECT_EQ(pool.FreeCount(), before);
  node->release2Pool();

  DLinklist<PoolProbe> list;
  list.Head()->release2Pool();  // sentinels are never pooled
  // The one extra node is the one released above; the head added nothing.
  EXPECT_EQ(pool.FreeCount(), before + 1);
}

}  // namespace
