// Staging, keeping and discarding variants.
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"
#include "internal/project/lookup.h"

namespace marbulon::commands {
namespace {

using kindkit::CheckErrors;
using kindkit::ErrorOf;
using kindkit::Exec;
using kindkit::Song;

// The id must exist, as the pointer is dereferenced unchecked. The reference points into p, so
// fetch the clip again after a command has run.
const project::Clip& ClipOf(const Project& p, std::string_view id) { return *project::FindClip(p, id).clip; }

// One variant as JSON. Its notes are out of tick order so that sorting can be seen, it has no id
// so that one must be generated, and its provenance names no parent.
constexpr const char* kIdea =
    R"({"label":"A","notes":[{"tick":10,"dur":20,"pitch":62,"vel":90},{"tick":0,"dur":20,"pitch":60,"vel":90}],"provenance":{"generator":"arp","version":"1"}})";

// A slot must match a whole clip or an empty range: 960-2880 shares only 960-1920 with h1, so it
// is refused. A slot with no clip and a clip without variants give the same "no staged variants"
// message. When discarding, one unknown id refuses the command even though v1 beside it exists.
TEST(VariantErrors, Refusals) {
  CheckErrors({
      {"StageVariants", R"({"slot":{"trackId":"t3","startTick":7680,"endTick":9600},"variants":[]})",
       "StageVariants: invalid command: no variants to stage"},
      {"StageVariants", R"({"slot":{"trackId":"zz","startTick":0,"endTick":10},"variants":[{}]})",
       R"(StageVariants: not found: track "zz")"},
      {"StageVariants", R"({"slot":{"trackId":"t3","startTick":960,"endTick":960},"variants":[{}]})",
       "StageVariants: invalid command: slot range 960-960 is empty or negative"},
      {"StageVariants", R"({"slot":{"trackId":"t3","startTick":-1,"endTick":960},"variants":[{}]})",
       "StageVariants: invalid command: slot range -1-960 is empty or negative"},
      {"StageVariants", R"({"slot":{"trackId":"t1","startTick":960,"endTick":2880},"variants":[{}]})",
       R"(StageVariants: invalid command: slot 960-2880 on track "Bass" partially overlaps clip h1 (0-1920); target the whole clip or an empty range)"},
      {"CommitVariant", R"({"slot":{"trackId":"t3","startTick":7680,"endTick":9600},"variantId":"v1"})",
       "CommitVariant: invalid command: slot 7680-9600 has no staged variants"},
      {"CommitVariant", R"({"slot":{"trackId":"t1","startTick":7680,"endTick":9600},"variantId":"zz"})",
       R"(CommitVariant: not found: variant "zz")"},
      {"CommitVariant", R"({"slot":{"trackId":"t1","startTick":7680,"endTick":9600},"variantId":"v1"})",
       R"(CommitVariant: protected: actor "llm" cannot modify clip L1 (clip is locked); stage variants instead)", "llm"},
      {"DiscardVariants", R"({"slot":{"trackId":"t1","startTick":0,"endTick":1920}})",
       "DiscardVariants: invalid command: slot 0-1920 has no staged variants"},
      {"DiscardVariants", R"({"slot":{"trackId":"t3","startTick":7680,"endTick":9600}})",
       "DiscardVariants: invalid command: slot 7680-9600 has no staged variants"},
      {"DiscardVariants", R"({"slot":{"trackId":"t1","startTick":7680,"endTick":9600},"variantIds":["v1","zz"]})",
       R"(DiscardVariants: not found: variant "zz")"},
  });
}

TEST(StageVariants, EmptyRangeGetsOnePendingClip) {
  Project p = Song();
  // The pending clip's id is given in the body so that the test can look the clip up.
  const std::string body =
      std::string(R"({"slot":{"trackId":"t3","startTick":7680,"endTick":9600},"pendingClipId":"pc","variants":[)") + kIdea +
      "]}";
  auto r = Exec(p, "StageVariants", body, kGenerator);
  ASSERT_TRUE(r) << r.error().message();
  const project::Clip& c = ClipOf(p, "pc");
  EXPECT_TRUE(c.Pending);
  EXPECT_EQ(c.Origin, "generated");
  // The clip fills the slot, 9600 - 7680 = 1920 ticks.
  EXPECT_EQ(c.Len, 1920);
  // The notes stay inside the variant until it is committed; the clip itself has none.
  EXPECT_TRUE(c.Notes.empty());
  ASSERT_EQ(c.Variants.size(), 1u);
  EXPECT_EQ((*c.Variants[0].Notes)[0].Tick, 0);  // sorted
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"t3", 7680, 9600}}));
  // Again on the same range: the pending clip is now the slot's clip.
  std::string again = body;
  // The 11 characters of the label field are replaced by a new id and label. The pending clip id
  // stays in the body, but the slot now has a clip, so no second one is made under it.
  again.replace(again.find(R"("label":"A")"), 11, R"("id":"vb","label":"B")");
  auto r2 = Exec(p, "StageVariants", again, kGenerator);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(ClipOf(p, "pc").Variants.size(), 2u);
  // One clip was on the track already and one is pending; the second staging added none.
  EXPECT_EQ(project::FindTrack(p, "t3").first->Clips.size(), 2u);
}

TEST(StageVariants, OnAProtectedClipForAnyActor) {
  Project p = Song();
  // h1 is human-authored and an llm may not replace its content, but staging only adds to its list
  // of variants and is open to it.
  auto r = Exec(p, "StageVariants",
                std::string(R"({"slot":{"trackId":"t1","startTick":0,"endTick":1920},"variants":[)") + kIdea + "]}", kLLM);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ClipOf(p, "h1").Variants.size(), 1u);
  auto body = BodyJSON(*r->Env.Cmd);
  EXPECT_NE(body->find(R"("pendingClipId":"id)"), std::string::npos) << *body;  // filled all the same
  // This key cannot match inside "pendingClipId", because the opening quote stands directly before
  // id.
  EXPECT_NE(body->find(R"("id":"id)"), std::string::npos) << *body;             // the variant's id too
}

TEST(CommitVariant, ParentAndFeel) {
  Project p = Song();
  // The clip had notes and the provenance names no parent: the clip is it.
  auto& l1 = *project::FindClip(p, "L1").clip;
  // The feel belongs to the variant here; the commit is what carries it over to the track.
  l1.Variants[0].Feel = project::Feel{.Swing = 0.5, .SwingGrid = 240};
  ASSERT_TRUE(Exec(p, "CommitVariant", R"({"slot":{"trackId":"t1","startTick":7680,"endTick":9600},"variantId":"v1"})"));
  const project::Clip& c = ClipOf(p, "L1");
  EXPECT_EQ(c.Provenance->ParentClipID, "L1");
  // Committing one variant empties the whole list, so the alternatives not chosen are gone as
  // well.
  EXPECT_TRUE(c.Variants.empty());
  // The lock holds through the commit. It stops other actors, as the refusal for the llm shows,
  // but does not change when the content does.
  EXPECT_TRUE(c.Locked);
  EXPECT_EQ(project::FindTrack(p, "t1").first->Feel.SwingGrid, 240);
  // A pending clip had no notes: no parent; it becomes an ordinary clip.
  ASSERT_TRUE(Exec(p, "CommitVariant", R"({"slot":{"trackId":"t4","startTick":7680,"endTick":9600},"variantId":"v2"})",
                   kGenerator));
  EXPECT_EQ(ClipOf(p, "P1").Provenance->ParentClipID, "");
  EXPECT_FALSE(ClipOf(p, "P1").Pending);
  // The feel taken on by t1 stays on that track.
  EXPECT_EQ(project::FindTrack(p, "t4").first->Feel, project::Feel{});
}

TEST(CommitVariant, HumanClipIsTheUsersToReplace) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "StageVariants",
                   std::string(R"({"slot":{"trackId":"t1","startTick":0,"endTick":1920},"variants":[)") + kIdea + "]}",
                   kLLM));
  // The id was generated while staging, so it has to be read back from the clip.
  const std::string vid = ClipOf(p, "h1").Variants[0].ID;
  const std::string commit =
      R"({"slot":{"trackId":"t1","startTick":0,"endTick":1920},"variantId":")" + vid + "\"}";
  auto r = Exec(p, "CommitVariant", commit, kLLM);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(CommitVariant: protected: actor "llm" cannot modify clip h1 (clip is human-authored); stage variants instead)");
  // The same body now succeeds, so the refusal left the variant staged.
  ASSERT_TRUE(Exec(p, "CommitVariant", commit));
  // The origin follows the content: the clip is no longer human-authored.
  EXPECT_EQ(ClipOf(p, "h1").Origin, "generated");
}

TEST(DiscardVariants, PendingClipGoesWithItsLastVariant) {
  Project p = Song();
  // Without variantIds the whole list is discarded. A pending clip exists only to hold variants,
  // so it goes too.
  ASSERT_TRUE(Exec(p, "DiscardVariants", R"({"slot":{"trackId":"t4","startTick":7680,"endTick":9600}})"));
  EXPECT_EQ(project::FindClip(p, "P1").clip, nullptr);
  // An ordinary clip only loses its list; some ids leave the others in order.
  auto& l1 = *project::FindClip(p, "L1").clip;
  // The list becomes v1, v3, v4, so removing v3 takes one from the middle.
  l1.Variants.push_back(project::Variant{.ID = "v3", .Notes = std::vector<project::Note>{}});
  l1.Variants.push_back(project::Variant{.ID = "v4", .Notes = std::vector<project::Note>{}});
  ASSERT_TRUE(Exec(p, "DiscardVariants", R"({"slot":{"trackId":"t1","startTick":7680,"endTick":9600},"variantIds":["v3"]})"));
  ASSERT_EQ(ClipOf(p, "L1").Variants.size(), 2u);
  EXPECT_EQ(ClipOf(p, "L1").Variants[1].ID, "v4");
  ASSERT_TRUE(Exec(p, "DiscardVariants", R"({"slot":{"trackId":"t1","startTick":7680,"endTick":9600},"variantIds":["v1","v4"]})"));
  // L1 itself must still be there for this lookup, even with its last variant gone.
  EXPECT_TRUE(ClipOf(p, "L1").Variants.empty());
}

}  // namespace
}  // namespace marbulon::commands
