/*
 * Exercises atomic replacement, the change log and folder handling by injecting failures into real
 * file operations. FaultFS passes calls on to the operating system but can fail a chosen step,
 * write part of the data, or refuse everything after a given number of steps, as a crash would.
 * Tests then compare what is left on disk with the old or new content, byte for byte. Since the
 * counters belong to the FaultFS object and the repair state to the Dir, several tests keep both
 * alive across appends, while others use a new Dir to stand for a restart.
 */
#include "internal/store/dir.h"
#include "internal/store/testfiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace marbulon::store {
namespace {

namespace fs = std::filesystem;

using testing::readAll;
using testing::tempDir;
using testing::writeAll;

// Sorted because directory_iterator gives no fixed order, and the tests compare whole lists.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Wraps the real files and makes one chosen step fail, or stops every step
// from some point on as a crash would (nothing after it happens, not even
// the cleanup).
class FaultFS final : public FS {
 public:
  // Operation names: create, open, write, sync, close, size, rename, remove,
  // truncate, syncdir, read, stat, mkdir.
  std::string failOp;        // the operation to fail
  // Counted over the object's whole life, so a test that starts failing later adds to the count so
  // far.
  int failNth = 1;           // which occurrence of it (1-based)
  // Applies to writes alone, and imitates a disk that takes some bytes before reporting an error.
  size_t partialWrite = 0;   // a failing write still writes this many bytes
  std::set<std::string> failAlways;  // operations that fail every time
  // A limit on steps begun, including failed ones; with 2, the third step and whatever follows it
  // fail.
  int crashAfter = -1;       // steps allowed before the crash (-1: no crash)
  std::map<std::string, int> counts;
  // The order of operations, which a test can compare with the order it requires.
  std::vector<std::string> steps;

  // Every operation passes through here before the real call. A crashed step is not recorded, so
  // the count stays at the limit and later steps, cleanup among them, fail too.
  base::Status step(const std::string& op) {
    if (crashAfter >= 0 && static_cast<int>(steps.size()) >= crashAfter) return base::Fail("crashed");
    steps.push_back(op);
    int n = ++counts[op];
    // An empty failOp matches no operation, which makes a default FaultFS a plain recorder.
    if ((op == failOp && n == failNth) || failAlways.count(op)) return base::Fail("injected " + op + " failure");
    return {};
  }

  class FaultFile final : public File {
   public:
    FaultFile(FaultFS* o, std::unique_ptr<File> f) : o_(o), f_(std::move(f)) {}
    base::Status Write(std::string_view data) override {
      // Tested before the partial write, since after a crash not even a few bytes may reach the
      // file.
      if (o_->crashAfter >= 0 && static_cast<int>(o_->steps.size()) >= o_->crashAfter) return base::Fail("crashed");
      // step has not counted this write yet, hence the + 1 to see whether it is the one to fail.
      bool fails = o_->failOp == "write" && o_->counts["write"] + 1 == o_->failNth;
      // The length is limited to the data, so a large partialWrite amounts to a full write that
      // still reports failure.
      if (fails && o_->partialWrite > 0) (void)f_->Write(data.substr(0, std::min(o_->partialWrite, data.size())));
      if (auto st = o_->step("write"); !st) return st;
      return f_->Write(data);
    }
    base::Status Sync() override {
      if (auto st = o_->step("sync"); !st) return st;
      return f_->Sync();
    }
    base::Result<int64_t> Size() override {
      if (auto st = o_->step("size"); !st) return base::Fail(st.error());
      return f_->Size();
    }
    base::Status Close() override {
      // A second close is ignored and not counted, because cleanup closes again after a close that
      // failed.
      if (closed_) return {};
      closed_ = true;
      auto st = o_->step("close");
      auto real = f_->Close();  // the handle goes away even when the close reports a failure
      if (!st) return st;
      return real;
    }

   private:
    FaultFS* o_;
    std::unique_ptr<File> f_;
    bool closed_ = false;
  };

  base::Result<std::unique_ptr<File>> CreateNew(const std::string& path, unsigned mode) override {
    if (auto st = step("create"); !st) return base::Fail(st.error());
    auto f = OSFS().CreateNew(path, mode);
    if (!f) return f;
    // Wrapping the handle brings its writes, flushes and closes under the same counters as the
    // folder operations.
    return std::unique_ptr<File>(new FaultFile(this, std::move(*f)));
  }
  base::Result<std::unique_ptr<File>> OpenAppend(const std::string& path, unsigned mode, bool* created) override {
    if (auto st = step("open"); !st) return base::Fail(st.error());
    auto f = OSFS().OpenAppend(path, mode, created);
    if (!f) return f;
    return std::unique_ptr<File>(new FaultFile(this, std::move(*f)));
  }
  base::Result<std::string> ReadFile(const std::string& path) override {
    if (auto st = step("read"); !st) return base::Fail(st.error());
    return OSFS().ReadFile(path);
  }
  base::Status Stat(const std::string& path) override {
    if (auto st = step("stat"); !st) return st;
    return OSFS().Stat(path);
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    if (auto st = step("rename"); !st) return st;
    return OSFS().Rename(from, to);
  }
  base::Status Remove(const std::string& path) override {
    if (auto st = step("remove"); !st) return st;
    return OSFS().Remove(path);
  }
  base::Status Truncate(const std::string& path, int64_t size) override {
    if (auto st = step("truncate"); !st) return st;
    return OSFS().Truncate(path, size);
  }
  base::Status SyncDir(const std::string& path) override {
    if (auto st = step("syncdir"); !st) return st;
    return OSFS().SyncDir(path);
  }
  base::Status MkdirAll(const std::string& path, unsigned mode) override {
    if (auto st = step("mkdir"); !st) return st;
    return OSFS().MkdirAll(path, mode);
  }
};

// The two texts differ in length and content, so a mixture or a truncated file equals neither.
const std::string kOld = "{\n  \"schema\": 1,\n  \"name\": \"old\"\n}\n";
const std::string kNew = "{\n  \"schema\": 1,\n  \"name\": \"the new and longer one\"\n}\n";

TEST(WriteAtomic, FailureAtAnyStepKeepsOldContentAndNoTemp) {
  struct Case {
    std::string op;
    size_t partial;
  };
  // The injected "create" error is not a name clash, so writeAtomic gives up at once instead of
  // trying another name.
  for (const Case& c : {Case{"create", 0}, Case{"write", 0}, Case{"write", 10}, Case{"sync", 0},
                        Case{"close", 0}, Case{"rename", 0}}) {
    std::string d = tempDir();
    std::string target = d + "/project.json";
    writeAll(target, kOld);
    FaultFS f;
    f.failOp = c.op;
    f.partialWrite = c.partial;
    auto st = writeAtomic(f, target, kNew);
    ASSERT_FALSE(st) << c.op;
    // The message names the target, not the temporary file that actually failed.
    EXPECT_EQ(st.error().message(), "write " + target + ": injected " + c.op + " failure");
    EXPECT_EQ(readAll(target), kOld) << c.op;
    // The listing proves that the temporary file was removed on each path, with the handle open or
    // closed.
    EXPECT_EQ(listDir(d), std::vector<std::string>{"project.json"}) << c.op;
    fs::remove_all(d);
  }
}

TEST(WriteAtomic, CrashAtAnyStepLeavesOldOrWholeNew) {
  // Count the steps of a save that goes through, then crash after each
  // prefix of them.
  int total;
  {
    std::string d = tempDir();
    writeAll(d + "/project.json", kOld);
    FaultFS f;
    ASSERT_TRUE(writeAtomic(f, d + "/project.json", kNew));
    total = static_cast<int>(f.steps.size());
    fs::remove_all(d);
  }
  ASSERT_GE(total, 5);
  bool sawOld = false, sawNew = false;
  // With six steps, the rename is the fifth: limits 0 to 4 leave the old text, 5 and 6 the new.
  // The last round has no crash.
  for (int k = 0; k <= total; ++k) {
    std::string d = tempDir();
    std::string target = d + "/project.json";
    writeAll(target, kOld);
    FaultFS f;
    f.crashAfter = k;
    (void)writeAtomic(f, target, kNew);
    // The result of the call is ignored, as a crashed process could not report it; only the file
    // counts.
    std::string got = readAll(target);
    EXPECT_TRUE(got == kOld || got == kNew) << "crash after " << k << " steps: " << got;
    sawOld |= got == kOld;
    sawNew |= got == kNew;
    fs::remove_all(d);
  }
  // Guards against a loop that passes without ever crossing the rename.
  EXPECT_TRUE(sawOld && sawNew);
}

TEST(WriteAtomic, ReplacesWithOwnerOnlyFileAndFlushesBeforeRename) {
  std::string d = tempDir();
  std::string target = d + "/project.json";
  writeAll(target, kOld);
  FaultFS f;
  ASSERT_TRUE(writeAtomic(f, target, kNew));
  EXPECT_EQ(readAll(target), kNew);
  EXPECT_EQ(listDir(d), std::vector<std::string>{"project.json"});
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mode comes from the new file; that of the file it replaces is not carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The content is flushed before the rename, and the folder after it.
  std::vector<std::string> want = {"create", "write", "sync", "close", "rename", "syncdir"};
  EXPECT_EQ(f.steps, want);
  fs::remove_all(d);
}

TEST(WriteAtomic, TempFileNameSitsBesideTarget) {
  std::string d = tempDir();
  // Forwards everything and notes the path given to CreateNew, as the temporary name is gone once
  // the write succeeds.
  struct Spy final : FS {
    std::string created;
    base::Result<std::unique_ptr<File>> CreateNew(const std::string& p, unsigned m) override {
      created = p;
      return OSFS().CreateNew(p, m);
    }
    base::Result<std::unique_ptr<File>> OpenAppend(const std::string& p, unsigned m, bool* c) override { return OSFS().OpenAppend(p, m, c); }
    base::Result<std::string> ReadFile(const std::string& p) override { return OSFS().ReadFile(p); }
    base::Status Stat(const std::string& p) override { return OSFS().Stat(p); }
    base::Status Rename(const std::string& a, const std::string& b) override { return OSFS().Rename(a, b); }
    base::Status Remove(const std::string& p) override { return OSFS().Remove(p); }
    base::Status Truncate(const std::string& p, int64_t n) override { return OSFS().Truncate(p, n); }
    base::Status SyncDir(const std::string& p) override { return OSFS().SyncDir(p); }
    base::Status MkdirAll(const std::string& p, unsigned m) override { return OSFS().MkdirAll(p, m); }
  } spy;
  ASSERT_TRUE(writeAtomic(spy, d + "/project.json", kNew));
  EXPECT_TRUE(spy.created.starts_with(d + "/.tmp-project.json-")) << spy.created;
  // Longer than the prefix means that a suffix was really added.
  EXPECT_GT(spy.created.size(), (d + "/.tmp-project.json-").size());
  fs::remove_all(d);
}

TEST(AppendLog, OneFlushedLinePerAppend) {
  std::string d = tempDir();
  // No failure is set, so this only counts the calls.
  FaultFS f;
  Dir dir(d, &f);
  ASSERT_TRUE(dir.AppendLine(R"({"a":1})"));
  // In the raw string \n is a backslash and a letter, which is valid inside a JSON string and does
  // not break the line.
  ASSERT_TRUE(dir.AppendLine(R"({"text":"two\nlines"})"));
  ASSERT_TRUE(dir.AppendLine("3"));
  EXPECT_EQ(readAll(d + "/commands.jsonl"), "{\"a\":1}\n{\"text\":\"two\\nlines\"}\n3\n");
  // Opened, flushed and closed once per line; no handle kept between them.
  EXPECT_EQ(f.counts["open"], 3);
  EXPECT_EQ(f.counts["sync"], 3);
  EXPECT_EQ(f.counts["close"], 3);
  EXPECT_EQ(f.counts["write"], 3);
  struct stat st;
  ASSERT_EQ(stat((d + "/commands.jsonl").c_str(), &st), 0);
  // umask can only be read by setting it, so the lambda sets 0 and restores the old value at once.
  // The expected mode is 0644 less those bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  auto lines = dir.ReadLog();
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{R"({"a":1})", R"({"text":"two\nlines"})", "3"}));
  fs::remove_all(d);
}

TEST(AppendLog, RefusesTextThatIsNotOneJSONLine) {
  std::string d = tempDir();
  Dir dir(d);
  // The first is valid JSON spread over two lines; the others are cut off, empty, or two values.
  for (std::string bad : {"{\"a\":\n1}", "{\"a\":", "", "1 2"}) {
    auto st = dir.AppendLine(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "append log: value is not one line of JSON");
  }
  // The check comes before the file is opened, so a refused value does not create the log.
  EXPECT_FALSE(fs::exists(d + "/commands.jsonl"));
  fs::remove_all(d);
}

TEST(AppendLog, FailedAppendLeavesNoTrace) {
  struct Case {
    std::string op;
    size_t partial;
  };
  // "open" fails before there is a handle or a size, so nothing has to be cut in that case.
  for (const Case& c : {Case{"write", 4}, Case{"write", 0}, Case{"sync", 0}, Case{"close", 0}, Case{"open", 0}}) {
    std::string d = tempDir();
    writeAll(d + "/commands.jsonl", "{\"n\":1}\n");
    FaultFS f;
    Dir dir(d, &f);
    f.failOp = c.op;
    f.failNth = 1;
    f.partialWrite = c.partial;
    // This first append also reads the log to check its tail, which ends in a newline and needs no
    // repair.
    auto st = dir.AppendLine(R"({"n":2})");
    ASSERT_FALSE(st) << c.op;
    EXPECT_EQ(st.error().message(), "append log: injected " + c.op + " failure");
    // Even a line that was written whole before its flush failed is cut,
    // because the change it records was not kept.
    EXPECT_EQ(readAll(d + "/commands.jsonl"), "{\"n\":1}\n") << c.op;
    // The same Dir goes on, to show that a failed append does not block later ones.
    f.failOp.clear();
    ASSERT_TRUE(dir.AppendLine(R"({"n":3})")) << c.op;
    auto lines = dir.ReadLog();
    ASSERT_TRUE(lines) << c.op;
    EXPECT_EQ(*lines, (std::vector<std::string>{R"({"n":1})", R"({"n":3})"})) << c.op;
    fs::remove_all(d);
  }
}

TEST(AppendLog, CutThatFailedIsRetriedBeforeTheNextLine) {
  std::string d = tempDir();
  writeAll(d + "/commands.jsonl", "{\"n\":1}\n");
  FaultFS f;
  Dir dir(d, &f);
  // A successful append first, so the tail check is done and only the remembered cut can trigger
  // another repair.
  ASSERT_TRUE(dir.AppendLine(R"({"n":2})"));
  // The line gets out whole, its flush fails, and so does cutting it again.
  f.failOp = "sync";
  // One more than the flushes so far, which selects the next append's flush.
  f.failNth = f.counts["sync"] + 1;
  // Both the cut in the failed append and the retry in the next one must fail.
  f.failAlways = {"truncate"};
  ASSERT_FALSE(dir.AppendLine(R"({"n":3})"));
  EXPECT_EQ(readAll(d + "/commands.jsonl"), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  // While the cut keeps failing, nothing more is appended after the stray line.
  ASSERT_FALSE(dir.AppendLine(R"({"n":4})"));
  EXPECT_EQ(readAll(d + "/commands.jsonl"), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  f.failAlways.clear();
  // With truncation working again, the log is cut to 16 bytes, two lines of 8, before the new line
  // goes in.
  ASSERT_TRUE(dir.AppendLine(R"({"n":5})"));
  EXPECT_EQ(readAll(d + "/commands.jsonl"), "{\"n\":1}\n{\"n\":2}\n{\"n\":5}\n");
  fs::remove_all(d);
}

TEST(AppendLog, TornTailIsCutBeforeTheFirstAppend) {
  std::string d = tempDir();
  // The previous process died in the middle of writing line 3.
  writeAll(d + "/commands.jsonl", "{\"n\":1}\n{\"n\":2}\n{\"n\":3,\"cmd\":{\"ty");
  auto opened = Dir::Open(d);
  ASSERT_FALSE(opened);  // no project.json here; the log alone is under test
  // A new Dir has not checked the tail yet, like a process that has just started.
  Dir dir(d);
  auto before = dir.ReadLog();
  ASSERT_TRUE(before);
  // Reading skips the torn piece without changing the file; the append below removes it.
  EXPECT_EQ(before->size(), 2u);
  ASSERT_TRUE(dir.AppendLine(R"({"n":4})"));
  EXPECT_EQ(readAll(d + "/commands.jsonl"), "{\"n\":1}\n{\"n\":2}\n{\"n\":4}\n");
  auto after = dir.ReadLog();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":4})"}));
  fs::remove_all(d);
}

TEST(AppendLog, WholeValueWithoutNewlineKeepsItsLine) {
  // ReadLog returned this last value, so it stays and gets its newline.
  std::string d = tempDir();
  writeAll(d + "/commands.jsonl", "{\"n\":1}\n{\"n\":2}");
  Dir dir(d);
  // Two values are read although the second has no newline; dropping it at the next append would
  // lose a change already seen.
  ASSERT_EQ(dir.ReadLog()->size(), 2u);
  ASSERT_TRUE(dir.AppendLine(R"({"n":3})"));
  EXPECT_EQ(readAll(d + "/commands.jsonl"), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  fs::remove_all(d);
}

TEST(ReadLog, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
    // An empty text means that the read should succeed; otherwise the full message is compared.
    std::string err;
  };
  std::vector<Case> cases = {
      {"plain", "{\"a\":1}\n[2]\n", {"{\"a\":1}", "[2]"}, ""},
      {"blank lines and white space skipped", "\n  \n\t{\"a\":1}  \r\n\r\n\"x\"\n", {"{\"a\":1}", "\"x\""}, ""},
      {"torn last piece ignored", "{\"a\":1}\n{\"b\":", {"{\"a\":1}"}, ""},
      {"valid last piece without newline kept", "{\"a\":1}\n{\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}, ""},
      {"broken line followed by newline fails", "{\"a\":1}\n{\"b\":\n", {}, "read log: line 2 is not valid JSON"},
      {"line numbers count blank lines", "\n\n{\"a\":1}\n\nnope\n{\"c\":3}\n", {}, "read log: line 5 is not valid JSON"},
      {"two values on one line fail", "1 2\n", {}, "read log: line 1 is not valid JSON"},
      {"no-break spaces trimmed", "\xC2\xA0{\"a\":1}\xE3\x80\x80\n", {"{\"a\":1}"}, ""},
      {"empty file", "", {}, ""},
  };
  for (const Case& c : cases) {
    std::string d = tempDir();
    writeAll(d + "/commands.jsonl", c.content);
    // No append takes place, so these results come from ReadLog alone, without any repair.
    auto got = Dir(d).ReadLog();
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
    fs::remove_all(d);
  }
}

// A new project has no log until its first append, so a missing file must not be an error.
TEST(ReadLog, MissingLogIsEmpty) {
  std::string d = tempDir();
  auto got = Dir(d).ReadLog();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  fs::remove_all(d);
}

TEST(DirOpen, NeedsProjectJSONAndReadsNothing) {
  std::string d = tempDir();
  auto missing = Dir::Open(d);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open project " + d + ": stat " + d + "/project.json: no such file or directory");
  // The cause can still be recognised behind the "open project" prefix.
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  // Content that could not be decoded shows that Open looks at the file's presence alone.
  writeAll(d + "/project.json", "not json at all");
  auto ok = Dir::Open(d);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Path, d);
  fs::remove_all(d);
}

// A write cut short by a crash leaves its temporary file; the next owner
// of the folder removes those and nothing else.
TEST(DirRemoveLeftovers, RemovesOnlyUnfinishedWrites) {
  std::string d = tempDir();
  // A folder with the temporary prefix, which must stay because only regular files are removed.
  fs::create_directories(d + "/assets/.tmp-folder");
  writeAll(d + "/project.json", kOld);
  writeAll(d + "/assets/take.wav", "whole take");
  writeAll(d + "/assets/unused.wav", "an earlier take no clip names");
  writeAll(d + "/assets/.keep", "");
  writeAll(d + "/.tmp-notes", "not in the assets folder, still a leftover");
  // Crashes after the temporary file was made and written, before the rename.
  for (const std::string target : {d + "/assets/big.wav", d + "/project.json"}) {
    FaultFS f;
    // Creation and the write get through, the flush does not, and removal fails as well, which
    // leaves the temporary file behind.
    f.crashAfter = 2;
    ASSERT_FALSE(writeAtomic(f, target, kNew));
  }
  // The four entries made above and one unfinished write.
  ASSERT_EQ(listDir(d + "/assets").size(), 5u);
  // One leftover in assets and two beside project.json: its own unfinished write and the notes
  // file.
  EXPECT_EQ(Dir(d).RemoveLeftovers(), 3);
  EXPECT_EQ(listDir(d + "/assets"), (std::vector<std::string>{".keep", ".tmp-folder", "take.wav", "unused.wav"}));
  EXPECT_EQ(listDir(d), (std::vector<std::string>{"assets", "project.json"}));
  EXPECT_EQ(readAll(d + "/project.json"), kOld);
  // A second pass finds nothing, so the folder kept above is not counted either.
  EXPECT_EQ(Dir(d).RemoveLeftovers(), 0);
  fs::remove_all(d);
}

TEST(DirPrepare, MakesAssetsAndRefusesExistingProject) {
  std::string base = tempDir();
  // None of the three levels exists beforehand.
  std::string d = base + "/a/b/song";
  auto made = Dir::Prepare(d);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(d + "/assets"));
  EXPECT_FALSE(fs::exists(d + "/commands.jsonl"));
  writeAll(d + "/project.json", kOld);
  auto again = Dir::Prepare(d);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "create project: " + d + " already contains project.json");
  // The refusal must leave the existing project as it was.
  EXPECT_EQ(readAll(d + "/project.json"), kOld);
  // A plain file in the way of the folder.
  writeAll(base + "/file", "x");
  auto blocked = Dir::Prepare(base + "/file/song");
  ASSERT_FALSE(blocked);
  // The message names the path component that blocked the way, not the full folder asked for.
  EXPECT_TRUE(blocked.error().message().starts_with("create project: mkdir " + base + "/file: "))
      << blocked.error().message();
  fs::remove_all(base);
}

}  // namespace
}  // namespace marbulon::store
