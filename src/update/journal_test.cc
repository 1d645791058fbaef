#include "update/journal.h"

#include <gtest/gtest.h>

#include <map>

#include "core/error.h"
#include "core/faulty_filesystem.h"
#include "core/fs.h"

namespace tesmor::update {
namespace {

using Tree = std::map<std::string, std::string>;

// The files of a folder (relative path -> contents), the pending folder left
// out.
Tree tree_of(const std::string& dir) {
  Tree t;
  walk(dir, [&](const std::string& d, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    std::erase(dirs, kPendingDir);
    std::string rel = d.size() > dir.size() ? d.substr(dir.size() + 1) + "/" : "";
    for (const std::string& f : files) t[rel + f] = read_file(d + "/" + f);
  });
  return t;
}

void write_tree(const std::string& dir, const Tree& t) {
  for (auto& [rel, data] : t) {
    make_dirs(dir_name(dir + "/" + rel));
    write_file(dir + "/" + rel, data);
  }
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_scratch_dir("swap_test_");
    app_ = base_ + "/app";
    old_ = {{"App", "exe 1"}, {"data/keep.txt", "same"}, {"data/change.txt", "old"},
            {"dropped.txt", "bye"}, {"gone/deep/x.txt", "x"}, {"m.json", "{\"version\": \"1\"}"},
            {"odd \"$name\"\n.txt", "old odd"}};
    new_ = {{"App", "exe 2"}, {"data/keep.txt", "same"}, {"data/change.txt", "new!"},
            {"added/sub/n.txt", "added"}, {"m.json", "{\"version\": \"2\"}"},
            {"odd \"$name\"\n.txt", "new odd"}};
    journal_ = plan_swap("2", "1", pending_dir(app_) + "/stage",
                         {"App", "data/change.txt", "m.json", "added/sub/n.txt", "odd \"$name\"\n.txt"},
                         {"dropped.txt", "gone/deep/x.txt"}, "m.json", "App",
                         [&](const std::string& rel) { return old_.count(rel) > 0; });
  }
  void TearDown() override { remove_tree_noexcept(base_); }

  // The installation of release 1 with release 2's changed files staged.
  void install() {
    remove_tree_noexcept(app_);
    make_dirs(app_);
    write_tree(app_, old_);
    Tree staged;
    for (const JournalStep& s : journal_.steps)
      if (s.op != JournalStep::kDrop) staged[s.rel] = new_.at(s.rel);
    write_tree(journal_.stage, staged);
  }

  std::string base_, app_;
  Tree old_, new_;
  Journal journal_;
};

TEST_F(SwapTest, StepsRunInAFixedOrderWithTheExecutableLast) {
  std::vector<std::string> order;
  for (const JournalStep& s : journal_.steps)
    order.push_back((s.op == JournalStep::kPut ? "put " : s.op == JournalStep::kAdd ? "add " : "drop ") + s.rel);
  EXPECT_EQ(order, (std::vector<std::string>{"drop dropped.txt", "drop gone/deep/x.txt",
                                              "put data/change.txt", "add added/sub/n.txt",
                                              "put odd \"$name\"\n.txt", "put m.json", "put App"}));
  Journal back = decode_journal(encode_journal(journal_));
  EXPECT_EQ(back.new_version, "2");
  EXPECT_EQ(back.old_version, "1");
  EXPECT_EQ(back.stage, journal_.stage);
  ASSERT_EQ(back.steps.size(), journal_.steps.size());
  EXPECT_EQ(back.steps[4].rel, "odd \"$name\"\n.txt");
  std::string text = encode_journal(journal_);
  for (size_t cut : {size_t{0}, size_t{5}, text.size() - 1})
    EXPECT_THROW(decode_journal(text.substr(0, cut)), Error) << cut;
}

// Whatever move a crash interrupts, finishing gives release 2 and undoing
// gives release 1, byte for byte; so does a crash in the middle of either.
TEST_F(SwapTest, EveryInterruptionFinishesOrUndoesWhole) {
  install();
  size_t total = finish_swap(app_, journal_);
  ASSERT_EQ(tree_of(app_), new_);
  ASSERT_EQ(total, 11u);  // four puts link and rename, one add and two drops rename
  for (size_t n = 0; n <= total; ++n) {
    install();
    ASSERT_EQ(finish_swap(app_, journal_, n), n);
    // Every path holds its old or its new file all along.
    for (auto& [rel, data] : tree_of(app_))
      EXPECT_TRUE(old_.count(rel) && old_[rel] == data || new_.count(rel) && new_[rel] == data) << rel;
    for (const char* rel : {"App", "data/change.txt", "m.json"})
      EXPECT_TRUE(is_file(app_ + "/" + rel)) << rel << " missing after " << n << " moves";
    finish_swap(app_, journal_);
    EXPECT_EQ(tree_of(app_), new_) << "finished after " << n << " moves";

    install();
    finish_swap(app_, journal_, n);
    size_t back = undo_swap(app_, journal_);
    EXPECT_EQ(tree_of(app_), old_) << "undone after " << n << " moves";
    // An undo that is itself interrupted, then run again.
    install();
    finish_swap(app_, journal_, n);
    undo_swap(app_, journal_, back / 2);
    undo_swap(app_, journal_);
    EXPECT_EQ(tree_of(app_), old_) << "undo interrupted after " << n << " moves";
  }
}

// A crash at any change of the file system, during the swap or during the
// recovery that follows it, on file systems with and without hard links:
// finishing gives release 2 and undoing gives release 1, byte for byte.
TEST_F(SwapTest, ACrashAtAnyChangeIsRecovered) {
  for (bool no_links : {false, true}) {
    install();
    FaultyFileSystem counter;
    counter.no_links = no_links;
    finish_swap(app_, journal_, counter);
    ASSERT_EQ(tree_of(app_), new_);
    const size_t changes = counter.changes();
    ASSERT_GT(changes, 11u);  // the moves, and the folders made for them
    for (size_t n = 1; n <= changes; ++n) {
      for (bool forwards : {true, false}) {
        install();
        FaultyFileSystem crashing(FaultyFileSystem::Mode::kCrash, n);
        crashing.no_links = no_links;
        EXPECT_THROW(finish_swap(app_, journal_, crashing), Crash);
        // The recovery itself crashes halfway once, then runs to its end.
        FaultyFileSystem recovering(FaultyFileSystem::Mode::kCrash, n / 2 + 1);
        recovering.no_links = no_links;
        try {
          forwards ? finish_swap(app_, journal_, recovering) : undo_swap(app_, journal_, recovering);
        } catch (const Crash&) {
        }
        FaultyFileSystem fs;
        fs.no_links = no_links;
        forwards ? finish_swap(app_, journal_, fs) : undo_swap(app_, journal_, fs);
        EXPECT_EQ(tree_of(app_), forwards ? new_ : old_)
            << (forwards ? "finished" : "undone") << " after a crash at change " << n << " ("
            << crashing.log().back() << ")" << (no_links ? " without hard links" : "");
      }
    }
  }
}

// A change that fails (a full disk, an I/O error) stops the swap with the
// error; what it did so far is undone or finished as after a crash.
TEST_F(SwapTest, AFailedChangeStopsTheSwapWithItsError) {
  install();
  FaultyFileSystem failing(FaultyFileSystem::Mode::kFailOnce, 3);
  try {
    finish_swap(app_, journal_, failing);
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EIO);
  }
  EXPECT_EQ(failing.changes(), 3u);
  undo_swap(app_, journal_);
  EXPECT_EQ(tree_of(app_), old_);
}

}  // namespace
}  // namespace tesmor::update
