/*
 * Serves the instrument routes and turns uploaded audio into sampler instruments. One routes
 * object, shared by the handlers, holds the server, the library (which may be null) and the
 * desktop flag. Reading handlers open a font first and stop if that already replied with an error.
 * Writing handlers check for a folder, let the library store the result, and finish in changed(),
 * which announces before it answers. Samplers take either a multipart form or a project clip; both
 * end in sampleFrom, which mixes to mono and finds the root key.
 */
#include "internal/server/instruments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/base/text.h"
#include "internal/project/timemap.h"
#include "internal/server/history.h"
#include "internal/sfont/sfz.h"
#include "internal/tune/tune.h"

namespace marbulon::server {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kClipBodyLimit = 64 * 1024;
constexpr double kClipSeconds = 20;
constexpr std::string_view kNoFolder = "no instruments folder on this server";

// Replies with a bare {"error": ...} object and the status the caller chose. writeErr is the other
// way out and picks the status from the error, so swapping one for the other changes what clients
// see.
void errorJSON(Response& res, int status, const std::string& msg) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("error");
  w.String(msg);
  w.EndObject();
  writeJSONText(res, status, std::move(out));
}

// Splits at both kinds of slash, because a client may send a Windows path: "C:\fonts\Piano.sf2"
// gives "Piano.sf2". A name ending in a slash gives an empty string.
std::string lastElement(std::string_view name) {
  const size_t at = name.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

// Cuts at the last dot of the last path element, so "dir.v2/E2.take.wav" gives "E2.take". A dot in
// a folder name does not count, since the folders are dropped first.
std::string stemOf(std::string_view fileName) {
  std::string s = lastElement(fileName);
  if (const size_t dot = s.rfind('.'); dot != std::string::npos) s.resize(dot);
  return s;
}

struct linkBody {
  std::string path;
};
// The unused pointer parameter only selects the overload by type. The record is built on the first
// call and shared afterwards.
const json::Record<linkBody>& JsonRecord(const linkBody*) {
  static const json::Record<linkBody> r("server.linkBody", {json::F<&linkBody::path>("path")});
  return r;
}
struct clipBody {
  std::string clipId;
};
const json::Record<clipBody>& JsonRecord(const clipBody*) {
  static const json::Record<clipBody> r("server.clipBody", {json::F<&clipBody::clipId>("clipId")});
  return r;
}

struct routes {
  Server& srv;
  std::shared_ptr<sfont::Library> lib;
  bool desktop;

  // A library without a folder can still serve what it has, but it has nowhere to store anything
  // new, so the POST handlers stop here with 503. False means the reply is already written.
  bool haveFolder(Response& res) const {
    if (lib && !lib->Dir().empty()) return true;
    errorJSON(res, 503, std::string(kNoFolder));
    return false;
  }

  // The opened instrument, or null after the 404 reply.
  std::shared_ptr<const sfont::Font> font(Response& res, const std::string& id) const {
    if (!lib) {
      errorJSON(res, 404, "no instruments");
      return nullptr;
    }
    auto f = lib->Font(id);
    if (!f) {
      errorJSON(res, 404, f.error().message());
      return nullptr;
    }
    return *f;
  }

  // {"id", "list"} and, with roots, {"id", "roots", "list"}; the library
  // changed, so every open workspace hears of it first.
  void changed(Response& res, const std::string& id, const std::vector<int64_t>* roots) const {
    // Call changed() only after the library has taken the instrument: the announcement goes out
    // even if building the list below fails.
    srv.broadcastAll(R"({"type":"instruments"})");
    auto list = json::Marshal(lib->List());
    if (!list) return writeErr(res, list.error());
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("id");
    w.String(id);
    if (roots) {
      w.Key("roots");
      w.BeginArray();
      for (int64_t r : *roots) w.Int(r);
      w.EndArray();
    }
    w.Key("list");
    w.RawValue(*list);
    w.EndObject();
    writeJSONText(res, 200, std::move(out));
  }

  // Without a library this is an empty list with status 200, not an error, so a client can show
  // "no instruments" without a special case.
  void list(Request&, Response& res) const {
    if (!lib) return writeJSONText(res, 200, "[]");
    writeJSON(res, 200, lib->List());
  }

  void getPreset(workspace&, Request& req, Response& res) const {
    const std::string id(req.PathValue("id"));
    auto f = font(res, id);
    if (!f) return;
    const int64_t bank = queryInt(req.Query("bank")), program = queryInt(req.Query("program"));
    const sfont::Preset* p = f->Preset(bank, program);
    if (!p) return errorJSON(res, 404, fmt::format("no preset {}:{} in {}", bank, program, id));
    auto doc = sfont::PresetDocument(*f, *p);
    if (!doc) return writeErr(res, doc.error());
    writeJSONText(res, 200, std::move(*doc));
    // Set after the error returns above, so a 404 for a preset that may soon exist does not carry
    // the five-minute cache time.
    res.header.Set("Cache-Control", "private, max-age=300");
  }

  void getFontSample(workspace&, Request& req, Response& res) const {
    auto f = font(res, std::string(req.PathValue("id")));
    if (!f) return;
    const std::string_view ns = req.PathValue("n");
    int64_t n = 0;
    auto [end, ec] = std::from_chars(ns.data(), ns.data() + ns.size(), n);
    // The whole path element must be a number: "x" and "12a" are both 400 here. A well-formed
    // number that names no sample gets its 404 from SampleRange below.
    if (ns.empty() || ec != std::errc() || end != ns.data() + ns.size())
      return writeErr(res, base::Errorf("invalid sample number " + base::Quote(ns)));
    auto span = f->SampleRange(n);
    if (!span) return errorJSON(res, 404, span.error().message());
    // The bytes go out from the file: an SFZ sample may be any size.
    auto body = std::make_shared<FileBody>();
    body->fd = ::open(span->Path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (body->fd < 0 || ::fstat(body->fd, &st) != 0)
      return errorJSON(res, 404, fmt::format("open {}: {}", span->Path, std::strerror(errno)));
    const int64_t size = st.st_size;
    // Compares Length with the room left instead of adding Offset and Length, which could
    // overflow. With a file of 1000 bytes, Offset 900 and Length 200, 200 > 100 catches the
    // overrun. An SF2 range that no longer fits is refused, because its other bytes belong to
    // other samples.
    if (span->Offset > size || span->Length > size - span->Offset) {
      if (!f->SFZ) return errorJSON(res, 404, fmt::format("sample {} out of range", n));
      span->Offset = 0;  // the file changed since it was probed: send it as it is now
      span->Length = size;
    }
    body->offset = static_cast<uint64_t>(span->Offset);
    body->length = static_cast<uint64_t>(span->Length);
    // Indexing without a check relies on SampleRange having refused a number outside the font.
    const sfont::Sample& s = f->Samples[static_cast<size_t>(n)];
    // Samples cut from a SoundFont are raw PCM with no header of their own, so they keep this
    // generic type and the client takes the rate from X-Sample-Rate.
    std::string ctype = "application/octet-stream";
    if (s.Ogg || s.Format == "ogg")
      ctype = "audio/ogg";
    else if (s.Format == "wav")
      ctype = "audio/wav";
    else if (s.Format == "flac")
      ctype = "audio/flac";
    res.status = 200;
    res.header.Set("Content-Type", ctype);
    res.header.Set("X-Sample-Rate", std::to_string(s.Rate));
    res.header.Set("Cache-Control", "private, max-age=86400");
    res.file = std::move(body);
  }

  void postFont(workspace&, Request& req, Response& res) const {
    if (!haveFolder(res)) return;
    // The flag goes with the kFontLimit given when the route is registered. It must be tested
    // before the body is used, and the text must follow the constant if that changes.
    if (req.bodyTooLarge) return writeErr(res, base::Errorf("SoundFont is larger than 512 MB"));
    auto id = lib->Import(lastElement(req.Query("name")), req.body);
    if (!id) return writeErr(res, id.error());
    changed(res, *id, nullptr);
  }

  void postFontLink(workspace&, Request& req, Response& res) const {
    // Tested before the folder, so a server that is not the desktop app answers 404 here whether
    // or not it has a library.
    if (!desktop) return errorJSON(res, 404, "importing by path is for the desktop app");
    if (!haveFolder(res)) return;
    linkBody body;
    if (auto st = readJSON(req, body, json::Lenient); !st) return writeErr(res, st.error());
    // The file calls take C strings and would stop at the NUL, opening another path than the one
    // whose ending is tested below.
    if (body.path.find('\0') != std::string::npos)
      return writeErr(res, base::Errorf("the path must not contain a NUL byte"));
    base::Result<std::string> id;
    // An SFZ file refers to samples beside it, so it is linked where it lies. A SoundFont is
    // complete in itself and is imported from its bytes.
    if (base::ToLower(body.path).ends_with(".sfz")) {
      id = lib->Link(body.path);
    } else {
      std::error_code ec;
      const auto size = fs::file_size(body.path, ec);
      // Checked before reading, because the file is then held in memory whole. If the size cannot
      // be read, the code goes on so that the open below reports the reason.
      if (!ec && size > kFontLimit) return writeErr(res, base::Errorf("SoundFont is larger than 512 MB"));
      std::ifstream in(body.path, std::ios::binary);
      if (!in) return writeErr(res, base::Errorf(fmt::format("open {}: {}", body.path, std::strerror(errno))));
      std::stringstream ss;
      ss << in.rdbuf();
      id = lib->Import(lastElement(body.path), ss.str());
    }
    if (!id) return writeErr(res, id.error());
    changed(res, *id, nullptr);
  }

  void postSampler(workspace& ws, Request& req, Response& res) const {
    if (!haveFolder(res)) return;
    std::string name(base::TrimSpace(req.Query("name")));
    std::vector<sfont::SampleIn> samples;
    if (req.header.Get("Content-Type").starts_with("application/json")) {
      // The route's own limit is sized for audio forms, so the small JSON body needs this tighter
      // one of 65536 bytes.
      if (req.bodyTooLarge || req.body.size() > kClipBodyLimit)
        return writeErr(res, base::Errorf("bad request body: larger than 64 KiB"));
      clipBody body;
      if (auto st = readJSON(req, body, json::Lenient); !st) return writeErr(res, st.error());
      std::string instName;
      auto s = clipSample(ws, body.clipId, instName);
      if (!s) return writeErr(res, s.error());
      samples.push_back(std::move(*s));
      // The name is chosen in this order: the query's, then the audio asset's, then the first
      // sample's.
      if (name.empty()) name = instName;
    } else {
      if (req.bodyTooLarge) return writeErr(res, base::Errorf("sampler form is larger than 512 MB"));
      auto files = formFiles(req);
      if (!files) return writeErr(res, files.error());
      for (const auto& [fileName, bytes] : *files) {
        std::istringstream in{std::string(bytes)};
        auto pcm = render::DecodeWAV(in);
        // One undecodable file ends the request. The library is not called until the samples are
        // complete, so no partial instrument is left behind.
        if (!pcm) return writeErr(res, base::Wrap(fileName, pcm.error()));
        samples.push_back(sampleFrom(fileName, *pcm));
      }
    }
    if (samples.empty()) return writeErr(res, base::Errorf("no samples"));
    // Must come before the sort: the first file sent names the instrument. With C4.wav sent before
    // C2.wav, it is called "C4" although C2 comes first afterwards.
    if (name.empty()) name = samples.front().Name;
    std::stable_sort(samples.begin(), samples.end(),
                     [](const sfont::SampleIn& a, const sfont::SampleIn& b) { return a.Root < b.Root; });
    // Copied out before the samples are moved into BuildFrom, since the reply still needs them.
    // The sort makes them ascending, and files with equal roots stay in the order sent.
    std::vector<int64_t> roots;
    for (const auto& s : samples) roots.push_back(s.Root);
    auto id = lib->BuildFrom(name, std::move(samples));
    if (!id) return writeErr(res, id.error());
    changed(res, *id, &roots);
  }

  // The parts named "file" of a multipart form that carry a file name:
  // (file name, bytes) in the order sent.
  static base::Result<std::vector<std::pair<std::string, std::string_view>>> formFiles(const Request& req) {
    const std::string_view ct = req.header.Get("Content-Type");
    if (!base::ToLower(ct).starts_with("multipart/form-data")) return base::Fail("request Content-Type isn't multipart/form-data");
    std::string boundary;
    // Searches a lower-case copy but cuts from the original, because the boundary itself is
    // case-sensitive. The 9 is the length of "boundary=".
    if (const size_t at = base::ToLower(ct).find("boundary="); at != std::string::npos) {
      boundary = std::string(ct.substr(at + 9));
      if (const size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
      boundary = std::string(base::TrimSpace(boundary));
      if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    if (boundary.empty()) return base::Fail("no multipart boundary param in Content-Type");
    const std::string_view body = req.body;
    const std::string delim = "--" + boundary;
    // The data views point into req.body, so the result must not outlive the request or a change
    // to its body.
    std::vector<std::pair<std::string, std::string_view>> out;
    size_t at = body.find(delim);
    if (at == std::string_view::npos) return base::Fail("multipart: NextPart: EOF");
    // At the top of each turn, at stands on the "--" of a delimiter. After the delimiter, "--"
    // ends the form and a line break starts a part. Text before the first delimiter was skipped by
    // the find above.
    for (;;) {
      at += delim.size();
      if (body.substr(at, 2) == "--") break;
      if (body.substr(at, 2) != "\r\n") return base::Fail("multipart: malformed part boundary");
      at += 2;
      const size_t headEnd = body.find("\r\n\r\n", at);
      if (headEnd == std::string_view::npos) return base::Fail("multipart: malformed part header");
      const std::string_view head = body.substr(at, headEnd - at);
      const size_t dataStart = headEnd + 4;
      // The line break before a delimiter belongs to the delimiter, not to the file, so the data
      // ends at next. The step to next + 2 at the end of the loop then lands on the "--" again.
      const size_t next = body.find("\r\n" + delim, dataStart);
      if (next == std::string_view::npos) return base::Fail("multipart: part without an end");
      std::string name, fileName;
      bool hasFile = false;
      size_t ls = 0;
      while (ls <= head.size()) {
        size_t le = head.find("\r\n", ls);
        if (le == std::string_view::npos) le = head.size();
        const std::string_view line = head.substr(ls, le - ls);
        ls = le + 2;
        if (!base::ToLower(line).starts_with("content-disposition:")) continue;
        auto param = [&](std::string_view key, std::string& v) {
          const std::string lc = base::ToLower(line);
          size_t p = 0;
          // A match counts only at the start of the line or after a space or semicolon. In
          // `form-data; filename="a.wav"; name="file"` the first "name=" sits inside "filename="
          // after an 'e', so the search moves on to the real one.
          while ((p = lc.find(std::string(key) + "=", p)) != std::string::npos) {
            if (p == 0 || lc[p - 1] == ' ' || lc[p - 1] == ';') break;
            p++;
          }
          if (p == std::string::npos) return false;
          std::string_view rest = line.substr(p + key.size() + 1);
          if (!rest.empty() && rest[0] == '"') {
            // Without a closing quote the rest of the line is taken as the value.
            const size_t q = rest.find('"', 1);
            v = std::string(rest.substr(1, q == std::string_view::npos ? rest.size() - 1 : q - 1));
          } else {
            v = std::string(rest.substr(0, std::min(rest.find(';'), rest.size())));
          }
          return true;
        };
        param("name", name);
        hasFile = param("filename", fileName);
      }
      if (name == "file" && hasFile) {
        const std::string_view data = body.substr(dataStart, next - dataStart);
        if (data.size() > kFontLimit) return base::Fail(fmt::format("{}: too large or unreadable", fileName));
        out.emplace_back(fileName, data);
      }
      at = next + 2;
    }
    return out;
  }

  // One sample cut from an audio clip of the workspace's project.
  base::Result<sfont::SampleIn> clipSample(workspace& ws, const std::string& clipID, std::string& instName) const {
    if (!ws.e) return base::Fail("no open project");
    // The snapshot is a local copy that clip and asset point into, so it must stay alive until the
    // function returns.
    const project::Project p = ws.e->Snapshot();
    const project::Clip* clip = nullptr;
    for (const auto& t : p.Tracks) {
      for (const auto& c : t.Clips)
        if (c.ID == clipID) {
          clip = &c;
          break;
        }
      if (clip) break;
    }
    if (!clip || clip->AudioRef.empty()) return base::Fail(base::Quote(clipID) + " is not an audio clip");
    auto asset = p.Assets.find(clip->AudioRef);
    if (asset == p.Assets.end() || ws.assetsDir.empty()) return base::Fail("the clip's audio is not available");
    // Only the file name of the stored path is used: "assets/take.wav" is read as take.wav inside
    // this workspace's assets folder.
    auto pcm = render::ReadWAV((fs::path(ws.assetsDir) / lastElement(asset->second.Path)).string());
    if (!pcm) return base::Fail(pcm.error());
    auto tm = project::TimeMapOf(p);
    if (!tm) return base::Fail(tm.error());
    // Converts both ends through the time map and subtracts, since a tempo change inside the clip
    // makes its length in seconds depend on where it starts. The result is capped at kClipSeconds.
    const double len = std::min(kClipSeconds, tm->Seconds(clip->Start + clip->Len) - tm->Seconds(clip->Start));
    const int64_t frames = pcm->Frames();
    const int64_t from = base::SaturatingCast<int64_t>(static_cast<double>(pcm->Rate) * clip->AudioOffset);
    // The cut stops at the end of the recording even if the clip is longer. At 44100 Hz, an offset
    // of 0.5 s and a length of 16 s over a 3 s file give frames 22050 to 132300, which is 2.5 s.
    // The casts and the sum saturate, so huge values cannot wrap.
    const int64_t to = std::min(frames, base::SaturatingAdd(from, base::SaturatingCast<int64_t>(pcm->Rate * len)));
    if (from >= to || from < 0) return base::Fail("the clip has no audio");
    const int64_t ch = std::max<int64_t>(1, pcm->Channels);
    render::PCM cut;
    cut.Rate = pcm->Rate;
    cut.Channels = ch;
    // Samples are interleaved, so frame numbers are multiplied by the channel count.
    cut.Samples.assign(pcm->Samples.begin() + from * ch, pcm->Samples.begin() + to * ch);
    if (clip->GainDB != 0) {
      // Decibels to an amplitude factor: -6 dB gives about 0.501.
      const float g = static_cast<float>(std::pow(10.0, clip->GainDB / 20));
      for (float& x : cut.Samples) x *= g;
    }
    instName = asset->second.Name.empty() ? "Sampler" : asset->second.Name;
    // The asset's name is passed as the file name, so an asset called "C4" sets the root to 60
    // without any pitch analysis.
    return sampleFrom(instName, cut);
  }
};

}  // namespace

// Looks for a note name first and reads the whole stem as a key number only if there is none. A
// letter a to g counts if no letter stands before it, then come an optional accidental, an
// optional minus and one octave digit from 0 to 8. "Bb3" gives 12 * 4 + 11 - 1 = 58.
int64_t rootFromName(std::string_view fileName) {
  const std::string stem = stemOf(fileName);
  const std::string s = base::ToLower(stem);
  static constexpr int kClass[] = {9, 11, 0, 2, 4, 5, 7};  // a..g
  auto isLetter = [](char c) { return c >= 'a' && c <= 'z'; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] < 'a' || s[i] > 'g' || (i > 0 && isLetter(s[i - 1]))) continue;
    // The accidentals in the order they are tried, then none.
    static constexpr std::pair<std::string_view, int> kAcc[] = {{"#", 1}, {"b", -1}, {"s", 1}, {"sharp", 1}, {"flat", -1},
                                                                {"", 0}};
    for (const auto& [acc, shift] : kAcc) {
      size_t j = i + 1;
      if (s.compare(j, acc.size(), acc) != 0) continue;
      j += acc.size();
      int sign = 1;
      if (j < s.size() && s[j] == '-') {
        sign = -1;
        j++;
      }
      if (j >= s.size() || s[j] < '0' || s[j] > '8') continue;
      const int octave = sign * (s[j] - '0');
      // A second digit means this is a number and not an octave, so "C45" names no note.
      if (j + 1 < s.size() && isDigit(s[j + 1])) continue;
      // Clamped to the MIDI range: "Cb-1" works out as -1 and becomes 0.
      return std::clamp<int64_t>(12 * (octave + 1) + kClass[s[i] - 'a'] + shift, 0, 127);
    }
  }
  const std::string_view t = base::TrimSpace(stem);
  int64_t n = -1;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n < 0 || n > 127) return -1;
  return n;
}

// Averages the channels of each frame, then takes the root from the name. If the name gives none,
// the pitch of the longest note heard is used, and 60 if no note is found.
sfont::SampleIn sampleFrom(std::string_view fileName, const render::PCM& pcm) {
  sfont::SampleIn s;
  s.Name = stemOf(fileName);
  s.Rate = pcm.Rate;
  const int64_t ch = std::max<int64_t>(1, pcm.Channels);
  const int64_t frames = pcm.Frames();
  s.Samples.resize(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; i++) {
    double sum = 0;
    for (int64_t c = 0; c < ch; c++) sum += pcm.Samples[static_cast<size_t>(i * ch + c)];
    s.Samples[static_cast<size_t>(i)] = static_cast<float>(sum / static_cast<double>(ch));
  }
  s.Root = rootFromName(fileName);
  s.Cents = 0;
  if (s.Root < 0) {
    s.Root = 60;
    const tune::Analysis a = tune::Analyze(pcm);
    const project::TuneNote* best = nullptr;
    for (const auto& n : a.Notes)
      if (!best || n.End - n.Start > best->End - best->Start) best = &n;
    if (best) {
      s.Root = base::RoundToInt64(best->Pitch);
      // The remainder after rounding, in hundredths of a semitone: a pitch of 60.4 gives root 60
      // and 40 cents, 60.6 gives root 61 and -40.
      s.Cents = static_cast<double>(base::RoundToInt64((best->Pitch - static_cast<double>(s.Root)) * 100));
    }
  }
  return s;
}

// Each handler holds a share of the routes object, which therefore lives as long as the router
// keeps them. The server is held by reference and must outlive the handlers. The list is
// registered without s.shared because it needs no workspace.
void instrumentRoutes(Router& r, Server& s, std::shared_ptr<sfont::Library> lib, bool desktop) {
  auto rt = std::make_shared<routes>(routes{s, std::move(lib), desktop});
  r.Handle("GET /api/instruments", [rt](Request& q, Response& p) { rt->list(q, p); });
  r.Handle("GET /api/instruments/{id}/preset",
           s.shared([rt](workspace& w, Request& q, Response& p) { rt->getPreset(w, q, p); }));
  r.Handle("GET /api/instruments/{id}/samples/{n}",
           s.shared([rt](workspace& w, Request& q, Response& p) { rt->getFontSample(w, q, p); }));
  r.Handle("POST /api/instruments", s.shared([rt](workspace& w, Request& q, Response& p) { rt->postFont(w, q, p); }),
           kFontLimit);
  r.Handle("POST /api/instruments/link",
           s.shared([rt](workspace& w, Request& q, Response& p) { rt->postFontLink(w, q, p); }));
  r.Handle("POST /api/instruments/sampler",
           s.shared([rt](workspace& w, Request& q, Response& p) { rt->postSampler(w, q, p); }), kSamplerFormLimit);
}

}  // namespace marbulon::server
