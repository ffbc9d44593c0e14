/*
 * Loads, replaces and releases plug-in instances, each shared between a record in the table and a
 * handle given to the audio side. The two shares are tied by one `alive` flag: the handle clears
 * it when it dies, and a release polls it before dropping the record's share. A load runs the
 * steps that can fail first, so an error reply leaves the loaded records as they were. Unloading
 * and replacing both take the old record out of the table before they wait.
 */
#include "engine/src/plugins/plugin_table.h"

#include <cstdio>
#include <thread>

#include "engine/src/lib/core.h"
#include "engine/src/plugins/base64.h"

namespace marbulon::engine {

namespace {

std::string json_text(std::string_view s) {
  std::string out;
  write_json_string(out, s);
  return out;
}

// Both texts pass through the JSON writer, so a quote in an id or a message cannot break the
// reply's one-line form.
void post_error(const PluginIo& io, const std::string& id, const std::string& error) {
  io.post("{\"error\":" + json_text(error) + ",\"id\":" + json_text(id) + ",\"type\":\"pluginError\"}\n");
}

}  // namespace

// The release store pairs with the acquire loads in release_plugin: a thread that reads false also
// sees the instance share already gone.
HostedVst3::~HostedVst3() {
  instance_.reset();
  if (alive_) alive_->store(false, std::memory_order_release);
}

// The copy lives on the stack, so it allocates nothing on the heap. With 300 events k is 256 and
// the last 44 are dropped; with a count of 0 `events` is not read and may be null.
void HostedVst3::process(float* left, float* right, uint32_t n, const NoteEvent* events, uint32_t count,
                         bool playing, double tempo, double position, float bend) {
  NoteEvent kept[256] = {};
  uint32_t k = count < 256 ? count : 256;
  for (uint32_t i = 0; i < k; i++) kept[i] = events[i];
  instance_->process(left, right, n, kept, k, playing, tempo, position, bend);
}

// Each thread gets its own table, which is why nothing here locks. A call from another thread
// would find a different, empty one.
PluginTable& plugin_table() {
  thread_local PluginTable table;
  return table;
}

void release_plugin(LoadedPlugin rec, std::chrono::milliseconds wait) {
  auto start = std::chrono::steady_clock::now();
  // Polls every 5 ms. A null flag or a wait of zero falls straight through.
  while (rec.alive && rec.alive->load(std::memory_order_acquire) && std::chrono::steady_clock::now() - start < wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop ends on a cleared flag or on a timeout, so the flag is read once more to tell which.
  if (rec.alive && rec.alive->load(std::memory_order_acquire)) {
    // The audio side still uses it: our share is kept where nothing ever
    // drops it, so the instance is never torn down under the audio thread.
    static auto* abandoned = new std::vector<std::shared_ptr<vst3::Vst3Instance>>;
    abandoned->push_back(std::move(rec.instance));
  }
  rec.instance.reset();
}

void load_plugin(PluginTable& t, const PluginIo& io, const std::string& id, const std::string& path,
                 const std::string& plugin, const std::string& state, double rate) {
  auto b = t.bundles.find(path);
  if (b == t.bundles.end()) return post_error(io, id, kVst3MacOnly);
  std::shared_ptr<vst3::BundleModule> bundle = b->second;
  auto made = vst3::Vst3Instance::instantiate(bundle, plugin, rate, 128);
  if (!made) return post_error(io, id, made.error().message());
  std::unique_ptr<vst3::Vst3Instance> in = std::move(*made);
  if (!state.empty()) {
    auto blob = base64_decode(state);
    if (!blob) {
      // The instance goes before the reply is posted, so the requester hears of the failure only
      // after its release.
      in.reset();
      return post_error(io, id, "its saved state: " + blob.error().message());
    }
    if (auto st = vst3::restore_state(in->component(), in->controller(), *blob); !st)
      std::fprintf(stderr, "marbulon-engine: plugin %s: %s (starting from its defaults)\n", in->info().name.c_str(),
                   st.error().message().c_str());
  }
  const vst3::ClassInfo& info = in->info();
  // A plug-in without input channels counts as an instrument even if its class info doesn't say
  // so.
  std::string reply = std::string("{\"editor\":") + (in->has_editor() ? "true" : "false") + ",\"id\":" + json_text(id) +
                      ",\"instrument\":" + (info.instrument || in->input_channels() == 0 ? "true" : "false") +
                      ",\"latency\":" + decimal(in->latency()) + ",\"name\":" + json_text(info.name) +
                      ",\"type\":\"pluginLoaded\",\"vendor\":" + json_text(info.vendor) + "}\n";
  std::string name = info.name;
  std::shared_ptr<vst3::Vst3Instance> shared(std::move(in));
  auto alive = std::make_shared<std::atomic<bool>>(true);
  // The new handle goes out before the old record is released, because taking it in is what can
  // make the audio side drop the old one.
  io.add(id, std::make_unique<HostedVst3>(shared, alive));
  LoadedPlugin rec{std::move(name), std::move(alive), std::move(shared)};
  auto old = t.loaded.find(id);
  if (old != t.loaded.end()) {
    LoadedPlugin previous = std::move(old->second);
    old->second = std::move(rec);
    std::this_thread::sleep_for(io.settle);
    release_plugin(std::move(previous), io.wait);
  } else {
    t.loaded.emplace(id, std::move(rec));
  }
  bundle.reset();
  // When an id is replaced, the reply waits for the old release: with the default times, up to
  // about 100 + 2000 ms.
  io.post(std::move(reply));
}

// The title is stored even though the request is then answered with an error; an empty title keeps
// the present one.
void open_editor(PluginTable& t, const PluginIo& io, const std::string& id, const std::string& title) {
  auto it = t.loaded.find(id);
  if (it == t.loaded.end()) return post_error(io, id, "that plugin isn't loaded");
  if (!title.empty()) it->second.title = title;
  post_error(io, id, "plugin windows are macOS-only so far");
}

void unload_plugin(PluginTable& t, const PluginIo& io, const std::string& id) {
  auto it = t.loaded.find(id);
  if (it == t.loaded.end()) return;
  LoadedPlugin rec = std::move(it->second);
  t.loaded.erase(it);
  std::this_thread::sleep_for(io.settle);
  release_plugin(std::move(rec), io.wait);
}

// The swap empties the table before the first wait. The waits add up: three records still held
// take about 3 × 2.1 s at the default times.
void release_all(PluginTable& t, const PluginIo& io) {
  std::map<std::string, LoadedPlugin> all;
  all.swap(t.loaded);
  for (auto& [id, rec] : all) {
    std::this_thread::sleep_for(io.settle);
    release_plugin(std::move(rec), io.wait);
  }
}

}  // namespace marbulon::engine
