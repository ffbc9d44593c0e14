#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "engine/src/io/fake_audio_for_test.h"
#include "engine/src/native/proc_for_test.h"
#include "engine/src/probe/tools.h"

namespace marbulon::engine::probe {
namespace {

using io::SampleFormat;
using io::StreamConfig;
using io::testing::FakeDevice;
using io::testing::FakeLayer;

TEST(Devices, DefaultMarkConfigErrorsAndFormats) {
  FakeLayer l;
  FakeDevice a, b, c, d, mic;
  a.name = "Speakers";
  a.out_config = StreamConfig{2, 48000, SampleFormat::F32};
  b.name = "Speakers";
  b.out_config = StreamConfig{6, 44100, SampleFormat::I16};
  b.buffers = {{64, 2048}};
  c.out_config = StreamConfig{2, 96000, SampleFormat::F32};
  d.name = "Gone";
  mic.name = "Mic";
  mic.output = false;
  mic.input = true;
  l.devices = {a, b, c, d, mic};
  l.default_out = 0;
  std::string out;
  ASSERT_TRUE(list_devices(l, out));
  EXPECT_EQ(out,
            "FakeAPI:\n"
            "  Speakers (default): 48000 Hz, 2 ch, F32, buffer size unknown\n"
            "  Speakers (default): 44100 Hz, 6 ch, I16, buffer 64–2048 frames\n"
            "  ?: 96000 Hz, 2 ch, F32, buffer size unknown\n"
            "  Gone: The requested device is no longer available.\n");
}

TEST(Devices, OnlyAFailedListingFails) {
  FakeLayer l;
  l.list_error = "no enumeration";
  std::string out;
  auto st = list_devices(l, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no enumeration");
}

struct Tmp {
  std::string path;
  explicit Tmp(const std::string& content) {
    char t[] = "/tmp/render-XXXXXX";
    int fd = mkstemp(t);
    path = t;
    std::ofstream(path, std::ios::binary) << content;
    close(fd);
  }
  ~Tmp() { unlink(path.c_str()); }
};

native::testing::Proc render(const std::vector<std::string>& args) {
  std::vector<std::string> a = {"render"};
  a.insert(a.end(), args.begin(), args.end());
  return native::testing::Proc(native::testing::engine_bin(), a);
}

TEST(Render, ReportsTheLeftPeakOfTheRenderedSong) {
  // An organ note at full volume, then an empty line and a CRLF line end.
  Tmp f("{\"type\":\"tracks\",\"tracks\":[{\"id\":\"a\",\"program\":16,\"volume\":1}]}\r\n\n  \n"
        "{\"type\":\"load\",\"tracks\":[{\"id\":\"a\",\"program\":16,\"notes\":[0,0.5,69,100]}]}\n"
        "{\"type\":\"play\",\"fromSec\":0}");
  auto p = render({f.path, "--seconds", "1"});
  ASSERT_EQ(p.finish(), 0) << p.err_text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(p.out_text, m,
                               std::regex(R"(1 s rendered in \d+ ms natively \((\d+|\+Inf)× realtime\), peak (-?\d+\.\d) dBFS\n)")))
      << p.out_text;
  double db = std::stod(m[2]);
  EXPECT_LT(db, 0.0);
  EXPECT_GT(db, -30.0);
}

TEST(Render, Failures) {
  Tmp blank("\n   \n\r\n");
  auto p = render({blank.path, "--seconds", "0.01"});
  ASSERT_EQ(p.finish(), 0) << p.err_text;
  EXPECT_NE(p.out_text.find("peak -180.0 dBFS\n"), std::string::npos) << p.out_text;
  EXPECT_EQ(p.out_text.rfind("0.01 s rendered in ", 0), 0u) << p.out_text;

  Tmp bad("{\"type\":\"tracks\",\"tracks\":[]}\nnot json\n");
  auto q = render({bad.path});
  EXPECT_EQ(q.finish(), 1);
  EXPECT_EQ(q.err_text.rfind("marbulon-engine: {\"type\":\"error\",\"message\":\"bad message: ", 0), 0u) << q.err_text;
  EXPECT_EQ(q.out_text, "");

  Tmp utf("{\"type\":\"stop\"}\n\xff\xfe\n");
  auto u = render({utf.path});
  EXPECT_EQ(u.finish(), 1);
  EXPECT_EQ(u.err_text, "marbulon-engine: " + utf.path + ": stream did not contain valid UTF-8\n");

  auto none = render({});
  EXPECT_EQ(none.finish(), 1);
  EXPECT_EQ(none.err_text, "marbulon-engine: : No such file or directory\n");

  // The word after render is the path even when it is an option word.
  auto opt = render({"--seconds", "1"});
  EXPECT_EQ(opt.finish(), 1);
  EXPECT_EQ(opt.err_text, "marbulon-engine: --seconds: No such file or directory\n");
}

TEST(Fixed, RoundsHalfAwayFromZero) {
  EXPECT_EQ(fixed(2.5, 0), "3");
  EXPECT_EQ(fixed(-2.5, 0), "-3");
  EXPECT_EQ(fixed(-180.0, 1), "-180.0");
  EXPECT_EQ(fixed(-0.04, 1), "0.0");
}

}  // namespace
}  // namespace marbulon::engine::probe
