/*
 * Opens an SFZ instrument, a text of regions that name sample files, as a font with one preset.
 * The preparer strips comments, expands #define and #include and gathers one text; regions splits
 * it into one opcode map per region with the outer scopes merged in; OpenSFZ turns the regions
 * that sound at rest into zones. Sample files are only probed for format, length, root and loop,
 * not decoded. All reading goes through SFZFiles, so the same path serves the disk and files held
 * in memory, and paths named in the text must stay inside the root folder.
 */
#include "internal/sfont/sfz.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/num.h"
#include "internal/base/text.h"

namespace marbulon::sfont {

namespace {

using base::Fail;
using base::Result;
using base::Status;
namespace fs = std::filesystem;

// The instrument itself is depth 0, so eight levels of includes fit below it. The limit also ends
// a file that includes itself.
constexpr int kMaxIncludeDepth = 9;
// Chunk headers walked in a WAV before giving up on finding its fields.
constexpr int kMaxWAVChunks = 4096;

// Opens and closes the file within each Read and keeps no state, so one instance can serve several
// threads.
class diskFiles final : public SFZFiles {
 public:
  Result<std::string> Read(const std::string& path, int64_t off, int64_t n) const override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::string out;
    char buf[65536];
    // pread may return less than asked, so each turn goes on from what has been gathered.
    while (static_cast<int64_t>(out.size()) < n) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, n - static_cast<int64_t>(out.size())));
      const ssize_t r = pread(fd, buf, want, off + static_cast<int64_t>(out.size()));
      if (r < 0) {
        if (errno == EINTR) continue;
        // Built before close, which may overwrite errno.
        auto e = fmt::format("read {}: {}", path, std::strerror(errno));
        ::close(fd);
        return Fail(e);
      }
      // The end of the file is no error: the caller gets fewer bytes than it asked for and judges
      // by the size.
      if (r == 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return out;
  }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// The cast matters for bytes of 128 and up, as in UTF-8 text: a negative char is undefined for
// isalnum.
bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// A path an instrument names, made relative to dir and kept inside root;
// none for absolute, drive and network paths and for escapes.
std::optional<std::string> inside(const std::string& root, const std::string& dir, std::string rel) {
  // Many instruments are written with Windows separators.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (rel.empty() || rel.front() == '/') return std::nullopt;
  if (rel.size() >= 2 && isAlpha(rel[0]) && rel[1] == ':') return std::nullopt;
  // Works on the text of the paths alone. With root /lib and dir /lib/sfz, "../wav/a.wav" becomes
  // /lib/wav/a.wav and is kept, while "../../a.wav" becomes /a.wav, which is "../a.wav" seen from
  // root, and is refused.
  const fs::path full = (fs::path(dir) / rel).lexically_normal();
  const fs::path r = fs::path(root).lexically_normal();
  const fs::path within = full.lexically_relative(r);
  if (within.empty() || *within.begin() == "..") return std::nullopt;
  return full.string();
}

// ---------------------------------------------------------------------------
// Text preparation

struct preparer {
  const SFZFiles& files;
  std::string root;
  // Shared by the instrument and its includes: a name defined in an included file holds for the
  // lines after the #include too.
  std::map<std::string, std::string> defs;
  // Defined names, longest first: "$A" must not eat the start of "$AB".
  std::vector<std::string> order;
  // The prepared text so far, over all files; its size counts against kMaxSFZText.
  std::string out;

  std::string top;  // the instrument's file name, for the size limit

  Status tooLarge() const { return Fail(fmt::format("{}: instrument text too large", top)); }

  void define(std::string name, std::string value) {
    // Defining a name again changes its value for the lines that follow but must not list it
    // twice.
    if (!defs.count(name)) {
      order.push_back(name);
      std::stable_sort(order.begin(), order.end(),
                       [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
    defs[std::move(name)] = std::move(value);
  }

  // Replaces every defined name in line; false when it outgrows the budget.
  bool substitute(std::string& line) const {
    for (const std::string& name : order) {
      const std::string& value = defs.at(name);
      size_t at = 0;
      while ((at = line.find(name, at)) != std::string::npos) {
        line.replace(at, name.size(), value);
        // Steps past the inserted value, so a value that contains its own name can't loop for
        // ever. Names later in the order are still found inside it: with $AB as "x$A" and $A as
        // "1", "$AB" ends as "x1".
        at += value.size();
        // Checked after each replacement, so a few short names can't blow one line up far beyond
        // the limit before it is noticed.
        if (static_cast<int64_t>(out.size() + line.size()) > kMaxSFZText) return false;
      }
    }
    return true;
  }

  // Appends one file's prepared lines to out and calls itself at each #include, so the included
  // text lands exactly where the directive stood.
  Status file(const std::string& path, int depth) {
    if (depth >= kMaxIncludeDepth) return Fail(fmt::format("{}: #include nested too deep", baseName(path)));
    // Asks for one byte more than still fits: getting it proves the file too large without reading
    // the rest.
    const int64_t room = kMaxSFZText - static_cast<int64_t>(out.size());
    auto text = files.Read(path, 0, room + 1);
    if (!text) return Fail(text.error());
    if (static_cast<int64_t>(text->size()) > room) return tooLarge();
    // Block comments become one blank, even across lines.
    std::string t;
    t.reserve(text->size());
    for (size_t i = 0; i < text->size();) {
      const size_t open = text->find("/*", i);
      const size_t close = open == std::string::npos ? open : text->find("*/", open + 2);
      // A comment that is never closed is no comment: the rest of the text is kept as it stands.
      const size_t keep = close == std::string::npos ? text->size() : open;
      // Copies the kept stretch without its carriage returns, so only "\n" ends a line from here
      // on.
      for (size_t j = i; j < keep;) {
        const size_t cr = text->find('\r', j);
        const size_t e = std::min(cr, keep);
        t.append(*text, j, e - j);
        j = e == cr ? e + 1 : e;
      }
      if (close == std::string::npos) break;
      // The blank keeps the words on both sides of the comment apart.
      t.push_back(' ');
      i = close + 2;
    }
    const std::string dir = fs::path(path).parent_path().string();
    size_t pos = 0;
    // Running up to and including the size also handles a last line without a newline.
    while (pos <= t.size()) {
      size_t nl = t.find('\n', pos);
      if (nl == std::string::npos) nl = t.size();
      std::string line = t.substr(pos, nl - pos);
      pos = nl + 1;
      if (const size_t c = line.find("//"); c != std::string::npos) line.resize(c);
      // Read before substitution, or a second #define of a name would have that name replaced by
      // its old value. The value is stored unexpanded.
      if (auto d = directive(line, "#define")) {
        // "$name" of word characters, blank, value.
        std::string_view rest = *d;
        size_t n = 0;
        if (!rest.empty() && rest[0] == '$') {
          n = 1;
          while (n < rest.size() && isWord(rest[n])) n++;
        }
        // A #define without a proper name or value falls through and is kept as ordinary text.
        if (n > 1 && n < rest.size() && isSpace(rest[n])) {
          define(std::string(rest.substr(0, n)), std::string(trim(rest.substr(n))));
          continue;
        }
      }
      if (!substitute(line)) return tooLarge();
      // Read after substitution, so the path may contain defined names.
      if (auto inc = directive(line, "#include")) {
        std::string_view rest = *inc;
        if (rest.size() >= 2 && rest[0] == '"') {
          const size_t close = rest.find('"', 1);
          if (close != std::string_view::npos) {
            // The path starts from the folder of the file that holds the #include, while the limit
            // stays the instrument's root.
            auto target = inside(root, dir, std::string(rest.substr(1, close - 1)));
            if (!target)
              return Fail(fmt::format("{}: #include \"{}\" is outside the instrument's folder", baseName(path),
                                      rest.substr(1, close - 1)));
            if (auto st = file(*target, depth + 1); !st) return st;
            out.push_back('\n');
            continue;
          }
        }
      }
      if (static_cast<int64_t>(out.size() + line.size() + 1) > kMaxSFZText) return tooLarge();
      out += line;
      out.push_back('\n');
    }
    return {};
  }

  // The text after "#define" or "#include" and at least one blank.
  static std::optional<std::string_view> directive(std::string_view line, std::string_view word) {
    size_t i = 0;
    while (i < line.size() && isSpace(line[i])) i++;
    if (line.compare(i, word.size(), word) != 0) return std::nullopt;
    i += word.size();
    // A blank must follow the word, so "#defined" is not taken for "#define".
    if (i >= line.size() || !isSpace(line[i])) return std::nullopt;
    while (i < line.size() && isSpace(line[i])) i++;
    return line.substr(i);
  }
};

// ---------------------------------------------------------------------------
// Regions

using ops = std::map<std::string, std::string>;

// The regions of a prepared text, each with its scopes' opcodes merged in,
// and the control map.
std::vector<ops> regions(const std::string& text, ops& control) {
  std::vector<ops> out;
  // The scopes nest as global, master, group, region. The scratch map swallows opcodes before the
  // first header and under headers not handled here.
  ops scratch, global, master, group, region;
  ops* cur = &scratch;
  bool inRegion = false;
  // A region is complete only when the next header or the end of the text is reached, so this runs
  // at both. The clear after the move puts the map back into a known state.
  auto endRegion = [&] {
    if (inRegion) out.push_back(std::move(region));
    region.clear();
    inRegion = false;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    // Headers and opcodes in the order they stand.
    struct token {
      size_t start, value;  // value: past "=" or ">"
      bool header;
      std::string name;
    };
    std::vector<token> toks;
    // Finding all tokens first lets a value run up to the start of the next one, blanks included:
    // "sample=Grand C4.wav lokey=60" gives "Grand C4.wav".
    for (size_t i = 0; i < line.size();) {
      if (line[i] == '<') {
        size_t j = i + 1;
        while (j < line.size() && isWord(line[j])) j++;
        if (j > i + 1 && j < line.size() && line[j] == '>') {
          toks.push_back({i, j + 1, true, std::string(line.substr(i + 1, j - i - 1))});
          i = j + 1;
          continue;
        }
      }
      if (isAlpha(line[i]) && (i == 0 || isSpace(line[i - 1]))) {
        size_t j = i + 1;
        while (j < line.size() && isWord(line[j])) j++;
        if (j < line.size() && line[j] == '=') {
          toks.push_back({i, j + 1, false, base::ToLower(line.substr(i, j - i))});
          i = j + 1;
          continue;
        }
        i = j;
        continue;
      }
      i++;
    }
    for (size_t k = 0; k < toks.size(); k++) {
      const token& t = toks[k];
      if (!t.header) {
        const size_t end = k + 1 < toks.size() ? toks[k + 1].start : line.size();
        (*cur)[t.name] = std::string(trim(line.substr(t.value, end - t.value)));
        continue;
      }
      endRegion();
      const std::string h = base::ToLower(t.name);
      // Opening a scope empties it and the ones inside it, so a new master doesn't inherit the
      // group before it.
      if (h == "global") {
        global.clear();
        master.clear();
        group.clear();
        cur = &global;
      } else if (h == "master") {
        master.clear();
        group.clear();
        cur = &master;
      } else if (h == "group") {
        group.clear();
        cur = &group;
      } else if (h == "control") {
        // Not cleared: several control headers add to one map, and the last value of an opcode
        // wins.
        cur = &control;
      } else if (h == "region") {
        // Merged from the outermost scope inwards, so the nearer one wins: a release of 1 in
        // global and 2 in group gives 2. The region's own opcodes are then written over these.
        region = global;
        for (const auto& [k2, v] : master) region[k2] = v;
        for (const auto& [k2, v] : group) region[k2] = v;
        inRegion = true;
        cur = &region;
      } else {
        scratch.clear();
        cur = &scratch;
      }
    }
  }
  endRegion();
  return out;
}

// The pointer leads into the map and holds only as long as the map does.
const std::string* op(const ops& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// A finite number filling the whole trimmed value.
std::optional<double> parseNumber(std::string_view s) {
  s = trim(s);
  // from_chars doesn't accept a leading plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// An unreadable value counts as a missing one and gives the default.
double number(const ops& m, const std::string& name, double def) {
  const std::string* v = op(m, name);
  if (!v) return def;
  return parseNumber(*v).value_or(def);
}

// Whole-number zone values stay within the 32 bits the players read.
int64_t whole(double v) { return base::SaturatingCast<int32_t>(v); }

}  // namespace

// Takes a key number or a note name with c4 as 60: "c4" is 0 + 4 * 12 + 12, "c#4" is 61, "bb3" is
// 11 - 1 + 36 + 12 = 58 and "c-1" is 0. Anything else gives def.
int64_t SFZKey(std::string_view value, int64_t def) {
  const std::string v = base::ToLower(trim(value));
  if (v.empty()) return def;
  {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) return std::clamp<int64_t>(n, INT32_MIN, INT32_MAX);
    if (ec == std::errc::result_out_of_range) return def;
  }
  static constexpr int kLetters[] = {9, 11, 0, 2, 4, 5, 7};  // a..g
  if (v[0] < 'a' || v[0] > 'g') return def;
  int64_t key = kLetters[v[0] - 'a'];
  size_t i = 1;
  // Starts at the second character, so the "b" of "b3" is the note while the second one of "bb3"
  // is a flat.
  for (; i < v.size() && (v[i] == '#' || v[i] == 'b'); i++) key += v[i] == '#' ? 1 : -1;
  const std::string_view oct(v.data() + i, v.size() - i);
  int64_t octave = 0;
  auto [p, ec] = std::from_chars(oct.data(), oct.data() + oct.size(), octave);
  // The bound on the octave keeps the multiplication below far from overflowing.
  if (oct.empty() || ec != std::errc() || p != oct.data() + oct.size() || octave < -100000 || octave > 100000)
    return def;
  return std::clamp<int64_t>(key + octave * 12 + 12, INT32_MIN, INT32_MAX);
}

// Made on first use and kept until the program ends, so callers may hold on to the reference.
const SFZFiles& DiskFiles() {
  static const diskFiles d;
  return d;
}

// Goes by the extension alone, in upper or lower case; the file isn't opened.
bool IsSFZ(const std::string& path) {
  const std::string name = baseName(path);
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && base::ToLower(std::string_view(name).substr(dot)) == ".sfz";
}

namespace {

uint32_t le32At(std::string_view s, size_t at) {
  // Fields past the end read as 0, so a chunk cut short needs no checks of its own.
  if (at + 4 > s.size()) return 0;
  return uint32_t{uint8_t(s[at])} | (uint32_t{uint8_t(s[at + 1])} << 8) | (uint32_t{uint8_t(s[at + 2])} << 16) |
         (uint32_t{uint8_t(s[at + 3])} << 24);
}
uint32_t le16At(std::string_view s, size_t at) {
  if (at + 2 > s.size()) return 0;
  return uint32_t{uint8_t(s[at])} | (uint32_t{uint8_t(s[at + 1])} << 8);
}
// Unlike the two above it has no range check; the caller must know that four bytes are there.
uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t{uint8_t(s[at])} << 24) | (uint32_t{uint8_t(s[at + 1])} << 16) | (uint32_t{uint8_t(s[at + 2])} << 8) |
         uint32_t{uint8_t(s[at + 3])};
}

constexpr std::string_view kNotAudio = "not a WAV, FLAC or Ogg Vorbis file";

Result<Probe> probeWAV(const std::string& path, const SFZFiles& files, std::string_view head) {
  Probe p;
  p.Format = "wav";
  int64_t channels = 0, rate = 0, block = 0, bits = 0;
  bool haveFmt = false;
  std::optional<int64_t> dataSize;
  // Walk the chunk headers through the file: smpl often follows the data
  // and many writers put other chunks before "fmt ".
  int64_t at = 12;
  for (int n = 0; n < kMaxWAVChunks; n++) {
    std::string h;
    // Chunk headers within the bytes already read need no further file access.
    if (at + 8 <= static_cast<int64_t>(head.size())) {
      h = std::string(head.substr(static_cast<size_t>(at), 8));
    } else {
      auto r = files.Read(path, at, 8);
      if (!r) return Fail(r.error());
      h = std::move(*r);
    }
    // Fewer than eight bytes means the end of the file, the usual way out of the loop.
    if (h.size() < 8) break;
    const std::string id = h.substr(0, 4);
    const int64_t size = le32At(h, 4);
    auto body = [&](int64_t n) -> Result<std::string> { return files.Read(path, at + 8, std::min(size, n)); };
    if (id == "fmt ") {
      // The format chunk holds the channels at byte 2, the rate at 4, the bytes per frame at 12
      // and the bits at 14.
      auto b = body(16);
      if (!b) return Fail(b.error());
      channels = le16At(*b, 2);
      rate = le32At(*b, 4);
      block = le16At(*b, 12);
      bits = le16At(*b, 14);
      haveFmt = true;
    } else if (id == "smpl") {
      // 52 bytes reach to the end of the first loop's end field; further loops are ignored. The
      // root is at byte 12, the loop count at 28.
      auto b = body(52);
      if (!b) return Fail(b.error());
      if (b->size() >= 16) p.Root = le32At(*b, 12);
      if (b->size() >= 52 && le32At(*b, 28) != 0) {
        p.LoopStart = le32At(*b, 44);
        // The chunk names the last frame of the loop, Probe the one after it: 99 becomes 100.
        // Widening first keeps the largest 32-bit value from wrapping to 0.
        p.LoopEnd = int64_t{le32At(*b, 48)} + 1;
      }
    } else if (id == "data" && haveFmt) {
      dataSize = size;
    }
    // Skips the header, the body and the pad byte after an odd size: a body of 5 bytes moves on by
    // 14.
    at += 8 + size + (size & 1);
  }
  // A file without a format chunk ends here too, with all fields still 0. A block of 0 must not
  // get past this, as the frame count divides by it.
  if (channels == 0 || rate == 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) || block == 0)
    return Fail(fmt::format("unsupported WAV ({}-bit, {} channels)", bits, channels));
  p.Channels = channels;
  p.Rate = rate;
  if (dataSize) p.Frames = *dataSize / block;
  return p;
}

}  // namespace

Result<Probe> ProbeSample(const std::string& path, const SFZFiles& files) {
  // 64 bytes hold every FLAC and Ogg field read below, and often a WAV's first chunk headers.
  auto got = files.Read(path, 0, 64);
  if (!got) return Fail(got.error());
  const std::string_view h = *got;
  if (h.size() < 12) return Fail(std::string(kNotAudio));
  if (h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WAVE") return probeWAV(path, files, h);
  Probe p;
  if (h.substr(0, 4) == "fLaC" && h.size() >= 42) {
    p.Format = "flac";
    // The rate takes 20 bits from byte 18 on: 0A C4 4x gives 40960 + 3136 + 4 = 44100. The next
    // three bits are the channels less one.
    p.Rate = (int64_t{uint8_t(h[18])} << 12) | (int64_t{uint8_t(h[19])} << 4) | (uint8_t(h[20]) >> 4);
    p.Channels = ((uint8_t(h[20]) >> 1) & 7) + 1;
    // The frame count has 36 bits: the low four of byte 21 and the four bytes after it.
    p.Frames = (int64_t{uint8_t(h[21]) & 0x0F} << 32) | be32(h, 22);
    return p;
  }
  // The first Ogg page has a 27-byte header and one segment length, so the Vorbis packet starts at
  // byte 28: its type, "vorbis" at 29, the channels at 39, the rate at 40. The length in frames
  // isn't in this page, so Frames keeps its default.
  if (h.substr(0, 4) == "OggS" && h.size() >= 40 && h.substr(29, 6) == "vorbis") {
    p.Format = "ogg";
    p.Channels = uint8_t(h[39]);
    if (h.size() >= 44) p.Rate = le32At(h, 40);
    if (p.Channels == 0) return Fail(std::string(kNotAudio));
    return p;
  }
  return Fail(std::string(kNotAudio));
}

Result<Font> OpenSFZ(const std::string& path, const std::string& root) { return OpenSFZ(path, root, DiskFiles()); }

Result<Font> OpenSFZ(const std::string& path, const std::string& root, const SFZFiles& files) {
  const std::string dir = fs::path(path).parent_path().string();
  // Without a root the instrument may use only files in and below its own folder.
  preparer prep{files, root.empty() ? dir : root, {}, {}, {}, baseName(path)};
  if (auto st = prep.file(path, 0); !st) return Fail(st.error());
  ops control;
  const std::vector<ops> regs = regions(prep.out, control);
  // Put before each sample name as plain text, not joined as a folder: "wav/P_" and "C4.wav" make
  // "wav/P_C4.wav".
  const std::string defaultPath = op(control, "default_path") ? *op(control, "default_path") : "";
  prep.out = std::string();

  // The default keyswitch: the first sw_default, else the lowest sw_last.
  int64_t sw = -1;
  for (const ops& r : regs)
    if (const std::string* v = op(r, "sw_default")) {
      // Only the first sw_default counts; if it can't be read, sw stays -1 and the lowest sw_last
      // is used.
      sw = SFZKey(*v, -1);
      break;
    }
  if (sw < 0) {
    for (const ops& r : regs)
      if (const std::string* v = op(r, "sw_last")) {
        const int64_t k = SFZKey(*v, -1);
        if (k >= 0 && (sw < 0 || k < sw)) sw = k;
      }
  }
  // The groups that some region names in off_by; only these need to be marked on their zones
  // further down.
  std::map<int64_t, bool> offGroups;
  for (const ops& r : regs)
    if (const int64_t g = whole(number(r, "off_by", 0)); g != 0) offGroups[g] = true;

  Font f;
  f.Path = path;
  f.SFZ = true;
  f.Name = base::RepairUTF8(fs::path(path).stem().string());
  // What is known of one sample file: whether it could be used, and where its channels start in
  // the font's samples.
  struct probed {
    bool ok = false;
    int64_t first = 0, channels = 0;
    Probe p;
  };
  // Keyed by the resolved path. Failures are kept too, so a missing file used by many regions is
  // tried once.
  std::map<std::string, probed> probes;
  std::vector<Zone> zones;
  int64_t skipped = 0;
  const std::string sfzRoot = prep.root;
  for (const ops& r : regs) {
    const std::string* sample = op(r, "sample");
    // Names starting with "*" are generated sounds such as "*sine", with no file behind them.
    if (!sample || sample->empty() || (*sample)[0] == '*') {
      skipped++;
      continue;
    }
    // Keeps only the articulation the default keyswitch selects; regions without sw_last belong to
    // all of them.
    if (const std::string* v = op(r, "sw_last"); v && SFZKey(*v, -1) != sw) continue;
    bool silentAtRest = false;
    for (const auto& [k, v] : r) {
      // Controllers other than the pedal are taken to rest at 0, so a region with locc1=1 would
      // not sound and is left out. These regions are not counted as skipped.
      if (k.starts_with("locc") && k != "locc64" && number(r, k, 0) > 0) silentAtRest = true;
      if (k.starts_with("hicc") && k != "hicc64" && number(r, k, 0) < 0) silentAtRest = true;
    }
    if (silentAtRest || number(r, "locc64", 0) > number(r, "hicc64", 127)) continue;

    auto file = inside(sfzRoot, dir, defaultPath + *sample);
    if (!file) {
      skipped++;
      continue;
    }
    auto [it, fresh] = probes.try_emplace(*file);
    probed& pr = it->second;
    if (fresh) {
      auto p = ProbeSample(*file, files);
      if (p) {
        pr.ok = true;
        pr.p = *p;
        pr.first = static_cast<int64_t>(f.Samples.size());
        // At most the first two channels are used. Their samples are added one after the other,
        // which the zone copies below rely on.
        pr.channels = std::min<int64_t>(p->Channels, 2);
        for (int64_t c = 0; c < pr.channels; c++) {
          Sample s;
          s.Name = base::RepairUTF8(baseName(*file));
          s.Rate = p->Rate;
          s.Frames = p->Frames;
          s.Format = p->Format;
          s.Channel = c;
          s.File = *file;
          f.Samples.push_back(std::move(s));
        }
      }
    }
    if (!pr.ok) {
      skipped++;
      continue;
    }
    const Probe& p = pr.p;
    Zone z;
    z.Root = 60;
    z.KeyLo = SFZKey(op(r, "lokey") ? *op(r, "lokey") : "", 0);
    z.KeyHi = SFZKey(op(r, "hikey") ? *op(r, "hikey") : "", 127);
    z.VelLo = whole(number(r, "lovel", 0));
    z.VelHi = whole(number(r, "hivel", 127));
    z.ScaleTune = number(r, "pitch_keytrack", 100);
    // In cents: transpose=2 with tune=-5 gives 195.
    z.Tune = number(r, "tune", 0) + number(r, "transpose", 0) * 100;
    const std::string* key = op(r, "key");
    // Sets both ends of the range and the root, over lokey and hikey; a pitch_keycenter below may
    // still move the root.
    if (key) z.KeyLo = z.KeyHi = z.Root = SFZKey(*key, 60);
    if (const std::string* kc = op(r, "pitch_keycenter")) {
      if (base::ToLower(trim(*kc)) == "sample") {
        if (p.Root >= 0) z.Root = whole(static_cast<double>(p.Root));
      } else {
        z.Root = SFZKey(*kc, z.Root);
      }
    } else if (!key && p.Root >= 1 && p.Root <= 127) {
      // With neither opcode the file's own root is used, if within 1 to 127; else it stays 60.
      z.Root = p.Root;
    }
    z.AttenDb = -number(r, "volume", 0);
    // Volume is a gain and AttenDb a loss, hence the signs: an amplitude of 50 percent adds about
    // 6.02 dB.
    if (const double a = number(r, "amplitude", 100); a > 0 && a != 100) z.AttenDb -= 20 * std::log10(a / 100);
    z.Pan = std::clamp(number(r, "pan", 0) / 100, -1.0, 1.0);
    // Turned round so that full velocity tracking, the SFZ default, is 0.
    z.VelFlat = 1 - std::clamp(number(r, "amp_veltrack", 100) / 100, 0.0, 1.0);
    z.Start = whole(number(r, "offset", 0));
    // SFZ names the last frame played, the zone the one after it: end=999 gives 1000.
    if (const int64_t e = whole(number(r, "end", 0)); e > 0) z.End = whole(static_cast<double>(e) + 1);
    z.LoopStart = whole(static_cast<double>(p.LoopStart));
    z.LoopEnd = whole(static_cast<double>(p.LoopEnd));
    // Both spellings of the loop opcodes are in use; an unreadable value leaves the file's own
    // loop point in place.
    const std::string loopStartOp = op(r, "loop_start") ? "loop_start" : "loopstart";
    if (auto v = op(r, loopStartOp))
      if (auto n = parseNumber(*v)) z.LoopStart = whole(*n);
    const std::string loopEndOp = op(r, "loop_end") ? "loop_end" : "loopend";
    if (auto v = op(r, loopEndOp))
      if (auto n = parseNumber(*v)) z.LoopEnd = whole(std::trunc(*n) + 1);
    std::string mode = base::ToLower(trim(op(r, "loop_mode") ? *op(r, "loop_mode") : ""));
    if (mode.empty()) mode = base::ToLower(trim(op(r, "loopmode") ? *op(r, "loopmode") : ""));
    // Without a loop mode, a loop found in the file or given by opcodes is enough to turn looping
    // on. Loop 1 goes on throughout, loop 3 until the key is released, as in SoundFonts.
    if (mode == "loop_continuous" || (mode.empty() && z.LoopStart < z.LoopEnd))
      z.Loop = 1;
    else if (mode == "loop_sustain")
      z.Loop = 3;
    else if (mode == "one_shot")
      z.OneShot = true;
    z.Delay = number(r, "ampeg_delay", 0);
    z.Attack = number(r, "ampeg_attack", 0);
    z.Hold = number(r, "ampeg_hold", 0);
    z.Decay = number(r, "ampeg_decay", 0);
    // Percent to decibels below full level: 50 gives about 6.02, and 0, which has no logarithm, is
    // set to 100.
    if (const double s = number(r, "ampeg_sustain", 100); s < 100) z.SustainDb = s > 0 ? -20 * std::log10(s / 100) : 100;
    z.Release = number(r, "ampeg_release", 0.001);
    if (const double c = number(r, "cutoff", 0); c > 0) {
      const std::string* ft = op(r, "fil_type");
      // Only low-pass filters are carried over, and a missing type counts as one; other types
      // leave the zone unfiltered.
      if (!ft || ft->empty() || base::ToLower(trim(*ft)).starts_with("lpf")) {
        z.FilterHz = c;
        z.FilterQdB = number(r, "resonance", 0);
      }
    }
    if (const std::string* t = op(r, "trigger"); t && base::ToLower(trim(*t)) == "release") {
      z.OnRelease = true;
      z.RtDecay = number(r, "rt_decay", 0);
    }
    z.SeqLen = whole(number(r, "seq_length", 0));
    z.SeqPos = whole(number(r, "seq_position", 0));
    // Set only when the range is narrower than the full 0 to 1, so ordinary zones keep both at
    // their default.
    if (const double lo = number(r, "lorand", 0), hi = number(r, "hirand", 1); lo > 0 || hi < 1) {
      z.RandLo = lo;
      z.RandHi = hi;
    }
    // The pedal is either up or down, split at 64: locc64=64 gives 64 to 127 and hicc64=63 gives 0
    // to 63. A range that spans the split, such as 10 to 100, sets no limit.
    if (const double lo = number(r, "locc64", 0), hi = number(r, "hicc64", 127); lo >= 64 || hi < 64) {
      z.PedalLo = lo >= 64 ? 64 : 0;
      z.PedalHi = hi < 64 ? 63 : 127;
    }
    // A group that no region switches off needs no mark.
    if (const int64_t g = whole(number(r, "group", 0)); g != 0 && offGroups.count(g)) z.Exclusive = g;
    z.OffBy = whole(number(r, "off_by", 0));
    for (int64_t c = 0; c < pr.channels; c++) {
      Zone zc = z;
      zc.Sample = pr.first + c;
      // The two channels of a stereo file become two zones panned hard left and right, in place of
      // the region's own pan.
      if (pr.channels > 1) zc.Pan = c == 0 ? -1 : 1;
      zones.push_back(zc);
    }
    // Checked after each region, so the list passes the limit by no more than two zones.
    if (zones.size() > kMaxZones) return Fail(fmt::format("{}: too many zones", baseName(path)));
  }
  if (zones.empty())
    return Fail(fmt::format("{}: no playable regions ({} skipped: missing or unsupported samples)", baseName(path),
                            skipped));
  // The whole instrument becomes one preset, at bank 0 and program 0.
  f.Presets.push_back(Preset{f.Name, 0, 0, std::move(zones)});
  return f;
}

}  // namespace marbulon::sfont
