/*
 * Turns uploaded takes into assets and clips, and answers requests for recordings, pitch analyses,
 * alignments and tuned renders. A handler makes its cheap checks at once and puts the slow work in
 * the response's `later`, capturing by value what that work needs, since the request may be gone
 * when it runs. The deferred part then takes its own snapshot of the project, so it sees the state
 * at that moment and not at arrival. Failures go through writeErr as JSON, except for a missing
 * asset, which gets a plain text 404.
 */
#include "internal/server/audio.h"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "internal/commands/errors.h"
#include "internal/project/codec.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/project/timemap.h"
#include "internal/server/history.h"
#include "internal/server/static.h"
#include "internal/store/dir.h"
#include "internal/store/fs.h"
#include "internal/tune/tuned.h"

namespace marbulon::server {

namespace json = base::json;
using project::TuneNote;

namespace {

// 536870912 bytes. The router gets this limit for the upload route, and the refusal message shifts
// it back down to print 512.
constexpr uint64_t kAudioLimit = 512ull << 20;

struct audioReply {
  int64_t rev = 0;
  std::string clipId;
  std::string assetId;
  double seconds = 0;
};
// The pointer parameter is never read; its type alone picks this overload. The record is a
// function-local static, so it is built once, on first use, even when several threads arrive
// together.
const json::Record<audioReply>& JsonRecord(const audioReply*) {
  static const json::Record<audioReply> r("server.audioReply", {
      json::F<&audioReply::rev>("rev"),
      json::F<&audioReply::clipId>("clipId"),
      json::F<&audioReply::assetId>("assetId"),
      json::F<&audioReply::seconds>("seconds"),
  });
  return r;
}

// The curves in midi and level advance by hop seconds an entry. slowFrames is never assigned while
// the reply is filled, so clients get its default of 20.
struct pitchReply {
  int64_t rate = 0;
  double hop = 0;
  std::vector<float> midi, level;
  std::vector<TuneNote> notes;
  std::vector<TuneNote> sounds;
  int64_t slowFrames = 20;
  double duration = 0;
};
const json::Record<pitchReply>& JsonRecord(const pitchReply*) {
  // The fields appear in the reply in the order listed here, so a body starts with rate, hop and
  // midi.
  static const json::Record<pitchReply> r("server.pitchReply", {
      json::F<&pitchReply::rate>("rate"),
      json::F<&pitchReply::hop>("hop"),
      json::F<&pitchReply::midi>("midi"),
      json::F<&pitchReply::level>("level"),
      json::F<&pitchReply::notes>("notes"),
      json::F<&pitchReply::sounds>("sounds"),
      json::F<&pitchReply::slowFrames>("slowFrames"),
      json::F<&pitchReply::duration>("duration"),
  });
  return r;
}

// notes and sounds hold indexes into the clip's two lists. With both empty the whole clip is
// aligned; with one filled, nothing from the other list is picked.
struct alignReq {
  std::string ref;
  std::vector<int64_t> notes;
  std::vector<int64_t> sounds;
};
const json::Record<alignReq>& JsonRecord(const alignReq*) {
  static const json::Record<alignReq> r("server.alignReq", {
      json::F<&alignReq::ref>("ref"),
      json::F<&alignReq::notes>("notes"),
      json::F<&alignReq::sounds>("sounds"),
  });
  return r;
}

// The error wraps no kind such as ErrNotFound, and writeErr answers it with status 400.
base::Error invalidErr(std::string msg) { return base::Errorf(std::move(msg)); }

// Uses the server's local time, as in "Take 09:05:03". localtime_r fills the caller's own struct,
// so uploads finishing on different threads share no buffer.
std::string takeName() {
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  return fmt::format("Take {:02}:{:02}:{:02}", lt.tm_hour, lt.tm_min, lt.tm_sec);
}

// What the deferred part of a route needs of its workspace, held by value:
// the work runs on a thread of its own and may outlive a workspace closed
// under it.
struct audioJob {
  // Shared ownership keeps the engine alive until the job is done.
  std::shared_ptr<commands::Engine> e;
  std::string assetsDir;
  std::function<void()> beforeDecode = {};
};

void storeTake(const audioJob& job, const std::string& body, const std::string& trackID, int64_t startTick,
               std::string name, const base::Cancel& cancel, Response& res) {
  if (job.beforeDecode) job.beforeDecode();
  std::istringstream in(body);
  auto pcm = render::DecodeWAV(in);
  if (!pcm) return writeErr(res, base::Wrap("audio upload", pcm.error()));
  // A client that went away gets no take it cannot see.
  if (cancel.Fired()) return writeErr(res, invalidErr("audio upload: cancelled"));
  const std::string id = newAssetID();
  if (name.empty()) name = takeName();
  // Built before anything is written, so empty audio is refused without leaving a file. The track
  // is not looked up here: an unknown one is refused by Submit below, and the file is then removed
  // again.
  auto cmd = AudioClipCommand(job.e->Snapshot(), trackID, startTick, id, name, *pcm);
  if (!cmd) return writeErr(res, cmd.error());

  // The file is whole and on disk before the command that names it is
  // logged: a crash in between leaves at worst an unused file.
  auto& fs = store::OSFS();
  if (auto st = fs.MkdirAll(job.assetsDir, 0755); !st) return writeErr(res, st.error());
  const std::string path = job.assetsDir + "/" + id + ".wav";
  // Stores the uploaded bytes as they came, not the decoded samples, so a 24-bit or six-channel
  // take keeps its format.
  if (auto st = store::writeAtomic(fs, path, body, 0644); !st) return writeErr(res, st.error());
  // The base revision is read here, after the decode and the file write, not when the upload
  // arrived.
  auto applied = job.e->Submit("", job.e->Rev(), commands::kUser, *cmd, "");
  if (!applied) {
    (void)fs.Remove(path);  // the take never became part of the project
    return writeErr(res, applied.error());
  }
  audioReply out{(*applied)->Rev, {}, id, pcm->Seconds()};
  // The clip id is taken from the command as applied, because AudioClipCommand leaves it unset. If
  // the cast yields null the reply carries an empty clipId.
  if (auto* rc = dynamic_cast<const commands::RecordClip*>((*applied)->Env.Cmd.get())) out.clipId = rc->ClipID;
  writeJSON(res, 200, out);
}

// Decoding, analysis, rendering and alignment take long on a long take, so
// each route checks what it can at once and leaves the rest to `later`,
// off the I/O threads, cancelled when the client hangs up.
void postAudio(workspace& ws, Request& req, Response& res, const std::function<void()>& beforeDecode) {
  if (ws.assetsDir.empty()) {
    writeJSON(res, 503, apiError{"audio is not available on this server (no project directory)", "", 0});
    return;
  }
  if (req.bodyTooLarge) return writeErr(res, invalidErr(fmt::format("audio is larger than {} MB", kAudioLimit >> 20)));
  // The body is moved because it can be hundreds of megabytes. The query values are taken out now,
  // as the job has no access to the request.
  res.later = [job = audioJob{ws.e, ws.assetsDir, beforeDecode}, body = std::move(req.body),
               track = req.Query("trackId"), start = queryInt(req.Query("startTick")),
               name = req.Query("name")](const base::Cancel& cancel, Response& out) {
    storeTake(job, body, track, start, name, cancel, out);
  };
}

void pitch(const audioJob& job, const std::string& id, const base::Cancel& cancel, Response& res) {
  // The clip found below points into this snapshot, so the snapshot has to live as long as the
  // clip is used.
  const project::Project p = job.e->Snapshot();
  const auto ref = project::FindClip(p, id);
  // A missing clip, a clip without a recording and a server without an asset directory get the
  // same answer.
  if (!ref.clip || ref.clip->AudioRef.empty() || job.assetsDir.empty())
    return writeErr(res, commands::notFound("audio clip", id));
  // The cache holds a pointer to the caller's cancel flag, through which a client's hang-up stops
  // a running analysis.
  tune::Cache cache(job.assetsDir, nullptr, &cancel);
  auto a = cache.Analysis(p, ref.clip->AudioRef);
  if (!a) return writeErr(res, a.error());
  pitchReply out;
  // Has to run before the analysis is taken apart by the moves below, as does the duration
  // fallback, which needs the length of MIDI.
  out.sounds = tune::Sounds(*a);
  auto asset = p.Assets.find(ref.clip->AudioRef);
  out.duration = asset != p.Assets.end() ? asset->second.DurationSec : 0;
  // Falls back to the analysed length when the asset is gone or has no duration: 520 entries at a
  // hop of 0.005 s make 2.6 s.
  if (out.duration <= 0) out.duration = static_cast<double>(a->MIDI.size()) * a->Hop;
  out.rate = a->Rate;
  out.hop = a->Hop;
  out.midi = std::move(a->MIDI);
  out.level = std::move(a->Level);
  out.notes = std::move(a->Notes);
  writeJSON(res, 200, out);
}

void getPitch(workspace& ws, Request& req, Response& res) {
  res.later = [job = audioJob{ws.e, ws.assetsDir}, id = std::string(req.PathValue("id"))](
                  const base::Cancel& cancel, Response& out) { pitch(job, id, cancel, out); };
}

void align(const audioJob& job, const std::string& clipID, const alignReq& body, const base::Cancel& cancel,
           Response& res) {
  const project::Project p = job.e->Snapshot();
  tune::Keep pick;
  if (!body.notes.empty() || !body.sounds.empty()) {
    // Holds the request body by reference, which is fine because the pick is used only during the
    // AlignClip call below. An index that is negative or past the end matches no item and has no
    // effect.
    pick = [&body](bool isSound, size_t i) {
      const auto& list = isSound ? body.sounds : body.notes;
      return std::find(list.begin(), list.end(), static_cast<int64_t>(i)) != list.end();
    };
  }
  tune::Cache cache(job.assetsDir, nullptr, &cancel);
  auto r = AlignClip(p, cache, clipID, body.ref, pick);
  if (!r) return writeErr(res, r.error());
  project::Tune out;
  out.Notes = std::move(r->first);
  out.Sounds = std::move(r->second);
  writeJSON(res, 200, out);
}

void postAlign(workspace& ws, Request& req, Response& res) {
  alignReq body;
  // A malformed body is answered at once; an unknown clip or track is found only in the deferred
  // part.
  if (auto st = readJSON(req, body); !st) return writeErr(res, st.error());
  if (ws.assetsDir.empty())
    return writeErr(res, base::Error::Wrap("not found: no audio here", {commands::ErrNotFound()}));
  res.later = [job = audioJob{ws.e, ws.assetsDir}, id = std::string(req.PathValue("id")),
               body = std::move(body)](const base::Cancel& cancel, Response& out) {
    align(job, id, body, cancel, out);
  };
}

void plainNotFound(Response& res) {
  res.status = 404;
  res.header.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = "404 page not found\n";
}

void serveAsset(const Request& req, Response& res, const std::string& file) {
  // ServeFile fills the response without sending it, so the cache header can still be added
  // afterwards. It is added only on success, or a 404 could be kept for 31536000 seconds, which is
  // 365 days.
  if (!ServeFile(req, res, file, "audio/wav")) return plainNotFound(res);
  // An asset id never changes its content, and a tuned id changes with the edits.
  res.header.Set("Cache-Control", "private, max-age=31536000, immutable");
}

// Wraps both the not-found kind and the original error: the client gets a 404 whatever went wrong
// with the render, and the cause stays in the chain.
base::Error tunedNotFound(const base::Error& e) {
  return base::Error::Wrap("not found: " + e.message(), {commands::ErrNotFound(), e});
}

void getAsset(workspace& ws, Request& req, Response& res) {
  const std::string id(req.PathValue("id"));
  std::string file;
  // Without an asset directory a tuned id falls through to the plain lookup below, which then ends
  // in a 404.
  if (id.starts_with("tuned~") && !ws.assetsDir.empty()) {
    // A render already made is served from here, as a recording is; one
    // still to be made waits off the I/O thread, with the request along for
    // its conditional and range headers.
    base::Result<std::string> stored = std::string();
    // Three outcomes: an error when the id fits no clip's current edits, a path when the render is
    // on disk, and an empty string when it still has to be made.
    ws.e->View([&](const project::Project& p) { stored = tune::Cache(ws.assetsDir).Rendered(p, id); });
    if (!stored) return writeErr(res, tunedNotFound(stored.error()));
    if (!stored->empty()) return serveAsset(req, res, *stored);
    Request head = req;
    // The copy serves for its headers alone, so it lets go of the means to read a body.
    head.readBody = nullptr;
    res.later = [job = audioJob{ws.e, ws.assetsDir}, id, head = std::move(head)](const base::Cancel& cancel,
                                                                               Response& out) {
      tune::Cache cache(job.assetsDir, nullptr, &cancel);
      // Takes a fresh snapshot, so if the edits changed while the job waited, the id no longer
      // matches and the reply is a 404.
      auto path = cache.Tuned(job.e->Snapshot(), id);
      if (!path) return writeErr(out, tunedNotFound(path.error()));
      serveAsset(head, out, *path);
    };
    return;
  }
  ws.e->View([&](const project::Project& p) {
    auto it = p.Assets.find(id);
    // Keeps just the last part of the stored path, so the file is looked up directly in the asset
    // directory whatever folders the path names.
    if (it != p.Assets.end() && !ws.assetsDir.empty()) file = ws.assetsDir + "/" + tune::BaseName(it->second.Path);
  });
  if (file.empty()) return plainNotFound(res);
  serveAsset(req, res, file);
}

}  // namespace

std::string newAssetID() {
  unsigned char b[12];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, or -1 when interrupted. Progress counts on a
  // positive result alone, and the loop asks again for the rest.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string id = "aud";
  // Two digits even for small bytes, 7 becoming "07", so the id always has 27 characters.
  for (unsigned char c : b) id += fmt::format("{:02x}", c);
  return id;
}

Result<std::shared_ptr<commands::RecordClip>> AudioClipCommand(const project::Project& p, std::string_view trackID,
                                                               int64_t startTick, std::string_view assetID,
                                                               std::string_view name, const render::PCM& audio) {
  auto tm = project::TimeMapOf(p);
  if (!tm) return base::Fail(tm.error());
  const int64_t frames = audio.Frames();
  if (frames == 0) return base::Fail("the audio is empty");
  const double seconds = static_cast<double>(frames) / static_cast<double>(audio.Rate);
  // The length goes through seconds because the tempo may change under the take. At a steady 120
  // BPM with 1920 ticks a second, 2.6 s from tick 1920 ends at 3.6 s, tick 6912, for a length of
  // 4992.
  const int64_t end = tm->Tick(tm->Seconds(startTick) + seconds);
  auto cmd = std::make_shared<commands::RecordClip>();
  cmd->TrackID = std::string(trackID);
  cmd->Start = startTick;
  // Audio shorter than one tick still gets a clip of length 1.
  cmd->Len = end > startTick ? end - startTick : 1;
  cmd->Mode = "replace";
  project::Asset a;
  a.ID = std::string(assetID);
  a.Kind = "audio";
  // Must match the file name that storeTake writes, or the asset would point at nothing.
  a.Path = std::string(assetID) + ".wav";
  a.Name = std::string(name);
  a.SampleRate = audio.Rate;
  a.Channels = audio.Channels;
  // Rounded to whole microseconds: one frame at 44100 Hz is stored as 0.000023.
  a.DurationSec = std::round(seconds * 1e6) / 1e6;
  cmd->Asset = std::move(a);
  return cmd;
}

Result<std::pair<std::vector<TuneNote>, std::vector<TuneNote>>> AlignClip(const project::Project& p,
                                                                          tune::Cache& cache, std::string_view clipID,
                                                                          std::string_view refTrackID,
                                                                          const tune::Keep& pick) {
  const auto ref = project::FindClip(p, clipID);
  if (!ref.clip || ref.clip->AudioRef.empty()) return base::Fail(commands::notFound("audio clip", clipID));
  const project::Clip& clip = *ref.clip;
  auto [track, _] = project::FindTrack(p, refTrackID);
  if (!track) return base::Fail(commands::notFound("track", refTrackID));
  const project::Clip* under = nullptr;
  int64_t best = 0;
  for (const auto& c : track->Clips) {
    if (c.AudioRef.empty()) continue;
    const int64_t overlap = std::min(project::End(c), project::End(clip)) - std::max(c.Start, clip.Start);
    // Starting from 0, clips that merely touch do not count, and the first of two equal overlaps
    // wins. A take on ticks 2112 to 7104 over a recording on 1920 to 6912 overlaps it by 4800.
    if (overlap > best) {
      best = overlap;
      under = &c;
    }
  }
  if (!under) return base::Fail(track->Name + " has no recording under this clip");
  auto tm = project::TimeMapOf(p);
  if (!tm) return base::Fail(tm.error());
  auto takeA = cache.Analysis(p, clip.AudioRef);
  if (!takeA) return base::Fail(takeA.error());
  auto refA = cache.Analysis(p, under->AudioRef);
  if (!refA) return base::Fail(refA.error());
  // A reference with tune edits is followed as it sounds after them, so its edited audio is
  // analysed afresh. If that audio cannot be produced, the analysis of the plain recording stands.
  if (tune::TuneEdited(under->Tune))
    if (auto edited = cache.PCM(p, *under)) {
      auto a = cache.analyze(*edited);
      if (!a) return base::Fail(a.error());
      *refA = std::move(*a);
    }

  // Starts from the notes found in the recording; notes already edited on the clip replace them,
  // so earlier edits carry over. A list that is present but empty counts as no edit.
  std::vector<TuneNote> notes = takeA->Notes, sounds;
  bool haveSounds = false;
  if (clip.Tune) {
    if (clip.Tune->Notes && !clip.Tune->Notes->empty()) notes = *clip.Tune->Notes;
    if (!clip.Tune->Sounds.empty()) {
      sounds = clip.Tune->Sounds;
      haveSounds = true;
    }
  }
  if (!haveSounds) sounds = tune::Sounds(*takeA);
  // Project time at which the recording's own second 0 falls. A clip starting at 1 s with an
  // offset of 0.25 s gives 0.75, which puts both takes on one clock for the comparison.
  const double takeStart = tm->Seconds(clip.Start) - clip.AudioOffset;
  const double refStart = tm->Seconds(under->Start) - under->AudioOffset;
  return tune::Align(std::move(notes), std::move(sounds), pick, {*takeA, takeStart}, {*refA, refStart});
}

void audioRoutes(Router& r, const std::function<Handler(AudioHandler)>& with, std::function<void()> beforeDecode) {
  r.Handle("POST /api/audio",
           with([beforeDecode = std::move(beforeDecode)](workspace& ws, Request& req, Response& res) {
             postAudio(ws, req, res, beforeDecode);
           }),
           kAudioLimit);
  r.Handle("GET /api/assets/{id}", with(getAsset));
  r.Handle("GET /api/clips/{id}/pitch", with(getPitch));
  r.Handle("POST /api/clips/{id}/align", with(postAlign));
}

}  // namespace marbulon::server
