// Test-only pieces for the engine tests: a command kind that can do, refuse
// or break whatever a test needs, fake clocks, ids and sinks, and a small
// valid project.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/commands/engine.h"
#include "internal/commands/shared.h"
#include "internal/project/codec.h"
#include "internal/project/ops.h"

namespace marbulon::commands::testkit {

// One kind for every engine path: it renames the project, adds a section,
// sets a track's volume, adds a master device or a group, and can fail its
// check or its apply, or leave the project invalid.
class TestEdit : public Kind<TestEdit> {
 public:
  std::string name;
  std::string section;  // "?" asks prepare for a fresh id
  std::string trackId;
  double volume = -1;   // < 0: leave the volume alone
  std::string device;   // a master device id to append
  std::string group;    // a group id to add, with trackId joining it
  bool lieAboutGroup = false;  // changes the track but names only the groups
  std::string key;      // the coalescing key
  bool safe = false;
  bool failCheck = false;
  bool failApply = false;

  std::string_view Type() const override { return "TestEdit"; }
  bool rebaseSafe() const override { return safe; }
  std::string coalesceKey() const override { return key; }
  void prepare(IDSource& ids) override {
    if (section == "?") section = ids.New();
  }
  Status check(const Project& p, const Actor&) override {
    if (failCheck) return base::Fail(invalid("check refused"));
    return {};
  }
  TouchSet touches(const Project&) const override {
    TouchSet s;
    s.name = !name.empty();
    s.sections = !section.empty();
    s.master = !device.empty();
    s.groups = !group.empty();
    if (!lieAboutGroup) s.track(trackId);
    return s;
  }
  Result<std::vector<Region>> apply(Project& p, const Actor&) override {
    if (!name.empty()) p.Name = name;
    if (!section.empty()) p.Sections.push_back(project::Section{section, "Verse", 0, 3840, ""});
    if (!device.empty()) p.MasterChain.push_back(project::Device{device, "eq", true, {}, {}});
    for (auto& t : p.Tracks) {
      if (t.ID != trackId) continue;
      if (volume >= 0) t.Mix.Volume = volume;
      if (!group.empty()) t.Group = group;
    }
    if (!group.empty()) p.Groups.push_back(project::Group{group, "Band", ""});
    if (failApply) return base::Fail(invalid("apply refused"));
    if (!trackId.empty()) return trackRegion(trackId);
    return std::vector<Region>{};
  }
};

inline const json::Record<TestEdit>& JsonRecord(const TestEdit*) {
  static const json::Record<TestEdit> r("commands.TestEdit", {
      json::F<&TestEdit::name>("name", json::OmitEmpty),
      json::F<&TestEdit::section>("section", json::OmitEmpty),
      json::F<&TestEdit::trackId>("trackId", json::OmitEmpty),
      json::F<&TestEdit::volume>("volume"),
      json::F<&TestEdit::key>("key", json::OmitEmpty),
  });
  return r;
}

inline std::shared_ptr<TestEdit> Vol(std::string track, double v, std::string key = "") {
  auto c = std::make_shared<TestEdit>();
  c->trackId = std::move(track);
  c->volume = v;
  c->key = key.empty() ? "mix:" + c->trackId : key;
  return c;
}
inline std::shared_ptr<TestEdit> Rename(std::string name) {
  auto c = std::make_shared<TestEdit>();
  c->name = std::move(name);
  return c;
}

class CountingIDs : public IDSource {
 public:
  std::string New() override { return "id" + std::to_string(++n); }
  int n = 0;
};

// A clock the test moves by hand; the wall and the steady readings move
// apart when a test says so.
struct FakeTime {
  Time wall = Time(std::chrono::seconds(1'700'000'000));
  SteadyTime steady = SteadyTime(std::chrono::seconds(1000));
  void Advance(std::chrono::nanoseconds d) {
    wall += std::chrono::duration_cast<Time::duration>(d);
    steady += d;
  }
};
inline Clock ClockOf(std::shared_ptr<FakeTime> t) {
  return Clock{[t] { return t->wall; }, [t] { return t->steady; }};
}

// A sink that keeps its lines and saved bytes and fails the append or the
// save on chosen calls (counted from 1).
class FakeSink : public Sink {
 public:
  std::set<int> failAppend, failSave;
  int appends = 0, saves = 0;
  std::vector<std::string> lines;
  std::string saved;
  Status AppendEntry(const Entry& e) override {
    ++appends;
    if (failAppend.count(appends)) return base::Fail("append log: disk full");
    auto line = MarshalEntry(e);
    if (!line) return base::Fail(line.error());
    lines.push_back(*line);
    return {};
  }
  Status SaveProject(const Project& p) override {
    ++saves;
    if (failSave.count(saves)) return base::Fail("save project: disk full");
    saved = *project::Encode(p);
    return {};
  }
};

inline project::Track MakeTrack(std::string id, std::string name) {
  project::Track t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Role = "bass";
  t.Instrument = project::DefaultInstrument("bass");
  t.Mix.Volume = 1;
  return t;
}

// Two tracks, nothing else: no sections, no master chain, no groups.
inline Project SmallProject() {
  Project p = project::New("Song");
  p.Tracks.push_back(MakeTrack("t1", "Bass"));
  p.Tracks.push_back(MakeTrack("t2", "Keys"));
  return p;
}

inline std::string Bytes(const Project& p) { return *project::Encode(p); }

}  // namespace marbulon::commands::testkit
